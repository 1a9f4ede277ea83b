"""A long bake's result as studios receive it, on real sockets (127.0.0.1):
its `sequence_result` is megabytes, sent to every client that connects after
the bake. A slow reader above the minimum rate gets it whole, a stock
`websockets` client takes it, and clients that read nothing share one copy
of it instead of holding one each.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import pathlib
import socket
import time

import pytest
import zorvane as zv
from _build_tools import import_data
from _studio_client import Studio, rss, served_studio
from zorvane import seq

websockets_client = pytest.importorskip("websockets.asyncio.client")

IIWA = pathlib.Path(import_data("pybullet_data").getDataPath()) / "kuka_iiwa" / "model.urdf"


def baked_cell(seconds: float) -> zv.Scene:
    """pybullet's iiwa after a kinematic bake of one slow joint ramp: its
    studio result grows by about 35 kB per simulated second."""
    scene = zv.Scene(zv.Robot.from_urdf(IIWA))
    scene.sequence("long").step("reach", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.4}, seconds)],
                                transition=seq.done())
    scene.simulate_sequence("long", max_duration=seconds + 10.0)
    return scene


def open_socket(studio: Studio, receive_buffer: int = 16384) -> socket.socket:
    """A WebSocket past its upgrade, on a raw socket with a small receive
    buffer, so the server's writes wait on what this client reads."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.settimeout(20.0)
    s.connect(("127.0.0.1", studio.port))
    s.sendall(f"GET /ws?token={studio.token} HTTP/1.1\r\nHost: 127.0.0.1:{studio.port}\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n".encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += s.recv(1)
    assert answer.startswith(b"HTTP/1.1 101 "), answer
    return s


class Frames:
    """The frames a server sends on a raw WebSocket, read at about `rate`
    bytes/s (as they come without one) for at most `seconds` (without a
    bound: as long as the socket's timeout lets each read wait)."""

    def __init__(self, s: socket.socket, rate: float | None = None, seconds: float | None = None):
        self.s, self.rate, self.seconds = s, rate, seconds
        self.start, self.got, self.pending = time.monotonic(), 0, b""

    def took(self) -> float:
        return time.monotonic() - self.start

    def take(self, n: int) -> bytes | None:
        """The next `n` bytes; none when the server closed first or the time is up."""
        while len(self.pending) < n:
            if self.seconds is not None and self.took() > self.seconds:
                return None
            chunk = self.s.recv(16384)
            if not chunk:
                return None
            self.pending += chunk
            self.got += len(chunk)
            if self.rate:
                time.sleep(max(0.0, self.got / self.rate - self.took()))
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def next(self) -> tuple[int, bytes] | None:
        """The next frame's first byte (its FIN bit and opcode) and its
        payload; none when the server closed first or the time is up."""
        head = self.take(2)
        if head is None:
            return None
        length = head[1] & 0x7F
        if length >= 126:
            extended = self.take(2 if length == 126 else 8)
            if extended is None:
                return None
            length = int.from_bytes(extended, "big")
        payload = self.take(length)
        return None if payload is None else (head[0], payload)


def read_until_result(s: socket.socket, rate: float, seconds: float) -> tuple[int | None, float]:
    """Reads frames at about `rate` bytes/s, answering pings, until a
    `sequence_result` message is whole: its length and the time taken;
    none for the length when the server closed first or `seconds` passed."""
    frames = Frames(s, rate, seconds)
    message, first = b"", None
    while (frame := frames.next()) is not None:
        head, payload = frame
        opcode = head & 0x0F
        if opcode in (1, 2):
            message, first = payload, payload[:40]
        elif opcode == 0:
            message += payload
        elif opcode == 9:
            send_frame(s, 0x8A, payload)  # a ping is answered as a browser does, once read
            continue
        else:
            continue
        if head & 0x80 and first and b'"sequence_result"' in first:
            return len(message), frames.took()
    return None, frames.took()


def send_frame(s: socket.socket, head: int, payload: bytes) -> None:
    """One frame of at most 125 bytes, masked as a client's must be."""
    mask = b"\x01\x02\x03\x04"
    s.sendall(bytes([head, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def answers_a_ping(s: socket.socket) -> bool:
    """Whether the server answers a ping sent now with its pong (frames
    before it are skipped); false when it has closed the connection."""
    payload = b"alive"
    try:
        send_frame(s, 0x89, payload)
        frames = Frames(s)
        while (frame := frames.next()) is not None:
            head, got = frame
            if head & 0x0F == 0x0A and got == payload:
                return True
        return False
    except OSError:
        return False


def test_a_reader_above_the_minimum_rate_gets_a_long_bake_whole(tmp_path):
    """A bake result of about 5 MB, read at twice the minimum rate: the
    message is held to send_timeout + n / min_send_rate (6 s here), not to
    the send deadline alone (1 s), so it arrives whole. A keep-alive ping
    reaches the reader only behind the megabytes sent before it, and its
    answer is awaited for as long as those take at the minimum rate, not
    only for the idle deadline (1 s): the connection is still open after."""
    scene = baked_cell(150.0)
    with served_studio(scene, tmp_path, send_timeout=1.0, min_send_rate=1 << 20, idle_timeout=1.0) as studio:
        with contextlib.closing(open_socket(studio)) as s:
            length, took = read_until_result(s, 2 << 20, 30.0)
            assert length is not None and length > 4 << 20, (length, took)
            assert answers_a_ping(s)


def test_a_stock_websockets_client_receives_a_long_bake(tmp_path):
    """A result of more than 16 MiB reaches the `websockets` client with its
    default frame limits (4,096 frames a message; only its 1 MiB size limit
    is lifted, as any script receiving a long bake must): the server sends
    it in frames of a megabyte, not of 4 KiB."""
    scene = baked_cell(500.0)
    with served_studio(scene, tmp_path) as studio:

        async def result() -> str:
            url = f"ws://127.0.0.1:{studio.port}/ws?token={studio.token}"
            async with websockets_client.connect(url, max_size=None) as ws:
                while True:
                    text = await asyncio.wait_for(ws.recv(), 30.0)
                    if text.startswith('{"type":"sequence_result"'):
                        return text

        text = asyncio.run(result())
    assert len(text) > 16 << 20
    message = json.loads(text)
    assert message["ok"] and message["timeline"]["duration"] == pytest.approx(500.0)


def test_unread_clients_share_one_copy_of_the_handshake(tmp_path):
    """Token clients connect after a bake whose result is about 5 MB and
    read nothing: once the first holds the handshake, nineteen more add
    about nothing to the server's memory (with a copy each they would add
    100 MB; the margin of one copy is for the allocator and a loaded
    machine)."""
    scene = baked_cell(150.0)
    with served_studio(scene, tmp_path) as studio, contextlib.ExitStack() as clients:
        first = clients.enter_context(contextlib.closing(open_socket(studio)))
        assert first.recv(1)  # its handshake is built and on its way
        time.sleep(0.5)
        before = rss()
        for _ in range(19):
            clients.enter_context(contextlib.closing(open_socket(studio)))
        time.sleep(1.0)
        grown = rss() - before
    assert grown < 5 << 20, grown


def test_a_client_waiting_on_its_own_long_bake_stays_connected(tmp_path):
    """A stock `websockets` client asks for a physics bake that runs for a
    few seconds (many engine steps a tick), several times the server's idle
    deadline and its own keep-alive interval, and waits: the connection is
    read while the bake runs, so the pings both sides send are answered and
    the result reaches it (unread, the client would be dropped as idle). A
    command sent meanwhile waits its turn: it runs after the bake."""
    websockets_sync = pytest.importorskip("websockets.sync.client")
    scene = zv.Scene()
    for i in range(20):
        scene.add_box(f"b{i}", [0.1, 0.1, 0.1], [0.3 * (i % 5), 0.3 * (i // 5), 0.5 + 0.01 * i])
    physics = zv.Physics(world=True, substeps=200)
    with served_studio(scene, tmp_path, physics=physics, idle_timeout=0.5) as studio:
        url = f"ws://127.0.0.1:{studio.port}/ws?token={studio.token}"
        with websockets_sync.connect(url, ping_interval=0.2, ping_timeout=2.0) as ws:
            while json.loads(ws.recv(timeout=20.0))["type"] != "state":
                pass  # the handshake
            ws.send(json.dumps({"type": "simulate_physics", "duration": 5.0}))
            ws.send(json.dumps({"type": "define_signal", "name": "go", "initial": False}))
            messages = []
            while not {"sequence_result", "io"} <= {m["type"] for m in messages}:
                messages.append(json.loads(ws.recv(timeout=120.0)))
    kinds = [m["type"] for m in messages]
    result = messages[kinds.index("sequence_result")]
    assert result["ok"] and result["timeline"]["duration"] == pytest.approx(5.0)
    assert kinds.index("sequence_result") < kinds.index("sequences"), kinds
