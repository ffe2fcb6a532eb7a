"""A client's cpu_threads holds for its own operations whatever OS thread calls them: the thread
that opened the index, another client's, or a thread pool's worker."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from ombrix_testing import server_settings

WORKER = pathlib.Path(__file__).with_name("client_threads_worker.py")


@pytest.mark.parametrize("kind", ["memory", "redis"])
def test_cpu_threads_belong_to_the_client_on_every_calling_thread(kind):
    connection = "-" if kind == "memory" else server_settings(kind)[0]
    done = subprocess.run([sys.executable, str(WORKER), kind, connection], capture_output=True, text=True,
                          timeout=600, env=dict(os.environ))
    assert done.returncode == 0, done.stderr[-2000:]
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    # One thread: no team anywhere, though another client asked for four on the same thread.
    assert seen["one, opening thread"] == 0
    assert seen["one, pool thread"] == 0
    assert seen["one, after four opened"] == 0
    # Four threads from the pool's worker: a team of four at most, three helpers.
    assert 1 <= seen["four, pool thread"] <= 3
