"""The studio server as the browser studio and a script use it.

Real sockets on 127.0.0.1: `websockets` is the studio's WebSocket client,
`http.client` fetches the routes, and the cell holds pybullet's iiwa, its
duck OBJ with material and texture, and boxes.
"""

from __future__ import annotations

import contextlib
import inspect
import json
import pathlib
import re
import shutil
import socket

import pytest
import zorvane as zv
from _build_tools import import_data
from _studio_client import STUDIO_INDEX, Studio, served_studio, studio_folder

websockets_sync = pytest.importorskip("websockets.sync.client")

TIMEOUT = 20.0


def _data_root() -> pathlib.Path:
    return pathlib.Path(import_data("pybullet_data").getDataPath())


@pytest.fixture
def duck_dir(tmp_path) -> pathlib.Path:
    """The duck's mesh, material and texture, and a file the studio must not get."""
    out = tmp_path / "duck"
    out.mkdir()
    for name in ("duck.obj", "duck.mtl", "duckCM.png"):
        shutil.copy(_data_root() / name, out / name)
    (out / "notes.txt").write_text("private notes\n")
    return out


@pytest.fixture
def cell(duck_dir):
    robot = zv.Robot.from_urdf(_data_root() / "kuka_iiwa" / "model.urdf")
    scene = zv.Scene(robot)
    scene.add_box("table", [1.0, 0.6, 0.05], [0.8, 0.0, 0.4])
    scene.add_mesh("duck", duck_dir / "duck.obj", [0.8, 0.0, 0.5], scale=[0.05, 0.05, 0.05])
    return scene


@pytest.fixture
def studio_dir(tmp_path) -> pathlib.Path:
    out = studio_folder(tmp_path)
    (tmp_path / "secret.txt").write_text("outside the studio\n")
    (out / "leak.txt").symlink_to(tmp_path / "secret.txt")
    return out


@pytest.fixture
def server(cell, studio_dir):
    srv = zv.serve_studio(cell, studio_dir)
    yield Studio(srv)
    srv.stop()


def _mesh_url(obstacles: dict, name: str) -> str:
    (duck,) = [o for o in obstacles["obstacles"] if o["name"] == name]
    return duck["geometry"]["url"]


def test_serve_studio_starts_reports_and_stops(cell, studio_dir):
    assert zv.StudioServer.__doc__ == (
        "Handle to a running studio server. Dropping it (or calling `stop`)\nshuts the server down."
    )
    assert str(inspect.signature(zv.serve_studio)) == (
        "(scene, studio_dir, host='127.0.0.1', port=0, physics=None, *, hosts=None, request_timeout=10.0, "
        "idle_timeout=60.0, send_timeout=30.0, min_send_rate=131072.0, max_connections=256, max_bake_duration=600.0, "
        "max_upload_bytes=33554432)")
    assert zv.serve_studio.__doc__.startswith("Starts the studio server on a background thread and returns immediately.\n")
    with pytest.raises(ValueError, match="^max_upload_bytes must be at least 1$"):
        zv.serve_studio(cell, studio_dir, max_upload_bytes=0)
    for physics in (1, "tarvex", 0.5):
        with pytest.raises(ValueError, match=r"^physics must be a bool or zv.Physics\(...\)$"):
            zv.serve_studio(cell, studio_dir, physics=physics)

    srv = zv.studio(cell, studio_dir, physics=zv.Physics(world=True))
    try:
        studio = Studio(srv)
        host, port, token = studio.host, studio.port, studio.token
        assert (host, len(token)) == ("127.0.0.1", 32) and port > 0
        assert srv.url == f"http://127.0.0.1:{port}/?token={token}"
        assert repr(srv) == f"StudioServer(url='{srv.url}')"
        # The port is taken while it runs.
        with pytest.raises(OSError, match=rf"^failed to bind 127.0.0.1:{port}: "):
            zv.serve_studio(cell, studio_dir, port=port)
    finally:
        assert srv.stop() is None and srv.stop() is None
    assert srv.url.startswith("http://127.0.0.1:")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)

    wide = zv.serve_studio(cell, studio_dir, host="0.0.0.0", physics=False)
    assert wide.url.startswith("http://127.0.0.1:")
    del wide  # dropping stops it as stop() does


def test_clients_get_the_cell_then_every_change(cell, server, capfd):
    with server.connect() as first, server.connect() as second:
        for ws in (first, second):
            kinds = [m["type"] for m in ws.until("state")]
            assert kinds[0] == "scene_init" and kinds[-1] == "state"
        # A Python edit reaches both.
        cell.set_joint_positions([0.1] * 7)
        for ws in (first, second):
            (state,) = [m for m in ws.until("state") if m["type"] == "state"]
            assert state["robots"][0]["joint_positions"] == [0.1] * 7
        # A frame that is not a command, text or binary, is printed, never
        # answered; the session lives on.
        first.send("{not json")
        first.send(b"\x00\x01")
        cell.set_joint_positions([0.2] * 7)
        (state,) = [m for m in first.until("state") if m["type"] == "state"]
        assert state["robots"][0]["joint_positions"] == [0.2] * 7
    err = capfd.readouterr().err
    assert err.count("zorvane: unparseable client message: ") == 2, err

    # A later client is replayed the last bake after the whole cell: the
    # message a client connected during the bake received, to the byte.
    with server.connect(handshake=True) as early:
        cell.simulate_physics(0.05)
        told = _raw_until(early, "sequence_result")
    with server.connect() as late:
        kinds = [m["type"] for m in late.until("state")]
        assert kinds[0] == "scene_init"
        assert _raw_until(late, "sequence_result") == told
    result = json.loads(told)
    assert result["ok"] and result["sequence"] == "physics" and result["planning_time_ms"] > 0


def _raw_until(client, kind: str) -> str:
    """The text of the next message of type `kind`, as sent."""
    while True:
        text = client.ws.recv(timeout=TIMEOUT)
        if json.loads(text)["type"] == kind:
            return text


def test_asset_routes_serve_the_meshes_and_nothing_beside_them(cell, server, duck_dir):
    with server.connect() as ws:
        (obstacles,) = [m for m in ws.until("state") if m["type"] == "obstacles"]
    url = _mesh_url(obstacles, "duck")
    token = server.token
    status, headers, body = server.request(f"{url}?token={token}")
    assert (status, body) == (200, (duck_dir / "duck.obj").read_bytes())
    assert headers["content-type"] == "application/octet-stream"
    assert headers["cache-control"] == "max-age=3600"
    for sibling in ("duck.mtl", "duckCM.png"):
        assert server.request(f"{url}/{sibling}?token={token}")[2] == (duck_dir / sibling).read_bytes()
    for refused in ("notes.txt", "..", "%2e%2e", "..%5cnotes.txt", "a%00b", ".duck.mtl"):
        assert server.request(f"{url}/{refused}?token={token}")[:1] == (404,), refused
    for path in ("/%2e%2e/secret.txt", "/../secret.txt", "/leak.txt", "/missing.html"):
        assert server.request(path)[0] == 404, path
    assert server.request(f"/meshes/duck?token={token}")[0] == 400
    # A target that is not a path from the root names no route.
    assert url.startswith("/") and server.request(f"{url[1:]}?token={token}")[0] == 400
    status, headers, body = server.request("/")
    assert status == 200 and body == STUDIO_INDEX.read_bytes()
    assert headers["X-Content-Type-Options"] == "nosniff"


def test_a_usd_robot_stage_is_packaged_once_per_revision(tmp_path, capfd):
    """A USD robot whose stage names a file outside its folder: a studio
    connecting (whose handshake hands out the stage's URLs) and the robot's
    file route share one package, so what the stage leaves out is said
    once; the stage edited on disk is packaged again, and said once more."""
    shutil.copytree(pathlib.Path(__file__).parent / "fixtures" / "usd_robots" / "kuka_iiwa", tmp_path / "arm")
    (tmp_path / "outside.png").write_bytes(b"\x89PNG")
    stage = tmp_path / "arm" / "lbr_iiwa.usda"
    original = stage.read_text()
    stage.write_text(original.replace("    float3[] extentsHint", "    asset outside = @../outside.png@\n"
                                      "    float3[] extentsHint", 1))
    scene = zv.Scene(zv.Robot.from_usd(str(stage)))
    said = lambda: capfd.readouterr().err.count("outside.png` lies outside")

    def fetch():
        for name in ("lbr_iiwa.usda", "Payload/Geometry.usda"):
            status, _, body = studio.request(f"/usd-assets/0/{name}?token={studio.token}")
            assert (status, body) == (200, (tmp_path / "arm" / name).read_bytes()), name

    with served_studio(scene, tmp_path) as studio:
        capfd.readouterr()
        with studio.connect(handshake=True):
            pass
        fetch()
        fetch()
        assert said() == 1
        stage.write_text(stage.read_text() + "\n")
        fetch()
        fetch()
        assert said() == 1


def test_api_routes_are_for_this_server_only(cell, server):
    port, token = server.port, server.token
    own = f"127.0.0.1:{port}"
    status, headers, body = server.request(f"/api/scene?token={token}")
    assert status == 200 and json.loads(body)["type"] == "scene_init"
    refused = [
        ("/api/scene", {}),
        ("/api/scene?token=" + "0" * 32, {}),
        (f"/api/scene?token={token}", {"Host": f"attacker.example:{port}"}),
    ]
    for path, headers in refused:
        assert server.request(path, headers=headers)[0] == 403, (path, headers)
    # Origin counts on a POST and on the upgrade.
    assert server.request(f"/api/project?token={token}", method="POST", body=b"{}",
                headers={"Origin": "http://attacker.example"})[0] == 403
    with pytest.raises(Exception):
        websockets_sync.connect(f"ws://{own}/ws?token={token}", origin="http://attacker.example",
                                open_timeout=TIMEOUT)
    with pytest.raises(Exception):
        websockets_sync.connect(f"ws://{own}/ws", open_timeout=TIMEOUT)

    status, headers, document = server.request(f"/api/project?token={token}")
    assert status == 200 and headers["content-disposition"] == 'attachment; filename="project.zorvane"'
    status, headers, script = server.request(f"/api/export.py?token={token}")
    assert status == 200 and headers["content-disposition"] == 'attachment; filename="scene.py"'
    assert script.decode() == cell.generate_python()
    status, headers, csv_text = server.request(f"/api/bom.csv?token={token}")
    assert status == 200 and headers["content-type"] == "text/csv; charset=utf-8"
    assert headers["content-disposition"] == 'attachment; filename="bom.csv"'
    assert csv_text.decode() == cell.bom().to_csv()

    post = f"/api/project?token={token}"
    status, _, text = server.request(post, method="POST", body=b"[")
    assert status == 400 and text.startswith(b"invalid project JSON: ")
    assert server.request(post, method="POST", body=b"\xff\xfe")[0] == 400
    # An upload may pass the 2 MiB every other body is held to.
    status, _, text = server.request(post, method="POST", body=b" " * 2_097_153)
    assert status == 400 and text.startswith(b"invalid project JSON: EOF while parsing a value")
    with server.connect(handshake=True) as ws:
        moved = json.loads(document)
        moved["obstacles"][0]["pose"]["position"] = [2.0, 0.0, 0.4]
        status, _, text = server.request(post, method="POST", body=json.dumps(moved).encode(),
                               headers={"Origin": f"http://{own}"})
        assert (status, text) == (200, b"")
        refreshed = ws.until("state")
        assert "scene_init" not in [m["type"] for m in refreshed]
        (obstacles,) = [m for m in refreshed if m["type"] == "obstacles"]
        (table,) = [o for o in obstacles["obstacles"] if o["name"] == "table"]
        assert table["pose"]["position"] == [2.0, 0.0, 0.4]
    assert cell.obstacle_pose("table")[0] == [2.0, 0.0, 0.4]


def test_a_client_that_stops_reading_catches_up_with_the_whole_cell(cell, server):
    for i in range(30):
        cell.add_box(f"crate{i}", [0.1, 0.1, 0.1], [0.0, 1.0 + 0.2 * i, 0.05])
    with server.connect(handshake=True, max_queue=2) as ws:
        cell.add_frame("pick", [0.5, 0.5, 0.5])
        for i in range(2000):
            cell.set_obstacle_pose("crate0", [0.001 * i, 1.0, 0.05])
        last = {m["type"]: m for m in ws.drain(3.0)}
    (crate,) = [o for o in last["obstacles"]["obstacles"] if o["name"] == "crate0"]
    assert crate["pose"]["position"] == [0.001 * 1999, 1.0, 0.05]
    assert [f["name"] for f in last["frames"]["frames"]] == ["pick"]


class _Chromium:
    """A live headless Chromium driven over its debugging protocol, one
    profile for the whole test (so a cookie set by one page is there for
    the next). Started in a process group of its own and ended with the
    whole group: the `chromium` launcher is a shell script, and ending it
    alone would leave the browser's processes behind."""

    def __init__(self, browser: str):
        import subprocess
        import tempfile
        import time
        import urllib.request

        self._profile = tempfile.TemporaryDirectory()
        self._stack = contextlib.ExitStack()
        self._proc = subprocess.Popen([browser, "--no-sandbox", "--disable-gpu", "--remote-debugging-port=0",
                                       f"--user-data-dir={self._profile.name}", "about:blank"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                      start_new_session=True)
        try:
            port = None
            deadline = time.monotonic() + 60
            while port is None and time.monotonic() < deadline:
                line = self._proc.stderr.readline()
                if not line:
                    break
                found = re.search(r"DevTools listening on ws://[^:]+:(\d+)/", line)
                port = found and int(found.group(1))
            assert port, "headless Chromium did not open its debugging port"
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=TIMEOUT) as answer:
                page = next(t for t in json.load(answer) if t["type"] == "page")
            self._cdp = self._stack.enter_context(websockets_sync.connect(page["webSocketDebuggerUrl"],
                                                                          max_size=None))
            self._ids = iter(range(1, 1 << 30))
        except BaseException:
            self.close()
            raise

    def call(self, method: str, **params) -> dict:
        n = next(self._ids)
        self._cdp.send(json.dumps({"id": n, "method": method, "params": params}))
        while True:
            reply = json.loads(self._cdp.recv(timeout=TIMEOUT))
            if reply.get("id") == n:
                return reply.get("result", {})

    def evaluate(self, expression: str):
        got = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        return got.get("result", {}).get("value")

    def page_log(self, url: str) -> str:
        """What the fixture page at `url` shows once its socket has settled.

        The page's log is polled in real time: a virtual-time budget does
        not wait for a WebSocket, so on a busy machine a dump could be taken
        before the socket had answered."""
        import time

        self.call("Page.navigate", url=url)
        text = "waiting"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            text = self.evaluate("(document.getElementById('log') || {}).textContent || 'waiting'") or "waiting"
            if text != "waiting":
                break
            time.sleep(0.05)
        return text

    def close(self):
        import os
        import signal

        self._stack.close()
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self._proc.pid, signal.SIGKILL)
        self._proc.wait()
        self._proc.stderr.close()
        self._profile.cleanup()


def test_a_browser_page_gets_the_cell_and_a_foreign_page_is_refused(server, studio_dir, tmp_path):
    """The fixture page in headless Chromium: served by the studio it opens
    the socket with the token of its own address and receives the cell,
    and its own loads of meshes carry the token in the cookie it was given;
    the same page served by another site (another port) or opened from a
    file names the server and the token, and the browser's Origin gets it
    refused; a page of another site cannot load a mesh or its texture, not
    even in a browser holding the cookie."""
    import http.server
    import threading

    browser = shutil.which("chromium-headless-shell") or shutil.which("chromium")
    assert browser, "headless Chromium is missing: scripts/setup installs chromium-headless-shell"
    with server.connect() as ws:
        (obstacles,) = [m for m in ws.until("state") if m["type"] == "obstacles"]
    mesh = _mesh_url(obstacles, "duck")
    host, port, token = server.host, server.port, server.token
    (tmp_path / "foreign").mkdir()
    shutil.copy(studio_dir / "index.html", tmp_path / "foreign" / "index.html")
    (tmp_path / "foreign" / "probe.html").write_text("<!doctype html><title>another site</title>")
    handler = lambda *a, **kw: http.server.SimpleHTTPRequestHandler(  # noqa: E731
        *a, directory=str(tmp_path / "foreign"), **kw)
    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    chromium = None
    try:
        chromium = _Chromium(browser)
        assert chromium.page_log(server.server.url) == "first scene_init"
        assert chromium.evaluate(f"fetch('{mesh}/duckCM.png').then(r => r.status)") == 200

        query = f"?server={host}:{port}&token={token}"
        foreign = f"http://127.0.0.1:{other.server_address[1]}"
        assert chromium.page_log(f"{foreign}/index.html{query}") == "refused"
        chromium.call("Page.navigate", url=f"{foreign}/probe.html")
        for _ in range(1000):
            if chromium.evaluate("document.readyState === 'complete' && document.title") == "another site":
                break
        # The texture the studio page loaded sits in the browser's cache,
        # which the pages of every port of this host share; a fresh copy
        # is asked of the server with the cookie alone.
        for texture in (f"{mesh}/duckCM.png", f"{mesh}/duckCM.png?fresh=1"):
            image = ("new Promise(done => { const i = new Image(); i.onload = () => done('loaded ' + i.width); "
                     f"i.onerror = () => done('refused'); i.src = 'http://{host}:{port}{texture}'; }})")
            assert chromium.evaluate(image) == "refused", texture
        script = ("new Promise(done => { const s = document.createElement('script'); s.onload = () => done('ran'); "
                  f"s.onerror = () => done('refused'); s.src = 'http://{host}:{port}{mesh}'; "
                  "document.head.appendChild(s); })")
        assert chromium.evaluate(script) == "refused"
        assert chromium.page_log((studio_dir / "index.html").as_uri() + query) == "refused"
    finally:
        if chromium is not None:
            chromium.close()
        other.shutdown()
        other.server_close()


def test_an_upload_that_changes_a_robot_is_refused_and_changes_nothing(cell, server, tmp_path):
    """A studio cannot rebuild its robots: an upload whose robot is built
    otherwise (a joint limit edited in its URDF, or a USD stage in its
    place) is refused naming the robot, before its name or base pose, or
    anything else it says, is applied. The studio's own download of the
    same cell goes back in, a USD robot's too."""
    post = f"/api/project?token={server.token}"
    own = {"Origin": f"http://127.0.0.1:{server.port}"}
    document = json.loads(server.request(f"/api/project?token={server.token}")[2])
    before = cell._project_json()

    def edited(**source):
        out = json.loads(json.dumps(document))
        robot = out["robots"][0]
        robot["source"] = robot["source"] | source
        robot["name"] = "renamed"
        robot["base_pose"]["position"] = [0.5, 0.5, 0.0]
        out["obstacles"][0]["pose"]["position"] = [2.0, 0.0, 0.4]
        return json.dumps(out).encode()

    urdf = document["robots"][0]["source"]["xml"]
    narrowed, count = re.subn(r'upper="[^"]*"', 'upper="0.5"', urdf, count=1)
    assert count == 1
    stage = pathlib.Path(__file__).parent / "fixtures" / "usd_robots" / "kuka_iiwa" / "lbr_iiwa.usda"
    for body in (edited(xml=narrowed), edited(kind="usd", path=str(stage), articulation_root="/lbr_iiwa")):
        status, _, text = server.request(post, method="POST", body=body, headers=own)
        assert (status, text.decode()) == (400, "project does not fit this scene: robot `lbr_iiwa` is built from "
                                                 "another source than the cell's; a studio keeps the robots it has "
                                                 "(load the project from Python to change them)")
        assert cell._project_json() == before
    status, _, text = server.request(post, method="POST", body=json.dumps(document).encode(), headers=own)
    assert (status, text) == (200, b"")

    usd_cell = zv.Scene(zv.Robot.from_usd(str(stage)))
    with served_studio(usd_cell, tmp_path / "usd") as studio:
        downloaded = studio.request(f"/api/project?token={studio.token}")[2]
        assert json.loads(downloaded)["robots"][0]["source"]["kind"] == "usd"
        status, _, text = studio.request(f"/api/project?token={studio.token}", method="POST", body=downloaded,
                                         headers={"Origin": f"http://127.0.0.1:{studio.port}"})
        assert (status, text) == (200, b"")


def test_the_studio_takes_back_what_it_serves_and_names_its_upload_cap(tmp_path):
    """A cell of 6,000 boxes downloads as 2.7 MB and goes back in whole;
    past the cap `max_upload_bytes` sets, or past the small one every
    other body has, the answer is 413 naming the cap, whether the body
    declares its length or comes in chunks."""
    scene = zv.Scene(zv.Robot.from_urdf(_data_root() / "kuka_iiwa" / "model.urdf"))
    for i in range(6000):
        scene.add_box(f"box{i}", [0.05, 0.05, 0.05], [0.1 * (i % 80), 1.0 + 0.1 * (i // 80), 0.025])
    with served_studio(scene, tmp_path / "wide") as studio:
        post = f"/api/project?token={studio.token}"
        own = {"Origin": f"http://127.0.0.1:{studio.port}"}
        status, _, document = studio.request(post)
        assert status == 200 and len(document) > 2_500_000
        moved = json.loads(document)
        moved["obstacles"][-1]["pose"]["position"] = [9.0, 9.0, 0.025]
        status, _, text = studio.request(post, method="POST", body=json.dumps(moved).encode(), headers=own)
        assert (status, text) == (200, b"")
        assert scene.obstacle_pose("box5999")[0] == [9.0, 9.0, 0.025]
        # Without the token a body is held to the small cap, unread.
        status, _, text = studio.request("/api/project", method="POST", body=document, headers=own)
        assert (status, text) == (413, b"a request body may be at most 2097152 bytes on this studio server")

    with served_studio(scene, tmp_path / "narrow", max_upload_bytes=1_000_000) as studio:
        post = f"/api/project?token={studio.token}"
        own = {"Origin": f"http://127.0.0.1:{studio.port}"}
        said = (b"a project upload may be at most 1000000 bytes on this studio server "
                b"(serve_studio's max_upload_bytes)")
        # An iterable body goes in chunks, with no declared length.
        chunks = (document[i:i + 65536] for i in range(0, len(document), 65536))
        for body in (document, chunks):
            status, response, text = studio.request(post, method="POST", body=body, headers=own)
            assert (status, response["content-type"], text) == (413, "text/plain; charset=utf-8", said)
    assert scene.obstacle_pose("box5999")[0] == [9.0, 9.0, 0.025]
