"""Spray painting as users script it: applicators and brushes declared,
kept in projects and rebuilt by the generated script; the target surface
and footprints against trimesh and scipy; an authored raster checked
against a panel (numpy ray-plane geometry, marks reaching a studio); a
gantry's baked raster reported and its trigger written as a lane; hostile
input refused with nothing changed."""

from __future__ import annotations

import json
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from _studio_client import studio_client
from _build_tools import import_data
from _machines import gantry_urdf

import zorvane as zv
from zorvane import _core

UP = (0.0, 0.0, 1.0)  # the tool axis points from the part back to the gun

ROUND = {"kind": "round", "diameter": 0.2, "beta": 2}
FAN = {"beta_along": 2, "kind": "dual_beta", "width": 0.4, "height": 0.1, "beta_across": 3}
MEASURED = {"kind": "measured", "radii": [0.0, 0.02, 0.05], "weight": [1.0, 0.8, 0.0]}


def applicator(pattern=ROUND, **over):
    a = {"standoff": 0.25, "pattern": pattern, "flow": 1e-6, "transfer_efficiency": 0.6, "max_range": 1.0}
    a.update(over)
    return a


def test_applicators_and_brushes_are_declared_read_back_and_removed():
    scene = zv.Scene()
    scene.define_applicator("gun", applicator())
    scene.define_applicator("fan", json.dumps(applicator(FAN)))
    scene.define_applicator("gun", applicator(MEASURED))  # replaced in place
    assert scene.applicator_names == ["gun", "fan"]
    scene.define_brush("wet", "gun", flow=0.5, lead=0.2, lag=0.1)
    scene.define_brush("dry", "fan")
    assert scene.brush("wet") == {"applicator": "gun", "flow": 0.5, "lead": 0.2, "lag": 0.1}
    assert list(scene.brush("dry").items()) == [("applicator", "fan"), ("flow", 1.0), ("lead", 0.0), ("lag", 0.0)]
    cases = [
        (lambda: scene.define_applicator("x", applicator(max_range=0.25)),
         "^applicator: max_range must exceed the reference standoff$"),
        (lambda: scene.define_applicator("x", applicator(flow=float("nan"))), "^invalid applicator: "),
        (lambda: scene.define_applicator("x", applicator({"kind": "round", "diameter": 0.1})),
         "^invalid applicator: .*missing field `beta`"),
        (lambda: scene.define_applicator("x", "[" * 10000 + "]" * 10000), "^invalid applicator: "),
        (lambda: scene.define_brush("b1", "gun", lead=-0.1, lag=0.2),
         "^brush `b1`: lead and lag are non-negative seconds, got -0.1 / 0.2$"),
        (lambda: scene.define_brush("b", "ghost"), "^unknown applicator `ghost`$"),
        (lambda: scene.brush("ghost"), "^unknown brush `ghost`$"),
        (lambda: scene.remove_brush("ghost"), "^unknown brush `ghost`$"),
    ]
    for call, text in cases:
        with pytest.raises(ValueError, match=text):
            call()
    with pytest.raises(TypeError):
        scene.define_applicator("x", {"standoff": object()})
    assert scene.applicator_names == ["gun", "fan"] and scene.brush_names == ["wet", "dry"]
    scene.remove_applicator("gun")
    assert scene.brush_names == ["wet", "dry"], "brushes outlive their applicator"
    with pytest.raises(ValueError, match="^unknown applicator `gun`$"):
        scene.remove_applicator("gun")
    scene.remove_brush("wet")
    assert scene.brush_names == ["dry"]


def test_projects_and_generated_scripts_keep_applicators_and_brushes(tmp_path):
    jsonschema = pytest.importorskip("jsonschema")
    scene = zv.Scene()
    names = ['gun "A"', "back\\slash", "two\nlines"]
    for name, pattern in zip(names, (ROUND, FAN, MEASURED)):
        scene.define_applicator(name, applicator(pattern))
    scene.define_brush('wet "1"', names[0], flow=0.5, lead=0.2)
    scene.define_brush("dry\\2", names[2], lag=0.05)
    text = scene._project_json()
    doc = json.loads(text)
    schema = json.loads(zv.project_schema())
    validator = jsonschema.Draft202012Validator(schema)
    validator.validate(doc)
    assert doc["applicators"][0] == {"name": names[0], **applicator(ROUND)}
    assert doc["brushes"][1] == {"name": "dry\\2", "applicator": names[2], "flow": 1.0, "lead": 0.0, "lag": 0.05}
    defs = schema["$defs"]
    assert defs["ApplicatorMsg"]["required"] == ["name", "standoff", "pattern", "flow", "transfer_efficiency",
                                                 "max_range"]
    assert "Applicator" not in defs
    for bad in ({"diameter": 0.1, "beta": 1}, {"kind": "dual_beta", "diameter": 0.1}):
        broken = json.loads(text)
        broken["applicators"][0]["pattern"] = bad
        assert not validator.is_valid(broken)
    # Saved and loaded, and rebuilt by the script in a fresh interpreter.
    path = tmp_path / "cell.zorvane"
    scene.save_project(path)
    assert zv.Scene.load_project(path)._project_json() == text
    script = scene.generate_python()
    assert script.startswith('"""') and "\nimport json\n" in script
    out = tmp_path / "out.json"
    src = tmp_path / "cell.py"
    src.write_text(script.replace("\nzv.studio(scene)\n", f"\nopen({str(out)!r}, 'w').write(scene._project_json())\n"),
                   encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONSTARTUP"}
    done = subprocess.run([sys.executable, str(src)], capture_output=True, text=True, env=env, cwd=tmp_path,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    assert out.read_text() == text


# ---- the target surface and footprints ---------------------------------------------


def mesh_of(patches):
    trimesh = pytest.importorskip("trimesh")
    return trimesh.Trimesh(np.array(patches["vertices"]), np.array(patches["triangles"]), process=False)


@pytest.mark.parametrize("name", ["duck.obj", "bunny.obj"])
def test_mesh_patches_keep_the_area_and_face_outward(name, tmp_path):
    trimesh = pytest.importorskip("trimesh")
    path = pathlib.Path(import_data("pybullet_data").getDataPath()) / name
    source = trimesh.load(str(path), force="mesh", process=False)
    coarse = _core._coat.patches("mesh", [1, 1, 1], 1e3, str(path))
    assert sum(coarse["areas"]) == pytest.approx(source.area, rel=1e-9)
    fine = _core._coat.patches("mesh", [1, 1, 1], source.scale / 40, str(path))
    assert len(fine["areas"]) > 4 * len(coarse["areas"])
    assert sum(fine["areas"]) == pytest.approx(source.area, rel=1e-9)
    # An inward-wound copy gets the original's outward normals.
    inward = source.copy()
    inward.invert()
    flipped = tmp_path / "inward.obj"
    inward.export(str(flipped))
    back = _core._coat.patches("mesh", [1, 1, 1], 1e3, str(flipped))
    original = np.array(coarse["normals"])
    assert np.allclose(np.array(back["normals"]), original, atol=1e-9)
    assert mesh_of(coarse).volume > 0


def test_primitive_patches_match_the_analytic_surfaces():
    box = _core._coat.patches("box", [0.3, 0.2, 0.1], 0.013)
    assert sum(box["areas"]) == pytest.approx(2 * (0.06 + 0.03 + 0.02), rel=1e-12)
    assert len(_core._coat.patches("box", [1, 1, 1], 0.25)["areas"]) == 192
    assert len(_core._coat.patches("box", [1, 1, 1], 2)["areas"]) == 12
    r, length = 0.05, 0.2
    cylinder = _core._coat.patches("cylinder", [r, length], 0.002)
    segments = math.ceil(2 * math.pi * r / 0.002)
    polygon = segments * math.sin(2 * math.pi / segments) / 2 * r * r  # the caps are inscribed polygons
    side = segments * 2 * r * math.sin(math.pi / segments) * length
    assert sum(cylinder["areas"]) == pytest.approx(2 * polygon + side, rel=1e-9)
    errors = [abs(sum(_core._coat.patches("sphere", [0.1], p)["areas"]) / (4 * math.pi * 0.01) - 1)
              for p in (0.02, 0.01, 0.005)]
    assert errors[0] > errors[1] > errors[2] and errors[2] < 2e-3
    with pytest.raises(RuntimeError, match=r"^patch size 0.000000001 m over `target` needs \d+ patches "
                                         r"\(cap 2000000\); use a coarser patch$"):
        _core._coat.patches("box", [10, 10, 10], 1e-9)


@pytest.mark.parametrize("pattern", [ROUND, FAN, MEASURED], ids=lambda p: p["kind"])
def test_the_footprint_integral_matches_scipy(pattern):
    integrate = pytest.importorskip("scipy.integrate")
    a = applicator(pattern)
    prepared = _core._coat.prepare(a)
    rho = prepared["radius"]
    # Quadrature to 1e-6 stays a hundred times finer than the comparison, in
    # a third of the shape's evaluations that 1e-7 asks for.
    exact, _ = integrate.dblquad(lambda w, u: _core._coat.shape(a, u, w), -rho, rho, -rho, rho, epsabs=1e-10,
                                 epsrel=1e-6)
    assert prepared["integral"] == pytest.approx(exact, rel=1e-4)
    assert sum(p[2] for p in prepared["points"]) == pytest.approx(1.0, abs=1e-12)
    assert all(abs(p[0]) <= rho and abs(p[1]) <= rho and p[2] > 0 for p in prepared["points"])


# ---- the check of an authored raster -------------------------------------------------

PANEL_TOP = 0.01  # the panel is 0.6 x 0.4 x 0.02 m about the world origin, turned 20° about z
PANEL_TURN = math.radians(20)
TILT = math.radians(50)


def panel_scene():
    scene = zv.Scene()
    q = [0.0, 0.0, math.sin(PANEL_TURN / 2), math.cos(PANEL_TURN / 2)]
    scene.add_box("panel", [0.6, 0.4, 0.02], [0.0, 0.0, 0.0], q)
    return scene


def raster(tilted=(1, 3)):
    """Five rows 0.25 m above the panel, running 0.1 m past it each way;
    the rows in `tilted` lean the spray 50° about y."""
    tp = zv.toolpath.builder()
    for i in range(5):
        y = -0.12 + 0.06 * i
        axis = (math.sin(TILT), 0.0, math.cos(TILT)) if i in tilted else UP
        tp.rapid_to((-0.35, y, PANEL_TOP + 0.25), axis=axis)
        tp.feed(0.2)
        tp.line_to((0.35, y, PANEL_TOP + 0.25), axis=axis)
    return tp.build()


def ray_plane(position, axis):
    """The standoff and incidence numpy gives, or None off the panel."""
    d = -np.asarray(axis) / np.linalg.norm(axis)
    s = (PANEL_TOP - position[2]) / d[2]
    hit = np.asarray(position) + s * d
    c, si = math.cos(PANEL_TURN), math.sin(PANEL_TURN)
    local = np.array([c * hit[0] + si * hit[1], -si * hit[0] + c * hit[1]])
    if abs(local[0]) > 0.3 or abs(local[1]) > 0.2:
        return None
    return s, math.acos(min(1.0, -d[2]))


def test_check_paint_against_ray_plane_geometry_with_marks_in_a_studio(tmp_path):
    scene = panel_scene()
    path = raster()
    scene.add_toolpath("raster", path)
    axes = [m["targets"][0]["tool_axis"] if "tool_axis" in m["targets"][0] else UP for m in path["moves"]]
    with studio_client(scene, tmp_path) as client:
        assert "marks" not in client.next("toolpaths")["toolpaths"][0]
        report = scene.check_paint("raster", "panel", standoff=(0.2, 0.4), step_pos=0.01)
        marked = client.next("toolpaths")["toolpaths"][0]["marks"]
    assert [m["kind"] for m in marked] == [i["kind"] for i in report.issues]
    assert [m["position"] for m in marked] == [list(i["position"]) for i in report.issues]
    probes = report.probes
    assert list(probes[0]) == ["at", "move", "position", "standoff", "incidence"]
    assert {p["move"] for p in probes} == {1, 3, 5, 7, 9}, "rapids make no probe"
    hits = 0
    for p in probes:
        expected = ray_plane(p["position"], axes[p["move"]])
        if expected is None:
            assert p["standoff"] is None and p["incidence"] is None
            continue
        hits += 1
        assert p["standoff"] == pytest.approx(expected[0], abs=1e-9)
        assert p["incidence"] == pytest.approx(expected[1], abs=1e-9)
    assert report.hits == hits and 0 < report.on_target_ratio < 1
    # Oblique exactly on the tilted rows' hits; overtravel is no_target.
    oblique = {i["sample"] for i in report.issues if i["kind"] == "oblique"}
    assert oblique == {k for k, p in enumerate(probes) if p["move"] in (3, 7) and p["standoff"] is not None}
    assert {i["kind"] for i in report.issues} == {"oblique", "no_target"}
    assert all(i["value"] == 0.8 for i in report.issues if i["kind"] == "no_target")
    assert not report and not report.ok
    assert [p["at"] for p in probes] == sorted(p["at"] for p in probes)
    runs = report.spans("oblique")
    assert len(runs) == 2 and runs[0][0] < runs[0][1] < runs[1][0]
    assert repr(report).startswith(f"PaintReport({len(oblique)} of {hits} on-target samples flagged: 0 too far, "
                                   "0 too close, ")
    with pytest.raises(ValueError, match='^kind must be one of no_target/too_far/too_close/oblique, got "x"$'):
        report.spans("x")

    straight = scene.check_paint("raster", "panel", standoff=(0.2, 0.3))
    assert straight.ok is False
    scene.add_toolpath("flat", raster(tilted=()))
    flat = scene.check_paint("flat", "panel", standoff=(0.2, 0.3))
    assert flat and flat.on_target_ratio < 1 and flat.in_band_ratio == 1.0
    assert repr(flat) == (f"PaintReport(ok, {len(flat.issues)} of {flat.total_samples} off target: "
                          "standoff 250-250 mm, incidence <= 0 deg)")


def test_check_paint_refusals_change_nothing():
    scene = panel_scene()
    scene.add_toolpath("raster", raster())
    cases = [
        (dict(standoff=(0.3, 0.2)), r"^standoff must be \(low, high\) with 0 <= low < high, got \(0.3, 0.2\)$"),
        (dict(standoff=(-0.1, 0.2)), r"^standoff must be \(low, high\) with 0 <= low < high, got \(-0.1, 0.2\)$"),
        (dict(max_incidence=0.0), "^max_incidence must be a positive angle in radians, got 0$"),
        (dict(max_range=float("inf")), "^max_range must be positive, got inf$"),
        (dict(target="ghost"), "^unknown obstacle `ghost`$"),
        (dict(name="ghost"), "^unknown toolpath `ghost`$"),
    ]
    for kwargs, text in cases:
        args = {"name": "raster", "target": "panel", **kwargs}
        with pytest.raises(ValueError, match=text):
            scene.check_paint(**args)
    with pytest.raises(TypeError):
        scene.check_paint("raster", "panel", standoff=[0.2, 0.3])
    rapids = zv.toolpath.builder()
    rapids.rapid_to((0, 0, 0.3), axis=UP)
    rapids.rapid_to((0.1, 0, 0.3), axis=UP)
    scene.add_toolpath("rapids", rapids.build())
    empty = scene.check_paint("rapids", "panel")
    assert (empty.total_samples, empty.hits, empty.on_target_ratio, bool(empty)) == (0, 0, 0.0, False)
    assert repr(empty) == "PaintReport(never met the target in 0 samples)"


# ---- a baked cycle -------------------------------------------------------------------

GANTRY = gantry_urdf()


@pytest.fixture(scope="module")
def baked():
    scene = panel_scene()
    scene.add_robot(zv.Robot.from_urdf_string(GANTRY), name="gantry")
    scene.define_applicator("gun", applicator())
    scene.define_brush("wet", "gun", lead=0.1, lag=0.05)
    tp = zv.toolpath.builder()
    for i in range(3):
        y = -0.1 + 0.1 * i
        tp.rapid_to((-0.35, y, PANEL_TOP + 0.25), axis=UP)
        tp.feed(0.5, brush="wet")
        tp.line_to((0.35, y, PANEL_TOP + 0.25), axis=UP)
    scene.add_toolpath("raster", tp.build())
    scene.define_signal("gun")
    scene.define_signal("idle")
    c = scene.sequence("cycle")
    c.step("on", actions=[zv.seq.set_signal("gun", True)], transition=zv.seq.elapsed(0.1))
    c.step("paint", actions=[zv.seq.toolpath("raster")], transition=zv.seq.done())
    c.step("off", actions=[zv.seq.set_signal("gun", False)], transition=zv.seq.elapsed(0.2))
    return scene.simulate_sequence("cycle")


def samples(duration, dt):
    t = 0.0
    while t <= duration + 1e-9:
        yield t, min(t, duration)
        if t >= duration:
            return
        t += dt


def level(edges, t):
    high = False
    for at, value in edges:
        if at <= t + 1e-12:
            high = value
    return high


def test_paint_report_probes_only_while_gate_and_strokes_agree(baked):
    pin = pytest.importorskip("pinocchio")
    spans = baked.process_spans()
    assert len(spans) == 3 and all(s[2] == "wet" for s in spans)
    gate = dict(baked.signals)["gun"]
    report = baked.paint_report("panel", gate="gun", standoff=(0.2, 0.3))
    expected = [tau for _, tau in samples(baked.duration, 0.01)
                if level(gate, tau) and any(a - 0.1 <= tau <= b + 0.05 for a, b, _ in spans)]
    assert [p["at"] for p in report.probes] == expected
    assert all(p["move"] is None for p in report.probes)
    model = pin.buildModelFromXML(GANTRY)
    data = model.createData()
    frame = model.getFrameId("head")
    track = baked.robot_trajectory()
    for p in report.probes:
        q = np.array(track.sample(p["at"]))
        pin.framesForwardKinematics(model, data, q)
        tip = data.oMf[frame].translation
        assert p["position"] == pytest.approx(tuple(tip), abs=1e-12)
        oracle = ray_plane(tip, UP)
        assert (p["standoff"] is None) == (oracle is None)
        if oracle is not None:
            assert p["standoff"] == pytest.approx(oracle[0], abs=1e-9)
    assert report.ok and report.standoff_min == pytest.approx(0.25, abs=1e-6)
    assert baked.paint_report("panel", gate="idle").total_samples == 0
    assert baked.paint_report("panel", dt=0).total_samples == len(
        [1 for _, tau in samples(baked.duration, 0.01) if any(a - 0.1 <= tau <= b + 0.05 for a, b, _ in spans)])
    cases = [
        (dict(robot="ghost", standoff=(1, 0)), r"^unknown robot `ghost`"),
        (dict(standoff=(0.3, 0.2)), r"^standoff must be"),
        (dict(gate='say "hi"'), '^no signal named `say "hi"` in this timeline$'),
        (dict(tcp_link="wing"), "^unknown link `wing`$"),
        (dict(dt=1e-300), r"^dt 1e-300 over a [0-9.]+ s cycle needs \d+ samples \(cap 10000000\)$"),
        (dict(target="ghost"), "^unknown obstacle `ghost`$"),
    ]
    for kwargs, text in cases:
        with pytest.raises(ValueError, match=text):
            baked.paint_report(**{"target": "panel", **kwargs})


def test_the_trigger_lane_opens_lead_before_and_closes_lag_after_each_stroke(baked):
    spans = baked.process_spans()
    lane = dict(baked.with_trigger_signal(gate="gun").signals)["spraying"]
    gate = dict(baked.signals)["gun"]
    expected, previous = [(0.0, False)], False
    for t, tau in samples(baked.duration, 0.01):
        now = level(gate, tau) and any(a - 0.1 <= tau <= b + 0.05 for a, b, _ in spans)
        if now != previous:
            if t == 0:
                expected[0] = (0.0, now)
            else:
                expected.append((t, now))
        previous = now
    assert lane == expected
    rises = [t for t, v in lane if v]
    falls = [t for t, v in lane[1:] if not v]
    assert len(rises) == len(falls) == 3
    for (start, end, _), rise, fall in zip(spans, rises, falls):
        assert start - 0.1 <= rise < start - 0.1 + 0.01 + 1e-9
        # The lane closes a lag after the stroke, or earlier with the gate.
        assert end < fall <= end + 0.05 + 0.01 + 1e-9
    with pytest.raises(ValueError, match=r"^dt 1e-300 over a "):
        baked.with_trigger_signal(dt=1e-300)
    assert "spraying" not in dict(baked.signals)
