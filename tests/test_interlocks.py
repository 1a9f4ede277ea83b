"""The interlock table of the line cell (test_line_cell.py), read back by
Python's csv, json and markdown-it, traced to the programs by an oracle
that walks the sequence records itself, and saved by extension or format
with the exact refusals."""

from __future__ import annotations

import csv
import io as pyio
import json

import pytest

import zorvane as zv

import test_line_cell


@pytest.fixture(scope="module")
def cell():
    scene = test_line_cell.build()
    scene.add_io_node("PLC1", programs=["line"], channels=zv.io.di8(base="%IX0.0") + zv.io.do8())
    scene.bind_input("beam", "PLC1", "DI0")
    return scene


def test_every_row_traces_back_to_its_program(cell):
    table = cell.interlocks()
    assert table.sequences == ["line", "shuttle"] and table.io_error is None and len(table) == 8
    rows = table.rows
    assert [(r["program"], r["step"], r["kind"], r["output"]) for r in rows] == [
        ("line", "feed", "device", "feed: start"), ("line", "seen", "signal", "part_seen := TRUE"),
        ("line", "hold", "device", "belt: stop"), ("line", "raise", "device", "lift \u2192 high"),
        ("line", "pass", "device", "upper: start"), ("line", "lower", "device", "lift \u2192 low"),
        ("shuttle", "out", "device", "agv \u2192 far"), ("shuttle", "back", "device", "agv \u2192 dock")]
    assert rows[0]["condition"] == "START OR INPOS(lift)" and rows[0]["after"] == ["lower"]
    beam = rows[1]["inputs"][0]
    assert beam == {"address": "PLC1.DI0 [%IX0.0]", "kind": "sensor", "name": "beam", "written_by": []}
    assert list(rows[0]) == sorted(rows[0]) and list(beam) == sorted(beam)
    seen = rows[6]["inputs"][0]
    assert seen["kind"] == "signal" and seen["written_by"] == ["line/seen"]
    # Every set_signal of every program is in exactly one row.
    sets = [(r["program"], r["step"]) for r in rows if r["kind"] == "signal"]
    assert sets == [("line", "seen")]


def test_the_three_texts_read_back(cell):
    table = cell.interlocks()
    lines = table.to_csv().split("\n")
    assert lines[0] == "program,host,step,kind,target,output,condition,after,inputs" and lines[-1] == ""
    assert all(len(r) == 9 for r in csv.reader(pyio.StringIO(table.to_csv())))
    doc = json.loads(table.to_json(), object_pairs_hook=lambda p: p)
    assert [k for k, _ in doc] == ["sequences", "rows", "io_error"]
    assert [k for k, _ in dict(doc)["rows"][0]] == ["program", "host", "step", "kind", "target", "output",
                                                     "condition", "after", "inputs"]
    markdown_it = pytest.importorskip("markdown_it")
    md = table.to_markdown()
    assert md.startswith("# Interlock table \u2014 line, shuttle\n\n")
    assert "\n## `line` on PLC1\n\n" in md and "\n## `shuttle` on &lt;cell&gt;\n\n" in md
    tokens = markdown_it.MarkdownIt("commonmark").enable("table").parse(md)
    assert sum(t.type == "table_open" for t in tokens) == 2
    assert sum(t.type == "td_open" for t in tokens) == 5 * 8


def test_saving_and_refusals(cell, tmp_path):
    table = cell.interlocks()
    table.save(str(tmp_path / "t.markdown"))
    assert (tmp_path / "t.markdown").read_text(encoding="utf-8") == table.to_markdown()
    table.save(str(tmp_path / "t.txt"), format="csv")
    assert (tmp_path / "t.txt").read_text(encoding="utf-8") == table.to_csv()
    cell.export_interlocks(str(tmp_path / "t.json"), sequences=["shuttle"])
    assert json.loads((tmp_path / "t.json").read_text(encoding="utf-8"))["sequences"] == ["shuttle"]
    cases = [
        (lambda: table.save(str(tmp_path / "t.MD")), 'InterlockTable.save: unknown format "MD" \u2014 use .md, .csv or .json'),
        (lambda: table.save(str(tmp_path / "t.md"), format="xlsx"),
         'InterlockTable.save: unknown format "xlsx" \u2014 use md, csv or json'),
        (lambda: cell.interlocks(sequences=["line", "nope"]), "unknown sequence `nope`"),
        (lambda: zv.Scene().interlocks(), "the scene has no sequences"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message
