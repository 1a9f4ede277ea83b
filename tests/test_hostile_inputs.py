"""Robot descriptions and USD stages from downloads and shared projects, as
users load them: hostile files fail fast with a clear Python error. A xacro
file that doubles a text through a chain of properties must not take the
memory (run under an address-space limit, in a child process, so that a
crash shows as a signal and not as a dead test run), and an allocation that
does fail surfaces as MemoryError. Names that stand for a FIFO or a device
must not block. Crafted USD layers end in a result or a ValueError through
every reader, never in a signal or MemoryError."""

from __future__ import annotations

import json
import os
import struct
import subprocess
import sys
import textwrap

import pytest

from zorvane import Robot, _core

HEAD = '<robot name="r" xmlns:xacro="http://www.ros.org/wiki/xacro">\n'


def doubling_chain(levels: int = 30) -> str:
    """p0 is 8 bytes, each p{i} is p{i-1} twice: 8 GiB of text at p30."""
    lines = [HEAD, '<xacro:property name="p0" value="xxxxxxxx"/>']
    for i in range(1, levels + 1):
        lines.append(f'<xacro:property name="p{i}" value="${{p{i - 1}}}${{p{i - 1}}}"/>')
    lines.append(f'<link name="${{p{levels}}}"/></robot>')
    return "\n".join(lines)


def copies_of_the_longest_text(count: int = 20) -> str:
    """One 16 MiB property written into `count` attributes: 320 MiB in all."""
    chain = doubling_chain(21).rsplit("\n", 1)[0]
    return chain + "".join('<a v="${p21}"/>' for _ in range(count)) + "</robot>"


def run_limited(xacro_path, limit_expr: str):
    """Loads the file in a child process whose address space is limited to
    `limit_expr` bytes (a Python expression; `used` is the child's own size
    once zorvane is imported). Returns (exit code, last line printed)."""
    code = textwrap.dedent(f"""
        import resource, sys
        import zorvane
        used = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
        limit = {limit_expr}
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            zorvane.Robot.from_xacro(sys.argv[1])
        except Exception as e:
            print(type(e).__name__, str(e)[:300].replace("\\n", " "))
        else:
            print("loaded")
    """)
    out = subprocess.run([sys.executable, "-c", code, str(xacro_path)], capture_output=True, text=True,
                         timeout=300, check=False)
    lines = out.stdout.strip().splitlines()
    return out.returncode, (lines[-1] if lines else out.stderr[-500:])


LIMITED_CASES = [
    # 8 GiB of text at the end of the chain: refused long before, with the
    # expander's clear error, inside a 3 GiB address space.
    pytest.param(doubling_chain, "3 << 30",
                 "ValueError failed to parse robot description: while processing xacro file", id="doubling chain"),
    # 320 MiB of copies would pass the text budget's first 256 MiB; with only
    # 64 MiB to spare the allocation fails first, and must come back as
    # MemoryError, not as a crash.
    pytest.param(copies_of_the_longest_text, "used + (64 << 20)", "MemoryError", id="allocation failure"),
]


@pytest.mark.parametrize(("make", "limit", "expected"), LIMITED_CASES)
def test_clean_python_error_under_an_address_limit(tmp_path, make, limit, expected):
    path = tmp_path / "hostile.xacro"
    path.write_text(make())
    code, line = run_limited(path, limit)
    assert code == 0, f"child ended by signal {-code}: {line}"
    assert line.startswith(expected), line


def test_copies_past_the_budget_are_refused(tmp_path):
    path = tmp_path / "copies.xacro"
    path.write_text(copies_of_the_longest_text())
    with pytest.raises(ValueError, match="while processing xacro file"):
        Robot.from_xacro(path)


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_files_that_would_block_or_never_end_are_refused(tmp_path, kind):
    if kind == "fifo":
        path = tmp_path / "arm.urdf"
        os.mkfifo(path)
    else:
        path = tmp_path / "arm.urdf"
        os.symlink("/dev/zero", path)
    with pytest.raises(ValueError) as err:
        Robot.from_urdf(path)
    assert str(err.value) == f"failed to parse robot description: failed to read `{path}`: not a regular file"
    with pytest.raises(ValueError) as err:
        Robot.from_xacro(path)
    assert str(err.value) == f"failed to parse robot description: failed to read xacro file `{path}`"


def test_non_finite_origin_is_refused():
    urdf = ('<robot name="r"><link name="a"/><link name="b"/><joint name="j" type="revolute">'
            '<parent link="a"/><child link="b"/><origin xyz="0 nan 0"/></joint></robot>')
    with pytest.raises(ValueError, match="^joint `j` has a non-finite origin$"):
        Robot.from_urdf_string(urdf)


# ---- USD layers -----------------------------------------------------------------------------------

# One small stage; each crafted crate is its crate form with one field set
# from another (through the test hook of our own crate writer), or with
# bytes of its token table changed.
STAGE = """#usda 1.0
(
    customLayerData = {
        int n = 1
    }
)

def Xform "A" (
    prepend apiSchemas = ["PhysicsRigidBodyAPI"]
    customData = {
        int k = 1
    }
)
{
    reorder nameChildren = [%s]
    reorder properties = [%s]
    float x = 1
    rel h = </A/B>

    def Cube "B"
    {
    }
}
"""


def stage_text(children='"B"', properties='"x"'):
    return STAGE % (children, properties)


def lz4_repeated_a(size: int) -> bytes:
    """An LZ4 frame of `size` bytes of "a\\0" repeated, written directly: one
    literal pair, one long match two bytes back, twelve closing literals."""
    extra = size - 14 - 4 - 15
    return (b"\0\x2f" + b"a\0" + b"\x02\0" + b"\xff" * (extra // 255) + bytes([extra % 255]) + b"\xc0"
            + b"a\0" * 6)


def tokens_section(data: bytes) -> int:
    """Where the TOKENS section of a crate begins (its TOC entry comes first)."""
    toc = struct.unpack_from("<Q", data, 16)[0]
    assert data[toc + 8:toc + 14] == b"TOKENS"
    return struct.unpack_from("<Q", data, toc + 8 + 16)[0]


def too_many_tokens(data: bytes) -> bytes:
    # 2^27 tokens declared for a text of a few dozen bytes.
    at = tokens_section(data)
    return data[:at] + struct.pack("<Q", 1 << 27) + data[at + 8:]


def token_bomb(data: bytes) -> bytes:
    # A TOKENS section of 2 MB whose LZ4 stands for 512 MiB of one-byte
    # tokens, laid after the file's end and named by its TOC entry.
    toc = struct.unpack_from("<Q", data, 16)[0]
    raw = 1 << 29
    framed = lz4_repeated_a(raw)
    section = struct.pack("<QQQ", raw // 2, raw, len(framed)) + framed
    entry = toc + 8
    return (data[:entry + 16] + struct.pack("<QQ", len(data), len(section)) + data[entry + 32:]) + section


# (name, usda text, field copies for our crate writer (None: the text
# itself), a byte patch of the crate, what the stage's ValueError says).
USD_CASES = [
    ("typeName as a token list op", stage_text(), ["/A", "apiSchemas", "/A", "typeName"], None,
     "field `typeName` of /A holds a token list op, not a token"),
    ("primChildren as a dictionary", stage_text(), ["/A", "customData", "/", "primChildren"], None,
     "field `primChildren` of / holds a dictionary, not a token list"),
    ("subLayers as a dictionary", stage_text(), ["/", "customLayerData", "/", "subLayers"], None,
     "field `subLayers` of / holds a dictionary, not a string list"),
    ("a child named empty", stage_text('"", "B"'), ["/A", "primOrder", "/A", "primChildren"], None,
     'field `primChildren` of /A lists the invalid name ""'),
    ("a child named dot", stage_text('"."'), ["/A", "primOrder", "/A", "primChildren"], None,
     'field `primChildren` of /A lists the invalid name "."'),
    ("a child listed twice", stage_text('"B", "B"'), ["/A", "primOrder", "/A", "primChildren"], None,
     'field `primChildren` of /A lists the name "B" twice'),
    ("a child named with byte 0xFF", stage_text('"\\xff"'), ["/A", "primOrder", "/A", "primChildren"], None,
     'field `primChildren` of /A lists the invalid name "\ufffd"'),
    ("an empty property name", stage_text(properties='"", "x"'), ["/A", "propertyOrder", "/A", "properties"], None,
     'field `properties` of /A lists the invalid property name ""'),
    ("a huge token count", stage_text(), [], too_many_tokens, "134217728 tokens cannot fit in"),
    ("an LZ4 token bomb", stage_text(), [], token_bomb, "reading the layer would take more than"),
    ("a NUL in a token", stage_text().replace("float x = 1", 'token t = "a\\x00b"'), None, None,
     "a string holds a NUL byte"),
    ("a prim name with byte 0xFF", stage_text().replace('Cube "B"', 'Cube "B\\xff"'), None, None,
     "invalid prim name"),
]

# The four readers a user reaches, each in the child under the limit; one
# line of JSON each: "ok" or the exception's type and text.
USD_CHILD = textwrap.dedent("""
    import json, resource, sys
    import zorvane
    from zorvane import _core
    used = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
    limit = used + (1 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    path = sys.argv[1]
    for name, call in [("traverse", lambda: _core._usd_stage_traverse(path)),
                       ("text", lambda: _core._usd_text(path)),
                       ("load_usd", lambda: zorvane.Scene().load_usd(path)),
                       ("from_usd", lambda: zorvane.Robot.from_usd(path))]:
        try:
            call()
            print(json.dumps([name, "ok", ""]), flush=True)
        except BaseException as e:
            print(json.dumps([name, type(e).__name__, str(e)]), flush=True)
""")


@pytest.mark.parametrize(("name", "text", "copies", "patch", "message"), USD_CASES, ids=[c[0] for c in USD_CASES])
def test_crafted_usd_layers_end_in_a_result_or_a_value_error(tmp_path, name, text, copies, patch, message):
    src = tmp_path / "stage.usda"
    src.write_text(text, encoding="utf-8")  # usda escapes (\\xff, \\x00) stay for the text reader
    path = src
    if copies is not None:
        path = tmp_path / "stage.usdc"
        _core._usd_convert(str(src), str(path), copies)
        if patch:
            path.write_bytes(patch(path.read_bytes()))
    out = subprocess.run([sys.executable, "-c", USD_CHILD, str(path)], capture_output=True, text=True,
                         timeout=300, check=False)
    assert out.returncode == 0, f"child ended by signal {-out.returncode}: {out.stderr[-500:]}"
    results = {n: (kind, text) for n, kind, text in map(json.loads, out.stdout.splitlines())}
    assert set(results) == {"traverse", "text", "load_usd", "from_usd"}, out.stderr[-500:]
    for reader, (kind, text) in results.items():
        assert kind in ("ok", "ValueError"), (reader, kind, text)
    # The stage does not open: every reader says why, naming the field and
    # the prim where a field is at fault.
    for reader, (kind, text) in results.items():
        assert kind == "ValueError" and message in text, (reader, text)
