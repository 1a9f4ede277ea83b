"""The bill of materials as users meet it: `Scene.bom` over a cell of
pybullet's robots (a tool stack, a dual arm, a bare body, a walker on its
vehicle, two PLCs of one model, a pinned fence group), its three texts read
back by csv, json and markdown-it-py, `export_bom` and `Bom.save`, the
studio's `bom` message and `/api/bom.csv` over a real socket, the cell
report's BOM row, block and JSON agreeing with the bill, and the
`check`/`requirements` hand-over to `zorvane.select`."""

from __future__ import annotations

import csv
import io
import json
import math
import pathlib
import random
import re
import struct
import sys
import types
import urllib.request

import pytest
from markdown_it import MarkdownIt

from _build_tools import import_data
from _studio_client import served_studio

import zorvane as zv


PB = pathlib.Path(import_data("pybullet_data").getDataPath())
TIMEOUT = 20.0

BLOCK = ('<robot name="b"><link name="b"><collision><geometry><box size="0.05 0.05 0.05"/></geometry></collision>'
         '</link></robot>')
BARE = '<robot name="bare"><link name="only"/></robot>'
ARM = """<robot name="arm">
  <link name="base_link"><collision><geometry><box size="0.1 0.1 0.1"/></geometry></collision></link>
  <link name="upper"><collision><origin xyz="0 0 0.15"/><geometry><box size="0.05 0.05 0.3"/></geometry></collision></link>
  <link name="flange"/>
  <joint name="shoulder" type="revolute"><parent link="base_link"/><child link="upper"/><origin xyz="0 0 0.05"/>
    <axis xyz="0 0 1"/><limit lower="-3" upper="3" velocity="2" effort="40"/></joint>
  <joint name="wrist" type="fixed"><parent link="upper"/><child link="flange"/><origin xyz="0 0 0.3"/></joint>
</robot>"""
LEGS = ("FR", "FL", "RR", "RL")


def plain(path: pathlib.Path) -> str:
    return re.sub(r"<(visual|collision)>.*?</\1>", "", path.read_text(), flags=re.S)


def bom_cell() -> zv.Scene:
    """A cell no other test uses, holding every kind of row the bill knows."""
    iiwa = zv.Robot.from_urdf_string(plain(PB / "kuka_iiwa" / "model.urdf"))
    block = zv.Robot.from_urdf_string(BLOCK)
    stacked = iiwa.attach_tool(block, flange="lbr_iiwa_link_7", prefix="g_").attach_tool(
        block, flange="g_b", prefix="h_")
    scene = zv.Scene(stacked, name="iiwa")
    # pybullet's plane: no joints, a collision box; its visual names a mesh.
    plane = re.sub(r"<visual>.*?</visual>", "", (PB / "plane.urdf").read_text(), flags=re.S)
    scene.add_robot(zv.Robot.from_urdf_string(plane), name="plane")
    scene.add_robot(zv.Robot.from_urdf_string(BARE), name="bare")
    arm = zv.Robot.from_urdf_string(ARM)
    scene.add_robot(zv.Robot.dual_arm(arm, arm, left_position=(0, 0.3, 0), right_position=(0, -0.3, 0)), name="d",
                    base_position=[3, 0, 0])
    dog = zv.Robot.from_urdf_string(plain(PB / "a1" / "a1.urdf"))
    scene.add_robot(dog, name="dog", base_position=[6, 0, 0])
    scene.add_vehicle("kennel", [], [[6, 0], [7.0, 0]], {"home": 0, "far": 1}, drive="holonomic")
    stance = {f"{leg}_{j}": v for leg in LEGS for j, v in (("hip_joint", 0.0), ("upper_joint", 0.8),
                                                         ("lower_joint", -1.6))}
    scene.mount_robot("kennel", robot="dog", gait=zv.Gait(legs={leg: (f"{leg}_toe", "point") for leg in LEGS},
                                                          stance=stance, period=0.4, lift=0.05))
    scene.add_io_node("plc1", kind="plc", model="S7-1500")
    scene.add_io_node("plc2", kind="plc", model="S7-1500")
    scene.add_io_node("notes", kind="other", label="spare | terminal box")
    for i in range(3):
        scene.add_box(f"fence/panel{i}", [1.0, 0.05, 1.0], [2.0, i - 1.0, 0.5])
    scene.set_part("fence", kind="group", qty=12, category="structure.fence", mass_kg=45.5, finish="RAL 7035")
    scene.set_part("iiwa/tool", kind="tool", manufacturer="Schunk", model="EGP-40", mass_kg=0.4)
    scene.set_part("iiwa/controller", kind="io_node", manufacturer="KUKA", model="KR C4 compact")
    scene.add_camera("eye", position=(1, 1, 2), look_at=(0, 0, 0))
    return scene


# The reviewed rows: category, names, manufacturer, model, qty, targets.
EXPECTED = [
    ("robot", ["iiwa"], None, None, 1, [("robot", "iiwa", False)]),
    ("tool", ["iiwa/tool"], "Schunk", "EGP-40", 1, [("tool", "iiwa/tool", True)]),
    ("tool", ["iiwa/tool2"], None, None, 1, [("tool", "iiwa/tool2", True)]),
    ("robot_controller", ["iiwa/controller"], "KUKA", "KR C4 compact", 1, [("io_node", "iiwa/controller", True)]),
    ("robot", ["plane"], None, None, 1, [("robot", "plane", False)]),
    ("robot", ["d/left"], None, None, 1, [("robot", "d", False)]),
    ("robot", ["d/right"], None, None, 1, [("tool", "d/right", True)]),
    ("robot_controller", ["d/controller"], None, None, 1, [("io_node", "d/controller", True)]),
    ("robot", ["dog"], None, None, 1, [("robot", "dog", False)]),
    ("sensor.camera", ["eye"], None, None, 1, [("camera", "eye", False)]),
    ("plc", ["plc1", "plc2"], None, "S7-1500", 2, [("io_node", "plc1", False), ("io_node", "plc2", False)]),
    ("other", ["notes"], None, None, 1, [("io_node", "notes", False)]),
    ("structure.fence", ["fence"], None, None, 12, [("group", "fence", False)]),
]


@pytest.fixture(scope="module")
def cell():
    return bom_cell()


def test_the_rows_of_a_cell_match_the_reviewed_table(cell):
    bom = cell.bom()
    got = [(r["category"], r["names"], r["manufacturer"], r["model"], r["qty"],
            [(t["kind"], t["name"], t["derived"]) for t in r["targets"]]) for r in bom.rows]
    assert got == EXPECTED
    first = bom.rows[0]
    assert list(first) == ["category", "names", "manufacturer", "model", "catalog", "qty", "description",
                           "attributes", "targets"]
    assert bom.rows[3]["description"] == "controller for iiwa"
    assert bom.rows[-1]["attributes"] == {"finish": "RAL 7035", "mass_kg": 45.5}
    assert bom.attribute_keys() == ["finish", "mass_kg"]
    assert bom.total("mass_kg") == pytest.approx(45.5 * 12 + 0.4)
    assert bom.total("finish") is None and bom.total("nothing") is None
    unidentified = bom.unidentified()
    assert [r["names"] for r in unidentified] == [["iiwa"], ["iiwa/tool2"], ["plane"], ["d/left"], ["d/right"],
                                                   ["d/controller"], ["dog"], ["eye"], ["notes"], ["fence"]]
    assert len(bom) == 13 and repr(bom) == "Bom(13 rows, 10 unidentified)"
    assert repr(zv.Scene().bom()) == "Bom(0 rows)"
    with pytest.raises(TypeError, match="argument 'key'"):
        bom.total(3)


def test_the_three_texts_read_back(cell):
    bom = cell.bom()
    rows = list(csv.reader(io.StringIO(bom.to_csv(), newline="")))
    header = rows[0]
    assert header == ["category", "manufacturer", "model", "catalog", "qty", "description", "names", "finish",
                      "mass_kg"]
    assert all(len(r) == len(header) for r in rows)
    assert rows[11][6] == "plc1; plc2" and rows[11][4] == "2"
    assert rows[13] == ["structure.fence", "", "", "", "12", "", "fence", "RAL 7035", "45.5"]
    assert bom.to_csv().endswith("\n")

    text = bom.to_json()
    doc = json.loads(text)
    assert text == json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False)
    assert doc["totals"] == {"mass_kg": 546.4} and doc["rows"][-1]["qty"] == 12
    assert '"mass_kg": 45.5' in text and "targets" not in text

    md = bom.to_markdown()
    tokens = MarkdownIt().enable("table").parse(md)
    cells_per_row = []
    count = 0
    for tok in tokens:
        if tok.type == "tr_open":
            count = 0
        elif tok.type in ("th_open", "td_open"):
            count += 1
        elif tok.type == "tr_close":
            cells_per_row.append(count)
    assert cells_per_row == [10] * 14
    inline = [t.content for t in tokens if t.type == "inline"]
    assert "spare | terminal box" in inline  # the escaped bar stays inside its cell
    assert md.endswith("\n\nTotals: mass_kg = 546.4\n")


def markdown_table(md: str) -> list[list[str]]:
    """The rows of the first table markdown-it-py finds, as cell texts."""
    table, row = [], None
    for tok in MarkdownIt().enable("table").parse(md):
        if tok.type == "tr_open":
            row = []
        elif tok.type == "inline" and row is not None:
            row.append(tok.content)
        elif tok.type == "tr_close":
            table.append(row)
            row = None
    return table


@pytest.mark.parametrize("ending", ["\r", "\r\n", "\n"])
def test_a_line_ending_inside_a_field_stays_inside_its_cell(ending):
    scene = zv.Scene(zv.Robot.from_urdf(PB / "kuka_iiwa" / "model.urdf"), name="iiwa")
    model, note = f"carriage{ending}return", f"two{ending}lines{ending}"
    scene.set_part("iiwa", model=model, qty=3, note=note)
    table = markdown_table(scene.bom().to_markdown())
    assert table == [["#", "category", "manufacturer", "model", "catalog", "qty", "description", "names", "note"],
                     ["1", "robot", "", "carriage return", "", "3", "", "iiwa", "two lines"],
                     ["2", "robot_controller", "", "", "", "1", "controller for iiwa", "iiwa/controller", ""]]
    # CSV and JSON carry the text as it was written.
    rows = list(csv.DictReader(io.StringIO(scene.bom().to_csv(), newline="")))
    assert (rows[0]["model"], rows[0]["note"], rows[0]["qty"]) == (model, note, "3")
    assert json.loads(scene.bom().to_json())["rows"][0]["model"] == model


G50_ORDER = json.loads((pathlib.Path(__file__).parent / "fixtures" / "mounting" / "iso9409_tool.json")
                       .read_text(encoding="utf-8"))["order"]
G50_URDF = ('<robot name="g50"><link name="g50_mount"/><link name="g50_tcp"/><joint name="tcp" type="fixed">'
            '<parent link="g50_mount"/><child link="g50_tcp"/><origin xyz="0 0 0.1"/></joint></robot>')


def required_text(item: dict) -> str:
    """A required part as the CSV and Markdown cells show it, from the JSON."""
    facts = [f for f in (item["category"], item["catalog"]) if f is not None and f != item["name"]]
    facts += [item["note"]] if item["note"] is not None else []
    return f"{item['qty']} \u00d7" + (f" {item['name']}" if item["name"] else "") + \
        (f" ({', '.join(facts)})" if facts else "")


def test_required_parts_show_in_every_form(tmp_path):
    """Two iiwas carry a gripper from a local catalog package whose order
    requires four screws and four washers: its merged line of two grippers
    needs eight of each, and CSV, Markdown and JSON all say so."""
    import yaml

    package = tmp_path / "acme" / "grippers" / "g50" / "r1"
    package.mkdir(parents=True)
    (package / "model.urdf").write_text(G50_URDF)
    (package / "manifest.yaml").write_text(yaml.safe_dump({
        "id": "acme/grippers/g50/r1", "name": "G50", "category": "tool.gripper", "product": "G50",
        "frames": {"mount_frame": "g50_mount", "tcp_default": "g50_tcp"}, "order": G50_ORDER}))
    gripper = zv.Robot.from_package(package)
    iiwa = zv.Robot.from_urdf(PB / "kuka_iiwa" / "model.urdf")
    scene = zv.Scene(iiwa.attach_tool(gripper, flange="lbr_iiwa_link_7", prefix="g/"), name="painter")
    scene.add_robot(iiwa.attach_tool(gripper, flange="lbr_iiwa_link_7", prefix="g/"), name="loader",
                    base_position=[2, 0, 0])
    bom = scene.bom()
    expected = "8 \u00d7 ISO 4762 M6 \u00d7 20 - 8.8 (screw); 8 \u00d7 ISO 7089 6 - 200 HV (washer, Unterlegscheibe)"

    rows = list(csv.DictReader(io.StringIO(bom.to_csv(), newline="")))
    assert [(r["names"], r["qty"], r["requires"]) for r in rows] == [
        ("painter", "1", ""), ("painter/tool; loader/tool", "2", expected), ("painter/controller", "1", ""),
        ("loader", "1", ""), ("loader/controller", "1", "")]

    doc = json.loads(bom.to_json())
    line = doc["rows"][1]
    assert [(i["part_number"], i["qty"]) for i in line["order"]["requires"]] == [
        ("ISO 4762 M6 \u00d7 20 - 8.8", 4), ("ISO 7089 6 - 200 HV", 4)]  # per gripper, as ordered
    assert [(i["name"], i["qty"]) for i in line["requires"]] == [
        ("ISO 4762 M6 \u00d7 20 - 8.8", 8), ("ISO 7089 6 - 200 HV", 8)]
    assert "; ".join(required_text(i) for i in line["requires"]) == expected
    assert all("requires" not in r for i, r in enumerate(doc["rows"]) if i != 1)

    table = markdown_table(bom.to_markdown())
    header = table[0]
    assert header[-1] == "requires"
    assert [dict(zip(header, r))["requires"] for r in table[1:]] == [r["requires"] for r in rows]


def iiwa_package(root: pathlib.Path, category: str) -> pathlib.Path:
    """pybullet's iiwa as a local catalog package filed under `category`,
    its manifest naming the controller it is sold with."""
    import yaml
    import _catalog_fixture as F

    package = root / category / "kuka" / "iiwa" / "r1"
    F._copy_urdf(PB / "kuka_iiwa" / "model.urdf", package, "model.urdf")
    (package / "manifest.yaml").write_text(yaml.safe_dump({
        "id": "kuka/iiwa/r1", "name": "LBR iiwa 14 R820", "category": category, "manufacturer": {"name": "KUKA"},
        "specs": {"reach_mm": 820, "controller": "KR C4"},
        "frames": {"mount_frame": "lbr_iiwa_link_0", "flange_frame": "lbr_iiwa_link_7",
                   "tcp_default": "lbr_iiwa_link_7"}}, sort_keys=False))
    return package


@pytest.mark.parametrize("category", ["robot.manipulator", "manipulator"])
def test_a_catalog_arm_brings_its_controller_whatever_family_files_it(tmp_path, category):
    """Four catalog arms give four controller rows of the manifest's
    controller, merged into one line, and each can be pinned."""
    arm = zv.Robot.from_package(iiwa_package(tmp_path, category))
    scene = zv.Scene(arm, name="a0")
    for i in range(1, 4):
        scene.add_robot(arm, name=f"a{i}", base_position=[2.0 * i, 0, 0])
    rows = [(r["category"], r["names"], r["manufacturer"], r["model"], r["qty"]) for r in scene.bom().rows]
    names = [f"a{i}" for i in range(4)]
    assert rows == [(category, names, "KUKA", "LBR iiwa 14 R820", 4),
                    ("robot_controller", [f"{n}/controller" for n in names], "KUKA", "KR C4", 4)]
    assert scene.set_part("a2/controller", model="KR C4 compact", qty=1) == "io_node"
    controllers = [r for r in scene.bom().rows if r["category"] == "robot_controller"]
    assert [(r["names"], r["model"]) for r in controllers] == [
        (["a0/controller", "a1/controller", "a3/controller"], "KR C4"), (["a2/controller"], "KR C4 compact")]


def test_export_bom_and_save_pick_the_format(cell, tmp_path):
    bom = cell.bom()
    for name, format, text in (("a.csv", None, bom.to_csv()), ("a.md", None, bom.to_markdown()),
                               ("a.markdown", None, bom.to_markdown()), ("a.json", None, bom.to_json()),
                               ("a.txt", "csv", bom.to_csv()), ("a.csv", "json", bom.to_json())):
        path = tmp_path / name
        cell.export_bom(path, format=format)
        assert path.read_text(encoding="utf-8") == text
        bom.save(str(path), format=format)
        assert path.read_text(encoding="utf-8") == text
    refusals = [
        (lambda: bom.save(tmp_path / "b.csv", format="CSV"),
         'BOM: unknown format "CSV" \u2014 use "csv", "md" or "json"'),
        (lambda: cell.export_bom(tmp_path / "b.CSV"),
         'BOM: unknown extension "CSV" \u2014 use .csv, .md or .json (or pass format=)'),
        (lambda: bom.save(tmp_path / ".csv"), 'BOM: unknown extension "" \u2014 use .csv, .md or .json (or pass format=)'),
        (lambda: bom.save(tmp_path / "noext"), 'BOM: unknown extension "" \u2014 use .csv, .md or .json (or pass format=)'),
    ]
    for call, message in refusals:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.csv", "a.json", "a.markdown", "a.md", "a.txt"]
    missing = tmp_path / "no" / "dir" / "b.csv"
    with pytest.raises(OSError) as e:
        bom.save(str(missing))
    assert str(e.value).startswith(f"{missing}: ")


def test_a_formula_in_a_text_cell_is_not_run(tmp_path):
    scene = zv.Scene()
    scene.add_box("=cmd", [1, 1, 1], [0, 0, 0])
    scene.set_part("=cmd", kind="obstacle", model="-1+2", attributes={"@key": "+x", "n": -3})
    rows = list(csv.reader(io.StringIO(scene.bom().to_csv())))
    assert rows[0][-2:] == ["'@key", "n"]
    assert rows[1] == ["part", "", "'-1+2", "", "1", "", "'=cmd", "'+x", "-3"]


# ---- the studio --------------------------------------------------------------------

def test_the_studio_gets_the_bill_in_the_handshake_after_edits_and_as_csv(tmp_path):
    scene = bom_cell()
    with served_studio(scene, tmp_path) as studio:
        with studio.connect() as client:
            kinds = [m["type"] for m in client.until("state")]
            refresh = kinds[kinds.index("scene_init") + 1:]
            assert refresh.index("bom") == 12 and refresh[-2:] == ["bom", "state"]
        with studio.connect() as client:
            handshake = client.until("state")
            (bom_message,) = [m for m in handshake if m["type"] == "bom"]
            assert list(bom_message) == ["type", "lines", "totals"]
            assert bom_message["totals"] == {"mass_kg": pytest.approx(546.4)}
            line = bom_message["lines"][1]
            assert list(line) == ["category", "manufacturer", "model", "catalog", "qty", "description", "attributes",
                                  "order", "targets", "identified"]
            assert line["identified"] and line["targets"] == [{"kind": "tool", "name": "iiwa/tool", "derived": True}]
            assert bom_message["lines"][0]["identified"] is False and bom_message["lines"][0]["catalog"] is None
            edits = [
                lambda: scene.set_part("eye", kind="camera", model="Basler"),
                lambda: scene.remove_part("eye"),
                lambda: scene.add_lidar("scan", position=(0, 0, 1)),
                lambda: scene.remove_lidar("scan"),
                lambda: scene.add_beam_sensor("beam", [0, -1, 0.5], [0, 1, 0.5]),
                lambda: scene.remove_sensor("beam"),
                lambda: scene.add_conveyor("belt", [1.0, 0.0, 0.5], [2.0, 0.4, 0.2], [0.5, 0.0, 0.0]),
                lambda: scene.remove_device("belt"),
                lambda: scene.add_io_node("plc3", kind="plc"),
                lambda: scene.remove_obstacle("fence/panel0"),
            ]
            for edit in edits:
                edit()
                got = client.next("bom", TIMEOUT)
                assert [ln["targets"] for ln in got["lines"]] == [r["targets"] for r in scene.bom().rows]
        url = f"http://{studio.host}:{studio.port}/api/bom.csv?token={studio.token}"
        with urllib.request.urlopen(url, timeout=TIMEOUT) as answer:
            assert answer.headers["Content-Type"] == "text/csv; charset=utf-8"
            assert answer.headers["Content-Disposition"] == 'attachment; filename="bom.csv"'
            assert answer.read().decode() == scene.bom().to_csv()


# ---- the cell report -----------------------------------------------------------------

def test_the_cell_report_agrees_with_the_bill(cell):
    bom = cell.bom()
    report = cell.cell_report()
    summary = report.bom
    assert summary["rows"] == len(bom.rows) and summary["unidentified"] == len(bom.unidentified())
    by_category = {}
    for r in bom.rows:
        by_category[r["category"]] = by_category.get(r["category"], 0) + r["qty"]
    assert summary["by_category"] == dict(sorted(by_category.items()))
    assert summary["totals"] == {"mass_kg": bom.total("mass_kg")}
    md = report.to_markdown()
    assert f"| BOM | {len(bom.rows)} lines, {len(bom.unidentified())} unidentified, mass_kg 546.4 |" in md
    assert "\n## Bill of materials\n\n13 lines, 10 unidentified.\n" in md
    assert "| structure.fence | 12 |" in md and "Totals: mass_kg = 546.4." in md
    assert json.loads(report.to_json())["bom"] == summary
    assert repr(report).endswith("BOM 13 lines)")
    robots = {r["name"]: r for r in report.robots}
    assert robots["iiwa"]["controller"] == {"name": "iiwa/controller", "model": "KR C4 compact", "place": None}


# ---- check and requirements -----------------------------------------------------------

def test_check_and_requirements_hand_the_scene_to_zorvane_select(monkeypatch):
    scene = zv.Scene()
    calls = []
    stand_in = types.ModuleType("zorvane.select")
    stand_in.check = lambda s, **kw: calls.append(("check", s, list(kw.items()))) or "checked"
    stand_in.requirements = lambda s, **kw: calls.append(("requirements", s, list(kw.items()))) or "required"
    monkeypatch.setitem(sys.modules, "zorvane.select", stand_in)
    assert scene.check() == "checked"
    assert scene.requirements(margin=0, sequences=("a", "b"), timeline=7) == "required"
    assert calls[0] == ("check", scene, [("sequences", None), ("timeline", None), ("cable_slack_m", 1.0),
                                         ("service_clearance_m", 0.9)])
    assert calls[1] == ("requirements", scene, [("sequences", ["a", "b"]), ("margin", 0.0), ("timeline", 7),
                                                ("cable_slack_m", 1.0)])
    assert type(calls[1][2][1][1]) is float
    with pytest.raises(TypeError) as e:
        scene.check(sequences="ab")
    assert str(e.value) == "argument 'sequences': Can't extract `str` to `Vec`"
    with pytest.raises(TypeError):
        scene.requirements(["a"])
    stand_in.check = lambda s, **kw: (_ for _ in ()).throw(KeyError("inner"))
    with pytest.raises(KeyError, match="inner"):
        scene.check()
    monkeypatch.setitem(sys.modules, "zorvane.select", None)
    with pytest.raises(ImportError):
        scene.requirements()


def test_the_shipped_select_module_checks_a_cell():
    arm = zv.Robot.from_urdf_string(ARM)
    scene = zv.Scene(arm, name="arm")
    scene.add_segment("reach", goal=[0.5], robot="arm")
    scene.add_camera("eye", position=(1, 1, 2), look_at=(0, 0, 0))
    report = scene.check()
    codes = [f.code for f in report.findings]
    assert "unidentified_line" in codes and "spec_unknown" in codes and report.ok
    scene.set_part("arm", kind="robot", model="A", reach_mm=100.0)
    short = scene.requirements()
    assert [f.code for f in short.findings()] == ["spec_short"]
    assert short.rows[0].required == pytest.approx(350 * 1.1)
    scene.set_part("arm", kind="robot", model="A", reach_mm=1000.0)
    assert scene.requirements().findings() == []
    assert json.loads(scene.check().to_json())["ok"] is True


# The number cells and the controller-word search, against Python's own
# '%.6f' and str.lower() on the same inputs.
hooks = zv._core._catalog
CONTROLLER_WORDS = ["controller", "control box", "control cabinet", "control unit", "制御箱", "制御装置",
                    "コントローラ"]


def python_trim(v: float) -> str:
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    if v == math.trunc(v) and abs(v) < 1e15:
        return str(int(v))
    return ("%.6f" % v).rstrip("0").rstrip(".")


def test_trim_float_agrees_with_python_formatting():
    rng = random.Random(82)
    edges = [0.0, -0.0, 0.5, -0.5, 2.5, 1e-7, -1e-7, 5e-7, -5e-7, 4.9999995e-7, 0.0000005, 0.0000015,
             0.0000025, 1.0000005, 123.4567895, 1e15 - 0.5, 1e15, -1e15, 2e15, 1e15 + 1, 2**53 + 0.0, 1e20,
             -1e300, sys.float_info.max, -sys.float_info.max, sys.float_info.min, 5e-324, -5e-324,
             math.nan, math.inf, -math.inf, 0.1, 1 / 3, -2 / 3]
    values = list(edges)
    for _ in range(100_000):
        kind = rng.randrange(5)
        if kind == 0:
            values.append(struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0])
        elif kind == 1:  # halves at the sixth decimal and just beside them
            v = (rng.randrange(-10**9, 10**9) + 0.5) / 1e6
            values.append(rng.choice([v, math.nextafter(v, math.inf), math.nextafter(v, -math.inf)]))
        elif kind == 2:
            values.append(rng.uniform(-1e3, 1e3))
        elif kind == 3:
            values.append(rng.choice([-1, 1]) * 10.0 ** rng.uniform(-12, 20))
        else:
            values.append(float(rng.randrange(-10**16, 10**16)) + rng.choice([0.0, 0.25, 0.5]))
    wrong = [(v, hooks.bom_trim_float(v), python_trim(v)) for v in values
             if hooks.bom_trim_float(v) != python_trim(v)]
    assert wrong[:5] == []
    assert [hooks.bom_trim_float(v) for v in (1e-7, -1e-7, 2e15, -0.0)] == ["0", "-0", "2000000000000000", "0"]


def python_word_at(text: str):
    lower = text.lower().encode()
    found = [at for at in (lower.find(w.encode()) for w in CONTROLLER_WORDS) if at >= 0]
    return min(found, default=None)


@pytest.mark.parametrize("text", [
    "", "robot", "CONTROLLER", "Control Box CB-3", "the CONTROL CABINET", "İİİ controller", "ȺȺ Controller",
    "ȺControl Unit", "İstanbul Control Unit", "ΣΑΣ controller", "Straße CONTROLLER", "ǅ control box",
    "ﬃ controller", "ＣＯＮＴＲＯＬＬＥＲ", "制御箱", "ロボット制御装置", "ＡＢＣ コントローラ", "control unitcontroller",
    "КОНТРОЛЛЕР controller", "Ⅻ control box", "ᾼ controller", "𐐀 controller", "contro ller", "control\u0130box",
])
def test_controller_word_at_agrees_with_python_lower(text):
    assert hooks.bom_controller_word_at(text.encode()) == python_word_at(text)


def test_controller_word_at_on_mixed_text():
    rng = random.Random(81)
    pieces = ["İ", "Ⱥ", "Ⱦ", "ẞ", "Σ", "ǅ", "K", "Ω", "ﬀ", "a", "B", " ", "-", "制御", "箱", "コントローラ",
              "CONTROL", "control", " BOX", "Unit", "ler", "ĸ", "Ꭰ", "𐐀", "ᾈ"]
    texts = ["".join(rng.choice(pieces) for _ in range(rng.randrange(1, 12))) for _ in range(3000)]
    wrong = [t for t in texts if hooks.bom_controller_word_at(t.encode()) != python_word_at(t)]
    assert wrong[:5] == []
