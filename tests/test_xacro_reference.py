"""Our xacro expander against the reference `xacro` package.

Both expand the same files (the xacro descriptions shipped by rtb-data, and
the multi-file fixtures under tests/fixtures/xacro); the outputs are parsed as
XML and compared element by element: same tags in the same order, same
attributes with numbers compared to 1e-9, same text. A file that the
reference refuses must be refused by ours too.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest
from _build_tools import EXAMPLE_ROBOTS, RTB_DATA, find_tool, missing_data, skip_reason

ROOT = pathlib.Path(__file__).resolve().parents[1]
FIXTURES = ROOT / "tests" / "fixtures" / "xacro"


CLI = find_tool("zorvane_urdf", "xacro_expand_cli")

pytestmark = [
    pytest.mark.skipif(CLI is None, reason=skip_reason("xacro_expand_cli")),
]

# The reference resolves $(find pkg) through ament_index_python, which is not
# installed outside ROS; this stand-in answers from a JSON map in the
# environment so that both expanders see the same packages.
_AMENT_STANDIN = '''
import json, os
class PackageNotFoundError(KeyError):
    pass
def get_package_share_directory(package_name, print_warning=True):
    packages = json.loads(os.environ.get("ZORVANE_TEST_PACKAGES", "{}"))
    if package_name not in packages:
        raise PackageNotFoundError(package_name)
    return packages[package_name]
'''


@pytest.fixture(scope="session")
def reference(tmp_path_factory):
    pytest.importorskip("xacro")
    shim = tmp_path_factory.mktemp("ament_standin")
    pkg = shim / "ament_index_python"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("from .packages import get_package_share_directory, PackageNotFoundError\n")
    (pkg / "packages.py").write_text(_AMENT_STANDIN)

    def run(path: pathlib.Path, args: dict[str, str], packages: dict[str, str]):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([str(shim)] + [p for p in [env.get("PYTHONPATH")] if p])
        env["ZORVANE_TEST_PACKAGES"] = json.dumps(packages)
        cmd = [sys.executable, "-c", "import sys, xacro; sys.argv[0] = 'xacro'; xacro.main()", str(path)]
        cmd += [f"{k}:={v}" for k, v in args.items()]
        return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=120)

    return run


def ours(path: pathlib.Path, args: dict[str, str], packages: dict[str, str]):
    cmd = [str(CLI), str(path)] + [f"{k}:={v}" for k, v in args.items()]
    for name, directory in packages.items():
        cmd += ["--package", f"{name}={directory}"]
    env = {k: v for k, v in os.environ.items()
           if k not in ("ROS_PACKAGE_PATH", "AMENT_PREFIX_PATH", "COLCON_PREFIX_PATH")}
    return subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=120)


def _numbers(text: str):
    parts = text.split()
    if not parts:
        return None
    try:
        return [float(p) for p in parts]
    except ValueError:
        return None


def _same_value(a: str, b: str) -> bool:
    if a == b:
        return True
    na, nb = _numbers(a), _numbers(b)
    if na is None or nb is None or len(na) != len(nb):
        return False
    return all(abs(x - y) <= 1e-9 * max(1.0, abs(x), abs(y)) for x, y in zip(na, nb))


def _compare(a: ET.Element, b: ET.Element, where: str):
    assert a.tag == b.tag, f"{where}: tag {a.tag!r} != {b.tag!r}"
    here = f"{where}/{a.tag}" + (f"[{a.get('name')}]" if a.get("name") else "")
    assert set(a.attrib) == set(b.attrib), f"{here}: attributes {sorted(a.attrib)} != {sorted(b.attrib)}"
    for key in a.attrib:
        assert _same_value(a.attrib[key], b.attrib[key]), f"{here}@{key}: {a.attrib[key]!r} != {b.attrib[key]!r}"
    ta, tb = (a.text or "").strip(), (b.text or "").strip()
    assert _same_value(ta, tb), f"{here}: text {ta!r} != {tb!r}"
    ka, kb = list(a), list(b)
    assert [k.tag for k in ka] == [k.tag for k in kb], f"{here}: children {[k.tag for k in ka]} != {[k.tag for k in kb]}"
    for x, y in zip(ka, kb):
        _compare(x, y, here)


def check_agreement(reference, path: pathlib.Path, args=None, packages=None, expect_links=True):
    args = dict(args or {})
    packages = dict(packages or {})
    ref = reference(path, args, packages)
    mine = ours(path, args, packages)
    if ref.returncode != 0:
        assert mine.returncode != 0, f"the reference refuses {path.name} ({ref.stderr.strip()}) but ours expanded it"
        return None
    assert mine.returncode == 0, f"ours failed on {path.name}: {mine.stderr}"
    ra = ET.fromstring(ref.stdout)
    ma = ET.fromstring(mine.stdout)
    _compare(ma, ra, "")
    if expect_links:
        assert ma.findall("link"), f"{path.name} expanded to a robot without links"
    return ma


# ---------------------------------------------------------------- rtb-data

def _rtb_packages() -> dict[str, str]:
    """The package names rtb-data's files use for its folders."""
    x = RTB_DATA / "xacro"
    packages = {
        "qut_frankie_description": x / "qut_frankie_description",
        "abb_irb140": x / "abb_irb140_description",
        "ridgeback_description": x / "clearpath_ridgeback_description",
        "trossen_descriptions": x / "trossen_descriptions",
        "xarm_description": RTB_DATA / "armer_xarm" / "data" / "xacro",
    }
    for d in sorted((x / "kuka_description").iterdir()):
        if d.is_dir():
            packages[d.name] = d
            packages[d.name + "_support"] = d
    return {k: str(v) for k, v in packages.items()}


def _rtb_cases():
    if RTB_DATA is None:
        # The test itself fails (under scripts/test) or skips on this case.
        return [pytest.param(None, None, id="rtb-data")]
    cases = []
    for f in sorted(RTB_DATA.rglob("*.xacro")):
        rel = f.relative_to(RTB_DATA)
        if "meshes" in rel.parts:
            continue
        cases.append(pytest.param(rel, {}, id=str(rel)))
    # A few argument overrides of the files that declare arguments.
    trossen = pathlib.Path("xacro/trossen_descriptions/urdf")
    for name, args in [
        ("wx250s", {"robot_name": "wx250s", "use_world_frame": "true"}),
        ("px100", {"robot_name": "arm", "use_default_gripper_fingers": "false"}),
        ("vx300s", {"use_default_gripper_bar": "false", "use_default_gripper_fingers": "false"}),
    ]:
        rel = trossen / f"{name}.urdf.xacro"
        cases.append(pytest.param(rel, args, id=f"{rel}[{','.join(f'{k}={v}' for k, v in args.items())}]"))
    return cases


# Whole robots among them: these must expand (with both expanders) to a robot
# with links, so that the comparison above is not satisfied by two refusals.
RTB_ROBOTS = {
    "xacro/qut_frankie_description/robots/panda_arm_hand.urdf.xacro",
    "xacro/qut_frankie_description/robots/frankieOmni_arm_hand.urdf.xacro",
    "xacro/kuka_description/kuka_kr6/urdf/kr6r700sixx.xacro",
    "xacro/kuka_description/kuka_lbr_iiwa/urdf/lbr_iiwa_14_r820.xacro",
    "xacro/abb_irb140_description/urdf/irb140.xacro",
    "xacro/trossen_descriptions/urdf/wx250s.urdf.xacro",
    "xacro/unimation_puma560_description/urdf/puma560_robot.urdf.xacro",
    "xacro/clearpath_ridgeback_description/urdf/ridgeback.urdf.xacro",
    "armer_xarm/data/xacro/robots/xarm6/xarm6.xacro",
}


@pytest.mark.parametrize(("rel", "args"), _rtb_cases())
def test_rtb_data_descriptions_agree_with_reference(reference, rel, args):
    if rel is None:
        missing_data("rtb-data")
    expanded = check_agreement(reference, RTB_DATA / rel, args, _rtb_packages(), expect_links=False)
    if str(rel) in RTB_ROBOTS:
        assert expanded is not None, f"the reference refused {rel}"
        assert expanded.findall("link") and expanded.findall("joint")


# ----------------------------------------------------- example-robot-data

def _example_robot_data_xacros():
    robots = EXAMPLE_ROBOTS
    files = sorted(robots.rglob("*.xacro")) if robots.is_dir() else []
    if not files:
        return [pytest.param(None, marks=pytest.mark.skip(reason="example-robot-data ships no xacro file here"),
                             id="example-robot-data")]
    return [pytest.param(f, id=str(f.relative_to(robots))) for f in files]


@pytest.mark.parametrize("path", _example_robot_data_xacros())
def test_example_robot_data_xacros_agree_with_reference(reference, path):
    # These files are macro libraries: the expansion is the robot element
    # alone, or a refusal of an include the reference cannot follow either.
    check_agreement(reference, path, expect_links=False)


# -------------------------------------------------------- our own fixtures

FIXTURE_PACKAGES = {
    "arm_description": str(FIXTURES / "arm_description"),
    "gripper_description": str(FIXTURES / "gripper_description"),
}
ARM = FIXTURES / "arm_description" / "urdf" / "arm.urdf.xacro"


@pytest.mark.parametrize("args", [
    {"robot_name": "arm"},
    {"robot_name": "left_arm", "prefix": "left_", "with_pedestal": "true", "wrist": "continuous"},
    {"robot_name": "short", "reach_scale": "0.5", "with_gripper": "1"},
    {"robot_name": "bare", "with_gripper": "false", "reach_scale": "2"},
    {"robot_name": "odd", "with_gripper": "maybe"},
    {},
], ids=["defaults", "prefixed", "short", "bare", "bad-condition", "missing-arg"])
def test_fixture_arm_agrees_with_reference(reference, args):
    expanded = check_agreement(reference, ARM, args, FIXTURE_PACKAGES)
    if args.get("robot_name") in ("arm", "left_arm", "bare"):
        assert expanded is not None
        names = [j.get("name") for j in expanded.findall("joint")]
        assert any(n.endswith("forearm_joint") for n in names)
        if args["robot_name"] != "bare":
            assert any(n.endswith("right_finger_joint") for n in names)
