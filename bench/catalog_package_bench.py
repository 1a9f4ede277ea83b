"""Catalog packages beside what they save their users in the same run.

- `Robot.from_package` of a local three-part kit (pybullet's iiwa, a small
  adapter plate and the PR2 gripper, each its own package) beside
  `Robot.from_urdf` of the three URDFs and the two `attach_tool` calls that
  compose them by hand at the kit's frames and offsets. The overhead is
  what the catalog adds: three manifests read and checked, every package's
  files digested for its local revision, the kit composed from its
  declaration and the provenance kept.
- The manifest read beside `yaml.safe_load` of the same file: the catalog
  reads its manifests through `yaml.safe_load`, then renders and checks the
  record sections. The read is not a call of its own, so it is timed as
  `from_package` of a one-link package carrying the iiwa's manifest, less
  the package digest and the one-link URDF load, each timed apart.
- The hub calls of a package and of a published kit of two parts, counted
  on the tests' stand-in hub.

Both sides must give the same answers before they are timed: the same link
and joint names and the same gripper-tip pose at random joint positions;
the manifest's sections as `yaml.safe_load` reads them. Figures only,
never a pass/fail: `python bench/catalog_package_bench.py`.
"""

import json
import math
import pathlib
import sys
import tempfile
import time

import numpy as np
import yaml

import zorvane as zv
import zorvane.catalog

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import _catalog_fixture as F  # noqa: E402

IIWA = "kuka/iiwa/lbr-iiwa-14/r1"
ADAPTER = "acme/adapters/iso50-plate/r1"
GRIPPER = F.GRIPPER
KIT = "acme/kits/iiwa-plate-pr2/r1"
PLATE = """<robot name="plate">
  <link name="plate_mount"/><link name="plate_flange"/>
  <joint name="plate_joint" type="fixed">
    <parent link="plate_mount"/><child link="plate_flange"/><origin xyz="0 0 0.012"/>
  </joint>
</robot>
"""
GRIP_OFFSET = {"xyz": [0.0, 0.0, 0.004], "rpy": [0.0, 0.0, math.pi / 2]}
TIMED = 20  # calls per round


def best(fn, rounds=5):
    """The best of `rounds` rounds of TIMED calls, per call, in ms."""
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        for _ in range(TIMED):
            fn()
        times.append((time.perf_counter() - t) / TIMED)
    return min(times) * 1e3


def quaternion(rpy):
    r, p, y = (a / 2 for a in rpy)
    return [math.sin(r) * math.cos(p) * math.cos(y) - math.cos(r) * math.sin(p) * math.sin(y),
            math.cos(r) * math.sin(p) * math.cos(y) + math.sin(r) * math.cos(p) * math.sin(y),
            math.cos(r) * math.cos(p) * math.sin(y) - math.sin(r) * math.sin(p) * math.cos(y),
            math.cos(r) * math.cos(p) * math.cos(y) + math.sin(r) * math.sin(p) * math.sin(y)]


def write_catalog(root):
    F._copy_urdf(F.DATA / "kuka_iiwa/model.urdf", root / IIWA, "model.urdf")
    F._manifest(root / IIWA, F.iiwa_manifest(IIWA, 820.0))
    (root / ADAPTER).mkdir(parents=True)
    (root / ADAPTER / "plate.urdf").write_text(PLATE)
    F._manifest(root / ADAPTER, {"id": ADAPTER, "name": "ISO 50 plate", "category": "tool.adapter",
                                 "frames": {"mount_frame": "plate_mount", "flange_frame": "plate_flange"}})
    F._copy_urdf(F.DATA / "pr2_gripper.urdf", root / GRIPPER, "pr2_gripper.urdf")
    F._manifest(root / GRIPPER, F.gripper_manifest())
    F._manifest(root / KIT, {
        "id": KIT, "name": "iiwa, plate and PR2 gripper", "category": "robot.kit", "kind": "kit",
        "frames": {"tcp_default": "gripper/left_tip", "mount_frame": "lbr_iiwa_link_0",
                   "flange_frame": "gripper/gripper_pole"},
        "order": {"part_number": "KIT-3", "unit": "kit", "includes": [
            {"name": n, "catalog": c, "part_number": None, "qty": 1, "note": None}
            for n, c in (("arm", IIWA), ("plate", ADAPTER), ("gripper", GRIPPER))]},
        "kit": {"base": IIWA, "attachments": [
            {"package": ADAPTER, "alias": "plate", "parent_frame": "lbr_iiwa_link_7", "mount_frame": "plate_mount",
             "offset": {"xyz": [0.0, 0.0, 0.0], "rpy": [0.0, 0.0, 0.0]}},
            {"package": GRIPPER, "alias": "gripper", "parent_frame": "plate/plate_flange",
             "mount_frame": "gripper_pole", "offset": GRIP_OFFSET}],
            "representation": {"status": "unknown", "evidence": [], "note": "three packages"}},
    })


def by_hand(root):
    arm = zv.Robot.from_urdf(str(root / IIWA / "model.urdf"))
    plate = zv.Robot.from_urdf(str(root / ADAPTER / "plate.urdf"))
    grip = zv.Robot.from_urdf(str(root / GRIPPER / "pr2_gripper.urdf"))
    return (arm.attach_tool(plate, flange="lbr_iiwa_link_7", mount="plate_mount", prefix="plate/")
            .attach_tool(grip, flange="plate/plate_flange", mount="gripper_pole", prefix="gripper/",
                         offset_position=GRIP_OFFSET["xyz"], offset_quaternion=quaternion(GRIP_OFFSET["rpy"])))


def same_robot(a, b):
    assert a.link_names == b.link_names and a.joint_names == b.joint_names
    sa, sb = zv.Scene(a), zv.Scene(b)
    rng = np.random.default_rng(7)
    for _ in range(5):
        q = list(rng.uniform(-1, 1, len(a.joint_names)))
        sa.set_joint_positions(q)
        sb.set_joint_positions(q)
        pa, qa = sa.link_pose("gripper/left_tip")
        pb, qb = sb.link_pose("gripper/left_tip")
        assert np.abs(np.subtract(pa, pb)).max() < 1e-12
        assert min(np.abs(np.subtract(qa, qb)).max(), np.abs(np.add(qa, qb)).max()) < 1e-12


def kit(root):
    ours = zv.Robot.from_package(root / KIT)
    same_robot(ours, by_hand(root))
    t_kit = best(lambda: zv.Robot.from_package(root / KIT))
    t_hand = best(lambda: by_hand(root))
    print("Robot.from_package of a three-part local kit beside from_urdf x 3 + attach_tool x 2 "
          f"(best of 5 rounds of {TIMED})")
    print(f"{'from_package ms':>16}{'by hand ms':>12}{'overhead':>10}")
    print(f"{t_kit:>16.2f}{t_hand:>12.2f}{(t_kit / t_hand - 1) * 100:>9.0f}%")


def manifest(root):
    path = root / "one/link/manifest-only/r1"
    path.mkdir(parents=True)
    (path / "model.urdf").write_text('<robot name="one"><link name="lbr_iiwa_link_0"/>'
                                     '<link name="lbr_iiwa_link_7"/><joint name="j" type="fixed">'
                                     '<parent link="lbr_iiwa_link_0"/><child link="lbr_iiwa_link_7"/></joint>'
                                     '</robot>')
    doc = F.iiwa_manifest("one/link/manifest-only/r1", 820.0)
    doc["self_collision"] = {"allowed_pairs": []}
    F._manifest(path, doc)
    text = (path / "manifest.yaml").read_text()
    robot = zv.Robot.from_package(path)
    source = json.loads(zv.Scene(robot)._project_json())["robots"][0]["source"]
    loaded = yaml.safe_load(text)
    assert source["id"] == loaded["id"] and source["product"] == loaded["name"]
    assert source["specs"] == [[k, float(v)] for k, v in loaded["specs"].items() if not isinstance(v, (str, bool))]
    assert [f["frame"] for f in source["mounting"]["interfaces"]] == \
        [f["frame"] for f in loaded["mounting"]["interfaces"]]
    assert [s["url"] for s in source["sources"]] == [s["url"] for s in loaded["sources"]]
    urdf = (path / "model.urdf").read_text()
    resolved = path.resolve()
    t_package = best(lambda: zv.Robot.from_package(path))
    t_digest = best(lambda: zorvane.catalog._package_info(resolved))
    t_urdf = best(lambda: zv.Robot.from_urdf_string(urdf))
    t_yaml = best(lambda: yaml.safe_load(text))
    t_read = t_package - t_digest - t_urdf
    print(f"\nThe manifest read beside yaml.safe_load of the same {len(text.encode()) / 1e3:.1f} kB file "
          f"(best of 5 rounds of {TIMED})")
    print(f"{'from_package ms':>16}{'digest ms':>11}{'urdf ms':>9}{'read ms':>9}{'safe_load ms':>14}{'read / load':>13}")
    print(f"{t_package:>16.3f}{t_digest:>11.3f}{t_urdf:>9.3f}{t_read:>9.3f}{t_yaml:>14.3f}{t_read / t_yaml:>13.2f}")


def hub_calls(tmp):
    commits = F.build(tmp / "hub")
    fake = F.FakeHub(commits, tmp / "hub-cache", F.SHA1)
    saved = sys.modules.get("huggingface_hub")
    sys.modules["huggingface_hub"] = fake
    try:
        zv.Robot.from_catalog(F.GRIPPER)
        package = len(fake.calls)
        fake.calls.clear()
        zv.Robot.from_catalog(F.KIT)
        published = len(fake.calls)
    finally:
        if saved is None:
            del sys.modules["huggingface_hub"]
        else:
            sys.modules["huggingface_hub"] = saved
    print(f"\nhub calls: {package} for a package, {published} for a published kit of two parts")


def main():
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d)
        write_catalog(root / "catalog")
        kit(root / "catalog")
        manifest(root / "catalog")
        hub_calls(root)


if __name__ == "__main__":
    main()
