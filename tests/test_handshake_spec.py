"""The documents a two-robot hand-shake cell gives its controls engineers:
pybullet's KUKA iiwa on its own controller `rc_iiwa` feeds a part to the
xArm 6 on `rc_xarm` through `part_ready` and `xarm_clear`, while a PLC
runs a conveyor program with a beam. The interlock table is traced back to
the program records by an oracle written here from the table's rules; the
handshake sheet is checked against the bake's own lanes and read by
markdown-it; the grasp report checks a kinematic pick by hand."""

from __future__ import annotations

import csv
import io as pyio
import json

import pytest
from _two_arms import IIWA, two_arms

import zorvane as zv
from zorvane import seq

PROGRAMS = ["feed_side", "place_side", "conveyor"]


def handshake_cell() -> zv.Scene:
    scene = two_arms()
    scene.add_conveyor("belt", [0.6, 1.0, 0.3], [1.0, 0.3, 0.1], [0.2, 0.0, 0.0], running=False)
    scene.add_beam_sensor("beam", [0.8, 0.8, 0.4], [0.8, 1.2, 0.4])
    scene.define_signal("part_ready")
    scene.define_signal("xarm_clear")
    scene.add_io_node("PLC1", channels=zv.io.di8(base="%IX0.0") + zv.io.do8(base="%QX0.0"), programs=["conveyor"])
    scene.add_io_node("rc_iiwa", kind="robot_controller", robots=["iiwa"], channels=zv.io.ur_standard(),
                      programs=["feed_side"])
    scene.add_io_node("rc_xarm", kind="robot_controller", robots=["xarm"], channels=zv.io.ur_standard(),
                      programs=["place_side"])

    feed = scene.sequence("feed_side")
    feed.step("reach", actions=[seq.ramp({"lbr_iiwa_joint_2": 0.4}, 0.5, robot="iiwa")], transition=seq.done())
    feed.step("ready", actions=[seq.set_signal("part_ready", True)], transition=seq.signal("xarm_clear", True))
    feed.step("back", actions=[seq.set_signal("part_ready", False), seq.ramp({"lbr_iiwa_joint_2": 0.0}, 0.5, robot="iiwa")],
              transition=seq.robot_done("iiwa"))

    place = scene.sequence("place_side")
    place.step("wait", transition=seq.signal("part_ready", True))
    place.step("swing", actions=[seq.ramp({"joint1": 0.6}, 0.6, robot="xarm")], transition=seq.done())
    place.step("clear", actions=[seq.set_signal("xarm_clear", True)], transition=seq.signal("part_ready", False))
    route = place.select("route")
    route.when(seq.signal("beam", True)).step("hold", actions=[seq.set_signal("xarm_clear", False)],
                                              transition=seq.elapsed(0.2))
    route.when(seq.immediately()).step("home", actions=[seq.ramp({"joint1": 0.0}, 0.4, robot="xarm"),
                                                        seq.set_signal("xarm_clear", False)],
                                       transition=seq.done())

    belt = scene.sequence("conveyor")
    belt.step("run", actions=[seq.start("belt")], transition=seq.any_of(seq.rising("beam"), seq.elapsed(1.5)))
    belt.step("stop", actions=[seq.stop("belt")], transition=seq.elapsed(0.25))
    return scene


@pytest.fixture(scope="module")
def cell():
    return handshake_cell()


@pytest.fixture(scope="module")
def baked(cell):
    return cell.simulate_sequences(PROGRAMS)


# ---- the oracle: the interlock table's rules over the program records --------------

def trimmed(v: float) -> str:
    s = f"{v:.3f}".rstrip("0").rstrip(".")
    return "0" if s in ("", "-0") else s


def condition_text(c: dict, context: dict) -> str:
    kind = c["type"]
    if kind == "immediately":
        return "TRUE"
    if kind == "otherwise":
        return "NOT (" + " OR ".join(condition_text(e, context) for e in c["earlier"]) + ")"
    if kind == "done":
        started = []
        for a in context["actions"]:
            if a["type"] == "start_motion":
                started.append(a["motion"])
            elif a["type"] == "start_ramp":
                started.append("ramp " + a["robot"] if a.get("robot") else "ramp")
        return f"DONE({', '.join(started)})" if started else "DONE"
    if kind == "robot_done":
        return f"IDLE({c['robot']})"
    if kind == "elapsed":
        return f"T >= {trimmed(c['seconds'])} s"
    if kind == "signal":
        return c["name"] if c["value"] else "NOT " + c["name"]
    if kind in ("rising", "falling"):
        return f"{kind.upper()}({c['name']})"
    if kind == "device_done":
        return f"INPOS({c['device']})"
    sep = " AND " if kind == "all" else " OR "
    parts = [condition_text(m, context) for m in c["conditions"]]
    return "TRUE" if not parts else parts[0] if len(parts) == 1 else "(" + sep.join(parts) + ")"


def arm_condition(step: dict, k: int) -> dict:
    """An arm's condition; the last of several arms that waits for nothing
    is taken only when no earlier arm holds (first match)."""
    arms = step["select"]
    if k > 0 and k == len(arms) - 1 and arms[k]["condition"]["type"] == "immediately":
        return {"type": "otherwise", "earlier": [a["condition"] for a in arms[:k]]}
    return arms[k]["condition"]


def exits(steps: list) -> list:
    if not steps:
        return []
    last = steps[-1]
    if "select" not in last:
        return [(last["transition"], last)]
    out = []
    for k, arm in enumerate(last["select"]):
        out += exits(arm["steps"]) if arm["steps"] else [(arm_condition(last, k), last)]
    return out


def walk(steps: list, admitting: list, out: list) -> None:
    for step in steps:
        out.append((step, admitting))
        if "select" in step:
            for k, arm in enumerate(step["select"]):
                walk(arm["steps"], [(arm_condition(step, k), step)], out)
            admitting = []
            for k, arm in enumerate(step["select"]):
                admitting += exits(arm["steps"]) if arm["steps"] else [(arm_condition(step, k), step)]
        else:
            admitting = [(step["transition"], step)]


def output_text(action: dict, robots: list) -> str:
    if action["type"] == "set":
        return f"{action['signal']} := {'TRUE' if action['value'] else 'FALSE'}"
    if action["type"] == "device":
        return f"{action['device']}: {action['command']['type']}"
    assert action["type"] == "start_ramp"
    moves = ", ".join(f"{t['joint']} \u2192 {trimmed(t['value'])}" for t in action["targets"])
    robot = action.get("robot") or (robots[0] if len(robots) == 1 else None)
    return f"ramp {moves}" + (f" ({robot})" if robot else "")


def program_records(scene):
    return {name: json.loads(scene._sequence_json(name)) for name in PROGRAMS}


def expected_rows(scene) -> list:
    rows = []
    for name, record in program_records(scene).items():
        walked = []
        walk(record["steps"], [], walked)
        for i, (step, admitting) in enumerate(walked):
            if i == 0:
                admitting = admitting + exits(record["steps"])
            # Conditions that read alike are listed once.
            combined = " OR ".join(dict.fromkeys(condition_text(c, src) for c, src in admitting)) or "TRUE"
            condition = ("START OR " + combined if admitting else "START") if i == 0 else combined
            for action in step["actions"]:
                rows.append((name, step["name"], output_text(action, ["iiwa", "xarm"]), condition))
    return rows


def test_every_interlock_row_traces_back_to_its_program(cell):
    table = cell.interlocks(sequences=PROGRAMS)
    assert table.io_error is None
    rows = table.rows
    got = [(r["program"], r["step"], r["output"], r["condition"]) for r in rows]
    assert got == expected_rows(cell)
    # Every written_by names a step that sets that signal, and every
    # set_signal of every program appears in exactly one row.
    records = program_records(cell)
    setters = {}
    for name, record in records.items():
        walked = []
        walk(record["steps"], [], walked)
        for step, _ in walked:
            for a in step["actions"]:
                if a["type"] == "set":
                    setters.setdefault(a["signal"], []).append(f"{name}/{step['name']}")
    for r in rows:
        for i in r["inputs"]:
            if i["kind"] == "signal":
                assert i["written_by"] == setters[i["name"]]
    set_rows = [(r["program"], r["step"], r["target"]) for r in rows if r["kind"] == "signal"]
    assert len(set_rows) == sum(len(v) for v in setters.values()) == 5
    assert {r["host"] for r in rows} == {"rc_iiwa", "rc_xarm", "PLC1"}
    assert all(len(r) == 9 for r in csv.reader(pyio.StringIO(table.to_csv())))


def section(spec: str, title: str) -> str:
    start = spec.index(f"\n## `{title}`")
    end = spec.find("\n## ", start + 1)
    return spec[start:] if end < 0 else spec[start:end]


def test_the_handshake_sheet_follows_the_bake(cell, baked):
    spec = baked.handshake_spec()
    assert spec.startswith("# Handshake spec \u2014 feed_side + place_side + conveyor (baseline)\n\nCycle ")
    assert f"Cycle {baked.duration:.2f} s. 2 handshake signal(s), 0 robot line(s), 1 device line(s).\n" in spec
    ready = section(spec, "part_ready")
    assert ready.startswith("\n## `part_ready` \u2014 rc_iiwa \u2192 rc_xarm\n")
    assert "| written by | `feed_side/ready`, `feed_side/back` |\n" in ready
    assert "| waited by | `place_side/wait`, `place_side/clear` |\n" in ready
    clear = section(spec, "xarm_clear")
    assert clear.startswith("\n## `xarm_clear` \u2014 rc_xarm \u2192 rc_iiwa\n")
    assert "| waited by | `feed_side/ready` |\n" in clear
    for name, text in (("part_ready", ready), ("xarm_clear", clear)):
        spans = baked.signal(name).high_spans()
        assert spans, name
        listed = ", ".join(f"{a:.3f}\u2013{b:.3f}" for a, b in spans)
        assert f"| high | {listed} s |\n" in text
    belt = section(spec, "belt")
    assert belt.startswith("\n## `belt` \u2014 PLC1 \u2192 belt\n")
    assert "| written by | `conveyor/run`, `conveyor/stop` |\n" in belt

    markdown_it = pytest.importorskip("markdown_it")
    tokens = markdown_it.MarkdownIt("commonmark").enable("table").parse(spec)
    assert sum(t.type == "table_open" for t in tokens) == 1 + 3
    assert sum(t.type == "tr_open" for t in tokens) == (1 + 3) + 3 * (1 + 5)


def test_the_sheet_lists_the_lines_the_io_list_derives_between_controllers():
    # `r2_clear` is written on rc_xarm and wired on to rc_iiwa, where no
    # program waits on it: no line on the sheet, as the IO list keeps only
    # its written end, the topology takes it to the field and the IO report
    # calls the input binding stale.
    scene = handshake_cell()
    scene.define_signal("r2_clear")
    scene.sequence("place_side").step("tell", actions=[seq.set_signal("r2_clear", True)],
                                      transition=seq.elapsed(0.1))
    scene.bind_output("r2_clear", "rc_xarm", "DO0")
    scene.bind_input("r2_clear", "rc_iiwa", "DI0")
    baked = scene.simulate_sequences(PROGRAMS)
    assert baked.signal("r2_clear").high_spans()  # the bake wrote it
    markdown_it = pytest.importorskip("markdown_it")
    tokens = markdown_it.MarkdownIt("commonmark").enable("table").parse(baked.handshake_spec())
    first_cells, row = [], None
    for tok in tokens:
        if tok.type == "table_close":
            break
        if tok.type == "tr_open":
            row = []
        elif tok.type == "inline" and row is not None:
            row.append(tok.content)
        elif tok.type == "tr_close":
            first_cells.append(row[0])
    points = json.loads(scene.io_list(format="json"))["points"]
    crossing = [p["name"] for p in points if p["source"] == "signal:handshake" and p["direction"] == "output"]
    crossing += [p["name"] for p in points if p["source"].startswith("device:") and p["host"]]
    assert first_cells[1:] == [f"`{n}`" for n in crossing] == ["`part_ready`", "`xarm_clear`", "`belt`"]
    assert [(p["direction"], p["source"], p["host"], p["node"], p["channel"]) for p in points
            if p["name"] == "r2_clear"] == [("output", "signal:write-only", "rc_xarm", "rc_xarm", "DO0")]
    assert '"r2_clear \u2192 rc_xarm.DO0"| field_r2_clear' in scene.io_topology()
    assert [f.message for f in scene.io_report().warnings() if f.code == "stale_binding"] == [
        "binding `r2_clear` on rc_iiwa.DI0 has no point behind it any more \u2014 the sequences no longer use "
        "`r2_clear` that way (or the program set left it out)"]


def test_io_projects_a_later_wiring_for_one_call(cell, baked, tmp_path):
    unbound = baked.handshake_spec()
    wired = handshake_cell()
    wired.bind_output("part_ready", "rc_iiwa", "DO1")
    wired.bind_input("part_ready", "rc_xarm", "DI2")
    wired.bind_output("belt", "PLC1", "DO0")
    spec = baked.handshake_spec(io=wired.io_map())
    assert "| `part_ready` | signal | rc_iiwa \u00b7 DO1 | rc_xarm \u00b7 DI2 | 2 | 2 |" in spec
    assert "| from | PLC1 \u00b7 DO0 [%QX0.0] |\n" in section(spec, "belt")
    assert baked.handshake_spec() == unbound and "\u00b7" not in unbound
    baked.export_handshake_spec(str(tmp_path / "sheet.txt"), io=wired.io_map())
    assert (tmp_path / "sheet.txt").read_text(encoding="utf-8") == spec

    # A map the scene copy refuses is refused whole, with the scene's text.
    ghost = zv.Scene(zv.Robot.from_urdf(IIWA), name="ghost")
    ghost.add_io_node("rc", kind="robot_controller", robots=["ghost"])
    with pytest.raises(ValueError, match="^unknown robot `ghost`$"):
        baked.handshake_spec(io=ghost.io_map())
    with pytest.raises(IOError) as err:
        baked.export_handshake_spec(str(tmp_path / "missing" / "sheet.md"))
    assert str(err.value).startswith(str(tmp_path / "missing" / "sheet.md") + ": ")


def test_the_sheet_without_lines_and_a_name_that_holds_a_bar():
    alone = zv.Scene()
    alone.define_signal("s")
    alone.sequence("w").step("set", actions=[seq.set_signal("s", True)])
    sheet = alone.simulate_sequences(["w"]).handshake_spec()
    assert sheet.startswith("# Handshake spec \u2014 w (baseline)\n\nCycle ")
    assert sheet.endswith(" s. 0 handshake signal(s), 0 robot line(s), 0 device line(s).\n\nNo lines: every program "
                          "runs on the controller that owns what it drives, and no device is commanded. Declare nodes "
                          "(`add_io_node(programs=...)`) to split the cell across controllers.\n")
    bar = zv.Scene()
    bar.define_signal("a|b")
    bar.add_io_node("P1", programs=["w"])
    bar.add_io_node("P2", programs=["r"])
    bar.sequence("w").step("set", actions=[seq.set_signal("a|b", True)])
    bar.sequence("r").step("get", transition=seq.signal("a|b", True))
    spec = bar.simulate_sequences(["w", "r"]).handshake_spec()
    assert "\n| `a\\|b` | signal | P1 | P2 | 1 | 1 | 1 pulse(s)," in spec
    # In a heading the bar needs no escape: inside the code span it would show.
    assert "\n## `a|b` \u2014 P1 \u2192 P2\n" in spec


# ---- the grasp report ----------------------------------------------------------------

def picking_cell() -> zv.Scene:
    scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.add_box("part", [0.05, 0.05, 0.05], [0.0, 0.0, 1.4])
    scene.set_physics("part", dynamic=True, mass=1.0)
    pick = scene.sequence("pick")
    pick.step("grab", actions=[seq.attach("part", link="lbr_iiwa_link_7")])
    pick.step("lift", actions=[seq.ramp({"lbr_iiwa_joint_2": 0.3}, 1.0)], transition=seq.done())
    pick.step("drop", actions=[seq.detach("part")], transition=seq.elapsed(0.2))
    return scene


def test_grasp_report_of_a_kinematic_pick():
    tl = picking_cell().simulate_sequence("pick")
    report = tl.grasp_report(grip_force_n=100.0, mu=0.5)
    assert len(report) == 1
    entry = report[0]
    assert list(entry) == ["object", "robot", "link", "start", "end", "held_to_end", "touched", "released_touching",
                           "mass_kg", "max_accel", "slip_m", "grip_force_n", "payload_limit_kg", "mu", "checks"]
    assert (entry["object"], entry["robot"], entry["link"]) == ("part", "iiwa", "lbr_iiwa_link_7")
    assert entry["touched"] == {} and entry["slip_m"] is None and entry["mass_kg"] == pytest.approx(1.0)
    assert entry["held_to_end"] is False and 0 < entry["max_accel"] < 40
    assert entry["checks"] == {"touch": "skip", "release": "pass", "payload": "skip", "grip_force": "pass",
                               "hold": "skip"}
    # 100 N × 0.5 × 2 surfaces against 1 kg × (a + 9.81) × 10.
    assert tl.grasp_report(grip_force_n=100.0, mu=0.5, safety_factor=10.0)[0]["checks"]["grip_force"] == "fail"
    assert tl.grasp_report(grip_force_n=100.0, mu=0.5, payload_kg=0.5)[0]["checks"]["payload"] == "fail"
    # Without a friction coefficient on a kinematic bake (nothing touched) the
    # check cannot be made.
    assert tl.grasp_report(grip_force_n=100.0)[0]["checks"]["grip_force"] == "skip"
    with pytest.raises(OverflowError):
        tl.grasp_report(min_touches=-1)
    assert handshake_cell().simulate_sequences(["conveyor"]).grasp_report() == []
