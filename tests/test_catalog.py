"""The model catalog as users meet it: products named by id (or shorthand)
and fetched through the hub client at one pinned commit, local packages and
kits, catalog cameras and lidars, catalog robots in saved projects and in
generated scripts. A two-commit catalog built from pybullet_data's robots is
served by a stand-in hub client (tests/_catalog_fixture.py) that checks
every call against the real client's signature; pinocchio and scipy give
second opinions on the loaded models."""

import copy
import json
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys

import jsonschema
import numpy as np
import pinocchio
import pytest
import yaml
from scipy.spatial.transform import Rotation

import zorvane as zv
import zorvane.catalog
import _catalog_fixture as F

PAGE = "https://huggingface.co/datasets/zorvane/zorvane-catalog"


@pytest.fixture(scope="session")
def commits(tmp_path_factory):
    return F.build(tmp_path_factory.mktemp("catalog"))


@pytest.fixture
def hub(commits, tmp_path, monkeypatch):
    fake = F.FakeHub(commits, tmp_path / "hub-cache", F.SHA2)
    monkeypatch.setitem(sys.modules, "huggingface_hub", fake)
    return fake


def source_of(robot):
    return json.loads(zv.Scene(robot)._project_json())["robots"][0]["source"]


def write_package(root, pid, manifest, urdf="pr2_gripper.urdf"):
    """A local package `root/pid` of the PR2 gripper with this manifest."""
    d = pathlib.Path(root) / pid
    F._copy_urdf(F.DATA / "pr2_gripper.urdf", d, urdf)
    (d / "manifest.yaml").write_text(manifest if isinstance(manifest, str) else yaml.safe_dump(manifest, sort_keys=False))
    return d


def pin_model(urdf):
    model = pinocchio.buildModelFromUrdf(str(urdf))
    return model, model.createData()


def pin_frame(model, data, q, name):
    pinocchio.framesForwardKinematics(model, data, q)
    return data.oMf[model.getFrameId(name)]


# ---- download -------------------------------------------------------------------------

def test_three_calls_at_the_pinned_sha_and_the_provenance(hub):
    robot = zv.Robot.from_catalog("iiwa/lbr-iiwa-14")
    assert [c[0] for c in hub.calls] == ["dataset_info", "hf_hub_download", "snapshot_download"]
    assert hub.calls[0] == ("dataset_info", (F.REPO,), {"revision": None})
    assert hub.calls[1] == ("hf_hub_download", (F.REPO,),
                            {"repo_type": "dataset", "revision": F.SHA2, "filename": "index.json"})
    # The shorthand resolves to the highest public revision.
    assert hub.calls[2] == ("snapshot_download", (F.REPO,),
                            {"repo_type": "dataset", "revision": F.SHA2, "allow_patterns": [f"{F.IIWA2}/*"]})
    src = source_of(robot)
    assert (src["id"], src["revision"]) == (F.IIWA2, F.SHA2)
    # A given revision reaches dataset_info only; the downloads use its sha.
    hub.calls.clear()
    robot = zv.Robot.from_catalog(id="lbr-iiwa-14", revision=F.SHA1)
    assert hub.calls[0][2] == {"revision": F.SHA1}
    assert {c[2]["revision"] for c in hub.calls[1:]} == {F.SHA1}
    assert source_of(robot)["id"] == F.IIWA
    assert robot.tcp_link == robot.flange_link == "lbr_iiwa_link_7" and robot.mount_link == "lbr_iiwa_link_0"
    assert robot.allowed_collisions == [("lbr_iiwa_link_0", "lbr_iiwa_link_2")]


def test_usd_package_from_the_catalog(commits, tmp_path, monkeypatch):
    """A package that ships its robot as a USD stage (with the payload
    files beside it) loads through the USD importer, pinned like any other."""
    pid, sha = "franka/panda/panda-usd/r1", "3" * 40
    root = tmp_path / "c3"
    shutil.copytree(commits[F.SHA1], root, symlinks=True)
    shutil.copytree(pathlib.Path(__file__).parent / "fixtures/usd_robots/franka_panda", root / pid)
    F._manifest(root / pid, {"id": pid, "name": "Panda", "category": "robot.manipulator",
                             "frames": {"tcp_default": "panda_hand", "flange_frame": "panda_link8",
                                        "mount_frame": "panda_link0"}})
    index = json.loads((root / "index.json").read_text())
    index["products"].append({"id": pid, "distribution": "public", "assets": {"usd": f"{pid}/panda.usda"}})
    (root / "index.json").write_text(json.dumps(index))
    fake = F.FakeHub({sha: root}, tmp_path / "hub-cache", sha)
    monkeypatch.setitem(sys.modules, "huggingface_hub", fake)

    robot = zv.Robot.from_catalog("panda-usd")
    assert [c[0] for c in fake.calls] == ["dataset_info", "hf_hub_download", "snapshot_download"]
    assert fake.calls[2][2]["allow_patterns"] == [f"{pid}/*"]
    # The stage is read from the snapshot, payload included.
    assert (fake.cache / "snapshots" / sha / pid / "Payload" / "Contents.usda").is_symlink()
    plain = zv.Robot.from_usd(str(root / pid / "panda.usda"))
    assert robot.link_names == plain.link_names and robot.joint_names == plain.joint_names
    # The manifest's frames name the stage's links by their last segment.
    assert [link.rsplit("/", 1)[1] for link in (robot.tcp_link, robot.flange_link, robot.mount_link)] == [
        "panda_hand", "panda_link8", "panda_link0"]
    src = source_of(robot)
    assert (src["id"], src["revision"], src["inner"]["kind"]) == (pid, sha, "usd")
    assert pathlib.Path(src["inner"]["path"]) == fake.cache / "snapshots" / sha / pid / "panda.usda"
    # Asked for a URDF, the package has none to give.
    with pytest.raises(ValueError, match=f"^catalog package `{pid}` ships no urdf model$"):
        zv.Robot.from_catalog(pid, format="urdf")


def test_download_failures(hub, monkeypatch):
    with pytest.raises(ValueError, match=r'^unknown format `URDF`; pass "urdf", "usd", or omit it$'):
        zv.Robot.from_catalog("iiwa", format="URDF")
    assert hub.calls == []  # the format is checked before the hub is asked
    with pytest.raises(TypeError, match="takes 1 positional argument"):
        zv.catalog_package("iiwa", F.SHA1)
    cases = [
        ({"revision": "nope"}, f"cannot reach the catalog dataset {PAGE}: RevisionNotFoundError: Invalid rev id: nope"),
        ({"sha": "main"}, "the catalog dataset reported no commit sha (got `main`)"),
        ({"fail": ("hf_hub_download", OSError("offline"))},
         f"cannot fetch the catalog index from {PAGE}: OSError: offline"),
        ({"fail": ("snapshot_download", KeyError("x"))}, f"catalog download failed for `{F.PANDA}`: KeyError: 'x'"),
        ({"id": "nothing"}, "`nothing` is not in the catalog. Available: "),
        ({"id": "r1"}, "`r1` is ambiguous in the catalog: matches kuka/iiwa/lbr-iiwa-14/r1, franka/panda/panda/r1, "),
        ({"id": F.TABLE, "robot": True}, f"catalog package `{F.TABLE}` ships no urdf or usd model"),
        ({"id": F.PANDA, "format": "usd", "robot": True}, f"catalog package `{F.PANDA}` ships no usd model"),
    ]
    for case, message in cases:
        hub.fail.clear()
        hub.sha_override = case.get("sha")
        if "fail" in case:
            hub.fail[case["fail"][0]] = case["fail"][1]
        call = (lambda: zv.Robot.from_catalog(case["id"], format=case.get("format"))) if case.get("robot") else \
            (lambda: zv.catalog_package(case.get("id", "panda"), revision=case.get("revision")))
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value).startswith(message), (str(err.value), message)
    hub.sha_override = None
    hub.fail.clear()
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)
    with pytest.raises(ValueError, match="^the catalog needs the optional dependency `huggingface_hub` — install it "
                                         r"with `pip install zorvane\[catalog\]`$"):
        zv.catalog_package("panda")


def index_hub(tmp_path, monkeypatch, products):
    root = tmp_path / "index-only"
    root.mkdir()
    (root / "index.json").write_text(json.dumps({"products": products}))
    fake = F.FakeHub({F.SHA1: root}, tmp_path / "cache", F.SHA1)
    monkeypatch.setitem(sys.modules, "huggingface_hub", fake)
    return fake


@pytest.mark.parametrize(("products", "query", "answer"), [
    ([("v/f/m/r1", "public"), ("v/f/m/r2", "public")], ["m", "f/m", "v/m", "/m//"], "v/f/m/r2"),
    ([("v/f/m/r1", "public"), ("v/f/m/r2", "public")], ["v/f/m/r1"], "v/f/m/r1"),
    ([("v/f/m/r9", "public"), ("v/f/m/r10", "public")], ["m"], "v/f/m/r10"),
    ([("v/f/m/r+7", "public"), ("v/f/m/r6", "public")], ["m"], "v/f/m/r+7"),
    ([("v/f/m/r3", "recipe_only"), ("v/f/m/r2", "public")], ["m"], "v/f/m/r2"),
    ([("v/f/m/r3", "recipe_only"), ("v/f/m/r2", "metadata_only")], ["m"], "v/f/m/r3 not public"),
    ([("v/f/m/r2", "public"), ("v/f/m/r02", "public")], ["m"], "v/f/m/r2"),
    ([("v/f/m/r2", "public"), ("v/f/m/latest", "public")], ["m"], "ambiguous: v/f/m/r2, v/f/m/latest"),
    ([("v/f/m/r2", "public"), ("v/g/m/r5", "public")], ["m"], "ambiguous: v/f/m/r2, v/g/m/r5"),
    ([("v/f/m/r-7", "public"), ("v/f/m/r4294967296", "public")], ["m"],
     "ambiguous: v/f/m/r-7, v/f/m/r4294967296"),
    ([("v/f/model/r1", "public")], ["mod"], "missing"),
])
def test_resolution_table(tmp_path, monkeypatch, products, query, answer):
    entries = [{"id": i, "distribution": d} for i, d in products] + [{"id": "probe/p/p/r1"}]
    index_hub(tmp_path, monkeypatch, entries)
    base = pathlib.Path(zv.catalog_package("probe/p/p/r1")).parents[3]
    for q in query:
        if answer.startswith("ambiguous: "):
            with pytest.raises(ValueError, match=f"^`{q}` is ambiguous in the catalog: matches {answer[11:]}$"):
                zv.catalog_package(q)
        elif answer == "missing":
            with pytest.raises(ValueError, match=f"^`{q}` is not in the catalog. Available: "):
                zv.catalog_package(q)
        elif answer.endswith(" not public"):
            pid = answer.split()[0]
            with pytest.raises(ValueError) as err:
                zv.catalog_package(q)
            assert str(err.value) == (
                f"catalog package `{pid}` is distributed as `recipe_only`: it ships metadata only. Build the package "
                f"locally with zorvane-catalog-builder and load the result with Robot.from_package (see {PAGE})")
        else:
            assert pathlib.Path(zv.catalog_package(q)).relative_to(base).as_posix() == answer


def test_index_shapes(tmp_path, monkeypatch):
    fake = index_hub(tmp_path, monkeypatch, [
        {"id": "a/b/c/r1", "distribution": 5, "assets": "x"}, {"id": 3}, "text", {"id": "a/b/c/r1", "x": 1}])
    assert zv.catalog_package("a/b/c/r1").endswith("a/b/c/r1")
    with pytest.raises(ValueError, match=r"^`q` is not in the catalog. Available: a/b/c/r1, a/b/c/r1 \(see "):
        zv.catalog_package("q")
    (fake.commits[F.SHA1] / "index.json").write_text('{"products": {}}')
    with pytest.raises(ValueError, match=r"^`q` is not in the catalog. Available:  \(see "):
        zv.catalog_package("q")
    (fake.commits[F.SHA1] / "index.json").write_text('{"products": [')
    with pytest.raises(ValueError, match=r"index.json: invalid index.json: "):
        zv.catalog_package("q")


# ---- loaded models against pinocchio ----------------------------------------------------

def test_models_match_pinocchio(hub, commits):
    for pid, urdf in [(F.IIWA, "model.urdf"), (F.PANDA, "panda.urdf"), (F.GRIPPER, "pr2_gripper.urdf")]:
        robot = zv.Robot.from_catalog(pid)
        model, data = pin_model(commits[F.SHA2] / pid / urdf)
        names = [model.names[j] for j in range(1, model.njoints)]
        # pinocchio moves a mimic follower as a joint of its own.
        assert sorted(robot.joint_names + list(robot.mimic_joints)) == sorted(names)
        for name, (lo, hi) in zip(robot.joint_names, robot.joint_limits):
            j = model.getJointId(name)
            assert (lo, hi) == pytest.approx((model.lowerPositionLimit[model.idx_qs[j]],
                                              model.upperPositionLimit[model.idx_qs[j]]))
    # TCP of the arm and grasp frames of the gripper, at a pose away from zero.
    robot = zv.Robot.from_catalog(F.IIWA)
    model, data = pin_model(commits[F.SHA2] / F.IIWA / "model.urdf")
    q = np.linspace(-0.8, 0.9, 7)
    scene = zv.Scene(robot)
    scene.set_joint_positions(list(q))
    p, quat = scene.link_pose(robot.tcp_link)
    ref = pin_frame(model, data, q, robot.tcp_link)
    assert p == pytest.approx(ref.translation, abs=1e-9)
    assert Rotation.from_quat(quat).as_matrix() == pytest.approx(ref.rotation, abs=1e-9)


def test_published_kit_welds_the_gripper_at_the_kits_commit(hub, commits):
    kit = zv.Robot.from_catalog(F.KIT, revision=F.SHA1)
    # 3 calls for the kit, 3 for each of its two components, all at one sha.
    assert len(hub.calls) == 9 and {c[2].get("revision") for c in hub.calls[1:]} == {F.SHA1}
    assert kit.name == "iiwa-pr2-kit"
    assert (kit.tcp_link, kit.mount_link, kit.flange_link) == ("gripper/left_tip", "lbr_iiwa_link_0",
                                                               "gripper/gripper_pole")
    src = source_of(kit)
    assert (src["revision"], src["inner"]["kind"]) == (F.SHA1, "composite")
    assert src["inner"]["base"]["revision"] == src["inner"]["tool"]["revision"] == F.SHA1
    # The gripper sits on link 7 at (0, 0, 0.05), a quarter turn about z.
    arm, arm_data = pin_model(commits[F.SHA1] / F.IIWA / "model.urdf")
    grip, grip_data = pin_model(commits[F.SHA1] / F.GRIPPER / "pr2_gripper.urdf")
    q = np.array([0.3, -0.5, 0.2, 1.0, -0.4, 0.6, 0.1])
    X_W7 = pin_frame(arm, arm_data, q, "lbr_iiwa_link_7")
    X_7P = pinocchio.SE3(Rotation.from_euler("xyz", [0, 0, math.pi / 2]).as_matrix(), np.array([0, 0, 0.05]))
    X_PT = pin_frame(grip, grip_data, np.zeros(grip.nq), "left_tip")
    expected = X_W7 * X_7P * X_PT
    scene = zv.Scene(kit)
    scene.set_joint_positions(list(q) + [0.0, 0.0])
    p, quat = scene.link_pose("gripper/left_tip")
    assert p == pytest.approx(expected.translation, abs=1e-9)
    assert Rotation.from_quat(quat).as_matrix() == pytest.approx(expected.rotation, abs=1e-9)


# ---- local packages and kits --------------------------------------------------------------

def test_local_kit_and_its_revision(commits, tmp_path, monkeypatch):
    root = tmp_path / "local"
    shutil.copytree(commits[F.SHA1], root, symlinks=True)
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)  # no hub call is made
    calls = []
    real = zv.catalog._kit_revision
    monkeypatch.setattr(zv.catalog, "_kit_revision", lambda r, c: calls.append((r, c)) or real(r, c))
    kit = zv.Robot.from_package(root / F.KIT)
    base = zv.Robot.from_package(str(root / F.IIWA))
    grip = zv.Robot.from_package(root / F.GRIPPER)
    revisions = [source_of(r)["revision"] for r in (kit, base, grip)]
    own = zv.catalog._package_info((root / F.KIT).resolve())[3]
    assert calls == [(own, revisions[1:])]
    assert revisions[0] == real(own, revisions[1:]) and all(r.startswith("local-sha256:") for r in revisions)
    # The same kit found through an explicit root, and refused without one.
    elsewhere = tmp_path / "elsewhere"
    shutil.copytree(root / F.KIT, elsewhere)
    assert zv.Robot.from_package(elsewhere, catalog_root=root).link_names == kit.link_names
    with pytest.raises(ValueError, match="^local kits need catalog_root pointing to the directory containing "
                                         "component catalog IDs$"):
        zv.Robot.from_package(elsewhere)
    # A component reached through a link that leads out of the root.
    shutil.rmtree(root / F.GRIPPER)
    os.symlink(commits[F.SHA1] / F.GRIPPER, root / F.GRIPPER)
    with pytest.raises(ValueError, match=f"^kit component {F.GRIPPER} escapes catalog_root$"):
        zv.Robot.from_package(root / F.KIT)
    shutil.rmtree(root / "willow")
    with pytest.raises(ValueError, match=f"^kit component {F.GRIPPER}: No such file or directory$"):
        zv.Robot.from_package(root / F.KIT)
    # Content changes the revision; a second read does not.
    assert zv.catalog._package_info((root / F.IIWA).resolve()) == zv.catalog._package_info((root / F.IIWA).resolve())
    (root / F.IIWA / "notes.txt").write_text("x")
    assert source_of(zv.Robot.from_package(root / F.IIWA))["revision"] != revisions[1]


def test_manifest_reading(tmp_path, capsys):
    pid = "acme/grippers/pr2/r1"
    good = F.gripper_manifest() | {"id": pid}
    good["specs"] = {"controller": ["c1", "c2"], "stroke_mm": 90, "ok": True, "text": "x", "payload_kg": 2.5}
    good["frames"] = good["frames"] | {"camera_frames": "left_tip", "flange_frame": "nothing",
                                       "arms": [{"name": "a", "tcp_default": "left_tip"}, {"name": "b"}],
                                       "groups": [{"name": "g", "tip": "right_tip", "joints": []}]}
    good["self_collision"] = {"allowed_pairs": [["left_tip", "right_tip"], ["left_tip"], ["left_tip", "ghost"]]}
    good["unknown_top"] = {"anything": 1}
    good["sources"] = None
    robot = zv.Robot.from_package(write_package(tmp_path, pid, good))
    src = source_of(robot)
    assert src["specs"] == [["stroke_mm", 90.0], ["payload_kg", 2.5]] and src["controllers"] == ["c1", "c2"]
    assert src["arms"] == [{"name": "a", "tip": "left_tip"}] and robot.groups == ["a"]
    assert src["allowed_collisions"] == [["left_tip", "right_tip"]] and "sources" not in src
    assert robot.flange_link is None
    err = capsys.readouterr().err.splitlines()
    assert err == [f"zorvane: catalog `{pid}`: manifest flange_frame `nothing` is not a link; ignored",
                   f"zorvane: catalog `{pid}`: self_collision pair `left_tip` x `ghost` names a link the model does "
                   "not have; ignored"]

    bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
        f"{c}: &{c} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n"
        for p, c in zip("abcdefgh", "bcdefghi")) + f"electrical: *i\nid: {pid}\n"
    assert len(bomb) < 2048
    cases = [
        ({"order": {"bogus": 1}}, "manifest.yaml: order: unknown field `bogus`"),
        ({"id": 5}, "manifest requires id"),
        ({"kind": "kit"}, "kind: kit and kit content must be declared together"),
        ({"kind": 3}, "invalid type: integer `3`, expected a string at line 1 column 1"),
        ({"sources": [{"kind": "x"}]}, "manifest.yaml: sources: "),
        ({"frames": {"arms": [{"name": "a", "tcp_default": "nowhere"}]}},
         f"catalog `{pid}`: group `a` tips at `nowhere`, which is not a link"),
        ({"self_collision": {"allowed_pairs": [["left_tip", "left_tip"]]}}, f"catalog `{pid}`: "),
    ]
    for change, message in cases:
        manifest = {**good, **change}
        if change.get("id") == 5:
            manifest["order"] = None
        d = write_package(tmp_path / "c", pid, manifest)
        with pytest.raises(ValueError) as e:
            zv.Robot.from_package(d)
        assert message in str(e.value), (str(e.value), message)
    with pytest.raises(ValueError, match="manifest.yaml: electrical: section too large$"):
        zv.Robot.from_package(write_package(tmp_path / "bomb", pid, bomb))
    # A manifest that is no mapping, or no YAML, is refused naming it.
    for name, text, message in [
        ("empty", "", "the top level must be a mapping of keys, got an empty document"),
        ("list", "- id\n- name\n", "the top level must be a mapping of keys, got a list"),
        ("text", "just words\n", "the top level must be a mapping of keys, got a text"),
        ("flow", f"id: [{pid}\nname: x\n", "invalid YAML at line 2 column 5: expected ',' or ']', but got ':'"),
        ("tab", f"id: {pid}\n\tname: x\n", "invalid YAML at line 2 column 1: found character '\\t' that cannot "
                                          "start any token"),
    ]:
        d = write_package(tmp_path / name, pid, text)
        with pytest.raises(ValueError) as e:
            zv.Robot.from_package(d)
        assert str(e.value) == f"{d}/manifest.yaml: {message}"
    with pytest.raises(ValueError, match=f"^{tmp_path}/gone: No such file or directory$"):
        zv.Robot.from_package(tmp_path / "gone")


@pytest.mark.parametrize("value", [".nan", ".NaN", ".inf", "-.Inf", "+.INF"])
def test_a_non_finite_spec_is_refused_when_the_package_loads(tmp_path, value):
    """A hand-edited manifest whose spec YAML reads as NaN or infinity names
    the manifest and the spec, as a pinning's attribute is refused, before
    it could reach a bill's totals or a project file."""
    pid = "acme/grippers/pr2/r1"
    text = yaml.safe_dump(F.gripper_manifest() | {"id": pid}, sort_keys=False)
    assert "stroke_mm: 90\n" in text
    d = write_package(tmp_path, pid, text.replace("stroke_mm: 90\n", f"stroke_mm: 90\n  grip_n: {value}\n"))
    with pytest.raises(ValueError) as e:
        zv.Robot.from_package(d)
    assert str(e.value) == f"{d}/manifest.yaml: specs: `grip_n` must be a finite number"


MANIFEST_SLIPS = [
    # (where, the change, the refusal after "{manifest}: ")
    ("specs", {"reach_mm": -820}, "specs: `reach_mm` must not be negative"),
    ("specs", {"reach_mm": 1e308}, "specs: `reach_mm` must be at most 1000000000000 in magnitude"),
    ("specs", {"mass_kg": 10 ** 400}, "specs: `mass_kg` must be at most 1000000000000 in magnitude"),
    ("specs", {"cycle_s": -1e13}, "specs: `cycle_s` must be at most 1000000000000 in magnitude"),
    ("specs", {"reach_mm": "far"}, "specs: `reach_mm` must be a number, got a text"),
    ("specs", {"payload_kg": True}, "specs: `payload_kg` must be a number, got a boolean"),
    ("specs", {"fov_h_deg": [87]}, "specs: `fov_h_deg` must be a number, got a list"),
    ("specs", {"reach_mm": 820, "j1_min_deg": -170, "ip_rating": "IP54", "blank_mm": None}, None),
    ("offset", {"xyz": [0.0, 0.0, 1e300]}, "kit: attachments[0] (`gripper`): offset.xyz must be at most 1000 m in "
                                           "magnitude"),
    ("offset", {"xyz": [-999.0, 0.0, 0.05], "rpy": [0.0, 0.0, 100.0]}, None),
]


@pytest.mark.parametrize("where,change,refusal", MANIFEST_SLIPS)
def test_manifest_slips_are_refused_naming_the_manifest_and_the_key(commits, tmp_path, where, change, refusal):
    """A figure of the wrong type, negative where its unit makes it a size,
    or absurd in magnitude, and a kit offset past a kilometre, are refused
    as the package loads; negative angles, texts without a unit and blank
    figures load."""
    root = tmp_path / "catalog"
    shutil.copytree(commits[F.SHA1], root, symlinks=True)
    pid = F.IIWA if where == "specs" else F.KIT
    manifest = yaml.safe_load((root / pid / "manifest.yaml").read_text())
    if where == "specs":
        manifest["specs"].update(change)
    else:
        manifest["kit"]["attachments"][0]["offset"].update(change)
    (root / pid / "manifest.yaml").write_text(yaml.safe_dump(manifest, sort_keys=False))
    if refusal is None:
        robot = zv.Robot.from_package(root / pid)
        assert robot.link_names
        return
    with pytest.raises(ValueError) as e:
        zv.Robot.from_package(root / pid)
    assert str(e.value) == f"{root / pid}/manifest.yaml: {refusal}"


def test_the_documented_manifests_load_as_attaching_by_hand(tmp_path):
    """The manifests of docs/catalog-packages.md, on pybullet's iiwa and PR2
    gripper, load; their sections are what the project schema describes;
    and the kit keeps what its parts declare: the gripper's grasp frames,
    the pose of every link and the arm's controller row in the bill, as the
    same gripper attached by hand at the same offset."""
    doc = (pathlib.Path(__file__).parents[1] / "docs" / "catalog-packages.md").read_text()
    manifests = {m["id"]: m for m in map(yaml.safe_load, re.findall(r"```yaml\n(.*?)```", doc, flags=re.S))}
    root = tmp_path / "catalog"
    arm_id, grip_id, kit_id = "kuka/iiwa/lbr-iiwa-14/r1", "willow/pr2/pr2-gripper/r1", "acme/kits/iiwa-pr2/r1"
    assert sorted(manifests) == sorted([arm_id, grip_id, kit_id])
    F._copy_urdf(F.DATA / "kuka_iiwa/model.urdf", root / arm_id, "model.urdf")
    F._copy_urdf(F.DATA / "pr2_gripper.urdf", root / grip_id, "pr2_gripper.urdf")
    for pid, manifest in manifests.items():
        F._manifest(root / pid, manifest)
    schema = json.loads(zv.project_schema())
    for manifest in manifests.values():
        for key, definition in (("kit", "KitSpec"), ("order", "CatalogOrder")):
            if key in manifest:
                jsonschema.validate(manifest[key], {"$ref": f"#/$defs/{definition}", "$defs": schema["$defs"]})

    kit = zv.Robot.from_package(root / kit_id)
    arm, grip = zv.Robot.from_package(root / arm_id), zv.Robot.from_package(root / grip_id)
    attachment = manifests[kit_id]["kit"]["attachments"][0]
    yaw = attachment["offset"]["rpy"][2]
    by_hand = arm.attach_tool(grip, flange=attachment["parent_frame"], prefix="gripper/",
                              offset_position=attachment["offset"]["xyz"],
                              offset_quaternion=[0.0, 0.0, math.sin(yaw / 2), math.cos(yaw / 2)])
    assert kit.grasp_frames == by_hand.grasp_frames == ["gripper/left_tip", "gripper/right_tip"]
    assert (kit.tcp_link, kit.mount_link) == ("gripper/left_tip", "lbr_iiwa_link_0")
    assert kit.link_names == by_hand.link_names and kit.joint_names == by_hand.joint_names
    q = list(np.linspace(-0.7, 0.8, len(kit.joint_names)))
    posed = []
    for robot in (kit, by_hand):
        scene = zv.Scene(robot)
        scene.set_joint_positions(q)
        posed.append([scene.link_pose(name) for name in robot.link_names])
    for (p, quat), (p2, quat2) in zip(*posed):
        assert p == pytest.approx(p2, abs=1e-15) and quat == pytest.approx(quat2, abs=1e-15)

    def bill(robot):
        scene = zv.Scene(robot, name="r1")
        return {r["category"]: r for r in json.loads(scene.bom().to_json())["rows"]}

    kit_rows, hand_rows = bill(kit), bill(by_hand)
    assert list(kit_rows) == ["robot.kit", "robot_controller"]
    assert list(hand_rows) == ["robot.manipulator", "tool.gripper", "robot_controller"]
    assert kit_rows["robot_controller"] == hand_rows["robot_controller"]
    assert (kit_rows["robot_controller"]["manufacturer"], kit_rows["robot_controller"]["model"]) == (
        "KUKA", "KUKA Sunrise Cabinet")
    assert kit_rows["robot.kit"]["catalog"]["id"] == kit_id and kit_rows["robot.kit"]["qty"] == 1


def test_kit_chain_guards(tmp_path):
    root = tmp_path / "chain"
    write_package(root, F.GRIPPER, F.gripper_manifest())
    previous = F.GRIPPER
    for level in range(32):
        pid = f"acme/kits/k{level}/r1"
        manifest = F.kit_manifest(pid, previous, F.GRIPPER)
        manifest["frames"] = {"tcp_default": "left_tip", "mount_frame": "gripper_pole"}
        manifest["kit"]["attachments"][0]["parent_frame"] = "left_tip"
        manifest["kit"]["attachments"][0]["alias"] = f"g{level}"
        write_package(root, pid, manifest)
        previous = pid
    assert zv.Robot.from_package(root / "acme/kits/k30/r1").name == "k30"  # 32 packages nest
    with pytest.raises(ValueError, match=r'^cyclic or too deeply nested kit dependency: \["acme/kits/k31/r1", '):
        zv.Robot.from_package(root / "acme/kits/k31/r1")
    cyclic = F.kit_manifest("acme/kits/self/r1", "acme/kits/self/r1", F.GRIPPER)
    write_package(root, "acme/kits/self/r1", cyclic)
    with pytest.raises(ValueError, match=r'^cyclic or too deeply nested kit dependency: \["acme/kits/self/r1"\] '
                                         r'-> acme/kits/self/r1$'):
        zv.Robot.from_package(root / "acme/kits/self/r1")


# ---- hostile content ----------------------------------------------------------------------------

def test_hostile_catalogs(tmp_path, monkeypatch):
    canary = tmp_path / "canary.urdf"
    canary.write_text('<robot name="canary"><link name="c"/></robot>')
    root = tmp_path / "dataset"
    write_package(root, F.GRIPPER, F.gripper_manifest())
    climbing = F.gripper_manifest() | {"id": "a/b/climb/r1"}
    d = write_package(root, "a/b/climb/r1", climbing)
    (d / "pr2_gripper.urdf").write_text((d / "pr2_gripper.urdf").read_text()
                                        .replace('filename="l_finger_tip.stl"', 'filename="../../../../../x.stl"'))
    outside = tmp_path / "outside-pkg"
    write_package(outside, "a/b/out/r1", F.gripper_manifest() | {"id": "a/b/out/r1"})
    # A package directory in the snapshot that links out of it.
    snapshot = tmp_path / "cache/datasets--zorvane--zorvane-catalog/snapshots" / F.SHA1
    (snapshot / "a/b/out").mkdir(parents=True)
    os.symlink(outside / "a/b/out/r1", snapshot / "a/b/out/r1")
    write_package(root, "a/b/copy/r1", F.gripper_manifest())  # copied under another id
    _deep_manifest(write_package(root, "a/b/deep/r1", F.gripper_manifest()) / "manifest.yaml")
    write_package(root, "a/b/flow/r1", "id: [a/b/flow/r1\nname: x\n")
    write_package(root, "a/b/list/r1", "- id\n")
    products = [{"id": i, "assets": {"urdf": f"{i}/pr2_gripper.urdf"}} for i in
                ("../x/y/r1", "/a/r1", "a/*/c/r1", F.GRIPPER, "a/b/climb/r1", "a/b/out/r1", "a/b/copy/r1",
                 "a/b/deep/r1", "a/b/flow/r1", "a/b/list/r1")]
    products.append({"id": "a/b/passwd/r1", "assets": {"urdf": "../../etc/passwd"}})
    products.append({"id": "a/b/canary/r1", "assets": {"urdf": os.path.relpath(canary, root)}})
    (root / "index.json").write_text(json.dumps({"products": products}))
    fake = F.FakeHub({F.SHA1: root}, tmp_path / "cache", F.SHA1)
    monkeypatch.setitem(sys.modules, "huggingface_hub", fake)
    for pid, path in [("../x/y/r1", "../x/y/r1"), ("/a/r1", "/a/r1"), ("a/*/c/r1", "a/*/c/r1"),
                      ("a/b/passwd/r1", "../../etc/passwd"), ("a/b/canary/r1", os.path.relpath(canary, root))]:
        with pytest.raises(ValueError, match=f"^catalog entry `{pid}` has an unsafe path `{path}`$".replace("*", r"\*")):
            zv.Robot.from_catalog(pid)
    assert [c[0] for c in fake.calls].count("snapshot_download") == 0
    for pid, message in [
        ("a/b/climb/r1", "^catalog package `a/b/climb/r1`: mesh `../../../../../x.stl` lies outside the package$"),
        ("a/b/out/r1", "^catalog package `a/b/out/r1`: `a/b/out/r1` leads outside the downloaded snapshot$"),
        ("a/b/copy/r1", f"^package identity mismatch: expected a/b/copy/r1, found {F.GRIPPER}$"),
        ("a/b/deep/r1", "/a/b/deep/r1/manifest.yaml: nested too deeply$"),
        ("a/b/flow/r1",
         "/a/b/flow/r1/manifest.yaml: invalid YAML at line 2 column 5: expected ',' or ']', but got ':'$"),
        ("a/b/list/r1", "/a/b/list/r1/manifest.yaml: the top level must be a mapping of keys, got a list$"),
    ]:
        with pytest.raises(ValueError, match=message):
            zv.Robot.from_catalog(pid)
    assert zv.Robot.from_catalog(F.GRIPPER).name == "physics"  # the store's own links are followed
    # A local package whose model file links out of it.
    local = write_package(tmp_path / "local", F.GRIPPER, F.gripper_manifest())
    (local / "pr2_gripper.urdf").unlink()
    os.symlink(canary, local / "pr2_gripper.urdf")
    with pytest.raises(ValueError, match=f"^catalog package `{F.GRIPPER}`: model `pr2_gripper.urdf` lies outside "
                                         "the package$"):
        zv.Robot.from_package(local)
    # A kit naming a component that climbs out of the root is refused by its manifest.
    bad = F.kit_manifest("a/b/kit/r1", "../../escape", F.GRIPPER)
    with pytest.raises(ValueError, match="^kit needs a full base catalog ID and attachments$"):
        zv.Robot.from_package(write_package(tmp_path / "kits", "a/b/kit/r1", bad))


def _deep_manifest(path):
    path.write_text("id: " + "[" * 50_000 + "]" * 50_000 + "\n")


def _manifest_to_dev_zero(path):
    path.unlink()
    os.symlink("/dev/zero", path)


def _manifest_fifo(path):
    path.unlink()
    os.mkfifo(path)


def _fifo_beside(path):
    os.mkfifo(path.parent / "meshes.pipe")


def _device_beside(path):
    os.symlink("/dev/zero", path.parent / "zero.stl")  # a link leading out is not read


@pytest.mark.parametrize(("make", "message"), [
    (_deep_manifest, "{manifest}: nested too deeply"),
    (_manifest_to_dev_zero, "{manifest}: a link that leads outside the package or to no regular file"),
    (_manifest_fifo, "{manifest}: not a regular file"),
    (_fifo_beside, "{package}/meshes.pipe: not a regular file"),
    (_device_beside, None),
], ids=["nested 50,000 deep", "manifest linked to /dev/zero", "manifest a FIFO", "a FIFO in the package",
        "a link to /dev/zero in the package"])
def test_hostile_local_packages_end_within_seconds(tmp_path, make, message):
    # Read in a child under a timeout: a read that blocks on a FIFO or
    # streams /dev/zero would end the test instead of hanging it.
    package = write_package(tmp_path, F.GRIPPER, F.gripper_manifest())
    make(package / "manifest.yaml")
    code = ("import sys, zorvane\n"
            "try:\n"
            "    zorvane.Robot.from_package(sys.argv[1]); print('loaded')\n"
            "except Exception as e:\n"
            "    print(type(e).__name__ + ': ' + str(e)[:300])\n")
    out = subprocess.run([sys.executable, "-c", code, str(package)], capture_output=True, text=True, timeout=60,
                         check=False)
    assert out.returncode == 0, out.stderr[-500:]
    expected = "loaded" if message is None else "ValueError: " + message.format(
        manifest=package / "manifest.yaml", package=package)
    assert out.stdout.strip() == expected


# ---- cameras and lidars --------------------------------------------------------------------------

def test_catalog_camera_and_lidar(hub, commits):
    scene = zv.Scene()
    scene.add_camera("cam", position=(1, 2, 3), quaternion=(0, 0, math.sin(0.4), math.cos(0.4)), from_catalog="d435")
    scene.add_lidar("lid", position=(0, 0, 1), yaw=90, from_catalog="vlp-16", revision=F.SHA1)
    scene.add_camera("aimed", position=(0, 0, 2), look_at=(1, 0, 2), from_catalog="d435", fov=50)
    doc = json.loads(scene._project_json())
    cam, aimed = doc["cameras"]
    assert (cam["fov_deg"], cam["resolution"], cam["near"], cam["far"]) == (87.0, [640, 480], 0.105, 10.0)
    assert aimed["fov_deg"] == 50.0  # an explicit argument beats the package
    # The optical frame: mount face pose, then the package's offset, then a
    # half turn about x (the package looks along +z, the scene along -z).
    X_WM = (Rotation.from_quat([0, 0, math.sin(0.4), math.cos(0.4)]), np.array([1.0, 2.0, 3.0]))
    R_MO = Rotation.from_euler("xyz", [-math.pi / 2, 0, -math.pi / 2]) * Rotation.from_euler("x", math.pi)
    position, quaternion = cam["pose"]["position"], cam["pose"]["quaternion"]
    assert position == pytest.approx(X_WM[1] + X_WM[0].apply([0.01, 0.0175, 0.0125]), abs=1e-12)
    assert (Rotation.from_quat(quaternion).inv() * X_WM[0] * R_MO).magnitude() == pytest.approx(0, abs=1e-9)
    # look_at aims the optical axis itself: no offset.
    assert aimed["pose"]["position"] == pytest.approx([0, 0, 2])
    lid = doc["lidars"][0]
    assert (lid["fov_deg"], lid["resolution_deg"], lid["channels"], lid["vfov_deg"], lid["range"]) == \
        (360.0, 0.2, 16, 30.0, [0.05, 20.0])
    assert lid["pose"]["position"] == pytest.approx([0, 0, 1.0378])
    assert Rotation.from_quat(lid["pose"]["quaternion"]).as_euler("xyz")[2] == pytest.approx(math.pi / 2 + 0.5)
    parts = {p["target"]: p for p in doc["parts"]}
    assert parts["cam"]["part"]["catalog"] == {"id": F.CAMERA, "revision": F.SHA2}
    assert parts["lid"]["part"]["catalog"]["revision"] == F.SHA1
    assert parts["cam"]["part"]["attributes"]["fov_h_deg"] == 87.0
    assert (parts["cam"]["part"]["manufacturer"], parts["cam"]["part"]["model"]) == ("Intel", "RealSense D435")


def test_sensor_package_rules(hub, commits, capsys):
    manifest = commits[F.SHA2] / F.CAMERA / "manifest.yaml"
    original = manifest.read_text()
    try:
        doc = yaml.safe_load(original)
        doc["specs"] = {"resolution_h_px": 0.5, "resolution_v_px": 480}
        doc["frames"]["camera_frames"] = ["nothing"]
        manifest.write_text(yaml.safe_dump(doc))
        scene = zv.Scene()
        scene.add_camera("c", from_catalog=F.CAMERA)
        cam = json.loads(scene._project_json())["cameras"][0]
        assert (cam["resolution"], cam["fov_deg"], cam["pose"]["position"]) == ([1280, 720], 60.0, [0, 0, 0])
        assert capsys.readouterr().err == (f"zorvane: catalog `{F.CAMERA}`: no camera_frames entry matches a link; the "
                                           "optical axis stays at the mount face\n")
    finally:
        manifest.write_text(original)


# ---- records on robots --------------------------------------------------------------------------

def test_records_on_robots(hub):
    robot = zv.Robot.from_catalog(F.IIWA)
    own = source_of(robot)
    cleared = robot._with_catalog_mounting_json(json="[null, null, []]")
    src = source_of(cleared)
    assert not {"mounting", "order", "sources"} & set(src) and source_of(robot) == own
    # The review of a tool stack follows the snapshot; the receiver's does not change.
    grip = zv.Robot.from_catalog(F.GRIPPER)
    before = robot.attach_tool(grip)._mounting_report_json()
    assert cleared.attach_tool(grip)._mounting_report_json() != before
    assert robot.attach_tool(grip)._mounting_report_json() == before
    leaf = json.dumps([{**own["mounting"], "interfaces": [{**own["mounting"]["interfaces"][0], "frame": "link_0"}]},
                       own.get("order"), own["sources"]])
    plain = zv.Robot.from_urdf(str(F.DATA / "kuka_iiwa/model.urdf"))
    snapshot = json.dumps([own["mounting"], own.get("order"), own["sources"]])
    for target, text, message in [
        (robot, "[null, null]", "catalog mounting snapshot: "),
        (robot, leaf, "mounting frame `link_0` does not exist"),
        (plain, snapshot, "catalog mounting snapshot requires a catalog model"),
        (plain, json.dumps([{"interfaces": [], "requirements": []}, None, []]), ""),
    ]:
        with pytest.raises(ValueError) as err:
            target._with_catalog_mounting_json(text)
        assert str(err.value).startswith(message), str(err.value)
    assert source_of(robot._with_catalog_mounting_json(snapshot)) == own
    with pytest.raises(ValueError, match="^robot source: "):
        zv.Robot._from_source_json('{"kind": "catalog"')
    rebuilt = zv.Robot._from_source_json(json.dumps(own))
    assert source_of(rebuilt) == own and rebuilt.link_names == robot.link_names


def test_saved_source_reads_null_as_left_out(hub):
    """Every field of a saved catalog robot that a file may leave out reads
    an explicit null as left out, and so does a tool's role."""
    robot = zv.Robot.from_catalog(F.IIWA).attach_tool(zv.Robot.from_catalog(F.GRIPPER))
    own = source_of(robot)

    def rebuilt(edit):
        doc = copy.deepcopy(own)
        edit(doc)
        return source_of(zv.Robot._from_source_json(json.dumps(doc)))

    assert own["base"]["compatibility"] == {"mounts": [], "requires_adapter": [], "programs": []}
    # The mounting declaration cites the sources: both go together.
    for keys in (["compatibility"], ["specs"], ["controllers"], ["grasp"], ["arms"], ["allowed_collisions"],
                 ["kit"], ["electrical"], ["tcp"], ["manufacturer"], ["order"], ["mounting", "sources"]):
        nulls = rebuilt(lambda d: d["base"].update(dict.fromkeys(keys)))
        assert nulls == rebuilt(lambda d: [d["base"].pop(k, None) for k in keys]), keys
    assert rebuilt(lambda d: d.update(role=None)) == own
    with pytest.raises(ValueError, match=r'^robot source: invalid type: string "x", expected struct Compatibility'):
        zv.Robot._from_source_json(json.dumps({**own["base"], "compatibility": "x"}))


# ---- projects, scripts, layouts and reports -----------------------------------------------------

def without_xml(doc):
    if isinstance(doc, dict):
        return {k: without_xml(v) for k, v in doc.items() if k != "xml"}
    if isinstance(doc, list):
        return [without_xml(v) for v in doc]
    return doc


def project_schema_validator():
    return jsonschema.Draft202012Validator(json.loads(zv.project_schema()))


def test_saved_catalog_cell_loads_offline_and_replays(hub, commits, tmp_path):
    hub.latest = F.SHA1
    robot = zv.Robot.from_catalog("lbr-iiwa-14")
    scene = zv.Scene(robot)
    scene.add_lidar("lid", from_catalog="vlp-16")
    kit = zv.Robot.from_catalog(F.KIT)
    scene.add_robot(kit, name="kit")
    path = tmp_path / "cell.zorvane"
    scene.save_project(path)
    saved = scene._project_json()
    project_schema_validator().validate(json.loads(saved))
    # A new process without the stand-in hub (nor the network) loads it.
    code = ("import sys, zorvane as zv; sys.modules['huggingface_hub'] = None\n"
            f"print(zv.Scene.load_project({str(path)!r})._project_json())")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    # Equal but for the mesh paths, which point into the unpacked bundle.
    assert without_xml(json.loads(out)) == without_xml(json.loads(saved))
    # The script fetches the arm again at its first sha although a newer
    # catalog exists; the kit is embedded whole.
    hub.latest = F.SHA2
    script = scene.generate_python()
    assert f'robot = zv.Robot.from_catalog("{F.IIWA}", revision="{F.SHA1}")\n' in script
    assert "robot = robot._with_catalog_mounting_json(" in script and "zv.Robot._from_source_json(" in script
    namespace = {}
    exec(compile(script, "cell.py", "exec"), namespace)
    replayed = json.loads(namespace["scene"]._project_json())
    assert replayed["robots"][0]["source"]["revision"] == F.SHA1
    assert replayed["robots"] == json.loads(saved)["robots"]
    # Embedded on request.
    assert "from_catalog" not in scene.generate_python(embed_catalog=True)


def test_reach_and_report_identity(hub):
    hub.latest = F.SHA1
    scene = zv.Scene(zv.Robot.from_catalog("lbr-iiwa-14"))
    sheet = json.loads(scene.layout("json"))
    reach = [i for i in sheet["items"] if i["layer"] == "reach"]
    assert len(reach) == 1 and reach[0]["shape"]["radius"] == pytest.approx(0.85)
    report = json.loads(scene.cell_report([], clearance_dt=None).to_json())
    assert json.dumps(report).count(f"{F.IIWA}@{F.SHA1}") >= 1
