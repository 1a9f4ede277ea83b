#!/usr/bin/env python3
"""The connection plan from Python: a 5,000-port plan (signal inputs and
outputs with I/O references, power supplies and loads with their ratings,
network peers) with 2,500 links, read, checked and set by
`Scene._set_connection_plan_json` and written by
`Scene._connection_plan_json`, beside orjson `loads`/`dumps` of the same
bytes. Before timing, the bench checks that orjson reads our text to what
Python's json reads and writes it back byte for byte. `set_parts` of 1,000
pinnings is timed by project_bench (`BM_SetParts`), where rebuilding the
arms does not bury it.

Times are process CPU seconds, the best of 20 runs (the machine is shared).
Never fails on a figure.

Usage: python3 bench/connection_plan_py_bench.py
"""

from __future__ import annotations

import json
import time

import orjson

import zorvane as zv


def plan(n_ports: int) -> str:
    ports, links = [], []
    for i in range(n_ports):
        base = {"name": f"port{i}", "target": f"node{i % 50}", "target_kind": "io_node", "required": i % 2 == 0}
        kind = i % 5
        if kind in (0, 1):
            base.update(medium="signal", role="input" if kind == 0 else "output",
                        specs={"voltage_v": 24, "logic": "pnp"},
                        io={"point": f"x{i}", "direction": "input" if kind == 0 else "output", "node": f"node{i % 50}"})
        elif kind == 2:
            base.update(medium="power", role="supply", specs={"voltage_v": 24, "capacity_a": 10.5})
        elif kind == 3:
            base.update(medium="power", role="load", specs={"voltage_min_v": 20.4, "voltage_max_v": 28.8,
                                                            "current_a": 0.25})
        else:
            base.update(medium="network", role="peer", specs={"protocol": "profinet"})
        ports.append(base)
    for i in range(0, n_ports - 1, 2):
        links.append({"name": f"link{i}", "source": f"port{i}", "target": f"port{i + 1}"})
    return json.dumps({"ports": ports, "links": links})


def best_cpu(fn, n: int = 20):
    best, out = float("inf"), None
    for _ in range(n):
        start = time.process_time()
        out = fn()
        best = min(best, time.process_time() - start)
    return best, out


def plan_figures() -> None:
    scene = zv.Scene()
    scene._set_connection_plan_json(plan(5000))
    text = scene._connection_plan_json()  # every key written, as a saved project holds it
    data = text.encode()
    assert orjson.loads(data) == json.loads(text), "orjson and json read the plan differently"
    assert orjson.dumps(orjson.loads(data)) == data, "orjson does not write our plan back byte for byte"
    read, _ = best_cpu(lambda: scene._set_connection_plan_json(text))
    assert scene._connection_plan_json() == text
    write, _ = best_cpu(scene._connection_plan_json)
    o_read, obj = best_cpu(lambda: orjson.loads(data))
    o_write, _ = best_cpu(lambda: orjson.dumps(obj))
    print(f"5,000-port plan, 2,500 links, {len(data):,} bytes")
    print(f"  read + check  {read * 1e3:8.2f} ms   orjson.loads {o_read * 1e3:8.2f} ms   ratio {o_read / read:5.2f}")
    print(f"  write         {write * 1e3:8.2f} ms   orjson.dumps {o_write * 1e3:8.2f} ms   ratio {o_write / write:5.2f}")


if __name__ == "__main__":
    plan_figures()
