"""The catalog records as a manifest reader meets them, held against second
opinions: the writers against Python's json.dumps, the schema fragments
against jsonschema (draft 2020-12), blankness against the `regex` module's
White_Space class, and the kit offset's quaternion against pybullet and
pinocchio. Sections arrive as Python's json.dumps writes them."""

import json
import math
import random

import jsonschema
import numpy as np
import pytest
import regex

import zorvane._core as core

hooks = core._catalog

# ---- realistic sections -----------------------------------------------------

SOURCES = [
    {"kind": "manufacturer_datasheet", "url": "https://example.com/2F-85 datasheet.pdf", "ref": "rev C\tp. 7",
     "fetched_at": "2026-03-01"},
    {"kind": "manufacturer_cad", "url": "https://example.com/2f85.step", "ref": None, "fetched_at": None},
    {"kind": "user_drawing", "url": "file:///zeichnungen/Greifer-Flansch ø50.pdf", "ref": "Blatt 2 — Ansicht A",
     "fetched_at": None},
]
ORDER = {
    "part_number": "KIT-2F-85",
    "unit": "kit",
    "includes": [
        {"name": "UR5e arm", "catalog": "acme/arms/ur5e/r3", "part_number": None, "qty": 1, "note": None},
        {"name": "2F-85 gripper", "catalog": "acme/grippers/2f-85/r2", "part_number": "GRP-ED-2F-85", "qty": 2,
         "note": "Zwei Backen,\tnicht getauscht"},
        {"name": "cable set", "catalog": None, "part_number": "CB-6", "qty": 1, "note": None},
    ],
    "requires": [
        {"category": "screw", "catalog": None, "part_number": "ISO 4762 M6x20", "qty": 4, "note": "8.8"},
        {"category": None, "catalog": "acme/adapters/iso-50/r1", "part_number": None, "qty": 1, "note": None},
    ],
    "note": None,
}
KIT = {
    "base": "acme/arms/ur5e/r3",
    "attachments": [
        {"package": "acme/grippers/2f-85/r2", "alias": "left", "parent_frame": "tool0", "mount_frame": "robotiq_base",
         "offset": {"xyz": [0.0, 0.0, 0.005], "rpy": [0.0, 0.0, 1.5707963267948966]}},
        {"package": "acme/grippers/2f-85/r2", "alias": "right", "parent_frame": "left/tool_b",
         "mount_frame": "robotiq_base", "offset": {"xyz": [0.0, 0.0, 0.0], "rpy": [0.0, 0.0, 0.0]}},
    ],
    "manufacturer_support": [
        {"host": "acme/arms/ur5e/r3", "scope": "mechanical_mounting",
         "evidence": [{"source": 0, "section": "p. 7, Tabelle 3"}], "note": None},
    ],
    "representation": {"status": "verified", "evidence": [{"source": 1, "section": "assembly ☺ model"}],
                       "note": "CAD assembly from the manufacturer 😀"},
}
COMPATIBILITY = {
    "mounts": ["ISO 9409-1-50-4-M6", "ISO 9409-1-50-4-M6"],
    "requires_adapter": ["ISO 9409-1-40-4-M6"],
    "programs": [
        {"name": "UR+", "status": "listed", "evidence": [{"source": 0, "section": "p. 1"}], "note": None},
        {"name": "Robotiq Ready", "status": "unknown", "evidence": [], "note": "\u00e0 confirmer"},
    ],
    "payload_kg": 5,
    "temperature_c": {"min": -10, "max": 50.5, "inner": {"z": [1, -2, 2.5], "a": None}},
    "ip_rating": "IP54",
    "cleanroom": False,
}

# Each section as the manifest gives it, and as the writers must give it
# back in declared order (defaults filled in).
SECTIONS = [
    ("sources", SOURCES, SOURCES),
    ("order", {"part_number": "KIT-2F-85", "unit": "kit", "includes": ORDER["includes"][:1]},
     {"part_number": "KIT-2F-85", "unit": "kit", "includes": ORDER["includes"][:1], "requires": [], "note": None}),
    ("order", ORDER, ORDER),
    ("order", {}, {"part_number": None, "unit": "each", "includes": [], "requires": [], "note": None}),
    ("kit", KIT, KIT),
    ("kit", {"base": "a/b/c/r1", "attachments": [{"package": "a/b/d/r1", "alias": "x", "parent_frame": "p",
                                                  "mount_frame": "m"}],
             "representation": {"status": "unknown", "note": ""}},
     {"base": "a/b/c/r1", "attachments": [{"package": "a/b/d/r1", "alias": "x", "parent_frame": "p",
                                           "mount_frame": "m",
                                           "offset": {"xyz": [0.0, 0.0, 0.0], "rpy": [0.0, 0.0, 0.0]}}],
      "manufacturer_support": [], "representation": {"status": "unknown", "evidence": [], "note": ""}}),
    ("compatibility", COMPATIBILITY,
     {k: COMPATIBILITY[k] for k in ("mounts", "requires_adapter", "programs")} |
     {k: COMPATIBILITY[k] for k in sorted(COMPATIBILITY) if k not in ("mounts", "requires_adapter", "programs")}),
    ("compatibility", {}, {"mounts": [], "requires_adapter": [], "programs": []}),
]


def sort_nested(v):
    if isinstance(v, dict):
        return {k: sort_nested(v[k]) for k in sorted(v)}
    if isinstance(v, list):
        return [sort_nested(x) for x in v]
    return v


def nested_sorted_objects(section, expected):
    # Objects kept under unknown keys come back with their keys sorted.
    if section != "compatibility":
        return expected
    own = ("mounts", "requires_adapter", "programs")
    return {k: (v if k in own else sort_nested(v)) for k, v in expected.items()}


@pytest.mark.parametrize("tree", [False, True], ids=["text", "tree"])
@pytest.mark.parametrize("section,given,expected", SECTIONS)
def test_writers_match_json_dumps_byte_for_byte(section, given, expected, tree):
    # The manifest hands sections over as json.dumps writes them (non-ASCII
    # escaped, astral characters as surrogate pairs); the writers give the
    # declared order compactly and indented, and the value form sorted.
    compact, pretty, value = hooks.forms(section, json.dumps(given), tree)
    expected = nested_sorted_objects(section, expected)
    assert compact == json.dumps(expected, separators=(",", ":"), ensure_ascii=False)
    assert pretty == json.dumps(expected, indent=2, ensure_ascii=False)
    assert value == json.dumps(expected, separators=(",", ":"), ensure_ascii=False, sort_keys=True)
    # And each written form reads back to the same record.
    for text in (compact, pretty, value):
        assert hooks.forms(section, text) == (compact, pretty, value)


def test_floats_whose_forms_differ_compare_by_value():
    # Python writes 1e-07 and 1e+16 where the writer gives 1e-7 and 1e+16;
    # the numbers are the same.
    offset = {"xyz": [1e-07, 1e16, 123456789.125], "rpy": [-0.0, 2.5e-300, 1.7976931348623157e308]}
    compact, pretty, value = hooks.forms("KitOffset", json.dumps(offset))
    for text in (compact, pretty, value):
        back = json.loads(text)
        assert back == offset
        assert math.copysign(1.0, back["rpy"][0]) == -1.0


HOSTILE = [
    # What json.dumps and a YAML loader can hand over, refused where it stands.
    ("lone surrogate", "sources", json.dumps([{"kind": "k", "url": "\ud800"}]),
     "unexpected end of hex escape at line 1 column 30"),
    ("NaN token", "compatibility", json.dumps({"x": float("nan")}), "expected value at line 1 column 7"),
    ("Infinity token", "compatibility", json.dumps({"x": [float("inf")]}), "expected value at line 1 column 8"),
    ("-Infinity token", "compatibility", json.dumps({"x": -float("inf")}), "invalid number at line 1 column 8"),
    ("quantity beyond 64 bits", "OrderInclude", json.dumps({"name": "a", "qty": 2**70}),
     "invalid type: floating point `1.1805916207174113e+21`, expected u32 at line 1 column 43"),
    ("deep nesting in an unknown key", "compatibility", json.dumps({"x": 1}).replace("1", "[" * 100000 + "]" * 100000),
     "recursion limit exceeded at line 1 column 133"),
]


@pytest.mark.parametrize("name,section,text,message", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_sections_are_refused_with_their_place(name, section, text, message):
    with pytest.raises(ValueError) as err:
        hooks.forms(section, text)
    assert str(err.value) == message


def test_surrogate_pairs_read_as_one_character():
    compact, _, _ = hooks.forms("MountEvidence", json.dumps({"source": 0, "section": "😀"}))
    assert compact == '{"source":0,"section":"😀"}'


# ---- schema -------------------------------------------------------------------

SCHEMA = json.loads(hooks.schema())
RECORDS = ["CatalogSource", "MountEvidence", "CatalogOrder", "OrderInclude", "OrderRequirement", "KitSpec",
           "KitAttachment", "KitOffset", "KitSupport", "KitRepresentation", "Compatibility", "ProgramListing"]


def test_the_fragments_make_a_valid_schema_document():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    mounting = ["MountingSpec", "MountInterface", "MountPose", "MountRequirement", "MountAlternative", "InterfacePair",
                "MountGeometry", "MountHole", "MountLocator", "MountThread", "FastenerRules", "DimensionRange",
                "MountFastener", "MountClearance", "MountBox", "InterfaceRole", "HoleKind", "LocatorKind"]
    assert sorted(SCHEMA["$defs"]) == sorted(RECORDS + ["KitScope", "RepresentationStatus", "ListingStatus"] + mounting)


def validator(record):
    return jsonschema.Draft202012Validator({"$ref": f"#/$defs/{record}", "$defs": SCHEMA["$defs"]})


# One valid object per record; the differential mutates their fields.
VALID = {
    "CatalogSource": SOURCES[0],
    "MountEvidence": {"source": 3, "section": "p. 2"},
    "CatalogOrder": ORDER,
    "OrderInclude": ORDER["includes"][1],
    "OrderRequirement": ORDER["requires"][0],
    "KitSpec": KIT,
    "KitAttachment": KIT["attachments"][0],
    "KitOffset": KIT["attachments"][0]["offset"],
    "KitSupport": KIT["manufacturer_support"][0],
    "KitRepresentation": KIT["representation"],
    "Compatibility": COMPATIBILITY,
    "ProgramListing": COMPATIBILITY["programs"][0],
}
REPLACEMENTS = [None, True, 0, 1, -1, 1.5, 1.0, 2**32, 2**64, 2**70, "x", "", "verified", "mechanical_mounting",
                [], [0.5, 1, 2], [1, 2], {}, {"verified": None}, {"listed": None, "unknown": None}]
INTEGER_FIELDS = {"qty", "source"}
ENUM_FIELDS = {"scope", "status"}
RECORD_FIELDS = {"offset", "representation"}


def allowed(key, value):
    """Where reader and schema disagree by design, and why."""
    if key in INTEGER_FIELDS and isinstance(value, float) and value.is_integer():
        return "an integral float is an integer to the schema; the reader keeps integer fields integers"
    if key == "qty" and isinstance(value, int) and not isinstance(value, bool) and value > 2**32 - 1:
        return "`qty` is a u32; the schema has its format but no maximum"
    if key == "source" and isinstance(value, int) and not isinstance(value, bool) and value > 2**64 - 1:
        return "an index beyond 64 bits is a float to the reader"
    if key in ENUM_FIELDS and isinstance(value, dict) and len(value) == 1:
        return "an enumeration value may be a one-key object holding null"
    if key in RECORD_FIELDS and isinstance(value, list):
        return "a nested record may be given in its array form"
    return None


def cases():
    for record, valid in VALID.items():
        yield record, None, None, valid
        for key in valid:
            missing = {k: v for k, v in valid.items() if k != key}
            yield record, key, "missing", missing
            for value in REPLACEMENTS:
                yield record, key, value, valid | {key: value}
        yield record, "unknown", "extra key", valid | {"unknown": 1}


def reader_accepts(record, obj):
    try:
        hooks.forms(record, json.dumps(obj))
        return True
    except ValueError:
        return False


def test_reader_and_schema_agree_apart_from_the_allow_list():
    disagreements = []
    compared = 0
    for record, key, change, obj in cases():
        schema_ok = validator(record).is_valid(obj)
        reader_ok = reader_accepts(record, obj)
        compared += 1
        if schema_ok != reader_ok and not allowed(key, change):
            disagreements.append((record, key, change, reader_ok, schema_ok))
    assert disagreements == []
    assert compared > 1000


@pytest.mark.parametrize("record,text,why", [
    ("MountEvidence", "[3,\"p. 2\"]", "array form"),
    ("CatalogSource", "[\"k\",\"u\"]", "array form"),
    ("KitRepresentation", "[{\"verified\":null},[],\"n\"]", "array form, enumeration as an object"),
    ("OrderInclude", "{\"name\":\"a\",\"qty\":4294967296}", "qty above u32"),
])
def test_the_allow_list_holds_real_disagreements(record, text, why):
    # What the allow-list excuses does happen; nothing else does.
    obj = json.loads(text)
    assert validator(record).is_valid(obj) != reader_accepts(record, obj), why


# ---- blankness ----------------------------------------------------------------

def test_blank_is_unicode_white_space_over_every_code_point():
    white = regex.compile(r"\p{White_Space}")
    wrong = [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF
             and hooks.is_blank(chr(cp)) != bool(white.fullmatch(chr(cp)))]
    assert wrong == []
    space = [cp for cp in range(0x3001) if white.fullmatch(chr(cp))]
    assert len([cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF and white.fullmatch(chr(cp))]) == 25
    assert hooks.is_blank("".join(map(chr, space)))
    blank_run = regex.compile(r"\p{White_Space}*")
    for text in ["", " \u3000\t", " a ", "\x1c\x1d", "\u200b", "\u00a0\u2028x", "x"]:
        assert hooks.is_blank(text) == bool(blank_run.fullmatch(text)), repr(text)
    # Python's str.isspace takes the separators U+001C..U+001F; blankness does not.
    assert "\x1c".isspace() and not hooks.is_blank("\x1c")


# ---- kit offsets ----------------------------------------------------------------

def rpy_table():
    rng = random.Random(76)
    fixed = [(0, 0, math.pi / 2), (0, math.pi / 2, 0), (math.pi, 0, 0), (-math.pi, math.pi / 2, -math.pi),
             (0.3, -1.2, 2.9), (1e-9, -1e-9, 0.0), (7.0, -8.5, 12.0)]
    return fixed + [tuple(rng.uniform(-4, 4) for _ in range(3)) for _ in range(200)]


def quat_matrix(q):
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def test_kit_offset_quaternion_matches_pybullet_and_pinocchio():
    import pybullet
    import pinocchio

    h = math.sqrt(0.5)
    assert hooks.kit_offset_quaternion((0, 0, math.pi / 2)) == pytest.approx((0, 0, h, h), abs=2e-16)
    for rpy in rpy_table():
        q = hooks.kit_offset_quaternion(rpy)
        assert np.linalg.norm(q) == pytest.approx(1.0, abs=1e-15)
        assert q == pytest.approx(pybullet.getQuaternionFromEuler(rpy), abs=1e-12), rpy
        assert np.abs(quat_matrix(q) - pinocchio.rpy.rpyToMatrix(*rpy)).max() < 1e-12, rpy
