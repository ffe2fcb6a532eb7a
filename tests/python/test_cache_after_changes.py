"""The cluster cache of a trained index after some of its items were stored again or deleted, by
the querying process or by another one (PostgreSQL and Redis): the next query reads the changed
clusters again, and from then on queries are answered from the cache again, never with a deleted
item or an earlier version. The clusters a query fetched are counted from the INFO lines of its
process's log, so each backend runs in a fresh interpreter of its own; other processes are started
with subprocess."""

import json
import os
import subprocess
import sys

import pytest

from ombrix_testing import BUILD_DIR, server_settings

COMMON = r"""
import json, os, re, subprocess, sys
import numpy as np
import ombrixdb_core as core

KEY = bytes(range(1, 33))
ROWS = np.random.default_rng(0).random((10_000, 8), dtype=np.float32)

def location(kind, suffix):
    if kind == "memory":
        return lambda role: core.DBConfig("memory")
    connection = os.environ["OMBRIX_TEST_POSTGRES" if kind == "postgres" else "OMBRIX_TEST_REDIS"]
    return lambda role: core.DBConfig(kind, f"py_{role}_{suffix}", connection)

def client_of(kind, suffix):
    at = location(kind, suffix)
    return core.Client("api-key", at("index"), at("config"), at("items"))

def change(index, op, ids, version):
    if op == "upsert":  # the same vectors, a new version of the metadata
        index.upsert([{"id": str(i), "vector": ROWS[i], "metadata": {"v": version}} for i in ids])
    elif op == "new":  # new ids beside the items
        index.upsert([{"id": f"new{i}", "vector": ROWS[i] + 0.001, "metadata": {"v": version}} for i in ids])
    elif op == "moved":  # the vectors of other items, most of them in other clusters
        index.upsert([{"id": str(i), "vector": ROWS[(i + 5000) % len(ROWS)], "metadata": {"v": version}}
                      for i in ids])
    else:
        index.delete([str(i) for i in ids])
"""

# Another process: loads the index without a cache and changes it.
OTHER = COMMON + r"""
kind, suffix, op, ids, version = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), int(sys.argv[5])
change(client_of(kind, suffix).load_index("changes", KEY), op, ids, version)
"""

# A querying process's trained, cached index of 10,000 items in 8 lists, logging INFO lines to the
# file its third argument names.
TRAINED = COMMON + r"""
kind, suffix, log_path = sys.argv[1:4]
core.Logger.instance().configure("info", True, log_path)
index = client_of(kind, suffix).create_index("changes", KEY, core.IndexIVFFlat(8), max_cache_size=16)
index.upsert([{"id": str(i), "vector": v, "metadata": {"v": 0}} for i, v in enumerate(ROWS)])
index.train(n_lists=8, max_iters=5)
"""

# The querying process: every query probes all 8 lists. Prints, per change, the clusters its second
# query fetched and what was wrong with the answers of both.
READER = TRAINED + r"""

def fetched():
    with open(log_path) as log:
        return sum(map(int, re.findall(r"Generating query tokens for (\d+) cache misses", log.read())))

def answers(ids):
    found = index.query(query_vectors=ROWS[ids], top_k=3, n_probes=8, include=["metadata"])
    return [[(hit["id"], hit["metadata"].get("v")) for hit in row] for row in found]

def faults(rows, op, ids, version):
    changed = {str(i) for i in ids}
    wrong = [hit for row in rows for hit in row if hit[0] in changed and (op == "delete" or hit[1] != version)]
    if op == "upsert":
        wrong += [row[0] for row, i in zip(rows, ids) if row[0] != (str(i), version)]
    return wrong[:3]

cases = [("here", "upsert"), ("here", "delete")]
if kind != "memory":
    cases += [("elsewhere", "upsert"), ("elsewhere", "delete")]
report = []
for number, (who, op) in enumerate(cases, start=1):
    ids = list(range(30 * number, 30 * number + 30))
    answers(ids)  # the cache holds every cluster
    if who == "here":
        change(index, op, ids, number)
    else:
        subprocess.run([sys.executable, "-c", sys.argv[4], kind, suffix, op, json.dumps(ids), str(number)],
                       check=True)
    first = answers(ids)
    before = fetched()
    second = answers(ids)
    report.append({"case": f"{op} {who}", "fetched_again": fetched() - before,
                   "faults": faults(first, op, ids, number) + faults(second, op, ids, number),
                   "same": first == second})
index.delete_index()
print(json.dumps(report))
"""


@pytest.mark.parametrize("kind", ["memory", "postgres", "redis"])
def test_changed_clusters_are_served_from_the_cache_again_without_what_was_removed_or_replaced(kind, tmp_path):
    suffix = "none" if kind == "memory" else server_settings(kind)[1]
    environment = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "src" / "python"))
    done = subprocess.run([sys.executable, "-c", READER, kind, suffix, str(tmp_path / "reader.log"), OTHER],
                          capture_output=True, text=True, env=environment, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    for case in json.loads(done.stdout.splitlines()[-1]):
        assert case["faults"] == [], case
        assert case["same"], case
        assert case["fetched_again"] == 0, case


# The querying process: as READER, with an uncached client beside it. Another process stores items
# again with their vectors, adds new ids, deletes items, and stores items again moved to other
# clusters; after each change the cached reader's next query must equal the uncached client's, and
# the log says what it read: whole clusters (cache misses), or only the new entries and dead keys
# of the clusters it holds.
TOP_UP_READER = TRAINED + r"""
plain = client_of(kind, suffix).load_index("changes", KEY, max_cache_size=0)

def read_so_far():
    with open(log_path) as log:
        text = log.read()
    read = re.findall(r"Reading (\d+) new entries and (\d+) dead keys", text)
    return (sum(map(int, re.findall(r"Generating query tokens for (\d+) cache misses", text))),
            sum(int(entries) for entries, _ in read), sum(int(keys) for _, keys in read))

def answers(of, ids):
    found = of.query(query_vectors=ROWS[ids], top_k=3, n_probes=8, include=["metadata"])
    return [[(hit["id"], hit["metadata"].get("v")) for hit in row] for row in found]

report = []
for number, op in enumerate(["upsert", "new", "upsert", "delete", "moved"], start=1):
    ids = list(range(30 * number, 30 * number + 30))
    answers(index, ids)  # the cache holds every cluster
    before = read_so_far()
    subprocess.run([sys.executable, "-c", sys.argv[4], kind, suffix, op, json.dumps(ids), str(number)],
                   check=True)
    cached = answers(index, ids)
    clusters, entries, dead_keys = (after - then for after, then in zip(read_so_far(), before))
    report.append({"case": op, "clusters": clusters, "entries": entries, "dead keys": dead_keys,
                   "uncached": answers(plain, ids) == cached})
index.delete_index()
print(json.dumps(report))
"""


@pytest.mark.parametrize("kind", ["postgres", "redis"])
def test_another_processs_new_entries_and_dead_keys_alone_are_read_into_the_clusters_a_reader_holds(kind, tmp_path):
    environment = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "src" / "python"))
    done = subprocess.run([sys.executable, "-c", TOP_UP_READER, kind, server_settings(kind)[1],
                           str(tmp_path / "reader.log"), OTHER],
                          capture_output=True, text=True, env=environment, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout.splitlines()[-1])
    for case in report:
        assert case["uncached"], case
    # No whole cluster: the 30 new entries of items stored again (in place or moved) and their 30
    # dead keys, the 30 new entries of new ids, the 30 dead keys of deleted items.
    assert [(case["clusters"], case["entries"], case["dead keys"]) for case in report] == \
        [(0, 30, 30), (0, 30, 0), (0, 30, 30), (0, 0, 30), (0, 30, 30)], report


# The querying process of every index type: 10,000 items in 8 lists, queries probing 3. Items are
# stored again moved to other clusters, deleted, and deleted then stored again moved, here and (on
# a server) by another process; after each change the second round of queries must be answered
# from the cache alone, and (on a server) equal an uncached client's answers.
MOVED_READER = COMMON + r"""
kind, suffix, log_path, index_type = sys.argv[1:5]
core.Logger.instance().configure("info", True, log_path)
config = {"ivf_flat": core.IndexIVFFlat(8), "ivf": core.IndexIVF(8),
          "ivf_pq": core.IndexIVFPQ(pq_dim=4, pq_bits=4)}[index_type]
rows = ROWS
index = client_of(kind, suffix).create_index("moves", KEY, config, max_cache_size=16)
index.upsert([{"id": str(i), "vector": v, "metadata": {"v": 0}} for i, v in enumerate(rows)])
index.train(n_lists=8, max_iters=5)
plain = None if kind == "memory" else client_of(kind, suffix).load_index("moves", KEY, max_cache_size=0)

def fetched():
    with open(log_path) as log:
        return sum(map(int, re.findall(r"Generating query tokens for (\d+) cache misses", log.read())))

def answers(of, queries):
    # One query at a time: a batch reads the clusters all its queries probe.
    found = [of.query(query_vectors=query, top_k=5, n_probes=3, include=["metadata"]) for query in queries]
    return [[(hit["id"], hit["metadata"].get("v")) for hit in row] for row in found]

def moved(ids, version):
    return [{"id": str(i), "vector": rows[(i + 5000) % len(rows)], "metadata": {"v": version}} for i in ids]

def act(who, op, ids, version):
    if who == "elsewhere":
        subprocess.run([sys.executable, "-c", sys.argv[5], kind, suffix, op, json.dumps(ids), str(version)],
                       check=True)
        return
    if op in ("delete", "delete moved"):
        index.delete([str(i) for i in ids])
    if op in ("moved", "delete moved"):
        index.upsert(moved(ids, version))

cases = [("here", op) for op in ("moved", "delete", "delete moved")]
if kind != "memory":
    cases += [("elsewhere", op) for op in ("moved", "delete", "delete moved")]
report = []
for number, (who, op) in enumerate(cases, start=1):
    ids = list(range(30 * number, 30 * number + 30))
    queries = np.concatenate([rows[ids], rows[[(i + 5000) % len(rows) for i in ids]]])
    answers(index, queries)
    act(who, op, ids, number)
    first = answers(index, queries)
    before = fetched()
    second = answers(index, queries)
    changed = {str(i) for i in ids}
    # (A trained IVF index answers `{}` as every hit's metadata: None.)
    stale = [hit for row in second for hit in row
             if hit[0] in changed and (op == "delete" or hit[1] not in (number, None))]
    twice = [row for row in second if len({hit[0] for hit in row}) != len(row)]
    report.append({"case": f"{op} {who}", "fetched_again": fetched() - before, "stale": stale[:3],
                   "twice": twice[:2], "same": first == second,
                   "uncached": None if plain is None else answers(plain, queries) == second})
index.delete_index()
print(json.dumps(report))
"""

MOVED_OTHER = COMMON + r"""
kind, suffix, op, ids, version = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4]), int(sys.argv[5])
index = client_of(kind, suffix).load_index("moves", KEY, max_cache_size=0)
rows = ROWS
if op in ("delete", "delete moved"):
    index.delete([str(i) for i in ids])
if op in ("moved", "delete moved"):
    index.upsert([{"id": str(i), "vector": rows[(i + 5000) % len(rows)], "metadata": {"v": version}} for i in ids])
"""


@pytest.mark.parametrize("index_type", ["ivf_flat", "ivf", "ivf_pq"])
@pytest.mark.parametrize("kind", ["memory", "postgres", "redis"])
def test_items_moved_or_deleted_here_or_elsewhere_leave_every_index_type_served_from_the_cache(
        kind, index_type, tmp_path):
    suffix = "none" if kind == "memory" else server_settings(kind)[1]
    environment = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "src" / "python"))
    done = subprocess.run([sys.executable, "-c", MOVED_READER, kind, suffix, str(tmp_path / "reader.log"),
                           index_type, MOVED_OTHER], capture_output=True, text=True, env=environment, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    for case in json.loads(done.stdout.splitlines()[-1]):
        assert case["stale"] == [] and case["twice"] == [], case
        assert case["same"], case
        assert case["uncached"] in (None, True), case
        assert case["fetched_again"] == 0, case
