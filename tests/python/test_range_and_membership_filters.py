"""Numeric bounds, "$and" of bounds on one field and long "$in" lists, which a cached cluster answers
from its columns, against a model written in Python (whose integers and floats compare exactly):
numbers of both 64-bit integer kinds at and beyond their limits, doubles equal to them or not,
mixed integers and floats, booleans, strings, null and absent fields. Every filter is asked on
IVF-Flat and IVF-PQ with a cluster cache, untrained and trained, twice each (the first query reads
the fetched texts, the next the cache's parsed columns); "$ne" and "$nin" ride along to show that
what the columns leave to the documents is unchanged."""

import numpy as np
import pytest

from ombrix_testing import core_module, filter_matches, memory_client

core = core_module()
KEY = bytes(range(1, 33))
DIM = 8
LISTS = 4
ABSENT = object()
VALUES = [2**64 - 1, 2**64 - 2, 2**63, 2**63 - 1, -2**63, -2**63 + 1, 2**53 + 1, 2**53, float(2**53),
          float(2**63), float(-2**63), 0, -0.0, 0.5, 7, 7.0, -1, 1e300, -1e300, True, False, "7", "a", None,
          ABSENT]
ITEMS = 10_000  # the fewest an index trains on
BOUNDS = [2**64 - 1, 2**63, 2**63 - 1, 2**53 + 1, 2**53, float(2**53), float(2**63), float(2**64), -2**63,
          float(-2**63), 0, -0.0, 0.5, 7, 1e300]


def value_of(i):
    return VALUES[i % len(VALUES)]


def metadata_of(i):
    return {"w": i} if value_of(i) is ABSENT else {"v": value_of(i), "w": i}


LONG_LIST = [i for i in range(-300, 700, 3)] + [2**64 - 1, float(2**63), 2**53 + 1, -0.0, "7", True, None, [7]]
FILTERS = (
    [{"v": {op: bound}} for op in ("$gt", "$gte", "$lt", "$lte") for bound in BOUNDS]
    + [{"$and": [{"v": {low: a}}, {"v": {high: b}}]} for low, high in (("$gte", "$lt"), ("$gt", "$lte"))
       for a, b in ((0, 2**53), (-2**63, 0.5), (float(2**53), 2**63), (2**63 - 1, 2**64 - 1), (7, 7), (7, 0))]
    + [{"$and": [{"v": {"$gte": -1, "$lte": 2**63}}]}, {"$or": [{"v": {"$gt": 0, "$lt": 1e300, "$lte": 7}}]},
       {"$and": [{"v": {"$gte": -2**63}}, {"v": {"$gt": float(-2**63)}}, {"v": {"$lt": 7}}]},
       {"$and": [{"v": {"$in": LONG_LIST}}, {"v": {"$gte": 0}}]}, {"$and": [{"v": {"$eq": 7, "$lte": 7.0}}]},
       {"$or": [{"v": {"$lt": -1}}, {"v": {"$gt": 2**63}}]}, {"v": {"$in": LONG_LIST}},
       {"v": {"$in": [2**64 - 1, -2**63, float(2**53), False, "a"]}}, {"v": {"$gte": "7"}}, {"v": {"$lt": True}},
       {"v": {"$ne": 7}}, {"v": {"$nin": LONG_LIST}}]
)


def found(index, probes):
    queries = np.zeros(DIM, dtype=np.float32)
    return [sorted(int(hit["id"]) for hit in index.query(query_vectors=queries, top_k=ITEMS, filters=filters,
                                                          include=[], **probes) if hit["id"])
            for filters in FILTERS]


@pytest.mark.parametrize("kind", ["ivf-flat", "ivf-pq"])
def test_bounds_and_long_lists_find_what_the_model_accepts(kind):
    config = core.IndexIVFFlat(DIM) if kind == "ivf-flat" else core.IndexIVFPQ(DIM, 2, 4)
    index = memory_client().create_index(f"ranges_{kind}", KEY, config, max_cache_size=64)
    rows = np.random.default_rng(3).normal(size=(ITEMS, DIM)).astype(np.float32)
    index.upsert([{"id": str(i), "vector": rows[i],
                   "metadata": metadata_of(i)}
                  for i in range(ITEMS)])
    expected = [[i for i in range(ITEMS) if kept[i % len(VALUES)]]
                for kept in ([filter_matches(metadata_of(v), filters) for v in range(len(VALUES))] for filters in FILTERS)]
    wrong = []
    for stage in ("untrained", "trained"):
        if stage == "trained":
            index.train(n_lists=LISTS)
        probes = {"n_probes": LISTS} if stage == "trained" else {}
        for attempt in ("first", "again"):
            for filters, ids, wanted in zip(FILTERS, found(index, probes), expected):
                if ids != wanted:
                    wrong.append((stage, attempt, filters, sorted({value_of(i) for i in set(ids) ^ set(wanted)},
                                                                   key=repr)))
    assert wrong == [], f"{len(wrong)} wrong: {wrong[:5]}"
