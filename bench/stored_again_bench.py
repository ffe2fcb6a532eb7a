#!/usr/bin/env python3
"""Storing items again, next to another build of the module (e.g. main before a change), side by
side in one run, on memory, PostgreSQL and Redis (build/services.env for the servers):
  - upsert of 2,000 items, 1,000 of them new and 1,000 already stored, with 100 bytes of contents
    and a small metadata object each;
  - a training of the 100,000 items (trained again into 64 lists, IVF-Flat; --train-rounds);
  - list_ids of 100,000 items;
  - one query (top 10, 4 probes, no cache) on those items trained into 64 lists;
  - the same two reads on 100,000 items stored without contents (marked *).
Each build runs in its own process (one module per process, cpu_threads 1) on its own index of
100,000 x 32 vectors; the two processes take turns operation by operation, so that both see the
same load of the machine. Prints the median time of each side and the median of the per-turn
ratios this / other.

    python bench/stored_again_bench.py --other-build /path/to/main/build [--build build]
        [--backends memory postgres redis] [--rounds 30] [--train-rounds 5]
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


def items(ids, vectors, contents=True):
    return [dict({"id": i, "vector": v, "metadata": {"n": n}}, **({"contents": os.urandom(100)} if contents else {}))
            for n, (i, v) in enumerate(zip(ids, vectors))]


def serve(kind):
    """One build's side (in its own process): builds its index, then times the operation named on
    each stdin line and answers with its milliseconds."""
    import numpy as np
    import ombrixdb_core as core

    connection = {"postgres": os.environ.get("OMBRIX_TEST_POSTGRES"),
                  "redis": os.environ.get("OMBRIX_TEST_REDIS")}.get(kind)
    suffix = uuid.uuid4().hex[:12]
    location = (lambda role: core.DBConfig("memory")) if kind == "memory" else \
        (lambda role: core.DBConfig(kind, f"bench_{role}_{suffix}", connection))
    # One thread: a machine shared with other work disturbs a team far more than one thread.
    client = core.Client("api-key", location("index"), location("config"), location("items"), cpu_threads=1)
    rng = np.random.default_rng(1)
    vectors = rng.normal(size=(ROWS, DIM)).astype(np.float32)
    ids = [f"i{k}" for k in range(ROWS)]

    def stored_index(name, contents):
        stored = client.create_index(f"{name}_{suffix}", KEY)
        for start in range(0, ROWS, 10_000):
            stored.upsert(items(ids[start:start + 10_000], vectors[start:start + 10_000], contents))
        return stored

    index = stored_index("again", True)
    fresh = 0

    def upsert():
        nonlocal fresh
        stored = [ids[k] for k in rng.choice(ROWS, size=1000, replace=False)]
        new = [f"n{fresh + k}" for k in range(1000)]
        fresh += 1000
        batch = items(stored + new, rng.normal(size=(2000, DIM)).astype(np.float32))
        start = time.perf_counter()
        index.upsert(batch)
        return (time.perf_counter() - start) * 1000

    def list_ids():
        start = time.perf_counter()
        listed = index.list_ids()
        assert len(listed) == ROWS
        return (time.perf_counter() - start) * 1000

    def query():
        vector = rng.normal(size=DIM).astype(np.float32)
        start = time.perf_counter()
        index.query(query_vectors=vector, top_k=10, n_probes=4)
        return (time.perf_counter() - start) * 1000

    def prepare_reads():  # back to the 100,000 items, trained
        index.delete([f"n{k}" for k in range(fresh)])
        index.train(n_lists=LISTS, max_iters=10)
        return 0.0

    def train():
        start = time.perf_counter()
        index.train(n_lists=LISTS, max_iters=10)
        return (time.perf_counter() - start) * 1000

    def without_contents():  # the reads go to 100,000 items stored without contents, trained
        nonlocal index
        index.delete_index()
        index = stored_index("plain", False)
        index.train(n_lists=LISTS, max_iters=10)
        return 0.0

    operations = {"upsert": upsert, "list_ids": list_ids, "query": query, "prepare_reads": prepare_reads,
                  "train": train, "without_contents": without_contents}
    print(json.dumps("ready"), flush=True)
    for line in sys.stdin:
        print(json.dumps(operations[line.strip()]()), flush=True)
    index.delete_index()


class Side:
    def __init__(self, build, kind):
        env = dict(os.environ, PYTHONPATH=str(pathlib.Path(build) / "src" / "python"))
        self.process = subprocess.Popen([sys.executable, __file__, "--serve", kind], env=env, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def answer(self):
        for line in self.process.stdout:
            if line.startswith(("\"", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9")):
                return json.loads(line)
        raise SystemExit(f"a side ended (status {self.process.wait()})")

    def run(self, operation):
        self.process.stdin.write(operation + "\n")
        self.process.stdin.flush()
        return self.answer()

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--other-build")
    parser.add_argument("--backends", nargs="*", default=["memory", "postgres", "redis"])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--train-rounds", type=int, default=5)
    parser.add_argument("--serve")
    args = parser.parse_args()
    if args.serve:
        serve(args.serve)
        return
    if not args.other_build:
        parser.error("--other-build is required")
    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'backend':10} {'measure':9} {'other ms':>9} {'this ms':>9} {'this/other':>10}", flush=True)
    for kind in args.backends:
        other, this = Side(args.other_build, kind), Side(args.build, kind)
        other.answer(), this.answer()
        for step, measure in enumerate(("upsert", "train", "list_ids", "query", "list_ids", "query")):
            if step == 1:
                other.run("prepare_reads"), this.run("prepare_reads")
            if step == 4:
                other.run("without_contents"), this.run("without_contents")
            label = measure if step < 4 else measure + "*"
            times = {"other": [], "this": []}
            for round_number in range(args.train_rounds if measure == "train" else args.rounds):
                # Who goes first alternates, so that neither side always follows the other.
                order = [("other", other), ("this", this)]
                for name, side in order if round_number % 2 == 0 else order[::-1]:
                    times[name].append(side.run(measure))
            ratios = [t / o for t, o in zip(times["this"], times["other"])]
            print(f"{kind:10} {label:9} {statistics.median(times['other']):9.2f} "
                  f"{statistics.median(times['this']):9.2f} {statistics.median(ratios):10.3f}", flush=True)
        other.close(), this.close()


if __name__ == "__main__":
    main()
