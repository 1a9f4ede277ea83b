"""Comparing a bake with a recorded trace and writing the spray trigger in
as a lane: a one-robot cycle whose `go` and `done` signals are compared
with traces given as dicts and CSV, shifted, renamed through an IO map
dict, and a trigger lane that follows its gate."""

from __future__ import annotations

import pathlib

import pytest
from _build_tools import import_data

import zorvane as zv
import zorvane.trace
from zorvane import seq

pybullet_data = import_data("pybullet_data")
IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"


@pytest.fixture(scope="module")
def baked():
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.define_signal("spraying")
    scene.define_signal("go")
    c = scene.sequence("cycle")
    c.step("start", actions=[seq.set_signal("go", True)], transition=seq.elapsed(0.5))
    c.step("move", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.5}, 1.0)], transition=seq.done())
    c.step("stop", actions=[seq.set_signal("go", False)], transition=seq.elapsed(0.2))
    return scene.simulate_sequence("cycle")


def go_edges(timeline):
    return dict(timeline.signals)["go"]


def test_diff_hands_the_timeline_itself_to_the_python_layer(baked, monkeypatch):
    seen = {}

    def fake(timeline, trace, **kwargs):
        seen.update(timeline=timeline, trace=trace, kwargs=kwargs)
        return "answer"

    monkeypatch.setattr(zorvane.trace, "diff", fake)
    trace = object()
    assert baked.diff(trace, tolerance=1, signals=("go",), align_on="go") == "answer"
    assert seen["timeline"] is baked and seen["trace"] is trace
    assert seen["kwargs"] == {"tolerance": 1.0, "signals": ["go"], "align_on": "go", "io": None}
    assert type(seen["kwargs"]["tolerance"]) is float
    with pytest.raises(TypeError, match="^argument 'signals': "):
        baked.diff(trace, signals="go")


def test_recorded_edges_are_matched_within_the_tolerance(baked):
    (_, _), (fall_t, _) = go_edges(baked)[0], go_edges(baked)[-1]
    good = baked.diff({"go": [(0.0, 0), (0.02, 1), (fall_t + 0.03, 0)]}, signals=["go"])
    assert good.ok and [round(m.offset, 9) for m in good.signals[0].matched] == [0.02, 0.03]
    late = baked.diff({"go": [(0.0, 0), (0.02, 1), (fall_t + 0.2, 0)]}, signals=["go"])
    assert not late.ok
    assert late.signals[0].missing == [(False, fall_t)] and late.signals[0].extra == [(False, fall_t + 0.2)]
    # Shifted by a second, aligned on the first rising edge.
    csv = f"time,name,value\n0,plc_go,0\n1.0,plc_go,1\n{fall_t + 1.0},plc_go,0\n"
    shifted = baked.diff(csv, align_on="go", io={"plc_go": "go"}, signals=["go", "spraying"])
    assert shifted.shift == pytest.approx(-1.0) and shifted.signals[0].ok
    assert shifted.unrecorded == ["spraying"] and not shifted.ok


def test_the_trigger_lane_follows_its_gate_and_is_appended_last(baked):
    lanes = [name for name, _ in baked.signals]
    assert lanes.index("spraying") < len(lanes) - 1
    gated = baked.with_trigger_signal(gate="go", dt=0)
    names = [name for name, _ in gated.signals]
    assert names.count("spraying") == 1 and names[-1] == "spraying"
    # Sampled every 0.01 s: the gate's rise at 0 and its fall at 1.5 s.
    (rise, high), (fall, low) = dict(gated.signals)["spraying"]
    assert (rise, high, low) == (0.0, True, False) and fall == pytest.approx(1.5, abs=1e-9)
    assert go_edges(baked)[-1] == (1.5, False)
    assert [n for n in names if n != "spraying"] == [n for n in lanes if n != "spraying"]
    for prop in ("duration", "robots", "step_spans", "branches"):
        assert getattr(gated, prop) == getattr(baked, prop)
    assert dict(baked.signals)["spraying"] != go_edges(baked)  # the original keeps its lane
    assert dict(baked.with_trigger_signal("trig").signals)["trig"] == [(0.0, True)]
    with pytest.raises(ValueError, match="^no signal named `nope` in this timeline$"):
        baked.with_trigger_signal(gate="nope")
    with pytest.raises(ValueError, match=r"^unknown robot `x` \(robots: `iiwa`\)$"):
        baked.with_trigger_signal(robot="x")


def test_cloth_and_rope_tracks_of_a_bake_without_them(baked):
    with pytest.raises(ValueError, match=r"^this timeline has no cloth `sheet` \(cloths: \[\]\)$"):
        baked.cloth("sheet")
    with pytest.raises(ValueError, match="^no rope track `r`$"):
        baked._rope_track_json("r")


def test_recorded_channels_are_named_through_the_io_map(baked):
    scene = zv.Scene()
    scene.define_signal("go")
    scene.add_io_node("PLC1", channels=zv.io.do8(base="%QX0.0"))
    scene.bind_output("go", "PLC1", "DO0")
    edges = go_edges(baked)
    trace = {"PLC1:DO0": [(t, level) for t, level in [(0.0, False)] + edges]}
    result = baked.diff(trace, io=scene.io_map(), signals=["go"])
    assert result.ok and len(result.signals[0].matched) == len(edges) - 1
    assert baked.diff({"DO0": trace["PLC1:DO0"]}, io=scene.io_map(), signals=["go"]).ok
