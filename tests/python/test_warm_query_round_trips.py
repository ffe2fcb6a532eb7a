"""What a warm cached query of a quiet index asks its server (PostgreSQL and Redis), counted at a
loopback proxy through which every store of the index is reached: one round trip, whatever it must
check (the counter map's version, the training record, the index identity, the epochs, the metadata
summaries of a filter's fields), trained or not, filtered or not. After another process's write, three:
the map, the new entries' labels, and their records with the training record read after them."""

import contextlib
import json
import os
import subprocess
import sys
import re
import threading
import time

import numpy as np
import pytest

from ombrix_testing import BUILD_DIR, core_module, server_settings, tool
from test_shared_item_versions import Stopped
from test_silent_server import FreezingProxy, server_address

core = core_module()
KEY = bytes(range(1, 33))
ROWS = np.random.default_rng(3).normal(size=(10_000, 8)).astype(np.float32)


class Proxied:
    """A client of fresh tables on the server of `kind`, reached through a proxy that counts round
    trips; the index it creates is deleted at the end."""

    def __init__(self, kind):
        host, port, through = server_address(kind)
        self.proxy = FreezingProxy(host, int(port))
        # Timeouts long enough for a loaded machine: only the requests are counted here.
        connection = re.sub(r"(connect_timeout|read_timeout)([=:])\d+", r"\g<1>\g<2>30",
                            through.format(port=self.proxy.port))
        self.connection, suffix = server_settings(kind)
        self.kind, self.suffix = kind, suffix
        location = lambda role: core.DBConfig(kind, f"py_{role}_{suffix}", connection)
        self.client = core.Client("api-key", location("index"), location("config"), location("items"))
        self.name = f"trips_{suffix}"  # index names are shared across Redis tables

    def tool_request(self, ops):
        """index_tool's request to run `ops` on this client's index, reaching the server directly."""
        backend = {"postgres": "Postgres", "redis": "Redis"}[self.kind]
        return {"backend": backend, "connection": self.connection, "keys_table": f"py_index_{self.suffix}",
                "config_table": f"py_config_{self.suffix}", "items_table": f"py_items_{self.suffix}",
                "index_name": self.name, "key": KEY.hex(), "ops": ops}

    def round_trips(self, call):
        return self.asked(call)[0]

    def asked(self, call):
        """(round trips, bytes received) of call()."""
        before = self.proxy.round_trips, self.proxy.received
        call()
        return self.proxy.round_trips - before[0], self.proxy.received - before[1]


@pytest.fixture(params=["postgres", "redis"])
def proxied(request):
    made = Proxied(request.param)
    yield made
    with contextlib.suppress(Exception):
        made.client.load_index(made.name, KEY).delete_index()
    made.proxy.close()


FILTER = {"group": {"$in": [1, 2]}}


@pytest.mark.parametrize("index_type", ["flat", "pq", "untrained"])
@pytest.mark.parametrize("filters", [None, FILTER], ids=["unfiltered", "filtered"])
def test_a_warm_query_of_a_quiet_index_takes_one_round_trip(proxied, index_type, filters):
    client, name = proxied.client, proxied.name
    config = core.IndexIVFPQ(8, pq_dim=2, pq_bits=4) if index_type == "pq" else core.IndexIVFFlat(8)
    writer = client.create_index(name, KEY, config)
    writer.upsert([{"id": str(i), "vector": row, "metadata": {"group": i % 4}} for i, row in enumerate(ROWS)])
    if index_type != "untrained":
        writer.train(n_lists=8, max_iters=5)
    reader = client.load_index(name, KEY, max_cache_size=16)
    queries = ROWS[:3]
    options = {} if filters is None else {"filters": filters}
    # Two queries, one round trip each: probes given, and chosen from the number of items counted.
    ask = lambda index: (index.query(query_vectors=queries, top_k=5, n_probes=2, **options),
                         index.query(query_vectors=queries, **options))
    query = lambda: ask(reader)
    cold = query()
    assert proxied.round_trips(query) == 2
    assert query() == cold
    # A write by another object (its item passes the filter) is found by the next query, which
    # answers as a fresh object does; the one after it is warm again.
    writer.upsert([{"id": "new", "vector": queries[0] + 1e-4, "metadata": {"group": 1}}])
    fresh = ask(client.load_index(name, KEY))
    assert "new" in [hit["id"] for hit in fresh[0][0]] or index_type == "pq"
    assert query() == fresh
    assert proxied.round_trips(query) == 2
    if index_type == "untrained":
        # So is a training by another object: one list probed then holds fewer items than all.
        found = lambda index: sum(hit["id"] != "" for hit in index.query(
            query_vectors=queries[0], top_k=10_000, n_probes=1, **options))
        everything = found(reader)
        writer.train(n_lists=8, max_iters=5)
        assert found(reader) == found(client.load_index(name, KEY)) < everything
        assert query() == ask(client.load_index(name, KEY))


# Another process adds an item labelled "fresh" to the index, reached directly at the server.
FRESH_WRITER = r"""
import sys
import numpy as np
import ombrixdb_core as core
kind, suffix, connection, name, vector = sys.argv[1:]
location = lambda role: core.DBConfig(kind, f"py_{role}_{suffix}", connection)
index = core.Client("api-key", location("index"), location("config"), location("items")).load_index(
    name, bytes(range(1, 33)))
index.upsert([{"id": "fresh", "vector": np.array(vector.split(","), dtype=np.float32),
               "metadata": {"label": "fresh"}}])
"""
LABELS = 300  # texts enough that each cluster's summary of them takes kilobytes


def write_fresh_item(proxied, vector):
    """Another process adds the item "fresh" at `vector` to the proxied client's index."""
    environment = dict(os.environ, PYTHONPATH=str(BUILD_DIR / "src" / "python"))
    subprocess.run([sys.executable, "-c", FRESH_WRITER, proxied.kind, proxied.suffix, proxied.connection,
                    proxied.name, ",".join(str(value) for value in vector)], env=environment, check=True, timeout=120)


def test_a_filtered_warm_query_receives_its_summaries_only_once_another_process_changed_them(proxied):
    client, name = proxied.client, proxied.name
    writer = client.create_index(name, KEY, core.IndexIVFFlat(8))
    writer.upsert([{"id": str(i), "vector": row, "metadata": {"label": f"text {i % LABELS}"}}
                   for i, row in enumerate(ROWS)])
    writer.train(n_lists=8, max_iters=5)
    reader = client.load_index(name, KEY, max_cache_size=16)
    fresh_only = {"label": "fresh"}
    ask = lambda index, filters: [hit["id"] for hit in index.query(
        query_vectors=ROWS[0], top_k=5, n_probes=8, include=[], **filters) if hit["id"]]

    def warm(filters):
        """The answer, round trips and bytes received of a query asked a second time."""
        ask(reader, filters)
        answer = []
        trips, received = proxied.asked(lambda: answer.extend(ask(reader, filters)))
        return answer, trips, received

    unfiltered = warm({})
    for filters in ({"filters": {"label": {"$in": ["text 1", "fresh"]}}}, {"filters": fresh_only}):
        answer, trips, received = warm(filters)
        assert answer == ask(client.load_index(name, KEY), filters)
        assert trips == 1
        # The summaries held are not sent again: the answer is hardly longer than an unfiltered one's.
        assert received - unfiltered[2] < 512, (received, unfiltered[2])
    assert warm({"filters": fresh_only})[0] == []  # no cluster's summary holds the label yet
    write_fresh_item(proxied, ROWS[0] + 1e-4)
    # The summary changed is read with the map that holds the item, in the query's first round trip.
    assert ask(reader, {"filters": fresh_only}) == ["fresh"]
    answer, trips, received = warm({"filters": fresh_only})
    assert (answer, trips) == (["fresh"], 1)
    assert received - unfiltered[2] < 512, (received, unfiltered[2])


def trained_with_reader(proxied, config=None):
    """An index of ROWS (IVF-Flat unless `config` says otherwise) trained into 8 lists, and a cached
    reader of it."""
    writer = proxied.client.create_index(proxied.name, KEY, config or core.IndexIVFFlat(8))
    writer.upsert([{"id": str(i), "vector": row} for i, row in enumerate(ROWS)])
    writer.train(n_lists=8, max_iters=5)
    return writer, proxied.client.load_index(proxied.name, KEY, max_cache_size=16)


def ask_unfiltered(index):
    """The ids of the top 5 of ROWS[0], every list probed."""
    return [hit["id"] for hit in index.query(query_vectors=ROWS[0], top_k=5, n_probes=8, include=[])]


def test_a_query_after_another_objects_write_reads_its_labels_in_one_request_though_the_cache_holds_ghosts(proxied):
    client, name = proxied.client, proxied.name
    writer, reader = trained_with_reader(proxied)
    ask_unfiltered(reader), ask_unfiltered(reader)
    # The deleted items' entries stay in their clusters as ghosts of the reader's cache.
    writer.delete([str(i) for i in range(0, 40, 4)])
    assert ask_unfiltered(reader) == ask_unfiltered(client.load_index(name, KEY))
    writer.upsert([{"id": "new", "vector": ROWS[0] + 1e-4}])
    answer = []
    # The map, the new entries' labels (the scan for ghosts stored again among them), and the
    # record with the training record read after it.
    assert proxied.round_trips(lambda: answer.extend(ask_unfiltered(reader))) == 3
    assert answer == ask_unfiltered(client.load_index(name, KEY))
    assert answer[0] == "new"


@pytest.mark.parametrize("index_type", ["flat", "pq"])
def test_a_query_after_another_processs_write_reads_the_training_record_with_the_records(proxied, index_type):
    config = core.IndexIVFPQ(8, pq_dim=2, pq_bits=4) if index_type == "pq" else core.IndexIVFFlat(8)
    _, reader = trained_with_reader(proxied, config)
    ask_unfiltered(reader), ask_unfiltered(reader)
    write_fresh_item(proxied, ROWS[0] + 1e-4)
    answer = []
    # The map, the new entry's label, and its record with the training record read after it.
    assert proxied.round_trips(lambda: answer.extend(ask_unfiltered(reader))) == 3
    assert answer == ask_unfiltered(proxied.client.load_index(proxied.name, KEY))
    assert "fresh" in answer or index_type == "pq"  # coarse codes may rank it below the top 5
    assert proxied.round_trips(lambda: ask_unfiltered(reader)) == 1


def test_a_relayout_begun_by_another_process_before_the_records_are_read_is_waited_for(proxied, tmp_path):
    _, reader = trained_with_reader(proxied)
    ask_unfiltered(reader), ask_unfiltered(reader)
    write_fresh_item(proxied, ROWS[0] + 1e-4)
    # The query's third request, which reads the new entry's record, waits at the proxy while
    # another process begins re-clustering the index and stops there.
    proxied.proxy.hold(3)
    answer = []
    query = threading.Thread(target=lambda: answer.extend(ask_unfiltered(reader)))
    query.start()
    assert proxied.proxy.holding.wait(timeout=120)
    trainer = Stopped(proxied, tmp_path, {"train": 8, "max_iters": 5}, "relaying")
    proxied.proxy.release()
    # The training record read no earlier than the records shows the re-layout: the query waits
    # for it to end, then reads the new layout.
    query.join(timeout=5)
    assert query.is_alive()
    trainer.release()
    query.join(timeout=120)
    assert not query.is_alive()
    assert answer == ask_unfiltered(proxied.client.load_index(proxied.name, KEY))
    assert "fresh" in answer


def test_a_warm_query_after_a_training_killed_while_computing_takes_one_round_trip_again(proxied):
    """A training (or a reclaim of dead entries) killed before it lays anything out leaves the
    training record computing, held by a process that is gone, until another one takes the lease:
    the configuration stands as it was all that time, and is not read again at every query."""
    client, name = proxied.client, proxied.name
    _, reader = trained_with_reader(proxied)
    ask_unfiltered(reader)
    quiet = proxied.asked(lambda: ask_unfiltered(reader))
    assert quiet[0] == 1
    backend = {"postgres": "Postgres", "redis": "Redis"}[proxied.kind]
    request = {"backend": backend, "connection": proxied.connection, "keys_table": f"py_index_{proxied.suffix}",
               "config_table": f"py_config_{proxied.suffix}", "items_table": f"py_items_{proxied.suffix}",
               "index_name": name, "key": KEY.hex(), "ops": [{"train": 8, "at": "computing", "then": "die"}]}
    trainer = subprocess.run([str(tool("index_tool"))], input=json.dumps(request), capture_output=True, text=True,
                             env=dict(os.environ, OMBRIX_TRAINING_LEASE_SECONDS="1"), timeout=120)
    assert trainer.returncode == -9 and "reached computing" in trainer.stderr, trainer.stderr
    time.sleep(1.5)  # its lease has run out
    expected = ask_unfiltered(client.load_index(name, KEY))
    assert ask_unfiltered(reader) == expected  # reads the configuration once under the record left
    for _ in range(3):
        answer = []
        trips, received = proxied.asked(lambda: answer.extend(ask_unfiltered(reader)))
        assert (answer, trips) == (expected, 1)
        assert received <= quiet[1] + 64, (received, quiet[1])
