"""The studio server under a hostile peer, on real sockets (127.0.0.1).

What a client holding the token may upload, what a peer without it may
read, how long a peer may hold a connection, how many it may open, what a
file answer costs the server, how long a studio bake may run and how fast
a stop ends it. Limits are lowered through `serve_studio`'s settings so
that each case runs in a second or two.
"""

from __future__ import annotations

import contextlib
import http.client
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest
import zorvane as zv
from _build_tools import import_data
from _studio_client import STUDIO_INDEX, Studio, rss, studio_folder

websockets_sync = pytest.importorskip("websockets.sync.client")

TIMEOUT = 20.0


def _data_root() -> pathlib.Path:
    return pathlib.Path(import_data("pybullet_data").getDataPath())


@pytest.fixture
def studio_dir(tmp_path) -> pathlib.Path:
    return studio_folder(tmp_path)


@pytest.fixture
def cell(tmp_path):
    duck = tmp_path / "duck"
    duck.mkdir()
    for name in ("duck.obj", "duck.mtl", "duckCM.png"):
        shutil.copy(_data_root() / name, duck / name)
    scene = zv.Scene()
    scene.add_box("table", [1.0, 0.6, 0.05], [0.8, 0.0, 0.4])
    scene.add_mesh("duck", duck / "duck.obj", [0.8, 0.0, 0.5], scale=[0.05, 0.05, 0.05])
    return scene


def _parts(server) -> tuple[str, int, str]:
    studio = Studio(server)
    return studio.host, studio.port, studio.token


def _request(server, path: str, **options):
    return Studio(server).request(path, **options)


def _raw(port: int, data: bytes, host: str = "127.0.0.1") -> bytes:
    """The whole answer to bytes sent as they are, read to the close."""
    with socket.create_connection((host, port), timeout=TIMEOUT) as s:
        s.sendall(data)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
        return out


def _studio(server):
    """A studio connection past its handshake (which ends with `state`)."""
    return Studio(server).connect(handshake=True)


def _mesh_urls(ws_obstacles: dict) -> dict[str, str]:
    return {o["name"]: o["geometry"]["url"] for o in ws_obstacles["obstacles"] if o["geometry"]["kind"] == "mesh"}


def test_uploads_name_only_files_the_cell_uses_or_serves(cell, studio_dir, tmp_path):
    """A project may name the files the cell already uses or files under the
    studio folder; any other path is refused before it is opened and the
    cell stays as it was. A mesh no obstacle uses any more is not served."""
    srv = zv.serve_studio(cell, studio_dir)
    try:
        _, _, token = _parts(srv)
        post = f"/api/project?token={token}"
        document = json.loads(_request(srv, post)[2])
        with _studio(srv) as ws:
            pass
        (secret := tmp_path / "secret.stl").write_bytes(b"solid s\nendsolid s\n")
        shutil.copy(cell_mesh := pathlib.Path(document["obstacles"][1]["geometry"]["url"]), studio_dir / "part.obj")
        table = document["obstacles"][0]
        cases = [  # (what the table is changed into, refused)
            ({"visual_asset": {"url": "/proc/self/environ", "prim_path": "", "transform": [0.0] * 16}}, True),
            ({"geometry": {"kind": "mesh", "url": "/etc/passwd", "ext": "", "scale": [1, 1, 1]}}, True),
            ({"geometry": {"kind": "mesh", "url": str(secret), "ext": "stl", "scale": [1, 1, 1]}}, True),
            ({"geometry": {"kind": "mesh", "url": str(studio_dir / ".." / "secret.stl"), "ext": "stl",
                           "scale": [1, 1, 1]}}, True),
            ({"geometry": {"kind": "mesh", "url": str(cell_mesh), "ext": "obj", "scale": [1, 1, 1]}}, False),
            ({"geometry": {"kind": "mesh", "url": str(studio_dir / "part.obj"), "ext": "obj", "scale": [1, 1, 1]}},
             False),
        ]
        for change, refused in cases:
            changed = json.loads(json.dumps(document))
            changed["obstacles"][0] = {**table, **change}
            status, _, text = _request(srv, post, method="POST", body=json.dumps(changed).encode())
            if refused:
                path = (change.get("visual_asset") or change["geometry"])["url"]
                assert (status, text.decode()) == (400, f"obstacle `table`: file `{path}` is neither used by this "
                                                        "cell nor under the studio's folder; an uploaded project may "
                                                        "name no other file"), change
                assert json.loads(_request(srv, post)[2]) == document  # nothing changed
            else:
                assert status == 200, text
        # The names a scene keeps unique stay unique, as when loading.
        frame = {"name": "a", "pose": {"position": [0, 0, 0], "quaternion": [0, 0, 0, 1]}}
        signal = {"name": "go", "initial": False}
        for key, entry in (("frames", frame), ("signals", signal)):
            doubled = json.loads(json.dumps(document))
            doubled[key] = [entry, entry]
            status, _, text = _request(srv, post, method="POST", body=json.dumps(doubled).encode())
            assert (status, text.decode()) == (400, f"project does not fit this scene: duplicate {key[:-1]} name "
                                                    f"`{entry['name']}`")
            path = tmp_path / f"{key}.json"
            path.write_text(json.dumps(doubled))
            with pytest.raises(ValueError, match=f"duplicate {key[:-1]} name"):
                zv.Scene.load_project(path)

        with _studio(srv) as ws:
            cell.set_obstacle_pose("duck", [0.8, 0.1, 0.5])
            url = _mesh_urls(ws.next("obstacles"))["duck"]
        assert _request(srv, f"{url}?token={token}")[0] == 200
        cell.remove_obstacle("duck")
        assert _request(srv, f"{url}?token={token}")[0] == 404
    finally:
        srv.stop()


def _triangle_soup(path: pathlib.Path, count: int) -> None:
    """A binary STL of `count` small triangles, each of three shapes at a
    place of its own: seconds of collision preparation on a cold cache."""
    import struct

    shapes = [((0, 0, 0), (1, 0, 0), (0, 1, 0)), ((0, 0, 0), (0, 1, 0), (0, 0, 1)), ((0, 0, 0), (1, 0, 0), (0, 0, 1))]
    with open(path, "wb") as f:
        f.write(b"\0" * 80 + struct.pack("<I", count))
        for i in range(count):
            offset = ((i // 3) % 10 * 0.001, (i // 30) % 10 * 0.001, i // 300 * 0.001)
            f.write(struct.pack("<3f", 0, 0, 0))
            for corner in shapes[i % 3]:
                f.write(struct.pack("<3f", *(0.01 * c + o for c, o in zip(corner, offset))))
            f.write(b"\0\0")


def test_an_upload_preparing_a_mesh_holds_neither_the_cell_nor_a_stop(cell, studio_dir, tmp_path, monkeypatch):
    """A project naming a mesh whose collision shape takes seconds to
    prepare (a cold cache): while it is prepared the cell is answered at
    once, and a stop ends the upload within a second, the cell unchanged."""
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    _triangle_soup(studio_dir / "soup.stl", 30000)
    srv = zv.serve_studio(cell, studio_dir)
    upload = None
    try:
        _, _, token = _parts(srv)
        document = json.loads(_request(srv, f"/api/project?token={token}")[2])
        geometry = {"kind": "mesh", "url": str(studio_dir / "soup.stl"), "ext": "stl", "scale": [1, 1, 1]}
        document["obstacles"].append({**document["obstacles"][0], "name": "soup", "geometry": geometry})
        body = json.dumps(document).encode()
        def post():
            with contextlib.suppress(OSError):  # the stop drops the connection
                _request(srv, f"/api/project?token={token}", method="POST", body=body)

        upload = threading.Thread(target=post)
        upload.start()
        time.sleep(0.3)
        start = time.monotonic()
        assert _request(srv, f"/api/scene?token={token}", timeout=5.0)[0] == 200
        assert time.monotonic() - start < 1.0
        assert upload.is_alive()  # still preparing
        start = time.monotonic()
        srv.stop()
        assert time.monotonic() - start < 1.0
        upload.join()
        assert "soup" not in cell.obstacle_names
    finally:
        srv.stop()  # a second stop does nothing
        if upload is not None:
            upload.join()


def test_every_route_but_the_client_files_asks_for_the_token(cell, studio_dir):
    (studio_dir / ".env").write_text("KEY=secret\n")
    (studio_dir / ".git").mkdir()
    (studio_dir / ".git" / "config").write_text("[core]\n")
    srv = zv.serve_studio(cell, studio_dir)
    try:
        _, port, token = _parts(srv)
        with _studio(srv) as ws:
            cell.set_obstacle_pose("duck", [0.8, 0.1, 0.5])
            url = _mesh_urls(ws.next("obstacles"))["duck"]
        cookie = f"zorvane-studio-{port}={token}"
        # (path, headers, status)
        rows = [
            (url, {}, 403),
            (f"{url}/duckCM.png", {}, 403),
            (f"{url}?token={token}", {}, 200),
            (f"{url}/duckCM.png?token={token}", {}, 200),
            (url, {"Cookie": cookie}, 200),
            (f"{url}/duck.mtl", {"Cookie": cookie, "Sec-Fetch-Site": "same-origin"}, 200),
            (url, {"Cookie": cookie, "Sec-Fetch-Site": "same-site"}, 403),
            (url, {"Cookie": cookie, "Sec-Fetch-Site": "cross-site"}, 403),
            ("/api/scene", {"Cookie": f"zorvane-studio-{port + 1}={token}"}, 403),
            ("/", {}, 200),
            ("/.env", {}, 404),
            ("/.git/config", {}, 404),
            ("/%2eenv", {}, 404),
        ]
        for path, headers, want in rows:
            status, answer, _ = _request(srv, path, headers=headers)
            assert status == want, (path, headers)
            assert answer["X-Content-Type-Options"] == "nosniff", path
            assert answer["Cross-Origin-Resource-Policy"] == "same-origin", path
        status, answer, _ = _request(srv, f"/?token={token}")
        assert status == 200 and answer["Set-Cookie"] == f"{cookie}; HttpOnly; SameSite=Strict; Path=/"
        assert _request(srv, "/")[1]["Set-Cookie"] is None

        # A Host or Origin sent twice: which one counts is anybody's guess.
        for extra in (f"Host: 127.0.0.1:{port}\r\n", "Origin: http://evil.example\r\n"):
            answer = _raw(port, f"GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://127.0.0.1:"
                                f"{port}\r\n{extra}Connection: close\r\n\r\n".encode())
            assert answer.startswith(b"HTTP/1.1 400 "), answer[:80]
    finally:
        srv.stop()


def test_every_bind_checks_the_host_and_writes_its_url(cell, studio_dir, capfd):
    with pytest.raises(OSError, match=r"^studio_dir `no_such_dir` is not a directory: serve_studio expects the "
                                      r"directory of the studio client's files, with its index.html$"):
        zv.serve_studio(cell, "no_such_dir")
    (studio_dir / "index.html").unlink()
    with pytest.raises(OSError, match=r"has no index.html: serve_studio expects"):
        zv.serve_studio(cell, studio_dir)
    shutil.copy(STUDIO_INDEX, studio_dir / "index.html")

    wide = zv.serve_studio(cell, studio_dir, host="0.0.0.0", hosts=["cell.lan"])
    try:
        _, port, token = _parts(wide)
        for host, status in ((f"127.0.0.1:{port}", 200), (f"localhost:{port}", 200), (f"cell.lan:{port}", 200),
                             (f"{socket.gethostname()}:{port}", 200), (f"evil.example:{port}", 403),
                             (f"cell.lan:{port + 1}", 403)):
            assert _request(wide, f"/api/scene?token={token}", headers={"Host": host})[0] == status, host
    finally:
        wide.stop()
    assert "reachable from other machines" in capfd.readouterr().err

    try:
        socket.create_server(("::1", 0), family=socket.AF_INET6).close()
    except OSError:
        return  # no IPv6 loopback on this machine
    six = zv.serve_studio(cell, studio_dir, host="::1")
    try:
        url = urllib.parse.urlsplit(six.url)
        assert six.url.startswith("http://[::1]:") and url.hostname == "::1"
        _, port, token = _parts(six)
        conn = http.client.HTTPConnection("::1", port, timeout=TIMEOUT)
        conn.request("GET", f"/api/scene?token={token}")
        assert conn.getresponse().status == 200
        conn.close()
    finally:
        six.stop()


def _closed_within(sock: socket.socket, seconds: float) -> float:
    """How long the server took to close `sock` (reading whatever it sends)."""
    start = time.monotonic()
    sock.settimeout(seconds)
    try:
        while sock.recv(65536):
            pass
    except (ConnectionResetError, TimeoutError):
        pass
    return time.monotonic() - start


def test_slow_or_silent_peers_are_closed_within_their_deadlines(cell, studio_dir):
    srv = zv.serve_studio(cell, studio_dir, request_timeout=0.5, idle_timeout=0.5, send_timeout=0.5)
    try:
        _, port, token = _parts(srv)
        head = f"Host: 127.0.0.1:{port}\r\n"
        partial = [  # what the peer sends before it stalls
            b"",
            f"GET / HTTP/1.1\r\n{head}".encode(),  # headers never finished
            f"POST /api/project?token={token} HTTP/1.1\r\n{head}Content-Length: 10\r\n\r\n123456789".encode(),
            f"POST /api/project?token={token} HTTP/1.1\r\n{head}Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n"
            .encode(),
        ]
        for sent in partial:
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(sent)
                assert _closed_within(s, 5.0) < 2.0, sent

        # A slowloris: one byte at a time, each well within the idle
        # deadline, never the whole request within the request deadline.
        with socket.create_connection(("127.0.0.1", port)) as s:
            start = time.monotonic()
            with pytest.raises(OSError):
                for byte in f"GET / HTTP/1.1\r\n{head}X-Slow: {'a' * 100}\r\n".encode():
                    s.send(bytes([byte]))
                    time.sleep(0.05)
                    if time.monotonic() - start > 5.0:
                        pytest.fail("a slowloris kept its connection")
            assert time.monotonic() - start < 2.0

        # Keep-alive: answered, then closed once idle.
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(f"GET / HTTP/1.1\r\n{head}\r\n".encode())
            assert _closed_within(s, 5.0) < 2.0

        # A WebSocket client that stops reading while the cell changes is
        # dropped once a write makes no progress.
        for i in range(30):
            cell.add_box(f"crate{i}", [0.1, 0.1, 0.1], [0.0, 1.0 + 0.2 * i, 0.05])
        with socket.create_connection(("127.0.0.1", port)) as raw:
            raw.sendall(f"GET /ws?token={token} HTTP/1.1\r\n{head}Upgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
            assert b"101" in raw.recv(64)
            deadline = time.monotonic() + 3.0
            while time.monotonic() < deadline:
                for i in range(30):
                    cell.set_obstacle_pose(f"crate{i}", [0.001 * i, 1.0, time.monotonic() % 1.0])
                time.sleep(0.02)
            # The edits have stopped: a live session would now wait quietly, a
            # dropped one ends in EOF once the kernel's buffers are read.
            assert _closed_within(raw, 3.0) < 3.0, "a client that reads nothing kept its WebSocket"
    finally:
        srv.stop()



SERVER = """
import resource, sys
limit = int(sys.argv[2])
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
import zorvane as zv
scene = zv.Scene()
scene.add_box("table", [1.0, 0.6, 0.05], [0.8, 0.0, 0.4])
srv = zv.serve_studio(scene, sys.argv[1], max_connections=int(sys.argv[3]), request_timeout=5.0)
print(srv.url, flush=True)
sys.stdin.read()
srv.stop()
"""


@contextlib.contextmanager
def _server_process(studio_dir, descriptors: int, max_connections: int):
    """A studio server in a process of its own whose descriptor limit is
    lowered; yields its `url`, and its standard error as `err` once ended."""
    import types

    proc = subprocess.Popen([sys.executable, "-c", SERVER, str(studio_dir), str(descriptors), str(max_connections)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    server = types.SimpleNamespace(url="", err="")
    try:
        server.url = proc.stdout.readline().strip()
        assert server.url.startswith("http://"), proc.stderr.read()
        yield server
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        server.err = proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()


@contextlib.contextmanager
def _descriptors(count: int):
    """This process may hold `count` descriptors for the block."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, max(soft, count))
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def _scene_within(url: str, seconds: float) -> float:
    """How long a studio connecting now takes to receive the scene."""
    parts = urllib.parse.urlsplit(url)
    token = urllib.parse.parse_qs(parts.query)["token"][0]
    start = time.monotonic()
    with websockets_sync.connect(f"ws://{parts.netloc}/ws?token={token}", open_timeout=seconds) as ws:
        assert json.loads(ws.recv(timeout=seconds))["type"] == "scene_init"
    return time.monotonic() - start


@pytest.mark.parametrize("descriptors, max_connections, idle", [(256, 64, 600), (64, 256, 300)])
def test_idle_connections_cannot_take_the_server_from_its_clients(studio_dir, descriptors, max_connections, idle):
    """Many more idle connections than the cap (and than the descriptors):
    the ones only waiting make room for newcomers, so a studio still gets
    its scene long before the 5 s an idle connection may otherwise hold its
    place (the margin is for a loaded machine: a second typically, 2.5 s at
    most); running out of descriptors is said once."""
    with _descriptors(idle + 64), _server_process(studio_dir, descriptors, max_connections) as server:
        port = urllib.parse.urlsplit(server.url).port
        idlers = []
        try:
            for _ in range(idle):
                idlers.append(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))
            time.sleep(0.3)
            assert _scene_within(server.url, 5.0) < 2.5
        finally:
            for s in idlers:
                s.close()
    err = server.err
    if descriptors < max_connections:
        assert err.count("studio server error: Too many open files") == 1, err
    else:
        assert "Too many open files" not in err, err


def test_past_the_cap_a_newcomer_is_answered_503(cell, studio_dir):
    srv = zv.serve_studio(cell, studio_dir, max_connections=3)
    try:
        with _studio(srv), _studio(srv), _studio(srv):
            assert _request(srv, "/")[0] == 503
        time.sleep(0.2)
        assert _request(srv, "/")[0] == 200
    finally:
        srv.stop()


def test_websockets_leave_room_for_token_requests(cell, studio_dir):
    """A script that opens every WebSocket it may and leaves them open (its
    client answers pings) still gets its page and its token requests
    answered: WebSockets never take the connections kept for those."""
    srv = zv.serve_studio(cell, studio_dir, max_connections=8)
    studio = Studio(srv)
    try:
        with contextlib.ExitStack() as opened:
            for _ in range(6):  # the cap less the quarter kept for token requests
                opened.enter_context(studio.connect(handshake=True))
            with pytest.raises(websockets_sync.InvalidStatus, match="503"):
                opened.enter_context(studio.connect())
            for path in ("/", f"/api/scene?token={studio.token}", f"/api/project?token={studio.token}"):
                assert _request(srv, path)[0] == 200, path
    finally:
        srv.stop()


def test_a_mesh_swapped_for_a_link_after_its_upload_is_not_served(cell, studio_dir, tmp_path, capfd):
    """Meshes under the studio folder are uploaded, then another process
    swaps one for a link to an outside file, another's folder for a link to
    an outside folder, and a material beside a third for a link: the mesh
    routes answer 404 as the static route does, and serve no outside byte.
    A mesh the cell itself names through a linked folder is still served:
    its links are resolved when it is registered, not when it is read."""
    duck = tmp_path / "duck"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "part.obj").write_text("SECRET\n" * 100)
    (outside / "duck.mtl").write_text("SECRET\n" * 100)
    (studio_dir / "sub").mkdir()
    for folder in (studio_dir, studio_dir / "sub"):
        shutil.copy(duck / "duck.obj", folder / "part.obj")
        shutil.copy(duck / "duck.mtl", folder / "duck.mtl")
    (tmp_path / "linked").symlink_to(duck)
    cell.add_mesh("linked", tmp_path / "linked" / "duck.obj", [0.0, 0.8, 0.5], scale=[0.05, 0.05, 0.05])
    obj = (duck / "duck.obj").read_bytes()
    srv = zv.serve_studio(cell, studio_dir)
    try:
        _, _, token = _parts(srv)
        post = f"/api/project?token={token}"
        document = json.loads(_request(srv, post)[2])
        for name, path in (("top", studio_dir / "part.obj"), ("deep", studio_dir / "sub" / "part.obj")):
            geometry = {"kind": "mesh", "url": str(path), "ext": "obj", "scale": [1, 1, 1]}
            document["obstacles"].append({**document["obstacles"][0], "name": name, "geometry": geometry})
        with _studio(srv) as ws:
            assert _request(srv, post, method="POST", body=json.dumps(document).encode())[0] == 200
            urls = _mesh_urls(ws.next("obstacles"))
        get = lambda url: _request(srv, f"{url}?token={token}")
        for name in ("top", "deep", "linked"):
            assert get(urls[name])[::2] == (200, obj), name
        assert get(urls["deep"] + "/duck.mtl")[0] == 200
        assert _request(srv, "/part.obj")[0] == 200

        def swap(path, target):
            (link := path.with_name(path.name + ".swap")).symlink_to(target)
            os.replace(link, path)

        swap(studio_dir / "sub" / "duck.mtl", outside / "duck.mtl")
        assert get(urls["deep"] + "/duck.mtl")[0] == 404
        swap(studio_dir / "part.obj", outside / "part.obj")
        (studio_dir / "sub").rename(studio_dir / "old")
        (studio_dir / "sub").symlink_to(outside)
        capfd.readouterr()
        for url in (urls["top"], urls["deep"], urls["deep"] + "/duck.mtl", "/part.obj", "/sub/part.obj"):
            status, _, body = get(url)
            assert (status, body) == (404, b""), url
        assert get(urls["linked"])[::2] == (200, obj)
        err = capfd.readouterr().err
        assert err.count("zorvane: failed to read mesh ") == 2, err
        assert f"failed to read mesh {studio_dir / 'part.obj'}: Too many levels of symbolic links" in err
    finally:
        srv.stop()


def _paced_reader(port: int, path: str, rate: float, seconds: float) -> tuple[int, bool]:
    """Reads the answer to GET `path` at about `rate` bytes/s for at most
    `seconds`: the bytes read, and whether the server closed first."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        start = time.monotonic()
        got = 0
        while time.monotonic() - start < seconds:
            chunk = s.recv(65536)
            if not chunk:
                return got, True
            got += len(chunk)
            time.sleep(max(0.0, got / rate - (time.monotonic() - start)))
        return got, False


def test_a_client_reading_a_trickle_is_dropped_at_the_minimum_rate(cell, studio_dir):
    """A client that takes a 256 MB file at 4 MB/s makes progress at every
    write, well within the send deadline, but falls below a floor of 8 MB/s:
    the server ends the answer within seconds (the client then reads what
    the kernel's buffers still hold) instead of serving it for a minute."""
    for rate in (0.0, -1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="^min_send_rate must be a finite number of bytes per second, at least 1, "):
            zv.serve_studio(cell, studio_dir, min_send_rate=rate)
    with open(studio_dir / "big.bin", "wb") as f:
        f.truncate(256 << 20)
    srv = zv.serve_studio(cell, studio_dir, send_timeout=1.0, min_send_rate=8 << 20)
    try:
        got, closed = _paced_reader(_parts(srv)[1], "/big.bin", 4 << 20, 30.0)
        assert closed and got < (64 << 20), got
    finally:
        srv.stop()


def test_slow_readers_cannot_take_the_server_from_its_clients(cell, studio_dir):
    """Many more clients than the cap each take a large file slowly (about
    80 kB/s, enough for every write to progress within the send deadline)
    and come back when closed. Throughout, a fresh request, with the token
    and without it, is answered within a second: the slowest answer makes
    room, and a few connections are kept for the token."""
    with open(studio_dir / "big.bin", "wb") as f:
        f.truncate(256 << 20)
    srv = zv.serve_studio(cell, studio_dir, max_connections=24)
    stop = threading.Event()
    _, port, token = _parts(srv)

    def flood():
        sockets = []
        while not stop.is_set():
            while len(sockets) < 40:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                s.settimeout(TIMEOUT)
                s.connect(("127.0.0.1", port))
                s.sendall(f"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
                s.setblocking(False)
                sockets.append(s)
            for s in list(sockets):
                try:
                    if not s.recv(16384):
                        raise ConnectionResetError
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    sockets.remove(s)
            time.sleep(0.2)
        for s in sockets:
            s.close()

    flooder = threading.Thread(target=flood)
    flooder.start()
    try:
        time.sleep(1.0)
        slowest = 0.0
        for i in range(30):
            path = "/" if i % 2 else f"/api/scene?token={token}"
            start = time.monotonic()
            status = _request(srv, path, timeout=2.0)[0]
            slowest = max(slowest, time.monotonic() - start)
            assert status == 200, (i, path, status)
            time.sleep(0.1)
        assert slowest < 1.0
    finally:
        stop.set()
        flooder.join()
        srv.stop()


def _idle_flood(port: int, count: int, stop: threading.Event, closed: list) -> None:
    """Keeps `count` connections open that send nothing, reopening each one
    the server closes; counts the closes in `closed[0]`."""
    sockets = []
    while not stop.is_set():
        while len(sockets) < count:
            s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
            s.setblocking(False)
            sockets.append(s)
        for s in list(sockets):
            try:
                if s.recv(4096):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            s.close()
            sockets.remove(s)
            closed[0] += 1
        time.sleep(0.02)
    for s in sockets:
        s.close()


def test_a_token_upload_outlasts_a_flood_of_idle_connections(studio_dir):
    """More idle connections than the cap, reopened as the server closes
    them, while a token holder uploads a project at 300 kB/s: the upload,
    its head read and its body coming at a steady rate, is never the one
    closed to make room; idle connections are."""
    scene = zv.Scene()
    for i in range(800):
        scene.add_box(f"crate{i}", [0.1, 0.1, 0.1], [0.2 * i, 0.0, 0.05])
    srv = zv.serve_studio(scene, studio_dir, max_connections=32)
    _, port, token = _parts(srv)
    document = _request(srv, f"/api/project?token={token}")[2]
    stop, closed = threading.Event(), [0]
    flooder = threading.Thread(target=_idle_flood, args=(port, 48, stop, closed))
    flooder.start()
    try:
        time.sleep(0.3)
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            data = (f"POST /api/project?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                    f"Content-Length: {len(document)}\r\n\r\n").encode() + document
            start, sent = time.monotonic(), 0
            while sent < len(data):
                sent += s.send(data[sent:sent + 8192])
                time.sleep(max(0.0, sent / 300e3 - (time.monotonic() - start)))
            assert s.recv(64).startswith(b"HTTP/1.1 200 "), (sent, len(data))
        assert closed[0] > 16, closed  # the flood did take the server's room
    finally:
        stop.set()
        flooder.join()
        srv.stop()


def test_a_file_swapped_for_a_link_never_serves_the_link(cell, studio_dir, tmp_path):
    """Another process swaps a served file for a link to a file outside, as
    fast as it can, while a client asks for it: no outside byte is served."""
    (tmp_path / "secret.txt").write_text("SECRET " * 100)
    (studio_dir / "page.txt").write_text("inside")
    stop = threading.Event()

    def swap():
        while not stop.is_set():
            link = studio_dir / "page.tmp"
            link.unlink(missing_ok=True)
            link.symlink_to(tmp_path / "secret.txt")
            os.replace(link, studio_dir / "page.txt")
            (studio_dir / "page.new").write_text("inside")
            os.replace(studio_dir / "page.new", studio_dir / "page.txt")

    srv = zv.serve_studio(cell, studio_dir)
    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        host, port, _ = _parts(srv)
        conn = http.client.HTTPConnection(host, port, timeout=TIMEOUT)
        seen = {}
        for _ in range(5000):
            conn.request("GET", "/page.txt")
            response = conn.getresponse()
            body = response.read()
            assert b"SECRET" not in body
            seen[response.status] = seen.get(response.status, 0) + 1
        conn.close()
        assert seen.get(200, 0) > 0 and set(seen) <= {200, 404}, seen
    finally:
        stop.set()
        swapper.join()
        srv.stop()


def test_a_large_file_is_streamed_as_the_client_reads_it(cell, studio_dir):
    """Two clients ask for a 256 MB file and read nothing: the server holds
    a chunk each, not the file; read, the file arrives whole."""
    size = 256 << 20
    with open(studio_dir / "big.bin", "wb") as f:
        f.truncate(size)
    srv = zv.serve_studio(cell, studio_dir)
    try:
        _, port, _ = _parts(srv)
        before = rss()
        with contextlib.ExitStack() as stalled:
            for _ in range(2):
                s = stalled.enter_context(socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT))
                s.sendall(f"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            time.sleep(1.0)
            assert rss() - before < (32 << 20)
        status, headers, body = _request(srv, "/big.bin")
        assert (status, int(headers["Content-Length"]), len(body)) == (200, size, size)
    finally:
        srv.stop()


@pytest.fixture
def arm_cell():
    scene = zv.Scene(zv.Robot.from_urdf(_data_root() / "kuka_iiwa" / "model.urdf"))
    for i in range(6):
        scene.add_box(f"crate{i}", [0.1, 0.1, 0.1], [0.6, -0.3 + 0.12 * i, 0.3 + 0.2 * i])
    return scene


def test_studio_bakes_are_bounded_never_block_edits_and_end_with_stop(arm_cell, studio_dir):
    srv = zv.serve_studio(arm_cell, studio_dir, max_bake_duration=1000.0)
    try:
        with _studio(srv) as first, _studio(srv) as second, _studio(srv) as third:
            for duration, error in ((3000, "duration 3000 s is beyond this server's limit of 1000 s "
                                           "(serve_studio's max_bake_duration)"),
                                    (-1, "duration must be positive, got -1")):
                third.send({"type": "simulate_physics", "duration": duration})
                result = third.next("sequence_result")
                assert (result["ok"], result["error"]) == (False, error)
            third.send({"type": "simulate_sequence", "name": "x", "max_duration": 1e6})
            assert "beyond this server's limit" in third.next("sequence_result")["error"]

            # Two long bakes take both of the long-work threads ...
            for ws in (first, second):
                ws.send({"type": "simulate_physics", "duration": 1000})
            time.sleep(0.5)
            # ... and a third client's edit is carried out at once.
            start = time.monotonic()
            third.send({"type": "update_obstacle_pose", "name": "crate0",
                        "pose": {"position": [0.0, 1.0, 0.05], "quaternion": [0, 0, 0, 1]}})
            third.next("obstacles", timeout=5.0)
            assert time.monotonic() - start < 1.0

            # A stop ends them at their next poll, and other Python threads
            # run meanwhile.
            counted = [0]
            done = threading.Event()

            def count():
                while not done.is_set():
                    counted[0] += 1

            counter = threading.Thread(target=count)
            counter.start()
            time.sleep(0.05)
            start, at_start = time.monotonic(), counted[0]
            srv.stop()
            took, during = time.monotonic() - start, counted[0] - at_start
            done.set()
            counter.join()
            assert took < 1.0, took
            assert during > 1000, during
    finally:
        srv.stop()  # a second stop does nothing
