"""What the library writes and what its refusals say: nothing on standard output, every standard
error line from the logger and under its level (a level configured before create_index or
load_index without logger= stays); a caller's invalid regex is logged at ERROR, not CRITICAL; a closed
index raises one ValueError from every method; a misspelt keyword echoes no argument value; float64
query arrays are converted."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

from ombrix_testing import BUILD_DIR, core_module, memory_client, server_locations, server_settings

core = core_module()
KEY = bytes(range(1, 33))
BACKENDS = ["memory", "postgres", "redis"]
NOT_CONNECTED = ("Not connected to any index: the index was deleted or never opened. Use Client.create_index() or "
                 "Client.load_index() to open one.")
LOGGER_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[(INFO|WARNING|ERROR|CRITICAL)\] ")

# One index's life in a fresh interpreter: the process logger is configured first, and the index is
# created and loaded without logger=. Memory indexes are also trained, so that the upsert after it
# takes the quantization path.
SCRIPT = r"""
import os, sys
import numpy as np
import ombrixdb_core as core

kind, level, suffix = sys.argv[1:4]
key = bytes(range(1, 33))

def location(role):
    if kind == "memory":
        return core.DBConfig("memory")
    connection = os.environ["OMBRIX_TEST_POSTGRES" if kind == "postgres" else "OMBRIX_TEST_REDIS"]
    return core.DBConfig(kind, f"py_{role}_{suffix}", connection)

core.Logger.instance().configure(level, False, None)
client = core.Client("api-key", location("index"), location("config"), location("items"))
index = client.create_index("output", key, core.IndexIVFFlat(4))
rows = np.random.default_rng(0).random((10000 if kind == "memory" else 50, 4), dtype=np.float32)
index.upsert([str(i) for i in range(len(rows))], rows)
index.upsert([{"id": "0", "vector": [1.0, 2.0, 3.0, 4.0]}, {"id": "0", "vector": [1.0, 2.0, 3.0, 4.0]}])
if kind == "memory":
    index.train(n_lists=4, max_iters=2)
    index.upsert(["late"], rows[:1])
else:
    index = client.load_index("output", key)
index.query(rows[0], top_k=3)
try:
    index.query(np.ones(5, dtype=np.float32))
except ValueError:
    pass
index.delete_index()
try:
    index.list_ids()
except ValueError:
    pass
"""


def run_life(kind, level):
    environment = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "src" / "python"))
    suffix = server_settings(kind)[1] if kind != "memory" else "none"
    done = subprocess.run([sys.executable, "-c", SCRIPT, kind, level, suffix], capture_output=True, text=True,
                          env=environment, timeout=240)
    assert done.returncode == 0, done.stderr
    return done.stdout, done.stderr.splitlines()


@pytest.mark.parametrize("kind", BACKENDS)
@pytest.mark.parametrize("level,shown", [("info", {"INFO", "WARNING", "ERROR", "CRITICAL"}), ("critical", {"CRITICAL"})])
def test_nothing_on_stdout_and_every_stderr_line_obeys_the_logger(kind, level, shown):
    stdout, lines = run_life(kind, level)
    assert stdout == ""
    assert lines and all(LOGGER_LINE.match(line) for line in lines), lines
    assert {LOGGER_LINE.match(line).group(1) for line in lines} <= shown
    text = "\n".join(lines)
    # The guard's line, the duplicate-id warning and the announcement of the upsert path.
    assert ("Exception in Query: " in text) == (level == "info")
    assert ("Duplicate IDs detected" in text) == (level == "info")
    if kind == "memory":
        assert ("Using CPU for upsert quantization" in text) == (level == "info")


def closed_index(kind):
    if kind == "memory":
        index = memory_client().create_index("closed", KEY, core.IndexIVFFlat(3))
    else:
        location = server_locations(kind)
        index = core.Client("api-key", location("index"), location("config"), location("items")).create_index(
            "closed", KEY, core.IndexIVFFlat(3))
    index.upsert(["a"], np.ones((1, 3), dtype=np.float32))
    index.delete_index()
    return index


CLOSED_CALLS = {
    "upsert": lambda i: i.upsert(["a"], np.ones((1, 3), dtype=np.float32)),
    "query": lambda i: i.query([0.0, 0.0, 0.0]),
    "query_numpy": lambda i: i.query_numpy(np.ones(3, dtype=np.float32)),
    "get": lambda i: i.get(["a"]),
    "delete": lambda i: i.delete(["a"]),
    "list_ids": lambda i: i.list_ids(),
    "train": lambda i: i.train(),
    "get_num_vectors": lambda i: i.get_num_vectors(),
    "index_config": lambda i: i.index_config(),
    "delete_index": lambda i: i.delete_index(),
}


@pytest.mark.parametrize("kind", BACKENDS)
def test_a_closed_index_raises_one_value_error_from_every_method(kind):
    core.Logger.instance().configure("critical", False, None)
    index = closed_index(kind)
    try:
        for name, call in CLOSED_CALLS.items():
            with pytest.raises(Exception) as raised:
                call(index)
            assert type(raised.value) is ValueError and str(raised.value) == NOT_CONNECTED, name
    finally:
        core.Logger.instance().configure("error", False, None)


def test_a_callers_invalid_regex_is_an_error_not_a_critical_event(capfd):
    """The call raises and the log tells why at ERROR, as for every other refused filter; under
    configure("critical") nothing is written."""
    index = memory_client().create_index("filters", KEY, core.IndexIVFFlat(3))
    index.upsert([{"id": "a", "vector": [1.0, 2.0, 3.0], "metadata": {"t": "x"}}])
    capfd.readouterr()
    try:
        for level in ("critical", "error"):
            core.Logger.instance().configure(level, False, None)
            with pytest.raises(ValueError, match="^Invalid regex pattern: "):
                index.query([1.0, 2.0, 3.0], filters={"t": {"$regex": "("}})
            lines = capfd.readouterr().err.splitlines()
            assert [line for line in lines if "[CRITICAL]" in line] == [], lines
            assert (level == "error") == any("[ERROR] Invalid regex pattern: " in line for line in lines), lines
    finally:
        core.Logger.instance().configure("error", False, None)


SECRET = "s3cret-value"
MISSPELT = {
    "upsert": lambda i: i.upsert(items=[{"id": SECRET, "contents": SECRET, "metadata": {"k": SECRET}}]),
    "query": lambda i: i.query([0.0, 0.0, 0.0], where={SECRET: {"$regex": SECRET}}),
    "get": lambda i: i.get([SECRET], inlcude=["contents"]),
    "delete": lambda i: i.delete(idz=[SECRET]),
    "query_numpy": lambda i: i.query_numpy(np.full(3, 7.25, dtype=np.float32), topk=SECRET),
    "train": lambda i: i.train(n_list=SECRET),
    "wrong type": lambda i: i.get(SECRET, include=SECRET),
}


@pytest.mark.parametrize("call", MISSPELT.values(), ids=MISSPELT.keys())
def test_misspelt_keywords_name_the_signature_but_no_value(call):
    index = memory_client().create_index("typos", KEY, core.IndexIVFFlat(3))
    with pytest.raises(TypeError) as raised:
        call(index)
    text = str(raised.value)
    assert "incompatible function arguments" in text
    assert SECRET not in text and "7.25" not in text and "Invoked with" not in text
    assert raised.value.__context__ is None and raised.value.__cause__ is None


@pytest.mark.parametrize("given", [
    np.array([0.5, 1.5, 2.5]),
    np.array([[0.5, 1.5, 2.5]]),
    np.array([[0.5, 1.5, 2.5], [3.0, 2.0, 1.0]], dtype=np.float64),
    np.array([1, 2, 3], dtype=np.int64),
    np.asfortranarray(np.array([[0.5, 1.5, 2.5], [3.0, 2.0, 1.0]])),
], ids=["1d-float64", "2d-float64-one-row", "2d-float64", "1d-int64", "fortran-float64"])
def test_numeric_query_arrays_of_any_dtype_are_read_as_float32(given):
    index = memory_client().create_index("dtypes", KEY, core.IndexIVFFlat(3))
    index.upsert(["a", "b", "c"], np.array([[0.5, 1.5, 2.5], [3.0, 2.0, 1.0], [9.0, 9.0, 9.0]], dtype=np.float32))
    assert index.query(given, top_k=2) == index.query(given.astype(np.float32), top_k=2)
