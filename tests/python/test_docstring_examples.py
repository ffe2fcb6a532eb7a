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
