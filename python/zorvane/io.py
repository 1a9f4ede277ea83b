"""Channel templates for `Scene.add_io_node(channels=...)` and the wiring
faults of `Scene.add_scenario(faults=...)`.

Each template returns a list of channel dicts (`id`, `kind`, and `address`
or `port` where the hardware has one), ready to be concatenated:
`channels=zv.io.di8(base="%IX0.0") + zv.io.do8(base="%QX0.0")`.

Each fault is the dict a scenario's `faults=` list takes:
`faults=[zv.io.stuck("part_ok", False), zv.io.open("gate_closed")]`.
"""

import re

__all__ = ["di8", "do8", "ur_standard", "stuck", "open", "node_down"]

_BIT_ADDRESS = re.compile(r"^(.*?)(\d+)\.([0-7])$")


def _addresses(base, count):
    """`count` consecutive bit addresses from an IEC-style `base` ("%IX0.0")."""
    if base is None:
        return [None] * count
    match = _BIT_ADDRESS.match(base)
    if match is None:
        raise ValueError(f"base= is a bit address such as \"%IX0.0\", got {base!r}")
    head, byte, bit = match.group(1), int(match.group(2)), int(match.group(3))
    out = []
    for i in range(count):
        b = bit + i
        out.append(f"{head}{byte + b // 8}.{b % 8}")
    return out


def _bank(prefix, kind, base):
    channels = []
    for i, address in enumerate(_addresses(base, 8)):
        channel = {"id": f"{prefix}{i}", "kind": kind}
        if address is not None:
            channel["address"] = address
        channels.append(channel)
    return channels


def di8(base=None):
    """Eight digital inputs DI0..DI7, addressed from `base` ("%IX0.0") when given."""
    return _bank("DI", "di", base)


def do8(base=None):
    """Eight digital outputs DO0..DO7, addressed from `base` ("%QX0.0") when given."""
    return _bank("DO", "do", base)


def ur_standard():
    """A UR controller's standard IO: DI0..DI7 and DO0..DO7 on ports 0..7."""
    return [{"id": f"DI{i}", "kind": "di", "port": i} for i in range(8)] + [
        {"id": f"DO{i}", "kind": "do", "port": i} for i in range(8)
    ]


# ---- wiring faults ----------------------------------------------------------------
# The scene reads and checks these dicts when a bake applies the scenario.


def stuck(name, value):
    """A sensor or internal signal `name` held at `value` (bool) whatever the cell does."""
    return {"target": name, "kind": "stuck", "value": value}


def open(name):  # noqa: A001 - the fault's own name; nothing here opens files
    """The input wire of sensor or signal `name` broken: it reads low (as its binding's inversion makes of low)."""
    return {"target": name, "kind": "open"}


def node_down(node):
    """The IO node `node` (a controller or station) lost: every sensor and signal input bound on it, or
    on a station below it, reads as an open wire."""
    return {"target": node, "kind": "node_down"}
