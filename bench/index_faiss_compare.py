#!/usr/bin/env python3
"""Trained IVF-Flat search through the index API next to FAISS IndexIVFFlat, in one run.

Same clustered set as bench/faiss_compare.py (100,000 x 128 around 1,000 blobs, 1,000 queries,
fixed seed). FAISS trains 256 centroids; the index (tests/tools/index_search_tool: memory stores,
a trained IVF-Flat index made from FAISS's centroids, the base upserted through
EncryptedIndex::Upsert) and FAISS's IndexIVFFlat then answer the same queries with 8 probes, top 10,
at each thread count. Prints the warm-cache time per query of both and their ratio, the cold
first batch of the index (cluster tokens generated, records fetched and opened) and the share of
that first batch spent beyond the warm search, and recall@10 of both against exact search.

FAISS (pip package faiss-cpu) is a peer for this comparison only, never a dependency of the library.

Usage: bench/index_faiss_compare.py [--build DIR] [--threads 1 8] [--repeats 5]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import faiss
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from faiss_compare import DIM, LISTS, N_QUERIES, PROBES, TOP_K, best_time, clustered_set, recall  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("OMBRIX_BUILD_DIR", "build"))
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    tool = pathlib.Path(args.build) / "tests" / "tools" / "index_search_tool"

    base, queries = clustered_set()
    exact = faiss.IndexFlatL2(DIM)
    exact.add(base)
    _, truth = exact.search(queries, TOP_K)
    kmeans = faiss.Kmeans(DIM, LISTS, niter=25, seed=1234)
    kmeans.train(base)
    centroids = np.ascontiguousarray(kmeans.centroids, dtype=np.float32)
    quantizer = faiss.IndexFlatL2(DIM)
    quantizer.add(centroids)
    ivf = faiss.IndexIVFFlat(quantizer, DIM, LISTS)
    ivf.add(base)
    ivf.nprobe = PROBES
    _, faiss_found = ivf.search(queries, TOP_K)

    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        base.tofile(folder / "base.f32")
        queries.tofile(folder / "queries.f32")
        centroids.tofile(folder / "centroids.f32")
        print(f"{len(base)} x {DIM}, {N_QUERIES} queries, {LISTS} lists, {PROBES} probes, top {TOP_K}")
        print(f"{'threads':>7} | {'warm us/query ours':>18} {'FAISS':>8} {'ratio':>6} | "
              f"{'cold batch s':>12} {'beyond warm':>11} | {'recall ours':>11} {'FAISS':>7}")
        for threads in args.threads:
            out = subprocess.run([str(tool), str(folder), str(DIM), str(PROBES), str(TOP_K), str(args.repeats)],
                                 env=dict(os.environ, OMP_NUM_THREADS=str(threads)), capture_output=True,
                                 text=True, check=True).stdout
            ours = json.loads(out.strip().splitlines()[-1])
            faiss.omp_set_num_threads(threads)
            faiss_query = best_time(lambda: ivf.search(queries, TOP_K), args.repeats) / N_QUERIES
            warm = ours["seconds"]["warm_query"] / N_QUERIES
            cold = ours["seconds"]["cold_query"]
            print(f"{threads:>7} | {warm * 1e6:>18.1f} {faiss_query * 1e6:>8.1f} {warm / faiss_query:>6.2f} | "
                  f"{cold:>12.3f} {1 - ours['seconds']['warm_query'] / cold:>11.0%} | "
                  f"{recall(ours['found'], truth):>11.4f} {recall(faiss_found, truth):>7.4f}")


if __name__ == "__main__":
    main()
