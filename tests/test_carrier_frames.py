"""Carrier frames as users meet them: an iiwa from a local catalog package
mounted with mount_robot(carrier=) on pybullet's Husky packaged as a
catalog mobile base whose flange is its user rail, placed where pinocchio
and pybullet put that rail, reviewed in the cell's mounting report, moved,
refused, restored from JSON, saved, reloaded in a fresh process without the
catalog and replayed by the generated script."""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys

import jsonschema
import numpy as np
import pinocchio
import pybullet
import pytest

import _catalog_fixture as F
import zorvane as zv

SOURCE = {"kind": "manufacturer_cad", "url": "https://example.org/drawings", "ref": None, "fetched_at": None}
RAIL = (0.272, 0.0, 0.38993)
INVALID = "invalid carrier mounting reference: expected a pinned identity, frame and finite unit pose"
RIGID = "carrier frame review is for rigid vehicle mounts, not gait, spin or wheels"
# A quarter turn about z written to seven digits: unit only to within 1e-7.
QUARTER = (0.0, 0.0, 0.7071068, 0.7071068)


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    root = tmp_path_factory.mktemp("packages")
    husky = F.husky_package(root, frames={"mount_frame": "base_link", "flange_frame": "user_rail_link"},
                            sources=[SOURCE])
    arms = {}
    for name, poses in (("iiwa", None), ("iiwa-turned", [[0, 0, 0, 0, 0, 0, 1], [0, 0, 0, *QUARTER]])):
        d = root / f"kuka/iiwa/{name}/r1"
        F._copy_urdf(F.DATA / "kuka_iiwa/model.urdf", d, "model.urdf")
        manifest = {"id": f"kuka/iiwa/{name}/r1", "name": "LBR iiwa", "category": "robot.manipulator",
                    "frames": {"tcp_default": "lbr_iiwa_link_7", "flange_frame": "lbr_iiwa_link_7"}}
        if poses:
            manifest["sources"] = [SOURCE]
            manifest["mounting"] = {"interfaces": [{
                "frame": "lbr_iiwa_link_0", "role": "mount", "interface_id": "base",
                "allowed_poses": [{"position": p[:3], "quaternion": p[3:]} for p in poses],
                "evidence": [{"source": 0, "section": "sheet 3"}]}]}
        F._manifest(d, manifest)
        arms[name] = d
    return husky, arms


def unmounted(packages, arm="iiwa"):
    scene = zv.Scene(zv.Robot.from_package(packages[1][arm]))
    scene.add_vehicle("agv", [], [[0, 0], [1, 0]], {"home": 0, "far": 1}, drive="holonomic")
    return scene


def cell(packages, arm="iiwa", **mount):
    scene = unmounted(packages, arm)
    scene.mount_robot("agv", carrier=zv.Robot.from_package(packages[0]), **mount)
    return scene


def mount_of(scene):
    return json.loads(scene._project_json())["robots"][0].get("mount")


def items(scene):
    return {i["id"]: i for i in json.loads(scene._mounting_report_json())["items"]}


def test_the_arm_sits_on_the_husky_rail_as_pinocchio_and_pybullet_place_it(packages):
    husky, _ = packages
    scene = cell(packages)
    mount = mount_of(scene)
    assert mount["offset"] == {"position": [0.272, 0.0, 0.38993], "quaternion": [0.0, 0.0, 0.0, 1.0]}
    reference = mount["reference"]
    assert list(reference) == ["carrier", "sources", "path_complete", "flange", "declared_flange", "flange_pose",
                               "mount"]
    assert (reference["flange"], reference["declared_flange"], reference["mount"]) == \
        ("user_rail_link", "user_rail_link", "lbr_iiwa_link_0")
    assert reference["carrier"]["id"] == "clearpath/husky/husky/r1" and reference["path_complete"] is True

    # The rail on the root link, by two other readers of the same file.
    model = pinocchio.buildModelFromUrdf(str(husky / "husky.urdf"))
    data = model.createData()
    pinocchio.framesForwardKinematics(model, data, pinocchio.neutral(model))
    rail = data.oMf[model.getFrameId("user_rail_link")]
    assert np.allclose(rail.translation, RAIL, atol=1e-12) and np.allclose(rail.rotation, np.eye(3), atol=1e-12)
    client = pybullet.connect(pybullet.DIRECT)
    try:
        body = pybullet.loadURDF(str(husky / "husky.urdf"), physicsClientId=client)
        names = [pybullet.getJointInfo(body, j, physicsClientId=client)[12].decode()
                 for j in range(pybullet.getNumJoints(body, physicsClientId=client))]
        state = pybullet.getLinkState(body, names.index("user_rail_link"), computeForwardKinematics=True,
                                      physicsClientId=client)
    finally:
        pybullet.disconnect(client)
    assert np.allclose(state[4], RAIL, atol=1e-6) and np.allclose(state[5], (0, 0, 0, 1), atol=1e-9)

    item = items(scene)["mounting:lbr_iiwa:mount_pose"]
    assert (item["status"], item["message"], item["next_action"]) == \
        ("pass", "The arm mount matches the catalog mounting frames and reference pose", "")
    values = item["evidence"]
    assert list(values) == sorted(values) and len(values) == 10
    assert values["arm_mount_basis"] == "model_root" and values["device"] == "agv"
    assert values["pose_evidence"] == {"basis": "Coincident catalog frames; no allowed_poses declaration"}
    assert values["comparison"]["translation_error_m"] < 1e-12

    # The same mount 2 mm further along x.
    moved = cell(packages, offset_position=(0.274, 0.0, 0.38993))
    item = items(moved)["mounting:lbr_iiwa:mount_pose"]
    assert (item["status"], item["message"]) == \
        ("fail", "The arm mount differs from the catalog reference pose by 2.000 mm and 0.000 degrees")
    assert item["evidence"]["comparison"]["translation_error_m"] == pytest.approx(0.002, abs=1e-12)
    assert item["next_action"] == "Use the declared carrier/arm frames; review any offset or adapter as a separate assembly"


def test_a_permitted_pose_written_to_seven_digits_passes_when_the_arm_is_placed_at_it(packages):
    aligned = cell(packages, arm="iiwa-turned")
    assert items(aligned)["mounting:lbr_iiwa:mount_pose"]["status"] == "pass"
    turned = cell(packages, arm="iiwa-turned", offset_position=RAIL, offset_quaternion=QUARTER)
    item = items(turned)["mounting:lbr_iiwa:mount_pose"]
    assert (item["status"], item["message"]) == \
        ("pass", "The arm mount matches the catalog mounting frames and reference pose")
    assert item["evidence"]["arm_mount_basis"] == "model_root"
    assert item["evidence"]["allowed_poses"][1] == {"position": [0.0, 0.0, 0.0], "quaternion": list(QUARTER)}


def test_carrier_refusals_leave_the_robot_unmounted(packages):
    scene = unmounted(packages)
    carrier = zv.Robot.from_package(packages[0])
    bare = zv.Robot.from_urdf(str(packages[0] / "husky.urdf"))  # declares no flange
    cases = [
        ({"flange": "front_left_wheel_link"}, "mounting frame `front_left_wheel_link` must be fixed to the model root"),
        ({"mount": "lbr_iiwa_link_3"}, "mounting frame `lbr_iiwa_link_3` must be fixed to the model root"),
        ({"flange": "roof"}, "unknown link `roof`"),
        ({"carrier": bare}, "carrier declares no flange frame; supply flange= to record an unverified frame"),
        ({"wheels": {}}, RIGID),
        ({"spin": {"lbr_iiwa_joint_7": 1.0}}, RIGID),
    ]
    for kwargs, message in cases:
        with pytest.raises(ValueError) as err:
            scene.mount_robot("agv", **{"carrier": carrier, **kwargs})
        assert str(err.value) == message
        assert mount_of(scene) is None


def test_running_gear_gets_no_carrier_review(packages):
    scene = unmounted(packages)
    scene.mount_robot("agv", wheels={})
    report = json.loads(scene._mounting_report_json())
    assert report == {"ready": True, "assemblies": [], "items": [], "kits": []}
    # A rigid mount without a carrier: the offset alone, reviewed as unknown.
    scene.mount_robot("agv")
    item = items(scene)["mounting:lbr_iiwa:mount_pose"]
    assert (item["status"], item["message"]) == \
        ("unknown", "Vehicle `agv` mount has only an offset; no carrier frame was recorded")


def test_restoring_a_reference_checks_it_and_refusals_change_nothing(packages):
    scene = cell(packages)
    reference = mount_of(scene)["reference"]
    report = scene._mounting_report_json()
    # Restored on a mount made without the carrier, the frame reviews alike.
    plain = unmounted(packages)
    plain.mount_robot("agv", offset_position=RAIL)
    plain._set_mount_reference_json(json.dumps(reference))
    assert plain._mounting_report_json() == report

    off = json.loads(json.dumps(reference))
    off["flange_pose"]["quaternion"] = [0.0, 0.0, 0.0, (1 + 2e-6) ** 0.5]
    near = json.loads(json.dumps(reference))
    near["flange_pose"]["quaternion"] = [0.0, 0.0, 0.0, (1 + 5e-7) ** 0.5]
    junk = json.dumps(reference)[:-1] + ',"junk":1}'
    walker = zv.Scene(zv.Robot.from_urdf(str(F.DATA / "a1/a1.urdf")))
    walker.add_vehicle("agv", [], [[0, 0], [1, 0]], {"home": 0, "far": 1}, drive="holonomic")
    legs = ("FR", "FL", "RR", "RL")
    walker.mount_robot("agv", gait={"legs": [(leg, f"{leg}_toe", "point") for leg in legs], "foot_radius": 0.02,
                                    "stance": [(f"{leg}_{j}", v) for leg in legs
                                               for j, v in (("hip_joint", 0.0), ("upper_joint", 0.8),
                                                            ("lower_joint", -1.6))]})
    cases = [
        (scene, json.dumps(off), INVALID),
        (scene, junk, "vehicle mount reference: unknown field `junk`, expected one of `carrier`, `sources`, "
                      f"`mounting`, `order`, `path_complete`, `flange`, `declared_flange`, `flange_pose`, `mount` "
                      f"at line 1 column {len(junk) - 3}"),
        (scene, "{}", "vehicle mount reference: missing field `sources` at line 1 column 2"),
        (walker, json.dumps(reference), RIGID),
        (unmounted(packages), json.dumps(reference), "mount reference needs a vehicle-mounted robot"),
    ]
    for target, text, message in cases:
        before = target._project_json()
        with pytest.raises(ValueError) as err:
            target._set_mount_reference_json(text)
        assert str(err.value) == message
        assert target._project_json() == before
    scene._set_mount_reference_json(json.dumps(near))
    assert mount_of(scene)["reference"]["flange_pose"]["quaternion"][3] == (1 + 5e-7) ** 0.5


def test_saved_cell_reviews_the_same_in_a_fresh_process_and_from_its_script(packages, tmp_path):
    scene = cell(packages, arm="iiwa-turned", offset_position=RAIL, offset_quaternion=QUARTER)
    report = scene._mounting_report_json()
    saved = scene._project_json()
    jsonschema.Draft202012Validator(json.loads(zv.project_schema())).validate(json.loads(saved))
    path = tmp_path / "cell.zorvane"
    scene.save_project(path)
    script = tmp_path / "cell.py"
    text = scene.generate_python(embed_catalog=True)
    assert "scene._set_mount_reference_json(" in text and "from_package" not in text
    script.write_text(text)

    # No catalog at hand: the carrier's package is gone and the hub client
    # cannot be imported.
    husky = packages[0]
    hidden = husky.with_name("hidden")
    husky.rename(hidden)
    try:
        code = ("import json, runpy, sys; sys.modules['huggingface_hub'] = None\n"
                "import zorvane as zv\n"
                "loaded = zv.Scene.load_project(sys.argv[1])\n"
                "print(json.dumps(json.loads(loaded._project_json())['robots'][0]['mount']['reference']))\n"
                "print(loaded._mounting_report_json())\n"
                "print(runpy.run_path(sys.argv[2])['scene']._mounting_report_json())\n")
        out = subprocess.run([sys.executable, "-c", code, str(path), str(script)], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    finally:
        hidden.rename(husky)
    assert json.loads(out[0]) == json.loads(saved)["robots"][0]["mount"]["reference"]
    assert out[1] == report
    assert out[2] == report
