#!/usr/bin/env python3
"""IVF-Flat search, coarse training and embedding quantization next to FAISS, in one run.

Makes a clustered float32 set of 100,000 x 128 and 1,000 queries (fixed seed), trains FAISS's
k-means for 256 lists, and for each thread count runs the quantization_bench program on the same
data with FAISS's centroids, then FAISS itself:
  - search: QuantizeQueries + RankIVFFlat (n_probes 8, top 10) against IndexIVFFlat.search with the
    same centroids, nprobe and thread count; time per query and the ratio ours / FAISS;
  - training: TrainQuantizers (256 clusters, mini-batches of 1,024) against faiss.Kmeans with the same
    number of iterations;
  - QuantizeEmbeddings of the 100,000 vectors, in vectors per second.
Then the end-to-end encrypted search (encrypted_search_tool: memory stores, ingest, training on the
stored vectors, re-ingest, query quantization, retrieval and decryption of the probed clusters,
ranking) and its recall@10 against exact search: with FAISS's centroids, and with its own k-means
(--own-iters mini-batch iterations of --own-batch points), next to FAISS's recall.

FAISS (pip package faiss-cpu) is a peer for this comparison only, never a dependency of the library.

Usage: bench/faiss_compare.py [--build DIR] [--threads 1 8] [--iters 25] [--own-iters N] [--own-batch B]
"""

import argparse
import json
import os
import pathlib
import subprocess
import tempfile
import time

import faiss
import numpy as np

DIM, N_BASE, N_QUERIES, N_BLOBS = 128, 100_000, 1_000, 1_000
LISTS, PROBES, TOP_K = 256, 8, 10


def clustered_set(seed=2024):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((N_BLOBS, DIM), dtype=np.float32)
    def around(n):
        return (centres[rng.integers(0, N_BLOBS, n)] + 1.0 * rng.standard_normal((n, DIM), dtype=np.float32))
    return np.ascontiguousarray(around(N_BASE)), np.ascontiguousarray(around(N_QUERIES))


def recall(found, truth):
    return np.mean([len({int(i) for i in f if i >= 0} & set(t)) / TOP_K for f, t in zip(found, truth)])


def best_time(call, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def run_ours(bench, folder, threads, iters):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMBRIX_BENCH_DATA=str(folder))
    out = subprocess.run([str(bench), "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true",
                          f"--benchmark_filter=BM_SearchIVFFlat|BM_QuantizeQueries|BM_RankIVFFlat|"
                          f"BM_TrainQuantizers/iters:{iters}/|BM_QuantizeEmbeddings"],
                         env=env, capture_output=True, text=True, check=True).stdout
    seconds = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name = b["run_name"].split("/")[0]
            seconds[name] = b["real_time"] * {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
    return seconds


def run_end_to_end(tool, folder, threads, own_iters, own_batch):
    out = subprocess.run([str(tool), str(folder), str(DIM), str(LISTS), str(PROBES), str(TOP_K), str(own_iters),
                          str(own_batch)], env=dict(os.environ, OMP_NUM_THREADS=str(threads)),
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("OMBRIX_BUILD_DIR", "/work/main/build"))
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--iters", type=int, default=25, help="k-means iterations of both trainings")
    parser.add_argument("--own-iters", type=int, default=400)
    parser.add_argument("--own-batch", type=int, default=4096)
    args = parser.parse_args()
    bench = pathlib.Path(args.build) / "bench" / "quantization_bench"
    tool = pathlib.Path(args.build) / "tests" / "tools" / "encrypted_search_tool"

    base, queries = clustered_set()
    exact = faiss.IndexFlatL2(DIM)
    exact.add(base)
    _, truth = exact.search(queries, TOP_K)

    kmeans = faiss.Kmeans(DIM, LISTS, niter=args.iters, seed=1234)
    kmeans.train(base)
    centroids = np.ascontiguousarray(kmeans.centroids, dtype=np.float32)
    quantizer = faiss.IndexFlatL2(DIM)
    quantizer.add(centroids)
    ivf = faiss.IndexIVFFlat(quantizer, DIM, LISTS)
    ivf.add(base)
    ivf.nprobe = PROBES

    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        base.tofile(folder / "base.f32")
        queries.tofile(folder / "queries.f32")
        centroids.tofile(folder / "centroids.f32")
        print(f"data: {N_BASE} x {DIM} around {N_BLOBS} blobs, {N_QUERIES} queries; "
              f"lists {LISTS}, probes {PROBES}, top {TOP_K}; k-means iterations {args.iters}")
        print(f"{'threads':>7} | {'search us/query ours':>20} {'FAISS':>8} {'ratio':>6} | "
              f"{'train s ours':>12} {'FAISS':>7} {'ratio':>6} | {'quantize vec/s ours':>19} {'FAISS add':>10}")
        for threads in args.threads:
            ours = run_ours(bench, folder, threads, args.iters)
            faiss.omp_set_num_threads(threads)
            faiss_search = best_time(lambda: ivf.search(queries, TOP_K), 5) / N_QUERIES
            faiss_train = best_time(lambda: faiss.Kmeans(DIM, LISTS, niter=args.iters, seed=7).train(base), 3)
            faiss_assign = best_time(lambda: quantizer.search(base, 1), 3)
            search = ours["BM_SearchIVFFlat"] / N_QUERIES
            print(f"{threads:>7} | {search * 1e6:>20.1f} {faiss_search * 1e6:>8.1f} {search / faiss_search:>6.2f} | "
                  f"{ours['BM_TrainQuantizers']:>12.3f} {faiss_train:>7.3f} {ours['BM_TrainQuantizers'] / faiss_train:>6.2f} | "
                  f"{N_BASE / ours['BM_QuantizeEmbeddings']:>19.3g} {N_BASE / faiss_assign:>10.3g}")
            print(f"{'':>7}   of which QuantizeQueries {ours['BM_QuantizeQueries'] / N_QUERIES * 1e6:.1f} us/query, "
                  f"RankIVFFlat {ours['BM_RankIVFFlat'] / N_QUERIES * 1e6:.1f} us/query")

        _, faiss_found = ivf.search(queries, TOP_K)
        faiss_recall = recall(faiss_found, truth)
        own_folder = folder / "own"
        own_folder.mkdir()
        for name in ("base.f32", "queries.f32"):
            (own_folder / name).symlink_to(folder / name)
        print(f"end to end, encrypted (memory stores, {args.threads[-1]} threads), recall@{TOP_K} at {PROBES} probes; "
              f"FAISS {faiss_recall:.4f} with its own k-means ({args.iters} iterations):")
        for label, data_folder in (("FAISS's centroids", folder),
                                   (f"own k-means, {args.own_iters} iterations of {args.own_batch}", own_folder)):
            result = run_end_to_end(tool, data_folder, args.threads[-1], args.own_iters, args.own_batch)
            seconds = ", ".join(f"{k} {v:.2f} s" for k, v in result["seconds"].items())
            print(f"  ours with {label}: {recall(result['trained'], truth):.4f} "
                  f"({result['candidates_per_query']:.0f} candidates per query; {seconds})")
        print(f"  untrained exhaustive search: {recall(result['untrained'], truth):.4f}")


if __name__ == "__main__":
    main()
