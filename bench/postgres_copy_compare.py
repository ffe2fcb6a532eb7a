#!/usr/bin/env python3
"""Batch throughput of the PostgreSQL keystore next to COPY through psql, in one run.

Runs the postgres_bench program (keystore BatchPushItems/BatchGetItems of 100,000 8-byte values,
BatchPushVariable/BatchGetVariable of 10,000 600-byte values) and then moves the same rows with
psql's \\copy: loading them into an empty table of the same shape, and reading them back out.
Prints rows per second of both and the ratio COPY / keystore (how many times faster COPY is).

Usage: OMBRIX_TEST_POSTGRES=<libpq conninfo> bench/postgres_copy_compare.py [build dir]
"""

import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

BUILD_DIR = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("OMBRIX_BUILD_DIR", "/work/main/build"))
BENCH = BUILD_DIR / "bench" / "postgres_bench"
TABLE = "ombrix_copy_bench"
REPETITIONS = 5
STORE_ID = 12345 + 3


def psql(connection, *args, stdin=None):
    return subprocess.run(["psql", connection, "-X", "-q", "-v", "ON_ERROR_STOP=1", *args],
                          input=stdin, capture_output=True, text=True, check=True).stdout


def keystore_rates(connection):
    done = subprocess.run([str(BENCH), "--benchmark_format=json"], capture_output=True, text=True, check=True,
                          env={**os.environ, "OMBRIX_TEST_POSTGRES": connection})
    return {run["name"].split("/")[0].removeprefix("BM_"): run["items_per_second"]
            for run in json.loads(done.stdout)["benchmarks"]}


def best_seconds(action, prepare=None):
    times = []
    for _ in range(REPETITIONS):
        if prepare:
            prepare()
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def copy_rates(connection, count, width):
    """Rows per second of loading `count` rows of `width`-byte values with \\copy, and of reading them out."""
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as scratch:
        data = pathlib.Path(scratch) / "rows.csv"
        with data.open("w") as out:
            for _ in range(count):
                out.write(f"{rng.getrandbits(64)},\\x{rng.randbytes(width).hex()},{STORE_ID}\n")
        psql(connection, "-c", f"DROP TABLE IF EXISTS {TABLE}; CREATE TABLE {TABLE} (key VARCHAR(255), "
                               "value BYTEA NOT NULL, index_name BIGINT NOT NULL, PRIMARY KEY (key, index_name));")
        load = best_seconds(lambda: psql(connection, "-c", f"\\copy {TABLE} (key, value, index_name) FROM '{data}' CSV"),
                            prepare=lambda: psql(connection, "-c", f"TRUNCATE {TABLE};"))
        read = best_seconds(lambda: psql(connection, "-c", f"\\copy (SELECT key, value FROM {TABLE} WHERE "
                                                           f"index_name = {STORE_ID}) TO '/dev/null' (FORMAT binary)"))
        psql(connection, "-c", f"DROP TABLE {TABLE};")
    return count / load, count / read


def main():
    connection = os.environ.get("OMBRIX_TEST_POSTGRES")
    if not connection:
        sys.exit("OMBRIX_TEST_POSTGRES is not set (scripts/services.sh start; source build/services.env)")
    if not BENCH.exists():
        sys.exit(f"{BENCH} is not built")
    keystore = keystore_rates(connection)
    fixed_load, fixed_read = copy_rates(connection, 100_000, 8)
    variable_load, variable_read = copy_rates(connection, 10_000, 600)
    print(f"{'operation':<36}{'keystore rows/s':>16}{'COPY rows/s':>14}{'COPY/keystore':>15}")
    for name, rows, copy in [("BatchPushItems 100k x 8 B", keystore["BatchPushItems"], fixed_load),
                             ("BatchGetItems 100k x 8 B", keystore["BatchGetItems"], fixed_read),
                             ("BatchPushVariable 10k x 600 B", keystore["BatchPushVariable"], variable_load),
                             ("BatchGetVariable 10k x 600 B", keystore["BatchGetVariable"], variable_read)]:
        print(f"{name:<36}{rows:>16,.0f}{copy:>14,.0f}{copy / rows:>14.2f}x")


if __name__ == "__main__":
    main()
