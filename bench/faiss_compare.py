#!/usr/bin/env python3
"""IVF-Flat search and coarse training next to FAISS, side by side in one run.

Data: clustered float32 vectors of 128 dimensions (100,000, and 1,000,000 with --million) around
1,000 blob centres and 1,000 queries, fixed seeds; top 10; squared Euclidean distance. For each
case the quantization_bench program and FAISS (pip package faiss-cpu: a peer for this comparison
only, never a dependency of the library) search with the same centroids (FAISS's k-means) and the
same probe count, so their recall is the same:
  - 100,000 vectors, 256 lists, 8 probes: one query per call, 16 queries per call, and all 1,000
    queries in one call; time per query;
  - 4 sqrt(N) lists (1,264 at 100,000; 4,000 at 1,000,000) with the fewest probes that give
    FAISS's search recall@10 >= 0.95; all queries in one call;
  - training 256 lists: ours with the Python binding's defaults (mini-batches of 2,048, 100 steps,
    then at most 8 Lloyd passes over at most 256 vectors per list), FAISS's k-means with as many
    point assignments (iterations x its 65,536 training points), time of each;
  - recall@10 at 8 of 256 probes, each side with its own k-means (FAISS's defaults), mean over
    --seeds trainings;
  - at 1,000,000 vectors, training the 4 sqrt(N) lists at the last thread count, timed as above;
  - with --end-to-end (at 100,000 x 256 lists, and at 1,000,000 x 4 sqrt(N) lists with --million),
    the encrypted search (encrypted_search_tool: memory stores, streamed ingest, training on the
    stored vectors, the new layout, quantization, retrieval and decryption, ranking) with its
    memory step by step, an index trained through the Python API (bench/index_memory.py) step by
    step, FAISS's IVF-Flat on the same rows, and the raw data size.
Each thread count runs both sides with that many threads (OMP_NUM_THREADS for ours).

Usage: bench/faiss_compare.py [--build DIR] [--threads 1 8] [--seeds 5] [--million] [--end-to-end]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import faiss
import numpy as np

DIM, N_QUERIES, N_BLOBS, TOP_K = 128, 1_000, 1_000, 10
FAISS_TRAINING_POINTS_PER_LIST = 256  # FAISS's k-means samples this many points per centroid
PROBE_STEPS = (1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 48, 64)


def clustered_set(n_base, seed=2024):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((N_BLOBS, DIM), dtype=np.float32)
    def around(n):
        return centres[rng.integers(0, N_BLOBS, n)] + rng.standard_normal((n, DIM), dtype=np.float32)
    return np.ascontiguousarray(around(n_base)), np.ascontiguousarray(around(N_QUERIES))


def recall(found, truth):
    return float(np.mean([len({int(i) for i in f if i >= 0} & set(t)) / TOP_K for f, t in zip(found, truth)]))


def best_time(call, repeats=3):
    """The shortest wall time of `repeats` calls, and the process CPU time of that call."""
    times = []
    for _ in range(repeats):
        start, cpu = time.perf_counter(), time.process_time()
        call()
        times.append((time.perf_counter() - start, time.process_time() - cpu))
    return min(times)


class Case:
    """One data set with FAISS's centroids for `lists` lists, written where the bench reads it."""

    def __init__(self, folder, base, queries, truth, lists, kmeans_iters):
        self.folder, self.base, self.queries, self.truth, self.lists = folder, base, queries, truth, lists
        folder.mkdir(parents=True, exist_ok=True)
        kmeans = faiss.Kmeans(DIM, lists, niter=kmeans_iters, seed=1234)
        kmeans.train(base)
        self.centroids = np.ascontiguousarray(kmeans.centroids, dtype=np.float32)
        quantizer = faiss.IndexFlatL2(DIM)
        quantizer.add(self.centroids)
        self.ivf = faiss.IndexIVFFlat(quantizer, DIM, lists)
        self.ivf.add(base)
        self.quantizer = quantizer  # kept alive with the index
        for name, array in (("base", base), ("queries", queries), ("centroids", self.centroids)):
            array.tofile(folder / f"{name}.f32")
        truth.astype(np.int64).tofile(folder / "truth.i64")

    def probes_for_recall(self, wanted=0.95):
        for probes in PROBE_STEPS:
            self.ivf.nprobe = probes
            found = recall(self.ivf.search(self.queries, TOP_K)[1], self.truth)
            if found >= wanted or probes >= self.lists:
                return probes, found
        return PROBE_STEPS[-1], found

    def faiss_per_query(self, probes, per_call):
        self.ivf.nprobe = probes
        def calls():
            for first in range(0, N_QUERIES, per_call):
                self.ivf.search(self.queries[first:first + per_call], TOP_K)
        wall, cpu = best_time(calls)
        return wall / N_QUERIES, cpu / N_QUERIES


def run_ours(bench, folder, threads, lists, probes, pattern, repetitions=3):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMBRIX_BENCH_DATA=str(folder),
               OMBRIX_BENCH_LISTS=str(lists), OMBRIX_BENCH_PROBES=str(probes))
    out = subprocess.run([str(bench), "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
                          f"--benchmark_filter={pattern}"], env=env, capture_output=True, text=True,
                         check=True).stdout
    results = {}
    for b in json.loads(out)["benchmarks"]:
        if repetitions > 1 and b.get("aggregate_name") != "median":
            continue
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        results[b["run_name"].split("/real_time")[0]] = dict(b, seconds=b["real_time"] * scale,
                                                             cpu_seconds=b["cpu_time"] * scale)
    return results


def row(label, ours, theirs, unit="us/query", scale=1e6, cpu=None):
    """One line of the table; at one thread `cpu` (ours, theirs) adds the ratio of CPU times, which
    time-sharing with other work on the machine disturbs less than wall times."""
    by_cpu = f"   cpu {cpu[0] / cpu[1]:.2f}" if cpu else ""
    print(f"  {label:<58} {ours * scale:>10.1f} {theirs * scale:>10.1f} {unit:<9} {ours / theirs:>6.2f}{by_cpu}")


def search_rows(bench, case, threads_list, probes, calls):
    for threads in threads_list:
        faiss.omp_set_num_threads(threads)
        ours = run_ours(bench, case.folder, threads, case.lists, probes, "BM_SearchIVFFlat|BM_SearchInCallsOf")
        for per_call in calls:
            name = "BM_SearchIVFFlat" if per_call == N_QUERIES else f"BM_SearchInCallsOf/queries:{per_call}"
            label = f"{per_call} per call, {len(case.base):,} x {case.lists} lists, {probes} probes, {threads} thr"
            wall, cpu = case.faiss_per_query(probes, per_call)
            row(label, ours[name]["seconds"] / N_QUERIES, wall,
                cpu=(ours[name]["cpu_seconds"], cpu * N_QUERIES) if threads == 1 else None)


def training_rows(bench, case, threads_list):
    sample = min(len(case.base), FAISS_TRAINING_POINTS_PER_LIST * case.lists)
    for threads in threads_list:
        faiss.omp_set_num_threads(threads)
        ours = run_ours(bench, case.folder, threads, case.lists, 8, "BM_TrainQuantizers", repetitions=1)
        train = ours["BM_TrainQuantizers"]
        iters = max(1, round(train["assignments"] / sample))
        theirs, theirs_cpu = best_time(lambda: faiss.Kmeans(DIM, case.lists, niter=iters, seed=7).train(case.base), 2)
        row(f"k-means {case.lists} lists, {train['assignments'] / 1e6:.2f}M assignments "
            f"(FAISS {iters} it.), {threads} thr", train["seconds"], theirs, "s", 1.0,
            cpu=(train["cpu_seconds"], theirs_cpu) if threads == 1 else None)


def own_centroid_recall(bench, case, threads, seeds, probes=8):
    faiss.omp_set_num_threads(threads)
    ours = run_ours(bench, case.folder, threads, case.lists, probes,
                    f"BM_OwnCentroidRecall", repetitions=1)["BM_OwnCentroidRecall/iterations:5"]["recall"]
    theirs = []
    for seed in range(1, seeds + 1):
        kmeans = faiss.Kmeans(DIM, case.lists, seed=seed)
        kmeans.train(case.base)
        quantizer = faiss.IndexFlatL2(DIM)
        quantizer.add(kmeans.centroids)
        ivf = faiss.IndexIVFFlat(quantizer, DIM, case.lists)
        ivf.add(case.base)
        ivf.nprobe = probes
        theirs.append(recall(ivf.search(case.queries, TOP_K)[1], case.truth))
    print(f"  recall@{TOP_K} at {probes} of {case.lists} probes, own k-means: ours {ours:.4f} (mean of 5), "
          f"FAISS {np.mean(theirs):.4f} (mean of {seeds} seeds, {min(theirs):.4f}-{max(theirs):.4f}), "
          f"difference {ours - np.mean(theirs):+.4f}")


def memory_steps(script, args, threads):
    """The JSON of bench/index_memory.py with `args`."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, str(script)] + [str(a) for a in args], env=env, capture_output=True,
                         text=True, check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def end_to_end(build, case, threads, probes):
    """The encrypted search below the API layer (recall, time, memory by step), the memory of an
    index trained through the Python API, and FAISS's IVF-Flat memory on the same rows."""
    tool = build / "tests" / "tools" / "encrypted_search_tool"
    own = case.folder / "own"
    own.mkdir(exist_ok=True)
    for name in ("base.f32", "queries.f32"):
        if not (own / name).exists():
            (own / name).symlink_to(case.folder / name)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    out = json.loads(subprocess.run([str(tool), str(own), str(DIM), str(case.lists), str(probes), str(TOP_K), "100",
                                     "2048"], env=env, capture_output=True, text=True, check=True).stdout)
    seconds = ", ".join(f"{k} {v:.2f} s" for k, v in out["seconds"].items())
    print(f"  encrypted end to end, {len(case.base):,} x {case.lists} lists, {probes} probes, {threads} thr, own "
          f"training: recall {recall(out['trained'], case.truth):.4f} ({seconds})")
    script = pathlib.Path(__file__).resolve().parent / "index_memory.py"
    common = ["--base", case.folder / "base.f32", "--dim", DIM, "--lists", case.lists]
    api = memory_steps(script, common + ["--build", build.resolve()], threads)
    peer = memory_steps(script, common + ["--faiss", case.folder / "centroids.f32"], threads)
    mem = out["memory_mib"]
    raw = case.base.nbytes / 2**20
    print(f"  memory (MiB), raw data {raw:.0f}; peaks are per step{'' if mem['peaks_reset'] else ' (NOT reset)'}:")
    print(f"    FAISS IVF-Flat (process less its {peer['start']:.0f} at start): peak while adding "
          f"{peer['train'] - peer['start']:.0f}, resident after {peer['after_training'] - peer['start']:.0f} "
          f"({(peer['after_training'] - peer['start']) / raw:.2f}x raw; heap in use "
          f"{peer['after_training_in_use']:.0f})")
    print(f"    ours below the API (encrypted_search_tool, whole process): ingest {mem['ingest']:.0f}, "
          f"untrained query {mem['untrained_query']:.0f}, training {mem['train']:.0f}, "
          f"re-layout {mem['reingest']:.0f}, resident after training {mem['after_training']:.0f} "
          f"(heap in use {mem['after_training_in_use']:.0f}, {mem['after_training_in_use'] / raw:.2f}x raw), "
          f"query {mem['query']:.0f}")
    print(f"    ours through the Python API (process less its {api['start']:.0f} at start): upsert "
          f"{api['upsert'] - api['start']:.0f}, training {api['train'] - api['start']:.0f}, resident after "
          f"training {api['after_training'] - api['start']:.0f} "
          f"({(api['after_training'] - api['start']) / raw:.2f}x raw; heap in use "
          f"{api['after_training_in_use']:.0f}, {api['after_training_in_use'] / raw:.2f}x raw; "
          f"train {api['seconds']['train']:.1f} s)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("OMBRIX_BUILD_DIR", "build"))
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    parser.add_argument("--seeds", type=int, default=5, help="FAISS k-means seeds for the recall row")
    parser.add_argument("--million", action="store_true", help="add the 1,000,000-vector case (memory, time)")
    parser.add_argument("--end-to-end", action="store_true", help="add the encrypted search and its memory")
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    bench = build / "bench" / "quantization_bench"

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        sizes = [100_000] + ([1_000_000] if args.million else [])
        print(f"{'case':<60} {'ours':>10} {'FAISS':>10} {'unit':<9} {'ratio':>6}")
        for n_base in sizes:
            base, queries = clustered_set(n_base)
            exact = faiss.IndexFlatL2(DIM)
            exact.add(base)
            truth = exact.search(queries, TOP_K)[1]
            del exact
            if n_base == 100_000:
                case = Case(tmp / "256", base, queries, truth, 256, 25)
                print(f"{n_base:,} x {DIM}, 256 lists:")
                search_rows(bench, case, args.threads[:1], 8, (1, 16, N_QUERIES))
                search_rows(bench, case, args.threads[1:], 8, (N_QUERIES,))
                training_rows(bench, case, args.threads)
                own_centroid_recall(bench, case, args.threads[-1], args.seeds)
                if args.end_to_end:
                    end_to_end(build, case, args.threads[-1], 8)
                del case
            lists = int(4 * np.sqrt(n_base))
            case = Case(tmp / str(lists), base, queries, truth, lists, 25 if n_base == 100_000 else 10)
            probes, found = case.probes_for_recall()
            print(f"{n_base:,} x {DIM}, {lists} lists (4 sqrt N), {probes} probes (FAISS recall@10 {found:.3f}):")
            search_rows(bench, case, args.threads, probes, (N_QUERIES,))
            if n_base > 100_000:
                training_rows(bench, case, args.threads[-1:])
                if args.end_to_end:
                    end_to_end(build, case, args.threads[-1], probes)
            del case


if __name__ == "__main__":
    main()
