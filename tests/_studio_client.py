"""A studio as the tests meet it: the scene served with the fixture page and
websocket clients connected to it, as a browser would be."""

from __future__ import annotations

import contextlib
import http.client
import json
import pathlib
import shutil
import time
import urllib.parse

import pytest

import zorvane as zv

STUDIO_INDEX = pathlib.Path(__file__).parent / "fixtures" / "studio" / "index.html"


class StudioClient:
    def __init__(self, ws, pairs: bool = False):
        self.ws = ws
        # Key/value pairs rather than dicts keep a repeated key visible.
        self._hook = (lambda p: p) if pairs else None

    def _recv(self, timeout: float):
        return json.loads(self.ws.recv(timeout=timeout), object_pairs_hook=self._hook)

    @staticmethod
    def _kind(msg) -> str:
        return msg["type"] if isinstance(msg, dict) else dict(msg)["type"]

    def until(self, kind: str, timeout: float = 20, where=None) -> list:
        """Every message up to and including the next of type `kind` (that
        `where` takes, if given), all within `timeout` seconds: a live
        stream is never quiet, so the wait is bounded as a whole."""
        got = []
        deadline = time.monotonic() + timeout
        while True:
            got.append(self._recv(max(0.01, deadline - time.monotonic())))
            if self._kind(got[-1]) == kind and (where is None or where(got[-1])):
                return got

    def next(self, kind: str, timeout: float = 20, where=None):
        """The next message of type `kind` (that `where` takes), skipping the others."""
        return self.until(kind, timeout, where)[-1]

    def take(self, count: int, timeout: float = 20) -> list:
        """The next `count` messages, each within `timeout` seconds."""
        return [self._recv(timeout) for _ in range(count)]

    def drain(self, quiet: float = 0.5) -> list:
        """Every message until none comes for `quiet` seconds."""
        got = []
        try:
            while True:
                got.append(self._recv(quiet))
        except TimeoutError:
            return got

    def collect(self, seconds: float) -> list:
        """Every message that arrives within the next `seconds`, for streams
        that never fall quiet."""
        got = []
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            try:
                got.append(self._recv(left))
            except TimeoutError:
                break
        return got

    def send(self, msg) -> None:
        self.ws.send(msg if isinstance(msg, (str, bytes)) else json.dumps(msg))


class Studio:
    """A served scene: its address and token, and clients on demand."""

    def __init__(self, server):
        self.server = server
        url = urllib.parse.urlsplit(server.url)
        self.host, self.port = url.hostname, url.port
        self.token = urllib.parse.parse_qs(url.query)["token"][0]

    def request(self, path: str, *, method: str = "GET", body: bytes | None = None, headers: dict | None = None,
                timeout: float = 20):
        """One HTTP request on a connection of its own: status, headers, body."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.headers, response.read()
        finally:
            conn.close()

    @contextlib.contextmanager
    def connect(self, pairs: bool = False, handshake: bool = False, **options):
        """A client; with `handshake`, past the cell's handshake (which ends
        with `state`)."""
        websockets_sync = pytest.importorskip("websockets.sync.client")
        options.setdefault("open_timeout", 20)
        with websockets_sync.connect(f"ws://{self.host}:{self.port}/ws?token={self.token}", **options) as ws:
            client = StudioClient(ws, pairs)
            if handshake:
                client.until("state")
            yield client


def rss() -> int:
    """This process's resident memory in bytes: a server started here runs in it."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def studio_folder(tmp_path: pathlib.Path) -> pathlib.Path:
    """`tmp_path/studio` holding the fixture page: a folder serve_studio takes."""
    studio = tmp_path / "studio"
    studio.mkdir(parents=True)
    shutil.copy(STUDIO_INDEX, studio / "index.html")
    return studio


@contextlib.contextmanager
def served_studio(scene, tmp_path: pathlib.Path, **serve_options):
    pytest.importorskip("websockets.sync.client")
    server = zv.serve_studio(scene, studio_folder(tmp_path), **serve_options)
    try:
        yield Studio(server)
    finally:
        server.stop()


@contextlib.contextmanager
def studio_client(scene, tmp_path: pathlib.Path, pairs: bool = False, **connect_options):
    with served_studio(scene, tmp_path) as studio, studio.connect(pairs, **connect_options) as client:
        yield client
