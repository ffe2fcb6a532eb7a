"""Two processes on one id of a PostgreSQL or Redis index at once: a writer stopped just before it
writes its records while another process stores the same ids again (with or without contents) or
removes one, stores one of its new ids too (a cached reader then lists the id once), or trains the
index (IVF-Flat retraining, a first IVF-PQ training). Afterwards every id is whole in the version
that landed last. The stopped writer is index_tool, started with subprocess and held at its
"writing" step until the test lets it go, so that each race happens every time."""

import json
import subprocess
import time
import uuid

import numpy as np
import pytest

from ombrix_testing import core_module, tool
from test_shared_training import BASE, DIM, LISTS, Served, Shared, child_env

core = core_module()
KINDS = ["postgres", "redis"]


def version_of(ids, vectors, version, contents=True):
    """Items of `version`: the version in the vector's last column, the metadata and the contents."""
    vectors = np.array(vectors, dtype=np.float32)
    vectors[:, -1] = version
    return [{"id": i, "vector": v, "metadata": {"v": version}, **({"contents": f"{i}:{version}".encode()} if contents
                                                                      else {})}
            for i, v in zip(ids, vectors)]


def as_tool_items(items):
    return [{"id": item["id"], "vector": [float(x) for x in item["vector"]], "metadata": json.dumps(item["metadata"]),
             **({"contents": item["contents"].decode()} if "contents" in item else {})} for item in items]


class Stopped:
    """index_tool running `op` on the shared index, held at `at` (or at each step of a list of them
    in turn, see go_on) until release(); `request` overrides fields of its request (its connection)."""

    def __init__(self, shared, tmp_path, op, at, **request):
        self.go = tmp_path / f"go_{uuid.uuid4().hex[:8]}"
        self.process = subprocess.Popen([str(tool("index_tool"))], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=child_env())
        self.process.stdin.write(json.dumps({**shared.tool_request([{**op, "at": at, "then": "pause",
                                                                    "until": str(self.go)}]), **request}))
        self.process.stdin.close()
        self.reach(at[0] if isinstance(at, list) else at)

    def reach(self, step):
        for line in self.process.stderr:
            if line.strip() == f"reached {step}":
                return
        self.process.wait()
        pytest.fail(f"index_tool ended (status {self.process.returncode}) before reaching {step}")

    def go_on(self, step):
        """Lets it go on from its stop to the next one, `step`."""
        self.go.touch()
        self.reach(step)

    def release(self):
        self.go.touch()
        errors = self.process.stderr.read()
        assert self.process.wait(timeout=300) == 0, errors


def stopped_writer(shared, tmp_path, items, at="writing"):
    return Stopped(shared, tmp_path, {"upsert": as_tool_items(items)}, at)


def torn(index, items, exact_vectors=True):
    """The items read back that are not whole in the version given (vector, metadata, contents)."""
    expected = {item["id"]: item for item in items}
    read = {item["id"]: item for item in index.get(list(expected), include=["vector", "metadata", "contents"])}
    faults = []
    for i, item in expected.items():
        got = read.get(i)
        if got is None:
            faults.append(f"{i}: missing")
            continue
        version = item["metadata"]["v"]
        vector_ok = not exact_vectors or np.allclose(got["vector"], item["vector"])
        if not vector_ok or got["metadata"].get("v") != version or got["contents"] != item.get("contents", b""):
            faults.append(f"{i}: metadata {got['metadata']}, contents {got['contents']!r}, vector "
                          f"{'as written' if vector_ok else 'another'} instead of version {version}")
    return faults


def stored_items(shared, count, version=1):
    rng = np.random.default_rng(7)
    items = version_of([f"s{i}" for i in range(count)], rng.normal(scale=10.0, size=(count, DIM)), version)
    for start in range(0, count, 2000):
        shared.index.upsert(items[start:start + 2000])
    return items


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("batch, other", [(1, "contents"), (3000, "contents"), (3000, "no contents"),
                                          (1, "delete")])
def test_writer_of_stored_ids_beside_another_writer_or_a_remover(kind, batch, other, tmp_path):
    shared = Shared(kind)
    first = stored_items(shared, 3000)
    mine = version_of([item["id"] for item in first[:batch]], [item["vector"] for item in first[:batch]], 2)
    writer = stopped_writer(shared, tmp_path, mine)
    # Meanwhile another process stores the writer's first id again, or removes it.
    if other == "delete":
        shared.index.delete(["s0"])
    else:
        shared.index.upsert(version_of(["s0"], [first[0]["vector"]], 3, contents=other == "contents"))
    writer.release()
    # The stopped writer's version landed last: every one of its ids is whole in it.
    assert torn(shared.fresh(), mine) == []


@pytest.mark.parametrize("kind", KINDS)
def test_cached_reader_lists_an_id_two_writers_store_once(kind, tmp_path):
    shared = Shared(kind, base=10_000, trained=True)
    reader = Served(shared, cached=True)
    try:
        # The two versions of "x" lie in two clusters, the batch in the first one only: the reader
        # caches the second one with the other writer's version.
        rng = np.random.default_rng(3)
        near = shared.base[0] + rng.normal(scale=0.01, size=(100, DIM))
        batch = version_of(["x"] + [f"n{i}" for i in range(99)], near, 2)
        writer = stopped_writer(shared, tmp_path, batch)
        other = version_of(["x"], [-shared.base[0]], 3)
        shared.index.upsert(other)
        # Near the other version, near the last one, and as far from both (10,000 of 10,100 items listed).
        queries = [[float(v) for v in other[0]["vector"]], [float(v) for v in batch[0]["vector"]], [0.0] * DIM]
        assert "x" in reader(op="query", vectors=queries[:1], top_k=5, n_probes=LISTS)["result"][0]
        writer.release()
        # The stopped writer's version landed last: the other one is served no more, and "x" is
        # listed once, whether its clusters are fetched again or served from the cache.
        for _ in range(2):
            near_other, near_last, middle = reader(op="query", vectors=queries, top_k=10_000, n_probes=LISTS)["result"]
            assert "x" not in near_other[:20] and near_last[0] == "x" and middle.count("x") == 1
    finally:
        reader.close()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("config, trained", [(None, True), (core.IndexIVFPQ(pq_dim=4, pq_bits=4), False)],
                         ids=["ivfflat-retraining", "ivfpq-first-training"])
def test_upsert_of_stored_ids_just_before_a_training(kind, config, trained, tmp_path):
    shared = Shared(kind, config=config, base=11_000)
    first = stored_items(shared, 1000)
    if trained:
        shared.index.train(n_lists=LISTS, max_iters=10)
    again = version_of([item["id"] for item in first], [item["vector"] for item in first], 2)
    # Counted before the training reads the index, written after it read every record.
    writer = stopped_writer(shared, tmp_path, again)
    trainer = Stopped(shared, tmp_path, {"train": LISTS, "max_iters": 10}, "trained")
    writer.release()
    trainer.release()
    assert torn(shared.fresh(), again, exact_vectors=config is None) == []


def relayout_beside_a_writer(shared, tmp_path, again, before_relayout):
    """A training whose layout is half rewritten when a writer of `again`, which counted them before
    the training read the index, writes their records; `before_relayout` runs while the trainer
    waits between its read and the re-layout. It last found no re-layout just before the training
    began its own (a writer held up past the re-layout's grace): its writes, planned in the old
    layout, are refused once the re-layout began, and it is killed while it waits for the layout."""
    writer = stopped_writer(shared, tmp_path, again, at="checked")
    trainer = Stopped(shared, tmp_path, {"train": LISTS, "max_iters": 10}, ["trained", "batch written"])
    before_relayout()
    trainer.go_on("batch written")
    writer.go.touch()
    time.sleep(3)  # its writes refused, it waits for the layout
    writer.process.kill()
    writer.process.wait()
    trainer.release()


def test_a_retraining_rewrites_records_it_read_again_only_in_the_version_read(tmp_path):
    # Items stored during training make it read their cluster again, where the writer's ids lie
    # (after the 10,000 records of the first batch); an item removed elsewhere is left out.
    shared = Shared("postgres", base=BASE, trained=True)
    near = shared.base[0] + np.random.default_rng(4).normal(scale=0.01, size=(50, DIM))
    first = version_of([f"s{i}" for i in range(50)], near, 1)
    shared.index.upsert(first)
    again = version_of([item["id"] for item in first], near, 2)

    def stored_and_removed_meanwhile():
        shared.index.upsert(version_of(["late"], near[:1], 1))
        shared.index.delete([str(int(np.argmax(np.linalg.norm(shared.base - shared.base[0], axis=1))))])

    relayout_beside_a_writer(shared, tmp_path, again, stored_and_removed_meanwhile)
    assert torn(shared.fresh(), first) == []  # nothing of the killed writer's landed


def test_readers_after_a_relayout_never_read_a_record_in_another_layouts_form(tmp_path):
    # IVF-PQ: its ids are stored first, so that the training reads them first and rewrites them in
    # its first batch; the writer, killed, leaves none of its records in the old layout over them.
    shared = Shared("postgres", config=core.IndexIVFPQ(pq_dim=4, pq_bits=4))
    first = stored_items(shared, 50)
    shared.store_base(BASE)
    again = version_of([item["id"] for item in first], [item["vector"] for item in first], 2)
    relayout_beside_a_writer(shared, tmp_path, again, lambda: None)
    index = shared.fresh()
    assert index.is_trained()
    # Each item whole in its earlier version or the writer's; queries pass over what is not of
    # their layout instead of reading it in theirs.
    read = index.get([item["id"] for item in again], include=["metadata", "contents"])
    versions = [(item["metadata"]["v"], int(item["contents"].split(b":")[1])) for item in read]
    assert len(read) == len(again) and set(versions) <= {(1, 1), (2, 2)}, versions
    vectors = np.array([item["vector"] for item in again], dtype=np.float32)
    found = index.query(query_vectors=vectors, top_k=5, n_probes=LISTS, include=["metadata"])
    assert all(hit["id"] == "" or isinstance(hit["metadata"], dict) for row in found for hit in row)
