"""Rules common to the whole module ombrixdb_core: the interpreter-version check, how native
exceptions reach Python, how arguments convert, set_working_dir, and the Logger and DBConfig
members that rest on the core's types."""

import glob
import json
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

from ombrix_testing import BUILD_DIR, core_module, require

core = core_module()
BUILT_FOR = f"{sys.version_info.major}.{sys.version_info.minor}"


def other_interpreters():
    """Python 3 interpreters on this machine of another minor version than the running one."""
    candidates = {shutil.which(f"python3.{minor}") for minor in range(6, 16)}
    candidates |= set(glob.glob("/usr/bin/python3.*"))
    candidates |= set(glob.glob(str(pathlib.Path(sys.base_prefix).parent / "3.*" / "bin" / "python3")))
    found = {}
    for path in sorted(filter(None, candidates)):
        if not os.access(path, os.X_OK) or path.endswith("-config"):
            continue
        version = subprocess.run([path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True).stdout.strip()
        if version and version != BUILT_FOR:
            found.setdefault(version, path)
    return found


def test_module_is_built_for_the_interpreter_that_runs_the_tests():
    assert pathlib.Path(core.__file__).name.startswith("ombrixdb_core.cpython-%d%d-" % sys.version_info[:2])


def test_import_from_another_interpreter_fails_naming_both_versions(tmp_path):
    interpreters = other_interpreters()
    require(interpreters, f"no Python interpreter other than {BUILT_FOR} on this machine")
    # Any CPython loads an extension by the plain .so suffix.
    shutil.copy(core.__file__, tmp_path / "ombrixdb_core.so")
    script = ("import json, sys\ntry:\n    import ombrixdb_core\n    print(json.dumps(['imported', sys.version]))\n"
              "except ImportError as error:\n    print(json.dumps([str(error), sys.version]))\n")
    checked = []
    for version, path in interpreters.items():
        done = subprocess.run([path, "-c", script], cwd=tmp_path, capture_output=True, text=True, check=True)
        message, full_version = json.loads(done.stdout)
        # Where the interpreter lacks a symbol the module links, the dynamic loader refuses it first.
        if "undefined symbol" not in message:
            assert message == (f"Python version mismatch: module was compiled for Python {BUILT_FOR}, but the "
                               f"interpreter version is incompatible: {full_version}."), version
            checked.append(version)
    require(checked, f"no interpreter among {sorted(interpreters)} loads the module far enough to run its check")


PROBE_DIR = BUILD_DIR / "tests" / "python"


@pytest.fixture(scope="module")
def probe():
    sys.path.insert(0, str(PROBE_DIR))
    try:
        import binding_probe
    except ImportError as error:
        require(False, f"binding_probe is not built: {error}")
    finally:
        sys.path.pop(0)
    return binding_probe


def raise_lookup_error():
    raise LookupError("from Python")


TRANSLATION = [
    ("python", LookupError, "from Python"),
    ("value_error", ValueError, "probe value_error"),
    ("type_error", TypeError, "probe type_error"),
    ("index_error", IndexError, "probe index_error"),
    ("bad_alloc", MemoryError, ""),
    ("domain_error", ValueError, "probe domain_error"),
    ("invalid_argument", ValueError, "probe invalid_argument"),
    ("length_error", ValueError, "probe length_error"),
    ("range_error", ValueError, "probe range_error"),
    ("out_of_range", IndexError, "probe out_of_range"),
    ("overflow_error", OverflowError, "probe overflow_error"),
    ("runtime_error", RuntimeError, "probe runtime_error"),
    ("logic_error", RuntimeError, "probe logic_error"),
    ("unknown", RuntimeError, "Caught an unknown exception!"),
]


@pytest.mark.parametrize("kind,python_type,text", TRANSLATION, ids=[row[0] for row in TRANSLATION])
def test_native_exceptions_reach_python_by_the_translation_table(probe, kind, python_type, text):
    with pytest.raises(python_type) as raised:
        probe.throw_native(kind, raise_lookup_error)
    assert type(raised.value) is python_type
    if text:
        assert str(raised.value) == text


@pytest.mark.parametrize("call,python_type,text", [
    (lambda: core.DBConfig("none"), ValueError, "Unknown DB location: none"),
    (lambda: core.DBConfig("Redis"), ValueError, "Unknown DB location: Redis"),
    (lambda: core.Logger.instance().configure("debug"), ValueError, "Invalid log level: debug"),
])
def test_module_failures_arrive_translated(call, python_type, text):
    with pytest.raises(python_type) as raised:
        call()
    assert str(raised.value) == text


class Truthy:
    def __bool__(self):
        return True


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


ACCEPTED = [
    ("str text", lambda: core.DBConfig("memory", "table", "connection")),
    ("bytes text", lambda: core.DBConfig(b"memory", b"table")),
    ("bytearray text", lambda: core.DBConfig(bytearray(b"postgres"))),
    ("keywords", lambda: core.DBConfig(connection_string="c", location="redis")),
    ("None for an optional text", lambda: core.DBConfig("redis", None, None)),
    ("numpy integer", lambda: core.IndexIVF(np.uint16(9))),
    ("object with __index__", lambda: core.IndexIVFPQ(Index(4), Index(2), pq_bits=8)),
    ("largest unsigned 64-bit", lambda: core.IndexIVFFlat(2**64 - 1)),
]


@pytest.mark.parametrize("case,call", ACCEPTED, ids=[case for case, _ in ACCEPTED])
def test_arguments_that_convert(case, call):
    call()


REFUSED = [
    ("float for an integer", lambda: core.IndexIVF(3.0)),
    ("bool for an integer", lambda: core.IndexIVFFlat(True)),
    ("text for an integer", lambda: core.IndexIVF("3")),
    ("None for a required integer", lambda: core.IndexIVFPQ(8, None, 8)),
    ("int for a text", lambda: core.DBConfig(1)),
    ("None for a required text", lambda: core.DBConfig(None)),
    ("str for a boolean", lambda: core.GPUConfig("yes")),
    ("list for a boolean", lambda: core.GPUConfig([True])),
    ("unknown keyword", lambda: core.IndexIVF(dim=3)),
    ("missing required argument", lambda: core.IndexIVFPQ(16, 8)),
    ("positional-only argument by keyword", lambda: core.Logger.instance().info(arg0="x")),
    ("too many arguments", lambda: core.GPUConfig(True, True, True)),
]


@pytest.mark.parametrize("case,call", REFUSED, ids=[case for case, _ in REFUSED])
def test_arguments_that_do_not_convert_fail_with_the_signature(case, call):
    with pytest.raises(TypeError) as raised:
        call()
    assert "The following argument types are supported" in str(raised.value)


@pytest.mark.parametrize("value,expected", [
    (True, True), (False, False), (None, False), (np.bool_(True), True), (np.bool_(False), False),
    (1, True), (0, False), (0.5, True), (Truthy(), True),
])
def test_boolean_arguments(value, expected):
    assert core.GPUConfig(upsert=value).upsert is expected
    assert core.GPUConfig(train=value).train is expected


@pytest.mark.parametrize("path", ["/srv/ombrix", b"/srv/ombrix", ""])
def test_set_working_dir_takes_any_text(path):
    assert core.set_working_dir(path) is None
    core.set_working_dir("")


@pytest.mark.parametrize("call", [lambda: core.set_working_dir(path="/tmp"), lambda: core.set_working_dir(3),
                                  lambda: core.set_working_dir()])
def test_set_working_dir_refuses_a_keyword_a_number_or_nothing(call):
    with pytest.raises(TypeError):
        call()


def test_logger_instance_is_the_one_process_wide_logger(tmp_path, capfd):
    logger = core.Logger.instance()
    assert core.Logger.instance() is not None
    log_file = tmp_path / "ombrix.log"
    try:
        logger.configure("info", True, str(log_file))
        for name in ("debug", "info", "warning", "error", "critical"):
            getattr(core.Logger.instance(), name)(f"{name} line")
        logger.configure(level="error", to_file=False)
        logger.error("to the console")
    finally:
        logger.configure("error")
    lines = log_file.read_text().splitlines()
    assert [line.split("] ", 1)[1] for line in lines] == ["info line", "warning line", "error line", "critical line"]
    assert "to the console" in capfd.readouterr().err


def test_interpreter_exit_with_live_objects_and_kept_models_is_clean(tmp_path):
    """Objects still referenced at exit are destroyed during finalisation, after the exit hook has
    released the json functions and the kept models; the process must end normally."""
    script = """
import sys, types, ombrixdb_core as core
class Model:
    def __init__(self, name): self.name = name
    def get_sentence_embedding_dimension(self): return 8
package = types.ModuleType("sentence_transformers")
package.SentenceTransformer = Model
sys.modules["sentence_transformers"] = package
memory = core.DBConfig("memory")
client = core.Client("api-key", memory, memory, memory)
index = client.create_index("kept", bytes(range(1, 33)), embedding_model="stand-in")
spent = client.create_index("spent", bytes(range(1, 33)))
spent.delete_index()
print(index.dimension)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (done.returncode, done.stdout) == (0, "8\n"), done.stderr


def test_an_object_held_without_the_interpreter_is_waited_for_without_it(probe):
    """The lock of ombrixdb_core's index objects: while one thread keeps an object without holding
    the interpreter (as a query or training does), another thread that calls the same object waits
    for it without holding the interpreter either, so every other thread goes on, and the holder can
    take the interpreter back to return. Run apart, so that a deadlock ends in a timeout."""
    script = f"""
import sys, threading, time
sys.path.insert(0, {str(PROBE_DIR)!r})
import binding_probe
locked = binding_probe.Locked()
holder = threading.Thread(target=locked.hold, args=(0.5,), daemon=True)
holder.start()
time.sleep(0.1)
reads = []
reader = threading.Thread(target=lambda: reads.append(locked.read()), daemon=True)
reader.start()
time.sleep(0.1)
waiting = reader.is_alive()
holder.join()
reader.join()
print(waiting, reads)
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=20)
    assert done.stdout.split() == ["True", "[1]"], done.stderr
