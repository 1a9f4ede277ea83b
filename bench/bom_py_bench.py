#!/usr/bin/env python3
"""The bill of materials of a cell of 1,000 residents from Python: 100 arms,
300 I/O nodes (twelve models, so rows merge), 200 cameras and 400 boxes
pinned with a maker, a model, a mass and a finish. `Scene.bom()` and its
CSV and JSON texts beside Python's `csv.writer` and
`json.dumps(indent=2, sort_keys=True)` of the same rows. Before timing, the
bench checks that `csv.writer` writes our CSV byte for byte from the rows'
cells and that `json.dumps` of our JSON, read back, writes it byte for byte.
Times are process CPU seconds, the best of 30 runs (the machine is shared).
Never fails on a figure.

Usage: python3 bench/bom_py_bench.py
"""

from __future__ import annotations

import csv
import io
import json
import math
import random
import time

import zorvane as zv

ARM = """<robot name="arm">
  <link name="base_link"><collision><geometry><box size="0.1 0.1 0.1"/></geometry></collision></link>
  <link name="upper"><collision><origin xyz="0 0 0.15"/><geometry><box size="0.05 0.05 0.3"/></geometry></collision></link>
  <joint name="shoulder" type="revolute"><parent link="base_link"/><child link="upper"/><origin xyz="0 0 0.05"/>
    <axis xyz="0 0 1"/><limit lower="-3" upper="3" velocity="2" effort="40"/></joint>
</robot>"""


def cell() -> zv.Scene:
    rng = random.Random(82)
    arm = zv.Robot.from_urdf_string(ARM)
    scene = zv.Scene()
    for i in range(100):
        scene.add_robot(arm, name=f"arm{i}", base_position=[2.0 * (i % 10), 2.0 * (i // 10), 0])
    for i in range(300):
        scene.add_io_node(f"node{i}", kind="plc" if i % 3 else "other", model=f"IO-{i % 12}")
    for i in range(200):
        scene.add_camera(f"cam{i}", position=(i * 0.1, 1, 2), look_at=(i * 0.1, 0, 0))
    for i in range(400):
        scene.add_box(f"box{i}", [0.2, 0.2, 0.2], [i * 0.3, -3.0, 0.1])
        scene.set_part(f"box{i}", kind="obstacle", manufacturer=f"Maker {i % 7}", model=f"B-{i}, rev \"{i % 3}\"",
                       mass_kg=rng.uniform(0.1, 80.0), finish=rng.choice(["RAL 7035", "zinc", "anodised"]))
    return scene


def trim(v: float) -> str:
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    if v == math.trunc(v) and abs(v) < 1e15:
        return str(int(v))
    return ("%.6f" % v).rstrip("0").rstrip(".")


def table(rows: list[dict], keys: list[str]) -> list[list[str]]:
    """Header and cells as the bill's CSV has them, from the row dicts."""
    out = [["category", "manufacturer", "model", "catalog", "qty", "description", "names", *keys]]
    for r in rows:
        cells = [r["category"], r["manufacturer"] or "", r["model"] or "", r["catalog"] or "", str(r["qty"]),
                 r["description"] or "", "; ".join(r["names"])]
        for k in keys:
            v = r["attributes"].get(k)
            cells.append("" if v is None else trim(v) if isinstance(v, float) else v)
        out.append(cells)
    return out


def python_csv(cells: list[list[str]]) -> str:
    buf = io.StringIO()
    csv.writer(buf, lineterminator="\n").writerows(cells)
    return buf.getvalue()


def python_json(doc) -> str:
    return json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False)


def best_cpu(fn, n: int = 30):
    best, out = float("inf"), None
    for _ in range(n):
        start = time.process_time()
        out = fn()
        best = min(best, time.process_time() - start)
    return best, out


def main() -> None:
    scene = cell()
    bom = scene.bom()
    rows = bom.rows
    cells = table(rows, bom.attribute_keys())
    ours_csv, ours_json = bom.to_csv(), bom.to_json()
    assert python_csv(cells) == ours_csv, "csv.writer and to_csv differ"
    doc = json.loads(ours_json)
    assert python_json(doc) == ours_json, "json.dumps and to_json differ"
    assert sum(r["qty"] for r in rows) == 1000 + 100, "every resident and controller counted once"
    print(f"{len(rows)} rows for 1,000 residents; CSV {len(ours_csv):,} bytes, JSON {len(ours_json):,} bytes")

    t_bom, _ = best_cpu(scene.bom)
    t_csv, _ = best_cpu(bom.to_csv)
    t_json, _ = best_cpu(bom.to_json)
    t_md, _ = best_cpu(bom.to_markdown)
    t_all, _ = best_cpu(lambda: (lambda b: (b.to_csv(), b.to_markdown(), b.to_json()))(scene.bom()))
    p_csv, _ = best_cpu(lambda: python_csv(cells))
    p_json, _ = best_cpu(lambda: python_json(doc))
    p_cells, _ = best_cpu(lambda: python_csv(table(rows, bom.attribute_keys())))
    print(f"  {'':34} {'zorvane':>10} {'Python':>10} {'ratio':>7}")
    print(f"  {'CSV text / csv.writer':34} {t_csv * 1e3:8.2f}ms {p_csv * 1e3:8.2f}ms {p_csv / t_csv:7.1f}")
    print(f"  {'  (Python cells built from rows)':34} {'':>10} {p_cells * 1e3:8.2f}ms {p_cells / t_csv:7.1f}")
    print(f"  {'JSON text / json.dumps':34} {t_json * 1e3:8.2f}ms {p_json * 1e3:8.2f}ms {p_json / t_json:7.1f}")
    print(f"  {'Markdown text':34} {t_md * 1e3:8.2f}ms")
    print(f"  {'Scene.bom() alone':34} {t_bom * 1e3:8.2f}ms")
    both = p_csv + p_json
    print(f"  {'bom() + 3 texts / csv + json':34} {t_all * 1e3:8.2f}ms {both * 1e3:8.2f}ms {both / t_all:7.1f}")


if __name__ == "__main__":
    main()
