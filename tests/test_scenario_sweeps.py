"""Scenario sweeps from Python: one pybullet arm whose program branches on
two presence sensors, baked under stuck-sensor scenarios in one call. The
sweep collects every outcome, names the branch arms no run took, equals a
sequential sweep run by run, and refuses its arguments with the exact
texts."""

from __future__ import annotations

import math
import pathlib

import pytest
from _interrupt import child, work_script
from _build_tools import import_data

import zorvane as zv
from zorvane import seq

pybullet_data = import_data("pybullet_data")
IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"


def sorting_cell() -> zv.Scene:
    """Two zone sensors far from anything: they only read high when a
    scenario holds them stuck. The program routes on them."""
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.add_box("fence", [0.1, 2.0, 1.0], [1.5, 0.0, 0.5])
    scene.add_zone_sensor("part_big", [3.0, 3.0, 0.5], [0.1, 0.1, 0.1])
    scene.add_zone_sensor("part_small", [3.0, -3.0, 0.5], [0.1, 0.1, 0.1])
    cycle = scene.sequence("cycle")
    cycle.step("start", transition=seq.elapsed(0.1))
    route = cycle.select("route")
    route.when(seq.signal("part_big", True)).step(
        "big", actions=[seq.ramp({"lbr_iiwa_joint_1": 0.8}, 0.3)], transition=seq.done())
    route.when(seq.signal("part_small", True)).step(
        "small", actions=[seq.ramp({"lbr_iiwa_joint_1": -0.8}, 0.2)], transition=seq.done())
    route.when(seq.immediately()).step("none", transition=seq.elapsed(0.05))
    cycle.step("end", transition=seq.immediately())
    scene.add_scenario("big", faults=[{"target": "part_big", "kind": "stuck", "value": True}])
    scene.add_scenario("small", faults=[{"target": "part_small", "kind": "stuck", "value": True}])
    return scene


@pytest.fixture(scope="module")
def cell():
    return sorting_cell()


@pytest.fixture(scope="module")
def sweep(cell):
    return cell.simulate_scenarios(["cycle"])


def test_a_sweep_runs_baseline_then_every_scenario_in_order(cell, sweep):
    assert isinstance(sweep, zv.ScenarioRuns)
    assert sweep.names == ["baseline", "big", "small"]
    assert len(sweep) == 3 and repr(sweep) == "ScenarioRuns(3 runs, 0 failures)"
    assert sweep.errors == {}
    items = sweep.items()
    assert [name for name, _ in items] == sweep.names
    # The same objects on every call, and through subscripts.
    assert all(t is sweep[name] for name, t in items) and items[1][1] is sweep.items()[1][1]
    assert [t.scenario for _, t in items] == [None, "big", "small"]
    assert [b[2] for b in sweep["big"].branches] == [0]
    assert [b[2] for b in sweep["small"].branches] == [1]
    assert [b[2] for b in sweep["baseline"].branches] == [2]
    assert list(sweep.durations) == sweep.names
    assert sweep.durations["big"] == sweep["big"].duration
    assert "big" in sweep and "nope" not in sweep


def test_each_run_equals_its_own_bake(cell, sweep):
    for name, timeline in sweep.items():
        alone = cell.simulate_sequence("cycle", scenario=name)
        for prop in ("duration", "step_spans", "signals", "branches", "scenario"):
            assert getattr(alone, prop) == getattr(timeline, prop), (name, prop)
        for k in range(0, 40):
            t = k * timeline.duration / 39
            assert alone.sample(t) == timeline.sample(t)


def moving_cell() -> zv.Scene:
    """The sorting cell with a crate near the arm and scenarios that move
    it, pose the arm, or do not apply."""
    scene = sorting_cell()
    scene.add_box("crate", [0.2, 0.2, 0.2], [0.8, 0.3, 0.2])
    scene.add_scenario("moved", obstacles={"crate": ([0.6, -0.4, 0.3], [0, 0, 0.3826834, 0.9238795])})
    scene.add_scenario("posed", joints={"iiwa": [0.1, 0.4, 0.0, -0.5, 0.0, 0.3, 0.0]})
    scene.add_scenario("bad", joints={"iiwa": [0.1]})
    scene.add_scenario("stranger", joints={"ghost": [0.0] * 7})
    return scene


def test_runs_answer_from_their_own_scenarios_world(tmp_path):
    # A sweep's timelines make their world again when first asked: what
    # they answer from it (clearances to the moved crate, the handshake
    # spec, the exported stage with every obstacle where the scenario put
    # it) is what the run's own bake answers.
    scene = moving_cell()
    runs = scene.simulate_scenarios(["cycle"])
    assert runs.names == ["baseline", "big", "small", "moved", "posed"]
    # A joint override that does not apply names its scenario, as every
    # other refusal of a scenario does, alone as in a sweep.
    assert runs.errors == {"bad": "scenario `bad`: expected 7 joint positions, got 1",
                           "stranger": "scenario `stranger`: unknown robot `ghost`"}
    for name, text in runs.errors.items():
        with pytest.raises(ValueError) as refused:
            scene.simulate_sequence("cycle", scenario=name)
        assert str(refused.value) == text
    assert runs.min_clearances(dt=0.02) == {name: t.min_clearance(dt=0.02) for name, t in runs.items()}
    (tmp_path / "sweep").mkdir()
    (tmp_path / "alone").mkdir()
    for name, timeline in runs.items():
        alone = scene.simulate_sequence("cycle", scenario=name)
        assert timeline.min_clearance(dt=0.02) == alone.min_clearance(dt=0.02), name
        assert timeline.handshake_spec() == alone.handshake_spec(), name
        timeline.export_usd(str(tmp_path / "sweep" / "cell.usda"))
        alone.export_usd(str(tmp_path / "alone" / "cell.usda"))
        assert (tmp_path / "sweep" / "cell.usda").read_bytes() == (tmp_path / "alone" / "cell.usda").read_bytes(), name
    assert runs["moved"].min_clearance(dt=0.02) != runs["baseline"].min_clearance(dt=0.02)


def test_a_sweep_leaves_its_last_completed_run_as_the_latest_bake(tmp_path):
    # Told run by run to a studio that listens; one that connects after the
    # sweep is shown the last run that completed, whether or not a studio
    # listened while it ran.
    from _studio_client import served_studio

    scene = moving_cell()
    listed = ["moved", "small", "bad", "ghost"]
    # Waited for by name, not by a quiet spell, which a loaded machine may
    # leave before the first of them is sent; then nothing more comes.
    def results(messages):
        return [m for m in messages if m["type"] == "sequence_result"]

    with served_studio(scene, tmp_path) as studio:
        with studio.connect(handshake=True) as ws:
            scene.simulate_scenarios(["cycle"], scenarios=listed)
            told = results(ws.until("sequence_result", where=lambda m: m["scenario"] == "small"))
            told += results(ws.drain(0.5))
        with studio.connect() as late:
            (shown,) = results(late.until("sequence_result") + late.drain(0.5))
        assert [(m["scenario"], m["ok"]) for m in told] == [("moved", True), ("small", True)]
        assert shown == told[-1]
        # The same sweep with nobody listening, after another bake.
        scene.simulate_sequence("cycle", scenario="moved")
        scene.simulate_scenarios(["cycle"], scenarios=listed)
        with studio.connect() as late:
            (again,) = results(late.until("sequence_result") + late.drain(0.5))
        assert again == shown


def test_uncovered_arms_name_the_arms_no_run_took(cell):
    only_big = cell.simulate_scenarios(["cycle"], scenarios=["big"])
    assert only_big.uncovered_arms() == [
        ("cycle", "route", 1, 'zv.seq.signal("part_small", True)'),
        ("cycle", "route", 2, "zv.seq.immediately()"),
    ]
    assert cell.simulate_scenarios(["cycle"]).uncovered_arms() == []


def test_failures_are_collected_in_sweep_order_and_raised_on_subscript(cell):
    runs = cell.simulate_scenarios(["cycle"], scenarios=["ghost", "big", "baseline"], max_duration=0.3)
    # The big arm's ramp outlasts the limit; baseline's short wait does not.
    assert list(runs.errors) == ["ghost", "big"]
    assert runs.errors["ghost"] == "unknown scenario `ghost`"
    assert runs.errors["big"] == "timed out after 0.3s waiting in step 2 (`big`) — forced: part_big=true"
    assert runs.names == ["baseline"] and repr(runs) == "ScenarioRuns(1 run, 2 failures)"
    assert "ghost" not in runs
    with pytest.raises(KeyError) as failed:
        runs["ghost"]
    assert failed.value.args[0] == "scenario `ghost` failed: unknown scenario `ghost`"
    with pytest.raises(KeyError) as unknown:
        runs["s9"]
    assert unknown.value.args[0] == "unknown scenario `s9` (ran: baseline)"
    for probe in (lambda: runs[3], lambda: 3 in runs):
        with pytest.raises(TypeError, match="^argument 'name': "):
            probe()


def test_a_sweep_where_everything_failed(cell):
    runs = cell.simulate_scenarios(["cycle"], scenarios=["a", "b", "c"])
    assert (len(runs), repr(runs), runs.names, runs.durations, runs.min_clearances()) == (
        0, "ScenarioRuns(0 runs, 3 failures)", [], {}, {})
    with pytest.raises(ValueError, match="^no completed runs to export"):
        runs.to_script(dialect="nope")
    with pytest.raises(ValueError, match="^no timelines to measure coverage over"):
        runs.uncovered_arms()
    empty = cell.simulate_scenarios(["cycle"], scenarios=[])
    assert (len(empty), empty.errors) == (0, {})


def test_min_clearances_are_each_runs_clearance(sweep):
    got = sweep.min_clearances(dt=0.02)
    assert list(got) == sweep.names
    for name, timeline in sweep.items():
        assert got[name] == timeline.min_clearance(dt=0.02)
    for dt, shown in ((0, "0"), (math.inf, "inf"), (math.nan, "NaN"), (-0.0, "-0")):
        with pytest.raises(ValueError) as e:
            sweep.min_clearances(dt)
        assert str(e.value) == f"dt must be positive, got {shown}"


def test_scripts_check_their_arguments_then_render(sweep):
    with pytest.raises(ValueError, match="^unknown dialect "):
        sweep.to_script(dialect="nope")
    with pytest.raises(ValueError) as e:
        sweep.to_script(primary="s9")
    assert str(e.value) == "unknown primary scenario `s9` (ran: baseline, big, small)"
    # The iiwa's program lowers, its sensors on the caller's inputs; the
    # dialect refuses its seven joints before anything is written.
    ports = {"part_big": 0, "part_small": 1}
    with pytest.raises(ValueError, match="^step 2 `route` arm 1: signal `part_big` has no input port"):
        sweep.to_script()
    with pytest.raises(ValueError, match="^urscript supports 6-axis robots, got 7 joints$"):
        sweep.to_script(primary="big", inputs=ports)
    with pytest.raises(ValueError, match="^urscript supports 6-axis robots, got 7 joints$"):
        sweep.export_script("/nonexistent/x.script", inputs=ports)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"names": "cycle"}, TypeError, "argument 'names': "),
        ({"names": ["cycle"], "dt": 0.0}, ValueError, "dt must be positive, got 0"),
        ({"names": ["cycle"], "max_duration": math.inf}, ValueError, "max_duration must be a finite positive"),
        ({"names": ["cycle"], "max_duration": math.nan}, ValueError, "max_duration must be a finite positive"),
        ({"names": ["cycle"], "plan_resolution": -1.0}, ValueError, "plan_resolution must be positive, got -1"),
        ({"names": ["cycle"], "scenarios": ["big", "small", "big", "small"]}, ValueError,
         "scenario `big` is listed twice"),
    ],
)
def test_refused_sweeps_bake_nothing(kwargs, error, text):
    scene = sorting_cell()
    with pytest.raises(error) as e:
        scene.simulate_scenarios(**kwargs)
    assert str(e.value).startswith(text)


# A sweep in a child, told to stop by SIGINT from this process as a
# terminal's Ctrl-C would: a few long runs, each polling as it bakes,
# thousands of runs of a few milliseconds, too short to reach a poll of
# their own, and thousands over a cell of a thousand boxes, whose worlds
# (once all made before the first bake) take seconds to make.
SWEEP_TO_STOP = """
    scene = sorting_cell()
    for i in range(int(sys.argv[4])):
        scene.add_box(f"box{i}", [0.1, 0.1, 0.1], [3.0 + 0.2 * (i % 40), 0.2 * (i // 40), 0.05])
    scene.define_signal("never")
    scene.sequence("stuck").step("wait", transition=seq.rising("never"))
    scene.sequence("short").step("wait", transition=seq.elapsed(1000.0))
    runs, program = int(sys.argv[2]), sys.argv[3]
    for i in range(runs):
        scene.add_scenario(f"x{i}")
    work = lambda: scene.simulate_scenarios([program], max_duration=1e5)
"""


@pytest.mark.parametrize("runs, program, boxes", [(12, "stuck", 0), (8000, "short", 0), (4000, "short", 1000)])
def test_a_sweep_stops_on_ctrl_c_within_half_a_second(runs, program, boxes):
    code = work_script("from test_scenario_sweeps import sorting_cell\nfrom zorvane import seq", SWEEP_TO_STOP)
    with child(code, pathlib.Path(__file__).parent, runs, program, boxes) as running:
        word, answered = running.interrupt("working")
        unchanged = running.line()
    # Every worker stopped at its next poll or before its next run, long
    # before the sweep would end: within tens of milliseconds on a quiet
    # machine, the bound leaving room for a loaded one. The scene is as it
    # was.
    assert word == "interrupted" and answered < 2.0 and unchanged == "True"


def test_the_result_classes_document_themselves():
    assert zv.ScenarioRuns.__doc__.startswith("A scenario sweep's results: one deterministic timeline per scenario\n")
    assert zv.LiveRollout.__doc__.endswith("`finish()` closes it into a `SequenceTimeline`.")
    assert zv.PhysicsPlan.__doc__.endswith("so a world-scope bake can be read before it is run.")
    assert zv.PhysicsPlan.dynamic.__text_signature__ == "($self)"


# A sweep swept under an address-space limit in a child, which prints how
# much its resident memory grew.
SWEEP_UNDER_A_LIMIT = """
import resource
import zorvane as zv
from zorvane import seq

def status(key):
    return next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith(key + ":"))

scene = zv.Scene()
{cell}
scene.sequence("c").step("wait", transition=seq.elapsed(0.02))
scene.simulate_scenarios(["c"])  # the pool's threads start before the limit
for k in range({runs}):
    scene.add_scenario(f"x{{k}}", {scenario})
resident = status("VmRSS")
resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + 256 * 2**20,) * 2)
try:
    runs = scene.simulate_scenarios(["c"])
except MemoryError:
    print("MemoryError")
else:
    runs["x4"].handshake_spec()  # its world is made when asked
    print("swept", len(runs), len(runs.errors), (status("VmRSS") - resident) // 2**20)
"""


@pytest.mark.parametrize("cell, runs, scenario, most", [
    # Scenarios of 100 signal levels each: a timeline that kept every
    # scenario of the cell would make the sweep quadratic (400 copies of
    # 400 scenarios: over half a gigabyte).
    ('for i in range(100):\n    scene.define_signal(f"s{i}")', 400,
     'signals={f"s{i}": bool(k % 2) for i in range(100)}', 128),
    # Scenarios that each move one of 500 boxes: a world made per scenario
    # before the bakes, and kept by each run's timeline, would take 4,000
    # copies of 500 boxes (over a gigabyte); one per worker thread, and
    # none kept, take a few megabytes.
    ('for i in range(500):\n    scene.add_box(f"b{i}", [0.1, 0.1, 0.1], [0.2 * (i % 25), 0.2 * (i // 25), 0.05])', 4000,
     'obstacles={f"b{k % 500}": [0.1 * k, -1.0, 0.05]}', 64),
], ids=["signal levels", "boxes"])
def test_a_sweep_costs_memory_linear_in_its_scenarios_not_a_world_each(cell, runs, scenario, most):
    import os
    import subprocess
    import sys

    code = SWEEP_UNDER_A_LIMIT.format(cell=cell, runs=runs, scenario=scenario)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600, check=False,
                         env={**os.environ, "MALLOC_ARENA_MAX": "2"})
    assert out.returncode == 0, out.stderr[-2000:]
    word, swept, errors, grown = out.stdout.split()
    assert (word, swept, errors) == ("swept", str(runs + 1), "0") and int(grown) < most
