"""Docstring fixes for the API reference, applied as autodoc reads each docstring.

Two things in docstrings written for ``help()`` mean something else to reStructuredText:

- A bare name with a trailing underscore, such as the ``n_classes_`` of "ndarray of shape
  (n_samples, n_classes_)", is a hyperlink reference to RST, and an unknown one is an error.
  Outside backquotes, the underscore is escaped so that it shows as written.
- The methods the estimators inherit from scikit-learn (``get_params``, ``score``,
  ``set_fit_request`` and the like) refer to labels and glossary terms of scikit-learn's own
  documentation, which this build cannot resolve without fetching its inventory. In those
  docstrings a cross-reference becomes its text, and a note says where the method comes from.

Both run before numpydoc parses the docstring, so that its sections see the fixed text.
The command-line reference reads the help of ``ardentree``'s parser as RST too:
``build_cli_parser`` gives that parser with the same escaping applied to every help text.
"""

from __future__ import annotations

import re
from typing import Any

# An identifier ending in one underscore, not followed by more of a word.
_TRAILING_UNDERSCORE = re.compile(r"(?<![\w\\])([A-Za-z][A-Za-z0-9_]*[A-Za-z0-9])_(?![\w`])")
# :role:`text`, :domain:role:`~target`, :role:`title <target>`.
_ROLE = re.compile(r":(?:[a-z]+:)?[a-z]+:`~?([^`<]*?)\s*(?:<([^>`]*)>)?`")


def _escape_outside_backquotes(line: str) -> str:
    # Backquoted spans (literals, roles, interpreted text) alternate with plain text when the
    # line is split on backquote runs; only the plain parts are escaped.
    parts = re.split(r"(`+[^`]*`+)", line)
    return "".join(p if p.startswith("`") else _TRAILING_UNDERSCORE.sub(r"\1\\_", p) for p in parts)


def _plain_role(match: re.Match[str]) -> str:
    text = match.group(1) or match.group(2) or ""
    return f"``{text.strip()}``" if match.group(2) is None else text.strip()


def _from_scikit_learn(obj: Any) -> str | None:
    """The scikit-learn class or module a method comes from, or None for our own."""
    module = getattr(obj, "__module__", None) or ""
    if not module.startswith("sklearn"):
        return None
    owner = getattr(obj, "__qualname__", "").split(".")[0]
    # The metadata-routing setters are made at run time; their qualname is no class name.
    return f"{module}.{owner}" if owner and "<" not in owner else module


def process_docstring(
    app: Any, what: str, name: str, obj: Any, options: Any, lines: list[str]
) -> None:
    origin = _from_scikit_learn(obj) if what in ("method", "attribute", "property") else None
    if origin is not None:
        lines[:] = [_ROLE.sub(_plain_role, line) for line in lines]
        # After the summary, where numpydoc keeps it as part of the description.
        end = lines.index("") if "" in lines else len(lines)
        lines[end:end] = ["", f"*Inherited from scikit-learn* (``{origin}``)."]
    lines[:] = _escaped(lines)


def _escaped(lines: list[str]) -> list[str]:
    """``lines`` with trailing underscores escaped, except in code: doctest blocks (from a
    ``>>>`` line to the next blank line) and literal blocks (the lines after a paragraph
    ending in ``::``, indented deeper than it)."""
    out = []
    in_doctest = False
    # The indentation of the paragraph that opened a literal block, while in one.
    literal_indent: int | None = None
    for line in lines:
        stripped = line.strip()
        indent = len(line) - len(line.lstrip())
        if literal_indent is not None and stripped and indent <= literal_indent:
            literal_indent = None
        if not stripped:
            in_doctest = False
        elif stripped.startswith(">>>") and literal_indent is None:
            in_doctest = True
        in_code = in_doctest or literal_indent is not None
        out.append(line if in_code else _escape_outside_backquotes(line))
        if not in_code and stripped.endswith("::"):
            literal_indent = indent
    return out


def build_cli_parser() -> Any:
    """``ardentree``'s argument parser, its help texts escaped for the reference page."""
    import argparse

    from ardentree.cli import build_parser

    parser = build_parser()
    parsers = [parser]
    while parsers:
        current = parsers.pop()
        if current.description:
            current.description = _escape_outside_backquotes(current.description)
        for action in current._actions:
            if action.help and action.help is not argparse.SUPPRESS:
                action.help = _escape_outside_backquotes(action.help)
            if isinstance(action, argparse._SubParsersAction):
                parsers.extend(action.choices.values())
                for choice in action._choices_actions:
                    if choice.help:
                        choice.help = _escape_outside_backquotes(choice.help)
    return parser


def setup(app: Any) -> dict[str, Any]:
    # Before numpydoc (priority 500), which turns the sections into RST.
    app.connect("autodoc-process-docstring", process_docstring, priority=100)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
