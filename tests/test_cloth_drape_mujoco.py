"""The cloth steps' drape beside MuJoCo's flexcomp.

The test-only tool `cloth_mesh_dump` drops a 0.4 m square sheet of 21 × 21
vertices (0.2 kg/m², the cloth cell's membrane: Young's modulus 8.21e5 Pa,
Poisson ratio 0.243, 0.318 mm thick) flat from 0.1 m above the top of a
0.2 m box onto it and steps it for 1 s, with 2 mm contact thickness and
continuous collision on: `implicit-drape` with the implicit step (1/60 s,
self-collision on), `pbd-drape` with the position-based substep (the
membrane and bending as compliances, 20 iterations at 1/480 s,
self-collision off as in the flexcomp). MuJoCo's flexcomp grid of the same
vertices, mass, membrane and bending, with 2 mm vertex radius, falls from
the same height onto the same box (z up in MuJoCo, y up in ours). The
sheet's overhang hangs down past the box's edges in all three; its lowest
point must agree with MuJoCo's.

The position-based sheet must also stretch no more than the flexcomp's
does: too few iterations for its substep leave its edges up to 14 % long
at 1/240 s and 10 iterations, and an overstretched corner can reach as
low as the flexcomp's for the wrong reason.
"""

from __future__ import annotations

import functools
import json
import subprocess

import numpy as np
import pytest
from _build_tools import find_tool, skip_reason
from _cloth_peers import flexcomp_xml

mujoco = pytest.importorskip("mujoco")

TOOL = find_tool("tarvex_cloth_core", "cloth_mesh_dump")
pytestmark = pytest.mark.skipif(TOOL is None, reason=skip_reason("cloth_mesh_dump"))

COLUMNS = 21
SIZE = 0.4
SECONDS = 1.0
DENSITY = 0.2


@functools.cache
def mujoco_drape(dt: float) -> tuple[float, float]:
    """The flexcomp's lowest point and its longest edge over its rest length."""
    model = mujoco.MjModel.from_xml_string(flexcomp_xml(COLUMNS, SIZE, dt, DENSITY))
    data = mujoco.MjData(model)
    assert len(data.flexvert_xpos) == COLUMNS * COLUMNS
    mujoco.mj_forward(model, data)
    edges = np.asarray(model.flex_edge).reshape(-1, 2)

    def lengths() -> np.ndarray:
        x = data.flexvert_xpos
        return np.linalg.norm(x[edges[:, 0]] - x[edges[:, 1]], axis=1)

    rest = lengths()
    for _ in range(round(SECONDS / dt)):
        mujoco.mj_step(model, data)
    assert np.isfinite(data.flexvert_xpos).all()
    return float(data.flexvert_xpos[:, 2].min()), float((lengths() / rest).max())


# The implicit step keeps its first, looser agreement; the position-based
# substep is held to the 5 % of the sheet its pybullet peer was given, and
# reports its stretch.
DRAPES = [
    pytest.param(["implicit-drape", str(COLUMNS), str(SIZE), repr(1.0 / 60.0), str(SECONDS), "1"], 0.1, False,
                 id="implicit"),
    pytest.param(["pbd-drape", str(COLUMNS), str(SIZE), "20", repr(1.0 / 480.0), str(SECONDS), "0"], 0.05, True,
                 id="position-based"),
]


@pytest.mark.parametrize(("command", "tolerance", "stretch_reported"), DRAPES)
def test_drape_on_a_box_reaches_as_low_as_mujoco_flexcomp(command, tolerance, stretch_reported):
    out = subprocess.run([TOOL, *command], check=True, capture_output=True, text=True)
    ours = json.loads(out.stdout)
    assert ours["vertices"] == COLUMNS * COLUMNS
    theirs, their_stretch = mujoco_drape(0.005)
    # Both hang their rim well below the box's top (at 0), beyond what the
    # sheet's sag over the box alone would give.
    assert ours["lowest"] < -0.05 and theirs < -0.05
    assert abs(ours["lowest"] - theirs) <= tolerance * SIZE, (ours["lowest"], theirs)
    if stretch_reported:
        assert ours["stretch"] <= their_stretch + 0.01, (ours["stretch"], their_stretch)
