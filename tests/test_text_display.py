"""Numbers and names as the core prints them in messages, judged by Python.

Every displayed double must read back to the same value with float(), use
an exponent only far from 1 (1e25 and beyond, below 1e-24: never hundreds of
zeros), and be no longer than Python's own shortest digits; f32
values use their own shortest digits; fixed precision must round exactly as
Python's format does.
"""

import math
import random
import struct

import numpy as np
import pytest
from _build_tools import load_probe

probe = load_probe()
pytestmark = pytest.mark.skipif(probe is None, reason="the boundary probe is built only with ZORVANE_BUILD_TESTS=ON")


def _random_doubles(n, seed):
    rng = random.Random(seed)
    out = [0.0, -0.0, 1.0, -1.0, 0.1, 1e-7, 1e21, 1e22, 5e-324, 1.7976931348623157e308, 123456789.125]
    while len(out) < n:
        (v,) = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))
        if math.isfinite(v):
            out.append(v)
        out.append(rng.uniform(-1e6, 1e6))
        out.append(rng.uniform(-1, 1) * 10.0 ** rng.randint(-30, 30))
    return out


def _plain_digits(text):
    return text.lstrip("-").replace(".", "").strip("0")


def _plain(v):
    return v == 0 or 1e-24 <= abs(v) < 1e25


def test_display_round_trips_in_shortest_digits_with_an_exponent_only_far_from_one():
    for v in _random_doubles(3000, 7):
        text = probe.display(v)
        assert ("e" in text) != _plain(v) and "E" not in text and "+" not in text, text
        assert float(text) == v and math.copysign(1, float(text)) == math.copysign(1, v), (v, text)
        # Same significant digits as Python's shortest repr (which may use an exponent).
        mantissa = repr(v).lstrip("-").split("e")[0].replace(".", "").strip("0")
        assert _plain_digits(text.split("e")[0]) == mantissa, (v, text)
        if v == int(v) and _plain(v):
            assert "." not in text, text
    assert [probe.display(v) for v in (1e300, -2.5e-300, 5e-324)] == ["1e300", "-2.5e-300", "5e-324"]


@pytest.mark.parametrize("value,text", [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"), (-0.0, "-0")])
def test_display_of_special_values(value, text):
    assert probe.display(value) == text
    assert probe.display_f32(value) == text


def test_single_precision_uses_its_own_shortest_digits():
    rng = np.random.default_rng(3)
    values = np.concatenate([rng.standard_normal(2000).astype(np.float32),
                             np.array([0.1, 0.8, 1e-7, 3.4e38, 1e-45], dtype=np.float32)])
    for f in values:
        text = probe.display_f32(float(f))
        assert np.float32(text) == f, (f, text)
        if _plain(float(f)):
            expected = np.format_float_positional(f, unique=True, trim="-")
        else:
            expected = np.format_float_scientific(f, unique=True, trim="-").replace("+", "").replace("e0", "e")
        assert text == expected, (f, text, expected)


def test_fixed_precision_rounds_like_python():
    rng = random.Random(11)
    for _ in range(3000):
        v = rng.uniform(-1000, 1000) * 10.0 ** rng.randint(-6, 3)
        p = rng.randint(0, 9)
        assert probe.display_fixed(v, p) == f"{v:.{p}f}", (v, p)
    for v, p in [(0.125, 2), (2.5, 0), (0.15, 1), (-0.04, 1), (1e22, 1)]:
        assert probe.display_fixed(v, p) == f"{v:.{p}f}"


@pytest.mark.parametrize("name,quoted", [
    ("arm", '"arm"'),
    ('a"b', '"a\\"b"'),
    ("back\\slash", '"back\\\\slash"'),
    ("line\nbreak\ttab\r", '"line\\nbreak\\ttab\\r"'),
    ("nul\x00", '"nul\\0"'),
    ("esc\x1b", '"esc\\u{1b}"'),
    ("caf\u00e9", '"caf\u00e9"'),
])
def test_debug_quoting(name, quoted):
    assert probe.debug_quote(name) == quoted
