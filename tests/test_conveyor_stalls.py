"""Conveyor stalls read off real physics bakes, as a user would ask for them.

A box rides a running belt toward a pin. In the scenario "stopped" the pin
stands raised in the belt's path: the belt keeps driving the box through the
engine's surface velocity while the pin holds it, until the program lowers
the pin on its linear axis and the box rides on. The bake reports exactly one
stall of the box on the belt, from the windows the seat and release times
give, or to the bake's end when nothing lowers the pin; baked as authored
(the pin down, out of the path) it reports none.

Only a physics bake can show this: a kinematic bake carries every loose
object in a running belt's zone whatever stands in its way.
"""

from __future__ import annotations

import math

import pytest

import zorvane as zv
from zorvane import seq

V = 0.25             # belt speed along +x, m/s
HALF = 0.05          # the box's half size, m
BED_TOP = 0.5        # the belt's surface, m
BOX_X = 0.2          # where the box starts
PIN_FACE = 0.9225    # the pin's face toward the box
PIN_HALF = 0.02      # the pin's half thickness along the belt
PROUD = 0.08         # how far the raised pin stands above the belt
PIN_HEIGHT = 0.3
PIN_DROP = 0.2       # the axis travel that lowers the pin
PIN_SPEED = 0.5
RELEASE = 7.0        # when the program lowers the pin, s
AFTER = 1.5          # how long the program runs on once the pin is down, s
FRICTION = 0.5       # box and bed, as declared
G = 9.81
WINDOW, STEP = 1.0, 0.05

PIN_UP_Z = BED_TOP + PROUD - PIN_HEIGHT / 2
PIN_X = PIN_FACE + PIN_HALF
# Friction brings the box to belt speed within a few ticks; that start costs
# it v / 2a of travel time. It seats when its face reaches the pin's.
LAG = V / (2 * FRICTION * G)
SEATED = (PIN_FACE - (BOX_X + HALF)) / V + LAG


def cell(speed: float = V) -> zv.Scene:
    """The pin cell, its program running the belt at `speed` from the start."""
    scene = zv.Scene()
    # The bed's origin lies below the belt zone and the pin's stays below it
    # too, so the belt never carries either of them.
    scene.add_box("bed", [3.0, 0.4, 0.2], [1.5, 0.0, BED_TOP - 0.1])
    scene.add_box("box", [2 * HALF] * 3, [BOX_X, 0.0, BED_TOP + HALF - 0.001])
    scene.set_physics("box", dynamic=True, mass=1.0, friction=FRICTION)
    scene.set_physics("bed", friction=FRICTION)
    # Authored lowered: the pin's top stands below the belt's surface.
    scene.add_box("pin", [2 * PIN_HALF, 0.4, PIN_HEIGHT], [PIN_X, 0.0, PIN_UP_Z - PIN_DROP])
    scene.add_conveyor("belt", [1.5, 0.0, BED_TOP + 0.1], [3.1, 0.4, 0.3], [V, 0.0, 0.0])
    scene.add_linear_axis("gate", ["pin"], [0.0, 0.0, 1.0], PIN_SPEED, (-1.0, 0.0), stops={"down": -PIN_DROP})
    scene.add_scenario("stopped", obstacles={"pin": [PIN_X, 0.0, PIN_UP_Z]})

    line = scene.sequence("line")
    line.step("run", actions=[seq.set_speed("belt", speed)], transition=seq.elapsed(RELEASE))
    line.step("release", actions=[seq.move_to("gate", "down")], transition=seq.device_done("gate"))
    line.step("clear", transition=seq.elapsed(AFTER))
    return scene


def first_window_after(t: float) -> float:
    """The first window start on the 0.05 s grid later than t."""
    return STEP * (math.floor(t / STEP + 1e-9) + 1)


def last_window_before(t: float) -> float:
    """The last window start on the 0.05 s grid earlier than t."""
    return STEP * (math.ceil(t / STEP - 1e-9) - 1)


@pytest.fixture(scope="module")
def scene():
    return cell()


@pytest.mark.parametrize("speed", [V, V / 2], ids=["declared speed", "commanded half speed"])
def test_a_box_held_by_the_pin_stalls_once_for_as_long_as_it_stands(speed):
    baked = cell(speed).simulate_sequence("line", scenario="stopped", physics=True)
    assert baked.physics == "tarvex" and baked.scenario == "stopped"

    # The pin starts down in the tick after the release step and frees the
    # box once its top passes the belt's surface.
    release = baked.step_span("release").start
    assert release == pytest.approx(RELEASE, abs=1e-9)
    freed = release + PROUD / PIN_SPEED

    # A window [a, a + 1] stalls while the box covers less than a quarter of
    # the belt's travel in it, at the speed the program runs the belt: from
    # the first window that starts less than 0.25 s before the seat to the
    # last that ends less than 0.25 s after the box, freed, is back at belt
    # speed.
    lag = speed / (2 * FRICTION * G)
    seated = (PIN_FACE - (BOX_X + HALF)) / speed + lag
    start = first_window_after(seated - 0.25 * WINDOW)
    end = last_window_before(freed + lag - 0.75 * WINDOW) + WINDOW
    assert baked.conveyor_stalls() == [
        {"object": "box", "device": "belt", "start": pytest.approx(start, abs=1e-9),
         "end": pytest.approx(end, abs=1e-9)}]

    # The box did stand at the pin and did ride on past it.
    at_pin = baked.object_pose("box", (seated + freed) / 2)[0][0]
    assert at_pin == pytest.approx(PIN_FACE - HALF, abs=2e-3)
    assert baked.object_pose("box", baked.duration)[0][0] > PIN_X + speed


def test_a_stall_still_open_when_the_bake_ends_closes_with_the_last_window(scene):
    # No program lowers the pin: the box stands against it to the end.
    baked = scene.simulate_physics(5.0, scenario="stopped", physics=True)
    start = first_window_after(SEATED - 0.25 * WINDOW)
    assert baked.conveyor_stalls() == [
        {"object": "box", "device": "belt", "start": pytest.approx(start, abs=1e-9),
         "end": pytest.approx(5.0, abs=1e-9)}]


def test_without_the_pin_in_the_path_nothing_stalls(scene):
    baked = scene.simulate_sequence("line", physics=True)
    assert baked.conveyor_stalls() == []
    # The box rode the whole bake at belt speed.
    travelled = baked.object_pose("box", baked.duration)[0][0] - BOX_X
    assert travelled == pytest.approx(V * (baked.duration - LAG), abs=5e-3)


# ---- belts the program slows, stops or reverses ---------------------------------

def speed_cell(physics: bool, command) -> zv.Scene:
    """A part riding a belt that a program commands anew after 1.75 s."""
    scene = zv.Scene()
    scene.add_box("deck", [8.0, 1.0, 0.1], [0.0, 0.0, 0.05])
    scene.add_box("part", [0.1, 0.1, 0.1], [0.0, 0.0, 0.15])
    if physics:
        scene.set_physics("part", dynamic=True, mass=1.0)
    scene.add_conveyor("belt", [0.0, 0.0, 0.2], [8.0, 1.0, 0.2], [0.3, 0.0, 0.0])
    p = scene.sequence("p")
    p.step("run", transition=seq.elapsed(1.75))
    p.step("change", actions=[command], transition=seq.elapsed(3.5))
    return scene


@pytest.mark.parametrize("physics", [False, True], ids=["kinematic", "physics"])
@pytest.mark.parametrize("command", [seq.set_speed("belt", 0.0), seq.set_speed("belt", -0.3),
                                     seq.set_speed("belt", 0.05), seq.stop("belt"), seq.set_speed("belt", 0.6)],
                         ids=["speed 0", "reversed", "slowed", "stopped", "faster"])
def test_a_part_that_follows_its_commanded_belt_never_stalls(physics, command):
    """The running belt drove what its program commanded, and the part
    followed it: no stall, whatever the command."""
    baked = speed_cell(physics, command).simulate_sequence("p", physics=physics)
    assert baked.conveyor_stalls() == []
