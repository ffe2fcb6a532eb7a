"""Filters at the edges of what items hold, on memory, PostgreSQL and Redis, before and after
training, against a model written in Python (whose integers and floats compare exactly): integers
over the whole signed and unsigned 64-bit ranges and against doubles, integers beyond them refused,
numbers at the summaries' sentinel bound, paths through empty keys; and summaries moved to another
field's place or removed in the backend."""

import time
import uuid

import numpy as np
import pytest

from ombrix_testing import (core_module, hmac_sha3_256, memory_client, psql, server_settings, sha3_64,
                            store_id)

core = core_module()
KEY = bytes(range(1, 33))
LISTS = 16
SENTINEL = 9876543211

# Each blob of the filler vectors becomes a list when the index trains; every number of the table
# lies in a blob of its own, so that pruning has a range per number to judge.
BLOBS = np.array([[100.0 * (b % 4), 100.0 * (b // 4)] for b in range(LISTS)], dtype=np.float32)
NUMBERS = [2**64 - 1, 2**64 - 2, 2**63, 2**63 - 1, 2**63 - 2, 2**53 + 1, 2**53, 2**53 - 1, -1, 0.5,
           -2**63, -2**63 + 1, float(2**53), float(2**63), float(-2**63), -2**53 - 1]
OPERANDS = [2**64 - 1, 2**63, 2**63 - 2, 2**53 + 1, 2**53, -1, -2**63, float(2**53), float(2**63),
            float(2**64), 0.5]
MODEL = {
    "$eq": lambda value, operand: value == operand,
    "$ne": lambda value, operand: value != operand,
    "$gt": lambda value, operand: value > operand,
    "$gte": lambda value, operand: value >= operand,
    "$lt": lambda value, operand: value < operand,
    "$lte": lambda value, operand: value <= operand,
    "$in": lambda value, operand: value in [operand],
    "$nin": lambda value, operand: value not in [operand],
}
TABLE = [(op, operand) for op in MODEL for operand in OPERANDS]

# (item id, blob, metadata) of the items at the sentinel bound and under empty keys, and the
# filters that must find them.
EDGE_ITEMS = [
    ("pair", 0, {"y": [-SENTINEL, SENTINEL, 3]}),  # one record spanning the sentinel pair
    ("low", 1, {"z": -SENTINEL}), ("high", 1, {"z": SENTINEL}),  # one cluster spanning it
    ("dot", 2, {"": {"b": 1}}), ("plain", 3, {"b": 1}),
    ("red", 6, {"colour": "red"}), ("seven", 7, {"size": 7}),
]
EDGE_QUERIES = [({"y": 3}, ["pair"]), ({"z": {"$lt": 0}}, ["low"]), ({"z": {"$gte": SENTINEL}}, ["high"]),
                ({".b": 1}, ["dot"]), ({"b": 1}, ["plain"])]
# The same upserted into the trained index, whose summaries then merge them.
LATE_ITEMS = [("late_pair", 4, {"y": [-SENTINEL, SENTINEL, 4]}), ("late_dot", 5, {"": {"b": 2}})]
LATE_QUERIES = [({"y": 4}, ["late_pair"]), ({".b": 2}, ["late_dot"]), ({".b": 1}, ["dot"])]


def fillers(count, seed):
    rng = np.random.default_rng(seed)
    return (BLOBS[rng.integers(LISTS, size=count)] + rng.normal(size=(count, 2))).astype(np.float32)


def tagged(value):
    """The table's filter on the items of the table only (the fillers hold no metadata)."""
    return {"$and": [{"t": 1}, {"x": value}]}


def found(index, queries, probes):
    """The sorted ids each filter finds (slots beyond the matches come back without an id)."""
    return [sorted(hit["id"] for hit in index.query(query_vectors=BLOBS[0], top_k=50, filters=filters,
                                                    include=[], **probes) if hit["id"])
            for filters in queries]


def items(entries):
    return [{"id": name, "vector": BLOBS[blob], "metadata": metadata} for name, blob, metadata in entries]


class Backend:
    """A client on one backend, and the means to change its index store as an operator could."""

    def __init__(self, kind):
        self.kind = kind
        if kind == "memory":
            self.client = memory_client()
            return
        self.connection, suffix = server_settings(kind)
        self.table = f"py_index_{suffix}"
        tables = {role: core.DBConfig(kind, f"py_{role}_{suffix}", self.connection)
                  for role in ("index", "config", "items")}
        self.client = core.Client("api-key", tables["index"], tables["config"], tables["items"])

    def summary_key(self, index_name, field):
        subkey = hmac_sha3_256(KEY, (index_name + ".centroid_metadata").encode())
        return sha3_64(subkey + field.encode())

    def redis_hash(self, index_name):
        import redis
        fields = dict(pair.split(":", 1) for pair in self.connection.split(","))
        server = redis.Redis(host=fields["host"], port=int(fields["port"]), db=int(fields["db"]))
        hashed = int.from_bytes(hmac_sha3_256(KEY, index_name.encode())[:8], "big")
        return server, hashed.to_bytes(8, "little")

    def swap(self, index_name, first, second):
        a, b = (self.summary_key(index_name, field) for field in (first, second))
        if self.kind == "redis":
            server, store = self.redis_hash(index_name)
            fa, fb = a.to_bytes(8, "little"), b.to_bytes(8, "little")
            va, vb = server.hget(store, fa), server.hget(store, fb)
            assert va and vb
            server.hset(store, mapping={fa: vb, fb: va})
            return
        rows = f"index_name = {self.postgres_store(index_name)} AND key"
        value_of = lambda key: f"(SELECT value FROM {self.table} WHERE {rows} = '{key}')"
        psql(self.connection, f"UPDATE {self.table} SET value = CASE key WHEN '{a}' THEN {value_of(b)} "
                              f"ELSE {value_of(a)} END WHERE {rows} IN ('{a}', '{b}');")

    def delete(self, index_name, field):
        key = self.summary_key(index_name, field)
        if self.kind == "redis":
            server, store = self.redis_hash(index_name)
            assert server.hdel(store, key.to_bytes(8, "little")) == 1
            return
        rows = psql(self.connection, f"DELETE FROM {self.table} WHERE index_name = "
                                     f"{self.postgres_store(index_name)} AND key = '{key}' RETURNING key;")
        assert rows[0] == [str(key)]

    def postgres_store(self, index_name):
        return store_id(int.from_bytes(hmac_sha3_256(KEY, index_name.encode())[:8], "big"), 0)


@pytest.fixture(scope="module", params=["memory", "postgres", "redis"])
def trained(request):
    """(backend, index name, index, what every query found untrained, trained and after late
    upserts into the trained index)."""
    backend = Backend(request.param)
    name = f"edges_{uuid.uuid4().hex[:8]}"
    index = backend.client.create_index(name, KEY, core.IndexIVFFlat(2), max_cache_size=1 << 26)
    rows = fillers(10_000, seed=1)
    index.upsert([f"f{i}" for i in range(len(rows))], rows)
    index.upsert(items([(f"n{i}", i % LISTS, {"t": 1, "x": value}) for i, value in enumerate(NUMBERS)]))
    index.upsert(items(EDGE_ITEMS))
    queries = [tagged({op: [operand] if op in ("$in", "$nin") else operand}) for op, operand in TABLE]
    queries += [filters for filters, _ in EDGE_QUERIES]
    answers = {"untrained": found(index, queries, {})}
    index.train(n_lists=LISTS, max_iters=10)
    answers["trained"] = found(index, queries, {"n_probes": LISTS})
    index.upsert(items(LATE_ITEMS))
    answers["late"] = found(index, [filters for filters, _ in LATE_QUERIES], {"n_probes": LISTS})
    return backend, name, index, answers


@pytest.mark.parametrize("stage", ["untrained", "trained"])
def test_integer_filters_match_the_model(trained, stage):
    _, _, _, answers = trained
    wrong = []
    for (op, operand), ids in zip(TABLE, answers[stage]):
        expected = sorted(f"n{i}" for i, value in enumerate(NUMBERS) if MODEL[op](value, operand))
        if ids != expected:
            wrong.append((op, operand, sorted(set(ids) ^ set(expected))))
    assert wrong == [], f"{len(wrong)} of {len(TABLE)} filters wrong: {wrong}"


# Integers past either end of the 64-bit ranges, and the places a filter may hold them with the
# operator each is named by: such a filter is refused (as upserts refuse such integers in metadata)
# rather than compared as the nearest double, which made -2^63-1 match -2^63.
BEYOND = [-2**63 - 1, -2**63 - 1024, -2**64, -10**30, 2**64, 2**64 + 1, 10**30]
PLACES = [(op, lambda n, op=op: tagged({op: [n] if op in ("$in", "$nin") else n})) for op in MODEL] + [
    ("$eq", lambda n: {"x": n}),
    ("$eq", lambda n: {"x": {"a": n}}),
    ("$eq", lambda n: {"x": {"$eq": {"a": [1, n]}}}),
    ("$in", lambda n: {"x": {"$in": [1, n]}}),
    ("$gt", lambda n: {"$not": {"x": {"$gt": n}}}),
    ("$lte", lambda n: {"$or": [{"t": 2}, {"$nor": [{"x": {"$lte": n}}]}]}),
]


def test_integers_beyond_64_bits_are_refused_naming_their_operator_before_and_after_training(trained):
    backend, _, index, _ = trained
    untrained = backend.client.create_index(f"beyond_{uuid.uuid4().hex[:8]}", KEY, core.IndexIVFFlat(2))
    try:
        untrained.upsert(items([("low", 0, {"t": 1, "x": -2**63}), ("high", 1, {"t": 1, "x": 2**64 - 1})]))
        for searched in (untrained, index):
            for operand in BEYOND:
                for op, filters in PLACES:
                    with pytest.raises(ValueError) as raised:
                        searched.query(BLOBS[0], top_k=5, filters=filters(operand))
                    assert str(raised.value) == (
                        f"Invalid filters: {op} was given an integer outside the 64-bit range; integers in filters "
                        "must lie between -2^63 and 2^64-1 (compare larger ones as strings or floats)."), operand
        assert found(untrained, [{"x": -2**63}, {"x": {"$gte": 2**64 - 1}}], {}) == [["low"], ["high"]]
    finally:
        untrained.delete_index()


def test_sentinel_numbers_and_empty_keys_are_found_before_and_after_training(trained):
    _, _, _, answers = trained
    expected = [ids for _, ids in EDGE_QUERIES]
    assert answers["untrained"][len(TABLE):] == expected
    assert answers["trained"][len(TABLE):] == expected
    assert answers["late"] == [ids for _, ids in LATE_QUERIES]


@pytest.mark.parametrize("trained", ["postgres", "redis"], indirect=True)
def test_summaries_swapped_or_removed_in_the_backend(trained, tmp_path):
    """A summary in another field's place is refused as damaged; a removed one prunes nothing for
    its field, so the filter still answers from the items, with a warning naming no field."""
    backend, name, index, _ = trained
    index = backend.client.load_index(name, KEY)  # no cluster cached
    probes = {"n_probes": LISTS}
    filters_found = [({"colour": "red"}, ["red"]), ({"size": {"$gt": 5}}, ["seven"])]
    assert found(index, [filters for filters, _ in filters_found], probes) == [ids for _, ids in filters_found]
    backend.swap(name, "colour", "size")
    for filters, _ in filters_found:
        with pytest.raises(ValueError) as raised:
            found(index, [filters], probes)
        field = next(iter(filters))
        assert str(raised.value).endswith(
            f"The stored metadata summary of field '{field}' of this index holds the summary of another field: it "
            "was damaged outside this library. An IVF-Flat index rewrites its summaries when trained again; an IVF "
            "or IVF-PQ index, which trains only once, gets them anew when its items are stored into a new index."
        ), raised.value
    with pytest.raises(ValueError, match="holds the summary of another field") as raised:
        index.upsert(items([("merged", 8, {"size": 5})]))
    # The caller is not left unsure, and is sent where the index's type allows.
    assert ("The items of this call were stored; the metadata summaries of their clusters were not updated (an "
            "IVF-Flat index rewrites them when trained again; an IVF or IVF-PQ index, which trains only once, gets "
            "them anew when its items are stored into a new index).") in str(raised.value)
    backend.swap(name, "colour", "size")
    assert found(index, [filters for filters, _ in filters_found], probes) == [ids for _, ids in filters_found]

    log = core.Logger.instance()
    log.configure("warning", True, str(tmp_path / "client.log"))
    try:
        backend.delete(name, "size")
        assert found(index, [{"size": {"$gt": 5}}, {"size": 5}], probes) == [["seven"], ["merged"]]
    finally:
        log.configure("error", False, "")
    text = (tmp_path / "client.log").read_text()
    assert "A filtered metadata field has no stored summary" in text
    assert "size" not in text


@pytest.mark.parametrize("trained", ["postgres"], indirect=True)
def test_a_null_summary_is_named_damaged_at_once(trained):
    """A summary set to NULL outside the library (its column's NOT NULL dropped) reads as empty but
    matches no compare-and-set: an upsert merging into it names the damage at its first attempt (not
    after retrying it as contention) and says that its items were stored; queries read it as no
    summary, so the items' own metadata decides."""
    backend, name, index, _ = trained
    column = f"ALTER TABLE {backend.table} ALTER COLUMN value"
    psql(backend.connection, f"{column} DROP NOT NULL;")
    try:
        psql(backend.connection, f"UPDATE {backend.table} SET value = NULL WHERE index_name = "
                                 f"{backend.postgres_store(name)} AND key = '{backend.summary_key(name, 'colour')}';")
        started = time.monotonic()
        with pytest.raises(ValueError) as raised:
            index.upsert(items([("null_summary", 9, {"colour": "blue"})]))
        assert time.monotonic() - started < 5
        assert ("The stored metadata summary of field 'colour' of this index holds no value that can be replaced "
                "(such as NULL): it was damaged outside this library.") in str(raised.value)
        assert "The items of this call were stored" in str(raised.value)
        assert [item["id"] for item in index.get(["null_summary"])] == ["null_summary"]
        assert found(index, [{"colour": "blue"}, {"colour": "red"}], {"n_probes": LISTS}) == [["null_summary"], ["red"]]
    finally:
        psql(backend.connection, f"DELETE FROM {backend.table} WHERE value IS NULL;")
        psql(backend.connection, f"{column} SET NOT NULL;")
