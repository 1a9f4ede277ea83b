"""Side by side: the recording import and usd-core's XformCache on one
recording, 50 prims six deep over 10,000 frames (each prim and its
ancestors translated and turned, the tracked prims sampled every frame,
their ancestors every tenth), written with usd-core. The turns are double
quaternions: single-precision ones blend to within an ulp of usd-core's,
which the orient's angle (an arc cosine near 1) magnifies to about 1e-6.

Ours (usd_recording_bench, a C++ program of a bench build): the import of
the 50 prims as obstacles beside a one-link robot, frames a second and the
peak resident memory it adds; then the whole playback through a hub (the
import, the studio's `recording_result` record and its JSON text), whose
excess over the import is the record's build time. usd-core: an XformCache
per frame, each prim's world matrix with its translation and rotation
extracted. Before anything is printed every pose of ours must equal
usd-core's within 1e-9. Prints figures only.

Then the playback as users call it, `Scene.play_usd_animation` from Python
(the import, the studio's record and its JSON text), on recordings of 1,250,
2,500 and 5,000 prims × 1,000 samples (a one-link robot's link among them,
the other prims played as obstacles; each prim translated and turned every
sample), beside usd-core reading every sample the same way as above. Before
the figures, the studio record of the same layout at 40 prims (received by
a WebSocket client, which takes a record of that size in one message) must
give every prim's pose at every 37th frame within 1e-9 of usd-core's.
Processor time, best of two for ours, one run of usd-core's.
"""

import json
import math
import os
import subprocess
import sys
import tempfile
import time

from _json_peer import bench_args, best_of
from _timing import studio_socket

from pxr import Gf, Usd, UsdGeom

FRAMES = 10_000
PRIMS = 50
DEPTH = 6  # /World and five prims below it


def author(path: str) -> list[str]:
    stage = Usd.Stage.CreateNew(path)
    UsdGeom.SetStageUpAxis(stage, "Z")
    UsdGeom.SetStageMetersPerUnit(stage, 1.0)
    stage.SetStartTimeCode(0)
    stage.SetEndTimeCode(FRAMES - 1)
    for p in ("/World", "/World/cart", "/World/cart/body"):
        UsdGeom.Xform.Define(stage, p)
    paths = []
    for i in range(PRIMS):
        # Five groups share their upper prims; each tracked prim is its own leaf.
        segments = [f"g{i % 5}"] + [f"n{d}_{i % 5}" for d in range(DEPTH - 3)] + [f"leaf{i}"]
        for k in range(len(segments)):
            prefix = "/World/" + "/".join(segments[:k + 1])
            if stage.GetPrimAtPath(prefix):
                continue
            xf = UsdGeom.Xform.Define(stage, prefix)
            translate = xf.AddTranslateOp().GetAttr()
            orient = xf.AddOrientOp(UsdGeom.XformOp.PrecisionDouble).GetAttr()
            phase = 0.1 * k + 0.01 * i
            for f in range(0, FRAMES, 1 if k == len(segments) - 1 else 10):
                translate.Set(Gf.Vec3d(0.1 * math.sin(0.01 * f + phase), 0.05, 0.02 * k), f)
                a = 0.002 * f + phase
                orient.Set(Gf.Quatd(math.cos(a), 0, 0, math.sin(a)), f)
        paths.append("/World/" + "/".join(segments))
    stage.GetRootLayer().Save()
    return paths


def peer(path: str, paths: list[str], keep: bool, frames: int = FRAMES, timer=time.perf_counter):
    stage = Usd.Stage.Open(path)
    prims = [stage.GetPrimAtPath(p) for p in paths]
    out = []
    t0 = timer()
    for f in range(frames):
        cache = UsdGeom.XformCache(f)
        for prim in prims:
            m = cache.GetLocalToWorldTransform(prim)
            t, q = m.ExtractTranslation(), m.ExtractRotationQuat()
            if keep:
                out.append((*t, *q.GetImaginary(), q.GetReal()))
    return timer() - t0, out


def check(ours: dict, got: list, expected: list):
    assert ours["frames"] == FRAMES and ours["tracks"] == PRIMS and len(got) == len(expected)
    for a, b in zip(got, expected):
        close = lambda xs, ys: all(abs(x - y) <= 1e-9 for x, y in zip(xs, ys))  # noqa: E731
        if not (close(a[:3], b[:3]) and (close(a[3:], b[3:]) or close(a[3:], [-y for y in b[3:]]))):
            raise SystemExit(f"poses differ: ours {a}, usd-core {b}")


PLAY_FRAMES = 1000
PLAY_SIZES = (1250, 2500, 5000)
CART = '<robot name="cart"><link name="body"/></robot>'


def author_flat(path: str, prims: int) -> list[str]:
    """`prims` prims sampled at every one of PLAY_FRAMES time codes, through
    Sdf (the fastest authoring usd-core offers): the cart's body link, then
    obstacles under 50 groups of /World/Env."""
    from pxr import Gf, Sdf, Vt  # noqa: PLC0415

    layer = Sdf.Layer.CreateNew(path)
    layer.pseudoRoot.SetInfo("upAxis", "Z")
    layer.pseudoRoot.SetInfo("metersPerUnit", 1.0)
    layer.startTimeCode, layer.endTimeCode, layer.timeCodesPerSecond = 0, PLAY_FRAMES - 1, 60
    order = Vt.TokenArray(["xformOp:translate", "xformOp:orient"])
    paths = []
    with Sdf.ChangeBlock():
        world = Sdf.PrimSpec(layer, "World", Sdf.SpecifierDef, "Xform")
        cart = Sdf.PrimSpec(world, "cart", Sdf.SpecifierDef, "Xform")
        env = Sdf.PrimSpec(world, "Env", Sdf.SpecifierDef, "Xform")
        groups = [Sdf.PrimSpec(env, f"g{g}", Sdf.SpecifierDef, "Xform") for g in range(50)]
        for i in range(prims):
            parent = cart if i == 0 else groups[i % 50]
            prim = Sdf.PrimSpec(parent, "body" if i == 0 else f"p{i}", Sdf.SpecifierDef, "Xform")
            translate = Sdf.AttributeSpec(prim, "xformOp:translate", Sdf.ValueTypeNames.Double3).path
            orient = Sdf.AttributeSpec(prim, "xformOp:orient", Sdf.ValueTypeNames.Quatd).path
            Sdf.AttributeSpec(prim, "xformOpOrder", Sdf.ValueTypeNames.TokenArray,
                              variability=Sdf.VariabilityUniform).default = order
            for f in range(PLAY_FRAMES):
                layer.SetTimeSample(translate, f, Gf.Vec3d(0.1 * math.sin(0.01 * f + 0.01 * i), 0.05 * i, 0.2))
                a = 0.002 * f + 0.01 * i
                layer.SetTimeSample(orient, f, Gf.Quatd(math.cos(a), 0, 0, math.sin(a)))
            paths.append(prim.path.pathString)
    layer.Save()
    return paths


def played_scene(paths: list[str]):
    import zorvane as zv  # noqa: PLC0415

    scene = zv.Scene(zv.Robot.from_urdf_string(CART), name="cart")
    for p in paths[1:]:
        scene.add_box(p, [0.1] * 3, [0.0, 0.0, 0.0])
    return scene


def check_record(scene, path: str, paths: list[str]):
    """The studio's record of one playback, every 37th frame of every prim
    against usd-core's XformCache."""
    from pxr import Usd, UsdGeom  # noqa: PLC0415

    with studio_socket(scene) as ws:
        scene.play_usd_animation(path)
        while (msg := json.loads(ws.recv(timeout=600)))["type"] != "recording_result":
            pass
    timeline = msg["timeline"]
    tracks = {o["name"]: o["poses"] for o in timeline["objects"]}
    links = timeline["robots"][0]["trajectory"]["link_poses"]
    stage = Usd.Stage.Open(path)
    prims = [stage.GetPrimAtPath(p) for p in paths]
    for f in range(0, PLAY_FRAMES, 37):
        cache = UsdGeom.XformCache(f)
        for i, prim in enumerate(prims):
            m = cache.GetLocalToWorldTransform(prim)
            t, q = m.ExtractTranslation(), m.ExtractRotationQuat()
            want = (*t, *q.GetImaginary(), q.GetReal())
            pose = links[f][0] if i == 0 else tracks[paths[i]][f]
            got = (*pose["position"], *pose["quaternion"])
            close = lambda xs, ys: all(abs(x - y) <= 1e-9 for x, y in zip(xs, ys))  # noqa: E731
            if not (close(got[:3], want[:3]) and (close(got[3:], want[3:]) or close(got[3:], [-y for y in want[3:]]))):
                raise SystemExit(f"{paths[i]} at frame {f}: ours {got}, usd-core {want}")


def python_playback(runs: int):
    with tempfile.TemporaryDirectory() as tmp:
        rows = []
        # The same layout at 40 prims, whose record a WebSocket client takes
        # in one message, is checked first.
        path = os.path.join(tmp, "check.usdc")
        paths = author_flat(path, 40)
        check_record(played_scene(paths), path, paths)
        for n in PLAY_SIZES:
            path = os.path.join(tmp, f"flat{n}.usdc")
            paths = author_flat(path, n)
            scene = played_scene(paths)
            ours = best_of(lambda: scene.play_usd_animation(path), runs, time.process_time)
            theirs = peer(path, paths, keep=False, frames=PLAY_FRAMES, timer=time.process_time)[0]
            rows.append((n, ours, theirs))
            os.remove(path)
    print(f"play_usd_animation from Python, prims × {PLAY_FRAMES} samples (the layout at 40 prims checked against "
          "usd-core within 1e-9 at every 37th frame):")
    print(f"{'prims':>8}{'zorvane s':>12}{'µs/pose':>10}{'usd-core s':>12}{'µs/pose':>10}{'ratio':>8}")
    for n, ours, theirs in rows:
        poses = n * PLAY_FRAMES
        print(f"{n:>8}{ours:12.2f}{ours / poses * 1e6:10.2f}{theirs:12.2f}{theirs / poses * 1e6:10.2f}"
              f"{theirs / ours:8.2f}")


def main():
    args = bench_args(runs=3)
    exe = os.path.join(args.build, "bench", "usd_recording_bench")
    if not os.access(exe, os.X_OK):
        raise SystemExit(f"{exe} is not built: build its target with ZORVANE_BUILD_BENCH=ON")
    with tempfile.TemporaryDirectory() as tmp:
        recording, listing, dump = (os.path.join(tmp, n) for n in ("rec.usdc", "prims.txt", "poses.txt"))
        paths = author(recording)
        with open(listing, "w") as f:
            f.write("\n".join(paths) + "\n")
        ours = json.loads(subprocess.run([exe, recording, listing, dump, str(args.runs)], check=True,
                                         capture_output=True, text=True).stdout)
        _, expected = peer(recording, paths, keep=True)
        with open(dump) as f:
            got = [tuple(map(float, line.split())) for line in f]
        check(ours, got, expected)
        theirs = min(peer(recording, paths, keep=False)[0] for _ in range(args.runs))
    record = ours["playback_s"] - ours["import_s"]
    print(f"{PRIMS} prims {DEPTH} deep, {FRAMES} frames; poses equal usd-core's within 1e-9")
    print(f"import:           {FRAMES / ours['import_s']:10.0f} frames/s  ({ours['import_s']:.3f} s), "
          f"peak +{ours['peak_bytes'] / 1e6:.0f} MB")
    print(f"usd-core cache:   {FRAMES / theirs:10.0f} frames/s  ({theirs:.3f} s)   ratio {theirs / ours['import_s']:.2f}x")
    print(f"recording_result: {record:.3f} s to build the record and its JSON ({ours['playback_s']:.3f} s playback in all)")
    python_playback(min(args.runs, 2))


if __name__ == "__main__":
    sys.exit(main())
