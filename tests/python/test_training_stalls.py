"""A training whose server stops answering while it lays the items out anew: the trainer (index_tool,
its connections through a proxy stalled as a stopped server would be, which passes on what it
held once it continues) times out, and must leave every stored item findable by a fresh client,
the earlier layout whole or the new one whole, and its lease given up (or, when the server could
not be reached to give it up, taken over once it runs out): a fresh train() works right after.
And a re-layout whose map write the server itself cancels says so."""

import json
import random
import subprocess
import threading
import time

import numpy as np
import pytest

from ombrix_testing import hmac_sha3_256, store_id, tool
from test_silent_server import FreezingProxy
from test_shared_training import BASE, KEY, KINDS, LISTS, Shared, child_env

# Seconds of read_timeout (and connect_timeout) of the trainer's connections: libpq waits at least
# 2 s for a connection.
TIMEOUT = {"redis": 1, "postgres": 2}
LEASE_SECONDS = 4
ROUNDS = 8  # at most, until two stalls ended a training with a timeout


def through(proxy, shared):
    """The trainer's connection string: through the proxy, with short timeouts."""
    seconds = TIMEOUT[shared.kind]
    if shared.kind == "redis":
        settings = dict(part.split(":", 1) for part in shared.connection.split(","))
        return (f"host:127.0.0.1,port:{proxy.port},db:{settings['db']},connect_timeout:{seconds},"
                f"read_timeout:{seconds}")
    settings = dict(part.split("=", 1) for part in shared.connection.split())
    return (f"host=127.0.0.1 port={proxy.port} user={settings['user']} dbname={settings['dbname']} "
            f"connect_timeout={seconds} read_timeout={seconds}")


def start_trainer(shared, connection):
    """index_tool retraining the index through `connection`; returns once it computes its quantizers
    (it has read every record)."""
    request = {**shared.tool_request([{"train": LISTS, "at": "computing", "then": "pause", "seconds": 0}]),
               "connection": connection}
    process = subprocess.Popen([str(tool("index_tool"))], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True,
                               env={**child_env(), "OMBRIX_TRAINING_LEASE_SECONDS": str(LEASE_SECONDS)})
    process.stdin.write(json.dumps(request))
    process.stdin.close()
    for line in process.stderr:
        if line.strip() == "reached computing":
            return process
    process.wait()
    pytest.fail(f"index_tool ended (status {process.returncode}) before computing")


def assert_every_item_found(shared, expected_ids):
    """A fresh client finds each stored item by a query of its own vector with every list probed."""
    index = shared.fresh()
    ids = sorted(index.list_ids())
    assert set(expected_ids) <= set(ids)
    vectors = np.array([item["vector"] for item in index.get(ids, include=["vector"])], dtype=np.float32)
    found = index.query(query_vectors=vectors, top_k=1, n_probes=index.index_config()["n_lists"])
    missing = [i for i, row in zip(ids, found) if len(row) == 0 or row[0]["id"] != i]
    assert not missing, f"{len(missing)} of {len(ids)} stored items not found, e.g. {missing[:5]}"


@pytest.mark.parametrize("kind", KINDS)
def test_a_training_whose_server_stalls_during_its_relayout_hides_no_item(kind):
    shared = Shared(kind, base=BASE, trained=True)
    host, port = (shared.connection.split("host:")[1].split(",")[0], shared.connection.split("port:")[1].split(",")[0]) \
        if kind == "redis" else (dict(p.split("=", 1) for p in shared.connection.split())["host"],
                                 dict(p.split("=", 1) for p in shared.connection.split())["port"])
    proxy = FreezingProxy(host, int(port))
    connection = through(proxy, shared)
    # How long the rest of a training takes here, unstalled (the quantizers, the move to the
    # re-layout phase and the re-layout, the longest part): the stalls fall at random moments of it.
    trainer = start_trainer(shared, connection)
    began = time.monotonic()
    assert trainer.wait(timeout=300) == 0, trainer.stderr.read()
    rest = time.monotonic() - began

    stored = [str(i) for i in range(BASE)]
    written, stop = [], threading.Event()

    def write():  # a writer of new ids meanwhile, in another process than the trainer
        index, rng, n = shared.fresh(), np.random.default_rng(1), 0
        while not stop.is_set():
            ids = [f"w{n + i}" for i in range(10)]
            index.upsert(ids, rng.normal(scale=10.0, size=(10, 8)).astype(np.float32))
            written.extend(ids)
            n += 10
            time.sleep(0.05)

    writer = threading.Thread(target=write)
    writer.start()
    seed = random.randrange(1 << 30)
    print("stall moments drawn with seed", seed)  # shown when the test fails
    rng = random.Random(seed)
    timeouts = 0
    try:
        for _ in range(ROUNDS):
            trainer = start_trainer(shared, connection)
            time.sleep(rng.uniform(0, rest))
            # Ended before the trainer's clean-up, or lasting through some of it.
            proxy.stall(rng.uniform(1.1, 3.0) * TIMEOUT[kind])
            status = trainer.wait(timeout=300)
            failure = trainer.stderr.read()
            if status != 0:
                assert "BackendTimeoutError" in failure or "within read_timeout" in failure or \
                    "timeout" in failure, failure
                timeouts += 1
            assert_every_item_found(shared, stored + list(written))
            # The lease was given up, or is taken over once it ran out: a training works right after.
            shared.fresh().train(n_lists=LISTS, max_iters=5)
            if timeouts == 2:
                break
    finally:
        stop.set()
        writer.join()
        proxy.close()
    assert timeouts >= 1, "no stall ended a training"
    assert_every_item_found(shared, stored + list(written))


def test_a_relayout_map_write_the_server_cancels_is_not_blamed_on_other_processes(tmp_path):
    """Another session holds the index's map lock past the map write's own statement timeout: the
    re-layout says the server refused its map, not that another process stored items, and succeeds
    once the lock is free."""
    shared = Shared("postgres", base=BASE, trained=True)
    go = tmp_path / "go"
    trainer = shared.start_tool_training("relaying", "pause", until=go, lease_seconds=30)
    store = store_id(int.from_bytes(hmac_sha3_256(KEY, shared.name.encode())[:8], "big"), 0)
    holder = subprocess.Popen(["psql", shared.connection, "-X", "-q", "-c",
                               f"BEGIN; SELECT pg_advisory_xact_lock({store}); SELECT pg_sleep(4.5); COMMIT;"],
                              stdout=subprocess.DEVNULL)
    time.sleep(0.5)  # the lock is held
    go.touch()
    assert trainer.wait(timeout=120) == 0
    holder.wait(timeout=60)
    log = trainer.stderr.read()
    assert "The counter map of the new layout was not stored: the server refused the write" in log, log[-2000:]
    assert "another process stored items" not in log
