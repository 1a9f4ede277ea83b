"""The resolver, dependency lists, stage packages, units, the matrix split
and the mesh cache of the USD readers, against usd-core, numpy and CPython
where they give a second opinion, and against hostile stages."""

import os
import struct
import subprocess
import sys
import zipfile

import numpy as np
import pytest
from pxr import Ar, Gf, Sdf, Usd, UsdGeom, UsdUtils

import zorvane
import zorvane._core as core


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def usda(body="", meta=""):
    return f"#usda 1.0\n(\n{meta}\n)\n\n{body}\n"


# --- resolver ---------------------------------------------------------------


def test_resolver_table(tmp_path, monkeypatch):
    store = tmp_path / "store"
    store.mkdir()
    (store / "abc123").write_text(usda())
    m = tmp_path / "m"
    m.mkdir()
    os.symlink(store / "abc123", m / "link.usda")
    (store / "same.usda").write_text(usda())
    os.symlink(store / "same.usda", m / "same.usda")
    a, b, cwd = tmp_path / "a", tmp_path / "b", tmp_path / "cwd"
    for d in (a, b, cwd):
        d.mkdir()
    write(b / "only_b.usda", usda())
    write(cwd / "only_b.usda", usda())
    write(cwd / "only_cwd.usda", usda())
    write(a / "etc" / "hostname", "inside")
    monkeypatch.chdir(cwd)
    search = [str(a), str(b)]

    def op(name, asset="", anchor=None, dirs=search):
        return core._usd_resolver(dirs, name, asset, anchor)

    # A link keeps its own name; a link to a file of the same name resolves to the target.
    assert op("resolve", str(m / "link.usda")) == str(m.resolve() / "link.usda")
    assert op("resolve", str(m / "same.usda")) == str(store.resolve() / "same.usda")
    assert op("create_identifier", str(m / "link.usda")) == str(m.resolve() / "link.usda")
    # Search order: the search directories, then the working directory.
    assert op("resolve", "only_b.usda") == str(b / "only_b.usda")
    assert op("resolve", "only_cwd.usda") == str(cwd / "only_cwd.usda")
    assert op("resolve", "missing.usda") is None
    # Anchors: a relative path beside the anchoring layer; a bare anchor
    # gives the default identifier (the working directory).
    assert op("create_identifier", "./x.usda", str(tmp_path / "x" / "scene.usda")) == str(tmp_path / "x" / "x.usda")
    assert op("create_identifier", "x.usda", "scene.usda") == str(cwd / "x.usda")
    # A search-path asset path not beside its layer stays as written, to
    # be searched for; "./" and "../" paths are always anchored.
    assert op("create_identifier", "only_b.usda", str(tmp_path / "x" / "scene.usda")) == "only_b.usda"
    assert op("create_identifier", "./only_b.usda", str(tmp_path / "x" / "scene.usda")) == str(tmp_path / "x" / "only_b.usda")
    assert op("create_identifier", "only_b.usda", str(b / "scene.usda")) == str(b / "only_b.usda")
    # Identity: each directory quoted, no separator.
    assert op("identity", dirs=["/a", "/b"]) == 'zorvane-search:"/a""/b"'
    assert op("identity", dirs=[]) == "zorvane-search:"
    assert op("identity", dirs=["rel/./x"]) == f'zorvane-search:"{cwd}/rel/x"'
    for path, ext in [("mesh.tar.gz", "gz"), (".hidden", ""), ("dir/noext", ""), ("..", ""), ("a.USDA", "USDA")]:
        assert op("get_extension", path) == ext, path
    # URLs: the path after the host, looked up under the search
    # directories only, never at its absolute place.
    assert op("create_identifier", "http://host/a/b.usda", "/x/scene.usda") == "http://host/a/b.usda"
    assert op("resolve", "http://host/etc/hostname") == str(a / "etc" / "hostname")
    assert op("resolve", "http://host/etc/hostname", dirs=[str(b)]) is None
    assert op("resolve", "https://hostonly") is None
    assert op("resolve_for_new_asset", "omniverse://h/a/b.usda") == "/a/b.usda"
    assert op("resolve_for_new_asset", "new.usda") == str(cwd / "new.usda")
    assert op("timestamp", str(b / "only_b.usda"))[0] == int(os.stat(b / "only_b.usda").st_mtime)


def _package(tmp_path):
    asset = tmp_path / "pkg_src"
    asset.mkdir()
    layer = Sdf.Layer.CreateNew(str(asset / "robot.usda"))
    stage = Usd.Stage.Open(layer)
    root = stage.DefinePrim("/R", "Xform")
    stage.SetDefaultPrim(root)
    UsdGeom.Xformable(root).AddTranslateOp().Set(Gf.Vec3d(1, 2, 3))
    geo = Sdf.Layer.CreateNew(str(asset / "geo.usdc"))
    gs = Usd.Stage.Open(geo)
    gs.SetDefaultPrim(gs.DefinePrim("/G", "Cube"))
    geo.Save()
    stage.DefinePrim("/R/geo").GetReferences().AddReference("geo.usdc")
    layer.Save()
    usdz = tmp_path / "robot.usdz"
    assert UsdUtils.CreateNewUsdzPackage(Sdf.AssetPath(str(asset / "robot.usda")), str(usdz))
    return usdz


def test_zip_package_members(tmp_path):
    usdz = _package(tmp_path)
    with zipfile.ZipFile(usdz) as z:
        names = z.namelist()
    assert names[0] == "robot.usda"
    dump = core._usd_stage_dump(str(usdz))
    assert dump["errors"] == []
    assert [p["path"] for p in dump["prims"]] == ["/R", "/R/geo"]
    assert dump["prims"][1]["type"] == "Cube"
    geo = next(n for n in names if n.endswith("geo.usdc"))
    assert dump["layers"] == [f"{usdz}[robot.usda]", f"{usdz}[{geo}]"]
    member = core._usd_resolver([], "resolve", f"{usdz}[{geo}]")
    assert member == f"{usdz}[{geo}]"
    assert core._usd_resolver([], "resolve", f"{usdz}[nope.usda]") is None
    with zipfile.ZipFile(usdz) as z:
        assert core._usd_resolver([], "open_asset", member) == z.read(geo)
    # Members are not dependencies; the package file is.
    files, skipped = core._usd_stage_dependencies(str(usdz))
    assert files == [str(usdz)] and skipped == []


def test_hostile_zip_packages_are_refused(tmp_path):
    layer = usda('def "A"\n{\n}\n')
    deflated = tmp_path / "deflated.usdz"
    with zipfile.ZipFile(deflated, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("a.usda", layer)
    with pytest.raises(ValueError, match="is compressed; package members must be stored"):
        core._usd_stage_dump(str(deflated))
    climbing = tmp_path / "climbing.usdz"
    with zipfile.ZipFile(climbing, "w", zipfile.ZIP_STORED) as z:
        z.writestr("../x.usda", layer)
    with pytest.raises(ValueError, match=r"member `\.\./x\.usda` leaves the package"):
        core._usd_stage_dump(str(climbing))
    # A member declaring 4 GB in the central directory.
    huge = tmp_path / "huge.usdz"
    with zipfile.ZipFile(huge, "w", zipfile.ZIP_STORED) as z:
        z.writestr("a.usda", layer)
    data = bytearray(huge.read_bytes())
    cd = data.rfind(b"PK\x01\x02")
    data[cd + 20:cd + 28] = struct.pack("<II", 0xFFFFFFF0, 0xFFFFFFF0)
    huge.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="more than 1073741824"):
        core._usd_stage_dump(str(huge))


# --- dependencies and packages ----------------------------------------------


def test_dependencies_match_compute_all_dependencies(tmp_path, monkeypatch):
    d = tmp_path / "cell"
    (d / "tex").mkdir(parents=True)
    (d / "tex" / "wood.png").write_bytes(b"png")
    sub = Sdf.Layer.CreateNew(str(d / "sub.usda"))
    ss = Usd.Stage.Open(sub)
    ss.DefinePrim("/World/s", "Xform").CreateAttribute(
        "tex", Sdf.ValueTypeNames.Asset).Set(Sdf.AssetPath("tex/wood.png"))
    sub.Save()
    lib = Sdf.Layer.CreateNew(str(d / "lib.usdc"))
    ls = Usd.Stage.Open(lib)
    ls.SetDefaultPrim(ls.DefinePrim("/L", "Xform"))
    ls.GetPrimAtPath("/L").CreateAttribute("files", Sdf.ValueTypeNames.AssetArray).Set(
        [Sdf.AssetPath("tex/wood.png"), Sdf.AssetPath("missing.png")])
    lib.Save()
    root = Sdf.Layer.CreateNew(str(d / "root.usda"))
    root.subLayerPaths.append("sub.usda")
    rs = Usd.Stage.Open(root)
    rs.DefinePrim("/World/lib").GetPayloads().AddPayload("lib.usdc")
    root.Save()
    monkeypatch.chdir(tmp_path)
    files, skipped = core._usd_stage_dependencies("cell/root.usda")
    layers, assets, unresolved = UsdUtils.ComputeAllDependencies("cell/root.usda")
    expected = {"cell/root.usda"} | {lay.realPath for lay in layers} | {a for a in assets if os.path.isfile(a)}
    assert sorted(files) == sorted(expected)
    assert files[-1] == "cell/root.usda" and skipped == []  # "/" sorts before "cell"
    root_pkg, stage, pkg_files, skipped = core._usd_stage_package("cell/./root.usda")
    assert root_pkg == str(d) and stage == str(d / "root.usda")
    assert pkg_files == sorted(str(d / n) for n in ["lib.usdc", "root.usda", "sub.usda", "tex/wood.png"])
    with pytest.raises(ValueError, match=r"^failed to open USD stage `nope\.usda`: "):
        core._usd_stage_dependencies("nope.usda")


def test_hostile_stage_packages_nothing_outside(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    write(outside / "secret.usda", usda('def "S"\n{\n}\n'))
    (outside / "key").write_text("secret")
    cell = tmp_path / "cell"
    cell.mkdir()
    os.symlink(outside / "secret.usda", cell / "link.usda")
    os.symlink(outside / "key", cell / "key.png")
    write(cell / "root.usda", usda(
        'def "A"\n{\n'
        '    asset a = @/etc/hostname@\n'
        '    asset b = @http://host/etc/hostname@\n'
        '    asset c = @key.png@\n'
        '    asset d = @../outside/key@\n'
        '}\n', 'subLayers = [@link.usda@, @../outside/secret.usda@]'))
    root, stage, files, skipped = core._usd_stage_package(str(cell / "root.usda"))
    assert root == str(cell)
    assert files == [str(cell / "root.usda")]
    text = "\n".join(skipped)
    for named in ["/etc/hostname", "http://host/etc/hostname", str(outside / "key"), str(outside / "secret.usda"),
                  str(cell / "link.usda")]:
        assert named in text, named
    # The URL finds a copy inside the stage's own folder, which the stage
    # is searched in.
    write(cell / "etc" / "hostname", "inside")
    files, skipped = core._usd_stage_dependencies(str(cell / "root.usda"), search_paths=[str(cell)])
    assert str(cell / "etc" / "hostname") in files
    # A sibling folder is not climbed to: it is left out with a warning.
    (tmp_path / "p" / "cells").mkdir(parents=True)
    (tmp_path / "p" / "meshes").mkdir()
    write(tmp_path / "p" / "meshes" / "m.usda", usda('def "M"\n{\n}\n'))
    write(tmp_path / "p" / "cells" / "a.usda", usda('def "A" (\n    references = @../meshes/m.usda@</M>\n)\n{\n}\n'))
    root, _, files, skipped = core._usd_stage_package(str(tmp_path / "p" / "cells" / "a.usda"))
    assert root == str(tmp_path / "p" / "cells") and files == [str(tmp_path / "p" / "cells" / "a.usda")]
    assert any("m.usda" in s for s in skipped)


# --- units, matrices, mesh cache --------------------------------------------


@pytest.mark.parametrize("meta, mpu, z_up, warned", [
    ("", 0.01, False, False),
    ("upAxis = \"Z\"\nmetersPerUnit = 1", 1.0, True, False),
    ("upAxis = \"Y\"", 0.01, False, False),
    ("upAxis = \"ZZ\"\nmetersPerUnit = 0.5", 0.5, False, False),
    ("metersPerUnit = 0", 0.01, False, True),
    ("metersPerUnit = -2", 0.01, False, True),
    ("metersPerUnit = inf", 0.01, False, True),
])
def test_stage_units(tmp_path, meta, mpu, z_up, warned):
    path = write(tmp_path / "u.usda", usda(meta=meta))
    got, rot, warnings = core._usd_stage_units(str(path))
    assert got == mpu
    assert rot == ((0.0, 0.0, 0.0, 1.0) if z_up else (0.7071067811865475, 0.0, 0.0, 0.7071067811865476))
    assert bool(warnings) == warned


def test_units_come_from_the_root_layer_only(tmp_path):
    write(tmp_path / "sub.usda", usda(meta='upAxis = "Z"\nmetersPerUnit = 1'))
    path = write(tmp_path / "root.usda", usda(meta="subLayers = [@sub.usda@]"))
    assert core._usd_stage_units(str(path))[0] == 0.01


def test_decompose_matrix_against_numpy_polar():
    rng = np.random.default_rng(7)
    mats = [rng.normal(size=(3, 3)) for _ in range(200)]
    mats += [np.diag([1.0, 1.0, -1.0]) @ rng.normal(size=(3, 3)) for _ in range(20)]
    mats += [np.zeros((3, 3)), np.diag([1.0, 2.0, 0.0]), np.diag([-1.0, 1.0, 1.0])]
    for a in mats:
        t = rng.normal(size=3)
        usd = np.eye(4)
        usd[:3, :3] = a.T  # stored rows are the columns of A
        usd[3, :3] = t
        (x, y, z, w), trans, residual = core._usd_decompose(usd.flatten().tolist())
        q = np.array([x, y, z, w])
        assert abs(np.linalg.norm(q) - 1) < 1e-12
        r = np.array([
            [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
            [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
            [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
        ])
        if np.linalg.det(a) > 1e-12:
            u, _, vt = np.linalg.svd(a)
            np.testing.assert_allclose(r, u @ vt, atol=1e-9)
        else:
            np.testing.assert_allclose(r, np.eye(3), atol=0)
        np.testing.assert_allclose(r @ np.array(residual).reshape(3, 3), a, atol=1e-9)
        assert list(trans) == t.tolist()


def test_mesh_cache_names_reuse_and_refuse_planted_files(tmp_path):
    cache = tmp_path / "cache"
    verts = [0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1]
    tris = [0, 1, 2, 0, 2, 3]
    path = core._usd_write_stl_cached(str(cache), verts, tris)
    data = open(path, "rb").read()
    name = os.path.basename(path)
    assert name == f"{len(data):x}-{name.split('-')[1]}" and len(name.split("-")[1]) == 20
    # The hash is CPython's siphash13 of the length-prefixed bytes.
    code = ("import struct,sys; b=open(sys.argv[1],'rb').read(); "
            "print(hash(struct.pack('<Q', len(b)) + b))")
    py = subprocess.run([sys.executable, "-c", code, path], env={**os.environ, "PYTHONHASHSEED": "0"},
                        capture_output=True, text=True, check=True)
    ours = int(name.split("-")[1][:16], 16)
    signed = ours - (1 << 64) if ours >= 1 << 63 else ours
    assert int(py.stdout) == (-2 if signed == -1 else signed)
    mtime = os.stat(path).st_mtime_ns
    assert core._usd_write_stl_cached(str(cache), verts, tris) == path
    assert os.stat(path).st_mtime_ns == mtime  # reused, not rewritten
    # A truncated file under the name is rewritten.
    with open(path, "r+b") as f:
        f.truncate(10)
    assert core._usd_write_stl_cached(str(cache), verts, tris) == path
    assert open(path, "rb").read() == data
    # A planted link is replaced; its target is left as it was.
    victim = tmp_path / "victim"
    victim.write_text("do not touch")
    os.remove(path)
    os.symlink(victim, path)
    assert core._usd_write_stl_cached(str(cache), verts, tris) == path
    assert not os.path.islink(path) and open(path, "rb").read() == data
    assert victim.read_text() == "do not touch"
    assert not [n for n in os.listdir(cache) if n.endswith(".tmp")]


@pytest.mark.parametrize("env, expected", [
    ({"ZORVANE_CACHE_DIR": "/c"}, "/c/usd-meshes"),
    ({"HOME": "/h"}, "/h/.cache/zorvane/usd-meshes"),
])
def test_default_mesh_cache_dir(monkeypatch, env, expected):
    monkeypatch.delenv("ZORVANE_CACHE_DIR", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert core._usd_mesh_cache_dir() == expected


# --- camera optics ------------------------------------------------------------


def _camera(tmp_path, **attrs):
    stage = Usd.Stage.CreateNew(str(tmp_path / "cam.usda"))
    cam = UsdGeom.Camera.Define(stage, "/cam")
    for name, value in attrs.items():
        if name == "resolution":
            cam.GetPrim().CreateAttribute("zorvane:resolution", Sdf.ValueTypeNames.Int2).Set(Gf.Vec2i(*value))
        elif name == "projection":
            cam.CreateProjectionAttr(value)
        else:
            getattr(cam, f"Create{name[0].upper()}{name[1:]}Attr")(value)
    stage.GetRootLayer().Save()
    return tmp_path / "cam.usda", stage, cam


@pytest.mark.parametrize("attrs, mpu, optics, warnings", [
    ({}, 1.0, (round(np.degrees(2 * np.arctan(20.955 / 100)), 4), 1280, 934, 1.0, 100.0),
     ["clippingRange far 1000000 m capped to 100 m"]),
    ({}, 0.01, (round(np.degrees(2 * np.arctan(20.955 / 100)), 4), 1280, 934, 0.01, 100.0),
     ["clippingRange far 10000 m capped to 100 m"]),
    ({"resolution": (640, 480), "clippingRange": Gf.Vec2f(0.1, 50)}, 1.0, (None, 640, 480, 0.1, 50.0), []),
    ({"resolution": (0, 480), "clippingRange": Gf.Vec2f(0.0001, 5)}, 1.0, (None, 1280, 934, 0.001, 5.0),
     ["clippingRange near 0.00009999999747378752 m raised to 0.001 m"]),
    ({"focalLength": 0.0}, 1.0, None, ["degenerate film back (focalLength 0, apertures 20.954999923706055 x 15.290800094604492); skipped"]),
    ({"clippingRange": Gf.Vec2f(5, 2)}, 1.0, None, ["clippingRange [5.0, 2.0] has far <= near; skipped"]),
    ({"projection": "orthographic"}, 1.0, None, ["orthographic camera; zorvane cameras are pinhole, skipped"]),
    ({"projection": "fisheye", "clippingRange": Gf.Vec2f(1, 10)}, 1.0, (None, 1280, 934, 1.0, 10.0), []),
])
def test_camera_optics(tmp_path, attrs, mpu, optics, warnings):
    path, stage, cam = _camera(tmp_path, **attrs)
    got, said = core._usd_camera_optics(str(path), "/cam", mpu)
    assert said == warnings
    if optics is None:
        assert got is None
        return
    # The field of view before rounding is usd-core's.
    fov = cam.GetCamera().horizontalFieldOfView
    assert got[0] == round(fov, 4)
    assert got[1:] == optics[1:]
    if optics[0] is not None:
        assert got[0] == optics[0]


def test_camera_optics_of_a_non_camera(tmp_path):
    path = write(tmp_path / "x.usda", usda('def Xform "x"\n{\n}\n'))
    assert core._usd_camera_optics(str(path), "/x", 1.0) == (None, [])
    assert core._usd_camera_optics(str(path), "/missing", 1.0) == (None, [])


def test_deep_prim_trees_compose_without_recursion(tmp_path):
    # 3,000 nested prims in a crate (text nesting is capped by the reader):
    # composing, walking and listing them uses no call stack per level.
    layer = Sdf.Layer.CreateNew(str(tmp_path / "deep.usdc"))
    path = Sdf.Path("/a")
    Sdf.CreatePrimInLayer(layer, path).specifier = Sdf.SpecifierDef
    for _ in range(3000):
        path = path.AppendChild("a")
        Sdf.CreatePrimInLayer(layer, path).specifier = Sdf.SpecifierDef
    layer.Save()
    files, skipped = core._usd_stage_dependencies(str(tmp_path / "deep.usdc"))
    assert files == [str(tmp_path / "deep.usdc")] and skipped == []


def test_search_paths_find_assets_named_inside_a_stage(tmp_path):
    # "ball.usda" and "parts/bolt.usda" lie in a search directory only;
    # "./near.usda" beside the stage; "./ball.usda" is anchored and so not
    # searched. usd-core with the same search path agrees.
    lib = tmp_path / "lib"
    write(lib / "ball.usda", usda('def Sphere "Ball"\n{\n}\n', 'defaultPrim = "Ball"'))
    write(lib / "parts" / "bolt.usda", usda('def Cube "Bolt"\n{\n}\n', 'defaultPrim = "Bolt"'))
    cell = tmp_path / "cell"
    write(cell / "near.usda", usda('def Cube "Near"\n{\n}\n', 'defaultPrim = "Near"'))
    body = "".join(f'def "{name}" (\n    references = @{asset}@\n)\n{{\n}}\n' for name, asset in [
        ("A", "ball.usda"), ("B", "parts/bolt.usda"), ("C", "./near.usda"), ("D", "./ball.usda")])
    write(cell / "root.usda", usda(body, 'upAxis = "Z"\nmetersPerUnit = 1'))
    theirs = Usd.Stage.Open(str(cell / "root.usda"), Ar.DefaultResolverContext([str(lib)]))
    ours = core._usd_stage_dump(str(cell / "root.usda"), search_paths=[str(lib)])
    assert [p["path"] for p in ours["prims"]] == [str(p.GetPath()) for p in theirs.Traverse()] == [
        "/A", "/B", "/C", "/D"]
    assert [p["type"] for p in ours["prims"]] == [p.GetTypeName() for p in theirs.Traverse()] == [
        "Sphere", "Cube", "Cube", ""]
    assert ours["errors"] == [f"/D: could not open asset @./ball.usda@ for reference introduced by "
                              f"@{cell / 'root.usda'}@</D>"]
    assert zorvane.Scene().load_usd(cell / "root.usda", search_paths=[lib]) == ["/A", "/B", "/C"]
