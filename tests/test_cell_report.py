"""The cell report of a baked two-arm cell as a reviewer reads it: the
Markdown compared with a reviewed golden file and its tables read back by
a Markdown reader, the JSON text against the section lookup key by key,
deliverable digests against hashlib, and the arguments' refusals."""

from __future__ import annotations

import hashlib
import json
import os
import pathlib

import pytest
from markdown_it import MarkdownIt

import zorvane as zv
from zorvane import seq

import test_plcopen

GOLDEN = pathlib.Path(__file__).parent / "fixtures" / "report" / "cell_report.md"
KEYS = ["title", "robots", "cycles", "io", "io_error", "scenarios", "machines", "bom", "footprint", "sections",
        "deliverables"]


def build() -> zv.Scene:
    scene = test_plcopen.build()
    demo = scene.sequence("demo")
    demo.step("pick", actions=[seq.motion("pick")], transition=seq.robot_done("iiwa"))
    route = demo.select("route")
    route.when(seq.signal("left", True)).step("out", actions=[seq.goto("agv", "far")],
                                              transition=seq.device_done("agv"))
    route.when(seq.immediately()).step("reach", actions=[seq.motion("reach")], transition=seq.done())
    demo.step("place", actions=[seq.motion("place")], transition=seq.done())
    scene.add_scenario("lefty", signals={"left": True})
    # A machine tool: its door on an axis with stops, a panel button, its CNC.
    scene.add_box("mill1/body", [1.0, 1.0, 1.8], [4.0, 0.0, 0.9])
    scene.add_box("mill1/door", [0.05, 0.8, 0.9], [3.45, 0.0, 0.6])
    scene.add_linear_axis("mill1/door", ["mill1/door"], [0, 1, 0], 0.25, [0.0, 0.8], stops={"shut": 0.0, "open": 0.8})
    scene.add_zone_sensor("mill1/panel/start", [3.4, 0.6, 1.0], [0.05, 0.05, 0.05])
    scene.set_part("mill1", kind="group", category="machine_tool.mill", manufacturer="DMG", model="DMU 50")
    scene.set_part("mill1/door", kind="obstacle", category="machine_tool.door",
                   attributes={"drive": "pneumatic", "stroke_mm": 800})
    scene.add_io_node("mill1/cnc", programs=["aux"], channels=zv.io.di8())
    return scene


@pytest.fixture(scope="module")
def baked():
    scene = build()
    # The sweep's time limit fails the scenario whose vehicle trip outlasts it.
    sweep = scene.simulate_scenarios(["demo"], scenarios=["baseline", "lefty"], max_duration=3.0)
    return scene, scene.simulate_sequences(["demo"]), scene.simulate_sequences(["demo"], scenario="lefty"), sweep


def columns(markdown: str) -> list[tuple[int, list[int]]]:
    """Per table of the document: its header's cell count and each body row's."""
    tables, head, rows = [], None, []
    for tok in MarkdownIt("commonmark").enable("table").parse(markdown):
        if tok.type == "tr_open":
            rows.append(0)
        elif tok.type in ("th_open", "td_open"):
            rows[-1] += 1
        elif tok.type == "thead_close":
            head, rows = rows[0], []
        elif tok.type == "table_close":
            tables.append((head, rows))
            rows = []
    return tables


def test_report_of_the_baked_cell(baked, tmp_path, monkeypatch):
    scene, base, lefty, sweep = baked
    monkeypatch.chdir(tmp_path)
    pathlib.Path("cell.xml").write_text("<project/>\n", encoding="utf-8")
    pathlib.Path("empty.txt").write_bytes(b"")
    section = {"title": "Assembly", "markdown": "Two fixtures, one gripper.\n", "json": {"z": [1, 2.5], "a": None}}
    report = scene.cell_report([base, lefty], scenarios=sweep, deliverables=["cell.xml", pathlib.Path("empty.txt")],
                               sections=[section], sequences=["aux"])
    md = report.to_markdown()
    if os.environ.get("ZORVANE_REGOLDEN"):
        GOLDEN.write_text(md, encoding="utf-8")
    assert md == GOLDEN.read_text(encoding="utf-8")
    assert md == scene.cell_report([base, lefty], scenarios=sweep, deliverables=["cell.xml", "empty.txt"],
                                   sections=[section], sequences=["aux"]).to_markdown()
    # Every table row has as many cells as its header.
    tables = columns(md)
    assert len(tables) == 11 and all(rows and set(rows) == {head} for head, rows in tables)

    files = report.deliverables
    xml = pathlib.Path("cell.xml").read_bytes()
    assert files == [{"bytes": len(xml), "path": "cell.xml", "sha256": hashlib.sha256(xml).hexdigest()},
                     {"bytes": 0, "path": "empty.txt", "sha256": hashlib.sha256(b"").hexdigest()}]
    text = json.loads(report.to_json(), object_pairs_hook=lambda p: p)
    assert [k for k, _ in text] == KEYS
    doc = json.loads(report.to_json())
    for key in KEYS:
        assert doc[key] == report.section(key), key
    assert report.scenarios == [
        {"duration": base.duration, "error": None, "name": "baseline", "ok": True},
        {"duration": None, "error": sweep.errors["lefty"], "name": "lefty", "ok": False}]
    assert report.section("nope") is None
    bom = scene.bom()
    assert doc["bom"] == report.bom == {
        "rows": len(bom.rows), "unidentified": len(bom.unidentified()),
        "by_category": {"axis.linear": 2, "machine_tool.door": 1, "machine_tool.mill": 1, "plc": 2, "robot": 2,
                        "robot_controller": 2, "sensor.area": 1, "vehicle": 1},
        "totals": {"stroke_mm": bom.total("stroke_mm")}}
    assert report.sections == [{"json": {"a": None, "z": [1, 2.5]}, "markdown": "Two fixtures, one gripper.\n",
                                "title": "Assembly"}]
    machine = report.machines[0]
    assert machine["door"] == {"drive": "pneumatic", "driven": True, "lanes": ["mill1/door/open", "mill1/door/shut"],
                               "name": "mill1/door", "speed": 0.25, "stroke_mm": 800.0}
    assert machine["controller"] == "mill1/cnc" and machine["buttons"] == ["mill1/panel/start"]
    assert [c["name"] for c in report.cycles] == ["demo", "demo (lefty)"]
    assert report.cycles[1]["scenario"] == "lefty" and report.cycles[0]["branches"] == [["demo", "route", 1]]
    assert report.cycle_time() == base.duration and report.cycle_time("demo (lefty)") == lefty.duration
    assert report.cycle_time("ghost") is None
    assert report.min_clearance() == min(c["clearance"]["distance"] for c in report.cycles)
    w, d = report.footprint["width"], report.footprint["depth"]
    assert repr(report) == f'CellReport("iiwa cell", 2 cycle(s), footprint {w:.2f}\u00d7{d:.2f} m, BOM 12 lines)'

    report.save("r.markdown")
    report.save("r.txt", format="json")
    assert pathlib.Path("r.markdown").read_text(encoding="utf-8") == md
    assert pathlib.Path("r.txt").read_text(encoding="utf-8") == report.to_json()
    for call, message in [
        (lambda: report.save("r.MD"), 'CellReport: unknown extension "MD" \u2014 use .md or .json (or pass format=)'),
        (lambda: report.save(".md"), 'CellReport: unknown extension "" \u2014 use .md or .json (or pass format=)'),
        (lambda: report.save("r.md", format="html"), 'CellReport: unknown format "html" \u2014 use "md" or "json"'),
    ]:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message


def test_cycles_from_every_timelines_form(baked):
    scene, base, lefty, sweep = baked
    # A sweep alone gives its completed runs as cycles; with timelines=[] none.
    runs = scene.cell_report(scenarios=sweep, clearance_dt=None)
    assert [c["name"] for c in runs.cycles] == ["baseline"] and len(runs.scenarios) == 2
    rows_only = scene.cell_report([], scenarios=sweep, clearance_dt=None)
    assert rows_only.cycles == [] and [r["name"] for r in rows_only.scenarios] == ["baseline", "lefty"]
    named = scene.cell_report({"first": base, "second": lefty}, clearance_dt=None)
    assert [c["name"] for c in named.cycles] == ["first", "second"]
    assert [c["clearance"] for c in named.cycles] == [None, None] and named.min_clearance() is None
    assert [c["name"] for c in scene.cell_report(lefty, clearance_dt=None).cycles] == ["demo"]
    empty = scene.cell_report()
    assert empty.cycles == [] and empty.cycle_time() is None and empty.io["sequences"] == ["cell", "aux", "demo"]
    ghost = scene.cell_report(sequences=["ghost"], title="")
    assert ghost.io is None and ghost.io_error == "unknown sequence `ghost`" and ghost.title == ""
    assert "| I/O | not derived: unknown sequence `ghost` |\n" in ghost.to_markdown()


def test_refusals(baked, tmp_path):
    scene, base, _, _ = baked
    cases = [
        (dict(clearance_dt=0), ValueError, "clearance_dt must be positive, got 0"),
        (dict(clearance_dt=float("nan")), ValueError, "clearance_dt must be positive, got NaN"),
        (dict(timelines="demo"), ValueError,
         "cell_report: timelines must be a SequenceTimeline, a list of them, or a {name: timeline} dict"),
        (dict(timelines=[base, 3]), ValueError,
         "cell_report: timelines must be a SequenceTimeline, a list of them, or a {name: timeline} dict"),
        (dict(timelines={1: base}), ValueError, "cell_report: timeline names must be strings"),
        (dict(timelines={"a": 1}), ValueError, "cell_report: timelines values must be SequenceTimeline"),
        (dict(scenarios=[]), TypeError, "argument 'scenarios': expected ScenarioRuns, got 'list'"),
        (dict(deliverables=[str(tmp_path / "missing.bin")]), OSError,
         f"{tmp_path / 'missing.bin'}: No such file or directory (os error 2)"),
        (dict(deliverables="a.txt"), TypeError, "argument 'deliverables': Can't extract `str` to `Vec`"),
        # Conversion comes before every check of the body.
        (dict(deliverables=[3], clearance_dt=0), TypeError, None),
        (dict(sections="t", clearance_dt=0), TypeError, "argument 'sections': Can't extract `str` to `Vec`"),
        (dict(sequences="demo"), TypeError, "argument 'sequences': Can't extract `str` to `Vec`"),
        (dict(sections=[["t"]]), ValueError, "sections[0]: needs a string `title` (a dict with title, markdown, json)"),
        (dict(sections=[{"title": "t", "markdown": "m"}, {"title": "t"}]), ValueError,
         "sections[1]: needs a string `markdown` (a dict with title, markdown, json)"),
        (dict(sections=[{"title": "t", "markdown": "m", "json": float("nan")}]), ValueError, None),
        # dumps' own error, unchanged.
        (dict(sections=[{"title": "t", "markdown": "m", "json": {1, 2}}]), TypeError,
         "Object of type set is not JSON serializable"),
        (dict(ground_z=None), TypeError, None),
        (dict(title=3), TypeError, None),
    ]
    for kwargs, kind, message in cases:
        with pytest.raises(kind) as err:
            scene.cell_report(**kwargs)
        if message:
            assert str(err.value) == message, kwargs
        elif kind is TypeError:
            assert str(err.value).startswith("argument '"), str(err.value)
        elif kind is ValueError:
            assert str(err.value).startswith("sections[0].json: "), str(err.value)


def test_hostile_names_keep_tables_whole(tmp_path, monkeypatch):
    hostile = 'a|b\n"c" ]]> <!-- & \u2028 |'
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(test_plcopen.IIWA), name=hostile)
    scene.add_segment("go", goal=[0.3, 0.2, 0.0, -0.5, 0.0, 0.4, 0.0], robot=hostile)
    scene.sequence(hostile).step(hostile, actions=[seq.motion("go")], transition=seq.done())
    timeline = scene.simulate_sequence(hostile)
    monkeypatch.chdir(tmp_path)
    pathlib.Path("x|y.txt").write_text("x")
    report = scene.cell_report({hostile: timeline}, deliverables=["x|y.txt"], clearance_dt=None)
    md = report.to_markdown()
    assert all(set(rows) == {head} for head, rows in columns(md))
    assert "| a\\|b \"c\" ]]&gt; &lt;!-- &amp; \u2028 \\| |" in md
    assert json.loads(report.to_json())["robots"][0]["name"] == hostile


def test_the_report_renders_as_html_in_chromium(tmp_path):
    """The golden report through Python-Markdown's tables into headless
    Chromium: a screenshot is taken, and every row of every table in the
    browser's DOM has the cells of its header."""
    import shutil
    import subprocess

    import markdown
    from lxml import html

    browser = shutil.which("chromium-headless-shell") or shutil.which("chromium")
    assert browser, "headless Chromium is missing: scripts/setup installs chromium-headless-shell"
    body = markdown.markdown(GOLDEN.read_text(encoding="utf-8"), extensions=["tables"])
    page = tmp_path / "report.html"
    page.write_text(f'<!doctype html><html><head><meta charset="utf-8"></head><body>{body}</body></html>',
                    encoding="utf-8")
    common = [browser, "--no-sandbox", "--disable-gpu", "--window-size=1400,3000"]
    shot = tmp_path / "report.png"
    subprocess.run(common + [f"--screenshot={shot}", page.as_uri()], check=True, capture_output=True, timeout=120)
    assert shot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and shot.stat().st_size > 10_000
    dom = subprocess.run(common + ["--dump-dom", page.as_uri()], check=True, capture_output=True, timeout=120).stdout
    tables = html.fromstring(dom).findall(".//table")
    assert len(tables) == 11
    for table in tables:
        rows = table.findall(".//tr")
        head = len(rows[0].findall("th"))
        assert head >= 2 and all(len(r.findall("td")) == head for r in rows[1:])
    assert tables[0].findall(".//tr")[1].findall("td")[0].text == "Robots"
