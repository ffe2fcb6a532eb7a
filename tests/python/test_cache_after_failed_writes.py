"""A cached reader beside writes that fail, time out, are killed or are held half-way, and beside an
operator who puts the counter map back (PostgreSQL and Redis): once the server answers again, the
reader answers as a fresh uncached client does, within a few seconds and without any other write,
and never lists an id twice in one answer. The contents store is on PostgreSQL, where a trigger on
its table makes the removal of replaced or deleted contents fail or stall; a proxy holds a writer's
records statement and then cuts its connection; a writer in another process is killed there."""

import contextlib
import select
import signal
import subprocess
import sys
import threading
import time
import uuid

import numpy as np
import pytest

from ombrix_testing import BUILD_DIR, core_module, psql, server_settings, store_id
from test_silent_server import FreezingProxy, server_address
from test_stored_values_and_settings import INDEX_ROLE, MAP_KEY, VERSION_KEY, Stored, hashed_name

core = core_module()
KEY = bytes(range(1, 33))
KINDS = ["postgres", "redis"]
LISTS = 8
CENTRES = np.random.default_rng(1).normal(scale=10.0, size=(LISTS, 8)).astype(np.float32)
ROWS = (CENTRES[np.arange(10_000) % LISTS] +
        np.random.default_rng(2).normal(size=(10_000, 8))).astype(np.float32)
SETTLE = 5.0  # seconds a cached reader may take to meet a write that never ended


class Trained:
    """A trained index of ROWS (ids "0".."9999", metadata {"v": 0}, the first 400 with contents) on
    the server of `kind`, its contents on PostgreSQL; ids are handed out to the cases in groups."""

    def __init__(self, kind):
        self.kind = kind
        self.connection, suffix = server_settings(kind)
        self.postgres = server_settings("postgres")[0]
        self.tables = {role: f"py_{role}_{suffix}" for role in ("index", "config", "items")}
        self.name = f"failed_{uuid.uuid4().hex[:8]}"
        index = self.client().create_index(self.name, KEY, core.IndexIVFFlat(8))
        index.upsert([{"id": str(i), "vector": v, "metadata": {"v": 0}, **({"contents": b"c"} if i < 400 else {})}
                      for i, v in enumerate(ROWS)])
        index.train(n_lists=LISTS, max_iters=10)
        self.next_ids = 0

    def client(self, read_timeout=None, connection=None):
        index_connection = connection or self.connection
        items_connection = self.postgres
        if read_timeout:
            items_connection += f" read_timeout={read_timeout}"
        location = lambda role: core.DBConfig(self.kind, self.tables[role], index_connection)
        items = core.DBConfig("postgres", self.tables["items"], items_connection)
        return core.Client("api-key", location("index"), location("config"), items)

    def open(self, cache_mib=0, **settings):
        return self.client(**settings).load_index(self.name, KEY, max_cache_size=cache_mib)

    def ids(self, count=20):
        self.next_ids += count
        return list(range(self.next_ids - count, self.next_ids))

    def hold_contents_removal(self, how):
        """Every removal from the contents table fails ("fail") or waits 4 s first ("stall")."""
        body = "RAISE EXCEPTION 'contents held'" if how == "fail" else "PERFORM pg_sleep(4)"
        table = self.tables["items"]
        psql(self.postgres, f"CREATE OR REPLACE FUNCTION {table}_held() RETURNS trigger AS $$ BEGIN {body}; "
                            f"RETURN NULL; END $$ LANGUAGE plpgsql; CREATE TRIGGER held BEFORE DELETE ON {table} "
                            f"FOR EACH STATEMENT EXECUTE FUNCTION {table}_held();")

    def free_contents_removal(self):
        psql(self.postgres, f"DROP TRIGGER held ON {self.tables['items']};")


def answers(index, queries, probes=LISTS):
    rows = index.query(query_vectors=queries, top_k=3, n_probes=probes, include=["metadata"])
    if len(queries) == 1:  # one query: its hits alone
        rows = [rows]
    return [[(hit["id"], hit["metadata"].get("v")) for hit in row] for row in rows]


def twice(rows):
    return [row for row in rows if len({hit[0] for hit in row}) != len(row)]


def listed_twice(index):
    """The ids that a query listing every item lists twice (past the items, hits have the id '')."""
    ids = [hit["id"] for hit in index.query(query_vectors=ROWS[:1], top_k=len(ROWS), n_probes=LISTS) if hit["id"]]
    return sorted({i for i in ids if ids.count(i) > 1}) if len(set(ids)) != len(ids) else []


def change(index, op, ids, version):
    if op == "replace":  # into another cluster: ROWS[i + 4] lies about another centre
        index.upsert([{"id": str(i), "vector": ROWS[i + 4], "metadata": {"v": version}, "contents": b"new"}
                      for i in ids])
    else:
        index.delete([str(i) for i in ids])


@pytest.mark.parametrize("kind", KINDS)
def test_a_replacement_or_delete_whose_contents_removal_fails_or_stalls_leaves_the_cache_as_a_fresh_client(kind):
    """The records are stored, the removal of the replaced or deleted contents fails or outlasts the
    writer's read_timeout (2 s). While it stalls, and afterwards, a cached reader answers as a fresh
    client does and never lists an id twice."""
    shared = Trained(kind)
    reader = shared.open(cache_mib=16)
    faults = []
    for number, (op, how) in enumerate([("replace", "fail"), ("replace", "stall"), ("delete", "fail"),
                                        ("delete", "stall")], start=1):
        ids = shared.ids()
        queries = np.concatenate([ROWS[ids], ROWS[np.array(ids) + 4]])
        answers(reader, queries)  # every cluster cached
        shared.hold_contents_removal(how)
        outcome = {}

        def write():
            try:
                change(shared.open(read_timeout=2), op, ids, number)
                outcome["error"] = None
            except Exception as error:
                outcome["error"] = type(error).__name__
        writer = threading.Thread(target=write)
        writer.start()
        # Meanwhile (a stall lasts 4 s): never an id twice.
        while writer.is_alive():
            faults += [(op, how, "twice meanwhile", row) for row in twice(answers(reader, queries))[:1]]
            faults += [(op, how, "listed twice meanwhile", listed_twice(reader)[:3])] if listed_twice(reader) else []
            time.sleep(0.1)
        writer.join()
        shared.free_contents_removal()
        for moment in ("at once", "a second later"):
            cached, fresh = answers(reader, queries), answers(shared.open(), queries)
            if cached != fresh or twice(cached) or listed_twice(reader):
                faults.append((op, how, moment, outcome, [(c, f) for c, f in zip(cached, fresh) if c != f][:2],
                               listed_twice(reader)[:3]))
            time.sleep(1.2)
    assert faults == []


# --- A writer whose records statement is held, then whose connection is cut ---

class PassingProxy(FreezingProxy):
    """Forwards 127.0.0.1:<port> to a server, each chunk as `_passes` (called first) says."""

    def _passes(self, from_client, data):
        return True

    def _pump(self, client, server):
        ends = {client: server, server: client}
        with client, server, contextlib.suppress(OSError):
            while not self.closed:
                for end in select.select(list(ends), [], [], 0.1)[0]:
                    data = end.recv(65536)
                    if not data:
                        return
                    if self._passes(end is client, data):
                        ends[end].sendall(data)


class CuttingProxy(PassingProxy):
    """Forwards 127.0.0.1:<port> to a server. The first time a client sends bytes holding `held_at`
    it holds them until `released` is set, then passes them on and what follows, until a client
    sends bytes holding `cut_at`: from then on it passes nothing more in either direction."""

    def __init__(self, host, port, held_at, cut_at):
        self.held_at, self.cut_at = held_at.encode(), cut_at.encode()
        self.held, self.released, self.cut = threading.Event(), threading.Event(), threading.Event()
        super().__init__(host, int(port))

    def _passes(self, from_client, data):
        if from_client and not self.held.is_set() and self.held_at in data:
            self.held.set()
            self.released.wait()
        elif from_client and self.held.is_set() and self.cut_at in data:
            self.cut.set()
        return not self.cut.is_set()


# The statement that writes the records, and the counter map's compare-and-set (the write's end mark).
RECORDS_STATEMENT = {"redis": "local refused, sets, removals", "postgres": " AS stored "}
MAP_STATEMENT = {"redis": "redis.call('HSET', KEYS[1], KEYS[2], ARGV[1])", "postgres": "pg_advisory_xact_lock"}

KILLED_WRITER = r"""
import sys
import numpy as np
import ombrixdb_core as core
kind, connection, index_table, config_table, items_table, items_connection, name = sys.argv[1:8]
vector = np.array([float(x) for x in sys.argv[8].split(",")], dtype=np.float32)
client = core.Client("api-key", core.DBConfig(kind, index_table, connection), core.DBConfig(kind, config_table, connection),
                     core.DBConfig("postgres", items_table, items_connection))
client.load_index(name, bytes(range(1, 33))).upsert([{"id": "late", "vector": vector, "metadata": {"v": 1}}])
"""


def killed_writer(shared, connection, vector):
    """A process upserting the item "late" at `vector` through `connection` (for the index store)."""
    return subprocess.Popen([sys.executable, "-c", KILLED_WRITER, shared.kind, connection, shared.tables["index"],
                             shared.tables["config"], shared.tables["items"], shared.postgres, shared.name,
                             ",".join(map(str, vector))],
                            env={"PYTHONPATH": str(BUILD_DIR / "src" / "python")})


def proxied(kind, proxy):
    return server_address(kind)[2].format(port=proxy.port).replace("read_timeout:1", "read_timeout:3").replace(
        "read_timeout=2", "read_timeout=3")


def reader_of_late(kind):
    """A trained index, a cached reader, and the query near which the item "late" is stored (read once)."""
    shared = Trained(kind)
    reader = shared.open(cache_mib=16)
    query = (ROWS[:1] + 0.01).astype(np.float32)
    answers(reader, query)
    return shared, reader, query


def catches_up(shared, reader, query, during):
    """The item "late" was stored near `query` and not read `during` its write: the reader finds it
    within SETTLE seconds, without any other write, and answers as a fresh client (cached or not)."""
    fresh = answers(shared.open(), query)
    assert fresh[0][0] == ("late", 1), "the record was not stored"
    assert ("late", 1) not in during[0]
    deadline = time.monotonic() + SETTLE
    while answers(reader, query) != fresh and time.monotonic() < deadline:
        time.sleep(0.2)
    assert answers(reader, query) == answers(shared.open(cache_mib=16), query) == fresh


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("end", ["timed out", "killed"])
def test_a_writer_that_ends_after_its_record_is_stored_leaves_the_cache_as_a_fresh_client(kind, end):
    """The reader reads the cluster while the write is under way (its record not yet stored); the
    writer's record is then stored, and the writer times out or is killed as it marks its end.
    Without any other write, the reader finds the new item within a few seconds, as a fresh
    client does."""
    shared, reader, query = reader_of_late(kind)
    host, port, _ = server_address(kind)
    proxy = CuttingProxy(host, port, RECORDS_STATEMENT[kind], MAP_STATEMENT[kind])
    connection = proxied(kind, proxy)
    outcome = {}
    if end == "killed":
        writer = killed_writer(shared, connection, query[0])
    else:
        def write():
            try:
                shared.open(connection=connection).upsert([{"id": "late", "vector": query[0], "metadata": {"v": 1}}])
            except Exception as error:
                outcome["error"] = type(error).__name__
        writer = threading.Thread(target=write)
        writer.start()
    try:
        assert proxy.held.wait(60), "the writer never sent its records"
        during = answers(reader, query)  # the cluster read while the write is under way
        proxy.released.set()
        if end == "killed":
            assert proxy.cut.wait(15), "the writer never marked its end"
            writer.send_signal(signal.SIGKILL)
            writer.wait()
        else:
            writer.join()
            assert outcome.get("error") == "BackendTimeoutError", outcome
    finally:
        proxy.released.set()
        proxy.close()
    catches_up(shared, reader, query, during)


# --- An operator who puts stored values back ---

def all_index_values(stored, name):
    """Every raw value of the index's store on the index location, by key."""
    if stored.kind == "redis":
        return {key.decode(): value for key, value in stored.redis.hgetall(str(hashed_name(name))).items()}
    rows = psql(stored.connection, f"SELECT key, encode(value, 'hex') FROM py_index_{stored.suffix} "
                                   f"WHERE index_name = {store_id(hashed_name(name), INDEX_ROLE)};")
    return {key: bytes.fromhex(value) for key, value in rows}


class CachedReader:
    """A trained index on the server of `kind`, its raw stored values, and a reader that cached the
    cluster of one of its items (`gone`, queried as `near`); `farthest` lies about the centre farthest
    from that item's."""

    def __init__(self, kind):
        self.shared = Trained(kind)
        self.stored = Stored(kind)
        self.stored.suffix = self.shared.tables["index"][len("py_index_"):]
        self.reader = self.shared.open(cache_mib=16)
        self.gone = self.shared.ids(1)[0]
        self.near = ROWS[[self.gone]]
        self.farthest = CENTRES[np.argmax(np.linalg.norm(CENTRES - CENTRES[self.gone % LISTS], axis=1))][None, :]
        assert (str(self.gone), 0) in answers(self.reader, self.near, probes=1)[0]

    def put_back(self, values):
        for key, value in values.items():
            self.stored.index_value(self.shared.name, key, value)

    def assert_answers_as_a_fresh_client(self):
        """The reader answers `near` as a fresh client does, without the deleted item."""
        cached, fresh = answers(self.reader, self.near, probes=1), answers(self.shared.open(), self.near, probes=1)
        assert str(self.gone) not in [hit[0] for hit in fresh[0]]
        assert cached == fresh


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("put_back", ["epochs", "map and version"])
def test_values_put_back_do_not_bring_a_deleted_item_back_to_a_cached_client(kind, put_back):
    """The reader caches the cluster of an item; another client deletes it; the operator puts back
    what the delete changed besides the records and the counter map ("epochs"), or, once the reader
    has read the newer map through a query of another cluster, the map and its version of before
    the delete. The reader, querying the item's cluster, does not return it."""
    case = CachedReader(kind)
    earlier = all_index_values(case.stored, case.shared.name)
    case.shared.open().delete([str(case.gone)])
    if put_back == "epochs":
        later = all_index_values(case.stored, case.shared.name)
        back = {key: earlier[key] for key, value in later.items()
                if key in earlier and value != earlier[key] and key not in (MAP_KEY, VERSION_KEY)}
    else:
        answers(case.reader, case.farthest, probes=1)  # reads the newer map, not the item's cluster
        back = {key: earlier[key] for key in (MAP_KEY, VERSION_KEY)}
    case.put_back(back)
    case.assert_answers_as_a_fresh_client()


def stored_map_version(stored, name):
    raw = stored.index_value(name, VERSION_KEY)
    return int(raw) if stored.kind == "redis" else int.from_bytes(raw, "little")


@pytest.mark.parametrize("kind", KINDS)
def test_a_map_put_back_and_written_past_the_version_a_cached_client_holds_is_read_again(kind):
    """The reader caches the cluster of an item and then reads a newer map (an upsert elsewhere); the
    operator puts the earlier map back with its version; another client deletes the item, which takes
    the stored version back to the one the reader holds, with other contents. The reader does not
    return the item, and finds an item written after the put-back."""
    case = CachedReader(kind)
    stored, name, far = case.stored, case.shared.name, case.farthest
    earlier = {key: stored.index_value(name, key) for key in (MAP_KEY, VERSION_KEY)}
    case.shared.open().upsert([{"id": "elsewhere", "vector": far[0], "metadata": {"v": 1}}])
    answers(case.reader, far, probes=1)  # reads the newer map, not the item's cluster
    held = stored_map_version(stored, name)
    case.put_back(earlier)
    writer = case.shared.open()
    writer.delete([str(case.gone)])
    # The delete's writes of the map, and upserts beside `farthest` where needed, take the stored
    # version to the one the reader holds.
    late = 0
    while stored_map_version(stored, name) < held:
        late += 1
        writer.upsert([{"id": f"late {late}", "vector": far[0] + late, "metadata": {"v": 2}}])
    assert stored_map_version(stored, name) == held, "the stored version went past the one held"
    case.assert_answers_as_a_fresh_client()
    if late:
        assert ("late 1", 2) in answers(case.reader, far + 1, probes=1)[0]


# --- Marks of writes under way that cross a re-layout, and writers that die mid-write ---

class EndMarkProxy(PassingProxy):
    """Forwards 127.0.0.1:<port> to a server, holding the first bytes holding `held_at` that a client
    sends after bytes holding `after` until `released` is set (a write's end mark, after its records)."""

    def __init__(self, host, port, after, held_at):
        self.after, self.held_at = after.encode(), held_at.encode()
        self.passed, self.held, self.released = threading.Event(), threading.Event(), threading.Event()
        super().__init__(host, int(port))

    def _passes(self, from_client, data):
        if from_client and self.passed.is_set() and not self.held.is_set() and self.held_at in data:
            self.held.set()
            self.released.wait()
        if from_client and self.after in data:
            self.passed.set()
        return True


class CountingProxy(PassingProxy):
    """Forwards 127.0.0.1:<port> to a server, counting the bytes the server sends back."""

    received = 0

    def _passes(self, from_client, data):
        if not from_client:
            self.received += len(data)
        return True


@pytest.mark.parametrize("kind", KINDS)
def test_an_end_mark_that_crosses_a_relayout_ends_no_other_write(kind):
    """Writer one (an item moved out of every cluster) is held after its records, before its end mark;
    the index is trained again; writer two, in another process, begins storing a new item and is held
    before its records. Writer one ends; the reader then reads the new item's cluster; writer two
    stores its record and is killed as it marks its end. Without any other write, the reader finds
    the new item within a few seconds, as a fresh client does."""
    shared, reader, query = reader_of_late(kind)
    host, port, _ = server_address(kind)
    first = EndMarkProxy(host, port, RECORDS_STATEMENT[kind], MAP_STATEMENT[kind])
    second = CuttingProxy(host, port, RECORDS_STATEMENT[kind], MAP_STATEMENT[kind])
    moved = shared.ids(LISTS)  # one item of each cluster, each moved to another

    def write_first():
        with contextlib.suppress(Exception):  # a write that crossed a re-layout may be refused
            change(shared.open(connection=proxied(kind, first)), "replace", moved, 1)
    writer_one = threading.Thread(target=write_first)
    writer_one.start()
    writer_two = None
    try:
        assert first.held.wait(60), "writer one never marked its end"
        shared.open().train(n_lists=LISTS, max_iters=10)
        writer_two = killed_writer(shared, proxied(kind, second), query[0])
        assert second.held.wait(60), "writer two never sent its records"
        first.released.set()
        writer_one.join()
        during = answers(reader, query)  # the cluster read while writer two's write is under way
        second.released.set()
        assert second.cut.wait(15), "writer two never marked its end"
        writer_two.send_signal(signal.SIGKILL)
        writer_two.wait()
    finally:
        first.released.set()
        second.released.set()
        if writer_two is not None and writer_two.poll() is None:
            writer_two.kill()
        first.close()
        second.close()
    catches_up(shared, reader, query, during)


WRITE_LEASE = 15.0  # seconds a write under way counts without being renewed


@pytest.mark.parametrize("kind", KINDS)
def test_a_writer_killed_mid_write_costs_a_cached_reader_no_whole_reads(kind):
    """A writer in another process begins storing an item and is killed before its records. While the
    write counts, the cached reader reads again only what it may still change (no whole cluster); once
    its lease has run out, the reader answers as a fresh client and its queries read next to nothing
    again (as little as before the write), without a training; a later write costs it only what that
    write changed."""
    shared = Trained(kind)
    host, port, _ = server_address(kind)
    counted = CountingProxy(host, int(port))
    reader = shared.open(cache_mib=16, connection=proxied(kind, counted))
    queries = ROWS[:LISTS]  # one query near each centre: every cluster probed

    def bytes_of_a_query():
        before = counted.received
        answers(reader, queries)
        return counted.received - before
    answers(reader, queries)
    quiet = max(bytes_of_a_query() for _ in range(3))
    held = CuttingProxy(host, port, RECORDS_STATEMENT[kind], MAP_STATEMENT[kind])
    writer = killed_writer(shared, proxied(kind, held), (ROWS[:1] + 0.01)[0])
    try:
        assert held.held.wait(60), "the writer never sent its records"
        writer.send_signal(signal.SIGKILL)
        writer.wait()
    finally:
        held.released.set()
        held.close()
    killed_at = time.monotonic()
    during = bytes_of_a_query()
    time.sleep(max(0.0, killed_at + WRITE_LEASE + 2 - time.monotonic()))
    answers(reader, queries)  # the clusters read again once
    after = []
    for _ in range(3):  # each past the time a cluster read while a write was under way is served
        time.sleep(1.2)
        after.append(bytes_of_a_query())
    fresh = answers(shared.open(), queries)
    assert answers(reader, queries) == fresh
    assert during < 10 * quiet, (during, quiet)  # a whole cluster is over 20 times as much
    assert max(after) <= 2 * quiet, (after, quiet)
    # A later write costs the reader what it changed, not whole clusters.
    shared.open().upsert([{"id": "later", "vector": ROWS[1] + 0.01, "metadata": {"v": 2}}])
    assert bytes_of_a_query() < 10 * quiet
    time.sleep(1.2)
    assert bytes_of_a_query() <= 2 * quiet
    assert answers(reader, queries) == answers(shared.open(), queries)
    counted.close()


# --- An item deleted, then stored again in another cluster ---

@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("first_read", ["before the delete", "after the delete"])
def test_a_deleted_item_stored_again_elsewhere_is_served_alike_with_and_without_the_cache(kind, first_read):
    """The reader reads the item's cluster and the one it goes to before or after the item is deleted
    (then once more after it); the item is stored again in the other cluster. A query probing only
    its earlier cluster lists it with the cache as without: its earlier entry reaches the new record."""
    shared = Trained(kind)
    reader = shared.open(cache_mib=16)
    gone = shared.ids(1)[0]
    earlier, later = ROWS[[gone]], ROWS[[gone + 4]]  # about two other centres

    def listed(index, near=earlier):
        return sorted(hit["id"] for hit in index.query(query_vectors=near, top_k=len(ROWS), n_probes=1) if hit["id"])
    if first_read == "before the delete":
        listed(reader), listed(reader, later)
    shared.open().delete([str(gone)])
    listed(reader), listed(reader, later)
    shared.open().upsert([{"id": str(gone), "vector": later[0], "metadata": {"v": 1}}])
    uncached = listed(shared.open())
    assert str(gone) in uncached
    assert listed(reader) == listed(shared.open(cache_mib=16)) == uncached
