#!/usr/bin/env python3
"""Filtered queries and the evenness of the trained lists, through the Python API next to numpy and
FAISS, in one run, on memory stores at one thread (--threads to change).

  filter   50,000 x 32 vectors around 500 Gaussian centres, each item's metadata {"cat": i % 10, "tag":
           "t<i % 7>"}; 200 queries, top 10, one query per call. Untrained (exhaustive search) and
           trained (IVF-Flat, and IVF-PQ with 8 sub-vectors of 8 bits, `train()` with its default
           lists and probes) with a warm cache: the same query with `{"cat": {"$eq": 3}}`, with
           `{"$and": [{"cat": {"$in": [1, 3]}}, {"tag": {"$ne": "t2"}}]}` and without a filter,
           next to a numpy brute force over the same data (the metadata column compared, the
           matching rows ranked) and, for a trained index, FAISS IndexIVFFlat or IndexIVFPQ
           searching the same lists through an IDSelectorBatch of the matching ids; ratios
           filtered / unfiltered and filtered / numpy, and the recall@10 of each filtered search
           against exact search over the matching rows.
  lists    100,000 x 128 around 2,000 Gaussian centres (noise 0.6), 256 lists, 8 probes, top 10:
           `train(n_lists=256)` against FAISS train + add, the warm time per query at one query per
           call against IndexIVFFlat, rows scanned per query at 8 probes (ours counted as the
           candidates a query with a top_k beyond them returns; FAISS's as the sizes of the lists
           its quantizer probes), recall@10 of both.
  biglist  10,000 x 32 untrained items with metadata {"n": i}; one query per call with a filter
           `{"n": {"$in": [...]}}` of 200,000 operands (every 20th item's n among them), without a
           cache and with one: seconds per call (best of 3) and the ratio uncached / cached, which
           grows with items x operands when a membership test compares each operand in turn.

  narrow   30,000 x 128 vectors around 500 Gaussian centres, each item's metadata {"n": i, "val": a uniform
           number in [0, 1)}, cache on; 50 queries, top 10, one query per call. Untrained, and trained
           (IVF-Flat and IVF-PQ with 16 sub-vectors of 8 bits, 64 lists) at 8 and at 64 probes: the same
           query unfiltered, with `{"n": {"$in": [...]}}` of 1,000 values (3.3% of the items), with
           `{"val": {"$gte": ...}}` and with `{"$and": [{"val": {"$gte": a}}, {"val": {"$lt": b}}]}`
           each matching 0.1%; the ratio filtered / unfiltered of each (the two asked in turn, query
           by query), every filtered answer checked to hold matching items only.

faiss-cpu is a benchmark peer only.

Usage: bench/filter_and_lists_bench.py [--build DIR] [--threads 1] [--only filter lists biglist narrow]
"""

import argparse
import os
import pathlib
import sys
import time

os.environ.pop("OMBRIX_TELEMETRY_ENDPOINT", None)

import numpy as np  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
KEY = bytes(range(1, 33))
TOP_K = 10
CACHE_MB = 2048
FILTERS = {
    "cat == 3": ({"cat": {"$eq": 3}}, lambda cat, tag: cat == 3),
    "cat in [1, 3] and tag != t2": ({"$and": [{"cat": {"$in": [1, 3]}}, {"tag": {"$ne": "t2"}}]},
                                    lambda cat, tag: np.isin(cat, [1, 3]) & (tag != 2)),
}


def gaussian_centres(rows, dim, seed, centres, noise):
    places = np.random.default_rng(11).normal(0, 1, size=(centres, dim))
    rng = np.random.default_rng(seed)
    return (places[rng.integers(centres, size=rows)] + rng.normal(0, noise, size=(rows, dim))).astype(np.float32)


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def per_query(call, queries, repeats=5):
    """Seconds per query calling `call` on one query at a time: each query's best of `repeats`
    passes, averaged over the queries (on a shared machine a pass's total catches every stall of
    the others; each call's best does not)."""
    call(queries[:1])
    best = np.full(len(queries), np.inf)
    for _ in range(repeats):
        for i in range(len(queries)):
            best[i] = min(best[i], timed(lambda: call(queries[i:i + 1])))
    return float(best.mean())


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / max(1, len(t)) for f, t in zip(found, truth)]))


def numpy_filtered(data, cats, tags, matches):
    def search(query):
        rows = np.flatnonzero(matches(cats, tags))
        distances = ((data[rows] - query) ** 2).sum(axis=1)
        nearest = np.argpartition(distances, TOP_K)[:TOP_K]
        return rows[nearest[np.argsort(distances[nearest])]]
    return search


def ids_of(hits):
    return [int(hit["id"]) for hit in hits if hit["id"]]


def filter_bench(core, faiss, threads):
    n, dim = 50_000, 32
    data, queries = gaussian_centres(n, dim, 1, 500, 0.6), gaussian_centres(200, dim, 2, 500, 0.6)
    cats, tags = np.arange(n) % 10, np.arange(n) % 7
    memory = core.DBConfig("memory")
    client = core.Client("bench-api-key", memory, memory, memory, cpu_threads=threads)
    kinds = {"ivf-flat": (core.IndexIVFFlat(dim), lambda lists: faiss.IndexIVFFlat(faiss.IndexFlatL2(dim), dim, lists)),
             "ivf-pq": (core.IndexIVFPQ(dim, 8, 8),
                        lambda lists: faiss.IndexIVFPQ(faiss.IndexFlatL2(dim), dim, lists, 8, 8))}
    indexes = {}
    for kind, (config, _) in kinds.items():
        indexes[kind] = client.create_index(f"filtered_{kind}", KEY, config, max_cache_size=CACHE_MB)
        for b in range(0, n, 10_000):
            indexes[kind].upsert([{"id": str(i), "vector": data[i],
                                   "metadata": {"cat": int(cats[i]), "tag": f"t{tags[i]}"}}
                                  for i in range(b, min(n, b + 10_000))])
    faiss.omp_set_num_threads(threads)
    print(f"\nfiltered queries: {n:,} x {dim}, {len(queries)} queries, top {TOP_K}, one per call, {threads} thread(s); "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'state':<18}{'filter':<30}{'filtered ms':>12}{'plain ms':>10}{'numpy ms':>10}{'FAISS ms':>10}"
          f"{'/plain':>8}{'/numpy':>8}{'/FAISS':>8}{'recall':>8}")
    # Before training both kinds search exhaustively alike: one of them stands for both.
    for state, kind in (("untrained", "ivf-flat"), ("trained", "ivf-flat"), ("trained", "ivf-pq")):
        index = indexes[kind]
        if state == "trained":
            index.train()
            ivf = kinds[kind][1](index.n_lists)
            ivf.train(data)
            ivf.add(data)
            state = f"trained {kind}"
        plain = lambda q: index.query(query_vectors=q, top_k=TOP_K, include=["distance"])  # noqa: E731
        plain_time = per_query(plain, queries)
        for name, (filters, matches) in FILTERS.items():
            ours = lambda q: index.query(query_vectors=q, top_k=TOP_K, filters=filters, include=["distance"])  # noqa: E731
            brute = numpy_filtered(data, cats, tags, matches)
            truth = [brute(q) for q in queries]
            ours_time = per_query(ours, queries)
            numpy_time = per_query(lambda q: brute(q[0]), queries)
            found = [ids_of(ours(queries[i:i + 1])) for i in range(len(queries))]
            faiss_text = ""
            if state != "untrained":
                selector = faiss.IDSelectorBatch(np.flatnonzero(matches(cats, tags)).astype(np.int64))
                # The same probes as ours: the index settles them from the stored count and top_k.
                probes = min(index.n_lists, -(-80 * TOP_K * index.n_lists // n))
                params = faiss.SearchParametersIVF(sel=selector, nprobe=probes)
                faiss_time = per_query(lambda q: ivf.search(q, TOP_K, params=params), queries)
                faiss_text = f"{faiss_time * 1e3:>10.3f}"
            line = (f"{state:<18}{name:<30}{ours_time * 1e3:>12.3f}{plain_time * 1e3:>10.3f}{numpy_time * 1e3:>10.3f}"
                    + (faiss_text or f"{'':>10}")
                    + f"{ours_time / plain_time:>8.2f}{ours_time / numpy_time:>8.2f}"
                    + (f"{ours_time / faiss_time:>8.2f}" if faiss_text else f"{'':>8}")
                    + f"{recall(found, truth):>8.3f}")
            print(line)


def lists_bench(core, faiss, threads):
    n, dim, n_lists, n_probes = 100_000, 128, 256, 8
    data, queries = gaussian_centres(n, dim, 1, 2000, 0.6), gaussian_centres(1_000, dim, 2, 2000, 0.6)
    faiss.omp_set_num_threads(threads)
    exact = faiss.IndexFlatL2(dim)
    exact.add(data)
    _, truth = exact.search(queries, TOP_K)
    memory = core.DBConfig("memory")
    client = core.Client("bench-api-key", memory, memory, memory, cpu_threads=threads)
    ids = np.arange(n, dtype=np.int64)
    ours_train, faiss_build = [], []
    for attempt in range(2):
        index = client.create_index(f"lists_{attempt}", KEY, core.IndexIVFFlat(dim), max_cache_size=CACHE_MB)
        for b in range(0, n, 10_000):
            index.upsert(ids[b:b + 10_000], data[b:b + 10_000])
        ours_train.append(timed(lambda: index.train(n_lists=n_lists)))
        ivf = faiss.IndexIVFFlat(faiss.IndexFlatL2(dim), dim, n_lists)
        faiss_build.append(timed(lambda: ivf.train(data)) + timed(lambda: ivf.add(data)))
    ivf.nprobe = n_probes
    ours = lambda q: index.query_numpy(q, top_k=TOP_K, n_probes=n_probes, batch=True)  # noqa: E731
    theirs = lambda q: ivf.search(q, TOP_K)[1]  # noqa: E731
    ours(queries)  # fills the cache
    ours_recall, faiss_recall = recall(ours(queries), truth), recall(theirs(queries), truth)
    ours_single, faiss_single = per_query(ours, queries[:200]), per_query(theirs, queries[:200])
    counted = queries[:100]
    # A top_k beyond a query's candidates returns them all (10,000 at most, which 8 of 256 lists of
    # 100,000 rows reach only when they are very uneven).
    ours_rows = np.mean([np.count_nonzero(index.query_numpy(counted[i], top_k=10_000, n_probes=n_probes) >= 0)
                         for i in range(len(counted))])
    _, probed = ivf.quantizer.search(counted, n_probes)
    sizes = np.array([ivf.invlists.list_size(i) for i in range(n_lists)])
    faiss_rows = sizes[probed].sum(axis=1).mean()
    print(f"\nlists: {n:,} x {dim}, 2,000 Gaussian centres (noise 0.6), {n_lists} lists, {n_probes} probes, top {TOP_K}, "
          f"{threads} thread(s); ours / FAISS; load average {os.getloadavg()[0]:.1f}")
    print(f"{'':<44}{'ours':>12}{'FAISS':>12}{'ratio':>8}")
    for shape, a, b in (("train(n_lists=256) / FAISS train + add, s", min(ours_train), min(faiss_build)),
                        ("warm, one query per call, ms", ours_single * 1e3, faiss_single * 1e3),
                        ("rows scanned per query", ours_rows, faiss_rows)):
        print(f"{shape:<44}{a:>12.4g}{b:>12.4g}{a / b:>8.2f}")
    print(f"recall@10: ours {ours_recall:.3f}, FAISS {faiss_recall:.3f}; FAISS list imbalance "
          f"{ivf.invlists.imbalance_factor():.3f}")


def big_list_bench(core, threads):
    n, dim, operands = 10_000, 32, 200_000
    data = gaussian_centres(n, dim, 1, 50, 0.6)
    # Every 20th item's n, the rest numbers no item holds.
    members = [i for i in range(0, n, 20)] + list(range(n, n + operands - n // 20))
    filters = {"n": {"$in": members}}
    memory = core.DBConfig("memory")
    client = core.Client("bench-api-key", memory, memory, memory, cpu_threads=threads)
    seconds = {}
    for cache_mb in (0, 64):
        index = client.create_index(f"biglist_{cache_mb}", KEY, core.IndexIVFFlat(dim), max_cache_size=cache_mb)
        index.upsert([{"id": str(i), "vector": data[i], "metadata": {"n": i}} for i in range(n)])
        query = lambda: index.query(query_vectors=data[0], top_k=n // 20, filters=filters, include=["distance"])  # noqa: E731
        assert sorted(ids_of(query())) == list(range(0, n, 20))
        seconds[cache_mb] = min(timed(query) for _ in range(3))
    print(f"\n$in of {operands:,} operands over {n:,} untrained items, one query per call, {threads} thread(s); "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"uncached {seconds[0]:.3f} s, cached {seconds[64]:.3f} s, uncached / cached {seconds[0] / seconds[64]:.2f}")


def per_query_in_turn(calls, queries, repeats=5):
    """per_query of each of `calls`, the calls taking turns query by query, so that a stall of the
    machine falls on each alike."""
    for call in calls:
        call(queries[:1])
    best = np.full((len(calls), len(queries)), np.inf)
    for _ in range(repeats):
        for i in range(len(queries)):
            for c, call in enumerate(calls):
                best[c, i] = min(best[c, i], timed(lambda: call(queries[i:i + 1])))
    return best.mean(axis=1)


def narrow_bench(core, threads):
    n, dim, n_lists = 30_000, 128, 64
    data, queries = gaussian_centres(n, dim, 1, 500, 0.6), gaussian_centres(50, dim, 2, 500, 0.6)
    rng = np.random.default_rng(5)
    vals = rng.random(n)
    members = sorted(int(m) for m in rng.choice(n, size=1_000, replace=False))
    ordered = np.sort(vals)
    low, high = float(ordered[n // 2]), float(ordered[n // 2 + n // 1000])
    cases = {
        "$in of 1,000 (3.3%)": ({"n": {"$in": members}}, np.isin(np.arange(n), members)),
        "$gte (0.1%)": ({"val": {"$gte": float(ordered[n - n // 1000])}}, vals >= ordered[n - n // 1000]),
        "$and $gte $lt (0.1%)": ({"$and": [{"val": {"$gte": low}}, {"val": {"$lt": high}}]},
                                 (vals >= low) & (vals < high)),
    }
    memory = core.DBConfig("memory")
    client = core.Client("bench-api-key", memory, memory, memory, cpu_threads=threads)
    kinds = {"ivf-flat": core.IndexIVFFlat(dim), "ivf-pq": core.IndexIVFPQ(dim, 16, 8)}
    print(f"\nnarrow filters: {n:,} x {dim}, {len(queries)} queries, top {TOP_K}, one per call, cache on, "
          f"{threads} thread(s); load average {os.getloadavg()[0]:.1f}")
    print(f"{'state':<26}{'filter':<24}{'filtered ms':>12}{'plain ms':>10}{'/plain':>8}")
    for kind, config in kinds.items():
        index = client.create_index(f"narrow_{kind}", KEY, config, max_cache_size=CACHE_MB)
        for b in range(0, n, 10_000):
            index.upsert([{"id": str(i), "vector": data[i], "metadata": {"n": i, "val": float(vals[i])}}
                          for i in range(b, min(n, b + 10_000))])
        states = [("untrained", None)] if kind == "ivf-flat" else []
        states += [("trained " + kind + ", 8 probes", 8), ("trained " + kind + ", 64 probes", n_lists)]
        for state, probes in states:
            if probes is not None and not index.is_trained():
                index.train(n_lists=n_lists)
            extra = {} if probes is None else {"n_probes": probes}
            plain = lambda q: index.query(query_vectors=q, top_k=TOP_K, **extra)  # noqa: E731
            for name, (filters, matching) in cases.items():
                ours = lambda q: index.query(query_vectors=q, top_k=TOP_K, filters=filters, **extra)  # noqa: E731
                ours_time, plain_time = per_query_in_turn([ours, plain], queries, 3)
                found = [i for q in range(len(queries)) for i in ids_of(ours(queries[q:q + 1]))]
                assert found and all(matching[i] for i in found), (state, name)
                print(f"{state:<26}{name:<24}{ours_time * 1e3:>12.3f}{plain_time * 1e3:>10.3f}"
                      f"{ours_time / plain_time:>8.2f}")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--only", nargs="*", default=["filter", "lists", "biglist", "narrow"])
    args = parser.parse_args()
    sys.path.insert(0, str(args.build / "src" / "python"))
    import ombrixdb_core as core
    if "biglist" in args.only:
        big_list_bench(core, args.threads)
    if "narrow" in args.only:
        narrow_bench(core, args.threads)
    if not {"filter", "lists"} & set(args.only):
        return
    import faiss
    if "filter" in args.only:
        filter_bench(core, faiss, args.threads)
    if "lists" in args.only:
        lists_bench(core, faiss, args.threads)


if __name__ == "__main__":
    main()
