#!/usr/bin/env python3
"""Two builds of the extension module side by side on the same work, to compare thread runtimes
(the OpenMP runtime and BLAS build each links): upsert, training and queries on memory stores at
one and at four CPU threads.

  upsert   50,000 x 128 clustered float32 vectors (fixed seed), numpy form, batches of 10,000
  train    IVF-Flat, 128 lists, mini-batch k-means (batch 1024, 25 iterations)
  query    1,000 queries through `query_numpy` (top 10, 8 probes, warm cache), best of 3 runs

Every figure comes from a fresh interpreter that imports one build's module; the builds take turns
(ROUNDS rounds) and the best of each is kept, so that the machine's load falls on both alike.
Prints rows / trainings / queries per second of wall-clock time and per second of the process's
CPU time (all threads; on a loaded machine the steadier figure for one thread, while with several
threads it also counts the runtime's spin-waiting), and the ratios second build / first build
(above 1: the second build is faster).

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

# Seconds of wall-clock time and of this process's CPU time (all its threads) that work takes.
def timed(work):
    wall, cpu = time.perf_counter(), time.process_time()
    work()
    return time.perf_counter() - wall, time.process_time() - cpu


def upsert():
    for begin in range(0, len(data), 10_000):
        index.upsert(np.arange(begin, begin + 10_000, dtype=np.int64), data[begin:begin + 10_000])


search = lambda: index.query_numpy(queries, top_k=10, n_probes=8, batch=True)
upsert_time = timed(upsert)
train_time = timed(lambda: index.train(n_lists=128, batch_size=1024, max_iters=25))
search()
query_time = min(timed(search) for _ in range(3))
rates = {"upsert": len(data), "train": 1, "query": len(queries)}
times = {"upsert": upsert_time, "train": train_time, "query": query_time}
print(json.dumps({name: [rates[name] / wall, rates[name] / cpu] for name, (wall, cpu) in times.items()}))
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
                for name, values in run(folder, threads).items():
                    kept = best[which].get(name, [0.0, 0.0])
                    best[which][name] = [max(kept[0], values[0]), max(kept[1], values[1])]
        print(f"\n{threads} thread(s)         wall: first -> second (ratio)        CPU: first -> second (ratio)")
        for name, unit in MEASURES:
            (wall_1, cpu_1), (wall_2, cpu_2) = best[0][name], best[1][name]
            print(f"  {name:>6} {unit:<12} {wall_1:>9.2f} -> {wall_2:>9.2f} ({wall_2 / wall_1:.2f})"
                  f"    {cpu_1:>9.2f} -> {cpu_2:>9.2f} ({cpu_2 / cpu_1:.2f})")
    print(f"\nload average: {os.getloadavg()}")


if __name__ == "__main__":
    main()
