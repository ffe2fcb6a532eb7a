"""What a warm cached query of a quiet index asks its server (PostgreSQL and Redis), counted at a
loopback proxy through which every store of the index is reached: one round trip, whatever it must
check (the counter map's version, the training record, the index identity, the epochs)."""

import contextlib
import re

import numpy as np
import pytest

from ombrix_testing import core_module, server_settings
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
        suffix = server_settings(kind)[1]
        location = lambda role: core.DBConfig(kind, f"py_{role}_{suffix}", connection)
        self.client = core.Client("api-key", location("index"), location("config"), location("items"))
        self.name = f"trips_{suffix}"  # index names are shared across Redis tables

    def round_trips(self, call):
        before = self.proxy.round_trips
        call()
        return self.proxy.round_trips - before


@pytest.fixture(params=["postgres", "redis"])
def proxied(request):
    made = Proxied(request.param)
    yield made
    with contextlib.suppress(Exception):
        made.client.load_index(made.name, KEY).delete_index()
    made.proxy.close()


@pytest.mark.parametrize("index_type", ["flat", "pq"])
def test_a_warm_query_of_a_quiet_trained_index_takes_one_round_trip(proxied, index_type):
    client, name = proxied.client, proxied.name
    config = core.IndexIVFFlat(8) if index_type == "flat" else core.IndexIVFPQ(8, pq_dim=2, pq_bits=4)
    writer = client.create_index(name, KEY, config)
    writer.upsert([str(i) for i in range(len(ROWS))], ROWS)
    writer.train(n_lists=8, max_iters=5)
    reader = client.load_index(name, KEY, max_cache_size=16)
    queries = ROWS[:3]
    # Two queries, one round trip each: probes given, and chosen from the number of items counted.
    query = lambda: (reader.query(query_vectors=queries, top_k=5, n_probes=2), reader.query(query_vectors=queries))
    cold = query()
    assert proxied.round_trips(query) == 2
    assert query() == cold
    # A write by another object is found by the next query, which answers as a fresh object does;
    # the one after it is warm again.
    writer.upsert([{"id": "new", "vector": queries[0] + 1e-4}])
    fresh = client.load_index(name, KEY)
    fresh = (fresh.query(query_vectors=queries, top_k=5, n_probes=2), fresh.query(query_vectors=queries))
    assert "new" in [hit["id"] for hit in fresh[0][0]] or index_type == "pq"
    assert query() == fresh
    assert proxied.round_trips(query) == 2
