"""The studio's io message as a WebSocket client receives it from a running
studio server: in the handshake, after every IO edit made from Python, with
its members in order and the left-out rules, and as one finding when the
cell cannot be derived."""

from __future__ import annotations

import zorvane as zv

import test_line_cell
from _studio_client import studio_client

TIMEOUT = 20.0


def test_every_io_edit_sends_the_io_message(tmp_path):
    scene = test_line_cell.build()
    with studio_client(scene, tmp_path, pairs=True) as client:
        kinds = [dict(m)["type"] for m in client.until("state", TIMEOUT)]
        # The refresh set: frames, toolpaths, then io.
        assert kinds.index("io") == kinds.index("frames") + 2 and kinds[kinds.index("frames") + 1] == "toolpaths"
        edits = [
            lambda: scene.add_io_node("PLC1", programs=["line"], channels=zv.io.di8(base="%IX0.0") + zv.io.do8()),
            lambda: scene.bind_input("beam", "PLC1", "DI0", tag="B1"),
            lambda: scene.declare_io("estop", role="input"),
            lambda: scene.undeclare_io("estop"),
            lambda: scene.unbind_input("beam"),
            lambda: scene.auto_assign_io(),
            lambda: scene.remove_io_node("PLC1"),
        ]
        last = None
        for edit in edits:
            edit()
            last = client.next("io", TIMEOUT)
            assert [k for k, _ in last] == ["type", "io", "points", "findings", "topology"]
        scene.add_io_node("PLC1", programs=["line"], channels=zv.io.di8(base="%IX0.0"))
        client.next("io", TIMEOUT)
        scene.bind_input("beam", "PLC1", "DI0", tag="B1")
        message = dict(client.next("io", TIMEOUT))
        points = {dict(p)["label"]: p for p in message["points"]}
        beam = points["beam"]
        assert [k for k, _ in beam] == ["name", "label", "direction", "kind", "source", "host", "safety",
                                        "writers", "readers", "status", "node", "channel", "address", "tag"]
        belt = dict(points["belt"])
        assert "node" not in belt and "aspect" not in belt and belt["writers"][0] == [
            ("sequence", "line"), ("index", 2), ("name", "hold")]
        nodes = [dict(n) for n in dict(message["topology"])["nodes"]]
        assert all("implicit" not in n or n["implicit"] is True for n in nodes)
        assert all("node_kind" not in n for n in nodes if n["kind"] not in ("host", "station"))
        # A program that cannot be walked: the map, no points, one finding.
        step = scene.sequence("broken")
        step.step("go", actions=[zv.seq.motion("nowhere")], transition=zv.seq.done())
        client.next("io", TIMEOUT)  # the empty program the builder stores first
        broken = dict(client.next("io", TIMEOUT))
        assert broken["points"] == [] and dict(broken["topology"]) == {"nodes": [], "edges": []}
        (finding,) = [dict(f) for f in broken["findings"]]
        assert finding == {"severity": "error", "code": "unknown_ref", "at": [],
                           "message": "the I/O map cannot be derived: sequence `broken`: unknown motion `nowhere`"}
