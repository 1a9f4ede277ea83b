"""Side by side: our DXF and SVG writers and ezdxf writing the same
entities.

layout_bench (Google Benchmark) draws a cell of 10,000 obstacles and 20
robots and times the sheet build, its SVG and DXF texts and the generated
script; it dumps the sheet as JSON. Here ezdxf builds an R12 drawing with
the same entities from that JSON (LINE, CIRCLE, TEXT, POLYLINE on the same
layers) and writes it to memory, best of several runs.

Runs the `layout_bench` target of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import io
import json
import logging
import math

import ezdxf
from _json_peer import bench_args, best_of, dumped_bench


def ezdxf_drawing(sheet: dict) -> str:
    doc = ezdxf.new("R12")
    msp = doc.modelspace()
    f = 1000.0
    for item in sheet["items"]:
        layer = "DIM" if item["layer"] == "dimension" else item["layer"].upper()
        s = item["shape"]
        a = {"layer": layer}
        kind = s["shape"]
        if kind == "line":
            msp.add_line([c * f for c in s["from"]], [c * f for c in s["to"]], dxfattribs=a)
        elif kind == "arrow":
            start, end = s["from"], s["to"]
            msp.add_line([c * f for c in start], [c * f for c in end], dxfattribs=a)
            d = (end[0] - start[0], end[1] - start[1])
            n = math.hypot(*d)
            if n > 1e-9:
                for _ in (-1, 1):
                    msp.add_line([c * f for c in end], [c * f for c in start], dxfattribs=a)
        elif kind == "circle":
            msp.add_circle([c * f for c in s["center"]], s["radius"] * f, dxfattribs=a)
        elif kind == "cross":
            x, y = s["at"]
            h = s["size"] * 0.5
            msp.add_line(((x - h) * f, y * f), ((x + h) * f, y * f), dxfattribs=a)
            msp.add_line((x * f, (y - h) * f), (x * f, (y + h) * f), dxfattribs=a)
        elif kind == "text":
            msp.add_text(s["text"], height=s["size"] * f, dxfattribs=a).set_placement([c * f for c in s["at"]])
        else:
            pts = [[c * f for c in p] for p in s["points"]]
            msp.add_polyline2d(pts, close=kind == "polygon", dxfattribs=a)
    out = io.StringIO()
    doc.write(out)
    return out.getvalue()


def main():
    args = bench_args(runs=3)
    logging.getLogger("ezdxf").setLevel(logging.ERROR)
    benches, text = dumped_bench(args.build, "layout_bench")
    sheet = json.loads(text)
    ms = {name: b["real_time"] for name, b in benches.items()}
    rates = {name: b.get("bytes_per_second", 0) / 1e6 for name, b in benches.items()}
    peer_text = ezdxf_drawing(sheet)
    peer_s = best_of(lambda: ezdxf_drawing(sheet), args.runs)
    peer_rate = len(peer_text) / 1e6 / peer_s
    print(f"sheet of {len(sheet['items'])} items built in {ms['BM_SheetBuild']:.1f} ms")
    print(f"SVG: {ms['BM_Svg']:.1f} ms, {rates['BM_Svg']:.0f} MB/s")
    print(f"DXF: {ms['BM_Dxf']:.1f} ms, {rates['BM_Dxf']:.0f} MB/s; "
          f"ezdxf on the same entities: {1e3 * peer_s:.0f} ms, {peer_rate:.1f} MB/s "
          f"({1e3 * peer_s / ms['BM_Dxf']:.0f}x our time)")
    for name in ("BM_Script/1", "BM_Script/2"):
        print(f"script {name[-1] == '1' and 'full' or 'half'}: {ms[name]:.1f} ms, {rates[name]:.0f} MB/s")


if __name__ == "__main__":
    main()
