"""Counts the OS threads that the OpenMP runtime starts for two clients' operations, in a fresh
process: a client with cpu_threads=1 and one with cpu_threads=4 on the backend named by argv[1]
(memory, or redis with the connection string argv[2]). Every OS thread that calls an operation
with more than one thread opens its own team, whose helper threads stay in the process; so the
number of threads grows only where an operation ran on more than one. Prints JSON: the growth seen
after each step."""

import concurrent.futures
import json
import os
import sys
import uuid

import numpy as np

import ombrixdb_core as core

KEY = bytes(range(1, 33))
ROWS, DIM, QUERIES = 20_000, 32, 200  # enough rows and queries for every step to share its work


def client(threads):
    kind = sys.argv[1]
    if kind == "memory":
        memory = core.DBConfig("memory")
        return core.Client("api-key", memory, memory, memory, cpu_threads=threads)
    suffix = uuid.uuid4().hex[:12]
    location = lambda role: core.DBConfig(kind, f"py_threads_{role}_{suffix}", sys.argv[2])  # noqa: E731
    return core.Client("api-key", location("index"), location("config"), location("items"), cpu_threads=threads)


def threads_now():
    return len(os.listdir("/proc/self/task"))


rng = np.random.default_rng(3)
data = rng.normal(size=(ROWS, DIM)).astype(np.float32)
ids = np.arange(ROWS, dtype=np.int64)
pool = concurrent.futures.ThreadPoolExecutor(1)
pool.submit(lambda: None).result()  # the pool's own thread exists before the count starts
clients = {threads: client(threads) for threads in (1, 4)}  # with the threads a client keeps
baseline = threads_now()
seen = {}

one = clients[1].create_index(f"one_{uuid.uuid4().hex[:8]}", KEY, core.IndexIVFFlat(DIM))
one.upsert(ids, data)
one.query_numpy(data[:QUERIES], top_k=5, batch=True)
seen["one, opening thread"] = threads_now() - baseline
pool.submit(lambda: one.query_numpy(data[:QUERIES], top_k=5, batch=True)).result()
seen["one, pool thread"] = threads_now() - baseline
# Another client opens an index on this thread: the first client's queries stay on one thread.
four = clients[4].create_index(f"four_{uuid.uuid4().hex[:8]}", KEY, core.IndexIVFFlat(DIM))
one.query_numpy(data[:QUERIES], top_k=5, batch=True)
seen["one, after four opened"] = threads_now() - baseline
pool.submit(lambda: (four.upsert(ids, data), four.query_numpy(data[:QUERIES], top_k=5, batch=True))).result()
seen["four, pool thread"] = threads_now() - baseline
print(json.dumps(seen))
