"""The cloth pass beside MuJoCo's flexcomp on the same sheet along the same
hand path.

Runs `cloth_pass_bench --sheet-only --no-threads --dump` from a bench build
(`--build`, the CMake build directory), or reads an earlier dump
(`--dump FILE`): the sheet's size, spacing, density, friction and
placement on the table, the Panda's grasp-point path over the cycle (every
5 ms, position and turn), the grip's close and open times, the vertices
the pass grasped, and the pass's final shape and wall time on one lane.

The peer is MuJoCo's flexcomp grid of the same vertices (the same size,
mass, Young's modulus, Poisson ratio and membrane thickness, contact
radius half the thickness plus the band) on the same table plane. The
vertices our pass grasped are tied by connect equalities to a mocap body
that follows the hand path, each at the place in the hand's frame it had
when the grip closed, until the grip opens. MuJoCo runs at the pass's
0.1 s step first, then at shorter steps until its answer agrees with ours.
Agreement is judged on what both can compare: the settled sheet's bounding
box (its centre and its extent in x and y, within 0.06 m) and its mean
height (within 0.02 m). The figure is wall time per simulated second,
each side's own, and their ratio (MuJoCo's over ours: at least 0.33 is
the target). Prints figures only and never fails on them.
"""

import argparse
import json
import os
import subprocess
import tempfile
import time

import mujoco
import numpy as np

EXTENT_TOL = 0.06  # m, bounding box centre and x, y extent
HEIGHT_TOL = 0.02  # m, mean height


def run_ours(build):
    exe = os.path.join(build, "bench", "cloth_pass_bench")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "sheet.json")
        out = subprocess.run([exe, "--sheet-only", "--no-threads", "--dump", path], check=True, text=True,
                             capture_output=True).stdout
        print(out)
        with open(path, encoding="utf-8") as f:
            return json.load(f)


def model_xml(d, dt, grasped):
    nx, ny = (round(x / d["spacing"]) for x in d["size"])
    height = d["table"] + d["thickness"] / 2 + d["band"]
    mass = d["density"] * d["size"][0] * d["size"][1]
    hand = d["hand"][0]
    ties = "".join(f'<connect body1="cloth_{v}" body2="hand" anchor="0 0 0" active="false"/>' for v in grasped)
    return f"""<mujoco><option timestep="{dt}" gravity="0 0 -9.81" integrator="discrete"/>
<worldbody>
  <geom type="plane" size="3 3 0.1" pos="0 0 {d['table']}" friction="{d['friction']}"/>
  <body name="hand" mocap="true" pos="{hand[1]} {hand[2]} {hand[3]}"/>
  <flexcomp name="cloth" type="grid" count="{nx + 1} {ny + 1} 1"
            spacing="{d['spacing']} {d['spacing']} {d['spacing']}" pos="{d['centre'][0]} {d['centre'][1]} {height}"
            radius="{d['thickness'] / 2 + d['band']}" dim="2" mass="{mass}">
    <elasticity young="8.21e5" poisson="0.243" thickness="0.000318" elastic2d="both"/>
    <contact condim="3" friction="{d['friction']}" selfcollide="none"/>
  </flexcomp>
</worldbody><equality>{ties}</equality></mujoco>"""


def mujoco_vertices(d):
    """MuJoCo's flex vertex of each of our grid vertices (ours: row j from
    +y, column i from -x, index j·(nx + 1) + i), matched by rest place."""
    m = mujoco.MjModel.from_xml_string(model_xml(d, 0.01, []))
    data = mujoco.MjData(m)
    mujoco.mj_forward(m, data)
    nx = round(d["size"][0] / d["spacing"])
    cx, cy = d["centre"]
    xy = data.flexvert_xpos[:, :2]
    order = []
    for v in range(len(xy)):
        j, i = divmod(v, nx + 1)
        rest = np.array([cx - d["size"][0] / 2 + i * d["spacing"], cy + d["size"][1] / 2 - j * d["spacing"]])
        k = int(np.argmin(np.linalg.norm(xy - rest, axis=1)))
        assert np.linalg.norm(xy[k] - rest) < 1e-9
        order.append(k)
    return order


def run_mujoco(d, dt, order):
    grasped = [order[v] for v in d["held"]]
    m = mujoco.MjModel.from_xml_string(model_xml(d, dt, grasped))
    data = mujoco.MjData(m)
    bodies = [m.body(f"cloth_{v}").id for v in grasped]
    hand = np.array(d["hand"])
    close, opening = d["grip"]
    n = max(round(d["duration"] / dt), 1)
    start = time.perf_counter()
    for k in range(1, n + 1):
        a, b = d["duration"] * (k - 1) / n, d["duration"] * k / n
        # The grip as the pass samples it: closed from the step whose start
        # has reached the close, open from the one that reached the opening.
        if a >= close - 1e-12 and not data.eq_active[0] and a < opening - 1e-12:
            inverse = np.zeros(4)
            mujoco.mju_negQuat(inverse, data.mocap_quat[0])
            for e, body in enumerate(bodies):
                local = np.zeros(3)
                mujoco.mju_rotVecQuat(local, data.xpos[body] - data.mocap_pos[0], inverse)
                m.eq_data[e, 3:6] = local
            data.eq_active[:] = 1
        if a >= opening - 1e-12:
            data.eq_active[:] = 0
        row = hand[min(int(np.searchsorted(hand[:, 0], b - 1e-9)), len(hand) - 1)]
        data.mocap_pos[0], data.mocap_quat[0] = row[1:4], row[4:8]
        mujoco.mj_step(m, data)
    wall = time.perf_counter() - start
    final = np.empty((len(order), 3))
    final[:] = data.flexvert_xpos[order]
    return wall, final


def shape(points):
    lo, hi = points.min(axis=0), points.max(axis=0)
    return (hi + lo) / 2, hi - lo, points[:, 2].mean()


def agrees(ours, theirs):
    (c0, e0, z0), (c1, e1, z1) = shape(ours), shape(theirs)
    return (np.isfinite(theirs).all() and np.abs(c0[:2] - c1[:2]).max() <= EXTENT_TOL
            and np.abs(e0[:2] - e1[:2]).max() <= EXTENT_TOL and abs(z0 - z1) <= HEIGHT_TOL)


def describe(name, points):
    c, e, z = shape(points)
    return (f"{name:8} centre ({c[0]:.3f}, {c[1]:.3f}) m, extent {e[0]:.3f} × {e[1]:.3f} m, "
            f"mean height {z:.4f} m")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build/bench", help="CMake build directory with the bench targets")
    p.add_argument("--dump", help="an earlier dump of cloth_pass_bench instead of running it")
    args = p.parse_args()
    if args.dump:
        with open(args.dump, encoding="utf-8") as f:
            d = json.load(f)
    else:
        d = run_ours(args.build)
    if d["stopped"] is not None:
        print(f"our pass stopped at {d['stopped']:.2f} s: nothing to compare")
        return
    ours = np.array(d["final"])
    order = mujoco_vertices(d)
    print(f"sheet of {len(ours)} vertices, {d['duration']:.1f} s cycle, our step {d['step']} s")
    print(describe("ours", ours))
    per_second = d["wall"] / d["duration"]
    print(f"ours: {per_second:.2f} s wall per simulated second (one lane)\n")
    print("| MuJoCo step | agrees | wall per simulated s | MuJoCo / ours |")
    print("|---:|---|---:|---:|")
    for dt in (d["step"], 0.05, 0.02, 0.01, 0.005, 0.002):
        wall, final = run_mujoco(d, dt, order)
        ok = agrees(ours, final)
        theirs = wall / d["duration"]
        print(f"| {dt} s | {'yes' if ok else 'no'} | {theirs:.3f} s | {theirs / per_second:.2f} |")
        print("   " + describe("MuJoCo", final))
        if ok:
            break


if __name__ == "__main__":
    main()
