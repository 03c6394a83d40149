"""The type stub of _ardentree_core says what the module really has.

The stub is written by hand, so it can drift from the binding. Each class's members,
their kinds, and every method's argument names and defaults are compared with the
signatures the binding library writes into the runtime docstrings.
"""

import ast
import pathlib

import pytest

import _ardentree_core

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "_ardentree_core-stubs" / "__init__.pyi"
PACKAGE = ROOT / "python" / "ardentree"


def stub_classes():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_member(func):
    """(kind, [(name, default source or None)]) of a stub function, without self."""
    decorators = {d.id for d in func.decorator_list if isinstance(d, ast.Name)}
    kind = "property" if "property" in decorators else (
        "static" if "staticmethod" in decorators else "method")
    args = func.args.posonlyargs + func.args.args
    defaults = [None] * (len(args) - len(func.args.defaults)) + [
        ast.literal_eval(d) for d in func.args.defaults]
    params = list(zip([a.arg for a in args], defaults))
    if kind != "static":
        params = params[1:]
    # the binding names a nameless positional argument arg0
    if kind == "static" and func.args.posonlyargs:
        params = [("arg0", d) for _, d in params]
    return kind, params


def split_top_level(text):
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def runtime_member(cls, name):
    raw = vars(cls)[name]
    if isinstance(raw, property):
        return "property", []
    kind = "static" if isinstance(raw, staticmethod) else "method"
    signature = getattr(cls, name).__doc__.splitlines()[0]
    inside = signature[signature.index("(") + 1 : signature.rindex(") ->")]
    params = []
    for part in split_top_level(inside):
        pname, _, rest = part.partition(":")
        default = rest.split(" = ", 1)[1] if " = " in rest else None
        params.append((pname.strip(), None if default is None else ast.literal_eval(default)))
    if kind == "method":
        params = params[1:]
    return kind, params


def runtime_names(cls):
    return {n for n in vars(cls) if not n.startswith("_") or n == "__init__"}


@pytest.mark.parametrize("name", ["ArdentreeClassifierCore", "ArdentreeRegressorCore"])
def test_stub_matches_the_module(name):
    stub = stub_classes()[name]
    runtime = getattr(_ardentree_core, name)
    members = {f.name: f for f in stub.body if isinstance(f, ast.FunctionDef)}
    assert set(members) == runtime_names(runtime)
    for member, func in members.items():
        assert stub_member(func) == runtime_member(runtime, member), member


def test_stub_lists_every_class_and_the_package_is_typed():
    public = {
        n for n in dir(_ardentree_core)
        if not n.startswith("_") and isinstance(getattr(_ardentree_core, n), type)
    }
    assert set(stub_classes()) == public
    assert (PACKAGE / "py.typed").is_file()
