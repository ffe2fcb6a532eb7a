"""A process of the fork tests: one thread keeps training or querying an index while the main thread
forks, a few times; each child runs the library on an index of its own, forks again (the grandchild
runs the library too), and both end through the interpreter's normal exit, not os._exit. The
process itself leaves with os._exit once its children have ended, without waiting for the busy
thread.

    python fork_during_call.py <kind> <connection> <busy> <forks>

<kind> is memory, redis or postgres (<connection> is ignored for memory); <busy> is train (an
IVF-Flat index trained again and again) or query. Prints one JSON line: for each child, its exit
status ("hung" when it was killed at the deadline) and what it saw."""

import json
import os
import sys
import threading
import time
import uuid

import numpy as np

import ombrixdb_core as core
from ombrix_testing import wait_with_deadline

KEY = bytes(range(1, 33))
DIM, ROWS, LISTS, THREADS = 16, 10_000, 16, 4  # training needs 10,000 stored vectors
OWN_ROWS = 500  # items of the index a child makes
DEADLINE = 60  # seconds a child may take
GAP = 0.5  # seconds before the first fork and between forks


def clustered(rows, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=10.0, size=(LISTS, DIM))
    return (centres[rng.integers(LISTS, size=rows)] + rng.normal(size=(rows, DIM))).astype(np.float32)


def client_of(kind, connection):
    if kind == "memory":
        memory = core.DBConfig("memory")
        return core.Client("api-key", memory, memory, memory, cpu_threads=THREADS)
    suffix = uuid.uuid4().hex[:12]
    location = lambda role: core.DBConfig(kind, f"py_fork_{role}_{suffix}", connection)  # noqa: E731
    return core.Client("api-key", location("index"), location("config"), location("items"), cpu_threads=THREADS)


DATA = clustered(ROWS, 0)


def filled_index(kind, connection):
    index = client_of(kind, connection).create_index(f"fork_{uuid.uuid4().hex[:8]}", KEY, core.IndexIVFFlat(DIM))
    index.upsert(np.arange(ROWS, dtype=np.int64), DATA)
    return index


def run_library():
    """Stores and queries a memory index of this process's own, on several threads."""
    memory = core.DBConfig("memory")
    client = core.Client("api-key", memory, memory, memory, cpu_threads=THREADS)
    index = client.create_index(f"own_{uuid.uuid4().hex[:8]}", KEY, core.IndexIVFFlat(DIM))
    index.upsert(np.arange(OWN_ROWS, dtype=np.int64), DATA[:OWN_ROWS])
    found = index.query_numpy(DATA[:OWN_ROWS], top_k=1, batch=True)[:, 0].tolist()
    return found == list(range(OWN_ROWS))


def status_or_hung(pid):
    status = wait_with_deadline(pid, DEADLINE)
    return "hung" if status is None else status


def child(busy_index, path):
    """The child's part; returns its exit status."""
    seen = {}
    try:
        busy_index.get_num_vectors()
        seen["busy index"] = "used"
    except RuntimeError as error:
        seen["busy index"] = str(error)
    seen["ran"] = run_library()
    grandchild = os.fork()
    if grandchild == 0:
        sys.exit(0 if run_library() else 3)
    seen["grandchild"] = status_or_hung(grandchild)
    with open(path, "w") as out:
        json.dump(seen, out)
    return 0


def main():
    kind, connection, busy, forks = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    index = filled_index(kind, connection)
    queries = clustered(2000, 1)
    stop = threading.Event()

    def keep_busy():
        while not stop.is_set():
            if busy == "train":
                # Long enough (about 0.2 s) that a fork lands inside a training, not between two:
                # between calls this thread holds the interpreter that the forking thread waits for.
                index.train(n_lists=LISTS, max_iters=1000)
            else:
                index.query_numpy(queries, top_k=10, n_probes=LISTS, batch=True)

    worker = threading.Thread(target=keep_busy)
    worker.start()
    time.sleep(GAP)
    children = []
    for number in range(forks):
        path = f"/tmp/ombrix_fork_{os.getpid()}_{number}.json"
        pid = os.fork()
        if pid == 0:
            sys.exit(child(index, path))
        children.append((pid, path))
        time.sleep(GAP)
    stop.set()
    results = []
    for pid, path in children:
        status = status_or_hung(pid)
        seen = {}
        if os.path.exists(path):
            with open(path) as saved:
                seen = json.load(saved)
            os.remove(path)
        results.append({"status": status, **seen})
    print(json.dumps(results), flush=True)
    # The busy thread's call may take a while to end: this process is not what is tested.
    os._exit(0)


if __name__ == "__main__":
    main()
