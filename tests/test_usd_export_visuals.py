"""Obstacles drawn by USD visual assets, exported: a usd-core-authored mesh
with a textured preview material and two material subsets, re-created in
the cell's layer with its material referenced from the copied package and
the cell's colour and finish laid over it; the refusals of the overrides;
a hostile asset stage that names files outside its folder."""

from __future__ import annotations

import pathlib

import pytest

import zorvane as zv

pxr = pytest.importorskip("pxr")
from pxr import Gf, Sdf, Usd, UsdGeom, UsdShade, UsdPhysics, Vt  # noqa: E402

TRANSFORM = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.0, 0.0, 0.05, 1]


def asset_stage(folder: pathlib.Path, *, surface_type="UsdPreviewSurface", shader_outside=False,
                roughness_from="texture", texture_file="./tex/wood.png", reader_outside=False) -> pathlib.Path:
    """A cube mesh under /Asset bound to /Asset/Looks/Wood: a preview surface
    whose colour and roughness come from one texture (roughness from its
    green channel), with a constant metallic; two subsets bound to their
    own materials. The keywords spoil it one way each."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "tex").mkdir(exist_ok=True)
    (folder / "tex" / "wood.png").write_bytes(b"\x89PNG\r\n\x1a\n wood")
    path = folder / "crate.usda"
    stage = Usd.Stage.CreateNew(str(path))
    UsdGeom.SetStageUpAxis(stage, UsdGeom.Tokens.z)
    UsdGeom.Xform.Define(stage, "/Asset")
    mesh = UsdGeom.Mesh.Define(stage, "/Asset/Mesh")
    mesh.CreatePointsAttr([(-0.1, -0.1, 0), (0.1, -0.1, 0), (0.1, 0.1, 0), (-0.1, 0.1, 0)])
    mesh.CreateFaceVertexCountsAttr([3, 3])
    mesh.CreateFaceVertexIndicesAttr([0, 1, 2, 0, 2, 3])
    mesh.CreateNormalsAttr([(0, 0, 1)] * 6)
    mesh.SetNormalsInterpolation(UsdGeom.Tokens.faceVarying)
    UsdGeom.PrimvarsAPI(mesh).CreatePrimvar("st", Sdf.ValueTypeNames.TexCoord2fArray, UsdGeom.Tokens.faceVarying
                                            ).Set([(0, 0), (1, 0), (1, 1), (0, 0), (1, 1), (0, 1)])
    mesh.AddTranslateOp().Set((5.0, 5.0, 5.0))  # the exported pose replaces it
    mesh.GetPrim().CreateAttribute("physics:mass", Sdf.ValueTypeNames.Float).Set(9.0)
    mesh.CreatePurposeAttr("render")
    UsdGeom.Xform.Define(stage, "/Asset/Mesh/Child")  # not a subset: never exported

    wood = UsdShade.Material.Define(stage, "/Asset/Looks/Wood")
    shader_path = "/Elsewhere/Surface" if shader_outside else "/Asset/Looks/Wood/Surface"
    surface = UsdShade.Shader.Define(stage, shader_path)
    surface.CreateIdAttr(surface_type)
    wood.CreateSurfaceOutput().ConnectToSource(surface.ConnectableAPI(), "surface")
    reader_path = "/Asset/Looks/Reader" if reader_outside else "/Asset/Looks/Wood/Reader"
    reader = UsdShade.Shader.Define(stage, reader_path)
    reader.CreateIdAttr("UsdPrimvarReader_float2")
    reader.CreateInput("varname", Sdf.ValueTypeNames.String).Set("st")
    tex = UsdShade.Shader.Define(stage, "/Asset/Looks/Wood/Tex")
    tex.CreateIdAttr("UsdUVTexture")
    tex.CreateInput("file", Sdf.ValueTypeNames.Asset).Set(texture_file)
    tex.CreateInput("st", Sdf.ValueTypeNames.Float2).ConnectToSource(reader.ConnectableAPI(), "result")
    tex.CreateInput("scale", Sdf.ValueTypeNames.Float4).Set((0.5, 0.5, 0.5, 1.0))
    surface.CreateInput("diffuseColor", Sdf.ValueTypeNames.Color3f).ConnectToSource(tex.ConnectableAPI(), "rgb")
    rough = surface.CreateInput("roughness", Sdf.ValueTypeNames.Float)
    if roughness_from == "texture":
        rough.ConnectToSource(tex.ConnectableAPI(), "g")
    else:
        rough.ConnectToSource(reader.ConnectableAPI(), "result")
    surface.CreateInput("metallic", Sdf.ValueTypeNames.Float).Set(0.1)
    UsdShade.MaterialBindingAPI.Apply(mesh.GetPrim()).Bind(wood)

    for name, color in (("Top", (1, 0, 0)), ("Rest", (0, 0, 1))):
        look = UsdShade.Material.Define(stage, f"/Asset/Looks/{name}")
        plain = UsdShade.Shader.Define(stage, f"/Asset/Looks/{name}/Surface")
        plain.CreateIdAttr("UsdPreviewSurface")
        plain.CreateInput("diffuseColor", Sdf.ValueTypeNames.Color3f).Set(color)
        look.CreateSurfaceOutput().ConnectToSource(plain.ConnectableAPI(), "surface")
        subset = UsdGeom.Subset.Define(stage, f"/Asset/Mesh/{name.lower()}")
        subset.CreateElementTypeAttr("face")
        subset.CreateIndicesAttr([0 if name == "Top" else 1])
        subset.CreateFamilyNameAttr("materialBind")
        UsdShade.MaterialBindingAPI.Apply(subset.GetPrim()).Bind(look)
    stage.GetRootLayer().Save()
    return path


def crate_scene(asset: pathlib.Path, *, override=True) -> zv.Scene:
    scene = zv.Scene()
    scene.add_box("crate", [0.2, 0.2, 0.1], [0.5, 0.0, 0.05])
    scene.set_physics("crate", dynamic=True, mass=1.5)
    scene.set_obstacle_visual_asset("crate", str(asset), "/Asset/Mesh", TRANSFORM, color_override=True)
    if override:
        scene.set_obstacle_color("crate", [0.2, 0.4, 0.6])
        scene.set_obstacle_material("crate", metalness=0.25, roughness=0.75, opacity=0.5)
    scene.add_box("bin", [0.2, 0.2, 0.2], [1.0, 0.0, 0.1])
    scene.set_obstacle_visual_asset("bin", str(asset), "/Asset/Mesh", TRANSFORM)
    return scene


def test_a_visual_asset_is_recreated_with_its_material_and_the_cells_finish(tmp_path):
    asset = asset_stage(tmp_path / "assets")
    out = tmp_path / "out" / "cell.usda"
    out.parent.mkdir()
    assert crate_scene(asset).export_usd(out, physics=True) == []
    package = out.parent / "cell_assets" / "appearances" / "source_0"
    assert sorted(str(p.relative_to(package)) for p in package.rglob("*") if p.is_file()) == [
        "crate.usda", "tex/wood.png"]  # one package for both obstacles
    stage = Usd.Stage.Open(str(out))
    # The body holds the drawn mesh and the box collider side by side.
    body = stage.GetPrimAtPath("/World/Env/crate")
    assert body.HasAPI(UsdPhysics.RigidBodyAPI) and body.GetAttribute("physics:mass").Get() == 1.5
    crate = stage.GetPrimAtPath("/World/Env/crate/geom")
    assert crate.GetTypeName() == "Mesh"
    mesh = UsdGeom.Mesh(crate)
    assert list(mesh.GetFaceVertexIndicesAttr().Get()) == [0, 1, 2, 0, 2, 3]
    assert mesh.GetNormalsInterpolation() == "faceVarying"
    assert UsdGeom.PrimvarsAPI(crate).GetPrimvar("st").GetInterpolation() == "faceVarying"
    assert mesh.GetXformOpOrderAttr().Get() == ["xformOp:translate", "xformOp:orient", "xformOp:transform:visual"]
    assert crate.GetAttribute("xformOp:transform:visual").Get() == Gf.Matrix4d(*TRANSFORM)
    assert UsdGeom.XformCache(0).GetLocalToWorldTransform(crate) == Gf.Matrix4d(*TRANSFORM[:12], 0.5, 0.0, 0.1, 1)
    assert not crate.GetAttribute("physics:mass").HasAuthoredValue()
    assert mesh.GetPurposeAttr().Get() == "default"
    assert not crate.GetChild("Child").IsValid()
    assert list(mesh.GetDisplayColorAttr().Get()) == [Gf.Vec3f(0.2, 0.4, 0.6)]

    # The material composes from the copied package, with the finish laid over.
    material, _ = UsdShade.MaterialBindingAPI(crate).ComputeBoundMaterial()
    assert str(material.GetPath()) == "/World/Env/crate/geom/ZorvaneMaterial"
    layers = {pathlib.Path(spec.layer.realPath) for spec in material.GetPrim().GetPrimStack()}
    assert package / "crate.usda" in layers
    surface = UsdShade.Shader(stage.GetPrimAtPath("/World/Env/crate/geom/ZorvaneMaterial/Surface"))
    assert surface.GetInput("metallic").Get() == 0.25 and surface.GetInput("opacity").Get() == 0.5
    overrides = "/World/Env/crate/geom/ZorvaneMaterial/ZorvaneOverrides"
    for name, output, scale in (("diffuseColor", "rgb", (0.2, 0.4, 0.6, 1.0)), ("roughness", "g", (0.5, 0.75, 0.5, 1.0))):
        src, out_name, _ = surface.GetInput(name).GetConnectedSource()
        assert (str(src.GetPath()), out_name) == (f"{overrides}/{name}", output)
        copy = UsdShade.Shader(stage.GetPrimAtPath(f"{overrides}/{name}"))
        assert tuple(copy.GetInput("scale").Get()) == pytest.approx(scale)
        texture = copy.GetInput("file").Get()
        assert texture.path == "./cell_assets/appearances/source_0/tex/wood.png"
        assert pathlib.Path(texture.resolvedPath) == package / "tex" / "wood.png"
        reader, _, _ = copy.GetInput("st").GetConnectedSource()
        assert str(reader.GetPath()) == "/World/Env/crate/geom/ZorvaneMaterial/Reader"
    # Each subset keeps its own material; the family does not overlap.
    assert crate.GetAttribute("subsetFamily:materialBind:familyType").Get() == "nonOverlapping"
    for name in ("top", "rest"):
        bound, _ = UsdShade.MaterialBindingAPI(stage.GetPrimAtPath(f"/World/Env/crate/geom/{name}")).ComputeBoundMaterial()
        assert str(bound.GetPath()) == f"/World/Env/crate/geom/{name}/ZorvaneMaterial"
    # Without a colour or finish the bin keeps the asset's material untouched.
    assert not stage.GetPrimAtPath("/World/Env/bin/geom/ZorvaneMaterial/ZorvaneOverrides").IsValid()
    assert not stage.GetPrimAtPath("/World/Env/bin/geom").GetAttribute("primvars:displayColor").HasAuthoredValue()


@pytest.mark.parametrize(("spoil", "message"), [
    ({"surface_type": "UsdPrimvarReader_float"}, "/Asset/Looks/Wood: finish overrides require UsdPreviewSurface"),
    ({"shader_outside": True}, "surface shader must be inside its material"),
    ({"roughness_from": "reader"},
     "/Asset/Looks/Wood/Surface.inputs:roughness: overrides require a constant or direct UsdUVTexture input"),
    ({"texture_file": "./tex/missing.png"}, "unresolved texture ./tex/missing.png"),
    ({"texture_file": "../outside.png"}, "texture not packaged: {tmp}/outside.png"),
    ({"reader_outside": True}, "/Asset/Looks/Reader.outputs:result: texture connection leaves its material"),
    ({"no_surface": True}, "/Asset/Looks/Wood: cannot override material without a surface connection"),
])
def test_overrides_refuse_what_they_cannot_lay_over(tmp_path, spoil, message):
    (tmp_path / "outside.png").write_bytes(b"png")
    no_surface = spoil.pop("no_surface", False)
    asset = asset_stage(tmp_path / "assets", **spoil)
    if no_surface:
        stage = Usd.Stage.Open(str(asset))
        stage.GetPrimAtPath("/Asset/Looks/Wood").GetAttribute("outputs:surface").ClearConnections()
        stage.Save()
    scene = crate_scene(asset)
    (tmp_path / "out").mkdir()
    with pytest.raises(ValueError) as info:
        scene.export_usd(tmp_path / "out" / "cell.usda")
    assert str(info.value) == "invalid export input: " + message.format(tmp=tmp_path)
    assert list((tmp_path / "out").iterdir()) == []


def test_a_hostile_asset_stage_copies_nothing_outside_its_folder(tmp_path):
    asset = asset_stage(tmp_path / "assets")
    secret = tmp_path / "secret.txt"
    secret.write_text("not for export\n")
    (tmp_path / "assets" / "tex" / "link.txt").symlink_to(secret)
    stage = Usd.Stage.Open(str(asset))
    mesh = stage.GetPrimAtPath("/Asset/Mesh")
    mesh.CreateAttribute("notes", Sdf.ValueTypeNames.Asset).Set("/etc/hostname")
    mesh.CreateAttribute("link", Sdf.ValueTypeNames.Asset).Set("./tex/link.txt")
    stage.Save()
    out = tmp_path / "out" / "cell.usda"
    out.parent.mkdir()
    warnings = crate_scene(asset, override=False).export_usd(out)
    assert sorted(w for w in warnings if "outside" in w) == [
        f"visual asset `{asset}`: `/etc/hostname` lies outside the stage's folder and the search folders; not packaged",
        f"visual asset `{asset}`: `{tmp_path}/assets/tex/link.txt` lies outside the stage's folder and the search "
        "folders; not packaged"]
    copied = [p for p in (out.parent / "cell_assets").rglob("*") if p.is_file()]
    assert sorted(p.name for p in copied) == ["crate.usda", "wood.png"]
    assert all(b"not for export" not in p.read_bytes() for p in copied)
