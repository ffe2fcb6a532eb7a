"""Dead token entries (of ids upserted again and of deleted items) are reclaimed by the write that
finds them numbering half the live items: every item is laid out anew under the quantizers it has,
one entry each. Nothing is lost and nothing comes back (no deleted item, no earlier version), on
every backend and index type, and beside writers, cached readers, a remover, a trainer and a
writer killed half way in other processes (and a reclaim whose writer was killed is finished by the
next process without quantizing the stored payloads again)."""

import json
import subprocess
import time
import uuid

import numpy as np
import pytest

from ombrix_testing import core_module, server_locations, tool
from shared_index_worker import read_fault, versioned
from test_shared_training import (BASE, DIM, KEY, KINDS, LISTS, Shared, assert_found, assert_stress_agrees, child_env,
                                  clustered, run_stress, stored_state)

core = core_module()
CONFIGS = {"flat": lambda: None, "ivf": lambda: core.IndexIVF(), "pq": lambda: core.IndexIVFPQ(pq_dim=4, pq_bits=8)}
# The training lease (seconds) of the stress workers, short so that a killed one is soon taken over.
WORKER_LEASE_SECONDS = 10


def client_factory(kind):
    """A function making clients of one set of stores of `kind` (memory: one client only)."""
    if kind == "memory":
        client = core.Client("api-key", core.DBConfig("memory", "index"), core.DBConfig("memory", "config"),
                             core.DBConfig("memory", "items"))
        return lambda: client
    location = server_locations(kind)
    return lambda: core.Client("api-key", location("index"), location("config"), location("items"))


def every_hit(index):
    """The ids of one query that probes every list and asks for every item (10,000 at most; the
    answer is filled up with empty ids past the items found)."""
    count = len(index.list_ids())
    assert count <= 10_000
    hits = index.query(query_vectors=np.zeros((1, DIM), dtype=np.float32), top_k=10_000,
                       n_probes=index.index_config()["n_lists"])
    return [hit["id"] for hit in (hits[0] if hits and isinstance(hits[0], list) else hits) if hit["id"]]


@pytest.mark.parametrize("kind", ["memory", "postgres", "redis"])
@pytest.mark.parametrize("config", list(CONFIGS))
def test_replacements_and_deletes_are_reclaimed_by_the_write_that_finds_them_due(kind, config):
    clients, name = client_factory(kind), f"dead_{uuid.uuid4().hex[:8]}"
    index = clients().create_index(name, KEY, index_config=CONFIGS[config]())
    ids = [str(i) for i in range(BASE)]
    first = clustered(BASE)
    for start in range(0, BASE, 4000):
        index.upsert(versioned(ids[start:start + 4000], first[start:start + 4000], 0))
    index.train(n_lists=LISTS, max_iters=10)
    assert index.get_num_vectors() == BASE

    # Half the items moved (a new last column), in two writes: the first leaves its dead entries,
    # the second finds them as many as half the live items and lays the index out; the deletes
    # after it leave theirs.
    moved = ids[:BASE // 2]
    index.upsert(versioned(moved[:2000], first[:2000], 1))
    assert index.get_num_vectors() == BASE + 2000
    index.upsert(versioned(moved[2000:], first[2000:len(moved)], 1))
    assert index.get_num_vectors() == BASE, "the dead entries were not reclaimed"
    deleted = ids[-2000:]
    index.delete(deleted)
    assert index.get_num_vectors() == BASE

    hits = every_hit(index)
    assert sorted(hits) == sorted(ids[:-2000]), "an item lost, twice, or deleted and back"
    stored = {item["id"]: item["metadata"]["v"] for item in index.get(ids[:-2000], include=["metadata"])}
    assert stored == {i: int(i in moved) for i in ids[:-2000]}
    if config == "flat":  # each item is its own nearest neighbour, in its latest version
        assert_found(index, {item["id"]: item["vector"] for item in versioned(moved[:200], first[:200], 1)},
                     probes=LISTS)
    if kind != "memory":  # a fresh client reads the layout the reclaim left
        assert sorted(every_hit(clients().load_index(name, KEY))) == sorted(ids[:-2000])

    # Every item deleted: the delete that finds them all dead lays out an empty index, which serves on.
    index.delete(ids[:-2000])
    assert index.get_num_vectors() == 0 and index.list_ids() == []
    index.upsert(versioned(["again"], first[:1], 2))
    assert every_hit(index) == ["again"]


@pytest.mark.parametrize("kind", ["postgres", "redis"])
def test_reclaims_beside_writers_readers_a_remover_a_trainer_and_a_killed_writer_lose_nothing(kind, tmp_path):
    # The restorers leave a dead entry per item on each pass (each version moves the items: it is
    # their last value), which writes lay out anew beside everything else.
    shared = Shared(kind, base=BASE, trained=True)
    roles = [("writer", 1), ("reader", 1), ("trainer", 1), ("checker", 1)]
    # A restorer killed during a reclaim leaves it to the next process once its lease ran out.
    again = run_stress(shared, tmp_path, roles, 12, lease_seconds=WORKER_LEASE_SECONDS)
    index = assert_stress_agrees(shared, tmp_path, 1, 1, again)
    listed = index.list_ids()
    assert len(listed) == len(set(listed)) and {str(i) for i in range(BASE)} <= set(listed)

    # Without a trainer, passes of the restorers' kind keep the entries within 1.5 per item. The
    # restorer killed at the end may have taken the lease for a reclaim it had not begun to lay out:
    # until that lease runs out, writes leave their dead entries for later, so the passes start after it.
    time.sleep(WORKER_LEASE_SECONDS)
    first_versions = np.load(tmp_path / "stored.npy")
    for version in range(5000, 5030):
        index.upsert(versioned(again, first_versions, version))
    live = len(index.list_ids())
    assert index.get_num_vectors() <= live * 3 // 2 + len(again)
    assert read_fault(index, again) is None
    assert_found(shared.fresh(), {item["id"]: item["vector"] for item in versioned(again, first_versions, 5029)},
                 probes=LISTS)


@pytest.mark.parametrize("kind", KINDS)
def test_a_reclaim_whose_writer_was_killed_is_finished_keeping_pq_codes_as_wide_as_vectors(kind):
    """IVF-PQ codes with pq_dim == dimension are as wide as the vectors: the process finishing the
    killed writer's reclaim must keep every record's codes and cluster, not take them for vectors."""
    shared = Shared(kind, config=core.IndexIVFPQ(pq_dim=DIM, pq_bits=8), base=BASE, trained=True)
    ids = [str(i) for i in range(BASE)]
    # Half the items stored again as they are, in two writes: the second, in another process,
    # finds the dead entries due and is killed while its reclaim rewrites the records.
    shared.index.upsert(ids[:2000], shared.base[:2000])
    again = [{"id": i, "vector": v.tolist()} for i, v in zip(ids[2000:BASE // 2], shared.base[2000:BASE // 2])]
    env = {**child_env(), "OMBRIX_TRAINING_LEASE_SECONDS": "1"}
    writer = subprocess.run([str(tool("index_tool"))], capture_output=True, text=True, env=env, timeout=120,
                            input=json.dumps(shared.tool_request([{"upsert": again, "at": "batch written",
                                                                   "then": "die"}])))
    assert writer.returncode == -9 and "reached batch written" in writer.stderr, writer.stderr

    index = shared.fresh()
    listed = index.list_ids()  # waits out the lease, then finishes the layout
    assert sorted(listed) == sorted(ids) and index.get_num_vectors() == BASE
    picked = np.random.default_rng(5).choice(BASE, size=300, replace=False)
    found = index.query_numpy(shared.base[picked], top_k=5, n_probes=LISTS, batch=True)
    assert np.mean([p in row for row, p in zip(found, picked)]) >= 0.9
    state, _ = stored_state(shared)
    assert state["trained"] and state["version"] == 2
