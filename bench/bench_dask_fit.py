"""Training on Dask: the distributed fit of ardentree.dask.ArdentreeRegressor on a
LocalCluster of 1, 2, 4 and 8 single-threaded worker processes, the same rows each time.

Usage: python bench/bench_dask_fit.py [--rows 10000000] [--features 20] [--trees 100]
                                      [--workers 1 2 4 8] [--chunk 125000] [--json PATH]

The rows are made on the workers (dask's random generator, fixed chunks, so every cluster
holds the same rows) and persisted before the fit is timed. Reported per worker count: the
fit's wall time and its speed-up over one worker; each worker's peak resident memory
during the fit over its resident memory before the data arrived, against its share of X as
float64; the bytes sent to and received from the shards per tree; and whether the model's
bytes equal those of the first worker count (they must).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import time
from pathlib import Path

import numpy as np


def rss_kb(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak() -> int:
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")
    return rss_kb("VmRSS")


def peak() -> int:
    return rss_kb("VmHWM")


def target(block: np.ndarray) -> np.ndarray:
    d = block.shape[1]
    w = np.cos(np.arange(d))
    return block @ w / np.sqrt(d) + 0.5 * np.sin(3 * block[:, 0]) + 0.3 * block[:, 1] * block[:, 2]


def run(n_workers: int, rows: int, d: int, trees: int, chunk: int) -> dict[str, object]:
    import dask.array as da
    from distributed import Client, LocalCluster, wait

    import ardentree.dask as ad
    from ardentree import _dask_fit

    with (
        LocalCluster(
            n_workers=n_workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            memory_limit=0,
        ) as cluster,
        Client(cluster) as client,
    ):
        # The idle worker as a fit finds it: the package and the core imported.
        client.run(lambda: __import__("ardentree.dask") and None)
        idle = client.run(lambda: rss_kb("VmRSS"))
        X = da.random.RandomState(0).standard_normal(size=(rows, d), chunks=(chunk, d))
        y = X.map_blocks(target, drop_axis=1, dtype=np.float64)
        X, y = client.persist([X, y])
        wait([X, y])
        client.run(reset_peak)
        for key in _dask_fit.TRAFFIC:
            _dask_fit.TRAFFIC[key] = 0
        start = time.perf_counter()
        model = ad.ArdentreeRegressor(n_estimators=trees).fit(X, y)
        seconds = time.perf_counter() - start
        peaks = client.run(peak)
        share = rows * d * 8 / n_workers
        memory = {w: (peaks[w] - idle[w]) * 1024 / share for w in peaks}
        traffic = dict(_dask_fit.TRAFFIC)
        digest = hashlib.sha256(model._core.to_bytes()).hexdigest()
        return {
            "workers": n_workers,
            "fit_s": seconds,
            "peak_over_share": max(memory.values()),
            "peak_mib": max(peaks.values()) / 1024,
            "idle_mib": max(idle.values()) / 1024,
            "sent_per_tree": traffic["sent"] / trees,
            "received_per_tree": traffic["received"] / trees,
            "rounds_per_tree": (traffic["rounds"] - 2) / trees,
            "setup_received": traffic["setup_received"],
            "model_sha256": digest,
        }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--features", type=int, default=20)
    parser.add_argument("--trees", type=int, default=100)
    parser.add_argument("--workers", type=int, nargs="*", default=[1, 2, 4, 8])
    parser.add_argument("--chunk", type=int, default=125_000)
    parser.add_argument("--json", default=str(Path(__file__).parent / "results" / "dask_fit.json"))
    args = parser.parse_args()
    results = []
    for n in args.workers:
        r = run(n, args.rows, args.features, args.trees, args.chunk)
        results.append(r)
        base = results[0]
        print(
            f"{n} workers: fit {r['fit_s']:.1f} s (x{base['fit_s'] / r['fit_s']:.2f}), "
            f"peak memory {r['peak_over_share']:.2f} x the share of X "
            f"(peak {r['peak_mib']:.0f} MiB, idle {r['idle_mib']:.0f} MiB), "
            f"{r['sent_per_tree'] / 1024:.0f} KiB sent and "
            f"{r['received_per_tree'] / 1024:.0f} KiB received per tree in "
            f"{r['rounds_per_tree']:.1f} rounds (setup: {r['setup_received'] / 2**20:.0f} MiB), "
            f"model {'equal' if r['model_sha256'] == base['model_sha256'] else 'DIFFERENT'}",
            flush=True,
        )
    path = Path(args.json)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(
        json.dumps({"rows": args.rows, "features": args.features, "runs": results}, indent=2)
    )
    print("saved", path)


if __name__ == "__main__":
    main()
