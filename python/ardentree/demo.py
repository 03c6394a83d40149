"""``ardentree demo``: train on data sets that ship inside scikit-learn and compare.

One classification task (breast cancer: 569 rows, 30 features, 2 classes) and one
regression task (diabetes: 442 rows, 10 features), both bundled with scikit-learn, so
nothing is downloaded. Each is split once into training and test rows; Ardentree trains
with a validation split and early stopping, scikit-learn's HistGradientBoosting with
its defaults on the same training rows, and both are scored on the same test rows. The
Ardentree models are then saved, reloaded and checked for identical predictions, and
with matplotlib installed their validation-loss curves are drawn to a PNG file.
"""

from __future__ import annotations

import os
import tempfile
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from ._estimators import ArdentreeClassifier, ArdentreeRegressor

SEED = 0
TEST_FRACTION = 0.25
# Many iterations on offer; early stopping decides how many are kept.
DEMO_PARAMS: dict[str, Any] = {
    "n_estimators": 500,
    "learning_rate": 0.1,
    "early_stopping_rounds": 20,
    "validation_fraction": 0.2,
    "random_state": SEED,
}


def _timed_fit(model: Any, X: Any, y: Any) -> float:
    start = time.perf_counter()
    model.fit(X, y)
    return time.perf_counter() - start


def _classification(out: Callable[[str], None]) -> tuple[ArdentreeClassifier, Any]:
    from sklearn.datasets import load_breast_cancer
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.metrics import accuracy_score, log_loss
    from sklearn.model_selection import train_test_split

    X, y = load_breast_cancer(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=TEST_FRACTION, stratify=y, random_state=SEED
    )
    ours = ArdentreeClassifier(**DEMO_PARAMS)
    ours_time = _timed_fit(ours, X_train, y_train)
    theirs = HistGradientBoostingClassifier(random_state=SEED)
    theirs_time = _timed_fit(theirs, X_train, y_train)

    out(
        f"Classification: breast cancer, {len(X_train)} training rows "
        f"(of which {DEMO_PARAMS['validation_fraction']:.0%} validation), {len(X_test)} test rows"
    )
    out(f"  {'model':<44}{'accuracy':>10}{'log-loss':>10}{'fit s':>8}")
    for label, model, seconds in [
        (f"ArdentreeClassifier ({ours.best_iteration_} iterations kept)", ours, ours_time),
        ("HistGradientBoostingClassifier (defaults)", theirs, theirs_time),
    ]:
        acc = accuracy_score(y_test, model.predict(X_test))
        loss = log_loss(y_test, model.predict_proba(X_test))
        out(f"  {label:<44}{acc:>10.4f}{loss:>10.4f}{seconds:>8.2f}")
    return ours, X_test


def _regression(out: Callable[[str], None]) -> tuple[ArdentreeRegressor, Any]:
    from sklearn.datasets import load_diabetes
    from sklearn.ensemble import HistGradientBoostingRegressor
    from sklearn.metrics import mean_squared_error, r2_score
    from sklearn.model_selection import train_test_split

    X, y = load_diabetes(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=TEST_FRACTION, random_state=SEED
    )
    ours = ArdentreeRegressor(**DEMO_PARAMS)
    ours_time = _timed_fit(ours, X_train, y_train)
    theirs = HistGradientBoostingRegressor(random_state=SEED)
    theirs_time = _timed_fit(theirs, X_train, y_train)

    out(
        f"Regression: diabetes, {len(X_train)} training rows "
        f"(of which {DEMO_PARAMS['validation_fraction']:.0%} validation), {len(X_test)} test rows"
    )
    out(f"  {'model':<44}{'R^2':>10}{'RMSE':>10}{'fit s':>8}")
    for label, model, seconds in [
        (f"ArdentreeRegressor ({ours.best_iteration_} iterations kept)", ours, ours_time),
        ("HistGradientBoostingRegressor (defaults)", theirs, theirs_time),
    ]:
        pred = model.predict(X_test)
        rmse = float(np.sqrt(mean_squared_error(y_test, pred)))
        out(f"  {label:<44}{r2_score(y_test, pred):>10.4f}{rmse:>10.2f}{seconds:>8.2f}")
    return ours, X_test


def _reload_matches(model: Any, X_test: Any, path: str) -> bool:
    model.save_model(path)
    again = type(model).load_model(path)
    same = np.array_equal(model.predict(X_test), again.predict(X_test))
    if isinstance(model, ArdentreeClassifier):
        same = same and np.array_equal(model.predict_proba(X_test), again.predict_proba(X_test))
    return bool(same)


def _plot(classifier: ArdentreeClassifier, regressor: ArdentreeRegressor, path: str) -> bool:
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(10, 4))
    for ax, model, title, ylabel in [
        (axes[0], classifier, "breast cancer (classification)", "validation log-loss"),
        (axes[1], regressor, "diabetes (regression)", "validation mean squared error"),
    ]:
        losses = model.validation_loss_
        ax.plot(np.arange(1, len(losses) + 1), losses)
        ax.axvline(model.best_iteration_, color="grey", linestyle="--", label="iteration kept")
        ax.set_title(title)
        ax.set_xlabel("iteration")
        ax.set_ylabel(ylabel)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
    return True


def run_demo(output_dir: str | None = None, out: Callable[[str], None] = print) -> int:
    """Run the demo, printing as it goes; returns the exit status (0 when all is well).

    Parameters
    ----------
    output_dir : str, optional
        Directory for the model files and the plot; created if missing. By default a
        new temporary directory.
    out : callable, default=print
        Receives each line of the report.
    """
    from threadpoolctl import threadpool_limits

    if output_dir is None:
        output_dir = tempfile.mkdtemp(prefix="ardentree-demo-")
    os.makedirs(output_dir, exist_ok=True)

    # The core runs on one thread; hold scikit-learn to one thread too, so the fit
    # times compare like with like.
    with threadpool_limits(limits=1):
        classifier, X_cls = _classification(out)
        out("")
        regressor, X_reg = _regression(out)
        out("")

    ok = True
    for model, X_test, name in [
        (classifier, X_cls, "breast_cancer_classifier.ardentree"),
        (regressor, X_reg, "diabetes_regressor.ardentree"),
    ]:
        path = os.path.join(output_dir, name)
        same = _reload_matches(model, X_test, path)
        ok = ok and same
        verdict = "identical" if same else "DIFFERENT"
        out(f"saved {path}; reloaded model's test predictions: {verdict}")

    plot_path = os.path.join(output_dir, "validation_loss.png")
    if _plot(classifier, regressor, plot_path):
        out(f"validation-loss curves: {plot_path}")
    else:
        out("matplotlib is not installed: no plot (pip install matplotlib to get one)")
    return 0 if ok else 1
