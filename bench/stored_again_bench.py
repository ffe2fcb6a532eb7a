#!/usr/bin/env python3
"""Storing items again, next to another build of the module (e.g. main before a change), side by
side in one run, on memory, PostgreSQL and Redis (build/services.env for the servers):
  - upsert of 2,000 items, 1,000 of them new and 1,000 already stored, with 100 bytes of contents
    and a small metadata object each;
  - list_ids of 100,000 items;
  - one query (top 10, 4 probes, no cache) on those items trained into 64 lists.
Each build runs in its own process (one module per process, cpu_threads 1), the two taking turns,
each turn on a fresh index of 100,000 x 32 vectors; medians over every turn of a build, and
this / other ratios.

    python bench/stored_again_bench.py --other-build /path/to/main/build [--build build]
        [--backends memory postgres redis] [--turns 3] [--rounds 5]
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[1]
KEY = bytes(range(1, 33))
ROWS, DIM, LISTS = 100_000, 32, 64


def items(ids, vectors):
    return [{"id": i, "vector": v, "metadata": {"n": n}, "contents": os.urandom(100)}
            for n, (i, v) in enumerate(zip(ids, vectors))]


def turn(kind, rounds):
    """One build's measurements on a fresh index, in milliseconds (run in the child process)."""
    import numpy as np
    import ombrixdb_core as core

    connection = {"postgres": os.environ.get("OMBRIX_TEST_POSTGRES"),
                  "redis": os.environ.get("OMBRIX_TEST_REDIS")}.get(kind)
    suffix = uuid.uuid4().hex[:12]
    location = (lambda role: core.DBConfig("memory")) if kind == "memory" else \
        (lambda role: core.DBConfig(kind, f"bench_{role}_{suffix}", connection))
    # One thread: a machine shared with other work disturbs a team far more than one thread.
    client = core.Client("api-key", location("index"), location("config"), location("items"), cpu_threads=1)
    name = f"again_{suffix}"
    index = client.create_index(name, KEY)
    rng = np.random.default_rng(1)
    vectors = rng.normal(size=(ROWS, DIM)).astype(np.float32)
    ids = [f"i{k}" for k in range(ROWS)]
    for start in range(0, ROWS, 10_000):
        index.upsert(items(ids[start:start + 10_000], vectors[start:start + 10_000]))
    times = {"upsert": [], "list_ids": [], "query": []}
    fresh = 0
    for _ in range(rounds):
        stored = [ids[k] for k in rng.choice(ROWS, size=1000, replace=False)]
        new = [f"n{fresh + k}" for k in range(1000)]
        fresh += 1000
        batch = items(stored + new, rng.normal(size=(2000, DIM)).astype(np.float32))
        start = time.perf_counter()
        index.upsert(batch)
        times["upsert"].append((time.perf_counter() - start) * 1000)
    # list_ids and the query on 100,000 items: the new ones are removed again.
    index.delete([f"n{k}" for k in range(fresh)])
    for _ in range(rounds):
        start = time.perf_counter()
        listed = index.list_ids()
        times["list_ids"].append((time.perf_counter() - start) * 1000)
        assert len(listed) == ROWS
    index.train(n_lists=LISTS, max_iters=10)
    queries = rng.normal(size=(rounds * 4, DIM)).astype(np.float32)
    for query in queries:
        start = time.perf_counter()
        index.query(query_vectors=query, top_k=10, n_probes=4)
        times["query"].append((time.perf_counter() - start) * 1000)
    index.delete_index()
    return times


def run_turn(build, kind, rounds):
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(build) / "src" / "python"))
    done = subprocess.run([sys.executable, __file__, "--child", kind, "--rounds", str(rounds)],
                          env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"the turn on {kind} with {build} failed:\n{done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--other-build")
    parser.add_argument("--backends", nargs="*", default=["memory", "postgres", "redis"])
    parser.add_argument("--turns", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        print(json.dumps(turn(args.child, args.rounds)))
        return
    if not args.other_build:
        parser.error("--other-build is required")
    print(f"{'backend':10} {'measure':9} {'other ms':>9} {'this ms':>9} {'this/other':>10}")
    for kind in args.backends:
        results = {"other": {}, "this": {}}
        for _ in range(args.turns):
            for side, build in (("other", args.other_build), ("this", args.build)):
                for measure, values in run_turn(build, kind, args.rounds).items():
                    results[side].setdefault(measure, []).extend(values)
        for measure in ("upsert", "list_ids", "query"):
            other = statistics.median(results["other"][measure])
            this = statistics.median(results["this"][measure])
            print(f"{kind:10} {measure:9} {other:9.2f} {this:9.2f} {this / other:10.3f}", flush=True)


if __name__ == "__main__":
    main()
