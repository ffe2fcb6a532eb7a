"""Cross-checks the system's SHA-3, HMAC and AES-GCM against Python's hashlib, hmac and the
cryptography package, through the crypto_vectors tool program."""

import hashlib
import hmac
import json
import os
import subprocess

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from ombrix_testing import sha3_64, tool

SHA3_LENGTHS = [0, 1, 31, 32, 33, 135, 136, 137, 272, 5000]


@pytest.fixture(scope="module")
def run():
    program = tool("crypto_vectors")

    def run_commands(commands):
        lines = "".join(json.dumps(command) + "\n" for command in commands)
        done = subprocess.run([str(program)], input=lines, capture_output=True, text=True, check=True)
        results = [json.loads(line) for line in done.stdout.splitlines()]
        assert len(results) == len(commands)
        return results

    return run_commands


def test_sha3_matches_hashlib(run):
    inputs = [os.urandom(length) for length in SHA3_LENGTHS] + [b"abc"]
    results = run([{"op": "sha3_256", "data": data.hex()} for data in inputs])
    for data, result in zip(inputs, results):
        assert result["digest"] == hashlib.sha3_256(data).hexdigest(), len(data)
        assert int(result["sha3_64"]) == sha3_64(data), len(data)


def test_direct_32_byte_forms_match_hashlib(run):
    inputs = [bytes(32)] + [os.urandom(32) for _ in range(5)]
    results = run([{"op": "sha3_direct", "data": data.hex()} for data in inputs])
    for data, result in zip(inputs, results):
        assert result["digest"] == hashlib.sha3_256(data).hexdigest()
        assert int(result["sha3_64"]) == sha3_64(data)


def test_hmac_matches_python_hmac(run):
    key = os.urandom(32)
    messages = [b"", b"\x07\x00\x00\x00", os.urandom(300)]
    results = run([{"op": "hmac256", "key": key.hex(), "data": m.hex()} for m in messages])
    for message, result in zip(messages, results):
        assert result["mac"] == hmac.new(key, message, hashlib.sha3_256).hexdigest()

    digests = ["sha224", "sha256", "sha384", "sha512", "sha3_224", "sha3_256", "sha3_384", "sha3_512"]
    long_key = os.urandom(200)  # longer than every block size: hashed first
    commands = [{"op": "hmac", "mode": mode, "key": long_key.hex(), "data": "abcdef"} for mode in range(8)]
    for mode, result in enumerate(run(commands)):
        expected = hmac.new(long_key, bytes.fromhex("abcdef"), getattr(hashlib, digests[mode])).hexdigest()
        assert result["mac"] == expected, digests[mode]


def test_item_keys_match_hashlib(run):
    key = os.urandom(32)
    texts = ["doc-1", "", "x" * 300, "ünïcode"]
    (result,) = run([{"op": "item_keys", "key": key.hex(), "texts": texts}])
    assert [int(v) for v in result["values"]] == [sha3_64(key + t.encode()) for t in texts]


def test_blobs_open_with_python_aesgcm_and_back(run):
    key = os.urandom(32)
    plaintexts = [b"", b"a", os.urandom(16), os.urandom(1000)]
    sealed = run([{"op": "encrypt", "key": key.hex(), "plaintext": p.hex()} for p in plaintexts])
    for plaintext, result in zip(plaintexts, sealed):
        blob = bytes.fromhex(result["blob"])
        assert len(blob) == len(plaintext) + 28
        assert AESGCM(key).decrypt(blob[:12], blob[12:], None) == plaintext

    blobs = []
    for plaintext in plaintexts:
        nonce = os.urandom(12)
        blobs.append(nonce + AESGCM(key).encrypt(nonce, plaintext, None))
    opened = run([{"op": "decrypt", "key": key.hex(), "blob": b.hex()} for b in blobs])
    assert [bytes.fromhex(r["plaintext"]) for r in opened] == plaintexts

    tampered = bytearray(blobs[2])
    tampered[-1] ^= 1
    (failed,) = run([{"op": "decrypt", "key": key.hex(), "blob": tampered.hex()}])
    assert failed == {"error": "Decryption final step failed"}


def test_batches_open_with_python_aesgcm_and_back(run):
    key = os.urandom(32)
    width = 48
    rows = [os.urandom(width) for _ in range(20)]
    (sealed,) = run([{"op": "encrypt_batch", "key": key.hex(), "cols": width, "rows": [r.hex() for r in rows]}])
    for row, blob_hex in zip(rows, sealed["rows"]):
        blob = bytes.fromhex(blob_hex)
        assert AESGCM(key).decrypt(blob[:12], blob[12:], None) == row

    blobs = []
    for row in rows:
        nonce = os.urandom(12)
        blobs.append(nonce + AESGCM(key).encrypt(nonce, row, None))
    (opened,) = run([{"op": "decrypt_batch", "key": key.hex(), "cols": width + 28, "rows": [b.hex() for b in blobs]}])
    assert [bytes.fromhex(r) for r in opened["rows"]] == rows
