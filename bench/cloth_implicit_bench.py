#!/usr/bin/env python3
"""The implicit cloth step's wall time per simulated second beside MuJoCo's
flexcomp and pybullet's soft cloth.

First the answers: the test tool `cloth_mesh_dump implicit-drape` drops a
0.4 m sheet of 21 × 21 vertices from 0.1 m onto a 0.2 m box for 1 s (the
cloth cell's membrane, 1/60 s, self-collision and continuous collision on)
and MuJoCo's flexcomp grid of the same vertices, mass, membrane and drop
falls onto the same box; both lowest points are printed (the tests hold
them within a tenth of the sheet).

Then the times, on a square sheet of 43 × 43 vertices (1,849, the
T-shirt bench's 1,816 give or take 2 %) at 2 cm over the same box, 1 s:
ours through the same tool on 1 lane; MuJoCo's flexcomp of the same grid at
its own stable time step (the longest of 1/60, 1/100, 1/200, 1/500 and
1/1000 s at which the sheet stays finite, slower than 20 m/s and above the
floor 1 m down); pybullet's `loadSoftBody` (mass-spring cloth of the same
OBJ, self-collision off) at 1/240 s, reported only. The T-shirt's own
figure comes from `cloth_implicit_bench` (ms per 1/60 s substep × 60) when
given with --tshirt-ms. Ratios are the peer's wall time over ours (target
for MuJoCo: at least 0.33).

Usage: python3 bench/cloth_implicit_bench.py [--build-dir DIR] [--tshirt-ms MS]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from _cloth_peers import cloth_tool, flexcomp_xml  # noqa: E402
DENSITY = 0.2  # kg/m²


def ours(tool: str, columns: int, size: float, seconds: float) -> dict:
    out = subprocess.run([tool, "implicit-drape", str(columns), str(size), repr(1.0 / 60.0), str(seconds), "1"],
                         check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def mujoco_drape(columns: int, size: float, dt: float, seconds: float) -> dict:
    import mujoco

    model = mujoco.MjModel.from_xml_string(flexcomp_xml(columns, size, dt, DENSITY))
    data = mujoco.MjData(model)
    steps = round(seconds / dt)
    fastest = 0.0
    start = time.perf_counter()
    for _ in range(steps):
        mujoco.mj_step(model, data)
    wall = time.perf_counter() - start
    x = data.flexvert_xpos
    fastest = float(np.abs(data.qvel).max()) if data.qvel.size else 0.0
    sane = bool(np.isfinite(x).all() and fastest < 20.0 and x[:, 2].min() > -1.0)
    return {"vertices": len(x), "lowest": float(x[:, 2].min()), "wall_per_simulated_second": wall / seconds,
            "sane": sane}


def pybullet_drape(columns: int, size: float, seconds: float) -> dict:
    import pybullet as p

    with tempfile.TemporaryDirectory() as tmp:
        obj = pathlib.Path(tmp) / "sheet.obj"
        spacing = size / (columns - 1)
        lines = [f"v {-size / 2 + i * spacing} 0.1 {-size / 2 + j * spacing}" for j in range(columns)
                 for i in range(columns)]
        for j in range(columns - 1):
            for i in range(columns - 1):
                a = j * columns + i + 1
                lines += [f"f {a} {a + columns} {a + 1}", f"f {a + 1} {a + columns} {a + columns + 1}"]
        obj.write_text("\n".join(lines) + "\n")
        dt = 1.0 / 240
        cid = p.connect(p.DIRECT)
        p.resetSimulation()
        p.setGravity(0, -9.81, 0)
        p.setTimeStep(dt)
        box = p.createCollisionShape(p.GEOM_BOX, halfExtents=[0.1, 0.1, 0.1])
        p.createMultiBody(0, box, basePosition=[0, -0.1, 0])
        body = p.loadSoftBody(str(obj), basePosition=[0, 0, 0], mass=DENSITY * size * size, useMassSpring=1,
                              useBendingSprings=1, useNeoHookean=0, springElasticStiffness=40,
                              springDampingStiffness=0.1, springBendingStiffness=0.5, useSelfCollision=0,
                              frictionCoeff=0.3, useFaceContact=1, collisionMargin=0.004)
        steps = round(seconds / dt)
        start = time.perf_counter()
        for _ in range(steps):
            p.stepSimulation()
        wall = time.perf_counter() - start
        _, verts = p.getMeshData(body, -1, flags=p.MESH_DATA_SIMULATION_MESH)
        p.disconnect(cid)
    return {"vertices": len(verts), "lowest": min(v[1] for v in verts), "wall_per_simulated_second": wall / seconds}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir")
    ap.add_argument("--tshirt-ms", type=float, help="cloth_implicit_bench's ms per substep on 1 lane")
    args = ap.parse_args()
    tool = cloth_tool(args.build_dir)
    print(f"load average {os.getloadavg()[0]:.1f}")

    a = ours(tool, 21, 0.4, 1.0)
    b = mujoco_drape(21, 0.4, 0.005, 1.0)
    print(f"answers, 21 x 21 sheet over the box after 1 s: lowest point ours {a['lowest']:.4f} m, "
          f"MuJoCo flexcomp {b['lowest']:.4f} m, difference {abs(a['lowest'] - b['lowest']) / 0.4:.1%} of the sheet")

    columns, size, seconds = 43, 0.84, 1.0
    mine = ours(tool, columns, size, seconds)
    print(f"ours, {mine['vertices']} vertices: {mine['wall_per_simulated_second']:.2f} s per simulated s "
          f"({mine['ms_per_substep']:.1f} ms per substep, {mine['newton_per_substep']:.1f} Newton iterations), "
          f"lowest {mine['lowest']:.4f} m")
    stable = None
    for dt in (1 / 60, 1 / 100, 1 / 200, 1 / 500, 1 / 1000):
        r = mujoco_drape(columns, size, dt, seconds)
        print(f"MuJoCo flexcomp at {dt:.5f} s: {'stable' if r['sane'] else 'unstable'}, "
              f"{r['wall_per_simulated_second']:.2f} s per simulated s, lowest {r['lowest']:.4f} m")
        if r["sane"]:
            stable = (dt, r)
            break
    pb = pybullet_drape(columns, size, seconds)
    print(f"pybullet soft cloth at 1/240 s: {pb['wall_per_simulated_second']:.2f} s per simulated s, "
          f"lowest {pb['lowest']:.4f} m")
    rows = [("same sheet", mine["wall_per_simulated_second"])]
    if args.tshirt_ms:
        rows.append(("T-shirt bench", args.tshirt_ms * 60.0 / 1000.0))
    for name, wall in rows:
        line = f"{name}: ours {wall:.2f} s per simulated s"
        if stable:
            line += f"; MuJoCo / ours {stable[1]['wall_per_simulated_second'] / wall:.2f} (target >= 0.33)"
        line += f"; pybullet / ours {pb['wall_per_simulated_second'] / wall:.2f} (reported only)"
        print(line)


if __name__ == "__main__":
    main()
