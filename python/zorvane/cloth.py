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
default (`add` gives each with its default and unit). The cloth rests on a
fixed floor at the height of its frame or position. Refusals raise
ValueError.

The cloth meets only its floor and the grippers' pads: it passes through
the scene's obstacles and the robots' links as if they were not there (a
sheet carried over a box and let go falls through it onto the floor), and
its track's `warnings` name each obstacle it passed through and when.
"""

import json as _json

from ._finite import refuse_non_finite as _refuse_non_finite

__all__ = ["add", "remove", "names", "landmarks", "animate", "gripper", "pad"]


def _present(**kw):
    return {k: v for k, v in kw.items() if v is not None}


def pad(size, offset=None):
    """A box of full extents `size` (m) on a gripper, centred at `offset` (m) in its link's frame."""
    return _present(size=list(size), offset=None if offset is None else list(offset))


def gripper(signal, *, robot=None, group=None, link=None, radius=None, compliance=None, soften=None, pad=None):
    """A robot link (`link`, the tip of `group`, or the robot's default tool
    link) that grasps the cloth vertices within `radius` (0.04 m) of its
    origin while `signal` is high; `robot` may be left out in a one-robot
    scene. `compliance` (0.0) softens the hold, `soften` (0) makes it ten
    times softer at each of that many steps before an opening, `pad` is a
    box on the link the cloth collides with."""
    return _present(signal=signal, robot=robot, group=group, link=link, radius=radius, compliance=compliance,
                    soften=soften, pad=pad)


def _declaration(name, kind, grippers, step, cloth):
    _refuse_non_finite(f"cloth `{name}`", _present(**cloth, grippers=list(grippers) or None, step=step))
    decl = {"cloth": _present(name=name, kind=kind, **cloth)}
    if grippers:
        decl["grippers"] = list(grippers)
    if step is not None:
        decl["step"] = step
    return _json.dumps(decl, allow_nan=False, default=list)


def add(scene, name, kind="sheet", *, grippers=(), step=None, **cloth):
    """Declares the cloth `name` on the scene; every later bake simulates it
    and its timeline carries the cloth's track (a later `add` of the same
    name replaces it).

    `kind` is "sheet" or "tshirt". The cloth lies flat on a surface: give
    `position=(x, y, z)` (metres, world) or `on="frame"` (the scene frame's
    origin, its yaw added to `yaw`). Either way a fixed floor is put at that
    height under the cloth, which is laid on it: a cloth given a `position`
    rests there and does not fall, and nothing carries it below the floor.
    The floor and the grippers' pads are all the cloth meets: it passes
    through obstacles and robot links, and the track warns of each
    obstacle it passed through.

    Keywords, in metres, seconds, kilograms and radians; None or left out
    takes the default:
      size=(width, length)   a sheet's size, along x and y before the yaw;
                             required for a sheet, refused for a T-shirt
      spacing=0.02           the cloth's cell size
      on, position           where it lies (one of them, see above)
      yaw=0.0                turn about the world z axis
      thickness=0.000318     contact thickness (the contact radius is half)
      band=0.001             contact band: the margin at which contacts act;
                             the cloth is laid half its thickness plus the
                             band above its floor. thickness + band must
                             stay within a cell's height over its diagonal
                             (spacing / sqrt(2) for square cells), or the
                             flat cloth would press on itself: such a cloth
                             is refused here, as is one whose thickness or
                             band is not positive
      friction=0.5           of the cloth, its floor and the pads
      density=0.1503         kg/m^2
      workers=4              above 3 the solver runs on 4 lanes
      max_iterations=128     Newton iterations a step, 3 to 1024
      layers="sewn" or "single", neck="notch" or "round", seams="shared" or
      "stitched", body=(0.5, 0.7) (width, length), sleeve=(0.22, 0.2)
      (length, width)        a T-shirt's; a sheet ignores them
    `grippers` lists `gripper(...)`s; `step` (0.1 s) is the pass's time
    step, adjusted so that a whole number of steps fills the cycle. Grips
    close and open at step ends: a signal change between two of them takes
    effect at the later (a pulse over before it, never), and the track
    warns of it. Refusals raise ValueError."""
    scene._cloth_add_json(_declaration(name, kind, grippers, step, cloth))


def remove(scene, name):
    """Removes the declared cloth `name`; whether there was one."""
    return scene._cloth_remove(name)


def names(scene):
    """The declared cloths' names, oldest first."""
    return scene._cloth_names()


def landmarks(scene, name, kind="sheet", **cloth):
    """Where the cloth's named landmarks lie before anything moves it, as
    (name, [x, y, z]) pairs sorted by name; the keywords are `add`'s."""
    return scene._cloth_landmarks_json(_declaration(name, kind, (), None, cloth))


def animate(scene, timeline, name, kind="sheet", *, grippers=(), step=None, **cloth):
    """Runs the cloth `name` over the baked `timeline` and returns a new
    timeline carrying its track (the argument is left as it was); the
    keywords are `add`'s, and as there the cloth meets only its floor and
    the grippers' pads. Ctrl-C stops it within a fraction of a second."""
    return scene._animate_cloth_json(timeline, _declaration(name, kind, grippers, step, cloth))
