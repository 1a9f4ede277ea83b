"""Side by side: the USD export and usd-core authoring the same prims.

The C++ figures come from usd_export_bench (Google Benchmark, processor
time): the studio's latency (bake_timeline + to_usda of a 3 s cycle at 60
fps: 2 robots of 10 links and 20 boxes, meshes inline), a 10-minute cycle's
crate write and a 1M-triangle STL made into its side layer. usd-core, in
Python, authors the prims, properties and samples of the studio's document
through Sdf inside one Sdf.ChangeBlock and writes its text; its Export of
the 10-minute layer to .usdc stands beside our crate write. usd-core's
authored text must equal ours before any figure is printed. Figures only.

The one-frame simulation stage of 5 arms of 7 joints and 200 boxes, as
export_simulation_usd writes it, stands beside usd-core authoring the same
specs the same way (its text equal to ours, and UsdPhysics' parser finding
the articulations, joints and bodies in ours); stage_package of a visual
asset stage (50 referenced part layers, a sublayer, 50 textures) beside
UsdUtils.ComputeAllDependencies, both listing the same files.

Crate sizes: ours beside usd-core's Export of the same layer, after
usd-core reads ours to the text of the layer it stands for: the 10-minute
layer, the 1M-triangle STL's side layer, and pybullet's iiwa swinging for
10 s and 160 s at 60 fps, exported through the Python module.
"""

import os
import tempfile
import time

from _json_peer import bench_args, best_of, google_bench, print_beside


def specs_of(layer):
    """Every prim and property of a layer in text order, with what authoring needs."""
    from pxr import Sdf  # noqa: PLC0415

    prims, props = [], []

    def visit(path):
        spec = layer.GetObjectAtPath(path)
        if isinstance(spec, Sdf.PrimSpec) and path != Sdf.Path.absoluteRootPath:
            prims.append((path, spec.specifier, spec.typeName,
                          [(k, spec.GetInfo(k)) for k in ("apiSchemas", "references") if spec.HasInfo(k)]))
        elif isinstance(spec, Sdf.AttributeSpec):
            samples = [(t, layer.QueryTimeSample(path, t)) for t in layer.ListTimeSamplesForPath(path)]
            extra = [(k, spec.GetInfo(k)) for k in ("interpolation", "custom") if spec.HasInfo(k)]
            props.append((path, spec.typeName, spec.variability, spec.default if spec.HasDefaultValue() else None,
                          samples, extra, list(spec.connectionPathList.explicitItems)))
        elif isinstance(spec, Sdf.RelationshipSpec):
            props.append((path, None, None, None, [], [], list(spec.targetPathList.explicitItems)))

    layer.Traverse(Sdf.Path.absoluteRootPath, visit)
    prims.sort(key=lambda p: str(p[0]).count("/"))
    return prims, props


def author(layer_info, prims, props):
    from pxr import Sdf  # noqa: PLC0415

    out = Sdf.Layer.CreateAnonymous(".usda")
    with Sdf.ChangeBlock():
        for key, value in layer_info:
            out.pseudoRoot.SetInfo(key, value)
        for path, specifier, type_name, info in prims:
            spec = Sdf.CreatePrimInLayer(out, path)
            spec.specifier = specifier
            if type_name:
                spec.typeName = type_name
            for key, value in info:
                spec.SetInfo(key, value)
        for path, type_name, variability, default, samples, extra, links in props:
            prim = out.GetPrimAtPath(path.GetPrimPath())
            if type_name is None:
                rel = Sdf.RelationshipSpec(prim, path.name, False)
                rel.targetPathList.explicitItems = links
                continue
            attr = Sdf.AttributeSpec(prim, path.name, type_name, variability)
            if default is not None:
                attr.default = default
            for t, v in samples:
                out.SetTimeSample(path, t, v)
            for key, value in extra:
                attr.SetInfo(key, value)
            if links:
                attr.connectionPathList.explicitItems = links
    return out.ExportToString()


def asset_stage(folder):
    """A visual asset: a root layer sublayering its looks and referencing 50
    part layers, each part bound to a textured material."""
    from pxr import Sdf, Usd, UsdGeom, UsdShade  # noqa: PLC0415

    os.makedirs(os.path.join(folder, "parts"))
    os.makedirs(os.path.join(folder, "tex"))
    looks = Usd.Stage.CreateNew(os.path.join(folder, "looks.usda"))
    for i in range(50):
        with open(os.path.join(folder, "tex", f"t{i}.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + bytes([i]) * 64)
        material = UsdShade.Material.Define(looks, f"/Looks/M{i}")
        surface = UsdShade.Shader.Define(looks, f"/Looks/M{i}/Surface")
        surface.CreateIdAttr("UsdPreviewSurface")
        tex = UsdShade.Shader.Define(looks, f"/Looks/M{i}/Tex")
        tex.CreateIdAttr("UsdUVTexture")
        tex.CreateInput("file", Sdf.ValueTypeNames.Asset).Set(f"./tex/t{i}.png")
        surface.CreateInput("diffuseColor", Sdf.ValueTypeNames.Color3f).ConnectToSource(tex.ConnectableAPI(), "rgb")
        material.CreateSurfaceOutput().ConnectToSource(surface.ConnectableAPI(), "surface")
        part = Usd.Stage.CreateNew(os.path.join(folder, "parts", f"p{i}.usda"))
        mesh = UsdGeom.Mesh.Define(part, "/Part")
        mesh.CreatePointsAttr([(0, 0, 0), (1, 0, 0), (0, 1, 0)])
        mesh.CreateFaceVertexCountsAttr([3])
        mesh.CreateFaceVertexIndicesAttr([0, 1, 2])
        part.SetDefaultPrim(mesh.GetPrim())
        part.GetRootLayer().Save()
    looks.GetRootLayer().Save()
    root = Usd.Stage.CreateNew(os.path.join(folder, "asset.usda"))
    root.GetRootLayer().subLayerPaths.append("./looks.usda")
    for i in range(50):
        prim = root.DefinePrim(f"/Asset/P{i}")
        prim.GetReferences().AddReference(f"./parts/p{i}.usda")
        UsdShade.MaterialBindingAPI.Apply(prim).Bind(UsdShade.Material(root.GetPrimAtPath(f"/Looks/M{i}")))
    root.GetRootLayer().Save()
    return os.path.join(folder, "asset.usda")


def simulation_check(path):
    """The simulation stage parsed by UsdPhysics: the articulations, joints
    and bodies the cell holds."""
    from pxr import Usd, UsdPhysics  # noqa: PLC0415

    parsed = UsdPhysics.UsdPhysicsLoadStageFromPrimRange(Usd.Stage.Open(path), ["/World"])
    counts = {str(k): len(v[0]) for k, v in parsed.items()}
    want = {"Articulation": 5, "RevoluteJoint": 35, "FixedJoint": 5, "RigidBody": 5 * 8 + 100}
    if any(counts.get(k) != n for k, n in want.items()):
        raise SystemExit(f"the simulation stage does not hold the cell: {counts}")


def simulation_peer(path, runs):
    """usd-core authoring the simulation stage's specs, checked to give our
    text; its best time and the prim count."""
    from pxr import Sdf  # noqa: PLC0415

    simulation_check(path)
    ours = Sdf.Layer.FindOrOpen(path)
    info = [(k, ours.pseudoRoot.GetInfo(k)) for k in ours.pseudoRoot.ListInfoKeys() if k not in ("primChildren",)]
    prims, props = specs_of(ours)
    if author(info, prims, props) != ours.ExportToString():
        raise SystemExit("usd-core's authored simulation stage differs from ours: no figures")
    return best_of(lambda: author(info, prims, props), runs, time.process_time), len(prims)


def package_peer(path, runs):
    """UsdUtils.ComputeAllDependencies of the asset stage, checked to list the
    files stage_package lists; its best time and the file count."""
    from pxr import UsdUtils  # noqa: PLC0415

    from zorvane import _core  # noqa: PLC0415

    layers, assets, unresolved = UsdUtils.ComputeAllDependencies(path)
    theirs = {os.path.realpath(layer.realPath) for layer in layers} | {os.path.realpath(a) for a in assets}
    ours = {os.path.realpath(f) for f in _core._usd_stage_package(path)[2]}
    if unresolved or theirs != ours:
        raise SystemExit(f"the packages differ: {sorted(theirs ^ ours)[:5]} (unresolved {unresolved[:5]})")
    return best_of(lambda: UsdUtils.ComputeAllDependencies(path), runs, time.process_time), len(ours)


def iiwa_cycle(seconds):
    """pybullet's iiwa swinging ±0.3 rad on every joint, 2 s a swing."""
    import pathlib  # noqa: PLC0415

    import pybullet_data  # noqa: PLC0415

    import zorvane as zv  # noqa: PLC0415
    from zorvane import seq  # noqa: PLC0415

    urdf = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
    robot = zv.Robot.from_urdf(urdf)
    scene = zv.Scene(robot, name="arm")
    cycle = scene.sequence("cycle")
    for k in range(int(seconds / 2)):
        goal = {n: 0.3 if k % 2 == 0 else -0.3 for n in robot.joint_names}
        cycle.step(f"s{k}", actions=[seq.ramp(goal, 2.0)], transition=seq.done())
    return scene.simulate_sequence("cycle", max_duration=seconds + 10)


def crate_sizes(tmp, layers):
    """(name, our crate, the text it must read as) → rows of KB beside
    usd-core's crate of the same layer."""
    from pxr import Sdf  # noqa: PLC0415

    rows = []
    for name, ours, text in layers:
        layer = Sdf.Layer.FindOrOpen(ours)
        if layer.ExportToString() != text:
            raise SystemExit(f"usd-core reads our {name} crate as another layer: no figures")
        theirs = os.path.join(tmp, "theirs.usdc")
        layer.Export(theirs)
        rows.append((name, os.path.getsize(ours) / 1e3, os.path.getsize(theirs) / 1e3))
    return rows


def main():
    args = bench_args(runs=3)
    from pxr import Sdf  # noqa: PLC0415

    with tempfile.TemporaryDirectory() as tmp:
        usda, long_usda = os.path.join(tmp, "studio.usda"), os.path.join(tmp, "long.usda")
        sim_usda = os.path.join(tmp, "sim.usda")
        asset = asset_stage(os.path.join(tmp, "asset"))
        long_usdc, stl_usdc = os.path.join(tmp, "long.usdc"), os.path.join(tmp, "stl.usdc")
        benches = google_bench(os.path.join(args.build, "bench", "usd_export_bench"), f"--dump-usda={usda}",
                               f"--dump-long-usda={long_usda}", f"--dump-sim-usda={sim_usda}",
                               f"--package-stage={asset}", f"--dump-long-usdc={long_usdc}",
                               f"--dump-stl-usdc={stl_usdc}", repetitions=args.runs)
        peer_sim, sim_prims = simulation_peer(sim_usda, args.runs)
        peer_package, package_files = package_peer(asset, args.runs)
        with open(usda, encoding="utf-8") as f:
            text = f.read()
        ours_layer = Sdf.Layer.CreateAnonymous(".usda")
        ours_layer.ImportFromString(text)
        info = [(k, ours_layer.pseudoRoot.GetInfo(k)) for k in ours_layer.pseudoRoot.ListInfoKeys()
                if k not in ("primChildren",)]
        prims, props = specs_of(ours_layer)
        if author(info, prims, props) != ours_layer.ExportToString():
            raise SystemExit("usd-core's authored text differs from ours: no figures")
        peer_author = best_of(lambda: author(info, prims, props), args.runs, time.process_time)

        long_layer = Sdf.Layer.FindOrOpen(long_usda)
        out = os.path.join(tmp, "peer.usdc")
        peer_export = best_of(lambda: long_layer.Export(out), args.runs, time.process_time)
        crate_mb = os.path.getsize(out) / 1e6
        weighed = [("10-minute cycle", long_usdc, long_layer.ExportToString()),
                   ("1M-triangle STL layer", stl_usdc, Sdf.Layer.OpenAsAnonymous(stl_usdc).ExportToString())]
        for seconds in (10, 160):
            timeline = iiwa_cycle(seconds)
            text_path, crate_path = (os.path.join(tmp, f"iiwa{seconds}", f"cycle.{e}") for e in ("usda", "usdc"))
            timeline.export_usd(text_path)
            timeline.export_usd(crate_path)
            with open(text_path, encoding="utf-8") as f:
                weighed.append((f"iiwa {seconds} s cycle", crate_path, f.read()))
        sizes = crate_sizes(tmp, weighed)

    ms = {name: b["cpu_time"] for name, b in benches.items()}  # milliseconds
    print(f"simulation stage: {sim_prims} prims; visual asset package: {package_files} files")
    print_beside({"simulation stage": ms["BM_SimulationStage"], "asset package": ms["BM_PackageVisualStage"]},
                 {"usd-core": {"simulation stage": peer_sim * 1e3, "asset package": peer_package * 1e3}},
                 unit="ms", times=True, digits=2)
    print(f"studio document: {len(text.encode()) / 1e6:.2f} MB of text (bake {ms['BM_StudioBake']:.1f} ms, text "
          f"{ms['BM_StudioText']:.1f} ms); 10-minute layer: {crate_mb:.0f} MB of crate")
    print_beside({"author + text, 3 s": ms["BM_StudioBakeToUsda"], "crate write, 10 min": ms["BM_LongCycleCrateWrite"]},
                 {"usd-core": {"author + text, 3 s": peer_author * 1e3, "crate write, 10 min": peer_export * 1e3}},
                 unit="ms", times=True)
    print(f"10-minute cycle bake: {ms['BM_LongCycleBake']:.0f} ms; 1M-triangle STL side layer: "
          f"{ms['BM_StlSideLayer']:.0f} ms")
    print("crate sizes (usd-core reads ours as the layer's text):")
    print_beside({name: ours for name, ours, _ in sizes}, {"usd-core": {name: t for name, _, t in sizes}},
                 unit="KB", times=True, digits=0)


if __name__ == "__main__":
    main()
