"""Ctrl-C during a long call: a training stops at its next safe point while it computes its
quantizers and leaves the index as it was, ready for the next training, within two seconds even
while other processes keep every core busy, and once it lays the items out anew runs to its end;
a large upsert stops between whole items, keeping those it stored; an index deletion leaves
the index whole or gone as a failed one would. Each raises KeyboardInterrupt."""

import json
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


# Trains an index of <rows> random vectors of <dim> dimensions once per line of its input, a JSON list
# [n_lists, batch_size, max_iters, step line, delay]: Ctrl-C reaches it <delay> seconds after the
# library logged a line containing <step line> during that training. It reads the library's log
# through a pipe, echoing it to stderr, so that the Ctrl-C comes at that step however busy the
# machine. Answers each line with one JSON line: whether the training ended by KeyboardInterrupt,
# when the Ctrl-C was sent and when the call returned or raised, and what the index then holds and
# finds.
CTRL_C_TRAINER = """
import json, os, signal, sys, tempfile, threading, time
import numpy as np
import ombrixdb_core as core

# Ctrl-C raises KeyboardInterrupt, as in a program started from a terminal: a process started by a
# background job (a test run with `&`) inherits SIGINT ignored, in which Python installs no handler.
signal.signal(signal.SIGINT, signal.default_int_handler)
rows, dim = map(int, sys.argv[1:3])
log_pipe = os.path.join(tempfile.mkdtemp(), "log")
os.mkfifo(log_pipe)
step = {"line": None, "delay": 0.0, "seen": threading.Event(), "sent": threading.Event(), "at": 0.0, "fence": 0}
fenced = threading.Condition()

def send_ctrl_c():
    step["at"] = time.monotonic()
    os.kill(os.getpid(), signal.SIGINT)
    step["sent"].set()

def follow_log():
    with open(log_pipe, errors="replace") as log:
        for line in log:
            if line.startswith("fence "):
                with fenced:
                    step["fence"] = int(line.split()[1])
                    fenced.notify_all()
                continue
            sys.stderr.write(line)
            sys.stderr.flush()
            if step["line"] is not None and step["line"] in line and not step["seen"].is_set():
                step["seen"].set()
                threading.Timer(step["delay"], send_ctrl_c).start()

def settle(number):
    # Once the log thread has read every line the call logged, a Ctrl-C due after the call's last
    # safe point is sent, and answered here.
    os.write(fence, f"fence {number}\\n".encode())
    with fenced:
        fenced.wait_for(lambda: step["fence"] >= number)
    if step["seen"].is_set():
        step["sent"].wait()
        time.sleep(0.1)

threading.Thread(target=follow_log, daemon=True).start()
core.Logger.instance().configure("info", True, log_pipe)
fence = os.open(log_pipe, os.O_WRONLY)
memory = core.DBConfig("memory")
index = core.Client("api-key", memory, memory, memory).create_index("ctrl_c", bytes(range(1, 33)), core.IndexIVFFlat(dim))
vectors = np.random.default_rng(1).random((rows, dim), dtype=np.float32)
index.upsert(np.arange(rows, dtype=np.int64), vectors)
print(json.dumps({"ready": True}), flush=True)
for number, command in enumerate(sys.stdin, 1):
    lists, batch, iters, step["line"], step["delay"] = json.loads(command)
    step["seen"].clear()
    step["sent"].clear()
    try:
        try:
            index.train(n_lists=lists, max_iters=iters, batch_size=batch)
        finally:
            ended = time.monotonic()
            settle(number)
        interrupted = False
    except KeyboardInterrupt:
        interrupted = True
    step["line"] = None
    found = [hit["id"] for hit in index.query(vectors[7], top_k=1)]
    print(json.dumps({"interrupted": interrupted, "sent": step["at"] if step["sent"].is_set() else None,
                      "answered": ended, "trained": index.is_trained(), "n_lists": index.n_lists,
                      "count": index.get_num_vectors(), "found": found}), flush=True)
"""
SPINNER = "import time\nend = time.monotonic() + 300\nwhile time.monotonic() < end:\n    pass\n"
CTRL_C_ROWS = 60_000
# The longest a trainer may take to answer once asked: generous, for a loaded machine; a trainer
# that stops at its safe points answers within seconds.
ANSWER_TIMEOUT = 240


class Trainer:
    """The CTRL_C_TRAINER process, its answers and its stderr read by threads, so that a trainer that
    stops answering fails the test with its exit status and the end of its log."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, "-c", CTRL_C_TRAINER, str(CTRL_C_ROWS), "64"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.answers = queue.Queue()
        self.log = []
        threading.Thread(target=lambda: [self.answers.put(line) for line in self.process.stdout], daemon=True).start()
        threading.Thread(target=lambda: [self.log.append(line) for line in self.process.stderr], daemon=True).start()

    def answer(self, what):
        """The next answer (a dict), or a failure that says what became of the trainer."""
        try:
            line = self.answers.get(timeout=ANSWER_TIMEOUT)
        except queue.Empty:
            line = None
        if line:
            return json.loads(line)
        timed_out = self.process.poll() is None
        if timed_out:
            self.process.kill()
        try:
            status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = "still running"
        time.sleep(0.5)  # the stderr thread reads what is left
        shown = f"signal {-status}" if isinstance(status, int) and status < 0 else f"status {status}"
        cause = f"no answer within {ANSWER_TIMEOUT} s; killed" if timed_out else "it ended"
        pytest.fail(f"The trainer did not answer {what} ({cause}; {shown}). Its stderr ended with:\n" +
                    "".join(self.log[-40:]))

    def train(self, lists, batch, iters, step_line, delay):
        self.process.stdin.write(json.dumps([lists, batch, iters, step_line, delay]) + "\n")
        self.process.stdin.flush()
        return self.answer(f"a training of {lists} lists Ctrl-C'd {delay} s after {step_line!r}")

    def close(self):
        self.process.kill()
        self.process.wait()


# Each step of a training of a trained index, where Ctrl-C reaches it: (name, n_lists, batch_size,
# max_iters, the log line that starts the step, delay after it, whether the training stops there).
# Seeding 4,096 centres on a sample of 60,000 points takes many seconds, eight passes of 256 centres
# over 60,000 points a few; endless mini-batch steps never end by themselves.
CTRL_C_STEPS = [
    ("reading the items", 4096, 40_000, 1, "Retrieving embeddings", 0.0, True),
    ("seeding", 4096, 40_000, 1, "Using CPU for training quantization", 0.3, True),
    ("the mini-batch steps", 64, 40_000, ENDLESS_STEPS, "mini-batch steps", 0.5, True),
    ("the passes", 256, 256, 1, "Refining the centres", 0.1, True),
    ("the re-layout", 16, 256, 1, "Laying the stored items out anew", 0.0, False),
    ("the clean-up", 32, 256, 1, "TrainIndex completed successfully", 0.0, False),
]


def test_ctrl_c_at_every_step_of_a_training_beside_two_busy_processes_per_core():
    """The default thread team (one thread per core) on a machine where two other processes keep
    every core busy, Ctrl-C'd at each step of a training: while the quantizers are computed the team
    stops within its loops, in about a second, and the index stays as it was; once the items are
    laid out anew the training runs to its end and KeyboardInterrupt follows it. The process lives
    on and the index answers queries after each."""
    trainer = Trainer()
    spinners = []
    try:
        assert trainer.answer("that it stored the items") == {"ready": True}
        first = trainer.train(8, 256, 1, None, 0.0)
        assert not first["interrupted"] and first["trained"] and first["found"] == ["7"], first
        spinners = [subprocess.Popen([sys.executable, "-c", SPINNER]) for _ in range(2 * os.cpu_count())]
        lists_before = 8
        for name, lists, batch, iters, step_line, delay, stops in CTRL_C_STEPS:
            answer = trainer.train(lists, batch, iters, step_line, delay)
            assert answer["interrupted"] and answer["sent"] is not None, (name, answer)
            assert answer["count"] == CTRL_C_ROWS and answer["found"] == ["7"], (name, answer)
            assert answer["trained"], (name, answer)
            if stops:
                assert answer["n_lists"] == lists_before, (name, answer)
                if step_line != "Retrieving embeddings":  # reading has no safe point of its own
                    took = answer["answered"] - answer["sent"]
                    assert took < 2.0, f"{name}: answered {took:.1f} s after Ctrl-C"
            else:
                assert answer["n_lists"] == lists, (name, answer)
                lists_before = lists
    finally:
        trainer.close()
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
