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
"""

import json
import math
import os
import subprocess
import sys
import tempfile
import time

from _json_peer import bench_args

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


def peer(path: str, paths: list[str], keep: bool):
    stage = Usd.Stage.Open(path)
    prims = [stage.GetPrimAtPath(p) for p in paths]
    out = []
    t0 = time.perf_counter()
    for f in range(FRAMES):
        cache = UsdGeom.XformCache(f)
        for prim in prims:
            m = cache.GetLocalToWorldTransform(prim)
            t, q = m.ExtractTranslation(), m.ExtractRotationQuat()
            if keep:
                out.append((*t, *q.GetImaginary(), q.GetReal()))
    return time.perf_counter() - t0, out


def check(ours: dict, got: list, expected: list):
    assert ours["frames"] == FRAMES and ours["tracks"] == PRIMS and len(got) == len(expected)
    for a, b in zip(got, expected):
        close = lambda xs, ys: all(abs(x - y) <= 1e-9 for x, y in zip(xs, ys))  # noqa: E731
        if not (close(a[:3], b[:3]) and (close(a[3:], b[3:]) or close(a[3:], [-y for y in b[3:]]))):
            raise SystemExit(f"poses differ: ours {a}, usd-core {b}")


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


if __name__ == "__main__":
    sys.exit(main())
