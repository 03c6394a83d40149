"""Run the shell examples of the documentation and check what they print.

Usage: python docs/check_console_examples.py [DOCS_DIR]

Every ``.. code-block:: console`` block of the pages under DOCS_DIR (default: this file's
folder) is an example to run. In a block, a line starting with ``$ `` is a command (a line
ending in a backslash continues on the next, which may start with the prompt ``> ``), and
the lines up to the next command are what it must print, standard output and standard
error together; ``...`` matches anything, as in a doctest. The blocks of one page run in
order, in one new temporary directory, so a page can make a file in one block and use it in
the next. A command must exit with status 0: an example of a failure shows its status with
``; echo "exit status: $?"``.

The commands run with the directory of this Python interpreter first on PATH, so that
``python`` and ``ardentree`` are the ones of the environment that builds the docs. Other
code blocks (``shell``, ``text``) are not run: they are install instructions and the like.
"""

from __future__ import annotations

import doctest
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

_DIRECTIVE = re.compile(r"^(\s*)\.\. code-block:: console\s*$")
_CHECKER = doctest.OutputChecker()
# Each command may take this long; the examples are meant to take a second or two.
_TIMEOUT_SECONDS = 120


@dataclass
class Example:
    """One command of a page, with what it must print."""

    path: Path
    line: int
    command: str
    expected: str


def _block_lines(lines: list[str], start: int, indent: int) -> list[tuple[int, str]]:
    """The (line number, text) pairs of the directive body that starts after ``start``."""
    body: list[tuple[int, str]] = []
    i = start + 1
    # Options of the directive (":caption:" and the like) come first.
    while i < len(lines) and lines[i].strip().startswith(":"):
        i += 1
    for j in range(i, len(lines)):
        text = lines[j]
        if text.strip() and len(text) - len(text.lstrip()) <= indent:
            break
        body.append((j + 1, text))
    while body and not body[-1][1].strip():
        body.pop()
    while body and not body[0][1].strip():
        body.pop(0)
    if not body:
        return []
    margin = min(len(t) - len(t.lstrip()) for _, t in body if t.strip())
    return [(n, t[margin:]) for n, t in body]


def examples_of(path: Path) -> list[Example]:
    """The console examples of one page, in order."""
    lines = path.read_text(encoding="utf-8").splitlines()
    found: list[Example] = []
    for i, text in enumerate(lines):
        match = _DIRECTIVE.match(text)
        if not match:
            continue
        body = _block_lines(lines, i, len(match.group(1)))
        k = 0
        while k < len(body):
            number, text = body[k]
            if not text.startswith("$ "):
                raise ValueError(f"{path}:{number}: a console block must start with a command")
            command = text[2:]
            k += 1
            while command.endswith("\\") and k < len(body):
                # A continuation line may be shown with the shell's "> " prompt.
                more = body[k][1]
                command += "\n" + (more[2:] if more.startswith("> ") else more)
                k += 1
            output = []
            while k < len(body) and not body[k][1].startswith("$ "):
                output.append(body[k][1])
                k += 1
            found.append(Example(path, number, command, "\n".join(output)))
    return found


def run_page(examples: list[Example], env: dict[str, str]) -> list[str]:
    """Run one page's examples in a new directory; the failures, described."""
    failures = []
    with tempfile.TemporaryDirectory(prefix="ardentree-console-") as workdir:
        for ex in examples:
            done = subprocess.run(
                ["bash", "-c", ex.command],
                cwd=workdir,
                env=env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
                timeout=_TIMEOUT_SECONDS,
            )
            got = "\n".join(line.rstrip() for line in done.stdout.splitlines())
            want = "\n".join(line.rstrip() for line in ex.expected.splitlines())
            where = f"{ex.path}:{ex.line}: $ {ex.command}"
            if done.returncode != 0:
                failures.append(f"{where}\nexit status {done.returncode}; printed:\n{got}")
            elif not _CHECKER.check_output(want + "\n", got + "\n", doctest.ELLIPSIS):
                failures.append(f"{where}\nexpected:\n{want}\ngot:\n{got}")
    return failures


def main() -> int:
    docs = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).parent
    env = dict(os.environ)
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    # Fixed widths, so that argparse's help wraps the same way everywhere.
    env["COLUMNS"] = "88"
    pages = sorted(p for p in docs.rglob("*.rst") if "_build" not in p.parts)
    failures: list[str] = []
    count = 0
    for page in pages:
        examples = examples_of(page)
        count += len(examples)
        if examples:
            failures += run_page(examples, env)
    for failure in failures:
        print(failure, end="\n\n")
    print(f"console: {count - len(failures)} passed, {len(failures)} failed")
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
