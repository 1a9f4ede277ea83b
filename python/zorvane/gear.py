"""Running gear of a mounted robot: the gait it walks and the wheels it rolls on.

`Scene.mount_robot(device, gait=..., wheels=...)` takes either these objects or
the plain dicts their `_spec()` builds. The objects are only a friendlier way to
write those dicts: legs, stance and wheels as mappings, every default visible in
the signature. All validation of what the values mean (contacts, patterns,
strides, joints of the robot) happens in the scene when the robot is mounted,
so a declaration can be written before the robot it is meant for is loaded.
"""

from __future__ import annotations

from collections.abc import Mapping

__all__ = ["Gait", "Wheels"]


def _mapping(value, what):
    if value is None:
        return {}
    if not isinstance(value, Mapping):
        raise TypeError(f"{what} must be a dict, got {type(value).__name__}")
    return dict(value)


def _pairs(mapping):
    return [(str(name), float(value)) for name, value in mapping.items()]


class Gait:
    """A walking gait: the robot becomes its vehicle's legs.

    legs: {leg name: (foot link, contact)}, contact one of "point", "sole",
    "sole_yaw_free". stance: {joint: position} of the standing posture.
    period (s per cycle), lift (m the foot rises), max_stride (m per period) and
    foot_radius (m). pattern: "walk", "trot", "biped" or "custom"; a custom
    pattern states its duty factor and one phase per leg. arm_swing: {joint:
    amplitude}; bob and lateral: body bob and sway (m). body_link, max_step,
    speed, turn_speed and foothold are left to the scene's defaults when None
    (foothold: the foot_radius).

    A walk is planned footfall by footfall when its vehicle is sent off, and
    refused, naming the leg, when a foot would land within `foothold` of the
    edge of a walkable box (whatever the step), land inside a box too tall to
    step onto, rise more than max_step, swing over a riser it cannot clear, or
    drive a leg joint past its velocity limit; a footfall a leg cannot reach
    stops the bake when the walk comes to it. The walker does not look for
    another footfall: move the path, the stride or the boxes.
    """

    def __init__(self, legs, stance=None, period=0.5, lift=0.06, max_stride=0.4, foot_radius=0.0, *,
                 pattern="trot", duty=None, phases=None, arm_swing=None, bob=0.0, lateral=0.0, body_link=None,
                 max_step=None, speed=None, turn_speed=None, foothold=None):
        self.legs = {}
        for name, leg in _mapping(legs, "legs").items():
            if isinstance(leg, str) or len(leg) != 2:
                raise ValueError(f"leg `{name}`: give (foot link, contact), got {leg!r}")
            self.legs[str(name)] = (str(leg[0]), str(leg[1]))
        self.stance = dict(_pairs(_mapping(stance, "stance")))
        self.period = period
        self.lift = lift
        self.max_stride = max_stride
        self.foot_radius = foot_radius
        self.pattern = pattern
        self.duty = duty
        self.phases = None if phases is None else [float(p) for p in phases]
        self.arm_swing = dict(_pairs(_mapping(arm_swing, "arm_swing")))
        self.bob = bob
        self.lateral = lateral
        self.body_link = body_link
        self.max_step = max_step
        self.speed = speed
        self.turn_speed = turn_speed
        self.foothold = foothold

    def _spec(self):
        spec = {
            "legs": [(name, foot, contact) for name, (foot, contact) in self.legs.items()],
            "pattern": self.pattern,
            "period": self.period,
            "lift": self.lift,
            "stance": list(self.stance.items()),
            "max_stride": self.max_stride,
            "foot_radius": self.foot_radius,
            "arm_swing": list(self.arm_swing.items()),
            "bob": self.bob,
            "lateral": self.lateral,
        }
        # A custom pattern's duty and phases are only sent when given, so the
        # scene names the one that is missing.
        optional = {"duty": self.duty, "phases": self.phases, "body_link": self.body_link,
                    "max_step": self.max_step, "speed": self.speed, "turn_speed": self.turn_speed,
                    "foothold": self.foothold}
        spec.update({key: value for key, value in optional.items() if value is not None})
        return spec

    def __repr__(self):
        legs = ", ".join(f"{n!r}: ({f!r}, {c!r})" for n, (f, c) in self.legs.items())
        stance = ", ".join(f"{j!r}: {repr(v)}" for j, v in self.stance.items())
        text = (f"zv.Gait(legs={{{legs}}}, stance={{{stance}}}, period={repr(self.period)}, "
                f"lift={repr(self.lift)}, max_stride={repr(self.max_stride)}, "
                f"foot_radius={repr(self.foot_radius)}, pattern={self.pattern!r}")
        if self.pattern == "custom":
            text += f", duty={self.duty!r}, phases={self.phases!r}"
        if self.arm_swing:
            text += ", arm_swing={" + ", ".join(f"{j!r}: {repr(v)}" for j, v in self.arm_swing.items()) + "}"
        if self.bob or self.lateral:
            text += f", bob={repr(self.bob)}, lateral={repr(self.lateral)}"
        for key in ("body_link", "max_step", "speed", "turn_speed", "foothold"):
            value = getattr(self, key)
            if value is not None:
                text += f", {key}={value!r}"
        return text + ")"


class Wheels:
    """A wheel drive: the robot rolls its vehicle on its own wheels.

    wheels: {wheel joint: radius} or {wheel joint: (radius, lateral ratio)}
    (radius in m; a lateral ratio other than 0 lets the wheel roll sideways, as
    a mecanum wheel does). steer: {wheel joint: steering joint}. posture:
    {joint: position} the robot holds while it rolls. mode: "auto", "roll" or
    "walk" (for a robot that also has a gait). base_frame: the link that stands
    on the vehicle frame; max_step: the tallest step the wheels climb (m).
    """

    def __init__(self, wheels, *, steer=None, posture=None, base_frame=None, mode="auto", max_step=None):
        self.wheels = {}
        for joint, wheel in _mapping(wheels, "wheels").items():
            if isinstance(wheel, (tuple, list)):
                if len(wheel) != 2:
                    raise ValueError(f"wheel `{joint}`: give a radius or (radius, lateral ratio), got {wheel!r}")
                radius, ratio = wheel
            else:
                radius, ratio = wheel, 0.0
            self.wheels[str(joint)] = (float(radius), float(ratio))
        self.steer = {str(k): str(v) for k, v in _mapping(steer, "steer").items()}
        for joint in self.steer:
            if joint not in self.wheels:
                raise ValueError(f"steer names `{joint}`, which is not one of the wheels")
        self.posture = dict(_pairs(_mapping(posture, "posture")))
        self.base_frame = base_frame
        self.mode = mode
        self.max_step = max_step

    def _spec(self):
        spec = {
            "wheels": [(joint, radius, ratio, self.steer.get(joint)) for joint, (radius, ratio) in self.wheels.items()],
            "posture": list(self.posture.items()),
            "mode": self.mode,
        }
        if self.base_frame is not None:
            spec["base_frame"] = self.base_frame
        if self.max_step is not None:
            spec["max_step"] = self.max_step
        return spec

    def __repr__(self):
        entries = ", ".join(f"{j!r}: {r!r}" if q == 0 else f"{j!r}: ({r!r}, {q!r})"
                            for j, (r, q) in self.wheels.items())
        text = f"zv.Wheels({{{entries}}}"
        if self.steer:
            text += ", steer={" + ", ".join(f"{w!r}: {s!r}" for w, s in self.steer.items()) + "}"
        if self.posture:
            text += ", posture={" + ", ".join(f"{j!r}: {repr(v)}" for j, v in self.posture.items()) + "}"
        if self.base_frame is not None:
            text += f", base_frame={self.base_frame!r}"
        if self.mode != "auto":
            text += f", mode={self.mode!r}"
        if self.max_step:
            text += f", max_step={self.max_step!r}"
        return text + ")"
