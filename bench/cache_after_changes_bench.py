#!/usr/bin/env python3
"""Queries of a trained, cached index after some of its items were stored again or deleted, and
what the entries that replaced and deleted items leave behind cost, on memory, PostgreSQL and Redis
(build/services.env for the servers), with the load average.

  cache  two twin IVF-Flat indexes of 20,000 x 64 trained into 16 lists (max_cache_size 512), one
         query per call (4 probes, top 10), timed query by query in turn. Warm first; then 30 ids of
         one twin upserted again with their vectors, 30 of its ids deleted, 30 new ids upserted.
         After each change one pass of the queries reads the changed clusters again; the next pass
         is timed. Prints the median per query of each twin and the ratio changed / untouched.
  dead   two indexes of 20,000 x 64 without a cache, whose items were upserted once; the same
         items upserted --rounds - 1 more times into the second, before training and again after
         train(n_lists=16) (which rebuilt its entries): the entries the backend holds (PostgreSQL:
         rows of the index table, which also holds the records; Redis: hash fields of the index's
         database) and one query per call on both, timed in turn (top 10; 4 probes once
         trained); then every item of the second deleted.

    python bench/cache_after_changes_bench.py [--build build] [--backends memory postgres redis]
        [--rows 20000] [--rounds 9] [--only cache dead]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time
import uuid

os.environ.pop("OMBRIX_TELEMETRY_ENDPOINT", None)

import numpy as np  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
KEY = bytes(range(1, 33))
DIM, LISTS, PROBES, TOP_K, CHANGED = 64, 16, 4, 10, 30


def load():
    return f"load average {os.getloadavg()[0]:.1f}"


def connection_of(kind):
    variable = {"postgres": "OMBRIX_TEST_POSTGRES", "redis": "OMBRIX_TEST_REDIS"}.get(kind)
    if variable and not os.environ.get(variable):
        sys.exit(f"{variable} is not set: source build/services.env")
    return os.environ.get(variable) if variable else None


class Backend:
    """Where one index lives: for Redis its index store in a database of its own (`number`), so
    that the fields of that database are the index's."""

    def __init__(self, core, kind, number):
        self.core, self.kind, self.suffix = core, kind, uuid.uuid4().hex[:12]
        self.connection = connection_of(kind)
        if kind == "redis":
            self.index_connection = self.connection.replace("db:0", f"db:{number}")
        else:
            self.index_connection = self.connection

    def client(self):
        if self.kind == "memory":
            memory = self.core.DBConfig("memory")
            return self.core.Client("bench-api-key", memory, memory, memory, cpu_threads=1)
        at = lambda role, connection: self.core.DBConfig(self.kind, f"bench_{role}_{self.suffix}",  # noqa: E731
                                                         connection)
        return self.core.Client("bench-api-key", at("index", self.index_connection),
                                at("config", self.connection), at("items", self.connection), cpu_threads=1)

    def entries(self):
        """Rows or fields the index store (and its records) holds; None on memory."""
        if self.kind == "postgres":
            done = subprocess.run(["psql", self.connection, "-X", "-At", "-c",
                                   f"SELECT count(*) FROM bench_index_{self.suffix}"],
                                  capture_output=True, text=True, check=True)
            return int(done.stdout)
        if self.kind == "redis":
            import redis
            settings = dict(part.split(":", 1) for part in self.index_connection.split(","))
            server = redis.Redis(host=settings["host"], port=int(settings["port"]), db=int(settings["db"]))
            return sum(server.hlen(key) for key in server.scan_iter(_type="hash"))
        return None


def data(rows, seed):
    return np.random.default_rng(seed).normal(size=(rows, DIM)).astype(np.float32)


def upsert(index, ids, vectors):
    for begin in range(0, len(ids), 10_000):
        index.upsert(ids[begin:begin + 10_000], vectors[begin:begin + 10_000])


def in_turn(indexes, queries, **settings):
    """Median seconds per query of each index, one query per call, the indexes taking turns."""
    times = [[] for _ in indexes]
    for query in queries:
        for index, spent in zip(indexes, times):
            start = time.perf_counter()
            index.query_numpy(query, top_k=TOP_K, **settings)
            spent.append(time.perf_counter() - start)
    return [statistics.median(spent) for spent in times]


def cache_bench(core, kind, rows):
    backend = Backend(core, kind, 1)
    client = backend.client()
    vectors, queries = data(rows, 1), data(200, 2)
    ids = [str(i) for i in range(rows)]
    twins = []
    for name in ("changed", "untouched"):
        index = client.create_index(f"{name}_{backend.suffix}", KEY, core.IndexIVFFlat(DIM), max_cache_size=512)
        upsert(index, ids, vectors)
        index.train(n_lists=LISTS)
        twins.append(index)
    changed = twins[0]
    rng = np.random.default_rng(3)
    picked = [ids[i] for i in rng.choice(rows, size=2 * CHANGED, replace=False)]
    steps = [("warm", lambda: None),
             ("same ids upserted again", lambda: changed.upsert(picked[:CHANGED], vectors[[int(i) for i in picked[:CHANGED]]])),
             (f"{CHANGED} ids deleted", lambda: changed.delete(picked[CHANGED:])),
             ("new ids upserted", lambda: changed.upsert([f"new{i}" for i in range(CHANGED)], data(CHANGED, 4)))]
    print(f"\n{kind}: {rows:,} x {DIM}, {LISTS} lists, {PROBES} probes, top {TOP_K}, one query per call ({load()})")
    print(f"{'after':<26}{'changed ms':>12}{'untouched ms':>14}{'ratio':>8}")
    for name, step in steps:
        step()
        in_turn(twins, queries, n_probes=PROBES)  # reads the changed clusters again
        ours, twin = in_turn(twins, queries, n_probes=PROBES)
        print(f"{name:<26}{ours * 1e3:>12.3f}{twin * 1e3:>14.3f}{ours / twin:>8.2f}")
    for index in twins:
        index.delete_index()


def dead_bench(core, kind, rows, rounds):
    vectors, queries = data(rows, 5), data(100, 6)
    ids = [str(i) for i in range(rows)]
    once, again = Backend(core, kind, 2), Backend(core, kind, 3)
    indexes = [backend.client().create_index(f"dead_{backend.suffix}", KEY, core.IndexIVFFlat(DIM))
               for backend in (once, again)]
    for index in indexes:
        upsert(index, ids, vectors)
    counted = once.entries() is not None

    def grow(state, **settings):
        """Upserts the same items into the second index until it stored them `rounds` times, then
        prints its entries and the query times of both."""
        for _ in range(rounds - 1):
            upsert(indexes[1], ids, vectors)
        if counted:
            base, grown = once.entries(), again.entries()
            print(f"{state}: entries once {base:,}, {rounds} times {grown:,} "
                  f"({(grown - base) / ((rounds - 1) * rows):.2f} more per replacement)")
        times = in_turn(indexes, queries, **settings)
        print(f"{state} query: once {times[0] * 1e3:.3f} ms, {rounds} times {times[1] * 1e3:.3f} ms "
              f"({times[1] / times[0]:.2f}x)")

    print(f"\n{kind}: {rows:,} x {DIM} stored once and {rounds} times, one query per call, no cache ({load()})")
    grow("untrained")
    for index in indexes:
        index.train(n_lists=LISTS)
    if counted:
        print(f"after train(): entries once {once.entries():,}, {rounds} times {again.entries():,}")
    grow(f"trained ({PROBES} probes)", n_probes=PROBES)
    # Every item deleted: the records go, their token entries stay until a training.
    if counted:
        before = again.entries()
    indexes[1].delete(ids)
    if counted:
        left = again.entries()
        print(f"after deleting every item: entries {left:,} ({(before - left) / rows:.2f} fewer per delete)")
    for index in indexes:
        index.delete_index()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("OMBRIX_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--backends", nargs="+", default=["memory", "postgres", "redis"])
    parser.add_argument("--rows", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--only", nargs="+", default=["cache", "dead"])
    args = parser.parse_args()
    sys.path.insert(0, str(pathlib.Path(args.build) / "src" / "python"))
    import ombrixdb_core as core

    for kind in args.backends:
        if "cache" in args.only:
            cache_bench(core, kind, args.rows)
        if "dead" in args.only:
            dead_bench(core, kind, args.rows, args.rounds)


if __name__ == "__main__":
    main()
