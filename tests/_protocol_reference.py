"""The studio protocol's reference page, docs/studio-protocol.md, as the
code declares the protocol.

The test-only tool `wire_json_cli protocol` prints every client command and
server message with its fields as the record engine holds them, and every
record they carry. From that and the page as it stands, `render` writes the
page again: the prose above "## Client commands" and every description and
meaning the page gives are kept; each heading, field list, type, presence
and default is the code's. The page is right when rendering it changes
nothing and no command, message or field is left without a description.

Run as a script (with the build's tools, see _build_tools) to rewrite the
page after the protocol changed; then describe what it added.
"""

from __future__ import annotations

import json
import pathlib
import re
import subprocess
import sys

PAGE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "studio-protocol.md"

SECTIONS = ("## Client commands", "## Server messages", "## Records")
# The lines that open what `render` writes under a heading; anything
# between the heading and such a line is the page's own description.
GENERATED_STARTS = ("| field |", "No fields.", "Tagged by `", "One of:")


def dump(tool: pathlib.Path) -> dict:
    out = subprocess.run([str(tool), "protocol"], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


# ---- reading what the page says -------------------------------------------------


def _cells(row: str) -> list[str]:
    """The cells of a table row; a `|` inside a cell is written `\\|`."""
    parts = re.split(r"(?<!\\)\|", row.strip())
    return [p.strip() for p in parts[1:-1]]


def kept(page: str) -> tuple[str, dict, dict]:
    """The page's own words: the prose before the generated sections, the
    description under each heading and the meaning of each field, keyed by
    (section, heading path) and (section, heading path, field)."""
    head = page.split(SECTIONS[0], 1)[0] if SECTIONS[0] in page else page
    descriptions: dict = {}
    meanings: dict = {}
    section = None
    path: tuple = ()
    prose: list[str] = []
    in_generated = False

    def close():
        if path and section:
            text = "\n".join(prose).strip()
            if text:
                descriptions[(section, path)] = text

    for line in page.splitlines():
        if line in SECTIONS:
            close()
            section, path, prose, in_generated = line, (), [], False
        elif section and (line.startswith("### ") or line.startswith("#### ")):
            close()
            name = line.split(" ", 1)[1].strip()
            path = (name,) if line.startswith("### ") else (path[0], name)
            prose, in_generated = [], False
        elif section and path:
            if not in_generated and line.startswith(GENERATED_STARTS):
                in_generated = True
            if not in_generated:
                prose.append(line)
            elif line.startswith("| `"):
                cells = _cells(line)
                meanings[(section, path, cells[0].strip("`"))] = cells[-1]
    close()
    return head.rstrip("\n"), descriptions, meanings


# ---- writing it ---------------------------------------------------------------------


def _slug(heading: str) -> str:
    return re.sub(r"[^a-z0-9 _-]", "", heading.lower()).replace(" ", "-")


def _cell(text: str) -> str:
    """A text as one table cell: one line, its `|` escaped."""
    return " ".join(text.split()).replace("|", "\\|")


def _value(v) -> str:
    return "`" + json.dumps(v, ensure_ascii=False, separators=(", ", ": ")) + "`"


def type_text(t: dict) -> str:
    k = t["kind"]
    plain = {"number": "number", "u32": "integer (0 to 4294967295)", "u64": "integer (0 or more)",
             "i8": "integer (-128 to 127)", "i64": "integer", "boolean": "boolean", "string": "string",
             "any": "any JSON value"}
    if k in plain:
        return plain[k]
    if k == "optional":
        return type_text(t["of"])
    if k == "list":
        return "array of " + _plural(t["of"])
    if k == "map":
        return "object of " + type_text(t["of"])
    if k == "fixed":
        return f"array of {t['length']} " + _plural(t["of"])
    if k == "pair":
        return "[" + ", ".join(type_text(i) for i in t["items"]) + "]"
    if k == "ref":
        return f"[`{t['name']}`](#{_slug(t['name'])})"
    raise ValueError(f"no text for the type {t}")


def _plural(t: dict) -> str:
    """What an array of `t` holds: "numbers", "arrays of 3 numbers", or
    the record's name."""
    k = t["kind"]
    words = {"number": "numbers", "boolean": "booleans", "string": "strings", "any": "JSON values",
             "u32": "integers (0 to 4294967295)", "u64": "integers (0 or more)", "i8": "integers (-128 to 127)",
             "i64": "integers"}
    if k in words:
        return words[k]
    if k in ("list", "fixed"):
        return "arrays of " + type_text(t).removeprefix("array of ")
    if k == "optional":
        return _plural(t["of"]) + " or nulls"
    return type_text(t)


def read_presence(f: dict) -> str:
    """How a field is read, for the commands a client sends."""
    if f["presence"] == "required":
        return "required"
    if f["presence"] == "optional":
        return "optional (left out or null: none)"
    return f"optional (left out: {_value(f['default'])}; null is refused)"


def write_rule(f: dict) -> str:
    """How a field is written, for the messages a client receives."""
    rule = f["write"]
    if rule == "always":
        return "always"
    if rule == "null_absent":
        return "null when absent"
    if rule == "omit_absent":
        return "left out when absent"
    return f"left out when {_value(f['default'])}"


def record_presence(f: dict) -> str:
    """Both, for the records that travel either way."""
    if f["presence"] == "required":
        return "required"
    if f["presence"] == "optional":
        return ("optional; written as null when absent" if f["write"] == "null_absent"
                else "optional; left out when absent")
    out = f"default {_value(f['default'])}"
    return out + ("; left out when so" if f["write"] == "omit_default" else "")


def _table(fields: list, second: str, presence, meaning) -> list[str]:
    if not fields:
        return ["No fields."]
    rows = [f"| field | type | {second} | meaning |", "|---|---|---|---|"]
    for f in fields:
        rows.append(f"| `{f['key']}` | {type_text(f['type'])} | {presence(f)} | {meaning(f)} |")
    return rows


def render(protocol: dict, page: str) -> str:
    head, descriptions, meanings = kept(page)
    out = [head, ""]

    def block(section: str, path: tuple, doc: str, body: list[str], level: str = "###"):
        out.append(f"{level} {path[-1]}")
        out.append("")
        text = descriptions.get((section, path)) or doc.strip()
        if text:
            out.extend([text, ""])
        out.extend(body)
        out.append("")

    def meaning_of(section: str, path: tuple):
        return lambda f: meanings.get((section, path, f["key"])) or _cell(f["doc"])

    for section, kinds, second, presence in (
        (SECTIONS[0], protocol["client"], "presence", read_presence),
        (SECTIONS[1], protocol["server"], "written", write_rule),
    ):
        out.extend([section, ""])
        for kind in kinds:
            path = (f"`{kind['tag']}`",)
            block(section, path, kind["doc"], _table(kind["fields"], second, presence, meaning_of(section, path)))

    out.extend([SECTIONS[2], ""])
    for record in protocol["records"]:
        path = (f"`{record['name']}`",)
        section = SECTIONS[2]
        if record["kind"] == "record":
            body = _table(record["fields"], "presence", record_presence, meaning_of(section, path))
            if record["open"]:
                body += ["", "Keys it does not declare are kept with their values."]
            block(section, path, record["doc"], body)
        elif record["kind"] == "enum":
            values = [f"- `{v['name']}`" + (f": {_cell(v['doc'])}" if v["doc"] else "") for v in record["values"]]
            block(section, path, record["doc"], ["One of:", "", *values])
        else:
            tags = ", ".join(f"`{v['tag']}`" for v in record["variants"])
            block(section, path, record["doc"], [f"Tagged by `{record['tag_key']}`: {tags}."])
            for variant in record["variants"]:
                vpath = (path[0], f"`{variant['tag']}`")
                block(section, vpath, variant["doc"],
                      _table(variant["fields"], "presence", record_presence, meaning_of(section, vpath)), "####")
    return "\n".join(out).rstrip("\n") + "\n"


def undescribed(protocol: dict, page: str) -> list[str]:
    """The commands and messages, and their fields, the page says nothing of."""
    _, descriptions, meanings = kept(page)
    missing = []
    for section, kinds in ((SECTIONS[0], protocol["client"]), (SECTIONS[1], protocol["server"])):
        for kind in kinds:
            path = (f"`{kind['tag']}`",)
            if not descriptions.get((section, path)):
                missing.append(f"{section[3:]}: `{kind['tag']}`")
            for f in kind["fields"]:
                if not meanings.get((section, path, f["key"])):
                    missing.append(f"{section[3:]}: `{kind['tag']}` field `{f['key']}`")
    return missing


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    from _build_tools import find_tool  # noqa: E402

    tool = find_tool("zorvane_scene", "wire_json_cli")
    if tool is None:
        sys.exit("wire_json_cli is not built: build the test tools first")
    PAGE.write_text(render(dump(tool), PAGE.read_text() if PAGE.exists() else "# The studio protocol\n"))
    for line in undescribed(dump(tool), PAGE.read_text()):
        print("undescribed:", line)
