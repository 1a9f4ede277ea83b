"""Physics settings: construction, validation order, attributes and repr."""

import math

import numpy as np
import pytest

from zorvane._core import Physics

INF, NAN = math.inf, math.nan
DEFAULT_REPR = ("Physics(engine='tarvex', world=False, ground=None, anchored=True, substeps=4, "
                "gravity=(0.0, 0.0, -9.81), powered=None, passive_damping=1, settle=0)")


def repr_with(**fields):
    text = DEFAULT_REPR
    for key, value in fields.items():
        start = text.index(f"{key}=") + len(key) + 1
        end = text.index(", ", start) if key != "settle" else text.rindex(")")
        if key == "gravity":
            end = text.index(")", start) + 1
        text = text[:start] + value + text[end:]
    return text


# (keyword arguments, expected repr)
ACCEPTED = [
    ({}, DEFAULT_REPR),
    ({"passive_damping": -0.0}, repr_with(passive_damping="-0")),
    ({"passive_damping": np.float32(0.5)}, repr_with(passive_damping="0.5")),
    ({"passive_damping": 2}, repr_with(passive_damping="2")),
    ({"settle": 1.5}, repr_with(settle="1.5")),
    ({"settle": 1e-7}, repr_with(settle="0.0000001")),
    ({"ground": 0.25}, repr_with(ground="0.25")),
    ({"ground": 0.0}, repr_with(ground="0")),
    ({"ground": None, "powered": None}, DEFAULT_REPR),
    ({"world": True}, repr_with(world="True")),
    ({"anchored": np.bool_(False)}, repr_with(anchored="False")),
    ({"powered": False}, repr_with(powered="False")),
    ({"powered": True}, repr_with(powered="True")),
    ({"substeps": 1}, repr_with(substeps="1")),
    ({"substeps": np.uint8(12)}, repr_with(substeps="12")),
    ({"substeps": 2**32 - 1}, repr_with(substeps="4294967295")),
    ({"gravity": (0, 0, -1e-7)}, repr_with(gravity="(0.0, 0.0, -1e-7)")),
    ({"gravity": (1e16, 0.0001, 12345.5)}, repr_with(gravity="(1e16, 0.0001, 12345.5)")),
    ({"gravity": (-0.0, 9.99e15, 1.5e-5)}, repr_with(gravity="(-0.0, 9990000000000000.0, 1.5e-5)")),
    ({"engine": "tarvex"}, DEFAULT_REPR),
]


@pytest.mark.parametrize("kwargs,expected", ACCEPTED)
def test_accepted_settings_print_exactly(kwargs, expected):
    assert repr(Physics(**kwargs)) == expected


# (keyword arguments, exception type, message)
REFUSED = [
    ({"passive_damping": INF}, ValueError, "passive_damping must be non-negative, got inf"),
    ({"passive_damping": -1.0}, ValueError, "passive_damping must be non-negative, got -1"),
    ({"passive_damping": NAN}, ValueError, "passive_damping must be non-negative, got NaN"),
    # Several faults: the first check in order is the one reported.
    ({"passive_damping": -1.0, "settle": -1.0, "engine": "x"}, ValueError,
     "passive_damping must be non-negative, got -1"),
    ({"settle": -0.5, "engine": "x"}, ValueError, "settle must be a non-negative number of seconds, got -0.5"),
    ({"settle": -INF}, ValueError, "settle must be a non-negative number of seconds, got -inf"),
    ({"engine": "Tarvex", "substeps": 0}, ValueError, 'unknown physics engine `Tarvex` (available: "tarvex")'),
    ({"engine": ""}, ValueError, 'unknown physics engine `` (available: "tarvex")'),
    ({"substeps": 0, "ground": INF}, ValueError, "substeps must be at least 1"),
    ({"ground": INF, "gravity": (NAN, 0.0, 0.0)}, ValueError, "ground must be finite, got inf"),
    ({"ground": NAN}, ValueError, "ground must be finite, got NaN"),
    ({"ground": -INF}, ValueError, "ground must be finite, got -inf"),
    ({"gravity": (0.0, NAN, 0.0)}, ValueError, "gravity must be finite"),
    ({"gravity": (0.0, 0.0, -INF)}, ValueError, "gravity must be finite"),
    # Conversion failures, before any validation.
    ({"substeps": -1, "passive_damping": -1.0}, OverflowError, None),
    ({"substeps": 2**32}, OverflowError, None),
    ({"substeps": 4.0}, TypeError, "argument 'substeps': 'float' object cannot be interpreted as an integer"),
    ({"gravity": [0.0, 0.0, -9.81]}, TypeError, "argument 'gravity': 'list' object cannot be converted to 'tuple'"),
    ({"gravity": (0.0, -9.81)}, ValueError, "expected tuple of length 3, but got tuple of length 2"),
    ({"gravity": (0.0, "0", -9.81)}, TypeError, "argument 'gravity': must be real number, not str"),
    ({"world": 1}, TypeError, "argument 'world': 'int' object cannot be converted to 'bool'"),
    ({"powered": 0}, TypeError, "argument 'powered': 'int' object cannot be converted to 'bool'"),
    ({"engine": None}, TypeError, "argument 'engine': 'NoneType' object cannot be converted to 'str'"),
    ({"ground": "0"}, TypeError, "argument 'ground': must be real number, not str"),
    ({"settle": None}, TypeError, "argument 'settle': must be real number, not NoneType"),
    ({"gravty": (0.0, 0.0, 0.0)}, TypeError, "Physics() got an unexpected keyword argument 'gravty'"),
]


@pytest.mark.parametrize("kwargs,kind,message", REFUSED)
def test_refused_settings_raise_exactly(kwargs, kind, message):
    with pytest.raises(Exception) as err:
        Physics(**kwargs)
    assert type(err.value) is kind
    if message is not None:
        assert str(err.value) == message


def test_positional_arguments_bind_in_signature_order():
    p = Physics("tarvex", True, 0.5, False, 2, (0, 0, -1), True, 0.0, 3)
    assert (p.engine, p.world, p.ground, p.anchored, p.substeps) == ("tarvex", True, 0.5, False, 2)
    assert (p.gravity, p.powered, p.passive_damping, p.settle) == ((0.0, 0.0, -1.0), True, 0.0, 3.0)
    with pytest.raises(TypeError) as err:
        Physics("tarvex", True, 0.5, False, 2, (0, 0, -1), True, 0.0, 3, 4)
    assert str(err.value) == "Physics() takes from 0 to 9 positional arguments but 10 were given"
    with pytest.raises(TypeError) as err:
        Physics("tarvex", engine="tarvex")
    assert str(err.value) == "Physics() got multiple values for argument 'engine'"


def test_attributes_hold_the_settings_with_their_python_types():
    p = Physics()
    values = {
        "engine": "tarvex", "world": False, "ground": None, "anchored": True, "substeps": 4,
        "gravity": (0.0, 0.0, -9.81), "powered": None, "passive_damping": 1.0, "settle": 0.0,
    }
    for name, value in values.items():
        got = getattr(p, name)
        assert got == value and type(got) is type(value), name
    q = Physics(ground=1, gravity=(1, 2, 3), world=True)
    assert type(q.ground) is float and all(type(g) is float for g in q.gravity)
    # The world scope without a ground keeps the attribute absent.
    assert Physics(world=True).ground is None


def test_instances_are_immutable():
    p = Physics(substeps=8)
    for name in ("engine", "substeps", "gravity"):
        with pytest.raises(AttributeError):
            setattr(p, name, getattr(p, name))
    with pytest.raises(AttributeError):
        p.extra = 1
    with pytest.raises(TypeError):
        p.__init__(substeps=2)
    assert p.substeps == 8


def test_conversion_errors_keep_the_original_as_cause():
    with pytest.raises(TypeError) as err:
        Physics(substeps="4")
    cause = err.value.__cause__
    assert type(cause) is TypeError
    assert str(err.value) == f"argument 'substeps': {cause}"
