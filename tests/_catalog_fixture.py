"""A two-commit model catalog built from pybullet_data's robots, and a
stand-in for the hub client that serves it: each call is checked against
the real `huggingface_hub` function's signature (which is never called),
recorded, and answered from the fixture, with downloads laid out as the hub
client's cache lays them out (snapshot files linking into a blob store)."""

from __future__ import annotations

import fnmatch
import hashlib
import inspect
import json
import os
import pathlib
import re
import shutil
import types

import pybullet_data
import yaml

DATA = pathlib.Path(pybullet_data.getDataPath())
REPO = "zorvane/zorvane-catalog"
SHA1 = "1" * 40
SHA2 = "2" * 40

IIWA = "kuka/iiwa/lbr-iiwa-14/r1"
IIWA2 = "kuka/iiwa/lbr-iiwa-14/r2"
PANDA = "franka/panda/panda/r1"
HUSKY = "clearpath/husky/husky/r1"
GRIPPER = "willow/pr2/pr2-gripper/r1"
KIT = "kuka/iiwa/iiwa-pr2-kit/r1"
CAMERA = "intel/realsense/d435/r1"
LIDAR = "velodyne/puck/vlp-16/r1"
TABLE = "acme/fixtures/table/r1"

MOUNTING = json.loads((pathlib.Path(__file__).parent / "fixtures/mounting/iso9409_arm.json").read_text())

CAMERA_URDF = """<robot name="d435">
  <link name="mount"/>
  <link name="cam/optical"/>
  <joint name="optical_joint" type="fixed">
    <parent link="mount"/><child link="cam/optical"/>
    <origin xyz="0.01 0.0175 0.0125" rpy="-1.5707963267948966 0 -1.5707963267948966"/>
  </joint>
</robot>
"""
LIDAR_URDF = """<robot name="vlp16">
  <link name="base"/>
  <link name="scan"/>
  <joint name="scan_joint" type="fixed">
    <parent link="base"/><child link="scan"/>
    <origin xyz="0 0 0.0378" rpy="0 0 0.5"/>
  </joint>
</robot>
"""


def _mesh_names(urdf_text: str):
    return sorted(set(re.findall(r'filename="([^"]+)"', urdf_text)))


def _copy_urdf(src: pathlib.Path, dest_dir: pathlib.Path, name: str, edit=lambda t: t) -> str:
    """Copies a URDF and the mesh files it names into `dest_dir`."""
    text = edit(src.read_text())
    dest_dir.mkdir(parents=True, exist_ok=True)
    (dest_dir / name).write_text(text)
    for mesh in _mesh_names(text):
        rel = mesh[len("package://"):] if mesh.startswith("package://") else mesh
        source = src.parent / rel
        if source.is_file():
            (dest_dir / rel).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(source, dest_dir / rel)
    return name


def _manifest(dest: pathlib.Path, doc: dict) -> None:
    dest.mkdir(parents=True, exist_ok=True)
    (dest / "manifest.yaml").write_text(yaml.safe_dump(doc, sort_keys=False))


def husky_package(root: pathlib.Path, **manifest) -> pathlib.Path:
    """pybullet's Husky as the catalog's mobile base `root/HUSKY` (its URDF
    `husky.urdf`), the manifest's fields after its id, name and category."""
    d = root / HUSKY
    # The published URDF keeps two xacro calls; the package ships it expanded.
    _copy_urdf(DATA / "husky/husky.urdf", d, "husky.urdf", lambda t: re.sub(r"\$\(optenv \S+ ([^)]*)\)", r"\1", t))
    _manifest(d, {"id": HUSKY, "name": "Husky", "category": "robot.mobile_base", **manifest})
    return d


def iiwa_manifest(pid: str, reach: float) -> dict:
    mounting = json.loads(json.dumps(MOUNTING["mounting"]).replace('"base_link"', '"lbr_iiwa_link_0"')
                          .replace('"tool0"', '"lbr_iiwa_link_7"'))
    return {
        "id": pid, "name": "LBR iiwa 14 R820", "category": "robot.manipulator",
        "manufacturer": {"name": "KUKA"},
        "specs": {"reach_mm": reach, "payload_kg": 14, "controller": "KUKA Sunrise Cabinet", "collaborative": True},
        "frames": {"tcp_default": "lbr_iiwa_link_7", "flange_frame": "lbr_iiwa_link_7",
                   "mount_frame": "lbr_iiwa_link_0"},
        "self_collision": {"allowed_pairs": [["lbr_iiwa_link_0", "lbr_iiwa_link_2"]]},
        "sources": MOUNTING["sources"], "order": MOUNTING["order"], "mounting": mounting,
    }


def gripper_manifest() -> dict:
    return {
        "id": GRIPPER, "name": "PR2 gripper", "category": "tool.gripper", "manufacturer": {"name": "Willow Garage"},
        "specs": {"stroke_mm": 90},
        "frames": {"tcp_default": "left_tip", "mount_frame": "gripper_pole", "grasp_frames": ["left_tip", "right_tip"]},
    }


def kit_manifest(pid: str, base: str, gripper: str, rpy=(0.0, 0.0, 1.5707963267948966)) -> dict:
    return {
        "id": pid, "name": "iiwa with PR2 gripper", "category": "robot.kit", "kind": "kit",
        "frames": {"tcp_default": "gripper/left_tip", "mount_frame": "lbr_iiwa_link_0",
                   "flange_frame": "gripper/gripper_pole"},
        "order": {"part_number": "KIT-IIWA-PR2", "unit": "kit",
                  "includes": [{"name": "arm", "catalog": base, "part_number": None, "qty": 1, "note": None},
                               {"name": "gripper", "catalog": gripper, "part_number": None, "qty": 1,
                                "note": None}]},
        "kit": {"base": base, "attachments": [
            {"package": gripper, "alias": "gripper", "parent_frame": "lbr_iiwa_link_7",
             "mount_frame": "gripper_pole", "offset": {"xyz": [0.0, 0.0, 0.05], "rpy": list(rpy)}}],
            "representation": {"status": "unknown", "evidence": [], "note": "assembled from the two packages"}},
    }


def build_commit(root: pathlib.Path, newer: bool) -> pathlib.Path:
    """One state of the catalog dataset: index.json and the packages."""
    products = []

    def add(pid, distribution="public", urdf=None, usd=None):
        entry = {"id": pid, "distribution": distribution}
        assets = {}
        if urdf:
            assets["urdf"] = f"{pid}/{urdf}"
        if usd:
            assets["usd"] = f"{pid}/{usd}"
        if assets:
            entry["assets"] = assets
        products.append(entry)

    for pid, reach in [(IIWA, 850.0)] + ([(IIWA2, 820.0)] if newer else []):
        d = root / pid
        add(pid, urdf=_copy_urdf(DATA / "kuka_iiwa/model.urdf", d, "model.urdf"))
        _manifest(d, iiwa_manifest(pid, reach))
    d = root / PANDA
    add(PANDA, urdf=_copy_urdf(DATA / "franka_panda/panda.urdf", d, "panda.urdf"))
    _manifest(d, {"id": PANDA, "name": "Panda", "category": "robot.manipulator",
                  "frames": {"tcp_default": "panda_grasptarget", "flange_frame": "panda_link8",
                             "mount_frame": "panda_link0"}})
    husky_package(root, frames={"mount_frame": "base_link"})
    add(HUSKY, urdf="husky.urdf")
    d = root / GRIPPER
    add(GRIPPER, urdf=_copy_urdf(DATA / "pr2_gripper.urdf", d, "pr2_gripper.urdf"))
    _manifest(d, gripper_manifest())
    add(KIT)
    _manifest(root / KIT, kit_manifest(KIT, IIWA, GRIPPER))
    d = root / CAMERA
    d.mkdir(parents=True)
    (d / "d435.urdf").write_text(CAMERA_URDF)
    add(CAMERA, urdf="d435.urdf")
    _manifest(d, {"id": CAMERA, "name": "RealSense D435", "category": "sensor.camera",
                  "manufacturer": {"name": "Intel"},
                  "specs": {"resolution_h_px": 640.9, "resolution_v_px": 480, "fov_h_deg": 87,
                            "min_range_mm": 105, "max_range_mm": 10000},
                  "frames": {"mount_frame": "mount", "camera_frames": ["missing", "optical"]}})
    d = root / LIDAR
    d.mkdir(parents=True)
    (d / "vlp16.urdf").write_text(LIDAR_URDF)
    add(LIDAR, urdf="vlp16.urdf")
    _manifest(d, {"id": LIDAR, "name": "VLP-16", "category": "sensor.lidar", "manufacturer": {"name": "Velodyne"},
                  "specs": {"scan_fov_deg": 360, "angular_resolution_deg": 0.2, "min_range_mm": 0,
                            "max_range_mm": 100000, "channels": 16, "vfov_deg": 30},
                  "frames": {"lidar_frames": ["scan"]}})
    d = root / TABLE
    d.mkdir(parents=True)
    for name in ("table.obj", "table.mtl"):
        shutil.copyfile(DATA / "table" / name, d / name)
    add(TABLE)
    _manifest(d, {"id": TABLE, "name": "Table", "category": "fixture.table"})
    (root / "index.json").write_text(json.dumps({"products": products}, indent=1))
    return root


class RevisionNotFoundError(Exception):
    """The hub client's refusal of a revision it does not know."""


class FakeHub(types.ModuleType):
    """`huggingface_hub` as the catalog uses it, over fixture commits."""

    def __init__(self, commits: dict[str, pathlib.Path], cache: pathlib.Path, latest: str):
        super().__init__("huggingface_hub")
        import huggingface_hub as real

        # Resolved now: the real package loads its functions lazily, which
        # needs it in sys.modules, where this stand-in will be.
        self._signatures = {name: inspect.signature(getattr(real, name))
                            for name in ("dataset_info", "hf_hub_download", "snapshot_download")}
        self.commits = dict(commits)
        self.latest = latest
        self.cache = cache / "datasets--zorvane--zorvane-catalog"
        self.calls: list[tuple[str, tuple, dict]] = []
        self.fail: dict[str, Exception] = {}
        self.sha_override = None

    def _record(self, name, args, kwargs):
        self._signatures[name].bind(*args, **kwargs)
        self.calls.append((name, args, kwargs))
        if name in self.fail:
            raise self.fail[name]

    def _place(self, sha: str, rel: str) -> pathlib.Path:
        """The file as the hub client's cache holds it: a snapshot link into
        the blob store."""
        source = self.commits[sha] / rel
        data = source.read_bytes()
        blob = self.cache / "blobs" / hashlib.sha256(data).hexdigest()
        blob.parent.mkdir(parents=True, exist_ok=True)
        if not blob.exists():
            blob.write_bytes(data)
        target = self.cache / "snapshots" / sha / rel
        target.parent.mkdir(parents=True, exist_ok=True)
        if target.is_symlink():
            target.unlink()
        target.symlink_to(os.path.relpath(blob, target.parent))
        return target

    def dataset_info(self, *args, **kwargs):
        self._record("dataset_info", args, kwargs)
        revision = kwargs.get("revision")
        sha = self.latest if revision is None else revision
        if self.sha_override is not None:
            sha = self.sha_override
        elif sha not in self.commits:
            raise RevisionNotFoundError(f"Invalid rev id: {revision}")
        return types.SimpleNamespace(sha=sha, id=args[0])

    def hf_hub_download(self, *args, **kwargs):
        self._record("hf_hub_download", args, kwargs)
        return str(self._place(kwargs["revision"], kwargs["filename"]))

    def snapshot_download(self, *args, **kwargs):
        self._record("snapshot_download", args, kwargs)
        sha = kwargs["revision"]
        root = self.commits[sha]
        for path in sorted(root.rglob("*")):
            rel = path.relative_to(root).as_posix()
            if path.is_file() and any(fnmatch.fnmatchcase(rel, p) for p in kwargs["allow_patterns"]):
                self._place(sha, rel)
        snapshot = self.cache / "snapshots" / sha
        snapshot.mkdir(parents=True, exist_ok=True)
        return str(snapshot)


def build(tmp: pathlib.Path):
    """Both commits under `tmp`; the newer one adds iiwa r2."""
    return {SHA1: build_commit(tmp / "c1", newer=False), SHA2: build_commit(tmp / "c2", newer=True)}
