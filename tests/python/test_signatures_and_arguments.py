"""How the module's callables present themselves to Python: a real signature on every function and
method, None meaning "not given" for every optional argument, and one exception type for each
mistake that query and query_numpy can both meet."""

import inspect

import numpy as np
import pytest

from ombrix_testing import core_module, memory_client

core = core_module()
KEY = bytes(range(1, 33))
# Objects of these classes come from other calls: they have no constructor to describe.
NO_CONSTRUCTOR = {"EncryptedIndex", "IndexConfig", "Logger"}


def public_callables():
    """(qualified name, callable) of the module's functions and its classes' methods and constructors."""
    for name, value in vars(core).items():
        if name.startswith("_"):
            continue
        if not isinstance(value, type):
            yield name, value
            continue
        for member_name, member in vars(value).items():
            if (member_name == "__init__" and name not in NO_CONSTRUCTOR) or (
                    not member_name.startswith("_") and not isinstance(member, property)):
                yield f"{name}.{member_name}", getattr(value, member_name)


CALLABLES = dict(public_callables())


@pytest.mark.parametrize("name", sorted(CALLABLES))
def test_every_public_callable_has_a_signature_naming_its_parameters(name):
    parameters = inspect.signature(CALLABLES[name]).parameters.values()
    assert all(p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD) for p in parameters)


@pytest.mark.parametrize("callable_,expected", [
    (core.EncryptedIndex.query,
     "(self, query_vectors=None, query_contents=None, top_k=None, n_probes=None, filters={}, "
     "include=['distance', 'metadata'], greedy=False)"),
    (core.EncryptedIndex.query_numpy, "(self, query_vectors, top_k=100, n_probes=0, greedy=False, batch=False)"),
    (core.EncryptedIndex.get, "(self, ids, include=['vector', 'contents', 'metadata'])"),
    (core.EncryptedIndex.upsert, "(self, arg1, arg2=None)"),
    (core.EncryptedIndex.delete, "(self, ids)"),
    (core.Client.create_index,
     "(self, index_name, index_key, index_config=None, max_cache_size=0, embedding_model=None, metric=None, "
     "logger=None)"),
    (core.Client, "(api_key, index_location, config_location, items_location, cpu_threads=0, "
                  "gpu_config=GPUConfig(upsert=False, train=False, query=False))"),
    (core.IndexIVFPQ, "(dimension=None, pq_dim, pq_bits)"),
    (core.Logger.info, "(self, arg0, /)"),
    (core.set_working_dir, "(arg0, /)"),
])
def test_signatures_name_the_parameters_and_defaults(callable_, expected):
    shown = inspect.signature(callable_)
    plain = shown.replace(parameters=[p.replace(annotation=p.empty) for p in shown.parameters.values()],
                          return_annotation=inspect.Signature.empty)
    assert str(plain) == expected


def test_a_misspelt_keyword_still_does_not_repeat_the_values_given():
    index = memory_client().create_index("sig", KEY)
    with pytest.raises(TypeError) as raised:
        index.query(query_vectors=[[0.5, 0.5]], filters={"secret-field": {"$eq": 1}}, top_kk=3)
    assert "secret-field" not in str(raised.value) and "Invoked with" not in str(raised.value)


def two_items():
    index = memory_client().create_index("none", KEY, core.IndexIVFFlat(2))
    index.upsert([{"id": "1", "vector": [0.0, 1.0], "contents": b"x", "metadata": {"k": 1}},
                  {"id": "2", "vector": [1.0, 1.0], "metadata": {"k": 2}}])
    return index


ROW = np.array([0.0, 1.0], np.float32)
# (call with None for an optional argument, the same call without it)
NONE_MEANS_NOT_GIVEN = {
    "query filters": (lambda i: i.query(ROW, filters=None), lambda i: i.query(ROW)),
    "query include": (lambda i: i.query(ROW, include=None), lambda i: i.query(ROW)),
    "query top_k and n_probes": (lambda i: i.query(ROW, top_k=None, n_probes=None), lambda i: i.query(ROW)),
    "query_numpy top_k": (lambda i: i.query_numpy(ROW, top_k=None).tolist(), lambda i: i.query_numpy(ROW).tolist()),
    "query_numpy n_probes": (lambda i: i.query_numpy(ROW, n_probes=None).tolist(),
                             lambda i: i.query_numpy(ROW).tolist()),
    "get include": (lambda i: i.get(["1"], include=None), lambda i: i.get(["1"])),
    "upsert arg2": (lambda i: i.upsert([{"id": "3", "vector": [2.0, 2.0]}], None) or i.list_ids(),
                    lambda i: i.upsert([{"id": "3", "vector": [2.0, 2.0]}]) or i.list_ids()),
}


@pytest.mark.parametrize("name", list(NONE_MEANS_NOT_GIVEN))
def test_none_for_an_optional_argument_means_not_given(name):
    with_none, without = NONE_MEANS_NOT_GIVEN[name]
    assert with_none(two_items()) == without(two_items())


def test_none_for_the_optional_arguments_of_client_and_configuration_calls():
    client = core.Client("api-key", core.DBConfig("memory", None, None), core.DBConfig("memory"),
                         core.DBConfig("memory"), cpu_threads=None, gpu_config=None)
    index = client.create_index("n", KEY, index_config=None, max_cache_size=None, embedding_model=None, metric=None,
                                logger=None)
    index.upsert(["1"] * 1, np.ones((1, 3), np.float32))
    assert index.index_config()["dimension"] == 3 and core.IndexIVFPQ(None, 2, 4).dimension == 0
    core.Logger.instance().configure("error", None, None)


def dimensionless():
    return memory_client().create_index("mistakes", KEY)


def of_width_4():
    index = memory_client().create_index("mistakes", KEY, core.IndexIVFFlat(4))
    index.upsert(["1", "2"], np.ones((2, 4), np.float32))
    return index


def deleted():
    index = of_width_4()
    index.delete_index()
    return index


def queried(vectors, batch=False, **arguments):
    """The same query through both methods: (query's call, query_numpy's call)."""
    return (lambda index: index.query(vectors, **arguments),
            lambda index: index.query_numpy(vectors, batch=batch, **arguments))


# mistake: (index, both calls, the exception type both raise)
MISTAKES = {
    "index without a dimension": (dimensionless, queried(np.ones(4, np.float32)), ValueError),
    "vectors of another width": (of_width_4, queried(np.ones(3, np.float32)), ValueError),
    "array of three dimensions": (of_width_4, queried(np.ones((1, 1, 4), np.float32), batch=True), ValueError),
    "array of no dimension": (of_width_4, queried(np.ones((), np.float32)), ValueError),
    "empty vectors": (of_width_4, queried(np.ones((0, 4), np.float32), batch=True), ValueError),
    "NaN": (of_width_4, queried(np.array([np.nan, 1, 1, 1], np.float32)), ValueError),
    "infinity": (of_width_4, queried(np.array([np.inf, 1, 1, 1], np.float32)), ValueError),
    "top_k above 10000": (of_width_4, queried(np.ones(4, np.float32), top_k=10_001), ValueError),
    "negative top_k": (of_width_4, queried(np.ones(4, np.float32), top_k=-1), ValueError),
    "negative n_probes": (of_width_4, queried(np.ones(4, np.float32), n_probes=-1), ValueError),
    "text for top_k": (of_width_4, queried(np.ones(4, np.float32), top_k="5"), TypeError),
    "array of texts": (of_width_4, queried(np.array(["a", "b", "c", "d"])), TypeError),
    "deleted index": (deleted, queried(np.ones(4, np.float32)), ValueError),
}


@pytest.mark.parametrize("mistake", list(MISTAKES))
def test_one_mistake_gets_one_exception_type_from_query_and_query_numpy(mistake):
    make_index, calls, expected = MISTAKES[mistake]
    index = make_index()
    for call in calls:
        with pytest.raises(Exception) as raised:
            call(index)
        assert type(raised.value) is expected, (call, raised.value)
