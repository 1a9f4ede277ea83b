"""The argument binder, conversions and error mapping of the Python boundary.

Exercised through `_boundary_probe`, a test-only module built beside
`_core` when the C++ tests are on; its functions echo what the binder bound
and what each conversion produced. Where Python itself can judge (binding
errors, number conversion) the probe is held against the interpreter.
"""

import decimal
import fractions
import inspect
import math
import operator
import os
import pathlib
import re

import numpy as np
import pytest
from _build_tools import load_probe

ROOT = pathlib.Path(__file__).resolve().parents[1]


probe = load_probe()
pytestmark = pytest.mark.skipif(probe is None, reason="the boundary probe is built only with ZORVANE_BUILD_TESTS=ON")


def case_id(value):
    """The value's repr without object addresses, so every test process
    (the suites run in parallel) names the cases alike."""
    return re.sub(r" at 0x[0-9a-fA-F]+", "", repr(value))[:40]


def outcome(fn, *args, **kwargs):
    try:
        return ("ok", fn(*args, **kwargs))
    except Exception as e:  # noqa: BLE001 - the exception is the outcome
        return (type(e), str(e))


# --- binding, against a Python function with the same signature --------------

SHAPES = ["nothing", "one", "two", "defaults", "all_defaults", "one_default", "kwonly", "mixed", "many",
          "add_thing"]
QUALNAMES = {"add_thing": "Scene.add_thing"}
_OMITTED = object()


def python_twin(name):
    """A pure-Python function with the probe function's signature, returning
    the arguments the caller gave, as the probe does."""
    parts, star = [], False
    for p in inspect.signature(getattr(probe, name)).parameters.values():
        if p.kind is p.KEYWORD_ONLY and not star:
            parts.append("*")
            star = True
        parts.append(p.name + ("=_OMITTED" if p.default is not p.empty else ""))
    src = (f"def {name}({', '.join(parts)}):\n"
           "    return {k: v for k, v in locals().items() if v is not _OMITTED}\n")
    scope = {"_OMITTED": _OMITTED}
    exec(src, scope)  # noqa: S102 - the oracle, built from a known signature
    fn = scope[name]
    fn.__qualname__ = QUALNAMES.get(name, name)
    return fn


CALLS = [
    ((), {}),
    ((1,), {}),
    ((1, 2), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4), {}),
    ((1, 2, 3, 4, 5), {}),
    ((1, 2, 3, 4, 5, 6, 7, 8, 9), {}),
    ((), {"a": 1}),
    ((), {"b": 1}),
    ((), {"a": 1, "b": 2}),
    ((), {"zz": 1}),
    ((), {"c": 3}),
    ((), {"a": 1, "e": 5}),
    ((), {"e": 5, "f": 6}),
    ((), {"a": 1, "b": 2, "c": 3, "e": 5, "f": 6}),
    ((1,), {"a": 2}),
    ((1,), {"zz": 1, "a": 1}),
    ((1,), {"a": 1, "zz": 1}),
    ((1, 2), {"c": 3}),
    ((1, 2, 3), {"c": 3, "e": 5}),
    ((1, 2, 3), {"e": 5}),
    ((1, 2, 3, 4, 5), {"c": 1}),
    ((1, 2, 3, 4, 5), {"e": 1, "f": 2}),
    ((1, 2, 3, 4, 5), {"e": 1}),
    ((1, 2, 3, 4), {"e": 1, "f": 2, "g": 3}),
    (("r",), {"name": "n"}),
    ((), {"robot": "r", "base_quaternion": (0, 0, 0, 1)}),
    (("r", None, None, None), {}),
    (("r", None, None), {"robot": "x"}),
    ((), {"name": "n"}),
    ((), {"name": "n", "nme": 1}),
]


@pytest.mark.parametrize("shape", SHAPES)
def test_binding_matches_the_interpreter(shape):
    ours, twin = getattr(probe, shape), python_twin(shape)
    for args, kwargs in CALLS:
        assert outcome(ours, *args, **kwargs) == outcome(twin, *args, **kwargs), (args, kwargs)


def test_text_signatures_are_reported():
    assert str(inspect.signature(probe.mixed)) == "(a, b=2, *, c, d=4)"
    assert str(inspect.signature(probe.nothing)) == "()"
    assert probe.nothing.__doc__ == "No parameters."
    assert probe.add_thing.__text_signature__ == "(robot, base_position=None, base_quaternion=None, *, name=None)"


# --- numbers -------------------------------------------------------------------


class WithFloat:
    def __float__(self):
        return 2.5


class WithIndex:
    def __index__(self):
        return 7


class WithBadFloat:
    def __float__(self):
        return "x"


NUMBERISH = [
    0, 1, -3, True, 1.5, -0.0, math.inf, math.nan, 10**400, 2**63, np.float32(0.1), np.float64(-2.25),
    np.int64(3), np.uint8(200), np.bool_(True), fractions.Fraction(1, 3), decimal.Decimal("1.1"),
    WithFloat(), WithIndex(), WithBadFloat(), "1.5", b"1", None, [1.0], (1.0,), 1 + 2j, object(),
]


def judged_as_number(value):
    """What Python's own float conversion (strings aside) says: the value,
    or the exception; math.copysign converts its argument exactly that way."""
    try:
        math.copysign(value, 1.0)
    except Exception as e:  # noqa: BLE001
        if type(e) is TypeError:
            return (TypeError, f"argument 'x': {e}")
        return (type(e), str(e))
    return ("ok", float(value))


@pytest.mark.parametrize("value", NUMBERISH, ids=case_id)
def test_number_conversion_matches_python(value):
    got, want = outcome(probe.number, value), judged_as_number(value)
    if want[0] == "ok" and math.isnan(want[1]):
        assert got[0] == "ok" and math.isnan(got[1])
    else:
        assert got == want
        if got[0] == "ok":
            assert math.copysign(1, got[1]) == math.copysign(1, want[1])


def judged_as_whole(value, low, high):
    try:
        v = operator.index(value)
    except TypeError as e:
        return (TypeError, f"argument 'x': {e}")
    return ("ok", v) if low <= v <= high else (OverflowError, None)


@pytest.mark.parametrize("fn,low,high", [
    ("whole", -2**63, 2**63 - 1), ("unsigned", 0, 2**64 - 1), ("unsigned32", 0, 2**32 - 1)])
def test_whole_number_conversion_matches_operator_index(fn, low, high):
    values = [0, 5, -1, True, np.int64(-4), np.uint64(2**64 - 1), WithIndex(), 2.0, np.float64(1.0), "3", None,
              low, high, low - 1, high + 1, 10**30, -(10**30)]
    for value in values:
        got = outcome(getattr(probe, fn), value)
        want = judged_as_whole(value, low, high)
        # Overflow passes unchanged (no argument name); its text is the interpreter's.
        assert (got[0], got[1] if want[0] is not OverflowError else None) == want, value


# --- flags, texts, sequences, maps, paths ----------------------------------------

def refusal(type_name, kind):
    return (TypeError, f"argument 'x': '{type_name}' object cannot be converted to '{kind}'")


CONVERSIONS = [
    # flag: only True, False and NumPy booleans
    ("flag", True, ("ok", True)),
    ("flag", False, ("ok", False)),
    ("flag", np.bool_(True), ("ok", True)),
    ("flag", np.array([False])[0], ("ok", False)),
    ("flag", 1, refusal("int", "bool")),
    ("flag", 0, refusal("int", "bool")),
    ("flag", None, refusal("NoneType", "bool")),
    ("flag", "True", refusal("str", "bool")),
    ("flag", np.int64(1), refusal("int64", "bool")),
    # text
    ("text", "name/ü", ("ok", "name/ü")),
    ("text", "", ("ok", "")),
    ("text", 1, refusal("int", "str")),
    ("text", b"x", refusal("bytes", "str")),
    # three and four numbers: any sequence of that length
    ("three", (1, 2, 3), ("ok", [1.0, 2.0, 3.0])),
    ("three", [1.5, -2, np.float32(0.5)], ("ok", [1.5, -2.0, 0.5])),
    ("three", np.array([0.0, 1.0, 2.0]), ("ok", [0.0, 1.0, 2.0])),
    ("three", range(3), ("ok", [0.0, 1.0, 2.0])),
    ("three", [1, 2], (ValueError, "expected a sequence of length 3 (got 2)")),
    ("three", np.zeros(4), (ValueError, "expected a sequence of length 3 (got 4)")),
    ("three", 5, refusal("int", "Sequence")),
    ("three", {"a": 1, "b": 2, "c": 3}, refusal("dict", "Sequence")),
    ("three", (x for x in range(3)), refusal("generator", "Sequence")),
    ("three", "abc", (TypeError, "argument 'x': must be real number, not str")),
    ("three", [1, None, 3], (TypeError, "argument 'x': must be real number, not NoneType")),
    ("four", (0, 0, 0, 1), ("ok", [0.0, 0.0, 0.0, 1.0])),
    ("four", (0, 0, 1), (ValueError, "expected a sequence of length 4 (got 3)")),
    # a tuple of three numbers and nothing else
    ("tuple3", (1, 2, 3), ("ok", [1.0, 2.0, 3.0])),
    ("tuple3", [1, 2, 3], refusal("list", "tuple")),
    ("tuple3", np.zeros(3), refusal("ndarray", "tuple")),
    ("tuple3", (1, 2), (ValueError, "expected tuple of length 3, but got tuple of length 2")),
    # lists
    ("numbers", [], ("ok", [])),
    ("numbers", (1, 2.5), ("ok", [1.0, 2.5])),
    ("numbers", np.arange(3), ("ok", [0.0, 1.0, 2.0])),
    ("numbers", "12", (TypeError, "argument 'x': can't read a 'str' as a list")),
    ("numbers", 3.0, refusal("float", "Sequence")),
    ("numbers", [1, "2"], (TypeError, "argument 'x': must be real number, not str")),
    ("texts", ["a", "b"], ("ok", ["a", "b"])),
    ("texts", ("a",), ("ok", ["a"])),
    ("texts", "ab", (TypeError, "argument 'x': can't read a 'str' as a list")),
    ("texts", ["a", 1], refusal("int", "str")),
    # text maps keep the dict's order
    ("text_map", {"b": "1", "a": "2"}, ("ok", [("b", "1"), ("a", "2")])),
    ("text_map", {"a": 1}, refusal("int", "str")),
    ("text_map", [("a", "b")], refusal("list", "dict")),
    # paths
    ("path", "a/b.urdf", ("ok", "a/b.urdf")),
    ("path", pathlib.Path("a") / "b.urdf", ("ok", "a/b.urdf")),
    ("path", b"a", refusal("bytes", "str")),
    ("path", "a\0b.urdf", (ValueError, "embedded null byte")),
]


@pytest.mark.parametrize("fn,value,expected", CONVERSIONS, ids=case_id)
def test_conversions(fn, value, expected):
    assert outcome(getattr(probe, fn), value) == expected


def test_path_refusal_carries_the_interpreters_text():
    try:
        os.fspath(1)
    except TypeError as e:
        expected = f"argument 'x': {e}"
    assert outcome(probe.path, 1) == (TypeError, expected)


def test_wrapped_type_error_keeps_the_original_as_cause():
    with pytest.raises(TypeError) as err:
        probe.three([1, "a", 3])
    cause = err.value.__cause__
    assert type(cause) is TypeError and str(cause) == "must be real number, not str"
    assert err.value.__suppress_context__
    # Errors other than TypeError pass unchanged.
    with pytest.raises(ValueError) as err:
        probe.three([1, 2])
    assert err.value.__cause__ is None


def test_arguments_convert_in_signature_order():
    assert outcome(probe.ordered, "x", 1, 0) == (TypeError, "argument 'a': must be real number, not str")
    assert outcome(probe.ordered, 1, 1, 0) == (TypeError, "argument 'b': 'int' object cannot be converted to 'str'")
    assert outcome(probe.ordered, 1, "s", 0) == (TypeError, "argument 'c': 'int' object cannot be converted to 'bool'")
    assert probe.ordered(1, "s", False) == (1.0, "s", False)


def test_defaults_and_optional_parameters():
    assert probe.with_defaults() == (0.01, True, 4, None, False)
    assert probe.with_defaults(maybe=None) == (0.01, True, 4, None, False)
    assert probe.with_defaults(0.5, False, 9, 2) == (0.5, False, 9, 2.0, True)
    # A default shown in the signature is a value like any other: None is not "omitted".
    assert outcome(probe.with_defaults, on=None) == (TypeError, "argument 'on': 'NoneType' object cannot be converted to 'bool'")


# --- poses -------------------------------------------------------------------------

IDENTITY = [0.0, 0.0, 0.0, 1.0]


@pytest.mark.parametrize("position,quaternion,expected", [
    (None, None, ([0.0, 0.0, 0.0], IDENTITY)),
    ((1, 2, 3), None, ([1.0, 2.0, 3.0], IDENTITY)),
    (np.array([1.0, 2.0, 3.0]), (0, 0, 0, 0), ([1.0, 2.0, 3.0], IDENTITY)),
    ([0, 0, 0], (0, 0, 0, 2), ([0.0, 0.0, 0.0], IDENTITY)),
    ([0, 0, 0], (0, 0, 0, -2), ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0, -1.0])),
    ([0, 0, 0], (1, 1, 1, 1), ([0.0, 0.0, 0.0], [0.5, 0.5, 0.5, 0.5])),
    ([0, 0, 0], (1e-10, 0, 0, 0), ([0.0, 0.0, 0.0], IDENTITY)),
    ([0, 0, 0], (math.nan, 0, 0, 1), ([0.0, 0.0, 0.0], IDENTITY)),
    ([0, 0, 0], (0, 3, 0, 4), ([0.0, 0.0, 0.0], [0.0, 0.6, 0.0, 0.8])),
])
def test_pose_rule(position, quaternion, expected):
    got = probe.pose(position, quaternion)
    assert isinstance(got, tuple) and all(isinstance(part, list) for part in got)
    assert got[0] == expected[0]
    assert got[1] == pytest.approx(expected[1], abs=1e-15)


def test_pose_shape_errors():
    assert outcome(probe.pose, [1, 2]) == (ValueError, "expected a sequence of length 3 (got 2)")
    assert outcome(probe.pose, 5) == (TypeError, "argument 'position': 'int' object cannot be converted to 'Sequence'")
    assert outcome(probe.pose, "abc")[0] is TypeError
    assert outcome(probe.pose, None, (0, 0, 1)) == (ValueError, "expected a sequence of length 4 (got 3)")


# --- declaration objects -------------------------------------------------------------

class Declaration:
    def __init__(self, result):
        self.result = result

    def _spec(self):
        if isinstance(self.result, Exception):
            raise self.result
        return self.result


class BrokenAttribute:
    @property
    def _spec(self):
        raise RuntimeError("broken getter")


def test_spec_of_reads_the_dict():
    assert probe.spec(Declaration({"kind": "walk", "speed": 0.5})) == {"kind": "walk", "speed": 0.5}
    assert outcome(probe.spec, object()) == (ValueError, "expected a declaration object")
    assert outcome(probe.spec, Declaration(KeyError("k"))) == (KeyError, "'k'")
    assert outcome(probe.spec, Declaration([1])) == (TypeError, "'list' object cannot be converted to 'dict'")
    # An error inside the attribute lookup is not mistaken for a missing _spec.
    assert outcome(probe.spec, BrokenAttribute()) == (RuntimeError, "broken getter")


# --- error mapping ---------------------------------------------------------------------

@pytest.mark.parametrize("kind,exception", [
    ("value", ValueError), ("type", TypeError), ("overflow", OverflowError), ("io", OSError),
    ("internal", RuntimeError), ("domain", ValueError)])
def test_errors_map_to_python_exceptions_with_their_text(kind, exception):
    text = "unknown link `tool0` — ü"
    assert outcome(probe.fail, kind, text) == (exception, text)


def test_faults_of_the_binding_code_are_runtime_errors():
    assert outcome(probe.fail, "unknown_parameter") == (
        RuntimeError, "fail has no parameter `no_such_parameter`")
    assert outcome(probe.forgot_default) == (
        RuntimeError, "forgot_default: parameter `x` was omitted and the code gives no default")


# --- classes ---------------------------------------------------------------------------

def test_class_traits():
    Probe, Sealed = probe.Probe, probe.Sealed
    assert str(inspect.signature(Probe)) == "(size, *, name='probe')"
    assert Probe.__doc__ == "A probe object."
    assert Sealed.__doc__ == "Made only by Probe.seal."
    assert Probe.__module__ == "_boundary_probe"
    with pytest.raises(TypeError):
        class Sub(Probe):  # noqa: F841
            pass
    for make in (Sealed, lambda: Sealed(1, x=2), lambda: Sealed.__new__(Sealed)):
        assert outcome(make) == (TypeError, "No constructor defined for Sealed")


def test_methods_bind_with_their_qualified_names():
    p = probe.Probe(2.0, name="a")
    assert p.scale(3) == 6.0
    assert p.scale(factor=0.5) == 1.0
    assert outcome(p.scale) == (TypeError, "Probe.scale() missing 1 required positional argument: 'factor'")
    assert outcome(p.scale, 1, 2) == (TypeError, "Probe.scale() takes 1 positional argument but 2 were given")
    assert outcome(p.scale, "x") == (TypeError, "argument 'factor': must be real number, not str")
    assert outcome(probe.Probe, 1, nme="x") == (TypeError, "Probe() got an unexpected keyword argument 'nme'")
    assert outcome(probe.Probe, 1, "x") == (TypeError, "Probe() takes 1 positional argument but 2 were given")
    assert outcome(probe.Probe, -1) == (ValueError, "size must be non-negative, got -1")
    assert str(inspect.signature(probe.Probe.scale)) == "(self, /, factor)"
    assert str(inspect.signature(p.scale)) == "(factor)"


def test_instances_properties_and_repr():
    p = probe.Probe(2, name="a")
    assert (p.size, p.name, repr(p)) == (2.0, "a", "Probe(size=2.0, name='a')")
    with pytest.raises(AttributeError):
        p.size = 3
    sealed = p.seal()
    assert type(sealed) is probe.Sealed and sealed.value == 2
    assert probe.size_of(p) == 2.0
    assert outcome(probe.size_of, sealed) == (TypeError, "argument 'probe': 'Sealed' object cannot be converted to 'Probe'")
    assert outcome(probe.size_of, None) == (TypeError, "argument 'probe': 'NoneType' object cannot be converted to 'Probe'")
    assert probe.size_or_none() is None and probe.size_or_none(None) is None and probe.size_or_none(p) == 2.0


def test_objects_never_initialised_or_initialised_twice_are_refused():
    bare = probe.Probe.__new__(probe.Probe)
    assert outcome(lambda: bare.size) == (TypeError, "'Probe' object is not initialized")
    assert outcome(repr, bare) == (TypeError, "'Probe' object is not initialized")
    assert outcome(probe.size_of, bare) == (TypeError, "argument 'probe': 'Probe' object cannot be converted to 'Probe'")
    p = probe.Probe(1)
    assert outcome(p.__init__, 5) == (TypeError, "'Probe' object is already initialized")
    assert p.size == 1.0


# --- JSON values to Python ------------------------------------------------------

def test_json_values_become_plain_python_values_with_sorted_keys():
    value = probe.json_to_py('{"b": [1, -5, 2.5, 1.0, 1e2], "a": {"y": null, "x": true}, "c": "t",'
                             ' "big": 18446744073709551615, "neg": -9223372036854775808}')
    assert list(value) == ["a", "b", "big", "c", "neg"]
    assert list(value["a"]) == ["x", "y"]
    assert value["b"] == [1, -5, 2.5, 1.0, 100.0]
    assert [type(v) for v in value["b"]] == [int, int, float, float, float]
    assert value["big"] == 2**64 - 1 and value["neg"] == -2**63
    assert value["a"] == {"x": True, "y": None} and value["c"] == "t"
    # Byte order: an upper-case key and a non-ASCII one.
    assert list(probe.json_to_py('{"é": 1, "b": 2, "B": 3}')) == ["B", "b", "é"]
