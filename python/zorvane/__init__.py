"""zorvane: design, simulate and document robot work cells.

Where to start: load a robot, put it in a `Scene`, add what stands around
it, write a program, bake it into a `SequenceTimeline` and write out what
the cell needs (the README's quick start does exactly this):

    import zorvane as zv
    robot = zv.Robot.from_urdf("arm.urdf")
    scene = zv.Scene(robot, name="arm")       # name= names the robot
    scene.add_box("table", [1.0, 0.6, 0.05], [0.6, 0, 0.4])
    prog = scene.sequence("cycle")
    prog.step("reach", actions=[zv.seq.ramp({"joint_1": 0.5}, duration=1.0)],
              transition=zv.seq.done())
    timeline = scene.simulate_sequence("cycle")
    scene.save_project("cell.zorvane")          # a zip when it carries meshes

Units are metres, radians, seconds and kilograms; poses take positions
(x, y, z) and quaternions in the order (x, y, z, w).

Classes
    Robot            a robot model from URDF, xacro, USD, the model catalog or
                     a local catalog package (from_urdf, from_xacro, from_usd,
                     from_catalog, from_package); immutable: edits such as
                     define_group, allow_collisions and attach_tool return a
                     new Robot; IkResult and Group are its answers
    Scene            the cell: robots, obstacles, frames, devices, sensors,
                     cameras, lidars, programs, scenarios, the IO map; it
                     plans, bakes and writes every deliverable
    Trajectory       a planned, timed joint trajectory (Scene.plan)
    SequenceTimeline a baked cycle: steps (Span), signals (SignalTrack),
                     cloths (ClothTrack), tracks, utilisation, robot scripts
                     and handshakes
    Clearance        the tightest approach of a cycle (min_clearance):
                     distance (m), t (s) and, only when robots touch an
                     obstacle, the pair that touches; it compares with
                     numbers and other clearances (c < 0.01)
    ScenarioRuns     one timeline per scenario (Scene.simulate_scenarios)
    LiveRollout      a cycle stepped by hand (Scene.open_rollout)
    VecRollout       N live rollouts stepped together (zorvane.rl.VecEnv)
    Physics          the settings of a physics bake (physics=)
    PhysicsPlan      what a physics bake hands the engine (Scene.physics_plan)
    ScanFrame        one lidar sweep (Scene.lidar_scan, Scene.scan_sweep)
    IoMap, IoPoint, IoReport, IoFinding
                     the IO map as authored and as derived from the programs
    InterlockTable   the interlock sheet (Scene.interlocks)
    Bom              the bill of materials (Scene.bom): rows, totals, CSV,
                     Markdown and JSON
    CellReport       the cell report (Scene.cell_report)
    ToolpathReport   a toolpath check (Scene.check_toolpath); FeedReport, how
                     a planned toolpath held its feed (Trajectory.feed_report)
    PaintReport      a spray program's standoff and incidence (Scene.check_paint,
                     SequenceTimeline.paint_report)
    FilmCoat         the film a baked spray cycle left (SequenceTimeline.spray_coat)
    StockCarve       the stock a baked machining cycle carved
                     (SequenceTimeline.carve_stock)
    StudioServer     a running browser studio (serve_studio, studio)

Modules
    zorvane.seq      program steps, actions and conditions (Scene.sequence)
    zorvane.io       IO channel templates and scenario wiring faults
    zorvane.rl       policies and the vectorised environment, and the
                     observation and control specs they speak
    zorvane.gear     Gait and Wheels of robots mounted on vehicles
    zorvane.connections  restore a cell's connection plan from its JSON
    zorvane.toolpath toolpaths written by hand (Scene.add_toolpath)
    zorvane.rope     ropes over a baked cycle (animate, track)
    zorvane.cloth    cloth over baked cycles (add, remove, names, landmarks, animate)
    zorvane.select   the static checks behind Scene.check and Scene.requirements
    zorvane.trace    a bake compared with a trace recorded on the controller
                     (SequenceTimeline.diff)
    zorvane.catalog  the catalog's side of local packages (their id, files and
                     revision) and the files a mesh takes into a project bundle

Functions
    serve_studio, studio  serve the browser studio for a scene
    project_schema        the JSON Schema of project files
    catalog_package       the local folder of a catalog package (fetched once)
"""

import os as _os

from zorvane._core import *  # noqa: F401,F403
from zorvane._core import __version__  # noqa: F401

# Programs are written as `zv.seq.step(...)` right after `import zorvane as
# zv`, before any scene has asked for a sequence builder.
from zorvane import seq  # noqa: F401,E402
from zorvane import io  # noqa: F401,E402
from zorvane import rl  # noqa: F401,E402
from zorvane import connections  # noqa: F401,E402
from zorvane import toolpath  # noqa: F401,E402
from zorvane import rope  # noqa: F401,E402
from zorvane import cloth  # noqa: F401,E402
from zorvane.gear import Gait, Wheels  # noqa: F401,E402

# The classes live in zorvane._core; listing them here is what makes
# help(zorvane) and pydoc show them as the package's own.
__all__ = [
    "Robot", "IkResult", "Group", "Scene", "Trajectory", "SequenceTimeline", "Span", "SignalTrack",
    "Clearance", "ScenarioRuns", "LiveRollout", "VecRollout", "Physics", "PhysicsPlan", "ScanFrame",
    "IoMap", "IoPoint", "IoReport", "IoFinding", "InterlockTable", "Bom", "CellReport", "StudioServer",
    "ToolpathReport", "FeedReport", "PaintReport", "FilmCoat", "StockCarve", "ClothTrack",
    "Gait", "Wheels", "serve_studio", "studio", "project_schema", "catalog_package",
    "seq", "io", "rl", "connections", "toolpath", "rope", "cloth",
]


def studio(scene, studio_dir=None, **kw):
    """Serves the studio for `scene` from the client files in `studio_dir`
    (keywords as `serve_studio`) and returns its `StudioServer`; keep the
    handle, dropping it stops the server. Without `studio_dir` the folder
    named by the environment variable ZORVANE_STUDIO_DIR is served; without
    that too, only the studio's API is (a generated script's last line)."""
    if studio_dir is None:
        studio_dir = _os.environ.get("ZORVANE_STUDIO_DIR") or _os.path.join(_os.path.dirname(__file__), "studio")
        if not _os.path.isfile(_os.path.join(studio_dir, "index.html")):
            studio_dir = _api_only_page()
    return serve_studio(scene, studio_dir, **kw)  # noqa: F405


_API_ONLY = None


def _api_only_page():
    """A folder holding one page that says the client files are missing:
    `serve_studio` serves only a folder with an index.html, and a script's
    `zv.studio(scene)` must still serve the API. Made once, removed at exit."""
    global _API_ONLY
    if _API_ONLY is None:
        import atexit
        import shutil
        import tempfile

        _API_ONLY = tempfile.mkdtemp(prefix="zorvane-studio-")
        with open(_os.path.join(_API_ONLY, "index.html"), "w", encoding="utf-8") as page:
            page.write("<!doctype html><meta charset=\"utf-8\"><title>zorvane studio</title>\n"
                       "<p>The studio client's files are not installed here: name their folder with\n"
                       "<code>zv.studio(scene, studio_dir)</code> or ZORVANE_STUDIO_DIR. This server answers\n"
                       "the studio's API and WebSocket.</p>\n")
        atexit.register(shutil.rmtree, _API_ONLY, True)
    return _API_ONLY
