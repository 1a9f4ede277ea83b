"""Bakes that always end and stay the size of their cycle, as users run them
in notebooks and CI jobs: Ctrl-C stops a long bake with KeyboardInterrupt
and leaves the scene as it was; a ramp that outlives its program costs
memory for the cycle only (run under an address-space limit in a child
process, so that a blow-up shows as MemoryError, not as a dead test run);
and every query of the timeline stays inside the cycle."""

from __future__ import annotations

import pathlib
import subprocess
import sys
import textwrap

import pytest
from _interrupt import child, work_script

import zorvane as zv
from zorvane import seq

IIWA = pathlib.Path(__file__).parent / "fixtures" / "model" / "kuka_iiwa" / "model.urdf"


def iiwa_with_long_ramp(ramp_seconds: float) -> zv.Scene:
    """A program that starts a ramp of `ramp_seconds` and ends 0.5 s later,
    leaving the ramp running when the cycle is over."""
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="iiwa")
    s = scene.sequence("cycle")
    s.step("start", actions=[seq.ramp({"lbr_iiwa_joint_1": 1.0}, ramp_seconds)], transition=seq.elapsed(0.5))
    return scene


# Long native work in a child, each printing "working" once under way and
# then what stopped it.
LONG_WORK = {
    "physics bake": """
        scene = zv.Scene()
        scene.add_box("crate", [0.2, 0.2, 0.2], [0, 0, 1.0])
        work = lambda: scene.simulate_physics(10000.0, dt=0.01, physics=zv.Physics(world=True))  # 1e6 ticks
    """,
    "clearance replay": """
        import pathlib, pybullet_data
        scene = zv.Scene()
        scene.add_robot(zv.Robot.from_urdf(pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"))
        scene.add_box("post", [0.1, 0.1, 1.0], [0.8, 0.0, 0.5])
        # The arm sweeps, so no sample can reuse the last one's answer: the
        # replay lasts seconds, not the fraction of one a standing arm takes,
        # which a loaded machine's signal could arrive after.
        sweep = [zv.seq.ramp({"lbr_iiwa_joint_1": 1.0}, 0.5)]
        scene.sequence("cycle").step("sweep", actions=sweep, transition=zv.seq.elapsed(0.5))
        timeline = scene.simulate_sequence("cycle")
        work = lambda: timeline.min_clearance(dt=0.5 / 999_990)  # about 1e6 samples
    """,
}
# A pile of boxes whose physics tick takes tens of milliseconds: a loop that
# looked for Ctrl-C every few hundred ticks would answer only after seconds.
SLOW = """
        import pathlib, pybullet_data
        def slow_cell(robot=False):
            scene = zv.Scene()
            if robot:
                scene.add_robot(zv.Robot.from_urdf(pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"),
                                name="arm")
            for i in range(PILE):
                scene.add_box(f"b{i}", [0.1, 0.1, 0.1], [2.0 + 0.09 * (i % 10), 0.09 * (i // 10 % 10), 0.05 + 0.1 * (i // 100)])
            for i in range(PILE):
                scene.set_physics(f"b{i}", dynamic=True, mass=1.0)
            return scene
"""
LONG_WORK.update({
    "live tick of a slow world": SLOW + """
        scene = slow_cell()
        live = scene.open_rollout([], max_duration=1e5, physics=zv.Physics(world=True, ground=0.0))
        work = lambda: live.tick(10**9)
    """,
    "physics bake of a slow world": SLOW + """
        scene = slow_cell()
        work = lambda: scene.simulate_physics(100.0, physics=zv.Physics(world=True, ground=0.0))
    """,
    "vector step of slow worlds": SLOW + """
        scene = slow_cell(robot=True)
        scene.sequence("hold").step("wait", transition=zv.seq.elapsed(1e4))
        v = zv.VecRollout([scene, scene], ["hold"], "[]", max_duration=1e5,
                          physics=zv.Physics(world=True, ground=0.0))
        work = lambda: v.step_all(2**32 - 1, __import__("numpy").zeros(2 * v.dof))
    """,
    "vector settling ticks": """
        import pathlib, pybullet_data
        scene = zv.Scene()
        scene.add_robot(zv.Robot.from_urdf(pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"))
        scene.sequence("hold").step("wait", transition=zv.seq.elapsed(1e5))
        v = zv.VecRollout([scene] * 8, ["hold"], "[]", max_duration=1e5)
        work = lambda: v.tick_all(10**9)
    """,
    "scenario sweep": """
        # An idle wait bakes fast (a few tenths of a second for 1e5 s): the
        # scenarios are many, so the sweep outlasts the signal by far on
        # any machine.
        scene = iiwa_with_long_ramp(1e5)
        scene.sequence("long").step("wait", transition=zv.seq.elapsed(1e5))
        for i in range(48):
            scene.add_scenario(f"s{i}")
        work = lambda: scene.simulate_scenarios(["long"], max_duration=1e5)
    """,
    "policy call": """
        import time
        scene = iiwa_with_long_ramp(1.0)
        scene.sequence("p").step("pol", actions=[zv.seq.policy("pp", 10.0, 1.0)], transition=zv.seq.done())
        work = lambda: scene.simulate_sequence("p", policies={"pp": zv.rl.Policy(lambda i: time.sleep(1000), "[]")})
    """,
})


@pytest.mark.parametrize("work", LONG_WORK)
def test_ctrl_c_stops_long_work_and_changes_nothing(work):
    # In a child process: the work holds the interpreter lock, so the signal
    # comes from outside, as a terminal's Ctrl-C does.
    code = work_script("from test_bake_bounds import iiwa_with_long_ramp\nPILE = 300", LONG_WORK[work])
    with child(code, pathlib.Path(__file__).parent, timeout=120) as running:
        word, answered = running.interrupt("working")
        unchanged = running.line()
    assert (word, unchanged) == ("interrupted", "True")
    # Promptly, not at the work's end nor after hundreds of slow ticks; the
    # bound leaves room for a loaded machine.
    assert answered < 3.0


LIMITED_BAKE = textwrap.dedent("""
    import resource, sys
    sys.path.insert(0, sys.argv[1])
    from test_bake_bounds import iiwa_with_long_ramp
    scene = iiwa_with_long_ramp(float(sys.argv[2]))
    used = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (used + 256 * 2**20, used + 256 * 2**20))
    try:
        tl = scene.simulate_sequence("cycle")
    except MemoryError:
        print("MemoryError")
    else:
        print("baked", tl.duration)
""")


@pytest.mark.parametrize("ramp_seconds", [1e5, 1e7])
def test_a_ramp_that_outlives_its_program_bakes_in_memory_for_the_cycle(ramp_seconds):
    out = subprocess.run([sys.executable, "-c", LIMITED_BAKE, str(pathlib.Path(__file__).parent), str(ramp_seconds)],
                         capture_output=True, text=True, timeout=300, check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["baked", "0.5"]


def test_the_timeline_answers_inside_its_cycle():
    tl = iiwa_with_long_ramp(10.0).simulate_sequence("cycle")
    assert tl.duration == pytest.approx(0.5)
    # The ramp still running at the end is cut there.
    assert tl.moves() == [(tl.moves()[0][0], 0.0, tl.duration)]
    assert tl.robot_busy() == [(0.0, tl.duration)]
    assert tl.busy_seconds() == pytest.approx(tl.duration)
    assert tl.utilization() == pytest.approx(1.0)
    assert tl.utilizations() == {"iiwa": tl.utilization()}
    # Past the end, the last state of the cycle.
    at_end = tl.sample(tl.duration)
    assert 0.0 < at_end[0] < 0.1
    assert tl.sample(5.0) == at_end == tl.sample(1e300)


def test_a_timeline_names_its_programs_duration_and_robots():
    tl = iiwa_with_long_ramp(10.0).simulate_sequence("cycle")
    assert repr(tl) == "SequenceTimeline(['cycle'], 0.500s, robots=['iiwa'])"
    assert repr(zv.Scene().simulate_physics(0.25)) == "SequenceTimeline([], 0.250s, robots=[])"


LONG = "x" * 1_000_000
CUT = "x" * 200 + "\u2026"


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda s: s.simulate_sequence(LONG), f"unknown sequence `{CUT}`"),
        (lambda s: s.remove_sequence(LONG), f"unknown sequence `{CUT}`"),
        (lambda s: s.set_obstacle_pose(LONG, [0, 0, 0]), f"unknown obstacle `{CUT}`"),
        (lambda s: s.simulate_sequence("cycle", physics=LONG), f'unknown physics engine `{CUT}` (available: "tarvex")'),
        (lambda s: s.simulate_sequence("cycle", toolpath_spin=LONG), f'spin must be "greedy" or "optimize", got "{CUT}"'),
        (lambda s: s._upsert_sequence_json('{"name": "c", "steps": [{"name": "s", "actions": [], "transition": '
                                           '{"type": "' + LONG + '"}}]}'),
         "invalid sequence JSON: unknown variant `" + CUT + "`, expected one of "),
        # Refusals worded by the binding itself are cut on their way out too.
        (lambda s: s.camera_fov(LONG), f"unknown camera `{CUT}`"),
        (lambda s: s.remove_io_node(LONG), f"unknown I/O node `{CUT}`"),
        # Up to 200 characters, a value reads exactly.
        (lambda s: s.remove_sequence("é" * 200), f"unknown sequence `{'é' * 200}`"),
        (lambda s: s.remove_sequence("é" * 201), f"unknown sequence `{'é' * 200}\u2026`"),
    ],
)
def test_a_refusal_quotes_at_most_200_characters_of_a_value(call, text):
    with pytest.raises(ValueError) as raised:
        call(iiwa_with_long_ramp(1.0))
    assert str(raised.value).startswith(text)
    assert len(str(raised.value)) < 1000
