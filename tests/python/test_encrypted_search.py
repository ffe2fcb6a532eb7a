"""An encrypted IVF-Flat search end to end below the API layer, through the encrypted_search_tool
program (memory stores): untrained exhaustive search, training on the stored vectors, re-ingest
into clusters, probed search. Checked against exact nearest neighbours computed with numpy."""

import json
import subprocess

import numpy as np
import pytest

from ombrix_testing import tool
DIM, LISTS, TOP_K = 16, 16, 10


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = np.random.default_rng(7)
    centres = 4 * rng.standard_normal((40, DIM), dtype=np.float32)
    base = centres[rng.integers(0, 40, 4000)] + rng.standard_normal((4000, DIM), dtype=np.float32)
    queries = centres[rng.integers(0, 40, 60)] + rng.standard_normal((60, DIM), dtype=np.float32)
    folder = tmp_path_factory.mktemp("encrypted_search")
    base.astype(np.float32).tofile(folder / "base.f32")
    queries.astype(np.float32).tofile(folder / "queries.f32")
    squared = ((queries.astype(np.float64)[:, None, :] - base.astype(np.float64)[None, :, :]) ** 2).sum(-1)
    return folder, np.argsort(squared, axis=1)[:, :TOP_K]


def search(folder, probes):
    out = subprocess.run([str(tool("encrypted_search_tool")), str(folder), str(DIM), str(LISTS), str(probes), str(TOP_K), "50", "512"],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def recall(found, truth):
    return np.mean([len(set(f) & set(t)) / TOP_K for f, t in zip(found, truth)])


def test_untrained_search_is_exact_and_probing_every_cluster_finds_the_same(data):
    folder, truth = data
    result = search(folder, LISTS)
    assert [list(t) for t in truth] == result["untrained"]
    assert result["trained"] == result["untrained"]
    assert result["candidates_per_query"] == 4000


def test_probed_search_finds_most_true_neighbours_among_fewer_candidates(data):
    folder, truth = data
    result = search(folder, 4)
    assert all(len(row) == TOP_K for row in result["trained"])
    assert result["candidates_per_query"] < 4000 * 0.6
    assert recall(result["trained"], truth) >= 0.9
