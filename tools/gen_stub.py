"""Generate the type stub of the native core from the built module.

    python tools/gen_stub.py [OUTPUT_DIR]

writes OUTPUT_DIR/_ardentree_core-stubs/__init__.pyi (OUTPUT_DIR defaults to the repository's
python/ folder, where the committed stub lives). The module must be importable: installed, or
on PYTHONPATH from the build tree. pybind11-stubgen reads every class and function from the
module's own signatures; two rewrites then say what the binding's C++ types cannot:

- an argument the binding takes as a plain object with a default of None is an optional array
  (the binding converts it with NumPy itself, see src/python/convert.h), so ``typing.Any`` becomes
  ``numpy.typing.ArrayLike | None``;
- ``split_mode`` is one of the package's split mode names, a ``typing.Literal``.

Both are textual and deterministic, and the result is sorted and formatted with the project's
ruff settings, so regenerating gives the committed file byte for byte (a test checks it).
"""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
MODULE = "_ardentree_core"
STUB = pathlib.Path(f"{MODULE}-stubs") / "__init__.pyi"


def _split_modes() -> tuple[str, ...]:
    sys.path.insert(0, str(ROOT / "python"))
    from ardentree._params import SPLIT_MODES

    return SPLIT_MODES


def _rewrite(text: str) -> str:
    text = re.sub(r"(\w+): typing\.Any = None", r"\1: numpy.typing.ArrayLike | None = None", text)
    modes = ", ".join(repr(m) for m in _split_modes())
    text, count = re.subn(r"split_mode: str\b", f"split_mode: typing.Literal[{modes}]", text)
    if count == 0:
        raise SystemExit("gen_stub: no split_mode argument found; update tools/gen_stub.py")
    return text


def _ruff(command: list[str], text: str) -> str:
    """``text`` after a ruff command with the project's settings, as if it were the stub."""
    result = subprocess.run(
        [sys.executable, "-m", "ruff", *command, "--stdin-filename", str(ROOT / "python" / STUB)],
        input=text,
        capture_output=True,
        text=True,
        cwd=ROOT,
        check=True,
    )
    return result.stdout


def generate() -> str:
    """The stub's text."""
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", MODULE, "-o", tmp, "--exit-code"],
            check=True,
            capture_output=True,
            text=True,
        )
        raw = (pathlib.Path(tmp) / f"{MODULE}.pyi").read_text()
    # Sort the imports (the one fix the lint rules make), then format.
    return _ruff(["format", "-"], _ruff(["check", "--fix-only", "--exit-zero", "-"], _rewrite(raw)))


def main(argv: list[str]) -> int:
    out_dir = pathlib.Path(argv[0]) if argv else ROOT / "python"
    target = out_dir / STUB
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_text(generate())
    print(f"wrote {target}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main(sys.argv[1:]))
