"""Filters of equalities on an untrained index with a cluster cache, on memory, PostgreSQL and
Redis, against a model written in Python: random metadata (integers of both 64-bit kinds, doubles
equal to them or not, booleans, strings, null and absent fields) and random filters of "$eq",
"$in", "$and" and "$or" on it. Every filter is asked twice after each change, so that the first
query (on the fetched texts) and the next (on the cache's parsed metadata) are both checked, across
upserts, replacements, deletions and, on the servers, an upsert from another process."""

import json
import subprocess
import sys
import uuid

import numpy as np
import pytest

from ombrix_testing import core_module, filter_matches, locations_of, memory_client, same, server_settings

core = core_module()
KEY = bytes(range(1, 33))
DIM = 8
VALUES = [0, 1, -1, 7, 7.0, 7.5, 2**53 + 1, float(2**53), 2**63, float(2**63), 2**64 - 1, -2**63, True, False,
          "7", "a", "", None]
FILTERS_PER_CHANGE = 30

# Opens the index in another process and stores the items given as JSON on stdin.
OTHER_PROCESS = """
import json, sys
import numpy as np
import ombrixdb_core as core
kind, connection, suffix, name = sys.argv[1:5]
location = lambda role: core.DBConfig(kind, f"py_{role}_{suffix}", connection)
index = core.Client("api-key", location("index"), location("config"), location("items")).load_index(
    name, bytes(range(1, 33)))
items = json.load(sys.stdin)
index.upsert([{"id": i, "vector": np.array(v, dtype=np.float32), "metadata": m} for i, v, m in items])
"""


def random_condition(rng, nested):
    field = ["a", "b"][rng.integers(2)]
    pick = lambda: VALUES[rng.integers(len(VALUES) - 1)]  # noqa: E731 (null is no "$eq" operand)
    members = lambda: [VALUES[i] for i in rng.integers(len(VALUES), size=rng.integers(4))]  # noqa: E731
    kind = rng.integers(3 if nested else 2)
    if kind == 0:
        return {field: {"$eq": pick()}}
    if kind == 1:
        return {field: {"$in": members()}}
    return {field: {"$eq": pick(), "$in": members()}}  # both operators, only below the top level


def random_filter(rng, depth=0):
    if depth < 2 and rng.random() < 0.4:
        return {["$and", "$or"][rng.integers(2)]: [random_filter(rng, depth + 1)
                                                    for _ in range(rng.integers(1, 4))]}
    return random_condition(rng, nested=depth > 0)


def random_items(rng, ids):
    items = []
    for item_id in ids:
        metadata = {field: VALUES[rng.integers(len(VALUES))] for field in ("a", "b") if rng.random() < 0.85}
        items.append((item_id, rng.normal(size=DIM).astype(np.float32), metadata))
    return items


class Model:
    def __init__(self, index):
        self.index, self.items = index, {}

    def upsert(self, items):
        self.index.upsert([{"id": i, "vector": v, "metadata": m} for i, v, m in items])
        self.stored(items)

    def stored(self, items):
        self.items.update({i: m for i, _, m in items})

    def delete(self, ids):
        self.index.delete(ids)
        for item_id in ids:
            del self.items[item_id]

    def check(self, rng, step):
        query = rng.normal(size=DIM).astype(np.float32)
        for _ in range(FILTERS_PER_CHANGE):
            node = random_filter(rng)
            expected = sorted(i for i, metadata in self.items.items() if filter_matches(metadata, node))
            for asked in ("first", "again"):
                hits = self.index.query(query_vectors=query, top_k=len(self.items), filters=node, include=[])
                assert sorted(hit["id"] for hit in hits if hit["id"]) == expected, (step, asked, node)


@pytest.fixture(params=["memory", "postgres", "redis"])
def backend(request):
    """(index, the arguments that open it in another process, or None on memory)."""
    name = f"untrained_{uuid.uuid4().hex[:8]}"
    if request.param == "memory":
        return memory_client().create_index(name, KEY, core.IndexIVFFlat(DIM), max_cache_size=64), None
    connection, suffix = server_settings(request.param)
    location = locations_of(request.param, connection, suffix)
    client = core.Client("api-key", location("index"), location("config"), location("items"))
    index = client.create_index(name, KEY, core.IndexIVFFlat(DIM), max_cache_size=64)
    return index, [request.param, connection, suffix, name]


def test_equality_filters_before_training_match_the_model_across_changes(backend):
    index, other_process = backend
    rng = np.random.default_rng(48)
    model = Model(index)
    model.upsert(random_items(rng, [f"i{n}" for n in range(600)]))
    model.check(rng, "stored")
    model.upsert(random_items(rng, [f"i{n}" for n in rng.choice(600, size=120, replace=False)]))
    model.check(rng, "replaced")
    model.delete([f"i{n}" for n in rng.choice(600, size=80, replace=False)])
    model.check(rng, "deleted")
    model.upsert(random_items(rng, [f"j{n}" for n in range(100)]))
    model.check(rng, "grown")
    if other_process is None:
        return
    # Replacements of items this process holds in its cache, and new items, from another process.
    items = random_items(rng, [*rng.choice(sorted(model.items), size=60, replace=False), *(f"k{n}" for n in range(40))])
    subprocess.run([sys.executable, "-c", OTHER_PROCESS, *other_process], check=True, timeout=300,
                   input=json.dumps([(i, v.tolist(), m) for i, v, m in items]), text=True)
    model.stored(items)
    model.check(rng, "written by another process")


def test_long_in_and_nin_lists_answer_alike_with_and_without_a_cache():
    """Lists of tens of thousands of members, judged on the fetched texts (no cache) and on the cache's
    grouped columns: both give the model's answer."""
    rng = np.random.default_rng(61)
    items = random_items(rng, [f"i{n}" for n in range(400)])
    models = []
    for cache_mib in (0, 64):
        model = Model(memory_client().create_index(f"lists_{cache_mib}", KEY, core.IndexIVFFlat(DIM),
                                                   max_cache_size=cache_mib))
        model.upsert(items)
        models.append(model)
    # Members no item holds: texts, and integers beyond every value of VALUES below 2**53.
    fillers = [f"f{n}" for n in range(20_000)] + list(range(10**6, 10**6 + 20_000)) + [[7], {"a": 7}]
    query = rng.normal(size=DIM).astype(np.float32)
    for _ in range(6):
        members = [VALUES[i] for i in rng.integers(len(VALUES), size=rng.integers(1, 5))]
        listed = fillers[:20_000] + members + fillers[20_000:]
        absent_or_null = lambda metadata: metadata.get("a") is None  # noqa: E731
        member = lambda metadata: any(same(metadata["a"], m) for m in members if m is not None)  # noqa: E731
        for filters, passes in (({"a": {"$in": listed}}, lambda m: not absent_or_null(m) and member(m)),
                                ({"a": {"$nin": listed}}, lambda m: absent_or_null(m) or not member(m)),
                                ({"$or": [{"a": {"$in": listed}}, {"b": {"$eq": 7}}]},
                                 lambda m: (not absent_or_null(m) and member(m)) or (
                                     m.get("b") is not None and same(m["b"], 7)))):
            expected = sorted(i for i, metadata in models[0].items.items() if passes(metadata))
            for model in models:
                for asked in ("first", "again"):
                    hits = model.index.query(query_vectors=query, top_k=len(items), filters=filters, include=[])
                    assert sorted(hit["id"] for hit in hits if hit["id"]) == expected, (members, asked)
