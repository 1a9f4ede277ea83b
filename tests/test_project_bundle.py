"""Project bundles as users meet them: a cell of real robots with mesh
files (pybullet's KUKA with a welded tool and xArm, example-robot-data's
Solo-12 walking on a vehicle, an OBJ obstacle shared by two obstacles, a
line with an AGV) saved as a zip bundle, read by Python's zipfile and
jsonschema, loaded in a fresh process elsewhere (another working folder,
HOME and cache) to the same timeline and saved again to the same document;
`_mesh_package` on OBJ files with their materials and textures; and
hostile bundles built with zipfile refused with their texts, nothing
written outside the cache's folder."""

from __future__ import annotations

import json
import os
import shutil
import re
import pathlib
import stat
import struct
import subprocess
import sys
import warnings
import zipfile
import zlib

import jsonschema
import pytest
from _build_tools import EXAMPLE_ROBOTS, data_required
from _project_cell import GRIPPER, PB, add_line, bake_record

import zorvane as zv
from zorvane import catalog, seq

HERE = pathlib.Path(__file__).resolve().parent
OBJ = HERE / "fixtures" / "mesh" / "l_block.obj"
SOLO = EXAMPLE_ROBOTS / "solo_description" / "robots" / "solo12.urdf"
SOLO_STANCE = {f"{leg}_{joint}": value for leg, sign in (("FL", 1), ("FR", 1), ("HL", -1), ("HR", -1))
               for joint, value in (("HAA", 0.0), ("HFE", 0.8 * sign), ("KFE", -1.6 * sign))}
PROGRAMS = ["line", "cell"]

if not SOLO.is_file():
    if data_required():
        raise RuntimeError(f"example-robot-data is not installed (no {SOLO})")
    pytest.skip("example-robot-data is not installed", allow_module_level=True)


@pytest.fixture(autouse=True)
def cache(tmp_path_factory, monkeypatch):
    folder = tmp_path_factory.getbasetemp() / "cache"
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(folder))
    return folder


def build() -> zv.Scene:
    kuka = zv.Robot.from_urdf(PB / "kuka_iiwa" / "model.urdf")
    tool = kuka.attach_tool(zv.Robot.from_urdf_string(GRIPPER), flange="lbr_iiwa_link_7", prefix="g_")
    scene = zv.Scene(tool, name="kuka", base_position=[0, -1, 0])
    scene.add_robot(zv.Robot.from_urdf(PB / "xarm" / "xarm6_robot.urdf"), name="xarm", base_position=[0, 1, 0])
    scene.add_robot(zv.Robot.from_urdf(SOLO), name="solo")
    scene.add_mesh("block", OBJ, [1.0, -1.0, 0.0])
    scene.add_mesh("block_copy", OBJ, [-2.0, 1.0, 0.0])

    scene.add_box("part", [0.1, 0.1, 0.1], [-1.0, -1.0, 0.05])
    add_line(scene)
    scene.add_vehicle("kennel", [], [[4, 0], [5.0, 0], [5.0, 0.6]], {"home": 0, "far": 2}, drive="holonomic")
    scene.mount_robot("kennel", robot="solo", gait=zv.Gait(
        legs={leg: (f"{leg}_FOOT", "point") for leg in ("FL", "FR", "HL", "HR")}, stance=SOLO_STANCE,
        period=0.4, lift=0.04, foot_radius=0.016))

    line = scene.sequence("line")
    line.step("feed", actions=[seq.start("feed")], transition=seq.rising("beam"))
    line.step("seen", transition=seq.elapsed(0.2))
    cell = scene.sequence("cell")
    cell.step("reach", actions=[seq.ramp({"lbr_iiwa_joint_2": 0.6, "lbr_iiwa_joint_4": -0.8}, 1.0, robot="kuka"),
                                seq.ramp({"joint2": -0.4}, 0.8, robot="xarm")],
              transition=seq.all_of(seq.robot_done("kuka"), seq.robot_done("xarm")))
    cell.step("move", actions=[seq.goto("agv", "far"), seq.goto("kennel", "far")],
              transition=seq.all_of(seq.device_done("agv"), seq.device_done("kennel")))
    return scene


@pytest.fixture(scope="module")
def cell():
    return build()


@pytest.fixture
def bundle(cell, tmp_path):
    path = tmp_path / "cell.zorvane"
    cell.save_project(path)
    return path


def files_under(folder: pathlib.Path) -> dict[str, tuple[int, int]]:
    return {str(p.relative_to(folder)): (p.stat().st_ino, p.stat().st_mtime_ns)
            for p in folder.rglob("*") if p.is_file()}


def test_the_bundle_is_a_zip_python_reads(bundle, cell):
    with zipfile.ZipFile(bundle) as z:
        infos = z.infolist()
        names = [i.filename for i in infos]
        document = json.loads(z.read("project.json"))
    assert names[0] == "project.json"
    assert names[1:3] == ["assets/mesh_0/l_block.obj", "assets/mesh_0/l_block.mtl"]
    assert all(i.date_time == (1980, 1, 1, 0, 0, 0) and i.compress_type == zipfile.ZIP_DEFLATED for i in infos)
    # One package for the mesh both obstacles use; the robots' meshes after.
    assert not any(n.startswith("assets/mesh_1/l_block") for n in names)
    urls = [o["geometry"]["url"] for o in document["obstacles"] if o["geometry"]["kind"] == "mesh"]
    assert urls == ["assets/mesh_0/l_block.obj"] * 2
    for robot in document["robots"]:
        text = json.dumps(robot["source"])
        assert str(PB) not in text and str(EXAMPLE_ROBOTS) not in text
    assert 'filename=\\"assets/mesh_' in json.dumps(document["robots"][0]["source"])
    assert len(names) == len(set(names))
    # The document validates against the published schema.
    schema = json.loads(zv.project_schema())
    jsonschema.Draft202012Validator.check_schema(schema)
    jsonschema.Draft202012Validator(schema).validate(document)
    # Saved twice, the same bytes.
    again = bundle.with_name("again.zorvane")
    cell.save_project(again)
    assert again.read_bytes() == bundle.read_bytes()


def test_a_bundle_saved_under_a_json_name_warns_and_still_loads(bundle, cell, tmp_path, cache):
    named_json = tmp_path / "cell.json"
    with pytest.warns(UserWarning, match=r"^save_project: .*cell\.json holds a zip bundle, not JSON text"):
        cell.save_project(named_json)
    assert named_json.read_bytes() == bundle.read_bytes()
    assert zv.Scene.load_project(named_json).robots == cell.robots


def test_a_bundle_loads_elsewhere_to_the_same_timeline(bundle, cell, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    env = dict(os.environ, HOME=str(elsewhere), ZORVANE_CACHE_DIR=str(elsewhere / "cache"), PYTHONPATH=str(HERE))
    script = ("import json, sys, zipfile, zorvane as zv, _project_cell as c\n"
              "scene = zv.Scene.load_project(sys.argv[1])\n"
              "scene.save_project('again.zorvane')\n"
              "print(zipfile.ZipFile('again.zorvane').read('project.json').decode())\n"
              "print(c.bake_record(scene, programs=['line', 'cell']))\n")
    done = subprocess.run([sys.executable, "-c", script, str(bundle)], cwd=elsewhere, env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    *document, record = done.stdout.splitlines()
    assert "\n".join(document) == zipfile.ZipFile(bundle).read("project.json").decode()
    assert record == bake_record(cell, programs=PROGRAMS)
    unpacked = list((elsewhere / "cache" / "projects").iterdir())
    assert len(unpacked) == 1 and (unpacked[0] / "assets" / "mesh_0" / "l_block.mtl").is_file()


def siphash13_folder(data: bytes) -> str:
    """SipHash-1-3 with zero keys over the length (8 bytes, little endian)
    and the bytes, written as the folder name: an independent computation
    of the cache folder's name."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v0, v1, v2, v3 = 0x736f6d6570736575, 0x646f72616e646f6d, 0x6c7967656e657261, 0x7465646279746573

    def sipround():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)  # noqa: E702
        v2 = (v2 + v3) & mask; v3 = rotl(v3, 16); v3 ^= v2  # noqa: E702
        v0 = (v0 + v3) & mask; v3 = rotl(v3, 21); v3 ^= v0  # noqa: E702
        v2 = (v2 + v1) & mask; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)  # noqa: E702

    message = struct.pack("<Q", len(data)) + data
    whole = len(message) // 8 * 8
    for (m,) in struct.iter_unpack("<Q", message[:whole]):
        v3 ^= m
        sipround()
        v0 ^= m
    b = ((len(message) & 0xff) << 56) | int.from_bytes(message[whole:], "little")
    v3 ^= b
    sipround()
    v0 ^= b
    v2 ^= 0xff
    for _ in range(3):
        sipround()
    return f"{v0 ^ v1 ^ v2 ^ v3:016x}"


def test_a_bundle_unpacks_once_into_its_folder(bundle, cache):
    zv.Scene.load_project(bundle)
    folder = cache / "projects" / siphash13_folder(bundle.read_bytes())
    assert folder.is_dir()
    before = files_under(cache)
    assert "project.json" not in {p.name for p in folder.iterdir()}
    # A file changed in between is used as it stands: nothing is unpacked
    # again.
    mtl = folder / "assets" / "mesh_0" / "l_block.mtl"
    mtl.write_bytes(mtl.read_bytes())
    before = files_under(cache)
    zv.Scene.load_project(bundle)
    assert files_under(cache) == before


def test_entries_outside_the_bundle_folders_stay_packed(tmp_path, cache):
    path = tmp_path / "p.zorvane"
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("project.json", json.dumps({"version": 2, "robots": [], "obstacles": [], "motions": []}))
        z.writestr("notes.txt", "hello")
        z.writestr("robot/base.stl", "solid")
    zv.Scene.load_project(path)
    folder = cache / "projects" / siphash13_folder(path.read_bytes())
    assert sorted(str(p.relative_to(folder)) for p in folder.rglob("*")) == ["robot", "robot/base.stl"]


def test_mesh_names_with_markup_are_escaped_and_come_back(tmp_path):
    mesh = tmp_path / 'we&ird"name.stl'
    mesh.write_bytes((PB / "kuka_iiwa" / "meshes" / "link_0.stl").read_bytes())
    urdf = tmp_path / "r.urdf"
    urdf.write_text('<robot name="r"><link name="a"><collision><geometry>'
                    '<mesh filename="we&amp;ird&quot;name.stl"/></geometry></collision></link></robot>')
    scene = zv.Scene(zv.Robot.from_urdf(urdf))
    path = tmp_path / "r.zorvane"
    scene.save_project(path)
    xml = json.loads(zipfile.ZipFile(path).read("project.json"))["robots"][0]["source"]["xml"]
    assert 'filename="assets/mesh_0/we&amp;ird&quot;name.stl"' in xml
    loaded = zv.Scene.load_project(path)
    assert loaded.collision_warnings == scene.collision_warnings == []


def test_mesh_package_carries_an_obj_with_its_materials(tmp_path):
    (tmp_path / "tex").mkdir()
    (tmp_path / "tex" / "wood.png").write_bytes(b"png")
    (tmp_path.parent / "outside.png").write_bytes(b"png")
    (tmp_path / "part.mtl").write_text("newmtl a\nmap_Kd -s 1 1 1 tex/wood.png\nmap_Ks ../outside.png\n"
                                       "bump missing.png\n")
    (tmp_path / "part.obj").write_text("mtllib part.mtl ../other.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")
    (tmp_path / "plain.stl").write_bytes(b"solid")
    root, file, files = catalog._mesh_package(str(tmp_path / "part.obj"))
    assert (root, file) == (tmp_path, tmp_path / "part.obj")
    assert files == [tmp_path / "part.obj", tmp_path / "part.mtl", tmp_path / "tex" / "wood.png"]
    assert catalog._mesh_package(tmp_path / "plain.stl") == (tmp_path, tmp_path / "plain.stl", [tmp_path / "plain.stl"])


# A failure of the packager is named with the obstacle and the file.
@pytest.mark.parametrize("package, message", [
    (None, "obstacle `thing`: mesh file `{gone}`: no such file"),
    (lambda p: (_ for _ in ()).throw(RuntimeError("boom")), "obstacle `thing`: mesh file `{gone}`: RuntimeError: boom"),
    (lambda p: [p, p, [p]], "obstacle `thing`: mesh file `{gone}`: TypeError: _mesh_package returned ['{gone}', "
                            "'{gone}', ['{gone}']], not (root, file, files)"),
    (lambda p: ("/somewhere/else", p, [p]), "mesh package file `{gone}` lies outside its root `/somewhere/else`"),
])
def test_mesh_package_failures_reach_the_caller(tmp_path, monkeypatch, package, message):
    gone = tmp_path / "gone.stl"
    gone.write_bytes((PB / "kuka_iiwa" / "meshes" / "link_0.stl").read_bytes())
    if package is not None:
        monkeypatch.setattr(catalog, "_mesh_package", package)
    scene = zv.Scene()
    scene.add_mesh("thing", gone, [0, 0, 0])
    gone.unlink()
    with pytest.raises(ValueError) as err:
        scene.save_project(tmp_path / "p.zorvane")
    assert str(err.value) == message.format(gone=gone)
    assert not (tmp_path / "p.zorvane").exists()


# ---- hostile bundles ------------------------------------------------------------------


def hand_made_zip(entries) -> bytes:
    """A zip archive written byte by byte: (name, raw deflate data, stated
    size, crc) per entry, then optionally padding stored after the data and
    counted in its compressed size, and the index of an earlier entry whose
    local record this entry's directory record points at (none of its own
    is written), so that sizes, streams and records can be what no honest
    writer makes. Names may be bytes."""
    out, central, offsets = b"", b"", []
    for name, data, size, crc, *rest in entries:
        padding = rest[0] if rest else b""
        shared = rest[1] if len(rest) > 1 else None
        raw = name if isinstance(name, bytes) else name.encode()
        packed = len(data) + len(padding)
        if shared is None:
            offsets.append(len(out))
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, packed, size, len(raw), 0)
            out += raw + data + padding
        else:
            offsets.append(offsets[shared])
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, packed, size,
                               len(raw), 0, 0, 0, 0, 0, offsets[-1]) + raw
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    return out + central + end


def deflated(text: str | bytes):
    """An entry's (raw deflate data, size, crc) for these bytes."""
    data = text.encode() if isinstance(text, str) else text
    return zlib.compress(data)[2:-4], len(data), zlib.crc32(data)


def zeros_stream(gigabytes: float) -> bytes:
    """A raw deflate stream of that many gigabytes of zeros, built from one
    flushed block repeated (each block starts afresh after a full flush)."""
    chunk = 1 << 20
    block = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = block.compress(bytes(chunk)) + block.flush(zlib.Z_FULL_FLUSH)
    last = zlib.compressobj(9, zlib.DEFLATED, -15)
    return piece * int(gigabytes * 1024) + last.compress(b"") + last.flush()


PROJECT = json.dumps({"version": 2, "robots": [], "obstacles": [], "motions": []})


def write_zip(path: pathlib.Path, entries, link: str | None = None) -> None:
    with zipfile.ZipFile(path, "w") as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name)
            if name == link:
                info.external_attr = (stat.S_IFLNK | 0o777) << 16
                info.create_system = 3
            z.writestr(info, data)


@pytest.mark.parametrize("kind, message", [
    ("../x", "entry `../x` has a `..` component"),
    ("/tmp/zv-absolute", "entry `/tmp/zv-absolute` has an absolute name"),
    ("assets/../../x", "entry `assets/../../x` has a `..` component"),
    ("symlink", "entry `assets/link` is a symbolic link"),
    ("many", "bundle has more than 10000 entries"),
    ("bomb", "entry `assets/zeros` expands more than 100-fold"),
    # The ratio is judged on the compressed bytes the stream really takes,
    # not on a stated size padded to pass it.
    ("padded bomb", "entry `assets/zeros` expands more than 100-fold"),
    ("shared records", "entry `assets/b` overlaps another entry"),
    ("NUL in a name", "entry `assets/a\x00b` has a NUL byte in its name"),
    ("two documents", "project.json: the bundle holds more than one"),
    ("truncated", "invalid Zip archive: Not a zip archive"),
    ("no project", "project.json: specified file not found in archive"),
    ("escaping reference", "bundle asset `assets/../../../etc/hostname` lies outside the project directory"),
])
def test_hostile_bundles_are_refused_and_write_nothing_outside(tmp_path, cache, kind, message):
    work = tmp_path / "work"
    work.mkdir()
    path = work / "hostile.zorvane"
    if kind == "symlink":
        write_zip(path, [("project.json", PROJECT), ("assets/link", "/etc/passwd")], link="assets/link")
    elif kind == "many":
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("project.json", PROJECT)
            for i in range(100_000):
                z.writestr(f"assets/{i}", b"")
    elif kind == "bomb":
        path.write_bytes(hand_made_zip([("project.json", *deflated(PROJECT)),
                                        ("assets/zeros", zeros_stream(3.5), 0xE0000000, 0)]))
    elif kind == "padded bomb":
        zeros = zeros_stream(0.05)
        path.write_bytes(hand_made_zip([("project.json", *deflated(PROJECT)),
                                        ("assets/zeros", zeros, 51 << 20, zlib.crc32(bytes(51 << 20)),
                                         bytes(1 << 20))]))
    elif kind == "shared records":
        path.write_bytes(hand_made_zip([("project.json", *deflated(PROJECT)), ("assets/a", *deflated("a" * 1000)),
                                        ("assets/b", *deflated("a" * 1000), b"", 1)]))
    elif kind == "NUL in a name":
        path.write_bytes(hand_made_zip([("project.json", *deflated(PROJECT)), (b"assets/a\x00b", *deflated("a"))]))
    elif kind == "two documents":
        path.write_bytes(hand_made_zip([("project.json", *deflated(PROJECT)), ("project.json", *deflated(PROJECT))]))
    elif kind == "truncated":
        write_zip(path, [("project.json", PROJECT), ("assets/a", "a" * 1000)])
        path.write_bytes(path.read_bytes()[:700])
    elif kind == "no project":
        write_zip(path, [("assets/a", "a")])
    elif kind == "escaping reference":
        mesh = {"name": "o", "geometry": {"kind": "mesh", "url": "assets/../../../etc/hostname", "ext": "",
                                          "scale": [1, 1, 1]}, "pose": [[0, 0, 0], [0, 0, 0, 1]]}
        write_zip(path, [("project.json", json.dumps({**json.loads(PROJECT), "obstacles": [mesh]}))])
    else:
        write_zip(path, [("project.json", PROJECT), (kind, "x")])
    with pytest.raises(ValueError) as err:
        zv.Scene.load_project(path)
    assert str(err.value) == f"{path}: {message}"
    # Nothing beside the bundle, no half-unpacked folder, nothing outside.
    assert [p.name for p in work.iterdir()] == ["hostile.zorvane"]
    projects = cache / "projects"
    assert all(not p.name.startswith(".") for p in projects.iterdir()) if projects.exists() else True
    assert not (tmp_path / "x").exists() and not pathlib.Path("/tmp/zv-absolute").exists()


@pytest.mark.parametrize("second", ["assets/mesh_0/l_block.obj", "assets/mesh_0/./l_block.obj"])
def test_a_member_twice_is_refused_as_two_documents_are(bundle, tmp_path, cache, second):
    """The real cell's bundle written again by Python's zipfile with a
    second entry for its OBJ block, by name or by the place it unpacks to,
    holding pybullet's duck: readers disagree on which of the two counts, so
    the load is refused naming the entry, and nothing is unpacked."""
    twice = tmp_path / "twice.zorvane"
    with zipfile.ZipFile(bundle) as src, zipfile.ZipFile(twice, "w", zipfile.ZIP_DEFLATED) as out:
        for name in src.namelist():
            out.writestr(name, src.read(name))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # zipfile warns of the name it writes twice
            out.writestr(second, (PB / "duck.obj").read_bytes())
    projects = cache / "projects"
    before = set(projects.iterdir()) if projects.exists() else set()
    with pytest.raises(ValueError) as err:
        zv.Scene.load_project(twice)
    assert str(err.value) == f"{twice}: {second}: the bundle holds more than one"
    assert (set(projects.iterdir()) if projects.exists() else set()) == before


# ---- references that leave the bundle ----------------------------------------------

USD_IIWA = HERE / "fixtures" / "usd_robots" / "kuka_iiwa"
IDENTITY = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]


def edited(bundle: pathlib.Path, path: pathlib.Path, edit) -> pathlib.Path:
    """A copy of the bundle with `edit(name, bytes)` applied to every entry."""
    with zipfile.ZipFile(bundle) as src, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as out:
        for name in src.namelist():
            out.writestr(name, edit(name, src.read(name)))
    return path


def test_a_bundle_refuses_every_reference_that_leaves_it(tmp_path, cache, capfd):
    """A bundle saved from a real cell (pybullet's iiwa with its meshes, an
    OBJ block with its material library, the iiwa stage's geometry layer
    drawing a box) and edited by hand so that one reference names a marker
    file outside it: each is refused naming the reference, before the
    marker is read, so no later save can carry it; a bundled stage whose
    sublayer is the marker loads without it, naming it. A plain JSON
    project naming the marker is trusted and loads."""
    outside = tmp_path / "outside"
    outside.mkdir()
    marker = {ext: outside / f"marker.{ext}" for ext in ("stl", "mtl", "usda")}
    corners = ["0 0 0", "0.1 0 0", "0 0.1 0", "0 0 0.1"]
    marker["stl"].write_text("solid marker\n" + "".join(
        f"facet normal 0 0 0\nouter loop\nvertex {a}\nvertex {b}\nvertex {c}\nendloop\nendfacet\n"
        for a, b, c in ((corners[0], corners[2], corners[1]), (corners[0], corners[1], corners[3]),
                        (corners[0], corners[3], corners[2]), (corners[1], corners[2], corners[3]))) + "endsolid marker\n")
    marker["mtl"].write_text("newmtl marker\nKd 1 0 0\n")
    marker["usda"].write_text('#usda 1.0\ndef Xform "marker"\n{\n}\n')
    # Read times far in the past: a read would move them (relatime).
    for m in marker.values():
        os.utime(m, (1_000_000_000, m.stat().st_mtime))
    stage = tmp_path / "iiwa"
    shutil.copytree(USD_IIWA, stage)

    scene = zv.Scene(zv.Robot.from_urdf(PB / "kuka_iiwa" / "model.urdf"), name="kuka")
    scene.add_mesh("block", OBJ, [1.0, -1.0, 0.0])
    scene.add_box("look", [0.2, 0.2, 1.0], [0.0, 1.0, 0.5])
    scene.set_obstacle_visual_asset("look", str(stage / "Payload" / "Geometry.usda"), "/Geometry", IDENTITY)
    bundle = tmp_path / "cell.zorvane"
    scene.save_project(bundle)
    zv.Scene.load_project(bundle)  # as saved, it keeps to itself
    with zipfile.ZipFile(bundle) as z:
        document = json.loads(z.read("project.json"))
    (obj_entry,) = [n for n in zipfile.ZipFile(bundle).namelist() if n.endswith("l_block.obj")]
    urdf_mesh = re.search(r'filename="(assets/mesh_\d+/link_0\.stl)"', document["robots"][0]["source"]["xml"])[1]

    def in_document(change):
        def edit(name, data):
            if name != "project.json":
                return data
            doc = json.loads(data)
            change(doc)
            return json.dumps(doc)
        return edit

    def obstacle(name):
        return lambda doc: next(o for o in doc["obstacles"] if o["name"] == name)

    def set_mesh(url):
        return in_document(lambda doc: obstacle("block")(doc)["geometry"].update(url=url))

    def set_urdf(url):
        def change(doc):
            source = doc["robots"][0]["source"]
            source["xml"] = source["xml"].replace(f'"{urdf_mesh}"', f'"{url}"')
        return in_document(change)

    def in_member(member, change):
        return lambda name, data: change(data) if name == member else data

    climbing = "../" * 16 + str(marker["stl"]).lstrip("/")
    cases = [
        ("absolute obstacle mesh", set_mesh(str(marker["stl"])), str(marker["stl"]), None),
        ("obstacle mesh climbing out", set_mesh(climbing), climbing, None),
        ("obstacle mesh beside the bundle", set_mesh("outside/marker.stl"), "outside/marker.stl", None),
        ("URDF mesh", set_urdf(str(marker["stl"])), str(marker["stl"]), None),
        ("URDF mesh through assets", set_urdf("assets/../../outside/marker.stl"), "assets/../../outside/marker.stl",
         None),
        ("visual asset", in_document(lambda doc: obstacle("look")(doc)["visual_asset"].update(url=str(marker["usda"]))),
         str(marker["usda"]), None),
        ("OBJ material library", in_member(obj_entry, lambda data: f"mtllib {marker['mtl']}\n".encode() + data),
         next(o for o in document["obstacles"] if o["name"] == "block")["geometry"]["url"], marker["mtl"]),
        # The mesh reader splits words at any Unicode space, as OBJ text may.
        ("OBJ material library after a no-break space",
         in_member(obj_entry, lambda data: f"\u00a0mtllib\u2003ok.mtl\u00a0{marker['mtl']}\n".encode() + data),
         next(o for o in document["obstacles"] if o["name"] == "block")["geometry"]["url"], marker["mtl"]),
    ]
    for case, edit, reference, named in cases:
        path = edited(bundle, tmp_path / "edited.zorvane", edit)
        with pytest.raises(ValueError) as err:
            zv.Scene.load_project(path)
        tail = f"names `{named}`, which lies outside the project directory" if named else \
            "lies outside the project directory"
        assert str(err.value) == f"{path}: bundle asset `{reference}` {tail}", case
    # A stage naming a file elsewhere is what a save writes for one: it
    # loads, composed without the file, which is named.
    capfd.readouterr()
    path = edited(bundle, tmp_path / "edited.zorvane", in_member("assets/usd_0/Geometry.usda", lambda data: data.replace(
        b"#usda 1.0\n(\n", f'#usda 1.0\n(\n    subLayers = [@{marker["usda"]}@]\n'.encode(), 1)))
    zv.Scene.load_project(path)
    assert capfd.readouterr().err.splitlines() == [
        f"zorvane: load_project: {path}: bundle asset `assets/usd_0/Geometry.usda` names `{marker['usda']}`, which "
        "lies outside the project directory; the stage is read without it"]
    for m in marker.values():
        assert m.stat().st_atime == 1_000_000_000, m
    # Nothing of the marker reached the cache.
    stl = marker["stl"].read_bytes()
    assert not [p for p in cache.rglob("*") if p.is_file() and p.read_bytes() == stl]

    # A plain project is the user's own file: its references stand.
    plain = zv.Scene()
    plain.add_mesh("m", marker["stl"], [0.0, 0.0, 0.0])
    text = tmp_path / "plain.json"
    text.write_text(plain._project_json())
    loaded = zv.Scene.load_project(text)
    (m,) = json.loads(loaded._project_json())["obstacles"]
    assert m["geometry"]["url"] == str(marker["stl"])


def test_a_saved_robot_stage_naming_files_elsewhere_loads_again_without_them(tmp_path, cache, capfd):
    """The converted iiwa, its stage given a sublayer and an asset outside
    its folder: the save leaves both out and names them, and the bundle
    loads again to the same robot, its stage composed resolving nothing
    outside the bundle (neither file is read), each file named."""
    outside = tmp_path / "outside"
    outside.mkdir()
    extra, secret = outside / "extra.usda", outside / "secret.txt"
    extra.write_text('#usda 1.0\ndef Xform "Marker"\n{\n}\n')
    secret.write_text("secret")
    stage_dir = tmp_path / "iiwa"
    shutil.copytree(USD_IIWA, stage_dir)
    from pxr import Sdf, Usd

    stage = Usd.Stage.Open(str(stage_dir / "lbr_iiwa.usda"))
    stage.GetRootLayer().subLayerPaths.append(str(extra))
    stage.GetPrimAtPath("/lbr_iiwa").CreateAttribute("info:notes", Sdf.ValueTypeNames.Asset).Set(
        Sdf.AssetPath(str(secret)))
    stage.GetRootLayer().Save()
    robot = zv.Robot.from_usd(stage_dir / "lbr_iiwa.usda", articulation_root="/lbr_iiwa")
    scene = zv.Scene(robot, name="iiwa")
    scene.set_joint_positions([0.3, -0.5, 0.2, -1.1, 0.4, 0.9, -0.6])
    bundle = tmp_path / "cell.zorvane"
    capfd.readouterr()
    scene.save_project(bundle)
    saved = capfd.readouterr().err
    assert all(f"`{f}`" in saved for f in (extra, secret)), saved
    with zipfile.ZipFile(bundle) as z:
        assert not [n for n in z.namelist() if "extra" in n or "secret" in n]
    # Read times far in the past: a read would move them (relatime).
    for f in (extra, secret):
        os.utime(f, (1_000_000_000, f.stat().st_mtime))

    loaded = zv.Scene.load_project(bundle)
    err = capfd.readouterr().err.splitlines()
    assert sorted(err) == sorted(
        f"zorvane: load_project: {bundle}: bundle asset `assets/usd_0/lbr_iiwa.usda` names `{f}`, which lies outside "
        "the project directory; the stage is read without it" for f in (extra, secret))
    for f in (extra, secret):
        assert f.stat().st_atime == 1_000_000_000, f
    document = json.loads(loaded._project_json())
    assert document["robots"][0]["joint_positions"] == json.loads(scene._project_json())["robots"][0]["joint_positions"]
    for link in robot.link_names:
        a, b = loaded.link_pose(link), scene.link_pose(link)
        assert a[0] == pytest.approx(b[0], abs=1e-12) and a[1] == pytest.approx(b[1], abs=1e-12), link

