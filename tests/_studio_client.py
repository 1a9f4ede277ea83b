"""A studio as the tests meet it: the scene served with the fixture page and
one websocket client connected to it, as a browser would be."""

from __future__ import annotations

import contextlib
import json
import pathlib
import shutil
import urllib.parse

import pytest

import zorvane as zv

STUDIO_INDEX = pathlib.Path(__file__).parent / "fixtures" / "studio" / "index.html"


class StudioClient:
    def __init__(self, ws):
        self.ws = ws

    def next(self, kind: str, timeout: float = 20) -> dict:
        """The next message of type `kind`, skipping the others."""
        while True:
            msg = json.loads(self.ws.recv(timeout=timeout))
            if msg["type"] == kind:
                return msg

    def drain(self, quiet: float = 0.5) -> list[dict]:
        """Every message until none comes for `quiet` seconds."""
        got = []
        try:
            while True:
                got.append(json.loads(self.ws.recv(timeout=quiet)))
        except TimeoutError:
            return got


@contextlib.contextmanager
def studio_client(scene, tmp_path: pathlib.Path):
    websockets_sync = pytest.importorskip("websockets.sync.client")
    studio = tmp_path / "studio"
    studio.mkdir()
    shutil.copy(STUDIO_INDEX, studio / "index.html")
    server = zv.serve_studio(scene, studio)
    try:
        url = urllib.parse.urlsplit(server.url)
        token = urllib.parse.parse_qs(url.query)["token"][0]
        with websockets_sync.connect(f"ws://{url.hostname}:{url.port}/ws?token={token}", open_timeout=20) as ws:
            yield StudioClient(ws)
    finally:
        server.stop()
