"""The package's version, in a module of its own so that every other module can import it
without importing the package's ``__init__`` (and the estimators with it).

``pyproject.toml`` is the one place the version is written; this reads it back from the
metadata of the installed distribution. Run from a source tree that is not installed (the
tests do this with PYTHONPATH), there is no metadata, and the version says so.
"""

from importlib.metadata import PackageNotFoundError, version

# What a source tree that is not installed reports: a valid version (PEP 440, local label
# "unknown") that sorts before every release, so that nothing mistakes it for one.
UNKNOWN_VERSION = "0+unknown"

try:
    __version__ = version("ardentree")
except PackageNotFoundError:
    __version__ = UNKNOWN_VERSION
