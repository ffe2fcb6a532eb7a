"""A process of the shared-index tests: opens one stored index through the extension module and
plays one role on it.

    python shared_index_worker.py <role> <kind> <connection> <suffix> <index name> <run dir> <number>

Roles:
  serve    answers one JSON command per stdin line with one JSON line on stdout:
           {"op": "upsert", "ids", "vectors", "metadata"?, "contents"? (with metadata)},
           {"op": "query", "vectors", "top_k", "n_probes"},
           {"op": "train", "n_lists"}, {"op": "state"}; a failure answers {"error": text}.
  cached   serve with a cluster cache.
  writer   until <run dir>/stop exists, upserts batches of new ids "w<number>_<i>" (and now and then
           stores acknowledged ones again with new vectors), appending each acknowledged batch to
           <run dir>/writer<number>.jsonl as {"ids", "vectors", "at"}.
  reader   until stop, queries base items (ids "b<i>", never changed) with 2 probes and counts those
           not found first; with a cache. Writes {"queries", "misses", "errors",
           "messages"} to reader<number>.json.
  remover  until stop, removes base-like items "r<i>" (stored by the test), appending each removed
           batch to remover.jsonl once acknowledged.
  trainer  until stop, trains the index again (IVF-Flat) every second; writes {"trained", "errors"}.
  pacer    like writer, 100 new items every 100 ms and none stored again.
  restorer stores the items "s<i>" (first versions in <run dir>/stored.npy) again and again, in
           batches of 500, every pass as a new version (see versioned) from 1000 * (<number> + 1)
           on; writes nothing: the test kills it.
  checker  until stop, reads every item "s<i>" with get and list_ids and counts the reads that miss
           one, give one twice, list '' or an id twice, or give an item whose vector, metadata and
           contents are of different versions; writes {"reads", "faults", "examples"} to
           checker<number>.json.
  deleter  until stop, removes the items of <run dir>/removable.json one at a time, appending each
           removed id to deleter.jsonl once acknowledged.
  recreator
           until stop, creates the index <index name>_again, stores 50 items, finds each by a query
           of its vector and in list_ids (and no item of an earlier round), then deletes the index;
           writes {"rounds", "faults", "examples"} to recreator.json.
  churner  until stop, loads <index name>_again (as soon as it exists) and upserts batches of 20,000
           new items into it until the index is gone, then loads it again; writes {"loads",
           "batches", "gone"} to churner.json.
"""

import json
import os
import pathlib
import sys
import time

import numpy as np

import ombrixdb_core as core
from ombrix_testing import locations_of

KEY = bytes(range(1, 33))
DIM = 8


def open_index(kind, connection, suffix, name, cache_mib=0):
    location = locations_of(kind, connection, suffix)
    client = core.Client("api-key", location("index"), location("config"), location("items"))
    return client.load_index(name, KEY, max_cache_size=cache_mib)


def versioned(ids, first_vectors, version):
    """Version `version` of the items: the first vector with the version in its last column, the
    version in the metadata and in the contents."""
    vectors = np.array(first_vectors, dtype=np.float32)
    vectors[:, -1] = version
    return [{"id": i, "vector": v, "metadata": {"v": version}, "contents": f"{i}:{version}".encode()}
            for i, v in zip(ids, vectors)]


def version_fault(item):
    """What is wrong with an item read back in full, or None: its vector, metadata and contents
    must be of one version."""
    versions = {int(item["vector"][-1]), item["metadata"].get("v"), int(item["contents"].split(b":")[1])}
    return None if len(versions) == 1 else f"torn: {item['id']} {sorted(versions, key=str)}"


def read_fault(index, ids):
    """What a get and a list_ids of the stored items `ids` found wrong, or None."""
    items = index.get(ids, include=["vector", "metadata", "contents"])
    got = [item["id"] for item in items]
    if sorted(got) != sorted(ids):
        return f"get: {len(set(ids) - set(got))} missing, {len(got) - len(set(got))} twice"
    torn = [fault for fault in map(version_fault, items) if fault]
    if torn:
        return torn[0]
    listed = index.list_ids()
    if "" in listed or len(listed) != len(set(listed)) or not set(ids) <= set(listed):
        return f"list_ids: {len(set(ids) - set(listed))} missing, {len(listed) - len(set(listed))} twice, " \
               f"'' {listed.count('')} times"
    return None


def stopped(run_dir):
    return (run_dir / "stop").exists()


def append(path, record):
    with open(path, "a") as out:
        out.write(json.dumps(record) + "\n")


def serve(index):
    for line in sys.stdin:
        command = json.loads(line)
        try:
            op = command["op"]
            if op == "upsert":
                vectors = np.array(command["vectors"], dtype=np.float32)
                if "metadata" in command:
                    items = [{"id": i, "vector": v, "metadata": m}
                             for i, v, m in zip(command["ids"], vectors, command["metadata"])]
                    for item, contents in zip(items, command.get("contents", [])):
                        item["contents"] = contents.encode()
                    index.upsert(items)
                else:
                    index.upsert(command["ids"], vectors)
                answer = None
            elif op == "query":
                found = index.query(query_vectors=command["vectors"], top_k=command["top_k"],
                                    n_probes=command["n_probes"])
                answer = [[hit["id"] for hit in row] for row in found] if found and isinstance(found[0], list) \
                    else [[hit["id"] for hit in found]]
            elif op == "train":
                index.train(n_lists=command["n_lists"], max_iters=20)
                answer = None
            elif op == "state":
                answer = {"trained": index.is_trained(), "dimension": index.index_config()["dimension"]}
            else:
                raise ValueError(f"unknown op {op}")
            print(json.dumps({"result": answer}), flush=True)
        except Exception as error:  # answered, so that the test sees the failure's text
            print(json.dumps({"error": str(error)}), flush=True)


def writer(index, run_dir, number, batch=20, pause=0.0, again=0.2):
    rng = np.random.default_rng(number)
    written, count = [], 0
    while not stopped(run_dir):
        if written and rng.random() < again:
            ids = list(rng.choice(written, size=min(5, len(written)), replace=False))
        else:
            ids = [f"w{number}_{count + i}" for i in range(batch)]
            count += batch
        vectors = rng.normal(scale=10.0, size=(len(ids), DIM)).astype(np.float32)
        try:
            index.upsert(ids, vectors)
        except RuntimeError as error:
            append(run_dir / f"writer{number}.errors", {"error": str(error)})
            continue
        append(run_dir / f"writer{number}.jsonl", {"ids": ids, "vectors": vectors.tolist(), "at": time.time()})
        written.extend(i for i in ids if i not in written)
        time.sleep(pause)


def reader(index, run_dir, number, base):
    rng = np.random.default_rng(100 + number)
    queries = misses = errors = 0
    messages = []
    while not stopped(run_dir):
        picked = rng.choice(len(base), size=4, replace=False)
        try:
            found = index.query_numpy(base[picked], top_k=1, n_probes=2, batch=True)
        except RuntimeError as error:
            errors += 1
            messages = (messages + [str(error)])[:5]
            continue
        queries += len(picked)
        misses += int(sum(row[0] != p for row, p in zip(found, picked)))
    (run_dir / f"reader{number}.json").write_text(json.dumps({"queries": queries, "misses": misses, "errors": errors,
                                                               "messages": messages}))


def remover(index, run_dir, removable):
    position = 0
    while not stopped(run_dir) and position < len(removable):
        ids = removable[position:position + 5]
        index.delete(ids)
        append(run_dir / "remover.jsonl", {"ids": ids})
        position += 5
        time.sleep(0.05)


def restorer(index, run_dir, number, batch=500):
    first = np.load(run_dir / "stored.npy")
    ids = [f"s{i}" for i in range(len(first))]
    version = 1000 * (number + 1)  # restorers of one test are numbered apart
    while True:
        version += 1
        for start in range(0, len(ids), batch):
            index.upsert(versioned(ids[start:start + batch], first[start:start + batch], version))


def checker(index, run_dir, number, count):
    ids = [f"s{i}" for i in range(count)]
    reads = faults = 0
    examples = []
    while not stopped(run_dir):
        fault = read_fault(index, ids)
        reads += 1
        if fault:
            faults += 1
            examples = (examples + [fault])[:5]
    (run_dir / f"checker{number}.json").write_text(json.dumps({"reads": reads, "faults": faults,
                                                                "examples": examples}))


def deleter(index, run_dir, removable):
    for item in removable:
        if stopped(run_dir):
            break
        index.delete([item])
        append(run_dir / "deleter.jsonl", item)


def trainer(index, run_dir):
    trained = errors = 0
    messages = []
    while not stopped(run_dir):
        try:
            index.train(n_lists=16, max_iters=10)
            trained += 1
        except RuntimeError as error:
            errors += 1
            messages.append(str(error))
        time.sleep(1.0)
    (run_dir / "trainer.json").write_text(json.dumps({"trained": trained, "errors": errors, "messages": messages[:5]}))


def again_client(kind, connection, suffix):
    location = locations_of(kind, connection, suffix)
    return core.Client("api-key", location("index"), location("config"), location("items"))


def recreator(client, name, run_dir):
    rng = np.random.default_rng(7)
    rounds = faults = 0
    examples = []
    while not stopped(run_dir):
        ids = [f"n{rounds}_{i}" for i in range(50)]
        vectors = rng.normal(scale=10.0, size=(len(ids), DIM)).astype(np.float32)
        try:
            index = client.create_index(name, KEY, core.IndexIVFFlat(DIM))
            index.upsert(ids, vectors)
            time.sleep(0.2)  # the churner loads it and writes
            found = [row[0]["id"] for row in index.query(query_vectors=vectors, top_k=1, n_probes=1)]
            listed = set(index.list_ids())
            earlier = {i for i in listed if i.startswith("n") and not i.startswith(f"n{rounds}_")}
            fault = None
            if found != ids or not set(ids) <= listed or earlier:
                fault = f"round {rounds}: {sum(f != i for f, i in zip(found, ids))} not found first, " \
                        f"{len(set(ids) - listed)} not listed, {len(earlier)} of earlier rounds listed"
            index.delete_index()
        except (RuntimeError, ValueError) as error:
            fault = f"round {rounds}: {error}"
        rounds += 1
        if fault:
            faults += 1
            examples = (examples + [fault])[:5]
    (run_dir / "recreator.json").write_text(json.dumps({"rounds": rounds, "faults": faults, "examples": examples}))


def churner(client, name, run_dir):
    rng = np.random.default_rng(8)
    loads = batches = gone = 0
    while not stopped(run_dir):
        try:
            index = client.load_index(name, KEY)
        except RuntimeError:
            time.sleep(0.02)  # not created again yet
            continue
        loads += 1
        while not stopped(run_dir):
            ids = [f"c{loads}_{batches}_{i}" for i in range(20_000)]
            try:
                index.upsert(ids, rng.normal(scale=10.0, size=(len(ids), DIM)).astype(np.float32))
            except ValueError as error:  # an upsert of a gone index
                assert "deleted, created anew" in str(error), error
                gone += 1
                break
            batches += 1
    (run_dir / "churner.json").write_text(json.dumps({"loads": loads, "batches": batches, "gone": gone}))


def main():
    role, kind, connection, suffix, name, run_dir, number = sys.argv[1:8]
    run_dir, number = pathlib.Path(run_dir), int(number)
    if role in ("recreator", "churner"):
        play = recreator if role == "recreator" else churner
        play(again_client(kind, connection, suffix), f"{name}_again", run_dir)
        return
    index = open_index(kind, connection, suffix, name, cache_mib=64 if role in ("reader", "cached") else 0)
    if role in ("serve", "cached"):
        serve(index)
    elif role == "writer":
        writer(index, run_dir, number)
    elif role == "pacer":
        writer(index, run_dir, number, batch=100, pause=0.1, again=0.0)
    elif role == "reader":
        reader(index, run_dir, number, np.load(run_dir / "base.npy"))
    elif role == "remover":
        remover(index, run_dir, json.loads((run_dir / "removable.json").read_text()))
    elif role == "trainer":
        trainer(index, run_dir)
    elif role == "restorer":
        restorer(index, run_dir, number)
    elif role == "checker":
        checker(index, run_dir, number, len(np.load(run_dir / "stored.npy")))
    elif role == "deleter":
        deleter(index, run_dir, json.loads((run_dir / "removable.json").read_text()))
    else:
        raise ValueError(f"unknown role {role}")


if __name__ == "__main__":
    main()
