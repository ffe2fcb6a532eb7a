"""Several processes on one server: an index deleted or created anew by another process while this
one holds it, a Redis that requires a password, listing a location that holds no index, passwords
typed into the wrong field of a connection string, which no message may show, and another sealed
value of the index copied over its counter map."""

import os
import re
import subprocess
import sys
import time
import uuid

import numpy as np
import pytest

from ombrix_testing import core_module, hmac_sha3_256, require, server_locations, server_settings

core = core_module()

KEY = bytes(range(1, 33))
GONE = "The index was deleted, created anew or lost by its backend"


def in_another_process(kind, suffix, code):
    """Runs `code` with `client` (on the same locations) in a fresh interpreter."""
    connection = os.environ[{"postgres": "OMBRIX_TEST_POSTGRES", "redis": "OMBRIX_TEST_REDIS"}[kind]]
    program = (f"import ombrixdb_core as core\n"
               f"location = lambda role: core.DBConfig({kind!r}, f'py_{{role}}_{suffix}', {connection!r})\n"
               f"client = core.Client('api-key', location('index'), location('config'), location('items'))\n"
               + code)
    subprocess.run([sys.executable, "-c", program], check=True, timeout=120)


def vectors(count, seed):
    return np.random.default_rng(seed).random((count, 8), dtype=np.float32)


@pytest.mark.parametrize("cache", [None, 16])
@pytest.mark.parametrize("kind", ["postgres", "redis"])
def test_an_index_deleted_or_created_anew_elsewhere_fails_its_holder(kind, cache):
    connection, suffix = server_settings(kind)
    location = lambda role: core.DBConfig(kind, f"py_{role}_{suffix}", connection)
    client = core.Client("api-key", location("index"), location("config"), location("items"))
    client.create_index("held", KEY, core.IndexIVFFlat(8)).upsert([f"a{i}" for i in range(10)], vectors(10, 1))
    holder = client.load_index("held", KEY, max_cache_size=cache)
    assert len(holder.query(vectors(1, 2), top_k=3)[0]) == 3
    in_another_process(kind, suffix, "client.load_index('held', bytes(range(1, 33))).delete_index()\n")

    def expect_gone():
        for call, python_type in [(lambda: holder.get_num_vectors(), RuntimeError),
                                  (lambda: holder.query(vectors(1, 2), top_k=3), ValueError),
                                  (lambda: holder.get(["a1"]), RuntimeError),
                                  (lambda: holder.list_ids(), ValueError),
                                  (lambda: holder.upsert(["late"], vectors(1, 3)), ValueError),
                                  (lambda: holder.delete(["a2"]), RuntimeError)]:
            with pytest.raises(python_type) as raised:
                call()
            assert GONE in str(raised.value)  # an upsert prefixes "Error ingesting: "

    expect_gone()
    assert client.list_indexes() == []
    # Created anew with the same key by another process: the holder does not reach it either.
    in_another_process(kind, suffix, "client.create_index('held', bytes(range(1, 33)), core.IndexIVFFlat(8))\n")
    expect_gone()
    renewed = client.load_index("held", KEY)
    assert renewed.get_num_vectors() == 0 and renewed.get(["late", "a1"]) == []
    renewed.delete_index()


def test_redis_with_a_password_and_with_an_acl_user():
    for variable in ("OMBRIX_TEST_REDIS_AUTH", "OMBRIX_TEST_REDIS_AUTH_USER"):
        connection = os.environ.get(variable)
        require(connection, f"{variable} is not set")
        table = f"py_auth_{uuid.uuid4().hex[:12]}"
        location = core.DBConfig("redis", table, connection)
        client = core.Client("api-key", location, location, location)
        index = client.create_index("guarded", KEY, core.IndexIVFFlat(8))
        index.upsert(["x"], vectors(1, 4))
        assert client.list_indexes() == ["guarded"]
        assert client.load_index("guarded", KEY).get_num_vectors() == 1
        index.delete_index()
        assert client.list_indexes() == []


def test_listing_a_postgres_location_without_any_index_lists_nothing():
    location = server_locations("postgres")
    assert core.Client("api-key", location("index"), location("config"), location("items")).list_indexes() == []


def mistyped(kind):
    connection, _ = server_settings(kind)
    if kind == "redis":  # "host:...,port:...,db:0"
        return [connection + "password:hunter2pw", connection + ";password=hunter2pw",
                connection + " password:hunter2pw", connection.replace(",db:0", "password:hunter2pw,db:0")]
    with_port_typo = re.sub(r"port=(\d+)", r"port=\1password=hunter2pw", connection)
    fields = dict(pair.split("=", 1) for pair in connection.split())
    uri = f"postgresql://{fields['user']}@{fields['host']}:{fields['port']}/{fields['dbname']}?"
    # libpq quotes a hostaddr that is no address; the server echoes options as it reads them, its
    # backslashes dropped: the word, or the name and value of a setting.
    return [connection + " user=postgres;password=hunter2pw", connection + " connect_timeout=5password=hunter2pw",
            with_port_typo, connection + " options='-c password=hunter2pw'",
            connection + " hostaddr=hunter2pw", connection + " hostaddr=127.0.0.1,hunter2pw", uri + "hostaddr=hunter2pw",
            connection + r" options='hun\\ter2pw'", connection + r" options='-c work_mem=hunter2\\pw'",
            connection + r" options='-c hunter2\\pw=1'", uri + "options=-c%20work_mem%3Dhunter2%5Cpw",
            uri + "options=--hun%5Cter2pw%3D1"] + changed_by_the_server(connection)


def changed_by_the_server(connection):
    """Passwords in the wrong field that the server shows changed: a role or database name cut to
    its first 63 bytes (here inside a character), a setting's name with '_' for '-', and a malformed
    value inside a longer one."""
    long_token = "Lg!hunter2pw" + "Wq8Rt5Yu2Io" * 6
    return [connection + " user=" + long_token, connection + " dbname=" + long_token,
            connection + " dbname=hunter2pwx" + "\u00e9" * 30,
            connection + " options='-c Sec-ret-hunter2pw-Qv7!=1'", connection + " options=-csec-hunter2pw=1",
            connection + " dbname=x! sslmode=x!hunter2pw"]


@pytest.mark.parametrize("kind", ["postgres", "redis"])
def test_a_password_in_the_wrong_field_is_never_shown(kind, capfd, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    log = core.Logger.instance()
    log.configure("info", True, str(tmp_path / "client.log"))
    for connection in mistyped(kind):
        location = core.DBConfig(kind, f"py_secret_{uuid.uuid4().hex[:12]}", connection)
        client = core.Client("api-key", location, location, location)
        for call in (lambda: client.create_index("s", KEY, core.IndexIVFFlat(8), logger=log),
                     lambda: client.load_index("s", KEY, logger=log), lambda: client.list_indexes()):
            with pytest.raises((RuntimeError, ValueError)) as raised:
                call()
            assert "hunter2" not in str(raised.value), connection
    log.configure("error", False, "")
    captured = capfd.readouterr()
    assert "hunter2" not in captured.out + captured.err
    assert "hunter2" not in (tmp_path / "client.log").read_text()


def test_another_sealed_value_in_place_of_the_counter_map_is_refused_as_damaged():
    """An operator who copies the index's parameters or configuration over its counter map (all are
    sealed under the index key) gets every call refused as damaged at once, not a query that reads
    billions of counts."""
    import redis
    connection, suffix = server_settings("redis")
    fields = dict(pair.split(":", 1) for pair in connection.split(","))
    server = redis.Redis(host=fields["host"], port=int(fields["port"]), db=int(fields["db"]))
    location = core.DBConfig("redis", f"py_swapped_{suffix}", connection)
    client = core.Client("api-key", location, location, location)
    index = client.create_index("swapped", KEY, core.IndexIVFFlat(8))
    index.upsert([f"a{i}" for i in range(10)], vectors(10, 1))
    # The index store's map hash: its store id (the name key's first 8 bytes, role 0) in decimal.
    map_hash = str(int.from_bytes(hmac_sha3_256(KEY, b"swapped")[:8], "big"))
    map_field = str(2**64 - 1)
    assert server.hexists(map_hash, map_field)
    for item in [".oei", ".ovs"]:
        server.hset(map_hash, map_field, server.hget(f"py_swapped_{suffix}", "swapped" + item))
        started = time.monotonic()
        for call in [lambda: index.query(vectors(1, 2), top_k=3), lambda: index.get_num_vectors(),
                     lambda: client.load_index("swapped", KEY)]:
            with pytest.raises(Exception) as raised:
                call()
            assert "The stored counter map of this index holds" in str(raised.value), item
            assert "it was damaged outside this library." in str(raised.value), item
        assert time.monotonic() - started < 10, item
    # A map deleted in the backend (its version still there) is damage too, not a busy map.
    server.hdel(map_hash, map_field)
    started = time.monotonic()
    with pytest.raises(ValueError, match="The stored counter map of this index is missing although version"):
        index.upsert(["b"], vectors(1, 3))
    assert time.monotonic() - started < 10
    client.delete_index("swapped", KEY)  # its stores and its name, which the next run's tables would meet
