"""Side by side: the USD file layer and usd-core on one animated export
(2 robots of 10 links and 20 objects, a pose per prim per frame, 10 minutes
at 60 frames per second).

The C++ figures come from usd_layer_bench (Google Benchmark, MB/s of the
file each form takes, in processor time): text write, crate write, text
parse, crate read with every field decoded. usd-core does the same work on
the files the bench dumps: ExportToString, Export to .usdc, ImportFromString,
and FindOrOpen of the crate with every field of every spec read. Before
timing, usd-core's text of our layer must equal ours. Then the peak
resident memory a read adds, as a multiple of the file's size, each read in
a fresh process: ours reads the file (usd_layer_bench --peak-read=), usd-core
ImportFromString of the file's text and FindOrOpen of the crate with every
field read. Prints figures only.
"""

import os
import subprocess
import sys
import tempfile
import time

from _json_peer import bench_args, best_of, google_bench, print_beside


# usd-core's side of the peak: the high-water mark only rises, so the
# baseline is taken after pxr is loaded and before the file is touched. VmHWM,
# not ru_maxrss, which a child inherits from its parent's peak.
_PEER_PEAK = """
import sys
from pxr import Sdf
def hwm():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
path = sys.argv[1]
before = hwm()
if path.endswith(".usda"):
    with open(path, encoding="utf-8") as f:
        Sdf.Layer.CreateAnonymous(".usda").ImportFromString(f.read())
else:
    layer = Sdf.Layer.OpenAsAnonymous(path)
    def touch(p):
        spec = layer.GetObjectAtPath(p)
        if spec:
            [spec.GetInfo(k) for k in spec.ListInfoKeys()]
    layer.Traverse(layer.pseudoRoot.path, touch)
print(hwm() - before)
"""


def peak_ratios(exe, usda, usdc):
    """Peak memory a read adds, over the file's size: ours, usd-core's."""
    out = {}
    for name, path in (("text read", usda), ("crate read", usdc)):
        size, ours = map(int, subprocess.run([exe, f"--peak-read={path}"], check=True, capture_output=True,
                                             text=True).stdout.split())
        theirs = int(subprocess.run([sys.executable, "-c", _PEER_PEAK, path], check=True, capture_output=True,
                                    text=True).stdout)
        out[name] = (ours / size, theirs / size)
    return out


def main():
    args = bench_args(runs=2)
    from pxr import Sdf  # noqa: PLC0415

    with tempfile.TemporaryDirectory() as tmp:
        usda, usdc = os.path.join(tmp, "anim.usda"), os.path.join(tmp, "anim.usdc")
        exe = os.path.join(args.build, "bench", "usd_layer_bench")
        benches = google_bench(exe, f"--dump-usda={usda}",
                               f"--dump-usdc={usdc}", repetitions=args.runs)
        with open(usda, encoding="utf-8") as f:
            text = f.read()
        text_mb, crate_mb = len(text.encode()) / 1e6, os.path.getsize(usdc) / 1e6
        layer = Sdf.Layer.CreateAnonymous(".usda")
        layer.ImportFromString(text)
        if layer.ExportToString() != text or Sdf.Layer.OpenAsAnonymous(usdc).ExportToString() != text:
            raise SystemExit("usd-core reads a different layer than ours: no figures")

        def touch_all():
            crate = Sdf.Layer.OpenAsAnonymous(usdc)
            crate.Traverse(crate.pseudoRoot.path,
                           lambda p: [crate.GetObjectAtPath(p).GetInfo(k) for k in crate.GetObjectAtPath(p).ListInfoKeys()]
                           if crate.GetObjectAtPath(p) else None)

        out = os.path.join(tmp, "peer.usdc")
        peer = {
            "text write": text_mb / best_of(layer.ExportToString, args.runs, time.process_time),
            "crate write": crate_mb / best_of(lambda: layer.Export(out), args.runs, time.process_time),
            "text parse": text_mb / best_of(lambda: Sdf.Layer.CreateAnonymous(".usda").ImportFromString(text),
                                            args.runs, time.process_time),
            "crate read, all fields": crate_mb / best_of(touch_all, args.runs, time.process_time),
        }
        peaks = peak_ratios(exe, usda, usdc)
    cpp = {name: b["bytes_per_second"] / 1e6 for name, b in benches.items()}
    ours = dict(zip(peer, (cpp["BM_WriteUsda"], cpp["BM_WriteUsdc"], cpp["BM_ReadUsda"], cpp["BM_ReadUsdc"])))
    print(f"layer: {text_mb:.1f} MB of text, {crate_mb:.1f} MB of crate")
    print_beside(ours, {"usd-core": peer})
    print("peak memory a read adds, times the file's size (zorvane, usd-core):")
    for name, (o, t) in peaks.items():
        print(f"  {name}: {o:.2f} {t:.2f}")


if __name__ == "__main__":
    main()
