"""G-code reading beside LinuxCNC's interpreter, and beside a Python pass.

Reads a 1,000,000-line program of straight moves and an arc-heavy program
with `_parse_gcode_json` and with LinuxCNC's standalone interpreter `rs274`
(batch mode, its canonical calls written to /dev/null), after checking on
the same files that both find the same end points. Reports MB/s, lines/s,
chords/s and the reader's peak memory beyond the text (its JSON answer
included); the ratio is rs274's
time over ours (above 1: ours is faster).

Then `zv.toolpath.from_gcode` (the moves handed to Python as lists and
dicts) on the straight-move program, beside a plain Python regex pass over
the same lines that builds the same moves (checked equal first), and
beside the JSON answer read back with `json.loads`; ratios are the peer's
time over `from_gcode`'s.

    python bench/nc_reader_py_bench.py [--lines N] [--arcs N] [--repeat R]
"""

from __future__ import annotations

import argparse
import json
import math
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

import zorvane as zv
from zorvane._core import _parse_gcode_json


def linear_program(lines: int) -> str:
    rng = random.Random(1)
    out = ["G21 G90 G17 F600"]
    for _ in range(lines - 1):
        out.append(f"G1 X{rng.uniform(-200, 200):.4f} Y{rng.uniform(-200, 200):.4f} Z{rng.uniform(-50, 0):.4f}")
    return "\n".join(out) + "\nM2\n"


def arc_program(arcs: int) -> str:
    rng = random.Random(2)
    out, x, y = ["G21 G90 G17 F300 G0 X0 Y0 Z0"], 0.0, 0.0
    for _ in range(arcs):
        r, phi, sweep = rng.uniform(5, 40), rng.uniform(0, 2 * math.pi), rng.uniform(0.5, 5.5)
        cx, cy = x + r * math.cos(phi), y + r * math.sin(phi)
        end = phi + math.pi + sweep
        nx, ny = round(cx + r * math.cos(end), 4), round(cy + r * math.sin(end), 4)
        out.append(f"G3 X{nx:.4f} Y{ny:.4f} I{cx - x:.4f} J{cy - y:.4f}")
        x, y = nx, ny
    return "\n".join(out) + "\nM2\n"


def rs274_ends(path: pathlib.Path) -> list[list[float]]:
    run = subprocess.run(["rs274", "-g", str(path)], capture_output=True, text=True, check=True, cwd=path.parent)
    ends = []
    for line in run.stdout.splitlines():
        name, _, args = line.partition("N..... ")[2].partition("(")
        if name in ("STRAIGHT_TRAVERSE", "STRAIGHT_FEED"):
            ends.append([float(v) / 1000 for v in args.rstrip(")").split(",")[:3]])
        elif name == "ARC_FEED":
            v = [float(a) / 1000 for a in args.rstrip(")").split(",")]
            ends.append([v[0], v[1], v[5]])
    return ends


def same_ends(text: str, path: pathlib.Path, tol: float) -> None:
    """Every end point rs274 reaches is reached by our targets in the same
    order (arcs add their chords in between); the last targets agree."""
    ours = [t["position"] for m in json.loads(_parse_gcode_json(text, chord_tol=tol))["moves"] for t in m["targets"]]
    theirs = rs274_ends(path)
    at = 0
    for end in theirs:
        while at < len(ours) and max(abs(a - b) for a, b in zip(ours[at], end)) > 1e-7:
            at += 1
        if at == len(ours):
            raise SystemExit(f"{path.name}: rs274 reaches {end}, which our moves never do")
        at += 1
    if at != len(ours):
        raise SystemExit(f"{path.name}: our moves go on after rs274's last end point")


def peak_growth(path: pathlib.Path, tol: float) -> int:
    """The reader's peak memory beyond what the process held before the
    call (the text included), in a process of its own: the kernel's peak
    resident size is reset right before the call."""
    probe = (
        "import sys; from zorvane._core import _parse_gcode_json\n"
        "def status(key):\n"
        "    for line in open('/proc/self/status'):\n"
        "        if line.startswith(key): return int(line.split()[1]) * 1024\n"
        "text = open(sys.argv[1]).read()\n"
        "open('/proc/self/clear_refs', 'w').write('5')\n"
        "before = status('VmRSS:')\n"
        "_parse_gcode_json(text, chord_tol=float(sys.argv[2]))\n"
        "print(status('VmHWM:') - before)\n")
    return int(subprocess.run([sys.executable, "-c", probe, str(path), str(tol)], capture_output=True, text=True,
                              check=True).stdout)


WORD = re.compile(r"([GXYZFM])([-+]?[0-9.]+)")


def regex_moves(text: str) -> list:
    """The straight-move program's moves, by a plain Python pass: G0/G1
    with X, Y, Z and F words in millimetres, absolute; moves grouped as
    the reader groups them."""
    moves, position, mode, feed = [], [0.0, 0.0, 0.0], None, None
    for line in text.splitlines():
        target, moved = list(position), False
        for letter, value in WORD.findall(line.upper()):
            v = float(value)
            if letter == "G" and v in (0.0, 1.0):
                mode = int(v)
            elif letter == "F":
                feed = v * 0.001 / 60.0
            elif letter in "XYZ":
                target["XYZ".index(letter)] = v * 0.001
                moved = True
        if not moved:
            continue
        point = {"position": target, "tool_axis": [0.0, 0.0, 1.0], "spin": None}
        last = moves[-1] if moves else None
        if mode == 0:
            if last is not None and last["type"] == "rapid":
                last["targets"].append(point)
            else:
                moves.append({"type": "rapid", "targets": [point]})
        elif last is not None and last["type"] == "feed" and last["feed"] == feed:
            last["targets"].append(point)
        else:
            moves.append({"type": "feed", "feed": feed, "targets": [point]})
        position = target
    return moves


def timed(fn, repeat: int) -> float:
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=1_000_000)
    ap.add_argument("--arcs", type=int, default=20_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    if not shutil.which("rs274"):
        raise SystemExit("rs274 is missing: scripts/setup installs linuxcnc-uspace")
    tol = 1e-5
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        cases = [("straight moves", linear_program(args.lines)), ("arcs", arc_program(args.arcs))]
        print(f"{'program':<16}{'lines':>10}{'MB':>8}{'ours MB/s':>11}{'lines/s':>12}{'chords/s':>12}"
              f"{'rs274 MB/s':>12}{'ratio':>8}{'peak +MB':>10}")
        for label, text in cases:
            path = folder / f"{label.replace(' ', '_')}.ngc"
            path.write_text(text)
            same_ends(text, path, tol)
            ours = timed(lambda: _parse_gcode_json(text, chord_tol=tol), args.repeat)
            theirs = timed(lambda: subprocess.run(["rs274", "-g", str(path), "/dev/null"], check=True, cwd=folder,
                                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                           max(1, args.repeat // 2))
            targets = sum(len(m["targets"]) for m in json.loads(_parse_gcode_json(text, chord_tol=tol))["moves"])
            mb, lines = len(text) / 1e6, text.count("\n")
            chords = f"{targets / ours:,.0f}" if label == "arcs" else "-"
            print(f"{label:<16}{lines:>10,}{mb:>8.1f}{mb / ours:>11.1f}{lines / ours:>12,.0f}{chords:>12}"
                  f"{mb / theirs:>12.1f}{theirs / ours:>7.1f}×{peak_growth(path, tol) / 1e6:>10.1f}")
    text = cases[0][1]
    if zv.toolpath.from_gcode(text)["moves"] != regex_moves(text):
        raise SystemExit("the regex pass and from_gcode read different moves")
    ours = timed(lambda: zv.toolpath.from_gcode(text), args.repeat)
    regex = timed(lambda: regex_moves(text), args.repeat)
    via_json = timed(lambda: json.loads(_parse_gcode_json(text))["moves"], args.repeat)
    lines = text.count("\n")
    print(f"\n{'straight moves to Python':<26}{'s':>8}{'lines/s':>12}{'peer / ours':>13}")
    for label, t in [("from_gcode", ours), ("regex pass", regex), ("JSON + json.loads", via_json)]:
        print(f"{label:<26}{t:>8.3f}{lines / t:>12,.0f}{t / ours:>12.2f}×")


if __name__ == "__main__":
    main()
