"""Machining programs read into toolpaths: the G-code and APT/CL readers'
moves, warnings and refusals as users meet them, arcs checked against their
known circles with numpy, and hostile text refused cleanly."""

from __future__ import annotations

import gc
import json
import math
import time
import warnings

import numpy as np
import pytest

import zorvane as zv
from zorvane._core import _parse_apt_json, _parse_gcode_json


def gcode(text, tol=1e-4):
    return json.loads(_parse_gcode_json(text, chord_tol=tol))


def points(program):
    return [t["position"] for m in program["moves"] for t in m["targets"]]


GCODE_ERRORS = [
    ("G1 X10", "line 1: cutting move before any F word set a feed"),
    ("X10", "line 1: coordinates before any motion mode (G0/G1/G2/G3)"),
    ("G2 X10 R4 F100", "line 1: arc radius 4.000mm is shorter than half the chord"),
    ("G2 X10 F100", "line 1: arc has neither IJK center offsets nor R"),
    ("G43", "line 1: G43 is not supported"),
    ("G17.1", "line 1: G17.1 is not supported"),
    ("G83", "line 1: G83: canned cycles are not supported"),
    ("G41", "line 1: G41: cutter radius compensation is not supported \u2014 post the toolpath pre-compensated"),
    ("G95", "line 1: G95: feed-per-revolution is not supported (G94 only)"),
    ("G4", "line 1: G4: dwell is not supported (author it as a sequence step)"),
    ("G28", "line 1: G28: machine-coordinate moves are not supported"),
    ("M6", "line 1: M6: tool change is not supported"),
    ("M99", "line 1: M99 is not supported"),
    ("T1", "line 1: T: tool selection is not supported"),
    ("G0 X1\nX 10", "line 2: malformed word `X`"),
    ("O1000 G0 X1", "line 1: O1000: O-word subroutines and control flow are not supported"),
    ("O1000\nO100 sub", "line 2: malformed word `s`"),
    ("O1000.5\nG0 X1", "line 1: malformed word `O1000.5`"),  # a program number is a whole number
    ("H1", "line 1: malformed word `H1`"),
    ("G0 X1.2.3", "line 1: malformed word `X1.2.3`"),
    ("G43 X1 Y", "line 1: malformed word `Y`"),  # a malformed word fails the line first
    ("%\n(only a comment)\n", "program contains no motion"),
    ("", "program contains no motion"),
    ("G0 X" + "9" * 400, "line 1: malformed word `X999"),
    ("(" * 65 + "G0 X1", "line 1: comments nested deeper than 64"),
    ("G0 X1\n" + "G0 X" + "1" * 70000, "line 2: longer than 65536 bytes"),
]


@pytest.mark.parametrize("text,message", GCODE_ERRORS)
def test_gcode_refusals_name_their_line(text, message):
    with pytest.raises(ValueError) as err:
        _parse_gcode_json(text)
    # Texts this long are shortened when raised; their start is exact.
    assert str(err.value) == message or (len(text) > 300 and str(err.value).startswith(message))


def test_gcode_words_units_modes_and_warnings():
    assert gcode("G21 G1 F600 X10") == {"moves": [{"feed": 0.01, "targets": [
        {"position": [0.01, 0.0, 0.0], "spin": None, "tool_axis": [0.0, 0.0, 1.0]}], "type": "feed"}], "warnings": []}
    assert gcode("G20 G1 F10 X1")["moves"][0]["feed"] == 10 * 0.0254 / 60
    # Units and distance mode take effect before the line's lengths,
    # whatever their order.
    assert points(gcode("G1 F600 X1 G20")) == [[0.0254, 0.0, 0.0]]
    assert points(gcode("G91 G0 X1\nG91 G0 X1")) == [[0.001, 0.0, 0.0], [0.002, 0.0, 0.0]]
    assert len(gcode("G91 G0 X1\nG0 X1")["moves"]) == 1
    assert points(gcode("g1 (go (nested) there) f60 x10 ; rest y5)")) == [[0.01, 0.0, 0.0]]
    # M30 stops after the line's own motion.
    program = gcode("G1 X10 F100 M30\nG1 X20 T1")
    assert points(program) == [[0.01, 0.0, 0.0]]
    moves = gcode("G1 F100 X1\nG1 X2\nG1 F200 X3\nG1 F200 X4\nG0 X5\nG0 X6")["moves"]
    assert [(m["type"], len(m["targets"])) for m in moves] == [("feed", 2), ("feed", 2), ("rapid", 2)]
    program = gcode("N10 S1000 M3\nG54 G0 X1\nS2000 M5 M8\nG55 M3")
    assert program["warnings"] == ["line 1: spindle speed S ignored", "line 1: spindle word M3 ignored",
                                   "line 2: work offset G54 ignored", "line 3: spindle word M5 ignored",
                                   "line 3: coolant word M8 ignored", "line 4: work offset G55 ignored"]
    assert list(json.loads(_parse_gcode_json("G0 X1"))) == ["moves", "warnings"]
    assert _parse_gcode_json("G0 X1\r\nG0 Y1\r\n") == _parse_gcode_json("G0 X1\nG0 Y1\n")


def circle_check(pts, start, centre, radius, normal_axes, tol):
    a, b = normal_axes
    for p in pts:
        d = math.hypot(p[a] - centre[0], p[b] - centre[1])
        assert abs(d - radius) <= 1e-12 + 1e-9 * radius


@pytest.mark.parametrize("plane,axes", [("G17", (0, 1)), ("G18", (2, 0)), ("G19", (1, 2))])
@pytest.mark.parametrize("tol", [1e-4, 1e-3])
def test_gcode_full_circles_lie_on_their_circle(plane, axes, tol):
    letters = {"G17": "IJ", "G18": "KI", "G19": "JK"}[plane]
    r = 0.005
    program = gcode(f"{plane} G2 {letters[0]}5 F100", tol)
    pts = points(program)
    step = min(2 * math.acos(1 - tol / r), 0.5)
    assert len(pts) == math.ceil(2 * math.pi / step)
    assert pts[-1] == [0.0, 0.0, 0.0]
    circle_check(pts[:-1], [0, 0, 0], (r, 0.0), r, axes, tol)
    # Chords stay within the tolerance of the arc.
    p = np.array(pts)
    mids = (p[1:] + p[:-1]) / 2
    centre = np.zeros(3)
    centre[axes[0]] = r
    assert (r - np.linalg.norm((mids - centre)[:, list(axes)], axis=1) <= tol + 1e-12).all()


def test_gcode_radius_form_arcs_and_helices():
    half = points(gcode("G2 X10 R5 F100"))
    assert half[-1] == [0.01, 0.0, 0.0]
    assert min(abs(q[0] - 0.005) + abs(q[1] - 0.005) for q in half) < 1e-4  # through (5, 5) mm
    assert points(gcode("G2 X10 R-5 F100")) == half
    short, long_ = points(gcode("G2 X10 R6 F100")), points(gcode("G2 X10 R-6 F100"))
    assert len(long_) > len(short)
    # An arc ending where it starts in radius form: its end point only.
    assert points(gcode("G0 X1\nG2 X1 R5 F100")) == [[0.001, 0.0, 0.0], [0.001, 0.0, 0.0]]
    helix = points(gcode("G3 I5 Z4 F100"))
    z = [q[2] for q in helix]
    assert z == sorted(z) and z[-1] == 0.004
    assert all(abs(b - a - 0.004 / len(z)) < 1e-12 for a, b in zip([0.0] + z, z))
    with pytest.raises(ValueError, match=r"^line 1: arc needs \d+ chords \(cap 100000\); use a larger chord_tol$"):
        _parse_gcode_json("G2 I50000 F100", chord_tol=1e-12)


@pytest.mark.parametrize("tol", [0, -1, float("nan"), float("inf")])
def test_gcode_chord_tolerance_must_be_positive(tol):
    with pytest.raises(ValueError) as err:
        _parse_gcode_json("G2 I5 F100", chord_tol=tol)
    assert str(err.value) == f"chord_tol must be positive, got {zv_num(tol)}"


def zv_num(v):
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    return str(int(v)) if v == int(v) else repr(v)


APT_ERRORS = [
    ("GOTO/10, 20, 30", "line 1: GOTO before any F word set a feed (add FEDRAT or RAPID)"),
    ("FEDRAT/MMPR, 0.2", "line 1: FEDRAT per revolution is not supported (per-minute only)"),
    ("FEDRAT/IPR, 0.01", "line 1: FEDRAT per revolution is not supported (per-minute only)"),
    ("FEDRAT/", "line 1: malformed record `FEDRAT/`"),
    ("UNITS/CM", "line 1: UNITS/CM is not supported"),
    ("FEDRAT/600\nGOTO/1, 2, 3, 0, 0, 0", "line 2: tool-axis vector is zero"),
    ("FEDRAT/600\nGOTO/1, 2", "line 2: malformed record `GOTO/1, 2`"),
    ("FEDRAT/600\nGOTO/1, 2, 3, 4", "line 2: malformed record `GOTO/1, 2, 3, 4`"),
    ("FEDRAT/600\nGOTO/1, 2, x", "line 2: malformed record `GOTO/1, 2, x`"),
    ("GOTO/inf,0,0", "line 1: malformed record `GOTO/inf,0,0`"),
    ("GOTO/nan,0,0", "line 1: malformed record `GOTO/nan,0,0`"),
    ("GOTO/1e999,0,0", "line 1: malformed record `GOTO/1e999,0,0`"),
    ("FEDRAT/600\nGOTO/1, 2, $\n", "line 2: malformed record `GOTO/1, 2,`"),
    ("LOADTL/1\nLOADTL/2", "line 2: second LOADTL: tool changes mid-path are not supported"),
    ("CUTTER/10", "line 1: `CUTTER` is not supported"),
    ("PARTNOBRACKET", "line 1: `PARTNOBRACKET` is not supported"),
    ("PARTNO X\nTLAXIS/0, 0, 1", "line 2: TLAXIS: tool-axis records change the tool axis and are not supported "
                                 "\u2014 have the post write the axis on each point (GOTO/x, y, z, i, j, k)"),
    ("FEDRAT/0", "line 1: `FEDRAT/0`: the feed must be positive"),
    ("UNITS/MM\nFEDRAT/MMPM, -100", "line 2: `FEDRAT/MMPM, -100`: the feed must be positive"),
    ("FEDRAT/1e-320", "line 1: `FEDRAT/1e-320`: the feed must be positive"),  # nothing left of it in m/s
    ("CUTCOM/LEFT", "line 1: CUTCOM: cutter compensation is not supported \u2014 post the toolpath pre-compensated"),
    ("CIRCLE/0,0,0,0,0,1,5", "line 1: CIRCLE records are not supported \u2014 have the post expand arcs to GOTO points"),
    ("GOHOME", "line 1: GOHOME: machine-home moves are not supported"),
    ("PARTNO/X\nUNITS/MM\nFINI", "program contains no motion"),
]


@pytest.mark.parametrize("text,message", APT_ERRORS)
def test_apt_refusals_name_their_line(text, message):
    with pytest.raises(ValueError) as err:
        _parse_apt_json(text)
    assert str(err.value) == message


def test_apt_statements_points_and_feeds():
    apt = lambda text: json.loads(_parse_apt_json(text))  # noqa: E731
    assert apt("FEDRAT/600\nGOTO/10, 20, 30")["moves"] == [
        {"feed": 0.01, "targets": [{"position": [0.01, 0.02, 0.03], "spin": None, "tool_axis": [0.0, 0.0, 1.0]}],
         "type": "feed"}]
    for text in ["FEDRAT/MMPM, 600", "FEDRAT/600, MMPM", "FEDRAT/600"]:
        assert apt(text + "\nGOTO/0,0,0")["moves"][0]["feed"] == 0.01
    # A declared unit holds whatever UNITS says.
    assert apt("FEDRAT/IPM, 20\nGOTO/0,0,0")["moves"][0]["feed"] == 20 * 0.0254 / 60
    assert apt("UNITS/INCH\nFEDRAT/MMPM, 600\nGOTO/0,0,0")["moves"][0]["feed"] == 0.01
    assert apt("units/inches\nFROM/1, 0, 0")["moves"][0]["targets"][0]["position"] == [0.0254, 0.0, 0.0]
    axis = [0.3, -0.4, 1.2]
    got = apt("FEDRAT/600\nGOTO/1, 2, 3, 0.3, -0.4, 1.2")["moves"][0]["targets"][0]["tool_axis"]
    assert np.allclose(got, np.array(axis) / np.linalg.norm(axis), atol=1e-15)
    moves = apt("RAPID\nGOTO/0,0,1\nFEDRAT/600\nGOTO/0,0,0\nGOTO/1,0,0\nFEDRAT/600\nGOTO/2,0,0\nFEDRAT/1200\nGOTO/3,0,0")
    assert [(m["type"], len(m["targets"])) for m in moves["moves"]] == [("rapid", 1), ("feed", 3), ("feed", 1)]
    program = apt("PARTNO/BRACKET $$ the part\n$$ only a comment\nLOADTL/1\nSPINDL/1200, CLW\nSPINDL/1200, CLW\n"
                  "FROM/0, 0, 100\nFEDRAT/600\nGOTO/1, 2,$\n  3 $$ joined\nEND\nGOTO/4,5,6\nFINI\nGOTO/nonsense")
    assert program["warnings"] == ["line 3: LOADTL/1 noted (single tool)", "line 4: SPINDL/1200, CLW ignored",
                                   "line 5: SPINDL/1200, CLW ignored"]
    assert points(program) == [[0.0, 0.0, 0.1], [0.001, 0.002, 0.003], [0.004, 0.005, 0.006]]
    assert [m["type"] for m in program["moves"]] == ["rapid", "feed"]
    # RAPID makes the next GOTO rapid, and only that one.
    with pytest.raises(ValueError, match="^line 4: GOTO before any F word"):
        _parse_apt_json("FROM/0,0,0\nRAPID\nGOTO/1,0,0\nGOTO/2,0,0")


def test_a_cl_file_as_cam_systems_post_it():
    """A five-axis CL file as posts write it (PARTNO with its text after a
    blank, tolerances, CLPRNT, aligned columns, a continued GOTO) reads with
    a warning for each record whose effect is left out, and the same file
    steering its tool axis by TLAXIS is refused at that record."""
    text = (FIXTURES / "bracket.cls").read_text()
    line = {ln.strip(): i + 1 for i, ln in enumerate(text.split("\n"))}
    tilt = "GOTO  /   40.00000,    0.00000,    0.00000,  0.000000,  0.707107,  0.707107"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tp = zv.toolpath.from_apt(text, frame="part")
    assert [str(w.message) for w in caught] == [
        f"line {line['LOADTL/5']}: LOADTL/5 noted (single tool)",
        f"line {line['SPINDL/RPM, 12000.0000, CLW']}: SPINDL/RPM, 12000.0000, CLW ignored",
        f"line {line['COOLNT/FLOOD']}: COOLNT/FLOOD ignored",
        f"line {line['COOLNT/OFF']}: COOLNT/OFF ignored",
        f"line {line['SPINDL/OFF']}: SPINDL/OFF ignored"]
    assert [(m["type"], m.get("feed"), len(m["targets"])) for m in tp["moves"]] == [
        ("rapid", None, 2), ("feed", 0.005, 1), ("feed", 0.02, 3), ("rapid", None, 1)]
    targets = [t for m in tp["moves"] for t in m["targets"]]
    assert np.allclose([t["position"] for t in targets], [
        [0, 0, 0.1], [0, 0, 0.005], [0, 0, 0], [0.04, 0, 0], [0.04, 0.025, 0], [0, 0.025, -0.0025], [0, 0.025, 0.1]],
        rtol=0, atol=1e-15)
    half = 0.5 ** 0.5
    assert np.allclose(targets[3]["tool_axis"], [0, half, half], atol=1e-15)
    assert np.allclose(targets[4]["tool_axis"], [-half, 0, half], atol=1e-15)
    scene = zv.Scene()
    scene.add_frame("part", [0.5, 0, 0.2])
    scene.add_toolpath("flange", tp)
    assert scene.toolpath_names == ["flange"]

    tilted = text.replace(tilt, "TLAXIS/ 0.000000, 0.707107, 0.707107\nGOTO  /   40.00000,    0.00000,    0.00000")
    with pytest.raises(ValueError) as err:
        zv.toolpath.from_apt(tilted)
    assert str(err.value) == (f"line {line[tilt]}: TLAXIS: tool-axis records change the tool axis and are not "
                              "supported \u2014 have the post write the axis on each point (GOTO/x, y, z, i, j, k)")


def test_the_python_layer_builds_toolpaths_and_warns():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tp = zv.toolpath.from_gcode("S1000 M3\nG0 Z5\nG1 F600 X10\nG2 X20 R5", frame="part")
    assert [str(w.message) for w in caught] == ["line 1: spindle speed S ignored", "line 1: spindle word M3 ignored"]
    assert all(w.category is UserWarning for w in caught)
    assert tp["frame"] == "part" and tp["name"] == ""
    scene = zv.Scene()
    scene.add_frame("part", [0, 0, 0])
    scene.add_toolpath("pocket", tp)
    assert scene.toolpath_names == ["pocket"]
    apt = zv.toolpath.from_apt("FEDRAT/600\nGOTO/1,2,3,0,0,1")
    assert apt["frame"] is None and apt["moves"][0]["feed"] == 0.01
    # The moves come straight from the reader, equal to its JSON answer
    # read back, and leave the garbage collector as they found it.
    shop = (FIXTURES / "pocket.nc").read_text()
    five_axis = "FEDRAT/600\nFROM/0,0,100\nGOTO/1,2,3,0,0.6,0.8\nRAPID\nGOTO/4,5,6\nFEDRAT/300\nGOTO/7,8,9,1,0,0"
    for enabled in (True, False):
        (gc.enable if enabled else gc.disable)()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                assert zv.toolpath.from_gcode(shop, chord_tol=1e-5)["moves"] == \
                    json.loads(_parse_gcode_json(shop, chord_tol=1e-5))["moves"]
            assert zv.toolpath.from_apt(five_axis)["moves"] == json.loads(_parse_apt_json(five_axis))["moves"]
            assert gc.isenabled() == enabled
        finally:
            gc.enable()
    # Nor do they leave it a container per target to walk: the first
    # collection after reading three million lines once took over a second,
    # which Ctrl-C could not cut short.
    for read in (lambda: zv.toolpath.from_gcode("G1 X1 Y1 F100\nG1 X2 Y2\n" * 5000),
                 lambda: zv.toolpath.from_apt("FEDRAT/600\n" + "GOTO/1,2,3,0,0.6,0.8\nGOTO/4,5,6\n" * 5000)):
        gc.collect()
        tracked = len(gc.get_objects())
        program = read()
        assert len(program["moves"][0]["targets"]) == 10_000
        assert len(gc.get_objects()) - tracked < 20
    # A tool axis whose squares overflow keeps its direction.
    huge = zv.toolpath.from_apt("FEDRAT/600\nGOTO/0,0,0,1e200,1e200,1e200")["moves"][0]["targets"][0]["tool_axis"]
    assert huge == pytest.approx([3 ** -0.5] * 3, rel=1e-15)
    with pytest.raises(ValueError, match="^line 2: cutting move before any F word set a feed$"):
        zv.toolpath.from_gcode("G0 X1\nG1 X2")
    with pytest.raises(TypeError, match="frame must be a str or None"):
        zv.toolpath.from_apt("FEDRAT/600\nGOTO/1,2,3", frame=1)


def test_hostile_programs_are_refused_in_bounded_time():
    start = time.monotonic()
    cases = [
        (lambda: _parse_gcode_json("G0 X1\n" * 10 + "(" * 10000), "line 11: comments nested deeper than 64"),
        (lambda: _parse_gcode_json("G0 X1 " + "A" * (1 << 20)), "line 1: longer than 65536 bytes"),
        (lambda: _parse_gcode_json("G0 X1\x00"), "line 1: malformed word `\x00`"),
        (lambda: _parse_apt_json("GOTO/1,2$\n" * 1_000_000), "line 1: longer than 65536 bytes"),
        (lambda: _parse_apt_json("FEDRAT/600\nGOTO/" + "1" * 400 + ",0,0"), "line 2: malformed record `GOTO/"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value).startswith(message), str(err.value)[:200]
    with pytest.raises((ValueError, UnicodeEncodeError, TypeError)):
        _parse_gcode_json("G0 X1 \ud800")
    assert time.monotonic() - start < 20


def test_a_program_too_large_is_refused_before_it_is_read():
    text = "G0 X1\n" * (300 * (1 << 20) // 6)
    with pytest.raises(ValueError) as err:
        _parse_gcode_json(text)
    assert str(err.value) == f"program text is {len(text)} bytes (cap 268435456)"



RSS_PROBE = """
import json, resource, sys
from zorvane._core import _parse_apt_json, _parse_gcode_json
reader = {"gcode": _parse_gcode_json, "apt": _parse_apt_json}[sys.argv[1]]
text = eval(sys.argv[2])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    reader(text)
    said = "accepted"
except ValueError as err:
    said = str(err)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps([(after - before) * 1024, len(text.encode("utf-8", "surrogatepass")), said]))
"""


@pytest.mark.parametrize("reader,make,message", [
    ("gcode", '"G0 X1\\n" * (300 * (1 << 20) // 6)', "program text is 314572800 bytes (cap 268435456)"),
    ("gcode", '"G0 X1 " + "A" * (1 << 20)', "line 1: longer than 65536 bytes"),
    ("gcode", '"(" * 10000 + "G0 X1"', "line 1: comments nested deeper than 64"),
    ("gcode", '"G0 X" + "9" * 400', "line 1: malformed word `X999"),
    ("apt", '"GOTO/1,2$\\n" * 1_000_000', "line 1: longer than 65536 bytes"),
    ("apt", '"FEDRAT/600\\nGOTO/inf,0,0"', "line 2: malformed record `GOTO/inf,0,0`"),
])
def test_hostile_programs_are_refused_within_bounded_memory(reader, make, message):
    """The reader's own peak memory stays small beside the text it was
    handed: a text over the cap is refused before it is copied, and no
    bound is reached by first building what it bounds."""
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", RSS_PROBE, reader, make], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    grown, size, said = json.loads(run.stdout)
    assert said.startswith(message), said[:200]
    assert grown <= (16 << 20) + size // 2, (grown, size)


FIXTURES = __import__("pathlib").Path(__file__).parent / "fixtures" / "nc"


def test_a_hand_typed_shop_program():
    text = (FIXTURES / "pocket.nc").read_text()
    lines = text.split("\n")
    at = {ln.split()[0]: i + 1 for i, ln in enumerate(lines) if ln.startswith("N")}
    program = gcode(text)
    assert program["warnings"] == [
        f"line {at['N20']}: work offset G54 ignored", f"line {at['N30']}: spindle speed S ignored",
        f"line {at['N30']}: spindle word M3 ignored", f"line {at['N40']}: coolant word M8 ignored",
        f"line {at['N250']}: spindle word M5 ignored", f"line {at['N250']}: coolant word M9 ignored"]
    moves = program["moves"]
    kinds = [(m["type"], m.get("feed")) for m in moves]
    assert kinds[:3] == [("rapid", None), ("feed", 0.005), ("rapid", None)]
    face = moves[1]["targets"]
    assert np.allclose([t["position"] for t in face], [[-0.005, 0, 0], [0.045, 0, 0], [0.045, 0.008, 0],
                                                        [-0.005, 0.008, 0], [-0.005, 0.016, 0], [0.045, 0.016, 0]],
                       rtol=0, atol=1e-15)
    pocket = moves[3]["targets"]
    assert moves[3]["feed"] == 0.0025
    ring = np.array([t["position"] for t in pocket[1:]])
    assert np.allclose(np.hypot(ring[:, 0] - 0.02, ring[:, 1] - 0.008), 0.01, atol=1e-12)
    assert (ring[:, 2] == -0.002).all()
    assert ring[-1].tolist() == [0.03, 0.008, -0.002]
    # The incremental block, the inch section, and nothing after M30.
    everything = points(program)
    assert any(np.allclose(p, [0.035, 0.013, 0.005], rtol=0, atol=1e-15) for p in everything)
    assert everything[-2] == pytest.approx([2.5 * 0.0254, 0.5 * 0.0254, 0.005])
    assert everything[-1] == pytest.approx([2.5 * 0.0254, 0.5 * 0.0254, 0.01])
    assert all(p[0] < 0.9 for p in everything)
    inch_feed = [m["feed"] for m in moves if m["type"] == "feed"][-1]
    assert inch_feed == pytest.approx(10 * 0.0254 / 60)


def test_a_read_pocket_is_checked_planned_and_baked_on_an_arm():
    pb = __import__("pathlib").Path(__import__("pybullet_data").getDataPath())
    robot = zv.Robot.from_urdf(str(pb / "kuka_iiwa/model.urdf"))
    scene = zv.Scene(robot, name="iiwa")
    # The part frame turned over so the tool axis (the program's +z) points
    # down at the part from above.
    scene.add_frame("part", [0.5, -0.02, 0.35], [1.0, 0.0, 0.0, 0.0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tp = zv.toolpath.from_gcode("G0 X30 Y8 Z5\nG1 Z0 F600\nG3 X30 Y8 I-10 J0\nG0 Z5", frame="part")
    scene.add_toolpath("pocket", tp)
    report = scene.check_toolpath("pocket")
    assert report, report
    prog = scene.sequence("cycle")
    prog.step("cut", actions=[zv.seq.toolpath("pocket")], transition=zv.seq.done())
    timeline = scene.simulate_sequence("cycle")
    feed = timeline.feed_report("pocket")
    assert feed.commanded_cut_seconds > 0 and 0 < feed.hold_ratio <= 1.0 + 1e-12
    assert len(timeline.process_spans()) == 1


# --- LinuxCNC's interpreter as a second reader -------------------------------

# Plane letters in the interpreter's canonical order: the arc's first and
# second axes, then its own axis.
PLANES = {"G17": ("XYZ", "IJ"), "G18": ("ZXY", "KI"), "G19": ("YZX", "JK")}
UNIT_M = {"mm": 0.001, "inch": 0.0254}


def generated_program(seed):
    """Circles, arcs and helices in every plane in IJK and both R forms,
    straight moves, inch and millimetre blocks, absolute and incremental
    distances, words shuffled within their line, and a cut on the M30 line."""
    rng = np.random.default_rng(seed)
    pos = {"X": 0.0, "Y": 0.0, "Z": 0.0}  # in the units in effect
    # Opened as controllers' programs are: a tape mark, then the program number.
    units, incremental, lines = "mm", False, ["%", f"O{1000 + seed} (SEED {seed})", "G21 G90 G17 G0 X0 Y0 Z0"]

    def fmt(v):
        return f"{v:.5f}".rstrip("0").rstrip(".") or "0"

    def coords(target):
        return {a: fmt(target[a] - pos[a] if incremental else target[a]) for a in target}

    def emit(words):
        words = list(words)
        rng.shuffle(words)
        lines.append(" ".join(words))

    for _ in range(40):
        kind = rng.integers(0, 6)
        scale = 1.0 if units == "mm" else 1 / 25.4
        if kind == 0:  # units or distance mode, alone or with a move
            if rng.random() < 0.5:
                new = "inch" if units == "mm" else "mm"
                factor = 25.4 if new == "mm" else 1 / 25.4
                pos = {a: v * factor for a, v in pos.items()}
                units = new
                words = ["G20" if units == "inch" else "G21"]
            else:
                incremental = not incremental
                words = ["G91" if incremental else "G90"]
            scale = 1.0 if units == "mm" else 1 / 25.4
            target = {a: round(pos[a] + rng.uniform(-5, 5) * scale, 5) for a in "XY"}
            words += ["G1", f"F{fmt(rng.uniform(50, 500) * scale)}"] + [f"{a}{v}" for a, v in coords(target).items()]
            emit(words)
            pos.update(target)
        elif kind == 1:  # a rapid or a feed move
            target = {a: round(pos[a] + rng.uniform(-20, 20) * scale, 5) for a in "XYZ" if rng.random() < 0.7}
            if not target:
                continue
            words = ["G0"] if rng.random() < 0.4 else ["G1", f"F{fmt(rng.uniform(50, 900) * scale)}"]
            emit(words + [f"{a}{v}" for a, v in coords(target).items()])
            pos.update(target)
        else:  # an arc, a full circle or a helix
            plane = ["G17", "G18", "G19"][rng.integers(0, 3)]
            (first, second, axis), (i1, i2) = PLANES[plane]
            clockwise = rng.random() < 0.5
            r = rng.uniform(2, 15) * scale
            phi = rng.uniform(0, 2 * math.pi)
            centre = (pos[first] + r * math.cos(phi), pos[second] + r * math.sin(phi))
            start_angle = phi + math.pi
            form = rng.integers(0, 3)  # 0 IJK, 1 +R/-R, 2 full circle
            sweep = rng.uniform(0.3, 2 * math.pi - 0.3)
            if form == 1 and abs(sweep - math.pi) < 0.2:
                sweep += 0.4
            end_angle = start_angle + (-sweep if clockwise else sweep)
            target = {}
            if form != 2:
                target[first] = round(centre[0] + r * math.cos(end_angle), 5)
                target[second] = round(centre[1] + r * math.sin(end_angle), 5)
            if rng.random() < 0.4:
                target[axis] = round(pos[axis] + rng.uniform(-3, 3) * scale, 5)
            words = [plane, "G2" if clockwise else "G3", f"F{fmt(rng.uniform(50, 400) * scale)}"]
            if form == 1:
                words.append(f"R{fmt(r if sweep < math.pi else -r)}")
            else:
                words += [f"{i1}{fmt(centre[0] - pos[first])}", f"{i2}{fmt(centre[1] - pos[second])}"]
            emit(words + [f"{a}{v}" for a, v in coords(target).items()])
            pos.update(target)
    lines.append(f"G1 X{fmt(pos['X'] + 1)} F100 M30")
    lines.append("G1 X1000")  # after the end of the program: never read
    return "\n".join(lines) + "\n"


def rs274(path):
    """LinuxCNC's standalone interpreter run on the program at `path`. It
    truncates and maps a tool table in its home folder (`~/.tool.mmap`), so
    two runs sharing a home kill each other (SIGBUS): each runs with the
    program's folder as its home."""
    import os
    import subprocess

    return subprocess.run(["rs274", "-g", str(path)], capture_output=True, text=True, timeout=60, cwd=path.parent,
                          env={**os.environ, "HOME": str(path.parent)})


def rs274_calls(path):
    """The motion calls of LinuxCNC's standalone interpreter, in metres and
    metres per second: (kind, end, feed, arc) with arc = (centre, plane)."""
    run = rs274(path)
    calls, unit, plane, feed = [], "mm", "G17", 0.0
    for line in run.stdout.splitlines():
        name, _, args = line.partition("N..... ")[2].partition("(")
        args = args.rstrip(")")
        if name == "USE_LENGTH_UNITS":
            unit = "inch" if "INCHES" in args else "mm"
        elif name == "SELECT_PLANE":
            plane = {"CANON_PLANE_XY": "G17", "CANON_PLANE_XZ": "G18", "CANON_PLANE_YZ": "G19"}[args]
        elif name == "SET_FEED_RATE":
            feed = float(args)  # a number in the units in effect when it moves
        elif name in ("STRAIGHT_TRAVERSE", "STRAIGHT_FEED", "ARC_FEED"):
            v = [float(a) for a in args.split(",")]
            s = UNIT_M[unit]
            if name == "ARC_FEED":
                first, second, axis = PLANES[plane][0]
                end = {first: v[0] * s, second: v[1] * s, axis: v[5] * s}
                calls.append(("feed", [end["X"], end["Y"], end["Z"]], feed * s / 60, ((v[2] * s, v[3] * s), plane), s))
            else:
                calls.append(("rapid" if name == "STRAIGHT_TRAVERSE" else "feed", [x * s for x in v[:3]],
                              None if name == "STRAIGHT_TRAVERSE" else feed * s / 60, None, s))
    assert run.returncode == 0 and calls, run.stdout[-2000:] + run.stderr[-2000:]
    return calls


@pytest.mark.parametrize("seed", range(6))
def test_programs_read_as_linuxcnc_reads_them(tmp_path, seed):
    """End points, arc centres, feeds and move kinds of generated programs
    agree with LinuxCNC's interpreter to the precision it prints (four
    decimals of the units in effect), word order and M30 included."""
    import shutil

    assert shutil.which("rs274"), "LinuxCNC's rs274 is missing: scripts/setup installs linuxcnc-uspace"
    tol = 1e-4
    text = generated_program(seed)
    path = tmp_path / "program.ngc"
    path.write_text(text)
    ours = [(m["type"], t["position"], m.get("feed")) for m in gcode(text, tol)["moves"] for t in m["targets"]]
    theirs = rs274_calls(path)
    at, previous = 0, [0.0, 0.0, 0.0]
    for kind, end, feed, arc, unit in theirs:
        printed = 1.5e-4 * unit  # half a printed digit on each side, and some
        if arc is None:
            got = ours[at]
            at += 1
        else:
            (c1, c2), plane = arc
            first, second, _ = ("XYZ".index(a) for a in PLANES[plane][0])
            radius = math.hypot(previous[first] - c1, previous[second] - c2)
            while True:  # the chords up to the arc's end, each on its circle
                got = ours[at]
                at += 1
                p = got[1]
                assert abs(math.hypot(p[first] - c1, p[second] - c2) - radius) <= 2 * printed, (seed, at)
                if np.allclose(p, end, rtol=0, atol=printed):
                    break
        assert got[0] == kind, (seed, at)
        assert np.allclose(got[1], end, rtol=0, atol=printed), (seed, at, got[1], end)
        if feed is not None:
            assert got[2] == pytest.approx(feed, rel=1e-3), (seed, at)
        previous = got[1]
    assert at == len(ours)


OFF_CIRCLE = "line 2: arc end is off its circle: {}mm from the centre at the start, {}mm at the end"

# One line after "G21 G17 G90": our refusal, or None where both readers cut it.
ARCS_AND_FEEDS = [
    ("G2 X10 Y0 I3 J0 F100", OFF_CIRCLE.format("3.000", "7.000")),
    ("G2 X10 Y0 I5.2 J0 F100", OFF_CIRCLE.format("5.200", "4.800")),
    ("G3 X10 Y0 I5.06 J0 F100", OFF_CIRCLE.format("5.060", "4.940")),  # 0.12 mm
    ("G2 X1000 Y0 I500.3 J0 F100", OFF_CIRCLE.format("500.300", "499.700")),  # 0.6 mm, 0.12 %
    ("G18 G2 X10 Z0 I5.2 K0 F100", OFF_CIRCLE.format("5.200", "4.800")),
    ("G2 X0 Y0 I0 J0 F100", "line 2: arc has a zero radius (its centre is its start point)"),
    ("G3 X0 Y0 I0.0005 J0 Z1 F100", "line 2: arc has a zero radius (its centre is its start point)"),
    ("G1 X1 F0", "line 2: cutting move at a zero feed (F0)"),
    ("G2 X10 I5 F0", "line 2: cutting move at a zero feed (F0)"),
    ("G1 X1 F-100", "line 2: `F-100`: the feed must not be negative"),
    ("G0 X1 F-100", "line 2: `F-100`: the feed must not be negative"),
    ("G2 X10 Y0 I5.01 J0 F100", None),  # 0.02 mm: the rounding of the words
    ("G2 X1000 Y0 I500.2 J0 F100", None),  # 0.4 mm, but 0.08 % of the radius
    ("G3 X1 Y0 I0.503 J0 F100", None),  # 1.2 %, but 0.006 mm
    ("G2 X10 Y0 I5 J0 F100", None),
    ("G0 X1 F0", None),  # a rapid cuts at no feed
]


@pytest.mark.parametrize("line,refusal", ARCS_AND_FEEDS)
def test_arcs_off_their_circle_and_feeds_as_linuxcnc_judges_them(tmp_path, line, refusal):
    """An arc whose end misses the circle through its start by more than
    the rounding of its words, one of no radius, and a cut at a zero or
    negative feed are refused naming the line, where LinuxCNC's interpreter
    refuses the same line; what it cuts is cut, every chord on the circle
    through the start and the last on the programmed end."""
    text = f"G21 G17 G90\n{line}\nM2\n"
    path = tmp_path / "program.ngc"
    path.write_text(text)
    run = rs274(path)
    if refusal is not None:
        with pytest.raises(ValueError) as err:
            _parse_gcode_json(text)
        assert str(err.value) == refusal
        assert run.returncode == 1 and run.stderr.splitlines()[-1] == line, run.stderr
        return
    assert run.returncode == 0, run.stderr
    words = {w[0]: float(w[1:]) / 1000 for w in line.split()[1:]}
    targets = points(gcode(text))
    assert targets[-1] == pytest.approx([words["X"], words.get("Y", 0.0), 0.0], abs=1e-15)
    if "I" in words:
        centre = np.array([words["I"], words["J"]])
        radius = np.linalg.norm(centre)
        rim = np.linalg.norm(np.array(targets)[:, :2] - centre, axis=1)
        assert np.allclose(rim[:-1], radius, rtol=1e-12, atol=0)
        assert abs(rim[-1] - radius) <= max(0.05e-3, 1e-3 * radius) + 1e-15
