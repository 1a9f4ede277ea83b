"""Comparing a baked cycle with a trace recorded on the real controller.

`SequenceTimeline.diff(trace, ...)` hands the timeline and the trace to
`diff` here. A trace is a dict of signal name to `(time, value)` pairs, a
`Trace`, or CSV (a path or the text itself) in long form (`time,name,value`
rows) or wide form (a `time` column, then one column per signal). Edges are
compared lane by lane: a recorded edge matches the baked edge of the same
direction nearest in time when they lie within `tolerance` seconds.
"""

from __future__ import annotations

import csv
import io as _io
import os
from dataclasses import dataclass, field

__all__ = ["Trace", "EdgeMatch", "SignalDiff", "TraceDiff", "diff", "read_trace"]


@dataclass(frozen=True)
class Trace:
    """Recorded lanes: name -> time-ordered `(time, level)` samples."""

    signals: dict[str, list[tuple[float, bool]]]


@dataclass(frozen=True)
class EdgeMatch:
    rising: bool
    baked: float
    recorded: float

    @property
    def offset(self) -> float:
        """Recorded minus baked time, s."""
        return self.recorded - self.baked


@dataclass(frozen=True)
class SignalDiff:
    name: str
    matched: list[EdgeMatch] = field(default_factory=list)
    missing: list[tuple[bool, float]] = field(default_factory=list)  # baked edges nothing recorded matched
    extra: list[tuple[bool, float]] = field(default_factory=list)  # recorded edges no baked edge matched

    @property
    def ok(self) -> bool:
        return not self.missing and not self.extra


@dataclass(frozen=True)
class TraceDiff:
    tolerance: float
    shift: float  # s added to the recorded times (alignment)
    signals: list[SignalDiff]
    unrecorded: list[str]  # compared lanes the trace does not have

    @property
    def ok(self) -> bool:
        return not self.unrecorded and all(s.ok for s in self.signals)

    def __bool__(self) -> bool:
        return self.ok


def _level(value) -> bool:
    if isinstance(value, str):
        text = value.strip().lower()
        if text in ("1", "true", "on", "high"):
            return True
        if text in ("0", "false", "off", "low", ""):
            return False
        return float(text) != 0.0
    return bool(value)


def read_trace(trace) -> Trace:
    """A `Trace` from any of the accepted forms."""
    if isinstance(trace, Trace):
        return trace
    if isinstance(trace, dict):
        return Trace({str(k): sorted((float(t), _level(v)) for t, v in samples) for k, samples in trace.items()})
    if isinstance(trace, os.PathLike) or (isinstance(trace, str) and "\n" not in trace and os.path.isfile(trace)):
        with open(trace, newline="", encoding="utf-8") as f:
            return _read_csv(f.read())
    if isinstance(trace, str):
        return _read_csv(trace)
    raise TypeError(f"a trace is a dict, a zorvane.trace.Trace, or CSV text or a path, not {type(trace).__name__}")


def _read_csv(text: str) -> Trace:
    rows = [r for r in csv.reader(_io.StringIO(text)) if r and any(c.strip() for c in r)]
    if not rows:
        return Trace({})
    header = [c.strip() for c in rows[0]]
    lanes: dict[str, list[tuple[float, bool]]] = {}
    if [h.lower() for h in header] == ["time", "name", "value"]:
        for t, name, value in rows[1:]:
            lanes.setdefault(name.strip(), []).append((float(t), _level(value)))
    elif header and header[0].lower() == "time":
        for row in rows[1:]:
            for name, value in zip(header[1:], row[1:]):
                lanes.setdefault(name, []).append((float(row[0]), _level(value)))
    else:
        raise ValueError("trace CSV needs a header `time,name,value` or `time,<signal>,...`")
    return Trace({k: sorted(v) for k, v in lanes.items()})


def _edges(samples) -> list[tuple[bool, float]]:
    out = []
    for (_, a), (t, b) in zip(samples, samples[1:]):
        if a != b:
            out.append((b, t))
    return out


def _renames(io) -> dict[str, str]:
    """Recorded name -> lane name: a dict as given, or an IO map's bindings
    (the recorded `node:channel` and `channel` both name the bound label)."""
    if io is None:
        return {}
    if isinstance(io, dict):
        return {str(k): str(v) for k, v in io.items()}
    out = {}
    for label, _direction, node, channel in io.bindings:
        out[f"{node}:{channel}"] = label
        out.setdefault(str(channel), label)
    return out


def _first_rise(samples) -> float | None:
    for rising, t in _edges(samples):
        if rising:
            return t
    return None


def diff(timeline, trace, *, tolerance=0.05, signals=None, align_on=None, io=None) -> TraceDiff:
    recorded = read_trace(trace)
    renames = _renames(io)
    lanes: dict[str, list[tuple[float, bool]]] = {}
    for name, samples in recorded.signals.items():
        lanes[renames.get(name, name)] = samples
    baked = {name: list(changes) for name, changes in timeline.signals}
    shift = 0.0
    if align_on is not None:
        b, r = _first_rise(baked.get(align_on, [])), _first_rise(lanes.get(align_on, []))
        if b is None or r is None:
            raise ValueError(f"align_on: `{align_on}` has no rising edge in both the bake and the trace")
        shift = b - r
    names = list(signals) if signals is not None else [n for n in baked if n in lanes]
    out, unrecorded = [], []
    for name in names:
        if name not in lanes:
            unrecorded.append(name)
            continue
        ours = _edges(baked.get(name, []))
        theirs = [(rising, t + shift) for rising, t in _edges(lanes[name])]
        used = [False] * len(theirs)
        result = SignalDiff(name)
        for rising, t in ours:
            best = None
            for k, (r_rising, r_t) in enumerate(theirs):
                if used[k] or r_rising != rising or abs(r_t - t) > tolerance:
                    continue
                if best is None or abs(r_t - t) < abs(theirs[best][1] - t):
                    best = k
            if best is None:
                result.missing.append((rising, t))
            else:
                used[best] = True
                result.matched.append(EdgeMatch(rising, t, theirs[best][1]))
        result.extra.extend(edge for k, edge in enumerate(theirs) if not used[k])
        out.append(result)
    return TraceDiff(float(tolerance), shift, out, unrecorded)
