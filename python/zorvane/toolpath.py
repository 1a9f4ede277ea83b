"""Toolpaths written by hand: rapid and feed moves through targets in a
part frame, built into the dict `Scene.add_toolpath` takes.

    tp = zv.toolpath.builder(frame="fixture")
    tp.rapid_to((0.0, 0.0, 0.05))
    tp.feed(0.02)                          # m/s; the moves after it cut
    tp.line_to((0.0, 0.0, 0.0))
    tp.line_to((0.3, 0.0, 0.0), axis=(0.0, 0.0, 1.0), spin=0.5)
    scene.add_toolpath("face", tp.build())

Machining programs are read with `from_gcode` (a three-axis G-code subset,
arcs cut into chords within `chord_tol` m) and `from_apt` (APT/CL
statements, five-axis points kept); what the readers skip comes back as
`UserWarning`s, and codes they cannot follow raise `ValueError` naming the
line.

Positions are metres in the part frame; `axis` is the tool axis (the TCP's
+z, pointing from the part back to the tool), (0, 0, 1) unless given;
`spin` (radians about the axis) is free unless given.
"""

import math
import warnings

__all__ = ["builder", "Builder", "from_gcode", "from_apt"]


def _point(value, what):
    try:
        x, y, z = (float(v) for v in value)
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be three numbers, got {value!r}") from None
    if not all(math.isfinite(v) for v in (x, y, z)):
        raise ValueError(f"{what} must hold finite numbers, got {value!r}")
    return [x, y, z]


class Builder:
    """Collects moves in travel order. A rapid target joins the rapid move
    in progress or opens one; `feed` opens a feed move that the following
    `line_to` targets belong to."""

    def __init__(self, frame=None):
        if frame is not None and not isinstance(frame, str):
            raise TypeError(f"frame must be a str or None, got {type(frame).__name__}")
        self._frame = frame
        self._moves = []

    def _target(self, position, axis, spin):
        target = {"position": _point(position, "position"), "tool_axis": [0.0, 0.0, 1.0], "spin": None}
        if axis is not None:
            target["tool_axis"] = _point(axis, "axis")
        if spin is not None:
            spin = float(spin)
            if not math.isfinite(spin):
                raise ValueError(f"spin must be a finite number, got {spin!r}")
            target["spin"] = spin
        return target

    def rapid_to(self, position, axis=None, spin=None):
        """Positions the tool at `position` (no cutting)."""
        if not self._moves or self._moves[-1]["type"] != "rapid":
            self._moves.append({"type": "rapid", "targets": []})
        self._moves[-1]["targets"].append(self._target(position, axis, spin))
        return self

    def feed(self, speed, brush=None):
        """Opens a feed move at `speed` m/s (and `brush`, a declared brush's
        name, for spraying); the `line_to` targets after it belong to it."""
        speed = float(speed)
        if not (speed > 0 and math.isfinite(speed)):
            raise ValueError(f"feed must be a positive number, got {speed!r}")
        move = {"type": "feed", "feed": speed, "targets": []}
        if brush is not None:
            if not isinstance(brush, str):
                raise TypeError(f"brush must be a str or None, got {type(brush).__name__}")
            move["brush"] = brush
        self._moves.append(move)
        return self

    def line_to(self, position, axis=None, spin=None):
        """Cuts in a straight line to `position` at the open feed move's feed."""
        if not self._moves or self._moves[-1]["type"] != "feed":
            last_feed = next((m for m in reversed(self._moves) if m["type"] == "feed"), None)
            if last_feed is None:
                raise ValueError("line_to needs a feed: call feed(speed) first")
            self.feed(last_feed["feed"], last_feed.get("brush"))
        self._moves[-1]["targets"].append(self._target(position, axis, spin))
        return self

    def build(self):
        """The toolpath as the dict `Scene.add_toolpath` takes (a copy)."""
        moves = [dict(m, targets=[dict(t) for t in m["targets"]]) for m in self._moves]
        return {"name": "", "frame": self._frame, "moves": moves}


def builder(frame=None):
    """A new toolpath builder; `frame` names the scene frame its targets are
    given in (None: the world)."""
    return Builder(frame=frame)


def _check_frame(frame):
    if frame is not None and not isinstance(frame, str):
        raise TypeError(f"frame must be a str or None, got {type(frame).__name__}")


def _program(answer, frame):
    moves, found = answer
    for message in found:
        warnings.warn(message, UserWarning, stacklevel=3)
    return {"name": "", "frame": frame, "moves": moves}


def from_gcode(text, chord_tol=1e-4, frame=None):
    """The toolpath of a G-code program (millimetres unless G20; arcs cut
    into chords no farther than `chord_tol` m from the arc), in `frame`.
    An arc whose end misses the circle through its start by more than
    0.05 mm and 0.1 % of its radius, one of no radius, and a cut at a zero
    or negative feed raise `ValueError` naming the line."""
    from zorvane._core import _parse_gcode_moves

    _check_frame(frame)
    return _program(_parse_gcode_moves(text, chord_tol=chord_tol), frame)


def from_apt(text, frame=None):
    """The toolpath of an APT/CL program (GOTO, FROM, RAPID, FEDRAT, UNITS,
    LOADTL, FINI), in `frame`; five-axis points keep their tool axis.
    PARTNO, PPRINT, MACHIN, MULTAX, INTOL, OUTTOL, CLPRNT and END are
    skipped, SPINDL and COOLNT with a warning; any other record (TLAXIS,
    CIRCLE, CUTCOM, CUTTER, ...) and a FEDRAT of zero or less raise
    `ValueError` naming the line."""
    from zorvane._core import _parse_apt_moves

    _check_frame(frame)
    return _program(_parse_apt_moves(text), frame)
