"""The file layer against usd-core: our text of every layer usd-core authors
equals its own export, byte for byte."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from zorvane import _core

# usd-core is the oracle and comes with the test extra: without it this
# file fails rather than skip.
from pxr import Gf, Sdf, Vt


def _values(layer):
    w = Sdf.PrimSpec(layer, "W", Sdf.SpecifierDef, "Xform")
    cases = [
        ("f", Sdf.ValueTypeNames.Float, 0.9),
        ("d", Sdf.ValueTypeNames.Double, 0.1),
        ("dd", Sdf.ValueTypeNames.Double, 1.0 / 3),
        ("big", Sdf.ValueTypeNames.DoubleArray, Vt.DoubleArray([1e16, 1e-5, 1e-7, 123456789012.5, 5e-324, 1e15, -0.0, float("nan"), float("-inf")])),
        ("fa", Sdf.ValueTypeNames.FloatArray, Vt.FloatArray([1e16, 1e-5, 16777217, 3.4028235e38, 1e-45, 0.604, 0.639, 0.698])),
        ("s", Sdf.ValueTypeNames.String, 'a "q"\n\u00fc\\'),
        ("s2", Sdf.ValueTypeNames.String, "x\"y'z\t\x01"),
        ("sa", Sdf.ValueTypeNames.StringArray, Vt.StringArray(["it's", "", "tab\t"])),
        ("ap", Sdf.ValueTypeNames.Asset, Sdf.AssetPath("./x@y.usd")),
        ("aa", Sdf.ValueTypeNames.AssetArray, Sdf.AssetPathArray(["a.usd", ""])),
        ("q", Sdf.ValueTypeNames.Quatd, Gf.Quatd(1, 0, 0.5, 0)),
        ("qf", Sdf.ValueTypeNames.Quatf, Gf.Quatf(0.9, 0.1, 0.2, 0.3)),
        ("m", Sdf.ValueTypeNames.Matrix4d, Gf.Matrix4d(1)),
        ("m2", Sdf.ValueTypeNames.Matrix2d, Gf.Matrix2d(1, 2, 3, 4)),
        ("pts", Sdf.ValueTypeNames.Point3fArray, Vt.Vec3fArray([(i * 0.1, 1e20, -0.0) for i in range(20)])),
        ("ia", Sdf.ValueTypeNames.IntArray, Vt.IntArray(list(range(-3, 17)))),
        ("i64", Sdf.ValueTypeNames.Int64, -(2**63)),
        ("u64", Sdf.ValueTypeNames.UInt64, 2**64 - 1),
        ("uc", Sdf.ValueTypeNames.UChar, 200),
        ("h", Sdf.ValueTypeNames.Half, 0.1),
        # A half2 is four bytes, inlined as its bits; wider halves lie out of line.
        ("h2", Sdf.ValueTypeNames.Half2, Gf.Vec2h(0.5, 1)),
        ("h3", Sdf.ValueTypeNames.Half3, Gf.Vec3h(0.25, -2, 3)),
        ("h4", Sdf.ValueTypeNames.Half4, Gf.Vec4h(1, -2, 3, 4)),
        ("qh", Sdf.ValueTypeNames.Quath, Gf.Quath(0.5, 1, 0.25, 2)),
        ("h2a", Sdf.ValueTypeNames.Half2Array, Vt.Vec2hArray([(0.5, 1), (2, -3)])),
        ("v2i", Sdf.ValueTypeNames.Int2, Gf.Vec2i(1, -2)),
        ("v4d", Sdf.ValueTypeNames.Double4, Gf.Vec4d(1, 2, 3, 4.5)),
        ("c3", Sdf.ValueTypeNames.Color3fArray, Vt.Vec3fArray([(0.604, 0.639, 0.698)])),
        ("bo", Sdf.ValueTypeNames.Bool, False),
        ("ea", Sdf.ValueTypeNames.IntArray, Vt.IntArray()),
        ("tok", Sdf.ValueTypeNames.TokenArray, Vt.TokenArray(["a", "b"])),
        ("blk", Sdf.ValueTypeNames.Float, Sdf.ValueBlock()),
        ("inf", Sdf.ValueTypeNames.Double, float("inf")),
    ]
    for name, t, v in cases:
        Sdf.AttributeSpec(w, name, t).default = v
    a = Sdf.AttributeSpec(w, "meta", Sdf.ValueTypeNames.Float3Array)
    a.SetInfo("displayName", "dn")
    a.SetInfo("elementSize", 2)
    a.SetInfo("interpolation", "vertex")
    a.SetInfo("hidden", True)
    a.SetInfo("allowedTokens", Vt.TokenArray(["p", "q"]))
    a.SetInfo("customData", {"k": "v", "n": {"deep": Vt.IntArray([1, 2]), "e": {}}, "a b": 1.5,
                             "b": True, "v3": Gf.Vec3d(1, 2, 3), "ap": Sdf.AssetPath("p")})
    a.documentation = "attr doc"
    a.comment = "ac"
    u = Sdf.AttributeSpec(w, "u", Sdf.ValueTypeNames.TokenArray, variability=Sdf.VariabilityUniform)
    u.default = Vt.TokenArray(["x"])
    u.custom = True


def _layer_meta(layer):
    layer.defaultPrim = "World"
    layer.documentation = 'Doc "q"\nline2'
    layer.comment = "cmt"
    layer.startTimeCode = 0
    layer.endTimeCode = 10
    layer.timeCodesPerSecond = 60
    layer.framesPerSecond = 60
    layer.customLayerData = {"a": 1, "nested": {"x": Vt.Token("t"), "y": "str"}}
    layer.subLayerPaths.append("./sub.usda")
    layer.subLayerPaths.append("./b.usda")
    layer.subLayerOffsets[1] = Sdf.LayerOffset(2, 3)
    layer.pseudoRoot.SetInfo("metersPerUnit", 1.0)
    layer.pseudoRoot.SetInfo("upAxis", "Z")
    Sdf.PrimSpec(layer, "World", Sdf.SpecifierDef, "Xform")


def _arcs(layer):
    w = Sdf.PrimSpec(layer, "W", Sdf.SpecifierDef, "Xform")
    c = Sdf.PrimSpec(layer, "Cls", Sdf.SpecifierClass)
    o = Sdf.PrimSpec(w, "Ov", Sdf.SpecifierOver)
    Sdf.PrimSpec(o, "Deep", Sdf.SpecifierDef, "Mesh")
    w.SetInfo("apiSchemas", Sdf.TokenListOp.Create(prependedItems=["PhysicsRigidBodyAPI"]))
    lo = Sdf.TokenListOp()
    lo.addedItems = ["ad"]
    lo.deletedItems = ["de"]
    lo.orderedItems = ["or"]
    lo.appendedItems = ["ap"]
    lo.prependedItems = ["pr", "pr2"]
    o.SetInfo("apiSchemas", lo)
    c.SetInfo("apiSchemas", Sdf.TokenListOp.CreateExplicit(["X"]))
    w.referenceList.prependedItems.append(Sdf.Reference("./a@b.usd", "/X", Sdf.LayerOffset(1.5, 2), {"k": 1}))
    w.referenceList.prependedItems.append(Sdf.Reference("./plain.usd"))
    o.referenceList.explicitItems.append(Sdf.Reference(primPath="/Cls"))
    w.payloadList.prependedItems.append(Sdf.Payload("./p.usd", "/Y", Sdf.LayerOffset(3)))
    w.inheritPathList.appendedItems.append("/Cls")
    o.inheritPathList.explicitItems.append("/Cls")
    o.inheritPathList.explicitItems.append("/W")
    w.specializesList.prependedItems.append("/Cls")
    w.SetInfo("active", True)
    w.SetInfo("kind", "component")
    w.SetInfo("instanceable", False)
    w.SetInfo("customData", {"z": 1.5})
    w.documentation = "prim doc"
    w.SetInfo("variantSetNames", Sdf.StringListOp.Create(prependedItems=["look"]))
    w.SetInfo("primOrder", ["Ov"])
    for n in ["look", "size"]:
        vs = Sdf.VariantSetSpec(w, n)
        for v in ["red", "blue"]:
            Sdf.VariantSpec(vs, v)
    v = w.variantSets["look"].variants["red"]
    Sdf.PrimSpec(v.primSpec, "In", Sdf.SpecifierDef)
    Sdf.AttributeSpec(v.primSpec, "x", Sdf.ValueTypeNames.Float).default = 1.0
    w.variantSelections["look"] = "red"


def _props(layer):
    w = Sdf.PrimSpec(layer, "W", Sdf.SpecifierDef)
    for n in ["xformOpOrder", "xformOp:translate", "a10", "a2", "B", "b", "a02", "Ab", "_x", "a:b"]:
        Sdf.AttributeSpec(w, n, Sdf.ValueTypeNames.Float)
    r = Sdf.RelationshipSpec(w, "rel", custom=False)
    r.targetPathList.explicitItems.append("/W/a")
    r = Sdf.RelationshipSpec(w, "rel2")
    r.targetPathList.prependedItems.append("/W")
    r.targetPathList.prependedItems.append("/W.a10")
    r = Sdf.RelationshipSpec(w, "rel3", custom=False)
    r.targetPathList.ClearEditsAndMakeExplicit()
    Sdf.RelationshipSpec(w, "rel4", variability=Sdf.VariabilityVarying)
    r = Sdf.RelationshipSpec(w, "rel5", custom=False)
    r.SetInfo("displayName", "x")
    a = Sdf.AttributeSpec(w, "ts", Sdf.ValueTypeNames.Double3)
    layer.SetTimeSample(a.path, 0.0, Gf.Vec3d(1, 2, 3))
    layer.SetTimeSample(a.path, -1.5, Gf.Vec3d(0, 0, 0))
    layer.SetTimeSample(a.path, 1.5, Sdf.ValueBlock())
    a = Sdf.AttributeSpec(w, "both", Sdf.ValueTypeNames.Float)
    a.default = 2.0
    layer.SetTimeSample(a.path, 3.0, 1.0)
    a.connectionPathList.prependedItems.append("/W.a2")
    a.connectionPathList.deletedItems.append("/W.b")
    a = Sdf.AttributeSpec(w, "con", Sdf.ValueTypeNames.Float)
    a.connectionPathList.explicitItems.append("/W.a2")
    a = Sdf.AttributeSpec(w, "con2", Sdf.ValueTypeNames.Float)
    a.custom = True
    a.connectionPathList.explicitItems.append("/W.a2")
    a.connectionPathList.explicitItems.append("/W.B")
    a = Sdf.AttributeSpec(w, "un", Sdf.ValueTypeNames.Float, variability=Sdf.VariabilityUniform)
    layer.SetTimeSample(a.path, 1, 2.0)
    for n in ["Z", "a10", "a2"]:
        Sdf.PrimSpec(w, n, Sdf.SpecifierDef)


def _nested_variants(L):
    w = Sdf.PrimSpec(L, 'W', Sdf.SpecifierDef)
    vs = Sdf.VariantSetSpec(w, 'v'); v = Sdf.VariantSpec(vs, 'x')
    p = v.primSpec
    Sdf.AttributeSpec(p, 'a', Sdf.ValueTypeNames.Float).default = 1.0
    Sdf.PrimSpec(p, 'C1', Sdf.SpecifierDef); Sdf.PrimSpec(p, 'C2', Sdf.SpecifierOver)
    p.SetInfo('kind', 'group')
    vs2 = Sdf.VariantSetSpec(p, 'inner'); Sdf.VariantSpec(vs2, 'q')
    v2 = Sdf.VariantSpec(vs, 'y'); Sdf.AttributeSpec(v2.primSpec, 'b', Sdf.ValueTypeNames.Int).default = 3

def _misc(L):
    w = Sdf.PrimSpec(L, 'W', Sdf.SpecifierDef)
    w.referenceList.appendedItems.append(Sdf.Reference('a.usd'))
    w.referenceList.appendedItems.append(Sdf.Reference('b.usd', '/P', Sdf.LayerOffset(0, 2)))
    w.referenceList.deletedItems.append(Sdf.Reference('c.usd'))
    w.SetInfo('clipSets', Sdf.StringListOp.Create(appendedItems=['x', 'y']))
    w.SetInfo('customData', {'s': Vt.StringArray(['a', 'b']), 'i64': Vt.Int64Array([1, -2]), 'q': Gf.Quatf(1, 0, 0, 0), 'f': 0.5, 'h': Vt.HalfArray([0.5])})
    w.SetInfo('instanceable', True)
    o = Sdf.PrimSpec(w, 'C', Sdf.SpecifierOver, 'Scope')
    o.SetInfo('comment', "it's\nmulti")
    a = Sdf.AttributeSpec(o, 'x', Sdf.ValueTypeNames.String); a.default = "only ' here\nand \"\"\" triple"
    a = Sdf.AttributeSpec(o, 'y', Sdf.ValueTypeNames.Token); a.default = ''
    a = Sdf.AttributeSpec(o, 'big', Sdf.ValueTypeNames.FloatArray); a.default = Vt.FloatArray([0.25 * (i % 3) for i in range(40)])
    a = Sdf.AttributeSpec(o, 'ints', Sdf.ValueTypeNames.Int64Array); a.default = Vt.Int64Array(list(range(0, 4000, 7)))
    a = Sdf.AttributeSpec(o, 'fl', Sdf.ValueTypeNames.DoubleArray); a.default = Vt.DoubleArray([float(i) for i in range(30)])
    a = Sdf.AttributeSpec(o, 'm4', Sdf.ValueTypeNames.Matrix4dArray); a.default = Vt.Matrix4dArray([Gf.Matrix4d(2)])
    a = Sdf.AttributeSpec(o, 'v3', Sdf.ValueTypeNames.Float3); a.default = Gf.Vec3f(1, -2, 100)

def _arrays(L):
    # Every coding a crate has for numbers, and the values it cannot code.
    w = Sdf.PrimSpec(L, "W", Sdf.SpecifierDef)
    nan, inf = float("nan"), float("inf")
    cases = [
        ("ints", Sdf.ValueTypeNames.IntArray, Vt.IntArray([3] * 40 + [-(2**31), 2**31 - 1, 0, 70000, -129, 128] * 3)),
        ("uints", Sdf.ValueTypeNames.UIntArray, Vt.UIntArray([2**32 - 1, 0, 5] * 7)),
        ("i64", Sdf.ValueTypeNames.Int64Array, Vt.Int64Array([-(2**63), 2**63 - 1, 0, 40000, -2**40] * 4)),
        ("u64", Sdf.ValueTypeNames.UInt64Array, Vt.UInt64Array([2**64 - 1, 1, 2**33] * 6)),
        ("whole", Sdf.ValueTypeNames.FloatArray, Vt.FloatArray([float(i * 7 - 50) for i in range(30)])),
        ("zeros", Sdf.ValueTypeNames.DoubleArray, Vt.DoubleArray([0.0] * 20)),
        ("table", Sdf.ValueTypeNames.DoubleArray, Vt.DoubleArray([0.5, -inf, 1e300, 2.25] * 8)),
        ("halves", Sdf.ValueTypeNames.HalfArray, Vt.HalfArray([0.5, 3.0, -2.0, 0.25] * 5)),
        ("wholehalves", Sdf.ValueTypeNames.HalfArray, Vt.HalfArray([float(i) for i in range(-8, 12)])),
        ("mixed", Sdf.ValueTypeNames.DoubleArray, Vt.DoubleArray([i * 0.1 for i in range(40)])),
        ("short", Sdf.ValueTypeNames.IntArray, Vt.IntArray([1, 2, 3])),
        ("nothing", Sdf.ValueTypeNames.FloatArray, Vt.FloatArray()),
        ("no_tokens", Sdf.ValueTypeNames.TokenArray, Vt.TokenArray()),
        ("v3", Sdf.ValueTypeNames.Double3, Gf.Vec3d(1, -128, 127)),
        ("v3big", Sdf.ValueTypeNames.Float3, Gf.Vec3f(128, 0, 0)),
        ("v4i", Sdf.ValueTypeNames.Int4, Gf.Vec4i(-1, 2, -128, 127)),
        ("v3h", Sdf.ValueTypeNames.Half3, Gf.Vec3h(-3, 1, 0.5)),
        ("diag", Sdf.ValueTypeNames.Matrix4d, Gf.Matrix4d(2, 0, 0, 0, 0, -1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1)),
        ("skew", Sdf.ValueTypeNames.Matrix3d, Gf.Matrix3d(1, 0, 0, 0, 1, 0.5, 0, 0, 1)),
        ("i64s", Sdf.ValueTypeNames.Int64, -(2**31)),
        ("u64s", Sdf.ValueTypeNames.UInt64, 2**32),
        ("inf", Sdf.ValueTypeNames.Double, -inf),
    ]
    for name, t, v in cases:
        Sdf.AttributeSpec(w, name, t).default = v
    # The same values again and again: samples, times and defaults shared.
    for name in ("a", "b"):
        a = Sdf.AttributeSpec(w, name, Sdf.ValueTypeNames.Quatd)
        a.default = Gf.Quatd(0.5, 0.5, 0.5, 0.5)
        for t in range(6):
            L.SetTimeSample(a.path, t, Gf.Quatd(0.5, 0.5, 0.5, 0.5) if t % 2 else Gf.Quatd(1, 0, 0, 0))
    p = Sdf.AttributeSpec(w, "pts", Sdf.ValueTypeNames.Point3fArray)
    for t in (0, 2.5):
        L.SetTimeSample(p.path, t, Vt.Vec3fArray([(1, 2, 3), (0.5, 0, 0)]))


def _empty(layer):
    pass


LAYERS = {"values": _values, "layer_meta": _layer_meta, "arcs": _arcs, "props": _props, "empty": _empty, "arrays": _arrays,
          "nested_variants": _nested_variants, "misc": _misc}


@pytest.fixture(params=sorted(LAYERS))
def authored(request, tmp_path):
    layer = Sdf.Layer.CreateAnonymous(".usda")
    LAYERS[request.param](layer)
    text = layer.ExportToString()
    path = tmp_path / f"{request.param}.usda"
    path.write_text(text, encoding="utf-8")
    return path, text


def test_our_text_equals_usd_core(authored):
    path, text = authored
    assert _core._usd_text(str(path)) == text


def test_text_round_trip_through_our_writer(authored, tmp_path):
    path, text = authored
    out = tmp_path / "again.usda"
    _core._usd_convert(str(path), str(out))
    assert out.read_text(encoding="utf-8") == text
    assert Sdf.Layer.FindOrOpen(str(out)).ExportToString() == text


def _usd_core_text(path):
    return Sdf.Layer.FindOrOpen(str(path)).ExportToString()


def test_usd_core_crates_read_back_to_its_text(authored, tmp_path):
    path, text = authored
    crate = tmp_path / "theirs.usdc"
    Sdf.Layer.FindOrOpen(str(path)).Export(str(crate))
    assert _core._usd_text(str(crate)) == text


def test_our_crates_open_in_usd_core_as_version_0_8_0(authored, tmp_path):
    path, text = authored
    first, second = tmp_path / "a.usdc", tmp_path / "b.usd"
    _core._usd_convert(str(path), str(first))
    _core._usd_convert(str(path), str(second))
    data = first.read_bytes()
    assert data[:8] == b"PXR-USDC" and data[8:11] == bytes([0, 8, 0])
    assert second.read_bytes() == data
    info = Sdf.CrateInfo.Open(str(first))
    assert info.GetFileVersion() == "0.8.0"
    assert [s.name for s in info.GetSections()] == ["TOKENS", "STRINGS", "FIELDS", "FIELDSETS", "PATHS", "SPECS"]
    assert _usd_core_text(first) == text
    assert _core._usd_text(str(first)) == text


def test_our_crates_keep_signed_zeros_that_a_compact_coding_would_lose(tmp_path):
    # A vector of small whole numbers, a diagonal matrix, an array of whole
    # numbers and a table of few distinct values each have a compact coding
    # that stores +0 for -0; ours take it only where the value reads back.
    layer = Sdf.Layer.CreateAnonymous(".usda")
    w = Sdf.PrimSpec(layer, "W", Sdf.SpecifierDef)
    for name, t, v in [
        ("v", Sdf.ValueTypeNames.Double3, Gf.Vec3d(-0.0, 2, 3)),
        ("vf", Sdf.ValueTypeNames.Float4, Gf.Vec4f(1, 2, 3, -0.0)),
        ("m", Sdf.ValueTypeNames.Matrix2d, Gf.Matrix2d(1, -0.0, 0, 1)),
        ("whole", Sdf.ValueTypeNames.FloatArray, Vt.FloatArray([1.0] * 20 + [-0.0])),
        ("table", Sdf.ValueTypeNames.DoubleArray, Vt.DoubleArray([0.5, -0.0, 0.0, float("nan")] * 8)),
    ]:
        Sdf.AttributeSpec(w, name, t).default = v
    text = layer.ExportToString()
    assert text.count("-0") == 4 + 8
    src, ours = tmp_path / "z.usda", tmp_path / "z.usdc"
    src.write_text(text, encoding="utf-8")
    _core._usd_convert(str(src), str(ours))
    assert _usd_core_text(ours) == text
    assert _core._usd_text(str(ours)) == text


def _timecode(layer):
    w = Sdf.PrimSpec(layer, "W", Sdf.SpecifierDef)
    Sdf.AttributeSpec(w, "tc", Sdf.ValueTypeNames.TimeCode).default = Sdf.TimeCode(2.5)
    Sdf.AttributeSpec(w, "tca", Sdf.ValueTypeNames.TimeCodeArray).default = Sdf.TimeCodeArray([1, 2.5])


def _path_expression(layer):
    # usd-core keeps a scalar expression's string out of line.
    w = Sdf.PrimSpec(layer, "W", Sdf.SpecifierDef)
    Sdf.AttributeSpec(w, "e", Sdf.ValueTypeNames.PathExpression).default = Sdf.PathExpression("/W/* - /W/x")
    Sdf.AttributeSpec(w, "ea", Sdf.ValueTypeNames.PathExpressionArray).default = Sdf.PathExpressionArray(
        [Sdf.PathExpression("/a"), Sdf.PathExpression("//b")])
    w.SetInfo("customData", {"pe": Sdf.PathExpression("/c")})


def _relocates(layer):
    w = Sdf.PrimSpec(layer, "W", Sdf.SpecifierDef)
    Sdf.PrimSpec(w, "A", Sdf.SpecifierDef)
    layer.relocates = [("/W/A", "/W/B"), ("/W/C", "/W/D")]


@pytest.mark.parametrize("author, message", [
    (_timecode, "usdc write: timecode needs crate version 0.9.0"),
    (_path_expression, "usdc write: pathExpression needs crate version 0.10.0"),
    (_relocates, "usdc write: relocates needs crate version 0.11.0"),
], ids=["timecode", "path_expression", "relocates"])
def test_values_a_0_8_0_crate_cannot_hold_are_refused(author, message, tmp_path):
    # usd-core moves such files to a later version; we read those, and
    # refuse to write a 0.8.0 file that would claim to hold them.
    layer = Sdf.Layer.CreateAnonymous(".usda")
    author(layer)
    text = layer.ExportToString()
    src, theirs = tmp_path / "v.usda", tmp_path / "theirs.usdc"
    src.write_text(text, encoding="utf-8")
    layer.Export(str(theirs))
    assert Sdf.CrateInfo.Open(str(theirs)).GetFileVersion() != "0.8.0"
    assert _core._usd_text(str(src)) == text
    assert _core._usd_text(str(theirs)) == text
    with pytest.raises(ValueError) as err:
        _core._usd_convert(str(src), str(tmp_path / "v.usdc"))
    assert str(err.value) == message
    assert not (tmp_path / "v.usdc").exists()


_VERSIONS = ["0.4.0", "0.5.0", "0.6.0", "0.7.0", "0.8.0", "0.9.0", "0.10.0", "0.11.0", "0.12.0", "0.13.0",
             "0.14.0", "0.15.0", "0.16.0"]


def test_every_crate_version_usd_core_writes_reads_back(tmp_path):
    # usd-core picks its crate version once, when pxr is first imported.
    sources = {}
    for name, author in sorted(LAYERS.items()):
        layer = Sdf.Layer.CreateAnonymous(".usda")
        author(layer)
        sources[name] = layer.ExportToString()
        (tmp_path / f"{name}.usda").write_text(sources[name], encoding="utf-8")
    # One process a version, exporting every layer (pairs of paths).
    script = (
        "import sys\n"
        "from pxr import Sdf\n"
        "for src, dst in zip(sys.argv[1::2], sys.argv[2::2]):\n"
        "    Sdf.Layer.FindOrOpen(src).Export(dst)\n"
    )
    for version in _VERSIONS:
        env = dict(os.environ, USD_WRITE_NEW_USDC_FILES_AS_VERSION=version)
        paths = [str(tmp_path / f"{name}{suffix}") for name in sources
                 for suffix in (".usda", f"-{version}.usdc")]
        subprocess.run([sys.executable, "-c", script, *paths], env=env, check=True, capture_output=True)
        for name, text in sources.items():
            dst = tmp_path / f"{name}-{version}.usdc"
            # usd-core moves up to the first version that holds every value.
            written = Sdf.CrateInfo.Open(str(dst)).GetFileVersion()
            assert [int(x) for x in written.split(".")] >= [int(x) for x in version.split(".")]
            assert _core._usd_text(str(dst)) == text, (name, version)


_BUILDER = sorted((Path(__file__).parent / "fixtures" / "usd" / "builder").glob("*.usda"))


@pytest.mark.parametrize("path", _BUILDER, ids=[p.stem for p in _BUILDER])
def test_builder_layers_are_usd_core_text(path, tmp_path):
    # The C++ suite compares the builder's text with these files; usd-core
    # confirms each is its own export of the layer the text describes.
    text = path.read_text(encoding="utf-8")
    layer = Sdf.Layer.CreateAnonymous(".usda")
    assert layer.ImportFromString(text)
    assert layer.ExportToString() == text
    crate = tmp_path / "b.usdc"
    _core._usd_convert(str(path), str(crate))
    assert _usd_core_text(crate) == text


_ROBOTS = Path(__file__).parent / "fixtures" / "usd_robots"
_THIRD_PARTY = sorted(p for p in _ROBOTS.rglob("*") if p.suffix in (".usda", ".usdc"))


@pytest.mark.parametrize("path", _THIRD_PARTY, ids=[str(p.relative_to(_ROBOTS)) for p in _THIRD_PARTY])
def test_converted_robot_layers_read_as_usd_core_reads_them(path, tmp_path):
    # Another tool's output: its roots, sublayers, payloads and 0.8.0 crates
    # (mesh libraries with large arrays), none of them authored by us.
    text = _usd_core_text(path)
    if path.suffix == ".usdc":
        assert Sdf.CrateInfo.Open(str(path)).GetFileVersion() == "0.8.0"
    assert _core._usd_text(str(path)) == text
    crate = tmp_path / "ours.usdc"
    _core._usd_convert(str(path), str(crate))
    assert _usd_core_text(crate) == text
