"""A cell no other suite builds, taken through its derived documents as a
controls engineer would: example-robot-data's UR10 loads and its UR3
inspects, each on its own controller hanging off a PLC that also has a
safety PLC and a remote IO station; a feeder, two belts, a gate on a linear
axis and a beam; three programs talking through hand-shakes, a select, and
a scenario that takes its other arm. The documents must tell one story:
every PLCopen variable a program writes is its own host's point with that
point's address and a type its assignments fit (a small ST checker reads
every `:=`); every topology edge ends at a declared node (Graphviz's dot
and the Mermaid text); each interlock row's condition is the PLCopen
transitions' condition of the same step; each handshake line's spans are
the bake's; and markdown-it shows every name as text."""

from __future__ import annotations

import json
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest
from _build_tools import EXAMPLE_ROBOTS, ROOT, missing_data
from lxml import etree

import zorvane as zv
from zorvane import seq

UR = EXAMPLE_ROBOTS / "ur_description" / "urdf"
PROGRAMS = ["cell", "loader", "inspector"]
HOSTS = {"cell": "PLC", "loader": "rc_loader", "inspector": "rc_inspector"}
XSD = ROOT / "tests" / "fixtures" / "plcopen" / "tc6_xml_v201.xsd"
NS = {"p": "http://www.plcopen.org/xml/tc6_0201", "x": "http://www.w3.org/1999/xhtml"}


def build() -> zv.Scene:
    if not (UR / "ur10_robot.urdf").is_file():
        missing_data("example-robot-data (UR10, UR3)")
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(UR / "ur10_robot.urdf"), name="loader")
    scene.add_robot(zv.Robot.from_urdf(UR / "ur3_robot.urdf"), name="inspector", base_position=[1.6, 0.0, 0.0])
    scene.add_segment("load_pick", goal=[0.3, -1.2, 1.0, 0.0, 0.0, 0.0], robot="loader")
    scene.add_segment("load_place", goal=[-0.3, -1.2, 1.0, 0.0, 0.0, 0.0], robot="loader")
    scene.add_segment("inspect", goal=[0.4, -1.0, 0.8, 0.0, 0.0, 0.0], robot="inspector")
    scene.add_box("blank", [0.05] * 3, [-2.0, -2.0, 0.05])
    scene.add_source("feeder", ["blank"], park=[-2.0, -2.0, 0.05], position=[0.0, 1.0, 0.5], interval=0.5)
    scene.add_conveyor("belt_in", [0.0, 1.0, 0.5], [1.0, 0.3, 0.1], [0.3, 0.0, 0.0], running=False)
    scene.add_conveyor("belt_out", [1.6, 1.0, 0.5], [1.0, 0.3, 0.1], [0.3, 0.0, 0.0], running=False)
    scene.add_box("gate", [0.05, 0.4, 0.3], [2.2, 1.0, 0.5])
    scene.add_linear_axis("gate", ["gate"], [0, 0, 1], 1.0, [0.0, 0.3], stops={"open": 0.3, "shut": 0.0})
    scene.add_beam_sensor("part_seen", [0.4, 0.8, 0.5], [0.4, 1.2, 0.5], watch=["blank"])
    for name in ("part_ready", "loaded", "vérifié", "ok"):
        scene.define_signal(name)
    scene.add_io_node("PLC", channels=zv.io.di8(base="%IX0.0") + zv.io.do8(base="%QX0.0"), programs=["cell"])
    scene.add_io_node("SPLC", kind="safety_plc", uplink=("PLC", "PROFINET"))
    scene.add_io_node("RIO", kind="remote_io", uplink=("PLC", "PROFINET"), channels=zv.io.di8(base="%IX8.0"))
    scene.add_io_node("rc_loader", kind="robot_controller", robots=["loader"], channels=zv.io.ur_standard(),
                      programs=["loader"], uplink=("PLC", "PROFINET"))
    scene.add_io_node("rc_inspector", kind="robot_controller", robots=["inspector"], channels=zv.io.ur_standard(),
                      programs=["inspector"], uplink=("PLC", "PROFINET"))
    # `part_ready` leaves the PLC on DO3 and reaches the loader's DI0.
    scene.bind_output("part_ready", "PLC", "DO3")
    scene.bind_input("part_ready", "rc_loader", "DI0")
    scene.bind_output("loaded", "rc_loader", "DO0")
    scene.bind_input("loaded", "PLC", "DI1")
    scene.bind_input("loaded", "rc_inspector", "DI0")
    scene.bind_input("part_seen", "RIO", "DI0")
    scene.bind_input("gate", "PLC", "DI2")
    scene.bind_output("belt_in", "PLC", "DO0")
    scene.bind_output("belt_out", "PLC", "DO1")

    cell = scene.sequence("cell")
    cell.step("feed", actions=[seq.start("feeder"), seq.start("belt_in")], transition=seq.rising("part_seen"))
    cell.step("handoff", actions=[seq.stop("belt_in"), seq.set_signal("part_ready", True)],
              transition=seq.signal("loaded", True))
    cell.step("release", actions=[seq.set_signal("part_ready", False)], transition=seq.signal("vérifié", True))
    route = cell.select("route")
    route.when(seq.signal("ok", True)).step("pass", actions=[seq.move_to("gate", "open"), seq.start("belt_out")],
                                            transition=seq.device_done("gate")) \
        .step("let_go", actions=[seq.stop("feeder")], transition=seq.elapsed(0.2))
    route.when(seq.immediately()).step("reject", actions=[seq.move_to("gate", "shut")],
                                       transition=seq.device_done("gate")) \
        .step("hold", actions=[seq.stop("feeder")], transition=seq.elapsed(0.2))
    cell.step("close", actions=[seq.stop("belt_out")], transition=seq.signal("vérifié", False))

    loader = scene.sequence("loader")
    loader.step("wait", transition=seq.signal("part_ready", True))
    loader.step("pick & place", actions=[seq.motion("load_pick")], transition=seq.done())
    loader.step("put", actions=[seq.motion("load_place")], transition=seq.robot_done("loader"))
    loader.step("tell", actions=[seq.set_signal("loaded", True)],
                transition=seq.all_of(seq.signal("part_ready", False), seq.signal("vérifié", True)))
    loader.step("clear", actions=[seq.set_signal("loaded", False)], transition=seq.immediately())

    inspector = scene.sequence("inspector")
    inspector.step("wait", transition=seq.signal("loaded", True))
    inspector.step("look", actions=[seq.motion("inspect")], transition=seq.done())
    inspector.step("verdict", actions=[seq.set_signal("ok", True), seq.set_signal("vérifié", True)],
                   transition=seq.signal("loaded", False))
    inspector.step("reset", actions=[seq.set_signal("vérifié", False), seq.set_signal("ok", False)],
                   transition=seq.immediately())
    scene.add_scenario("reject", faults=[{"target": "ok", "kind": "stuck", "value": False}])
    return scene


@pytest.fixture(scope="module")
def cell():
    return build()


@pytest.fixture(scope="module")
def bakes(cell):
    return {name: cell.simulate_sequences(PROGRAMS, max_duration=30, scenario=scenario)
            for name, scenario in (("baseline", None), ("reject", "reject"))}


@pytest.fixture(scope="module")
def points(cell):
    return json.loads(cell.io_list(format="json"))["points"]


# ---- PLCopen: a program's variables are its host's, typed for what it writes -------

ELEMENTARY = {"BOOL", "INT", "REAL", "STRING"}
STUB_INPUTS = {"robot": "STRING", "name": "STRING", "start": "BOOL"}


def type_of(variable: ET.Element) -> str:
    (t,) = variable.find("p:type", NS)
    tag = t.tag.rsplit("}", 1)[-1]
    return t.get("name") if tag == "derived" else tag.upper()


def value_type(value: str, names: dict, enums: dict) -> str | None:
    """The type of an ST value: a literal, a typed enumeration value, or a
    variable the program sees (`step.X` is a step's flag)."""
    if value in ("TRUE", "FALSE") or re.fullmatch(r"\w+\.X", value):
        return "BOOL"
    if re.fullmatch(r"-?\d+", value):
        return "INT"
    if re.fullmatch(r"-?\d+\.\d+", value):
        return "REAL"
    if re.fullmatch(r"'(?:[^'$]|\$.)*'", value):
        return "STRING"
    typed = re.fullmatch(r"(\w+)#(\w+)", value)
    if typed:
        return typed[1] if typed[2] in enums.get(typed[1], ()) else None
    return names.get(value)


def st_assignments(text: str):
    """(target, value) of every `:=` in ST text: plain assignments, and the
    named arguments of a call as (instance.input, value)."""
    text = re.sub(r"\(\*.*?\*\)", "", text, flags=re.S)
    for statement in filter(None, (s.strip() for s in re.split(r";\s*", text))):
        call = re.fullmatch(r"(\w+)\((.*)\)", statement, flags=re.S)
        if call:
            for arg in re.split(r",\s*(?=\w+ :=)", call[2]):
                name, value = arg.split(" := ", 1)
                yield f"{call[1]}.{name}", value.strip()
        elif " := " in statement:
            target, value = statement.split(" := ", 1)
            yield target.strip(), value.strip()


def plc_project(cell):
    text = cell.plcopen().encode("utf-8")
    schema = etree.XMLSchema(etree.parse(str(XSD)))
    assert schema.validate(etree.fromstring(text)), schema.error_log
    root = ET.fromstring(text)
    enums = {d.get("name"): [v.get("name") for v in d.iterfind(".//p:enum/p:values/p:value", NS)]
             for d in root.iterfind("p:types/p:dataTypes/p:dataType", NS)}
    config = root.find(".//p:configuration", NS)
    common = {v.get("name"): v for v in config.iterfind("p:globalVars/p:variable", NS)}
    hosts = {}
    for resource in config.iterfind("p:resource", NS):
        own = {v.get("name"): v for v in resource.iterfind("p:globalVars/p:variable", NS)}
        for inst in resource.iterfind(".//p:pouInstance", NS):
            hosts[inst.get("typeName")] = own
    return root, enums, common, hosts


def test_every_written_plc_variable_is_its_hosts_point_typed_for_its_values(cell, points):
    root, enums, common, resources = plc_project(cell)
    wired = {(p["name"], p["aspect"], p["host"]): p for p in points}
    for pou in root.iterfind("p:types/p:pous/p:pou[@pouType='program']", NS):
        program = pou.get("name")
        own = resources[program]
        # Each global the program sees is declared once: its resource's own
        # list and the configuration's share no name.
        assert not set(own) & set(common), program
        names = {v.get("name"): type_of(v) for v in pou.iterfind("p:interface/p:externalVars/p:variable", NS)}
        for name, t in names.items():
            declared = own.get(name, common.get(name))
            assert declared is not None and type_of(declared) == t, (program, name)
        instances = {v.get("name"): type_of(v) for v in pou.iterfind("p:interface/p:localVars/p:variable", NS)}
        texts = [p.text for p in pou.iterfind(".//p:inline/p:ST/x:p", NS)]
        written = {r.get("name") for r in pou.iterfind(".//p:action/p:reference", NS)}
        assignments = [a for t in texts for a in st_assignments(t)]
        assert assignments, program
        for target, value in assignments:
            instance, _, arg = target.partition(".")
            if arg:
                kind = instances[instance]
                wanted = {"CLK": "BOOL"}[arg] if kind in ("R_TRIG", "F_TRIG") else STUB_INPUTS[arg]
            else:
                wanted = names[target]
                written.add(target)
            assert value_type(value, names, enums) == wanted, (program, target, value)
        host = HOSTS[program]
        # What the program writes is its own host's point, at that point's address.
        for name in written:
            var = own[name]
            doc = var.find("p:documentation/x:p", NS).text
            label = re.fullmatch(r"\S+ (.+) \(\w+\) on (.+)", doc)
            assert label and label[2] == host, (program, name, doc)
            point_name, _, aspect = label[1].partition(".")
            point = wired[(point_name, aspect or None, host)]
            # Only PLC-side channels carry IEC addresses; the robot
            # controllers' ports have none.
            assert var.get("address") == point["address"], (program, name)
    # The PLC and the loader each see `part_ready` at their own end of the wire.
    assert resources["cell"]["part_ready"].get("address") == "%QX0.3"
    assert "address" not in resources["loader"]["part_ready"].attrib
    assert "rc_loader" in resources["loader"]["part_ready"].find("p:documentation/x:p", NS).text
    assert enums == {"gate_stops": ["open", "shut"]}


def test_distinct_names_stay_distinct_variables():
    scene = zv.Scene()
    for name in ("vérifié", "vérifiè"):
        scene.define_signal(name)
    scene.add_io_node("P1", programs=["a"])
    scene.add_io_node("P2", programs=["b"])
    scene.sequence("a").step("s", actions=[seq.set_signal("vérifié", True), seq.set_signal("vérifiè", True)])
    scene.sequence("b").step("w", transition=seq.all_of(seq.signal("vérifié", True), seq.signal("vérifiè", False)))
    root = ET.fromstring(scene.plcopen().encode("utf-8"))
    st = " ".join(p.text for p in root.iterfind(".//p:inline/p:ST/x:p", NS))
    docs = {v.find("p:documentation/x:p", NS).text: v.get("name")
            for v in root.iterfind(".//p:resource[@name='P1']/p:globalVars/p:variable", NS)}
    acute, grave = docs["signal:handshake vérifié (DO) on P1"], docs["signal:handshake vérifiè (DO) on P1"]
    assert {acute, grave} == {"v_rifi", "v_rifi_2"}
    assert f"{acute} := TRUE;" in st and f"{grave} := TRUE;" in st and f"({acute} AND NOT {grave})" in st


def test_each_stub_command_restarts_its_block(cell):
    """The loader's two motions share its function block: each step that
    starts one first calls the block with `start := FALSE`, once, as it
    becomes active, so an edge-triggered block sees each start."""
    root, *_ = plc_project(cell)
    pou = root.find("p:types/p:pous/p:pou[@name='loader']", NS)
    blocks = {}
    for block in pou.iterfind("p:body/p:SFC/p:actionBlock", NS):
        step = block.find("p:connectionPointIn/p:connection", NS).get("refLocalId")
        blocks[step] = [(a.get("qualifier"), a.find("p:inline/p:ST/x:p", NS).text)
                        for a in block.iterfind("p:action", NS)]
    steps = {s.get("localId"): s.get("name") for s in pou.iterfind("p:body/p:SFC/p:step", NS)}
    by_name = {steps[k]: v for k, v in blocks.items()}
    for step, motion in (("pick_place", "load_pick"), ("put", "load_place")):
        call = f"loader_motion(robot := 'loader', name := '{motion}', start := "
        assert by_name[step] == [("P", call + "FALSE);"), ("N", call + "TRUE);")], step


# ---- topology: every edge ends at a declared node ------------------------------------

def test_every_topology_edge_ends_at_a_declared_node(cell):
    topo = json.loads(cell.io_topology(format="json"))
    ids = {n["id"] for n in topo["nodes"]}
    assert all(e["from"] in ids and e["to"] in ids for e in topo["edges"])
    assert {"prog:loader", "prog:inspector"} <= ids
    mermaid = cell.io_topology()
    declared = set(re.findall(r"^\s+(\w+)[\[({>]", mermaid, flags=re.M))
    edges = re.findall(r"^\s+(\w+) \S+?(?:\|[^|]*\|)? (\w+)$", mermaid, flags=re.M)
    assert edges and all(a in declared and b in declared for a, b in edges), mermaid
    dot = shutil.which("dot")
    if dot is None:
        missing_data("graphviz (dot)")
    text = cell.io_topology(format="dot")
    subprocess.run([dot, "-Tsvg"], input=text.encode(), capture_output=True, check=True)
    drawn = json.loads(subprocess.run([dot, "-Tjson"], input=text.encode(), capture_output=True, check=True).stdout)
    nodes = [o for o in drawn["objects"] if "nodes" not in o]
    # A node dot made up from an edge has no label of ours: it shows its id.
    assert nodes and all(o.get("label") not in (None, "\\N", o["name"]) for o in nodes), \
        [o["name"] for o in nodes if o.get("label") in (None, "\\N", o["name"])]


# ---- interlocks and PLCopen transitions tell one story ----------------------------------

def interlock_dialect(st: str, names: dict) -> str:
    """A PLCopen condition in the interlock table's words: each variable
    as the input it reads, an edge detector as RISING, a step timer as
    `T >= s`, and what waits for a command to finish as DONE."""
    st = re.sub(r"\b\w+\.T >= T#(\d+)(ms|s)", lambda m: f"\0{int(m[1]) / (1000 if m[2] == 'ms' else 1):g}\0", st)

    def word(m):
        token = m[0]
        if token.endswith(".done"):
            return "DONE"
        if token.endswith("_rise.Q"):
            return f"RISING({names[token[:-7]][1]})"
        source, name = names[token]
        return {"device:done": f"INPOS({name})", "robot:done": "DONE"}.get(source, name)

    st = re.sub(r"(?<![\w.#])(?!NOT\b|AND\b|OR\b|TRUE\b)[A-Za-z_]\w*(?:\.done\b|\.Q\b)?", word, st)
    st = re.sub(r"\0([\d.]+)\0", r"T >= \1 s", st)
    return re.sub(r"DONE(?: AND DONE)+", "DONE", st)


def merged_done(text: str) -> str:
    return re.sub(r"\b(?:IDLE|DONE)\([^)]*\)", "DONE", text)


def incoming(elements: dict, lid: str) -> list:
    """The transitions that lead into an element, through convergences."""
    out = []
    for conn in elements[lid].findall("p:connectionPointIn/p:connection", NS):
        ref = conn.get("refLocalId")
        if elements[ref].tag.endswith("selectionConvergence"):
            out += incoming(elements, ref)
        else:
            out.append(elements[ref])
    return out


def test_interlock_conditions_are_the_programs_transitions(cell, points):
    root, _, common, resources = plc_project(cell)
    table = cell.interlocks()
    hosts = {r["program"]: r["host"] for r in table.rows}
    compared = 0
    for pou in root.iterfind("p:types/p:pous/p:pou[@pouType='program']", NS):
        program = pou.get("name")
        elements = {e.get("localId"): e for e in pou.find("p:body/p:SFC", NS)}
        # What each variable this program sees stands for.
        names = {}
        for v in [*resources[program].values(), *common.values()]:
            m = re.fullmatch(r"(\S+) ([^.]+?)(?:\.\w+)? \(\w+\)(?: on .+)?", v.find("p:documentation/x:p", NS).text)
            names[v.get("name")] = (m[1], m[2])
        for e in elements.values():
            if not e.tag.endswith("}step"):
                continue
            rows = [r for r in table.rows if r["program"] == program and r["step"].replace(" & ", "_") == e.get("name")]
            if not rows:
                continue
            texts = []
            if e.get("initialStep") == "true":
                (jump,) = [j for j in elements.values() if j.tag.endswith("jumpStep")]
                sources = incoming(elements, jump.get("localId"))
            else:
                sources = incoming(elements, e.get("localId"))
            for t in sources:
                st = interlock_dialect(t.find("p:condition/p:inline/p:ST/x:p", NS).text, names)
                if st not in texts:
                    texts.append(st)
            st = " OR ".join(texts)
            if e.get("initialStep") == "true":
                st = "START OR " + st
            assert merged_done(rows[0]["condition"]) == st, (program, e.get("name"))
            compared += 1
    assert compared == sum(1 for _ in {(r["program"], r["step"]) for r in table.rows})
    # The otherwise arm, the device input's wiring, the two arms' one timer.
    rows = {(r["program"], r["step"]): r for r in table.rows}
    assert rows[("cell", "reject")]["condition"] == "NOT (ok)"
    assert rows[("cell", "close")]["condition"] == "T >= 0.2 s"
    (gate,) = [i for i in rows[("cell", "hold")]["inputs"] if i["name"] == "gate"]
    (point,) = [p for p in points if p["name"] == "gate" and p["direction"] == "input" and p["host"] == "PLC"]
    assert gate["address"] == f"PLC.DI2 [{point['address']}]" == "PLC.DI2 [%IX0.2]"
    assert hosts == {"cell": "PLC", "loader": "rc_loader", "inspector": "rc_inspector"}


# ---- the handshake sheet is the bake's, and every name reads as text ------------------

def test_handshake_lines_follow_each_bake(cell, bakes, points):
    signals = sorted({p["name"] for p in points if p["source"] == "signal:handshake" and p["direction"] == "output"})
    assert signals == ["loaded", "ok", "part_ready", "vérifié"]
    assert [b.branches for b in bakes.values()] == [[("cell", "route", 0)], [("cell", "route", 1)]]
    for scenario, baked in bakes.items():
        spec = baked.handshake_spec()
        assert spec.startswith(f"# Handshake spec \u2014 cell + loader + inspector ({scenario})\n")
        for name in signals:
            start = spec.index(f"\n## `{name}` \u2014 ")
            section = spec[start:spec.find("\n## ", start + 1)]
            spans = baked.signal(name).high_spans()
            listed = ", ".join(f"{a:.3f}\u2013{b:.3f}" for a, b in spans) + " s" if spans else "never"
            assert f"\n| high | {listed} |\n" in section, (scenario, name)


def shown_text(markdown: str) -> str:
    markdown_it = pytest.importorskip("markdown_it")
    tokens = markdown_it.MarkdownIt("commonmark").enable("table").parse(markdown)
    assert not [t for t in tokens if t.type.startswith("html")]
    out = []
    for t in tokens:
        shown = ""
        for c in t.children or ():
            assert not c.type.startswith("html"), c
            if c.type in ("text", "code_inline"):
                shown += c.content
        out.append(shown)
    return "\n".join(out)


def test_markdown_shows_every_name_as_text(cell, bakes):
    names = ["loader", "inspector", "PLC", "rc_loader", "rc_inspector", "RIO", "part_ready", "loaded",
             "vérifié", "ok", "part_seen", "belt_in", "belt_out", "gate", "feeder"]
    io_list = shown_text(cell.io_list(format="md"))
    interlocks = shown_text(cell.interlocks().to_markdown())
    sheet = shown_text(bakes["reject"].handshake_spec())
    for name in names:
        assert name in io_list + interlocks + sheet, name
    assert "| pick &amp; place |" in cell.interlocks().to_markdown() and "\npick & place\n" in interlocks
    assert "%IX8.0" in io_list and "RIO.DI0 [%IX8.0]" in interlocks
