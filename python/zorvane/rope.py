"""Ropes over a baked cycle: a cable that hangs from pins, is gripped by
robot links while a signal is high, carries connectors and drags over links
and obstacles, simulated one way after the cycle is baked.

    tl = scene.simulate_sequence("pick")
    roped = zv.rope.animate(scene, tl, "cable", [[0, 0, 1], [0.6, 0, 1]],
                            grippers=[zv.rope.grip("arm", "hand", "closed", "Start")],
                            obstacles=["table"], pins=[zv.rope.pin("End", [0.6, 0, 1])])
    track = zv.rope.track(roped, "cable")   # times, points, held, events, ...

A place on the rope is "Start", "End", `named(name)` or `arc_length(m, tol)`.
The declaration sets the rope's step, particle spacing, radius and linear
density; its material is fixed. Its axial stiffness EA is 1974 N per kg/m
of density (a 20 mm segment rings at 500 Hz and a shorter one stiffer), so
how far it stretches does not depend on the spacing: hung from one end, a
1 m rope stretches 0.25 % and a 3 m one 0.75 %. A finer spacing costs
time, since the engine's substeps shorten with the segments. Its bending
springs ring at 20 Hz.

A grip holds its particle where it finds it, in the gripping link's frame,
at every time of the track. Near the grip (as far along the rope as the
link's shapes reach from it) the rope passes through the gripping link and
through every link it collides with that holds the particle inside it (a
wrist around its flange): a cable held inside a hand hangs from it instead
of being pushed out against its own springs. Once the grip opens, those
links let the rope fall out of them before they meet it again. A pass in
which a segment of the rope stretches past 50 % fails, naming the rope and
the time: no load the rope is meant for stretches it so, and the rope was
torn by its holds or thrown by a contact.
"""

import json as _json

from ._finite import refuse_non_finite as _refuse_non_finite

__all__ = ["animate", "track", "grip", "link", "pin", "connector", "named", "arc_length", "ball", "cuboid"]


def named(name):
    """The named location `name` of the rope."""
    return {"Named": name}


def arc_length(arc_length_m, tolerance_m):
    """The particle nearest to `arc_length_m` along the rope, within `tolerance_m`."""
    return {"ArcLength": {"arc_length_m": arc_length_m, "tolerance_m": tolerance_m}}


def grip(robot, link, signal, location):
    """The robot's `link` grips the rope at `location` while `signal` is high."""
    return {"robot": robot, "link": link, "signal": signal, "location": location}


def link(robot, link):
    """A robot link whose collision shapes the rope collides with."""
    return {"robot": robot, "link": link}


def pin(location, position):
    """The rope's `location` held at a fixed world `position`."""
    return [location, list(position)]


def ball(radius):
    return {"Ball": radius}


def cuboid(half_extents):
    return {"Cuboid": list(half_extents)}


def connector(name, location, shape, position, quaternion=(0.0, 0.0, 0.0, 1.0), mass_kg=0.01):
    """A rigid piece (a `ball` or `cuboid`) fixed to the rope at `location`."""
    return {"name": name, "location": location, "shape": shape,
            "pose": {"position": list(position), "quaternion": list(quaternion)}, "mass_kg": mass_kg}


def animate(scene, timeline, name, points, *, step_s=None, spacing_m=None, radius_m=None, density_kg_m=None,
            grippers=(), collision_links=(), obstacles=(), pins=(), connectors=()):
    """Runs the rope `name` with rest centreline `points` over the baked
    `timeline` and returns a new timeline carrying its track (the argument is
    left as it was). Refusals raise ValueError naming the rope, the argument
    and the bound: pins and connectors lie within the rope's length of their
    particles' places at rest, and a particle takes one pin, connector or
    grip at a time."""
    decl = {"name": name, "points": [list(p) for p in points]}
    for key, value in (("step_s", step_s), ("spacing_m", spacing_m), ("radius_m", radius_m),
                       ("density_kg_m", density_kg_m)):
        if value is not None:
            decl[key] = value
    for key, value in (("grippers", grippers), ("collision_links", collision_links), ("obstacles", obstacles),
                       ("pins", pins), ("connectors", connectors)):
        if value:
            decl[key] = list(value)
    _refuse_non_finite(f"rope `{name}`", {k: v for k, v in decl.items() if k != "name"})
    return scene._animate_rope_json(timeline, _json.dumps(decl, allow_nan=True))


def track(timeline, name):
    """The rope track `name` of `timeline` as a dict (keys `name`, `segments`,
    `radius_m`, `times`, `points`, `held`, `events`, `connectors`, `coupling`,
    `coordinate_system`, `solver`, `warnings`). A grip keeps its particle
    where it finds it, in the gripping link's frame; `warnings` names each
    grip that closed on a particle more than 5 cm from its link."""
    return _json.loads(timeline._rope_track_json(name))
