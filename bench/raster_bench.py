"""Side by side: the software renderer and the lidar scanner beside
pybullet's TinyRenderer (getCameraImage with ER_TINY_RENDERER) and its
rayTestBatch, on the same scenes, in the same run.

The C++ figures come from raster_bench (Google Benchmark): frames per second
for depth with ids and for shaded colour at 640 x 480 (a floor, two unit
boxes, an upright cylinder and a sphere, fov 60), and beams per second for a
16-ring 360-degree sweep in a closed room with a post. pybullet renders the
same primitives (its TinyRenderer always makes colour, depth and
segmentation together) and casts the same beams in batches of its limit.

Runs the `raster_bench` target of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import math
import os

import numpy as np

from _json_peer import bench_args, best_of, google_bench

W, H, FOV = 640, 480, 60.0


def tiny_renderer_fps(runs):
    import pybullet

    c = pybullet.connect(pybullet.DIRECT)
    try:
        def visual(kind, **kw):
            return pybullet.createVisualShape(kind, physicsClientId=c, **kw)

        for shape, pos, yaw in ((visual(pybullet.GEOM_BOX, halfExtents=[0.5] * 3), [4, -1.2, 1], 0),
                                (visual(pybullet.GEOM_BOX, halfExtents=[0.5] * 3), [6.5, 1.6, 1.2], 30),
                                (visual(pybullet.GEOM_CYLINDER, radius=0.4, length=2), [5, 0.3, 1], 0),
                                (visual(pybullet.GEOM_SPHERE, radius=0.6), [3, 1.1, 0.8], 0),
                                (visual(pybullet.GEOM_BOX, halfExtents=[10, 10, 0.1]), [5, 0, -0.1], 0)):
            pybullet.createMultiBody(0, baseVisualShapeIndex=shape, basePosition=pos,
                                     baseOrientation=pybullet.getQuaternionFromEuler([0, 0, math.radians(yaw)]),
                                     physicsClientId=c)
        vfov = 2 * math.degrees(math.atan(math.tan(math.radians(FOV) / 2) * H / W))
        view = pybullet.computeViewMatrix([0, 0, 1], [5, 0, 1], [0, 0, 1])
        proj = pybullet.computeProjectionMatrixFOV(vfov, W / H, 0.05, 30)
        shot = lambda: pybullet.getCameraImage(W, H, view, proj, renderer=pybullet.ER_TINY_RENDERER,  # noqa: E731
                                               physicsClientId=c)
        shot()
        return 1.0 / best_of(shot, runs)
    finally:
        pybullet.disconnect(c)


def ray_test_beams_per_s(runs):
    import pybullet

    c = pybullet.connect(pybullet.DIRECT)
    try:
        def box(half, pos):
            s = pybullet.createCollisionShape(pybullet.GEOM_BOX, halfExtents=half, physicsClientId=c)
            pybullet.createMultiBody(0, s, basePosition=pos, physicsClientId=c)

        box([0.1, 3.2, 1], [2.1, 0, 0])
        box([0.1, 3.2, 1], [-2.1, 0, 0])
        box([2, 0.1, 1], [0, 3.1, 0])
        box([2, 0.1, 1], [0, -3.1, 0])
        box([2.2, 3.2, 0.1], [0, 0, -1.1])
        box([2.2, 3.2, 0.1], [0, 0, 1.1])
        post = pybullet.createCollisionShape(pybullet.GEOM_CYLINDER, radius=0.25, height=2, physicsClientId=c)
        pybullet.createMultiBody(0, post, basePosition=[1, 1, 0], physicsClientId=c)
        az = np.radians(np.arange(360) - 180.0)
        el = np.radians(np.arange(16) * 2.0 - 15.0)
        e, a = np.meshgrid(el, az, indexing="ij")
        dirs = np.stack([np.cos(e) * np.cos(a), np.cos(e) * np.sin(a), np.sin(e)], axis=-1).reshape(-1, 3)
        origin = np.array([0.3, -0.4, 0.2])
        starts = [origin.tolist()] * len(dirs)
        ends = (origin + 20 * dirs).tolist()
        limit = pybullet.MAX_RAY_INTERSECTION_BATCH_SIZE

        def sweep():
            for lo in range(0, len(dirs), limit):
                pybullet.rayTestBatch(starts[lo:lo + limit], ends[lo:lo + limit], physicsClientId=c)

        sweep()
        return len(dirs) / best_of(sweep, runs)
    finally:
        pybullet.disconnect(c)


def main():
    args = bench_args(runs=10)
    ours = google_bench(os.path.join(args.build, "bench", "raster_bench"))
    depth_fps = ours["BM_depth_ids_640x480"]["frames_per_s"]
    shaded_fps = ours["BM_shaded_640x480"]["frames_per_s"]
    beams = ours["BM_lidar_16_rings"]["beams_per_s"]
    tiny = tiny_renderer_fps(args.runs)
    rays = ray_test_beams_per_s(args.runs)
    print(f"{'':28}{'zorvane':>14}{'pybullet':>14}{'ratio':>8}")
    print(f"{'depth + ids 640x480 (fps)':28}{depth_fps:14.1f}{tiny:14.1f}{depth_fps / tiny:8.2f}")
    print(f"{'shaded RGB 640x480 (fps)':28}{shaded_fps:14.1f}{tiny:14.1f}{shaded_fps / tiny:8.2f}")
    print(f"{'lidar 16 rings (beams/s)':28}{beams:14.0f}{rays:14.0f}{beams / rays:8.2f}")
    print("pybullet: getCameraImage(ER_TINY_RENDERER) makes colour, depth and segmentation in one call;"
          " rayTestBatch in batches of its limit. Ratio above 1: zorvane is faster.")


if __name__ == "__main__":
    main()
