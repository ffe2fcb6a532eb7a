"""Checks the PostgreSQL keystore's stored form from outside, with psql: the tables and their
column types, keys as unsigned decimal text, store ids with bit 63 cleared and the version row as
8 little-endian bytes; that two processes racing a map update have exactly one winner; and that
processes writing the same keys in other orders at the same time never fail. Writes go through
the keystore_tool program."""

import json
import random
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from ombrix_testing import postgres_connection, psql, run_json, store_id, tool
MAX_KEY = 2**64 - 1
VERSION_KEY = 42
INDEX, CONFIG, ITEMS, DATA = 0, 1, 2, 3


@pytest.fixture(scope="module")
def connection():
    return postgres_connection()


@pytest.fixture
def table(connection):
    name = f"ombrix_layout_{random.getrandbits(48)}"
    yield name
    psql(connection, f"DROP TABLE IF EXISTS {name};")


def keystore(connection, table, hashed, role, ops, index_name="docs"):
    request = {"location": "postgres", "table": table, "connection": connection, "index_name": index_name,
               "hashed_index_name": hashed, "role": role, "ops": ops}
    return run_json(tool("keystore_tool"), request)


def columns(connection, table):
    return psql(connection, "SELECT column_name, data_type, coalesce(character_maximum_length::text, ''), "
                            f"is_nullable FROM information_schema.columns WHERE table_name = '{table}' "
                            "ORDER BY ordinal_position;")


def primary_key(connection, table):
    return psql(connection, "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
                            f"AND a.attnum = ANY(i.indkey) WHERE i.indrelid = '{table}'::regclass AND i.indisprimary "
                            "ORDER BY array_position(i.indkey, a.attnum);")


def test_keystore_table_rows(connection, table):
    hashed = 0xFFFFFFFFFFFFFFFF  # with role DATA the sum wraps to 2
    keystore(connection, table, hashed, DATA, [
        {"op": "push", "key": 0, "value": "00"},
        {"op": "push", "key": MAX_KEY, "value": "ff"},
        {"op": "batch_push", "keys": [42, 7], "values": ["0102", ""]},
        {"op": "push", "key": 9, "value": ""},
    ])
    high = 0x8000000000000005  # bit 63 set before clearing
    keystore(connection, table, high, ITEMS, [{"op": "push", "key": 1, "value": "aa"}])

    assert columns(connection, table) == [["key", "character varying", "255", "NO"],
                                          ["value", "bytea", "", "NO"],
                                          ["index_name", "bigint", "", "NO"]]
    assert primary_key(connection, table) == [["key"], ["index_name"]]
    rows = psql(connection, f"SELECT key, encode(value, 'hex'), index_name FROM {table} ORDER BY index_name, key;")
    assert rows == [["0", "00", str(store_id(hashed, DATA))],
                    ["18446744073709551615", "ff", "2"],
                    ["42", "0102", "2"],
                    ["9", "", "2"],
                    ["1", "aa", str(store_id(high, ITEMS))]]
    assert store_id(high, ITEMS) == 7


def test_version_row_is_eight_little_endian_bytes(connection, table):
    hashed = random.getrandbits(64)
    results = keystore(connection, table, hashed, INDEX, [
        {"op": "push", "key": VERSION_KEY, "value": (257).to_bytes(8, "little").hex()},
        {"op": "push_map", "map_key": MAX_KEY, "map": "c0ffee", "version_key": VERSION_KEY, "expected": 257},
        {"op": "get_map", "map_key": MAX_KEY, "version_key": VERSION_KEY},
    ])
    assert results == [None, True, ["c0ffee", 258]]
    rows = psql(connection, f"SELECT key, encode(value, 'hex') FROM {table} "
                            f"WHERE index_name = {store_id(hashed, INDEX)} ORDER BY key;")
    assert rows == [["18446744073709551615", "c0ffee"], ["42", "0201000000000000"]]


def test_config_table_rows(connection, table):
    keystore(connection, table, 5, CONFIG, [
        {"op": "push_config", "name": "docs.oei", "value": "01"},
        {"op": "push_config", "name": "docs.ovs", "value": "0203"},
    ])
    assert columns(connection, table) == [["index_name", "character varying", "255", "NO"],
                                          ["config", "bytea", "", "NO"]]
    assert primary_key(connection, table) == [["index_name"]]
    assert psql(connection, f"SELECT index_name, encode(config, 'hex') FROM {table} ORDER BY index_name;") == \
        [["docs.oei", "01"], ["docs.ovs", "0203"]]


def test_two_processes_racing_a_map_update_have_one_winner(connection, table):
    hashed = random.getrandbits(64)
    keystore(connection, table, hashed, INDEX, [])  # creates the table before the race
    for version in range(5):
        start = int(time.time() * 1000) + 300  # after both processes have connected

        def race(tag):
            return keystore(connection, table, hashed, INDEX, [
                {"op": "sleep_until", "epoch_ms": start},
                {"op": "push_map", "map_key": MAX_KEY, "map": f"{tag:02x}", "version_key": VERSION_KEY,
                 "expected": version}])[1]

        with ThreadPoolExecutor(2) as pool:
            outcomes = list(pool.map(race, [1, 2]))
        assert sorted(outcomes) == [False, True], f"round {version}"
    version_hex = psql(connection, f"SELECT encode(value, 'hex') FROM {table} "
                                   f"WHERE key = '42' AND index_name = {store_id(hashed, INDEX)};")
    assert version_hex == [[(5).to_bytes(8, "little").hex()]]


def test_three_processes_writing_the_same_keys_in_other_orders_never_fail(connection, table):
    """Each batch holds 20,000 keys shared by the three writers, shuffled, and keys of the writer's
    own, so that no two batches list the same keys alike (the writes took them in hash-table order
    and deadlocked)."""
    hashed = random.getrandbits(64)
    keystore(connection, table, hashed, DATA, [])  # creates the table before the race
    shared = list(range(1, 20_001))
    start = int(time.time() * 1000) + 1000  # after every process has connected
    writers = []
    for number in range(3):
        rng = random.Random(number)
        ops = [{"op": "sleep_until", "epoch_ms": start}]
        for batch in range(3):
            keys = shared + [10**9 * (number + 1) + 10**6 * batch + i for i in range(1000 * (number + 1))]
            rng.shuffle(keys)
            ops.append({"op": "batch_push", "keys": keys, "values": [f"{number:02x}"] * len(keys)})
        request = {"location": "postgres", "table": table, "connection": connection, "index_name": "docs",
                   "hashed_index_name": hashed, "role": DATA, "ops": ops}
        writers.append(subprocess.Popen([str(tool("keystore_tool"))], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True))
        writers[-1].stdin.write(json.dumps(request))
        writers[-1].stdin.close()
    failures = [writer.stderr.read() for writer in writers if writer.wait(timeout=300) != 0]
    assert failures == []
    assert psql(connection, f"SELECT count(*) FROM {table};") == [[str(20_000 + 3 * (1000 + 2000 + 3000))]]
