"""The studio server on loopback, for a cell of two arms (pybullet's iiwa
and xArm) and 100 boxes:

- handshake latency: WebSocket connect to the `state` that ends the
  handshake set (target 20 ms);
- fan-out: 50 clients connected, obstacle moves from Python, each `state`
  timed from the edit to its receipt at every client (messages/s, p50/p99),
  and every client checked to end on the last pose (none left stale);
- a large STL served from `/meshes/{id}` beside Python's http.server
  serving the same file (target 5x).

Prints figures only and never fails on them.
"""

import functools
import http.server
import json
import pathlib
import statistics
import struct
import tempfile
import threading
import time
import urllib.parse
import urllib.request

import pybullet_data
import zorvane as zv
from websockets.sync.client import connect

DATA = pathlib.Path(pybullet_data.getDataPath())


def cell(stl):
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(DATA / "kuka_iiwa" / "model.urdf"), name="iiwa")
    scene.add_robot(zv.Robot.from_urdf(DATA / "xarm" / "xarm6_robot.urdf"), name="xarm", base_position=[1.2, 0, 0])
    for i in range(100):
        scene.add_box(f"box{i}", [0.05, 0.05, 0.05], [2.0 + 0.1 * (i % 10), 0.1 * (i // 10), 0.025])
    scene.add_mesh("part", stl, [0.0, -2.0, 0.0])
    return scene


def write_stl(path, side):
    """A wavy sheet of side x side quads (two triangles each)."""
    import math
    with open(path, "wb") as f:
        f.write(b"\0" * 80 + struct.pack("<I", 2 * side * side))
        h = lambda i, j: 0.01 * math.sin(i * 0.3) * math.cos(j * 0.2)  # noqa: E731
        s = 1.0 / side
        for i in range(side):
            for j in range(side):
                a = (i * s, j * s, h(i, j))
                b = ((i + 1) * s, j * s, h(i + 1, j))
                c = (i * s, (j + 1) * s, h(i, j + 1))
                d = ((i + 1) * s, (j + 1) * s, h(i + 1, j + 1))
                f.write(struct.pack("<12fH", 0, 0, 1, *a, *b, *c, 0))
                f.write(struct.pack("<12fH", 0, 0, 1, *b, *d, *c, 0))


def ws_url(server):
    url = urllib.parse.urlsplit(server.url)
    token = urllib.parse.parse_qs(url.query)["token"][0]
    return f"ws://{url.netloc}/ws?token={token}", f"http://{url.netloc}", token


def handshake(ws):
    msgs = []
    while True:
        m = json.loads(ws.recv(timeout=30))
        msgs.append(m)
        if m["type"] == "state":
            return msgs


def fetch(url, runs=5):
    best = float("inf")
    for _ in range(runs):
        t0 = time.perf_counter()
        with urllib.request.urlopen(url) as r:
            n = len(r.read())
        best = min(best, time.perf_counter() - t0)
    return n, best


def main():
    tmp = pathlib.Path(tempfile.mkdtemp())
    stl = tmp / "part.stl"
    write_stl(stl, 400)  # 320,000 triangles, about 16 MB
    scene = cell(stl)
    (tmp / "index.html").write_text("<!doctype html>\n")
    server = zv.serve_studio(scene, tmp)
    url, http_base, token = ws_url(server)
    try:
        times = []
        for _ in range(20):
            t0 = time.perf_counter()
            with connect(url, max_size=None) as ws:
                msgs = handshake(ws)
            times.append(time.perf_counter() - t0)
        print(f"handshake: p50 {statistics.median(times) * 1e3:.1f} ms, best {min(times) * 1e3:.1f} ms "
              f"(target 20 ms)")

        clients = [connect(url, max_size=None, ping_interval=None) for _ in range(50)]
        for ws in clients:
            handshake(ws)
        sent = {}
        received = [[] for _ in clients]

        def reader(k, ws):
            while True:
                try:
                    m = json.loads(ws.recv(timeout=2))
                except TimeoutError:
                    return
                if m["type"] == "obstacles":
                    box = next(o for o in m["obstacles"] if o["name"] == "box0")
                    received[k].append((time.perf_counter(), box["pose"]["position"][2]))

        threads = [threading.Thread(target=reader, args=(k, ws)) for k, ws in enumerate(clients)]
        for t in threads:
            t.start()
        moves = 200
        t0 = time.perf_counter()
        for i in range(moves):
            z = round(0.025 + 0.001 * (i + 1), 6)
            sent[z] = time.perf_counter()
            scene.set_obstacle_pose("box0", [2.0, 0.0, z])
            time.sleep(0.005)
        for t in threads:
            t.join()
        elapsed = time.perf_counter() - t0
        lat = [at - sent[round(z, 6)] for got in received for at, z in got if round(z, 6) in sent]
        lat.sort()
        last = round(0.025 + 0.001 * moves, 6)
        stale = sum(1 for got in received if not got or round(got[-1][1], 6) != last)
        total = sum(len(got) for got in received)
        print(f"fan-out to 50: {total / elapsed:.0f} messages/s, p50 {lat[len(lat) // 2] * 1e3:.1f} ms, "
              f"p99 {lat[int(len(lat) * 0.99)] * 1e3:.1f} ms, stale clients {stale}")
        for ws in clients:
            ws.close()

        mesh = next(o for o in msgs[1]["obstacles"] if o["name"] == "part")
        n, ours = fetch(f"{http_base}{mesh['geometry']['url']}?token={token}")
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=str(tmp))
        peer = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=peer.serve_forever, daemon=True).start()
        _, theirs = fetch(f"http://127.0.0.1:{peer.server_address[1]}/part.stl")
        peer.shutdown()
        print(f"STL {n / 1e6:.1f} MB: {n / ours / 1e6:.0f} MB/s, http.server {n / theirs / 1e6:.0f} MB/s "
              f"({theirs / ours:.1f}x, target 5x)")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
