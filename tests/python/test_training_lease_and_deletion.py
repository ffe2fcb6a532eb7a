"""Training and index deletion among processes on one PostgreSQL or Redis index: items read by id
keep their metadata and contents around another process's training (finished or abandoned), a
computing trainer renews its lease so that a dead one holds training back for about one lease,
a write that finds a reclaim due while another process trains tells it without an error, refused trainings and a computing trainer's renewals leave readers of other processes
alone, an index deleted during a training while another process writes is gone whole and its name free, a
trainer of a deleted index writes nothing and reports the loss, dropped PostgreSQL tables give the
gone error at once, and an empty stored training record does not stop training. Other processes are
started with subprocess: index_tool (training with a stop at a step), keystore_tool (counting what
the backend holds) and a writer through the extension module."""

import json
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from ombrix_testing import core_module, hmac_sha3_256, psql, run_json, tool
from test_shared_training import BASE, KEY, KINDS, LISTS, Shared, child_env, clustered, stored_state

core = core_module()
GONE = "The index was deleted, created anew or lost by its backend"
REFUSED = "Another process is training this index; retry once it has finished."
COUNTER_MAP_KEY, COUNTER_MAP_VERSION_KEY, TRAINING_RECORD_KEY = 2**64 - 1, 42, 45
INDEX, ITEMS, DATA = 0, 2, 3

WRITER = textwrap.dedent("""
    import pathlib, sys
    import numpy as np
    import ombrixdb_core as core
    from ombrix_testing import locations_of
    kind, connection, suffix, name, stop = sys.argv[1:6]
    location = locations_of(kind, connection, suffix)
    index = core.Client("api-key", location("index"), location("config"), location("items")).load_index(
        name, bytes(range(1, 33)))
    rng = np.random.default_rng(1)
    written = 0
    while not pathlib.Path(stop).exists():
        try:
            index.upsert([f"w{written + i}" for i in range(200)], rng.normal(scale=10.0, size=(200, 8)).astype(np.float32))
        except Exception as error:  # the index went away under it
            print(error, flush=True)
            break
        if not written:
            print("writing", flush=True)
        written += 200
""")


def start_writer(shared, stop):
    return subprocess.Popen([sys.executable, "-c", WRITER, shared.kind, shared.connection, shared.suffix, shared.name,
                             str(stop)], env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def stored_entries(shared):
    """What the backend holds of the index in its index, data and items stores, and its counter map."""
    hashed = int.from_bytes(hmac_sha3_256(KEY, shared.name.encode())[:8], "big")
    held = {}
    for role, table in [(INDEX, "index"), (DATA, "index"), (ITEMS, "items")]:
        held[role] = run_json(tool("keystore_tool"), {
            "location": shared.kind, "table": f"py_{table}_{shared.suffix}", "connection": shared.connection,
            "index_name": shared.name, "hashed_index_name": hashed, "role": role,
            "ops": [{"op": "count"}, {"op": "get_map", "map_key": COUNTER_MAP_KEY,
                                      "version_key": COUNTER_MAP_VERSION_KEY}]})
    return held


def nothing_stored(held):
    return all(results == [0, ["", 0]] for results in held.values())


def run_tool(shared, ops, timeout=120):
    return subprocess.run([str(tool("index_tool"))], input=json.dumps(shared.tool_request(ops)), capture_output=True,
                          text=True, env=child_env(), timeout=timeout)


# --- Items read by id around another process's training ---

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("end", ["finished", "in progress", "abandoned"])
def test_ivf_pq_items_read_by_id_keep_metadata_and_contents_around_another_process_training(kind, end):
    shared = Shared(kind, config=core.IndexIVFPQ(pq_dim=4, pq_bits=8))
    tagged = [f"m{i}" for i in range(1000)]  # stored first: among the records rewritten first
    shared.index.upsert([{"id": t, "vector": v, "contents": t.encode(), "metadata": {"n": i}}
                         for i, (t, v) in enumerate(zip(tagged, clustered(len(tagged), seed=3)))])
    shared.store_base(BASE)
    expected = [{"id": t, "contents": t.encode(), "metadata": {"n": i}} for i, t in enumerate(tagged)]
    every_id = sorted([str(i) for i in range(BASE)] + tagged)
    before = shared.fresh()  # untrained view, opened before the training
    assert before.get(tagged, include=["contents", "metadata"]) == expected
    trainer = None
    if end == "finished":
        assert shared.start_tool_training("relaid", "pause").wait(timeout=120) == 0
    elif end == "in progress":  # paused half-way through rewriting the records
        trainer = shared.start_tool_training("batch written", "pause", seconds=1.0)
    else:  # killed half-way through rewriting the records: they are of two layouts now
        assert shared.start_tool_training("batch written", "die", lease_seconds=1).wait(timeout=120) == -9
    during = shared.fresh()
    # The first read waits for the re-layout, or out the dead trainer's lease and finishes its work.
    for reader in (before, during):
        assert reader.get(tagged, include=["contents", "metadata"]) == expected
        assert sorted(reader.list_ids()) == every_id
    if trainer:
        assert trainer.wait(timeout=120) == 0
    state, _ = stored_state(shared)
    assert state["trained"] and state["version"] == 1


# --- The training lease ---

@pytest.mark.parametrize("kind", KINDS)
def test_a_computing_trainer_renews_its_lease_and_a_dead_one_holds_training_back_for_about_one_lease(kind):
    shared = Shared(kind, base=BASE)
    computing = shared.start_tool_training("computing", "pause", seconds=4.0, lease_seconds=1)
    time.sleep(2.5)  # more than two leases: only renewals keep it
    with pytest.raises(RuntimeError) as refused:
        shared.index.train(n_lists=LISTS, max_iters=20)
    assert str(refused.value).startswith(REFUSED) and " UTC " in str(refused.value)
    assert computing.wait(timeout=120) == 0

    assert shared.start_tool_training("computing", "die", lease_seconds=1).wait(timeout=120) == -9
    started = time.monotonic()
    while True:
        try:
            shared.index.train(n_lists=LISTS, max_iters=20)
            break
        except RuntimeError as error:
            assert str(error).startswith(REFUSED)
            time.sleep(0.2)
    # About one lease, far below what a lease of the whole training would take.
    assert time.monotonic() - started < 15
    state, _ = stored_state(shared)
    assert state["version"] == 2


@pytest.mark.parametrize("kind", KINDS)
def test_refused_trainings_leave_readers_of_other_processes_alone(kind):
    """Another client keeps calling train() on a trained index, refused at once each time (IVF and
    IVF-PQ indexes are trained once), while this one reads: the refusals used to take and give back
    the training record, and every read ran again until it gave up as if the index kept being
    re-clustered."""
    shared = Shared(kind, config=core.IndexIVF(8))
    shared.store_base(10_000)
    shared.index.train(n_lists=8, max_iters=2)
    refuser, reader = shared.fresh(), shared.fresh()
    stop = threading.Event()
    refusals = []

    def refuse():
        while not stop.is_set():
            with pytest.raises(RuntimeError, match="can only be trained once"):
                refuser.train(n_lists=8)
            refusals.append(1)
            time.sleep(0.05)

    thread = threading.Thread(target=refuse)
    thread.start()
    try:
        ids = [str(i) for i in range(0, 10_000, 50)]
        # Ten read cycles at least, and as many as it takes the other client to be refused six times
        # (on a loaded machine a refusal can take longer than a read cycle).
        cycles, deadline = 0, time.monotonic() + 120
        while cycles < 10 or (len(refusals) <= 5 and time.monotonic() < deadline):
            assert len(reader.get(ids)) == len(ids)
            assert len(reader.list_ids()) == 10_000
            cycles += 1
        assert reader.query_numpy(shared.base[:20], top_k=1, n_probes=1, batch=True).shape == (20, 1)
    finally:
        stop.set()
        thread.join()
    assert len(refusals) > 5


@pytest.mark.parametrize("kind", KINDS)
def test_a_computing_trainer_renewing_its_lease_leaves_readers_of_other_processes_alone(kind, tmp_path):
    """Another process computes a training with a lease renewed every 50 ms, shorter than a read of
    every id: only a re-layout moves records, and the renewals used to run every read again until it
    gave up as if the index kept being re-clustered."""
    shared = Shared(kind, config=core.IndexIVFFlat(8))
    shared.store_base(BASE)
    reader = shared.fresh()
    go_on = tmp_path / "go on"
    trainer = shared.start_tool_training("computing", "pause", lease_seconds=0.2, until=go_on)
    try:
        ids = [str(i) for i in range(0, BASE, 40)]
        for _ in range(3):
            assert len(reader.list_ids()) == BASE
            assert len(reader.get(ids)) == len(ids)
            assert reader.query_numpy(shared.base[:50], top_k=1, n_probes=2, batch=True)[:, 0].tolist() == \
                list(range(50))
    finally:
        go_on.touch()
    assert trainer.wait(timeout=120) == 0
    assert len(reader.list_ids()) == BASE


@pytest.mark.parametrize("kind", KINDS)
def test_a_write_that_finds_a_reclaim_due_while_another_process_trains_logs_no_error(kind, tmp_path):
    """The write succeeds and leaves its dead entries to the training, which lays every item out
    anyway: a lease held elsewhere is no failure of the write, and is told at INFO."""
    shared = Shared(kind, base=BASE, trained=True)
    release = tmp_path / "release"
    trainer = shared.start_tool_training("computing", "pause", until=release)
    log = core.Logger.instance()
    log.configure("info", True, str(tmp_path / "writer.log"))
    try:
        shared.index.delete([str(i) for i in range(BASE // 2)])  # as many dead entries as live ones: due
    finally:
        log.configure("error", False, "")
        release.touch()
    assert trainer.wait(timeout=120) == 0
    lines = (tmp_path / "writer.log").read_text().splitlines()
    assert [line for line in lines if "[INFO]" in line and "Dead token entries are left for later: " + REFUSED in line]
    assert [line for line in lines if "[ERROR]" in line or "[CRITICAL]" in line] == []


# --- Deleting an index while others train and write ---

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("at", ["computing", "batch written"])
def test_an_index_deleted_during_a_training_while_another_process_writes_is_gone_whole(kind, at, tmp_path):
    shared = Shared(kind, base=BASE)
    writer = start_writer(shared, tmp_path / "stop")
    assert writer.stdout.readline() == "writing\n"
    trainer = shared.start_tool_training(at, "pause", seconds=1.5)
    shared.index.delete_index()
    trainer_errors = trainer.stderr.read()  # what it wrote after reaching the step
    assert trainer.wait(timeout=120) == 1 and GONE in trainer_errors and "taken over" not in trainer_errors
    (tmp_path / "stop").touch()
    writer_output, writer_errors = writer.communicate(timeout=120)
    assert writer.returncode == 0 and GONE in writer_output, writer_errors
    assert nothing_stored(stored_entries(shared))  # the trainer wrote nothing after the deletion
    client = shared.client()
    assert shared.name not in client.list_indexes()
    with pytest.raises(RuntimeError, match="does not exist"):
        client.load_index(shared.name, KEY)
    again = client.create_index(shared.name, KEY)
    assert again.get_num_vectors() == 0 and again.list_ids() == []


@pytest.mark.parametrize("kind", KINDS)
def test_train_on_an_index_deleted_elsewhere_writes_nothing_and_reports_it_gone(kind):
    shared = Shared(kind, base=200)
    holder = shared.fresh()
    assert run_tool(shared, ["delete_index"]).returncode == 0
    for _ in range(2):
        with pytest.raises(RuntimeError) as raised:
            holder.train(n_lists=LISTS)
        assert GONE in str(raised.value)
    assert nothing_stored(stored_entries(shared))


# --- PostgreSQL tables changed by hand ---

def test_dropped_postgres_tables_give_the_gone_error_at_once():
    shared = Shared("postgres", base=200)
    holder = shared.fresh()
    psql(shared.connection, f"DROP TABLE py_index_{shared.suffix}, py_config_{shared.suffix}, py_items_{shared.suffix};")
    rows = clustered(2, seed=4)
    for name, call in [("count", holder.get_num_vectors), ("get", lambda: holder.get(["1"])),
                       ("list", holder.list_ids), ("query", lambda: holder.query(query_vectors=rows, top_k=1)),
                       ("upsert", lambda: holder.upsert(["new"], rows[:1])), ("delete", lambda: holder.delete(["1"])),
                       ("train", lambda: holder.train(n_lists=LISTS))]:
        started = time.monotonic()
        with pytest.raises(Exception) as raised:
            call()
        assert GONE in str(raised.value), name
        assert time.monotonic() - started < 3, name  # no retries of a write that cannot succeed


def test_an_empty_postgres_training_record_is_taken_as_none():
    shared = Shared("postgres", base=BASE, trained=True)
    emptied = psql(shared.connection, f"UPDATE py_index_{shared.suffix} SET value = ''::bytea "
                                      f"WHERE key = '{TRAINING_RECORD_KEY}' RETURNING key;")
    assert [str(TRAINING_RECORD_KEY)] in emptied
    assert shared.self_recall(shared.fresh()) == 1.0
    done = run_tool(shared, [{"train": LISTS}], timeout=90)
    assert done.returncode == 0, done.stderr
    state, _ = stored_state(shared)
    assert state["version"] == 2
    assert shared.self_recall(shared.fresh()) == 1.0
