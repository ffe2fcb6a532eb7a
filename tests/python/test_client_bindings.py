"""The Python Client and EncryptedIndex over real backends: creating, loading, listing and deleting
indexes in memory, PostgreSQL and Redis, the index-key and argument conversion of create_index and
load_index, how their failures reach Python, the index accessors before and after delete_index,
calls from several threads, and that failures leave no object or thread behind."""

import gc
import os
import threading
import uuid

import numpy as np
import pytest

from ombrix_testing import core_module, locations_of, memory_client, psql, server_locations, server_settings

core = core_module()

KEY = bytes(range(1, 33))
NOT_CONNECTED = ("Not connected to any index: the index was deleted or never opened. Use Client.create_index() or "
                 "Client.load_index() to open one.")


@pytest.fixture(params=["postgres", "redis"])
def server_client(request):
    location = server_locations(request.param)
    make_client = lambda: core.Client("api-key", location("index"), location("config"), location("items"))
    yield request.param, make_client
    # On Redis a name and key name the same stores whatever the tables: an index left here would
    # keep the next test's fresh tables from creating that name.
    client = make_client()
    for name in client.list_indexes():
        client.delete_index(name, KEY)


def config_of(index):
    return (index.index_name(), index.index_type(), index.index_config(), index.n_lists, index.dimension,
            index.metric, index.is_trained())


# --- Creating, loading, listing and deleting ---

def test_create_list_load_and_delete_on_a_server(server_client):
    kind, make_client = server_client
    client = make_client()
    created = client.create_index("alpha", KEY, core.IndexIVFPQ(16, 4, 8), metric="cosine")
    client.create_index("beta", list(KEY))
    assert sorted(client.list_indexes()) == ["alpha", "beta"]

    loaded = make_client().load_index("alpha", np.frombuffer(KEY, dtype=np.uint8), max_cache_size=None)
    assert config_of(loaded) == config_of(created) == (
        "alpha", "ivfpq", {"dimension": 16, "metric": "cosine", "index_type": "ivfpq", "n_lists": 1, "pq_dim": 4,
                           "pq_bits": 8}, 1, 16, "cosine", False)
    assert list(loaded.index_config()) == ["dimension", "metric", "index_type", "n_lists", "pq_dim", "pq_bits"]

    created.delete_index()
    assert client.list_indexes() == ["beta"]


@pytest.mark.parametrize("call,python_type,message", [
    (lambda client: client.create_index("alpha", KEY), ValueError, "Failed to create index: Index name alpha already exists"),
    (lambda client: client.load_index("missing", KEY), RuntimeError, "Index name 'missing' does not exist in"),
    (lambda client: client.load_index("alpha", bytes(range(2, 34))), RuntimeError, "The index key does not open this index"),
    (lambda client: client.load_index("", KEY), ValueError, "Index name cannot be an empty string."),
])
def test_server_failures_of_create_and_load(server_client, call, python_type, message):
    _, make_client = server_client
    client = make_client()
    client.create_index("alpha", KEY)
    with pytest.raises(python_type) as raised:
        call(client)
    assert type(raised.value) is python_type and str(raised.value).startswith(message)


@pytest.mark.parametrize("kind", ["postgres", "redis"])
def test_listing_a_server_that_cannot_be_reached_is_a_value_error(kind):
    connection = {"postgres": "host=127.0.0.1 port=1 connect_timeout=2", "redis": "host:127.0.0.1,port:1,db:0"}[kind]
    location = core.DBConfig(kind, "py_unreachable", connection)
    with pytest.raises(ValueError):
        core.Client("api-key", location, location, location).list_indexes()


def test_memory_client_neither_lists_nor_loads():
    client = memory_client()
    with pytest.raises(ValueError, match="^Listing indexes is only supported for Postgres and Redis locations.$"):
        client.list_indexes()
    with pytest.raises(ValueError, match="^Memory location is not supported for loading an existing index.$"):
        client.load_index("alpha", KEY)


# --- Client settings ---

@pytest.mark.parametrize("settings,threads,gpu", [
    ({}, 0, core.GPUConfig()),
    ({"cpu_threads": None, "gpu_config": None}, 0, core.GPUConfig()),
    ({"cpu_threads": 3, "gpu_config": core.GPUConfig(upsert=True)}, 3, core.GPUConfig(True)),
    ({"cpu_threads": -2, "gpu_config": core.GPUConfig(train=True)}, -2, core.GPUConfig(False, True)),
])
def test_client_settings(settings, threads, gpu):
    client = memory_client(**settings)
    assert client.get_cpu_threads() == threads
    assert client.is_gpu_enabled() is (gpu != core.GPUConfig())
    first, second = client.get_gpu_config(), client.get_gpu_config()
    assert first == second == gpu and first is not second


def test_client_needs_all_three_locations():
    memory = core.DBConfig("memory")
    with pytest.raises(TypeError):
        core.Client("api-key", memory, memory)


@pytest.mark.parametrize("working_dir", ["/srv/ombrix", ""])
def test_clients_made_after_set_working_dir_work_with_either_constructor(working_dir):
    core.set_working_dir(working_dir)
    try:
        assert memory_client().create_index("alpha", KEY).index_name() == "alpha"
    finally:
        core.set_working_dir("")


# --- create_index arguments ---

@pytest.mark.parametrize("arguments,expected", [
    ({}, ("ivfflat", 0, "euclidean", 0, 0)),
    ({"index_config": core.IndexIVF(12)}, ("ivf", 12, "euclidean", 0, 0)),
    ({"index_config": core.IndexIVFPQ(pq_dim=4, pq_bits=8), "metric": "squared_euclidean"}, ("ivfpq", 0, "squared_euclidean", 4, 8)),
    ({"metric": "cosine", "max_cache_size": None}, ("ivfflat", 0, "cosine", 0, 0)),
    ({"index_config": core.IndexIVFFlat(5), "embedding_model": "", "max_cache_size": 64}, ("ivfflat", 5, "euclidean", 0, 0)),
    ({"logger": core.Logger.instance()}, ("ivfflat", 0, "euclidean", 0, 0)),
])
def test_create_index_configuration(arguments, expected):
    index = memory_client().create_index("alpha", KEY, **arguments)
    config = index.index_config()
    assert (index.index_type(), index.dimension, index.metric, config["pq_dim"], config["pq_bits"]) == expected
    assert index.n_lists == 1


class RaisingLength:
    def __getitem__(self, position):
        return 1

    def __len__(self):
        raise ZeroDivisionError("length of the key")


class KeyBytes(bytes):
    pass


ACCEPTED_KEYS = [KEY, KeyBytes(KEY), list(KEY), tuple(KEY), bytearray(KEY), np.frombuffer(KEY, dtype=np.uint8),
                 [np.int64(b) for b in KEY], [True] + [0] * 31]


@pytest.mark.parametrize("key", ACCEPTED_KEYS, ids=lambda key: type(key).__name__)
def test_index_keys_accepted(key):
    assert memory_client().create_index("alpha", key).index_name() == "alpha"


BAD_KEYS = [
    (KEY[:31], "index_key must be exactly 32 bytes"),
    (KEY + b"!", "index_key must be exactly 32 bytes"),
    (list(KEY[:31]), "index_key must be exactly 32 elements"),
    (tuple(KEY[:31]), "index_key must be exactly 32 elements"),
    (bytearray(KEY + b"!"), "index_key must be exactly 32 elements"),
    (3, "index_key must be bytes, list, tuple, or array-like object with 32 elements"),
    (None, "index_key must be bytes, list, tuple, or array-like object with 32 elements"),
    ("k" * 32, "index_key must be 32 bytes (bytes or bytearray), got str."),
    ("k" * 5, "index_key must be 32 bytes (bytes or bytearray), got str."),
]


@pytest.mark.parametrize("key,message", BAD_KEYS, ids=[message[10:30] + type(key).__name__ for key, message in BAD_KEYS])
def test_index_keys_refused_as_value_errors_by_create_and_load(key, message):
    client = memory_client()
    for call in (lambda: client.create_index("alpha", key), lambda: client.load_index("alpha", key)):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == message


@pytest.mark.parametrize("key,found", [
    ([256] + [1] * 31, "an integer out of that range"), ([1] * 31 + [-1], "an integer out of that range"),
    ([1.0] * 32, "a float"), ([1] * 5 + ["1"] + [1] * 26, "a str"),
])
def test_key_elements_that_are_not_bytes_are_named_with_their_position(key, found):
    client = memory_client()
    position = next(i for i, element in enumerate(key) if not (type(element) is int and 0 <= element <= 255))
    for call, python_type in ((lambda: client.create_index("alpha", key), ValueError),
                              (lambda: client.load_index("alpha", key), RuntimeError)):
        with pytest.raises(python_type) as raised:
            call()
        assert type(raised.value) is python_type
        assert str(raised.value) == f"index_key element {position} must be an integer from 0 to 255, not {found}."


SECRET_KEY = b"secret-index-key-of-32-bytes-!!!"


@pytest.mark.parametrize("call", [
    lambda: core.Client("secret-api-key", core.DBConfig("memory"), core.DBConfig("memory"), core.DBConfig("memory"),
                        cpu_threads="4"),
    lambda: memory_client().create_index("alpha", SECRET_KEY, max_cache_size=True),
    lambda: memory_client().create_index("alpha", index_key=SECRET_KEY, index_config="ivf"),
    lambda: memory_client().load_index(b"\xff" * 3, SECRET_KEY, logger=None, max_cache_size=1.5),
    lambda: core.DBConfig("postgres", 5, "host=127.0.0.1 password=secret"),
])
def test_argument_failures_of_calls_that_take_a_secret_do_not_repeat_it(call):
    with pytest.raises(TypeError) as raised:
        call()
    text = str(raised.value)
    assert "incompatible" in text and "The following argument types are supported" in text
    assert "secret" not in text and "Invoked with" not in text
    assert raised.value.__context__ is None and raised.value.__cause__ is None


def test_python_errors_of_the_key_object_arrive_unchanged():
    with pytest.raises(ZeroDivisionError, match="length of the key"):
        memory_client().create_index("alpha", RaisingLength())


@pytest.mark.parametrize("call,python_type,message", [
    (lambda c: c.create_index("alpha", KEY, metric="Cosine"), ValueError, "Invalid distance metric: Cosine"),
    (lambda c: c.create_index("alpha", KEY[:3], metric="Cosine"), ValueError, "index_key must be exactly 32 bytes"),
    (lambda c: c.create_index("a" * 256, KEY), ValueError, "Index name cannot be longer than 255 bytes (as UTF-8)."),
    (lambda c: c.create_index("\u00e9" * 128, KEY), ValueError, "Index name cannot be longer than 255 bytes (as UTF-8)."),
    (lambda c: c.create_index("", bytes(32)), ValueError, "Index name cannot be an empty string."),
    (lambda c: c.create_index("alpha", bytes(32)), ValueError,
     "Index key cannot be all zero bytes: use 32 random bytes, such as os.urandom(32)."),
    (lambda c: c.create_index("alpha", KEY, logger="log"), ValueError,
     "logger must be a Logger (Logger.instance()) or None, got str."),
    (lambda c: c.load_index("alpha", KEY, logger=1), RuntimeError,
     "logger must be a Logger (Logger.instance()) or None, got int."),
])
def test_argument_failures_of_create_and_load(call, python_type, message):
    with pytest.raises(python_type) as raised:
        call(memory_client())
    assert type(raised.value) is python_type and str(raised.value).startswith(message)


def test_a_stored_name_that_is_not_utf8_fails_only_its_conversion():
    index = memory_client().create_index(b"\xff\xfe", KEY)
    with pytest.raises(UnicodeDecodeError):
        index.index_name()
    assert index.index_type() == "ivfflat"


def test_a_name_of_255_bytes_is_accepted():
    assert memory_client().create_index("a" * 255, KEY).index_name() == "a" * 255


# --- Names the backends cannot hold ---

NUL_IN_NAME = "Index name cannot contain a NUL character."
TOO_LONG_FOR_POSTGRES = ("Index name cannot be longer than 251 characters in PostgreSQL: its configuration items add 4 "
                         "characters to it in a column of 255.")
NOT_UTF8_FOR_POSTGRES = "Index name must be UTF-8 text to be stored in PostgreSQL."


def client_with_state(kind):
    """(client, state): a Client on fresh tables of `kind`, and a function giving what the server holds."""
    if kind == "memory":
        return memory_client(), lambda: None
    connection, suffix = server_settings(kind)
    location = locations_of(kind, connection, suffix)
    client = core.Client("api-key", location("index"), location("config"), location("items"))
    if kind == "postgres":
        def state():
            return [psql(connection, f"SELECT count(*) FROM py_{role}_{suffix}") for role in ("index", "config")]
        return client, state
    import redis
    fields = dict(pair.split(":", 1) for pair in connection.split(","))
    server = redis.Redis(host=fields["host"], port=int(fields["port"]), db=int(fields["db"]))
    return client, lambda: (server.dbsize(), sorted(server.hkeys(f"py_config_{suffix}")))


@pytest.mark.parametrize("pattern", ["a\x00b", "\x00", "{victim}.ovs\x00x", "{victim}.oei\x00", "{victim}\x00"])
@pytest.mark.parametrize("kind", ["memory", "postgres", "redis"])
def test_names_holding_a_nul_are_refused_before_anything_is_stored(kind, pattern):
    client, state = client_with_state(kind)
    # Redis keeps the stores of one name and key in the same keys whatever the config table.
    victim = f"victim_{uuid.uuid4().hex[:8]}"
    name = pattern.format(victim=victim)
    client.create_index(victim, KEY, core.IndexIVFFlat(4)).upsert(["v"], np.ones((1, 4), dtype=np.float32))
    before = state()
    calls = [lambda: client.create_index(name, KEY, core.IndexIVFFlat(4))]
    if kind != "memory":
        calls.append(lambda: client.load_index(name, KEY))
    for call in calls:
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == NUL_IN_NAME
    assert state() == before
    if kind != "memory":
        assert client.list_indexes() == [victim]
        assert client.load_index(victim, KEY).get_num_vectors() == 1


@pytest.mark.parametrize("kind,name,refusal", [
    ("postgres", "n" * 251, None),
    ("postgres", "\u754c" * 84, None),  # 84 characters in 252 bytes: the column counts characters
    ("postgres", "n" * 252, TOO_LONG_FOR_POSTGRES),
    ("postgres", "n" * 255, TOO_LONG_FOR_POSTGRES),
    ("postgres", "n" * 249 + "\xe9" * 3, TOO_LONG_FOR_POSTGRES),  # 252 characters in 255 bytes
    ("postgres", b"caf\xe9", NOT_UTF8_FOR_POSTGRES),
    ("redis", uuid.uuid4().hex + "n" * 223, None),
], ids=["251", "84-wide", "252", "255", "252-accented", "latin-1", "redis-255"])
def test_names_whose_config_items_do_not_fit_are_refused_before_anything_is_stored(kind, name, refusal):
    client, state = client_with_state(kind)
    other = f"other_{uuid.uuid4().hex[:8]}"  # on Redis, a name and key name the same stores in every table
    client.create_index(other, KEY)
    before = state()
    if refusal is None:
        client.create_index(name, KEY, core.IndexIVFFlat(4)).upsert(["v"], np.ones((1, 4), dtype=np.float32))
        assert sorted(client.list_indexes()) == sorted([other, name])
        assert client.load_index(name, KEY).get_num_vectors() == 1
        return
    for call in (lambda: client.create_index(name, KEY, core.IndexIVFFlat(4)), lambda: client.load_index(name, KEY)):
        with pytest.raises(ValueError) as raised:
            call()
        assert str(raised.value) == refusal
    assert state() == before and client.list_indexes() == [other]


# --- The index object after delete_index ---

CONFIGURATION_ACCESSORS = [lambda i: i.index_type(), lambda i: i.index_config(), lambda i: i.n_lists,
                           lambda i: i.dimension, lambda i: i.metric, lambda i: i.get_num_vectors(),
                           lambda i: i.delete(["a"]), lambda i: i.delete_index()]


def test_deleted_index_keeps_its_name_and_flag_and_refuses_everything_else():
    index = memory_client().create_index("alpha", KEY)
    assert index.delete_index() is None
    assert index.index_name() == "" and index.is_trained() is False
    for accessor in CONFIGURATION_ACCESSORS + [lambda i: i.list_ids()]:
        with pytest.raises(ValueError) as raised:
            accessor(index)
        assert type(raised.value) is ValueError and str(raised.value) == NOT_CONNECTED


@pytest.mark.parametrize("ids", [["a", "b"], ("a",), {"a", "b"}, frozenset(["a"]), (name for name in "ab"),
                                 {"a": 1}.keys(), {1: "a"}.values(), map(str, [1, 2]), [b"a"], []],
                         ids=lambda ids: type(ids).__name__)
def test_delete_takes_any_collection_of_texts(ids):
    assert memory_client().create_index("alpha", KEY).delete(ids) is None


@pytest.mark.parametrize("ids", ["ab", b"ab", [1], None, zip(["a"])], ids=lambda ids: type(ids).__name__)
def test_delete_refuses_a_text_itself_and_other_elements(ids):
    with pytest.raises(TypeError):
        memory_client().create_index("alpha", KEY).delete(ids)


def test_empty_index_has_no_vectors_and_no_ids():
    index = memory_client().create_index("alpha", KEY)
    assert index.get_num_vectors() == 0 and index.list_ids() == []


def test_an_index_outlives_its_client():
    client = memory_client()
    index = client.create_index("alpha", KEY, core.IndexIVFFlat(8))
    del client
    gc.collect()
    assert index.dimension == 8 and index.get_num_vectors() == 0


def test_calls_on_one_index_from_many_threads_with_a_deletion_among_them(server_client):
    _, make_client = server_client
    index = make_client().create_index("alpha", KEY, core.IndexIVFFlat(8))
    outcomes, barrier = [], threading.Barrier(8)
    readers = [lambda: index.index_config()["dimension"], lambda: index.dimension, lambda: index.get_num_vectors(),
               lambda: len(index.list_ids()), lambda: index.index_type()]

    def work(worker):
        barrier.wait()
        for round_number in range(40):
            if worker == 0 and round_number == 20:
                index.delete_index()
                continue
            try:
                outcomes.append(readers[(worker + round_number) % len(readers)]())
            except (RuntimeError, ValueError) as error:
                assert str(error) == NOT_CONNECTED
                outcomes.append("not connected")

    threads = [threading.Thread(target=work, args=(worker,)) for worker in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert len(outcomes) == 8 * 40 - 1
    assert set(outcomes) <= {8, 0, "ivfflat", "not connected"} and "not connected" in outcomes
    assert index.index_name() == ""


# --- Failures leave nothing behind ---

def native_thread_count():
    return len(os.listdir("/proc/self/task"))


def test_failed_constructions_and_operations_leave_no_thread_running(server_client):
    _, make_client = server_client
    make_client().create_index("alpha", KEY).delete_index()
    gc.collect()
    baseline = native_thread_count()
    for _ in range(3):
        client = make_client()
        client.create_index("alpha", KEY)
        for failing in (lambda: client.create_index("alpha", KEY), lambda: client.load_index("missing", KEY),
                        lambda: client.create_index("beta", KEY[:5]), lambda: core.Client("api-key", None, None, None)):
            with pytest.raises((ValueError, RuntimeError, TypeError)):
                failing()
        client.load_index("alpha", KEY).delete_index()
        del client
        gc.collect()
    assert native_thread_count() == baseline


@pytest.mark.parametrize("gpu_config", [core.GPUConfig(upsert=True), core.GPUConfig(train=True)])
def test_the_cpu_only_module_refuses_gpu_operations_before_an_index_is_made_or_opened(gpu_config):
    client = memory_client(gpu_config=gpu_config)
    for call in (lambda: client.create_index("alpha", KEY), lambda: client.load_index("alpha", KEY)):
        with pytest.raises(ValueError) as raised:
            call()
        assert "built without CUDA" in str(raised.value) and "(make gpu builds it)" in str(raised.value)
