"""Locates the test-only executables of the C++ build.

Some suites compare our output with a second reader through small command
line tools built with the GoogleTest suites. `scripts/test` names its build
folder in ZORVANE_BUILD_DIR; there a missing tool is an error, because a
suite that silently skips proves nothing. Run by hand without that variable,
the newest build folder under build/ is searched and a missing tool skips.

It also names where example-robot-data's and rtb-data's wheels install
their robot descriptions, which several suites read. The same rule holds
for that data: under `scripts/test` a missing robot package fails the
suite that reads it, naming the package; run by hand, the suite skips.
"""

from __future__ import annotations

import functools
import glob
import importlib.util
import os
import pathlib
import site
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def _example_robots_root() -> pathlib.Path:
    """example-robot-data's robots folder in the first site folder that has
    it: a virtual environment that sees the system's packages finds the
    system's copy too."""
    relative = pathlib.Path("cmeel.prefix") / "share" / "example-robot-data" / "robots"
    folders = [sysconfig.get_paths()["purelib"], *site.getsitepackages()]
    for folder in folders:
        if (pathlib.Path(folder) / relative).is_dir():
            return pathlib.Path(folder) / relative
    return pathlib.Path(folders[0]) / relative


# May be absent: callers check before reading.
EXAMPLE_ROBOTS = _example_robots_root()


def _rtb_data_root() -> pathlib.Path | None:
    try:
        import rtbdata  # noqa: PLC0415
    except ImportError:
        return None
    return pathlib.Path(rtbdata.__file__).resolve().parent


# rtb-data's package folder, or None when it is not installed.
RTB_DATA = _rtb_data_root()


def data_required() -> bool:
    """Whether real robot data must be installed: under `scripts/test`,
    which names its build folder in ZORVANE_BUILD_DIR."""
    return bool(os.environ.get("ZORVANE_BUILD_DIR"))


def missing_data(what: str) -> None:
    """In a test: fail under `scripts/test`, else skip, naming what is missing."""
    message = f"{what} is not installed"
    if data_required():
        pytest.fail(message, pytrace=False)
    pytest.skip(message)


def import_data(module: str):
    """A module that ships robot data (pybullet_data): imported, or the
    suite skips when run by hand; under `scripts/test` a missing module is a
    collection error naming it."""
    if data_required():
        return importlib.import_module(module)
    return pytest.importorskip(module)


def _build_roots() -> tuple[str | None, list[str]]:
    """The folder named by ZORVANE_BUILD_DIR (or None) and the build folders
    to search: that one alone, or every one under build/, newest first."""
    env = os.environ.get("ZORVANE_BUILD_DIR")
    if env:
        return env, [env]
    return None, sorted(glob.glob(str(ROOT / "build" / "*")), key=os.path.getmtime, reverse=True)


def find_tool(library: str, name: str) -> str | None:
    env, roots = _build_roots()
    for root in roots:
        path = pathlib.Path(root) / "native" / library / name
        if path.is_file() and os.access(path, os.X_OK):
            return str(path)
    if env:
        raise RuntimeError(f"test tool {name} is missing from the build folder {env}")
    return None


def skip_reason(name: str) -> str:
    return f"{name} not built (configure with ZORVANE_BUILD_TESTS=ON or set ZORVANE_BUILD_DIR)"


@functools.cache
def load_probe():
    """The test-only extension module `_boundary_probe` over the boundary
    machinery and the message text helpers, or None (see find_tool). Loaded
    once per process: its classes can be registered only once."""
    env, roots = _build_roots()
    for root in roots:
        found = sorted((pathlib.Path(root) / "native" / "_core").glob("_boundary_probe*.so"))
        if found:
            spec = importlib.util.spec_from_file_location("_boundary_probe", found[-1])
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module
    if env:
        raise RuntimeError(f"_boundary_probe is missing from the build folder {env}")
    return None
