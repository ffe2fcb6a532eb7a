"""Input that would make items vanish from answers or answers wrong is refused, on memory, PostgreSQL
and Redis: metadata that is not strict JSON or holds integers beyond 64 bits, query vectors holding
NaN or infinity, filters that are invalid at any level (refused alike by an untrained index and by
trained IVF and IVF-Flat indexes, whatever the stored items hold), unknown result fields and query
vectors given together with query contents; vectors too large for float32 distances, item keys
that would be dropped, and product-quantization shapes that training would refuse."""

import json
import subprocess
import sys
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


# Queries one pattern of "(?i)" and repetitions of \p{L} (each a Unicode class of hundreds of ranges,
# doubled by case folding) in a process of its own under a 4 GiB address-space cap; prints the
# refusal, the seconds the query took and how far its peak resident memory rose. Given a count of
# patterns, it queries that many distinct ones at once, each matching the item.
LONG_PATTERN = """
import json, resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
import ombrixdb_core as core
memory = core.DBConfig("memory")
index = core.Client("api-key", memory, memory, memory).create_index("long", bytes(range(1, 33)), core.IndexIVFFlat(2))
index.upsert([{"id": "a", "vector": [1.0, 0.0], "metadata": {"t": "Xyz"}}])
letters = "\\\\p{L}" * int(sys.argv[1])
if len(sys.argv) > 2:
    filters = {"$or": [{"t": {"$regex": "(?i)y|" + letters + "z" * n}} for n in range(int(sys.argv[2]))]}
else:
    filters = {"t": {"$regex": "(?i)" + letters}}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
started = time.monotonic()
try:
    refusal = "accepted: " + index.query([1.0, 0.0], top_k=1, filters=filters)[0]["id"]
except Exception as error:
    refusal = f"{type(error).__name__}: {error}"
seconds = time.monotonic() - started
print(json.dumps({"refusal": refusal, "seconds": seconds,
                  "grown_mib": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024}))
"""
TOO_LARGE = "ValueError: Invalid regex pattern: pattern too large"


@pytest.mark.parametrize("repetitions,patterns,refusal", [
    (2 * 2**20, None, TOO_LARGE + " (longer than 1024 bytes) (the pattern is not shown)."),  # 10 MB
    (50_000, None, TOO_LARGE + " (longer than 1024 bytes) (the pattern is not shown)."),  # 0.25 MB
    (204, None, TOO_LARGE + " (its compiled program exceeds 1 MiB) (the pattern is not shown)."),  # 1024 bytes
    (3, None, "accepted: a"),
    # 400 patterns of 206 to 605 bytes, each within the limits: 18 s and 295 MB when compiled.
    (40, 400, "ValueError: Invalid regex pattern: patterns too large together (more than 8192 bytes in one "
              "filter) (the pattern is not shown)."),
    (40, 8, "accepted: a"),
])
def test_a_long_pattern_is_refused_in_little_time_and_memory(repetitions, patterns, refusal):
    arguments = [str(repetitions)] + ([str(patterns)] if patterns else [])
    done = subprocess.run([sys.executable, "-c", LONG_PATTERN, *arguments], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome["refusal"] == refusal
    # Figures for a shared, loaded machine: an unbounded pattern took gigabytes and seconds.
    assert outcome["grown_mib"] < 100 and outcome["seconds"] < 5, outcome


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


# --- Vectors too large for float32 distances ---

def at_norm(rows, squared_norm):
    """The rows scaled to the given squared norm (computed in float64)."""
    rows = rows.astype(np.float64)
    return (rows * np.sqrt(squared_norm / (rows ** 2).sum(axis=1, keepdims=True))).astype(np.float32)


@pytest.mark.parametrize("metric", ["euclidean", "cosine"])
def test_vectors_too_large_for_float32_distances_are_refused_and_those_below_ranked_right(metric):
    index = memory_client().create_index("large", KEY, core.IndexIVFFlat(DIM), metric=metric)
    rows = np.random.default_rng(3).normal(size=(5, DIM)).astype(np.float32)
    huge = rows.copy()
    huge[1, 4] = 2e19  # finite, but its square is not
    upserts = [lambda: index.upsert(["a", "b"], huge[:2]),
               lambda: index.upsert([{"id": "a", "vector": huge[0]}, {"id": "b", "vector": huge[1].tolist()}])]
    for upsert in upserts:
        with pytest.raises(ValueError, match="^The vector of the item at index 1 is too large for float32 distances"):
            upsert()
    assert index.list_ids() == [] and index.index_config()["dimension"] == DIM

    # Just below the bound every distance is finite and in the order float64 gives.
    bound = np.finfo(np.float32).max / (8 * DIM)
    stored = at_norm(rows, 0.999 * bound)
    index.upsert([str(i) for i in range(5)], stored)
    hits = index.query(stored[0], top_k=5, include=["distance"])
    a, b = stored.astype(np.float64), stored[0].astype(np.float64)
    if metric == "cosine":
        expected = 1 - a @ b / (np.linalg.norm(a, axis=1) * np.linalg.norm(b))
    else:
        expected = np.linalg.norm(a - b, axis=1)
    assert [hit["id"] for hit in hits] == [str(i) for i in np.argsort(expected, kind="stable")]
    found = np.array([hit["distance"] for hit in hits])
    assert np.all(np.isfinite(found))
    assert np.allclose(found, np.sort(expected), rtol=1e-3, atol=1e-3 * (expected.max() if metric != "cosine" else 1))

    over = at_norm(rows[:2], 1.01 * bound)
    queries = np.stack([stored[0], over[1]])
    for call in [lambda: index.query(queries, top_k=2), lambda: index.query(queries.tolist(), top_k=2),
                 lambda: index.query(over[1], top_k=2), lambda: index.query_numpy(queries, top_k=2, batch=True),
                 lambda: index.upsert(["x", "y"], np.stack([stored[0], over[1]]))]:
        with pytest.raises(ValueError, match="at (row|index) [01] is too large for float32 distances"):
            call()
    assert sorted(index.list_ids()) == [str(i) for i in range(5)]


# --- Item keys ---

@pytest.mark.parametrize("key,named", [
    ("meta", "the key 'meta' (did you mean 'metadata'?)"),
    ("content", "the key 'content' (did you mean 'contents'?)"),
    ("vectors", "the key 'vectors' (did you mean 'vector'?)"),
    ("ID", "the key 'ID' (did you mean 'id'?)"),
    ("embedding", "the key 'embedding'"),
    (3, "a key of type int"),
])
def test_unknown_item_keys_are_refused_before_anything_is_stored(key, named):
    index = memory_client().create_index("keys", KEY)
    items = [{"id": "kept", "vector": [1.0, 2.0], "metadata": {"n": 1}},
             {"id": "typo", "vector": [3.0, 4.0], key: {"n": 2}}]
    with pytest.raises(ValueError) as raised:
        index.upsert(items)
    assert str(raised.value) == (f"The item at index 1 has {named}; an item's keys are 'id', 'vector', "
                                 "'contents' and 'metadata'.")
    assert index.list_ids() == [] and index.index_config()["dimension"] == 0


# --- Product-quantization shapes ---

PQ_BITS = "pq_bits must be between 1 and 8 (got {})"


@pytest.mark.parametrize("config,message", [
    (core.IndexIVFPQ(10, pq_dim=3, pq_bits=8), "pq_dim (3) must divide the vector dimension (10)."),
    (core.IndexIVFPQ(8, pq_dim=16, pq_bits=8), "pq_dim (16) must divide the vector dimension (8)."),
    (core.IndexIVFPQ(8, pq_dim=0, pq_bits=8), "pq_dim must be at least 1."),
    (core.IndexIVFPQ(pq_dim=0, pq_bits=8), "pq_dim must be at least 1."),
    (core.IndexIVFPQ(8, pq_dim=2, pq_bits=0), PQ_BITS.format(0)),
    (core.IndexIVFPQ(8, pq_dim=2, pq_bits=9), PQ_BITS.format(9)),
    (core.IndexIVFPQ(pq_dim=2, pq_bits=16), PQ_BITS.format(16)),
])
def test_product_quantization_shapes_that_cannot_train_are_refused_at_creation(config, message):
    client = make_client("redis")
    with pytest.raises(ValueError) as raised:
        client.create_index("pq_shape", KEY, config)
    assert str(raised.value).startswith(message)
    assert client.list_indexes() == []
    # The name stayed free; the limits themselves are accepted.
    for accepted in [core.IndexIVFPQ(8, pq_dim=8, pq_bits=1), core.IndexIVFPQ(8, pq_dim=1, pq_bits=8)]:
        client.create_index("pq_shape", KEY, accepted).delete_index()


def test_a_dimension_that_pq_dim_does_not_divide_is_refused_at_the_first_upsert():
    index = make_client("redis").create_index("pq_later", KEY, core.IndexIVFPQ(pq_dim=3, pq_bits=8))
    with pytest.raises(ValueError, match=r"^pq_dim \(3\) must divide the vector dimension \(10\)\.$"):
        index.upsert(["a"], np.ones((1, 10), dtype=np.float32))
    assert index.list_ids() == [] and index.index_config()["dimension"] == 0
    index.upsert(["a"], np.ones((1, 9), dtype=np.float32))
    assert index.list_ids() == ["a"] and index.index_config()["dimension"] == 9
    index.delete_index()

