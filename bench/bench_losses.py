"""Each regression loss of ardentree against the same loss of LightGBM and scikit-learn's
HistGradientBoosting, on data where that loss matters, every system on one thread.

Usage: python bench/bench_losses.py [--repeat 3] [--json PATH] [--rst PATH] [--quick]

Every system grows 100 trees of depth 3 with learning rate 0.1 (LightGBM: num_leaves=8,
min_child_samples=10; HGB: max_depth=3, early stopping off), on 20,000 training rows of 10
Gaussian features and scores 10,000 held-out rows. The mean of the target is a linear part
across all features plus a bump and an interaction (on the log scale for the log-link
losses); the noise is what the loss is for:

- poisson: counts, y ~ Poisson(mu); scored by the mean Poisson deviance;
- gamma: positive and right-skewed, y = mu * Gamma(2) / 2; the mean gamma deviance;
- tweedie: compound Poisson-gamma of power 1.5 (a mass at 0, then a skewed tail); the mean
  Tweedie deviance of power 1.5 (HistGradientBoosting has no Tweedie loss);
- absolute_error and huber: Student t noise of 2 degrees of freedom (heavy tails); the mean
  absolute error (HistGradientBoosting has no Huber loss; LightGBM's Huber is given the
  delta ardentree chooses by default, 1.345 times the targets' normalised MAD, its own
  default of 0.9 being a fixed number whatever the targets' scale);
- quantile: the 0.9-quantile of Gaussian noise whose spread grows with |x3|; the mean
  pinball loss, and the coverage, the share of held-out rows at or below the prediction.

A second table measures Huber's default delta: ardentree's held-out MAE with the delta it
chooses (1.345 times the targets' normalised median absolute deviation) and with a quarter,
half, twice and four times it, under three noises (Student t of 2 degrees of freedom,
Cauchy, Gaussian), and at two scales of the target, where a fixed delta such as LightGBM's
0.9 means different things.

Fit times are the best of --repeat fits. Printed, saved as JSON (default
bench/results/losses.json, git-ignored) and written as the table the losses guide includes
(default docs/user_guide/losses_table.rst). --quick: 5,000 training rows, one repeat, and no
files written unless asked.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import sys
import time
from pathlib import Path

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

TREES, DEPTH, RATE = 100, 3, 0.1
N_TEST, D = 10_000, 10
QUANTILE, POWER = 0.9, 1.5
ROOT = Path(__file__).resolve().parent.parent
DEFAULT_JSON = ROOT / "bench" / "results" / "losses.json"
DEFAULT_RST = ROOT / "docs" / "user_guide" / "losses_table.rst"


def make_data(loss: str, n: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """N rows of features and targets of the kind ``loss`` is for."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, D))
    w = rng.normal(size=D) / np.sqrt(D)
    signal = X @ w + 0.5 * np.sin(3 * X[:, 0]) + 0.3 * X[:, 1] * X[:, 2]
    mu = np.exp(0.5 * signal)
    if loss == "poisson":
        y = rng.poisson(mu).astype(np.float64)
    elif loss == "gamma":
        y = mu * rng.gamma(2.0, size=n) / 2.0
    elif loss == "tweedie":
        # Power 1.5, dispersion 1: N ~ Poisson(2 sqrt(mu)) claims of exponential size
        # sqrt(mu) / 2, whose sum has mean mu.
        counts = rng.poisson(2.0 * np.sqrt(mu))
        y = rng.gamma(np.maximum(counts, 1), np.sqrt(mu) / 2.0) * (counts > 0)
    elif loss in ("absolute_error", "huber"):
        y = signal + 0.5 * rng.standard_t(2, size=n)
    elif loss == "quantile":
        y = signal + (0.5 + 0.5 * np.abs(X[:, 3])) * rng.normal(size=n)
    else:
        raise ValueError(loss)
    return np.ascontiguousarray(X), y


def score(loss: str, y: np.ndarray, p: np.ndarray) -> float:
    from sklearn import metrics

    if loss == "poisson":
        return float(metrics.mean_poisson_deviance(y, p))
    if loss == "gamma":
        return float(metrics.mean_gamma_deviance(y, p))
    if loss == "tweedie":
        return float(metrics.mean_tweedie_deviance(y, p, power=POWER))
    if loss == "quantile":
        return float(metrics.mean_pinball_loss(y, p, alpha=QUANTILE))
    return float(metrics.mean_absolute_error(y, p))


METRIC_NAMES = {
    "poisson": "Poisson deviance",
    "gamma": "gamma deviance",
    "tweedie": "Tweedie deviance, power 1.5",
    "absolute_error": "MAE",
    "huber": "MAE",
    "quantile": "pinball loss at 0.9",
}


def huber_delta(y: np.ndarray) -> float:
    """Ardentree's default delta, for LightGBM's Huber loss."""
    return 1.345 * 1.4826 * float(np.median(np.abs(y - np.median(y))))


def systems(loss: str, y_train: np.ndarray) -> dict[str, object]:
    """Fresh estimators by system name; a peer without this loss is left out."""
    import lightgbm as lgb
    from sklearn.ensemble import HistGradientBoostingRegressor

    from ardentree import ArdentreeRegressor

    params = {"quantile": {"quantile": QUANTILE}, "tweedie": {"tweedie_power": POWER}}
    out: dict[str, object] = {
        "ardentree": lambda: ArdentreeRegressor(
            loss=loss,
            n_estimators=TREES,
            learning_rate=RATE,
            max_depth=DEPTH,
            **params.get(loss, {}),
        )
    }
    lgb_objective = {"absolute_error": "l1"}.get(loss, loss)
    lgb_extra = {
        "quantile": {"alpha": QUANTILE},
        "tweedie": {"tweedie_variance_power": POWER},
        "huber": {"alpha": huber_delta(y_train)},
    }.get(loss, {})
    out["lightgbm"] = lambda: lgb.LGBMRegressor(
        objective=lgb_objective,
        n_estimators=TREES,
        learning_rate=RATE,
        num_leaves=8,
        max_depth=DEPTH,
        min_child_samples=10,
        n_jobs=1,
        verbose=-1,
        **lgb_extra,
    )
    if loss not in ("huber", "tweedie"):
        out["hgb"] = lambda: HistGradientBoostingRegressor(
            loss=loss,
            quantile=QUANTILE if loss == "quantile" else None,
            max_iter=TREES,
            learning_rate=RATE,
            max_depth=DEPTH,
            early_stopping=False,
        )
    return out


HUBER_FACTORS = (0.25, 0.5, 1.0, 2.0, 4.0)
HUBER_NOISES = ("t2", "cauchy", "gaussian")


def huber_rows(n_train: int) -> list[dict]:
    """Held-out MAE of the Huber loss at multiples of the default delta, per noise and scale."""
    from ardentree import ArdentreeRegressor

    rows = []
    for noise in HUBER_NOISES:
        for scale in (1.0, 100.0):
            rng = np.random.default_rng(1)
            X, _ = make_data("huber", n_train + N_TEST)
            w = rng.normal(size=D) / np.sqrt(D)
            signal = X @ w + 0.5 * np.sin(3 * X[:, 0]) + 0.3 * X[:, 1] * X[:, 2]
            e = {
                "t2": 0.5 * rng.standard_t(2, size=len(X)),
                "cauchy": 0.3 * rng.standard_cauchy(size=len(X)),
                "gaussian": 0.3 * rng.normal(size=len(X)),
            }[noise]
            y = scale * (signal + e)
            y_train, y_test = y[:n_train], y[n_train:]
            delta = huber_delta(y_train)
            row = {"noise": noise, "scale": scale}
            for factor in HUBER_FACTORS:
                model = ArdentreeRegressor(
                    loss="huber", huber_delta=factor * delta, n_estimators=TREES,
                    learning_rate=RATE, max_depth=DEPTH,
                )  # fmt: skip
                model.fit(X[:n_train], y_train)
                row[f"x{factor:g}"] = score("huber", y_test, model.predict(X[n_train:]))
            rows.append(row)
            print(
                f"huber delta {noise:8s} scale {scale:5g} "
                + " ".join(f"{k} {v:.4f}" for k, v in row.items() if k.startswith("x")),
                flush=True,
            )
    return rows


def best_fit(make, X, y, repeat: int) -> tuple[object, float]:
    best, model = float("inf"), None
    for _ in range(repeat):
        model = make()
        start = time.perf_counter()
        model.fit(X, y)
        best = min(best, time.perf_counter() - start)
    return model, best


def measure(n_train: int, repeat: int) -> list[dict]:
    from threadpoolctl import threadpool_limits

    rows = []
    with threadpool_limits(limits=1):
        for loss in METRIC_NAMES:
            X, y = make_data(loss, n_train + N_TEST)
            X_train, y_train, X_test, y_test = X[:n_train], y[:n_train], X[n_train:], y[n_train:]
            for name, make in systems(loss, y_train).items():
                model, seconds = best_fit(make, X_train, y_train, repeat)
                p = model.predict(X_test)
                row = {
                    "loss": loss,
                    "system": name,
                    "metric": score(loss, y_test, p),
                    "fit_seconds": seconds,
                }
                if loss == "quantile":
                    row["coverage"] = float(np.mean(y_test <= p))
                rows.append(row)
                print(
                    f"{loss:15s} {name:10s} {METRIC_NAMES[loss]:24s} {row['metric']:.4f}  "
                    f"fit {seconds:6.2f} s"
                    + (f"  coverage {row['coverage']:.3f}" if "coverage" in row else ""),
                    flush=True,
                )
    return rows


def environment() -> str:
    import lightgbm
    import sklearn

    import ardentree

    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return (
        f"Measured with ardentree {ardentree.__version__}, LightGBM {lightgbm.__version__}, "
        f"scikit-learn {sklearn.__version__} and NumPy {np.__version__} on Python "
        f"{platform.python_version()}, on one core of the processor {cpu} "
        f"({platform.system()} {platform.machine()})."
    )


def rst_table(rows: list[dict], n_train: int) -> str:
    """The table the losses guide includes: per loss, each system's held-out metric (the
    best in bold) and fit time, ardentree's metric relative to the best peer's and its fit
    time relative to the fastest peer's."""
    losses = list(dict.fromkeys(r["loss"] for r in rows))
    lines = [
        ".. This file is written by bench/bench_losses.py; do not edit it by hand.",
        "",
        f".. list-table:: Held-out metric (lower is better) and fit time in seconds, "
        f"{n_train:,} training and {N_TEST:,} held-out rows, one thread",
        "   :header-rows: 1",
        "   :stub-columns: 1",
        "",
        "   * - loss (metric)",
        "     - ardentree",
        "     - LightGBM",
        "     - HistGradientBoosting",
        "     - ardentree's metric against the best peer's",
        "     - ardentree's fit time against the fastest peer's",
    ]
    for loss in losses:
        by = {r["system"]: r for r in rows if r["loss"] == loss}
        best = min(r["metric"] for r in by.values())
        peers = [r["metric"] for name, r in by.items() if name != "ardentree"]
        lines.append(f"   * - ``{loss}`` ({METRIC_NAMES[loss]})")
        for name in ("ardentree", "lightgbm", "hgb"):
            r = by.get(name)
            if r is None:
                lines.append("     - (no such loss)")
                continue
            text = f"{r['metric']:.4f}"
            if r["metric"] == best:
                text = f"**{text}**"
            text += f", {r['fit_seconds']:.2f} s"
            if "coverage" in r:
                text += f", coverage {r['coverage']:.3f}"
            lines.append(f"     - {text}")
        relative = by["ardentree"]["metric"] / min(peers) - 1.0
        fastest = min(r["fit_seconds"] for name, r in by.items() if name != "ardentree")
        lines.append(f"     - {relative:+.1%}")
        lines.append(f"     - {by['ardentree']['fit_seconds'] / fastest:.1f} x")
    lines += ["", environment(), ""]
    return "\n".join(lines)


def rst_huber_table(rows: list[dict]) -> str:
    """Held-out MAE at multiples of the default delta (the best of each row in bold)."""
    lines = [
        ".. list-table:: Held-out MAE of the Huber loss at multiples of its default delta",
        "   :header-rows: 1",
        "   :stub-columns: 1",
        "",
        "   * - noise, scale of the target",
        *(f"     - {factor:g} x default" for factor in HUBER_FACTORS),
    ]
    for row in rows:
        values = [row[f"x{factor:g}"] for factor in HUBER_FACTORS]
        lines.append(f"   * - {row['noise']}, x{row['scale']:g}")
        for v in values:
            lines.append(f"     - **{v:.4g}**" if v == min(values) else f"     - {v:.4g}")
    return "\n".join(lines) + "\n"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json", type=Path, default=None)
    parser.add_argument("--rst", type=Path, default=None)
    args = parser.parse_args(argv)
    n_train = 5_000 if args.quick else 20_000
    repeat = 1 if args.quick else args.repeat
    rows = measure(n_train, repeat)
    deltas = huber_rows(n_train)
    json_path = args.json or (None if args.quick else DEFAULT_JSON)
    rst_path = args.rst or (None if args.quick else DEFAULT_RST)
    if json_path is not None:
        json_path.parent.mkdir(parents=True, exist_ok=True)
        result = {"n_train": n_train, "rows": rows, "huber_deltas": deltas}
        json_path.write_text(json.dumps(result, indent=1) + "\n")
    if rst_path is not None:
        text = rst_table(rows, n_train) + "\n" + rst_huber_table(deltas)
        rst_path.write_text(text, encoding="utf-8")
        print(f"wrote {rst_path}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
