"""The IO deliverables of the line cell (test_line_cell.py) wired to PLC1,
PLC2 and a station RIO1: the IO list read back by Python's csv module and
markdown-it, the topology accepted by Graphviz's own dot (hostile names
included) with the node and edge counts of the JSON form, the example lines
byte for byte, the argument checks in their order, and the controller
ports a script names."""

from __future__ import annotations

import csv
import io as pyio
import json
import shutil
import subprocess

import pytest

import zorvane as zv

import test_line_cell

DOT = shutil.which("dot")


def wired_cell(hostile: bool = False) -> zv.Scene:
    scene = test_line_cell.build()
    scene.add_io_node("PLC1", programs=["line"], channels=zv.io.di8(base="%IX0.0") + zv.io.do8(base="%QX0.0"))
    scene.add_io_node("PLC2", programs=["shuttle"], channels=zv.io.di8() + zv.io.do8())
    scene.add_io_node("RIO1", kind="remote_io", uplink=("PLC1", "PROFINET"), channels=zv.io.di8(base="%IX10.0"),
                      model="ET 200SP", place="cabinet")
    scene.bind_input("beam", "RIO1", "DI0", tag="B1", field="-B1", contact="no")
    scene.bind_input("at_lift", "RIO1", "DI1", field='say "hi", ok\nnext')
    scene.bind_output("belt", "PLC1", "DO1", note="a|b")
    scene.bind_output("part_seen", "PLC1", "DO0", invert=True)
    scene.bind_input("part_seen", "PLC2", "DI0")
    if hostile:
        scene.add_io_node('Q"1\\', channels=[{"id": 'X"\\', "kind": "di"}], uplink=("PLC1", "bus\r\n|\t\u00a0e\u0301"))
        scene.bind_input("exit", 'Q"1\\', 'X"\\', field="\u00a0\u200b|")
    return scene


@pytest.fixture(scope="module")
def cell():
    return wired_cell()


def test_csv_rows_round_trip(cell):
    text = cell.io_list()
    assert text == cell.io_list(format="csv")
    lines = text.split("\n")
    assert lines[-1] == ""
    assert lines[-3:-1] == ["# PLC1: DI 4, DO 3, Word 1", "# PLC2: DI 2, DO 1, Word 1"]
    rows = list(csv.reader(pyio.StringIO("\n".join(l for l in lines if not l.startswith("#")))))
    assert rows[0] == ["name", "aspect", "direction", "kind", "source", "host", "node", "channel", "address", "tag",
                       "field", "contact", "invert", "safety", "model", "location", "writers", "readers", "status",
                       "note"]
    assert all(len(r) == 20 for r in rows)
    by_name = {(r[0], r[2]): r for r in rows[1:]}
    beam = by_name[("beam", "input")]
    assert beam[5:13] == ["PLC1", "RIO1", "DI0", "%IX10.0", "B1", "'-B1", "NO", ""]
    assert beam[14:16] == ["ET 200SP", "cabinet"] and beam[17] == "line/feed" and beam[18] == "bound"
    assert by_name[("at_lift", "input")][10] == 'say "hi", ok\nnext'
    belt = by_name[("belt", "output")]
    assert belt[6:9] == ["PLC1", "DO1", "%QX0.1"] and belt[19] == "a|b"
    assert by_name[("part_seen", "output")][12] == "yes"
    assert by_name[("lift", "input")][17] == "line/raise; line/lower"


def test_csv_summary_lines_stay_one_record_each():
    """Hosts whose names hold line breaks (LF, CRLF, CR), a comma and
    quotes: the whole CSV read by Python's csv module, comment lines
    included, gives the header, one 20-field record per point and one
    record per host, its first field starting with "#"."""
    scene = test_line_cell.build()
    scene.add_io_node('PLC\n1, "a"', programs=["line"], channels=zv.io.di8() + zv.io.do8())
    scene.add_io_node("PLC\r\n2\r", programs=["shuttle"], channels=zv.io.di8() + zv.io.do8())
    text = scene.io_list()
    lines = text.split("\n")
    assert lines[-3:] == ['# "PLC 1, ""a""": DI 4, DO 3, Word 1', "# PLC 2 : DI 2, DO 1, Word 1", ""]
    records = list(csv.reader(pyio.StringIO(text, newline="")))
    summary = [r for r in records if r[0].startswith("#")]
    assert [",".join(r) for r in summary] == lines[-3:-1]
    assert len(records) == 1 + len(scene.io_points()) + len(summary)
    assert all(len(r) == 20 for r in records if not r[0].startswith("#"))


def test_markdown_is_a_twenty_column_table(cell):
    markdown_it = pytest.importorskip("markdown_it")
    text = cell.io_list(format="markdown")
    assert text == cell.io_list(format="md")
    lines = text.split("\n")
    assert lines[1] == "|" + "---|" * 20
    assert lines[-3:] == ["- `PLC1`: DI 4, DO 3, Word 1", "- `PLC2`: DI 2, DO 1, Word 1", ""]
    tokens = markdown_it.MarkdownIt("commonmark").enable("table").parse(text)
    rows, cells = 0, 0
    for t in tokens:
        if t.type == "tr_open":
            rows += 1
        if t.type in ("th_open", "td_open"):
            cells += 1
    assert rows == len(cell.io_points()) + 1 and cells == 20 * rows
    assert "| a\\|b |" in text and "say \"hi\", ok next" in text


def test_json_list_members_and_nulls(cell):
    doc = json.loads(cell.io_list(format="json"), object_pairs_hook=lambda p: p)
    assert [k for k, _ in doc] == ["sequences", "points", "summary", "findings"]
    d = dict(doc)
    assert d["sequences"] == ["line", "shuttle"]
    first = d["points"][0]
    assert [k for k, _ in first] == ["name", "aspect", "direction", "kind", "source", "host", "safety", "writers",
                                     "readers", "status", "node", "channel", "address", "tag", "field"]
    agv = dict(first)
    assert agv["node"] is None and agv["aspect"] is None and agv["readers"][0] == [("sequence", "shuttle"),
                                                                                    ("index", 1), ("name", "out")]
    assert dict(dict(d["summary"])["PLC1"]) == {"DI": 4, "DO": 3, "Word": 1}
    assert [k for k, _ in d["findings"][0]] == ["severity", "code", "message", "at"]


def test_topology_texts(cell):
    mermaid = cell.io_topology()
    assert mermaid.startswith("flowchart LR\n")
    assert '  host_RIO1[["RIO1 (remote io)"]]\n' in mermaid
    assert '  host_RIO1 ---|"PROFINET"| host_PLC1\n' in mermaid
    assert '  host_PLC1 -->|"belt \u2192 PLC1.DO1 [%QX0.1]"| device_belt\n' in mermaid
    dot = cell.io_topology(format="dot")
    assert dot.startswith('digraph io_map {\n  rankdir=LR;\n')
    assert '  "host:RIO1" [shape=component label="RIO1 (remote io)"];\n' in dot
    assert '  "host:RIO1" -> "host:PLC1" [label="PROFINET" style=bold arrowhead=none];\n' in dot
    assert '  "host:PLC1" -> "host:PLC2" [label="part_seen" penwidth=2];\n' in dot
    assert '  "prog:line" -> "prog:shuttle" [label="part_seen" style=dotted];\n' in dot
    topo = json.loads(cell.io_topology(format="json"))
    labels = {n["id"]: n["label"] for n in topo["nodes"]}
    assert labels["host:PLC1"] == "PLC1 (plc)" and labels["host:RIO1"] == "RIO1 (remote io)"
    io_only = json.loads(cell.io_topology(format="json", layers=["IO"]))
    assert not any(e["kind"] == "uplink" for e in io_only["edges"])
    assert any(e["kind"] == "uplink" for e in json.loads(cell.io_topology(format="json", layers=["Wiring"]))["edges"])
    assert not any(n["kind"] == "program" for n in io_only["nodes"])


@pytest.mark.skipif(DOT is None, reason="graphviz dot is not installed")
@pytest.mark.parametrize("hostile", [False, True])
def test_graphviz_reads_the_dot(hostile):
    scene = wired_cell(hostile)
    dot = scene.io_topology(format="dot")
    subprocess.run([DOT, "-Tsvg"], input=dot.encode(), capture_output=True, check=True)
    out = json.loads(subprocess.run([DOT, "-Tjson"], input=dot.encode(), capture_output=True, check=True).stdout)
    topo = json.loads(scene.io_topology(format="json"))
    nodes = len(out.get("objects", [])) - out.get("_subgraph_cnt", 0)
    assert nodes == len(topo["nodes"]) and len(out.get("edges", [])) == len(topo["edges"])


def test_hostile_names_stay_in_their_cells():
    scene = wired_cell(hostile=True)
    rows = list(csv.reader(pyio.StringIO("\n".join(l for l in scene.io_list().split("\n") if not l.startswith("#")))))
    assert all(len(r) == 20 for r in rows)
    md = scene.io_list(format="md").split("\n")
    assert all(line.count(" | ") - line.count("\\|") >= 0 for line in md)
    dot = scene.io_topology(format="dot")
    assert '"host:Q\\"1\\\\"' in dot and "\\u{a0}" in dot and "\\u{301}" in dot
    json.loads(scene.io_topology(format="json"))
    json.loads(scene.io_list(format="json"))


def test_argument_checks_in_their_order(cell, tmp_path):
    cases = [
        (lambda: cell.io_list(format="MD"), ValueError, 'unknown I/O list format "MD" (csv, md, json)'),
        (lambda: cell.io_list(format="xml", sequences=["nope"]), ValueError, "unknown sequence `nope`"),
        (lambda: cell.export_io_list(str(tmp_path / "list.CSV"), sequences=["nope"]), ValueError,
         'export_io_list: unknown extension "CSV" \u2014 use .csv, .md or .json'),
        (lambda: cell.export_io_list(str(tmp_path / ".csv")), ValueError,
         'export_io_list: unknown extension "" \u2014 use .csv, .md or .json'),
        (lambda: cell.io_topology(layers=["bus"]), ValueError,
         'unknown topology layer "bus" (functional, io, network, wiring, safety)'),
        (lambda: cell.io_topology(format="svg", layers=["bus"]), ValueError,
         'unknown topology layer "bus" (functional, io, network, wiring, safety)'),
        (lambda: cell.io_topology(format="svg"), ValueError, 'unknown topology format "svg" (mermaid, dot, json)'),
        (lambda: cell.export_topology(str(tmp_path / "t.graphviz")), ValueError,
         'export_topology: unknown extension "graphviz" \u2014 use .mmd, .dot or .json'),
        (lambda: cell.io_topology(layers="io"), TypeError, "argument 'layers': Can't extract `str` to `Vec`"),
        (lambda: cell.export_io_list(str(tmp_path / "missing" / "l.csv")), OSError, None),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as err:
            call()
        if message is not None:
            assert str(err.value) == message
    assert not (tmp_path / "list.CSV").exists()
    cell.export_io_list(str(tmp_path / "sheet.markdown"))
    assert (tmp_path / "sheet.markdown").read_text(encoding="utf-8") == cell.io_list(format="md")
    cell.export_topology(str(tmp_path / "t.gv"))
    assert (tmp_path / "t.gv").read_text(encoding="utf-8") == cell.io_topology(format="dot")
    cell.export_topology(str(tmp_path / "t.md"))
    assert (tmp_path / "t.md").read_text(encoding="utf-8") == cell.io_topology()
    assert cell.io_list() == wired_cell().io_list()  # equal cells, equal bytes
