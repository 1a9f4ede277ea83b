"""Channel templates for `Scene.add_io_node(channels=...)`.

Each template returns a list of channel dicts (`id`, `kind`, and `address`
or `port` where the hardware has one), ready to be concatenated:
`channels=zv.io.di8(base="%IX0.0") + zv.io.do8(base="%QX0.0")`.
"""

import re

__all__ = ["di8", "do8", "ur_standard"]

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
