#!/usr/bin/env python3
"""What the checks of a batch and of a get cost through the Python API: two builds of the extension
module side by side (for instance one built without the checks and one with them), on memory stores
at one CPU thread.

  upsert dicts   20 batches of 1,000 items: 128-d vector and metadata of five fields (a list, a
                 nested object and a text with brackets among them)
  upsert numpy   20 batches of 1,000 rows, ids and a float32 array
  query          1,000 single queries through `query` (top 10, 8 probes) on the 40,000 items,
                 trained IVF-Flat (64 lists) with a warm cache
  get            200 gets of 100 ids with their vectors

Each build runs in its own interpreter, which holds one index and does one call when told; the two
interpreters are told in turn (the first of a pair alternates), so that each call of one build has a
twin of the other made moments apart, under the same load. Prints, per measure, the medians of the
calls' wall-clock and CPU times (microseconds) and the median of the twins' ratios second / first
(above 1: the second build is slower), over ROUNDS fresh pairs of interpreters.

Usage: bench/input_checks_compare.py BUILD_BEFORE BUILD_AFTER [--rounds 3]
       (a build directory, or the directory that holds an ombrixdb_core*.so)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

from thread_runtime_compare import module_dir

WORKER = r"""
import json, sys, time
import numpy as np
import ombrixdb_core as core

rng = np.random.default_rng(1)
places = np.random.default_rng(7).uniform(-1, 1, size=(256, 128)).astype(np.float32)
data = (places[rng.integers(256, size=40_000)] + rng.normal(0, 0.1, size=(40_000, 128))).astype(np.float32)
queries = data[rng.integers(40_000, size=1_000)] + np.float32(0.01)
chosen = [[f"d{i}" for i in rng.integers(20_000, size=100)] for _ in range(200)]
memory = core.DBConfig("memory")
index = core.Client("bench-api-key", memory, memory, memory, cpu_threads=1).create_index(
    "input_checks", bytes(range(1, 33)), core.IndexIVFFlat(128), max_cache_size=1024)


def items(begin):
    return [{"id": f"d{i}", "vector": data[i],
             "metadata": {"topic": ["garden", "kitchen", "travel"][i % 3], "n": i, "tags": ["a", "b", str(i % 7)],
                          "place": {"city": "c" + str(i % 50), "zip": i % 1000}, "note": "[not {nested}]"}}
            for i in range(begin, begin + 1_000)]


CALLS = {
    "upsert dicts": lambda k: index.upsert(items(k * 1_000)),
    "upsert numpy": lambda k: index.upsert([f"n{i}" for i in range(20_000 + k * 1_000, 21_000 + k * 1_000)],
                                           data[20_000 + k * 1_000:21_000 + k * 1_000]),
    "train": lambda k: index.train(n_lists=64, max_iters=10),
    "query": lambda k: index.query(query_vectors=queries[k], top_k=10, n_probes=8),
    "get": lambda k: index.get(chosen[k], include=["vector"]),
}
for line in sys.stdin:
    name, k = line.rsplit(" ", 1)
    wall, cpu = time.perf_counter(), time.process_time()
    CALLS[name](int(k))
    print("timed", json.dumps([time.perf_counter() - wall, time.process_time() - cpu]), flush=True)
"""

# (measure, calls); "train" lays the index out and warms the cache, and is not reported.
SEQUENCE = (("upsert dicts", 20), ("upsert numpy", 20), ("train", 1), ("query", 1_000), ("get", 200))


class Worker:
    def __init__(self, folder):
        environment = dict(os.environ, PYTHONPATH=str(folder), OMP_NUM_THREADS="1")
        environment.pop("OMBRIX_TELEMETRY_ENDPOINT", None)
        self.process = subprocess.Popen([sys.executable, "-c", WORKER], env=environment, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def call(self, name, k):
        self.process.stdin.write(f"{name} {k}\n")
        self.process.stdin.flush()
        while True:  # the module writes lines of its own to standard output ("Using CPU for ...")
            line = self.process.stdout.readline()
            if not line:
                sys.exit(f"a worker ended at {name} {k}")
            if line.startswith("timed "):
                return json.loads(line[len("timed "):])

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    builds = [module_dir(args.before), module_dir(args.after)]
    print(f"first: {builds[0]}\nsecond: {builds[1]}\nload average: {os.getloadavg()}")
    twins = {name: [] for name, _ in SEQUENCE}  # per measure: ((wall, cpu) first, (wall, cpu) second)
    for _ in range(args.rounds):
        workers = [Worker(folder) for folder in builds]
        for name, calls in SEQUENCE:
            for k in range(calls):
                pair = [None, None]
                for which in (0, 1) if k % 2 == 0 else (1, 0):
                    pair[which] = workers[which].call(name, k)
                twins[name].append(pair)
        for worker in workers:
            worker.close()
    print(f"\nmedians over {args.rounds} rounds, microseconds per call      wall: first -> second (ratio)"
          f"        CPU: first -> second (ratio)")
    for name, _ in SEQUENCE:
        if name == "train":
            continue
        shown = []
        for field in (0, 1):
            first = statistics.median(pair[0][field] for pair in twins[name]) * 1e6
            second = statistics.median(pair[1][field] for pair in twins[name]) * 1e6
            ratio = statistics.median(pair[1][field] / pair[0][field] for pair in twins[name])
            shown.append(f"{first:>10.1f} -> {second:>10.1f} ({ratio:.3f})")
        print(f"  {name:<13} {shown[0]}    {shown[1]}")
    print(f"\nload average: {os.getloadavg()}")


if __name__ == "__main__":
    main()
