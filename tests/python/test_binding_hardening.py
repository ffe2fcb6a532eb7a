"""Hostile and accidental input to EncryptedIndex: callbacks that change what is being read, calls
made again from inside a call, calls at interpreter exit, sizes that would pin the machine, and the
texts of the answers to input that cannot be stored or searched.

A case that would crash or hang the interpreter runs in a child interpreter with a timeout, so that a
regression fails here instead of taking the test run down or stalling it."""

import json
import os
import subprocess
import sys
import textwrap
import types
import uuid

import numpy as np
import pytest

from ombrix_testing import BUILD_DIR, core_module, memory_client, typed

core = core_module()
KEY = bytes(range(1, 33))
ROW = [1.0, 2.0, 3.0]
PROBE_DIR = BUILD_DIR / "tests" / "python"

PRELUDE = """
import collections.abc, gc, sys, threading, time
import numpy as np
import ombrixdb_core as core
memory = core.DBConfig("memory")
client = core.Client("api-key", memory, memory, memory)
index = client.create_index("hardening", bytes(range(1, 33)))
index.upsert([{"id": "a", "vector": [1.0, 2.0, 3.0], "metadata": {"k": 1}},
              {"id": "b", "vector": [3.0, 2.0, 1.0], "metadata": {"k": 2}}])
seen = []
"""


def run_child(body, before_import="", timeout=60):
    """Runs PRELUDE and `body` in a new interpreter; returns (exit status, stdout, stderr)."""
    script = textwrap.dedent(before_import) + PRELUDE + textwrap.dedent(body)
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout,
                          env=environment)
    return done.returncode, done.stdout, done.stderr


def assert_child(body, expected, before_import="", timeout=60):
    status, stdout, stderr = run_child(body, before_import, timeout)
    assert (status, stdout) == (0, expected), stderr[-3000:]


# --- Callbacks that change the input while it is read ---

GROW = """
def grow():
    items.extend({"id": "late%d" % n, "vector": [1.0, 2.0, 3.0]} for n in range(20000))
"""

CHANGING_INPUT = [
    ("upsert-float-grows-the-items", GROW + """
class Grows:
    def __float__(self):
        grow()
        return 1.0
items = [{"id": "x", "vector": [Grows(), 2.0, 3.0]}, {"id": "y", "vector": [1.0, 2.0, 3.0]}]
index.upsert(items)
print(sorted(index.list_ids()))
""", "['a', 'b', 'x', 'y']\n"),
    ("upsert-len-grows-the-items", GROW + """
class Vector:
    def __len__(self):
        grow()
        return 3
    def __getitem__(self, position):
        if position >= 3:
            raise IndexError(position)
        return 1.0
items = [{"id": "x", "vector": Vector()}, {"id": "y", "vector": [1.0, 2.0, 3.0]}]
index.upsert(items)
print(sorted(index.list_ids()))
""", "['a', 'b', 'x', 'y']\n"),
    ("upsert-dict-of-an-item-grows-the-items", GROW + """
class Pairs(list):
    def __iter__(self):
        grow()
        return super().__iter__()
items = [{"id": "x", "vector": [1.0, 2.0, 3.0]}, Pairs([("id", "y"), ("vector", [1.0, 2.0, 3.0])])]
index.upsert(items)
print(sorted(index.list_ids()))
""", "['a', 'b', 'x', 'y']\n"),
    ("query-float-clears-the-rows", """
class Clears:
    def __float__(self):
        rows.clear()
        return 1.0
rows = [[Clears(), 2.0, 3.0]] + [[3.0, 2.0, 1.0]] * 100000
result = index.query(query_vectors=rows, top_k=1, include=[])
print(len(result), result[0][0]["id"], result[-1][0]["id"])
""", "100001 a b\n"),
]


@pytest.mark.parametrize("body,expected", [case[1:] for case in CHANGING_INPUT], ids=[c[0] for c in CHANGING_INPUT])
def test_input_changed_by_its_own_conversion_is_read_as_it_was(body, expected):
    assert_child(body, expected)


# --- Calls made again from inside a call, on the same thread ---

REENTRY = [
    ("float-of-a-vector-element", """
class Peeks:
    def __float__(self):
        seen.append(index.get_num_vectors())
        return 1.0
index.upsert([{"id": "p", "vector": [Peeks(), 2.0, 3.0]}])
print(seen, index.get_num_vectors())
""", "[2] 3\n"),
    ("metadata-mapping", """
class Metadata(collections.abc.Mapping):
    def __getitem__(self, key):
        seen.append(sorted(index.list_ids()))
        return 1
    def __iter__(self):
        return iter(["k"])
    def __len__(self):
        return 1
    def items(self):
        seen.append(sorted(index.list_ids()))
        return super().items()
index.upsert([{"id": "m", "vector": [1.0, 2.0, 3.0], "metadata": Metadata()}])
print(seen[0], index.get(["m"], include=["metadata"])[0]["metadata"])
""", "['a', 'b'] {'k': 1}\n"),
    ("finalizer-collected-during-json-dumps", """
class Cycle:
    def __init__(self):
        self.me = self
    def __del__(self):
        seen.append(index.get_num_vectors())
class Metadata(dict):
    def items(self):
        Cycle()
        gc.collect()
        return super().items()
index.upsert([{"id": "f", "vector": [1.0, 2.0, 3.0], "metadata": Metadata(k=1)}])
print(seen, index.get(["f"], include=["metadata"])[0]["metadata"])
""", "[2] {'k': 1}\n"),
    ("encode-of-the-embedding-model", """
import types
class Model:
    def __init__(self, name):
        pass
    def get_sentence_embedding_dimension(self):
        return 3
    def encode(self, texts, **keywords):
        seen.append(modelled.get_num_vectors())
        return np.ones(3, dtype=np.float32)
package = types.ModuleType("sentence_transformers")
package.SentenceTransformer = Model
sys.modules["sentence_transformers"] = package
modelled = client.create_index("modelled", bytes(range(1, 33)), embedding_model="m")
modelled.upsert([{"id": "t", "contents": "text"}])
print(seen, modelled.get_num_vectors())
""", "[0] 1\n"),
]


@pytest.mark.parametrize("body,expected", [case[1:] for case in REENTRY], ids=[case[0] for case in REENTRY])
def test_python_code_run_by_upsert_may_call_the_same_index(body, expected):
    assert_child(body, expected)


def test_a_nested_call_under_the_objects_lock_is_refused_not_waited_for():
    body = f"""
sys.path.insert(0, {str(PROBE_DIR)!r})
import binding_probe
locked = binding_probe.Locked()
try:
    locked.call_while_locked(locked.read)
except RuntimeError as error:
    print(type(error).__name__, str(error).split(":")[0])
print(locked.read())
"""
    assert_child(body, "RuntimeError This object is already in use by the calling thread\n0\n", timeout=30)


# --- Calls at interpreter exit ---

def test_json_calls_in_an_exit_hook_registered_before_the_import_keep_working():
    """atexit runs hooks in reverse order: this one runs after the module's own hook has released
    its json functions."""
    before_import = """
import atexit
def late():
    print(index.get(["a"], include=["metadata"])[0]["metadata"])
    index.upsert([{"id": "m", "vector": [1.0, 1.0, 1.0], "metadata": {"k": 3}}])
    print([hit["id"] for hit in index.query(query_vectors=[[1.0, 1.0, 1.0]], top_k=1, filters={"k": 3})])
atexit.register(late)
"""
    assert_child("", "{'k': 1}\n['m']\n", before_import=before_import)


@pytest.mark.parametrize("call", [
    "big.query_numpy(data[:200], top_k=10, batch=True)",
    "big.query(query_vectors=data[:100], top_k=10, include=[])",
    "big.train(n_lists=16, max_iters=50)",
], ids=["query_numpy", "query", "train"])
def test_daemon_threads_inside_native_work_at_exit_let_the_process_end_normally(call):
    body = f"""
data = np.random.default_rng(0).normal(size=(12000, 32)).astype(np.float32)
big = client.create_index("big", bytes(range(1, 33)))
big.upsert(np.arange(len(data)), data)
started = threading.Event()
def work():
    while True:
        started.set()
        {call}
for _ in range(2):
    threading.Thread(target=work, daemon=True).start()
started.wait()
time.sleep(0.3)
print("exiting")
"""
    status, stdout, stderr = run_child(body, timeout=120)
    # Training reports on standard output from its own thread, also after "exiting".
    assert (status, "exiting" in stdout.splitlines()) == (0, True), stderr[-3000:]
    assert "terminate called" not in stderr


# --- Sizes that would pin a core or exhaust memory ---

def test_a_zero_width_array_naming_ten_billion_rows_is_answered_at_once():
    body = """
huge = np.empty((10**10, 0), np.float32)
calls = [lambda: index.upsert(["z"], huge), lambda: index.query(query_vectors=huge),
         lambda: index.query_numpy(huge, batch=True)]
for call in calls:
    try:
        call()
    except ValueError as error:
        print(error)
"""
    assert_child(body, "Mismatch between the number of vectors and IDs.\n"
                       "The dimension of the vectors provided (0) doesn't match the index configuration (3).\n"
                       "Query vectors cannot be empty.\n", timeout=30)


def test_top_k_is_bounded_before_anything_is_allocated():
    body = """
row = np.ones(3, dtype=np.float32)
print(len(index.query(query_vectors=row, top_k=10000)), index.query_numpy(row, top_k=10000).shape)
for top_k in (10001, 10**7, 2**31, 2**64 - 1):
    for call in (lambda: index.query(query_vectors=row, top_k=top_k),
                 lambda: index.query_numpy(np.ones((4, 3), dtype=np.float32), top_k=top_k, batch=True)):
        try:
            call()
        except ValueError as error:
            print(error)
"""
    refusals = "".join(f"top_k must be at most 10000; got {top_k}.\n" * 2 for top_k in (10001, 10**7, 2**31, 2**64 - 1))
    assert_child(body, "10000 (10000,)\n" + refusals, timeout=60)


# --- Answers in the system's words ---

@pytest.fixture
def index():
    index = memory_client().create_index("answers", KEY)
    index.upsert([{"id": "a", "vector": ROW, "metadata": {"k": 1}}, {"id": "b", "vector": [3.0, 2.0, 1.0], "metadata": {"s": "text"}}])
    return index


F32 = np.ones((1, 3), dtype=np.float32)

REFUSED_UPSERTS = [
    ("empty-id-dict", lambda i: i.upsert([{"id": "", "vector": ROW}]), "The id of the item at index 0 is empty."),
    ("empty-id-list", lambda i: i.upsert(["", "c"], np.ones((2, 3), dtype=np.float32)),
     "The id of the item at index 0 is empty."),
    ("id-not-utf8-dict", lambda i: i.upsert([{"id": "c", "vector": ROW}, {"id": b"\xff\xfe", "vector": ROW}]),
     "The id of the item at index 1 is not valid UTF-8."),
    ("id-not-utf8-list", lambda i: i.upsert([bytearray(b"\xc3")], F32), "The id of the item at index 0 is not valid UTF-8."),
    ("id-lone-surrogate", lambda i: i.upsert([{"id": "x\ud800", "vector": ROW}]),
     "The id of the item at index 0 holds a lone surrogate, which is not valid Unicode text."),
    ("contents-lone-surrogate", lambda i: i.upsert([{"id": "c", "vector": ROW, "contents": "\udfff"}]),
     "The 'contents' of the item at index 0 holds a lone surrogate, which is not valid Unicode text."),
    ("metadata-list", lambda i: i.upsert([{"id": "c", "vector": ROW, "metadata": [1, 2]}]),
     "The 'metadata' of the item at index 0 must be a dict, not list."),
    ("vector-of-texts", lambda i: i.upsert([{"id": "c", "vector": ["1", "2", "3"]}]),
     "The 'vector' of the item at index 0 must hold numbers only; element 0 is a str."),
    ("vector-a-text", lambda i: i.upsert([{"id": "c", "vector": "123"}]),
     "The 'vector' of the item at index 0 must be a sequence, not str."),
]


@pytest.mark.parametrize("call,message", [case[1:] for case in REFUSED_UPSERTS], ids=[c[0] for c in REFUSED_UPSERTS])
def test_input_that_could_not_be_given_back_is_refused_at_upsert(index, call, message):
    with pytest.raises(ValueError) as raised:
        call(index)
    assert str(raised.value) == message
    assert sorted(index.list_ids()) == ["a", "b"]


def test_ids_stored_as_bytes_that_decode_are_given_back_everywhere(index):
    index.upsert([b"caf\xc3\xa9"], F32)
    assert "café" in index.list_ids()
    assert index.get(["café"], include=[]) == [{"id": "café"}]
    assert "café" in [hit["id"] for hit in index.query(query_vectors=[1.0, 1.0, 1.0], top_k=3)]


def test_a_flat_list_is_one_query(index):
    hits = index.query(query_vectors=[3.0, 2.0, 1.0], top_k=5)
    assert [hit["id"] for hit in hits] == ["b", "a", "", "", ""]
    assert index.query(query_vectors=[[3.0, 2.0, 1.0]], top_k=5) == hits


@pytest.mark.parametrize("vectors,message", [
    (np.ones((2, 3), dtype=np.float32), "query_vectors is a 2-D array: pass batch=True"),
    (np.ones((1, 3), dtype=np.float32), "query_vectors is a 2-D array: pass batch=True"),
])
def test_query_numpy_with_a_2d_array_without_batch_says_so(index, vectors, message):
    with pytest.raises(ValueError) as raised:
        index.query_numpy(vectors)
    assert str(raised.value).startswith(message)


def test_query_numpy_with_a_3d_array_and_batch_is_refused(index):
    with pytest.raises(ValueError) as raised:
        index.query_numpy(np.ones((2, 2, 3), dtype=np.float32), batch=True)
    assert "must be a 2-D array" in str(raised.value)


@pytest.mark.parametrize("filters,message", [
    ({"$and": "x"}, 'Invalid filters: "$and", "$or" and "$nor" take an array of conditions.'),
    ({"$or": [1, 2]}, 'Invalid filters: every condition inside "$and", "$or", "$nor" or "$not" must be an object.'),
    ({"s": {"$regex": 5}}, "Invalid filters: an operator was given an operand of the wrong type"),
])
def test_filters_that_cannot_be_evaluated_are_told_in_words(index, filters, message):
    with pytest.raises(ValueError) as raised:
        index.query(query_vectors=[ROW], filters=filters)
    assert str(raised.value).startswith(message)
    assert "json.exception" not in str(raised.value)


def test_an_embedding_model_name_that_is_not_utf8():
    with pytest.raises(ValueError) as raised:
        memory_client().create_index("named", KEY, embedding_model=b"\xff")
    assert str(raised.value) == "Failed to load embedding model: the model name is not valid UTF-8."


@pytest.mark.parametrize("method", ["create_index", "load_index"])
def test_index_factories_name_the_python_class_they_return(method):
    signature_line = getattr(core.Client, method).__doc__.split("\n", 1)[0]
    assert signature_line.endswith("-> ombrixdb_core.EncryptedIndex")


# --- Interruptions pass unchanged ---

class Interrupts:
    def __float__(self):
        raise KeyboardInterrupt


class InterruptingMetadata:
    """A mapping as `dict()` reads one: its keys, then each value."""

    def keys(self):
        raise KeyboardInterrupt

    def __getitem__(self, key):
        return 1


class InterruptingModel:
    def __init__(self, name):
        pass

    def get_sentence_embedding_dimension(self):
        return 3

    def encode(self, texts, **keywords):
        raise KeyboardInterrupt


@pytest.fixture
def interrupting_model(monkeypatch):
    package = types.ModuleType("sentence_transformers")
    package.SentenceTransformer = InterruptingModel
    monkeypatch.setitem(sys.modules, "sentence_transformers", package)
    return memory_client().create_index("interrupted", KEY, embedding_model=f"m-{uuid.uuid4().hex}")


INTERRUPTED = [
    ("upsert-vector-element", lambda i, m: i.upsert([{"id": "c", "vector": [Interrupts(), 2.0, 3.0]}])),
    ("upsert-metadata", lambda i, m: i.upsert([{"id": "c", "vector": ROW, "metadata": InterruptingMetadata()}])),
    ("query-row-element", lambda i, m: i.query(query_vectors=[[Interrupts(), 2.0, 3.0]])),
    ("query-flat-element", lambda i, m: i.query(query_vectors=[1.0, Interrupts(), 3.0])),
    ("upsert-encode-one", lambda i, m: m.upsert([{"id": "c", "contents": "text"}])),
    ("upsert-encode-batch", lambda i, m: m.upsert([{"id": "c", "contents": "x"}, {"id": "d", "contents": "y"}])),
    ("query-encode", lambda i, m: m.query(query_contents="text")),
]


@pytest.mark.parametrize("call", [case[1] for case in INTERRUPTED], ids=[case[0] for case in INTERRUPTED])
def test_keyboard_interrupt_during_conversion_or_encoding_arrives_as_itself(index, interrupting_model, call):
    with pytest.raises(KeyboardInterrupt):
        call(index, interrupting_model)
    assert sorted(index.list_ids()) == ["a", "b"]


# Texts that the direct reader of result metadata reads itself: repeated keys, whitespace anywhere
# json allows it, integers at the edges of 64 bits, floats at the edges of doubles and needing all
# their digits, text beyond ASCII, nesting; and texts it leaves to the json module: escapes, control
# characters, NaN and infinities, integers beyond 64 bits, floats beyond doubles, nesting beyond 64,
# and whatever json refuses (trailing commas or text, leading zeros, bare fractions, a byte order mark,
# bytes that are no UTF-8).
READ_DIRECTLY = [
    '{"a": 1, "b": 3, "a": 2}', ' \t{"x" : [ 1 , -0 , -0.0 , 1E+2 , 2.5e-3 , 5e-324 ] }\r\n',
    '{"n": 9223372036854775807, "m": -9223372036854775808}', '[1.7976931348623157e308, 2.2250738585072014e-308]',
    '[0.30000000000000004, 0.1, 123456789.123456789e-5, 4.9406564584124654e-324]', '"café 😀"', "true", "false",
    "null", "[]", "{}", '{"deep": [[[{"a": [0.1, {}]}]]]}', "[" * 64 + "]" * 64, '{"": ""}',
]
LEFT_TO_JSON = [
    '{"s": "a\\nb"}', '"\\u00e9"', '{"ctl": "a\x01b"}', '{"x": NaN}', "[Infinity]", "-Infinity",
    '{"big": 9223372036854775808}', "-9223372036854775809", "1e400", "1e-400", "[" * 65 + "]" * 65,
    '{"a": 1,}', "[1 2]", '{"a" 1}', "01", "1.", ".5", "-", '"open', "\ufeff{}", "tru", "nulls", "{} {}",
    '{"a": 1}x', "", " ", "[1,]", '{1: 2}',
]


def test_the_direct_reader_of_result_metadata_reads_plain_texts_as_json_does_and_leaves_the_rest():
    sys.path.insert(0, str(PROBE_DIR))
    import binding_probe
    for text in READ_DIRECTLY:
        read = binding_probe.plain_json_value(text.encode())
        assert read is not None, text
        assert typed(read[0]) == typed(json.loads(text)), text
    for text in [*(text.encode() for text in LEFT_TO_JSON), b'{"a": "\xff"}', b'"\xed\xa0\x80"']:
        assert binding_probe.plain_json_value(text) is None, text


def test_the_binding_writes_a_filters_floats_in_text_that_reads_back_as_the_same_floats():
    sys.path.insert(0, str(PROBE_DIR))
    import binding_probe
    bits = np.random.default_rng(3).integers(0, 2**64, size=20_000, dtype=np.uint64)
    floats = [float(x) for x in bits.view(np.float64) if np.isfinite(x)]
    floats += [0.0, -0.0, 1.0, -3.0, 1e15, 1e16, 1e-5, 1e-4, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
               123456789012345680.0, 0.1, 1 / 3, 2.0**63, 2.0**64]
    value = {"val": {"$in": floats}}
    assert typed(json.loads(binding_probe.plain_json_text(value))) == typed(value)
