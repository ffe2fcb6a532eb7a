"""Checks from outside what the encrypted index core stores in PostgreSQL: the core_index_tool
program creates an index and ingests items; this test reads the raw rows with psql and rebuilds
every key, token, label and sealed value with hashlib, hmac and the cryptography package."""

import json
import os
import random
import struct
import time

import pytest

from ombrix_testing import (hmac_sha3_256, label_and_mask, node, open_blob, postgres_connection, psql,
                            run_json, salt_and_seed, sha3_64, store_id, tool)

INDEX, CONFIG, ITEMS, DATA = 0, 1, 2, 3
COUNTER_MAP_KEY, COUNTER_MAP_VERSION_KEY, REMOVAL_EPOCH_KEY, INDEX_IDENTITY_KEY = 2**64 - 1, 42, 43, 44
WRITE_EPOCH_KEY = 47
DEPTH = 32
# What ends the sealed parameters, index configuration and counter map: the index's store id (the
# name key's first 8 bytes), then three bytes that name the value.
PARAMS_TAG, INDEX_CONFIG_TAG, MAP_TAG = b"\xa7oP", b"\xa7oC", b"\xa7oL"


@pytest.fixture(scope="module")
def connection():
    return postgres_connection()


def token_of(index_key, index_name_key, cluster, position):
    salt, seed = salt_and_seed(index_key, index_name_key, cluster)
    return label_and_mask(salt, node(position, seed, DEPTH))


def flatbuffer_fields(buffer):
    """The scalar fields (id -> uint64), the version string and the identity bytes (None when
    absent) of an IndexParams table."""
    table = struct.unpack_from("<I", buffer, 0)[0]
    vtable = table - struct.unpack_from("<i", buffer, table)[0]
    vtable_size = struct.unpack_from("<H", buffer, vtable)[0]
    offsets = [struct.unpack_from("<H", buffer, vtable + 4 + 2 * i)[0] for i in range((vtable_size - 4) // 2)]
    scalars = {i: struct.unpack_from("<Q", buffer, table + off)[0] for i, off in enumerate(offsets[:4]) if off}

    def vector(field):
        at = table + offsets[field]
        at += struct.unpack_from("<I", buffer, at)[0]
        return buffer[at + 4:at + 4 + struct.unpack_from("<I", buffer, at)[0]]

    identity = vector(5) if len(offsets) > 5 and offsets[5] else None
    return scalars, vector(4).decode(), identity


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
        retrieved = run_json(tool("core_index_tool"), request)["clusters"]

        index_name_key = hmac_sha3_256(index_key, name.encode())
        hashed = int.from_bytes(index_name_key[:8], "big")
        data_key = hmac_sha3_256(index_key, (name + ".data").encode())
        content_key = hmac_sha3_256(index_key, (name + ".content").encode())
        contents_version_key = hmac_sha3_256(index_key, (name + ".content.version").encode())

        def store(role):
            rows = psql(connection, f"SELECT key, encode(value, 'hex') FROM {keys_table} WHERE index_name = "
                                    f"{store_id(hashed, role)}")
            return {int(key): bytes.fromhex(value) for key, value in rows}

        config = {row[0]: bytes.fromhex(row[1]) for row in
                  psql(connection, f"SELECT index_name, encode(config, 'hex') FROM {config_table}")}
        # Both end in the bytes that bind them to the index, which a FlatBuffers reader never reaches.
        params = open_blob(index_key, config[name + ".oei"])
        assert params.endswith(index_name_key[:8] + PARAMS_TAG)
        scalars, version, identity = flatbuffer_fields(params)
        assert scalars == {0: DEPTH, 1: vocab_size, 2: payload_size, 3: 8}
        assert version == ""
        assert open_blob(index_key, config[name + ".ovs"]) == ovs + index_name_key[:8] + INDEX_CONFIG_TAG

        index_store, data_store, items_store = store(INDEX), store(DATA), store(ITEMS)
        counts = [0] * vocab_size
        expected_clusters = [[] for _ in range(vocab_size)]
        for item in items:
            data_item_key = sha3_64(data_key + item["id"].encode())
            position = counts[item["cluster"]]
            counts[item["cluster"]] += 1
            expected_clusters[item["cluster"]].append(item["id"])

            label, mask = token_of(index_key, index_name_key, item["cluster"], position)
            assert int.from_bytes(index_store[label], "little") == data_item_key ^ mask

            record = open_blob(data_key, data_store[data_item_key])
            metadata_field, id_field = struct.unpack_from("<II", record, 0)
            metadata_length, id_length = metadata_field & 0x7FFFFFFF, id_field & 0x7FFFFFFF
            # Both top bits: the record ends in a contents mark, and the contents lie under a key
            # of that mark.
            assert (metadata_field >> 31, id_field >> 31) == (1, 1)
            assert record[8:8 + id_length].decode() == item["id"]
            assert struct.unpack_from("<I", record, 8 + id_length)[0] == item["cluster"]
            payload_at = 12 + id_length
            assert record[payload_at:payload_at + payload_size].hex() == item["payload"]
            assert record[payload_at + payload_size:-8].decode() == item["metadata"]
            assert len(record) == payload_at + payload_size + metadata_length + 8

            # An item's contents are under a key of its record's mark and its id, sealed behind the mark.
            mark = record[-8:]
            assert mark not in (bytes(8), b"\xff" * 8)
            contents_item_key = sha3_64(contents_version_key + mark + item["id"].encode())
            assert open_blob(content_key, items_store[contents_item_key]) == mark + bytes.fromhex(item["contents"])

        # Per cluster its count, removed entries, changes, pending writes and their round, then the
        # pending writes' leases, then the version the map was stored as and the bytes that bind it.
        counter_map = open_blob(index_key, index_store[COUNTER_MAP_KEY])
        assert counter_map[28 * vocab_size:] == (2).to_bytes(8, "little") + index_name_key[:8] + MAP_TAG
        values = struct.unpack(f"<{5 * vocab_size}I", counter_map[:20 * vocab_size])
        leases = struct.unpack(f"<{vocab_size}Q", counter_map[20 * vocab_size:28 * vocab_size])
        assert list(values[:vocab_size]) == counts
        assert list(values[vocab_size:2 * vocab_size]) == [0] * vocab_size
        # The ingest began and ended its writes in every cluster it wrote to, leased for 15 s from
        # its begin; no count started again.
        assert list(values[2 * vocab_size:3 * vocab_size]) == [2 if count else 0 for count in counts]
        assert list(values[3 * vocab_size:]) == [0] * (2 * vocab_size)
        now_ms = time.time() * 1000
        assert all(now_ms - 120_000 < lease - 15_000 <= now_ms if count else lease == 0
                   for lease, count in zip(leases, counts))
        # Version 2 from the ingest's two map writes; nothing is written back when the core goes.
        assert int.from_bytes(index_store[COUNTER_MAP_VERSION_KEY], "little") == 2
        # The removal epoch the creation stored: random bytes, in plain.
        assert len(index_store[REMOVAL_EPOCH_KEY]) == 8
        # The identity drawn at creation: 16 random bytes, in plain and in the parameters.
        assert len(identity) == 16 and index_store[INDEX_IDENTITY_KEY] == identity
        # An ingest raises no write epoch (its writes are marked in the map).
        assert WRITE_EPOCH_KEY not in index_store
        assert len(index_store) == len(items) + 4
        assert retrieved == expected_clusters
    finally:
        psql(connection, f"DROP TABLE IF EXISTS {keys_table}; DROP TABLE IF EXISTS {config_table};")
