"""The implicit cloth step's drape beside MuJoCo's flexcomp.

The test-only tool `cloth_mesh_dump implicit-drape` drops a 0.4 m square
sheet of 21 × 21 vertices (0.2 kg/m², the cloth cell's membrane: Young's
modulus 8.21e5 Pa, Poisson ratio 0.243, 0.318 mm thick) flat from 0.1 m
above the top of a 0.2 m box onto it and steps it for 1 s with the implicit
step (1/60 s, self-collision and continuous collision on, 2 mm contact
thickness). MuJoCo's flexcomp grid of the same vertices, mass, membrane and
bending, with 2 mm vertex radius, falls from the same height onto the same
box (z up in MuJoCo, y up in ours). The sheet's overhang hangs down past
the box's edges in both; its lowest point must agree within a tenth of the
sheet's size.
"""

from __future__ import annotations

import json
import subprocess

import numpy as np
import pytest
from _build_tools import find_tool, skip_reason

mujoco = pytest.importorskip("mujoco")

TOOL = find_tool("tarvex_cloth_core", "cloth_mesh_dump")
pytestmark = pytest.mark.skipif(TOOL is None, reason=skip_reason("cloth_mesh_dump"))

COLUMNS = 21
SIZE = 0.4
SECONDS = 1.0
DENSITY = 0.2


def flexcomp_xml(dt: float) -> str:
    spacing = SIZE / (COLUMNS - 1)
    return f"""<mujoco><option timestep="{dt}" gravity="0 0 -9.81" integrator="discrete"/>
<worldbody>
  <geom type="box" size="0.1 0.1 0.1" pos="0 0 -0.1" friction="0.3"/>
  <flexcomp name="sheet" type="grid" count="{COLUMNS} {COLUMNS} 1" spacing="{spacing} {spacing} {spacing}"
            pos="0 0 0.1" radius="0.002" dim="2" mass="{DENSITY * SIZE * SIZE}">
    <elasticity young="8.21e5" poisson="0.243" thickness="0.000318" elastic2d="both"/>
    <contact condim="3" friction="0.3" selfcollide="none"/>
  </flexcomp>
</worldbody></mujoco>"""


def mujoco_lowest(dt: float) -> float:
    model = mujoco.MjModel.from_xml_string(flexcomp_xml(dt))
    data = mujoco.MjData(model)
    assert len(data.flexvert_xpos) == COLUMNS * COLUMNS
    for _ in range(round(SECONDS / dt)):
        mujoco.mj_step(model, data)
    assert np.isfinite(data.flexvert_xpos).all()
    return float(data.flexvert_xpos[:, 2].min())


def test_drape_on_a_box_reaches_as_low_as_mujoco_flexcomp():
    out = subprocess.run([TOOL, "implicit-drape", str(COLUMNS), str(SIZE), repr(1.0 / 60.0), str(SECONDS), "1"],
                         check=True, capture_output=True, text=True)
    ours = json.loads(out.stdout)
    assert ours["vertices"] == COLUMNS * COLUMNS
    theirs = mujoco_lowest(0.005)
    # Both hang their rim well below the box's top (at 0), beyond what the
    # sheet's sag over the box alone would give.
    assert ours["lowest"] < -0.05 and theirs < -0.05
    assert abs(ours["lowest"] - theirs) <= 0.1 * SIZE, (ours["lowest"], theirs)
