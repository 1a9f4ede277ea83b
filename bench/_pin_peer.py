"""What the benchmark scripts that compare with pinocchio share: finding our
bench executables, compiling the pinocchio C++ peer once, and writing the
two-arm layout that dual_arm builds as a URDF pinocchio can read."""

from __future__ import annotations

import glob
import hashlib
import os
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import xml.etree.ElementTree as ET

ROOT = pathlib.Path(__file__).resolve().parents[1]
# Where pinocchio's and example-robot-data's wheels put their files.
CMEEL_PREFIX = pathlib.Path(sysconfig.get_paths()["purelib"]) / "cmeel.prefix"

# pinocchio's wheel is built with these; its headers need them to agree.
PEER_DEFINES = [
    "-DBOOST_MPL_LIMIT_LIST_SIZE=30",
    "-DBOOST_MPL_LIMIT_VECTOR_SIZE=30",
    "-DBOOST_MPL_CFG_NO_PREPROCESSED_HEADERS",
    "-DBOOST_FUSION_INVOKE_MAX_ARITY=12",
    "-DPINOCCHIO_ENABLE_TEMPLATE_INSTANTIATION",
]


def find_bench(name: str, build_dir: str | None) -> pathlib.Path | None:
    """bench/<name> in the given build folder, ZORVANE_BUILD_DIR, or the newest build/*."""
    dirs = [pathlib.Path(build_dir)] if build_dir else []
    if os.environ.get("ZORVANE_BUILD_DIR"):
        dirs.append(pathlib.Path(os.environ["ZORVANE_BUILD_DIR"]))
    dirs += sorted((pathlib.Path(p) for p in glob.glob(str(ROOT / "build" / "*"))), key=os.path.getmtime, reverse=True)
    for d in dirs:
        exe = d / "bench" / name
        if exe.is_file() and os.access(exe, os.X_OK):
            return exe
    return None


def require_bench(name: str, build_dir: str | None) -> pathlib.Path:
    """find_bench, or exit with a word on how to build it."""
    exe = find_bench(name, build_dir)
    if exe is None:
        sys.exit(f"{name} not found: build with -DZORVANE_BUILD_BENCH=ON (or pass --build-dir)")
    return exe


def build_peer(prefix: pathlib.Path, source: str, name: str) -> pathlib.Path | None:
    """Compiles `source` against the installed pinocchio into a cached
    executable `name`; None when pinocchio's headers are absent or it fails."""
    if not (prefix / "include" / "pinocchio").is_dir():
        return None
    key = hashlib.sha256((source + " ".join(PEER_DEFINES)).encode()).hexdigest()[:16]
    cache = pathlib.Path(tempfile.gettempdir()) / f"zorvane-{name}-{key}"
    exe = cache / name
    if exe.is_file():
        return exe
    cache.mkdir(parents=True, exist_ok=True)
    (cache / f"{name}.cpp").write_text(source)
    eigen = [f"-I{p}" for p in ("/usr/include/eigen3",) if os.path.isdir(p)]
    cmd = ["g++", "-std=c++17", "-O3", "-DNDEBUG", *PEER_DEFINES, f"-I{prefix / 'include'}", *eigen,
           str(cache / f"{name}.cpp"), "-o", str(exe), f"-L{prefix / 'lib'}", "-lpinocchio_default",
           "-lboost_serialization", f"-Wl,-rpath,{prefix / 'lib'}"]
    print("compiling the pinocchio C++ peer (once, about half a minute)...", file=sys.stderr)
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        print("pinocchio C++ peer did not compile", file=sys.stderr)
        return None
    return exe


def dual_arm_urdf(arm: pathlib.Path, out: pathlib.Path, keep_shapes: bool = False) -> None:
    """The layout dual_arm builds: a link "body", the arm twice with names
    prefixed "left_" and "right_", roots fixed to the body 0.2 m either side.
    Without `keep_shapes` visuals and collisions are dropped (kinematics only)."""
    src = ET.parse(arm).getroot()
    robot = ET.Element("robot", {"name": src.get("name", "arm") + "_dual"})
    ET.SubElement(robot, "link", {"name": "body"})
    links = [l.get("name") for l in src.findall("link")]
    children = {j.find("child").get("link") for j in src.findall("joint")}
    root = next(l for l in links if l not in children)
    for prefix, y in (("left_", 0.2), ("right_", -0.2)):
        for el in src:
            if el.tag not in ("link", "joint"):
                continue
            e = ET.fromstring(ET.tostring(el))
            e.set("name", prefix + e.get("name"))
            if not keep_shapes:
                for shape in e.findall("visual") + e.findall("collision"):
                    e.remove(shape)
            for sub in e.iter():
                if sub.tag in ("parent", "child"):
                    sub.set("link", prefix + sub.get("link"))
                if sub.tag == "mimic":
                    sub.set("joint", prefix + sub.get("joint"))
                name = sub.get("filename", "")
                if sub.tag == "mesh" and not os.path.isabs(name) and "://" not in name:
                    sub.set("filename", str(arm.parent / name))
            robot.append(e)
        j = ET.SubElement(robot, "joint", {"name": f"body_to_{prefix}{root}", "type": "fixed"})
        ET.SubElement(j, "parent", {"link": "body"})
        ET.SubElement(j, "child", {"link": prefix + root})
        ET.SubElement(j, "origin", {"xyz": f"0 {y} 0", "rpy": "0 0 0"})
    ET.ElementTree(robot).write(out)
