"""Bakes from Python: the argument checks every bake makes, in order, with
their exception types and exact texts."""

from __future__ import annotations

import numpy as np
import pytest

import zorvane as zv

@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"duration": 1, "dt": 0}, ValueError, "dt must be positive, got 0"),
        ({"duration": 1, "dt": float("nan")}, ValueError, "dt must be positive, got NaN"),
        ({"duration": 1, "dt": -0.0}, ValueError, "dt must be positive, got -0"),
        ({"duration": float("inf"), "dt": float("inf")}, ValueError, "dt must be positive, got inf"),
        ({"duration": float("inf")}, ValueError, "duration must be positive, got inf"),
        ({"duration": -1e-7, "physics": 1}, ValueError, "duration must be positive, got -0.0000001"),
        ({"duration": 1, "physics": 1}, ValueError, "physics must be a bool or an engine name string"),
        ({"duration": 1, "physics": "Tarvex"}, ValueError, 'unknown physics engine `Tarvex` (available: "tarvex")'),
        ({"duration": 1, "physics": False}, ValueError,
         "simulate_physics needs a physics engine: physics=True, an engine name, or zv.Physics(...)"),
        ({"duration": 1, "physics": np.bool_(False)}, ValueError,
         "simulate_physics needs a physics engine: physics=True, an engine name, or zv.Physics(...)"),
        ({"duration": 1e6}, ValueError,
         "dt = 0.01 s over up to 1000000 s asks for more than 10000000 ticks; take a larger dt"),
        ({"duration": 1, "dt": 1e-7}, ValueError,
         "dt = 0.0000001 s over up to 120 s asks for more than 10000000 ticks; take a larger dt"),
        ({"duration": 1, "physics": zv.Physics(substeps=1001)}, ValueError,
         "substeps = 1001 asks for more than 1000 engine steps per tick; take fewer substeps"),
        ({"duration": "1", "dt": 0}, TypeError, "argument 'duration': "),
        ({"duration": 1, "scenario": 3, "dt": 0}, TypeError, "argument 'scenario': "),
    ],
)
def test_simulate_physics_checks_its_arguments_in_order(kwargs, error, text):
    with pytest.raises(error) as raised:
        zv.Scene().simulate_physics(**kwargs)
    assert str(raised.value).startswith(text)
    if error is ValueError:
        assert str(raised.value) == text


# Every check passes and the engine bakes the empty cell to its end.
@pytest.mark.parametrize(
    "kwargs, duration",
    [
        ({"duration": 5e-324}, 0.0),
        ({"duration": 1, "physics": True}, 1.0),
        ({"duration": 1, "physics": "tarvex", "scenario": "baseline"}, 1.0),
        ({"duration": 1, "physics": zv.Physics(world=True)}, 1.0),
    ],
)
def test_simulate_physics_bakes_once_its_arguments_pass(kwargs, duration):
    timeline = zv.Scene().simulate_physics(**kwargs)
    assert timeline.physics == "tarvex"
    assert timeline.duration == pytest.approx(duration, abs=1e-9)
