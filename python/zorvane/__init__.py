"""zorvane: design, simulate and document robot work cells."""

from zorvane._core import *  # noqa: F401,F403
from zorvane._core import __version__  # noqa: F401

# Programs are written as `zv.seq.step(...)` right after `import zorvane as
# zv`, before any scene has asked for a sequence builder.
from zorvane import seq  # noqa: F401,E402
from zorvane import io  # noqa: F401,E402
from zorvane import rl  # noqa: F401,E402
from zorvane.gear import Gait, Wheels  # noqa: F401,E402


def studio(scene, studio_dir, **kw):
    """Serves the studio for `scene` from the client files in `studio_dir`
    (keywords as `serve_studio`) and returns its `StudioServer`."""
    return serve_studio(scene, studio_dir, **kw)
