"""The JSON record engine held against second opinions: Python's json reads
every text it writes and agrees with its compact and indented layouts where
the number rules coincide, and written records validate against the
engine's own JSON Schema (draft 2020-12) with the jsonschema package."""

import json
import math
import random
import re
import subprocess

import pytest
from _build_tools import find_tool, skip_reason

jsonschema = pytest.importorskip("jsonschema")


CLI = find_tool("zorvane_scene", "wire_json_cli")
pytestmark = pytest.mark.skipif(CLI is None, reason=skip_reason("wire_json_cli"))


def run(*args, doc=None):
    out = subprocess.run([CLI, *args], input=doc, capture_output=True, text=True, check=False)
    assert out.returncode in (0, 1), out.stderr
    return out.returncode, out.stdout


def write(type_name, doc, mode="compact", path="text"):
    code, out = run("write", type_name, mode, path, doc=doc)
    assert code == 0, out
    return out


def schema(type_name):
    code, out = run("schema", type_name)
    assert code == 0
    return json.loads(out)


# ---- generated records -------------------------------------------------------

# Decimal exponents where Python's repr and the record writers lay a float
# out the same way: plain for [-4, 15], exponent form with a signed
# two-digit-or-more exponent from 16 up and from -10 down.
COINCIDING_EXPONENTS = list(range(-4, 16)) + list(range(16, 40)) + list(range(-40, -9))


def rand_float(rng, exponents=COINCIDING_EXPONENTS):
    e = rng.choice(exponents)
    mantissa = rng.choice([1.0, 2.5, rng.random() * 9 + 1, float(rng.randint(1, 9))])
    v = float(f"{mantissa!r}e{e}")
    return -v if rng.random() < 0.3 else v


def rand_text(rng):
    alphabet = ["a", "Z", " ", "/", "\\", '"', "\t", "\n", "\x01", "\x1f", "\x7f", "é", "€", "😀"]
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 8)))


def rand_pose(rng):
    return {"position": [rand_float(rng) for _ in range(3)], "quaternion": [rand_float(rng) for _ in range(4)]}


def rand_geometry(rng):
    kind = rng.choice(["box", "cylinder", "sphere", "mesh"])
    if kind == "box":
        return {"kind": "box", "size": [rand_float(rng) for _ in range(3)]}
    if kind == "cylinder":
        return {"kind": "cylinder", "radius": rand_float(rng), "length": rand_float(rng)}
    if kind == "sphere":
        return {"kind": "sphere", "radius": rand_float(rng)}
    return {"kind": "mesh", "url": rand_text(rng), "ext": rand_text(rng), "scale": [rand_float(rng) for _ in range(3)]}


def rand_sample(rng):
    """A Sample in the writer's own form: keys in declaration order, fields
    left out exactly where the writer leaves them out."""
    s = {"name": rand_text(rng), "x": rand_float(rng)}
    values = [rand_float(rng) for _ in range(rng.randint(0, 3))]
    if values:
        s["values"] = values
    if rng.random() < 0.5:
        # Dyadic, so its single-precision digits are the double's.
        s["gain"] = rng.choice([0.5, -1.25, 1024.0, 0.0078125])
    s["count"] = rng.randint(0, 2**32 - 1)
    s["index"] = rng.randint(0, 2**64 - 1)
    s["offset"] = rng.randint(-128, 127)
    s["on"] = rng.random() < 0.5
    s["pose"] = rand_pose(rng) if rng.random() < 0.5 else None
    s["shapes"] = [rand_geometry(rng) for _ in range(rng.randint(0, 3))]
    s["level"] = rng.choice(["low", "high", "peak"])
    weights = {rand_text(rng): rand_float(rng) for _ in range(rng.randint(0, 3))}
    if weights:
        s["weights"] = dict(sorted(weights.items(), key=lambda kv: kv[0].encode()))
    s["anchor"] = [rand_text(rng), rand_pose(rng)]
    s["extra"] = rng.choice([None, {"a": [1, -2, 2.5, True], "b": {"c": None}}, "text", 3])
    return s


def sorted_keys(v):
    if isinstance(v, dict):
        return {k: sorted_keys(v[k]) for k in sorted(v, key=lambda k: k.encode())}
    if isinstance(v, list):
        return [sorted_keys(e) for e in v]
    return v


@pytest.fixture(scope="module")
def samples():
    rng = random.Random(20240611)
    return [rand_sample(rng) for _ in range(60)]


# ---- tests -----------------------------------------------------------------------


def test_compact_and_indented_texts_agree_with_python_json(samples):
    """Python's json reads what the writers produce, and json.dumps of the
    same value gives the same bytes where the number layouts coincide."""
    doc = json.dumps(samples, ensure_ascii=False)
    for path in ("text", "tree"):
        compact = write("SampleList", doc, "compact", path)
        assert json.loads(compact) == samples
        assert compact == json.dumps(samples, ensure_ascii=False, separators=(",", ":"))
        pretty = write("SampleList", doc, "pretty", path)
        assert pretty == json.dumps(samples, ensure_ascii=False, indent=2)
    # The in-memory value sorts keys (the union tag among them).
    value = write("SampleList", doc, "value")
    assert value == json.dumps(sorted_keys(samples), ensure_ascii=False, separators=(",", ":"))


def test_numbers_where_layouts_differ_still_read_back_exactly():
    """Exponents -5 to -9 are written plainly or as 1e-6 where Python writes
    1e-05 / 1e-06; both must name the same double."""
    rng = random.Random(7)
    values = [rand_float(rng, exponents=list(range(-9, -4))) for _ in range(200)]
    values += [1e-6, 1e-5, 1e17, 1e16, 1e15, 5e-324, 1.7976931348623157e308, -0.0, 0.1 + 0.2]
    pose = {"position": [1e17, 1e-5, 3.0], "quaternion": [0.0, 0.0, 0.0, 1.0]}
    doc = json.dumps([{"name": "", "x": 1e-6, "index": 0, "anchor": ["", pose], "values": values}])
    text = write("SampleList", doc)
    back = json.loads(text)[0]["values"]
    assert back == values
    assert [math.copysign(1, v) for v in back] == [math.copysign(1, v) for v in values]
    assert '"x":1e-6' in text and "[1e+17,0.00001,3.0]" in text


@pytest.mark.parametrize("type_name", ["PoseMsg", "FrameMsg", "GeometryMsg", "NamedPoseList", "Sample"])
def test_schema_is_a_valid_draft_2020_12_schema(type_name):
    s = schema(type_name)
    jsonschema.Draft202012Validator.check_schema(s)
    assert s["$schema"] == "https://json-schema.org/draft/2020-12/schema"


def test_written_records_validate_against_their_schema(samples):
    validator = jsonschema.Draft202012Validator(schema("Sample"))
    for s in samples:
        doc = json.dumps(s)
        for mode in ("compact", "pretty", "value"):
            validator.validate(json.loads(write("Sample", doc, mode)))
    rng = random.Random(3)
    geometry = jsonschema.Draft202012Validator(schema("GeometryMsg"))
    frame = jsonschema.Draft202012Validator(schema("FrameMsg"))
    for _ in range(40):
        geometry.validate(json.loads(write("GeometryMsg", json.dumps(rand_geometry(rng)))))
        frame.validate(json.loads(write("FrameMsg", json.dumps({"name": rand_text(rng), "pose": rand_pose(rng)}))))


def test_schema_refuses_what_the_reader_refuses():
    """The schema describes the reader: a document it refuses for a missing
    field, a wrong tag or a short array, the schema refuses too."""
    geometry = jsonschema.Draft202012Validator(schema("GeometryMsg"))
    sample = jsonschema.Draft202012Validator(schema("Sample"))
    bad = [
        (geometry, "GeometryMsg", {"kind": "mesh", "url": "a", "scale": [1, 1, 1]}),
        (geometry, "GeometryMsg", {"kind": "Box", "size": [1, 2, 3]}),
        (geometry, "GeometryMsg", {"kind": "box", "size": [1, 2]}),
        (sample, "Sample", {"name": "n", "x": 1.0, "index": 0, "anchor": ["a"]}),
        (sample, "Sample", {"name": "n", "x": 1.0, "index": -1, "anchor": ["a", {"position": [0, 0, 0], "quaternion": [0, 0, 0, 1]}]}),
        (sample, "Sample", {"name": "n", "x": 1.0, "index": 0, "count": None, "anchor": ["a", {"position": [0, 0, 0], "quaternion": [0, 0, 0, 1]}]}),
    ]
    for validator, type_name, doc in bad:
        assert not validator.is_valid(doc), doc
        code, out = run("write", type_name, "compact", "text", doc=json.dumps(doc))
        assert code == 1 and out.startswith("error: "), out
    # Optional fields admit null in both.
    ok = {"name": "n", "x": 1.0, "index": 0, "gain": None, "pose": None,
          "anchor": ["a", {"position": [0, 0, 0], "quaternion": [0, 0, 0, 1]}]}
    assert sample.is_valid(ok)
    write("Sample", json.dumps(ok))


def test_error_positions_differ_by_path():
    """A record error inside a union has a position when read from text, and
    none when read from an already parsed value (a studio message)."""
    doc = '[{"kind":"box","size":[1,2]}]'
    wrapped = json.dumps([{"name": "n", "x": 0.0, "index": 0, "shapes": json.loads(doc),
                           "anchor": ["a", {"position": [0, 0, 0], "quaternion": [0, 0, 0, 1]}]}])
    code, text_err = run("write", "SampleList", "compact", "text", doc=wrapped)
    assert code == 1
    assert re.fullmatch(r"error: invalid length 2, expected an array of length 3 at line 1 column \d+", text_err)
    code, tree_err = run("write", "SampleList", "compact", "tree", doc=wrapped)
    assert tree_err == "error: invalid length 2, expected an array of length 3"
