"""The studio protocol's reference page, docs/studio-protocol.md, held
against the code and against a running server.

The page must be what `_protocol_reference.render` makes of the record
engine's declarations and the page's own words: a command, message or
field added, renamed or retyped without the page fails here, and so does
one the page leaves without a description. A served cell then shows that
the server reads exactly the commands the page lists (its refusal of an
unknown one names them all) and writes no message or key the page lacks.
"""

from __future__ import annotations

import difflib
import pathlib
import re

import pytest
import zorvane as zv
from _build_tools import find_tool, import_data, skip_reason
import _protocol_reference as reference
from _studio_client import served_studio

TOOL = find_tool("zorvane_scene", "wire_json_cli")


def _headings(page: str, section: str) -> dict[str, list[str]]:
    """The tags under one section of the page, each with the fields its
    table lists."""
    body = page.split(section, 1)[1]
    body = re.split(r"^## ", body, maxsplit=1, flags=re.M)[0]
    out: dict[str, list[str]] = {}
    for block in re.split(r"^### ", body, flags=re.M)[1:]:
        tag = block.split("\n", 1)[0].strip().strip("`")
        out[tag] = re.findall(r"^\| `([^`]+)` \|", block, flags=re.M)
    return out


@pytest.mark.skipif(TOOL is None, reason=skip_reason("wire_json_cli"))
def test_the_page_is_the_protocol_the_code_declares():
    protocol = reference.dump(TOOL)
    page = reference.PAGE.read_text()
    expected = reference.render(protocol, page)
    if expected != page:
        diff = "\n".join(list(difflib.unified_diff(page.splitlines(), expected.splitlines(), "page", "code",
                                                   lineterm=""))[:60])
        pytest.fail("docs/studio-protocol.md is not the protocol the code declares; rewrite it with "
                    f"`python tests/_protocol_reference.py` and describe what it adds:\n{diff}")
    assert reference.undescribed(protocol, page) == []


def test_a_served_cell_speaks_what_the_page_lists(tmp_path, capfd):
    page = reference.PAGE.read_text()
    commands = _headings(page, "## Client commands")
    messages = _headings(page, "## Server messages")
    root = pathlib.Path(import_data("pybullet_data").getDataPath())
    scene = zv.Scene(zv.Robot.from_urdf(root / "kuka_iiwa" / "model.urdf"))
    scene.add_box("table", [1.0, 0.6, 0.05], [0.8, 0.0, 0.4])
    scene.add_frame("pick", [0.6, 0.0, 0.5])
    with served_studio(scene, tmp_path) as studio, studio.connect() as ws:
        got = ws.until("state")
        capfd.readouterr()
        ws.send({"type": "fly"})
        ws.send({"type": "plan_request", "goal_positions": [0.3] * 7})
        got += ws.until("plan_result", timeout=60)
        ws.send({"type": "scan_lidar", "name": "none"})
        got += ws.until("scan_result")
        ws.send({"type": "export_usd", "fps": 30})
        got += ws.until("usd_document")
        err = capfd.readouterr().err
    # The server's own list of the commands it reads, in its order.
    listed = re.search(r"unknown variant `fly`, expected one of (.*) at line", err)
    assert listed, err
    assert re.findall(r"`([a-z_]+)`", listed.group(1)) == list(commands)
    seen = set()
    for message in got:
        kind = message["type"]
        seen.add(kind)
        assert kind in messages, kind
        assert set(message) - {"type"} <= set(messages[kind]), (kind, sorted(message))
    assert {"scene_init", "obstacles", "frames", "state", "plan_result", "scan_result", "usd_document"} <= seen
