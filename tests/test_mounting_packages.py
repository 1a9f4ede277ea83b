"""The mounting report of robots composed from local catalog packages, as
users build them: an ISO 9409-1-50-4-M6 flange and a gripper whose mount
face is drawn for it (clearance holes Ø6.4-6.6 per ISO 273, screws
M6 x 20 with a 1.6 mm washer through an 8 mm grip); an iiwa, a quick
changer and a gripper whose order requires that changer, stacked by hand
and as a purchase kit. The transforms behind the review's numbers are
checked against pinocchio's SE3 and pybullet's multiplyTransforms."""

import copy
import itertools
import json
import math
import shutil
from pathlib import Path

import numpy as np
import pinocchio as pin
import pybullet as pb
import pytest
import yaml

import zorvane as zv
import _catalog_fixture as F

FIXTURES = Path(__file__).parent / "fixtures" / "mounting"
ARM = json.loads((FIXTURES / "iso9409_arm.json").read_text())
TOOL = json.loads((FIXTURES / "iso9409_tool.json").read_text())
FACE = "ISO 9409-1-50-4-M6"
DATASHEET = [{"kind": "manufacturer_datasheet", "url": "https://example.com/qc50.pdf", "ref": None,
              "fetched_at": None}]


def chain(name, links):
    joints = "".join(f'<joint name="{name}_j{i}" type="fixed"><parent link="{a}"/><child link="{b}"/></joint>'
                     for i, (a, b) in enumerate(zip(links, links[1:])))
    return f'<robot name="{name}">' + "".join(f'<link name="{l}"/>' for l in links) + joints + "</robot>"


def package(root, pid, doc, links=None):
    """A local package `root/pid`: a chain of fixed links (or the iiwa when
    `links` is None) and its manifest."""
    d = Path(root) / pid
    if links is None:
        F._copy_urdf(F.DATA / "kuka_iiwa/model.urdf", d, "model.urdf")
    else:
        d.mkdir(parents=True)
        (d / "model.urdf").write_text(chain(pid.split("/")[-2], links))
    (d / "manifest.yaml").write_text(yaml.safe_dump({"id": pid, "name": pid, **doc}, sort_keys=False))
    return d


def report_of(robot):
    report = json.loads(robot._mounting_report_json())
    return report, {i["id"]: i for i in report["items"]}


def checks(item):
    return {c["check"]: c for c in item["evidence"]["checks"]}


# ---- one flange and one gripper --------------------------------------------------------------

def flange_pair_records():
    """The fixtures' arm flange and gripper mount, made a clean pair: tapped
    holes deep enough and ruled, locator positions exact, one body envelope
    on each side."""
    arm, tool = copy.deepcopy(ARM), copy.deepcopy(TOOL)
    flange = arm["mounting"]["interfaces"][1]
    rules = flange["geometry"]["holes"][0]["fastener_rules"]
    holes = []
    for h in flange["geometry"]["holes"]:
        if isinstance(h, list):  # the array form: id, position, kind, tolerance
            h = {"id": h[0], "position_mm": h[1], "kind": h[2], "position_tolerance_mm": h[3]}
        holes.append(dict(h, depth_mm={"min": 12, "max": 14}, thread_start_mm=None, fastener_rules=rules,
                          thread=h.get("thread") or {"diameter_mm": 6.0, "pitch_mm": 1.0}))
    flange["geometry"]["holes"] = holes
    for loc in flange["geometry"]["locators"]:
        loc["position_tolerance_mm"] = 0.0
    flange["clearance"] = {"frame_verified": True, "complete": True,
                           "solids": [{"id": "a", "center_mm": [0, 0, 45], "size_mm": [80, 80, 90]}],
                           "access": [], "evidence": [{"source": 0, "section": "Table 1"}]}
    mount = tool["mounting"]["interfaces"][0]
    for h in mount["geometry"]["holes"]:
        h.pop("fastener_rules", None)
    for loc in mount["geometry"]["locators"]:
        loc["position_tolerance_mm"] = 0.0
    return arm, tool


def flange_pair_packages(root, arm, tool):
    """The arm (base_link → link1 → tool0) and the gripper (g50_mount →
    g50_tcp) as local packages under `root` carrying these records."""
    a = package(root, "acme/arms/a6/r1", {
        "category": "robot.manipulator",
        "frames": {"flange_frame": "tool0", "mount_frame": "base_link", "tcp_default": "tool0"}, **arm},
        ["base_link", "link1", "tool0"])
    t = package(root, "acme/grippers/g50/r1", {
        "category": "tool.gripper", "frames": {"mount_frame": "g50_mount", "tcp_default": "g50_tcp"}, **tool},
        ["g50_mount", "g50_tcp"])
    return a, t


@pytest.fixture
def flange_pair(tmp_path):
    """Builds the arm and gripper as local packages; `body_z` moves the
    flange side's body envelope (45: its face touches the gripper's body)."""
    count = itertools.count()

    def build(body_z=45.0):
        arm, tool = flange_pair_records()
        arm["mounting"]["interfaces"][1]["clearance"]["solids"][0]["center_mm"][2] = body_z
        a, t = flange_pair_packages(tmp_path / str(next(count)), arm, tool)
        return zv.Robot.from_package(a), zv.Robot.from_package(t)
    return build


def fit(arm, tool, **offset):
    report, items = report_of(arm.attach_tool(tool, flange="tool0", prefix="g50/", **offset))
    target = report["assemblies"][0]["target"]
    return report, {k: items[f"mounting:{target}:{k}"] for k in ("geometry", "fasteners", "clearance")}


def test_flange_pair_at_the_right_offset_passes(flange_pair):
    _, items = fit(*flange_pair())
    assert {k: (i["status"], i["message"]) for k, i in items.items()} == {
        k: ("pass", f"{k}: all declared checks satisfy their bounds") for k in items}
    screw = checks(items["fasteners"])["screw:c1"]
    engagement = {c["check"]: c for c in screw["values"]["checks"]}["engagement:0"]
    assert engagement["status"] == "pass"
    assert engagement["values"]["engagement_mm"] == {"max": 10.4, "min": 10.4}


def test_turned_lifted_and_overlapping(flange_pair):
    # A sixteenth turn about z: the faces seat but no hole meets a hole.
    _, items = fit(*flange_pair(), offset_quaternion=[0, 0, math.sin(math.pi / 8), math.cos(math.pi / 8)])
    geometry = checks(items["geometry"])
    assert geometry["mating_plane"]["status"] == "pass"
    assert items["geometry"]["status"] == "fail"
    for k in range(1, 5):
        assert geometry[f"hole:m6_{k}"]["status"] == geometry[f"hole:c{k}"]["status"] == "fail"
        assert geometry[f"hole:m6_{k}"]["message"] == \
            f"hole `m6_{k}` has no established complementary feature within the declared bounds"
        assert geometry[f"hole:c{k}"]["message"] == f"hole `c{k}` lacks a unique established counterpart"
    # Lifted 0.1 mm off the flange: the planes do not seat, the screws are not judged.
    _, items = fit(*flange_pair(), offset_position=[0, 0, 0.0001])
    assert [c["check"] for c in items["geometry"]["evidence"]["checks"]] == ["mating_plane"]
    assert items["geometry"]["status"] == "fail"
    assert items["fasteners"]["message"] == "fasteners: Fasteners cannot be evaluated across unseated mating planes"
    # Body envelopes touching pass; overlapping by 1 mm fails.
    for body_z, status, message in [
            (45.0, "pass", "clearance: all declared checks satisfy their bounds"),
            (44.0, "fail", "clearance: body envelopes `a` and `body` overlap")]:
        _, items = fit(*flange_pair(body_z))
        assert (items["clearance"]["status"], items["clearance"]["message"]) == (status, message), body_z


def test_hole_distances_follow_pinocchio_and_pybullet_transforms(flange_pair):
    """Each hole pair's distance is the one between the flange hole and the
    gripper hole carried by the offset, as pinocchio's SE3 and pybullet's
    multiplyTransforms carry it (millimetres)."""
    arm, tool = flange_pair()
    q = [0, 0, math.sin(0.3), math.cos(0.3)]
    t = [0.0004, -0.0002, 0.0]
    report, items = fit(arm, tool, offset_position=t, offset_quaternion=q)
    assert report["assemblies"][0]["offset"] == {"position": t, "quaternion": q}
    X = pin.SE3(pin.Quaternion(q[3], *q[:3]).matrix(), np.array(t) * 1000)
    flange_holes = {h["id"]: h["position_mm"]
                    for h in flange_pair_records()[0]["mounting"]["interfaces"][1]["geometry"]["holes"]}
    mount_holes = {h["id"]: h["position_mm"] for h in TOOL["mounting"]["interfaces"][0]["geometry"]["holes"]}
    seen = set()
    holes = [c for c in items["geometry"]["evidence"]["checks"] if c["check"].startswith("hole:")]
    for check in holes:
        for candidate in (check.get("values") or {}).get("candidates") or []:
            v = candidate["values"]
            f, m = flange_holes[v["flange_hole"]], mount_holes[v["mount_hole"]]
            p_pin = X.act(np.array([m[0], m[1], 0.0]))
            p_pb, _ = pb.multiplyTransforms(list(X.translation), q, [m[0], m[1], 0.0], [0, 0, 0, 1])
            # pybullet answers in single precision.
            assert np.allclose(p_pin, p_pb, rtol=0, atol=1e-6 * 100)
            assert v["distance_mm"] == pytest.approx(math.dist([f[0], f[1], 0], p_pin), abs=1e-12 * 100)
            seen.add((v["flange_hole"], v["mount_hole"]))
    assert len(seen) >= 4


# ---- required parts and kits --------------------------------------------------------------------

IIWA = "kuka/iiwa/lbr-iiwa-14/r1"
CHANGER = "acme/changers/qc50/r1"
GRIPPER = "acme/grippers/g50/r1"
KIT = "acme/kits/qc50-g50/r1"
KIT_OFFSET = {"xyz": [0.001, -0.002, 0.004], "rpy": [0.1, -0.2, 0.3]}


def face(frame, role, evidence=True):
    return {"frame": frame, "role": role, "interface_id": FACE, "note": None, "requirements_complete": True,
            "evidence": [{"source": 0, "section": "2.1"}] if evidence else []}


def stack_catalog(root, support_host=IIWA):
    """The iiwa, the changer, the gripper that requires it, and the kit of
    changer and gripper the maker documents on the iiwa."""
    root = Path(root)
    package(root, IIWA, F.iiwa_manifest(IIWA, 820.0))
    package(root, CHANGER, {
        "category": "tool.changer", "sources": DATASHEET,
        "frames": {"mount_frame": "qc_mount", "flange_frame": "qc_flange", "tcp_default": "qc_flange"},
        "mounting": {"interfaces": [face("qc_mount", "mount"), face("qc_flange", "flange")], "requirements": []},
    }, ["qc_mount", "qc_flange"])
    package(root, GRIPPER, {
        "category": "tool.gripper", "sources": DATASHEET,
        "frames": {"mount_frame": "g50_mount", "tcp_default": "g50_tcp"},
        "order": {"part_number": "G50", "unit": "each", "includes": [], "note": None, "requires": [
            {"category": "tool_changer", "catalog": CHANGER, "part_number": "QC50", "qty": 1, "note": None}]},
        "mounting": {"interfaces": [face("g50_mount", "mount")], "requirements": [
            {"id": "changer", "frame": "g50_mount", "order_requires": 0, "note": "mount through QC50",
             "evidence": [{"source": 0, "section": "3.4"}], "interface_pair": None, "catalog_alternatives": []}]},
    }, ["g50_mount", "g50_tcp"])
    package(root, KIT, {
        "category": "tool.kit", "kind": "kit", "sources": DATASHEET,
        "order": {"part_number": "QC50-G50", "unit": "kit", "note": None, "includes": [
            {"name": "changer", "catalog": CHANGER, "part_number": None, "qty": 1, "note": None},
            {"name": "gripper", "catalog": GRIPPER, "part_number": None, "qty": 1, "note": None}]},
        "frames": {"mount_frame": "qc_mount", "flange_frame": "gripper/g50_mount", "tcp_default": "gripper/g50_tcp"},
        "kit": {"base": CHANGER, "attachments": [
            {"package": GRIPPER, "alias": "gripper", "parent_frame": "qc_flange", "mount_frame": "g50_mount",
             "offset": KIT_OFFSET}],
            "manufacturer_support": [{"host": support_host, "scope": "mechanical_mounting",
                                      "evidence": [{"source": 0, "section": "5"}], "note": "QC50 on the LBR flange"}],
            "representation": {"status": "unknown", "evidence": [], "note": "assembled from the two packages"}},
    }, [])
    (root / KIT / "model.urdf").unlink()
    return {pid: root / pid for pid in (IIWA, CHANGER, GRIPPER, KIT)}


@pytest.fixture
def stack(tmp_path):
    paths = stack_catalog(tmp_path / "catalog")
    return {pid: zv.Robot.from_package(path) for pid, path in paths.items()}


def required(report, items):
    """The gripper's required-changer item, wherever the gripper sits."""
    return next(i for i in items.values() if i["id"].endswith(":required:changer"))


def test_required_changer_on_the_path(stack, tmp_path):
    iiwa, changer, gripper = stack[IIWA], stack[CHANGER], stack[GRIPPER]
    # Through the changer: on the path.
    report, items = report_of(iiwa.attach_tool(changer).attach_tool(gripper))
    item = required(report, items)
    assert (item["status"], item["message"], item["next_action"]) == ("pass", "QC50 is on the attachment path", "")
    assert item["evidence"]["found"] == [report["assemblies"][0]["target"]]
    assert item["evidence"]["path_complete"] is True
    # Straight onto the flange of a catalog arm: the path is known whole, so it fails.
    report, items = report_of(iiwa.attach_tool(gripper))
    item = required(report, items)
    assert (item["status"], item["message"]) == (
        "fail", "QC50 is required between this tool and the robot flange but is not on the attachment path — "
                "mount through QC50")
    assert item["next_action"] == ("Attach the required product — or the kit that includes it — between the robot "
                                   "flange and this tool")
    assert report["ready"] is False
    # On an arm whose links the review cannot read (a USD stage), the path is not known whole.
    usd_arm = zv.Robot.from_usd(str(Path(__file__).parent / "fixtures/usd_robots/franka_panda/panda.usda"))
    report, items = report_of(usd_arm.attach_tool(gripper, flange=usd_arm.link_names[-1]))
    item = required(report, items)
    assert (item["status"], item["evidence"]["path_complete"], report["assemblies"][0]["base"]) == (
        "unknown", False, None)
    assert item["message"] == "QC50: presence on the attachment path could not be established — mount through QC50"


def source_of(robot):
    return json.loads(zv.Scene(robot)._project_json())["robots"][0]["source"]


def test_kit_as_published_and_reassembled(stack):
    iiwa, kit = stack[IIWA], stack[KIT]
    report, items = report_of(iiwa.attach_tool(kit))
    record, = report["kits"]
    target = record["target"]
    assert (record["catalog"], record["composition"], record["host"]) == (KIT, {"status": "pass"}, IIWA)
    assert items[f"mounting:{target}:kit_composition"]["message"] == \
        "Loaded components and transforms match the purchase kit"
    assert (items[f"mounting:{target}:kit_host"]["status"], items[f"mounting:{target}:kit_host"]["message"]) == (
        "pass", f"The manufacturer documents installation of this kit on {IIWA}")
    # The changer the gripper requires is inside the kit, upstream of the gripper.
    assert required(report, items)["status"] == "pass"
    # The gripper sits on the changer at the declared offset: the rotation
    # its roll, pitch and yaw make as pinocchio and pybullet make it.
    inner = next(a for a in report["assemblies"] if a["mount"] == "g50_mount")["offset"]
    assert inner["position"] == KIT_OFFSET["xyz"]
    q_pin = pin.Quaternion(pin.rpy.rpyToMatrix(*KIT_OFFSET["rpy"])).coeffs()  # x, y, z, w
    sign = 1 if np.dot(q_pin, inner["quaternion"]) > 0 else -1
    assert np.abs(sign * np.array(inner["quaternion"]) - q_pin).max() < 1e-12
    # pybullet answers in single precision.
    assert np.abs(sign * np.array(inner["quaternion"]) - pb.getQuaternionFromEuler(KIT_OFFSET["rpy"])).max() < 1e-6
    # The same parts with the gripper 2e-8 m off the declared offset.
    own = source_of(iiwa.attach_tool(kit))
    moved = copy.deepcopy(own)
    moved["tool"]["inner"]["offset"]["position"][2] += 2e-8
    report, items = report_of(zv.Robot._from_source_json(json.dumps(moved)))
    assert report["kits"][0]["composition"] == {"status": "fail"}
    assert (items[f"mounting:{target}:kit_composition"]["status"],
            items[f"mounting:{target}:kit_composition"]["message"]) == (
        "fail", "Loaded assembly differs from the declared kit")
    assert items[f"mounting:{target}:kit_host"]["message"] == (
        f"The manufacturer documents this kit on {IIWA}, but the assembly or its mounting frames differ from the "
        "documented configuration")
    # Within the tolerance it still passes.
    moved["tool"]["inner"]["offset"]["position"][2] = own["tool"]["inner"]["offset"]["position"][2] + 5e-9
    report, _ = report_of(zv.Robot._from_source_json(json.dumps(moved)))
    assert report["kits"][0]["composition"] == {"status": "pass"}
