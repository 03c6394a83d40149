"""Rows per second of ardentree.dask.predict on a local cluster of 1, 2 and 4 worker
processes, against the single-process ``model.predict`` on the same rows.

Usage: python bench/bench_dask.py [--rows 10000000] [--features 20] [--chunk-rows 250000]
       [--train-rows 100000] [--workers 1 2 4] [--repeat 3] [--json PATH]

A default ArdentreeRegressor (100 iterations of depth 3) is trained on a sample of
--train-rows rows. The scoring matrix, --rows x --features float64, is generated twice
from the same per-chunk seeds: once in this process for the local predict, once on the
cluster's workers, where it stays (persisted) so that the timings measure scoring, not
data transfer. For each cluster size two timings are kept, each the best of --repeat
runs after a warm-up on a few chunks:

  persist  scores every chunk on the workers and leaves the result there
  compute  the same, then gathers the 8 bytes per row into this process

Every worker has one thread (prediction holds the interpreter lock). The distributed
result is checked against the local one bit for bit. With --json PATH the numbers are
also written as JSON (bench/results/ is git-ignored for this).
"""

import argparse
import json
import os
import platform
import time

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, wait

import ardentree
import ardentree.dask
from ardentree import ArdentreeRegressor


def row_chunks(n_rows, chunk_rows):
    full, rest = divmod(n_rows, chunk_rows)
    return (chunk_rows,) * full + ((rest,) if rest else ())


def fill_chunk(out, seed, index):
    # One generator per chunk, seeded by the chunk's index: the local matrix and the
    # workers' blocks get the same numbers without the matrix ever being sent.
    np.random.default_rng([seed, index]).standard_normal(out=out)


def local_matrix(chunks, n_features, seed):
    X = np.empty((sum(chunks), n_features))
    start = 0
    for index, n in enumerate(chunks):
        fill_chunk(X[start : start + n], seed, index)
        start += n
    return X


def generated_block(n_features, seed, block_id=None, block_info=None):
    n_rows = block_info[None]["chunk-shape"][0]
    out = np.empty((n_rows, n_features))
    fill_chunk(out, seed, block_id[0])
    return out


def best_of(fn, repeat):
    """Best wall-clock seconds of ``repeat`` calls, and the last call's result."""
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def train(n_rows, n_features, seed):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n_rows, n_features))
    w = rng.standard_normal(n_features)
    y = X @ w + 0.5 * np.sin(3 * X[:, 0]) + 0.1 * rng.standard_normal(n_rows)
    return ArdentreeRegressor().fit(X, y)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--chunk-rows", type=int, default=250_000)
    parser.add_argument("--train-rows", type=int, default=100_000)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--json", metavar="PATH", help="also write the results here")
    args = parser.parse_args()
    if (
        min(args.rows, args.features, args.chunk_rows, args.train_rows, args.repeat, *args.workers)
        < 1
    ):
        parser.error("every size, count and worker number must be at least 1")

    start = time.perf_counter()
    model = train(args.train_rows, args.features, args.seed)
    print(
        f"trained a default ArdentreeRegressor on {args.train_rows} rows in "
        f"{time.perf_counter() - start:.1f} s"
    )
    chunks = row_chunks(args.rows, args.chunk_rows)
    X = local_matrix(chunks, args.features, args.seed + 1)
    print(
        f"scoring {args.rows} x {args.features} float64 ({X.nbytes / 1e9:.2f} GB) "
        f"in {len(chunks)} chunks of up to {args.chunk_rows} rows"
    )

    model.predict(X[: args.chunk_rows])  # warm-up
    local_s, local_pred = best_of(lambda: model.predict(X), args.repeat)
    results = {"local": {"seconds": local_s, "rows_per_s": args.rows / local_s}}

    for n_workers in args.workers:
        with (
            LocalCluster(
                n_workers=n_workers,
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                dashboard_address=None,
            ) as cluster,
            Client(cluster),
        ):
            dX = da.map_blocks(
                generated_block,
                args.features,
                args.seed + 1,
                chunks=(chunks, (args.features,)),
                dtype=np.float64,
                meta=np.empty((0, 0)),
            ).persist()
            wait(dX)

            # Warm-up on a few chunks: the workers import the package, receive the model
            # and decode it once; none of that recurs in the timed runs.
            ardentree.dask.predict(model, dX[: 2 * n_workers * args.chunk_rows]).compute()

            def persist(dX=dX):
                wait(ardentree.dask.predict(model, dX).persist())

            persist_s, _ = best_of(persist, args.repeat)
            compute_s, pred = best_of(
                lambda dX=dX: ardentree.dask.predict(model, dX).compute(), args.repeat
            )
            identical = pred.tobytes() == local_pred.tobytes()
            results[f"{n_workers} workers"] = {
                "seconds": persist_s,
                "rows_per_s": args.rows / persist_s,
                "compute_seconds": compute_s,
                "compute_rows_per_s": args.rows / compute_s,
                "identical_to_local": identical,
            }
            del dX

    header = (
        f"{'scoring':<12} {'persist s':>10} {'rows/s':>12} {'vs local':>9} "
        f"{'compute s':>10} {'rows/s':>12} {'identical':>10}"
    )
    print(header)
    print("-" * len(header))
    print(f"{'local':<12} {local_s:>10.3f} {args.rows / local_s:>12.3g} {1.0:>9.2f}")
    for name, r in results.items():
        if name == "local":
            continue
        print(
            f"{name:<12} {r['seconds']:>10.3f} {r['rows_per_s']:>12.3g} "
            f"{local_s / r['seconds']:>9.2f} {r['compute_seconds']:>10.3f} "
            f"{r['compute_rows_per_s']:>12.3g} {'yes' if r['identical_to_local'] else 'NO':>10}"
        )

    if args.json:
        report = {
            "args": vars(args),
            "ardentree": ardentree.__version__,
            "python": platform.python_version(),
            "cpu_count": os.cpu_count(),
            "model_trees": model.best_iteration_,
            "results": results,
        }
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as handle:
            json.dump(report, handle, indent=2)
        print(f"wrote {args.json}")
    if not all(r.get("identical_to_local", True) for r in results.values()):
        raise SystemExit("the distributed predictions differ from the local ones")


if __name__ == "__main__":
    main()
