"""Machines of the machining tests and benches, as URDF text.

A three-slide gantry along the world axes: its tool point (the head's
origin) is its joint vector, so what it plans and bakes can be read against
a program directly. A spindle for an arm's flange: its tip frame lies 0.1 m
past the flange and looks back up at it, so the cutter runs from the tip
along its +z, into the tool."""

from __future__ import annotations


def gantry_urdf(x_velocity: float = 1.0, z_velocity: float = 1.0) -> str:
    """The gantry's URDF, its y slide at 1 m/s and the others as given."""
    return f"""<robot name="gantry">
  <link name="base"/>
  <link name="cx"/><link name="cy"/><link name="head"/>
  <joint name="x" type="prismatic"><parent link="base"/><child link="cx"/><axis xyz="1 0 0"/>
    <limit lower="-1" upper="1" effort="100" velocity="{x_velocity}"/></joint>
  <joint name="y" type="prismatic"><parent link="cx"/><child link="cy"/><axis xyz="0 1 0"/>
    <limit lower="-1" upper="1" effort="100" velocity="1"/></joint>
  <joint name="z" type="prismatic"><parent link="cy"/><child link="head"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" effort="100" velocity="{z_velocity}"/></joint>
</robot>"""


SPINDLE = """<robot name="spindle">
  <link name="spindle_body"/>
  <link name="tip"/>
  <joint name="to_tip" type="fixed">
    <parent link="spindle_body"/><child link="tip"/>
    <origin xyz="0 0 0.1" rpy="3.141592653589793 0 0"/>
  </joint>
</robot>"""
