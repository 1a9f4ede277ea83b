"""PLCopen XML of a two-arm cell as a PLC programmer would receive it:
every export validated against the official TC6 XML 2.01 schema (kept in
tests/fixtures/plcopen with its licence), parsed again with ElementTree,
and its SFC graph read back from the connection elements; programs whose
steps, variables and instances would share a name read by blark, an
IEC 61131-3 Structured Text parser, as programs with one name each."""

from __future__ import annotations

import dataclasses
import pathlib
import re
import xml.etree.ElementTree as ET

import blark
import blark.transform as blark_tf
import pytest
from _two_arms import IIWA, two_arms
from lxml import etree

import zorvane as zv
from zorvane import seq

XSD = pathlib.Path(__file__).parent / "fixtures" / "plcopen" / "tc6_xml_v201.xsd"
NS = {"p": "http://www.plcopen.org/xml/tc6_0201", "x": "http://www.w3.org/1999/xhtml"}


@pytest.fixture(scope="module")
def schema():
    return etree.XMLSchema(etree.parse(str(XSD)))


def valid(schema, text: str) -> ET.Element:
    doc = etree.fromstring(text.encode("utf-8"))
    assert schema.validate(doc), schema.error_log
    return ET.fromstring(text.encode("utf-8"))


def build() -> zv.Scene:
    scene = two_arms()
    scene.add_segment("pick", goal=[0.3, 0.2, 0.0, -0.5, 0.0, 0.4, 0.0], robot="iiwa")
    scene.add_segment("place", goal=[-0.3, 0.2, 0.0, -0.5, 0.0, 0.4, 0.0], robot="iiwa")
    scene.add_segment("reach", goal=[0.2, 0.0, -0.3, 0.0, 0.2, 0.0], robot="xarm")
    scene.add_box("part", [0.1] * 3, [-1.0, -1.0, 0.05])
    scene.add_box("agv/deck", [0.6, 0.4, 0.3], [0.0, 3.0, 0.15])
    scene.add_box("gate", [0.1, 0.6, 0.6], [2.0, 0.0, 0.3])
    scene.add_source("feed", ["part"], park=[-1.0, -1.0, 0.05], position=[0.0, 0.0, 0.55])
    scene.add_vehicle("agv", ["agv"], [[0, 3], [2, 3]], {"dock": 0, "far": 1}, speed=0.5)
    scene.add_linear_axis("gate", ["gate"], [0, 0, 1], 0.2, [0.0, 0.6], stops={"open": 0.6, "shut": 0.0})
    scene.define_signal("part_in")
    scene.define_signal("left")
    scene.define_signal("ready", True)
    rc = [{"id": f"DI{i}", "kind": "di", "address": f"DI[{i}]"} for i in range(8)] + \
        [{"id": f"DO{i}", "kind": "do", "address": f"DO[{i}]"} for i in range(8)]
    scene.add_io_node("rc_iiwa", kind="robot_controller", robots=["iiwa"], channels=rc)
    scene.add_io_node("PLC", programs=["cell"], channels=zv.io.di8(base="%IX0.0") + zv.io.do8(base="%QX0.0"))
    scene.bind_input("part_in", "PLC", "DI0")
    scene.bind_input("iiwa.start", "rc_iiwa", "DI0")

    cell = scene.sequence("cell")
    cell.step("feed", actions=[seq.start("feed")], transition=seq.rising("part_in"))
    cell.step("pick", actions=[seq.motion("pick")], transition=seq.robot_done("iiwa"))
    route = cell.select("route")
    route.when(seq.signal("left", True)).step("out", actions=[seq.goto("agv", "far")],
                                              transition=seq.device_done("agv"))
    route.when(seq.rising("ready")).step("open", actions=[seq.move_to("gate", "open")],
                                         transition=seq.device_done("gate")) \
        .step("shut", actions=[seq.move_to("gate", "shut")], transition=seq.device_done("gate"))
    route.when(seq.immediately()).step("reach", actions=[seq.motion("reach"), seq.ramp({"joint1": 0.1}, 0.5, robot="xarm")],
                                       transition=seq.done())
    cell.step("place", actions=[seq.motion("place")], transition=seq.done())
    aux = scene.sequence("aux")
    aux.step("wait", transition=seq.signal("ready", True))
    return scene


@pytest.fixture(scope="module")
def cell():
    return build()


def local(tag: str) -> str:
    return tag.rsplit("}", 1)[-1]


def sfc_graph(pou: ET.Element):
    """(elements by localId, edges as (from, to)) of one program's SFC."""
    elements, edges = {}, []
    for el in pou.find("p:body/p:SFC", NS):
        lid = int(el.get("localId"))
        elements[lid] = el
        for conn in el.iter(f"{{{NS['p']}}}connection"):
            edges.append((int(conn.get("refLocalId")), lid))
    return elements, edges


def test_the_cell_exports_a_valid_project_with_its_sfc_graph(cell, schema):
    text = cell.plcopen()
    assert text == cell.plcopen()  # byte-identical
    assert text.startswith('<?xml version="1.0" encoding="utf-8"?>\n<project xmlns="http://www.plcopen.org/xml/tc6_0201"')
    root = valid(schema, text)
    header = root.find("p:fileHeader", NS)
    assert header.get("creationDateTime") == "2000-01-01T00:00:00" and header.get("productVersion") == zv.__version__
    assert header.get("contentDescription") == "zorvane cell `cell` \u2014 SFC programs cell, aux"

    pous = {p.get("name"): p for p in root.iterfind("p:types/p:pous/p:pou", NS)}
    # Motions go through the robots' handshakes; the ramp through a stub.
    assert list(pous) == ["FB_StartRamp", "cell", "aux"]
    elements, edges = sfc_graph(pous["cell"])
    steps = [e.get("name") for e in elements.values() if local(e.tag) == "step"]
    # The chart's steps, then the step that runs the edge detectors.
    assert steps == ["feed", "pick", "route", "out", "open", "shut", "reach", "place", "edges"]
    by_name = {e.get("name"): lid for lid, e in elements.items() if local(e.tag) == "step"}
    initial = [e.get("name") for e in elements.values() if e.get("initialStep") == "true"]
    assert initial == ["feed", "edges"]
    succ = {}
    for a, b in edges:
        succ.setdefault(a, []).append(b)
    # The divergence after `route` feeds three guarded arms, priorities 1..3.
    (div,) = succ[by_name["route"]]
    assert local(elements[div].tag) == "selectionDivergence"
    arms = sorted(succ[div])
    assert [int(elements[t].get("priority")) for t in arms] == [1, 2, 3]
    guards = [elements[t].find("p:condition/p:inline/p:ST/x:p", NS).text for t in arms]
    # `left` is the standard function LEFT: its variable is `left_`.
    assert guards == ["left_", "ready_rise.Q", "NOT (left_ OR ready_rise.Q)"]
    # One convergence joins every arm's tail, then `place`; the jump closes.
    (conv,) = [lid for lid, e in elements.items() if local(e.tag) == "selectionConvergence"]
    tails = sorted(a for a, b in edges if b == conv)
    assert len(tails) == 3 and all(local(elements[t].tag) == "transition" for t in tails)
    assert succ[conv] == [by_name["place"]]
    (jump,) = [e for e in elements.values() if local(e.tag) == "jumpStep"]
    assert jump.get("targetName") == "feed"
    # The handshake and stub texts, the edge detector and the feeder comment.
    st = "\n".join(p.text for p in pous["cell"].iterfind(".//p:inline/p:ST/x:p", NS))
    for line in ("iiwa_program := 1; (* pick *)", "iiwa_program := 2; (* place *)",
                 "xarm_ramp(robot := 'xarm', name := 'joint1=0.1', start := TRUE); (* 0.5 s *)",
                 "xarm_done AND xarm_ramp.done", "part_in_rise(CLK := part_in);", "agv_station := 2; (* far *)",
                 "gate_position := gate_stops#open;", "(* feed: feeder model, no I/O *)"):
        assert line in st, line
    refs = [r.get("name") for r in pous["cell"].iterfind(".//p:reference", NS)]
    assert refs == ["iiwa_start", "agv_dispatch", "xarm_start", "iiwa_start"]
    # Globals: point variables with the PLC's addresses, each in the
    # resource of the host whose point it is, then names the map lacks.
    gvars = {v.get("name"): v for v in root.iterfind(".//p:configuration//p:globalVars/p:variable", NS)}
    assert gvars["part_in"].get("address") == "%IX0.0"
    # A robot controller's channel address is the controller's, not the PLC's.
    assert "address" not in gvars["iiwa_start"].attrib
    assert gvars["ready"].find("p:initialValue/p:simpleValue", NS).get("value") == "TRUE"
    # Only named stops reach the gate: its position is the enumeration of them.
    assert gvars["gate_position"].find("p:type/p:derived", NS).get("name") == "gate_stops"
    (stops,) = root.iterfind("p:types/p:dataTypes/p:dataType", NS)
    assert stops.get("name") == "gate_stops"
    assert [v.get("name") for v in stops.iterfind(".//p:enum/p:values/p:value", NS)] == ["open", "shut"]
    assert local(gvars["agv_station"].find("p:type", NS)[0].tag) == "INT"
    resources = [(r.get("name"), [i.get("name") for i in r.iterfind(".//p:pouInstance", NS)])
                 for r in root.iterfind(".//p:resource", NS)]
    # Identifiers are one whatever their case: the <cell> host's resource
    # is told apart from the node PLC's.
    assert resources == [("PLC", ["cell_inst"]), ("plc_2", ["aux_inst"])]


def test_options_files_and_refusals(cell, schema, tmp_path):
    final = valid(schema, cell.plcopen(["aux"], name="line 2", cycle=False, task_interval_ms=25))
    assert final.find(".//p:task", NS).get("interval") == "T#25ms"
    assert final.find(".//p:configuration", NS).get("name") == "line_2"
    assert [s.get("name") for s in final.iterfind(".//p:step", NS)] == ["wait", "end_of_cycle"]
    cell.export_plcopen(tmp_path / "cell.txt", ["aux", "aux"])
    twice = valid(schema, (tmp_path / "cell.txt").read_text(encoding="utf-8"))
    assert [p.get("name") for p in twice.iterfind(".//p:pou", NS)] == ["aux", "aux_2"]
    cases = [
        (lambda: cell.plcopen(["cell", "zz"]), ValueError, "unknown sequence `zz`"),
        (lambda: cell.plcopen([]), ValueError, "the scene has no sequences to export"),
        (lambda: zv.Scene().plcopen(), ValueError, "the scene has no sequences to export"),
        (lambda: cell.plcopen("cell"), TypeError, "argument 'sequences': Can't extract `str` to `Vec`"),
        (lambda: cell.plcopen(cycle=1), TypeError, None),
        (lambda: cell.plcopen(task_interval_ms=-1), TypeError, None),
        (lambda: cell.plcopen(task_interval_ms=2**32), TypeError, None),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind) as err:
            call()
        if message:
            assert str(err.value) == message
    broken = build()
    broken.sequence("bad").step("a", actions=[seq.ramp({"joint1": 0.1}, 1.0, robot="nobody")])
    with pytest.raises(ValueError, match=r"^I/O derivation failed: sequence `bad`: unknown robot `nobody`"):
        broken.plcopen(["bad"])
    assert not (tmp_path / "refused.xml").exists()


HOSTILE = 'a "q" \'s ]]> <!-- & \x00\x01 \u2028 | \n\tend\r\nof\rline'


def test_hostile_names_stay_well_formed_and_read_back(schema):
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.define_signal(HOSTILE)
    hostile = scene.sequence(HOSTILE)
    hostile.step(HOSTILE, actions=[seq.set_signal(HOSTILE, True)], transition=seq.signal(HOSTILE, False))
    scene.sequence("x").step("s")
    text = scene.plcopen(name=HOSTILE)
    root = valid(schema, text)
    # What XML 1.0 cannot carry reads back as U+FFFD; everything else as is.
    readable = HOSTILE.replace("\x00", "\ufffd").replace("\x01", "\ufffd")
    assert root.find("p:contentHeader", NS).get("name") == readable
    assert root.find("p:fileHeader", NS).get("contentDescription") == \
        f"zorvane cell `{readable}` \u2014 SFC programs {readable}, x"
    pous = [p.get("name") for p in root.iterfind(".//p:pou", NS)]
    assert pous == ["a_q_s_end_of_line", "x"]
    # Descriptions keep their carriage returns for both readers.
    for doc in (root, etree.fromstring(text.encode("utf-8"))):
        assert doc.find(".//p:pou/p:documentation/x:p", NS).text == f"zorvane sequence `{readable}`"
        var = doc.find(".//p:globalVars/p:variable/p:documentation/x:p", NS).text
        assert var == f"signal:internal {readable} (DO) on <cell>"
    st_names(root.find(".//p:pou", NS))


def test_a_position_takes_the_type_its_values_need(schema):
    """Stops alone make the position an enumeration of the device's stops;
    a number beside them makes it REAL, each stop written as its position."""
    def door(*moves):
        scene = zv.Scene()
        scene.add_box("door", [0.1, 0.6, 0.6], [2.0, 0.0, 0.3])
        scene.add_linear_axis("door", ["door"], [0, 0, 1], 0.2, [0.0, 0.6], stops={"open": 0.6, "half": 0.3})
        scene.sequence("p").step("go", actions=[seq.move_to("door", m) for m in moves])
        root = valid(schema, scene.plcopen())
        var = root.find(".//p:globalVars/p:variable[@name='door_position']", NS)
        return local(var.find("p:type", NS)[0].tag), var.find("p:type", NS)[0].get("name"), \
            root.find(".//p:inline/p:ST/x:p", NS).text
    assert door("open", "half") == ("derived", "door_stops",
                                    "door_position := door_stops#open;\ndoor_position := door_stops#half;")
    assert door("open", 0.45) == ("REAL", None, "door_position := 0.6; (* open *)\ndoor_position := 0.45;")


# ---- one name space per program, read back by a second ST reader -----------

def program_as_st(pou: ET.Element) -> str:
    """One exported program written out as an IEC 61131-3 ST program, for a
    reader that is not ours: its external and local variables as declared,
    each SFC step declared as a variable of its own (ST sees a step through
    its flags `.X` and `.T`), each action block's text under its step's
    flag (a reference action sets its variable) and each transition's
    condition as the guard of an empty IF."""
    sfc = pou.find("p:body/p:SFC", NS)
    steps = {el.get("localId"): el.get("name") for el in sfc if local(el.tag) == "step"}

    def declared(path):
        out = []
        for v in pou.iterfind(f"p:interface/{path}/p:variable", NS):
            (t,) = v.find("p:type", NS)
            out.append(f"    {v.get('name')} : {t.get('name') if local(t.tag) == 'derived' else local(t.tag)};")
        return out

    lines = [f"PROGRAM {pou.get('name')}", "VAR_EXTERNAL", *declared("p:externalVars"), "END_VAR", "VAR",
             *declared("p:localVars"), *(f"    {s} : SFC_STEP;" for s in steps.values()), "END_VAR"]
    for el in sfc:
        kind = local(el.tag)
        if kind == "actionBlock":
            ref = el.find("p:connectionPointIn/p:connection", NS).get("refLocalId")
            lines.append(f"IF {steps[ref]}.X THEN")
            for action in el.iterfind("p:action", NS):
                reference = action.find("p:reference", NS)
                lines.append(f"    {reference.get('name')} := TRUE;" if reference is not None
                             else action.find("p:inline/p:ST/x:p", NS).text)
            lines.append("END_IF;")
        elif kind == "transition":
            lines += [f"IF {el.find('p:condition/p:inline/p:ST/x:p', NS).text} THEN", "END_IF;"]
        elif kind == "jumpStep":
            assert el.get("targetName") in steps.values()
    return "\n".join([*lines, "END_PROGRAM", ""])


def nodes(tree):
    """Every node of a blark tree, depth first, leaving out what names no
    variable: the field of a selector and the parameter of a call."""
    if isinstance(tree, (list, tuple)):
        for item in tree:
            yield from nodes(item)
    elif dataclasses.is_dataclass(tree) and not isinstance(tree, type):
        yield tree
        for field in dataclasses.fields(tree):
            skip = {"meta"}
            if isinstance(tree, blark_tf.MultiElementVariable):
                skip.add("elements")
            if isinstance(tree, blark_tf.InputParameterAssignment):
                skip.add("name")
            if field.name not in skip:
                yield from nodes(getattr(tree, field.name))


def st_names(pou: ET.Element) -> dict:
    """What blark reads in the program: its declared names by kind
    (external, instance or step); asserts that no two share an identifier
    (in any case) and that every name the code uses is declared, a step's
    flags read on steps only and calls made on instances only."""
    source = program_as_st(pou)
    parsed = blark.parse_source_code(source)
    assert parsed.exception is None, (parsed.exception, source)
    (program,) = parsed.transform().items
    kinds = {}
    for node in nodes(program.declarations):
        if isinstance(node, blark_tf.ExternalVariableDeclaration):
            kinds.setdefault("external", []).append(str(node.name))
        elif isinstance(node, blark_tf.VariableOneInitDeclaration):
            is_step = str(node.init.spec) == "SFC_STEP"
            kinds.setdefault("step" if is_step else "instance", []).extend(
                str(v.variable.name) for v in node.variables)
    every = [n.lower() for names in kinds.values() for n in names]
    assert len(every) == len(set(every)), (sorted(every), source)
    kind_of = {n.lower(): k for k, names in kinds.items() for n in names}
    for node in nodes(program.body):
        if isinstance(node, blark_tf.MultiElementVariable):
            root, field = str(node.name).lower(), str(node.elements[0].field)
            assert kind_of[root] == ("step" if field in ("X", "T") else "instance"), (node, source)
        elif isinstance(node, blark_tf.SimpleVariable):
            assert str(node.name).lower() in kind_of, (node, source)
        elif isinstance(node, blark_tf.FunctionCallStatement):
            assert kind_of[str(node.name).lower()] == "instance", (node, source)
    return kinds


def paint_cell(*steps, signals=()) -> zv.Scene:
    """An iiwa named arm with the motion `reach`, a belt and the signals;
    the program `paint` holds the given (name, actions, transition) steps."""
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="arm")
    scene.add_segment("reach", goal=[0.3, 0.2, 0.0, -0.5, 0.0, 0.4, 0.0], robot="arm")
    scene.add_conveyor("belt", [0.0, 1.0, 0.5], [1.0, 0.3, 0.1], [0.3, 0.0, 0.0], running=False)
    for signal in signals:
        scene.define_signal(signal)
    program = scene.sequence("paint")
    for name, actions, transition in steps:
        program.step(name, actions=actions, transition=transition)
    return scene


# (case, cell, the names blark reads, a text the program's ST holds). A name
# the IO map gives a variable keeps it (other programs and the IO list use
# it); a step or an instance yields to what came before it.
CLASHES = [
    ("step and signal variable",
     lambda: paint_cell(("gun_on", [seq.set_signal("gun_on", True)], seq.elapsed(0.1)), signals=["gun_on"]),
     {"external": ["gun_on"], "step": ["gun_on_2"]}, "gun_on_2.T >= T#100ms"),
    ("step and device variable",
     lambda: paint_cell(("belt_run", [seq.start("belt")], seq.elapsed(2))),
     {"external": ["belt_run"], "step": ["belt_run_2"]}, "belt_run := TRUE;"),
    ("step and function-block instance",
     lambda: paint_cell(("arm_motion", [seq.motion("reach")], seq.done())),
     {"instance": ["arm_motion_2"], "step": ["arm_motion"]}, "arm_motion_2.done"),
    ("names that differ only in case",
     lambda: paint_cell(("Gun_On", [seq.set_signal("gun_on", True)], seq.signal("Arm_Motion", True)),
                        ("Arm_motion", [seq.motion("reach")], seq.done()), signals=["gun_on", "Arm_Motion"]),
     {"external": ["Arm_Motion", "gun_on"], "instance": ["arm_motion_3"], "step": ["Gun_On_2", "Arm_motion_2"]},
     "arm_motion_3(robot := 'arm', name := 'reach', start := TRUE);"),
    ("instance and a variable later in the program",
     lambda: paint_cell(("move", [seq.motion("reach")], seq.done()),
                        ("tell", [seq.set_signal("arm_motion", True)], seq.rising("go")),
                        ("go_rise", [seq.set_signal("go_rise", False)], seq.immediately()),
                        signals=["arm_motion", "go", "go_rise"]),
     {"external": ["arm_motion", "go", "go_rise"], "instance": ["arm_motion_2", "go_rise_2"],
      "step": ["move_", "tell", "go_rise_3", "edges"]}, "go_rise_2(CLK := go);"),
]


@pytest.mark.parametrize(("cell", "names", "holds"), [c[1:] for c in CLASHES], ids=[c[0] for c in CLASHES])
def test_every_identifier_of_a_program_is_its_own(schema, cell, names, holds):
    text = cell().plcopen()
    root = valid(schema, text)
    (pou,) = [p for p in root.iterfind("p:types/p:pous/p:pou", NS) if p.get("pouType") == "program"]
    read = st_names(pou)
    assert {k: v for k, v in read.items() if k in names} == names
    st = "\n".join(p.text for p in pou.iterfind(".//p:ST/x:p", NS))
    assert holds in st, st
    # The jump closes onto the first step under the name it was given.
    assert root.find(".//p:jumpStep", NS).get("targetName") == read["step"][0]


# ---- names PLC tools read as words of the language -------------------------

# IEC 61131-3 keywords of both editions, the elementary and generic data
# types, the standard functions and function blocks, and some of their
# typed and conversion forms: none may name a variable, step, instance or
# program as it stands.
IEC_WORDS = """
ABSTRACT ACTION END_ACTION AND ARRAY AT BY CASE END_CASE CLASS END_CLASS CONFIGURATION END_CONFIGURATION CONSTANT
CONTINUE DO ELSE ELSIF EN ENO END EXIT EXTENDS F_EDGE FALSE FINAL FOR END_FOR FROM FUNCTION END_FUNCTION
FUNCTION_BLOCK END_FUNCTION_BLOCK IF END_IF IMPLEMENTS INITIAL_STEP END_STEP INTERFACE END_INTERFACE INTERNAL
INTERVAL METHOD END_METHOD MOD NAMESPACE END_NAMESPACE NON_RETAIN NOT NULL OF ON OR OVERLAP OVERRIDE PRIORITY
PRIVATE PROGRAM END_PROGRAM PROTECTED PUBLIC R_EDGE READ_ONLY READ_WRITE REF REF_TO REPEAT END_REPEAT RESOURCE
END_RESOURCE RETAIN RETURN SINGLE STEP STRUCT END_STRUCT SUPER TASK THEN THIS TO TRANSITION END_TRANSITION TRUE
TYPE END_TYPE UNTIL USING VAR END_VAR VAR_ACCESS VAR_CONFIG VAR_EXTERNAL VAR_GLOBAL VAR_IN_OUT VAR_INPUT
VAR_OUTPUT VAR_TEMP WHILE END_WHILE WITH XOR
BOOL SINT INT DINT LINT USINT UINT UDINT ULINT REAL LREAL TIME LTIME DATE LDATE TIME_OF_DAY TOD LTIME_OF_DAY LTOD
DATE_AND_TIME DT LDATE_AND_TIME LDT STRING WSTRING CHAR WCHAR BYTE WORD DWORD LWORD ANY ANY_DERIVED ANY_ELEMENTARY
ANY_MAGNITUDE ANY_NUM ANY_REAL ANY_INT ANY_UNSIGNED ANY_SIGNED ANY_DURATION ANY_BIT ANY_CHARS ANY_STRING ANY_CHAR
ANY_DATE
ABS SQRT LN LOG EXP SIN COS TAN ASIN ACOS ATAN ATAN2 ADD MUL SUB DIV EXPT MOVE SHL SHR ROL ROR SEL MAX MIN LIMIT
MUX GT GE EQ LE LT NE LEN LEFT RIGHT MID CONCAT INSERT DELETE REPLACE FIND TRUNC ADD_TIME SUB_DATE_DATE
ADD_TOD_TIME SUB_LDT_LTIME MULTIME DIVTIME CONCAT_DATE_TOD SPLIT_DT DAY_OF_WEEK TO_BIG_ENDIAN FROM_LITTLE_ENDIAN
IS_VALID IS_VALID_BCD
SR RS R_TRIG F_TRIG CTU CTD CTUD TP TON TOF
CTU_DINT TON_LTIME ADD_INT TO_REAL TRUNC_DINT INT_TO_REAL LREAL_TRUNC_DINT WORD_BCD_TO_INT INT_TO_BCD_WORD
BCD_TO_INT INT_TO_BCD TIME_OF_DAY_TO_DATE_AND_TIME
""".split()


def test_standard_words_are_never_identifiers(schema):
    """Every word above names a signal; the robot, the conveyor, the sensor,
    the IO node, the programs and their steps are named after words too.
    Each comes out with "_" appended, compounds built on one carry a single
    "_" before their suffix, blark reads every program with each use
    declared once, and no identifier holds "__"."""
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="TON")
    scene.add_segment("reach", goal=[0.3, 0.2, 0.0, -0.5, 0.0, 0.4, 0.0], robot="TON")
    scene.add_conveyor("CTU", [0.0, 1.0, 0.5], [1.0, 0.3, 0.1], [0.3, 0.0, 0.0], running=False)
    scene.add_beam_sensor("R_TRIG", [0.0, 0.0, 0.1], [1.0, 0.0, 0.1])
    scene.add_io_node("VAR_GLOBAL", programs=["PROGRAM"], channels=zv.io.di8(base="%IX0.0"))
    scene.bind_input("R_TRIG", "VAR_GLOBAL", "DI0")
    signals = [w for w in IEC_WORDS if w not in ("TON", "CTU", "R_TRIG")]
    for word in signals:
        scene.define_signal(word)
    program = scene.sequence("PROGRAM")
    program.step("INITIAL_STEP", actions=[seq.set_signal(w, True) for w in signals], transition=seq.immediately())
    # Steps in any case and edge detectors on words.
    for step, edge in (("end_if", seq.rising("END_IF")), ("Var_Input", seq.falling("VAR_INPUT")),
                       ("END_WHILE", seq.rising("FUNCTION_BLOCK")), ("bool", seq.rising("REAL")),
                       ("string", seq.falling("TIME")), ("F_TRIG", seq.rising("F_TRIG")),
                       ("End_Var", seq.rising("INT_TO_REAL"))):
        program.step(step, transition=edge)
    program.step("TON", actions=[seq.motion("reach"), seq.start("CTU"), seq.ramp({"lbr_iiwa_joint_1": 0.1}, 0.5)],
                 transition=seq.all_of(seq.done(), seq.falling("R_TRIG")))
    scene.sequence("CONFIGURATION").step("END_STEP", transition=seq.signal("END_IF", True))
    root = valid(schema, scene.plcopen(name="RESOURCE"))
    words = {w.lower() for w in IEC_WORDS}
    # Every identifier the document declares or jumps to; `derived` names
    # the standard blocks R_TRIG and F_TRIG as types, as it should.
    declaring = {"pou", "variable", "step", "pouInstance", "resource", "configuration", "dataType", "value"}
    named = [el.get("name") for el in root.iter() if local(el.tag) in declaring and el.get("name")]
    named += [el.get("targetName") for el in root.iterfind(".//p:jumpStep", NS)]
    assert not [n for n in named if "__" in n]
    assert not [n for n in named if n.lower() in words]
    pous = [p for p in root.iterfind("p:types/p:pous/p:pou", NS) if p.get("pouType") == "program"]
    assert [p.get("name") for p in pous] == ["PROGRAM_", "CONFIGURATION_"]
    assert [i.get("name") for i in root.iterfind(".//p:pouInstance", NS)] == ["PROGRAM_inst", "CONFIGURATION_inst"]
    assert root.find(".//p:configuration", NS).get("name") == "RESOURCE_"
    assert [r.get("name") for r in root.iterfind(".//p:resource", NS)] == ["VAR_GLOBAL_", "plc"]
    read = {p.get("name"): st_names(p) for p in pous}
    assert set(read["PROGRAM_"]["external"]) == {f"{w}_" for w in signals} | {"CTU_run", "R_TRIG_", "TON_start", "TON_done"}
    assert read["PROGRAM_"]["instance"] == ["END_IF_rise", "FUNCTION_BLOCK_rise", "F_TRIG_rise", "INT_TO_REAL_rise",
                                            "REAL_rise", "R_TRIG_fall", "TIME_fall", "TON_ramp", "VAR_INPUT_fall"]
    # A step yields to the variable of its word, in any case.
    assert read["PROGRAM_"]["step"] == ["INITIAL_STEP_2", "end_if_2", "Var_Input_2", "END_WHILE_2", "bool_2",
                                        "string_2", "F_TRIG_2", "End_Var_2", "TON_", "edges"]
    assert read["CONFIGURATION_"] == {"external": ["END_IF_"], "step": ["END_STEP_"]}
    # The sensor keeps its address under its new name.
    sensor = root.find(".//p:resource/p:globalVars/p:variable[@name='R_TRIG_']", NS)
    assert sensor.get("address") == "%IX0.0"


# ---- one name space per resource and per configuration ---------------------

def test_program_instances_take_no_name_their_resource_sees(schema):
    """Signals named as program instances would be (`cell_inst` in any case
    on the PLC, `PROGRAM_inst` and `A_INST_2` beside the cell's own
    resource) and a program `a_inst` beside `a`: each instance steps aside,
    and within the configuration, within each resource (with what it sees
    of the configuration and the POU and type names) and within each
    program no two identifiers are one in any case."""
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf(IIWA), name="iiwa")
    scene.add_segment("reach", goal=[0.3, 0.2, 0.0, -0.5, 0.0, 0.4, 0.0], robot="iiwa")
    rc = [{"id": "DI0", "kind": "di", "address": "DI[0]"}, {"id": "DO0", "kind": "do", "address": "DO[0]"}]
    scene.add_io_node("rc_iiwa", kind="robot_controller", robots=["iiwa"], channels=rc)
    scene.add_io_node("PLC", programs=["cell", "a_inst"], channels=zv.io.di8(base="%IX0.0") + zv.io.do8(base="%QX0.0"))
    for signal in ("Cell_Inst", "PROGRAM_inst", "A_INST_2", "done_inst"):
        scene.define_signal(signal)
    scene.bind_input("Cell_Inst", "PLC", "DI0")
    scene.sequence("cell").step("go", actions=[seq.motion("reach")], transition=seq.signal("Cell_Inst", True))
    scene.sequence("PROGRAM").step("wait", transition=seq.signal("PROGRAM_inst", True))
    scene.sequence("a").step("s", transition=seq.signal("A_INST_2", True))
    scene.sequence("a_inst").step("s", actions=[seq.set_signal("done_inst", True)], transition=seq.immediately())
    text = scene.plcopen()
    assert text == scene.plcopen()
    root = valid(schema, text)
    instances = {r.get("name"): [(i.get("name"), i.get("typeName")) for i in r.iterfind(".//p:pouInstance", NS)]
                 for r in root.iterfind(".//p:resource", NS)}
    assert instances == {"PLC": [("cell_inst_2", "cell"), ("a_inst_inst", "a_inst")],
                         "plc_2": [("PROGRAM_inst_2", "PROGRAM_"), ("a_inst_3", "a")]}

    def unique(names):
        folded = [n.lower() for n in names]
        assert len(folded) == len(set(folded)), sorted(folded)

    config = root.find(".//p:configuration", NS)
    config_vars = [v.get("name") for v in config.iterfind("p:globalVars/p:variable", NS)]
    assert config_vars  # the robot controller's handshake
    unique([r.get("name") for r in config.iterfind("p:resource", NS)] + config_vars)
    types = [el.get("name") for el in root.iterfind("p:types/p:pous/p:pou", NS)]
    types += [el.get("name") for el in root.iterfind("p:types/p:dataTypes/p:dataType", NS)]
    for resource in config.iterfind("p:resource", NS):
        unique([el.get("name") for el in resource.iterfind("p:globalVars/p:variable", NS)]
               + [el.get("name") for el in resource.iterfind("p:task", NS)]
               + [name for name, _ in instances[resource.get("name")]] + config_vars + types)
    for pou in root.iterfind("p:types/p:pous/p:pou", NS):
        if pou.get("pouType") == "program":
            st_names(pou)  # asserts the program's own names are distinct


# ---- the exported programs replayed against a bake ----------------------------

def replay(pou: ET.Element, level, dt: float, until: float) -> dict:
    """One exported program run as a PLC runs an SFC, scan by scan at
    t = k·dt: each scan reads its inputs (`level(name, t)`, the bake's
    signals), runs the actions of the active steps in the order the chart
    lists them (a P action in the scan its step becomes active, an N action
    in every scan), then fires the transitions of the steps active in that
    scan; the steps they lead to are active from the next scan. R_TRIG and
    F_TRIG are IEC 61131-3's (their memory starts FALSE). Returns each
    step's (entered, left) times."""
    sfc = pou.find("p:body/p:SFC", NS)
    elements = {e.get("localId"): e for e in sfc}

    def sources(e):
        return [c.get("refLocalId") for c in e.iterfind("p:connectionPointIn/p:connection", NS)]

    steps = {i: e.get("name") for i, e in elements.items() if local(e.tag) == "step"}
    named = {n: i for i, n in steps.items()}
    order = {i: k for k, i in enumerate(elements)}
    blocks, transitions = {}, []
    for i, e in elements.items():
        if local(e.tag) == "actionBlock":
            (step,) = sources(e)
            for a in e.iterfind("p:action", NS):
                ref = a.find("p:reference", NS)
                text = f"{ref.get('name')} := TRUE;" if ref is not None else a.find("p:inline/p:ST/x:p", NS).text
                blocks.setdefault(step, []).append((a.get("qualifier"), text))
        elif local(e.tag) == "transition":
            (step,) = sources(e)
            (after,) = [f for f in elements.values() if i in sources(f)]
            target = named[after.get("targetName")] if local(after.tag) == "jumpStep" else after.get("localId")
            transitions.append((step, e.find("p:condition/p:inline/p:ST/x:p", NS).text, target))
    kinds = {v.get("name"): v.find("p:type/p:derived", NS).get("name")
             for v in pou.iterfind("p:interface/p:localVars/p:variable", NS)}
    written, memory, q = {}, {}, {}
    active = {i: 0 for i, e in elements.items() if e.get("initialStep") == "true"}  # step -> scan entered
    spans = {}
    for k in range(round(until / dt) + 1):
        t = k * dt

        def value(name):
            return written[name] if name in written else level(name, t)

        for step, entered in sorted(active.items(), key=lambda a: order[a[0]]):
            for qualifier, text in blocks.get(step, []):
                if qualifier == "P" and entered != k:
                    continue
                for statement in filter(None, (s.strip() for s in re.sub(r"\(\*.*?\*\)", "", text).split(";"))):
                    call = re.fullmatch(r"(\w+)\(CLK := (\w+)\)", statement)
                    if call:
                        clk, kind = value(call[2]), kinds[call[1]]
                        if kind == "R_TRIG":
                            q[call[1]], memory[call[1]] = clk and not memory.get(call[1], False), clk
                        else:
                            assert kind == "F_TRIG"
                            q[call[1]] = not clk and not memory.get(call[1], False)
                            memory[call[1]] = not clk
                        continue
                    target, assigned = statement.split(" := ")
                    written[target] = assigned == "TRUE"

        def holds(condition):
            timer = r"(\w+)\.T >= T#(\d+)(ms|s)"
            expr = re.sub(timer, lambda m: f"({k - active[named[m[1]]]} * {dt} >= {int(m[2]) / (1000 if m[3] == 'ms' else 1)} - 1e-9)",
                          condition)
            expr = re.sub(r"\b(\w+)\.Q\b", lambda m: f"q[{m[1]!r}]", expr)
            expr = re.sub(r"(?<![\w'.])(?!NOT\b|AND\b|OR\b|TRUE\b|FALSE\b|q\b)([A-Za-z_]\w*)\b",
                          lambda m: f"value({m[1]!r})", expr)
            expr = expr.replace("NOT", "not").replace("AND", "and").replace("OR", "or")
            return eval(expr.replace("TRUE", "True").replace("FALSE", "False"), {"q": q, "value": value})

        fired = [(s, after) for s, condition, after in transitions if s in active and holds(condition)]
        for s, after in fired:
            spans.setdefault(steps[s], []).append((active.pop(s) * dt, t))
            active[after] = k + 1
    return spans


def test_the_exported_programs_react_to_the_edges_the_bake_did(schema):
    """Two parts fed onto a belt through a beam. One program waits 2.5 s,
    while part 1 is in the beam, then for the beam's rising edge: the bake
    leaves at part 2's edge, not at once. Another waits from the start for
    the beam's falling edge, then for its rising one. Replayed scan by scan
    against the baked beam, each exported program (its ST read by blark)
    leaves each waiting step in the very scan the bake does, and enters it
    at most one scan later (a PLC enters one step a scan)."""
    scene = zv.Scene()
    for k in (1, 2):
        scene.add_box(f"part{k}", [0.1, 0.1, 0.1], [-1.0, -k, 0.05])
    scene.add_source("feed", ["part1", "part2"], park=[-1.0, -1.0, 0.05], position=[0.0, 0.0, 0.25],
                     pitch=[0, -1, 0], interval=2.0)
    scene.add_conveyor("belt", [1.5, 0.0, 0.2], [3.0, 0.4, 0.2], [0.2, 0.0, 0.0])
    scene.add_beam_sensor("b_in", [0.45, -0.3, 0.25], [0.45, 0.3, 0.25], watch=["part1", "part2"])
    line = scene.sequence("line")
    line.step("run", actions=[seq.start("feed")], transition=seq.elapsed(2.5))
    line.step("wait", transition=seq.rising("b_in"))
    watch = scene.sequence("watch")
    watch.step("gone", transition=seq.falling("b_in"))
    watch.step("again", transition=seq.rising("b_in"))
    dt = 0.01
    baked = scene.simulate_sequences(["line", "watch"], dt=dt)
    beam = baked.signal("b_in")
    rises = [t for t, high in beam.edges if high]
    assert len(rises) == 2 and rises[0] < 2.5 < beam.high_spans()[0][1]  # part 1 in the beam at 2.5 s
    bake = {name.split("/")[1]: (start, end) for name, start, end in baked.step_spans}
    assert bake["wait"][1] == rises[1]

    root = valid(schema, scene.plcopen(cycle=False))
    for pou in root.iterfind("p:types/p:pous/p:pou[@pouType='program']", NS):
        st_names(pou)
        spans = replay(pou, lambda name, t: beam.value_at(t), dt, baked.duration + 0.5)
        for step, [(entered, left)] in spans.items():
            if step in bake:
                assert abs(left - bake[step][1]) < 1e-9, (pou.get("name"), step, left, bake[step])
                assert 0 <= entered - bake[step][0] < dt + 1e-9, (pou.get("name"), step, entered, bake[step])
        assert {s for s in spans} == ({"run", "wait"} if pou.get("name") == "line" else {"gone", "again"})
