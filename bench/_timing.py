"""Timing shared by the process benches, and a studio to play to."""

from __future__ import annotations

import contextlib
import json
import math
import pathlib
import tempfile
import time
import urllib.parse


def best_of(repeat, fn):
    """The shortest wall time of `repeat` calls of fn, with the last call's
    result (so a bench checks the very answer it timed)."""
    best, result = math.inf, None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


@contextlib.contextmanager
def studio_socket(scene):
    """The scene served to a blank page and one WebSocket client, past the
    handshake (which ends with `state`)."""
    import zorvane as zv  # noqa: PLC0415
    from websockets.sync.client import connect  # noqa: PLC0415

    page = pathlib.Path(tempfile.mkdtemp())
    (page / "index.html").write_text("<!doctype html>\n")
    server = zv.serve_studio(scene, page)
    url = urllib.parse.urlsplit(server.url)
    token = urllib.parse.parse_qs(url.query)["token"][0]
    try:
        with connect(f"ws://{url.netloc}/ws?token={token}", max_size=None, ping_interval=None) as ws:
            while json.loads(ws.recv(timeout=20))["type"] != "state":
                pass
            yield ws
    finally:
        server.stop()
