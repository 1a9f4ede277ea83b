"""The mounting report of a robot and its tool stack as Python sees it: the
compact text, its key order read back with object_pairs_hook, and the items
of composed robots."""

import json
from pathlib import Path

import zorvane as zv

IIWA = Path(__file__).parent / "fixtures" / "model" / "kuka_iiwa" / "model.urdf"
TOOL = ('<robot name="t"><link name="a"/><link name="b"/>'
        '<joint name="j" type="fixed"><parent link="a"/><child link="b"/></joint></robot>')
FIT_ITEMS = ["requirements_complete", "interface", "declared_pose", "geometry", "fasteners", "clearance"]


def ordered(text):
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


def test_plain_robot_report_is_ready_and_empty():
    assert zv.Robot.from_urdf(str(IIWA))._mounting_report_json() == \
        '{"ready":true,"assemblies":[],"items":[],"kits":[]}'


def test_tool_stack_without_declarations_is_unknown_in_order():
    iiwa = zv.Robot.from_urdf(str(IIWA))
    tool = zv.Robot.from_urdf_string(TOOL)
    stacked = iiwa.attach_tool(tool, flange="lbr_iiwa_link_7", prefix="g_").attach_tool(tool, flange="g_b", prefix="h_")
    text = stacked._mounting_report_json()
    assert ": " not in text.split('"items"')[0]  # compact
    pairs = ordered(text)
    assert [k for k, _ in pairs] == ["ready", "assemblies", "items", "kits"]
    report = json.loads(text)
    assert report["ready"] is False and report["kits"] == []
    assert [(a["target"], a["base"], a["flange"], a["upstream_parts"]) for a in report["assemblies"]] == [
        ("lbr_iiwa/tool", "lbr_iiwa", "lbr_iiwa_link_7", ["lbr_iiwa"]),
        ("lbr_iiwa/tool2", "lbr_iiwa/tool", "b", ["lbr_iiwa/tool", "lbr_iiwa"]),
    ]
    assert [i["id"] for i in report["items"]] == [
        f"mounting:{t}:{k}" for t in ("lbr_iiwa/tool", "lbr_iiwa/tool2") for k in FIT_ITEMS]
    items = dict(pairs)["items"]
    assert [k for k, _ in items[0]] == ["id", "group", "target", "status", "message", "basis", "next_action",
                                        "evidence", "required"]
    evidence = dict(items[0])["evidence"]
    assert [k for k, _ in evidence] == ["assembly", "checks", "scope"]
    assert {i["status"] for i in report["items"]} == {"unknown"}
    assert report["items"][3]["message"] == \
        "geometry: Both actual mating faces and a finite assembly pose are required"
