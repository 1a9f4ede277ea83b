#!/usr/bin/env python3
"""The rope replay beside pybullet's soft rope and MuJoCo's cable.

A 1 m rope sampled every 5 mm (201 particles) is pinned at both ends 1 m
apart (straight, at its rest length) and replayed over a still 10 s cycle at
1/240 s by `Scene._animate_rope_json` with the declaration's fixed material
(axial springs 500 Hz at 20 mm, ringing at 500 Hz · 0.02 m / s on segments
s long, ζ 1.0; bending 20 Hz / 0.8, linear damping 1/s, 0.1 kg/m), so the
rope's axial stiffness EA is 197 N at every spacing. Stretched by its
weight, it sags about 6 cm.

The peers are given the springs our engine actually uses, not a material of
their own: a particle of m = 0.1 × 0.005 kg; an axial spring between two
free particles k = (m/2)(2π·500·0.02/0.005)² = 39,478 N/m with damping
c = 2·1.0·√(k·m/2) = 6.283 N s/m (a spring on a pinned particle counts that
particle's mass as infinite: twice k, for the two end springs only); a
bending spring across two segments 3.95 N/m (0.01 % of k). Both peers step
1/240 s of cycle per call:

- MuJoCo: a one-dimensional flexcomp of 201 vertices of mass m, the two end
  vertices pinned, every edge a passive spring of exactly k and c, each
  vertex's slide joints damped m·1/s (our linear damping); no bending
  springs (a 1-D flex has none). Explicit edge springs need our substep:
  the timestep is 1/240/n with n our engine's substep count, n steps a call
  (reported only).
- pybullet: its deformable world's mass-spring soft body. It has no rope:
  its springs come from a triangle mesh's edges, all of one stiffness. The
  rope is a zig-zag chain of the same 201 vertices (alternately 0.1 mm
  either side of the line), triangles (i, i+1, i+2): springs (i, i+1) and
  (i, i+2), every one k/5 and c/5 so that a cross-section carries
  k₁ + 4k₂ = k, as ours does; masses m from the triangles' areas (the two
  next-to-end vertices get 2/3 m). Its soft bodies take no linear damping,
  so its sag swings: it is compared by its mean over the last 5 s. With
  these springs it blows up at 1/240 s; it is stepped with the fewest
  substeps (numSubSteps) at which it stays finite and agrees, and again at
  our substep count.

Before any time is reported, each peer's sag (lowest point below the pins)
must agree with ours within 3 % (pybullet's zig-zag chain within 5 %).
Figures: grid times per second, µs per particle and grid step (each grid
step is n engine substeps), and from the C++ `rope_bench` (when built) the
shares of the replay spent in the engine
step, validation, diagnostics and the recording, and the bytes held per
grid time. Ratios: peer time / ours (above 1: zorvane is faster).

Usage: python3 bench/rope_bench.py [--build-dir DIR] [--rounds 3]
"""

from __future__ import annotations

import argparse
import glob
import json
import math
import os
import pathlib
import subprocess
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
LENGTH, SPACING, DENSITY, HEIGHT = 1.0, 0.005, 0.1, 1.0
DURATION, DT = 10.0, 1.0 / 240
N = round(LENGTH / SPACING) + 1
M = DENSITY * SPACING
K = (M / 2) * (2 * math.pi * 500.0 * 0.02 / SPACING) ** 2
C = 2 * 1.0 * math.sqrt(K * M / 2)
LINEAR_DAMPING = 1.0
TOLERANCE = 0.03
# pybullet's chain is a zig-zag of two spring lengths standing in for one:
# with springs this stiff its sag keeps 4 % under ours (MuJoCo's edge chain,
# spring for spring ours, agrees within the 3 %).
PYBULLET_TOLERANCE = 0.05
STEPS = round(DURATION / DT)
READ_EVERY = 24  # sag samples at 10 Hz
LAST = 5.0  # seconds over which the mean sag is taken


def sag_stats(times, sags):
    times, sags = np.asarray(times), np.asarray(sags)
    return {"final": float(sags[-1]), "mean_last": float(sags[times >= DURATION - LAST].mean())}


def ours(rounds: int) -> dict:
    import zorvane as zv

    scene = zv.Scene()
    scene.sequence("still").step("w", actions=[], transition=zv.seq.elapsed(DURATION))
    tl = scene.simulate_sequence("still")
    a, b = [-LENGTH / 2, 0, HEIGHT], [LENGTH / 2, 0, HEIGHT]
    decl = json.dumps({"name": "cable", "points": [a, b], "spacing_m": SPACING, "density_kg_m": DENSITY,
                       "step_s": DT, "pins": [["Start", a], ["End", b]]})
    import resource

    best, roped = math.inf, None
    for _ in range(rounds):
        t0 = time.perf_counter()
        roped = scene._animate_rope_json(tl, decl)
        best = min(best, time.perf_counter() - t0)
        del roped
    track = zv.rope.track(scene._animate_rope_json(tl, decl), "cable")
    pts = np.asarray(track["points"])
    times = np.asarray(track["times"])
    keep = np.arange(0, len(times), READ_EVERY)
    return {"s": best, "particles": pts.shape[1], "grid_times": len(times),
            "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
            **sag_stats(times[keep], HEIGHT - pts[keep, :, 2].min(axis=1))}


def mujoco_rope(substeps: int) -> dict:
    import mujoco

    xml = f"""<mujoco><option timestep="{DT / substeps!r}" integrator="Euler" gravity="0 0 -9.81"/>
<worldbody><flexcomp name="rope" type="grid" dim="1" count="{N} 1 1" spacing="{SPACING!r} {SPACING!r} {SPACING!r}"
 pos="0 0 {HEIGHT!r}" mass="{M * N!r}" radius="0.002">
<edge stiffness="{K!r}" damping="{C!r}"/><contact contype="0" conaffinity="0" selfcollide="none"/>
<pin id="0 {N - 1}"/></flexcomp></worldbody></mujoco>"""
    model = mujoco.MjModel.from_xml_string(xml)
    assert np.allclose(model.body_mass[1:], M) and model.nflexedge == N - 1
    model.dof_damping[:] = M * LINEAR_DAMPING
    data = mujoco.MjData(model)
    times, sags = [], []
    t0 = time.perf_counter()
    for k in range(1, STEPS + 1):
        mujoco.mj_step(model, data, substeps)
        if k % READ_EVERY == 0:
            times.append(k * DT)
            sags.append(HEIGHT - data.flexvert_xpos[:, 2].min())
    s = time.perf_counter() - t0
    return {"s": s, "substeps": substeps, "particles": N, **sag_stats(times, sags)}


def pybullet_rope(substeps: int, folder: pathlib.Path) -> dict:
    import pybullet as p

    obj = folder / "zigzag.obj"
    offset = 1e-4
    lines = [f"v {-LENGTH / 2 + i * SPACING!r} {offset if i % 2 else -offset!r} {HEIGHT!r}" for i in range(N)]
    lines += [f"f {i + 1} {i + 2} {i + 3}" for i in range(N - 2)]
    obj.write_text("\n".join(lines) + "\n")
    client = p.connect(p.DIRECT)
    try:
        p.resetSimulation(p.RESET_USE_DEFORMABLE_WORLD, physicsClientId=client)
        p.setGravity(0, 0, -9.81, physicsClientId=client)
        p.setTimeStep(DT, physicsClientId=client)
        p.setPhysicsEngineParameter(numSubSteps=substeps, physicsClientId=client)
        body = p.loadSoftBody(str(obj), mass=M * (N - 2), useNeoHookean=0, useBendingSprings=0, useMassSpring=1,
                              springElasticStiffness=K / 5, springDampingStiffness=C / 5,
                              springDampingAllDirections=0, useSelfCollision=0, useFaceContact=0,
                              collisionMargin=0.001, physicsClientId=client)
        for i in (0, N - 1):
            p.createSoftBodyAnchor(body, i, -1, -1, physicsClientId=client)
        times, sags = [], []
        t0 = time.perf_counter()
        for k in range(1, STEPS + 1):
            p.stepSimulation(physicsClientId=client)
            if k % READ_EVERY == 0:
                _, vertices = p.getMeshData(body, -1, flags=p.MESH_DATA_SIMULATION_MESH, physicsClientId=client)
                z = np.asarray(vertices)[:, 2]
                if not np.all(np.isfinite(z)) or abs(z).max() > 100:
                    return {"substeps": substeps, "unstable": True}
                times.append(k * DT)
                sags.append(HEIGHT - z.min())
        s = time.perf_counter() - t0
    finally:
        p.disconnect(client)
    return {"s": s, "substeps": substeps, "particles": N, "unstable": False, **sag_stats(times, sags)}


def find_bench(build_dir: str | None) -> str | None:
    dirs = [build_dir] if build_dir else sorted(glob.glob(str(ROOT / "build" / "*")), key=os.path.getmtime)
    for d in reversed(dirs):
        hits = glob.glob(os.path.join(d, "bench", "rope_bench"))
        if hits:
            return hits[0]
    return None


def agrees(peer: dict, reference: float, key: str, tolerance: float = TOLERANCE) -> bool:
    return abs(peer[key] - reference) <= tolerance * reference


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    native = None
    tool = find_bench(args.build_dir)
    if tool:
        out = subprocess.run([tool, "--rounds", str(args.rounds)], capture_output=True, text=True, check=True)
        native = json.loads(out.stdout)
    z = ours(args.rounds)
    substeps = native["substeps"] if native else 257
    print(f"ours: {z['particles']} particles, {z['grid_times']} grid times, {substeps} engine substeps a step; "
          f"sag {z['final']:.4f} m at 10 s, mean over the last {LAST:g} s {z['mean_last']:.4f} m; "
          f"process peak {z['peak_mb']:,.0f} MB")
    print(f"springs given to the peers: m {M:g} kg, k {K:.1f} N/m, c {C:.4f} N s/m "
          f"(pybullet's links k/5 {K / 5:.1f}, c/5 {C / 5:.4f})")

    rows = []
    mj = mujoco_rope(substeps)
    if not agrees(mj, z["final"], "final"):
        raise SystemExit(f"MuJoCo's sag {mj['final']:.4f} m differs from ours {z['final']:.4f} m by more than 3 %")
    rows.append(("MuJoCo 1-D flex (reported only)", mj, f"{mj['final']:.4f} at 10 s"))

    with tempfile.TemporaryDirectory() as tmp:
        fewest = None
        for n in (1, 2, 4, 8, 12, 16, 24, 32):
            r = pybullet_rope(n, pathlib.Path(tmp))
            print(f"pybullet, {n} substeps: " + ("blows up" if r["unstable"] else
                  f"mean sag {r['mean_last']:.4f} m, {r['s']:.2f} s"))
            if not r["unstable"] and agrees(r, z["mean_last"], "mean_last", PYBULLET_TOLERANCE):
                fewest = r
                break
        if fewest is None:
            raise SystemExit("pybullet's rope neither stays finite nor agrees up to 32 substeps")
        same = pybullet_rope(substeps, pathlib.Path(tmp))
        if same["unstable"] or not agrees(same, z["mean_last"], "mean_last", PYBULLET_TOLERANCE):
            raise SystemExit("pybullet's rope at our substep does not agree with ours")
    rows.append((f"pybullet mass-spring, fewest stable substeps", fewest, f"{fewest['mean_last']:.4f} mean"))
    rows.append((f"pybullet mass-spring, our substep", same, f"{same['mean_last']:.4f} mean"))

    steps = z["grid_times"] - 1
    print()
    print("| replay | substeps / grid step | sag m | s | grid times/s | µs / particle-step | peer / ours |")
    print("|---|---:|---|---:|---:|---:|---:|")
    print(f"| zorvane `_animate_rope_json` | {substeps} | {z['final']:.4f} at 10 s, {z['mean_last']:.4f} mean | "
          f"{z['s']:.2f} | {z['grid_times'] / z['s']:,.0f} | {z['s'] * 1e6 / (steps * z['particles']):.2f} | — |")
    for name, r, sag in rows:
        print(f"| {name} | {r['substeps']} | {sag} | {r['s']:.2f} | {(STEPS + 1) / r['s']:,.0f} | "
              f"{r['s'] * 1e6 / (STEPS * r['particles']):.2f} | {r['s'] / z['s']:.2f} |")
    if native:
        parts = native["parts_s"]
        total = parts["total"]
        print()
        print(f"native replay (`pass::drive`, best of {args.rounds}): {native['drive_s']:.3f} s, "
              f"{native['grid_times_per_s']:,.0f} grid times/s, {native['us_per_particle_step']:.2f} µs a "
              f"particle-step; the same loop by part ({total:.3f} s):")
        print("| part | s | share | against the engine step |")
        print("|---|---:|---:|---:|")
        for key, label in (("engine", "engine step"), ("validation", "validation (prepare, inspect, views)"),
                           ("diagnostics", "snapshots and geometry diagnostics"),
                           ("recording", "recording's frame checks"), ("track", "scene track frame")):
            print(f"| {label} | {parts[key]:.3f} | {parts[key] / total:.1%} | {parts[key] / parts['engine']:.1%} |")
        print(f"bytes held per grid time: scene track {native['track_bytes_per_grid_time']:,.0f}, "
              f"recording {native['recording_bytes_per_grid_time']:,.0f}; the whole replay as the Python call "
              f"keeps it (the recording's last frame only) {native['held_bytes_last_frame_only'] / 1e6:,.1f} MB")


if __name__ == "__main__":
    main()
