"""Plan-view layouts as users take them: the sample cell drawn as SVG (read
by lxml), DXF (read and audited by ezdxf) and JSON (read by json), the
footprint, the argument checks with their exact texts, and the hull of the
drawings against shapely's."""

from __future__ import annotations

import json
import math
import pathlib
import random
import subprocess

import pytest
from _build_tools import find_tool, import_data, skip_reason

import zorvane as zv

ezdxf = pytest.importorskip("ezdxf")
etree = pytest.importorskip("lxml.etree")
shapely = pytest.importorskip("shapely")

PB = pathlib.Path(import_data("pybullet_data").getDataPath())
FIXTURES = pathlib.Path(__file__).parent / "fixtures"
SVG_NS = "{http://www.w3.org/2000/svg}"

LAYERS = ["ground", "equipment", "robot", "reach", "device", "sensor", "frame", "label", "dimension", "grid"]
SVG_CLASS = {layer: ("dim" if layer == "dimension" else layer) for layer in LAYERS}

ARM = """<robot name="arm">
  <link name="base_link"><collision><geometry><box size="0.1 0.1 0.1"/></geometry></collision></link>
  <link name="upper"><collision><origin xyz="0 0 0.15"/><geometry><box size="0.05 0.05 0.3"/></geometry></collision></link>
  <joint name="shoulder" type="revolute"><parent link="base_link"/><child link="upper"/><origin xyz="0 0 0.05"/>
    <axis xyz="0 0 1"/><limit lower="-3" upper="3" velocity="2" effort="40"/></joint>
</robot>"""


def sample_cell() -> zv.Scene:
    """Every kind of item the Python API can place today: two pybullet arms
    and a dual-arm composite, floor and raised obstacles, a mesh, a
    conveyor, a linear axis, a vehicle on a ring route with stations, zone,
    beam, vision and field sensors, a 270° lidar, frames and a pinned
    part."""
    kuka = zv.Robot.from_urdf(str(PB / "kuka_iiwa" / "model.urdf"))
    scene = zv.Scene(kuka, name="kuka", base_position=[0, 0, 0])
    scene.add_robot(zv.Robot.from_urdf(str(PB / "kuka_iiwa" / "model.urdf")), name="kuka2", base_position=[3, 0, 0])
    arm = zv.Robot.from_urdf_string(ARM)
    twin = zv.Robot.dual_arm(arm, arm, left_position=(0, 0.3, 0), right_position=(0, -0.3, 0))
    scene.add_robot(twin, name="twin", base_position=[1.5, 2, 0])
    scene.add_box("floor", [8, 8, 0.01], [1.5, 0, 0.005])
    scene.add_box("cell/table/top", [1.0, 0.6, 0.05], [1.5, -1.5, 0.75])
    scene.add_box("cell/table/leg", [0.05, 0.05, 0.75], [1.1, -1.3, 0.375])
    scene.add_cylinder("drum", 0.2, 0.8, [-1, -1, 0.4])
    scene.add_sphere("ball", 0.1, [-1, 1, 1.0])
    scene.add_mesh("cube_mesh", str(PB / "cube.obj"), [-1.5, 0, 0.5], scale=[0.2, 0.2, 0.2])
    scene.add_box("part", [0.1, 0.1, 0.1], [0.5, -2.5, 0.6])
    scene.add_conveyor("belt", [1.5, -2.5, 0.5], [2.0, 0.4, 0.1], [0.3, 0.0, 0.0])
    scene.add_box("slide/carriage", [0.2, 0.2, 0.1], [-2, -2, 0.5])
    scene.add_linear_axis("slide", ["slide/carriage"], [0, 1, 0], 0.2, (0.0, 1.5))
    scene.add_box("agv/deck", [0.6, 0.4, 0.3], [0.0, 4.0, 0.15])
    scene.add_vehicle("agv", ["agv/deck"], [[0, 4], [3, 4, 0.4], [3, 6], [0, 6]], {"dock": 0, "lift": 1},
                      speed=0.5, ring=True)
    scene.add_box("feed/p0", [0.1, 0.1, 0.1], [-2.5, -3.0, 0.05])
    scene.add_box("feed/p1", [0.1, 0.1, 0.1], [-2.5, -3.2, 0.05])
    scene.add_source("feeder", ["feed/p0", "feed/p1"], [-2.5, -3.0, 0.05], [-1.0, -2.5, 0.55], pitch=[0, -0.2, 0])
    scene.add_zone_sensor("guard", position=[3, -2, 0.5], size=[1, 1, 1])
    scene.add_beam_sensor("gate", [1.0, -2.8, 0.55], [1.0, -2.2, 0.55], watch=["part"])
    scene.add_frame("kuka/pick", [0.5, -1.5, 0.8])
    scene.add_camera("eye", position=[0, -3, 2], look_at=[0, 0, 0], fov=60, far=5.0)
    scene.add_vision_sensor("watch", "eye", watch=["part"])
    scene.add_lidar("scanner", position=[-2, 2, 0.2], fov=270, range=(0.1, 2.0))
    scene.add_field_sensor("protect", "scanner", watch_robot=True, range=1.5, sector=(-45, 45))
    scene.set_part("cell/table", kind="group", model="T-100")
    return scene


@pytest.fixture(scope="module")
def cell() -> zv.Scene:
    return sample_cell()


@pytest.fixture(scope="module")
def sheet(cell) -> dict:
    return json.loads(cell.layout("json"))


def by_layer(sheet: dict) -> dict[str, list[dict]]:
    out = {layer: [] for layer in LAYERS}
    for item in sheet["items"]:
        out[item["layer"]].append(item)
    return out


def test_json_sheet(cell, sheet):
    assert list(sheet) == ["title", "footprint", "items"]
    assert sheet["title"] == "kuka cell"
    layers = by_layer(sheet)
    assert [i["name"] for i in layers["robot"]] == ["kuka", "kuka2", "twin"]
    assert [i["name"] for i in layers["ground"]] == ["floor"]
    assert layers["reach"] == []  # robots built from URDF state no reach
    assert {i["shape"]["shape"] for i in layers["device"]} == {"polygon", "arrow", "polyline", "circle"}
    # The feeder: a dot where it puts parts, an arrow from where they wait.
    feeder = [i["shape"] for i in layers["device"] if i["name"] == "feeder"]
    assert feeder == [{"shape": "circle", "center": [-1.0, -2.5], "radius": 0.08},
                      {"shape": "arrow", "from": [-2.5, -3.0], "to": [-1.0, -2.5]}]
    route = next(i for i in layers["device"] if i["shape"]["shape"] == "polyline")["shape"]["points"]
    assert route[0] == route[-1] and len(route) == 5
    labels = [i["shape"]["text"] for i in layers["label"]]
    assert "agv:lift @z=0.40" in labels and "table (T-100)" in labels and "pick" in labels and "feeder" in labels
    sensors = [(i["name"], i["shape"]["shape"]) for i in layers["sensor"]]
    assert [n for n, k in sensors if k == "polyline"] == ["protect", "scanner"]
    arc = next(i for i in layers["sensor"] if i["name"] == "scanner" and i["shape"]["shape"] == "polyline")
    assert len(arc["shape"]["points"]) == 28  # 270° in 27 segments
    assert [k for n, k in sensors if n == "watch"] == ["line", "line", "line"]
    texts = [i["shape"]["text"] for i in layers["dimension"] if i["shape"]["shape"] == "text"]
    fp = cell.footprint()
    assert texts == [f"{fp['width']:.2f} m", f"{fp['depth']:.2f} m"]
    assert sheet["footprint"]["min"] == list(fp["min"]) and sheet["footprint"]["max"] == list(fp["max"])
    assert len(layers["grid"]) > 0
    no_grid = json.loads(cell.layout("json", grid=None, frames=False, labels=False, title="mine"))
    assert no_grid["title"] == "mine"
    kinds = {i["layer"] for i in no_grid["items"]}
    assert "grid" not in kinds and "frame" not in kinds
    assert [i["layer"] for i in no_grid["items"] if i["shape"]["shape"] == "text"] == ["dimension", "dimension"]


def dxf_entities_expected(sheet: dict) -> dict[str, int]:
    """Entities per DXF layer the sheet asks for: a cross is two lines, an
    arrow longer than 1e-9 m three, polygons and polylines one POLYLINE."""
    count: dict[str, int] = {}
    for item in sheet["items"]:
        shape = item["shape"]
        n = 1
        if shape["shape"] == "cross":
            n = 2
        elif shape["shape"] == "arrow" and math.dist(shape["from"], shape["to"]) > 1e-9:
            n = 3
        layer = "DIM" if item["layer"] == "dimension" else item["layer"].upper()
        count[layer] = count.get(layer, 0) + n
    return count


@pytest.mark.parametrize("units", ["mm", "m"])
def test_dxf_read_and_audited(cell, sheet, tmp_path, units):
    path = tmp_path / "cell.dxf"
    cell.export_layout(path, units=units)
    doc = ezdxf.readfile(path)
    auditor = doc.audit()
    assert len(auditor.errors) == 0, [str(e) for e in auditor.errors]
    assert doc.dxfversion == "AC1009"
    assert [layer.dxf.name for layer in doc.layers if layer.dxf.name not in ("0", "Defpoints")] == [
        "GROUND", "EQUIPMENT", "ROBOT", "REACH", "DEVICE", "SENSOR", "FRAME", "LABEL", "DIM", "GRID"]
    found: dict[str, int] = {}
    for e in doc.modelspace():
        found[e.dxf.layer] = found.get(e.dxf.layer, 0) + 1
    assert found == dxf_entities_expected(sheet)
    f = 1000.0 if units == "mm" else 1.0
    kuka = next(e for e in doc.modelspace() if e.dxftype() == "CIRCLE" and e.dxf.layer == "ROBOT")
    assert kuka.dxf.radius == pytest.approx(0.12 * f)
    assert kuka.dxf.center[0] == pytest.approx(0.0)


def test_svg_parsed(cell, sheet, tmp_path):
    svg = cell.layout()
    root = etree.fromstring(svg.encode())
    width, height = int(root.get("width")), int(root.get("height"))
    assert root.get("viewBox") == f"0 0 {width} {height}"
    groups = root.findall(f"{SVG_NS}g")
    layers = by_layer(sheet)
    assert [g.get("class") for g in groups] == [SVG_CLASS[layer] for layer in LAYERS if layers[layer]]
    for g in groups:
        layer = next(k for k, v in SVG_CLASS.items() if v == g.get("class"))
        assert len(g) == len(layers[layer]), layer
    title = root.findall(f"{SVG_NS}text")[-1]
    fp = cell.footprint()
    assert title.text == f"kuka cell \u2014 plan view, {fp['width']:.2f} \u00d7 {fp['depth']:.2f} m"
    robots = next(g for g in groups if g.get("class") == "robot")
    assert [c.find(f"{SVG_NS}title").text for c in robots] == ["kuka", "kuka2", "twin"]
    cell.export_layout(tmp_path / "cell.svg", scale=50)
    half = etree.parse(str(tmp_path / "cell.svg")).getroot()
    assert abs(int(half.get("width")) - width / 2) <= 1


def test_hostile_names_in_drawings(tmp_path):
    scene = zv.Scene()
    name = 'a<b&"c\'\nd\x01e\u00e9'
    scene.add_box(name, [1, 1, 1], [0, 0, 0.5])
    svg = scene.layout()
    root = etree.fromstring(svg.encode())  # forbidden characters are dropped
    tips = [t.text for t in root.iter(f"{SVG_NS}title")]
    assert 'a<b&"c\'\nde\u00e9' in tips
    path = tmp_path / "hostile.dxf"
    scene.export_layout(path)
    doc = ezdxf.readfile(path)
    assert len(doc.audit().errors) == 0
    labels = [e.dxf.text for e in doc.modelspace() if e.dxftype() == "TEXT" and e.dxf.layer == "LABEL"]
    # R12 keeps non-ASCII as \U+XXXX, which a reader may decode.
    assert labels in (['a<b&"c\' d e\\U+00E9'], ['a<b&"c\' d e\u00e9'])


def test_footprint():
    empty = zv.Scene().footprint()
    assert empty == {"min": (0.0, 0.0), "max": (0.0, 0.0), "width": 0.0, "depth": 0.0, "area": 0.0, "height": 0.0}
    scene = zv.Scene()
    scene.add_box("a", [2, 1, 1], [1, 0.5, 0.5])
    scene.add_box("b", [1, 1, 3], [5, 0.5, 1.5])
    fp = scene.footprint()
    assert list(fp) == ["min", "max", "width", "depth", "area", "height"]
    assert fp == {"min": (0.0, 0.0), "max": (5.5, 1.0), "width": 5.5, "depth": 1.0, "area": 5.5, "height": 3.0}
    assert scene.footprint(ground_z=1.0)["min"] == (4.5, 0.0)
    assert scene.footprint(ground_z=10.0)["area"] == 0.0


def test_formats_and_files(cell, tmp_path):
    assert cell.layout("dxf", units="m") != cell.layout("dxf")
    assert cell.layout("svg", scale=0) == cell.layout("svg", scale=float("nan")) == cell.layout("svg", scale=1e-320)
    assert cell.layout("svg", scale=0) == cell.layout("svg")
    (tmp_path / "a.json").write_text("old")
    cell.export_layout(str(tmp_path / "a.json"))
    assert json.loads((tmp_path / "a.json").read_text()) == json.loads(cell.layout("json"))
    cell.export_layout(tmp_path / "plan.txt", format="svg")
    assert (tmp_path / "plan.txt").read_text() == cell.layout("svg")
    cell.export_layout(tmp_path / "plan.dxf", units="m")
    assert (tmp_path / "plan.dxf").read_text() == cell.layout("dxf", units="m")


@pytest.mark.parametrize(
    ("call", "exc", "text"),
    [
        (lambda s, p: s.layout("json", units="in"), ValueError, 'layout: units must be "mm" or "m", got "in"'),
        (lambda s, p: s.layout("SVG"), ValueError, 'layout: unknown format "SVG" \u2014 use "svg", "dxf" or "json"'),
        (lambda s, p: s.export_layout(p / "a.SVG"), ValueError,
         'export_layout: unknown extension "SVG" \u2014 use .svg, .dxf or .json (or pass format=)'),
        (lambda s, p: s.export_layout(p / "plain"), ValueError,
         'export_layout: unknown extension "" \u2014 use .svg, .dxf or .json (or pass format=)'),
        (lambda s, p: s.export_layout(p / ".svg"), ValueError,
         'export_layout: unknown extension "" \u2014 use .svg, .dxf or .json (or pass format=)'),
        (lambda s, p: s.export_layout(p / "a.svg", units='m"\n'), ValueError,
         'layout: units must be "mm" or "m", got "m\\"\\n"'),
        (lambda s, p: s.export_layout(p / "a.svg", format="pdf"), ValueError,
         'layout: unknown format "pdf" \u2014 use "svg", "dxf" or "json"'),
    ],
)
def test_refusals(call, exc, text, tmp_path):
    scene = zv.Scene()
    with pytest.raises(exc) as info:
        call(scene, tmp_path)
    assert str(info.value) == text
    assert list(tmp_path.iterdir()) == []


def test_argument_types_and_io(tmp_path):
    scene = zv.Scene()
    with pytest.raises(TypeError, match="argument 'frames'"):
        scene.layout(frames="yes")
    with pytest.raises(TypeError, match="argument 'scale'"):
        scene.layout(scale="big")
    with pytest.raises(OSError) as info:
        scene.export_layout(tmp_path / "missing" / "a.svg")
    assert str(info.value).startswith(str(tmp_path / "missing" / "a.svg") + ": ")


HULL = find_tool("zorvane_scene/layout", "layout_hull_cli")


@pytest.mark.skipif(HULL is None, reason=skip_reason("layout_hull_cli"))
@pytest.mark.parametrize("seed", range(6))
def test_convex_hull_against_shapely(seed):
    rng = random.Random(seed)
    points = [(rng.uniform(-5, 5), rng.uniform(-5, 5)) for _ in range(rng.randint(3, 60))]
    points += rng.sample(points, 3)  # duplicates
    points += [(float("nan"), 1.0), (2.0, float("nan"))]
    rng.shuffle(points)
    text = "".join(f"{x!r} {y!r}\n" for x, y in points)
    out = subprocess.run([HULL], input=text, capture_output=True, text=True, check=True).stdout
    ring = [tuple(map(float, line.split())) for line in out.splitlines()]
    finite = [p for p in points if all(map(math.isfinite, p))]
    want = shapely.MultiPoint(finite).convex_hull
    assert ring[0] == ring[-1]
    got = shapely.Polygon(ring)
    assert got.is_valid and got.exterior.is_ccw
    assert got.area == pytest.approx(want.area, rel=1e-12)
    assert set(ring) == set(want.exterior.coords)


def test_a_robot_is_measured_as_it_stands():
    """An arm's footprint and height come from its links at the current
    joints, against pybullet's boxes of the same links."""
    import pybullet as p

    urdf = str(PB / "kuka_iiwa" / "model.urdf")
    scene = zv.Scene(zv.Robot.from_urdf(urdf), base_position=[1, 2, 0])
    q = [0.0, 1.0, 0.0, -0.5, 0.0, 0.0, 0.0]
    scene.set_joint_positions(q)
    fp = scene.footprint()
    client = p.connect(p.DIRECT)
    try:
        body = p.loadURDF(urdf, [1, 2, 0], useFixedBase=True, physicsClientId=client)
        for j, v in enumerate(q):
            p.resetJointState(body, j, v, physicsClientId=client)
        boxes = [p.getAABB(body, link, physicsClientId=client)
                 for link in range(-1, p.getNumJoints(body, physicsClientId=client))]
    finally:
        p.disconnect(client)
    lo = [min(b[0][k] for b in boxes) for k in range(3)]
    hi = [max(b[1][k] for b in boxes) for k in range(3)]
    assert fp["height"] == pytest.approx(hi[2], abs=0.05)
    assert fp["min"] == pytest.approx(lo[:2], abs=0.05) and fp["max"] == pytest.approx(hi[:2], abs=0.05)
    assert fp["max"][0] > 1.3  # leaning out along +x, not just its base


def test_svg_renders_in_chromium(cell, sheet, tmp_path):
    """The plan view as a browser draws it: inlined in a page for headless
    Chromium, every layer group lays out with a box (inside the drawing but
    for the ground), each
    robot's footprint where the sheet puts it, and a screenshot is taken."""
    import shutil

    browser = shutil.which("chromium-headless-shell") or shutil.which("chromium")
    assert browser, "headless Chromium is missing: scripts/setup installs chromium-headless-shell"
    svg = cell.layout()
    probe = """<pre id="out"></pre><script>
      const root = document.querySelector("svg");
      const out = {width: root.getBoundingClientRect().width, groups: {}, robots: []};
      for (const g of root.querySelectorAll(":scope > g")) {
        const b = g.getBBox();
        out.groups[g.getAttribute("class")] = [b.x, b.y, b.width, b.height, g.children.length];
      }
      out.labels = [...root.querySelectorAll(":scope > g.label > text")].map(t => {
        const b = t.getBBox();
        return [t.textContent, b.x, b.y, b.width, b.height];
      });
      for (const c of root.querySelectorAll(":scope > g.robot > *")) {
        const b = c.getBBox();
        out.robots.push([c.querySelector("title").textContent, b.x + b.width / 2, b.y + b.height / 2]);
      }
      document.getElementById("out").textContent = JSON.stringify(out);
    </script>"""
    page = tmp_path / "layout.html"
    page.write_text(f'<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0">{svg}{probe}'
                    "</body></html>", encoding="utf-8")
    common = [browser, "--no-sandbox", "--disable-gpu", "--window-size=1600,1600"]
    dom = subprocess.run(common + ["--dump-dom", page.as_uri()], check=True, capture_output=True, timeout=120).stdout
    drawn = json.loads(etree.fromstring(dom, etree.HTMLParser()).find(".//pre[@id='out']").text)
    root = etree.fromstring(svg.encode())
    width, height = float(root.get("width")), float(root.get("height"))
    assert drawn["width"] == pytest.approx(width)
    layers = by_layer(sheet)
    assert sorted(drawn["groups"]) == sorted(SVG_CLASS[layer] for layer in LAYERS if layers[layer])
    for name, (x, y, w, h, children) in drawn["groups"].items():
        assert children > 0 and w > 0 and h >= 0, name
        if name == "ground":
            continue  # the floor may reach past the sheet, which frames what stands on it
        assert -1 <= x and x + w <= width + 1 and -1 <= y and y + h <= height + 1, name
    # No label prints over another, as the browser sets the text.
    labels = drawn["labels"]
    assert len(labels) >= 20
    for i, (a, ax, ay, aw, ah) in enumerate(labels):
        for b, bx, by, bw, bh in labels[i + 1:]:
            apart = ax + aw <= bx + 0.5 or bx + bw <= ax + 0.5 or ay + ah <= by + 0.5 or by + bh <= ay + 0.5
            assert apart, (a, b)
    # The robots' circles centre where the SVG places them.
    circles = [(c.find(f"{SVG_NS}title").text, float(c.get("cx")), float(c.get("cy")))
               for g in root.findall(f"{SVG_NS}g") if g.get("class") == "robot" for c in g]
    assert [r[0] for r in drawn["robots"]] == [c[0] for c in circles] == ["kuka", "kuka2", "twin"]
    for (_, bx, by), (_, cx, cy) in zip(drawn["robots"], circles):
        assert bx == pytest.approx(cx, abs=0.5) and by == pytest.approx(cy, abs=0.5)
    shot = tmp_path / "layout.png"
    subprocess.run(common + [f"--screenshot={shot}", page.as_uri()], check=True, capture_output=True, timeout=120)
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and shot.stat().st_size > 10_000
