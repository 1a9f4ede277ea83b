"""Side by side: the studio's timeline message of a 60 s cycle (pybullet's
KUKA iiwa and xArm 6 swinging all the time, ten parts carried in turn by the
arms, ten boxes on a belt) built and written by the core, and the same
message built in Python (numpy for the joint samples, pinocchio for the
link poses) and written by json and orjson.

The C++ figures come from timeline_msg_bench (Google Benchmark): building
the message from the timeline, writing it as the `sequence_result` a bake
sends, and both. The peer rebuilds the message from the cycle the bench
dumps (the same knots and spans) and is checked against ours before it is
timed. Runs the `timeline_msg_bench` target of a bench build (`--build`,
see _json_peer.bench_args); prints figures only and never fails on them.
"""

import json
import os
import tempfile
import time

import numpy as np
import pinocchio as pin
from _json_peer import bench_args, google_bench


def best_cpu(fn, runs):
    """The least processor time of `runs` calls of fn, in milliseconds: the
    machine these run on is shared, and wall time there says more about the
    other jobs than about this one."""
    best = float("inf")
    for _ in range(runs):
        t0 = time.process_time()
        fn()
        best = min(best, time.process_time() - t0)
    return best * 1e3


def se3(pose):
    x, y, z, qx, qy, qz, qw = pose
    return pin.SE3(pin.Quaternion(qw, qx, qy, qz).matrix(), np.array([x, y, z]))


def pose_msg(M):
    q = pin.Quaternion(M.rotation).coeffs()  # x, y, z, w
    return {"position": M.translation.tolist(), "quaternion": q.tolist()}


def grid_of(end):
    """0, 1/30, 2/30, ... by repeated addition while below the end, then the end."""
    times, t = [], 0.0
    while t < end:
        times.append(t)
        t += 1.0 / 30.0
    times.append(end)
    return np.array(times)


def hermite(times, positions, velocities, t):
    """The track's joints at every time of t (clamped ends, knots exact,
    cubic Hermite between)."""
    i = np.clip(np.searchsorted(times, t, side="left"), 1, len(times) - 1)
    h = times[i] - times[i - 1]
    s = ((t - times[i - 1]) / h)[:, None]
    s2, s3 = s * s, s * s * s
    out = ((2 * s3 - 3 * s2 + 1) * positions[i - 1] + (s3 - 2 * s2 + s) * h[:, None] * velocities[i - 1]
           + (-2 * s3 + 3 * s2) * positions[i] + (s3 - s2) * h[:, None] * velocities[i])
    exact = times[np.minimum(np.searchsorted(times, t, side="left"), len(times) - 1)] == t
    out[exact] = positions[np.searchsorted(times, t[exact], side="left")]
    out[t <= times[0]] = positions[0]
    out[t >= times[-1]] = positions[-1]
    return out


class Peer:
    def __init__(self, cycle):
        self.cycle = cycle
        self.robots = []
        for r in cycle["robots"]:
            model = pin.buildModelFromUrdf(r["urdf"])
            frames = [model.getFrameId(name) for name in r["links"]]
            self.robots.append((model, model.createData(), frames, se3(r["base"]),
                                np.array(r["times"]), np.array(r["positions"]), np.array(r["velocities"])))

    def message(self):
        cycle = self.cycle
        times = grid_of(self.robots[0][4][-1])
        robots, links = [], []
        for spec, (model, data, frames, base, knots, positions, velocities) in zip(cycle["robots"], self.robots):
            samples = hermite(knots, positions, velocities, times)
            samples[-1] = positions[-1]  # the end sample is the last knot
            world = []
            for q in samples:
                pin.framesForwardKinematics(model, data, q)
                world.append([base * data.oMf[f] for f in frames])
            links.append(world)
            robots.append({"name": spec["name"], "trajectory": {
                "duration": cycle["duration"], "times": times.tolist(), "joint_positions": samples.tolist(),
                "link_poses": [[pose_msg(M) for M in row] for row in world], "object_tracks": None}, "moves": []})
        objects = []
        for obj in cycle["objects"]:
            poses = []
            for f, t in enumerate(times):
                span = next((s for s in obj["spans"] if s[1] - 1e-9 <= t <= s[2] + 1e-9), obj["spans"][-1])
                kind = span[0]
                if kind == "hold":
                    poses.append(pose_msg(se3(span[3])))
                elif kind == "link":
                    robot = span[3]
                    link = cycle["robots"][robot]["links"].index(span[4])
                    poses.append(pose_msg(links[robot][f][link] * se3(span[5])))
                else:
                    M = se3(span[3])
                    u = min(max(t, span[1]), max(span[1], span[2])) - span[1]
                    M.translation = M.translation + u * np.array(span[4])
                    poses.append(pose_msg(M))
            if all(p == poses[0] for p in poses):
                poses = poses[:1]
            objects.append({"name": obj["name"], "poses": poses})
        return {"duration": cycle["duration"], "robots": robots, "objects": objects, "vehicles": [],
                "step_spans": [], "signals": [], "branches": []}


def same_pose(a, b, tol=1e-9):
    q, p = np.array(a["quaternion"]), np.array(b["quaternion"])
    return (np.allclose(a["position"], b["position"], atol=tol)
            and min(np.abs(q - p).max(), np.abs(q + p).max()) < tol)


def check(ours, peer):
    """The peer builds our message: the same grid and joints, link and
    object poses within 1e-9 (a quaternion or its negative)."""
    for a, b in zip(ours["robots"], peer["robots"]):
        ta, tb = a["trajectory"], b["trajectory"]
        assert ta["times"] == tb["times"]
        assert np.allclose(ta["joint_positions"], tb["joint_positions"], atol=1e-12)
        for ra, rb in zip(ta["link_poses"][::97], tb["link_poses"][::97]):
            assert all(same_pose(x, y) for x, y in zip(ra, rb))
    for a, b in zip(ours["objects"], peer["objects"]):
        assert len(a["poses"]) == len(b["poses"]), a["name"]
        assert all(same_pose(x, y) for x, y in zip(a["poses"], b["poses"])), a["name"]


def main():
    args = bench_args(runs=3)
    exe = os.path.join(args.build, "bench", "timeline_msg_bench")
    with tempfile.TemporaryDirectory() as tmp:
        benches = google_bench(exe, f"--dump={tmp}")
        with open(os.path.join(tmp, "cycle.json"), encoding="utf-8") as f:
            cycle = json.load(f)
        with open(os.path.join(tmp, "message.json"), encoding="utf-8") as f:
            text = f.read()
    ours = json.loads(text)
    peer = Peer(cycle)
    built = peer.message()
    check(ours["timeline"], built)
    envelope = dict(ours, timeline=built)

    ms = {name: b["cpu_time"] for name, b in benches.items()}  # milliseconds of processor time
    rows = [("build", ms["BM_TimelineMsgBuild"], best_cpu(peer.message, args.runs))]
    peers = {"json": lambda: json.dumps(envelope, ensure_ascii=False, separators=(",", ":"))}
    try:
        import orjson  # noqa: PLC0415
        peers["orjson"] = lambda: orjson.dumps(envelope)
    except ImportError:
        pass
    write = {name: best_cpu(fn, args.runs) for name, fn in peers.items()}
    best_writer = min(write, key=write.get)
    rows.append((f"write (peer: {best_writer})", ms["BM_TimelineMsgWrite"], write[best_writer]))
    rows.append(("build + write", ms["BM_TimelineMsgBuildAndWrite"], rows[0][2] + write[best_writer]))

    samples = len(ours["timeline"]["robots"][0]["trajectory"]["times"])
    print(f"60 s cycle, 2 robots, {len(cycle['objects'])} objects: {samples} samples, "
          f"message {len(text.encode()) / 1e6:.1f} MB ({len(text.encode()) / samples / 1e3:.1f} kB per sample)")
    for name, w in write.items():
        print(f"  peer write with {name}: {w:.1f} ms")
    print(f"processor time, ms{'':10}{'zorvane':>12}{'Python':>12}{'ratio':>8}")
    for name, z, p in rows:
        print(f"{name:28}{z:12.1f}{p:12.1f}{p / z:8.2f}")


if __name__ == "__main__":
    main()
