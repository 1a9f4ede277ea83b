"""Cloth kernels against exact or independent references in Python.

The test-only tool `cloth_mesh_dump` prints seeded inputs with the cloth
core's answers as hex floats, which read back exactly:
the membrane energy ψ near the switch between its series and closed forms
(|det C − 1| = 1/8) and towards rest, against the closed form evaluated with
50-digit decimals; and the implicit Newton matrices of crumpled sheets of
10 to 300 particles, whose sparse Cholesky solutions must match
`numpy.linalg.solve` and whose refusals must fall exactly where
`numpy.linalg.cholesky` refuses, with the matrix shifted by multiples of
its smallest eigenvalue to either side of singular. Last, the lane pool
run under resource limits that leave no room for a thread's stack: the
threads cannot start, which the pool reports as the cloth error, while one
lane still runs on the caller.
"""

from __future__ import annotations

import decimal
import json
import os
import resource
import subprocess

import numpy as np
import pytest
from _build_tools import find_tool, skip_reason

TOOL = find_tool("tarvex_cloth_core", "cloth_mesh_dump")
pytestmark = pytest.mark.skipif(TOOL is None, reason=skip_reason("cloth_mesh_dump"))


def dump(*args):
    out = subprocess.run([TOOL, *map(str, args)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def exact(hex_text):
    return decimal.Decimal(float.fromhex(hex_text))


def psi_decimal(F, mu, lam):
    """ψ = μ/2 (tr C − 2) − μ ln J + λ/2 ln² J, with ln J = ln(det C) / 2."""
    c11 = sum(F[r] * F[r] for r in range(3))
    c22 = sum(F[3 + r] * F[3 + r] for r in range(3))
    c12 = sum(F[r] * F[3 + r] for r in range(3))
    det = c11 * c22 - c12 * c12
    ln_j = det.ln() / 2
    return mu / 2 * (c11 + c22 - 2) - mu * ln_j + lam / 2 * ln_j * ln_j, det - 1


def test_membrane_energy_matches_fifty_digit_decimal():
    rows = dump("membrane", 4000, 17)
    near_switch = {True: 0, False: 0}
    with decimal.localcontext(decimal.Context(prec=50)):
        for row in rows:
            values = [exact(x) for x in row]
            ref, x = psi_decimal(values[:6], values[6], values[7])
            if abs(abs(x) - decimal.Decimal(1) / 8) < decimal.Decimal("0.003"):
                near_switch[abs(x) <= decimal.Decimal(1) / 8] += 1
            # A few ulps of ψ itself: the energy keeps its digits towards rest,
            # where the closed form in doubles would lose them all.
            assert abs(values[8] - ref) <= abs(ref) * decimal.Decimal("1e-13"), (row, ref, x)
    # Both forms were exercised right at the switch.
    assert near_switch[True] > 100 and near_switch[False] > 100


def newton(columns, rows, seed, shifts=()):
    data = dump("newton", columns, rows, seed, *(float.hex(float(x)) for x in shifts))
    n = data["dimension"]
    a = np.zeros((n, n))
    for row, col, *values in data["blocks"]:
        block = np.array([float.fromhex(v) for v in values]).reshape(3, 3)
        if row == col:
            block = np.tril(block)  # the upper half of a diagonal block is ignored
        a[3 * row : 3 * row + 3, 3 * col : 3 * col + 3] += block
    a = np.tril(a) + np.tril(a, -1).T
    rhs = np.array([float.fromhex(v) for v in data["rhs"]])
    return a, rhs, data["results"]


def cholesky_fails(a):
    try:
        np.linalg.cholesky(a)
    except np.linalg.LinAlgError:
        return True
    return False


@pytest.mark.parametrize(("columns", "rows"), [(2, 5), (5, 8), (12, 10), (20, 15)])
def test_sparse_solve_matches_numpy_on_newton_matrices(columns, rows):
    a, rhs, _ = newton(columns, rows, columns * rows)
    low = np.linalg.eigvalsh(a)[0]
    assert low > 0
    # Either side of singular, far enough that the verdict is not rounding's.
    shifts = [0.0, 0.5 * low, 0.99 * low, 1.01 * low, 3.0 * low]
    a, rhs, results = newton(columns, rows, columns * rows, shifts)
    assert len(results) == len(shifts)
    for shift, result in zip(shifts, results):
        assert float.fromhex(result["shift"]) == shift
        m = a - shift * np.eye(len(a))
        fails = cholesky_fails(m)
        assert fails == (shift > low)
        if fails:
            # The shift is compared as a number above: C's hex form drops the
            # trailing zero digits Python's keeps.
            assert set(result) == {"shift", "error"}
            assert result["error"] == "implicit solver failed during factorization after 1 iterations; substep not committed"
            continue
        x = np.array([float.fromhex(v) for v in result["x"]])
        theirs = np.linalg.solve(m, rhs)
        assert np.linalg.norm(m @ x - rhs) / np.linalg.norm(rhs) < 1e-10
        assert np.linalg.norm(x - theirs) <= 1e-8 * np.linalg.norm(theirs)


def no_room_for_thread_stacks():
    # Thread stacks take the stack limit's size; the address space is
    # capped below it, so the first thread's stack cannot be mapped.
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 31, 1 << 31))


@pytest.mark.parametrize(
    ("lanes", "request_", "expected"),
    [
        (4, 4, {"error": "could not start implicit worker: Resource temporarily unavailable; substep not committed"}),
        (4, 1, {"lanes": [0]}),
        (1, 4, {"lanes": [0]}),
    ],
)
def test_lane_threads_that_cannot_start(lanes, request_, expected):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    out = subprocess.run(
        [TOOL, "lanes", str(lanes), str(request_)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
        preexec_fn=no_room_for_thread_stacks,
    )
    assert json.loads(out.stdout) == expected
    # Without the limits the same pool starts its threads.
    assert dump("lanes", lanes, request_) == {"lanes": list(range(min(lanes, request_)))}
