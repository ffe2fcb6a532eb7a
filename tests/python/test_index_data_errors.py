"""Every failure text of upsert, query, query_numpy, get, delete and train, with the Python type it
arrives as, in one table; and what a failed call leaves stored."""

import datetime
import sys
import types
import uuid

import numpy as np
import pytest

from ombrix_testing import core_module, memory_client

core = core_module()
KEY = bytes(range(1, 33))
NOT_CONNECTED = ("Not connected to any index: the index was deleted or never opened. Use Client.create_index() or "
                 "Client.load_index() to open one.")
NO_MODEL = ("Index was not set up for automatic embedding generation. Provide `vector` explicitly or create a new "
            "index with an embedding model.")
ROW = [0.5, 1.5, 2.5]
F32 = np.ones((2, 3), dtype=np.float32)


class StandInModel:
    """A model of dimension 3 whose name chooses what `encode` returns or raises. The module keeps
    each model it built by name, so every index names a model of its own."""

    def __init__(self, name):
        self.kind = name.split("-")[0]

    def get_sentence_embedding_dimension(self):
        return 3

    def encode(self, texts, **keywords):
        if self.kind == "raising":
            raise KeyError("encoder broke")
        if self.kind == "flat":
            return np.ones(3, dtype=np.float32)
        if self.kind == "short":
            return np.ones((1, 3), dtype=np.float32)
        if self.kind == "words":
            return ["not", "floats", "here"]
        return np.ones(3, dtype=np.float32) if isinstance(texts, str) else np.ones((len(texts), 3), dtype=np.float32)


@pytest.fixture
def stand_in(monkeypatch):
    package = types.ModuleType("sentence_transformers")
    package.SentenceTransformer = StandInModel
    monkeypatch.setitem(sys.modules, "sentence_transformers", package)


def plain_index():
    index = memory_client().create_index("plain", KEY)
    index.upsert(["a", "b"], F32)
    return index


def model_index(kind):
    """An index of dimension 3 whose configuration names a new stand-in model of `kind`."""
    return memory_client().create_index("modelled", KEY, embedding_model=f"{kind}-{uuid.uuid4().hex}")


def deleted_index():
    index = plain_index()
    index.delete_index()
    return index


INVALID_ARGUMENT_TYPES = ("Invalid argument types. Expected a list of dicts for single arg mode, (list[str], float32 "
                          "np.ndarray) or (int32/int64 np.ndarray, float32 np.ndarray) for two-arg mode.")
SINGLE = "Invalid arguments. Expected a list of dicts when passing a single argument."

CASES = [
    # upsert: every failure is a ValueError, except an argument of the wrong type (TypeError).
    ("upsert-empty-list", plain_index, lambda i: i.upsert([]), ValueError,
     "upsert() was given an empty list: pass at least one item."),
    ("upsert-tuple", plain_index, lambda i: i.upsert(({"id": "x", "vector": ROW},)), ValueError, SINGLE),
    ("upsert-dict", plain_index, lambda i: i.upsert({"id": "x", "vector": ROW}), ValueError, SINGLE),
    ("upsert-no-id-first", plain_index, lambda i: i.upsert([{"id": "x"}, {"vector": ROW}]), ValueError,
     "Each dictionary must contain an 'id' key."),
    ("upsert-contents-not-str", plain_index, lambda i: i.upsert([{"id": "x", "contents": b"raw"}]), ValueError,
     "'contents' must be of `str` type for auto-embedding."),
    ("upsert-contents-none", plain_index, lambda i: i.upsert([{"id": "x", "vector": ROW, "contents": None}]),
     ValueError, "'contents' must be of type `bytes` or `str`."),
    ("upsert-missing-both", plain_index, lambda i: i.upsert([{"id": "x", "vector": ROW}, {"id": "y"}]), ValueError,
     "Item at index 1 is missing both 'vector' and 'contents' fields."),
    ("upsert-no-model", plain_index, lambda i: i.upsert([{"id": "x", "contents": "text"}]), ValueError, NO_MODEL),
    ("upsert-encode-1d", lambda: model_index("flat"),
     lambda i: i.upsert([{"id": "x", "contents": "a"}, {"id": "y", "contents": "b"}]), ValueError,
     "Expected 2D array from batch encoding, got 1D"),
    ("upsert-encode-rows", lambda: model_index("short"),
     lambda i: i.upsert([{"id": "x", "contents": "a"}, {"id": "y", "contents": "b"}]), ValueError,
     "Mismatch between number of embeddings returned and texts provided."),
    ("upsert-encode-raises", lambda: model_index("raising"),
     lambda i: i.upsert([{"id": "x", "contents": "a"}, {"id": "y", "contents": "b"}]), ValueError,
     "Failed to process batch embeddings: KeyError: 'encoder broke'"),
    ("upsert-metadata-not-json", plain_index,
     lambda i: i.upsert([{"id": "x", "vector": ROW, "metadata": {"s": {1}}}]), ValueError,
     "The 'metadata' of the item at index 0 cannot be stored as JSON (TypeError: Object of type set is not JSON "
     "serializable); use dicts, lists, str, int, float, bool and None."),
    ("upsert-metadata-date", plain_index,
     lambda i: i.upsert([{"id": "x", "vector": ROW, "metadata": {"when": datetime.date(2024, 5, 1)}}]), ValueError,
     "The 'metadata' of the item at index 0 cannot be stored as JSON (TypeError: Object of type date is not JSON "
     "serializable); use dicts, lists, str, int, float, bool and None."),
    ("upsert-vectors-list", plain_index, lambda i: i.upsert(["x"], [ROW]), ValueError,
     "Second argument must be a numpy array for vectors."),
    ("upsert-vectors-float64", plain_index, lambda i: i.upsert(["x"], np.ones((1, 3))), ValueError,
     "vectors must be float32."),
    ("upsert-ids-2d", plain_index, lambda i: i.upsert(np.array([[1, 2]]), F32), ValueError, "ids array must be 1D."),
    ("upsert-ids-tuple", plain_index, lambda i: i.upsert(("x", "y"), F32), ValueError, INVALID_ARGUMENT_TYPES),
    ("upsert-vectors-1d", plain_index, lambda i: i.upsert(["x"], np.ones(3, dtype=np.float32)), ValueError,
     "Expected a 2D array."),
    ("upsert-id-float", plain_index, lambda i: i.upsert([1.0, 2], F32), TypeError,
     "The id of the item at index 0 must be a str, bytes or an integer, not float."),
    ("upsert-dict-id-float", plain_index, lambda i: i.upsert([{"id": 7.0, "vector": ROW}]), TypeError,
     "The id of the item at index 0 must be a str, bytes or an integer, not float."),
    ("upsert-dimension", plain_index, lambda i: i.upsert(["x"], np.ones((1, 4), dtype=np.float32)), ValueError,
     "The dimension of the vectors provided (4) doesn't match the index configuration (3)."),
    ("upsert-deleted-dicts", deleted_index, lambda i: i.upsert([{"id": "x", "vector": ROW}]), ValueError,
     NOT_CONNECTED),
    ("upsert-deleted-arrays", deleted_index, lambda i: i.upsert(["x"], np.ones((1, 3), dtype=np.float32)), ValueError,
     NOT_CONNECTED),
    # query
    ("query-nothing", plain_index, lambda i: i.query(), ValueError,
     "Provide at least one: query_vector or query_contents."),
    ("query-contents-no-model", plain_index, lambda i: i.query(query_contents="text"), ValueError, NO_MODEL),
    ("query-contents-not-str", lambda: model_index("any"), lambda i: i.query(query_contents=5), ValueError,
     "'query_contents' must be of type `str` for auto-embedding."),
    ("query-encode-raises", lambda: model_index("raising"), lambda i: i.query(query_contents="a"), RuntimeError,
     "Failed to encode query_contents: KeyError: 'encoder broke'"),
    ("query-encode-not-floats", lambda: model_index("words"), lambda i: i.query(query_contents="a"), RuntimeError,
     "The embedding of query_contents must hold numbers only; element 0 is a str."),
    ("query-3d", plain_index, lambda i: i.query(query_vectors=np.ones((1, 1, 3), dtype=np.float32)), ValueError,
     "query_vectors must be a 1D or 2D NumPy array, not one of 3 dimensions."),
    ("query-0d", plain_index, lambda i: i.query(query_vectors=np.ones((), dtype=np.float32)),
     ValueError, "query_vectors must be a 1D or 2D NumPy array, not one of 0 dimensions."),
    ("query-strings", plain_index, lambda i: i.query(query_vectors=np.array(["a", "b", "c"])), TypeError,
     "query_vectors must be an array of real numbers (float32), not of dtype <U1."),
    ("query-tuple", plain_index, lambda i: i.query(query_vectors=(ROW,)), TypeError,
     "query_vectors must be a 1D or 2D NumPy array or List[List[float]], not tuple."),
    ("query-row-of-texts", plain_index, lambda i: i.query(query_vectors=[["1", "2", "3"]]), RuntimeError,
     "Row 0 of query_vectors must hold numbers only; element 0 is a str."),
    ("query-empty", plain_index, lambda i: i.query(query_vectors=[]), ValueError, "Query vectors cannot be empty."),
    ("query-filters-set", plain_index, lambda i: i.query(query_vectors=[ROW], filters={"a": {1, 2}}), ValueError,
     "Failed to serialize filters to JSON: "),
    ("query-dimension", plain_index, lambda i: i.query(query_vectors=[[1.0]]), ValueError,
     "The dimension of the vectors provided (1) doesn't match the index configuration (3)."),
    ("query-deleted", deleted_index, lambda i: i.query(query_vectors=[ROW]), ValueError, NOT_CONNECTED),
    ("query-contents-deleted", deleted_index, lambda i: i.query(query_contents="a"), ValueError, NOT_CONNECTED),
    ("query-filters-not-dict", plain_index, lambda i: i.query(query_vectors=[ROW], filters=[]), TypeError, ""),
    # query_numpy
    ("numpy-batch-1d", plain_index, lambda i: i.query_numpy(np.ones(3, dtype=np.float32), batch=True), ValueError,
     "query_vectors must be a 2-D array (one query per row) with batch=True; it has 1 dimensions."),
    ("numpy-0d", plain_index, lambda i: i.query_numpy(np.ones((), dtype=np.float32)), ValueError,
     "query_vectors is a 0-D array: pass batch=True to run one query per row, or a 1-D array for one query."),
    ("numpy-float64", plain_index, lambda i: i.query_numpy(np.ones(3)), TypeError, ""),
    ("numpy-slice", plain_index, lambda i: i.query_numpy(np.ones((3, 6), dtype=np.float32)[:, ::2], batch=True),
     TypeError, ""),
    ("numpy-list", plain_index, lambda i: i.query_numpy(ROW), TypeError, ""),
    ("numpy-dimension", plain_index, lambda i: i.query_numpy(np.ones(4, dtype=np.float32)), ValueError,
     "The dimension of the vectors provided (4) doesn't match the index configuration (3)."),
    ("numpy-deleted", deleted_index, lambda i: i.query_numpy(np.ones(3, dtype=np.float32)), ValueError,
     NOT_CONNECTED),
    # get, delete, train
    ("get-ids-not-texts", plain_index, lambda i: i.get([1]), TypeError, ""),
    ("get-deleted", deleted_index, lambda i: i.get(["a"]), ValueError, NOT_CONNECTED),
    ("delete-deleted", deleted_index, lambda i: i.delete(["a"]), ValueError, NOT_CONNECTED),
    ("list-ids-deleted", deleted_index, lambda i: i.list_ids(), ValueError, NOT_CONNECTED),
    ("train-negative", plain_index, lambda i: i.train(n_lists=-1), ValueError,
     "n_lists must be 0 (chosen from the number of items) or more; got a negative number."),
    ("train-deleted", deleted_index, lambda i: i.train(), ValueError, NOT_CONNECTED),
]


@pytest.mark.parametrize("make,call,python_type,message", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_failure_texts(stand_in, make, call, python_type, message):
    index = make()
    stored = index.get_num_vectors() if index.index_name() else None
    with pytest.raises(Exception) as raised:
        call(index)
    assert type(raised.value) is python_type
    assert str(raised.value).startswith(message)
    if stored is not None:
        assert index.get_num_vectors() == stored
