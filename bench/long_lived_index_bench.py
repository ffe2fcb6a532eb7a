#!/usr/bin/env python3
"""Trained IVF-Flat, IVF-PQ and (--types ivf) IVF indexes whose items keep changing, as an application uses them, on
memory, PostgreSQL and Redis (build/services.env for the servers), one query per call, top 10, one
thread, each ratio measured side by side in one run with the load average beside it. Each target is
printed with PASS or FAIL, and all of them again at the end.

  moved   twin indexes of --moved-rows (12,000) x 128 clustered vectors trained into 16 lists
          (max_cache_size 1024 MB, 8 probes), queried in turn; one twin has 30 of its ids upserted
          again with vectors that lie elsewhere (beside another item, in another list for about 15
          of every 16), then 1% of its ids, then 30 ids deleted and upserted again elsewhere. After
          each change one pass of the queries reads again what changed; the next pass is timed.
          Target: warm query of the changed twin within 1.5x of the untouched one.
  long    a long-lived index: --long-rows (30,000) x --dim (128) trained into 64 lists, then --rounds
          (50) rounds of --changes (1 1 0.5) percent new ids, ids upserted again elsewhere and ids
          deleted, and --round-queries queries with and without a `$in` filter on the items' metadata
          (8 probes, max_cache_size 1024 MB), stopping with --before-reclaim at the last round before
          the index would reclaim its dead entries; then --twins (1) twins of the same live items,
          each freshly trained into 64 lists (medians over them). Targets: warm query (with and
          without the filter) within 1.3x of the twin's,
          recall@10 against exact search at least the twin's, stored entries within 1.5x of the
          twin's (PostgreSQL: rows of the index table; Redis: hash fields of the index's database;
          memory: the entries get_num_vectors() counts).
  writer  PostgreSQL and Redis: a cached reader (--writer-rows (20,000) x 128, 32 lists, 8 probes)
          beside a writer in another process making 5 calls a second of 10 items: the same vectors
          again, deletes, then vectors moved elsewhere (last, since on some builds they leave the
          cache off for good). The reader makes --reader-rate (4) queries a second throughout, as
          requests come to a service, so that each query follows a write; its median is taken
          over --phase-seconds (6) quiet, beside the writer, and from 3 s after the writer stopped.
          It reaches its server through a loopback proxy that counts the bytes it receives. Targets:
          median beside the writer at most 3x the quiet median and bytes per query at most 50x the
          quiet bytes; median from 3 s after within 1.5x the quiet median.
  killed  PostgreSQL and Redis: the same cached reader (--writer-rows x 128, 32 lists, 8 probes),
          reaching its server through a loopback proxy that counts the bytes it receives, beside a
          writer in another process killed with SIGKILL during an upsert of 6,000 moved items (once
          it stored some of their records and not all: tried after 0.4, 0.2, 0.1, 0.05, 0.8 s). The
          reader's median and bytes per query (--phase-seconds each, 4 queries a second): quiet,
          right after the kill, 10 s after it, once the write's 15 s lease has run out, and
          after a further write of 10 moved items. Targets: once the lease has run out, median
          within 3x the quiet median and bytes within 3x the quiet bytes.
  bytes   PostgreSQL and Redis: bytes the client receives per warm query of a quiet index at
          1,024 lists against 16 lists (--bytes-rows (20,000) x 128, 8 probes, IVF-PQ with 8-bit
          codebooks), counted by a loopback TCP proxy in another process through which the client
          reaches the server. Target: at most 2x; and at most 2x too with the `$in` filter on the
          items' metadata against without it, at 16 lists. The proxy counts the round trips too (a
          request of the client, then the server's answer). Target: 1 per warm query at either
          number of lists, with the filter at 16 lists, and on the same items untrained
          (exhaustive search) with and without the filter.

    source build/services.env
    python3 bench/long_lived_index_bench.py [--build build] [--backends memory postgres redis]
        [--types flat ivf pq] [--only moved long writer killed bytes] [--moved-rows 12000] [--queries 100]
        [--dim 128] [--data clustered|embedding] [--long-rows 30000] [--rounds 50] [--round-queries 5]
        [--changes 1 1 0.5] [--before-reclaim] [--twins 1] [--writer-rows 20000]
        [--phase-seconds 6] [--reader-rate 4] [--bytes-rows 20000] [--bytes-queries 20]
  The whole run takes about 20 minutes on a loaded 8-core machine, half of it on PostgreSQL; one
  process per backend (--backends postgres, ...) shortens it. A quick run (training needs 10,000
  items or more):
    python3 bench/long_lived_index_bench.py --moved-rows 10000 --queries 40 --long-rows 10000 \
        --rounds 8 --writer-rows 10000 --phase-seconds 3 --bytes-rows 10000
  A long-lived index of embedding-like vectors at its last round before a reclaim:
    python3 bench/long_lived_index_bench.py --only long --types flat ivf pq --dim 384 --data embedding \
        --long-rows 12000 --rounds 40 --changes 1 2 1 --before-reclaim --twins 3 --queries 300
"""

import argparse
import asyncio
import json
import os
import pathlib
import re
import select
import statistics
import subprocess
import sys
import time

BENCH = pathlib.Path(__file__).resolve().parent
ROOT = BENCH.parent
DIM, TOP_K, PROBES, CACHE_MB = 128, 10, 8, 1024
DATA = "clustered"
PQ_DIM, PQ_BITS = 16, 8
GROUPS, WANTED_GROUPS = 8, [0, 1]
CALLS_PER_SECOND, WRITE_BATCH = 5, 10
results = []


def target(label, value, limit, at_least=False):
    """Records and prints one target: `value` at most `limit` (at least, when at_least)."""
    passed = value >= limit if at_least else value <= limit
    results.append((label, value, limit, at_least, passed))
    sign = ">=" if at_least else "<="
    print(f"    {label}: {value:.3f} (target {sign} {limit:g}) {'PASS' if passed else 'FAIL'}", flush=True)


def index_config(core, kind):
    if kind == "pq":
        return core.IndexIVFPQ(DIM, pq_dim=PQ_DIM, pq_bits=PQ_BITS)
    return core.IndexIVFFlat(DIM) if kind == "flat" else core.IndexIVF(DIM)


def type_name(kind):
    return {"flat": "IVF-Flat", "ivf": "IVF", "pq": f"IVF-PQ ({PQ_DIM} x {PQ_BITS} bits)"}[kind]


def clustered(rows, seed):
    """`rows` vectors of DIM: around 1,000 centres with a tight spread, or with --data embedding
    around 2,000 Gaussian centres with a wide one (like most real embeddings, they do not settle
    in a few k-means passes)."""
    import numpy as np
    rng = np.random.default_rng(seed)
    if DATA == "embedding":
        centres = np.random.default_rng(11).normal(0, 1, size=(2000, DIM))
        return (centres[rng.integers(2000, size=rows)] + rng.normal(0, 0.6, size=(rows, DIM))).astype(np.float32)
    centres = rng.uniform(-1, 1, size=(1000, DIM))
    return (centres[rng.integers(1000, size=rows)] + rng.normal(scale=0.1, size=(rows, DIM))).astype(np.float32)


def probe(index, query):
    return index.query_numpy(query, top_k=TOP_K, n_probes=PROBES)


def probe_filtered(index, query):
    return index.query(query_vectors=query, top_k=TOP_K, n_probes=PROBES,
                       filters={"group": {"$in": WANTED_GROUPS}}, include=[])


def in_turn(indexes, queries, ask=probe):
    """Median seconds per query of each index, one query per call, the indexes taking turns."""
    spent = [[] for _ in indexes]
    for query in queries:
        for index, times in zip(indexes, spent):
            start = time.perf_counter()
            ask(index, query)
            times.append(time.perf_counter() - start)
    return [statistics.median(times) for times in spent]


def elsewhere(rng, vectors, count):
    """`count` vectors beside randomly picked rows of `vectors` (noise of the data's own spread)."""
    picked = vectors[rng.integers(len(vectors), size=count)]
    return (picked + rng.normal(scale=0.1, size=picked.shape)).astype(vectors.dtype)


def trained(client, name, kind, ids, vectors, lists, metadata=None):
    index = client.create_index(name, KEY, index_config(core, kind), max_cache_size=CACHE_MB)
    if metadata is None:
        upsert(index, ids, vectors)
    else:
        for begin in range(0, len(ids), 10_000):
            index.upsert(items(ids[begin:begin + 10_000], vectors[begin:begin + 10_000], metadata[begin:begin + 10_000]))
    index.train(n_lists=lists)
    return index


def items(ids, vectors, groups):
    return [{"id": i, "vector": v, "metadata": {"group": int(g)}} for i, v, g in zip(ids, vectors, groups)]


# --- moved: warm queries after items moved to other lists ---

def moved_bench(backend_kind, kind, rows, query_count):
    import numpy as np
    backend = Backend(core, backend_kind, 1)
    client = backend.client()
    data = clustered(rows + query_count, seed=11)
    vectors, queries = data[:rows], data[rows:]
    ids = [str(i) for i in range(rows)]
    twins = [trained(client, f"{name}_{backend.suffix}", kind, ids, vectors, 16) for name in ("changed", "untouched")]
    changed = twins[0]
    rng = np.random.default_rng(12)
    order = rng.permutation(rows)
    few, many, gone = order[:30], order[30:30 + rows // 100], order[30 + rows // 100:60 + rows // 100]

    def move(picked):
        changed.upsert([ids[i] for i in picked], elsewhere(rng, vectors, len(picked)))

    def delete_then_move(picked):
        changed.delete([ids[i] for i in picked])
        move(picked)

    steps = [("warm", None), ("30 ids moved", lambda: move(few)), (f"{len(many)} ids (1%) moved", lambda: move(many)),
             ("30 deleted, upserted moved", lambda: delete_then_move(gone))]
    print(f"\n[moved] {backend_kind} {type_name(kind)}: {rows:,} x {DIM}, 16 lists, {PROBES} probes, "
          f"max_cache_size {CACHE_MB}, {query_count} queries per pass ({load()})", flush=True)
    print(f"  {'after':<30}{'changed ms':>12}{'untouched ms':>14}{'ratio':>8}  load")
    try:
        for name, step in steps:
            if step:
                step()
            in_turn(twins, queries)  # reads the changed clusters again
            ours, twin = in_turn(twins, queries)
            print(f"  {name:<30}{ours * 1e3:>12.3f}{twin * 1e3:>14.3f}{ours / twin:>8.2f}  {os.getloadavg()[0]:.1f}",
                  flush=True)
            if step:
                target(f"moved {backend_kind} {kind} warm query after {name} / twin", ours / twin, 1.5)
    finally:
        for index in twins:
            index.delete_index()


# --- long: a long-lived index against a freshly trained twin of its live items ---

def exact_top(vectors, ids, queries):
    import numpy as np
    squared = (queries ** 2).sum(1)[:, None] - 2 * queries @ vectors.T + (vectors ** 2).sum(1)[None, :]
    nearest = np.argsort(squared, axis=1)[:, :TOP_K]
    return [set(ids[j] for j in row) for row in nearest]


def recall(index, queries, truth):
    found = [set(int(i) for i in probe(index, query) if i >= 0) for query in queries]
    return sum(len(f & t) for f, t in zip(found, truth)) / (TOP_K * len(queries))


def stored(backend, index):
    """Entries the index store holds: rows or hash fields, on memory the entries the index counts."""
    counted = backend.entries()
    return index.get_num_vectors() if counted is None else counted


def reclaims(entries, dead):
    """Whether a trained index of `entries` token entries, `dead` of them dead, reclaims them (at
    the end of the write that finds it so)."""
    return dead != 0 and 2 * dead >= entries - dead


def long_bench(backend_kind, kind, rows, rounds, round_queries, query_count, changes, before_reclaim, twins):
    import numpy as np
    new_per_round, moved_per_round, deleted_per_round = (int(rows * share / 100) for share in changes)
    pool_size = rows + rounds * new_per_round
    data = clustered(pool_size + query_count, seed=21)
    pool, queries = data[:pool_size], data[pool_size:]
    rng = np.random.default_rng(22)
    groups = rng.integers(GROUPS, size=pool_size)
    live = {i: pool[i] for i in range(rows)}  # id -> vector
    group_of = {i: int(groups[i]) for i in range(pool_size)}

    aged_backend, twin_backend = Backend(core, backend_kind, 4), Backend(core, backend_kind, 5)
    aged = trained(aged_backend.client(), f"aged_{aged_backend.suffix}", kind, [str(i) for i in range(rows)],
                   pool[:rows], 64, groups[:rows])
    print(f"\n[long] {backend_kind} {type_name(kind)}: {rows:,} x {DIM}, 64 lists, {PROBES} probes, {rounds} rounds "
          f"of {new_per_round} new, {moved_per_round} moved, {deleted_per_round} deleted, {round_queries} queries "
          f"with and {round_queries} without a $in filter ({load()})", flush=True)
    print(f"  {'round':>5}{'live':>8}{'query ms':>10}{'filtered ms':>13}{'stored':>10}  load")
    twin = None
    entries, dead = rows, 0  # as the index counts them
    try:
        fresh = rows
        for number in range(1, rounds + 1):
            counts, reclaimed = [entries, dead], False
            for added, died in ((new_per_round + moved_per_round, moved_per_round), (0, deleted_per_round)):
                counts = [counts[0] + added, counts[1] + died]
                if reclaims(*counts):
                    counts, reclaimed = [counts[0] - counts[1], 0], True
            if before_reclaim and reclaimed:
                rounds = number - 1
                print(f"  round {number} would reclaim the dead entries: compared at round {rounds}")
                break
            entries, dead = counts
            new_ids = list(range(fresh, fresh + new_per_round))
            fresh += new_per_round
            aged.upsert(items([str(i) for i in new_ids], pool[new_ids], [group_of[i] for i in new_ids]))
            live.update((i, pool[i]) for i in new_ids)
            live_ids = np.array(list(live))
            picked = rng.choice(live_ids, size=moved_per_round + deleted_per_round, replace=False)
            moving, deleting = picked[:moved_per_round], picked[moved_per_round:]
            moved_vectors = elsewhere(rng, pool[:fresh], len(moving))
            aged.upsert(items([str(i) for i in moving], moved_vectors, [group_of[i] for i in moving]))
            live.update(zip(moving.tolist(), moved_vectors))
            aged.delete([str(i) for i in deleting])
            for i in deleting.tolist():
                del live[i]
            asked = queries[rng.choice(len(queries), size=round_queries, replace=False)]
            plain, = in_turn([aged], asked)
            filtered, = in_turn([aged], asked, probe_filtered)
            if number in (1, rounds) or number % 10 == 0 or before_reclaim:
                print(f"  {number:>5}{len(live):>8,}{plain * 1e3:>10.3f}{filtered * 1e3:>13.3f}"
                      f"{stored(aged_backend, aged):>10,}  {os.getloadavg()[0]:.1f}", flush=True)

        live_ids = list(live)
        live_vectors = np.stack([live[i] for i in live_ids])
        truth = exact_top(live_vectors, live_ids, queries)
        # Each twin is trained on its own (k-means starts at random), queried in turn with the aged
        # index, and gone before the next: the figures are the medians over the twins (of the
        # times, and of the ratios of the times each twin took beside the aged index).
        timed = []  # per twin: [aged plain, twin plain, aged filtered, twin filtered, twin recall]
        for copy in range(twins):
            twin = trained(twin_backend.client(), f"twin{copy}_{twin_backend.suffix}", kind,
                           [str(i) for i in live_ids], live_vectors, 64, [group_of[i] for i in live_ids])
            both = [aged, twin]
            in_turn(both, queries), in_turn(both, queries, probe_filtered)  # warm
            timed.append(in_turn(both, queries) + in_turn(both, queries, probe_filtered) +
                         [recall(twin, queries, truth)])
            if copy == 0:
                entries = [stored(aged_backend, aged), stored(twin_backend, twin)]
                counts = [index.get_num_vectors() for index in both]
            if copy + 1 < twins:
                twin.delete_index()
                twin = None
        medians = [statistics.median(row[i] for row in timed) for i in range(5)]
        plain, filtered = medians[0:2], medians[2:4]
        recalls = [recall(aged, queries, truth), medians[4]]
        print(f"  at round {rounds} against {twins} twin(s) of the {len(live_ids):,} live items trained afresh "
              f"({load()}):")
        print(f"    warm query ms: aged {plain[0] * 1e3:.3f}, twin {plain[1] * 1e3:.3f}; with the filter: "
              f"aged {filtered[0] * 1e3:.3f}, twin {filtered[1] * 1e3:.3f}")
        print(f"    recall@{TOP_K}: aged {recalls[0]:.3f}, twin {recalls[1]:.3f}; stored entries: aged {entries[0]:,}, "
              f"twin {entries[1]:,}; get_num_vectors: aged {counts[0]:,}, twin {counts[1]:,}")
        label = f"long {backend_kind} {kind}"
        for name, aged_at, twin_at in (("warm query", 0, 1), ("warm filtered query", 2, 3)):
            ratio = statistics.median(row[aged_at] / row[twin_at] for row in timed)
            target(f"{label} {name} aged / twin", ratio, 1.3)
        target(f"{label} recall@{TOP_K} aged (twin {recalls[1]:.3f})", recalls[0], recalls[1], at_least=True)
        what = "counted entries" if aged_backend.entries() is None else "stored entries"
        target(f"{label} {what} aged / twin", entries[0] / entries[1], 1.5)
    finally:
        aged.delete_index()
        if twin is not None:
            twin.delete_index()


# --- writer: a cached reader beside a writer in another process ---

def writer_process(job):
    """One writer (in its own process): 5 calls a second of 10 items of the kind named, until its
    stdin closes; prints how many calls it made."""
    import numpy as np
    backend = Backend(core, job["backend"], job["database"])
    backend.suffix = job["suffix"]
    index = backend.client().load_index(job["name"], KEY)
    vectors = clustered(job["rows"] + job["queries"], seed=31)[:job["rows"]]
    rng = np.random.default_rng(job["seed"])
    order = iter(rng.permutation(job["rows"]))
    calls, due = 0, time.monotonic()
    print(json.dumps("ready"), flush=True)
    while True:
        ready, _, _ = select.select([sys.stdin], [], [], max(0.0, due - time.monotonic()))
        if ready and not sys.stdin.readline():
            break
        if ready:
            continue
        picked = [next(order) for _ in range(WRITE_BATCH)]
        ids = [str(i) for i in picked]
        if job["mode"] == "same vectors":
            index.upsert(ids, vectors[picked])
        elif job["mode"] == "moved":
            index.upsert(ids, elsewhere(rng, vectors, WRITE_BATCH))
        else:
            index.delete(ids)
        calls += 1
        due = max(due + 1 / CALLS_PER_SECOND, time.monotonic() - 1)
    print(json.dumps(calls), flush=True)


def paced(index, queries, seconds, rate):
    """Seconds of each query made at `rate` a second (as requests come to a service), cycling
    through `queries`, for `seconds`."""
    spent, due = [], time.monotonic()
    end = due + seconds
    while due < end:
        time.sleep(max(0.0, due - time.monotonic()))
        start = time.perf_counter()
        probe(index, queries[len(spent) % len(queries)])
        spent.append(time.perf_counter() - start)
        due = max(due + 1 / rate, time.monotonic())
    return spent


def counted_reader(backend_kind, backend, name, proxy):
    """A cached reader of index `name` reaching its server through `proxy`."""
    counted = Backend(core, backend_kind, 6)
    counted.suffix = backend.suffix
    counted.connection = through(backend_kind, counted.connection, proxy.port)
    counted.index_connection = through(backend_kind, counted.index_connection, proxy.port)
    return counted.client().load_index(name, KEY, max_cache_size=CACHE_MB)


def writer_bench(backend_kind, kind, rows, seconds, rate, build):
    data = clustered(rows + 50, seed=31)
    backend = Backend(core, backend_kind, 6)
    proxy = Proxy("127.0.0.1", server_port(backend_kind, connection_of(backend_kind)), build)
    name = f"reader_{backend.suffix}"
    trained(backend.client(), name, kind, [str(i) for i in range(rows)], data[:rows], 32)
    reader = counted_reader(backend_kind, backend, name, proxy)
    queries = data[rows:]

    def phase(phase_seconds):
        """Median seconds, bytes received and round trips per query."""
        before = proxy.counts()
        spent = paced(reader, queries, phase_seconds, rate)
        after = proxy.counts()
        return (statistics.median(spent), *((after[i] - before[i]) / len(spent) for i in range(2)))
    print(f"\n[writer] {backend_kind} {type_name(kind)}: reader of {rows:,} x {DIM}, 32 lists, {PROBES} probes, "
          f"max_cache_size {CACHE_MB}; a writer in another process, {CALLS_PER_SECOND} calls a second of "
          f"{WRITE_BATCH} items; the reader makes {rate:g} queries a second ({load()})", flush=True)
    try:
        for query in list(queries) * 2:  # warm
            probe(reader, query)
        quiet, quiet_bytes, quiet_trips = phase(seconds)
        print(f"  quiet: median {quiet * 1e3:.3f} ms, {quiet_bytes / 1024:.2f} KiB and {quiet_trips:.2f} round trips "
              f"per query")
        print(f"  {'writer':<14}{'beside ms':>11}{'x quiet':>9}{'KiB/query':>11}{'x quiet':>9}{'trips':>7}"
              f"{'3 s after ms':>14}{'x quiet':>9}{'calls/s':>9}  load")
        for seed, mode in enumerate(("same vectors", "deletes", "moved")):
            job = {"backend": backend_kind, "database": 6, "suffix": backend.suffix, "name": name, "rows": rows,
                    "queries": 50, "seed": 40 + seed, "mode": mode}
            env = dict(os.environ, PYTHONPATH=str(pathlib.Path(build) / "src" / "python"))
            writer = subprocess.Popen([sys.executable, __file__, "--build", build, "--dim", str(DIM), "--data", DATA, "--writer", json.dumps(job)],
                                      env=env, text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            json.loads(writer.stdout.readline())
            started = time.monotonic()
            beside, beside_bytes, beside_trips = phase(seconds)
            writer.stdin.close()
            calls = json.loads(writer.stdout.readline())
            calls_per_second = calls / (time.monotonic() - started)
            writer.wait()
            paced(reader, queries, 3, rate)
            after = phase(seconds)[0]
            print(f"  {mode:<14}{beside * 1e3:>11.3f}{beside / quiet:>9.2f}{beside_bytes / 1024:>11.2f}"
                  f"{beside_bytes / quiet_bytes:>9.1f}{beside_trips:>7.2f}{after * 1e3:>14.3f}{after / quiet:>9.2f}"
                  f"{calls_per_second:>9.1f}  {os.getloadavg()[0]:.1f}", flush=True)
            target(f"writer {backend_kind} {kind} {mode}: reader beside the writer / quiet", beside / quiet, 3)
            target(f"writer {backend_kind} {kind} {mode}: reader's bytes beside the writer / quiet",
                   beside_bytes / quiet_bytes, 50)
            target(f"writer {backend_kind} {kind} {mode}: reader 3 s after / quiet", after / quiet, 1.5)
    finally:
        reader.delete_index()
        proxy.close()


# --- killed: a cached reader after a writer killed mid-upsert ---

KILLED_BATCH = 6_000


def killed_writer_process(job):
    """Upserts KILLED_BATCH moved items in one call (in its own process), saying when it begins."""
    import numpy as np
    backend = Backend(core, job["backend"], job["database"])
    backend.suffix = job["suffix"]
    index = backend.client().load_index(job["name"], KEY)
    vectors = clustered(job["rows"] + 50, seed=31)[:job["rows"]]
    rng = np.random.default_rng(job["seed"])
    picked = rng.permutation(job["rows"])[:KILLED_BATCH]
    print(json.dumps("ready"), flush=True)
    index.upsert([{"id": str(i), "vector": v, "metadata": {"killed": job["seed"]}}
                  for i, v in zip(picked, elsewhere(rng, vectors, KILLED_BATCH))])


def killed_bench(backend_kind, kind, rows, seconds, build):
    import numpy as np
    data = clustered(rows + 50, seed=31)
    backend = Backend(core, backend_kind, 6)
    proxy = Proxy("127.0.0.1", server_port(backend_kind, connection_of(backend_kind)), build)
    name = f"killed_{backend.suffix}"
    trained(backend.client(), name, kind, [str(i) for i in range(rows)], data[:rows], 32)
    reader = counted_reader(backend_kind, backend, name, proxy)
    queries = data[rows:]
    print(f"\n[killed] {backend_kind} {type_name(kind)}: reader of {rows:,} x {DIM}, 32 lists, {PROBES} probes, "
          f"max_cache_size {CACHE_MB}; a writer in another process killed during an upsert of "
          f"{KILLED_BATCH:,} moved items ({load()})", flush=True)

    def phase():
        before = proxy.counts()[0]
        spent = paced(reader, queries, seconds, 4)
        return statistics.median(spent), (proxy.counts()[0] - before) / len(spent)
    try:
        for query in list(queries) * 2:  # warm
            probe(reader, query)
        quiet, quiet_bytes = phase()
        print(f"  {'phase':<28}{'median ms':>11}{'x quiet':>9}{'KiB/query':>11}{'x quiet':>9}  load")
        show = lambda label, median, received: print(
            f"  {label:<28}{median * 1e3:>11.3f}{median / quiet:>9.2f}{received / 1024:>11.2f}"
            f"{received / quiet_bytes:>9.1f}  {os.getloadavg()[0]:.1f}", flush=True)
        show("quiet", quiet, quiet_bytes)
        # Killed once it has stored some of its records and not all of them.
        plain = backend.client().load_index(name, KEY)
        for seed, delay in enumerate((0.4, 0.2, 0.1, 0.05, 0.8), start=61):
            job = {"backend": backend_kind, "database": 6, "suffix": backend.suffix, "name": name, "rows": rows,
                   "seed": seed}
            env = dict(os.environ, PYTHONPATH=str(pathlib.Path(build) / "src" / "python"))
            writer = subprocess.Popen([sys.executable, __file__, "--build", build, "--dim", str(DIM), "--data", DATA, "--killed", json.dumps(job)],
                                      env=env, text=True, stdout=subprocess.PIPE)
            json.loads(writer.stdout.readline())
            time.sleep(delay)
            writer.kill()
            writer.wait()
            killed_at = time.monotonic()
            found = plain.get([str(i) for i in range(rows)], include=["metadata"])
            stored = sum(1 for item in found if (item.get("metadata") or {}).get("killed") == seed)
            print(f"  writer killed {delay:g} s into its upsert: {stored:,} of {KILLED_BATCH:,} records stored")
            if 0 < stored < KILLED_BATCH:
                break
        show("right after the kill", *phase())
        time.sleep(max(0.0, killed_at + 10 - time.monotonic()))
        show("10 s after", *phase())
        time.sleep(max(0.0, killed_at + 16 - time.monotonic()))
        # What the write left is read once: the first query that probes a cluster after the lease
        # reads again the keys the write could still have changed until then.
        for query in queries:
            probe(reader, query)
        median, received = phase()
        show("its lease run out", median, received)
        target(f"killed {backend_kind} {kind}: reader after the lease / quiet median", median / quiet, 3)
        target(f"killed {backend_kind} {kind}: reader after the lease / quiet bytes", received / quiet_bytes, 3)
        moved = [str(i) for i in range(WRITE_BATCH)]
        backend.client().load_index(name, KEY).upsert(moved, elsewhere(np.random.default_rng(62), data[:rows],
                                                                       WRITE_BATCH))
        show("after a further write", *phase())
    finally:
        reader.delete_index()
        proxy.close()


# --- bytes: what a warm query receives, by the number of lists ---

def proxy_process(host, port):
    """A loopback TCP proxy to host:port (in its own process): prints its port, then for each stdin
    line [the bytes the server has sent to clients so far, the round trips so far], until stdin
    closes."""
    received = 0
    round_trips = 0

    async def pipe(reader, writer, counted, asked):
        """asked[0]: the client spoke since the server last did."""
        nonlocal received, round_trips
        try:
            while data := await reader.read(1 << 16):
                if counted:
                    received += len(data)
                    round_trips += asked[0]
                asked[0] = not counted
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def connect(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection(host, port)
        except OSError:
            client_writer.close()
            return
        asked = [False]
        await asyncio.gather(pipe(client_reader, server_writer, False, asked),
                             pipe(server_reader, client_writer, True, asked))

    async def serve():
        server = await asyncio.start_server(connect, "127.0.0.1", 0)
        print(json.dumps(server.sockets[0].getsockname()[1]), flush=True)
        loop = asyncio.get_running_loop()
        while await loop.run_in_executor(None, sys.stdin.readline):
            print(json.dumps([received, round_trips]), flush=True)
        os._exit(0)  # the connections still open end with the process

    asyncio.run(serve())


class Proxy:
    def __init__(self, host, port, build):
        self.process = subprocess.Popen([sys.executable, __file__, "--build", build, "--proxy", f"{host}:{port}"],
                                        text=True, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = json.loads(self.process.stdout.readline())

    def counts(self):
        """[bytes received, round trips] so far."""
        self.process.stdin.write("count\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def server_port(backend_kind, connection):
    pattern = r"port=(\d+)" if backend_kind == "postgres" else r"port:(\d+)"
    return int(re.search(pattern, connection).group(1))


def through(backend_kind, connection, port):
    """`connection` with its port replaced by `port`."""
    if backend_kind == "postgres":
        return re.sub(r"port=\d+", f"port={port}", connection)
    return re.sub(r"port:\d+", f"port:{port}", connection)


def warm_counts(proxy, index, queries, ask):
    """Bytes received and round trips per warm query of `ask`, and its median seconds."""
    for query in queries:  # warm, twice
        ask(index, query), ask(index, query)
    before = proxy.counts()
    times = in_turn([index], queries, ask)[0]
    after = proxy.counts()
    return (after[0] - before[0]) / len(queries), (after[1] - before[1]) / len(queries), times


def bytes_bench(backend_kind, kind, rows, query_count, build):
    data = clustered(rows + query_count, seed=51)
    vectors, queries = data[:rows], data[rows:]
    ids = [str(i) for i in range(rows)]
    groups = [i % GROUPS for i in range(rows)]
    proxy = Proxy("127.0.0.1", server_port(backend_kind, connection_of(backend_kind)), build)
    print(f"\n[bytes] {backend_kind} {type_name(kind)}: {rows:,} x {DIM}, {PROBES} probes, max_cache_size {CACHE_MB}, "
          f"bytes received and round trips per warm query through a loopback proxy, with the filter "
          f"{{'group': {{'$in': {WANTED_GROUPS}}}}} where named ({load()})", flush=True)
    per_query = {}
    trips = {}

    def measure(label, index, ask):
        received, trips[label], times = warm_counts(proxy, index, queries, ask)
        print(f"  {label:>26}: {received / 1024:10.1f} KiB and {trips[label]:.2f} round trips per query, "
              f"median {times * 1e3:.3f} ms ({load()})", flush=True)
        return received

    def connected():
        backend = Backend(core, backend_kind, 7)
        backend.connection = through(backend_kind, backend.connection, proxy.port)
        backend.index_connection = through(backend_kind, backend.index_connection, proxy.port)
        return backend

    try:
        for lists in (16, 1024):
            backend = connected()
            index = trained(backend.client(), f"bytes_{backend.suffix}", kind, ids, vectors, lists,
                            groups if lists == 16 else None)
            try:
                per_query[lists] = measure(f"{lists:,} lists", index, probe)
                if lists == 16:
                    per_query["filtered"] = measure(f"{lists:,} lists, filtered", index, probe_filtered)
            finally:
                index.delete_index()
        backend = connected()
        index = backend.client().create_index(f"bytes_{backend.suffix}", KEY, index_config(core, kind),
                                              max_cache_size=CACHE_MB)
        try:
            for begin in range(0, rows, 10_000):
                index.upsert(items(ids[begin:begin + 10_000], vectors[begin:begin + 10_000], groups[begin:begin + 10_000]))
            measure("untrained", index, probe)
            measure("untrained, filtered", index, probe_filtered)
        finally:
            index.delete_index()
        target(f"bytes {backend_kind} {kind} per warm query 1,024 lists / 16 lists", per_query[1024] / per_query[16], 2)
        # The summaries of the filter's fields come back only once they changed.
        target(f"bytes {backend_kind} {kind} per warm query filtered / unfiltered (16 lists)",
               per_query["filtered"] / per_query[16], 2)
        for label, count in trips.items():
            target(f"round trips {backend_kind} {kind} per warm query ({label})", count, 1)
    finally:
        proxy.close()


def main():
    global core, Backend, KEY, connection_of, load, upsert, DIM, DATA
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.environ.get("OMBRIX_BUILD_DIR", str(ROOT / "build")))
    parser.add_argument("--backends", nargs="+", default=["memory", "postgres", "redis"])
    parser.add_argument("--types", nargs="+", choices=["flat", "ivf", "pq"], default=["flat", "pq"])
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--data", choices=["clustered", "embedding"], default="clustered")
    parser.add_argument("--only", nargs="+", choices=["moved", "long", "writer", "killed", "bytes"],
                        default=["moved", "long", "writer", "killed", "bytes"])
    parser.add_argument("--moved-rows", type=int, default=12_000)
    parser.add_argument("--queries", type=int, default=100, help="queries per timed pass")
    parser.add_argument("--long-rows", type=int, default=30_000)
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--round-queries", type=int, default=5)
    parser.add_argument("--changes", type=float, nargs=3, default=[1, 1, 0.5], metavar=("NEW", "MOVED", "DELETED"),
                        help="percent of the items new, moved and deleted in each round of --only long")
    parser.add_argument("--twins", type=int, default=1,
                        help="--only long: twins trained afresh, each on its own; the medians over them are compared")
    parser.add_argument("--before-reclaim", action="store_true",
                        help="--only long compares at the last round before the index reclaims its dead entries")
    parser.add_argument("--writer-rows", type=int, default=20_000)
    parser.add_argument("--phase-seconds", type=float, default=6)
    parser.add_argument("--reader-rate", type=float, default=4, help="the reader's queries a second")
    parser.add_argument("--bytes-rows", type=int, default=20_000)
    parser.add_argument("--bytes-queries", type=int, default=20)
    parser.add_argument("--writer", help=argparse.SUPPRESS)
    parser.add_argument("--proxy", help=argparse.SUPPRESS)
    parser.add_argument("--killed", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.proxy:
        host, port = args.proxy.split(":")
        proxy_process(host, int(port))
        return
    sys.path[:0] = [str(pathlib.Path(args.build) / "src" / "python"), str(BENCH)]
    DIM, DATA = args.dim, args.data
    import ombrixdb_core as core
    from cache_after_changes_bench import KEY, Backend, connection_of, load, upsert
    if args.writer:
        writer_process(json.loads(args.writer))
        return
    if args.killed:
        killed_writer_process(json.loads(args.killed))
        return

    started = time.monotonic()
    print(f"long-lived index benchmark, top {TOP_K}, one thread per client ({load()})", flush=True)
    for backend_kind in args.backends:
        for kind in args.types:
            if "moved" in args.only:
                moved_bench(backend_kind, kind, args.moved_rows, args.queries)
            if "long" in args.only:
                long_bench(backend_kind, kind, args.long_rows, args.rounds, args.round_queries, args.queries,
                           args.changes, args.before_reclaim, args.twins)
            if backend_kind != "memory" and "writer" in args.only:
                writer_bench(backend_kind, kind, args.writer_rows, args.phase_seconds, args.reader_rate, args.build)
            if backend_kind != "memory" and "killed" in args.only:
                killed_bench(backend_kind, kind, args.writer_rows, args.phase_seconds, args.build)
            if backend_kind != "memory" and "bytes" in args.only:
                bytes_bench(backend_kind, kind, args.bytes_rows, args.bytes_queries, args.build)
    print(f"\nsummary after {(time.monotonic() - started) / 60:.1f} min ({load()}):")
    for label, value, limit, at_least, passed in results:
        print(f"  {'PASS' if passed else 'FAIL'}  {label}: {value:.3f} (target {'>=' if at_least else '<='} {limit:g})")


if __name__ == "__main__":
    main()
