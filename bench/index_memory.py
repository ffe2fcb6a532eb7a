#!/usr/bin/env python3
"""Resident memory of an IVF-Flat index on memory stores through the Python API, step by step, or
of FAISS's IVF-Flat (faiss-cpu, a benchmark peer only) on the same rows.

Reads float32 rows of DIM from a file a slice at a time (so that the script itself holds one slice,
not the data set). Ours: upserts them untrained with int64 ids, then trains the index. FAISS
(--faiss CENTROIDS): an IndexIVFFlat over the given centroids, the rows added slice by slice
("train" is then the adding). Prints JSON with the peak resident size of each step and the
resident size at the end, in MiB, read from /proc/self/status (the peak is reset between steps
through /proc/self/clear_refs):
  {"start" (resident before the first step), "upsert", "train" (peak of each), "after_training"
   (resident), "after_training_in_use" (C heap in use then, less what was in use at the start),
   "peaks_reset", "seconds"}.
bench/faiss_compare.py --end-to-end runs both next to the raw data size.

Usage: bench/index_memory.py --base FILE --lists N [--dim 128] (--build DIR [--batch-size 2048
  --max-iters 100] | --faiss CENTROIDS)
"""

import argparse
import ctypes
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


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_in_use():
    """MiB that the C allocator has handed out and not taken back (the resident size less what
    freed blocks still occupy, and less what is not on the C heap)."""
    mallinfo2 = ctypes.CDLL("libc.so.6").mallinfo2
    mallinfo2.restype = MallInfo2
    info = mallinfo2()
    return (info.uordblks + info.hblkhd) / 2**20


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def slices(path, dim):
    """(first row, rows) of the file, a slice at a time."""
    rows = path.stat().st_size // (4 * dim)
    for first in range(0, rows, SLICE_ROWS):
        count = min(SLICE_ROWS, rows - first)
        yield first, np.fromfile(path, dtype=np.float32, count=count * dim,
                                 offset=first * dim * 4).reshape(count, dim)


def ours(args):
    """Steps of the Python API: untrained upsert, then training."""
    sys.path.insert(0, str(args.build / "src" / "python"))
    import ombrixdb_core as core
    store = core.DBConfig("memory")
    index = core.Client("bench-api-key", store, store, store).create_index(
        "index_memory", bytes(range(1, 33)), core.IndexIVFFlat(args.dim))
    def upsert():
        for first, vectors in slices(args.base, args.dim):
            index.upsert(np.arange(first, first + len(vectors), dtype=np.int64), vectors)
    return upsert, lambda: index.train(n_lists=args.lists, batch_size=args.batch_size, max_iters=args.max_iters)


def faiss_peer(args):
    """Steps of FAISS: the index over the given centroids, then the rows added."""
    import faiss
    centroids = np.fromfile(args.faiss, dtype=np.float32).reshape(-1, args.dim)
    quantizer = faiss.IndexFlatL2(args.dim)
    index = faiss.IndexIVFFlat(quantizer, args.dim, len(centroids))
    def build():
        quantizer.add(centroids)
        index.is_trained = True
    def add():
        for _, vectors in slices(args.base, args.dim):
            index.add(vectors)
    return build, add


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=pathlib.Path)
    parser.add_argument("--faiss", type=pathlib.Path, help="centroids file: measure FAISS instead")
    parser.add_argument("--base", type=pathlib.Path, required=True)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--lists", type=int, required=True)
    parser.add_argument("--batch-size", type=int, default=2048)
    parser.add_argument("--max-iters", type=int, default=100)
    args = parser.parse_args()

    memory, seconds = {}, {}
    first_step, second_step = faiss_peer(args) if args.faiss else ours(args)
    resets = reset_peak()
    memory["start"] = status("VmRSS")  # the interpreter and the loaded libraries
    memory["start_in_use"] = heap_in_use()
    for name, step in (("upsert", first_step), ("train", second_step)):
        start = time.perf_counter()
        step()
        seconds[name] = time.perf_counter() - start
        memory[name] = status("VmHWM")
        resets = reset_peak() and resets
    memory["after_training"] = status("VmRSS")
    memory["after_training_in_use"] = heap_in_use() - memory.pop("start_in_use")
    print(json.dumps({**memory, "peaks_reset": resets, "seconds": seconds}))


if __name__ == "__main__":
    main()
