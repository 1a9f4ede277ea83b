"""Cloth over a baked cycle: a sheet or a T-shirt lying on a frame or at a
position, grasped by robot links while a signal is high, carried, handed
over and released, simulated one way after the cycle is baked.

    zv.cloth.add(scene, "towel", "sheet", size=(0.6, 0.4), on="table_top",
                 grippers=[zv.cloth.gripper("grip", link="panda_grasptarget")])
    tl = scene.simulate_sequence("pick")       # every bake now runs the cloth
    track = tl.cloth("towel")                  # a ClothTrack
    track.position("corner_nw", 1.5)

`add` keeps the declaration on the scene (a later `add` of the same name
replaces it); `animate` runs one pass over an already baked timeline and
returns a new timeline with the cloth's track. The keywords are the
declaration's keys: `size`, `spacing`, `layers`, `neck`, `seams`, `body`,
`sleeve`, `on`, `position`, `yaw`, `thickness`, `band`, `friction`,
`density`, `workers`, `max_iterations`; a keyword left at None takes the
default. Refusals raise ValueError.
"""

import json as _json

__all__ = ["add", "remove", "names", "landmarks", "animate", "gripper", "pad"]


def _present(**kw):
    return {k: v for k, v in kw.items() if v is not None}


def pad(size, offset=None):
    """A box of full extents `size` on a gripper, centred at `offset` in its link's frame."""
    return _present(size=list(size), offset=None if offset is None else list(offset))


def gripper(signal, *, robot=None, group=None, link=None, radius=None, compliance=None, soften=None, pad=None):
    """A robot link (`link`, the tip of `group`, or the robot's default tool
    link) that grasps the cloth vertices within `radius` while `signal` is
    high; `robot` may be left out in a one-robot scene."""
    return _present(signal=signal, robot=robot, group=group, link=link, radius=radius, compliance=compliance,
                    soften=soften, pad=pad)


def _declaration(name, kind, grippers, step, cloth):
    decl = {"cloth": _present(name=name, kind=kind, **cloth)}
    if grippers:
        decl["grippers"] = list(grippers)
    if step is not None:
        decl["step"] = step
    return _json.dumps(decl, allow_nan=False, default=list)


def add(scene, name, kind="sheet", *, grippers=(), step=None, **cloth):
    """Declares the cloth `name` on the scene; every later bake simulates it
    and its timeline carries the cloth's track."""
    scene._cloth_add_json(_declaration(name, kind, grippers, step, cloth))


def remove(scene, name):
    """Removes the declared cloth `name`; whether there was one."""
    return scene._cloth_remove(name)


def names(scene):
    """The declared cloths' names, oldest first."""
    return scene._cloth_names()


def landmarks(scene, name, kind="sheet", **cloth):
    """Where the cloth's named landmarks lie before anything moves it, as
    (name, [x, y, z]) pairs sorted by name."""
    return scene._cloth_landmarks_json(_declaration(name, kind, (), None, cloth))


def animate(scene, timeline, name, kind="sheet", *, grippers=(), step=None, **cloth):
    """Runs the cloth `name` over the baked `timeline` and returns a new
    timeline carrying its track (the argument is left as it was)."""
    return scene._animate_cloth_json(timeline, _declaration(name, kind, grippers, step, cloth))
