"""Ctrl-C during a long call: a training stops at its next safe point and leaves the index as it
was, ready for the next training, within two seconds even while other processes keep every core
busy; a large upsert stops between whole items, keeping those it stored; an index deletion leaves
the index whole or gone as a failed one would. Each raises KeyboardInterrupt."""

import os
import queue
import signal
import subprocess
import sys
import threading
import time
import uuid

import numpy as np
import pytest

from ombrix_testing import core_module, memory_client, server_locations

core = core_module()
KEY = bytes(range(1, 33))
ROWS = 12_000
# Mini-batch steps enough for a training of well over a minute: only an interruption ends it soon.
ENDLESS_STEPS = 20_000_000
# Items enough for an upsert that stores them in several slices and lasts well over a second on each
# backend, so that the signal, sent when the upsert has begun, comes before its end on a busy machine.
UPSERTED = {"memory": 120_000, "redis": 60_000, "postgres": 40_000}
# Items of an index that a deletion removes.
DELETED = 40_000
# Ids of the batch stored before it, with other vectors: the interrupted call does not reach them.
STORED_BEFORE = 10


@pytest.fixture
def sigint_raises():
    """SIGINT handled as by a plain Python program: KeyboardInterrupt in the main thread."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture(params=["memory", "redis", "postgres"])
def backend(request):
    """(kind, a Client on it)."""
    if request.param == "memory":
        return request.param, memory_client()
    location = server_locations(request.param)
    return request.param, core.Client("api-key", location("index"), location("config"), location("items"))


def send_sigint_after(seconds, sent):
    def send():
        time.sleep(seconds)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=send, daemon=True).start()


def test_sigint_stops_a_training_and_leaves_the_index_untrained(sigint_raises):
    index = memory_client().create_index("interrupted", KEY, core.IndexIVFFlat(8))
    vectors = np.random.default_rng(5).random((ROWS, 8), dtype=np.float32)
    index.upsert([str(i) for i in range(ROWS)], vectors)
    sent = []
    send_sigint_after(1.0, sent)
    with pytest.raises(KeyboardInterrupt):
        index.train(n_lists=16, max_iters=ENDLESS_STEPS, batch_size=256)
    stopped = time.monotonic()
    assert sent and stopped - sent[0] < 10  # about one safe point's wait on an idle machine
    assert not index.is_trained() and index.n_lists == 1 and index.get_num_vectors() == ROWS
    assert [hit["id"] for hit in index.query(vectors[7], top_k=1)] == ["7"]
    index.train(n_lists=16, max_iters=5)  # the lease was given back
    assert index.is_trained() and index.n_lists == 16


# Trains an index of <rows> vectors into <lists> lists again and again from a k-means++ sample of
# 3 x <batch> points (each of its <lists> steps one parallel loop over the sample), logging its steps
# to stderr and printing "interrupted <time.monotonic()>" when Ctrl-C ended a training.
CTRL_C_TRAINER = """
import sys, time
import numpy as np
import ombrixdb_core as core
rows, dim, lists, batch = map(int, sys.argv[1:5])
memory = core.DBConfig("memory")
index = core.Client("api-key", memory, memory, memory).create_index("ctrl_c", bytes(range(1, 33)), core.IndexIVFFlat(dim))
index.upsert(np.arange(rows, dtype=np.int64), np.random.default_rng(1).random((rows, dim), dtype=np.float32))
core.Logger.instance().configure("info")
while True:
    try:
        index.train(n_lists=lists, max_iters=1, batch_size=batch)
        print("trained", flush=True)
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic()}", flush=True)
"""
SPINNER = "import time\nend = time.monotonic() + 180\nwhile time.monotonic() < end:\n    pass\n"


def test_sigint_ends_a_training_within_two_seconds_beside_two_busy_processes_per_core():
    """The default thread team (one thread per core) computing quantizers on a machine where two other
    processes keep every core busy: the team stops within its loops, not only between them (a training
    waited for a whole k-means++ seeding, or a whole pass over the points, seconds to minutes)."""
    spinners = []
    trainer = subprocess.Popen([sys.executable, "-c", CTRL_C_TRAINER, "120000", "64", "4096", "40000"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    log = queue.Queue()
    threading.Thread(target=lambda: [log.put(line) for line in trainer.stderr], daemon=True).start()
    watchdog = threading.Timer(180, trainer.kill)  # a trainer that no longer answers fails the test
    watchdog.start()
    try:
        for delay in (0.5, 2.0, 4.0):
            while "Training quantizers..." not in log.get(timeout=120):
                pass
            if not spinners:
                spinners = [subprocess.Popen([sys.executable, "-c", SPINNER]) for _ in range(2 * os.cpu_count())]
            time.sleep(delay)
            sent = time.monotonic()
            trainer.send_signal(signal.SIGINT)
            answer = trainer.stdout.readline()
            assert answer.startswith("interrupted "), answer  # a training lasts far longer than the delay
            assert float(answer.split()[1]) - sent < 2.0, f"{float(answer.split()[1]) - sent:.1f} s after {delay} s"
    finally:
        watchdog.cancel()
        trainer.kill()
        trainer.wait()
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


def interrupt_native_part_of_next_call(sent):
    """SIGINT to the main thread at least 50 ms into the native part of the call made next. This
    thread wakes from its first pause only to wait for the interpreter lock, which the call holds
    while it converts its arguments; the second pause starts once the call gave the lock up."""
    main_thread = threading.main_thread().ident

    def send():
        time.sleep(0.02)
        time.sleep(0.05)
        sent.append(time.monotonic())
        signal.pthread_kill(main_thread, signal.SIGINT)
    threading.Thread(target=send, daemon=True).start()


def test_sigint_stops_a_large_upsert_between_whole_items(sigint_raises, backend):
    kind, client = backend
    batch = UPSERTED[kind]
    index = client.create_index(f"upsert_{uuid.uuid4().hex[:8]}", KEY, core.IndexIVFFlat(8))
    rng = np.random.default_rng(3)
    ids = [str(i) for i in range(batch)]
    vectors = rng.random((batch, 8), dtype=np.float32)
    earlier = rng.random((STORED_BEFORE, 8), dtype=np.float32)
    index.upsert(ids[-STORED_BEFORE:], earlier)
    sent = []
    interrupt_native_part_of_next_call(sent)
    with pytest.raises(KeyboardInterrupt):
        index.upsert(ids, vectors)
    stopped = time.monotonic()
    assert sent and stopped - sent[0] < 10  # about one slice's wait on an idle machine

    # The call stopped before its end, and what it stored is whole: counted, listed, readable by id
    # and by query; the items it did not reach are as they were.
    expected = dict(zip(ids, vectors)) | dict(zip(ids[-STORED_BEFORE:], earlier))
    listed = set(index.list_ids())
    assert set(ids[-STORED_BEFORE:]) <= listed and len(listed) < batch
    assert index.get_num_vectors() == len(listed)
    read = {item["id"]: item["vector"] for item in index.get(ids, include=["vector"])}
    assert set(read) == listed
    assert all(np.array_equal(np.float32(vector), expected[item]) for item, vector in read.items())
    for item in sorted(listed)[::max(1, len(listed) // 4)]:
        assert index.query(expected[item], top_k=1)[0]["id"] == item

    index.upsert(ids, vectors)
    assert sorted(index.list_ids()) == sorted(ids)
    assert all(np.array_equal(np.float32(item["vector"]), vectors[int(item["id"])])
               for item in index.get(ids[-STORED_BEFORE:], include=["vector"]))
    index.train(n_lists=16, max_iters=5)
    assert index.is_trained() and index.query(vectors[7], top_k=1)[0]["id"] == "7"
    index.delete_index()


def test_sigint_during_delete_index_leaves_the_index_whole_or_deleted(sigint_raises, backend):
    kind, client = backend
    name = f"deleted_{uuid.uuid4().hex[:8]}"
    index = client.create_index(name, KEY, core.IndexIVFFlat(8))
    index.upsert([str(i) for i in range(DELETED)], np.random.default_rng(4).random((DELETED, 8), dtype=np.float32))
    sent = []
    interrupt_native_part_of_next_call(sent)
    with pytest.raises(KeyboardInterrupt):
        index.delete_index()
        time.sleep(10)  # a deletion over before the signal came: the signal is answered here
    assert sent and time.monotonic() - sent[0] < 10
    if index.index_name() == name:  # stopped before anything was removed
        assert index.get_num_vectors() == DELETED and len(index.list_ids()) == DELETED
        index.delete_index()
    assert index.index_name() == ""
    if kind != "memory":
        assert name not in client.list_indexes()
        with pytest.raises(RuntimeError):
            client.load_index(name, KEY)
