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
from dataclasses import dataclass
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


# A score printed for each model: column title, function of (model, X_test, y_test), format.
_Score = tuple[str, Callable[[Any, Any, Any], float], str]


@dataclass
class _Task:
    """One comparison: a bundled data set, the two models and what is printed and drawn."""

    title: str
    load: Callable[..., Any]
    ours: Any
    theirs: Any
    scores: list[_Score]
    stratify: bool
    file_name: str
    plot_title: str
    loss_label: str


def _tasks() -> list[_Task]:
    from sklearn.datasets import load_breast_cancer, load_diabetes
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    from sklearn.metrics import accuracy_score, log_loss, r2_score, root_mean_squared_error

    return [
        _Task(
            "Classification: breast cancer",
            load_breast_cancer,
            ArdentreeClassifier(**DEMO_PARAMS),
            HistGradientBoostingClassifier(random_state=SEED),
            [
                ("accuracy", lambda m, X, y: accuracy_score(y, m.predict(X)), ".4f"),
                ("log-loss", lambda m, X, y: log_loss(y, m.predict_proba(X)), ".4f"),
            ],
            stratify=True,
            file_name="breast_cancer_classifier.ardentree",
            plot_title="breast cancer (classification)",
            loss_label="validation log-loss",
        ),
        _Task(
            "Regression: diabetes",
            load_diabetes,
            ArdentreeRegressor(**DEMO_PARAMS),
            HistGradientBoostingRegressor(random_state=SEED),
            [
                ("R^2", lambda m, X, y: r2_score(y, m.predict(X)), ".4f"),
                ("RMSE", lambda m, X, y: root_mean_squared_error(y, m.predict(X)), ".2f"),
            ],
            stratify=False,
            file_name="diabetes_regressor.ardentree",
            plot_title="diabetes (regression)",
            loss_label="validation mean squared error",
        ),
    ]


def _compare(task: _Task, out: Callable[[str], None]) -> Any:
    """Fit both models on the same training rows and print their test scores.

    Returns the test rows, for checking the reloaded model.
    """
    from sklearn.model_selection import train_test_split

    X, y = task.load(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(
        X, y, test_size=TEST_FRACTION, stratify=y if task.stratify else None, random_state=SEED
    )
    ours_time = _timed_fit(task.ours, X_train, y_train)
    theirs_time = _timed_fit(task.theirs, X_train, y_train)

    out(
        f"{task.title}, {len(X_train)} training rows "
        f"(of which {DEMO_PARAMS['validation_fraction']:.0%} validation), {len(X_test)} test rows"
    )
    names = "".join(f"{name:>10}" for name, _, _ in task.scores)
    out(f"  {'model':<44}{names}{'fit s':>8}")
    kept = task.ours.best_iteration_
    for label, model, seconds in [
        (f"{type(task.ours).__name__} ({kept} iterations kept)", task.ours, ours_time),
        (f"{type(task.theirs).__name__} (defaults)", task.theirs, theirs_time),
    ]:
        values = "".join(f"{score(model, X_test, y_test):>10{f}}" for _, score, f in task.scores)
        out(f"  {label:<44}{values}{seconds:>8.2f}")
    return X_test


def _reload_matches(model: Any, X_test: Any, path: str) -> bool:
    model.save_model(path)
    again = type(model).load_model(path)
    same = np.array_equal(model.predict(X_test), again.predict(X_test))
    if isinstance(model, ArdentreeClassifier):
        same = same and np.array_equal(model.predict_proba(X_test), again.predict_proba(X_test))
    return bool(same)


def _plot(tasks: list[_Task], path: str) -> bool:
    try:
        import matplotlib
    except ImportError:
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from .plotting import plot_metric

    fig, axes = plt.subplots(1, len(tasks), figsize=(5 * len(tasks), 4))
    for ax, task in zip(axes, tasks, strict=True):
        plot_metric(task.ours, ax=ax)
        ax.set_title(task.plot_title)
        ax.set_ylabel(task.loss_label)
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

    tasks = _tasks()
    # The core runs on one thread; hold scikit-learn to one thread too, so the fit
    # times compare like with like.
    test_rows = []
    with threadpool_limits(limits=1):
        for task in tasks:
            test_rows.append(_compare(task, out))
            out("")

    ok = True
    for task, X_test in zip(tasks, test_rows, strict=True):
        path = os.path.join(output_dir, task.file_name)
        same = _reload_matches(task.ours, X_test, path)
        ok = ok and same
        verdict = "identical" if same else "DIFFERENT"
        out(f"saved {path}; reloaded model's test predictions: {verdict}")

    plot_path = os.path.join(output_dir, "validation_loss.png")
    if _plot(tasks, plot_path):
        out(f"validation-loss curves: {plot_path}")
    else:
        out("matplotlib is not installed: no plot (pip install matplotlib to get one)")
    return 0 if ok else 1
