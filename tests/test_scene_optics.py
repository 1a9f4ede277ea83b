"""Cameras, lidars and part pinnings added from Python on a real robot
(pybullet's KUKA iiwa) beside a vehicle and presence sensors: defaults, the
look_at and yaw orientations worked by hand, every refusal from a table with
its exact text, replacement in place, removal guarded by the sensors that
use a camera or lidar, the segmentation ids, and part pinnings with their
kind resolution, catalog forms and attributes."""

from __future__ import annotations

import json
import math
import pathlib

import numpy as np
import pytest
from _build_tools import import_data

import zorvane as zv

pybullet_data = import_data("pybullet_data")
PB = pathlib.Path(pybullet_data.getDataPath())


@pytest.fixture
def cell():
    scene = zv.Scene(zv.Robot.from_urdf(PB / "kuka_iiwa" / "model.urdf"))
    scene.add_box("cart", [0.4, 0.3, 0.2], position=[2, 0, 0.1])
    scene.add_vehicle("agv", ["cart"], [[2, 0], [2, 2]], {"a": 0, "b": 1})
    return scene


def _camera(scene, name):
    return next(c for c in json.loads(scene._project_json())["cameras"] if c["name"] == name)


def _lidar(scene, name):
    return next(c for c in json.loads(scene._project_json())["lidars"] if c["name"] == name)


def _rotation(q):
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def test_camera_defaults_and_look_at_basis(cell):
    cell.add_camera("plain")
    cam = _camera(cell, "plain")
    assert cam["mount"] == {"kind": "world"}
    assert (cam["fov_deg"], cam["resolution"], cam["near"], cam["far"]) == (60.0, [1280, 720], 0.05, 30.0)
    assert cam["pose"]["position"] == [0.0, 0.0, 0.0]
    assert cam["pose"]["quaternion"] == [0.0, 0.0, 0.0, 1.0]

    # Looking along +x: the optical axis (-z) is +x and image-up (+y) is world +z.
    cell.add_camera("ahead", look_at=[1, 0, 0])
    r = _rotation(_camera(cell, "ahead")["pose"]["quaternion"])
    assert np.allclose(-r[:, 2], [1, 0, 0], atol=1e-12)
    assert np.allclose(r[:, 1], [0, 0, 1], atol=1e-12)
    # Straight down: the up hint becomes world +y, so +x of the image is world -x... or +x,
    # whichever the cross product gives: x = y_hint x z.
    cell.add_camera("down", position=[0, 0, 5], look_at=[0, 0, 0])
    r = _rotation(_camera(cell, "down")["pose"]["quaternion"])
    assert np.allclose(r[:, 2], [0, 0, 1], atol=1e-12)
    assert np.allclose(r[:, 0], np.cross([0, 1, 0], [0, 0, 1]), atol=1e-12)
    assert np.allclose(r[:, 1], [0, 1, 0], atol=1e-12)
    # An arbitrary aim still points -z at the target.
    cell.add_camera("oblique", position=[1, 2, 3], look_at=[-2, 0.5, 0.25])
    r = _rotation(_camera(cell, "oblique")["pose"]["quaternion"])
    d = np.array([-3, -1.5, -2.75])
    assert np.allclose(-r[:, 2], d / np.linalg.norm(d), atol=1e-12)
    assert abs(np.linalg.det(r) - 1) < 1e-12

    assert cell.camera_names == ["plain", "ahead", "down", "oblique"]
    assert cell.camera_fov("plain") == 60.0


def test_camera_replace_pose_and_mounts(cell):
    cell.add_camera("wrist", position=[0, 0, 0.05], robot="lbr_iiwa", link="lbr_iiwa_link_7", fov=90)
    cell.add_camera("rider", mount="agv", quaternion=[0, 0, 2, 0])
    assert _camera(cell, "wrist")["mount"] == {"kind": "link", "robot": "lbr_iiwa", "link": "lbr_iiwa_link_7"}
    assert _camera(cell, "rider")["mount"] == {"kind": "vehicle", "device": "agv"}
    assert _camera(cell, "rider")["pose"]["quaternion"] == [0.0, 0.0, 1.0, 0.0]
    # A second add under the same name replaces wholly, in place.
    cell.add_camera("wrist", near=0.1)
    assert cell.camera_names == ["wrist", "rider"]
    assert _camera(cell, "wrist")["fov_deg"] == 60.0 and _camera(cell, "wrist")["mount"] == {"kind": "world"}
    # set_camera_pose keeps the orientation unless a quaternion is given.
    cell.set_camera_pose("rider", [0.1, 0.2, 0.3])
    pose = _camera(cell, "rider")["pose"]
    assert pose == {"position": [0.1, 0.2, 0.3], "quaternion": [0.0, 0.0, 1.0, 0.0]}
    cell.set_camera_pose("rider", [0, 0, 0], [0, 0, 0, 2])
    assert _camera(cell, "rider")["pose"]["quaternion"] == [0.0, 0.0, 0.0, 1.0]
    assert _camera(cell, "rider")["mount"] == {"kind": "vehicle", "device": "agv"}


CAMERA_REFUSALS = [
    ({"robot": "lbr_iiwa"}, ValueError, "a robot-mounted camera needs link= (the link it is bolted to)"),
    ({"link": "lbr_iiwa_link_7"}, ValueError, "pass either mount= (a vehicle) or robot=/link=, not both"),
    ({"mount": "agv", "robot": "lbr_iiwa", "link": "x"}, ValueError,
     "pass either mount= (a vehicle) or robot=/link=, not both"),
    ({"look_at": [1, 0, 0], "quaternion": [0, 0, 0, 1]}, ValueError, "pass either quaternion= or look_at=, not both"),
    ({"look_at": [1, 0, 0], "robot": "lbr_iiwa", "link": "lbr_iiwa_link_7"}, ValueError,
     "look_at= aims a world fixture; a mounted camera moves, so give its quaternion in the mount frame instead"),
    ({"position": [1, 2, 3], "look_at": [1, 2, 3]}, ValueError, "look_at target coincides with the camera position"),
    ({"mount": "ghost"}, ValueError, "unknown device `ghost`"),
    ({"robot": "ghost", "link": "x"}, ValueError, "unknown robot `ghost`"),
    ({"robot": "lbr_iiwa", "link": "x"}, ValueError, "unknown link `x`"),
    ({"fov": 180}, ValueError, "camera `c`: fov must be in (0, 180) degrees, got 180"),
    ({"fov": 0}, ValueError, "camera `c`: fov must be in (0, 180) degrees, got 0"),
    ({"resolution": (0, 720)}, ValueError, "camera `c`: resolution must be positive, got 0x720"),
    ({"near": 2, "far": 1.5}, ValueError, "camera `c`: need 0 < near < far, got 2 / 1.5"),
    ({"resolution": (1, 2, 3)}, ValueError, "expected a sequence of length 2 (got 3)"),
    ({"resolution": (-1, 2)}, OverflowError, None),
    ({"position": None}, TypeError, None),
]


@pytest.mark.parametrize(("kwargs", "exc", "message"), CAMERA_REFUSALS)
def test_camera_refusals(cell, kwargs, exc, message):
    with pytest.raises(exc) as err:
        cell.add_camera("c", **kwargs)
    if message is not None:
        assert str(err.value) == message
    assert cell.camera_names == []


def test_camera_edges_accepted_and_unknown_names(cell):
    cell.add_camera("c", fov=179.9)
    for call in (lambda: cell.set_camera_pose("x", [0, 0, 0]), lambda: cell.camera_fov("x"),
                 lambda: cell.remove_camera("x")):
        with pytest.raises(ValueError, match=r"^unknown camera `x`$"):
            call()
    # Numbers that are not finite never reach the optics checks.
    with pytest.raises(ValueError, match=r"^camera `c`: fov_deg must be finite, got inf$"):
        cell.add_camera("c", fov=math.inf)
    with pytest.raises(ValueError, match=r"must be finite, got NaN$"):
        cell.add_camera("c", position=[0, math.nan, 0])
    assert cell.camera_fov("c") == 179.9


def test_a_watched_camera_and_a_swept_lidar_stay_until_their_sensor_goes(cell):
    cell.add_camera("eye")
    cell.add_lidar("scan")
    cell.add_vision_sensor("seen", "eye")
    cell.add_field_sensor("field", "scan")
    with pytest.raises(ValueError, match=r"^camera `eye` is watched by vision sensor `seen`; remove the sensor first$"):
        cell.remove_camera("eye")
    with pytest.raises(ValueError, match=r"^lidar `scan` is swept by field sensor `field`; remove the sensor first$"):
        cell.remove_lidar("scan")
    assert (cell.camera_names, cell.lidar_names) == (["eye"], ["scan"])
    cell.remove_sensor("seen")
    cell.remove_sensor("field")
    cell.remove_camera("eye")
    cell.remove_lidar("scan")
    assert (cell.camera_names, cell.lidar_names) == ([], [])
    with pytest.raises(ValueError, match=r"^unknown lidar `scan`$"):
        cell.remove_lidar("scan")


def _hidden_cell(blockers, hidden=True):
    """A 1 x 0.6 m slab under a camera 2 m up and a wall 2 m before a lidar,
    with `blockers` (name: size, centre) between; the vision sensor watches
    the slab and the field sensor the wall."""
    scene = zv.Scene()
    scene.add_box("slab", [1.0, 0.6, 0.02], [0, 0, 0.01])
    scene.add_box("wall", [0.05, 2.0, 0.5], [2.0, 0, 0.25])
    for name, (size, centre) in blockers.items():
        scene.add_box(name, size, centre)
    scene.add_camera("eye", position=(0, 0, 2), look_at=(0, 0, 0))
    scene.add_vision_sensor("seen", "eye", watch=["slab"], occlusion=hidden)
    scene.add_lidar("scan", position=[0, 0, 0.3])
    scene.add_field_sensor("field", "scan", watch=["wall"], shadowing=hidden)
    scene.sequence("c").step("wait", transition=zv.seq.elapsed(0.1))
    timeline = scene.simulate_sequence("c")
    return timeline.signal("seen").value_at(0.05), timeline.signal("field").value_at(0.05)


# A 10 cm plate halfway up over the slab's centre, and a 4 cm post halfway
# to the wall on the lidar's line to the wall's centre.
OVER_ORIGINS = {"plate": ([0.1, 0.1, 0.01], [0, 0, 1.0]), "post": ([0.04, 0.04, 0.6], [1.0, 0, 0.3])}
# Four plates covering the slab's whole view but a 2 cm square round its
# centre's line; a post 10 cm beside the wall's.
BESIDE_ORIGINS = {
    "left": ([0.29, 0.4, 0.01], [-0.155, 0, 1.0]), "right": ([0.29, 0.4, 0.01], [0.155, 0, 1.0]),
    "front": ([0.02, 0.19, 0.01], [0, 0.105, 1.0]), "back": ([0.02, 0.19, 0.01], [0, -0.105, 1.0]),
    "post": ([0.04, 0.04, 0.6], [1.0, 0.1, 0.3]),
}


@pytest.mark.parametrize(("blockers", "hidden", "seen"), [
    ({}, True, (True, True)),
    (OVER_ORIGINS, True, (False, False)),
    (OVER_ORIGINS, False, (True, True)),
    (BESIDE_ORIGINS, True, (True, True)),
])
def test_a_watched_body_is_hidden_when_the_line_to_its_origin_is_blocked(blockers, hidden, seen):
    # As the sensors' docstrings and the guide say: one ray, to the watched
    # obstacle's origin, whatever else of it shows.
    assert _hidden_cell(blockers, hidden) == seen


def test_lidar_defaults_yaw_and_replacement(cell):
    cell.add_lidar("scan")
    lidar = _lidar(cell, "scan")
    assert (lidar["fov_deg"], lidar["range"], lidar["resolution_deg"], lidar["channels"], lidar["vfov_deg"]) == (
        270.0, [0.05, 20.0], 0.5, 1, 0.0)
    assert lidar["mount"] == {"kind": "world"}
    cell.add_lidar("turned", yaw=90, position=[1, 0, 0.5])
    q = _lidar(cell, "turned")["pose"]["quaternion"]
    assert np.allclose(q, [0, 0, math.sin(math.pi / 4), math.cos(math.pi / 4)], atol=1e-15)
    cell.add_lidar("scan", fov=90, channels=16, vfov=30, range=(0.1, 5))
    cell.add_lidar("scan", fov=360, resolution=360)
    assert cell.lidar_names == ["scan", "turned"]
    assert _lidar(cell, "scan")["fov_deg"] == 360.0 and _lidar(cell, "scan")["channels"] == 1
    cell.add_lidar("arm", robot="lbr_iiwa", link="lbr_iiwa_link_3")
    assert _lidar(cell, "arm")["mount"] == {"kind": "link", "robot": "lbr_iiwa", "link": "lbr_iiwa_link_3"}


LIDAR_REFUSALS = [
    ({"robot": "lbr_iiwa"}, "a robot-mounted lidar needs link= (the link it is bolted to)"),
    ({"mount": "agv", "link": "x"}, "pass either mount= (a vehicle) or robot=/link=, not both"),
    ({"yaw": 0, "quaternion": [0, 0, 0, 1]}, "pass either quaternion= or yaw=, not both"),
    ({"mount": "ghost"}, "unknown device `ghost`"),
    ({"fov": 360.5}, "lidar `l`: fov must be in (0, 360] degrees, got 360.5"),
    ({"range": (0, 10)}, "lidar `l`: need 0 < min range < max range, got 0 / 10"),
    ({"resolution": 271}, "lidar `l`: resolution must be in (0, fov] degrees, got 271"),
    ({"channels": 0}, "lidar `l`: channels must be >= 1 (1 = a planar scanner)"),
    ({"vfov": 30}, "lidar `l`: vfov needs channels >= 2 (a planar scanner has no vertical field), got channels=1, "
                   "vfov=30"),
    ({"channels": 16}, "lidar `l`: a 16-channel scanner needs vfov in (0, 180) degrees, got 0"),
    ({"channels": 4, "vfov": 180}, "lidar `l`: a 4-channel scanner needs vfov in (0, 180) degrees, got 180"),
]


@pytest.mark.parametrize(("kwargs", "message"), LIDAR_REFUSALS)
def test_lidar_refusals(cell, kwargs, message):
    with pytest.raises(ValueError) as err:
        cell.add_lidar("l", **kwargs)
    assert str(err.value) == message
    assert cell.lidar_names == []


def test_lidar_conversion_refusals(cell):
    with pytest.raises(OverflowError):
        cell.add_lidar("l", channels=-1)
    with pytest.raises(ValueError, match=r"^expected a sequence of length 2 \(got 3\)$"):
        cell.add_lidar("l", range=(1, 2, 3))
    with pytest.raises(TypeError, match=r"^argument 'fov': "):
        cell.add_lidar("l", fov="wide")


def test_segmentation_ids_number_obstacles_then_links():
    robot = zv.Robot.from_urdf_string("""<robot name="r">
      <link name="base"/><link name="tool"/>
      <joint name="j" type="revolute"><parent link="base"/><child link="tool"/>
        <axis xyz="0 0 1"/><limit lower="-1" upper="1" effort="1" velocity="1"/></joint></robot>""")
    scene = zv.Scene()
    assert scene._segmentation_ids() == []
    scene.add_box("a", [1, 1, 1], [0, 0, 0])
    scene.add_sphere("b", 0.5, [2, 0, 0])
    scene.add_robot(robot)
    scene.set_obstacle_enabled("a", False)
    assert scene._segmentation_ids() == [("a", 1), ("b", 2), ("r/base", 3), ("r/tool", 4)]


# ---- part pinnings ---------------------------------------------------------------


@pytest.fixture
def parts_cell(cell):
    cell.add_box("fence/a", [1, 0.05, 1], position=[0, 3, 0.5])
    cell.add_box("fence/b", [1, 0.05, 1], position=[1, 3, 0.5])
    cell.add_box("fence", [0.1, 0.1, 0.1], position=[5, 5, 0])
    cell.add_camera("eye")
    cell.add_lidar("scan")
    return cell


def test_set_part_resolves_kinds_and_reads_back(parts_cell):
    s = parts_cell
    assert s.set_part("eye", catalog="cam-1@2", manufacturer="Acme", qty=2, attributes={"mass": 2}, mass=3,
                      pixels=12, voltage="24V", ratio=1.5) == "camera"
    assert s.part("eye") == {
        "catalog": "cam-1@2", "manufacturer": "Acme", "model": None, "category": None, "description": None,
        "qty": 2, "attributes": {"mass": 3.0, "pixels": 12.0, "ratio": 1.5, "voltage": "24V"},
        "target": "eye", "kind": "camera",
    }
    assert list(s.part("eye")["attributes"]) == ["mass", "pixels", "ratio", "voltage"]
    assert s.set_part("fence") == "group"
    assert s.set_part("fence", kind="obstacle", catalog=("post", "7")) == "obstacle"
    assert s.set_part("scan", catalog="a@b@c") == "lidar"
    assert s.set_part("lbr_iiwa", catalog="arm@") == "robot"
    assert s.set_part("agv", attributes={"n": "12"}) == "device"
    # The same target and kind again: replaced wholly, at its first place.
    assert s.set_part("eye", model="X") == "camera"
    assert [(p["target"], p["kind"], p["catalog"]) for p in s.parts()] == [
        ("eye", "camera", None), ("fence", "group", None), ("fence", "obstacle", "post@7"), ("scan", "lidar", "a@b"
                                                                                                      "@c"),
        ("lbr_iiwa", "robot", "arm"), ("agv", "device", None)]
    assert s.part("eye")["qty"] == 1 and s.part("eye")["model"] == "X"
    assert s.part("agv")["attributes"] == {"n": "12"}
    assert s.part("nothing") is None
    assert s._part_target_kind("fence/a") == "obstacle"
    assert s._part_target_kind("fence", "obstacle") == "obstacle"
    # Removing a pinned resident drops its pinning; remove_part takes every kind.
    s.remove_camera("eye")
    s.remove_part("fence")
    assert [p["target"] for p in s.parts()] == ["scan", "lbr_iiwa", "agv"]


def test_several_things_of_one_name_need_a_kind(parts_cell):
    parts_cell.add_lidar("eye")
    with pytest.raises(ValueError, match=r"^`eye` names several things \(camera, lidar\); pass kind=$"):
        parts_cell.set_part("eye")
    assert parts_cell.set_part("eye", kind="lidar") == "lidar"


PART_REFUSALS = [
    ({"name": "eye", "kind": "Camera"}, ValueError,
     "set_part: unknown kind \"Camera\" — use \"robot\", \"tool\", \"device\", \"sensor\", \"io_node\", "
     "\"obstacle\" or \"group\""),
    ({"name": "eye", "catalog": ["cam-1", "2"]}, ValueError,
     "set_part: catalog must be \"id\", \"id@revision\" or (id, revision)"),
    ({"name": "eye", "catalog": 3}, ValueError, "set_part: catalog must be \"id\", \"id@revision\" or (id, revision)"),
    ({"name": "eye", "attributes": {1: 2}}, ValueError, "set_part: attribute names must be strings"),
    ({"name": "eye", "flag": True}, ValueError, "set_part: attribute \"flag\" is a bool — attributes are numbers or text"),
    ({"name": "eye", "attributes": {"a\"b": [1]}}, ValueError,
     "set_part: attribute \"a\\\"b\" must be a number or a string"),
    ({"name": "eye", "kind": "lidar"}, ValueError, "no lidar named `eye`"),
    ({"name": "ghost", "qty": 0}, ValueError,
     "`ghost` is not a robot, tool, device, sensor, camera, lidar, I/O node, obstacle or obstacle group in this scene"),
    ({"name": "eye", "qty": 0}, ValueError, "part `eye`: qty must be at least 1"),
    ({"name": "eye", "qty": -1}, ValueError, "part `eye`: qty must be at least 1"),
    ({"name": "fence", "kind": "group", "qty": -2**70}, ValueError, "part `fence`: qty must be at least 1"),
    ({"name": "ghost", "qty": -1}, ValueError,
     "`ghost` is not a robot, tool, device, sensor, camera, lidar, I/O node, obstacle or obstacle group in this scene"),
    ({"name": "eye", "qty": -1.0}, TypeError, "argument 'qty': 'float' object cannot be interpreted as an integer"),
    ({"name": "eye", "attributes": [1]}, TypeError, None),
]


@pytest.mark.parametrize(("kwargs", "exc", "message"), PART_REFUSALS)
def test_part_refusals(parts_cell, kwargs, exc, message):
    with pytest.raises(exc) as err:
        parts_cell.set_part(**kwargs)
    if message is not None:
        assert str(err.value) == message
    assert parts_cell.parts() == []


def test_part_lookups_refuse_with_their_texts(parts_cell):
    with pytest.raises(ValueError, match=r"^unknown target kind: Lidar$"):
        parts_cell._part_target_kind("scan", "Lidar")
    with pytest.raises(ValueError, match=r"^no part pinned to `scan`$"):
        parts_cell.remove_part("scan")
    with pytest.raises(TypeError):
        parts_cell.set_part("eye", "camera")


# ---- the connection plan ---------------------------------------------------------


def test_connection_plan_round_trips_and_refuses_what_does_not_validate(parts_cell):
    s = parts_cell
    empty = {"ports": [], "links": []}
    assert json.loads(s._connection_plan_json()) == empty
    port = {"name": "cam_power", "target": "eye", "target_kind": "camera", "medium": "power", "role": "load",
            "required": True, "specs": {"voltage_v": 24.0, "current_a": 0.5}}
    supply = {"name": "psu", "target": "agv", "target_kind": "device", "medium": "power", "role": "supply",
              "required": False, "specs": {"voltage_v": 24.0, "capacity_a": 5.0}}
    link = {"name": "w1", "source": "psu", "target": "cam_power", "cable": "2x0.75"}
    s._set_connection_plan_json(json.dumps({"ports": [port, supply], "links": [link]}))
    text = s._connection_plan_json()
    assert " " not in text and text.startswith('{"ports":[{"name":"cam_power","target":"eye","target_kind":"camera"')
    back = json.loads(text)
    assert [p["name"] for p in back["ports"]] == ["cam_power", "psu"]
    assert list(back["ports"][0]["specs"])[:3] == ["voltage_v", "voltage_min_v", "voltage_max_v"]
    assert back["ports"][0]["specs"]["voltage_v"] == 24.0 and back["ports"][0]["specs"]["logic"] is None
    assert back["ports"][1]["required"] is False and back["ports"][0]["io"] is None
    assert back["links"] == [{**link, "reference": None}]
    # What is read back is read again to the same text.
    s._set_connection_plan_json(text)
    assert s._connection_plan_json() == text

    with pytest.raises(ValueError, match=r"^connection plan: "):
        s._set_connection_plan_json("{\"ports\": [1]}")
    with pytest.raises(ValueError, match=r"^connection plan: "):
        s._set_connection_plan_json("not json")
    bad = dict(port, role="input")
    with pytest.raises(ValueError) as err:
        s._set_connection_plan_json(json.dumps({"ports": [bad], "links": []}))
    assert str(err.value) == "cam_power: role does not match the port medium"
    assert s._connection_plan_json() == text
    with pytest.raises(TypeError):
        s._set_connection_plan_json(b"{}")
    s._set_connection_plan_json(json.dumps(empty))
    assert json.loads(s._connection_plan_json()) == empty
