#!/usr/bin/env python3
"""Thread counts and the scans users feel, through the Python API on memory stores, side by side in
one run, with the load average (quote ratios only: the machine may be shared).

  threads     a client's cpu_threads from the thread that opened its index, after a client with
              4 threads opened one on the same thread, and from a ThreadPoolExecutor worker: the
              OpenMP helper threads each call started (0 for cpu_threads=1; at most 3 for 4).
  single      one query per call on a trained IVF-Flat index (100,000 x 128 around 2,000 Gaussian
              centres, 256 lists, 8 probes, top 10, warm cache) at 4 threads against 1: per query,
              each query's best of 3, and the CPU time per query (all threads).
  exhaustive  1,000 queries per call before training (50,000 x 128) against faiss.IndexFlatL2,
              and under cosine against faiss.IndexFlatIP on unit-length copies, at each thread
              count; recall@10 of ours against FAISS's answer.
  filter      before training, 100,000 x 128 whose metadata {"cat": i % 1000} lets a filter
              {"cat": {"$eq": 7}} match 0.1% of the items: one query per call with the filter,
              without it, with a filter that matches no item (the call's fixed cost), and numpy
              over the matching items (the column compared, then the matching rows ranked), at
              each thread count.
  ivfpq       IVF-PQ (8-bit codes) against faiss.IndexIVFPQ with the same lists, probes, sub-vectors
              and bits, 100,000 rows around 2,000 Gaussian centres, scaled to unit length (like
              sentence embeddings): 128-d Euclidean (16 sub-vectors) and 384-d cosine (48; FAISS by
              inner product), 256 lists, 8 probes, top 10, warm cache, at each thread count: one
              query per call (each query's best of 3) and 1,000 per call (best of 3), ratios ours /
              FAISS, recall@10 of both against exact search.

faiss-cpu is a benchmark peer only (`OMBRIX_BENCH=1 scripts/setup.sh`).

Usage: bench/threads_and_scans_bench.py [--build DIR] [--threads 1 4] [--only threads single exhaustive filter ivfpq]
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

ROOT = pathlib.Path(__file__).resolve().parents[1]
KEY = bytes(range(1, 33))
TOP_K = 10


def gaussian_centres(rows, dim, seed, centres=2000, noise=0.6):
    places = np.random.default_rng(11).normal(0, 1, size=(centres, dim))
    rng = np.random.default_rng(seed)
    return (places[rng.integers(centres, size=rows)] + rng.normal(0, noise, size=(rows, dim))).astype(np.float32)


def memory_index(core, name, dim, threads, metric="euclidean"):
    memory = core.DBConfig("memory")
    client = core.Client("bench-api-key", memory, memory, memory, cpu_threads=threads)
    return client.create_index(name, KEY, core.IndexIVFFlat(dim), max_cache_size=4096, metric=metric)


def best_seconds(call, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def per_query(call, queries, repeats=3):
    """Wall seconds per query (each query's best of `repeats`, averaged) and CPU seconds per query
    (the process's CPU time over all passes, per call)."""
    call(queries[:1])
    best = np.full(len(queries), np.inf)
    cpu = time.process_time()
    for _ in range(repeats):
        for i in range(len(queries)):
            start = time.perf_counter()
            call(queries[i:i + 1])
            best[i] = min(best[i], time.perf_counter() - start)
    return float(best.mean()), (time.process_time() - cpu) / (repeats * len(queries))


def load():
    return f"load average {os.getloadavg()[0]:.1f}"


THREADS_WORK = r"""
import concurrent.futures, json, os, sys
import numpy as np
import ombrixdb_core as core
memory = core.DBConfig("memory")
clients = {t: core.Client("k", memory, memory, memory, cpu_threads=t) for t in (1, 4)}
pool = concurrent.futures.ThreadPoolExecutor(1)
pool.submit(lambda: None).result()
count = lambda: len(os.listdir("/proc/self/task"))
data = np.random.default_rng(3).normal(size=(20_000, 32)).astype(np.float32)
seen, before = {}, count()
def step(name, work):
    global before
    work()
    seen[name] = count() - before
    before = count()
one = clients[1].create_index("one", bytes(range(1, 33)), core.IndexIVFFlat(32))
search = lambda index: index.query_numpy(data[:200], top_k=5, batch=True)
step("cpu_threads=1, opening thread", lambda: (one.upsert(np.arange(20_000), data), search(one)))
step("cpu_threads=1, pool worker", lambda: pool.submit(search, one).result())
four = clients[4].create_index("four", bytes(range(1, 33)), core.IndexIVFFlat(32))
step("cpu_threads=1 after a 4-thread client opened an index on its thread", lambda: search(one))
step("cpu_threads=4, pool worker", lambda: pool.submit(lambda: (four.upsert(np.arange(20_000), data), search(four))).result())
print(json.dumps(seen))
"""


def threads_bench(build):
    environment = dict(os.environ, PYTHONPATH=str(pathlib.Path(build) / "src" / "python"))
    environment.pop("OMP_NUM_THREADS", None)
    out = subprocess.run([sys.executable, "-c", THREADS_WORK], env=environment, capture_output=True, text=True,
                         check=True).stdout
    print(f"\nOpenMP helper threads started by each step (fresh process; {load()})")
    for step, started in json.loads(out.strip().splitlines()[-1]).items():
        print(f"  {step:<70}{started:>3}")


def single_bench(core, thread_counts):
    data, queries = gaussian_centres(100_000, 128, 1), gaussian_centres(300, 128, 2)
    rows = {}
    for threads in thread_counts:
        index = memory_index(core, f"single_{threads}", 128, threads)
        for begin in range(0, len(data), 25_000):
            index.upsert(np.arange(begin, begin + 25_000, dtype=np.int64), data[begin:begin + 25_000])
        index.train(n_lists=256)
        time.sleep(0.5)  # the training's helper threads stop spinning before the CPU time is read
        search = lambda q: index.query_numpy(q[0], top_k=TOP_K, n_probes=8)  # noqa: E731
        rows[threads] = per_query(search, queries)
    print(f"\none query per call, trained IVF-Flat 100,000 x 128, 256 lists, 8 probes, warm cache ({load()})")
    print(f"{'threads':>8}{'us/query':>10}{'CPU us/query':>14}{f'/ {thread_counts[0]} thread':>14}")
    for threads, (wall, cpu) in rows.items():
        print(f"{threads:>8}{wall * 1e6:>10.1f}{cpu * 1e6:>14.1f}{wall / rows[thread_counts[0]][0]:>14.2f}")


def exhaustive_bench(core, faiss, thread_counts):
    rng = np.random.default_rng(5)
    data, queries = gaussian_centres(50_000, 128, 3), gaussian_centres(1_000, 128, 4)
    data *= np.exp(rng.normal(0, 0.5, size=(len(data), 1))).astype(np.float32)  # heavy-tailed norms
    unit = lambda m: m / np.linalg.norm(m, axis=1, keepdims=True)  # noqa: E731
    print(f"\nexhaustive search (untrained), 50,000 x 128, 1,000 queries per call, top {TOP_K} ({load()})")
    print(f"{'metric':<11}{'threads':>8}{'ours ms':>10}{'FAISS ms':>10}{'ratio':>7}{'recall':>8}")
    for metric, peer, base, asked in (("euclidean", faiss.IndexFlatL2, data, queries),
                                      ("cosine", faiss.IndexFlatIP, unit(data), unit(queries))):
        flat = peer(128)
        flat.add(base)
        for threads in thread_counts:
            index = memory_index(core, f"flat_{metric}_{threads}", 128, threads, metric)
            index.upsert(np.arange(len(data), dtype=np.int64), data)
            ours = lambda: index.query_numpy(queries, top_k=TOP_K, batch=True)  # noqa: E731
            ours()
            faiss.omp_set_num_threads(threads)
            found = ours()
            _, truth = flat.search(asked, TOP_K)
            recall = np.mean([len(set(f) & set(t)) / TOP_K for f, t in zip(found, truth)])
            ours_time = best_seconds(ours)
            faiss_time = best_seconds(lambda: flat.search(asked, TOP_K))
            print(f"{metric:<11}{threads:>8}{ours_time * 1e3:>10.1f}{faiss_time * 1e3:>10.1f}"
                  f"{ours_time / faiss_time:>7.2f}{recall:>8.3f}")


def filter_bench(core, thread_counts):
    n, dim = 100_000, 128
    data, queries = gaussian_centres(n, dim, 6), gaussian_centres(100, dim, 7)
    cats = np.arange(n) % 1000
    wanted = {"cat": {"$eq": 7}}

    def brute(query):
        rows = np.flatnonzero(cats == 7)
        distances = ((data[rows] - query) ** 2).sum(axis=1)
        nearest = np.argpartition(distances, TOP_K)[:TOP_K]
        return rows[nearest[np.argsort(distances[nearest])]]

    numpy_time = per_query(lambda q: brute(q[0]), queries)[0]
    print(f"\nfilter matching 0.1% before training, 100,000 x 128, one query per call ({load()})")
    print(f"{'threads':>8}{'filtered us':>13}{'plain us':>10}{'no match us':>13}{'numpy us':>10}{'/plain':>8}"
          f"{'/numpy':>8}")
    for threads in thread_counts:
        index = memory_index(core, f"filtered_{threads}", dim, threads)
        for b in range(0, n, 10_000):
            index.upsert([{"id": str(i), "vector": data[i], "metadata": {"cat": int(cats[i])}}
                          for i in range(b, b + 10_000)])
        filtered = lambda q: index.query(query_vectors=q, top_k=TOP_K, filters=wanted, include=["distance"])  # noqa: E731
        plain = lambda q: index.query(query_vectors=q, top_k=TOP_K, include=["distance"])  # noqa: E731
        nothing = lambda q: index.query(query_vectors=q, top_k=TOP_K, filters={"cat": {"$eq": -1}},  # noqa: E731
                                        include=["distance"])
        filtered_time, plain_time = per_query(filtered, queries)[0], per_query(plain, queries)[0]
        nothing_time = per_query(nothing, queries)[0]
        print(f"{threads:>8}{filtered_time * 1e6:>13.1f}{plain_time * 1e6:>10.1f}{nothing_time * 1e6:>13.1f}"
              f"{numpy_time * 1e6:>10.1f}{filtered_time / plain_time:>8.2f}{filtered_time / numpy_time:>8.2f}")


def ivfpq_bench(core, faiss, thread_counts, rows=100_000, n_lists=256, n_probes=8):
    print(f"\nIVF-PQ {rows:,} rows, 8-bit codes, {n_lists} lists, {n_probes} probes, top {TOP_K}, ours / FAISS "
          f"IndexIVFPQ ({load()})")
    print(f"{'shape':<22}{'threads':>8}{'one us':>9}{'FAISS':>8}{'ratio':>7}{'1,000 ms':>10}{'FAISS':>8}{'ratio':>7}"
          f"{'recall':>8}{'FAISS':>7}")
    for dim, metric in ((128, "euclidean"), (384, "cosine")):
        data, queries = gaussian_centres(rows, dim, 8), gaussian_centres(1_000, dim, 9)
        faiss.normalize_L2(data)
        faiss.normalize_L2(queries)
        parts = dim // 8
        cosine = metric == "cosine"
        exact = (faiss.IndexFlatIP if cosine else faiss.IndexFlatL2)(dim)
        exact.add(data)
        _, truth = exact.search(queries, TOP_K)
        recall = lambda found: np.mean([len(set(f) & set(t)) / TOP_K for f, t in zip(found, truth)])  # noqa: E731
        theirs = faiss.IndexIVFPQ((faiss.IndexFlatIP if cosine else faiss.IndexFlatL2)(dim), dim, n_lists, parts, 8,
                                  faiss.METRIC_INNER_PRODUCT if cosine else faiss.METRIC_L2)
        theirs.train(data)
        theirs.add(data)
        theirs.nprobe = n_probes
        memory = core.DBConfig("memory")
        for threads in thread_counts:
            client = core.Client("bench-api-key", memory, memory, memory, cpu_threads=threads)
            index = client.create_index(f"pq_{dim}_{threads}", KEY, core.IndexIVFPQ(dim, pq_dim=parts, pq_bits=8),
                                        max_cache_size=4096, metric=metric)
            for begin in range(0, rows, 25_000):
                index.upsert(np.arange(begin, begin + 25_000, dtype=np.int64), data[begin:begin + 25_000])
            index.train(n_lists=n_lists)
            ours = lambda q: index.query_numpy(q, top_k=TOP_K, n_probes=n_probes, batch=True)  # noqa: E731
            faiss.omp_set_num_threads(threads)
            peer = lambda q: theirs.search(q, TOP_K)[1]  # noqa: E731
            found = ours(queries)
            one = [per_query(call, queries[:300])[0] for call in (ours, peer)]
            many = [best_seconds(lambda: call(queries)) for call in (ours, peer)]
            print(f"{f'{dim}-d {metric} {parts}x8':<22}{threads:>8}{one[0] * 1e6:>9.0f}{one[1] * 1e6:>8.0f}"
                  f"{one[0] / one[1]:>7.2f}{many[0] * 1e3:>10.1f}{many[1] * 1e3:>8.1f}{many[0] / many[1]:>7.2f}"
                  f"{recall(found):>8.3f}{recall(peer(queries)):>7.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("OMBRIX_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4])
    parser.add_argument("--only", nargs="*", default=["threads", "single", "exhaustive", "filter", "ivfpq"])
    args = parser.parse_args()
    sys.path.insert(0, str(pathlib.Path(args.build) / "src" / "python"))
    import ombrixdb_core as core

    if "threads" in args.only:
        threads_bench(args.build)
    if "single" in args.only:
        single_bench(core, args.threads)
    if "exhaustive" in args.only:
        import faiss
        exhaustive_bench(core, faiss, args.threads)
    if "filter" in args.only:
        filter_bench(core, args.threads)
    if "ivfpq" in args.only:
        import faiss
        ivfpq_bench(core, faiss, args.threads)


if __name__ == "__main__":
    main()
