"""Input that would make items vanish from answers or answers wrong is refused, on memory, PostgreSQL
and Redis: metadata that is not strict JSON or holds integers beyond 64 bits, query vectors holding
NaN or infinity, filters that are invalid at any level (refused alike by an untrained index and by
trained IVF and IVF-Flat indexes, whatever the stored items hold), unknown result fields and query
vectors given together with query contents."""

import uuid

import numpy as np
import pytest

from ombrix_testing import core_module, memory_client, server_locations

core = core_module()
KEY = bytes(range(1, 33))
DIM = 8
TRAINED_ITEMS = 10_000  # the training minimum


def make_client(kind):
    if kind == "memory":
        return memory_client()
    location = server_locations(kind)
    return core.Client("api-key", location("index"), location("config"), location("items"))


def upsert_items(index, count):
    data = np.random.default_rng(0).normal(size=(count, DIM)).astype(np.float32)
    index.upsert([{"id": str(i), "vector": data[i], "metadata": {"n": i, "tag": "ab"[i % 2], "name": f"x{i}"}}
                  for i in range(count)])
    return data


@pytest.fixture(scope="module", params=["memory", "postgres", "redis"])
def indexes(request):
    """{state: (index, stored vectors)} for an untrained index and trained IVF and IVF-Flat indexes."""
    client = make_client(request.param)
    made = {}
    for state, config, count in [("untrained", core.IndexIVFFlat(), 50), ("IVF", core.IndexIVF(), TRAINED_ITEMS),
                                 ("IVF-Flat", core.IndexIVFFlat(), TRAINED_ITEMS)]:
        index = client.create_index(f"strict_{uuid.uuid4().hex[:8]}", KEY, index_config=config)
        data = upsert_items(index, count)
        if count == TRAINED_ITEMS:
            index.train(n_lists=16, max_iters=5)
        made[state] = (index, data)
    return made


STATES = ["untrained", "IVF", "IVF-Flat"]


# --- Metadata that no filter could match ---

@pytest.mark.parametrize("metadata,field", [
    ({"score": float("nan")}, "score"),
    ({"score": float("inf")}, "score"),
    ({"score": -float("inf")}, "score"),
    ({"big": 10**400}, "big"),
    ({"big": 2**64}, "big"),
    ({"big": -(2**63) - 1}, "big"),
    ({"a": {"b": [1, float("nan")]}}, "a.b[1]"),
    ({"list": [[0, 2**70]]}, "list[0][1]"),
])
def test_metadata_that_is_not_strict_json_is_refused_naming_item_and_field(indexes, metadata, field):
    index, data = indexes["untrained"]
    with pytest.raises(ValueError) as raised:
        index.upsert([{"id": "fine", "vector": data[0], "metadata": {"n": 1}},
                      {"id": "odd", "vector": data[1], "metadata": metadata}])
    message = str(raised.value)
    assert "item at index 1" in message and f"at field '{field}'" in message
    assert index.get(["fine", "odd"]) == []


def test_integers_at_the_ends_of_the_64_bit_range_are_stored_and_matched(indexes):
    index, data = indexes["untrained"]
    index.upsert([{"id": "high", "vector": data[0], "metadata": {"v": 2**64 - 1}},
                  {"id": "low", "vector": data[1], "metadata": {"v": -(2**63)}}])
    try:
        assert index.get(["high", "low"], include=["metadata"]) == [
            {"id": "high", "metadata": {"v": 2**64 - 1}}, {"id": "low", "metadata": {"v": -(2**63)}}]
        assert [hit["id"] for hit in index.query(data[0], top_k=60, filters={"v": 2**64 - 1}) if hit["id"]] == ["high"]
    finally:
        index.delete(["high", "low"])


# --- Query vectors ---

@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_query_vectors_holding_nan_or_infinity_are_refused(indexes, state, bad):
    index, data = indexes[state]
    rows = data[:3].copy()
    rows[1, 2] = bad
    for call in [lambda: index.query(rows, top_k=2), lambda: index.query(rows.tolist(), top_k=2),
                 lambda: index.query(rows[1], top_k=2), lambda: index.query_numpy(rows, top_k=2, batch=True)]:
        with pytest.raises(ValueError, match="not finite"):
            call()


# --- Filters ---

INVALID_FILTERS = [
    {"name": {"$regex": "("}},
    {"n": {"$type": "integer"}},
    {"$and": [{"n": {"$gtt": 1}}]},
    {"$and": [{"absent": {"$gtt": 1}}]},  # no stored item holds the field
    {"$or": [{"n": {"$gte": 0}}, {"absent": {"$regex": "["}}]},
    {"n": {"$exists": "yes"}},
    {"$and": [{"absent": {"$exists": 1}}]},
    {"n": {"$nin": 5}},
    {"$and": [{"n": {"$in": 5}}]},
    {"$and": {"n": {"$gte": 0}}},
    {"$or": {"n": 1}},
    {"$nor": 5},
    {"$not": 5},
    {"$and": [5]},
    {"$and": [{"$foo": 1}]},
    {"$and": [{"n": {"$gt": 1, "x": 2}}]},
]


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("filters", INVALID_FILTERS, ids=[str(f) for f in INVALID_FILTERS])
def test_invalid_filters_are_refused_trained_or_not(indexes, state, filters):
    index, data = indexes[state]
    with pytest.raises(ValueError):
        index.query(data[0], top_k=5, filters=filters)


@pytest.mark.parametrize("state", ["untrained", "IVF-Flat"])  # IVF filters by pruning clusters only
def test_valid_nested_filters_still_answer(indexes, state):
    index, data = indexes[state]
    filters = {"$and": [{"n": {"$gte": 10, "$lt": 20}}, {"$or": [{"tag": "a"}, {"name": {"$regex": "^x1"}}]},
                        {"$not": {"n": 11}}, {"$nor": [{"n": {"$in": [12]}}]}, {"absent": {"$exists": False}}]}
    hits = [hit["id"] for hit in index.query(data[0], top_k=20, n_probes=16, filters=filters) if hit["id"]]
    assert sorted(hits, key=int) == [str(n) for n in range(10, 20) if n not in (11, 12)]


# --- Result fields and query inputs ---

@pytest.mark.parametrize("call", [
    lambda index, data: index.query(data[0], top_k=2, include=["metadatas"]),
    lambda index, data: index.query(data[0], top_k=2, include=["distance", ""]),
    lambda index, data: index.get(["1"], include=["vectors"]),
    lambda index, data: index.query(query_vectors=data[0], query_contents="text", top_k=2),
], ids=["query-include", "query-include-empty", "get-include", "vectors-and-contents"])
def test_unknown_fields_and_two_query_inputs_are_refused(indexes, call):
    index, data = indexes["untrained"]
    with pytest.raises(ValueError):
        call(index, data)
