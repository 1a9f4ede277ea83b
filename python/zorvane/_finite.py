"""Non-finite numbers in a declaration, refused by the argument that holds them."""

import math as _math


def _non_finite(value):
    """The first NaN or infinity in a number, list or dict, else None."""
    if isinstance(value, float):
        return None if _math.isfinite(value) else value
    items = value.values() if isinstance(value, dict) else value if isinstance(value, (list, tuple)) else ()
    for item in items:
        bad = _non_finite(item)
        if bad is not None:
            return bad
    return None


def refuse_non_finite(subject, arguments):
    """Raises ValueError naming `subject` and the first argument of the dict
    `arguments` that holds a NaN or an infinity (down to the entry of a list
    and the key of an entry).

    JSON has no NaN or infinity: a declaration's reader would refuse one at
    a column of text the caller never wrote, or the encoder with words about
    JSON."""
    for key, value in arguments.items():
        bad = _non_finite(value)
        if bad is None:
            continue
        place = key
        for i, item in enumerate(value if isinstance(value, (list, tuple)) else ()):
            if _non_finite(item) is not None:
                place = f"{key}[{i}]"
                if isinstance(item, dict):
                    place += "." + next(k for k, v in item.items() if _non_finite(v) is not None)
                break
        text = "NaN" if bad != bad else "inf" if bad > 0 else "-inf"
        raise ValueError(f"{subject}: `{place}` must be finite, got {text}")
