"""The cell's mounting report beside saving the same cell, in one run.

Cells of 1, 10 and 100 arms, each a local catalog package (the mounting
fixtures' six-axis arm with its ISO 9409 flange: 4 tapped holes, 2 locators
and a body envelope) carrying two catalog grippers stacked on it, each arm
mounted with `mount_robot(carrier=)` on its own vehicle whose carrier is
pybullet's Husky packaged as a catalog base with its user rail as flange.
`Scene._mounting_report_json` is timed beside `Scene.save_project` of the
same cell. Aim: 10 arms under 50 ms and under one save; the report's time
growing linearly with the arms.

Both must give the same answers before they are timed: the saved project,
loaded again, reports byte for byte what the cell reported. Figures only,
never a pass/fail: `python bench/carrier_report_py_bench.py`.
"""

import pathlib
import statistics
import sys
import tempfile
import time

import zorvane as zv

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import _catalog_fixture as F  # noqa: E402
from test_mounting_packages import flange_pair_packages, flange_pair_records  # noqa: E402

SOURCE = {"kind": "manufacturer_cad", "url": "https://example.org/husky", "ref": None, "fetched_at": None}


def products(root):
    a, t = flange_pair_packages(root, *flange_pair_records())
    husky = F.husky_package(root, frames={"mount_frame": "base_link", "flange_frame": "user_rail_link"},
                            sources=[SOURCE])
    tool = zv.Robot.from_package(t)
    robot = zv.Robot.from_package(a).attach_tool(tool, flange="tool0", prefix="g1/")
    return robot.attach_tool(tool, flange="g1/g50_tcp", prefix="g2/"), zv.Robot.from_package(husky)


def cell(robot, carrier, n):
    scene = zv.Scene(robot, name="arm0")
    for i in range(1, n):
        scene.add_robot(robot, name=f"arm{i}", base_position=(3.0 * i, 0.0, 0.0))
    for i in range(n):
        scene.add_vehicle(f"agv{i}", [], [[3.0 * i, 0], [3.0 * i + 1, 0]], {"home": 0, "far": 1}, drive="holonomic")
        scene.mount_robot(f"agv{i}", robot=f"arm{i}", carrier=carrier)
    return scene


def best(f, runs):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        robot, carrier = products(tmp / "packages")
        print(f"{'arms':>5}{'report ms':>12}{'save ms':>12}{'report/save':>13}{'ms per arm':>12}")
        for n in (1, 10, 100):
            scene = cell(robot, carrier, n)
            path = tmp / f"cell{n}.zorvane"
            report = scene._mounting_report_json()
            scene.save_project(path)
            if zv.Scene.load_project(str(path))._mounting_report_json() != report:
                raise SystemExit(f"{n} arms: the reloaded cell reports differently")
            runs = 20 if n < 100 else 5
            r, _ = best(scene._mounting_report_json, runs)
            s, _ = best(lambda: scene.save_project(path), runs)
            print(f"{n:5d}{r * 1e3:12.2f}{s * 1e3:12.2f}{r / s:13.2f}{r * 1e3 / n:12.3f}")


if __name__ == "__main__":
    main()
