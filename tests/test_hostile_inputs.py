"""Robot descriptions from downloads and shared projects, as users load them:
hostile files fail fast with a clear Python error. A xacro file that doubles
a text through a chain of properties must not take the memory (run under an
address-space limit, in a child process, so that a crash shows as a signal
and not as a dead test run), and an allocation that does fail surfaces as
MemoryError. Names that stand for a FIFO or a device must not block."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from zorvane import Robot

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
