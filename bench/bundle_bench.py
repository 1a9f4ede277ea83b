"""Side by side: the archive work of a project bundle and Python's zipfile.

The C++ figures come from bundle_bench (Google Benchmark) on pybullet's
KUKA and xArm saved as a bundle carrying their URDF meshes: writing the
bundle (the document's references rewritten, every file read and
deflated, the archive assembled), opening it into a fresh cache (names
checked, the wanted entries streamed to disk within the reader's limits,
the folder renamed into place, references pointed there), and opening it
again when the cache already holds it. Python's zipfile writes the same
entries, deflated at the same level, and extracts them all into a fresh
folder.

Runs the `bundle_bench` target of a bench build (`--build`, see
_json_peer.bench_args); prints figures only and never fails on them.
"""

import io
import os
import tempfile
import zipfile

from _json_peer import bench_args, best_of, google_bench


def main():
    args = bench_args(runs=5)
    with tempfile.TemporaryDirectory() as tmp:
        dump = os.path.join(tmp, "cell.zorvane")
        benches = google_bench(os.path.join(args.build, "bench", "bundle_bench"), f"--dump={dump}")
        with open(dump, "rb") as f:
            data = f.read()
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            entries = [(i.filename, z.read(i)) for i in z.infolist()]
        ms = {name: b["real_time"] for name, b in benches.items()}

        def write():
            out = io.BytesIO()
            with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
                for name, content in entries:
                    z.writestr(name, content)
            return out

        counter = iter(range(10**6))

        def extract():
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                z.extractall(os.path.join(tmp, "x", str(next(counter))))

        peers = {"save": 1e3 * best_of(write, args.runs), "open": 1e3 * best_of(extract, args.runs)}

    raw = sum(len(content) for _, content in entries)
    print(f"bundle: {len(entries)} entries, {raw / 1e6:.2f} MB of files, {len(data) / 1e6:.2f} MB archive")
    print(f"{'':28}{'zorvane ms':>12}{'zipfile ms':>12}{'ratio':>8}")
    for label, ours, peer in (("save (write the archive)", ms["BM_Save"], peers["save"]),
                              ("open into a fresh cache", ms["BM_OpenFresh"], peers["open"])):
        print(f"{label:28}{ours:12.2f}{peer:12.2f}{peer / ours:8.2f}")
    print(f"{'open again (unpacked)':28}{ms['BM_OpenAgain']:12.2f}")


if __name__ == "__main__":
    main()
