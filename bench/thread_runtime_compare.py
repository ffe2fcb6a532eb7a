#!/usr/bin/env python3
"""Two builds of the extension module side by side on the same work, to compare thread runtimes
(the OpenMP runtime and BLAS build each links): upsert, training and queries on memory stores at
one and at four CPU threads.

  upsert   50,000 x 128 clustered float32 vectors (fixed seed), numpy form, batches of 10,000
  train    IVF-Flat, 128 lists, mini-batch k-means (batch 1024, 25 iterations)
  query    1,000 queries through `query_numpy` (top 10, 8 probes, warm cache), best of 3 runs

Every figure comes from a fresh interpreter that imports one build's module; the builds take turns
(ROUNDS rounds) and the best time of each is kept, so that the machine's load falls on both alike.
Prints rows per second / queries per second and the ratio second build / first build (above 1:
the second build is faster).

Usage: bench/thread_runtime_compare.py BUILD_BEFORE BUILD_AFTER [--rounds 3] [--threads 1 4]
       (a build directory, or the directory that holds an ombrixdb_core*.so)
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys

WORK = r"""
import json, sys, time
import numpy as np
import ombrixdb_core as core

threads = int(sys.argv[1])
rng = np.random.default_rng(1)
places = np.random.default_rng(7).uniform(-1, 1, size=(1000, 128)).astype(np.float32)
data = (places[rng.integers(1000, size=50_000)] + rng.normal(0, 0.1, size=(50_000, 128))).astype(np.float32)
queries = (places[rng.integers(1000, size=1_000)] + rng.normal(0, 0.1, size=(1_000, 128))).astype(np.float32)
memory = core.DBConfig("memory")
index = core.Client("bench-api-key", memory, memory, memory, cpu_threads=threads).create_index(
    "runtime_compare", bytes(range(1, 33)), core.IndexIVFFlat(128), max_cache_size=2048)

start = time.perf_counter()
for begin in range(0, len(data), 10_000):
    index.upsert(np.arange(begin, begin + 10_000, dtype=np.int64), data[begin:begin + 10_000])
upsert = time.perf_counter() - start

start = time.perf_counter()
index.train(n_lists=128, batch_size=1024, max_iters=25)
train = time.perf_counter() - start

index.query_numpy(queries, top_k=10, n_probes=8, batch=True)
query = min(
    (lambda s: (index.query_numpy(queries, top_k=10, n_probes=8, batch=True), time.perf_counter() - s)[1])(
        time.perf_counter()) for _ in range(3))
print(json.dumps({"upsert": len(data) / upsert, "train": 1 / train, "query": len(queries) / query}))
"""

MEASURES = (("upsert", "rows/s"), ("train", "trainings/s"), ("query", "queries/s"))


def module_dir(path):
    path = pathlib.Path(path).resolve()
    for candidate in (path, path / "src" / "python"):
        if list(candidate.glob("ombrixdb_core*.so")):
            return candidate
    sys.exit(f"no ombrixdb_core module in {path}")


def run(folder, threads):
    environment = dict(os.environ, PYTHONPATH=str(folder), OMP_NUM_THREADS=str(threads))
    environment.pop("OMBRIX_TELEMETRY_ENDPOINT", None)
    done = subprocess.run([sys.executable, "-c", WORK, str(threads)], env=environment, capture_output=True,
                          text=True, check=True, timeout=600)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    args = parser.parse_args()
    builds = [module_dir(args.before), module_dir(args.after)]
    print(f"first: {builds[0]}\nsecond: {builds[1]}\nload average: {os.getloadavg()}")
    for threads in args.threads:
        best = [{}, {}]
        for _ in range(args.rounds):
            for which, folder in enumerate(builds):
                for name, value in run(folder, threads).items():
                    best[which][name] = max(best[which].get(name, 0.0), value)
        print(f"\n{threads} thread(s)")
        for name, unit in MEASURES:
            first, second = best[0][name], best[1][name]
            print(f"  {name:>6}: {first:>10.2f} -> {second:>10.2f} {unit:<12} second/first {second / first:.2f}")
    print(f"\nload average: {os.getloadavg()}")


if __name__ == "__main__":
    main()
