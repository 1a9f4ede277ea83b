"""The IO picture a cell's programs derive, as users call it: the line cell
of test_line_cell.py placed on two PLCs gives a point table and findings
written out here by hand from the rules; a PLC starting two motions of
pybullet's KUKA iiwa gives the robot handshake on both controllers; one
cell per finding code shows its text; automatic assignment fills channels
in table order; two processes give the same report byte for byte."""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys

import pytest
from _two_arms import IIWA, two_arms

import zorvane as zv
from zorvane import seq

import test_line_cell


def table(points):
    return [(p.label, p.direction, p.kind, p.source, p.host, p.status, p.readers, p.writers) for p in points]


def texts(report):
    return [str(f) for f in report.errors() + report.warnings() + report.infos()]


@pytest.fixture(scope="module")
def line_cell():
    scene = test_line_cell.build()
    return scene


def test_without_nodes_every_program_lands_on_the_cell(line_cell):
    hosts = {p.host for p in line_cell.io_points()}
    assert hosts == {"<cell>", None}
    infos = [str(f) for f in line_cell.io_report().infos() if f.code == "implicit_host"]
    assert infos == [
        f"info implicit_host: program `{name}` drives 0 robot(s) and lands on the implicit `<cell>` host \u2014 "
        "declare the node that runs it (programs=) to place its I/O" for name in ("line", "shuttle")]


def test_the_line_cell_on_two_plcs():
    scene = test_line_cell.build()
    scene.add_io_node("PLC1", programs=["line"], channels=zv.io.di8() + zv.io.do8())
    scene.add_io_node("PLC2", programs=["shuttle"], channels=zv.io.di8() + zv.io.do8())
    line = lambda i, name: ("line", i, name)  # noqa: E731
    shuttle = lambda i, name: ("shuttle", i, name)  # noqa: E731
    out_back = [shuttle(1, "out"), shuttle(2, "back")]
    raise_lower = [line(3, "raise"), line(5, "lower")]
    assert table(scene.io_points()) == [
        ("agv", "input", "DI", "device:done", "PLC2", "unbound", out_back, []),
        ("agv.dispatch", "output", "DO", "device:command", "PLC2", "unbound", [], out_back),
        ("agv.station", "output", "Word", "device:command", "PLC2", "unbound", [], out_back),
        ("at_lift", "input", "DI", "sensor", "PLC1", "unbound", [line(1, "seen")], []),
        ("beam", "input", "DI", "sensor", "PLC1", "unbound", [line(0, "feed")], []),
        ("belt", "output", "DO", "device:run", "PLC1", "unbound", [], [line(2, "hold")]),
        ("exit", "input", "DI", "sensor", "PLC1", "unbound", [line(4, "pass")], []),
        ("lift", "input", "DI", "device:done", "PLC1", "unbound", raise_lower, []),
        ("lift.position", "output", "Word", "device:command", "PLC1", "unbound", [], raise_lower),
        ("part_seen", "input", "DI", "signal:handshake", "PLC2", "unbound", [shuttle(0, "wait")], []),
        ("part_seen", "output", "DO", "signal:handshake", "PLC1", "unbound", [shuttle(0, "wait")],
         [line(1, "seen")]),
        ("upper", "output", "DO", "device:run", "PLC1", "unbound", [], [line(4, "pass")]),
        ("drain", "output", "DO", "device:cosmetic", None, "cosmetic", [], []),
        ("feed", "output", "DO", "device:cosmetic", None, "cosmetic", [], [line(0, "feed")]),
    ]
    word = ("is a Word point (numeric command) \u2014 listed in the table, not carried by a bool channel; the "
            "URScript lowering keeps it as a comment")
    stored = [str(f) for f in scene.io_report().findings]
    # Stored order is emission order; `findings` hands them out most severe first.
    report = scene.io_report()
    emitted = json.loads(report.to_json())["findings"]
    assert [f"{f['severity']} {f['code']}: {f['message']}" for f in emitted] == [
        f"info word_unexpressible: `lift.position` {word}",
        f"info word_unexpressible: `agv.station` {word}",
        "info unreferenced: device `kennel` is defined but no program commands or awaits it",
        "error unbound: `agv` (DI an in-position input) has no channel on PLC2",
        "error unbound: `agv.dispatch` (DO a device start) has no channel on PLC2",
        "info unbound: `agv.station` (Word a numeric command (table only)) has no channel on PLC2",
        "error unbound: `at_lift` (DI a sensor the sequences read) has no channel on PLC1",
        "error unbound: `beam` (DI a sensor the sequences read) has no channel on PLC1",
        "error unbound: `belt` (DO a device run coil) has no channel on PLC1",
        "error unbound: `exit` (DI a sensor the sequences read) has no channel on PLC1",
        "error unbound: `lift` (DI an in-position input) has no channel on PLC1",
        "info unbound: `lift.position` (Word a numeric command (table only)) has no channel on PLC1",
        "error unbound: `part_seen` (DI a handshake wire) has no channel on PLC2",
        "error unbound: `part_seen` (DO a handshake wire) has no channel on PLC1",
        "error unbound: `upper` (DO a device run coil) has no channel on PLC1",
        "warning capacity: PLC1 needs 1 Word but has 0 (PLC1) \u2014 add a module or a station",
        "warning capacity: PLC2 needs 1 Word but has 0 (PLC2) \u2014 add a module or a station",
    ]
    assert emitted[0]["at"] == [["line", 3, "raise"], ["line", 5, "lower"]]
    assert "error unbound: `part_seen` (DO a handshake wire) has no channel on PLC1 (at line/seen, shuttle/wait)" \
        in stored
    assert [f.severity for f in report.findings] == sorted((f.severity for f in report.findings),
                                                          key=["error", "warning", "info"].index)
    assert not report.ok and len(report) == 17
    assert repr(report) == "IoReport(10 errors, 2 warnings, 5 infos)"
    assert str(report).split("\n")[0] == f"info word_unexpressible: `lift.position` {word} (at line/raise, line/lower)"
    p = scene.io_points()[10]
    assert repr(p) == "IoPoint(part_seen output DO signal:handshake host=PLC1 unbound)"
    assert repr(scene.io_points()[-1]) == "IoPoint(feed output DO device:cosmetic host=- cosmetic)"
    assert scene.io_points()[-1].host is None and p.aspect is None and not p.safety


def test_a_plc_starting_two_motions_of_the_iiwa():
    scene = two_arms()
    scene.add_segment("pick", goal=[0.3, 0.2, 0.0, -0.5, 0.0, 0.4, 0.0], robot="iiwa")
    scene.add_segment("place", goal=[-0.3, 0.2, 0.0, -0.5, 0.0, 0.4, 0.0], robot="iiwa")
    scene.add_io_node("rc_iiwa", kind="robot_controller", robots=["iiwa"], channels=zv.io.ur_standard())
    scene.add_io_node("PLC", programs=["cell"], channels=zv.io.di8() + zv.io.do8())
    cell = scene.sequence("cell")
    cell.step("a", actions=[seq.motion("pick")], transition=seq.robot_done("iiwa"))
    cell.step("b", actions=[seq.motion("place")], transition=seq.robot_done("iiwa"))
    steps = [("cell", 0, "a"), ("cell", 1, "b")]
    rows = [(p.label, p.direction, p.kind, p.source, p.host, p.readers, p.writers) for p in scene.io_points()]
    assert rows == [
        ("iiwa.start", "input", "DI", "robot:start", "rc_iiwa", steps, []),
        ("iiwa.start", "output", "DO", "robot:start", "PLC", [], steps),
        ("iiwa.done", "input", "DI", "robot:done", "PLC", steps, []),
        ("iiwa.done", "output", "DO", "robot:done", "rc_iiwa", steps, steps),
        ("iiwa.program", "output", "Word", "robot:program", "PLC", [], steps),
    ]
    program = [f for f in scene.io_report().infos() if f.code == "word_unexpressible"]
    assert [f.message for f in program] == [
        "`iiwa.program` selects among 2 motions (pick, place) \u2014 a program-number word, listed in the table only"]
    assert program[0].at == steps
    assert repr(program[0]) == f"IoFinding({program[0]})"


# ---- one cell per finding code ---------------------------------------------------------

def plc_cell(*programs, signals=(), channels=None):
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="r")
    for s in signals:
        scene.define_signal(s)
    scene.add_io_node("P", programs=list(programs), channels=channels if channels is not None else
                      [{"id": "DI0", "kind": "di", "voltage": 24}, {"id": "DI1", "kind": "di", "logic": "pnp"},
                       {"id": "DO0", "kind": "do"}, {"id": "S0", "kind": "safe_di"}])
    return scene


def reader(scene, program, signal):
    scene.sequence(program).step("look", transition=seq.signal(signal, True))


def writer(scene, program, signal):
    scene.sequence(program).step("set", actions=[seq.set_signal(signal, True)], transition=seq.immediately())


def name_clash():
    scene = plc_cell(signals=["r", "door.open"])
    return scene


def unreferenced():
    return plc_cell(signals=["idle"])


def duplicate():
    scene = plc_cell()
    scene.declare_io("a", role="input")
    scene.declare_io("b", role="input")
    scene.bind_input("a", "P", "DI0", tag="T")
    scene.bind_input("b", "P", "DI0", tag="T")
    return scene


def kind():
    scene = plc_cell()
    scene.declare_io("a", role="input")
    scene.bind_input("a", "P", "DO0")
    return scene


def unknown_ref():
    scene = plc_cell()
    scene.add_io_node("RIO", kind="remote_io", programs=["ghost"])
    scene.declare_io("x")
    scene.declare_io("y", role="exclude")
    scene.declare_io("z", role="input", pair="w")
    return scene


def stale_binding():
    scene = plc_cell()
    scene.bind_input("ghost.done", "P", "DI0")
    return scene


def program_multihost():
    scene = plc_cell("main")
    scene.add_io_node("Q", programs=["main"])
    writer(scene, "main", "s")
    return scene


def host_mismatch():
    scene = plc_cell("main", signals=["s"])
    scene.add_io_node("Q", channels=zv.io.di8())
    reader(scene, "main", "s")
    scene.bind_input("s", "Q", "DI0")
    return scene


def safety():
    scene = plc_cell()
    scene.declare_io("a", role="input", safety=True)
    scene.declare_io("b", role="input")
    scene.bind_input("a", "P", "DI0", safety=True)
    scene.bind_input("b", "P", "S0")
    return scene


def safety_pair():
    # Declared on the later name only: still checked.
    scene = plc_cell()
    scene.declare_io("a", role="input", kind="safe_di", safety=True)
    scene.declare_io("b", role="input", kind="safe_di", safety=True, pair="a")
    scene.bind_input("a", "P", "S0")
    return scene


def polarity_and_voltage():
    scene = plc_cell()
    scene.declare_io("a", role="input")
    scene.declare_io("b", role="input")
    scene.declare_io("c", role="input")
    scene.bind_input("a", "P", "DI1", logic="npn")
    scene.bind_input("b", "P", "DI0", voltage=12)
    scene.bind_input("c", "P", "DI0", voltage=24.4)
    return scene


def multiple_drivers():
    scene = plc_cell("one", "two", signals=["s"])
    writer(scene, "one", "s")
    writer(scene, "two", "s")
    return scene


FINDINGS = [
    (name_clash, "warning name_clash: `r` names a signal and a robot \u2014 signal lanes are one namespace, so the "
                 "I/O point is ambiguous"),
    (name_clash, "warning name_clash: signal `door.open` contains `.` \u2014 it reads like a `name.aspect` label "
                 "(device commands, robot handshakes) in the I/O table"),
    (unreferenced, "info unreferenced: signal `idle` is defined but no program writes or reads it"),
    (duplicate, "error duplicate: channel P.DI0 is bound to 2 points: a, b"),
    (duplicate, "error duplicate: tag `T` on P names 2 points: a, b"),
    (kind, "error kind: `a` is a DI point but P.DO0 is a DO channel"),
    (unknown_ref, "error unknown_ref: node `RIO` lists program `ghost`, which is not a sequence"),
    (unknown_ref, "error unknown_ref: node `RIO` is a remote_io and cannot run programs (only plc / "
                  "robot_controller do)"),
    (unknown_ref, "error unknown_ref: declaration `z` pairs with `w`, which is neither declared nor a signal / "
                  "sensor"),
    (unknown_ref, "error unknown_ref: declaration `x` names nothing in the scene \u2014 give it role=input or "
                  "role=output to add an unmodelled point"),
    (unknown_ref, "error unknown_ref: declaration `y` excludes a name that is not a signal, sensor or device"),
    (stale_binding, "warning stale_binding: binding `ghost.done` on P.DI0 has no point behind it any more \u2014 "
                    "the sequences no longer use `ghost` that way (or the program set left it out)"),
    (program_multihost, "error program_multihost: program `main` is listed by nodes P, Q \u2014 one program runs "
                        "on one controller"),
    (host_mismatch, "error host_mismatch: binding `s` sits on Q.DI0, but the point lives on P \u2014 bind it there "
                    "(or uplink Q to that controller)"),
    (safety, "warning safety: `a` is a safety point but P.DI0 is a standard DI channel"),
    (safety, "warning safety: `b` is a standard point on the safety channel P.S0"),
    (safety, "warning safety_unread: safety input `a` is read by no program \u2014 forcing it in a scenario "
             "changes nothing (AND it into the transitions that must not fire without it)"),
    (safety_pair, "error safety_pair: safety pair `a` is bound, `b` is not"),
    (polarity_and_voltage, "warning polarity: `a` is a NPN device on P.DI1, which expects PNP"),
    (polarity_and_voltage, "warning voltage: `b` (12 V) is wired to P.DI0 (24 V)"),
    (multiple_drivers, "error multiple_drivers: `s` is driven by 2 programs (one, two) \u2014 every coil, device "
                       "and robot belongs to one program (pass the program set you would simulate together) "
                       "(at one/set, two/set)"),
]


@pytest.mark.parametrize("build,text", FINDINGS, ids=[f"{b.__name__}-{i}" for i, (b, _) in enumerate(FINDINGS)])
def test_each_finding_code_with_its_text(build, text):
    assert text in texts(build().io_report())


def test_a_voltage_within_half_a_volt_passes_and_mutual_pairs_are_reported_once():
    report = texts(polarity_and_voltage().io_report())
    assert not any("`c` (24.4 V)" in t for t in report)
    scene = plc_cell()
    scene.declare_io("a", role="input", safety=True, pair="b")
    scene.declare_io("b", role="input", safety=True, pair="a")
    scene.bind_input("a", "P", "S0")
    pairs = [t for t in texts(scene.io_report()) if "safety_pair" in t]
    assert pairs == ["error safety_pair: safety pair `a` is bound, `b` is not"]


# ---- automatic assignment ---------------------------------------------------------------

def test_auto_assign_fills_the_host_first_and_its_safety_class_first():
    scene = plc_cell("main", signals=["s", "t", "e"], channels=[{"id": "DI0", "kind": "di"}])
    scene.add_io_node("RIO", kind="remote_io", uplink="P", channels=[{"id": "DI0", "kind": "di"},
                                                                      {"id": "S0", "kind": "safe_di"}])
    main = scene.sequence("main")
    for name in ("s", "t", "e"):
        main.step(f"look_{name}", transition=seq.signal(name, True))
    scene.declare_io("e", safety=True)
    scene.bind_input("t", "RIO", "DI0")  # a hand binding takes RIO.DI0
    report = scene.auto_assign_io()
    assert scene.io_map().bindings == [("t", "input", "RIO", "DI0"), ("e", "input", "RIO", "S0"),
                                       ("s", "input", "P", "DI0")]
    assert json.loads(scene.io_map().to_json())["bindings"][1] == {
        "point": {"name": "e", "direction": "input"}, "node": "RIO", "channel": "S0", "safety": True, "auto": True}
    assert [f.code for f in report.errors()] == []
    # Nothing left to do: a second run adds nothing; reassign places afresh.
    scene.auto_assign_io()
    assert len(scene.io_map().bindings) == 3
    scene.unbind_input("t")
    scene.bind_input("t", "P", "DI0")  # the hand binding now sits where `s` was placed
    scene.auto_assign_io(reassign=True)
    assert scene.io_map().bindings == [("t", "input", "P", "DI0"), ("e", "input", "RIO", "S0"),
                                       ("s", "input", "RIO", "DI0")]


def test_auto_assign_waits_for_an_implicit_host_and_refuses_an_unknown_sequence():
    scene = plc_cell(signals=["s"])
    reader(scene, "main", "s")  # main is listed nowhere: <cell>
    report = scene.auto_assign_io(sequences=["main"])
    assert scene.io_map().bindings == []
    assert any(f.code == "implicit_host" for f in report.infos())
    with pytest.raises(ValueError, match="^unknown sequence `nope`$"):
        scene.auto_assign_io(sequences=["main", "nope"])
    with pytest.raises(TypeError, match="^argument 'sequences': Can't extract `str` to `Vec`$"):
        scene.io_points(sequences="main")
    # A hostless point goes to the only root node.
    scene.declare_io("estop", role="input")
    scene.auto_assign_io()
    assert ("estop", "input", "P", "DI0") in scene.io_map().bindings


def test_two_processes_give_the_same_report_and_points():
    code = ("import sys, json; sys.path.insert(0, %r); import test_line_cell; s = test_line_cell.build(); "
            "s.add_io_node('PLC1', programs=['line']); "
            "print(s.io_report().to_json()); print([repr(p) for p in s.io_points()])") % str(pathlib.Path(__file__).parent)
    outs = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
            for _ in range(2)]
    assert outs[0] == outs[1] and '"findings"' in outs[0]


def test_an_empty_report():
    report = zv.Scene().io_report()
    assert len(report) == 0 and report.ok and report.findings == [] and report.errors() == []
    assert str(report) == "io_report: clean"
    assert repr(report) == "IoReport(0 errors, 0 warnings, 0 infos)"
    assert report.to_json() == '{\n  "findings": [],\n  "ok": true\n}'


def test_a_scenario_opens_only_the_wires_the_derivation_gives():
    # `go` crosses from P1 to P2, so its input on P2 can be opened; `flag` is
    # written and read on P1 alone and has no wire to open.
    scene = zv.Scene()
    scene.define_signal("go")
    scene.define_signal("flag")
    scene.add_io_node("P1", programs=["one"])
    scene.add_io_node("P2", programs=["two"])
    scene.sequence("one").step("w", actions=[seq.set_signal("go", True), seq.set_signal("flag", True)],
                               transition=seq.signal("flag", True))
    scene.sequence("two").step("r", transition=seq.any_of(seq.signal("go", True), seq.elapsed(0.5)))
    scene.add_scenario("cut go", faults=[{"target": "go", "kind": "open"}])
    scene.add_scenario("cut flag", faults=[{"target": "flag", "kind": "open"}])
    cut = scene.simulate_sequences(["one", "two"], scenario="cut go")
    assert cut.scenario == "cut go"
    with pytest.raises(ValueError) as err:
        scene.simulate_sequences(["one", "two"], scenario="cut flag")
    assert str(err.value) == ("scenario `cut flag`: `flag` has no input wire to open \u2014 it is written and read on "
                              "one controller (or only written); force it with stuck(...) instead")


# ---- a signal the programs use -------------------------------------------------------

def test_a_signal_the_programs_use_is_kept_with_every_document():
    """The line sets `part_seen` on PLC1 and the shuttle waits on it on PLC2:
    removing it is refused naming both steps, and the IO list, the PLCopen
    export, the interlocks and the IO report read as before. Once no step
    names it, it goes."""
    scene = test_line_cell.build()
    scene.add_io_node("PLC1", programs=["line"], channels=zv.io.di8() + zv.io.do8())
    scene.add_io_node("PLC2", programs=["shuttle"], channels=zv.io.di8() + zv.io.do8())
    scene.auto_assign_io()

    def documents():
        return (scene.signals, scene.io_list("csv"), scene.plcopen(), scene.interlocks().to_json(),
                texts(scene.io_report()))

    before = documents()
    assert "part_seen" in before[1] and "part_seen" in before[2] and "part_seen" in before[3]
    with pytest.raises(ValueError) as err:
        scene.remove_signal("part_seen")
    assert str(err.value) == "signal `part_seen` is used by steps `line/seen`, `shuttle/wait`; change those steps first"
    assert documents() == before
    scene.remove_sequence("shuttle")
    with pytest.raises(ValueError, match=r"^signal `part_seen` is used by step `line/seen`; change that step first$"):
        scene.remove_signal("part_seen")
    scene.remove_sequence("line")
    scene.remove_signal("part_seen")
    assert scene.signals == []


def test_every_step_that_would_name_an_undeclared_signal_is_listed():
    """Arm guards nested in groups count for their branching step, steps
    inside arms for themselves; a wait on a name a sensor also bears stays
    readable, so it holds nothing back; past eight steps the rest are
    counted."""
    scene = zv.Scene()
    scene.add_beam_sensor("beam", [0.0, -0.3, 0.5], [0.0, 0.3, 0.5])
    for name in ("go", "beam", "busy"):
        scene.define_signal(name)
    route = scene.sequence("p").select("route")
    route.when(seq.any_of(seq.elapsed(1.0), seq.all_of(seq.falling("go")))).step("a", transition=seq.signal("beam", True))
    route.when(seq.immediately()).step("b", actions=[seq.set_signal("go", False)])
    busy = scene.sequence("q")
    for k in range(10):
        busy.step(f"s{k}", transition=seq.rising("busy"))
    with pytest.raises(ValueError) as err:
        scene.remove_signal("go")
    assert str(err.value) == "signal `go` is used by steps `p/route`, `p/b`; change those steps first"
    with pytest.raises(ValueError) as err:
        scene.remove_signal("busy")
    assert str(err.value) == ("signal `busy` is used by steps `q/s0`, `q/s1`, `q/s2`, `q/s3`, `q/s4`, `q/s5`, `q/s6`, "
                              "`q/s7` and 2 more; change those steps first")
    scene.remove_signal("beam")
    assert [name for name, _ in scene.signals] == ["go", "busy"]
