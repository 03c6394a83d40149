"""How the module loads: member order and the refusal of sub-interpreters."""

import pytest

from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

CLASSIFIER_MEMBERS = [
    "__init__",
    "fit",
    "validation_loss",
    "best_iteration",
    "predict",
    "predict_proba",
    "decision_function",
    "fitted",
    "n_features_in",
    "n_classes",
    "model_size_bytes",
    "to_bytes",
    "from_bytes",
]
REGRESSOR_MEMBERS = [
    "__init__",
    "fit",
    "validation_loss",
    "best_iteration",
    "predict",
    "fitted",
    "n_features_in",
    "model_size_bytes",
    "to_bytes",
    "from_bytes",
]


@pytest.mark.parametrize(
    ("cls", "members"),
    [(ArdentreeClassifierCore, CLASSIFIER_MEMBERS), (ArdentreeRegressorCore, REGRESSOR_MEMBERS)],
)
def test_members_are_registered_in_order(cls, members):
    registered = [name for name in vars(cls) if name in members or not name.startswith("_")]
    assert registered == members


def test_sub_interpreters_are_refused():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create()
    try:
        failure = interpreters.exec(interp, "import _ardentree_core")
    finally:
        interpreters.destroy(interp)
    assert failure is not None and failure.type.__name__ == "ImportError"
    assert "subinterpreters" in failure.msg
    # the refusal is about the module, not the path: an ordinary import works there
    interp = interpreters.create()
    try:
        assert interpreters.exec(interp, "import json") is None
    finally:
        interpreters.destroy(interp)
