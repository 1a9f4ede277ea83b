"""The physics plan from Python: what a physics bake would hand the engine,
for the three kinds of settings, with its rows, counts, overlaps and
Markdown, and nothing run."""

from __future__ import annotations

import pytest

import zorvane as zv


@pytest.fixture(scope="module")
def scene():
    s = zv.Scene()
    s.add_box("a", [0.2, 0.2, 0.2], [0.0, 0.0, 0.1])
    s.set_physics("a", dynamic=True)
    s.add_box("b", [0.2, 0.2, 0.2], [0.1, 0.0, 0.1])  # into a
    s.set_physics("b", dynamic=True, mass=3.0)
    s.add_box("c", [0.2, 0.2, 0.2], [2.0, 0.0, 0.1])
    s.set_physics("c")
    for i in range(4):
        s.add_box(f"m{i}", [0.1, 0.1, 0.1], [0.0, 3.0 + i, 1.0])
    return s


def test_the_whole_cell_on_a_ground_by_default(scene):
    plan = scene.physics_plan()
    assert isinstance(plan, zv.PhysicsPlan) and len(plan) == 8
    assert plan.rows[0] == {"name": "ground", "kind": "ground", "members": [], "reason": "half-space at z = 0",
                            "mass_kg": None}
    assert plan.rows[2] == {"name": "b", "kind": "dynamic", "members": ["b"], "reason": "declared dynamic",
                            "mass_kg": 3.0}
    assert [r["kind"] for r in plan.rows].count("fixed") == 1
    assert plan.dynamic() == ["a", "b", "m0", "m1", "m2", "m3"]
    assert ("a", "b") in plan.overlaps or ("b", "a") in plan.overlaps
    assert repr(plan) == f"PhysicsPlan(8 bodies, 6 dynamic, 0 mirrored, {len(plan.overlaps)} overlapping)"
    assert plan.to_markdown().startswith("| body | kind | members | mass kg | reason |\n")
    assert repr(scene.physics_plan(zv.Physics(world=True, ground=0.0))) == repr(plan)


@pytest.mark.parametrize("physics", [False, True, "tarvex", zv.Physics()])
def test_the_declared_scope(scene, physics):
    plan = scene.physics_plan(physics)
    assert [r["name"] for r in plan.rows] == ["a", "b"] and plan.mirrors == 5
    assert repr(plan).startswith("PhysicsPlan(2 bodies, 2 dynamic, 5 mirrored, ")


def test_a_physics_value_is_read_as_the_bakes_read_it(scene):
    with pytest.raises(ValueError, match="^physics must be a bool or an engine name string$"):
        scene.physics_plan(3)
    with pytest.raises(ValueError, match="^unknown physics engine `bullet`"):
        scene.physics_plan("bullet")
