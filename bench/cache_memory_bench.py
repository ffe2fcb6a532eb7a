#!/usr/bin/env python3
"""Resident memory while the cluster cache fills, through the Python API on memory stores, next to
faiss-cpu's IndexIVFFlat with the same number of lists (a benchmark peer only), in one run.

Each side runs in a subprocess of its own, one after the other, on the same clustered float32
rows (ROWS x 128, fixed seed, drawn in the subprocess) and the same 1,000 queries. Per step it
reads the peak resident size (VmHWM, started again from the present size before each step
through /proc/self/clear_refs) and the resident size after the step (VmRSS once the C heap handed
its free pages back), both as growth over the resident size once the rows were drawn:
  ours   upsert (batches of 10,000 int64 ids, untrained), train(n_lists), fill (the first call
         of the 1,000 queries, batch=True, which fills the cache; max_cache_size holds the whole
         index), warm (the same call again, served from the cache)
  FAISS  train, add, search (the same call)
Then the ratios of our peak while filling to FAISS's index (its growth to the peak of its search):
for the whole process, and for what the client adds to the stored index, that is, less the
memory store's sealed records (our growth after training), which the process holds only because
the store is in memory (with Redis or PostgreSQL they live in the server). The cache's own share
is the growth the fill left behind. Training is also shown against the raw vectors.

Usage: bench/cache_memory_bench.py [--build DIR] [--rows 1000000] [--lists 4000] [--probes 5]
       [--threads 4]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

os.environ.pop("OMBRIX_TELEMETRY_ENDPOINT", None)

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from python_index_bench import reset_resident_peak, status_mib, trim_heap  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
DIM = 128
QUERIES = 1_000
TOP_K = 10
UPSERT_BATCH = 10_000


def clustered(rows, seed, centres=1000):
    """Rows around fixed centres, drawn a slice at a time so that no float64 copy of them all is made."""
    places = np.random.default_rng(7).uniform(-1, 1, size=(centres, DIM)).astype(np.float32)
    rng = np.random.default_rng(seed)
    out = np.empty((rows, DIM), dtype=np.float32)
    for first in range(0, rows, 100_000):
        last = min(rows, first + 100_000)
        out[first:last] = places[rng.integers(centres, size=last - first)] + rng.normal(0, 0.1, size=(last - first, DIM))
    return out


def measure(steps):
    """{step: [peak growth, growth after]} in MiB over the resident size before the first step."""
    trim_heap()
    base = status_mib("VmRSS")
    memory, seconds = {}, {}
    for name, step in steps:
        reset_resident_peak()
        start = time.perf_counter()
        step()
        seconds[name] = time.perf_counter() - start
        peak = status_mib("VmHWM")
        trim_heap()
        memory[name] = [peak - base, status_mib("VmRSS") - base]
    return {"memory": memory, "seconds": seconds}


def ours_steps(args, data, queries):
    sys.path.insert(0, str(args.build / "src" / "python"))
    import ombrixdb_core as core
    store = core.DBConfig("memory")
    client = core.Client("bench-api-key", store, store, store, cpu_threads=args.threads)
    index = client.create_index("cache_memory", bytes(range(1, 33)), core.IndexIVFFlat(DIM),
                                max_cache_size=2 * data.nbytes // 2**20 + 64)
    ids = np.arange(len(data), dtype=np.int64)

    def upsert():
        for first in range(0, len(data), UPSERT_BATCH):
            index.upsert(ids[first:first + UPSERT_BATCH], data[first:first + UPSERT_BATCH])

    def search():
        index.query_numpy(queries, top_k=TOP_K, n_probes=args.probes, batch=True)

    return [("upsert", upsert), ("train", lambda: index.train(n_lists=args.lists)), ("fill", search),
            ("warm", search)]


def faiss_steps(args, data, queries):
    import faiss
    faiss.omp_set_num_threads(args.threads)
    index = faiss.IndexIVFFlat(faiss.IndexFlatL2(DIM), DIM, args.lists)
    index.nprobe = args.probes
    return [("train", lambda: index.train(data)), ("add", lambda: index.add(data)),
            ("search", lambda: index.search(queries, TOP_K))]


def side(args):
    data, queries = clustered(args.rows, seed=1), clustered(QUERIES, seed=2)
    steps = faiss_steps(args, data, queries) if args.side == "faiss" else ours_steps(args, data, queries)
    print(json.dumps(measure(steps)))


def run_side(args, name):
    command = [sys.executable, __file__, "--side", name, "--build", str(args.build), "--rows", str(args.rows),
               "--lists", str(args.lists), "--probes", str(args.probes), "--threads", str(args.threads)]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build")
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--lists", type=int, default=4000)
    parser.add_argument("--probes", type=int, default=5)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--side", choices=["ours", "faiss"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.side:
        side(args)
        return
    raw = args.rows * DIM * 4 / 2**20
    results = {name: run_side(args, name) for name in ("faiss", "ours")}
    print(f"{args.rows:,} x {DIM}, {args.lists} lists, {args.probes} probes, {QUERIES:,} queries per call, "
          f"{args.threads} threads, memory stores; raw vectors {raw:.0f} MiB; load average {os.getloadavg()[0]:.1f}")
    print(f"{'step':<14}{'peak MiB':>10}{'after MiB':>11}{'seconds':>9}")
    for name, result in results.items():
        for step, (peak, after) in result["memory"].items():
            print(f"{name + ' ' + step:<14}{peak:>10.0f}{after:>11.0f}{result['seconds'][step]:>9.1f}")
    ours, theirs = results["ours"]["memory"], results["faiss"]["memory"]
    faiss_index = theirs["search"][0]
    stored = ours["train"][1]
    fill_peak, cache = ours["fill"][0], ours["fill"][1] - stored
    print(f"FAISS's index (growth to the peak of its search): {faiss_index:.0f} MiB")
    print(f"ours, peak while filling the cache: {fill_peak:.0f} MiB = {fill_peak / faiss_index:.2f}x FAISS's index "
          f"(whole process); less the memory store's sealed records ({stored:.0f} MiB): "
          f"{fill_peak - stored:.0f} MiB = {(fill_peak - stored) / faiss_index:.2f}x")
    print(f"ours, settled with the cache filled: {ours['fill'][1]:.0f} MiB = {ours['fill'][1] / faiss_index:.2f}x; "
          f"the cache's own share {cache:.0f} MiB ({cache * 2**20 / args.rows:.0f} bytes per item of the index)")
    print(f"training peak: ours {ours['train'][0] - ours['upsert'][1]:.0f} MiB above the stored items "
          f"= {(ours['train'][0] - ours['upsert'][1]) / raw:.2f}x the raw vectors; FAISS train "
          f"{theirs['train'][0]:.0f} MiB")


if __name__ == "__main__":
    main()
