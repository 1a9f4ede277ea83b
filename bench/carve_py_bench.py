#!/usr/bin/env python3
"""Stock carving from Python beside manifold3d's CSG.

pybullet's iiwa, a spindle on its flange, mills a G-code slot and circular
pocket (read by `zv.toolpath.from_gcode`) into a 60 x 50 x 20 mm box. The
bench times `SequenceTimeline.carve_stock` at 1 mm and 0.5 mm voxels
(voxelising, the sweep along the baked cycle every 10 ms, the boundary
mesh) and, as the peer, manifold3d subtracting from the same box the same
cutter: one hull of the cutter cylinder at the two ends of every 10 ms
step (its tool poses from pinocchio's forward kinematics of the baked
joints), unioned in one batch and subtracted.

Before timing, it checks both give the same answer: the removed volumes
agree within one voxel layer over the machined area (the cut-coloured
faces' area times the voxel size).

It also reports the voxelising and boundary-mesh time of an untouched
stock at 100,000 and 50,000,000 cells (the cell cap), and OBJ writing
(`StockCarve.save_obj`) in MB/s beside trimesh's OBJ export of the same
mesh (checked to hold the same triangles). Peak memory is the process's.

Usage: python3 bench/carve_py_bench.py [--repeat 3]
"""

from __future__ import annotations

import argparse
import math
import pathlib
import resource
import sys
import tempfile
import warnings

import numpy as np

from _timing import best_of

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
from _machines import SPINDLE  # noqa: E402

import zorvane as zv

IIWA = None
PROGRAM = """G21 G90
G0 X-20 Y-10 Z5
G1 Z-2 F600
G1 X20
G0 Z5
G0 X10 Y12
G1 Z-3 F600
G3 X10 Y12 I-8 J0
G0 Z5
"""
PART = np.array([0.55, 0.0, 0.3])
SIZE = np.array([0.06, 0.05, 0.02])
AT = PART - [0, 0, 0.01]
RADIUS, LENGTH, DT = 0.004, 0.03, 0.01


def cell():
    import pybullet_data

    global IIWA
    IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
    robot = zv.Robot.from_urdf(str(IIWA))
    robot = robot.attach_tool(zv.Robot.from_urdf_string(SPINDLE), flange="lbr_iiwa_link_7", tcp="tip")
    scene = zv.Scene(robot, name="iiwa")
    scene.add_frame("part", PART.tolist(), [0.0, 0.0, 0.0, 1.0])
    scene.add_box("billet", SIZE.tolist(), AT.tolist())
    # Untouched stocks of 100,000 and 50,000,000 cells at 1 mm, out of reach.
    scene.add_box("small", [0.1, 0.05, 0.02], [0.0, 3.0, 0.0])
    scene.add_box("large", [0.5, 0.4, 0.25], [0.0, -3.0, 0.0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        scene.add_toolpath("job", zv.toolpath.from_gcode(PROGRAM, frame="part"))
    scene.sequence("cycle").step("cut", actions=[zv.seq.toolpath("job")], transition=zv.seq.done())
    return scene, scene.simulate_sequence("cycle")


def tip_poses(timeline):
    import pinocchio as pin

    times, t = [0.0], 0.0
    while t < timeline.duration - 1e-9:
        t = min(t + DT, timeline.duration)
        times.append(t)
    model = pin.buildModelFromUrdf(str(IIWA))
    data = model.createData()
    flange = model.getFrameId("lbr_iiwa_link_7")
    offset = pin.SE3(pin.rpy.rpyToMatrix(math.pi, 0, 0), np.array([0, 0, 0.1]))
    poses = []
    for t in times:
        pin.framesForwardKinematics(model, data, np.array(timeline.sample(t)))
        tip = data.oMf[flange] * offset
        poses.append((tip.translation - AT, tip.rotation[:, 2].copy()))
    return poses


def path_length(poses):
    return float(sum(np.linalg.norm(b[0] - a[0]) for a, b in zip(poses, poses[1:])))


def manifold_carve(poses, segments=32):
    """The box minus the union of the cutter's hull over every step."""
    import manifold3d as m3d

    base = m3d.Manifold.cylinder(LENGTH, RADIUS, RADIUS, segments)  # along +z from the origin

    def placed(c, u):
        z = u / np.linalg.norm(u)
        x = np.cross([0.0, 1.0, 0.0] if abs(z[0]) > 0.9 else [1.0, 0.0, 0.0], z)
        x /= np.linalg.norm(x)
        y = np.cross(z, x)
        m = np.column_stack([x, y, z, c])
        return base.transform(m.tolist())

    half = SIZE / 2
    box = m3d.Manifold.cube(SIZE.tolist()).translate((-half).tolist())
    near = [(a, b) for a, b in zip(poses, poses[1:])
            if min(a[0][2], b[0][2]) < half[2] + 1e-9 and np.all(np.abs(a[0][:2]) < half[:2] + RADIUS + 0.01)]
    hulls = [m3d.Manifold.batch_hull([placed(*a), placed(*b)]) for a, b in near]
    cutter = m3d.Manifold.batch_boolean(hulls, m3d.OpType.Add)
    return box - cutter


def cut_area(carve, tmp):
    carve.save_obj(tmp / "a.obj")
    kd, name, face_kd, current = {}, None, [], None
    for line in (tmp / "a.mtl").read_text().splitlines():
        if line.startswith("newmtl "):
            name = line.split()[1]
        elif line.startswith("Kd "):
            kd[name] = tuple(float(x) for x in line.split()[1:])
    verts, area = [], 0.0
    for line in (tmp / "a.obj").read_text().splitlines():
        if line.startswith("v "):
            verts.append([float(x) for x in line.split()[1:4]])
        elif line.startswith("usemtl "):
            current = kd[line.split()[1]]
        elif line.startswith("f ") and current == (0.92, 0.94, 0.98):
            a, b, c = (np.array(verts[int(w.split("/")[0]) - 1]) for w in line.split()[1:4])
            area += np.linalg.norm(np.cross(b - a, c - a)) / 2
    return area


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    scene, timeline = cell()
    poses = tip_poses(timeline)
    metres = path_length(poses)
    tmp = pathlib.Path(tempfile.mkdtemp())

    peer_time, peer = best_of(args.repeat, lambda: manifold_carve(poses))
    peer_removed = float(np.prod(SIZE)) - peer.volume()
    print(f"cycle {timeline.duration:.2f} s, tip path {metres * 1000:.0f} mm, {len(poses) - 1} steps of {DT} s")
    print(f"manifold3d CSG: {peer_time * 1e3:.1f} ms, removed {peer_removed * 1e9:.1f} mm3")
    for voxel in (0.001, 0.0005):
        ours_time, carve = best_of(args.repeat, lambda: timeline.carve_stock("billet", voxel_size=voxel))
        tolerance = cut_area(carve, tmp) * voxel
        gap = abs(carve.removed_volume - peer_removed)
        assert gap <= tolerance, (voxel, carve.removed_volume, peer_removed, tolerance)
        cells = round(carve.initial_volume / voxel**3)
        print(f"carve at {voxel * 1000:g} mm: {ours_time * 1e3:.1f} ms ({ours_time / metres * 1e3:.1f} ms per metre of "
              f"tip path, {cells / ours_time / 1e6:.1f} M grid cells/s), removed {carve.removed_volume * 1e9:.1f} mm3 "
              f"(peer within {gap / tolerance:.2f} of a voxel layer), {carve.triangle_count} tris; "
              f"{peer_time / ours_time:.1f}x manifold3d")

    for stock, cells in (("small", 100_000), ("large", 50_000_000)):
        took, carve = best_of(1 if cells > 1e6 else args.repeat, lambda: timeline.carve_stock(stock))
        assert round(carve.initial_volume / 1e-9) == cells and carve.triangle_count == 12
        print(f"untouched stock of {cells} cells: {took * 1e3:.1f} ms to voxelise and mesh "
              f"({cells / took / 1e6:.1f} M cells/s)")

    import trimesh

    carve = timeline.carve_stock("billet", voxel_size=0.0005)
    ours_time, _ = best_of(args.repeat, lambda: carve.save_obj(tmp / "b.obj"))
    size = (tmp / "b.obj").stat().st_size + (tmp / "b.mtl").stat().st_size
    mesh = trimesh.load(tmp / "b.obj", process=False, force="mesh")
    assert len(mesh.faces) == carve.triangle_count
    peer_time, text = best_of(args.repeat, lambda: trimesh.exchange.obj.export_obj(mesh, include_color=True))
    print(f"OBJ writing: {size / ours_time / 1e6:.1f} MB/s ({carve.triangle_count} tris), trimesh "
          f"{len(text) / peer_time / 1e6:.1f} MB/s of its own text; {peer_time / ours_time:.1f}x by time")
    print(f"peak memory {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
