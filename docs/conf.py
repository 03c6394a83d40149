"""Sphinx configuration of the Ardentree documentation (``make docs``).

The API reference is generated from the docstrings of the installed package (autosummary
and autodoc, read by numpydoc), so a new public function or method appears without editing
these pages. Every Python example in the pages and docstrings runs under the doctest
builder, which ``make docs`` runs after the HTML build; the shell examples run through
``docs/check_console_examples.py``.
"""

from __future__ import annotations

import os
import sys
from importlib.metadata import version as _dist_version

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "_ext"))

project = "Ardentree"
author = "The Ardentree developers"
copyright = f"2026, {author}"
# From the installed package's metadata, whose one source is pyproject.toml.
release = _dist_version("ardentree")
version = release

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "numpydoc",
    "myst_parser",
    "sphinxarg.ext",
    # docs/_ext: underscores and scikit-learn cross-references in docstrings.
    "ardentree_docstrings",
]

templates_path = ["_templates"]
exclude_patterns = ["_build", "Thumbs.db", ".DS_Store"]
# Included by the split-mode and contributions pages, not pages of their own.
exclude_patterns += ["user_guide/split_modes_table.rst", "user_guide/contributions_table.rst"]
# Included by the accuracy page, written by bench/bench_accuracy.py --write-docs.
exclude_patterns += ["user_guide/accuracy_suite.rst", "user_guide/accuracy_results.rst"]
# Literal blocks without a language (the command line's usage lines) are plain text, not
# Python; doctest and console blocks name their own.
highlight_language = "text"
# Straight quotes everywhere: parameter values such as "hybrid" are meant to be copied.
smartquotes = False
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
# Any reference Sphinx cannot resolve is a warning, and so an error under -W.
nitpicky = True

# autosummary writes a page for every entry of the API index; autodoc reads the installed
# package rather than the source tree, so the pages show what `pip install` gives.
autosummary_generate = True
# A module's page lists the names of its __all__, which for the package are imported from
# its private modules.
autosummary_ignore_module_all = False
# Which members a page documents is the templates' choice (docs/_templates/autosummary).
autodoc_default_options: dict[str, bool] = {}
autodoc_typehints = "none"
autoclass_content = "class"
autodoc_member_order = "alphabetical"

# numpydoc renders the Parameters/Returns sections; the class template below lists the
# methods, so numpydoc's own member table would list them a second time.
numpydoc_show_class_members = False
numpydoc_show_inherited_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
numpydoc_validation_checks: set[str] = set()

myst_enable_extensions = ["colon_fence"]
myst_heading_anchors = 2

# The examples write model and CSV files: each group of examples runs inside a temporary
# directory of its own, never in the source tree, and the directory goes afterwards.
doctest_global_setup = """
import os as _os
import tempfile as _tempfile
_doc_start = _os.getcwd()
_doc_dir = _tempfile.mkdtemp(prefix="ardentree-doctest-")
_os.chdir(_doc_dir)
"""
doctest_global_cleanup = """
import shutil as _shutil
_os.chdir(_doc_start)
_shutil.rmtree(_doc_dir)
"""
doctest_test_doctest_blocks = "default"
trim_doctest_flags = True

html_theme = "furo"
html_title = f"Ardentree {release}"
html_static_path = ["_static"]
html_css_files = ["custom.css"]
html_show_sourcelink = False
html_theme_options = {
    "navigation_with_keys": True,
}
