"""The README's examples run as written: its Python blocks, top to bottom, in one session;
and its install lines match the getting-started page's and the package's extras."""

import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
README = ROOT / "README.md"


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.MULTILINE | re.DOTALL)


@pytest.mark.slow
def test_the_readme_python_blocks_run_in_order(tmp_path):
    # A block that uses what an earlier one made must find it as the README left it: the
    # saving example once saved a regressor under the classifier's name and loaded it as a
    # classifier, because an earlier block had reassigned `model`.
    pytest.importorskip("matplotlib")
    pytest.importorskip("distributed")
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert len(blocks) >= 7
    script = "\n".join(
        f"print('--- block {i}', flush=True)\n{block}" for i, block in enumerate(blocks)
    )
    # A fresh interpreter in an empty directory, as a reader would run them; its warnings
    # are errors, as the tests' are, but for the dask dashboard's port being taken by some
    # other process of the machine.
    dashboard = "ignore:Port 8787 is already in use:UserWarning"
    done = subprocess.run(
        [sys.executable, "-W", "error", "-W", dashboard, "-c", script],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    assert f"--- block {len(blocks) - 1}" in done.stdout
    assert (tmp_path / "cancer.ardentree").is_file() and (tmp_path / "loss.png").is_file()


def extras_installed(text):
    """The extras named by the ``pip install`` lines of ``text``, e.g. {"cli", "plot"}."""
    found = set()
    for match in re.finditer(r'pip install "?\.\[([\w,]+)\]"?', text):
        found |= set(match[1].split(","))
    return found


def test_the_install_lines_offer_every_extra_alike():
    # the getting-started page did not install the cli extra that the README installs
    extras = set(
        tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    )
    readme = extras_installed(README.read_text(encoding="utf-8"))
    guide = extras_installed((ROOT / "docs" / "getting_started.rst").read_text(encoding="utf-8"))
    assert readme == guide == extras
