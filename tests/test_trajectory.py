"""The Trajectory class as scripts use it: fresh values from every getter,
sampling beside SciPy's cubic Hermite spline, the CSV export beside Python's
own fixed-point formatting, the JSON export read back with its member order,
the robot-script export and its program names, and writes that fail without
destroying the file they would replace."""

from __future__ import annotations

import json
import math
import pathlib
import re
import resource
import signal

import numpy as np
import pytest
from _build_tools import import_data
from scipy.interpolate import CubicHermiteSpline

import zorvane as zv

pybullet_data = import_data("pybullet_data")
DATA = pathlib.Path(pybullet_data.getDataPath())

# Three joints whose values show the number layouts: 2^-7 and 3 * 2^-7 are
# ties at six decimals (they round to even), -0.0 keeps its sign, 1e-7 is
# written in exponent form and 1.0 as a whole number.
ARM = """<robot name="arm">
  <link name="base"/>
  <joint name="j1" type="revolute"><parent link="base"/><child link="a"/><axis xyz="0 0 1"/>
    <limit lower="-3" upper="3" velocity="2" effort="1"/></joint>
  <link name="a"/>
  <joint name="j2" type="revolute"><parent link="a"/><child link="b"/><axis xyz="0 1 0"/>
    <limit lower="-3" upper="3" velocity="1" effort="1"/></joint>
  <link name="b"/>
  <joint name="j3" type="prismatic"><parent link="b"/><child link="c"/><axis xyz="1 0 0"/>
    <limit lower="-1" upper="1" velocity="0.5" effort="1"/></joint>
  <link name="c"/>
</robot>"""
START = [-0.0, 1e-7, 0.0078125]
GOAL = [1.0, 0.0234375, -0.0]


@pytest.fixture(scope="module")
def traj() -> zv.Trajectory:
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf_string(ARM))
    scene.set_joint_positions(START)
    return scene.plan(GOAL)


@pytest.fixture(scope="module")
def xarm_plan() -> zv.Trajectory:
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(DATA / "xarm" / "xarm6_robot.urdf"))
    return scene.plan([0.6, 0.2, -0.4, 0.0, 0.5, 0.0])


def test_getters_hand_out_fresh_values(traj) -> None:
    assert zv.Trajectory.__doc__ == "A planned, time-parameterized joint trajectory."
    assert traj.joint_names == ["j1", "j2", "j3"]
    assert traj.positions[0] == START and traj.positions[-1] == GOAL
    assert math.copysign(1.0, traj.positions[0][0]) == -1.0
    assert traj.duration == traj.times[-1] and traj.times[0] == 0.0
    assert len(traj.positions) == len(traj.velocities) == len(traj.times)
    # One segment, ending where the trajectory ends.
    assert traj.segments == [("joint", [START, GOAL])] and traj.segment_ends == [traj.duration]
    assert traj.feed_report is None
    assert repr(traj) == f"Trajectory(duration={traj.duration:.3f}s, waypoints={len(traj.times)}, dof=3)"
    for getter in ("times", "positions", "velocities", "joint_names", "segments"):
        first = getattr(traj, getter)
        first.append(None)
        assert getattr(traj, getter) != first, getter
    traj.positions[0][0] = 9.0
    assert traj.positions[0] == START
    with pytest.raises(TypeError, match="^No constructor defined for Trajectory$"):
        zv.Trajectory()


def test_sampling_is_the_cubic_hermite_spline_held_at_the_ends(traj) -> None:
    spline = CubicHermiteSpline(traj.times, np.array(traj.positions), np.array(traj.velocities))
    for t in np.linspace(0.0, traj.duration, 997):
        assert traj.sample(t) == pytest.approx(spline(t), abs=1e-12)
    for k, t in enumerate(traj.times):
        assert traj.sample(t) == traj.positions[k]
    assert traj.sample(-1.0) == START and traj.sample(traj.duration + 1) == GOAL
    assert traj.sample(math.inf) == GOAL and traj.sample(np.float64(-math.inf)) == START
    with pytest.raises(ValueError) as raised:
        traj.sample(math.nan)
    assert str(raised.value) == "t must be a number, got NaN"
    with pytest.raises(TypeError, match="^argument 't': "):
        traj.sample("0.5")


def fixed(x: float) -> str:
    return format(x, ".6f").replace("nan", "NaN")


def test_csv_rows_are_the_knots_or_every_dt_with_six_decimals(traj, tmp_path) -> None:
    path = tmp_path / "knots.csv"
    assert traj.export_csv(path) is None
    lines = path.read_text().split("\n")
    assert lines[0] == "t,j1,j2,j3" and lines[-1] == ""
    expected = [",".join(fixed(x) for x in [t, *q]) for t, q in zip(traj.times, traj.positions)]
    assert lines[1:-1] == expected
    # The layouts at stake, as Python writes them too.
    assert lines[1] == "0.000000,-0.000000,0.000000,0.007812" and lines[-2].endswith(",1.000000,0.023438,-0.000000")

    path = tmp_path / "dt.csv"
    traj.export_csv(str(path), dt=0.4)
    rows = [line.split(",") for line in path.read_text().splitlines()[1:]]
    times = [0.0]
    while times[-1] + 0.4 < traj.duration:
        times.append(times[-1] + 0.4)
    times.append(traj.duration)
    assert [r[0] for r in rows] == [fixed(t) for t in times]
    for row, t in zip(rows, times):
        assert row[1:] == [fixed(x) for x in traj.sample(t)]

    # Refused before anything is written: a step that is not positive, and one
    # that would give more rows than an export writes (or never end).
    for dt, text in [(0, "dt must be positive"), (-0.1, "dt must be positive"), (math.nan, "dt must be positive"),
                     (1e-7, f"dt 0.0000001 is too small for a {traj.duration!r} s trajectory: it gives more than "
                            "1000000 rows"),
                     (5e-324, f"dt 5e-324 is too small for a {traj.duration!r} s trajectory: it gives more "
                              "than 1000000 rows")]:
        target = tmp_path / "refused.csv"
        with pytest.raises(ValueError) as raised:
            traj.export_csv(target, dt=dt)
        assert str(raised.value) == text
        assert not target.exists()
    # A step past the end gives the start and the end.
    traj.export_csv(path, dt=math.inf)
    assert [r.split(",")[0] for r in path.read_text().splitlines()[1:]] == ["0.000000", fixed(traj.duration)]


def test_json_holds_the_knots_in_key_order_and_shortest_numbers(traj, tmp_path) -> None:
    path = tmp_path / "t.json"
    assert traj.export_json(path) is None
    text = path.read_text()
    doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in doc] == ["joint_names", "positions", "times", "velocities"]
    values = dict(doc)
    assert values["joint_names"] == traj.joint_names and values["times"] == traj.times
    assert values["positions"] == traj.positions and values["velocities"] == traj.velocities
    # Two spaces a level, one value a line, no line feed at the end; the
    # exponent written without a plus, whole numbers with ".0".
    assert not text.endswith("\n") and text.startswith('{\n  "joint_names": [\n    "j1",\n')
    assert all(re.fullmatch(r"( {2})*\S.*", line) for line in text.split("\n"))
    assert "\n      1e-7,\n" in text and "\n      1.0,\n" in text and "\n      -0.0\n" in text
    assert "e+" not in text


def test_scripts_take_their_name_from_the_call_or_the_file(xarm_plan, traj, tmp_path) -> None:
    text = xarm_plan.to_script()
    assert text.startswith("def zorvane_program():\n") and text.count("movej(") == 2
    assert xarm_plan.to_script(name="cell").startswith("def cell():\n")
    for file, name in [("pick.script", "pick"), ("a.b.txt", "a_b"), (".script", "zorvane__script"),
                       ("1-pick.script", "zorvane_1_pick")]:
        path = tmp_path / file
        assert xarm_plan.export_script(path) is None
        written = path.read_text()
        assert written == xarm_plan.to_script(name=name), file
    xarm_plan.export_script(tmp_path / "pick.script", name="cell")
    assert (tmp_path / "pick.script").read_text().startswith("def cell():\n")
    # Slower by the scale: the joint moves' speed is the slowest limit times it.
    assert "v=1.57" in xarm_plan.to_script(speed_scale=0.5)

    for call, kind, message in [
        (lambda: xarm_plan.to_script(dialect="URScript"), ValueError, 'unknown dialect "URScript" (available: urscript)'),
        (lambda: xarm_plan.to_script(name=None), TypeError, "argument 'name': "),
        (lambda: xarm_plan.to_script(speed_scale=0), ValueError,
         "speed scale and joint velocity/acceleration limits must be positive"),
        (lambda: traj.to_script(), ValueError, "urscript supports 6-axis robots, got 3 joints"),
        # The dialect is checked before the path's folder is tried.
        (lambda: xarm_plan.export_script(tmp_path / "no" / "x.script", dialect="kuka"), ValueError,
         'unknown dialect "kuka" (available: urscript)'),
    ]:
        with pytest.raises(kind) as raised:
            call()
        assert str(raised.value).startswith(message)
        assert message.endswith(": ") or str(raised.value) == message


def test_a_failed_write_names_the_file_and_keeps_the_old_one(traj, tmp_path) -> None:
    missing = str(tmp_path / "no" / "t.csv")
    with pytest.raises(OSError) as raised:
        traj.export_csv(missing)
    assert str(raised.value) == f"{missing}: folder `{tmp_path / 'no'}` does not exist"
    with pytest.raises(OSError) as raised:
        traj.export_json(tmp_path)
    assert str(raised.value) == f"{tmp_path}: Is a directory (os error 21)"

    # A write cut short (the file-size limit stands in for a full disk)
    # leaves the file that was there as it was, and nothing beside it.
    good = tmp_path / "good.json"
    traj.export_json(good)
    before = good.read_bytes()
    limit = resource.getrlimit(resource.RLIMIT_FSIZE)
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, limit[1]))
    try:
        with pytest.raises(OSError) as raised:
            traj.export_json(good)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limit)
        signal.signal(signal.SIGXFSZ, handler)
    assert str(raised.value) == f"{good}: File too large (os error 27)"
    assert good.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["good.json"]
