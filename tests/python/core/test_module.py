"""The module surface: import, construction, hyperparameter conversion and read-only views."""

import re

import pytest

import _ardentree_core
from _ardentree_core import ArdentreeClassifierCore, ArdentreeRegressorCore

CLASSES = [ArdentreeClassifierCore, ArdentreeRegressorCore]
MODE_MESSAGE = "split_mode must be one of sefr_only, axis_fallback, hybrid_sampled, hybrid"


def test_module_docstring_and_contents():
    assert "Ardentree gradient boosting" in _ardentree_core.__doc__
    public = sorted(n for n in dir(_ardentree_core) if not n.startswith("_"))
    assert public == [
        "ArdentreeClassifierCore",
        "ArdentreeRegressorCore",
        "add_iteration_scores",
        "apply",
        "contributions",
        "feature_importances",
        "fit_boosted",
        "fit_hist",
        "fit_hist_shards",
        "fit_with_callback",
        "hist_shard_answer",
        "hist_shard_open",
        "initial_scores",
        "inverse_link",
        "labels_from_scores",
        "leaf_statistics",
        "leaf_statistics_shape",
        "losses",
        "n_iterations",
        "proba_from_scores",
        "split_strategies",
        "trees",
    ]


@pytest.mark.parametrize("cls", CLASSES)
def test_new_estimator_is_unfitted(cls):
    est = cls()
    assert est.fitted is False
    assert est.n_features_in == 0
    assert est.best_iteration == 0
    assert est.validation_loss == []
    assert est.model_size_bytes() == 0
    if cls is ArdentreeClassifierCore:
        assert est.n_classes == 0


@pytest.mark.parametrize("cls", CLASSES)
def test_validation_loss_is_a_new_list_each_read(cls):
    est = cls()
    first = est.validation_loss
    first.append(1.0)
    second = est.validation_loss
    assert second == [] and second is not first


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("mode", ["sefr_only", "axis_fallback", "hybrid_sampled", "hybrid"])
def test_split_modes_accepted(cls, mode):
    cls(split_mode=mode)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize(
    "mode",
    ["", "Hybrid", "HYBRID", " hybrid", "hybrid ", "sefr", "axis", "hybrid_sample", "hybrid\n"],
)
def test_split_mode_rejected_with_exact_message(cls, mode):
    with pytest.raises(ValueError, match=f"^{re.escape(MODE_MESSAGE)}$"):
        cls(split_mode=mode)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize(
    "kwargs",
    [
        {"max_depth": 3.0},  # a float for an int argument
        {"n_estimators": 2**31},  # outside the 32-bit range
        {"random_state": -(2**31) - 1},
        {"split_mode": 2},  # not a string
        {"learning_rate": "0.1"},
        {"no_such_argument": 1},
    ],
)
def test_constructor_type_errors(cls, kwargs):
    with pytest.raises(TypeError):
        cls(**kwargs)


@pytest.mark.parametrize("cls", CLASSES)
def test_constructor_accepts_positional_and_unusual_values(cls):
    # All nine positionally; values that fits treat specially are not refused here.
    est = cls(-1, 0, 0, 0, -5, 0.0, "hybrid", -1.0, -(2**31))
    assert est.fitted is False
    cls(learning_rate=1)  # an int for a float argument
    cls(n_estimators=2**31 - 1, random_state=2**31 - 1)


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize(
    "name", ["fitted", "n_features_in", "best_iteration", "validation_loss", "new_attribute"]
)
def test_attributes_cannot_be_assigned(cls, name):
    est = cls()
    with pytest.raises(AttributeError):
        setattr(est, name, 1)
    assert not hasattr(est, "__dict__")


def test_classifier_n_classes_is_read_only():
    with pytest.raises(AttributeError):
        ArdentreeClassifierCore().n_classes = 3  # type: ignore[misc]


@pytest.mark.parametrize("name", ["predict_proba", "decision_function", "n_classes"])
def test_regressor_lacks_classifier_members(name):
    assert not hasattr(ArdentreeRegressorCore(), name)


@pytest.mark.parametrize("cls", CLASSES)
def test_subclass_must_call_base_init(cls):
    class Sub(cls):  # type: ignore[valid-type, misc]
        def __init__(self):
            super().__init__(split_mode="hybrid")

    assert Sub().fitted is False
