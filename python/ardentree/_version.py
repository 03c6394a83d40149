"""The package's version, in a module of its own so that every other module can import it
without importing the package's ``__init__`` (and the estimators with it)."""

__version__ = "0.1.0"
