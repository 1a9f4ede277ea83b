"""Side by side: the USD export and usd-core authoring the same prims.

The C++ figures come from usd_export_bench (Google Benchmark, processor
time): the studio's latency (bake_timeline + to_usda of a 3 s cycle at 60
fps: 2 robots of 10 links and 20 boxes, meshes inline), a 10-minute cycle's
crate write and a 1M-triangle STL made into its side layer. usd-core, in
Python, authors the prims, properties and samples of the studio's document
through Sdf inside one Sdf.ChangeBlock and writes its text; its Export of
the 10-minute layer to .usdc stands beside our crate write. usd-core's
authored text must equal ours before any figure is printed. Figures only.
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


def main():
    args = bench_args(runs=3)
    from pxr import Sdf  # noqa: PLC0415

    with tempfile.TemporaryDirectory() as tmp:
        usda, long_usda = os.path.join(tmp, "studio.usda"), os.path.join(tmp, "long.usda")
        benches = google_bench(os.path.join(args.build, "bench", "usd_export_bench"), f"--dump-usda={usda}",
                               f"--dump-long-usda={long_usda}", repetitions=args.runs)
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

    ms = {name: b["cpu_time"] for name, b in benches.items()}  # milliseconds
    print(f"studio document: {len(text.encode()) / 1e6:.2f} MB of text (bake {ms['BM_StudioBake']:.1f} ms, text "
          f"{ms['BM_StudioText']:.1f} ms); 10-minute layer: {crate_mb:.0f} MB of crate")
    print_beside({"author + text, 3 s": ms["BM_StudioBakeToUsda"], "crate write, 10 min": ms["BM_LongCycleCrateWrite"]},
                 {"usd-core": {"author + text, 3 s": peer_author * 1e3, "crate write, 10 min": peer_export * 1e3}},
                 unit="ms", times=True)
    print(f"10-minute cycle bake: {ms['BM_LongCycleBake']:.0f} ms; 1M-triangle STL side layer: "
          f"{ms['BM_StlSideLayer']:.0f} ms")


if __name__ == "__main__":
    main()
