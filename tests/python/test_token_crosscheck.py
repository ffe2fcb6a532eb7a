"""Cross-checks the searchable-encryption derivations (index-name key, salts, seeds, nodes,
labels, masks, ingest and query tokens, range trapdoors, field hashes) against an independent
computation with hashlib and hmac, through the token_vectors tool program."""

import hashlib
import hmac
import json
import subprocess

import pytest

from ombrix_testing import hmac_sha3_256, label_and_mask, node, salt_and_seed, sha3_64, tool, u32

INDEX_KEY = bytes(range(0xA0, 0xC0))
INDEX_NAME = "crosscheck-index"


def bit(value, position):
    return (value >> (position % 32)) & 1


def common_prefix(a, b, n):
    for k in range(1, n + 1):
        if bit(a, n - k) != bit(b, n - k):
            return k
    return n


def range_node(value, key, n):
    bits = bytes(bit(value, n - 1 - i) for i in range(n))
    current = key
    for i in range(n):
        current = hmac.new(bits, bytes([current[0] ^ bits[i]]) + current[1:], hashlib.sha256).digest()
    return current


def trapdoors(value, key, upper, depth):
    value_key = hmac_sha3_256(key, u32(value))
    start, found = 0, []
    while True:
        common = common_prefix(start, upper, depth)
        found.append({"node": range_node(start, value_key, common).hex(), "level": depth - common})
        start += 2 ** ((depth - common) % 32)
        if start > upper:
            return found


@pytest.fixture(scope="module")
def vectors():
    done = subprocess.run([str(tool("token_vectors")), INDEX_KEY.hex(), INDEX_NAME], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def name_key():
    return hmac_sha3_256(INDEX_KEY, INDEX_NAME.encode())


def test_index_name_key_salts_and_seeds(vectors, name_key):
    assert vectors["index_name_key"] == name_key.hex()
    assert [c["id"] for c in vectors["clusters"]] == [0, 1, 7, 0x80000000, 0xFFFFFFFF]
    for cluster in vectors["clusters"]:
        salt, seed = salt_and_seed(INDEX_KEY, name_key, cluster["id"])
        assert (cluster["salt"], cluster["seed"]) == (salt.hex(), seed.hex()), cluster["id"]
    assert vectors["all_salts"] == [salt_and_seed(INDEX_KEY, name_key, c)[0].hex() for c in range(3)]


def test_nodes_labels_and_masks(vectors, name_key):
    depths = {entry["depth"] for entry in vectors["nodes"]}
    counters = {entry["counter"] for entry in vectors["nodes"]}
    assert depths == {1, 3, 32}
    assert 0xFFFFFFFF in counters and 0x80000005 in counters
    for entry in vectors["nodes"]:
        salt, seed = salt_and_seed(INDEX_KEY, name_key, entry["cluster"])
        expected = node(entry["counter"], seed, entry["depth"])
        assert entry["node"] == expected.hex(), entry
        assert (entry["label"], entry["mask"]) == label_and_mask(salt, expected), entry


def test_ingest_tokens_mask_the_data_keys(vectors, name_key):
    ingest = vectors["ingest"]
    counters = [0x7FFFFFFF, 0, 0xFFFFFFFE]
    for i, (cluster, key) in enumerate(zip(ingest["ids"], ingest["keys"])):
        position = counters[cluster]
        counters[cluster] = (counters[cluster] + 1) % 2**32
        assert ingest["positions"][i] == position
        salt, seed = salt_and_seed(INDEX_KEY, name_key, cluster)
        label, mask = label_and_mask(salt, node(position, seed, 32))
        assert ingest["labels"][i] == label
        assert ingest["masked_keys"][i] == key ^ mask
    assert ingest["counter_map_after"] == counters


def test_query_tokens_in_probe_and_position_order(vectors, name_key):
    query = vectors["query"]
    labels, masks, offsets = [], [], [0]
    for cluster in query["probes"]:
        salt, seed = salt_and_seed(INDEX_KEY, name_key, cluster)
        for position in range(query["counter_map"][cluster]):
            label, mask = label_and_mask(salt, node(position, seed, 32))
            labels.append(label)
            masks.append(mask)
        offsets.append(len(labels))
    assert (query["labels"], query["masks"], query["offsets"]) == (labels, masks, offsets)


def test_range_trapdoors(vectors):
    for case in vectors["trapdoors"]:
        assert case["list"] == trapdoors(case["value"], INDEX_KEY, case["upper"], case["depth"]), case
    assert [t["level"] for t in vectors["trapdoors"][1]["list"]] == [2, 0, 0]


def test_metadata_field_hashes(vectors):
    fields = vectors["field_hashes"]
    assert fields["hashes"] == [sha3_64(name.encode()) for name in fields["names"]]
