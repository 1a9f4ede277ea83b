"""The cloth drape's peers as the drape tests and the cloth benches set
them up: MuJoCo's flexcomp of the tool's sheet over the tool's box, and the
cloth tool itself."""

from __future__ import annotations

import os

from _build_tools import find_tool


def flexcomp_xml(columns: int, size: float, dt: float, density: float) -> str:
    """A columns x columns sheet `size` across, 0.1 m above a 0.2 m box whose
    top is at z = 0, with the cloth cell's material."""
    spacing = size / (columns - 1)
    return f"""<mujoco><option timestep="{dt}" gravity="0 0 -9.81" integrator="discrete"/>
<worldbody>
  <geom type="box" size="0.1 0.1 0.1" pos="0 0 -0.1" friction="0.3"/>
  <flexcomp name="sheet" type="grid" count="{columns} {columns} 1" spacing="{spacing} {spacing} {spacing}"
            pos="0 0 0.1" radius="0.002" dim="2" mass="{density * size * size}">
    <elasticity young="8.21e5" poisson="0.243" thickness="0.000318" elastic2d="both"/>
    <contact condim="3" friction="0.3" selfcollide="none"/>
  </flexcomp>
</worldbody></mujoco>"""


def cloth_tool(build_dir: str | None = None) -> str:
    """The cloth tool of `build_dir`, else of the newest build folder."""
    if build_dir:
        os.environ["ZORVANE_BUILD_DIR"] = build_dir
    tool = find_tool("tarvex_cloth_core", "cloth_mesh_dump")
    if tool is None:
        raise SystemExit("cloth_mesh_dump not built: build the test tools first")
    return tool
