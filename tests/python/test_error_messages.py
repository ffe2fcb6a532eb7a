"""What a user reads when a location, a key or a filter is refused: each message names the field and
what is wrong with it, never its value (no password, port or key), and arrives as ValueError, the
type of a refused argument, from create_index, load_index, delete_index and list_indexes alike. Also: one "Error ingesting: " prefix, and no stray warning on standard error."""

import time

import numpy as np
import pytest

from ombrix_testing import core_module, memory_client, server_locations, server_settings

core = core_module()

KEY = bytes(range(1, 33))
SECRET = "hunter2pw"

CALLS = {
    "create": (lambda client: client.create_index("idx", KEY, core.IndexIVFFlat(4)), ValueError),
    "load": (lambda client: client.load_index("idx", KEY), ValueError),
    "delete": (lambda client: client.delete_index("idx", KEY), ValueError),
    "list": (lambda client: client.list_indexes(), ValueError),
}


def refusal(call, *locations):
    """The exception that `call` (a key of CALLS) raises on a client of `locations` (one for all
    three when only one is given), after checking its type."""
    action, python_type = CALLS[call]
    client = core.Client("api-key", *(locations * 3 if len(locations) == 1 else locations))
    with pytest.raises(Exception) as raised:
        action(client)
    assert type(raised.value) is python_type, raised.value
    return str(raised.value)


def redis_connection(**changes):
    """The test Redis server's connection string with a password, `changes` replacing values and
    `extra` appended as it is."""
    connection, _ = server_settings("redis")
    pairs = dict(pair.split(":", 1) for pair in connection.split(","))
    pairs["password"] = SECRET
    extra = changes.pop("extra", "")
    pairs.update(changes)
    return ",".join(f"{key}:{value}" for key, value in pairs.items()) + extra


PORT_NOT_A_NUMBER = "Invalid Redis port (not a number): 'port' must be a whole number from 1 to 65535"
PORT_OUT_OF_RANGE = "Invalid Redis port (out of range): 'port' must be from 1 to 65535"
TWICE = "Invalid Redis connection string: the key '{}' is given more than once"
UNKNOWN_KEY = ("Invalid Redis connection string: a key is not one of host, port, db, user, password, ssl, "
               "ca_cert, ca_path, cert, key, ssl_verify, connect_timeout, read_timeout (a value cannot hold ',')")
SSL_FLAG = "Invalid Redis connection string: 'ssl' must be true, 1, false or 0"
SSL_KEY_FORM = "Invalid Redis connection string: the key 'ssl' must be written in lower case, without blanks around it"


# (connection string changes, the message, texts of the connection string that must not show)
REDIS_CASES = [
    ({"port": "abc"}, PORT_NOT_A_NUMBER, ["abc"]),
    ({"port": ""}, PORT_NOT_A_NUMBER, []),
    ({"port": "65536"}, PORT_OUT_OF_RANGE, ["65536"]),
    ({"port": "99999999999"}, PORT_OUT_OF_RANGE, ["99999999999"]),
    ({"db": "99999999999"}, "Invalid Redis DB value (out of range): 'db' must fit an int", ["99999999999"]),
    # A password that holds ",ssl:false" must not turn TLS off without a word.
    ({"extra": ",ssl:false,ssl:true"}, TWICE.format("ssl"), []),
    ({"extra": ",password:0therpw"}, TWICE.format("password"), ["0therpw"]),
    # TLS and the password are never left off because a key or flag was spelt otherwise.
    ({"extra": ",pw_tail:x1,pw_tail:x2"}, UNKNOWN_KEY, ["pw_tail"]),
    ({"extra": ",pasword:0therpw"}, UNKNOWN_KEY + "; did you mean 'password'?", ["pasword", "0therpw"]),
    ({"extra": ",tls:true"}, UNKNOWN_KEY, ["tls"]),
    ({"ssl": "yes"}, SSL_FLAG, ["yes"]),
    ({"ssl": "2"}, SSL_FLAG, []),
    ({"extra": ",ssl:true "}, "Invalid Redis connection string: the value of 'ssl' has blanks around it", []),
    ({"extra": ", ssl:true"}, SSL_KEY_FORM, []),
    ({"extra": ",SSL:true"}, SSL_KEY_FORM, ["SSL"]),
]


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("changes,message,hidden", REDIS_CASES,
                         ids=[f"{next(iter(c))}={next(iter(c.values()))}" for c, _, _ in REDIS_CASES])
def test_malformed_redis_connection_strings(changes, message, hidden, call):
    location = core.DBConfig("redis", f"py_messages_{call}", redis_connection(**dict(changes)))
    text = refusal(call, location)
    assert text == message  # refused alike before anything connects
    assert SECRET not in text and not any(value in text for value in hidden)


@pytest.mark.parametrize("call", ["list", "create"])
@pytest.mark.parametrize("extra,seconds", [("", 5), (",connect_timeout:1", 1)])
def test_tls_to_a_redis_without_tls_says_what_to_change(call, extra, seconds):
    """A TLS client gets no TLS answer from a plain Redis port: the message says so, not
    "SSL_connect failed: (null)", and the call ends as a timeout, never after the connect timeout."""
    connection, _ = server_settings("redis")
    client = core.Client("api-key", *[core.DBConfig("redis", "py_messages", connection + ",ssl:true" + extra)] * 3)
    started = time.monotonic()
    with pytest.raises(core.BackendTimeoutError) as raised:
        CALLS[call][0](client)
    assert time.monotonic() - started < seconds + 2
    assert f"the server completed no TLS handshake within {seconds} s; if this port serves Redis without TLS, " \
           "leave out ssl:true" in str(raised.value)
    assert "(null)" not in str(raised.value)


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("kind,table,connection,message", [
    ("postgres", None, True, "table_name is not set in DBConfig."),
    ("postgres", "py_messages", False, "connection_string is not set in DBConfig."),
    ("redis", None, True, "table_name is not set in DBConfig."),
])
def test_a_location_without_a_field_it_needs(kind, table, connection, message, call):
    connection = server_settings(kind)[0] if connection else None
    text = refusal(call, core.DBConfig(kind, table, connection))
    assert text == message  # refused alike before anything connects


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("table", ["user", "select", "USER", "user.items"])
def test_postgres_table_names_that_are_reserved_words(table, call):
    connection, _ = server_settings("postgres")
    text = refusal(call, core.DBConfig("postgres", table, connection))
    assert "Invalid PostgreSQL table name: table_name is a word that PostgreSQL reserves" in text
    assert "syntax error" not in text


TEMPORARY_SCHEMA = ("Invalid PostgreSQL table name: table_name is in a temporary schema (pg_temp), whose tables "
                    "other connections cannot see and which is dropped with the connection")


@pytest.mark.parametrize("call", sorted(CALLS))
@pytest.mark.parametrize("kind,table,message", [
    # A temporary table is seen by its own connection only, and dropped with it.
    ("postgres", "pg_temp.py_messages", TEMPORARY_SCHEMA),
    ("postgres", "PG_TEMP_1.py_messages", TEMPORARY_SCHEMA),
    ("redis", "py_messages\x00evil", "Invalid Redis table name: table_name holds a NUL character"),
    ("redis", "", "Invalid Redis table name: table_name is empty"),
])
def test_table_names_that_cannot_keep_an_index(kind, table, message, call):
    text = refusal(call, core.DBConfig(kind, table, server_settings(kind)[0]))
    assert text == message  # refused alike before anything connects


def test_index_names_whose_keys_are_another_names_subkeys():
    """The name key of "<name>.data" is the data key of <name> under the same index key."""
    connection, suffix = server_settings("redis")
    client = core.Client("api-key", *[core.DBConfig("redis", f"py_subkeys_{suffix}", connection)] * 3)
    for ending in [".data", ".content", ".content.slot1", ".centroid_metadata"]:
        with pytest.raises(ValueError) as raised:
            client.create_index("docs" + ending, KEY, core.IndexIVFFlat(4))
        assert str(raised.value) == (f"Failed to create index: Index name cannot end in '{ending}': the index key "
                                     "derives the keys of other indexes from such names")
    assert client.list_indexes() == []


def test_the_postgres_config_location_needs_a_table_of_its_own():
    connection, suffix = server_settings("postgres")
    own_table = "the config location needs a PostgreSQL table of its own"
    shared = core.DBConfig("postgres", f"py_shared_{suffix}", connection)
    text = refusal("create", shared)
    assert own_table in text and "holds the entries of an index, data or items location" in text
    assert "host=" not in text and "bigint" not in text
    # The other way round: a config table named as the index location of another client.
    config = core.DBConfig("postgres", f"py_config_{suffix}", connection)
    items = core.DBConfig("postgres", f"py_items_{suffix}", connection)
    core.Client("api-key", items, config, items).create_index("first", KEY, core.IndexIVFFlat(4))
    text = refusal("create", config, core.DBConfig("postgres", f"py_other_{suffix}", connection), items)
    assert own_table in text and "holds the configuration items of a config location" in text
    # Index and items locations may share a table.
    client = core.Client("api-key", items, config, items)
    assert client.list_indexes() == ["first"] and client.load_index("first", KEY).get_num_vectors() == 0


@pytest.mark.parametrize("kind", ["postgres", "redis"])
def test_a_wrong_key_says_so_and_changes_nothing(kind):
    location = server_locations(kind)
    client = core.Client("api-key", location("index"), location("config"), location("items"))
    client.create_index("keyed", KEY, core.IndexIVFFlat(4)).upsert(["a"], np.ones((1, 4), np.float32))
    with pytest.raises(RuntimeError) as raised:
        client.load_index("keyed", bytes(range(2, 34)))
    assert str(raised.value).startswith("The index key does not open this index")
    assert client.list_indexes() == ["keyed"]
    assert list(client.load_index("keyed", KEY).get(["a"], include=["vector"])[0]["vector"]) == [1.0] * 4


@pytest.mark.parametrize("kind", ["postgres", "redis"])
def test_an_upsert_on_a_gone_index_has_one_prefix(kind):
    location = server_locations(kind)
    client = core.Client("api-key", location("index"), location("config"), location("items"))
    holder = client.create_index("gone", KEY, core.IndexIVFFlat(4))
    client.load_index("gone", KEY).delete_index()
    with pytest.raises(ValueError) as raised:
        holder.upsert(["a"], np.ones((1, 4), np.float32))
    assert str(raised.value).startswith("Error ingesting: The index was deleted, created anew or lost")
    assert str(raised.value).count("Error ingesting") == 1


@pytest.fixture
def warning_log(tmp_path):
    log = core.Logger.instance()
    path = tmp_path / "client.log"
    log.configure("warning", True, str(path))
    yield log, path
    log.configure("error", False, "")


@pytest.mark.parametrize("index_config", [core.IndexIVFFlat(4), core.IndexIVF(4)], ids=["ivfflat", "ivf"])
def test_in_without_an_array_is_refused_alike_before_and_after_training(index_config, capfd, warning_log):
    log, log_path = warning_log
    index = memory_client().create_index("filtered", KEY, index_config, logger=log)
    rows = np.random.default_rng(3).random((10000, 4), dtype=np.float32)
    index.upsert([{"id": f"v{i}", "vector": row.tolist(), "metadata": {"color": ["red", "blue"][i % 2]}}
                  for i, row in enumerate(rows)])
    query = rows[0]

    def refused():
        texts = []
        for in_without_array in ({"color": {"$in": "red"}}, {"$or": [{"color": {"$in": {"a": "red"}}}]}):
            with pytest.raises(ValueError) as raised:
                index.query(query, top_k=3, filters=in_without_array)
            texts.append(str(raised.value))
        return texts

    untrained = refused()
    index.train(n_lists=16)
    assert index.is_trained() and refused() == untrained == ["$in/$nin requires an array"] * 2
    assert index.query(query, top_k=1, filters={"color": {"$in": ["red"]}})[0]["id"] != ""

    # A field that no item holds: the warning, naming no field, goes to the log, not to standard error.
    capfd.readouterr()
    index.query(query, top_k=3, filters={"zz": {"$eq": 1}})
    assert "no stored summary" not in capfd.readouterr().err
    assert "[WARNING] A filtered metadata field has no stored summary" in log_path.read_text()
    assert "zz" not in log_path.read_text()
