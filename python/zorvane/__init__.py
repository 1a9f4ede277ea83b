"""zorvane: design, simulate and document robot work cells."""

from zorvane._core import *  # noqa: F401,F403
from zorvane._core import __version__  # noqa: F401
