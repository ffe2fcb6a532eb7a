"""Checks from outside what the encrypted index core stores in PostgreSQL: the core_index_tool
program creates an index and ingests items; this test reads the raw rows with psql and rebuilds
every key, token, label and sealed value with hashlib, hmac and the cryptography package."""

import hashlib
import hmac
import json
import os
import pathlib
import random
import struct
import subprocess

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

BUILD_DIR = pathlib.Path(os.environ.get("OMBRIX_BUILD_DIR", "/work/main/build"))
TOOL = BUILD_DIR / "tests" / "tools" / "core_index_tool"
INDEX, CONFIG, ITEMS, DATA = 0, 1, 2, 3
COUNTER_MAP_KEY, COUNTER_MAP_VERSION_KEY = 2**64 - 1, 42
DEPTH = 32


def require(condition, message):
    if not condition:
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)


@pytest.fixture(scope="module")
def connection():
    value = os.environ.get("OMBRIX_TEST_POSTGRES")
    require(value, "OMBRIX_TEST_POSTGRES is not set")
    require(TOOL.exists(), f"{TOOL} is not built")
    return value


def psql(connection, sql):
    done = subprocess.run(["psql", connection, "-X", "-At", "-F", "|", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          capture_output=True, text=True, check=True)
    return [line.split("|") for line in done.stdout.splitlines()]


def hmac_sha3(key, data):
    return hmac.new(key, data, hashlib.sha3_256).digest()


def sha3_64(data):
    return int.from_bytes(hashlib.sha3_256(data).digest()[:8], "big")


def open_blob(key, blob):
    return AESGCM(key).decrypt(blob[:12], blob[12:], None)


def label_and_mask(index_key, index_name_key, cluster, position):
    cluster_bytes = struct.pack("<I", cluster)
    salt = hmac_sha3(index_name_key, cluster_bytes)
    node = hmac_sha3(index_key, cluster_bytes)
    for level in range(DEPTH - 1, -1, -1):
        node = bytes([node[0] ^ ((position >> level) & 1)]) + node[1:]
        node = hashlib.sha3_256(node).digest()
    return sha3_64(salt[:16] + node[:16]), sha3_64(salt[16:] + node[16:])


def flatbuffer_fields(buffer):
    """The scalar fields (id -> uint64) and the version string of an IndexParams table."""
    table = struct.unpack_from("<I", buffer, 0)[0]
    vtable = table - struct.unpack_from("<i", buffer, table)[0]
    vtable_size = struct.unpack_from("<H", buffer, vtable)[0]
    offsets = [struct.unpack_from("<H", buffer, vtable + 4 + 2 * i)[0] for i in range((vtable_size - 4) // 2)]
    scalars = {i: struct.unpack_from("<Q", buffer, table + off)[0] for i, off in enumerate(offsets[:4]) if off}
    version_at = table + offsets[4]
    string_at = version_at + struct.unpack_from("<I", buffer, version_at)[0]
    length = struct.unpack_from("<I", buffer, string_at)[0]
    return scalars, buffer[string_at + 4:string_at + 4 + length].decode()


def test_stored_index_is_rebuilt_from_its_key_alone(connection):
    suffix = random.getrandbits(40)
    keys_table, config_table = f"ombrix_core_layout_{suffix}", f"ombrix_core_layout_config_{suffix}"
    name = f"layout_{suffix}"
    index_key = os.urandom(32)
    payload_size, vocab_size = 8, 3
    items = [{"id": f"item-{i}", "cluster": c, "payload": os.urandom(payload_size).hex(),
              "metadata": json.dumps({"n": i}), "contents": os.urandom(5 + i).hex()}
             for i, c in enumerate([2, 0, 2, 2, 1])]
    ovs = b"opaque index configuration"
    request = {"connection": connection, "keys_table": keys_table, "config_table": config_table,
               "index_name": name, "key": index_key.hex(), "vocab_size": vocab_size,
               "payload_size": payload_size, "ovs": ovs.hex(), "items": items}
    try:
        done = subprocess.run([str(TOOL)], input=json.dumps(request), capture_output=True, text=True, check=True)
        retrieved = json.loads(done.stdout)["clusters"]

        index_name_key = hmac_sha3(index_key, name.encode())
        hashed = int.from_bytes(index_name_key[:8], "big")
        data_key = hmac_sha3(index_key, (name + ".data").encode())
        content_key = hmac_sha3(index_key, (name + ".content").encode())

        def store(role):
            store_id = ((hashed + role) % 2**64) & (2**63 - 1)
            rows = psql(connection, f"SELECT key, encode(value, 'hex') FROM {keys_table} WHERE index_name = {store_id}")
            return {int(key): bytes.fromhex(value) for key, value in rows}

        config = {row[0]: bytes.fromhex(row[1]) for row in
                  psql(connection, f"SELECT index_name, encode(config, 'hex') FROM {config_table}")}
        scalars, version = flatbuffer_fields(open_blob(index_key, config[name + ".oei"]))
        assert scalars == {0: DEPTH, 1: vocab_size, 2: payload_size, 3: 8}
        assert version == ""
        assert open_blob(index_key, config[name + ".ovs"]) == ovs

        index_store, data_store, items_store = store(INDEX), store(DATA), store(ITEMS)
        counts = [0] * vocab_size
        expected_clusters = [[] for _ in range(vocab_size)]
        for item in items:
            data_item_key = sha3_64(data_key + item["id"].encode())
            content_item_key = sha3_64(content_key + item["id"].encode())
            position = counts[item["cluster"]]
            counts[item["cluster"]] += 1
            expected_clusters[item["cluster"]].append(item["id"])

            label, mask = label_and_mask(index_key, index_name_key, item["cluster"], position)
            assert int.from_bytes(index_store[label], "little") == data_item_key ^ mask

            record = open_blob(data_key, data_store[data_item_key])
            metadata_length, id_length = struct.unpack_from("<II", record, 0)
            assert record[8:8 + id_length].decode() == item["id"]
            assert struct.unpack_from("<I", record, 8 + id_length)[0] == item["cluster"]
            payload_at = 12 + id_length
            assert record[payload_at:payload_at + payload_size].hex() == item["payload"]
            assert record[payload_at + payload_size:].decode() == item["metadata"]
            assert len(record) == payload_at + payload_size + metadata_length

            assert open_blob(content_key, items_store[content_item_key]).hex() == item["contents"]

        counter_map = open_blob(index_key, index_store[COUNTER_MAP_KEY])
        assert list(struct.unpack(f"<{vocab_size}I", counter_map)) == counts
        # Version 1 from the ingest, 2 from the write-back of the map the retrievals reloaded.
        assert int.from_bytes(index_store[COUNTER_MAP_VERSION_KEY], "little") == 2
        assert len(index_store) == len(items) + 2
        assert retrieved == expected_clusters
    finally:
        psql(connection, f"DROP TABLE IF EXISTS {keys_table}; DROP TABLE IF EXISTS {config_table};")
