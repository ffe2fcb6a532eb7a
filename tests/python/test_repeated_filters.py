"""Filters as a service asks them: the same filter query after query (kept parsed by the index,
with the clusters its summaries let through), and written to JSON by the binding itself when it is
made of plain values, by json.dumps otherwise."""

import numpy as np

from ombrix_testing import core_module, memory_client

core = core_module()
KEY = bytes(range(1, 33))
DIM = 8
LISTS = 4
ITEMS = 10_000  # the fewest an index trains on
ROWS = np.random.default_rng(5).normal(size=(ITEMS, DIM)).astype(np.float32)
TEXTS = ['quote " in', "back \\ slash", "line\nbreak", "tab\tand\x01\x1f", "\x7f", "é", "漢字", "😀", "", "7"]


class Serialized(dict):
    """A dict of its own type: the binding leaves it to json.dumps."""


def test_text_operands_match_the_model_however_the_filter_is_written():
    index = memory_client().create_index("texts", KEY, core.IndexIVFFlat(DIM))
    index.upsert([{"id": str(i), "vector": ROWS[i], "metadata": {"s": TEXTS[i % len(TEXTS)], "n": i}}
                  for i in range(200)])
    cases = [({"s": text}, lambda s, n, text=text: s == text) for text in TEXTS]
    cases += [({"s": {"$in": TEXTS[:5] + [2**64 - 1, -2**63, 0.1, None]}}, lambda s, n: s in TEXTS[:5]),
              ({"$or": [{"s": {"$in": ("é", "😀")}}, {"n": {"$gte": 1e2, "$lt": 105.5}}]},
               lambda s, n: s in ("é", "😀") or 100 <= n < 105.5)]
    wrong = []
    for filters, model in cases:
        expected = sorted(i for i in range(200) if model(TEXTS[i % len(TEXTS)], i))
        for written in (filters, Serialized(filters)):
            hits = index.query(query_vectors=ROWS[0], top_k=200, filters=written, include=[])
            if sorted(int(hit["id"]) for hit in hits if hit["id"]) != expected:
                wrong.append((type(written).__name__, filters))
    assert wrong == []


def test_a_repeated_filter_finds_what_writes_and_a_training_change():
    index = memory_client().create_index("repeated", KEY, core.IndexIVFFlat(DIM), max_cache_size=64)
    index.upsert([{"id": str(i), "vector": ROWS[i], "metadata": {"n": i}} for i in range(ITEMS)])
    index.train(n_lists=LISTS)
    filters = {"n": {"$gte": ITEMS}}
    ask = lambda: sorted(hit["id"] for hit in index.query(query_vectors=ROWS[0], top_k=10, n_probes=LISTS,
                                                           filters=filters, include=[]) if hit["id"])
    # No cluster's summary reaches the bound; an item that does, written in one of them, is found.
    assert ask() == ask() == []
    index.upsert([{"id": "late", "vector": ROWS[0], "metadata": {"n": ITEMS + 5}}])
    assert ask() == ["late"]
    index.upsert([{"id": "later", "vector": -ROWS[0], "metadata": {"n": ITEMS + 6}}])
    assert ask() == ["late", "later"]
    index.train(n_lists=LISTS)
    assert ask() == ask() == ["late", "later"]
