"""What the module takes and refuses as arguments: negative counts and sizes refused with ValueError
saying what is allowed, integer ids alike in every form, GPUConfig as its docstring states it, a
configuration that disagrees with its embedding model, training arguments no training runs with,
and one memory client refusing a second index of a name it holds."""

import math
import sys
import types
import uuid
import warnings

import numpy as np
import pytest

from ombrix_testing import core_module, memory_client

core = core_module()
KEY = bytes(range(1, 33))
ROW = np.ones(4, np.float32)


def of_width_4():
    index = memory_client().create_index("rules", KEY, core.IndexIVFFlat(4))
    index.upsert(["a", "b"], np.ones((2, 4), np.float32))
    return index


def model_client(monkeypatch, dimension):
    """A memory client and a model name whose stand-in model makes vectors of `dimension` values and,
    like newer sentence-transformers, warns when asked by the old name of its dimension query."""
    class StandInModel:
        def __init__(self, name):
            self.name = name

        def get_embedding_dimension(self):
            return dimension

        def get_sentence_embedding_dimension(self):
            warnings.warn("The `get_sentence_embedding_dimension` method was renamed", FutureWarning)
            return dimension

    package = types.ModuleType("sentence_transformers")
    package.SentenceTransformer = StandInModel
    monkeypatch.setitem(sys.modules, "sentence_transformers", package)
    return memory_client(), f"model-{uuid.uuid4().hex}"


CACHE_TOO_LARGE = "max_cache_size must be 0 (no cache) or a size in MiB of at most 17592186044415 (2^44 - 1)."

# mistake: (call on an index of width 4, exception type, start of its message)
MISTAKES = {
    "query top_k -1": (lambda i: i.query(ROW, top_k=-1), ValueError, "top_k must be from 0 to 10000; got a negative"),
    "query_numpy top_k -1": (lambda i: i.query_numpy(ROW, top_k=-1), ValueError, "top_k must be from 0 to 10000"),
    "query n_probes -1": (lambda i: i.query(ROW, n_probes=-1), ValueError,
                          "n_probes must be 0 (chosen from the index) or more; got a negative number."),
    "query_numpy n_probes -2**70": (lambda i: i.query_numpy(ROW, n_probes=-2**70), ValueError,
                                    "n_probes must be 0 (chosen from the index) or more"),
    "create_index max_cache_size -1": (lambda i: memory_client().create_index("m", KEY, max_cache_size=-1),
                                       ValueError, "max_cache_size must be 0 (no cache) or a size in MiB;"),
    "load_index max_cache_size -1": (lambda i: memory_client().load_index("m", KEY, max_cache_size=-1),
                                     ValueError, "max_cache_size must be 0 (no cache) or a size in MiB;"),
    "create_index max_cache_size 2**44": (lambda i: memory_client().create_index("m", KEY, max_cache_size=2**44),
                                          ValueError, CACHE_TOO_LARGE),
    "create_index max_cache_size 2**64-1": (lambda i: memory_client().create_index("m", KEY, max_cache_size=2**64 - 1),
                                            ValueError, CACHE_TOO_LARGE),
    "create_index max_cache_size 2**64": (lambda i: memory_client().create_index("m", KEY, max_cache_size=2**64),
                                          ValueError, CACHE_TOO_LARGE),
    "query top_k 2**64": (lambda i: i.query(ROW, top_k=2**64), ValueError,
                          "top_k must be from 0 to 10000; got a number above 2^64 - 1."),
    "query_numpy top_k 2**70": (lambda i: i.query_numpy(ROW, top_k=2**70), ValueError,
                                "top_k must be from 0 to 10000; got a number above 2^64 - 1."),
    "query n_probes 2**64": (lambda i: i.query(ROW, n_probes=2**64), ValueError, "n_probes must be 0 (chosen"),
    "IndexIVFFlat dimension 2**64": (lambda i: core.IndexIVFFlat(2**64), ValueError, "dimension must be 0 or more"),
    "IndexIVFFlat dimension -4": (lambda i: core.IndexIVFFlat(dimension=-4), ValueError,
                                  "dimension must be 0 or more (0 or None takes it from the first upsert);"),
    "IndexIVF dimension -1": (lambda i: core.IndexIVF(-1), ValueError, "dimension must be 0 or more"),
    "IndexIVFPQ dimension -8": (lambda i: core.IndexIVFPQ(-8, 2, 4), ValueError, "dimension must be 0 or more"),
    "IndexIVFPQ pq_dim -2": (lambda i: core.IndexIVFPQ(8, -2, 4), ValueError, "pq_dim must be at least 1;"),
    "IndexIVFPQ pq_bits -4": (lambda i: core.IndexIVFPQ(8, 2, -4), ValueError, "pq_bits must be from 1 to 8;"),
    "upsert float id in a list": (lambda i: i.upsert([1.5], ROW[None]), TypeError,
                                  "The id of the item at index 0 must be a str, bytes or an integer, not float."),
    "upsert float id in an array": (lambda i: i.upsert(np.array([1.5]), ROW[None]), TypeError,
                                    "The id of the item at index 0 must be a str, bytes or an integer, not float."),
    "upsert float id in a dict": (lambda i: i.upsert([{"id": 1.5, "vector": ROW}]), TypeError,
                                  "The id of the item at index 0 must be a str, bytes or an integer, not float."),
    "upsert bool id": (lambda i: i.upsert([True], ROW[None]), TypeError,
                       "The id of the item at index 0 must be a str, bytes or an integer, not bool."),
    "upsert NumPy bool id": (lambda i: i.upsert([np.True_], ROW[None]), TypeError,
                             "The id of the item at index 0 must be a str, bytes or an integer, not numpy.bool"),
    "train tolerance NaN": (lambda i: i.train(tolerance=math.nan), ValueError,
                            "tolerance must be a finite number of 0 or more; got nan."),
    "train tolerance -1": (lambda i: i.train(tolerance=-1), ValueError,
                           "tolerance must be a finite number of 0 or more; got -1."),
    "train tolerance inf": (lambda i: i.train(tolerance=math.inf), ValueError,
                            "tolerance must be a finite number of 0 or more; got inf."),
    "train batch_size 0": (lambda i: i.train(batch_size=0), ValueError, "batch_size must be at least 1; got 0."),
    "train batch_size -1": (lambda i: i.train(batch_size=-1), ValueError,
                            "batch_size must be at least 1; got a negative number."),
    "train max_iters 0": (lambda i: i.train(max_iters=0), ValueError, "max_iters must be at least 1; got 0."),
    "train max_iters -1": (lambda i: i.train(max_iters=-1), ValueError, "max_iters must be at least 1; got a"),
    "train n_lists -1": (lambda i: i.train(n_lists=-1), ValueError,
                         "n_lists must be 0 (chosen from the number of items) or more;"),
    "train max_memory -1": (lambda i: i.train(max_memory=-1), ValueError, "max_memory must be 0 (no limit) or more;"),
}


@pytest.mark.parametrize("mistake", list(MISTAKES))
def test_each_mistake_gets_its_exception_and_message(mistake):
    call, expected, message = MISTAKES[mistake]
    index = of_width_4()
    with pytest.raises(Exception) as raised:
        call(index)
    assert type(raised.value) is expected and str(raised.value).startswith(message), raised.value
    assert sorted(index.list_ids()) == ["a", "b"] and not index.is_trained()


def test_counts_take_every_integer_from_0_to_2_64_minus_1_and_refuse_other_kinds_with_type_error():
    index = of_width_4()
    assert index.query(ROW, top_k=0) == [] and index.query_numpy(ROW, top_k=0).shape == (0,)
    assert core.IndexIVFFlat(np.uint64(2**64 - 1)).dimension == 2**64 - 1
    assert [hit["id"] for hit in index.query(ROW, top_k=np.int64(2), n_probes=np.uint8(1))] == ["a", "b"]
    # A bool is refused as ids refuse it, not read as 1.
    for other_kind in (1.0, "1", True, np.True_):
        for call in (lambda: index.query(ROW, top_k=other_kind), lambda: index.query_numpy(ROW, top_k=other_kind),
                     lambda: memory_client().create_index("m", KEY, max_cache_size=other_kind)):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                call()
    with pytest.raises(ValueError, match="^top_k must be from 0 to 10000; got a negative number.$"):
        index.query(ROW, top_k=np.int8(-1))


VECTORS = np.array([[0.0, 1.0], [1.0, 1.0]], np.float32)
UPSERTS = [(ids, VECTORS) for ids in ([5, 6], np.array([5, 6]), np.array([5, 6], np.uint64), [np.int32(5), 6],
                                      ["5", b"6"])]
UPSERTS.append(([{"id": 5, "vector": VECTORS[0]}, {"id": np.int16(6), "vector": VECTORS[1]}],))


def test_integer_ids_are_stored_as_their_text_in_every_form():
    for arguments in UPSERTS:
        index = memory_client().create_index("ids", KEY, core.IndexIVFFlat(2))
        index.upsert(*arguments)
        ids = arguments[0]
        assert sorted(index.list_ids()) == ["5", "6"], ids
        assert [item["id"] for item in index.get(["5", "6"], include=[])] == ["5", "6"]
        assert index.query_numpy(VECTORS[0], top_k=2).tolist() == [5, 6]


def test_gpu_config_docstring_names_what_its_repr_and_properties_show():
    shown = repr(core.GPUConfig(upsert=True))
    assert shown == "GPUConfig(upsert=True, train=False, query=False)"
    doc = core.GPUConfig.__doc__
    for setting in ("upsert", "train", "query", "all", "none"):
        assert setting in doc and isinstance(getattr(core.GPUConfig(), setting), bool)
    assert "query is False in every GPUConfig made in Python" in doc
    assert "There is no query argument" in core.GPUConfig.__init__.__doc__
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        core.GPUConfig(query=True)


@pytest.mark.parametrize("config", [lambda: core.IndexIVFFlat(128), lambda: core.IndexIVF(23),
                                    lambda: core.IndexIVFPQ(48, 4, 8)])
def test_a_configuration_of_another_dimension_than_the_model_is_refused_naming_both(monkeypatch, config):
    client, model = model_client(monkeypatch, 24)
    dimension = config().dimension
    with pytest.raises(ValueError) as raised:
        client.create_index("texts", KEY, config(), embedding_model=model)
    assert str(raised.value) == (f"The index configuration has dimension {dimension} but the embedding model makes "
                                 "vectors of dimension 24: give a configuration without a dimension, or of the "
                                 "model's.")


def test_the_model_dimension_is_asked_by_its_new_name(monkeypatch):
    client, model = model_client(monkeypatch, 24)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        index = client.create_index("texts", KEY, core.IndexIVFFlat(24), embedding_model=model)
    assert index.dimension == 24


def test_one_memory_client_refuses_a_second_index_of_a_name_it_holds():
    client = memory_client()
    first = client.create_index("held", KEY, core.IndexIVFFlat(2))
    first.upsert(["a"], np.ones((1, 2), np.float32))
    for key in (KEY, bytes(range(2, 34))):
        with pytest.raises(ValueError, match="^Failed to create index: Index name held already exists$"):
            client.create_index("held", key)
    assert first.list_ids() == ["a"]
    other = memory_client().create_index("held", KEY)  # another client's memory is its own
    assert other.index_name() == "held" and client.create_index("other", KEY).index_name() == "other"
    first.delete_index()
    again = client.create_index("held", KEY, core.IndexIVFFlat(2))
    assert again.list_ids() == []
    del again  # the name is free once the index object is gone
    assert client.create_index("held", KEY).index_name() == "held"


def test_the_largest_cache_size_whose_bytes_64_bits_hold_is_taken_and_serves():
    index = memory_client().create_index("largest", KEY, core.IndexIVFFlat(4), max_cache_size=2**44 - 1)
    index.upsert(["a", "b"], np.eye(2, 4, dtype=np.float32))
    assert [hit["id"] for hit in index.query(np.eye(1, 4, dtype=np.float32)[0], top_k=2)] == ["a", "b"]
