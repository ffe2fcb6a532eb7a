"""A process of the fork tests that forks many times while threads of its own seal: each of
<threads> threads creates memory indexes, upserts batches large enough for a team of sealing
threads, gets items and deletes the index, again and again; meanwhile FORKERS threads fork <forks>
times in all, and each child creates an index, upserts, gets and leaves with os._exit. A child
still running after <deadline> seconds is taken for hung: its pid is printed to standard error,
and it is killed (unless <keep_hung> is 1, for a debugger to read its stack). Prints one JSON line:
the number of forks, of children that hung, that failed, and the seconds it took.

    python fork_while_sealing.py <forks> <threads> <deadline> [<keep_hung>]"""

import json
import os
import select
import signal
import sys
import threading
import time
import uuid

import numpy as np

import ombrixdb_core as core

KEY = bytes(range(1, 33))
DIM = 8
BATCH = 4096  # rows of a parent's upsert: 64 chunks of nonces, sealed by a team of threads
FORKERS = 4  # threads that fork, each waiting for its child before it forks again
VECTORS = np.random.default_rng(0).random((BATCH, DIM), dtype=np.float32)


def memory_client(threads):
    memory = core.DBConfig("memory")
    return core.Client("api-key", memory, memory, memory, cpu_threads=threads)


def seal(client, rows):
    """Creates an index, stores `rows` items, reads one back and deletes the index; true when the item
    came back."""
    index = client.create_index(f"fork_{uuid.uuid4().hex[:8]}", KEY, core.IndexIVFFlat(DIM))
    index.upsert(np.arange(rows, dtype=np.int64), VECTORS[:rows])
    found = len(index.get(["0"])) == 1
    index.delete_index()
    return found


def child():
    code = 1
    try:
        code = 0 if seal(memory_client(1), 2) else 2
    finally:
        os._exit(code)


def ended_within(pid, deadline):
    """The child's exit status, or None when it is still running after `deadline` seconds."""
    handle = os.pidfd_open(pid)
    try:
        ready, _, _ = select.select([handle], [], [], deadline)
    finally:
        os.close(handle)
    if not ready:
        return None
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def main():
    sys.setswitchinterval(1e-4)  # a forking thread gets the interpreter back at once
    forks, threads, deadline = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    keep_hung = len(sys.argv) > 4 and sys.argv[4] == "1"
    stop = threading.Event()

    def keep_sealing():
        client = memory_client(4)
        while not stop.is_set():
            seal(client, BATCH)

    sealers = [threading.Thread(target=keep_sealing, daemon=True) for _ in range(threads)]
    for sealer in sealers:
        sealer.start()
    time.sleep(0.2)
    outcomes = []  # per child: 0 when it exited normally, its status, or "hung"

    def fork_one_at_a_time(count):
        for _ in range(count):
            pid = os.fork()
            if pid == 0:
                child()
            status = ended_within(pid, deadline)
            if status is None:
                print(f"hung child {pid}", file=sys.stderr, flush=True)
                if not keep_hung:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
            outcomes.append("hung" if status is None else status)

    started = time.monotonic()
    forkers = [threading.Thread(target=fork_one_at_a_time, args=(forks // FORKERS + (i < forks % FORKERS),))
               for i in range(FORKERS)]
    for forker in forkers:
        forker.start()
    for forker in forkers:
        forker.join()
    hung = outcomes.count("hung")
    failed = len(outcomes) - hung - outcomes.count(0)
    seconds = time.monotonic() - started
    stop.set()
    for sealer in sealers:
        sealer.join()
    print(json.dumps({"forks": forks, "hung": hung, "failed": failed, "seconds": round(seconds, 1)}), flush=True)


if __name__ == "__main__":
    main()
