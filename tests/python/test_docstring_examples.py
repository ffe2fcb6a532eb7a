"""Every example in the module's docstrings runs as written, line after line, in the setting its
text assumes: the module's names, numpy as np, and a `client`, an `index` and an `index_key` of
the kind the example works on. A docstring that gains an example without a setting here fails."""

import doctest
import inspect
import os

import numpy as np
import pytest

from ombrix_testing import core_module, memory_client, server_locations

core = core_module()
KEY = bytes(range(1, 33))


def documented_members():
    """(qualified name, docstring) of the module, its functions, classes and their members."""
    yield "module", core.__doc__
    for name, value in vars(core).items():
        if inspect.isclass(value):
            yield name, value.__doc__
            for member_name, member in vars(value).items():
                yield f"{name}.{member_name}", getattr(member, "__doc__", None)
        elif callable(value):
            yield name, value.__doc__


EXAMPLES = {name: doc for name, doc in documented_members() if isinstance(doc, str) and ">>>" in doc}


def base_names():
    names = {name: value for name, value in vars(core).items() if not name.startswith("_")}
    names.update(np=np, os=os, index_key=KEY)
    return names


def index_with(dimension, count, *ids):
    index = memory_client().create_index("docs", KEY, core.IndexIVFFlat(dimension))
    rows = np.random.default_rng(7).random((count, dimension), dtype=np.float32)
    index.upsert(list(ids) + [f"row_{i}" for i in range(count - len(ids))], rows)
    return index


# The clients on_redis made for the running example. A name and key name the same Redis stores
# whatever the tables: each example's "my_index" goes with it, or the next one could not create it.
REDIS_CLIENTS = []


def on_redis():
    """A client whose locations are fresh Redis tables holding the index "my_index" (key KEY)."""
    location = server_locations("redis")
    client = core.Client("api-key", location("index"), location("config"), location("items"))
    client.create_index("my_index", KEY, core.IndexIVFFlat(3)).upsert(["a"], np.ones((1, 3), dtype=np.float32))
    REDIS_CLIENTS.append(client)
    return client


# What each example's text takes as given.
SETTINGS = {
    "Client.__init__": dict,
    "Client.list_indexes": lambda: {"client": on_redis()},
    "Client.create_index": lambda: {"client": memory_client()},
    "Client.load_index": lambda: {"client": on_redis()},
    "Client.delete_index": lambda: {"client": on_redis()},
    "Client.get_cpu_threads": lambda: {"client": memory_client()},
    "Client.is_gpu_enabled": lambda: {"client": memory_client()},
    "Client.get_gpu_config": lambda: {"client": memory_client()},
    "EncryptedIndex.delete_index": lambda: {"index": index_with(3, 2)},
    "EncryptedIndex.get": lambda: {"index": index_with(3, 3, "item_1", "item_2")},
    "EncryptedIndex.train": lambda: {"index": index_with(3, 10000)},
    "EncryptedIndex.upsert": lambda: {"index": index_with(3, 2)},
    "EncryptedIndex.delete": lambda: {"index": index_with(3, 3, "item_1", "item_2")},
    "EncryptedIndex.query_numpy": lambda: {"index": index_with(128, 20)},
    "EncryptedIndex.query": lambda: {"index": index_with(3, 20)},
    "EncryptedIndex.list_ids": lambda: {"index": index_with(3, 20)},
}


def test_every_example_has_a_setting():
    assert set(EXAMPLES) == set(SETTINGS)


@pytest.mark.parametrize("name", sorted(EXAMPLES))
def test_example_runs_as_written(name, capsys):
    names = base_names()
    names.update(SETTINGS[name]())
    try:
        for example in doctest.DocTestParser().get_examples(EXAMPLES[name]):
            exec(compile(example.source, f"<{name} example>", "exec"), names)
    finally:
        while REDIS_CLIENTS:
            client = REDIS_CLIENTS.pop()
            if "my_index" in client.list_indexes():
                client.delete_index("my_index", KEY)
    capsys.readouterr()


# --- What the docstrings and the README state, checked by behaviour ---

def small_index(**items):
    """A memory index of dimension 2 holding an item per keyword: its metadata (None: none)."""
    index = memory_client().create_index("claims", KEY, core.IndexIVFFlat(2))
    if items:
        index.upsert([{"id": name, "vector": [float(i), 1.0], **({} if metadata is None else {"metadata": metadata})}
                      for i, (name, metadata) in enumerate(items.items())])
    return index


@pytest.mark.parametrize("include", [None, [], ["distance"], ["metadata"], ["distance", "metadata"]])
def test_every_hit_holds_id_distance_and_metadata_whatever_include(include):
    index = small_index(a={"colour": "red"}, b={"colour": "blue"})
    hits = index.query([0.0, 1.0], top_k=3, include=include)
    assert [list(hit) for hit in hits] == [["id", "distance", "metadata"]] * 3
    assert [(hit["id"], hit["distance"]) for hit in hits] == [("a", 0.0), ("b", 1.0), ("", 0.0)]
    filled = include is None or "metadata" in include
    assert [hit["metadata"] for hit in hits[:2]] == ([{"colour": "red"}, {"colour": "blue"}] if filled else [{}, {}])


def test_after_delete_index_the_name_is_empty_the_index_untrained_and_other_calls_refused():
    index = small_index(a=None)
    index.delete_index()
    assert index.index_name() == "" and index.is_trained() is False
    for call in (index.list_ids, index.delete_index, lambda: index.get(["a"]), lambda: index.delete(["a"]),
                 lambda: index.query([0.0, 1.0]), lambda: index.upsert(["b"], np.ones((1, 2), np.float32))):
        with pytest.raises(ValueError, match="Not connected to any index"):
            call()


# Items "red" (colour red), "null" (colour null) and "none" (no colour), and the ids each filter passes.
FILTER_RULES = [
    ({"colour": {"$ne": "blue"}}, ["red"]),
    ({"colour": {"$nin": ["blue"]}}, ["none", "null", "red"]),
    ({"colour": {"$exists": True}}, ["red"]),
    ({"colour": {"$exists": False}}, ["none", "null"]),
    ({"$and": [{"colour": {"$eq": "red"}}, {"size": {"$gt": 2}}]}, ["red"]),
]


@pytest.mark.parametrize("filters,passed", FILTER_RULES, ids=[str(f) for f, _ in FILTER_RULES])
def test_filter_rules_the_readme_states(filters, passed):
    index = small_index(red={"colour": "red", "size": 3}, null={"colour": None, "size": 3}, none={"size": 3})
    hits = index.query([0.0, 1.0], top_k=3, filters=filters)
    assert sorted(hit["id"] for hit in hits if hit["id"]) == passed


NOT_FINITE = "Invalid filters: filter operands must be finite numbers, not NaN or infinity."
REFUSED_FILTERS = [
    ({"size": {"$lt": float("nan")}}, NOT_FINITE),
    ({"size": {"$in": [1, float("inf")]}}, NOT_FINITE),
    ({"$or": [{"size": {"$gte": -float("inf")}}]}, NOT_FINITE),
    ({"colour": {"$eq": "red"}, "size": {"$gt": 2}}, "The filters argument must contain exactly one top-level filter."),
    ({"size": {"$gt": 1, "$lt": 5}}, "A single field can only have one condition."),
]


@pytest.mark.parametrize("filters,message", REFUSED_FILTERS, ids=[str(f) for f, _ in REFUSED_FILTERS])
def test_filters_the_readme_says_are_refused(filters, message):
    index = small_index(a={"size": 1})
    with pytest.raises(ValueError) as raised:
        index.query([0.0, 1.0], filters=filters)
    assert str(raised.value).startswith(message)


def test_training_without_n_lists_takes_the_largest_power_of_two_not_above_rows_over_1000():
    index = memory_client().create_index("lists", KEY, core.IndexIVFFlat(2))
    rows = 23_500
    index.upsert([str(i) for i in range(rows)], np.random.default_rng(3).random((rows, 2), dtype=np.float32))
    index.train()
    assert index.n_lists == 16  # bit_floor(23)


ONE_OR_MANY = [
    (np.ones(2, np.float32), 1), ([1.0, 1.0], 1), (np.ones((1, 2), np.float32), 1), ([[1.0, 1.0]], 1),
    (np.ones((3, 2), np.float32), 3), ([[1.0, 1.0], [0.0, 1.0]], 2),
]


@pytest.mark.parametrize("vectors,queries", ONE_OR_MANY, ids=[f"{type(v).__name__}-{q}" for v, q in ONE_OR_MANY])
def test_one_query_returns_a_flat_list_and_several_a_list_of_lists(vectors, queries):
    hits = small_index(a=None, b=None).query(vectors, top_k=2)
    if queries == 1:
        assert [hit["id"] for hit in hits] == ["b", "a"]
    else:
        assert len(hits) == queries and all(isinstance(row, list) and len(row) == 2 for row in hits)


def test_contents_given_as_str_come_back_as_bytes():
    index = small_index()
    index.upsert([{"id": "t", "vector": [1.0, 1.0], "contents": "café"}, {"id": "b", "vector": [0.0, 1.0],
                                                                         "contents": b"\x00\xff"}])
    assert [item["contents"] for item in index.get(["t", "b"], include=["contents"])] == ["café".encode(), b"\x00\xff"]


def test_get_leaves_out_ids_that_name_no_stored_item():
    index = small_index(a=None)
    assert [item["id"] for item in index.get(["missing", "a", "gone"])] == ["a"]
