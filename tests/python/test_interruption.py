"""Ctrl-C during a long call: a training stops at its next safe point, raises KeyboardInterrupt
and leaves the index as it was, ready for the next training."""

import os
import signal
import threading
import time

import numpy as np
import pytest

from ombrix_testing import core_module, memory_client

core = core_module()
KEY = bytes(range(1, 33))
ROWS = 12_000
# Mini-batch steps enough for a training of well over a minute: only an interruption ends it soon.
ENDLESS_STEPS = 20_000_000


@pytest.fixture
def sigint_raises():
    """SIGINT handled as by a plain Python program: KeyboardInterrupt in the main thread."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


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
