"""Re-layouts (a training, the reclaim of dead entries inside an upsert) beside writers of the same
ids in other processes, on PostgreSQL and Redis. A re-layout whose server stalls part-way puts the
earlier layout back; an item a writer stored meanwhile must stay whole in one version (vector,
metadata and contents of the same write), and an acknowledged write must never be lost. The
writer and the re-layout are index_tool processes held at their steps, so that each race happens
every time.

And a writer that re-layouts keep meeting waits for each and carries on: it stores its items,
never reporting that nothing was stored."""

import threading
import time

import numpy as np
import pytest

from ombrix_testing import core_module
from shared_index_worker import version_fault
from test_shared_item_versions import Stopped, as_tool_items, torn, version_of
from test_shared_training import BASE, DIM, KINDS, LISTS, Shared
from test_silent_server import FreezingProxy
from test_training_stalls import TIMEOUT, assert_every_item_found, through

core = core_module()


def proxy_of(shared):
    settings = (dict(part.split(":", 1) for part in shared.connection.split(",")) if shared.kind == "redis"
                else dict(part.split("=", 1) for part in shared.connection.split()))
    return FreezingProxy(settings["host"], int(settings["port"]))


def relayout_op(shared, kind_of_relayout):
    """A training, or an upsert of half the items moved (version 3), which reclaims their dead entries."""
    if kind_of_relayout != "reclaim":
        return {"train": LISTS, "max_iters": 5}, []
    moved = version_of([str(i) for i in range(100, 100 + BASE // 2)], -shared.base[100:100 + BASE // 2], 3)
    return {"upsert": as_tool_items(moved)}, moved


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("kind_of_relayout", ["retraining", "first pq training", "reclaim"])
def test_relayout_put_back_after_a_stall_keeps_what_a_writer_stored_whole(kind, kind_of_relayout, tmp_path):
    # IVF-PQ codes of pq_dim == dimension are as wide as the vectors the earlier layout held.
    pq = kind_of_relayout == "first pq training"
    shared = Shared(kind, config=core.IndexIVFPQ(pq_dim=DIM, pq_bits=8) if pq else None, base=BASE, trained=not pq)
    ids = [str(i) for i in range(40)]
    shared.index.upsert(version_of(ids, shared.base[:40], 1))
    mine = version_of(ids, shared.base[:40], 2)
    # The writer has counted its items and read their records when the re-layout reads the index.
    writer = Stopped(shared, tmp_path, {"upsert": as_tool_items(mine)}, ["writing", "refused", "writing"])
    proxy = proxy_of(shared)
    op, moved = relayout_op(shared, kind_of_relayout)
    relayout = Stopped(shared, tmp_path, op, "batch written", connection=through(proxy, shared))
    # The writer's records go over those the re-layout rewrote (or is about to); the writes are
    # found met by the re-layout, and the writer waits for it to end.
    writer.go_on("refused")
    # The re-layout's server stalls as it writes its next batch: it times out and puts the earlier
    # layout back once the server answers again.
    stall = threading.Thread(target=proxy.stall, args=(3 * TIMEOUT[kind],))
    stall.start()
    while proxy.flowing.is_set():
        time.sleep(0.001)
    relayout.go.touch()
    stall.join()
    status = relayout.process.wait(timeout=300)
    failure = relayout.process.stderr.read()
    assert status == (0 if kind_of_relayout == "reclaim" else 1), failure
    # The writer runs again once the layout settled; before it writes, each of its items reads in
    # the version before it or in its own, whole.
    writer.go_on("writing")
    fresh = shared.fresh()
    faults = [fault for fault in map(version_fault, fresh.get(ids, include=["vector", "metadata", "contents"]))
              if fault]
    assert faults == [], f"{len(faults)} of {len(ids)} items torn, e.g. {faults[:3]}"
    assert torn(fresh, moved) == []  # the reclaiming upsert was acknowledged
    writer.release()
    assert torn(shared.fresh(), mine) == []
    # The items the re-layout rewrote hold their vectors again, not what it made of them.
    untouched = list(range(BASE // 2 + 100, BASE))
    read = shared.fresh().get([str(i) for i in untouched], include=["vector"])
    assert np.allclose([item["vector"] for item in read], shared.base[untouched])
    assert_every_item_found(shared, [str(i) for i in range(BASE)])
    proxy.close()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("reclaims", ["laid out", "put back"])
def test_writer_met_by_one_reclaim_after_another(kind, reclaims, tmp_path):
    shared = Shared(kind, base=BASE, trained=True)
    ids = [str(i) for i in range(40)]
    mine = version_of(ids, shared.base[:40], 2)
    meetings = 5
    writer = Stopped(shared, tmp_path, {"upsert": as_tool_items(mine)}, ["writing", "refused"] * meetings + ["writing"])
    for meeting in range(meetings):
        # Another process's upsert of half the items moved reclaims their dead entries; its
        # re-layout has begun when the writer writes, and ends with the new layout or puts the
        # earlier one back.
        moved = version_of([str(i) for i in range(100, 100 + BASE // 2)], shared.base[100:100 + BASE // 2] + meeting,
                           3 + meeting)
        op = {"upsert": as_tool_items(moved), **({"fail_at": "relaid"} if reclaims == "put back" else {})}
        reclaim = Stopped(shared, tmp_path, op, "relaying")
        writer.go_on("refused")
        writer.go.touch()  # on to wait for the re-layout
        reclaim.release()
        writer.reach("writing")
    # The writer carries on after each and stores its items.
    writer.release()
    assert torn(shared.fresh(), mine) == []


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("kind_of_relayout", ["retraining", "reclaim"])
@pytest.mark.parametrize("held_at", ["writing", "checked"])
def test_writer_killed_after_a_relayout_rewrote_its_items_hides_none(kind, kind_of_relayout, held_at, tmp_path):
    shared = Shared(kind, base=BASE, trained=True)
    ids = [str(i) for i in range(40)]
    shared.index.upsert(version_of(ids, shared.base[:40], 1))
    writer = Stopped(shared, tmp_path, {"upsert": as_tool_items(version_of(ids, shared.base[:40], 2))},
                     [held_at, "refused"])
    # The re-layout has rewritten every record, the writer's items' among them, and is about to
    # store its configuration when the writer writes its records over the versions it read.
    op, moved = relayout_op(shared, kind_of_relayout)
    relayout = Stopped(shared, tmp_path, op, "relaid")
    writer.go_on("refused")
    # Its writes found met by the re-layout, the writer dies before writing its items again.
    writer.process.kill()
    writer.process.wait()
    relayout.release()
    # Each item reads whole in one version and is found in the layout that stands.
    fresh = shared.fresh()
    faults = [fault for fault in map(version_fault, fresh.get(ids, include=["vector", "metadata", "contents"]))
              if fault]
    assert faults == []
    assert torn(fresh, moved) == []
    assert_every_item_found(shared, [str(i) for i in range(BASE)])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("kind_of_relayout", ["retraining", "reclaim", "reclaim put back"])
def test_writer_held_before_its_writes_stores_its_new_ids_in_the_layout_that_stands(kind, kind_of_relayout, tmp_path):
    shared = Shared(kind, base=BASE, trained=True)
    # Dead entries enough that the upsert of half the items moved reclaims them.
    shared.index.upsert(version_of([str(i) for i in range(40)], shared.base[:40], 1))
    new = version_of([f"new{i}" for i in range(40)], shared.base[:40] + 0.5, 1)
    # The writer has looked at the layout for the last time before its writes.
    writer = Stopped(shared, tmp_path, {"upsert": as_tool_items(new)}, ["checked", "refused", "writing"])
    put_back = kind_of_relayout == "reclaim put back"
    op, moved = relayout_op(shared, "reclaim" if put_back else kind_of_relayout)
    if put_back:
        # The earlier layout is put back, its items laid out anew under the generation it had.
        Stopped(shared, tmp_path, {**op, "fail_at": "relaid"}, "relaying").release()
    else:
        # The re-layout runs past its last scan for items added meanwhile, which finds none of the
        # writer's.
        relayout = Stopped(shared, tmp_path, op, "relaid")
    writer.go_on("refused")
    writer.go.touch()  # on to wait for the re-layout
    if not put_back:
        relayout.release()
    writer.reach("writing")
    writer.release()
    assert torn(shared.fresh(), new + moved) == []
    assert_every_item_found(shared, [str(i) for i in range(BASE)] + [item["id"] for item in new])


@pytest.mark.parametrize("kind", KINDS)
def test_writer_held_before_its_writes_beside_a_training_that_computes_stores_without_replanning(kind, tmp_path):
    shared = Shared(kind, base=BASE, trained=True)
    mine = version_of([str(i) for i in range(40)], shared.base[:40], 2)
    writer = Stopped(shared, tmp_path, {"upsert": as_tool_items(mine)}, ["checked", "refused"])
    # The training record moved since the writer looked (a lease taken), the layout did not.
    trainer = Stopped(shared, tmp_path, {"train": LISTS, "max_iters": 5}, "computing")
    writer.go.touch()
    told = writer.process.stderr.read()
    assert writer.process.wait(timeout=300) == 0, told
    assert "reached refused" not in told
    trainer.release()
    assert torn(shared.fresh(), mine) == []
    assert_every_item_found(shared, [str(i) for i in range(BASE)])
