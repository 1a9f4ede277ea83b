"""A pick-and-place bake on pybullet's Franka Panda against outside readings.

The test-only tool `robot_track_dump` bakes the pick-and-place cell (arm
motions planned when their steps start, finger ramps between them) tick by
tick and prints every tick's joints and TCP pose, every planned trajectory
and the baked robot track. Here:

- each motion's trajectory, sampled independently (cubic Hermite over its
  knots, written out below), gives the joints the bake held at every tick;
- the baked track, sampled the same way, gives the same joints at every
  tick (finger ramps included: a Hermite segment between two waypoints at
  rest is the ramp's smoothstep);
- pinocchio, loading the same URDF, places the TCP where the bake has it at
  every tick.
"""

from __future__ import annotations

import json
import os
import pathlib
import subprocess

import numpy as np
import pytest
from _build_tools import data_required, find_tool, skip_reason

pin = pytest.importorskip("pinocchio")

TOOL = find_tool("zorvane_scene/rollout", "robot_track_dump")


def _panda() -> pathlib.Path | None:
    try:
        import pybullet_data
    except ImportError:
        if data_required():
            raise
        return None
    return pathlib.Path(pybullet_data.getDataPath()) / "franka_panda" / "panda.urdf"


PANDA = _panda()


def hermite(times, positions, velocities, t: float) -> np.ndarray:
    """Cubic Hermite through knots (time, position, velocity), held at the
    end knots outside their range."""
    times = np.asarray(times)
    if t <= times[0]:
        return np.asarray(positions[0], dtype=float)
    if t >= times[-1]:
        return np.asarray(positions[-1], dtype=float)
    k = int(np.searchsorted(times, t, side="right")) - 1
    h = times[k + 1] - times[k]
    s = (t - times[k]) / h
    p0, p1 = np.asarray(positions[k]), np.asarray(positions[k + 1])
    v0, v1 = np.asarray(velocities[k]), np.asarray(velocities[k + 1])
    h00 = 2 * s**3 - 3 * s**2 + 1
    h10 = s**3 - 2 * s**2 + s
    h01 = -2 * s**3 + 3 * s**2
    h11 = s**3 - s**2
    return h00 * p0 + h10 * h * v0 + h01 * p1 + h11 * h * v1


def _dump(cache: pathlib.Path) -> str:
    if TOOL is None:
        pytest.skip(skip_reason("robot_track_dump"))
    if PANDA is None:
        pytest.skip("pybullet_data is not installed")
    # The Panda's convex decompositions are cached in the test's own folder.
    env = {**os.environ, "ZORVANE_CACHE_DIR": str(cache)}
    return subprocess.run([str(TOOL), str(PANDA)], capture_output=True, text=True, check=True, env=env).stdout


@pytest.fixture(scope="module")
def cache(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    return tmp_path_factory.mktemp("cache")


@pytest.fixture(scope="module")
def dump(cache: pathlib.Path) -> str:
    return _dump(cache)


@pytest.fixture(scope="module")
def bake(dump: str) -> dict:
    return json.loads(dump)


def test_two_bakes_write_the_same_bytes(dump: str, cache: pathlib.Path) -> None:
    assert _dump(cache) == dump


def test_each_tick_stands_on_its_motion_sampled_independently(bake: dict) -> None:
    motions = bake["motions"]
    assert len(motions) == 3  # reach, carry (two segments), back
    checked = 0
    for m in motions:
        end = m["t0"] + m["times"][-1]
        for tick in bake["ticks"]:
            if not m["t0"] <= tick["t"] <= end + 1e-9:
                continue
            want = hermite(m["times"], m["positions"], m["velocities"], tick["t"] - m["t0"])
            got = np.asarray(tick["q"])
            assert np.abs(got[m["dofs"]] - want[m["dofs"]]).max() < 1e-9, tick["t"]
            checked += 1
    assert checked > 100


def test_the_baked_track_replays_every_tick(bake: dict) -> None:
    track = bake["track"]
    assert np.all(np.diff(track["times"]) > 0)
    for tick in bake["ticks"]:
        want = hermite(track["times"], track["positions"], track["velocities"], tick["t"])
        assert np.abs(np.asarray(tick["q"]) - want).max() < 1e-9, tick["t"]
    # The fingers closed and opened again; the arm came home.
    assert min(t["q"][7] for t in bake["ticks"]) == pytest.approx(0.02)
    assert bake["ticks"][-1]["q"] == pytest.approx(bake["ticks"][0]["q"], abs=1e-12)


def test_the_tcp_stands_where_pinocchio_places_it(bake: dict) -> None:
    model = pin.buildModelFromUrdf(str(PANDA))
    data = model.createData()
    frame = model.getFrameId(bake["tcp"], pin.FrameType.BODY)
    assert frame < model.nframes
    for tick in bake["ticks"]:
        q = pin.neutral(model)
        for name, value in zip(bake["dof"], tick["q"]):
            q[model.joints[model.getJointId(name)].idx_q] = value
        pin.framesForwardKinematics(model, data, q)
        want = data.oMf[frame]
        x, y, z, w = tick["quat"]
        got = pin.Quaternion(w, x, y, z).toRotationMatrix()
        assert np.abs(np.asarray(tick["xyz"]) - want.translation).max() < 1e-9, tick["t"]
        assert np.abs(got - want.rotation).max() < 1e-9, tick["t"]
