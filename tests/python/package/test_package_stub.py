"""The committed type stub of _ardentree_core is what the generator writes for the module.

The stub is generated from the binding's own signatures (tools/gen_stub.py), so a member
added, removed or retyped in the binding without regenerating the stub fails here.
"""

import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[3]
STUB = ROOT / "python" / "_ardentree_core-stubs" / "__init__.pyi"


def test_regenerating_the_stub_gives_the_committed_file(tmp_path):
    # The generator imports the same _ardentree_core as these tests: the installed one, or
    # the build tree's through PYTHONPATH.
    result = subprocess.run(
        [sys.executable, str(ROOT / "tools" / "gen_stub.py"), str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    generated = (tmp_path / "_ardentree_core-stubs" / "__init__.pyi").read_text()
    assert generated == STUB.read_text(), "the committed stub is stale: run make stub"


def test_the_package_is_typed():
    assert (ROOT / "python" / "ardentree" / "py.typed").is_file()
