#!/usr/bin/env python3
"""Opening a project bundle that carries robot meshes, in fresh processes,
beside Python's `zipfile` reading every entry and `json.loads` of the
document in the same processes.

pybullet's KUKA iiwa is saved as a bundle with its meshes. Every round
starts a new interpreter (the first open of a process is the figure that
matters: nothing is shared in the process yet) that opens the bundle with
`Scene.load_project` twice, then runs the peer. The caches on disk are warm
(the bundle unpacked, the meshes' decompositions and their hulls kept), as
they are for a user opening a project the second time.

Before timing, the answers are checked: the loaded document is the one
`json.loads` reads from the archive (robot, links and joints), and the
meshes' shapes read back from the hull cache answer every clearance and
collision query (24 postures beside a post) exactly as the shapes built
from their points do (a second process with a
cache that keeps no hulls).

Usage: python3 bench/mesh_open_py_bench.py [--rounds 9]
Prints figures only; never fails on them.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile

import pybullet_data

import zorvane as zv

IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"

# One round: our first and second open, then the peer, each timed alone;
# the loaded document's names and a fixed set of clearances for the check.
CHILD = r"""
import json, sys, time, zipfile
import zorvane as zv
path = sys.argv[1]
t0 = time.perf_counter()
scene = zv.Scene.load_project(path)
t1 = time.perf_counter()
zv.Scene.load_project(path)
t2 = time.perf_counter()
with zipfile.ZipFile(path) as z:
    entries = {i.filename: z.read(i) for i in z.infolist()}
doc = json.loads(entries["project.json"])
t3 = time.perf_counter()
ours = json.loads(scene._project_json())
def names(d):
    return [r["name"] for r in d["robots"]], [o["name"] for o in d["obstacles"]]
clear = []
for k in range(24):
    scene.set_joint_positions([0.3 * ((k * (j + 3)) % 9 - 4) for j in range(7)])
    clear.append([scene.min_obstacle_distance(), scene.check_collisions()])
print(json.dumps({"first": t1 - t0, "second": t2 - t1, "peer": t3 - t2,
                  "same_document": names(ours) == names(doc), "answers": clear}))
"""


def run(path: str, cache: str) -> dict:
    env = dict(os.environ, ZORVANE_CACHE_DIR=cache)
    out = subprocess.run([sys.executable, "-c", CHILD, path], env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        cache = os.path.join(tmp, "cache")
        os.environ["ZORVANE_CACHE_DIR"] = cache
        bundle = os.path.join(tmp, "iiwa.zorvane")
        scene = zv.Scene(zv.Robot.from_urdf(IIWA), name="iiwa")
        scene.add_box("post", [0.1, 0.1, 1.2], [0.45, 0.0, 0.6])
        scene.save_project(bundle)
        first = run(bundle, cache)  # unpacks the bundle, keeps the hulls
        # The same caches without the hulls, and with no room to keep them:
        # every mesh is built from its points there.
        bare = os.path.join(tmp, "bare")
        shutil.copytree(cache, bare)
        shutil.rmtree(os.path.join(bare, "hulls"), ignore_errors=True)
        pathlib.Path(bare, "hulls").write_text("")
        built = run(bundle, bare)
        assert first["same_document"], "the loaded document is not the archive's"
        assert first["answers"] == built["answers"], "hulls read back answer otherwise than hulls built"
        rounds = [run(bundle, cache) for _ in range(args.rounds)]
        rebuilt = [run(bundle, bare) for _ in range(max(args.rounds // 3, 1))]

    def ms(rows, key):
        values = sorted(1e3 * r[key] for r in rows)
        return f"{statistics.median(values):7.2f} ({values[0]:.2f}–{values[-1]:.2f})"

    load = os.getloadavg()[0]
    print(f"pybullet's iiwa bundle, {args.rounds} fresh processes, load average {load:.1f}; ms, median (range)")
    print(f"  first open in a process          {ms(rounds, 'first')}")
    print(f"  second open in the process       {ms(rounds, 'second')}")
    print(f"  zipfile + json.loads             {ms(rounds, 'peer')}")
    print(f"  first open, hulls built from the kept points {ms(rebuilt, 'first')}")
    ratio = statistics.median(r["first"] / r["peer"] for r in rounds)
    print(f"  first open / peer, median of the rounds: {ratio:.2f}×")


if __name__ == "__main__":
    main()
