"""Servers that accept connections and never answer. Every call that waits on a backend releases the
interpreter lock, so other Python threads keep running, and ends with an error naming the backend
and the timeout that ran out (set short here). Each case runs in a child interpreter with a
deadline: a call that holds the interpreter lock for ever would freeze the test process itself."""

import json
import os
import select
import socket
import subprocess
import sys
import textwrap
import threading
import uuid

import pytest

from ombrix_testing import BUILD_DIR, server_settings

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
        try:
            calls[call]()
            seen["error"] = None
        except Exception as error:
            seen["error"], seen["message"] = type(error).__name__, str(error)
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
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture
def silent_port():
    """A port on 127.0.0.1 whose listener never accepts: the kernel completes every connection and
    keeps what the client sends, and nothing ever comes back."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    yield listener.getsockname()[1]
    listener.close()


SILENT_CONNECTIONS = {
    "redis": ("host:127.0.0.1,port:{port},db:0,connect_timeout:1,read_timeout:1", "read_timeout (1 s)"),
    "postgres": ("host=127.0.0.1 port={port} user=postgres dbname=postgres connect_timeout=2",
                 "(connect_timeout 2 s)"),
}


@pytest.mark.parametrize("kind", ["redis", "postgres"])
@pytest.mark.parametrize("call", ["create_index", "load_index", "delete_index", "list_indexes"])
def test_a_server_that_never_answers_ends_the_call_with_its_timeout_while_other_threads_run(silent_port, kind, call):
    connection, timeout_named = SILENT_CONNECTIONS[kind]
    seen = run_child(kind, connection.format(port=silent_port), call)
    assert seen["error"] in ("ValueError", "RuntimeError"), seen
    assert timeout_named in seen["message"], seen["message"]
    assert ("Redis" if kind == "redis" else "Postgre") in seen["message"]
    assert seen["ticks"] >= 5, "the other thread stood still while the call waited"


# --- A server that stops answering once an index is open ---

class FreezingProxy:
    """Forwards 127.0.0.1:<port> to a real server until frozen; from then on it keeps accepting and
    reading but passes nothing on in either direction."""

    def __init__(self, host, port):
        self.target = (host, port)
        self.frozen = threading.Event()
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
            server = socket.create_connection(self.target)
            threading.Thread(target=self._pump, args=(client, server), daemon=True).start()

    def _pump(self, client, server):
        ends = {client: server, server: client}
        while not self.closed:
            readable, _, _ = select.select(list(ends), [], [], 0.1)
            for end in readable:
                data = end.recv(65536)
                if not data:
                    return
                if not self.frozen.is_set():
                    ends[end].sendall(data)

    def close(self):
        self.closed = True
        self.listener.close()


FROZEN_CHILD = textwrap.dedent("""
    import json, sys, threading, time
    import numpy as np
    import ombrixdb_core as core
    KEY = bytes(range(1, 33))
    connection, table, freeze_file = sys.argv[1], sys.argv[2], sys.argv[3]
    location = core.DBConfig("redis", table, connection)
    index = core.Client("api-key", location, location, location).create_index("frozen", KEY, core.IndexIVFFlat(4))
    index.upsert(["kept"], np.ones((1, 4), dtype=np.float32))
    open(freeze_file, "w").close()
    while open(freeze_file).read() != "frozen":
        time.sleep(0.05)
    seen = {}
    calls = {"upsert": lambda: index.upsert(["lost?"], np.ones((1, 4), dtype=np.float32)),
             "get": lambda: index.get(["kept"]), "list_ids": index.list_ids,
             "delete": lambda: index.delete(["kept"])}
    for name, call in calls.items():
        ticks = [0]
        done = threading.Event()
        def tick():
            while not done.is_set():
                time.sleep(0.05)
                ticks[0] += 1
        ticker = threading.Thread(target=tick)
        ticker.start()
        started = time.monotonic()
        try:
            call()
            seen[name] = ["no error", ticks[0], time.monotonic() - started]
        except Exception as error:
            seen[name] = [type(error).__name__ + ": " + str(error), ticks[0], time.monotonic() - started]
        done.set()
        ticker.join()
    print(json.dumps(seen), flush=True)
""")


def test_index_calls_on_a_server_that_stops_answering_end_with_the_read_timeout(tmp_path):
    settings = dict(part.split(":", 1) for part in server_settings("redis")[0].split(","))
    proxy = FreezingProxy(settings["host"], int(settings["port"]))
    try:
        connection = f"host:127.0.0.1,port:{proxy.port},db:{settings['db']},read_timeout:1"
        freeze_file = tmp_path / "freeze"
        child = subprocess.Popen([sys.executable, "-c", FROZEN_CHILD, connection, f"py_frozen_{uuid.uuid4().hex[:8]}",
                                  str(freeze_file)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env={**os.environ, "PYTHONPATH": str(BUILD_DIR / "src" / "python")})
        try:
            for _ in range(DEADLINE * 20):
                if freeze_file.exists() or child.poll() is not None:
                    break
                threading.Event().wait(0.05)
            proxy.frozen.set()
            freeze_file.write_text("frozen")
            stdout, stderr = child.communicate(timeout=DEADLINE)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        assert child.returncode == 0, stderr[-2000:]
        seen = json.loads(stdout.strip().splitlines()[-1])
        for name, (outcome, ticks, _) in seen.items():
            assert "read_timeout (1 s)" in outcome and "unknown" in outcome, (name, outcome)
            assert ticks >= 5, f"{name}: the other thread stood still while the call waited"
    finally:
        proxy.close()
