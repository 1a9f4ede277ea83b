#!/usr/bin/env python3
"""Convex decomposition of zorvane beside pybullet's V-HACD (and CoACD when
installed) on the same 12.5k-triangle mesh, in the same run.

Runs bench/collide_bench (Google Benchmark, built with ZORVANE_BUILD_BENCH=ON)
for its decomposition and cache-hit figures, then times pybullet.vhacd (V-HACD
2.2, its default parameters) and coacd.run_coacd on pybullet's Panda link 1
visual mesh, and prints hull counts, times and the ratios (peer time / our
time; above 1 means zorvane is faster). The collision and clearance figures
beside FCL are printed by collide_bench itself.

Usage: python3 bench/collide_bench.py [--build-dir DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import tempfile
import time

from _pin_peer import require_bench


def ours(bench: pathlib.Path) -> dict[str, dict]:
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "out.json")
        subprocess.run([str(bench), "--benchmark_filter=decompose|cache_hit", f"--benchmark_out={path}",
                        "--benchmark_out_format=json"], check=True, capture_output=True, text=True)
        doc = json.load(open(path))
    return {b["name"].split("/")[0]: b for b in doc["benchmarks"]}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir")
    args = parser.parse_args()
    import pybullet
    import pybullet_data

    mesh = pathlib.Path(pybullet_data.getDataPath()) / "franka_panda/meshes/visual/link1.obj"
    figures = ours(require_bench("collide_bench", args.build_dir))
    unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}
    ours_s = figures["decompose"]["real_time"] * unit[figures["decompose"]["time_unit"]]
    hit_s = figures["cache_hit"]["real_time"] * unit[figures["cache_hit"]["time_unit"]]
    print(f"mesh: {mesh.name}, {int(figures['decompose']['triangles'])} triangles")
    print(f"  zorvane decompose      {ours_s * 1e3:9.1f} ms  {int(figures['decompose']['hulls'])} hulls")
    print(f"  zorvane cache hit      {hit_s * 1e3:9.1f} ms")

    pybullet.connect(pybullet.DIRECT)
    with tempfile.TemporaryDirectory() as tmp:
        out, log = os.path.join(tmp, "out.obj"), os.path.join(tmp, "log.txt")
        start = time.perf_counter()
        pybullet.vhacd(str(mesh), out, log)
        vhacd_s = time.perf_counter() - start
        hulls = sum(1 for line in open(out) if line.startswith("o "))
    print(f"  pybullet V-HACD 2.2    {vhacd_s * 1e3:9.1f} ms  {hulls} hulls   ratio {vhacd_s / ours_s:6.2f}")
    try:
        import coacd
        import trimesh

        coacd.set_log_level("error")
        m = trimesh.load(mesh, force="mesh")
        start = time.perf_counter()
        parts = coacd.run_coacd(coacd.Mesh(m.vertices, m.faces))
        coacd_s = time.perf_counter() - start
        print(f"  CoACD                  {coacd_s * 1e3:9.1f} ms  {len(parts)} hulls   ratio {coacd_s / ours_s:6.2f}")
    except ImportError:
        print("  CoACD                  not installed")


if __name__ == "__main__":
    main()
