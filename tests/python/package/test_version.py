"""The version: written once in pyproject.toml, read back from the installed distribution's
metadata, and recorded in every model file."""

import importlib.metadata
import importlib.util
import json
import struct
import tomllib
from pathlib import Path

import numpy as np
import pytest

import ardentree
from ardentree import ArdentreeRegressor, _version

PYPROJECT = Path(__file__).resolve().parents[3] / "pyproject.toml"


def installed_version():
    try:
        return importlib.metadata.version("ardentree")
    except importlib.metadata.PackageNotFoundError:
        return None


def test_version_is_the_one_in_pyproject():
    # Against a source tree that is not installed there is no metadata to read; the
    # fallback test below covers that case.
    installed = installed_version()
    if installed is None:
        pytest.skip("ardentree is not installed")
    declared = tomllib.loads(PYPROJECT.read_text(encoding="utf-8"))["project"]["version"]
    assert ardentree.__version__ == installed == declared


def test_version_without_metadata_says_so(monkeypatch):
    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    # A fresh copy of the module, executed while no distribution can be found.
    monkeypatch.setattr(importlib.metadata, "version", missing)
    found = importlib.util.spec_from_file_location("_version_copy", _version.__file__)
    assert found is not None and found.loader is not None
    copy = importlib.util.module_from_spec(found)
    found.loader.exec_module(copy)
    assert copy.__version__ == "0+unknown"


def test_model_file_records_the_version(tmp_path):
    X = np.arange(40.0).reshape(20, 2)
    ArdentreeRegressor(n_estimators=2).fit(X, X[:, 0]).save_model(tmp_path / "m.ardentree")
    blob = (tmp_path / "m.ardentree").read_bytes()
    (length,) = struct.unpack("<I", blob[8:12])
    assert json.loads(blob[12 : 12 + length])["package_version"] == ardentree.__version__
