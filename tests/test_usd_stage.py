"""Composed USD stages read by our own composer, checked against usd-core
on stages usd-core authors: sublayers with offsets, references with custom
data and offsets, payloads, variants, inherits, specializes and instanceable
prims."""

import math
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from pxr import Gf, Sdf, Usd, UsdGeom, UsdUtils

import zorvane._core as core

TIMES = [-1.0e300, 0.0, 3.5, 105.0, 107.25, 110.0, 500.0]


def _py(v):
    """usd-core values in the hook's plain form."""
    if v is None:
        return None
    if isinstance(v, (bool, int, str)):
        return v
    if isinstance(v, float):
        return v
    if isinstance(v, Sdf.AssetPath):
        return v.path
    if isinstance(v, (Gf.Quatf, Gf.Quatd, Gf.Quath)):
        i = v.GetImaginary()
        return (float(v.GetReal()), float(i[0]), float(i[1]), float(i[2]))
    if isinstance(v, (Gf.Matrix4d, Gf.Matrix3d, Gf.Matrix2d)):
        return tuple(float(x) for row in v for x in row)
    if hasattr(v, "__len__") and type(v).__module__.startswith("pxr.Gf"):
        return tuple(float(x) for x in v)
    if hasattr(v, "__len__"):
        return [_py(x) for x in v]
    return v


def _registered(schema):
    return bool(Usd.SchemaRegistry().FindAppliedAPIPrimDefinition(schema.split(":")[0]))


def _close(a, b, tol=1e-6):
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(_close(x, y, tol) for x, y in zip(a, b))
    if isinstance(a, float) or isinstance(b, float):
        if a is None or b is None:
            return False
        if math.isinf(a) or math.isinf(b):
            return a == b
        return abs(a - b) <= tol * max(1.0, abs(a), abs(b))
    return a == b


def oracle(path, times):
    stage = Usd.Stage.Open(str(path))
    prims = []
    for p in Usd.PrimRange(stage.GetPseudoRoot(), Usd.TraverseInstanceProxies()):
        if p.IsPseudoRoot():
            continue
        props = {}
        for name in p.GetAuthoredPropertyNames():
            prop = p.GetProperty(name)
            q = {"targets": [], "connections": [], "default": None, "samples": [], "at": [None] * len(times)}
            if isinstance(prop, Usd.Relationship):
                q["targets"] = [str(t) for t in prop.GetTargets()]
            else:
                q["default"] = _py(prop.Get())
                q["samples"] = list(prop.GetTimeSamples())
                q["at"] = [_py(prop.Get(t)) for t in times]
                q["connections"] = [str(t) for t in prop.GetConnections()]
            props[name] = q
        x = UsdGeom.Xformable(p)
        ident = tuple(float(v) for row in Gf.Matrix4d(1) for v in row)
        local = _py(x.GetLocalTransformation()) if x else ident
        local_at = [_py(x.GetLocalTransformation(t)) if x else ident for t in times]
        img = UsdGeom.Imageable(p)
        prims.append({
            "path": str(p.GetPath()),
            "type": str(p.GetTypeName()),
            "schemas": list(p.GetAppliedSchemas()),
            "children": [c.GetName() for c in p.GetFilteredChildren(Usd.TraverseInstanceProxies())],
            "props": props,
            "local": local,
            "local_at": local_at,
            "visible": img.ComputeVisibility() != "invisible" if img else True,
            "purpose": str(img.ComputePurpose()) if img else "default",
        })
    return prims


def compare(path, times=TIMES, search_paths=None):
    ours = core._usd_stage_dump(str(path), search_paths=search_paths, times=times)
    theirs = oracle(path, times)
    assert [p["path"] for p in ours["prims"]] == [p["path"] for p in theirs]
    for o, t in zip(ours["prims"], theirs):
        where = o["path"]
        for key in ("type", "children", "visible", "purpose"):
            assert o[key] == t[key], (where, key)
        # usd-core lists only the schemas its registry knows; ours keeps
        # every authored name (converters add schemas of their own).
        assert [s for s in o["schemas"] if _registered(s)] == t["schemas"], where
        assert _close(o["local"], t["local"], 1e-12), (where, o["local"], t["local"])
        assert _close(o["local_at"], t["local_at"], 1e-12), where
        # Ours lists every authored property; usd-core the same set.
        assert sorted(o["props"]) == sorted(t["props"]), where
        for name, tq in t["props"].items():
            oq = o["props"][name]
            for key in ("targets", "connections"):
                assert oq[key] == tq[key], (where, name, key)
            assert _close(oq["default"], tq["default"]), (where, name, oq["default"], tq["default"])
            assert _close(oq["samples"], tq["samples"], 1e-12), (where, name)
            assert _close(oq["at"], tq["at"]), (where, name, oq["at"], tq["at"])
    return ours


@pytest.fixture()
def composed(tmp_path):
    d = tmp_path
    # A crate library: a default prim with ops, a sampled orient, a variant
    # set, a relationship inside the referenced namespace, a connection.
    lib = Sdf.Layer.CreateNew(str(d / "lib.usdc"))
    s = Usd.Stage.Open(lib)
    r = s.DefinePrim("/Robot", "Xform")
    s.SetDefaultPrim(r)
    UsdGeom.Xformable(r).AddTranslateOp().Set(Gf.Vec3d(1, 2, 3))
    arm = s.DefinePrim("/Robot/arm", "Xform")
    x = UsdGeom.Xformable(arm)
    x.AddRotateXYZOp().Set(Gf.Vec3f(10, 20, 30))
    x.AddScaleOp().Set(Gf.Vec3f(1, 2, 1))
    op = x.AddOrientOp()
    op.Set(Gf.Quatf(0.5, 0.5, 0.5, 0.5), 0)
    op.Set(Gf.Quatf(1, 0, 0, 0), 10)
    x.AddRotateZOp(opSuffix="back", isInverseOp=False).Set(45.0)
    x.AddTranslateOp(opSuffix="pivot").Set(Gf.Vec3d(0.5, 0, 0))
    x.AddTranslateOp(opSuffix="pivot", isInverseOp=True)
    vs = r.GetVariantSets().AddVariantSet("look")
    for v in ["red", "blue"]:
        vs.AddVariant(v)
        vs.SetVariantSelection(v)
        with vs.GetVariantEditContext():
            c = s.DefinePrim(f"/Robot/{v}_part", "Cube")
            c.GetAttribute("size").Set(3.0 if v == "red" else 4.0)
            c.CreateAttribute("tint", Sdf.ValueTypeNames.Color3f).Set(Gf.Vec3f(1, 0, 0) if v == "red" else Gf.Vec3f(0, 0, 1))
    vs.SetVariantSelection("red")
    arm.CreateRelationship("pick").AddTarget("/Robot/arm/tool")
    s.DefinePrim("/Robot/arm/tool", "Xform")
    a = arm.CreateAttribute("val", Sdf.ValueTypeNames.Double)
    a.Set(1.0, 0)
    a.Set(3.0, 10)
    b = arm.CreateAttribute("src", Sdf.ValueTypeNames.Float)
    b.AddConnection("/Robot/arm.val")
    arm.ApplyAPI("PhysicsRigidBodyAPI")
    arm.AddAppliedSchema("PhysicsDriveAPI:angular")
    lib.Save()

    pl = Sdf.Layer.CreateNew(str(d / "payload.usda"))
    s2 = Usd.Stage.Open(pl)
    p = s2.DefinePrim("/P", "Xform")
    s2.SetDefaultPrim(p)
    m = s2.DefinePrim("/P/mesh", "Mesh")
    UsdGeom.Imageable(m).CreateVisibilityAttr("invisible")
    UsdGeom.Imageable(p).CreatePurposeAttr("guide")
    k = s2.DefinePrim("/P/mesh/kid", "Xform")
    UsdGeom.Imageable(k).CreatePurposeAttr("default")
    q = UsdGeom.Xformable(k).AddOrientOp(UsdGeom.XformOp.PrecisionDouble)
    q.Set(Gf.Quatd(0.9, 0.1, 0.3, 0.2).GetNormalized(), 0)
    q.Set(Gf.Quatd(-0.2, 0.5, -0.7, 0.1).GetNormalized(), 4)
    pl.Save()

    sub = Sdf.Layer.CreateNew(str(d / "sub.usda"))
    s3 = Usd.Stage.Open(sub)
    w = s3.DefinePrim("/World/fromsub", "Sphere")
    at = w.CreateAttribute("t", Sdf.ValueTypeNames.Float)
    at.Set(0.0, 0)
    at.Set(10.0, 10)
    w.CreateAttribute("held", Sdf.ValueTypeNames.Token).Set("a", 0)
    w.GetAttribute("held").Set("b", 2)
    w.AddAppliedSchema("PhysicsCollisionAPI")
    w.SetActive(True)
    s3.OverridePrim("/World/overonly")
    off = s3.DefinePrim("/World/off", "Xform")
    s3.DefinePrim("/World/off/below", "Xform")
    off.SetActive(False)
    sub.Save()

    root = Sdf.Layer.CreateNew(str(d / "root.usda"))
    root.subLayerPaths.append("sub.usda")
    root.subLayerOffsets[0] = Sdf.LayerOffset(5, 2)
    s4 = Usd.Stage.Open(root)
    s4.SetMetadata("metersPerUnit", 1.0)
    s4.DefinePrim("/World", "Xform")
    cls = s4.CreateClassPrim("/_class_thing")
    cls.CreateAttribute("fromclass", Sdf.ValueTypeNames.Int).Set(7)
    spec = s4.DefinePrim("/_spec", "Xform")
    spec.CreateAttribute("fromspec", Sdf.ValueTypeNames.Int).Set(9)
    rb = s4.DefinePrim("/World/robot")
    rb.GetReferences().AddReference(Sdf.Reference("lib.usdc", layerOffset=Sdf.LayerOffset(100, 1), customData={"k": 1}))
    rb.GetInherits().AddInherit("/_class_thing")
    rb.GetSpecializes().AddSpecialize("/_spec")
    rb.GetVariantSet("look").SetVariantSelection("blue")
    s4.OverridePrim("/World/robot/arm").CreateAttribute("val", Sdf.ValueTypeNames.Double).Set(42.0)
    s4.GetPrimAtPath("/World/robot/arm").RemoveAppliedSchema("PhysicsRigidBodyAPI")
    s4.GetPrimAtPath("/World/fromsub").AddAppliedSchema("PhysicsMassAPI")
    pp = s4.DefinePrim("/World/pay")
    pp.GetPayloads().AddPayload("payload.usda")
    inst = s4.DefinePrim("/World/inst")
    inst.GetReferences().AddReference("payload.usda", layerOffset=Sdf.LayerOffset(1, 0.5))
    inst.SetInstanceable(True)
    looks = s4.DefinePrim("/World/looks")
    looks.CreateRelationship("all").SetTargets(["/World/robot/arm", "/World/pay/mesh"])
    s4.GetRootLayer().Save()
    return d / "root.usda"


def test_composed_stage_matches_usd_core(composed):
    ours = compare(composed)
    assert ours["errors"] == []
    paths = [p["path"] for p in ours["prims"]]
    # Every prim under an instance is visited; inactive, over-only and
    # class prims are not.
    assert "/World/inst/mesh/kid" in paths
    assert "/World/off/below" not in paths and "/World/overonly" not in paths
    assert "/_class_thing" not in paths


def _usda(path, header, body=""):
    path.write_text("#usda 1.0\n(\n" + header + ")\n" + body)
    return path


def _prim(kind, name, meta="", body=""):
    meta = f" (\n{meta})" if meta else ""
    return f'{kind} "{name}"{meta}\n{{\n{body}}}\n'


# Layers that count time at other rates: a 48-per-second sublayer with an
# offset, a 12-per-second reference, a layer that states only its frames per
# second, and a chain of sublayers whose rates differ at every step.
def _rates(d):
    samples = "    double v.timeSamples = { 0: 0, 12: 1, 24: 2, 48: 3, 96: 4 }\n"
    _usda(d / "r48.usda", "    timeCodesPerSecond = 48\n", _prim("over", "A", body=samples))
    _usda(d / "r12.usda", '    timeCodesPerSecond = 12\n    defaultPrim = "R"\n', _prim("def Xform", "R", body=samples))
    _usda(d / "fps.usda", '    framesPerSecond = 48\n    defaultPrim = "R"\n', _prim("def Xform", "R", body=samples))
    _usda(d / "c12.usda", "    timeCodesPerSecond = 12\n    subLayers = [ @./c48.usda@ (offset = 3) ]\n",
          _prim("def Xform", "D", "    references = @./r12.usda@ (offset = 2; scale = 0.5)\n"))
    _usda(d / "c48.usda", "    timeCodesPerSecond = 48\n", _prim("def Xform", "E", body=samples))
    return _usda(d / "rates.usda",
                 "    timeCodesPerSecond = 24\n"
                 "    subLayers = [ @./r48.usda@ (offset = 10; scale = 2), @./c12.usda@ ]\n",
                 _prim("def Xform", "A") + _prim("def Xform", "B", "    references = @./r12.usda@ (offset = 5)\n")
                 + _prim("def Xform", "C", "    references = @./fps.usda@\n"))


# A class inherited inside a referenced asset, overridden from the
# referencing layer for the asset and for a child of it.
def _implied(d):
    _usda(d / "asset.usda", '    defaultPrim = "Asset"\n',
          _prim("class", "_class_Asset", body="    double k = 1\n")
          + _prim("def Xform", "Asset", "    inherits = </_class_Asset>\n",
                  "    double own = 3\n" + _prim("def Xform", "kid", body="    double c = 1\n")))
    return _usda(d / "implied.usda", "",
                 _prim("over", "_class_Asset", body="    double k = 7\n    double own = 9\n"
                       + _prim("over", "kid", body="    double c = 4\n"))
                 + _prim("def Xform", "Inst", "    references = @./asset.usda@\n"))


# Instances whose descendants are overridden locally: the overrides, a local
# child and a local variant selection are not theirs; a class override is.
def _instances(d):
    _usda(d / "proto.usda", '    defaultPrim = "P"\n',
          _prim("class", "_class_P", body=_prim("over", "child", body="    double k = 1\n"))
          + _prim("def Xform", "P", "    inherits = </_class_P>\n",
                  _prim("def Xform", "child", body="    double c = 1\n")))
    inst = "    instanceable = true\n    references = @./proto.usda@\n"
    return _usda(d / "instances.usda", "",
                 _prim("over", "_class_P", body=_prim("over", "child", body="    double k = 6\n"))
                 + _prim("def Xform", "I1", inst,
                         _prim("over", "child", body="    double c = 5\n    double extra = 2\n")
                         + _prim("def Xform", "local"))
                 + _prim("def Xform", "I2", inst)
                 + _prim("def Xform", "plain", "    references = @./proto.usda@\n",
                         _prim("over", "child", body="    double c = 5\n")))


@pytest.mark.parametrize("make", [_rates, _implied, _instances], ids=["rates", "implied", "instances"])
def test_rates_implied_classes_and_instances_match_usd_core(make, tmp_path):
    ours = compare(make(tmp_path), times=[0.0, 4.0, 10.0, 20.0, 34.0, 58.0, 100.0, 250.0])
    assert ours["errors"] == []


def test_crate_and_text_roots_compose_alike(composed, tmp_path):
    crate = tmp_path / "root_crate.usdc"
    Sdf.Layer.FindOrOpen(str(composed)).Export(str(crate))
    compare(crate)


ROBOTS = pathlib.Path(__file__).parent / "fixtures" / "usd_robots"
# urdf-usd-converter 0.3.4 outputs of pybullet_data's kuka_iiwa, franka_panda
# and xarm6 (see the folder's README): a component layer with payloads,
# sublayers and crate libraries.
CONVERTED = [ROBOTS / "kuka_iiwa" / "lbr_iiwa.usda", ROBOTS / "franka_panda" / "panda.usda",
             ROBOTS / "xarm6" / "xarm6.usda"]


@pytest.mark.parametrize("path", CONVERTED, ids=lambda p: p.parent.name)
def test_converted_robots(path):
    ours = compare(path, times=[0.0])
    assert ours["errors"] == []
    # World matrices, composed from our local ones, against XformCache.
    stage = Usd.Stage.Open(str(path))
    cache = UsdGeom.XformCache()
    world = {"/": np.eye(4)}
    for p in ours["prims"]:
        parent = p["path"].rsplit("/", 1)[0] or "/"
        world[p["path"]] = np.array(p["local"]).reshape(4, 4) @ world[parent]
        theirs = np.array(cache.GetLocalToWorldTransform(stage.GetPrimAtPath(p["path"])))
        scale = max(1.0, np.abs(theirs).max())
        assert np.abs(world[p["path"]] - theirs).max() <= 1e-12 * scale, p["path"]
    # Dependencies: every layer and existing asset usd-core finds, and the
    # path as given.
    files, skipped = core._usd_stage_dependencies(str(path))
    layers, assets, _ = UsdUtils.ComputeAllDependencies(str(path))
    expected = {str(path)} | {lay.realPath for lay in layers} | {a for a in assets if os.path.isfile(a)}
    assert sorted(files) == sorted(expected) and skipped == []


# A reference or payload to a prim below a root prim brings what that prim
# is in its own stage, arcs of its ancestors included: here /R's payload
# holds everything below /R/A/B, /R's variant and /R/A's reference add to
# it, and a prim of the asset references a sibling's subtree.
def _ancestral(d):
    _usda(d / "robot.usda", '    defaultPrim = "R"\n',
          _prim("def Xform", "R", '    prepend payload = @./contents.usda@\n    variants = {\n'
                '        string look = "blue"\n    }\n    prepend variantSets = "look"\n',
                '    double top = 1\n    variantSet "look" = {\n        "blue" {\n'
                + _prim("over", "A", body="    double fromvariant = 4\n") + '        }\n    }\n'))
    _usda(d / "contents.usda", '    defaultPrim = "R"\n',
          _prim("def Xform", "R", body=_prim(
              "def Xform", "A", "    prepend references = @./mid.usda@</M>\n",
              _prim("def Xform", "B", "    prepend references = @./lib.usda@</L/a>\n    inherits = </R/_cls>\n",
                    "    double x = 1\n    rel r = </R/A/B/kid>\n" + _prim("def Xform", "kid", body="    double y = 2\n")))
              + _prim("class", "_cls", body="    double fromclass = 8\n")
              + _prim("def Xform", "Other", "    prepend references = @./robot.usda@</R/A/B>\n")))
    _usda(d / "mid.usda", "", _prim("def Xform", "M", body=_prim("over", "B", body="    double frommid = 6\n"
                                                                   + _prim("def Sphere", "s"))))
    _usda(d / "lib.usda", "", _prim("def Xform", "L", body=_prim(
        "def Xform", "a", body="    double fromlib = 5\n    double x = 9\n" + _prim("def Cube", "c"))))
    return _usda(d / "ancestral.usda", "",
                 _prim("def Xform", "World", body=_prim("def Xform", "G", "    prepend references = @./robot.usda@</R/A/B>\n",
                                                        _prim("over", "kid", body="    double z = 3\n"))
                       + _prim("def Xform", "H", "    prepend payload = @./robot.usda@</R/A>\n")
                       + _prim("def Xform", "O", "    prepend references = @./robot.usda@</R/Other>\n")))


# Specifiers: a `class` reached through an inherit or a specialize (a root
# layer's edit of every instance, an inherited class, a class a class
# references) leaves a prim another opinion defines defined; a `class` in
# the prim's own layers or through a reference makes it a class.
def _specifiers(d):
    _usda(d / "asset.usda", '    defaultPrim = "R"\n',
          _prim("def Xform", "R", body=_prim("def Xform", "A", "    inherits = </_class>\n") + _prim("def Xform", "B"))
          + _prim("class", "_class") + _prim("def", "D") + _prim("class", "C"))
    _usda(d / "sub.usda", "", _prim("def", "S1") + _prim("class", "S2") + _prim("over", "S3"))
    return _usda(d / "specifiers.usda", "    subLayers = [@./sub.usda@]\n",
                 _prim("class", "_class")
                 + _prim("def Xform", "R", "    references = @./asset.usda@\n")
                 + _prim("class", "S1") + _prim("over", "S2") + _prim("over", "S3")
                 + _prim("def", "_d") + _prim("class", "_k") + _prim("class", "_k1", "    references = @./asset.usda@</D>\n")
                 + _prim("over", "_k3", "    references = @./asset.usda@</C>\n")
                 + _prim("over", "Q", "    inherits = </_k>\n")
                 + _prim("over", "Q1", "    inherits = </_d>\n")
                 + _prim("class", "Q2", "    inherits = </_d>\n")
                 + _prim("over", "Q3", "    inherits = </_k1>\n")
                 + _prim("over", "Q5", "    references = @./asset.usda@</C>\n    inherits = </_d>\n")
                 + _prim("over", "Q6", "    specializes = </_k1>\n    references = @./asset.usda@</D>\n")
                 + _prim("over", "Q7", "    references = @./asset.usda@</C>\n    specializes = </_d>\n")
                 + _prim("over", "Q9", "    inherits = </_k3>\n    references = @./asset.usda@</D>\n")
                 + _prim("def", "Q10", "    references = @./asset.usda@</C>\n"))


# Internal references that come back through a referenced prim's
# ancestors: /R references </S/X>, whose ancestor /S references </R/X>, a
# site below /R; /A and /B reference each other's children. Each cycle is
# found when its arc is added and only that arc is dropped (/R's second
# reference, to /K, stays); referenced from another layer, the cycles stay
# as small.
def _cycles(d):
    val = "    double v = {}\n"
    _usda(d / "cycles.usda", "",
          _prim("def", "R", "    references = [</S/X>, </K>]\n", val.format(1)
                + _prim("def", "X", "    references = </R/Y>\n", val.format(2)) + _prim("def", "Y", body=val.format(3)))
          + _prim("def", "S", "    references = </R/X>\n", val.format(4) + _prim("def", "X", body="    double w = 5\n"))
          + _prim("def", "A", "    references = </B/x>\n", _prim("def", "y", body=val.format(6)))
          + _prim("def", "B", "    references = </A/y>\n", _prim("def", "x", body=val.format(7)))
          + _prim("def", "K", body="    double k = 8\n" + _prim("def", "X", body="    double k = 9\n")))
    return _usda(d / "cycles_top.usda", "",
                 _prim("def", "T", "    references = @./cycles.usda@</R>\n")
                 + _prim("def", "U", "    references = @./cycles.usda@</S/X>\n")
                 + _prim("def", "V", "    references = @./cycles.usda@</A>\n"))


def test_cycles_through_a_referenced_prims_ancestors_drop_only_their_own_arc(tmp_path):
    top = _cycles(tmp_path)
    for path in (tmp_path / "cycles.usda", top):
        ours = compare(path, times=[0.0])
        theirs = [str(e) for e in Usd.Stage.Open(str(path)).GetCompositionErrors()]
        assert ours["errors"] and len(theirs) >= len(ours["errors"])
        assert all(": composition cycle at <" in e for e in ours["errors"]), ours["errors"]


@pytest.mark.parametrize("make", [_ancestral, _specifiers], ids=["ancestral", "specifiers"])
def test_arcs_below_root_prims_and_specifiers_match_usd_core(make, tmp_path):
    ours = compare(make(tmp_path), times=[0.0])
    assert ours["errors"] == []
    paths = [p["path"] for p in ours["prims"]]
    if make is _ancestral:
        assert "/World/G/c" in paths and "/World/O/kid" in paths
    else:
        assert paths == ["/R", "/R/A", "/R/B", "/_d", "/Q1", "/Q3", "/Q5", "/Q6", "/Q9", "/Q10"]


# Strength of opinions across arcs, one stage for each rule.

_SAMPLES = "    double v.timeSamples = {\n        0: 0,\n        4: 1,\n    }\n"


# An internal reference or payload authored in a sublayer with an offset
# lands in its own layer stack, whose layers carry their offsets already:
# the sublayer's offset applies once (to its own specs), not twice; so too
# in a referenced layer's offset sublayer.
def _internal_offsets(d):
    _usda(d / "sub.usda", "", _prim("def", "A", "    references = </B>\n") + _prim("def", "P", "    payload = </B>\n")
          + _prim("def", "C", "    references = </D>\n") + _prim("def", "D", body=_SAMPLES))
    _usda(d / "lib.usda", "    subLayers = [\n        @./libsub.usda@ (offset = 5; scale = 2)\n    ]\n",
          _prim("def", "M", body=_SAMPLES))
    _usda(d / "libsub.usda", "", _prim("def", "L", "    references = </M> (offset = 1; scale = 0.5)\n"))
    return _usda(d / "offsets.usda", "    subLayers = [\n        @./sub.usda@ (offset = 3)\n    ]\n",
                 _prim("def", "B", body=_SAMPLES) + _prim("def", "R", "    references = @./lib.usda@</L> (offset = 2)\n"))


# A class opinion on a child of a class an ancestor inherits is as strong as
# its arc: stronger than the reference's def, /W/k is a class. The class an
# arc of the prim itself reaches (/W's own) does not make it one.
def _class_children(d):
    _usda(d / "asset.usda", "", _prim("def", "P", body=_prim("def", "k")) + _prim("class", "Pc", body=_prim("class", "k")))
    return _usda(d / "classes.usda", "",
                 _prim("class", "_c", body=_prim("class", "k"))
                 + _prim("def", "W", "    inherits = </_c>\n    references = @./asset.usda@</P>\n")
                 + _prim("def", "C4", "    specializes = </_c>\n    references = @./asset.usda@</P>\n")
                 + _prim("class", "_cd", "    references = @./asset.usda@</Pc>\n")
                 + _prim("def", "C6", "    references = @./asset.usda@</P>\n    inherits = </_cd>\n"))


# A variant selection authored on the referenced prim or on a specialized
# class selects in a set the referencing prim defines: the strongest
# selection in the prim's whole composition counts.
def _selections(d):
    sets = ('    variantSet "look" = {\n'
            '        "red" {\n            double v = 1\n        }\n'
            '        "blue" {\n            double v = 2\n        }\n    }\n')
    blue = '    variants = {\n        string look = "blue"\n    }\n'
    _usda(d / "asset.usda", "", _prim("def", "A", blue))
    return _usda(d / "selections.usda", "",
                 _prim("def", "R", '    references = @./asset.usda@</A>\n    prepend variantSets = "look"\n', sets)
                 + _prim("def", "S", '    specializes = </_s>\n    prepend variantSets = "look"\n', sets)
                 + _prim("class", "_s", blue)
                 + _prim("def", "T", '    references = @./asset.usda@</A>\n    variants = {\n        string look = "red"\n'
                         '    }\n    prepend variantSets = "look"\n', sets))


# Below an instance only its own arcs count: opinions that the instance's
# ancestor's reference brings for its children are not theirs, and a
# reference to a prim below an instance takes what the prototype holds
# there, not the prim's own opinions.
def _instance_ancestors(d):
    _usda(d / "proto.usda", "", _prim("def", "P", body=_prim("def", "Kid", body="    double k = 1\n")))
    inst = "    instanceable = true\n    references = @./proto.usda@</P>\n"
    _usda(d / "asset.usda", "",
          _prim("def", "A", body=_prim("def", "R2", inst, _prim("over", "Kid", body="    double k = 2\n    double extra = 3\n")
                                       + _prim("def", "local")))
          + _prim("def", "I", inst, _prim("def Cube", "Kid", body="    double k = 5\n")))
    return _usda(d / "instance_ancestors.usda", "",
                 _prim("def", "B1", "    references = @./asset.usda@</A>\n")
                 + _prim("def", "X", "    references = @./asset.usda@</I/Kid>\n")
                 + _prim("def", "Y", "    references = @./asset.usda@</A/R2>\n"))


# Root-layer opinions on a class reach the referenced prims through the
# arcs implied for a specialize and for each class of a chain of inherits.
def _implied_classes(d):
    _usda(d / "asset.usda", "",
          _prim("def", "A", "    specializes = </_s>\n", _prim("def", "kid"))
          + _prim("class", "_s", body="    double v = 1\n    double u = 1\n")
          + _prim("def", "B", "    inherits = </_c1>\n")
          + _prim("class", "_c1", "    inherits = </_c2>\n", "    double w = 1\n")
          + _prim("class", "_c2", body="    double v = 1\n    double u = 1\n")
          + _prim("def", "C", "    inherits = </_c1>\n    specializes = </_s>\n"))
    return _usda(d / "implied_classes.usda", "",
                 _prim("over", "_s", body="    double v = 2\n" + _prim("over", "kid", body="    double k = 2\n"))
                 + _prim("over", "_c2", body="    double v = 3\n") + _prim("over", "_c1", body="    double w = 3\n")
                 + "".join(_prim("def", f"R{x}", f"    references = @./asset.usda@</{x}>\n") for x in "ABC")
                 + _prim("def", "RA2", "    references = @./asset.usda@</A>\n", "    double v = 9\n"))


# An inherit or specialize of a prim below a root prim brings what the
# ancestors' arcs give it there (here a variant of /B/k holds x); a
# relationship target outside what a reference into another layer brings
# names nothing of the stage, while an internal reference or a class keeps
# it.
def _below_roots(d):
    variant = ('    variantSet "v" = {\n        "q" {\n'
               + _prim("def Scope", "x", body="    double v = 5\n") + "        }\n    }\n")
    _usda(d / "asset.usda", "", _prim("def", "P", body="    rel r = </Q/z>\n    rel s = </P/z>\n" + _prim("def", "z"))
          + _prim("def", "Q"))
    return _usda(d / "below_roots.usda", "",
                 _prim("def", "B", body=_prim("def", "k", '    variants = {\n        string v = "q"\n    }\n'
                                              '    prepend variantSets = "v"\n', variant))
                 + _prim("def", "A", "    inherits = </B/k/x>\n") + _prim("def", "S", "    specializes = </B/k/x>\n")
                 + _prim("def", "X", "    references = @./asset.usda@</P>\n")
                 + _prim("def", "W", "    payload = @./asset.usda@</P>\n")
                 + _prim("def", "P2", body="    rel r = </Q/z>\n    rel s = </P2/z>\n")
                 + _prim("def", "Y", "    references = </P2>\n") + _prim("def", "Z", "    inherits = </P2>\n"))


# A specialized `class` is as strong as any opinion: an over that
# specializes a class (defined in a weaker sublayer, or referencing a def)
# is a class itself; inheriting the same classes leaves it defined.
def _specialized_classes(d):
    _usda(d / "sub.usda", "", _prim("def", "S1"))
    return _usda(d / "specialized.usda", "    subLayers = [\n        @./sub.usda@\n    ]\n",
                 _prim("class", "S1") + _prim("class", "S2", "    references = </D>\n") + _prim("def", "D")
                 + "".join(_prim("over", f"P{arc[0]}{k}", f"    {arc} = </S{k}>\n")
                           for arc in ("specializes", "inherits") for k in (1, 2)))


# An instance's children and their order are its prototype's: children and a
# reorder authored on the instance, in its asset or in a stronger layer over
# it, are not composed.
def _instance_children(d):
    _usda(d / "proto.usda", "", _prim("def", "P", body=_prim("def", "Kid") + _prim("def", "Z")
                                      + '    reorder nameChildren = ["Z", "Kid"]\n'))
    inst = "    instanceable = true\n    references = @./proto.usda@</P>\n"
    _usda(d / "asset.usda", "", _prim("def", "A", body=_prim("def", "R2", inst, _prim("def", "mine"))))
    over = _prim("over", "R2", "    prepend references = @./proto.usda@</P>\n",
                 _prim("def", "extra") + '    reorder nameChildren = ["Kid", "extra", "Z"]\n')
    return _usda(d / "instance_children.usda", "", _prim("def", "B", "    references = @./asset.usda@</A>\n", over))


@pytest.mark.parametrize("make", [_internal_offsets, _class_children, _selections, _instance_ancestors, _implied_classes,
                                  _below_roots, _specialized_classes, _instance_children],
                         ids=["internal_offsets", "class_children", "selections", "instance_ancestors", "implied_classes",
                              "below_roots", "specialized_classes", "instance_children"])
def test_strength_of_opinions_across_arcs_matches_usd_core(make, tmp_path):
    ours = compare(make(tmp_path), times=[0.0, 3.0, 4.0, 7.0, 8.0, 17.0])
    assert ours["errors"] == []


# Instancing needs arcs of the prim's own that bring opinions: an inherit of
# nothing, a variant selection naming no variant and an arc the prim has
# only from its parent's variant leave an instanceable prim ordinary, with
# its own children. Where a class is composed below an instanceable prim
# whose only arc is a specialize, that prim's children keep their arcs.
def _instancing(d):
    own = _prim("def", "own", body="    double k = 1\n")
    _usda(d / "asset.usda", "",
          _prim("def", "D", "    specializes = </_c>\n    instanceable = true\n",
                _prim("def", "k", "    inherits = </_e>\n"))
          + _prim("def", "B", body=_prim("def", "x", "    inherits = </D/k>\n"))
          + _prim("class", "_c") + _prim("class", "_e", body="    double e = 1\n" + _prim("def", "q")))
    return _usda(d / "instancing.usda", "",
                 _prim("def", "I1", "    instanceable = true\n    inherits = </Nope>\n", own)
                 + _prim("def", "I2", '    instanceable = true\n    prepend variantSets = "v"\n'
                         '    variants = {\n        string v = "b"\n    }\n',
                         own + '    variantSet "v" = {\n        "a" {\n        }\n    }\n')
                 + _prim("def", "P", '    prepend variantSets = "v"\n    variants = {\n        string v = "a"\n    }\n',
                         '    variantSet "v" = {\n        "a" {\n' + _prim("over", "I3", "    instanceable = true\n")
                         + "        }\n    }\n" + _prim("def", "I3", body=own))
                 + _prim("def", "X", "    references = @./asset.usda@</B>\n"))


# Classes a referenced layer stack names are implied into the referencing
# one whatever the reference's target: below a root prim, through a variant,
# or through a reference whose target holds nothing (told, as usd-core
# tells it, while its classes still compose). A class implied at a prim's
# own namespace is a cycle, refused for the prim and its children alike.
def _implied_paths(d):
    variant = ('    variantSet "v" = {\n        "p" {\n' + _prim("def", "x", "    inherits = </_c>\n")
               + "        }\n    }\n")
    _usda(d / "asset.usda", "",
          _prim("def", "D", body=_prim("def", "k", body=_prim("def", "y", "    specializes = </_c>\n")
                                       + _prim("def", "z", "    inherits = </_i>\n")))
          + _prim("def", "V", '    prepend variantSets = "v"\n    variants = {\n        string v = "p"\n    }\n', variant)
          + _prim("over", "A", "    specializes = </C>\n")
          + _prim("class", "B", "    inherits = </C>\n", _prim("def", "y")))
    return _usda(d / "implied_paths.usda", "",
                 _prim("def", "X", "    references = @./asset.usda@</D/k>\n")
                 + _prim("def", "W", "    references = @./asset.usda@</V>\n")
                 + _prim("def", "_c", body="    double v = 1\n") + _prim("def", "_i", body="    double w = 1\n")
                 + _prim("def", "C", body=_prim("def", "x", "    references = @./asset.usda@</A/y>\n")
                         + _prim("over", "y", body=_prim("def", "y") + _prim("def Xform", "x"))
                         + _prim("def", "k", body=_prim("def", "x", "    payload = @./asset.usda@</B>\n"))))


# Relationship targets outside what an arc brings: an internal reference
# below a root prim keeps them; a class implied into the referencing stack
# keeps them unless they land in what that class brings.
def _outside_targets(d):
    _usda(d / "asset.usda", "", _prim("over", "B", "    inherits = </D>\n"))
    return _usda(d / "outside_targets.usda", "",
                 _prim("def", "C", body=_prim("def", "k", body=_prim("def", "k", body="    rel r = </D/k>\n")))
                 + _prim("def", "B", body=_prim("def", "y", "    payload = </C/k>\n"))
                 + _prim("def", "D", body="    rel r = </_c/k>\n    rel s = </Q/k>\n")
                 + _prim("def", "_c", "    prepend references = @./asset.usda@</B>\n")
                 + _prim("def", "E", "    inherits = </_c>\n"))


@pytest.mark.parametrize("make", [_instancing, _implied_paths, _outside_targets],
                         ids=["instancing", "implied_paths", "outside_targets"])
def test_instancing_implied_classes_and_outside_targets_match_usd_core(make, tmp_path):
    path = make(tmp_path)
    ours = compare(path, times=[0.0])
    theirs = [str(e) for e in Usd.Stage.Open(str(path)).GetCompositionErrors()]
    if make is _implied_paths:
        # /C/x's reference is unresolved; /C/k/x's class would be implied at
        # /C, an ancestor: both are told, as usd-core tells them.
        assert ours["errors"] == [f"/C/x: unresolved reference prim path @{tmp_path / 'asset.usda'}@</A/y> introduced by "
                                  f"@{path}@</C/x>", "/C/k/x: composition cycle at </C>"]
        assert len(theirs) == 2 and "Unresolved reference prim path" in theirs[0] and "/C/k/x" in theirs[1]
    else:
        assert ours["errors"] == [] and theirs == []


# `reorder nameChildren` over a referenced prim with children of its own:
# the ordered names take the given order, each keeping the names that follow
# it up to the next ordered one.
def _reorders(d):
    order = 'reorder nameChildren = [{}]\n'.format
    _usda(d / "asset.usda", "", _prim("def", "P3", body=_prim("def", "c"))
          + _prim("def", "P17", body=_prim("def", "b") + _prim("def", "c") + _prim("def", "a")))
    _usda(d / "sub.usda", "", _prim("over", "R3", body=_prim("def", "z") + _prim("def", "a") + "    " + order('"y"'))
          + _prim("over", "R17", body=_prim("def", "z") + "    " + order('"b"')))
    return _usda(d / "reorders.usda", "    subLayers = [\n        @./sub.usda@\n    ]\n",
                 _prim("def", "R3", "    references = @./asset.usda@</P3>\n", "    " + order('"c", "y", "b", "a"'))
                 + _prim("def", "R17", "    references = @./asset.usda@</P17>\n", "    " + order('"c", "y", "x", "z"')))


def test_children_reordered_over_a_referenced_prim_match_usd_core(tmp_path):
    ours = compare(_reorders(tmp_path), times=[0.0])
    assert [p["children"] for p in ours["prims"] if p["path"] in ("/R3", "/R17")] == [["c", "z", "a"], ["b", "c", "a", "z"]]


def test_a_fan_out_of_references_is_refused_at_the_prim_bound(tmp_path):
    # Nineteen 100-byte layers, each prim referencing the next layer twice,
    # would compose 524,287 prims; in a child process with 2 GiB of address
    # space to spare, stage opening ends with the bound's figure.
    for i in range(19):
        kids = "" if i == 18 else "".join(_prim("def Xform", k, f"    references = @./l{i + 1}.usda@\n") for k in "ab")
        _usda(tmp_path / f"l{i}.usda", '    defaultPrim = "P"\n', _prim("def Xform", "P", body=kids))
    code = textwrap.dedent("""
        import resource, sys
        import zorvane
        used = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (used + (2 << 30),) * 2)
        for load in (zorvane.Scene().load_usd, zorvane.Robot.from_usd):
            try:
                load(sys.argv[1])
            except Exception as e:
                print(type(e).__name__, e)
    """)
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "l0.usda")], capture_output=True, text=True,
                         timeout=300, check=False)
    refusal = f"ValueError failed to open USD stage `{tmp_path / 'l0.usda'}`: the stage composes more than 100000 prims"
    assert (out.returncode, out.stdout.splitlines()) == (0, [refusal, refusal]), out.stderr[-2000:]
