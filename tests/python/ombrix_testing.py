"""What the Python tests share: finding the test programs of the build, the CI rule for missing
servers and programs, psql access, a model of the filter language on top-level scalar fields,
and an independent reference of the system's derivations
(SHA-3, HMAC-SHA3-256, the token scheme and AES-GCM blobs) written with hashlib, hmac and the
cryptography package."""

import hashlib
import hmac
import json
import os
import pathlib
import signal
import subprocess
import time
import uuid

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

BUILD_DIR = pathlib.Path(os.environ.get("OMBRIX_BUILD_DIR", pathlib.Path(__file__).parents[2] / "build"))


def require(condition, message):
    """Skips the test when `condition` is false, or fails it under CI=true."""
    if not condition:
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)


def tool(name):
    """The path of the test program `name` of the build (the test leaves when it is not built)."""
    path = BUILD_DIR / "tests" / "tools" / name
    require(path.exists(), f"{path} is not built")
    return path


def run_json(program, request, *args):
    """Runs a test program with `request` as JSON on stdin and returns its JSON answer."""
    done = subprocess.run([str(program), *args], input=json.dumps(request), capture_output=True,
                          text=True, check=True)
    return json.loads(done.stdout)


def postgres_connection():
    value = os.environ.get("OMBRIX_TEST_POSTGRES")
    require(value, "OMBRIX_TEST_POSTGRES is not set")
    return value


def psql(connection, sql):
    """Rows of a statement run with psql, each a list of column texts."""
    done = subprocess.run(["psql", connection, "-X", "-At", "-F", "|", "-v", "ON_ERROR_STOP=1", "-c", sql],
                          capture_output=True, text=True, check=True)
    return [line.split("|") for line in done.stdout.splitlines()]


def store_id(hashed_index_name, role):
    """The id of an index's store of `role` as the PostgreSQL keystore keeps it (bit 63 cleared)."""
    return ((hashed_index_name + role) % 2**64) & (2**63 - 1)


# --- Reference derivations ---

def sha3_256(data):
    return hashlib.sha3_256(data).digest()


def sha3_64(data):
    return int.from_bytes(sha3_256(data)[:8], "big")


def hmac_sha3_256(key, data):
    return hmac.new(key, data, hashlib.sha3_256).digest()


def u32(value):
    return value.to_bytes(4, "little")


def salt_and_seed(index_key, index_name_key, cluster):
    return hmac_sha3_256(index_name_key, u32(cluster)), hmac_sha3_256(index_key, u32(cluster))


def node(counter, seed, depth):
    """The counter-tree node of position `counter` under a cluster's seed."""
    current = seed
    for level in range(depth - 1, -1, -1):
        flipped = bytes([current[0] ^ ((counter >> (level % 32)) & 1)]) + current[1:]
        current = sha3_256(flipped)
    return current


def label_and_mask(salt, node_bytes):
    return sha3_64(salt[:16] + node_bytes[:16]), sha3_64(salt[16:] + node_bytes[16:])


def open_blob(key, blob):
    """Opens a sealed blob: 12-byte nonce, ciphertext, 16-byte tag."""
    return AESGCM(key).decrypt(blob[:12], blob[12:], None)


# --- The extension module ---

def wait_with_deadline(pid, deadline=60):
    """The exit status of the forked child `pid`, or None when it passed `deadline` seconds (it is
    killed then)."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def typed(value):
    """`value` with every scalar shown by its type and repr, so that 1 differs from 1.0 and -0.0 from 0.0."""
    if isinstance(value, dict):
        return [(key, typed(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [typed(item) for item in value]
    return type(value).__name__, repr(value)


def core_module():
    """The built extension module ombrixdb_core (the test leaves when it is not importable)."""
    try:
        import ombrixdb_core
    except ImportError as error:
        require(False, f"ombrixdb_core is not importable: {error}")
    return ombrixdb_core


def _split_top_level(text):
    parts, depth, start = [], 0, 0
    for position, char in enumerate(text):
        if char in "([{":
            depth += 1
        elif char in ")]}":
            depth -= 1
        elif char == "," and depth == 0:
            parts.append(text[start:position].strip())
            start = position + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def signature(function):
    """The arguments of a bound function as ["name", "name=default", ...] without `self`, read from
    the signature line that pybind11 puts first in its docstring."""
    line = function.__doc__.split("\n", 1)[0]
    inside = line[line.index("(") + 1:line.rindex(") ->")]
    arguments = []
    for part in _split_top_level(inside):
        name, _, rest = part.partition(":")
        if name == "self":
            continue
        _, has_default, default = rest.partition(" = ")
        arguments.append(f"{name}={default}" if has_default else name)
    return arguments


def help_text(function):
    """The docstring of a bound function without pybind11's signature line, or None."""
    _, separator, text = function.__doc__.partition("\n\n")
    return text[:-1] if separator else None


def memory_client(**settings):
    """A Client on the embedded memory stores."""
    core = core_module()
    memory = core.DBConfig("memory")
    return core.Client("api-key", memory, memory, memory, **settings)


def server_settings(kind):
    """(connection string, fresh table suffix) on the test server of `kind`."""
    variable = {"postgres": "OMBRIX_TEST_POSTGRES", "redis": "OMBRIX_TEST_REDIS"}[kind]
    connection = os.environ.get(variable)
    require(connection, f"{variable} is not set")
    return connection, uuid.uuid4().hex[:12]


def locations_of(kind, connection, suffix):
    """The DBConfig factory (one table per role) that server_locations makes."""
    core = core_module()
    return lambda role: core.DBConfig(kind, f"py_{role}_{suffix}", connection)


def server_locations(kind):
    """A fresh DBConfig factory (one table per role) on the test server of `kind`."""
    return locations_of(kind, *server_settings(kind))


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def same(value, operand):
    """Whether a metadata value equals an operand as filters compare them: booleans apart from
    numbers, numbers by their exact values (as Python compares int and float)."""
    if is_number(value) and is_number(operand):
        return value == operand
    return type(value) is type(operand) and value == operand


FIELD_CONDITIONS = {
    "$eq": same,
    "$ne": lambda v, x: not same(v, x),
    "$gt": lambda v, x: is_number(v) and is_number(x) and v > x,
    "$gte": lambda v, x: is_number(v) and is_number(x) and v >= x,
    "$lt": lambda v, x: is_number(v) and is_number(x) and v < x,
    "$lte": lambda v, x: is_number(v) and is_number(x) and v <= x,
    "$in": lambda v, xs: any(same(v, x) for x in xs),
    "$nin": lambda v, xs: not any(same(v, x) for x in xs),
}


def filter_matches(document, node):
    """Whether a document of top-level scalar fields matches a filter of "$and", "$or" and the
    conditions of FIELD_CONDITIONS. A field absent or null satisfies only a condition whose first
    operator is "$nin"."""
    for key, operand in node.items():
        if key == "$and":
            holds = all(filter_matches(document, member) for member in operand)
        elif key == "$or":
            holds = any(filter_matches(document, member) for member in operand)
        elif document.get(key) is None:
            holds = sorted(operand)[0] == "$nin"
        else:
            holds = all(FIELD_CONDITIONS[op](document[key], x) for op, x in operand.items())
        if not holds:
            return False
    return True
