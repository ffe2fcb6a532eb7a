"""The library after fork(): a parent that has used every path on several threads (upsert, training,
query, get, the telemetry thread) forks with os.fork() and with multiprocessing's fork context
(single processes and a pool). The children work on the inherited memory index and on a
PostgreSQL index they load themselves, on several threads; the parent's PostgreSQL connection is
refused in a child with a clear error, at once; the parent goes on working afterwards. Processes forked
while another thread trains or queries fork again and exit through the interpreter normally.

Every child runs under a deadline and is killed when it passes it, so that a child that hangs (the
fault these tests exist for) fails the test instead of stalling the suite."""

import json
import multiprocessing
import os
import pathlib
import subprocess
import sys
import threading
import time
import uuid

import numpy as np
import pytest

from ombrix_testing import BUILD_DIR, core_module, require, server_locations, server_settings, wait_with_deadline

core = core_module()
KEY = bytes(range(1, 33))
DIM, ROWS, LISTS, THREADS = 16, 10_000, 8, 4  # training needs 10,000 stored vectors
DEADLINE = 60  # seconds a child may take


def clustered(rows, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=10.0, size=(LISTS, DIM))
    return (centres[rng.integers(LISTS, size=rows)] + rng.normal(size=(rows, DIM))).astype(np.float32)


DATA = clustered(ROWS, 0)


def fill(index, first=0, data=DATA):
    index.upsert(np.arange(first, first + len(data), dtype=np.int64), data)


def nearest_ids(index, queries, n_probes=LISTS):
    return index.query_numpy(queries, top_k=1, n_probes=n_probes, batch=True)[:, 0].tolist()


@pytest.fixture(scope="module")
def parent():
    """A client with THREADS threads, a trained memory index used on every path, and a PostgreSQL
    index (name, location factory, open index)."""
    memory = core.DBConfig("memory")
    client = core.Client("api-key", memory, memory, memory, cpu_threads=THREADS)
    index = client.create_index(f"fork_{uuid.uuid4().hex[:8]}", KEY, core.IndexIVFFlat(DIM))
    fill(index)
    index.train(n_lists=LISTS, max_iters=10)
    assert index.is_trained()
    assert nearest_ids(index, DATA[:20]) == list(range(20))
    assert len(index.get(["1", "2"])) == 2
    location = server_locations("postgres")
    name = f"fork_{uuid.uuid4().hex[:8]}"
    stored = core.Client("api-key", location("index"), location("config"), location("items"),
                         cpu_threads=THREADS).create_index(name, KEY, core.IndexIVFFlat(DIM))
    fill(stored)
    return {"memory": index, "postgres": (name, location, stored)}


def threads_of_this_process():
    return len(os.listdir("/proc/self/task"))


def child_work(parent):
    """What every child does; returns its observations as a JSON-ready dict."""
    seen = {"threads_at_start": threads_of_this_process()}
    index = parent["memory"]
    fill(index, ROWS, clustered(2000, 1))
    index.train(n_lists=LISTS, max_iters=10)
    seen["memory_nearest"] = nearest_ids(index, DATA[:10])
    seen["memory_count"] = index.get_num_vectors()
    seen["threads_after_work"] = threads_of_this_process()

    name, location, inherited = parent["postgres"]
    try:
        inherited.get_num_vectors()
        seen["inherited_connection"] = "used"
    except RuntimeError as error:
        seen["inherited_connection"] = str(error)
    client = core.Client("api-key", location("index"), location("config"), location("items"), cpu_threads=THREADS)
    own = client.load_index(name, KEY)
    fill(own, 1_000_000 * (1 + os.getpid() % 1000), clustered(1000, 2))
    own.train(n_lists=LISTS, max_iters=10)
    seen["postgres_trained"] = own.is_trained()
    seen["postgres_nearest"] = nearest_ids(own, DATA[:5])
    return seen


def run_child(work, path):
    with open(path, "w") as out:
        json.dump(work(), out)


def with_os_fork(work, path):
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            run_child(work, path)
            code = 0
        finally:
            os._exit(code)
    return wait_with_deadline(pid, DEADLINE)


def with_multiprocessing(work, path):
    process = multiprocessing.get_context("fork").Process(target=run_child, args=(work, path))
    process.start()
    process.join(DEADLINE)
    if process.is_alive():
        process.kill()
        process.join()
        return None
    return process.exitcode


@pytest.mark.parametrize("start", [with_os_fork, with_multiprocessing], ids=["os.fork", "multiprocessing"])
def test_a_child_works_on_several_threads_and_the_parent_goes_on(parent, start, tmp_path):
    code = start(lambda: child_work(parent), tmp_path / "child.json")
    assert code is not None, "the child hung and was killed"
    assert code == 0
    seen = json.loads((tmp_path / "child.json").read_text())
    assert seen["memory_nearest"] == list(range(10))
    assert seen["memory_count"] == ROWS + 2000
    assert seen["threads_at_start"] == 1
    assert seen["threads_after_work"] >= THREADS, "the child's work ran on one thread"
    assert "forked" in seen["inherited_connection"]
    assert seen["postgres_trained"]
    assert seen["postgres_nearest"] == list(range(5))

    # The parent's copy is untouched by the child's work and still works on every path.
    index = parent["memory"]
    assert index.get_num_vectors() == ROWS
    assert nearest_ids(index, DATA[20:30]) == list(range(20, 30))
    index.train(n_lists=LISTS, max_iters=5)
    stored = parent["postgres"][2]
    fill(stored, 10_000_000, clustered(10, 3))
    assert stored.get(["10000000"]) != []
    assert nearest_ids(stored, DATA[30:35]) == list(range(30, 35))


@pytest.mark.parametrize("kind", ["postgres", "redis"])
def test_every_method_of_an_inherited_server_index_raises_the_one_fork_error_at_once(kind, tmp_path):
    """Every method of an inherited server-backed index raises the fork error at once, as one type
    that both ValueError and RuntimeError handlers catch; the upsert once retried it as a map update
    that failed, for seconds."""
    location = server_locations(kind)
    index = core.Client("api-key", location("index"), location("config"), location("items")).create_index(
        f"fork_{uuid.uuid4().hex[:8]}", KEY, core.IndexIVFFlat(DIM))
    fill(index, 0, clustered(10, 4))
    calls = {"upsert": lambda: index.upsert(["late"], clustered(1, 5)),
             "query": lambda: index.query(clustered(1, 6), top_k=1),
             "list_ids": lambda: index.list_ids(),
             "delete": lambda: index.delete(["1"]),
             "get": lambda: index.get(["1"]),
             "train": lambda: index.train(n_lists=2),
             "get_num_vectors": lambda: index.get_num_vectors()}

    def calls_in_child():
        seen = {}
        for name, call in calls.items():
            began = time.monotonic()
            try:
                call()
                seen[name] = {"raised": None}
            except Exception as error:
                seen[name] = {"type": type(error).__name__, "raised": str(error),
                              "seconds": time.monotonic() - began}
        return seen

    assert with_os_fork(calls_in_child, tmp_path / "child.json") == 0
    seen = json.loads((tmp_path / "child.json").read_text())
    for name, outcome in seen.items():
        assert "This connection was opened by another process, which this one was forked from" in outcome["raised"], name
        assert outcome["type"] == "InheritedConnectionError", (name, outcome)
    assert seen["upsert"]["seconds"] < 1.0, seen
    assert issubclass(core.InheritedConnectionError, ValueError)
    assert issubclass(core.InheritedConnectionError, RuntimeError)
    assert index.get(["late"]) == [] and index.get_num_vectors() == 10  # the parent's index, untouched
    index.delete_index()


POOL_INDEX = None  # the index the pool's workers inherit


def query_in_pool_worker(rows):
    return nearest_ids(POOL_INDEX, DATA[rows[0]:rows[1]])


def test_a_fork_pool_queries_the_inherited_index(parent):
    global POOL_INDEX
    POOL_INDEX = parent["memory"]
    with multiprocessing.get_context("fork").Pool(3) as pool:
        result = pool.map_async(query_in_pool_worker, [(0, 10), (10, 20), (20, 30), (30, 40)])
        assert sum(result.get(DEADLINE), []) == list(range(40))


def test_an_index_in_use_by_another_thread_at_the_fork_is_refused_in_the_child(tmp_path):
    """The lock of the index objects, through the test module that wraps it around a counter: one
    thread keeps it without the interpreter (as a query does) while the process forks."""
    sys.path.insert(0, str(BUILD_DIR / "tests" / "python"))
    try:
        import binding_probe
    except ImportError as error:
        require(False, f"binding_probe is not built: {error}")
    finally:
        sys.path.pop(0)
    busy, idle = binding_probe.Locked(), binding_probe.Locked()
    holder = threading.Thread(target=busy.hold, args=(1.0,))
    holder.start()
    time.sleep(0.2)

    def work():
        seen = {"idle": idle.read()}
        try:
            seen["busy"] = busy.read()
        except RuntimeError as error:
            seen["busy"] = str(error)
        return seen

    code = with_os_fork(work, tmp_path / "child.json")
    holder.join()
    assert code == 0, "the child hung on the lock" if code is None else code
    seen = json.loads((tmp_path / "child.json").read_text())
    assert seen["idle"] == 0
    assert "in use by another thread when the process was forked" in seen["busy"]
    assert busy.read() == 1 and idle.read() == 0


def test_threads_joined_just_before_a_fork_leave_the_child_free_to_use_the_library(parent):
    """A thread that used the library leaves OpenSSL while it ends, after join() has returned; a fork
    at that moment must not hand the child a lock of OpenSSL that nobody will give back (the child's
    first thread to use OpenSSL then waited for ever). Many rounds, since the moment is short."""
    index = parent["memory"]

    def use():
        return len(index.get(["1"], include=["vector"])) == 1 and nearest_ids(index, DATA[:2]) == [0, 1]

    for _ in range(40):
        used = threading.Thread(target=use)
        used.start()
        used.join()
        pid = os.fork()
        if pid == 0:
            seen = []
            fresh = threading.Thread(target=lambda: seen.append(use()))
            fresh.start()
            fresh.join()
            os._exit(0 if seen == [True] else 1)
        code = wait_with_deadline(pid, DEADLINE)
        assert code == 0, "the child hung and was killed" if code is None else code


# --- Forks while another thread is inside a call ---

FORK_DURING_CALL = pathlib.Path(__file__).with_name("fork_during_call.py")


def forking_environment():
    """This process's environment for a process that forks, without the KMP_INIT_AT_FORK=FALSE that
    scikit-learn and joblib put into os.environ when an earlier test imports them: with it the
    OpenMP runtime starts no new thread pool in a forked child (see the README)."""
    environment = {name: value for name, value in os.environ.items() if name != "KMP_INIT_AT_FORK"}
    return {**environment, "OMBRIX_TRAINING_LEASE_SECONDS": "0.2"}


@pytest.mark.parametrize("kind, busy", [("memory", "train"), ("memory", "query"), ("redis", "train"),
                                        ("postgres", "query"), ("memory", "upsert"), ("redis", "upsert"),
                                        ("postgres", "upsert")])
def test_children_forked_during_a_call_fork_again_run_the_library_and_exit_normally(kind, busy):
    """A process whose other thread trains (the heartbeat of the training lease beating) or queries
    forks three times; every child runs the library on several threads, forks a grandchild that does
    too, and both leave through the interpreter's exit (which waited for ever for the native work of
    the parent's thread, and a child that forked again crashed in the fork handler of the parent's
    heartbeat). With "upsert" each child and grandchild also shares one index object between two
    threads, while the parent goes on rewriting items of the index they load."""
    connection = "-" if kind == "memory" else server_settings(kind)[0]
    done = subprocess.run([sys.executable, str(FORK_DURING_CALL), kind, connection, busy, "3"], capture_output=True,
                          text=True, timeout=300, env=forking_environment())
    assert done.returncode == 0, done.stderr[-2000:]
    children = json.loads(done.stdout.strip().splitlines()[-1])
    for child in children:
        assert child["status"] == 0, f"a child ended with {child['status']}: {done.stderr[-2000:]}"
        assert child["ran"] and child["grandchild"] == 0
        if busy == "train":  # a query may have been between two calls, and on a busy machine so may a training
            assert_inherited_as_forked_between_or_during_trainings(kind, child)


def assert_inherited_as_forked_between_or_during_trainings(kind, child):
    """What a child did with the index that the parent's other thread trained again and again: forked
    during a training, the child is refused it as in use; forked between two trainings (the busy
    thread waiting for the interpreter, or not yet holding the index), a memory index works whole
    there, and a server one refuses the parent's connection."""
    seen = child["busy index"]
    if "in use by another thread when the process was forked" in seen:
        return
    if kind == "memory":
        assert seen == "used" and child["busy count"] == ROWS, child
    else:
        assert "opened by another process, which this one was forked from" in seen, child


FORK_WHILE_SEALING = pathlib.Path(__file__).with_name("fork_while_sealing.py")


def test_children_forked_while_threads_seal_all_exit():
    """2,000 forks while 8 threads of the parent create indexes, upsert batches (each sealed by a team
    of threads) and get items: every child creates, upserts and gets too and exits. A thread inside
    OpenSSL's random generator at the fork left the child a lock of it that nobody gives back, and the
    child's first nonce waited for ever (about 1 child in 700)."""
    done = subprocess.run([sys.executable, str(FORK_WHILE_SEALING), "2000", "8", "10"], capture_output=True,
                          text=True, timeout=600, env=forking_environment())
    assert done.returncode == 0, done.stderr[-2000:]
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert (seen["forks"], seen["hung"], seen["failed"]) == (2000, 0, 0), seen
