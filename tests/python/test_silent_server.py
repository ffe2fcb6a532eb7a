"""Servers that accept connections and never answer, or are busy. Every call that waits on a backend
releases the interpreter lock, so other Python threads keep running, and ends after one wait with
BackendTimeoutError naming the backend and the timeout that ran out (set short here). Each case
runs in a child interpreter with a deadline: a call that holds the interpreter lock for ever would
freeze the test process itself."""

import inspect
import json
import os
import select
import socket
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

from ombrix_testing import BUILD_DIR, core_module, server_settings

DEADLINE = 120  # seconds a child interpreter may take

# Runs CALL on a thread of its own while the main thread ticks; prints what happened as JSON.
CHILD = textwrap.dedent("""
    import json, sys, threading, time
    import ombrixdb_core as core
    KEY = bytes(range(1, 33))
    kind, connection, call = sys.argv[1], sys.argv[2], sys.argv[3]
    location = lambda role: core.DBConfig(kind, "py_silent_" + role, connection)
    client = core.Client("api-key", location("index"), location("config"), location("items"))
    calls = {"create_index": lambda: client.create_index("silent", KEY),
             "load_index": lambda: client.load_index("silent", KEY),
             "delete_index": lambda: client.delete_index("silent", KEY),
             "list_indexes": client.list_indexes}
    seen = {}
    def run():
        started = time.monotonic()
        try:
            calls[call]()
            seen["error"] = None
        except Exception as error:
            seen["error"], seen["message"] = type(error).__name__, str(error)
        seen["seconds"] = time.monotonic() - started
    worker = threading.Thread(target=run)
    worker.start()
    ticks = 0
    while worker.is_alive():
        time.sleep(0.05)
        ticks += 1
    seen["ticks"] = ticks
    print(json.dumps(seen), flush=True)
""")


def run_child(*args):
    done = subprocess.run([sys.executable, "-c", CHILD, *args], capture_output=True, text=True, timeout=DEADLINE,
                          env={**os.environ, "PYTHONPATH": str(BUILD_DIR / "src" / "python")})
    assert done.returncode == 0, done.stderr[-2000:]
    return {**json.loads(done.stdout.strip().splitlines()[-1]), "log": done.stderr.splitlines()}


def assert_read_timeouts_logged_in_words_at_error(seen):
    """A server that did not answer is its state, no failure of the library: each line about it is
    an ERROR that says so in words, none names an exception class."""
    told = [line for line in seen["log"] if "read_timeout" in line or "TimeoutError" in line]
    assert told and all("[ERROR] " in line and "::" not in line for line in told), told


@pytest.fixture
def silent_port():
    """A port on 127.0.0.1 whose listener never accepts: the kernel completes every connection and
    keeps what the client sends, and nothing ever comes back."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    yield listener.getsockname()[1]
    listener.close()


# (connection string, the timeout named, its seconds)
SILENT_CONNECTIONS = {
    "redis": ("host:127.0.0.1,port:{port},db:0,connect_timeout:1,read_timeout:1", "read_timeout (1 s)", 1),
    "postgres": ("host=127.0.0.1 port={port} user=postgres dbname=postgres connect_timeout=2",
                 "timeout expired (connect_timeout 2 s)", 2),
}


@pytest.mark.parametrize("kind", ["redis", "postgres"])
@pytest.mark.parametrize("call", ["create_index", "load_index", "delete_index", "list_indexes"])
def test_a_server_that_never_answers_ends_the_call_with_its_timeout_while_other_threads_run(silent_port, kind, call):
    connection, timeout_named, seconds = SILENT_CONNECTIONS[kind]
    seen = run_child(kind, connection.format(port=silent_port), call)
    assert seen["error"] == "BackendTimeoutError", seen
    assert timeout_named in seen["message"] and seen["message"] == seen["message"].rstrip(), seen["message"]
    assert seen["seconds"] < 1.75 * seconds, "waited more than one timeout"
    assert ("Redis" if kind == "redis" else "Postgre") in seen["message"]
    assert seen["ticks"] >= 5, "the other thread stood still while the call waited"


# --- A server that stops answering once an index is open ---

class FreezingProxy:
    """Forwards 127.0.0.1:<port> to a real server until frozen; from then on it keeps accepting and
    reading but passes nothing on in either direction. Armed with a marker, it freezes itself
    (before passing it on) when a client sends bytes holding it; it counts the markers it sees,
    the connections it accepts, the round trips passed on (a client's request, then the server's
    answer) and the bytes of the servers' answers passed on. A connection closed at one end is closed at the other, so that
    the server ends the sessions a client gave up. Stalled for a while (stall), it reads nothing from
    either side, so that what was sent waits in the sockets and passes once the stall ends, as with
    a server that was stopped and continued. Asked to hold a request (hold), it keeps that request of a
client from the server until released, passing everything else on."""

    def __init__(self, host, port):
        self.target = (host, port)
        self.flowing = threading.Event()
        self.flowing.set()
        self.frozen = threading.Event()
        self.marker = None
        self.markers_seen = 0
        self.accepted = 0
        self.round_trips = 0
        self.received = 0
        self.requests = 0  # requests passed on or held, as round trips are counted
        self.held_request = None
        self.holding = threading.Event()
        self.released = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            server = socket.create_connection(self.target)
            threading.Thread(target=self._pump, args=(client, server), daemon=True).start()

    def _pump(self, client, server):
        ends = {client: server, server: client}
        asked = False  # the client spoke since the server last did
        try:
            while not self.closed:
                self.flowing.wait()
                readable, _, _ = select.select(list(ends), [], [], 0.1)
                for end in readable:
                    if not self.flowing.is_set():
                        break
                    data = end.recv(65536)
                    if not data:
                        return
                    if end is client and self.marker is not None and self.marker in data:
                        self.markers_seen += 1
                        self.frozen.set()
                    if end is client and not asked and not self.frozen.is_set():
                        self.requests += 1
                        if self.requests == self.held_request:
                            self.holding.set()
                            self.released.wait()
                    if not self.frozen.is_set():
                        # Counted before the answer passes on: the client may count next.
                        self.round_trips += end is server and asked
                        self.received += len(data) if end is server else 0
                        asked = end is client
                        ends[end].sendall(data)
        except OSError:
            return
        finally:
            client.close()
            server.close()

    def hold(self, request):
        """Holds the `request`-th client request from now on (1: the next) until release()."""
        self.released.clear()
        self.holding.clear()
        self.held_request = self.requests + request

    def release(self):
        self.released.set()

    def stall(self, seconds):
        self.flowing.clear()
        time.sleep(seconds)
        self.flowing.set()

    def close(self):
        self.closed = True
        self.released.set()
        self.listener.close()


# Seconds that both timeouts of the connection strings through a FreezingProxy are set to: libpq
# waits at least 2 s for a connection, whatever its connect_timeout says.
TIMEOUT = {"redis": 1, "postgres": 2}


def server_address(kind):
    """(host, port, the connection string through 127.0.0.1:{port} with both timeouts TIMEOUT[kind]) of
    the test server of `kind`."""
    connection, seconds = server_settings(kind)[0], TIMEOUT[kind]
    if kind == "redis":
        settings = dict(part.split(":", 1) for part in connection.split(","))
        through = (f"host:127.0.0.1,port:{{port}},db:{settings['db']},connect_timeout:{seconds},"
                   f"read_timeout:{seconds}")
    else:
        settings = dict(part.split("=", 1) for part in connection.split())
        through = (f"host=127.0.0.1 port={{port}} user={settings['user']} dbname={settings['dbname']} "
                   f"connect_timeout={seconds} read_timeout={seconds}")
    return settings["host"], settings["port"], through


# Opens one index per call through a FreezingProxy (its source comes first), stalls the server as
# STALL says ("freeze": the proxy freezes; "busy": a Lua script keeps the server itself busy for a
# while; "marker:<text>": the proxy freezes when a client sends the text), and runs every call at
# once on a thread of its own, then (but after a marker), still stalled, every call again: the same
# first statement now finds its connection closed by the timeout. A thread ticks meanwhile. Then, the server answering
# again, a call on each index must work. Prints what happened as JSON.
FROZEN_CHILD = "import select, socket, threading\n" + inspect.getsource(FreezingProxy) + textwrap.dedent("""
    import json, sys, time
    import numpy as np
    import ombrixdb_core as core
    KEY = bytes(range(1, 33))
    kind, host, port, connection_of, table, stall = sys.argv[1:7]
    proxy = FreezingProxy(host, int(port))
    connection = connection_of.format(port=proxy.port)
    location = lambda role: core.DBConfig(kind, table + "_" + role, connection)
    client = core.Client("api-key", location("index"), location("config"), location("items"))
    vector = lambda: np.ones((1, 4), dtype=np.float32)
    calls = {"upsert": lambda index: index.upsert(["lost?"], vector()),
             "query": lambda index: index.query(vector(), top_k=1),
             "query_numpy": lambda index: index.query_numpy(np.ones(4, dtype=np.float32), top_k=1),
             "get": lambda index: index.get(["kept"]), "list_ids": lambda index: index.list_ids(),
             "get_num_vectors": lambda index: index.get_num_vectors(), "delete": lambda index: index.delete(["kept"])}
    if stall.startswith("marker:"):
        calls = {"upsert": calls["upsert"]}
    indexes = {}
    for name in calls:  # index names are shared across Redis tables
        indexes[name] = client.create_index(table + "_" + name, KEY, core.IndexIVFFlat(4))
        indexes[name].upsert(["kept"], vector())

    def keep_busy(seconds):
        script = (b"local s = redis.call('TIME') repeat local t = redis.call('TIME') "
                  b"until (t[1] - s[1]) + (t[2] - s[2]) / 1e6 > tonumber(ARGV[1]) return 1")
        command = [b"EVAL", script, b"0", str(seconds).encode()]
        with socket.create_connection((host, int(port))) as busy:
            busy.sendall(b"*%d\\r\\n" % len(command) +
                         b"".join(b"$%d\\r\\n%s\\r\\n" % (len(part), part) for part in command))
            busy.recv(64)  # the script's answer: the server is free again

    def each_call_at_once():
        seen, ticks, done = {}, [0], threading.Event()
        def run(name):
            started = time.monotonic()
            try:
                calls[name](indexes[name])
                outcome = "no error"
            except Exception as error:
                outcome = type(error).__name__ + ": " + str(error)
            seen[name] = {"outcome": outcome, "seconds": time.monotonic() - started}
        def tick():
            while not done.is_set():
                time.sleep(0.05)
                ticks[0] += 1
        accepted = proxy.accepted
        ticker = threading.Thread(target=tick)
        ticker.start()
        workers = [threading.Thread(target=run, args=(name,)) for name in calls]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        done.set()
        ticker.join()
        return {"calls": seen, "ticks": ticks[0], "accepted": proxy.accepted - accepted}

    if stall == "busy":
        busy = threading.Thread(target=keep_busy, args=(3.5,))
        busy.start()
        time.sleep(0.2)
    elif stall == "freeze":
        proxy.frozen.set()
    else:
        proxy.marker = stall[len("marker:"):].encode()
    seen = {"first": each_call_at_once(), "markers": proxy.markers_seen}
    proxy.marker = None
    if not stall.startswith("marker:"):
        proxy.frozen.set()
        seen["again"] = each_call_at_once()
    proxy.frozen.clear()
    if stall == "busy":
        busy.join()
    # The server answers again: each index works (every store connects anew).
    seen["later"] = {}
    for name, index in indexes.items():
        index.upsert([{"id": "after " + name, "vector": [1.0] * 4, "contents": "later"}])
        index.get(["after " + name])
        seen["later"][name] = sorted(index.list_ids())
    print(json.dumps(seen), flush=True)
""")

TIMEOUT_NAMED = {"redis": "no reply from Redis within read_timeout (1 s)",
                 "postgres": "no reply from PostgreSQL within read_timeout (2 s)"}
# What a call whose first statement connects anew, to a server that does not answer, says.
RECONNECT_TIMEOUT_NAMED = {"redis": TIMEOUT_NAMED["redis"], "postgres": "timeout expired (connect_timeout 2 s)"}


def run_frozen_child(kind, stall):
    done = subprocess.run([sys.executable, "-c", FROZEN_CHILD, kind, *server_address(kind),
                           f"py_frozen_{uuid.uuid4().hex[:8]}", stall],
                          capture_output=True, text=True, timeout=DEADLINE,
                          env={**os.environ, "PYTHONPATH": str(BUILD_DIR / "src" / "python")})
    assert done.returncode == 0, done.stderr[-2000:]
    return {**json.loads(done.stdout.strip().splitlines()[-1]), "log": done.stderr.splitlines()}


def assert_read_timeouts_logged_in_words_at_error(seen):
    """A server that did not answer is its state, no failure of the library: each line about it is
    an ERROR that says so in words, none names an exception class."""
    told = [line for line in seen["log"] if "read_timeout" in line or "TimeoutError" in line]
    assert told and all("[ERROR] " in line and "::" not in line for line in told), told


def assert_ended_by_one_timeout(kind, call, named):
    """The call raised the timeout class, named the timeout, and waited for it once."""
    assert call["outcome"].startswith("BackendTimeoutError: ") and named in call["outcome"], call
    assert call["outcome"] == call["outcome"].rstrip(), call
    assert call["seconds"] < 1.75 * TIMEOUT[kind], call


@pytest.mark.parametrize("kind,stall", [("redis", "freeze"), ("postgres", "freeze"), ("redis", "busy")])
def test_index_calls_on_a_server_that_stops_answering_end_within_one_timeout(kind, stall):
    """Whatever the call reads or writes first (configuration, map, records), it ends after one wait
    with the timeout class, opening no connection once its timeout ran out; the next call connects
    anew once, and ends as soon as that connection times out."""
    seen = run_frozen_child(kind, stall)
    first, again = seen["first"], seen["again"]
    for name in first["calls"]:
        assert_ended_by_one_timeout(kind, first["calls"][name], TIMEOUT_NAMED[kind])
        assert "took effect is unknown" in first["calls"][name]["outcome"], name
        assert_ended_by_one_timeout(kind, again["calls"][name], RECONNECT_TIMEOUT_NAMED[kind])
        # What the timed-out calls sent never arrived at a frozen server (a busy one runs it later).
        assert f"after {name}" in seen["later"][name] and ("kept" in seen["later"][name] or stall == "busy"), name
    assert first["accepted"] == 0, "went on connecting after the timeout"
    assert again["accepted"] == len(again["calls"]), "not one connection per call after the timeout"
    assert first["ticks"] >= 5 and again["ticks"] >= 5, "the other thread stood still while the calls waited"


# Statements that a write runs in its retry loops: the counter map's compare-and-set and the
# records' compare-and-set.
RETRIED_STATEMENTS = {
    ("redis", "map"): "redis.call('HSET', KEYS[1], KEYS[2], ARGV[1])",
    ("redis", "records"): "local refused, sets, removals",
    ("postgres", "map"): "pg_advisory_xact_lock",
    ("postgres", "records"): " AS stored ",
}


@pytest.mark.parametrize("kind,statement", sorted(RETRIED_STATEMENTS))
def test_a_write_whose_statement_gets_no_answer_ends_at_once_without_retrying(kind, statement):
    """The server freezes as the statement is sent: the upsert ends with the timeout error, having
    sent it once and opened no connection to try again."""
    seen = run_frozen_child(kind, "marker:" + RETRIED_STATEMENTS[kind, statement])
    call = seen["first"]["calls"]["upsert"]
    assert_ended_by_one_timeout(kind, call, TIMEOUT_NAMED[kind])
    assert "took effect is unknown" in call["outcome"], call
    assert "attempts" not in call["outcome"] and "retries" not in call["outcome"], call
    assert seen["markers"] == 1 and seen["first"]["accepted"] == 0, seen
    assert "kept" in seen["later"]["upsert"] and "after upsert" in seen["later"]["upsert"], seen
    assert_read_timeouts_logged_in_words_at_error(seen)


# --- The read timeout of a PostgreSQL connection string ---

PASSWORD = "pw-read_timeout=0-secret"


@pytest.mark.parametrize("form", ["pairs", "uri"])
@pytest.mark.parametrize("value,accepted", [
    ("1", True), ("86400", True), ("0", False), ("86401", False), ("-1", False), ("1.5", False), ("2s", False),
    ("", False), ("ten", False), ("2 read_timeout=3", False),
])
def test_postgres_read_timeout_settings(form, value, accepted):
    """Whole seconds from 1 to 86400 in either form of the string; anything else, or the key given
    twice, is refused with ValueError naming the key and nothing of the string. A password that
    holds the key's text is no setting."""
    settings = dict(part.split("=", 1) for part in server_settings("postgres")[0].split())
    if form == "pairs":
        connection = (f"host={settings['host']} port={settings['port']} user={settings['user']} "
                      f"password='{PASSWORD}' read_timeout={value} dbname={settings['dbname']}")
    else:
        connection = (f"postgresql://{settings['user']}:{PASSWORD}@{settings['host']}:{settings['port']}/"
                      f"{settings['dbname']}?connect_timeout=10&read_timeout={value.replace(' ', '&')}")
    core = core_module()
    suffix = uuid.uuid4().hex[:8]
    location = lambda role: core.DBConfig("postgres", f"py_rt_{role}_{suffix}", connection)
    client = core.Client("api-key", location("index"), location("config"), location("items"))
    if accepted:
        client.create_index("timed", bytes(range(1, 33)))
        assert client.list_indexes() == ["timed"]
        return
    for call in (lambda: client.create_index("timed", bytes(range(1, 33))), client.list_indexes):
        with pytest.raises(ValueError) as refused:
            call()
        assert "'read_timeout'" in str(refused.value) and "secret" not in str(refused.value)
