"""Ctrl-C from outside, as a terminal sends it.

Long native work holds the interpreter lock, so a test runs it in a child
process and signals that child from this one. The child prints a line when
its work is under way, and, when the work ends, "interrupted" or "finished"
with `time.monotonic()` (a clock both processes share), so the time from the
signal to the KeyboardInterrupt is measured without the child's exit.
"""

from __future__ import annotations

import contextlib
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time


class Child:
    def __init__(self, process: subprocess.Popen):
        self.process = process

    def line(self) -> str:
        """The child's next line (empty once it has ended)."""
        return self.process.stdout.readline().strip()

    def interrupt(self, ready: str, delay: float = 0.5) -> tuple[str, float]:
        """Waits for the line `ready`, then `delay` seconds, and sends SIGINT:
        the word the work ended with and the seconds from the signal to it."""
        assert self.line() == ready
        time.sleep(delay)
        sent = time.monotonic()
        os.kill(self.process.pid, signal.SIGINT)
        word, at = self.line().split()
        return word, float(at) - sent


_WORK = """
import sys, time
sys.path.insert(0, sys.argv[1])
import zorvane as zv
{imports}
{setup}
before = scene._project_json() if "scene" in globals() else None
print("working", flush=True)
try:
    work()
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
else:
    print("finished", time.monotonic(), flush=True)
print(before is None or scene._project_json() == before, flush=True)
"""


def work_script(imports: str, setup: str) -> str:
    """A child script for `child(script, tests_folder)`: it runs `imports`
    and then `setup` (indented as a test writes it), which defines `work`
    and may define `scene`; prints "working"; calls `work()`; and prints
    how that ended, as `Child.interrupt` reads it, then whether the scene's
    project is as it was before ("True" without a scene)."""
    return _WORK.format(imports=imports, setup=textwrap.dedent(setup))


@contextlib.contextmanager
def child(code: str, *args, env: dict | None = None, timeout: float = 300):
    """A child running the script `code` with `args` as its arguments; it is
    killed on leaving, or after `timeout` seconds, so a child that never
    answers fails the test instead of hanging it."""
    process = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE, text=True,
                               env=env)
    watchdog = threading.Timer(timeout, process.kill)
    watchdog.start()
    try:
        yield Child(process)
    finally:
        watchdog.cancel()
        process.kill()
        process.wait()
        process.stdout.close()
