"""Fail-closed handling of what an operator of the backend or a careless configuration can change:
sealed values of another index under the same key, flipped or re-versioned stored values, settings
that no store could open (NUL characters among them), and log lines that must hold no id, field
name, operand or secret whatever fails."""

import os
import uuid

import numpy as np
import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from ombrix_testing import core_module, hmac_sha3_256, open_blob, psql, server_settings, store_id

core = core_module()

KEY = bytes(range(1, 33))
MAP_KEY, VERSION_KEY = str(2**64 - 1), "42"
INDEX_ROLE, DATA_ROLE = 0, 3
DAMAGED = "it was damaged outside this library."


def vectors(count, dimension, seed):
    return np.random.default_rng(seed).random((count, dimension), dtype=np.float32)


def hashed_name(name):
    return int.from_bytes(hmac_sha3_256(KEY, name.encode())[:8], "big")


class Stored:
    """The raw stored values of the indexes of one fresh location on a test server."""

    def __init__(self, kind):
        self.kind = kind
        self.connection, self.suffix = server_settings(kind)
        self.location = lambda role: core.DBConfig(kind, f"py_{role}_{self.suffix}", self.connection)
        self.client = core.Client("api-key", self.location("index"), self.location("config"), self.location("items"))
        if kind == "redis":
            import redis
            fields = dict(pair.split(":", 1) for pair in self.connection.split(","))
            self.redis = redis.Redis(host=fields["host"], port=int(fields["port"]), db=int(fields["db"]))

    def config_item(self, item, value=None):
        table = f"py_config_{self.suffix}"
        if self.kind == "redis":
            if value is not None:
                self.redis.hset(table, item, value)
            return self.redis.hget(table, item)
        if value is not None:
            psql(self.connection, f"UPDATE {table} SET config = '\\x{value.hex()}' WHERE index_name = '{item}';")
        return bytes.fromhex(psql(self.connection, f"SELECT encode(config, 'hex') FROM {table} "
                                                   f"WHERE index_name = '{item}';")[0][0])

    def index_value(self, name, key, value=None):
        if self.kind == "redis":
            store = str(hashed_name(name))
            if value is not None:
                self.redis.hset(store, key, value)
            return self.redis.hget(store, key)
        table, store = f"py_index_{self.suffix}", store_id(hashed_name(name), INDEX_ROLE)
        if value is not None:
            psql(self.connection, f"UPDATE {table} SET value = '\\x{value.hex()}' "
                                  f"WHERE key = '{key}' AND index_name = {store};")
        return bytes.fromhex(psql(self.connection, f"SELECT encode(value, 'hex') FROM {table} "
                                                   f"WHERE key = '{key}' AND index_name = {store};")[0][0])

    def map_version(self, name, version):
        """Puts a map version into the backend: a number as PushMap writes it, a text as it is."""
        if self.kind == "redis":
            self.redis.hset(str(hashed_name(name)), VERSION_KEY, str(version))
        else:
            raw = version.to_bytes(8, "little") if isinstance(version, int) else version.encode()
            self.index_value(name, VERSION_KEY, raw)


def flipped(value):
    return value[:-1] + bytes([value[-1] ^ 1])


@pytest.fixture(params=["postgres", "redis"])
def stored(request):
    return Stored(request.param)


def expect_damaged(call, what, why):
    with pytest.raises((RuntimeError, ValueError)) as raised:
        call()
    text = str(raised.value)
    assert f"The stored {what} of this index {why}: {DAMAGED}" in text, text


def test_values_of_another_index_under_the_same_key_are_refused_as_damaged(stored):
    source = stored.client.create_index("source", KEY, core.IndexIVFFlat(16))
    source.upsert(["s"], vectors(1, 16, 1))
    victim = stored.client.create_index("victim", KEY, core.IndexIVFFlat(8))
    victim.upsert([f"v{i}" for i in range(30)], vectors(30, 8, 2))

    own_map = stored.index_value("victim", MAP_KEY)
    stored.index_value("victim", MAP_KEY, stored.index_value("source", MAP_KEY))
    for call in (victim.get_num_vectors, lambda: victim.query(vectors(1, 8, 3), top_k=30),
                 lambda: stored.client.load_index("victim", KEY)):
        expect_damaged(call, "counter map", "came from another index")
    stored.index_value("victim", MAP_KEY, own_map)

    for item, what in ((".ovs", "index configuration"), (".oei", "parameters")):
        own = stored.config_item("victim" + item)
        stored.config_item("victim" + item, stored.config_item("source" + item))
        expect_damaged(lambda: stored.client.load_index("victim", KEY), what, "came from another index")
        stored.config_item("victim" + item, own)
    assert len(stored.client.load_index("victim", KEY).query(vectors(1, 8, 3), top_k=30)) == 30
    source.delete_index()
    victim.delete_index()


def test_flipped_or_re_versioned_values_are_named_damaged_at_once(stored):
    index = stored.client.create_index("flipped", KEY, core.IndexIVFFlat(8))
    index.upsert(["a", "b"], vectors(2, 8, 1))
    own_map = stored.index_value("flipped", MAP_KEY)
    stored.index_value("flipped", MAP_KEY, flipped(own_map))
    # Not retried as contention: the first attempt names the damage.
    for call in (index.get_num_vectors, lambda: index.upsert(["c"], vectors(1, 8, 2))):
        expect_damaged(call, "counter map", "does not open under the index key")
    stored.index_value("flipped", MAP_KEY, own_map)
    own_version = stored.index_value("flipped", VERSION_KEY)
    # None PushMap writes ("01" is a stored version 1 in another form); another than the map was stored as.
    for version in ("x", "01", 1000):
        stored.map_version("flipped", version)
        for call in (index.get_num_vectors, lambda: index.upsert(["c"], vectors(1, 8, 2))):
            expect_damaged(call, "counter map", "carries a version the map does not hold")
    stored.index_value("flipped", VERSION_KEY, own_version)

    own_config = stored.config_item("flipped.ovs")
    stored.config_item("flipped.ovs", flipped(own_config))
    expect_damaged(lambda: stored.client.load_index("flipped", KEY), "index configuration",
                   "does not open under the index key")
    stored.config_item("flipped.ovs", own_config)
    stored.client.load_index("flipped", KEY).delete_index()


def sealed(plain):
    nonce = os.urandom(12)
    return nonce + AESGCM(KEY).encrypt(nonce, plain, None)


def test_values_written_before_they_were_bound_still_open(stored):
    """Parameters and configuration with the earlier three-byte tag, and a map of bare counts."""
    index = stored.client.create_index("earlier", KEY, core.IndexIVFFlat(8))
    index.upsert([f"e{i}" for i in range(5)], vectors(5, 8, 1))
    store_id_bytes = hmac_sha3_256(KEY, b"earlier")[:8]
    for item, bound_tag, earlier_tag in ((".oei", b"\xa7oP", b"\xa7op"), (".ovs", b"\xa7oC", b"\xa7oc")):
        plain = open_blob(KEY, stored.config_item("earlier" + item))
        assert plain[-11:] == store_id_bytes + bound_tag
        stored.config_item("earlier" + item, sealed(plain[:-11] + earlier_tag))
    stored_map = open_blob(KEY, stored.index_value("earlier", MAP_KEY))
    assert stored_map[-11:] == store_id_bytes + b"\xa7oL"
    # Counts, removed counts, change marks, pending writes and their rounds (4 bytes each), the
    # pending writes' leases (8 bytes), then the version, store id and tag.
    marks = stored_map[:-19]
    counts = marks[:len(marks) // 7]
    without_leases = marks[:len(marks) // 7 * 4]
    # Marks without rounds and leases; counts bound with their version; bare counts.
    for earlier in (without_leases + stored_map[-19:-3] + b"\xa7oK", counts + stored_map[-19:-3] + b"\xa7oM", counts):
        stored.index_value("earlier", MAP_KEY, sealed(earlier))
        loaded = stored.client.load_index("earlier", KEY)
        assert loaded.get_num_vectors() == 5 and len(loaded.query(vectors(1, 8, 2), top_k=5)) == 5
    loaded.upsert(["late"], vectors(1, 8, 3))  # stores the map anew, bound, with its marks
    assert open_blob(KEY, stored.index_value("earlier", MAP_KEY)).endswith(store_id_bytes + b"\xa7oL")
    loaded.delete_index()


def location_cases():
    """(kind, table, connection, part of the refusal) of settings that no store could open."""
    postgres, _ = server_settings("postgres")
    redis, _ = server_settings("redis")
    uri = "postgresql://postgres@{}:{}/postgres".format(*[dict(p.split("=") for p in postgres.split())[k]
                                                        for k in ("host", "port")])
    pg_nul = "Invalid PostgreSQL connection string: it holds a NUL character"
    redis_nul = "Invalid Redis connection string: it holds a NUL character"
    return [
        ("postgres", "py_t", postgres + "\0 sslmode=require", pg_nul),
        ("postgres", "py_t", uri + "\0?sslmode=require", pg_nul),
        ("postgres", "py_t\0x", postgres, "Invalid PostgreSQL table name"),
        ("postgres", "py_t", "postgresql://u:p@w@127.0.0.1/db", "the connection string cannot be read"),
        ("redis", "py_t", redis.replace("host:127.0.0.1", "host:127.0.0.1\0x"), redis_nul),
        ("redis", "py_t", redis + ",ssl:true\0", redis_nul),
        ("redis", "py_t\0x", redis, "table_name holds a NUL character"),
        ("redis", "py_t", redis.replace("db:0", "db:-1"), "Invalid Redis DB value (negative)"),
        ("redis", "py_t", redis.replace("db:0", "db:x"), "Invalid Redis DB value (not a number)"),
        ("redis", "py_t", redis.replace("host:127.0.0.1", "host:"), "'host' is empty"),
        ("redis", "py_t", redis.split(",port:")[0] + ",port:0,db:0", "port"),
        ("redis", "py_t", redis.split(",port:")[0] + ",port:70000,db:0", "port"),
    ]


def test_settings_no_store_could_open_are_refused_alike_before_anything_connects():
    for kind, table, connection, refusal in location_cases():
        location = core.DBConfig(kind, table, connection)
        client = core.Client("api-key", location, location, location)
        for call in (lambda: client.create_index("s", KEY, core.IndexIVFFlat(8)),
                     lambda: client.load_index("s", KEY), lambda: client.delete_index("s", KEY),
                     client.list_indexes):
            with pytest.raises(ValueError) as raised:
                call()
            assert refusal in str(raised.value), (repr(connection), repr(table), str(raised.value))


def test_log_lines_hold_no_id_field_operand_or_secret(tmp_path, capfd):
    stored = Stored("postgres")
    log = core.Logger.instance()
    log.configure("info", True, str(tmp_path / "log"))
    secrets = ["idzq", "fieldzq", "operandzq", "hunter2zq", "evilhostzq"]
    try:
        index = stored.client.create_index("logged", KEY, core.IndexIVFFlat(8), logger=log)
        index.upsert([{"id": f"idzq-{i}", "vector": vector, "metadata": {"fieldzq": f"value{i}"}}
                      for i, vector in enumerate(vectors(2, 8, 1))])
        data_store = store_id(hashed_name("logged"), DATA_ROLE)
        psql(stored.connection, f"UPDATE py_index_{stored.suffix} SET value = value || '\\x00'::bytea "
                                f"WHERE index_name = {data_store};")
        with pytest.raises(RuntimeError, match="idzq"):  # the caller is told which item
            index.get(["idzq-0"])
        index.list_ids()
        index.query(vectors(1, 8, 2), top_k=2)
        with pytest.raises(ValueError):
            index.upsert([{"id": "idzq-3", "vector": vectors(1, 8, 3)[0], "metadata": {"fieldzq": 2**70}}])
        with pytest.raises(ValueError):
            index.query(vectors(1, 8, 2), top_k=2, filters={"fieldzq": {"$regex": "operandzq(("}})
        with pytest.raises(ValueError):
            index.query(vectors(1, 8, 2), top_k=2, filters={"fieldzq": {"$bogus": "operandzq"}})
        index.delete_index()
        redis, _ = server_settings("redis")
        mistyped = [f"{stored.connection} {field}=hunter2zq"
                    for field in ("sslmode", "target_session_attrs", "gssencmode", "channel_binding")]
        for kind, connection in (("redis", redis + ",password:hunter2zq,host:evilhostzq"),
                                 ("postgres", stored.connection + " password=hunter2zq\0 host=evilhostzq"),
                                 *(("postgres", text) for text in mistyped)):
            location = core.DBConfig(kind, f"py_logged_{uuid.uuid4().hex[:8]}", connection)
            client = core.Client("api-key", location, location, location)
            with pytest.raises(ValueError):
                client.create_index("s", KEY, core.IndexIVFFlat(8), logger=log)
            with pytest.raises(ValueError):
                client.list_indexes()
    finally:
        log.configure("error", False, "")
    captured = capfd.readouterr()
    text = (tmp_path / "log").read_text() + captured.out + captured.err
    assert "Exception in Get: " in text  # the guard's line is still written
    leaks = [line for line in text.splitlines() if any(secret in line for secret in secrets)]
    assert leaks == []


def test_refused_settings_and_names_are_refused_by_every_call():
    memory = core.DBConfig("memory")
    for api_key in ("key\0tail", "key\r\nX-Injected: 1", "key\n"):
        with pytest.raises(ValueError, match="API key cannot contain a CR, LF or NUL character"):
            core.Client(api_key, memory, memory, memory)
    for kind in ("postgres", "redis"):
        connection, suffix = server_settings(kind)
        valid = lambda role: core.DBConfig(kind, f"py_{role}_{suffix}", connection)
        nul = core.DBConfig(kind, f"py_nul_{suffix}\0x", connection)
        for locations in ((nul, valid("config"), valid("items")), (valid("index"), valid("config"), nul)):
            client = core.Client("api-key", *locations)
            with pytest.raises(ValueError, match="NUL|Invalid PostgreSQL table name"):
                client.list_indexes()
        client = core.Client("api-key", valid("index"), valid("config"), valid("items"))
        for call in (lambda: client.create_index("lone\ud800", KEY, core.IndexIVFFlat(8)),
                     lambda: client.load_index("lone\udfff", KEY), lambda: client.delete_index("\ud800", KEY)):
            with pytest.raises(ValueError, match="The index name holds a lone surrogate"):
                call()


def test_foreign_fields_of_the_redis_config_hash_are_passed_over_with_a_warning(tmp_path):
    stored = Stored("redis")
    name = f"kept_{stored.suffix}"
    stored.client.create_index(name, KEY, core.IndexIVFFlat(8))
    table = f"py_config_{stored.suffix}"
    for foreign in (b"\xff\xfesecretzq.ovs", b"secretzq\xc3.ovs", b"secret\0zq.ovs", "über.txt".encode()):
        stored.redis.hset(table, foreign, b"x")
    log = core.Logger.instance()
    log.configure("warning", True, str(tmp_path / "log"))
    try:
        assert stored.client.list_indexes() == [name]
    finally:
        log.configure("error", False, "")
    text = (tmp_path / "log").read_text()
    assert "3 field(s) that name no index" in text and "secret" not in text and "zq" not in text
    stored.client.delete_index(name, KEY)
