"""The connection plan of a cell: the authored power, pneumatic, signal and
network ports on its residents and the links between them.

Generated scripts rebuild a saved plan with `restore`; the plan itself is
read with `Scene._connection_plan_json()`.
"""

import json as _json


def restore(scene, plan):
    """Replaces the connection plan of `scene` with `plan`, a dict in the
    project file's `connection_plan` form ({"ports": [...], "links": [...]}).
    The plan is validated first; a refused plan raises ValueError and leaves
    the old one in place."""
    scene._set_connection_plan_json(_json.dumps(plan, ensure_ascii=False, allow_nan=False))
