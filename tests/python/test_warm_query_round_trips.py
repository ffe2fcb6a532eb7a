"""What a warm cached query of a quiet index asks its server (PostgreSQL and Redis), counted at a
loopback proxy through which every store of the index is reached: one round trip, whatever it must
check (the counter map's version, the training record, the index identity, the epochs)."""

import re

import numpy as np
import pytest

from ombrix_testing import core_module, server_settings
from test_silent_server import FreezingProxy, server_address

core = core_module()
KEY = bytes(range(1, 33))
ROWS = np.random.default_rng(3).normal(size=(10_000, 8)).astype(np.float32)


@pytest.fixture(params=["postgres", "redis"])
def proxied(request):
    """(kind, a DBConfig factory of fresh tables reached through a proxy, the proxy)."""
    kind = request.param
    host, port, through = server_address(kind)
    proxy = FreezingProxy(host, int(port))
    # Timeouts long enough for a loaded machine: only the requests are counted here.
    connection = re.sub(r"(connect_timeout|read_timeout)([=:])\d+", r"\g<1>\g<2>30", through.format(port=proxy.port))
    suffix = server_settings(kind)[1]
    yield kind, lambda role: core.DBConfig(kind, f"py_{role}_{suffix}", connection), proxy
    proxy.close()


def round_trips(proxy, call):
    before = proxy.round_trips
    call()
    return proxy.round_trips - before


@pytest.mark.parametrize("index_type", ["flat", "pq"])
def test_a_warm_query_of_a_quiet_trained_index_takes_one_round_trip(proxied, index_type):
    kind, location, proxy = proxied
    client = core.Client("api-key", location("index"), location("config"), location("items"))
    config = core.IndexIVFFlat(8) if index_type == "flat" else core.IndexIVFPQ(8, pq_dim=2, pq_bits=4)
    writer = client.create_index(f"trips_{index_type}", KEY, config)
    writer.upsert([str(i) for i in range(len(ROWS))], ROWS)
    writer.train(n_lists=8, max_iters=5)
    reader = client.load_index(f"trips_{index_type}", KEY, max_cache_size=16)
    queries = ROWS[:3]
    query = lambda: reader.query(query_vectors=queries, top_k=5, n_probes=2)
    cold = query()
    assert round_trips(proxy, query) == 1
    assert query() == cold
    # A write by another object is found by the next query, which answers as a fresh object does;
    # the one after it is warm again.
    writer.upsert([{"id": "new", "vector": queries[0] + 1e-4}])
    fresh = client.load_index(f"trips_{index_type}", KEY).query(query_vectors=queries, top_k=5, n_probes=2)
    assert "new" in [hit["id"] for hit in fresh[0]] or index_type == "pq"
    assert query() == fresh
    assert round_trips(proxy, query) == 1
    writer.delete_index()
