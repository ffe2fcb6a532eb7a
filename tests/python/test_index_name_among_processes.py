"""One index name among processes on PostgreSQL and Redis: a writer of a deleted index writes nothing
into, and removes nothing from, the index created again under its name and key; of two processes
creating one name at the same moment (with one key or two) exactly one succeeds and its items stay;
a name left listed but unloadable (an interrupted deletion or creation) is freed by
Client.delete_index, and so is the name of an index whose other locations were in the memory of
a process that ended; one name and key in two config locations over the same stores never share
them. Other processes are started with subprocess."""

import os
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import numpy as np
import pytest

from ombrix_testing import hmac_sha3_256, locations_of, psql, run_json, server_settings, tool
from test_shared_training import KEY, KINDS, Shared, child_env, clustered, core

GONE = "The index was deleted, created anew or lost by its backend"
INDEX, DATA = 0, 3
IDENTITY_KEY = 44

# Loads the index and stores <count> new items in one upsert (ten batches of writes and more).
BIG_WRITER = textwrap.dedent("""
    import sys
    import numpy as np
    import ombrixdb_core as core
    from ombrix_testing import locations_of
    kind, connection, suffix, name, count = sys.argv[1:6]
    location = locations_of(kind, connection, suffix)
    index = core.Client("api-key", location("index"), location("config"), location("items")).load_index(
        name, bytes(range(1, 33)))
    vectors = np.random.default_rng(1).normal(scale=10.0, size=(int(count), 8)).astype(np.float32)
    try:
        index.upsert([f"w{i}" for i in range(int(count))], vectors)
        print("stored", flush=True)
    except Exception as error:
        print(error, flush=True)
""")

# Opens a client, says "ready", waits for the file <go>, then creates the index and stores <item>.
CREATOR = textwrap.dedent("""
    import pathlib, sys
    import numpy as np
    import ombrixdb_core as core
    from ombrix_testing import locations_of
    kind, connection, suffix, name, key, go, item = sys.argv[1:8]
    location = locations_of(kind, connection, suffix)
    client = core.Client("api-key", location("index"), location("config"), location("items"))
    print("ready", flush=True)
    while not pathlib.Path(go).exists():
        pass
    try:
        client.create_index(name, bytes.fromhex(key)).upsert([item], np.ones((1, 8), dtype=np.float32))
        print("stored", flush=True)
    except Exception as error:
        print(error, flush=True)
""")


def keystore_ops(shared, role, ops):
    hashed = int.from_bytes(hmac_sha3_256(KEY, shared.name.encode())[:8], "big")
    return run_json(tool("keystore_tool"), {
        "location": shared.kind, "table": f"py_index_{shared.suffix}", "connection": shared.connection,
        "index_name": shared.name, "hashed_index_name": hashed, "role": role, "ops": ops})


def wait_for_records(shared):
    """Returns once the data store holds records: a writer's first batch landed."""
    deadline = time.monotonic() + 120
    while keystore_ops(shared, DATA, [{"op": "count"}]) == [0]:
        assert time.monotonic() < deadline, "the writer stored nothing"
        time.sleep(0.01)


@pytest.mark.parametrize("kind", KINDS)
def test_a_writer_of_a_deleted_index_leaves_the_index_created_again_under_its_name_and_key_alone(kind):
    shared = Shared(kind)
    writer = subprocess.Popen([sys.executable, "-c", BIG_WRITER, kind, shared.connection, shared.suffix, shared.name,
                               "100000"], env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    wait_for_records(shared)  # the writer is in the middle of its upsert, with most batches to go
    # Held there while the index is deleted and created again, so that it goes on writing after
    # that; let go after a while by another process (the deletion holds this one: on PostgreSQL
    # it waits for the write transaction under way).
    os.kill(writer.pid, signal.SIGSTOP)
    resume = subprocess.Popen(["sh", "-c", f"sleep 2; kill -CONT {writer.pid}"])
    try:
        shared.index.delete_index()
        again = shared.client().create_index(shared.name, KEY)
        ids, vectors = [f"n{i}" for i in range(50)], clustered(50, seed=9)
        again.upsert(ids, vectors)
    finally:
        resume.wait(timeout=60)
    output, errors = writer.communicate(timeout=180)
    assert writer.returncode == 0 and GONE in output, (output, errors)
    assert sorted(again.list_ids()) == sorted(ids)
    assert again.get_num_vectors() == len(ids)
    for index in (again, shared.fresh()):
        found = index.query(query_vectors=vectors, top_k=1, n_probes=1)
        assert [row[0]["id"] for row in found] == ids


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("keys", ["one key", "two keys"])
def test_of_two_processes_creating_one_name_at_once_exactly_one_succeeds_and_keeps_its_item(kind, keys, tmp_path):
    other_key = KEY if keys == "one key" else bytes(range(2, 34))
    shared = Shared(kind)  # for its settings; the rounds create names of their own
    for round_ in range(3):
        name, go = f"created_{uuid.uuid4().hex[:8]}", tmp_path / f"go{round_}"
        creators = [subprocess.Popen([sys.executable, "-c", CREATOR, kind, shared.connection, shared.suffix, name,
                                      key.hex(), str(go), f"item{k}"], env=child_env(), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
                    for k, key in enumerate([KEY, other_key])]
        for creator in creators:
            assert creator.stdout.readline() == "ready\n", creator.communicate()
        go.touch()
        outputs = [creator.communicate(timeout=120)[0] for creator in creators]
        stored = [k for k, output in enumerate(outputs) if output == "stored\n"]
        assert len(stored) == 1, outputs
        assert "already exists" in outputs[1 - stored[0]], outputs
        winner_key, loser_key = [KEY, other_key][stored[0]], [KEY, other_key][1 - stored[0]]
        client = shared.client()
        assert name in client.list_indexes()
        index = client.load_index(name, winner_key)
        assert index.list_ids() == [f"item{stored[0]}"]
        if loser_key != winner_key:
            with pytest.raises(RuntimeError, match="does not open"):
                client.load_index(name, loser_key)
        index.delete_index()


@pytest.mark.parametrize("kind", KINDS)
def test_a_name_left_listed_but_unloadable_is_freed_by_client_delete_index(kind):
    shared = Shared(kind, base=200)
    # What a deletion stopped after its first step leaves: the parameters without the identity.
    keystore_ops(shared, INDEX, [{"op": "push", "key": IDENTITY_KEY, "value": ""}])
    client = shared.client()
    assert shared.name in client.list_indexes()
    with pytest.raises(RuntimeError, match=GONE):
        client.load_index(shared.name, KEY)
    with pytest.raises(ValueError, match="already exists"):
        client.create_index(shared.name, KEY)
    with pytest.raises(RuntimeError, match="does not open"):
        client.delete_index(shared.name, bytes(range(2, 34)))

    client.delete_index(shared.name, KEY)
    assert shared.name not in client.list_indexes()
    assert keystore_ops(shared, DATA, [{"op": "count"}]) == [0]
    with pytest.raises(RuntimeError, match="does not exist"):
        client.delete_index(shared.name, KEY)
    again = client.create_index(shared.name, KEY)
    again.upsert(["a"], clustered(1))
    assert shared.fresh().list_ids() == ["a"]


@pytest.mark.parametrize("kind", KINDS)
def test_one_name_and_key_in_two_config_locations_never_share_their_stores(kind):
    shared = Shared(kind, base=20)  # its config location is "config"; "config2" shares every other table
    location = locations_of(kind, shared.connection, shared.suffix)
    first, second = shared.client(), core.Client("api-key", location("index"), location("config2"), location("items"))
    base_ids = sorted(str(i) for i in range(20))

    with pytest.raises(ValueError, match=f"Index name {shared.name} and this index key are in use by another "
                                         "config location"):
        second.create_index(shared.name, KEY)
    assert shared.name not in second.list_indexes()
    for call in (second.load_index, second.delete_index):
        with pytest.raises(RuntimeError, match="does not exist"):
            call(shared.name, KEY)
    assert sorted(shared.fresh().list_ids()) == base_ids

    # Once the stores hold no identity (the first location's index half-deleted), the second location
    # may take them; the first one's deletion then removes only its own configuration items.
    keystore_ops(shared, INDEX, [{"op": "push", "key": IDENTITY_KEY, "value": ""}])
    second.create_index(shared.name, KEY).upsert(["b"], clustered(1))
    with pytest.raises(RuntimeError, match=GONE):
        first.load_index(shared.name, KEY)
    first.delete_index(shared.name, KEY)
    assert shared.name not in first.list_indexes()
    index = second.load_index(shared.name, KEY)
    assert index.list_ids() == ["b"]
    assert index.get_num_vectors() == 1
    index.delete_index()


# Creates <name> with the index, config and items locations of <roles> (a server table per role, or
# "memory") and stores 300 items, then ends: what the process kept in memory goes with it.
MIXED_CREATOR = textwrap.dedent("""
    import sys
    import ombrixdb_core as core
    from ombrix_testing import locations_of
    from test_shared_training import KEY, clustered
    kind, connection, suffix, name, *roles = sys.argv[1:]
    server = locations_of(kind, connection, suffix)
    locations = [core.DBConfig("memory") if role == "memory" else server(role) for role in roles]
    index = core.Client("api-key", *locations).create_index(name, KEY)
    index.upsert([str(i) for i in range(300)], clustered(300))
""")


def server_contents(kind, connection, suffix):
    """What the server holds for the tables of `suffix`: Redis keys, or PostgreSQL rows per table."""
    if kind == "redis":
        import redis
        fields = dict(pair.split(":", 1) for pair in connection.split(","))
        return set(redis.Redis(host=fields["host"], port=int(fields["port"]), db=int(fields["db"])).keys())
    tables = psql(connection, f"SELECT table_name FROM information_schema.tables WHERE table_name LIKE '%{suffix}%'")
    return {(table, count) for [table] in tables
            for [[count]] in [psql(connection, f"SELECT count(*) FROM {table}")] if count != "0"}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("roles", [("memory", "config", "memory"), ("index", "config", "memory")],
                         ids=["config on the server", "index and config on the server"])
def test_a_name_of_locations_mixing_memory_and_a_server_is_freed_by_client_delete_index_in_a_later_process(
        kind, roles):
    connection, suffix = server_settings(kind)
    name = f"mixed_{uuid.uuid4().hex[:8]}"
    before = server_contents(kind, connection, suffix)
    subprocess.run([sys.executable, "-c", MIXED_CREATOR, kind, connection, suffix, name, *roles], env=child_env(),
                   check=True, timeout=300)
    left = server_contents(kind, connection, suffix) - before
    assert left  # the parameters at least, and with the index on the server its tokens and records
    server = locations_of(kind, connection, suffix)
    client = core.Client("api-key", *[core.DBConfig("memory") if role == "memory" else server(role) for role in roles])
    assert client.list_indexes() == [name]
    with pytest.raises(ValueError, match="^Memory location is not supported for loading an existing index.$"):
        client.load_index(name, KEY)
    with pytest.raises(RuntimeError, match="does not open"):
        client.delete_index(name, bytes(range(2, 34)))

    client.delete_index(name, KEY)
    assert client.list_indexes() == []
    assert not left & server_contents(kind, connection, suffix)
    with pytest.raises(RuntimeError, match="does not exist"):
        client.delete_index(name, KEY)
    client.create_index(name, KEY).delete_index()
    assert not server_contents(kind, connection, suffix) - before


def test_a_memory_config_location_still_refuses_client_delete_index():
    server = locations_of("redis", *server_settings("redis"))
    client = core.Client("api-key", server("index"), core.DBConfig("memory"), server("items"))
    with pytest.raises(ValueError, match="^Memory location is not supported for loading an existing index.$"):
        client.delete_index("any", KEY)
