"""A process of the fork tests: one thread keeps training or querying an index while the main thread
forks, a few times; each child runs the library on an index of its own, forks again (the grandchild
runs the library too), and both end through the interpreter's normal exit, not os._exit. The
process itself leaves with os._exit once its children have ended, without waiting for the busy
thread.

    python fork_during_call.py <kind> <connection> <busy> <forks>

<kind> is memory, redis or postgres (<connection> is ignored for memory); <busy> is train (an
IVF-Flat index trained again and again), query, or upsert (the same 500 of its items written again
and again, until the children have ended; each child and grandchild then also loads the index, a
memory one makes its own, and uses that one object from two threads). Prints one JSON line: for
each child, its exit status ("hung" when it was killed at the deadline) and what it saw (among it
what the inherited index did: "used", with the count it gave, or the error it raised)."""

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
    client = client_of(kind, connection)
    name = f"fork_{uuid.uuid4().hex[:8]}"
    index = client.create_index(name, KEY, core.IndexIVFFlat(DIM))
    index.upsert(np.arange(ROWS, dtype=np.int64), DATA)
    return client, name, index


def run_library():
    """Stores and queries a memory index of this process's own, on several threads."""
    memory = core.DBConfig("memory")
    client = core.Client("api-key", memory, memory, memory, cpu_threads=THREADS)
    index = client.create_index(f"own_{uuid.uuid4().hex[:8]}", KEY, core.IndexIVFFlat(DIM))
    index.upsert(np.arange(OWN_ROWS, dtype=np.int64), DATA[:OWN_ROWS])
    found = index.query_numpy(DATA[:OWN_ROWS], top_k=1, batch=True)[:, 0].tolist()
    return found == list(range(OWN_ROWS))


def run_library_on_shared_object(index):
    """Two threads upsert, get and query one index object; true when every call did its part."""
    done = []

    def work(thread):
        ids = np.arange(100 * thread, 100 * thread + 100, dtype=np.int64) + 2 * ROWS
        for _ in range(3):
            index.upsert(ids, DATA[:100])
            found = index.get([str(ids[0])], include=["vector"])
            nearest = index.query_numpy(DATA[:20], top_k=1, batch=True)
            done.append(len(found) == 1 and nearest.shape == (20, 1))

    threads = [threading.Thread(target=work, args=(thread,)) for thread in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return done == [True] * 6


def status_or_hung(pid, deadline=DEADLINE):
    status = wait_with_deadline(pid, deadline)
    return "hung" if status is None else status


def child(busy_index, path, shared):
    """The child's part; returns its exit status. With `shared` (a callable), the child and the
    grandchild also use the object it gives from two threads."""
    seen = {}
    try:
        seen["busy count"] = busy_index.get_num_vectors()
        seen["busy index"] = "used"
    except RuntimeError as error:
        seen["busy index"] = str(error)
    seen["ran"] = run_library() and (shared is None or run_library_on_shared_object(shared()))
    grandchild = os.fork()
    if grandchild == 0:
        sys.exit(0 if run_library() and (shared is None or run_library_on_shared_object(shared())) else 3)
    seen["grandchild"] = status_or_hung(grandchild)
    with open(path, "w") as out:
        json.dump(seen, out)
    return 0


def main():
    kind, connection, busy, forks = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    client, name, index = filled_index(kind, connection)
    shared = None
    if busy == "upsert":  # a child loads the index again (a memory one: an index of its own)
        shared = lambda: (client.create_index(f"own_{uuid.uuid4().hex[:8]}", KEY, core.IndexIVFFlat(DIM))  # noqa: E731
                          if kind == "memory" else client.load_index(name, KEY))
    queries = clustered(2000, 1)
    stop = threading.Event()

    def keep_busy():
        while not stop.is_set():
            if busy == "upsert":
                index.upsert(np.arange(ROWS - 500, ROWS, dtype=np.int64), DATA[:500])
            elif busy == "train":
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
            sys.exit(child(index, path, shared))
        children.append((pid, path))
        time.sleep(GAP)
    if busy != "upsert":
        stop.set()
    # With "upsert" the parent goes on rewriting the same items while its children load and write
    # that index. A child may take its own deadline and then its grandchild's.
    results = []
    for pid, path in children:
        status = status_or_hung(pid, 2 * DEADLINE)
        seen = {}
        if os.path.exists(path):
            with open(path) as saved:
                seen = json.load(saved)
            os.remove(path)
        results.append({"status": status, **seen})
    stop.set()
    print(json.dumps(results), flush=True)
    # The busy thread's call may take a while to end: this process is not what is tested.
    os._exit(0)


if __name__ == "__main__":
    main()
