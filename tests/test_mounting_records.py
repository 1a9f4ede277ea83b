"""The mounting records of a catalog product (mating faces with their drawing
detail, requirements, the declaration and its snapshot triple) held against
second opinions: the writers against Python's json.dumps, the schema
fragments against jsonschema (draft 2020-12) with the readers as the other
side of a differential, and MountingSpec::validate on an ISO 9409-1-50-4-M6
flange pair taken from the standards."""

import copy
import json
from pathlib import Path

import jsonschema
import pytest

import zorvane._core as core

hooks = core._catalog
FIXTURES = Path(__file__).parent / "fixtures" / "mounting"
ARM = json.loads((FIXTURES / "iso9409_arm.json").read_text())
TOOL = json.loads((FIXTURES / "iso9409_tool.json").read_text())


def dumps_compact(v, **kw):
    return json.dumps(v, separators=(",", ":"), ensure_ascii=False, **kw)


def validate(package):
    return hooks.validate("mounting", json.dumps(package["mounting"]), json.dumps(package["sources"]),
                         json.dumps(package["order"]))


def contains(written, given):
    """Everything the input said is in what was written (defaults may be added)."""
    if isinstance(given, dict):
        return isinstance(written, dict) and all(
            (v is None and written.get(k) is None) or (k in written and contains(written[k], v))
            for k, v in given.items() if not (k in ("fasteners", "catalog_alternatives") and v == []))
    if isinstance(given, list):
        # A record given in its array form comes back as an object.
        if isinstance(written, dict):
            return all(contains(w, g) for w, g in zip(written.values(), given))
        return len(written) == len(given) and all(contains(w, g) for w, g in zip(written, given))
    return written == given


# ---- the flange pair --------------------------------------------------------------

def test_iso_flange_pair_validates():
    assert validate(ARM) is None
    assert validate(TOOL) is None
    flange = ARM["mounting"]["interfaces"][1]["geometry"]
    tool = TOOL["mounting"]["interfaces"][0]
    # The two faces as the standards give them: the same pitch circle, the
    # tool's clearance holes over the arm's tapped ones, opposite normals.
    assert [h["position_mm"] for h in tool["geometry"]["holes"]] == \
        [h["position_mm"] if isinstance(h, dict) else h[1] for h in flange["holes"]]
    assert flange["normal_z"] == -tool["geometry"]["normal_z"]


@pytest.mark.parametrize("change,message", [
    (lambda m: m["interfaces"][0]["geometry"]["holes"][0].update(id="  "), "mounting identifiers must not be blank"),
    (lambda m: m["interfaces"][0]["geometry"]["locators"][1].update(id="c2"),
     "mounting features need unique ids and finite positions"),
    (lambda m: m["interfaces"][0]["geometry"]["holes"][0].update(kind="threaded"),
     "mounting fasteners must reference distinct declared clearance holes"),
    (lambda m: m["interfaces"][0]["clearance"].update(solids=[]),
     "complete clearance requires conservative solid envelopes"),
    (lambda m: m["interfaces"][0]["allowed_poses"][0].update(quaternion=[0, 0, 0, 1 + 6e-7]),
     "mounting pose needs finite metres and a unit XYZW quaternion"),
    (lambda m: m["interfaces"][0]["allowed_poses"][0].update(quaternion=[0, 0, 0, 1 + 4e-7]), None),
    (lambda m: m["requirements"][1].update(order_requires=2), "mounting order_requires index is out of range"),
    (lambda m: m["interfaces"][0]["geometry"].update(normal_z=0), "mounting normal_z must be -1 or 1"),
], ids=["blank hole id", "hole and locator share an id", "fastener names a threaded hole",
        "complete without solids", "w = 1 + 6e-7", "w = 1 + 4e-7", "order_requires past the end", "normal_z 0"])
def test_single_changes_give_their_sentence(change, message):
    package = copy.deepcopy(TOOL)
    change(package["mounting"])
    assert validate(package) == message


# ---- writers and the round trip ------------------------------------------------

RECORDS = {
    "MountingSpec": TOOL["mounting"],
    "MountInterface": TOOL["mounting"]["interfaces"][0],
    "MountPose": TOOL["mounting"]["interfaces"][0]["allowed_poses"][1],
    "MountRequirement": TOOL["mounting"]["requirements"][0],
    "MountAlternative": TOOL["mounting"]["requirements"][0]["catalog_alternatives"][0],
    "InterfacePair": TOOL["mounting"]["requirements"][0]["interface_pair"],
    "MountGeometry": ARM["mounting"]["interfaces"][1]["geometry"],
    "MountHole": ARM["mounting"]["interfaces"][1]["geometry"]["holes"][0],
    "MountLocator": ARM["mounting"]["interfaces"][1]["geometry"]["locators"][1],
    "MountThread": {"diameter_mm": 6, "pitch_mm": 1},
    "FastenerRules": TOOL["mounting"]["interfaces"][0]["geometry"]["holes"][3]["fastener_rules"],
    "DimensionRange": {"min": 6.4, "max": 6.6},
    "MountFastener": TOOL["mounting"]["interfaces"][0]["fasteners"][0],
    "MountClearance": TOOL["mounting"]["interfaces"][0]["clearance"],
    "MountBox": TOOL["mounting"]["interfaces"][0]["clearance"]["solids"][0],
}


@pytest.mark.parametrize("record", list(RECORDS) + ["arm", "mounting null"])
def test_round_trip_and_writers_match_json_dumps(record):
    name, given = (record, RECORDS.get(record))
    if record == "arm":
        name, given = "MountingSpec", ARM["mounting"]
    if record == "mounting null":
        name, given = "mounting", None
    text = json.dumps(given, ensure_ascii=False)
    compact, pretty, value = hooks.forms(name, text)
    # text -> tree -> compact -> indented -> text: every path writes the same.
    assert hooks.forms(name, text, True) == (compact, pretty, value)
    assert hooks.forms(name, compact, True) == (compact, pretty, value)
    assert hooks.forms(name, pretty) == (compact, pretty, value)
    assert hooks.forms(name, value) == (compact, pretty, value)
    written = json.loads(compact)
    assert compact == dumps_compact(written)
    assert pretty == json.dumps(written, indent=2, ensure_ascii=False)
    assert value == dumps_compact(written, sort_keys=True)
    assert contains(written, given)


def test_a_bare_face_and_its_detail_write_every_key():
    compact, _, _ = hooks.forms("MountInterface", '{"frame":"tool0","role":"flange","geometry":{"normal_z":1},'
                                                  '"clearance":null,"fasteners":[]}')
    assert json.loads(compact) == {
        "frame": "tool0", "role": "flange", "interface_id": None, "allowed_poses": None, "evidence": [], "note": None,
        "requirements_complete": False,
        "geometry": {"normal_z": 1, "frame_verified": False, "complete": False, "holes": [], "locators": [],
                     "evidence": []}}
    assert list(json.loads(compact)) == ["frame", "role", "interface_id", "allowed_poses", "evidence", "note",
                                         "requirements_complete", "geometry"]


def test_snapshot_triple_travels_whole():
    snapshot = [TOOL["mounting"], TOOL["order"], TOOL["sources"]]
    out = hooks.mounting_snapshot(json.dumps(snapshot))
    assert out == dumps_compact(json.loads(out))
    mounting, order, sources = json.loads(out)
    assert mounting == json.loads(hooks.forms("MountingSpec", json.dumps(TOOL["mounting"]))[0])
    assert order == json.loads(hooks.forms("order", json.dumps(TOOL["order"]))[0])
    assert sources == TOOL["sources"]
    assert hooks.mounting_snapshot(out) == out
    assert hooks.mounting_snapshot(' [null, null, [{"kind":"standard","url":"ISO 9409-1"}]] ') == \
        '[null,null,[{"kind":"standard","url":"ISO 9409-1","ref":null,"fetched_at":null}]]'


@pytest.mark.parametrize("text,message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("[null,null]", "invalid length 2, expected a tuple of size 3 at line 1 column 10"),
    ('{"a":1}', "invalid type: map, expected a tuple of size 3 at line 1 column 0"),
    ("[null,null,[],]", "trailing comma at line 1 column 15"),
    ("[null,null,[],null]", "trailing characters at line 1 column 15"),
    ("[null,null,null]", "invalid type: null, expected a sequence at line 1 column 15"),
])
def test_snapshot_refusals(text, message):
    with pytest.raises(ValueError) as err:
        hooks.mounting_snapshot(text)
    assert str(err.value) == message


HOSTILE = [
    ("normal_z 300", "MountGeometry", '{"normal_z":300}', "invalid value: integer `300`, expected i8 at line 1 column 15"),
    ("normal_z 1.0", "MountGeometry", '{"normal_z":1.0}',
     "invalid type: floating point `1.0`, expected i8 at line 1 column 15"),
    ("deep nesting", "MountingSpec", "[" * 100000 + "]" * 100000,
     "invalid type: sequence, expected a string at line 1 column 3"),
    ("lone surrogate", "MountBox", json.dumps({"id": "\udc00"}), "lone leading surrogate in hex escape at line 1 column 14"),
    ("NaN token", "DimensionRange", json.dumps({"min": float("nan"), "max": 1}), "expected value at line 1 column 9"),
]


@pytest.mark.parametrize("name,record,text,message", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_inputs_are_refused(name, record, text, message):
    with pytest.raises(ValueError) as err:
        hooks.forms(record, text)
    assert str(err.value) == message


# ---- schema differential ----------------------------------------------------------

SCHEMA = json.loads(hooks.schema())


def test_the_mounting_fragments_are_a_valid_schema():
    jsonschema.Draft202012Validator.check_schema(SCHEMA)
    for record in RECORDS:
        assert SCHEMA["$defs"][record]["additionalProperties"] is False


def validator(record):
    return jsonschema.Draft202012Validator({"$ref": f"#/$defs/{record}", "$defs": SCHEMA["$defs"]})


REPLACEMENTS = [None, True, 0, 1, -1, 300, 1.5, 1.0, 2**64, 2**70, "x", "", "mount", "pin", "threaded", [],
                [0.5, 1, 2], [1, 2], [0, 0, 0, 1], {}, {"pin": None}, {"mount": None, "flange": None}]
INTEGER_FIELDS = {"normal_z", "order_requires"}
ENUM_FIELDS = {"role", "kind"}
RECORD_FIELDS = {"thread", "fastener_rules", "diameter_mm", "depth_mm", "thread_start_mm", "grip_mm", "length_mm",
                 "washer_mm", "torque_nm", "geometry", "clearance", "interface_pair"}


def allowed(key, value):
    """Where reader and schema disagree by design, and why."""
    if key in INTEGER_FIELDS and isinstance(value, float) and value.is_integer():
        return "an integral float (`normal_z: 1.0`) is an integer to the schema; the reader keeps integers integers"
    if key == "order_requires" and isinstance(value, int) and value > 2**64 - 1:
        return "an index beyond 64 bits is a float to the reader"
    if key in ENUM_FIELDS and isinstance(value, dict) and len(value) == 1:
        return "an enumeration value may be a one-key object holding null"
    if key in RECORD_FIELDS and isinstance(value, list):
        return "a nested record may be given in its array form"
    return None


# The records as written: the fixtures mix in array forms, which the
# schema does not describe.
VALID = {record: json.loads(hooks.forms(record, json.dumps(given))[0]) for record, given in RECORDS.items()}


def cases():
    for record, valid in VALID.items():
        yield record, None, None, valid
        for key in valid:
            yield record, key, "missing", {k: v for k, v in valid.items() if k != key}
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
    disagreements, excused = [], set()
    for record, key, change, obj in cases():
        if validator(record).is_valid(obj) != reader_accepts(record, obj):
            why = allowed(key, change)
            if why is None:
                disagreements.append((record, key, change))
            else:
                excused.add(why)
    assert disagreements == []
    # Each excuse of the list is met at least once.
    assert len(excused) == 4


@pytest.mark.parametrize("record,text", [
    ("MountGeometry", '{"normal_z": 1.0}'),
    ("MountHole", '["h", [0, 0], "clearance"]'),
    ("MountLocator", '{"id": "l", "kind": {"pin": null}, "position_mm": [1, 2]}'),
    ("MountFastener", '{"holes": [], "thread": [6], "head_standard": "a", "property_class": "b",'
                      ' "length_mm": [1, 2], "washer_mm": [0, 0], "torque_nm": [0, 0]}'),
])
def test_the_allow_list_names_real_disagreements(record, text):
    obj = json.loads(text)
    assert validator(record).is_valid(obj) != reader_accepts(record, obj)
