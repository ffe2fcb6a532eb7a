#!/usr/bin/env python3
"""Resident memory of an IVF-Flat index on memory stores through the Python API, step by step.

Reads float32 rows of DIM from a file a slice at a time (so that the script itself holds one slice,
not the data set), upserts them untrained with int64 ids, trains the index, and prints JSON with
the peak resident size of each step and the resident size after training, in MiB, read from
/proc/self/status (the peak is reset between steps through /proc/self/clear_refs):
  {"start", "upsert", "train" (peak of each), "after_training" (resident), "peaks_reset", "seconds"}.
bench/faiss_compare.py --end-to-end runs it next to FAISS's IVF-Flat and the raw data size.

Usage: bench/index_memory.py --build DIR --base FILE --dim 128 --lists N [--batch-size 2048 --max-iters 100]
"""

import argparse
import json
import os
import pathlib
import re
import sys
import time

os.environ.pop("OMBRIX_TELEMETRY_ENDPOINT", None)

import numpy as np  # noqa: E402

SLICE_ROWS = 50_000


def status(field):
    with open("/proc/self/status") as f:
        return int(re.search(rf"{field}:\s+(\d+) kB", f.read()).group(1)) / 1024


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=pathlib.Path, required=True)
    parser.add_argument("--base", type=pathlib.Path, required=True)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--lists", type=int, required=True)
    parser.add_argument("--batch-size", type=int, default=2048)
    parser.add_argument("--max-iters", type=int, default=100)
    args = parser.parse_args()
    sys.path.insert(0, str(args.build / "src" / "python"))
    import ombrixdb_core as core

    memory, seconds = {}, {}
    resets = reset_peak()
    memory["start"] = status("VmHWM")
    rows = args.base.stat().st_size // (4 * args.dim)
    store = core.DBConfig("memory")
    index = core.Client("bench-api-key", store, store, store).create_index(
        "index_memory", bytes(range(1, 33)), core.IndexIVFFlat(args.dim))
    start = time.perf_counter()
    for first in range(0, rows, SLICE_ROWS):
        count = min(SLICE_ROWS, rows - first)
        vectors = np.fromfile(args.base, dtype=np.float32, count=count * args.dim,
                              offset=first * args.dim * 4).reshape(count, args.dim)
        index.upsert(np.arange(first, first + count, dtype=np.int64), vectors)
    del vectors
    seconds["upsert"] = time.perf_counter() - start
    memory["upsert"] = status("VmHWM")
    resets = reset_peak() and resets
    start = time.perf_counter()
    index.train(n_lists=args.lists, batch_size=args.batch_size, max_iters=args.max_iters)
    seconds["train"] = time.perf_counter() - start
    memory["train"] = status("VmHWM")
    memory["after_training"] = status("VmRSS")
    print(json.dumps({**memory, "peaks_reset": resets, "seconds": seconds}))


if __name__ == "__main__":
    main()
