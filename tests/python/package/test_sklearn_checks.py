"""scikit-learn's own estimator checks, with the default parameters and with either learner
(and, for the one check that the defaults pass without testing anything, with leaves small
enough to split its data)."""

import pytest
from sklearn.utils.estimator_checks import (
    check_param_validation,
    check_sample_weight_equivalence_on_dense_data,
    parametrize_with_checks,
)

from ardentree import ArdentreeClassifier, ArdentreeRegressor

# Checks whose premise does not hold for these estimators, with the reason.
EXPECTED_FAILURES = {
    # Weights scale each row's gradient statistics, but node sizes (min_samples_leaf,
    # min_samples_split) and split placement count rows: a row of weight 2 is not the
    # row twice, nor a row of weight 0 the row removed.
    "check_sample_weight_equivalence_on_dense_data": (
        "a weight is not a repetition: node sizes and split placement count rows"
    ),
}


def expected_failed_checks(estimator):
    # The weight check fits 15 rows and their repetitions (about 30 rows): with the default
    # of 20 rows a leaf neither fit splits, and two constant models agree. With 5 rows a
    # leaf both split, and the premise fails as it does on real data.
    if estimator.min_samples_leaf > 10:
        return {}
    return EXPECTED_FAILURES


@parametrize_with_checks(
    [
        ArdentreeClassifier(),
        ArdentreeRegressor(),
        ArdentreeClassifier(tree_method="hist"),
        ArdentreeRegressor(tree_method="hist"),
    ],
    expected_failed_checks=expected_failed_checks,
    xfail_strict=True,
)
def test_sklearn_compatible(estimator, check):
    check(estimator)


@pytest.mark.xfail(
    strict=True, reason=EXPECTED_FAILURES["check_sample_weight_equivalence_on_dense_data"]
)
@pytest.mark.parametrize(
    "estimator",
    [ArdentreeClassifier(min_samples_leaf=5), ArdentreeRegressor(min_samples_leaf=5)],
    ids=repr,
)
def test_the_weight_check_with_leaves_that_split(estimator):
    check_sample_weight_equivalence_on_dense_data(type(estimator).__name__, estimator)


@pytest.mark.parametrize("estimator", [ArdentreeClassifier(), ArdentreeRegressor()], ids=repr)
def test_every_parameter_is_validated(estimator):
    # scikit-learn runs this check on its own estimators only: every constructor parameter
    # has a constraint, and fit refuses a value of the wrong type or range with its message.
    check_param_validation(type(estimator).__name__, estimator)
