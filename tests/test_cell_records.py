"""The cell's equipment and program records held against second opinions:
Python's json agrees byte for byte with every writer on random cells of
every device, sensor, camera, lidar, scenario, motion and flash kind (read
from text, from a parsed value, and through the scene model and back); the
jsonschema package accepts the schema as draft 2020-12, validates every
written record, and refuses exactly the nulls and missing members the
readers refuse; and a real arm's trajectory (pybullet's KUKA iiwa) reaches
the studio with every sample the same double."""

import json
import pathlib
import random

import pytest
from _build_tools import find_tool, import_data, skip_reason
from test_json_records import rand_float, rand_text, run, sorted_keys, write

jsonschema = pytest.importorskip("jsonschema")

CLI = find_tool("zorvane_scene", "wire_json_cli")
pytestmark = pytest.mark.skipif(CLI is None, reason=skip_reason("wire_json_cli"))

# Unit quaternions and axes that normalise to themselves bit for bit, so a
# record survives the way into the model and back unchanged.
UNIT_QUATERNIONS = [[0.0, 0.0, 0.0, 1.0], [0.0, 0.0, 1.0, 0.0], [1.0, 0.0, 0.0, 0.0], [0.5, -0.5, 0.5, 0.5],
                    [0.0, -1.0, 0.0, 0.0]]
UNIT_AXES = [[0.0, 0.0, 1.0], [1.0, 0.0, 0.0], [0.0, -1.0, 0.0]]


def size(rng):
    return abs(rand_float(rng))


def vec(rng, n=3, f=rand_float):
    return [f(rng) for _ in range(n)]


def maybe(rng, make):
    return make() if rng.random() < 0.5 else None


def pose(rng):
    return {"position": vec(rng), "quaternion": list(rng.choice(UNIT_QUATERNIONS))}


def names(rng, k=3):
    return [rand_text(rng) for _ in range(rng.randint(0, k))]


def stops(rng):
    return [{"name": rand_text(rng), "at": rand_float(rng)} for _ in range(rng.randint(0, 3))]


def put(d, key, value):
    """Adds an optional member the way the writers do: only when present."""
    if value is not None:
        d[key] = value


def rand_vehicle(rng):
    """A vehicle in the writer's own form with one drive's options, as the
    model holds them: a differential or steered drive writes `prefer` only
    for reverse; station names are unique, so each keeps its own gear."""
    stations = []
    for i, name in enumerate(dict.fromkeys(names(rng, 4))):
        s = {"name": name, "index": rng.randint(0, 2**64 - 1)}
        put(s, "arrive", maybe(rng, lambda: rng.choice(["forward", "reverse"])))
        stations.append(s)
    v = {"kind": "vehicle",
         "path": {"waypoints": [vec(rng) for _ in range(rng.randint(0, 4))], "stations": stations,
                  "ring": rng.random() < 0.5}}
    wheels = [{"object": rand_text(rng), "radius": size(rng), "axis": vec(rng), "pivot": vec(rng),
               "lateral_ratio": rng.choice([0.0, -1.0, 1.0])} for _ in range(rng.randint(0, 2))]
    put(v, "wheels", wheels or None)
    v.update(body=names(rng), speed=size(rng), turn_speed=size(rng), start=rand_text(rng))
    drive = rng.choice(["differential", "steered", "holonomic", "aerial"])
    if drive in ("differential", "steered"):
        if rng.random() < 0.5:
            v["allow_reverse"] = True
        if drive == "differential":
            put(v, "max_grade", maybe(rng, lambda: size(rng)))
        put(v, "reverse_speed", maybe(rng, lambda: size(rng)))
        put(v, "prefer", maybe(rng, lambda: "reverse"))
        if drive == "steered":
            v["turn_radius"] = size(rng)
    elif drive == "holonomic":
        put(v, "max_grade", maybe(rng, lambda: size(rng)))
        v["holonomic"] = True
    else:
        aerial = {"climb_speed": size(rng), "descent_speed": size(rng)}
        put(aerial, "fixed_yaw", maybe(rng, lambda: rand_float(rng)))
        v["aerial"] = aerial
    put(v, "tray", maybe(rng, lambda: {"pose": pose(rng), "size": vec(rng, f=size)}))
    return v


def rand_device(rng):
    tag = rng.choice(["conveyor", "linear_axis", "source", "sink", "vehicle", "lift"])
    if tag == "conveyor":
        kind = {"kind": tag, "zone_pose": pose(rng), "zone_size": vec(rng, f=size), "velocity": vec(rng),
                "running": rng.random() < 0.5}
    elif tag == "linear_axis":
        kind = {"kind": tag, "objects": names(rng), "axis": list(rng.choice(UNIT_AXES)), "speed": size(rng),
                "position": rand_float(rng), "range": vec(rng, 2), "stops": stops(rng)}
    elif tag == "source":
        kind = {"kind": tag, "pool": names(rng), "park": pose(rng), "pitch": vec(rng), "pose": pose(rng),
                "interval": size(rng), "running": rng.random() < 0.5}
    elif tag == "sink":
        kind = {"kind": tag, "zone_pose": pose(rng), "zone_size": vec(rng, f=size), "source": rand_text(rng)}
    elif tag == "vehicle":
        kind = rand_vehicle(rng)
    else:
        kind = {"kind": tag, "car": names(rng), "zone_pose": pose(rng), "zone_size": vec(rng, f=size),
                "axis": list(rng.choice(UNIT_AXES)), "speed": size(rng), "stops": stops(rng),
                "start": rand_text(rng)}
    return {"name": rand_text(rng), "kind": kind}


def rand_watch(rng):
    tag = rng.choice(["objects", "all_objects", "robot", "robots", "groups", "all"])
    w = {"kind": tag}
    if tag in ("objects", "robots"):
        w["names"] = names(rng)
    if tag == "groups":
        w["groups"] = [{"robot": rand_text(rng), "group": rand_text(rng)} for _ in range(rng.randint(0, 3))]
    return w


def rand_sensor(rng):
    tag = rng.choice(["zone", "beam", "vision", "field"])
    if tag == "zone":
        kind = {"kind": tag, "pose": pose(rng), "size": vec(rng, f=size)}
    elif tag == "beam":
        kind = {"kind": tag, "from": vec(rng), "to": vec(rng), "radius": size(rng)}
    elif tag == "vision":
        kind = {"kind": tag, "camera": rand_text(rng)}
        put(kind, "detect_range", maybe(rng, lambda: vec(rng, 2)))
        kind["occlusion"] = rng.random() < 0.5
    else:
        kind = {"kind": tag, "lidar": rand_text(rng)}
        put(kind, "range", maybe(rng, lambda: size(rng)))
        put(kind, "sector", maybe(rng, lambda: vec(rng, 2)))
        kind["shadowing"] = rng.random() < 0.5
    s = {"name": rand_text(rng), "kind": kind, "watch": rand_watch(rng)}
    put(s, "mount", maybe(rng, lambda: rand_text(rng)))
    return s


def rand_mount(rng):
    tag = rng.choice(["world", "vehicle", "link"])
    if tag == "vehicle":
        return {"kind": tag, "device": rand_text(rng)}
    if tag == "link":
        return {"kind": tag, "robot": rand_text(rng), "link": rand_text(rng)}
    return {"kind": tag}


def rand_camera(rng):
    return {"name": rand_text(rng), "body_visible": rng.random() < 0.5, "mount": rand_mount(rng), "pose": pose(rng),
            "fov_deg": rand_float(rng), "resolution": [rng.randint(0, 2**32 - 1) for _ in range(2)],
            "near": rand_float(rng), "far": rand_float(rng)}


def rand_lidar(rng):
    return {"name": rand_text(rng), "body_visible": rng.random() < 0.5, "mount": rand_mount(rng), "pose": pose(rng),
            "fov_deg": rand_float(rng), "range": vec(rng, 2), "resolution_deg": rand_float(rng),
            "channels": rng.randint(0, 2**32 - 1), "vfov_deg": rand_float(rng)}


def rand_fault(rng):
    tag = rng.choice(["stuck", "open", "node_down"])
    f = {"kind": tag, "target": rand_text(rng)}
    if tag == "stuck":
        f["value"] = rng.random() < 0.5
    return f


def rand_scenario(rng):
    s = {"name": rng.choice(["baseline", rand_text(rng)])}
    lists = {
        "signals": lambda: {"name": rand_text(rng), "value": rng.random() < 0.5},
        "obstacles": lambda: {"name": rand_text(rng), "pose": pose(rng)},
        "joints": lambda: {"robot": rand_text(rng), "positions": vec(rng, rng.randint(0, 7))},
        "faults": lambda: rand_fault(rng),
    }
    for key, make in lists.items():
        put(s, key, [make() for _ in range(rng.randint(0, 3))] or None)
    return s


def rand_constraint(rng):
    if rng.random() < 0.5:
        return {"type": "orientation_cone", "axis_local": vec(rng), "axis_world": vec(rng), "angle": rand_float(rng)}
    return {"type": "position_box", "min": vec(rng), "max": vec(rng)}


def rand_motion(rng):
    m = {"name": rand_text(rng), "robot": maybe(rng, lambda: rand_text(rng))}
    put(m, "group", maybe(rng, lambda: rand_text(rng)))
    m["segments"] = [{"kind": rng.choice(["joint", "cartesian_line"]), "goal_positions": vec(rng, rng.randint(0, 7)),
                      "constraints": [rand_constraint(rng) for _ in range(rng.randint(0, 3))]}
                     for _ in range(rng.randint(0, 3))]
    return m


def rand_flash(rng):
    f = {"name": rand_text(rng), "signal": rand_text(rng), "robot": rand_text(rng),
         "kind": rng.choice(["flash", "trace", "spray", "spin"]), "spin_link": maybe(rng, lambda: rand_text(rng))}
    put(f, "cone", maybe(rng, lambda: vec(rng, 2, f=size)))
    return f


def rand_cell(rng):
    def many(make, k=4):
        return [make(rng) for _ in range(rng.randint(0, k))]
    return {"devices": many(rand_device, 6), "sensors": many(rand_sensor), "cameras": many(rand_camera),
            "lidars": many(rand_lidar), "scenarios": many(rand_scenario), "motions": many(rand_motion),
            "flashes": many(rand_flash)}


@pytest.fixture(scope="module")
def cells():
    rng = random.Random(20240622)
    return [rand_cell(rng) for _ in range(25)]


@pytest.fixture(scope="module")
def validator():
    s = json.loads(run("schema", "CellLists")[1])
    jsonschema.Draft202012Validator.check_schema(s)
    return jsonschema.Draft202012Validator(s)


def reads(type_name, doc, path="text") -> bool:
    code, _ = run("write", type_name, "compact", path, doc=json.dumps(doc))
    return code == 0


# ---- tests ---------------------------------------------------------------------------


def test_every_writer_agrees_with_python_json_on_both_paths_and_through_the_model(cells):
    for cell in cells:
        doc = json.dumps(cell, ensure_ascii=False)
        for path in ("text", "tree", "model"):
            assert write("CellLists", doc, "compact", path) == json.dumps(
                cell, ensure_ascii=False, separators=(",", ":")), path
            assert write("CellLists", doc, "pretty", path) == json.dumps(cell, ensure_ascii=False, indent=2), path
            assert write("CellLists", doc, "value", path) == json.dumps(
                sorted_keys(cell), ensure_ascii=False, separators=(",", ":")), path
        assert write("CellLists", doc, "strict") == json.dumps(cell, ensure_ascii=False, indent=2)


def test_written_cells_validate_against_the_schema(cells, validator):
    for cell in cells:
        for mode in ("compact", "pretty", "value"):
            validator.validate(json.loads(write("CellLists", json.dumps(cell), mode)))
    validator.validate({})


POSE = {"position": [0, 0, 0], "quaternion": [0, 0, 0, 1]}
PATH = {"waypoints": [], "stations": [], "ring": False}
VEHICLE = {"kind": "vehicle", "path": PATH, "body": [], "speed": 1, "turn_speed": 1, "start": "s"}
AXIS = {"kind": "linear_axis", "objects": [], "axis": [1, 0, 0], "speed": 1, "position": 0, "range": [0, 1]}
LIFT = {"kind": "lift", "car": [], "zone_pose": POSE, "zone_size": [1, 1, 1], "axis": [0, 0, 1], "speed": 1,
        "stops": [], "start": "g"}
VISION = {"kind": "vision", "camera": "c", "occlusion": True}
CAMERA = {"name": "c", "mount": {"kind": "world"}, "pose": POSE, "fov_deg": 60, "resolution": [640, 480],
          "near": 0.1, "far": 1}
LIDAR = {"name": "l", "mount": {"kind": "world"}, "pose": POSE, "fov_deg": 270, "range": [0.1, 20],
         "resolution_deg": 0.5}
MOTION = {"name": "m", "segments": []}
SEGMENT = {"kind": "joint", "goal_positions": [], "constraints": []}
FLASH = {"name": "f", "signal": "s", "robot": "r"}


def device(kind):
    return {"devices": [{"name": "d", "kind": kind}]}


def sensor(kind, watch=None, **extra):
    return {"sensors": [{"name": "s", "kind": kind, "watch": watch or {"kind": "all"}, **extra}]}


# (what, cell lists, whether the readers and the schema accept it)
CASES = [
    ("a vehicle with its required keys", device(VEHICLE), True),
    ("wheels null", device(VEHICLE | {"wheels": None}), False),
    ("allow_reverse null", device(VEHICLE | {"allow_reverse": None}), False),
    ("holonomic null", device(VEHICLE | {"holonomic": None}), False),
    ("optional drive settings null", device(VEHICLE | {"max_grade": None, "reverse_speed": None, "prefer": None,
                                                       "turn_radius": None, "aerial": None, "tray": None}), True),
    ("speed null", device(VEHICLE | {"speed": None}), False),
    ("a vehicle without start", device({k: v for k, v in VEHICLE.items() if k != "start"}), False),
    ("an unknown gear", device(VEHICLE | {"prefer": "backward"}), False),
    ("an aerial drive without descent", device(VEHICLE | {"aerial": {"climb_speed": 1}}), False),
    ("a yaw of null", device(VEHICLE | {"aerial": {"climb_speed": 1, "descent_speed": 1, "fixed_yaw": None}}), True),
    ("a station arriving null", device(VEHICLE | {"path": PATH | {"stations": [{"name": "a", "index": 0,
                                                                              "arrive": None}]}}), True),
    ("a station with a negative index", device(VEHICLE | {"path": PATH | {"stations": [{"name": "a",
                                                                                      "index": -1}]}}), False),
    ("ring null", device(VEHICLE | {"path": PATH | {"ring": None}}), False),
    ("a linear axis without stops", device(AXIS), True),
    ("stops null", device(AXIS | {"stops": None}), False),
    ("a lift without stops", device({k: v for k, v in LIFT.items() if k != "stops"}), False),
    ("a stop at null", device(LIFT | {"stops": [{"name": "a", "at": None}]}), False),
    ("a conveyor without running", device({"kind": "conveyor", "zone_pose": POSE, "zone_size": [1, 1, 1],
                                           "velocity": [0, 0, 0]}), False),
    ("a kind without its tag", device({"zone_pose": POSE, "zone_size": [1, 1, 1], "source": "f"}), False),
    ("a zone of two numbers", device({"kind": "sink", "zone_pose": POSE, "zone_size": [1, 1], "source": "f"}), False),
    ("a vision sensor", sensor(VISION), True),
    ("vision without occlusion", sensor({"kind": "vision", "camera": "c"}), False),
    ("a band of null", sensor(VISION | {"detect_range": None}), True),
    ("a field with range and sector null", sensor({"kind": "field", "lidar": "l", "range": None, "sector": None,
                                                   "shadowing": False}), True),
    ("a mount of null", sensor(VISION, mount=None), True),
    ("a watch without names", sensor(VISION, {"kind": "objects"}), False),
    ("names null", sensor(VISION, {"kind": "robots", "names": None}), False),
    ("a group without its arm", sensor(VISION, {"kind": "groups", "groups": [{"robot": "r"}]}), False),
    ("a camera", {"cameras": [CAMERA]}, True),
    ("body_visible null", {"cameras": [CAMERA | {"body_visible": None}]}, False),
    ("a camera without far", {"cameras": [{k: v for k, v in CAMERA.items() if k != "far"}]}, False),
    ("a fractional width", {"cameras": [CAMERA | {"resolution": [640.5, 480]}]}, False),
    ("a lidar", {"lidars": [LIDAR]}, True),
    ("channels null", {"lidars": [LIDAR | {"channels": None}]}, False),
    ("vfov null", {"lidars": [LIDAR | {"vfov_deg": None}]}, False),
    ("a negative channel count", {"lidars": [LIDAR | {"channels": -1}]}, False),
    ("a link mount without the link", {"lidars": [LIDAR | {"mount": {"kind": "link", "robot": "r"}}]}, False),
    ("a scenario named alone", {"scenarios": [{"name": "s"}]}, True),
    ("a scenario without name", {"scenarios": [{"faults": []}]}, False),
    ("faults null", {"scenarios": [{"name": "s", "faults": None}]}, False),
    ("a signal without value", {"scenarios": [{"name": "s", "signals": [{"name": "a"}]}]}, False),
    ("a stuck fault without value", {"scenarios": [{"name": "s", "faults": [{"kind": "stuck", "target": "a"}]}]},
     False),
    ("an open fault", {"scenarios": [{"name": "s", "faults": [{"kind": "open", "target": "a"}]}]}, True),
    ("a motion of robot and group null", {"motions": [MOTION | {"robot": None, "group": None}]}, True),
    ("a motion without segments", {"motions": [{"name": "m"}]}, False),
    ("a segment without constraints", {"motions": [MOTION | {"segments": [{"kind": "joint",
                                                                           "goal_positions": []}]}]}, False),
    ("a cone without angle", {"motions": [MOTION | {"segments": [SEGMENT | {"constraints": [
        {"type": "orientation_cone", "axis_local": [0, 0, 1], "axis_world": [0, 0, 1]}]}]}]}, False),
    ("a box", {"motions": [MOTION | {"segments": [SEGMENT | {"constraints": [
        {"type": "position_box", "min": [0, 0, 0], "max": [1, 1, 1]}]}]}]}, True),
    ("a flash of the three names", {"flashes": [FLASH]}, True),
    ("a flash kind of null", {"flashes": [FLASH | {"kind": None}]}, False),
    ("spin_link and cone null", {"flashes": [FLASH | {"spin_link": None, "cone": None}]}, True),
    ("a cone of one number", {"flashes": [FLASH | {"cone": [1]}]}, False),
]


@pytest.mark.parametrize("what,doc,accepted", CASES, ids=[c[0] for c in CASES])
def test_schema_and_readers_agree_on_nulls_and_missing_members(what, doc, accepted, validator):
    assert validator.is_valid(doc) == accepted
    assert reads("CellLists", doc) == accepted
    assert reads("CellLists", doc, "tree") == accepted


def test_a_legacy_waypoint_reads_but_is_not_what_the_schema_describes(validator):
    doc = device(VEHICLE | {"path": PATH | {"waypoints": [[1, 2]]}})
    assert reads("CellLists", doc)
    assert not validator.is_valid(doc)
    written = json.loads(write("CellLists", json.dumps(doc)))
    assert written["devices"][0]["kind"]["path"]["waypoints"] == [[1.0, 2.0, 0.0]]
    validator.validate(written)


REFUSALS = [
    (device({"kind": "conveyor", "zone_pose": POSE, "zone_size": [1, -0.5, 1], "velocity": [0, 0, 0],
             "running": True}),
     "device `d`: zone_size[1] must be finite and not negative, got -0.5"),
    (device(VEHICLE | {"wheels": [{"object": "w", "radius": -0.1, "axis": [0, 1, 0], "pivot": [0, 0, 0],
                                   "lateral_ratio": 0}]}),
     "device `d`: wheels[0].radius must be finite and not negative, got -0.1"),
    (device(LIFT | {"speed": -1}), "device `d`: speed must be finite and not negative, got -1"),
    (sensor({"kind": "beam", "from": [0, 0, 0], "to": [1, 0, 0], "radius": -0.01}),
     "sensor `s`: radius must be finite and not negative, got -0.01"),
    ({"flashes": [FLASH | {"cone": [0.3, -1]}]}, "weld flash `f`: cone[1] must be finite and not negative, got -1"),
]


@pytest.mark.parametrize("doc,message", REFUSALS, ids=[r[1].split(":")[1].strip() for r in REFUSALS])
def test_the_way_into_the_model_refuses_negative_sizes_radii_and_speeds(doc, message):
    code, out = run("write", "CellLists", "compact", "model", doc=json.dumps(doc))
    assert (code, out) == (1, "error: " + message)


def test_a_real_arms_trajectory_reaches_the_studio_with_every_sample_the_same_double():
    pybullet_data = import_data("pybullet_data")
    urdf = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
    code, out = run("trajectory", str(urdf))
    assert code == 0, out
    message, *rows = out.splitlines()
    plan = json.loads(message, object_pairs_hook=lambda pairs: pairs)
    assert [k for k, _ in plan] == ["type", "robot", "ok", "error", "trajectory", "stats"]
    trajectory = dict(dict(plan)["trajectory"])
    assert list(trajectory) == ["duration", "times", "joint_positions", "link_poses", "object_tracks"]
    samples = [[float.fromhex(x) for x in row.split()] for row in rows]
    assert [s[0] for s in samples] == trajectory["times"]
    assert [s[1:] for s in samples] == trajectory["joint_positions"]
    assert all(len(q) == 7 for q in trajectory["joint_positions"])
    # The sampling rule, checked in Python's own arithmetic: 0, then steps of
    # 1/30 accumulated by addition while below the end, then the end.
    times = trajectory["times"]
    assert times[0] == 0.0 and times[-1] == trajectory["duration"]
    for a, b in zip(times, times[1:-1]):
        assert b == a + 1.0 / 30.0
    assert times[-2] < trajectory["duration"] <= times[-2] + 1.0 / 30.0
    assert trajectory["link_poses"] is None and trajectory["object_tracks"] is None
