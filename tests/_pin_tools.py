"""Joint values by name as pinocchio configurations, for the cross-checks."""

from __future__ import annotations

import numpy as np


def configuration(pin, model, value: dict[str, float]) -> np.ndarray:
    """pinocchio's configuration of `model` with every joint at its value by
    name, continuous joints as cos/sin pairs. A joint without a value (a mimic
    follower carries no DOF of ours) stays at zero."""
    q = pin.neutral(model)
    for jid in range(1, model.njoints):
        jm, v = model.joints[jid], value.get(model.names[jid], 0.0)
        if jm.nq == 2:
            q[jm.idx_q : jm.idx_q + 2] = [np.cos(v), np.sin(v)]
        else:
            q[jm.idx_q] = v
    return q
