#!/usr/bin/env python3
"""The position-based cloth substep beside pybullet's soft cloth.

The test tool `cloth_mesh_dump drape` drops a square sheet 0.1 m above the
top of a 0.2 m box and steps it with the position-based substep
(continuous collision and self-collision on, 10 iterations, dt 1/240 s);
it writes the rest sheet as OBJ and reports µs per substep, heap
allocations per warm substep (0 is required) and the lowest point. The
same OBJ is loaded by pybullet's `loadSoftBody` (same mass, iterations and
dt, mass-spring cloth, self-collision asked for when ours has it) over the
same box, stepped as long, and timed per step. Ratios are pybullet's time
over ours (above 1: zorvane faster).

pybullet's default world ignores the spring settings and its soft body's
self-collision flag: the bench steps the sheet with the flag on and off
and says "inert" when every vertex ends the same to the last bit, which
means pybullet did no self-collision work in that row. pybullet's
deformable world does collide a cloth with itself; a last row per sheet
steps the same OBJ there with self-collision on, at the stiffest spring
(4) that keeps the sheet on the box at this dt (from 10 up it blows up on
contact), to show what pybullet's own self-collision costs; only for the
24 × 24 sheet, as the 48 × 48 one blows up there even so (about 2 s per
step).

Usage: python3 bench/cloth_pbd_bench.py [--build-dir DIR] [--seconds 1.0]
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
from _cloth_peers import cloth_tool  # noqa: E402
DT = 1.0 / 240
ITERATIONS = 10
SIZE = 0.4
DENSITY = 0.2  # kg/m², the tool's sheet


def ours(tool: str, columns: int, seconds: float, obj: pathlib.Path, self_collision: bool) -> dict:
    out = subprocess.run([tool, "drape", str(columns), str(SIZE), str(ITERATIONS), repr(DT), repr(seconds),
                          "1" if self_collision else "0", str(obj)], capture_output=True, text=True)
    if out.returncode != 0:
        return {"error": out.stderr.strip()}
    return json.loads(out.stdout)


def pybullet_drape(obj: pathlib.Path, seconds: float, self_collision: bool, deformable: bool = False) -> dict:
    """pybullet's soft cloth over the box: its default world (which ignores
    the self-collision flag), or its deformable world, where self-collision
    works and a spring of 40 blows up on the box, so 4 is used there."""
    import pybullet as p

    cid = p.connect(p.DIRECT)
    if deformable:
        p.resetSimulation(p.RESET_USE_DEFORMABLE_WORLD)
    else:
        p.resetSimulation()
    p.setGravity(0, -9.81, 0)
    p.setTimeStep(DT)
    p.setPhysicsEngineParameter(numSolverIterations=ITERATIONS)
    box = p.createCollisionShape(p.GEOM_BOX, halfExtents=[0.1, 0.1, 0.1])
    p.createMultiBody(0, box, basePosition=[0, -0.1, 0])
    body = p.loadSoftBody(str(obj), basePosition=[0, 0, 0], mass=DENSITY * SIZE * SIZE, useMassSpring=1,
                          useBendingSprings=1, useNeoHookean=0, springElasticStiffness=4 if deformable else 40,
                          springDampingStiffness=0.1, springBendingStiffness=0.5,
                          useSelfCollision=int(self_collision), frictionCoeff=0.5, useFaceContact=1,
                          collisionMargin=0.004)
    steps = int(round(seconds / DT))
    t0 = time.perf_counter()
    for _ in range(steps):
        p.stepSimulation()
    elapsed = time.perf_counter() - t0
    _, verts = p.getMeshData(body, -1, flags=p.MESH_DATA_SIMULATION_MESH)
    p.disconnect(cid)
    return {"vertices": len(verts), "lowest": min(v[1] for v in verts), "us_per_substep": 1e6 * elapsed / steps,
            "positions": [tuple(v) for v in verts]}


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir")
    ap.add_argument("--seconds", type=float, default=1.0)
    args = ap.parse_args()
    tool = cloth_tool(args.build_dir)
    print(f"{'sheet':>8} {'self':>5} {'ours µs':>10} {'allocs':>7} {'lowest':>8} {'pybullet µs':>12} {'lowest':>8} "
          f"{'pb self':>8} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        for columns in (24, 48):
            obj = pathlib.Path(tmp) / f"sheet{columns}.obj"
            peer = {}
            for self_collision in (True, False):
                a = ours(tool, columns, args.seconds, obj, self_collision)
                flag = "on" if self_collision else "off"
                if "error" in a:
                    print(f"{columns:>3} × {columns:<3} {flag:>5} failed: {a['error']}")
                    continue
                for s in (True, False):
                    if s not in peer:
                        peer[s] = pybullet_drape(obj, args.seconds, s)
                b = peer[self_collision]
                assert a["vertices"] == b["vertices"], "both must step the same sheet"
                if self_collision:
                    inert = b["positions"] == peer[False]["positions"]
                    pb_self = "inert" if inert else "active"
                else:
                    pb_self = "off"
                print(f"{columns:>3} × {columns:<3} {flag:>5} {a['us_per_substep']:>10.0f} {a['warm_allocations']:>7.2f} "
                      f"{a['lowest']:>8.4f} {b['us_per_substep']:>12.0f} {b['lowest']:>8.4f} {pb_self:>8} "
                      f"{b['us_per_substep'] / a['us_per_substep']:>6.2f}")
                if self_collision and columns == 24:
                    d = pybullet_drape(obj, args.seconds, True, deformable=True)
                    assert a["vertices"] == d["vertices"], "both must step the same sheet"
                    print(f"{columns:>3} × {columns:<3} {flag:>5} {a['us_per_substep']:>10.0f} {a['warm_allocations']:>7.2f} "
                          f"{a['lowest']:>8.4f} {d['us_per_substep']:>12.0f} {d['lowest']:>8.4f} {'deform':>8} "
                          f"{d['us_per_substep'] / a['us_per_substep']:>6.2f}")


if __name__ == "__main__":
    main()
