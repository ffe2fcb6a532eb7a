"""IVF-PQ search through the Python API on memory stores: under cosine it ranks by the cosine of
the query and each candidate's reconstruction, so that its recall follows that of the same codes
on unit-length copies under Euclidean and does not fall as probes grow; and the memory a training
leaves in the memory store, against the same items upserted after a training."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from ombrix_testing import BUILD_DIR, core_module, memory_client

core = core_module()
KEY = bytes(range(1, 33))
DIM, PQ_DIM, LISTS, TOP_K = 32, 8, 32, 10


def embedding_like(rows, seed):
    """Points around shared Gaussian centres, with heavy-tailed norms."""
    centres = np.random.default_rng(11).normal(0, 1, size=(200, DIM))
    rng = np.random.default_rng(seed)
    points = centres[rng.integers(200, size=rows)] + rng.normal(0, 0.6, size=(rows, DIM))
    return (points * rng.lognormal(0, 0.5, size=(rows, 1))).astype(np.float32)


def unit(rows):
    return (rows / np.linalg.norm(rows, axis=1, keepdims=True)).astype(np.float32)


def trained_pq(data, metric):
    index = memory_client().create_index(f"pq_{metric}", KEY, core.IndexIVFPQ(DIM, pq_dim=PQ_DIM, pq_bits=8),
                                         metric=metric)
    index.upsert(np.arange(len(data), dtype=np.int64), data)
    index.train(n_lists=LISTS, max_iters=20)
    return index


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / TOP_K for f, t in zip(found, truth)]))


def test_cosine_recall_follows_euclidean_on_unit_vectors_and_grows_with_probes():
    # 1,000 queries: with 100, the recall of one training at one probe varies by 0.03 from the
    # queries drawn alone, as much as the two trainings' lists differ.
    data, queries = embedding_like(10_000, 1), embedding_like(1_000, 2)
    truth = np.argsort(-unit(queries) @ unit(data).T, axis=1)[:, :TOP_K]
    cosine, euclidean = trained_pq(data, "cosine"), trained_pq(unit(data), "euclidean")
    recalls = []
    for probes in (1, 4, 16, LISTS):
        found_cosine = cosine.query_numpy(queries, top_k=TOP_K, n_probes=probes, batch=True)
        found_unit = euclidean.query_numpy(unit(queries), top_k=TOP_K, n_probes=probes, batch=True)
        recalls.append(recall(found_cosine, truth))
        assert recalls[-1] >= recall(found_unit, truth) - 0.05, probes
    assert recalls[-1] >= 0.6
    assert all(later >= earlier - 0.01 for earlier, later in zip(recalls, recalls[1:])), recalls


HEAP_OF_ONE_INDEX = textwrap.dedent("""
    import ctypes, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    import ombrixdb_core as core

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd",
                    "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]

    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = MallInfo2
    def heap():
        libc.malloc_trim(0)
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

    data = np.random.default_rng(3).normal(size=(10_000, 256)).astype(np.float32)
    ids = np.arange(10_000, dtype=np.int64)
    memory = core.DBConfig("memory")
    index = core.Client("api-key", memory, memory, memory).create_index(
        "heap", bytes(range(1, 33)), core.IndexIVFPQ(256, pq_dim=8, pq_bits=4), max_cache_size=0)
    before = heap()
    if sys.argv[2] == "train":
        index.upsert(ids, data)
        index.train(n_lists=8, max_iters=5)
    else:
        index.upsert(ids, data)
        index.train(n_lists=8, max_iters=5)
        index.delete([str(i) for i in range(10_000)])
        index.upsert(ids, data)
    print(heap() - before)
""")


def test_a_training_keeps_no_more_memory_than_the_items_upserted_after_it():
    # Each side in its own process: a fresh heap. A trained record holds 8 codes where the
    # untrained one held a 256-dimensional vector.
    heap = {}
    for side in ("train", "upsert"):
        done = subprocess.run([sys.executable, "-c", HEAP_OF_ONE_INDEX, str(BUILD_DIR / "src" / "python"), side],
                              capture_output=True, text=True, check=True)
        heap[side] = int(done.stdout.split()[-1])
    assert heap["train"] < 2 * heap["upsert"], heap


@pytest.mark.parametrize("metric", ["cosine", "euclidean"])
def test_clusters_served_from_the_cache_rank_as_fetched_ones_through_growth_and_training(metric):
    # The first call ranks fetched clusters from their code rows; the next ones rank the cache's
    # form of them, many queries per call and one. Every answer must be the same, bit for bit, after
    # the training and after the clusters grow.
    data, queries = embedding_like(13_000, 3), embedding_like(40, 4)
    index = memory_client().create_index(f"pq_cached_{metric}", KEY, core.IndexIVFPQ(DIM, pq_dim=PQ_DIM, pq_bits=8),
                                         metric=metric, max_cache_size=64 << 20)
    index.upsert(np.arange(10_000, dtype=np.int64), data[:10_000])

    def answers():
        def ranked(rows):
            hits = index.query(query_vectors=rows, top_k=TOP_K, n_probes=4, include=["distance"])
            hits = hits if len(rows) > 1 else [hits]  # one query: one list of hits
            return [[(hit["id"], hit["distance"]) for hit in row] for row in hits]
        return [ranked(queries), ranked(queries), sum((ranked(queries[i:i + 1]) for i in range(len(queries))), [])]

    for step in ("trained", "grown"):
        if step == "trained":
            index.train(n_lists=16, max_iters=10)
        else:
            index.upsert(np.arange(10_000, 13_000, dtype=np.int64), data[10_000:])
        fetched, *served = answers()
        assert all(other == fetched for other in served), step
