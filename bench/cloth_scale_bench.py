"""Sheets of three sizes draped by a rising box beside MuJoCo's flexcomp.

Runs `cloth_scale_bench --drape-only --lanes 1 --dump` from a bench build
(`--build`, the CMake build directory), or reads an earlier dump (`--dump
FILE`): per size (16², 32², 64² cells of a 0.64 m sheet lying on the
floor) our wall time and final shape, and the box's path (a 0.2 m cube
whose top rises from just below the floor to 0.15 m above it over 1 s).

The peer is MuJoCo's flexcomp grid of the same vertices (the same size,
mass, Young's modulus, Poisson ratio and membrane thickness, contact
radius half the thickness plus the band) on the same floor, the box a
mocap body moved along the same path, at 1/60 s steps (its stable step
here; ours is 0.1 s). Before any time is printed, both final shapes are
compared: the highest point (the box's top holds the sheet up) and the
mean height, each within 0.02 m (MuJoCo's soft contacts let the sheet sink
several millimetres into the rising box, where ours rests on it). The figure is wall time per
simulated second, each side's own, and MuJoCo's over ours. Prints figures
only and never fails on them.
"""

import argparse
import json
import os
import subprocess
import tempfile
import time

import mujoco
import numpy as np

TOP_TOL = 0.02  # m, highest point
MEAN_TOL = 0.02  # m, mean height
THICKNESS, BAND, DENSITY, FRICTION, SIZE = 0.000318, 0.001, 0.1503, 0.5, 0.64


def run_ours(build):
    exe = os.path.join(build, "bench", "cloth_scale_bench")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "drape.json")
        out = subprocess.run([exe, "--drape-only", "--lanes", "1", "--dump", path], check=True, text=True,
                             capture_output=True).stdout
        print(out)
        with open(path, encoding="utf-8") as f:
            return json.load(f)


def model_xml(cells, d, dt):
    spacing = SIZE / cells
    height = d["floor"] + THICKNESS / 2 + BAND
    half = d["box_half"]
    return f"""<mujoco><option timestep="{dt}" gravity="0 0 -9.81" integrator="discrete"/>
<worldbody>
  <geom type="plane" size="3 3 0.1" pos="0 0 {d['floor']}" friction="{FRICTION}"/>
  <body name="box" mocap="true" pos="0 0 {d['box_top'][0] - half}">
    <geom type="box" size="{half} {half} {half}" friction="{FRICTION}"/>
  </body>
  <flexcomp name="cloth" type="grid" count="{cells + 1} {cells + 1} 1" spacing="{spacing} {spacing} {spacing}"
            pos="0 0 {height}" radius="{THICKNESS / 2 + BAND}" dim="2" mass="{DENSITY * SIZE * SIZE}">
    <elasticity young="8.21e5" poisson="0.243" thickness="{THICKNESS}" elastic2d="both"/>
    <contact condim="3" friction="{FRICTION}" selfcollide="none"/>
  </flexcomp>
</worldbody></mujoco>"""


def run_mujoco(cells, d, dt):
    m = mujoco.MjModel.from_xml_string(model_xml(cells, d, dt))
    data = mujoco.MjData(m)
    half = d["box_half"]
    (top0, top1), duration = d["box_top"], d["duration"]
    n = max(round(duration / dt), 1)
    start = time.perf_counter()
    for k in range(1, n + 1):
        t = duration * k / n
        data.mocap_pos[0] = [0.0, 0.0, top0 + (top1 - top0) * t / duration - half]
        mujoco.mj_step(m, data)
    wall = time.perf_counter() - start
    return wall, np.array(data.flexvert_xpos)


def heights(points):
    return points[:, 2].max(), points[:, 2].mean()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build/bench", help="CMake build directory with the bench targets")
    p.add_argument("--dump", help="an earlier dump of cloth_scale_bench instead of running it")
    p.add_argument("--dt", type=float, default=1 / 60, help="MuJoCo's step")
    args = p.parse_args()
    if args.dump:
        with open(args.dump, encoding="utf-8") as f:
            d = json.load(f)
    else:
        d = run_ours(args.build)
    rows = []
    for drape in d["drapes"]:
        cells = drape["cells"]
        ours = np.array(drape["final"])
        wall, theirs = run_mujoco(cells, d, args.dt)
        (top0, mean0), (top1, mean1) = heights(ours), heights(theirs)
        agree = (np.isfinite(theirs).all() and abs(top0 - top1) <= TOP_TOL and abs(mean0 - mean1) <= MEAN_TOL)
        print(f"{cells}²: ours highest {top0:.4f} m, mean {mean0:.4f} m; MuJoCo highest {top1:.4f} m, "
              f"mean {mean1:.4f} m: {'agree' if agree else 'DIFFER'}")
        ours_s = drape["wall"] / d["duration"]
        theirs_s = wall / d["duration"]
        rows.append((cells, len(ours), ours_s, theirs_s, agree))
    print()
    print(f"| cells | vertices | ours (0.1 s step) | MuJoCo flexcomp ({args.dt:.4g} s step) | MuJoCo / ours | shapes agree |")
    print("|---|---:|---:|---:|---:|---|")
    for cells, vertices, ours_s, theirs_s, agree in rows:
        print(f"| {cells}² | {vertices} | {ours_s:.2f} s | {theirs_s:.3f} s | {theirs_s / ours_s:.3f} | "
              f"{'yes' if agree else 'no'} |")


if __name__ == "__main__":
    main()
