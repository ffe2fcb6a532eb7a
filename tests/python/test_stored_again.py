"""Items stored again while other processes read, and entries whose record is gone or damaged, on
PostgreSQL and Redis: a writer SIGKILLed or failing at any point of a batch leaves every item
readable in one of its versions (get, list_ids and a query), readers in other processes never see a
stored item missing, twice or torn, and records that are missing, empty or hold no id are no items
for list_ids, get or training. Other processes are started with subprocess
(shared_index_worker.py)."""

import json
import random
import subprocess
import sys
import threading
import time
import uuid

import numpy as np
import pytest

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from ombrix_testing import core_module, hmac_sha3_256, psql, run_json, sha3_64, store_id, tool
from shared_index_worker import read_fault, version_fault, versioned
from test_shared_training import BASE, KEY, KINDS, LISTS, STARTED, WORKER, Served, Shared, child_env, clustered, \
    worker_failure
from test_shared_training import end_leftover_workers  # noqa: F401 (autouse: ends the workers a test left)
from test_warm_query_round_trips import proxied  # noqa: F401 (a client reaching its server through a proxy)

core = core_module()

STORED = 1000  # items "s<i>" stored again by the restorer
DATA = 3  # the data store's role
ITEMS = 2  # the items store's role


def store_versions(shared, run_dir, version=0):
    first = clustered(STORED, seed=3)
    np.save(run_dir / "stored.npy", first)
    ids = [f"s{i}" for i in range(STORED)]
    shared.index.upsert(versioned(ids, first, version))
    return ids


def assert_every_version_readable(index, ids):
    """Each item is read whole, in one version, listed once, and found by its vector."""
    assert read_fault(index, ids) is None
    items = index.get(ids, include=["vector"])
    vectors = np.array([item["vector"] for item in items], dtype=np.float32)
    rows = index.query(query_vectors=vectors, top_k=1, n_probes=LISTS)
    assert [row[0]["id"] for row in rows] == [item["id"] for item in items]


def data_key_of(shared, item_id):
    """The data store key of an item's record and the store id of the data store."""
    hashed = int.from_bytes(hmac_sha3_256(KEY, shared.name.encode())[:8], "big")
    data_key = hmac_sha3_256(KEY, (shared.name + ".data").encode())
    return sha3_64(data_key + item_id.encode()), hashed


def write_record(shared, item_id, value_hex):
    """Stores `value_hex` as the record of `item_id`, behind the library's back."""
    key, hashed = data_key_of(shared, item_id)
    request = {"location": shared.kind, "table": f"py_index_{shared.suffix}", "connection": shared.connection,
               "index_name": shared.name, "hashed_index_name": hashed, "role": DATA,
               "ops": [{"op": "push", "key": key, "value": value_hex}]}
    run_json(tool("keystore_tool"), request)


# --- A writer stopped or failing in the middle of a batch ---

@pytest.mark.parametrize("kind", KINDS)
def test_a_writer_killed_while_it_stores_items_again_loses_none(kind, tmp_path):
    shared = Shared(kind)
    ids = store_versions(shared, tmp_path)
    rng = random.Random(7)
    for number in range(6):
        restorer = shared.worker("restorer", tmp_path, number)
        time.sleep(rng.uniform(0.5, 1.5))
        restorer.kill()
        restorer.wait()
        assert_every_version_readable(shared.fresh(), ids)


def test_upserts_whose_connection_is_cut_lose_no_earlier_version(tmp_path):
    shared = Shared("postgres")
    ids = store_versions(shared, tmp_path)
    victim = f"victim_{uuid.uuid4().hex[:8]}"
    cutter = shared.connection
    shared.connection += f" application_name={victim}"
    server = Served(shared)
    assert "result" in server(op="state")
    first = np.load(tmp_path / "stored.npy")
    # Every stored item and 9,000 new ones: a long batch. Each item keeps a vector of its own, so
    # that a query by it finds that item and no other of the same version.
    big = np.concatenate([first, clustered(9 * STORED, seed=5)])
    failed = 0
    for version in range(1, 11):  # three batches or more, until one is cut (a slow cut may come late)
        items = versioned(ids + [f"n{i}" for i in range(len(big) - STORED)], big, version)
        server.send(op="upsert", ids=[item["id"] for item in items], vectors=[item["vector"].tolist() for item in items],
                    metadata=[item["metadata"] for item in items],
                    contents=[item["contents"].decode() for item in items])
        stop = threading.Event()

        def cut():
            while not stop.wait(0.05):
                psql(cutter, f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '{victim}';")

        thread = threading.Thread(target=cut)
        thread.start()
        answer = server.answer()
        stop.set()
        thread.join()
        failed += "error" in answer
        assert_every_version_readable(shared.fresh(), ids)
        if version >= 3 and failed:
            break
    server.close()
    assert failed >= 1  # at least one batch failed part way


# --- Readers in other processes while items are stored again ---

@pytest.mark.parametrize("kind", KINDS)
def test_readers_see_every_stored_item_once_and_whole_while_it_is_stored_again(kind, tmp_path):
    shared = Shared(kind)
    store_versions(shared, tmp_path)
    checkers = [shared.worker("checker", tmp_path, k) for k in range(2)]
    restorer = shared.worker("restorer", tmp_path, 0)
    time.sleep(8)
    restorer.kill()
    restorer.wait()
    (tmp_path / "stop").touch()
    for k, checker in enumerate(checkers):
        assert checker.wait(timeout=120) == 0, worker_failure(checker, tmp_path)
        result = json.loads((tmp_path / f"checker{k}.json").read_text())
        assert result["reads"] > 0 and result["faults"] == 0, result


# On PostgreSQL each pass of the restorer takes longer than a get reads.
@pytest.mark.parametrize("proxied", ["redis"], indirect=True)
def test_a_get_of_items_another_process_stores_again_back_to_back_takes_a_few_round_trips(proxied, tmp_path):
    """The restorer replaces every item many times while one get reads them: the contents of the
    versions it replaces stay readable a while, so that the get finds those of each record it read
    in one attempt, whole, instead of chasing versions that go faster than it reads."""
    index = proxied.client.create_index(proxied.name, KEY)
    ids = [f"s{i}" for i in range(STORED)]
    first = clustered(STORED, seed=3)
    np.save(tmp_path / "stored.npy", first)
    index.upsert(versioned(ids, first, 0))
    restorer = subprocess.Popen([sys.executable, str(WORKER), "restorer", proxied.kind, proxied.connection,
                                 proxied.suffix, proxied.name, str(tmp_path), "0"], env=child_env())
    STARTED.append(restorer)
    try:
        deadline = time.monotonic() + 120
        while index.get(ids[-1:], include=["metadata"])[0]["metadata"]["v"] < 1002:  # a pass done, another begun
            assert restorer.poll() is None and time.monotonic() < deadline
            time.sleep(0.1)
        for _ in range(5):
            items = []
            read = lambda: items.extend(index.get(ids, include=["vector", "metadata", "contents"]))  # noqa: E731
            trips = proxied.round_trips(read)
            assert sorted(item["id"] for item in items) == sorted(ids)
            assert [fault for fault in map(version_fault, items) if fault] == []
            assert max(item["metadata"]["v"] for item in items) > 1000  # read beside the restorer
            assert trips <= 12
        assert restorer.poll() is None
    finally:
        restorer.kill()  # before the index goes
        restorer.wait()


# --- Records gone, empty or without an id ---

def test_listing_while_another_process_deletes_lists_only_stored_ids(tmp_path):
    shared = Shared("postgres")
    count = 20_000
    ids = [f"d{i}" for i in range(count)]
    vectors = clustered(count, seed=4)
    for start in range(0, count, 5000):
        shared.index.upsert(ids[start:start + 5000], vectors[start:start + 5000])
    (tmp_path / "removable.json").write_text(json.dumps(ids))
    deleter = shared.worker("deleter", tmp_path)
    index = shared.fresh()
    stored, lists, end = set(ids), 0, time.monotonic() + 10
    while time.monotonic() < end:
        listed = index.list_ids()
        lists += 1
        assert len(listed) == len(set(listed)) and set(listed) <= stored
    (tmp_path / "stop").touch()
    assert deleter.wait(timeout=60) == 0, worker_failure(deleter, tmp_path)
    removed = (tmp_path / "deleter.jsonl").read_text().splitlines()
    assert lists > 1 and len(removed) > 10
    assert sorted(index.list_ids()) == sorted(stored - {json.loads(item) for item in removed})


@pytest.mark.parametrize("kind", KINDS)
def test_empty_and_idless_records_are_no_items_and_training_passes_them_over(kind):
    shared = Shared(kind, base=BASE)
    write_record(shared, "7", "")  # a record emptied in the backend
    # A record that opens but names no id (the phantom an earlier training could make).
    nonce = bytes(range(12))
    record = bytes(8) + bytes(4) + bytes(4 * 8)  # no metadata, no id, cluster 0, a zero vector
    phantom = nonce + AESGCM(hmac_sha3_256(KEY, (shared.name + ".data").encode())).encrypt(nonce, record, None)
    write_record(shared, "", phantom.hex())
    expected = sorted(str(i) for i in range(BASE) if i != 7)
    index = shared.fresh()
    assert sorted(index.list_ids()) == expected
    assert [item["id"] for item in index.get(["6", "7", "8"])] == ["6", "8"]
    index.train(n_lists=LISTS, max_iters=20)
    index = shared.fresh()
    assert sorted(index.list_ids()) == expected
    picked = [i for i in range(0, BASE, 97) if i != 7]
    found = index.query_numpy(shared.base[picked], top_k=1, n_probes=2, batch=True)
    assert found[:, 0].tolist() == picked
    index.delete([""])  # the phantom can be deleted
    assert sorted(shared.fresh().list_ids()) == expected


@pytest.mark.parametrize("key", [" 5", "5 ", "0x10", "-1", "+1", "1e5", "05", "abc", "", "18446744073709551616"])
def test_postgres_keys_that_are_not_decimal_item_keys_are_passed_over_by_list_ids(key, tmp_path):
    shared = Shared("postgres")
    shared.index.upsert(["a"], np.ones((1, 4), np.float32))
    _, hashed = data_key_of(shared, "a")
    table = f"py_index_{shared.suffix}"
    psql(shared.connection, f"INSERT INTO {table} (key, value, index_name) VALUES "
                            f"('{key}', '\\x00', {store_id(hashed, DATA)});")
    log = core.Logger.instance()
    log.configure("warning", True, str(tmp_path / "log"))
    try:
        assert shared.fresh().list_ids() == ["a"]
    finally:
        log.configure("error", False, "")
    # The warning names no value of the entry.
    assert (f"[WARNING] The table {table} holds entries of this index whose keys are not item keys (1): they "
            "were damaged outside this library and are passed over") in (tmp_path / "log").read_text()


# --- Damaged records and contents ---

def sealed_record(shared, item_id, vector, name=None):
    """A record of `item_id` (no metadata, no contents mark, cluster 0) sealed under the data key of
    the index `name` (the shared index's by default), as hex."""
    data_key = hmac_sha3_256(KEY, ((name or shared.name) + ".data").encode())
    plain = (0).to_bytes(4, "little") + len(item_id).to_bytes(4, "little") + item_id.encode() + bytes(4)
    plain += np.asarray(vector, np.float32).tobytes()
    nonce = bytes(range(12))
    return (nonce + AESGCM(data_key).encrypt(nonce, plain, None)).hex()


def write_contents(shared, item_id, value_hex):
    """Stores `value_hex` where the record of `item_id` names its contents (under its mark) and in
    both slots of records stored before marks named keys, behind the library's back."""
    record_key, hashed = data_key_of(shared, item_id)
    read = {"location": shared.kind, "table": f"py_index_{shared.suffix}", "connection": shared.connection,
            "index_name": shared.name, "hashed_index_name": hashed, "role": DATA,
            "ops": [{"op": "get", "key": record_key}]}
    sealed = bytes.fromhex(run_json(tool("keystore_tool"), read)[0])
    data_key = hmac_sha3_256(KEY, (shared.name + ".data").encode())
    mark = AESGCM(data_key).decrypt(sealed[:12], sealed[12:], None)[-8:]
    version_key = hmac_sha3_256(KEY, (shared.name + ".content.version").encode())
    keys = [sha3_64(hmac_sha3_256(KEY, (shared.name + suffix).encode()) + item_id.encode())
            for suffix in (".content", ".content.slot1")] + [sha3_64(version_key + mark + item_id.encode())]
    request = {"location": shared.kind, "table": f"py_items_{shared.suffix}", "connection": shared.connection,
               "index_name": shared.name, "hashed_index_name": hashed, "role": ITEMS,
               "ops": [{"op": "push", "key": key, "value": value_hex} for key in keys]}
    run_json(tool("keystore_tool"), request)


def flipped(value_hex, at):
    value = bytearray.fromhex(value_hex)
    value[at] ^= 1
    return value.hex()


DAMAGED_RECORDS = {
    "flipped bit": lambda shared: flipped(sealed_record(shared, "6", shared.base[6]), 20),
    "truncated": lambda shared: sealed_record(shared, "6", shared.base[6])[:-8],
    "another index's record": lambda shared: sealed_record(shared, "6", shared.base[6], name="elsewhere"),
    "another item's record": lambda shared: sealed_record(shared, "5", shared.base[5]),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("damage", list(DAMAGED_RECORDS))
def test_a_damaged_record_is_named_by_get_passed_over_by_reads_of_many_and_deleted(kind, damage):
    shared = Shared(kind, base=40)
    write_record(shared, "6", DAMAGED_RECORDS[damage](shared))
    index = shared.fresh()
    with pytest.raises(RuntimeError) as raised:
        index.get(["5", "6", "7"])
    message = str(raised.value)
    assert "The stored record of item '6' of this index" in message and "damaged outside this library" in message
    assert "Encryption failed" not in message and "Decryption" not in message
    others = sorted(str(i) for i in range(40) if i != 6)
    assert sorted(index.list_ids()) == others
    hits = index.query(shared.base[[5, 6]], top_k=40)
    assert [row[0]["id"] for row in hits] == ["5", hits[1][0]["id"]] and hits[1][0]["id"] != "6"
    assert sorted(hit["id"] for hit in hits[1] if hit["id"]) == others  # every other item, each once
    index.delete(["6"])
    assert index.get(["6"]) == [] and sorted(shared.fresh().list_ids()) == others
    index.upsert(["6"], shared.base[6:7])
    assert [item["id"] for item in shared.fresh().get(["6"])] == ["6"]


@pytest.mark.parametrize("kind", KINDS)
def test_training_passes_over_a_damaged_record(kind):
    shared = Shared(kind, base=BASE)
    write_record(shared, "6", sealed_record(shared, "6", shared.base[6])[:-8])
    index = shared.fresh()
    index.train(n_lists=LISTS, max_iters=20)
    index = shared.fresh()
    assert len(index.list_ids()) == BASE - 1
    picked = list(range(0, BASE, 997))
    assert index.query_numpy(shared.base[picked], top_k=1, n_probes=2, batch=True)[:, 0].tolist() == picked


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("contents,why", [("", "are missing"), ("00" * 60, "do not open")])
def test_contents_a_record_names_that_are_missing_or_damaged_are_named(kind, contents, why):
    shared = Shared(kind)
    shared.index.upsert([{"id": "c", "vector": [1.0] * 4, "contents": b"hello"},
                         {"id": "d", "vector": [2.0] * 4, "contents": b"world"}])
    write_contents(shared, "c", contents)
    index = shared.fresh()
    with pytest.raises(RuntimeError) as raised:
        index.get(["c", "d"], include=["contents"])
    assert "The stored contents of item 'c' of this index " + why in str(raised.value)
    assert [item["id"] for item in index.get(["c", "d"], include=["vector"])] == ["c", "d"]
    index.upsert([{"id": "c", "vector": [1.0] * 4, "contents": b"again"}])
    assert index.get(["c", "d"], include=["contents"]) == [{"id": "c", "contents": b"again"},
                                                           {"id": "d", "contents": b"world"}]


# --- Records cut short, and writers and removers that give up ---

def hot_and_cold(version):
    return [{"id": i, "vector": [float(version), float(k), 0.0, 1.0], "metadata": {"v": version},
             "contents": f"{i}:{version}".encode()} for k, i in enumerate(["hot", "cold"])]


def whole(index, items):
    """Whether the items read back are exactly these, each whole in its version (metadata, contents)."""
    read = index.get([item["id"] for item in items], include=["metadata", "contents"])
    return read == [{"id": item["id"], "metadata": item["metadata"], "contents": item["contents"]} for item in items]


def cut_record(shared, item_id, length):
    """Cuts the stored record of `item_id` to its first `length` bytes, behind the library's back."""
    key, hashed = data_key_of(shared, item_id)
    read = {"location": shared.kind, "table": f"py_index_{shared.suffix}", "connection": shared.connection,
            "index_name": shared.name, "hashed_index_name": hashed, "role": DATA,
            "ops": [{"op": "get", "key": key}]}
    write_record(shared, item_id, run_json(tool("keystore_tool"), read)[0][:2 * length])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("length", [1, 7])
def test_a_record_cut_too_short_for_a_version_is_written_over_and_deleted(kind, length):
    shared = Shared(kind)
    shared.index.upsert(hot_and_cold(1))
    cut_record(shared, "hot", length)
    index = shared.fresh()
    index.upsert(hot_and_cold(2))  # over the cut record, beside an item whose record it replaces
    assert whole(shared.fresh(), hot_and_cold(2))
    cut_record(shared, "hot", length)
    index.delete(["hot"])
    assert shared.fresh().list_ids() == ["cold"] and whole(shared.fresh(), hot_and_cold(2)[1:])


def refuse_changes_of(shared, item_id):
    """Makes PostgreSQL skip every update and removal of the record of `item_id` (a trigger)."""
    key, hashed = data_key_of(shared, item_id)
    table = f"py_index_{shared.suffix}"
    psql(shared.connection, f"CREATE FUNCTION skip_{table}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                            f"RETURN NULL; END $$; CREATE TRIGGER skip BEFORE UPDATE OR DELETE ON {table} FOR EACH "
                            f"ROW WHEN (OLD.key = '{key}' AND OLD.index_name = {store_id(hashed, DATA)}) EXECUTE "
                            f"FUNCTION skip_{table}();")


def test_a_writer_and_a_remover_that_give_up_leave_every_item_whole_and_say_why():
    shared = Shared("postgres")
    shared.index.upsert(hot_and_cold(1))
    reader = shared.fresh(cache_mib=8)
    refuse_changes_of(shared, "hot")
    for give_up, done in [(lambda: shared.index.upsert(hot_and_cold(2)), "written"),
                          (lambda: shared.index.delete(["hot", "cold"]), "removed")]:
        reader.query(query_vectors=hot_and_cold(2)[1]["vector"], top_k=2)  # caches both items
        with pytest.raises(RuntimeError) as raised:
            give_up()
        assert str(raised.value).endswith(
            f"1 of the items were not {done} in 100 attempts: the backend kept refusing to change their stored "
            f"records, which did not change meanwhile. They keep the versions stored; the other items were {done}.")
        if done == "written":
            # The refused item keeps its version, the other one is whole in the new one.
            assert whole(shared.fresh(), [hot_and_cold(1)[0], hot_and_cold(2)[1]])
    assert shared.fresh().list_ids() == ["hot"] and whole(shared.fresh(), hot_and_cold(1)[:1])
    # The removal was recorded: the cache that held the removed item serves it no more.
    hits = reader.query(query_vectors=hot_and_cold(2)[1]["vector"], top_k=2)
    assert [hit["id"] for hit in hits if hit["id"]] == ["hot"]


def test_a_large_upsert_that_gives_up_on_an_item_writes_every_other_item_of_every_slice():
    """An upsert of more than 10,000 items stores them slice by slice: an item whose record the
    backend keeps refusing to change stops neither the rest of its slice nor the slices after it."""
    shared = Shared("postgres")
    shared.index.upsert(hot_and_cold(1))
    refuse_changes_of(shared, "hot")
    ids = ["hot"] + [f"m{i}" for i in range(10_000)]
    with pytest.raises(RuntimeError) as raised:
        shared.index.upsert(ids, np.random.default_rng(8).random((len(ids), 4), dtype=np.float32))
    assert str(raised.value).endswith(
        "1 of the items were not written in 100 attempts: the backend kept refusing to change their stored "
        "records, which did not change meanwhile. They keep the versions stored; the other items were written.")
    assert sorted(shared.fresh().list_ids()) == sorted(ids + ["cold"])
    assert whole(shared.fresh(), hot_and_cold(1)[:1])
