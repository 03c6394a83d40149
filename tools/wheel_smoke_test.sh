#!/usr/bin/env bash
# Builds the sdist and, from it, the wheel (python -m build, in an isolated build environment
# as pip would make it), installs the wheel with its dependencies into a new virtual
# environment in a temporary directory, and uses it from there, away from the source tree:
# import, a small fit, a model file, the command line's --help, --version, train and predict.
# A file missing from the sdist or the wheel, or a dependency missing from pyproject.toml,
# fails here although every test against the source tree passes.
#
# Usage: tools/wheel_smoke_test.sh PYTHON   (PYTHON has the `build` package; default: .venv)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD_PY=${1:-.venv/bin/python}
DIST=build/dist

VERSION=$("$BUILD_PY" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["version"])')
rm -rf "$DIST"
echo "building the sdist and the wheel of ardentree $VERSION"
"$BUILD_PY" -m build --outdir "$DIST" . >"$ROOT/build/wheel-build.log" 2>&1 || {
  tail -n 60 "$ROOT/build/wheel-build.log"
  echo "wheel smoke test: python -m build failed (log: build/wheel-build.log)"
  exit 1
}
SDIST=$(ls "$DIST"/ardentree-"$VERSION".tar.gz)
WHEEL=$(ls "$DIST"/ardentree-"$VERSION"-*.whl)
echo "built $(basename "$SDIST") and $(basename "$WHEEL")"

# What a user of either file is owed besides the code.
"$BUILD_PY" - "$SDIST" "$WHEEL" "$VERSION" <<'EOF'
import sys, tarfile, zipfile

sdist, wheel, version = sys.argv[1:]
with tarfile.open(sdist) as tar:
    names = {n.split("/", 1)[1] for n in tar.getnames() if "/" in n}
for needed in ["LICENSE", "README.md", "CHANGELOG.md", "pyproject.toml", "CMakeLists.txt"]:
    assert needed in names, f"{sdist} lacks {needed}"
with zipfile.ZipFile(wheel) as whl:
    names = set(whl.namelist())
    meta = whl.read(f"ardentree-{version}.dist-info/METADATA").decode()
for needed in [
    "ardentree/__init__.py",
    "ardentree/py.typed",
    "_ardentree_core-stubs/__init__.pyi",
    f"ardentree-{version}.dist-info/licenses/LICENSE",
]:
    assert needed in names, f"{wheel} lacks {needed}"
assert any(n.startswith("_ardentree_core.") and n.endswith(".so") for n in names), "no extension"
for field in ["License-Expression: BSD-3-Clause", "Requires-Dist: pandas", "Project-URL: "]:
    assert field in meta, f"the wheel's metadata lacks {field!r}"
print("sdist and wheel hold the licence, the package, the extension, the stub and the metadata")
EOF

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ardentree-wheel-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
PY313=$(bash tools/find_python313.sh)
"$PY313" -m venv "$WORK/venv"
echo "installing the wheel and its dependencies into a new environment"
"$WORK/venv/bin/python" -m pip install -q --disable-pip-version-check "$ROOT/$WHEEL" 2>&1 |
  grep -v "^WARNING: Location '" || true
"$WORK/venv/bin/python" -c 'import ardentree' >/dev/null

# From here on nothing of the source tree is on the path.
cd "$WORK"
export PATH="$WORK/venv/bin:$PATH"
python - "$VERSION" "$ROOT" <<'EOF'
import sys

version, root = sys.argv[1:]
import numpy as np

import ardentree
from ardentree import ArdentreeClassifier, ArdentreeRegressor

assert not ardentree.__file__.startswith(root), f"imported from the source tree: {ardentree.__file__}"
assert ardentree.__version__ == version, (ardentree.__version__, version)
rng = np.random.default_rng(0)
X = rng.normal(size=(200, 4))
clf = ArdentreeClassifier(n_estimators=10).fit(X, X[:, 0] + X[:, 1] > 0)
reg = ArdentreeRegressor(n_estimators=10).fit(X, X[:, 0] - X[:, 2])
assert clf.score(X, X[:, 0] + X[:, 1] > 0) > 0.9
clf.save_model("clf.ardentree")
same = ardentree.load_model("clf.ardentree")
assert np.array_equal(same.predict_proba(X), clf.predict_proba(X))
print(f"import, fit, save and load: ardentree {ardentree.__version__} from {ardentree.__file__}")
EOF
ardentree --help >/dev/null
[ "$(ardentree --version)" = "ardentree $VERSION" ] || { echo "ardentree --version: $(ardentree --version)"; exit 1; }
python -c "import numpy as np, pandas as pd; rng = np.random.default_rng(1); X = rng.normal(size=(100, 3)); \
pd.DataFrame({'a': X[:, 0], 'b': X[:, 1], 'c': X[:, 2], 'y': X[:, 0] > X[:, 1]}).to_csv('data.csv', index=False)"
ardentree train data.csv --target y --n-estimators 5 -o model.ardentree
ardentree predict model.ardentree data.csv -o predictions.csv
echo "wheel smoke test: passed (ardentree $VERSION installed from $(basename "$WHEEL"), used from $WORK)"
