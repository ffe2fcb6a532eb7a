"""Several processes on one PostgreSQL or Redis index while one of them trains: a late opener takes
the stored dimension, is_trained() of other objects and processes tells the training at once, an out-of-date object never stores its view nor trains under a version already
used, metadata summaries lose no concurrent update, removals during training stay removed, readers
never rank a half-written layout, training completes while others write, a trainer killed during
the re-layout leaves an index the next process finishes, Ctrl-C ends a call waiting for another
process's re-layout at once, and a stress run of writers, cached
readers, a remover, a trainer, two restorers storing the same items again at once (one killed
half way), a checker reading them whole, and a process deleting and creating a second index again
under a writer of it, agrees afterwards. Other processes are started with subprocess:
shared_index_worker.py (the extension module) and index_tool (training with a stop at a step)."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time
import uuid

import numpy as np
import pytest

from ombrix_testing import core_module, locations_of, server_settings, tool
from shared_index_worker import read_fault, versioned

core = core_module()
KEY = bytes(range(1, 33))
DIM = 8
LISTS = 16
BASE = 12_000  # above the training minimum, and more than one batch of rewritten records
WORKER = pathlib.Path(__file__).with_name("shared_index_worker.py")
KINDS = ["postgres", "redis"]
STARTED = []  # every worker process a test started, ended after the test whatever its outcome


@pytest.fixture(autouse=True)
def end_leftover_workers():
    yield
    while STARTED:
        process = STARTED.pop()
        if process.poll() is None:
            process.kill()
            process.wait()


class Shared:
    """One fresh index on the server of `kind`, its settings for other processes, and its base items
    (ids "0".."n-1", never changed by the tests' workers)."""

    def __init__(self, kind, config=None, base=0, trained=False):
        self.kind = kind
        self.connection, self.suffix = server_settings(kind)
        self.name = f"shared_{uuid.uuid4().hex[:8]}"
        self.index = self.client().create_index(self.name, KEY, index_config=config)
        self.base = clustered(0)
        if base:
            self.store_base(base)
        if trained:
            self.index.train(n_lists=LISTS, max_iters=20)

    def store_base(self, rows):
        self.base = clustered(rows)
        for start in range(0, rows, 4000):
            self.index.upsert([str(i) for i in range(start, min(rows, start + 4000))], self.base[start:start + 4000])

    def client(self):
        location = locations_of(self.kind, self.connection, self.suffix)
        return core.Client("api-key", location("index"), location("config"), location("items"))

    def fresh(self, cache_mib=0):
        return self.client().load_index(self.name, KEY, max_cache_size=cache_mib)

    def worker(self, role, run_dir="-", number=0, **popen):
        """A worker process; with a run dir, its stderr goes to <role><number>.stderr there."""
        if run_dir != "-":
            popen.setdefault("stderr", open(pathlib.Path(run_dir) / f"{role}{number}.stderr", "w"))
        process = subprocess.Popen([sys.executable, str(WORKER), role, self.kind, self.connection, self.suffix,
                                    self.name, str(run_dir), str(number)], text=True,
                                   **{"env": child_env(), **popen})
        STARTED.append(process)
        return process

    def tool_request(self, ops):
        backend = {"postgres": "Postgres", "redis": "Redis"}[self.kind]
        return {"backend": backend, "connection": self.connection, "keys_table": f"py_index_{self.suffix}",
                "config_table": f"py_config_{self.suffix}", "items_table": f"py_items_{self.suffix}",
                "index_name": self.name, "key": KEY.hex(), "ops": ops}

    def start_tool_training(self, at, then, seconds=0.0, lease_seconds=None, until=None, lists=LISTS):
        """index_tool training this index into `lists` lists, stopping at `at` (for `seconds`, or
        until the file `until` exists); returns once it reached the step."""
        env = child_env()
        if lease_seconds:
            env["OMBRIX_TRAINING_LEASE_SECONDS"] = str(lease_seconds)
        process = subprocess.Popen([str(tool("index_tool"))], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, env=env)
        stop = {"train": lists, "at": at, "then": then, "seconds": seconds}
        if until:
            stop["until"] = str(until)
        process.stdin.write(json.dumps(self.tool_request([stop])))
        process.stdin.close()
        for line in process.stderr:
            if line.strip() == f"reached {at}":
                return process
        process.wait()
        pytest.fail(f"index_tool ended (status {process.returncode}) before reaching {at}")

    def self_recall(self, index, count=200, probes=2):
        picked = np.random.default_rng(5).choice(len(self.base), size=count, replace=False)
        found = index.query_numpy(self.base[picked], top_k=1, n_probes=probes, batch=True)
        return float(np.mean([row[0] == p for row, p in zip(found, picked)]))


class Served:
    """A worker process answering commands, opened now and used later (with a cluster cache when
    `cached`)."""

    def __init__(self, shared, cached=False):
        self.process = shared.worker("cached" if cached else "serve", stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def __call__(self, **command):
        self.send(**command)
        return self.answer()

    def send(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()

    def answer(self):
        """The next answer line (the library writes other lines on stdout too)."""
        for line in self.process.stdout:
            if line.startswith('{"'):
                return json.loads(line)
        pytest.fail(f"the worker ended (status {self.process.wait()}) without answering")

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=60) == 0


def child_env():
    return {"PYTHONPATH": os.pathsep.join(sys.path), "PATH": os.environ["PATH"]}


def clustered(rows, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=10.0, size=(LISTS, DIM))
    return (centres[rng.integers(LISTS, size=rows)] + rng.normal(size=(rows, DIM))).astype(np.float32)


def stored_state(shared):
    done = subprocess.run([str(tool("index_tool"))], input=json.dumps(shared.tool_request(["state", "count"])),
                          capture_output=True, text=True, check=True, env=child_env())
    return json.loads(done.stdout)["results"]


def worker_failure(worker, run_dir):
    """The role of a worker that ended with an error, and the end of what it wrote on stderr."""
    role, number = worker.args[2], worker.args[-1]
    lines = (pathlib.Path(run_dir) / f"{role}{number}.stderr").read_text().splitlines()
    return f"{role} {number} ended with {worker.returncode}:\n" + "\n".join(lines[-25:])


def acknowledged(run_dir, writers):
    """The latest vector of every item the writers acknowledged."""
    latest = {}
    for k in range(writers):
        path = run_dir / f"writer{k}.jsonl"
        for line in path.read_text().splitlines() if path.exists() else []:
            batch = json.loads(line)
            latest.update(zip(batch["ids"], batch["vectors"]))
    return latest


def assert_found(index, latest, probes):
    """Each item is the nearest hit of its latest vector, in one batch: an item stored again keeps
    its earlier tokens, which still lead to it, and must still be found by its own query."""
    ids = list(latest)
    rows = index.query(query_vectors=np.array([latest[i] for i in ids], dtype=np.float32), top_k=1, n_probes=probes)
    assert [row[0]["id"] for row in rows] == ids


# --- The stored dimension and configuration ---

@pytest.mark.parametrize("kind", KINDS)
def test_a_late_opener_takes_the_stored_dimension_and_refuses_another(kind):
    shared = Shared(kind)
    late = Served(shared)  # opened before anything was stored: dimension 0
    shared.index.upsert(["a", "b"], np.eye(2, 4, dtype=np.float32))
    assert late(op="query", vectors=[[1, 0, 0, 0]], top_k=1, n_probes=1) == {"result": [["a"]]}
    answer = late(op="upsert", ids=["c"], vectors=[[1.0] * 8])
    assert answer == {"error": "The dimension of the vectors provided (8) doesn't match the index configuration (4)."}
    late.close()
    state, count = stored_state(shared)
    assert state["dimension"] == 4 and count == 2
    assert sorted(shared.fresh().list_ids()) == ["a", "b"]


@pytest.mark.parametrize("kind", KINDS)
def test_is_trained_tells_a_training_by_another_object_or_process_at_once(kind):
    shared = Shared(kind, base=BASE)
    other_object, other_process = shared.fresh(), Served(shared)  # both opened before the training
    assert not other_object.is_trained() and other_process(op="state")["result"]["trained"] is False
    shared.index.train(n_lists=LISTS, max_iters=20)
    assert other_object.is_trained() and other_process(op="state")["result"]["trained"] is True
    other_process.close()


@pytest.mark.parametrize("kind", KINDS)
def test_a_reader_that_read_the_configuration_while_a_training_computed_picks_up_the_one_it_stores(kind):
    shared = Shared(kind, base=BASE, trained=True)
    reader = shared.fresh(64)
    assert shared.self_recall(reader) == 1.0
    # Paused once its quantizers are computed, before it moves its record on to lay the items out.
    trainer = shared.start_tool_training("trained", "pause", seconds=1.0, lists=2 * LISTS)
    assert shared.self_recall(reader, count=50) == 1.0  # reads the configuration under its record
    assert reader.index_config()["n_lists"] == LISTS
    assert trainer.wait(timeout=120) == 0
    assert shared.self_recall(reader) == 1.0 == shared.self_recall(shared.fresh())
    assert reader.index_config()["n_lists"] == 2 * LISTS


@pytest.mark.parametrize("kind", KINDS)
def test_an_object_opened_before_training_neither_undoes_it_nor_reuses_its_version(kind):
    shared = Shared(kind, config=core.IndexIVFPQ(pq_dim=4, pq_bits=8))
    early = Served(shared)  # untrained view with dimension 0
    shared.store_base(BASE)
    shared.index.train(n_lists=LISTS, max_iters=20)
    # Its first upsert follows the trained configuration instead of storing its own.
    assert early(op="upsert", ids=["late"], vectors=[[0.5] * DIM]) == {"result": None}
    assert early(op="state") == {"result": {"trained": True, "dimension": DIM}}
    assert early(op="train", n_lists=LISTS)["error"].startswith("IVF and IVFPQ indexes can only be trained once")
    early.close()
    assert shared.self_recall(shared.fresh(), probes=LISTS) >= 0.9


@pytest.mark.parametrize("kind", KINDS)
def test_an_out_of_date_trainer_picks_up_first_and_stores_the_next_version(kind):
    shared = Shared(kind, base=BASE)
    stale = Served(shared)
    shared.index.train(n_lists=LISTS, max_iters=20)  # version 1
    assert stale(op="train", n_lists=LISTS) == {"result": None}  # picks version 1 up, stores 2
    stale.close()
    state, _ = stored_state(shared)
    assert state["trained"] and state["version"] == 2
    # The first trainer reloads version 2: its own searches and its new items agree with others.
    assert shared.self_recall(shared.index) == 1.0
    shared.index.upsert(["new"], shared.base[:1] + 0.01)
    found = shared.fresh().query(query_vectors=shared.base[:1] + 0.01, top_k=1, n_probes=2)
    assert [hit["id"] for hit in found] == ["new"]


# --- Metadata summaries ---

@pytest.mark.parametrize("kind", KINDS)
def test_concurrent_upserts_lose_no_metadata_summary(kind, tmp_path):
    shared = Shared(kind, base=BASE, trained=True)
    servers = [Served(shared) for _ in range(4)]
    vectors = clustered(160, seed=9)
    for k, server in enumerate(servers):  # sent to all first, so that they run at once
        ids = [f"m{k}_{i}" for i in range(40)]
        server.send(op="upsert", ids=ids, vectors=vectors[k * 40:(k + 1) * 40].tolist(),
                    metadata=[{"tag": item} for item in ids])
    for server in servers:
        assert server.answer() == {"result": None}
        server.close()
    index = shared.fresh()
    missed = [f"m{k}_{i}" for k in range(4) for i in range(40)
              if [hit["id"] for hit in index.query(query_vectors=vectors[k * 40 + i:k * 40 + i + 1], top_k=1,
                                                   n_probes=LISTS, filters={"tag": f"m{k}_{i}"})] != [f"m{k}_{i}"]]
    assert missed == []


# --- Removals, readers and writers while another process trains ---

@pytest.mark.parametrize("kind", KINDS)
def test_items_removed_during_training_stay_removed(kind):
    shared = Shared(kind, base=BASE)
    removed = [str(i) for i in range(0, 600, 10)]
    trainer = shared.start_tool_training("trained", "pause", seconds=1.0)  # has read every item
    shared.index.delete(removed)
    assert trainer.wait(timeout=120) == 0
    index = shared.fresh()
    assert index.is_trained()
    assert index.get(removed) == []
    assert not set(removed) & set(index.list_ids())
    found = index.query_numpy(shared.base[[int(i) for i in removed]], top_k=1, n_probes=LISTS, batch=True)
    assert not set(found[:, 0].tolist()) & {int(i) for i in removed}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("cache_mib", [0, 64])
def test_readers_never_rank_a_half_written_layout(kind, cache_mib):
    shared = Shared(kind, base=BASE, trained=True)
    reader = shared.fresh(cache_mib)
    assert shared.self_recall(reader) == 1.0  # caches the clusters of the first layout
    trainer = shared.start_tool_training("batch written", "pause", seconds=1.0)  # half the records rewritten
    assert shared.self_recall(reader, count=50) == 1.0
    assert trainer.wait(timeout=120) == 0
    assert shared.self_recall(reader) == 1.0 == shared.self_recall(shared.fresh())


@pytest.mark.parametrize("kind", KINDS)
def test_training_completes_while_two_processes_keep_writing(kind, tmp_path):
    shared = Shared(kind, base=BASE)
    pacers = [shared.worker("pacer", tmp_path, k) for k in range(2)]
    time.sleep(0.5)
    shared.index.train(n_lists=LISTS, max_iters=20)
    time.sleep(0.5)
    (tmp_path / "stop").touch()
    for pacer in pacers:
        assert pacer.wait(timeout=120) == 0, worker_failure(pacer, tmp_path)
    latest = acknowledged(tmp_path, 2)
    assert len(latest) >= 200
    index = shared.fresh()
    assert index.is_trained()
    stored = {item["id"]: item["vector"] for item in index.get(list(latest), include=["vector"])}
    assert stored.keys() == latest.keys()
    assert all(np.allclose(stored[i], latest[i]) for i in latest)
    assert_found(index, latest, probes=2)
    listed = index.list_ids()  # nothing made up from records read while they were written
    assert "" not in listed and len(listed) == len(set(listed)) == BASE + len(latest)


# --- Ctrl-C while another process lays the index out ---

def interrupt_main_thread_after(seconds, sent):
    main_thread = threading.main_thread().ident

    def send():
        time.sleep(seconds)
        sent.append(time.monotonic())
        signal.pthread_kill(main_thread, signal.SIGINT)
    threading.Thread(target=send, daemon=True).start()


@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_ends_a_wait_for_another_process_relayout_and_leaves_the_index_as_it_was(kind, tmp_path):
    """index_tool holds its training at the start of the re-layout; every call of an object opened
    before waits for the layout, and SIGINT 0.2 s into the call ends it within about a second with
    KeyboardInterrupt (it was answered only once the layout ended). Nothing the stopped calls were to
    write is stored, and the training then ends as usual."""
    shared = Shared(kind, base=BASE)
    index = shared.fresh()
    release = tmp_path / "release"
    trainer = shared.start_tool_training("relaying", "pause", until=release)
    STARTED.append(trainer)
    # Lets the layout end should a call not answer the signal, so that the test fails instead of waiting.
    fallback = threading.Timer(15, release.touch)
    fallback.start()
    apart = np.full((1, DIM), 40.0, dtype=np.float32)
    calls = {"upsert": lambda: index.upsert(["apart"], apart), "delete": lambda: index.delete(["0"]),
             "query": lambda: index.query(apart, top_k=1), "get": lambda: index.get(["1"]), "list_ids": index.list_ids}
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        for name, call in calls.items():
            sent = []
            interrupt_main_thread_after(0.2, sent)
            with pytest.raises(KeyboardInterrupt):
                call()
            assert sent and time.monotonic() - sent[0] < 3, name
    finally:
        signal.signal(signal.SIGINT, previous)
    fallback.cancel()
    release.touch()
    assert trainer.wait(timeout=120) == 0
    after = shared.fresh()
    assert after.is_trained()
    assert sorted(after.list_ids(), key=int) == [str(i) for i in range(BASE)]
    assert sorted(index.list_ids(), key=int) == [str(i) for i in range(BASE)]


# --- A trainer killed during the re-layout ---

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("config,at", [
    ("flat", "batch written"), ("flat", "relaid"), ("pq", "relaying"), ("pq", "batch written"),
])
def test_a_trainer_killed_during_the_relayout_leaves_an_index_the_next_process_finishes(kind, config, at):
    shared = Shared(kind, config=core.IndexIVFPQ(pq_dim=4, pq_bits=8) if config == "pq" else None, base=BASE)
    trainer = shared.start_tool_training(at, "die", lease_seconds=1)
    assert trainer.wait(timeout=120) == -9
    index = shared.fresh()
    recall = shared.self_recall(index, probes=LISTS)  # waits out the lease, then finishes the layout
    assert index.is_trained() and recall >= (1.0 if config == "flat" else 0.9)
    assert index.get_num_vectors() >= BASE and len(index.list_ids()) == BASE
    apart = np.full((1, DIM), 40.0, dtype=np.float32)  # far from every stored item
    index.upsert(["after"], apart)
    assert [hit["id"] for hit in shared.fresh().query(query_vectors=apart, top_k=1, n_probes=LISTS)] == ["after"]
    state, _ = stored_state(shared)
    assert state["trained"] and state["version"] == 1


@pytest.mark.parametrize("kind", KINDS)
def test_a_first_training_whose_lease_a_writer_took_over_ends_with_the_takeover_message(kind):
    """The trainer stalls past its lease once its re-layout began; a writer of the same ids finds the
    lease run out and finishes the layout; the trainer then says it lost its lease, and the index is
    whole and trained."""
    shared = Shared(kind, config=core.IndexIVFPQ(pq_dim=4, pq_bits=8), base=BASE)
    trainer = shared.start_tool_training("relaying", "pause", seconds=4, lease_seconds=1)
    shared.index.upsert([str(i) for i in range(100)], shared.base[:100])  # waits, then finishes the layout
    assert trainer.wait(timeout=120) == 1
    failure = [line for line in trainer.stderr.read().splitlines() if line.startswith("index_tool: ")]
    assert len(failure) == 1 and ("taken over by another process" in failure[0] or
                                  "re-clustered by another process" in failure[0]), failure
    index = shared.fresh()
    assert index.is_trained() and len(index.list_ids()) == BASE
    assert shared.self_recall(index, probes=LISTS) >= 0.9


# --- Stress ---

STRESS_SECONDS = float(os.environ.get("OMBRIX_STRESS_SECONDS", "15"))


def run_stress(shared, tmp_path, roles, seconds, lease_seconds=None):
    """Runs worker processes on the index for `seconds`: `roles` ((role, count) pairs), a remover of
    base-like items "r<i>", and two restorers storing the items "s<i>" again and again (one killed
    half way, the other writing until the end); every worker must end well. Returns the ids
    "s<i>". With `lease_seconds`, the workers' training leases (and their re-layouts') run that
    long."""
    env = {**child_env(), "OMBRIX_TRAINING_LEASE_SECONDS": str(lease_seconds)} if lease_seconds else child_env()
    removable = [f"r{i}" for i in range(400)]
    shared.index.upsert(removable, clustered(len(removable), seed=11))
    np.save(tmp_path / "base.npy", shared.base)
    (tmp_path / "removable.json").write_text(json.dumps(removable))
    first_versions = clustered(500, seed=3)
    np.save(tmp_path / "stored.npy", first_versions)
    again = [f"s{i}" for i in range(len(first_versions))]
    shared.index.upsert(versioned(again, first_versions, 0))
    workers = [shared.worker(role, tmp_path, k, env=env) for role, count in roles + [("remover", 1)]
               for k in range(count)]
    restorers = [shared.worker("restorer", tmp_path, k, env=env) for k in range(2)]
    try:
        time.sleep(seconds / 2)
        restorers[0].kill()
        restorers[0].wait()
        time.sleep(seconds / 2)
        (tmp_path / "stop").touch()
        for worker in workers:
            assert worker.wait(timeout=300) == 0, worker_failure(worker, tmp_path)
        assert restorers[1].poll() is None  # never failed
    finally:
        # A failed run leaves no process behind writing on into the servers the later tests use.
        for process in workers + restorers:
            process.kill()
            process.wait()
    return again


def assert_stress_agrees(shared, tmp_path, writers, readers, again):
    """What the workers of run_stress saw and left: no reader missed a base item, the checker read
    the items "s<i>" whole, and a fresh client finds the writers' latest versions and no removed
    item. Returns that client's index."""
    checker = json.loads((tmp_path / "checker0.json").read_text())
    assert checker["reads"] > 0 and checker["faults"] == 0, checker
    for k in range(readers):
        reader = json.loads((tmp_path / f"reader{k}.json").read_text())
        assert reader["queries"] > 0 and reader["misses"] == 0 and reader["errors"] == 0, reader
    latest = acknowledged(tmp_path, writers)
    removed = {i for line in (tmp_path / "remover.jsonl").read_text().splitlines() for i in json.loads(line)["ids"]}
    index = shared.fresh()
    stored = {item["id"]: item["vector"] for item in index.get(list(latest), include=["vector"])}
    assert stored.keys() == latest.keys()
    assert all(np.allclose(stored[i], latest[i]) for i in latest)
    assert not removed & set(index.list_ids())
    assert_found(index, latest, probes=index.index_config()["n_lists"])
    assert read_fault(index, again) is None
    return index


@pytest.mark.parametrize("kind", KINDS)
def test_stress_writers_cached_readers_a_remover_and_a_trainer_agree_afterwards(kind, tmp_path):
    shared = Shared(kind, base=BASE)
    # Items stored again by two restorers at once, one killed half way, the other writing until the
    # end while the trainer retrains; read whole by a checker throughout.
    roles = [("writer", 4), ("reader", 2), ("trainer", 1), ("checker", 1), ("recreator", 1), ("churner", 1)]
    again = run_stress(shared, tmp_path, roles, STRESS_SECONDS)
    trainer = json.loads((tmp_path / "trainer.json").read_text())
    assert trainer["trained"] >= 1, trainer
    recreator = json.loads((tmp_path / "recreator.json").read_text())
    churner = json.loads((tmp_path / "churner.json").read_text())
    assert recreator["rounds"] >= 2 and recreator["faults"] == 0, recreator
    assert churner["loads"] >= 1 and churner["gone"] >= 1, churner
    assert_stress_agrees(shared, tmp_path, 4, 2, again)
