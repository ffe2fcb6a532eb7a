"""Training time of a shared index with and without two steady writers, side by side in one run:
two indexes of the same N x 128 clustered vectors (100,000 by default) on PostgreSQL or Redis
(build/services.env); one is trained alone, the other while two other processes each store 100
items every 100 ms. Prints both times, their ratio, the items the writers stored meanwhile and
whether every one of them is found afterwards.

    PYTHONPATH=build/src/python python bench/shared_training_bench.py --backend postgres [--rows 100000]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "tests" / "python"))
import ombrixdb_core as core  # noqa: E402
from ombrix_testing import locations_of  # noqa: E402

KEY = bytes(range(1, 33))
DIM = 128
WRITER = """
import sys, time, numpy as np, ombrixdb_core as core
from ombrix_testing import locations_of
kind, connection, suffix, name, stop, out, number = sys.argv[1:8]
location = locations_of(kind, connection, suffix)
index = core.Client("api-key", location("index"), location("config"), location("items")).load_index(
    name, bytes(range(1, 33)))
rng = np.random.default_rng(int(number))
count = 0
with open(out, "w") as log:
    while not __import__("os").path.exists(stop):
        ids = [f"w{number}_{count + i}" for i in range(100)]
        index.upsert(ids, rng.normal(size=(100, 128)).astype(np.float32))
        count += 100
        log.write(" ".join(ids) + "\\n")
        log.flush()
        time.sleep(0.1)
"""


def clustered(rows, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-1, 1, size=(1000, DIM))
    return (centres[rng.integers(1000, size=rows)] + rng.normal(scale=0.1, size=(rows, DIM))).astype(np.float32)


def stored_index(kind, connection, suffix, data):
    location = locations_of(kind, connection, suffix)
    client = core.Client("api-key", location("index"), location("config"), location("items"))
    name = f"bench_{uuid.uuid4().hex[:8]}"
    index = client.create_index(name, KEY, index_config=core.IndexIVFFlat(DIM))
    for start in range(0, len(data), 10_000):
        index.upsert([str(i) for i in range(start, min(len(data), start + 10_000))], data[start:start + 10_000])
    return name, index


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--backend", choices=["postgres", "redis"], default="postgres")
    parser.add_argument("--rows", type=int, default=100_000)
    arguments = parser.parse_args()
    variable = {"postgres": "OMBRIX_TEST_POSTGRES", "redis": "OMBRIX_TEST_REDIS"}[arguments.backend]
    connection = os.environ[variable]
    suffix = uuid.uuid4().hex[:12]
    data = clustered(arguments.rows)
    print(f"load average before: {os.getloadavg()}")

    _, alone = stored_index(arguments.backend, connection, suffix, data)
    started = time.perf_counter()
    alone.train(n_lists=256, max_iters=20)
    alone_seconds = time.perf_counter() - started

    name, shared = stored_index(arguments.backend, connection, suffix, data)
    with tempfile.TemporaryDirectory() as run:
        stop = pathlib.Path(run) / "stop"
        env = {"PYTHONPATH": os.pathsep.join(sys.path), "PATH": os.environ["PATH"]}
        writers = [subprocess.Popen([sys.executable, "-c", WRITER, arguments.backend, connection, suffix, name,
                                     str(stop), str(pathlib.Path(run) / f"w{k}.txt"), str(k)], env=env)
                   for k in range(2)]
        time.sleep(1.0)
        started = time.perf_counter()
        shared.train(n_lists=256, max_iters=20)
        shared_seconds = time.perf_counter() - started
        stop.touch()
        for writer in writers:
            writer.wait()
        written = [i for k in range(2) for line in (pathlib.Path(run) / f"w{k}.txt").read_text().splitlines()
                   for i in line.split()]
    found = {item["id"] for item in shared.get(written, include=[])}
    print(f"load average after: {os.getloadavg()}")
    print(f"{arguments.backend}: training {arguments.rows} x {DIM} into 256 lists: {alone_seconds:.1f} s alone, "
          f"{shared_seconds:.1f} s with two writers (x{shared_seconds / alone_seconds:.2f}); "
          f"{len(written)} items written meanwhile, {len(found)} of them stored afterwards")


if __name__ == "__main__":
    main()
