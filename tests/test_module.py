"""The module as users import it: its attributes, its classes, its start-up."""

import importlib
import inspect
import subprocess
import sys
import textwrap

import pytest

import zorvane
import zorvane._core as core

# The finished module's attributes in registration order. Classes join their
# row as they are built; whatever is registered must keep this order.
REGISTRATION_ORDER = [
    "Robot", "Scene", "IkResult", "Group", "Trajectory", "SequenceTimeline",
    "ClothTrack", "LiveRollout", "VecRollout", "ScenarioRuns", "Span",
    "SignalTrack", "ScanFrame", "Clearance", "IoPoint", "IoFinding", "IoReport",
    "IoMap", "Bom", "Physics", "PhysicsPlan", "InterlockTable", "CellReport",
    "ToolpathReport", "FeedReport", "StockCarve", "FilmCoat", "PaintReport",
    "StudioServer", "serve_studio", "catalog_package", "project_schema",
    "_parse_gcode_json", "_parse_apt_json", "_parse_gcode_moves", "_parse_apt_moves", "_usd_convert", "_usd_text",
    "_usd_stage_dump", "_usd_decompose",
    "_usd_stage_dependencies", "_usd_stage_package", "_usd_stage_units", "_usd_write_stl_cached",
    "_usd_mesh_cache_dir", "_usd_resolver", "_usd_camera_optics", "_usd_stage_traverse", "_usd_stage_world",
    "_usd_mesh_cache_hash", "_catalog", "_coat", "__version__",
]
CONSTRUCTIBLE = {"Scene", "Physics", "VecRollout"}


def registered():
    return [name for name in vars(core) if name in REGISTRATION_ORDER]


def test_version_is_three_numbers():
    parts = core.__version__.split(".")
    assert len(parts) == 3 and all(p.isdigit() for p in parts)
    assert zorvane.__version__ == core.__version__


def test_attributes_follow_the_registration_order():
    names = registered()
    assert names == [n for n in REGISTRATION_ORDER if n in names]
    assert "Physics" in names and names[-1] == "__version__"
    public = {n for n in vars(core) if not n.startswith("__")}
    assert public <= set(REGISTRATION_ORDER)
    assert core.__doc__ == ""


@pytest.mark.parametrize("name", [n for n in REGISTRATION_ORDER[:29] if hasattr(core, n)])
def test_every_class_is_final_and_lives_in_the_module(name):
    cls = getattr(core, name)
    assert cls.__module__ == "zorvane._core"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name not in CONSTRUCTIBLE:
        with pytest.raises(TypeError) as err:
            cls()
        assert str(err.value) == f"No constructor defined for {name}"


def test_class_docstrings_carry_the_constructor_signature():
    sig = ("(engine='tarvex', world=False, ground=None, anchored=True, substeps=4, "
           "gravity=..., powered=None, passive_damping=1.0, settle=0.0)")
    assert core.Physics.__text_signature__ == sig
    params = inspect.signature(core.Physics).parameters
    assert list(params) == ["engine", "world", "ground", "anchored", "substeps",
                            "gravity", "powered", "passive_damping", "settle"]
    assert params["gravity"].default is Ellipsis
    assert params["substeps"].default == 4
    # The signature line is not part of what help() shows as the text.
    assert core.Physics.__doc__.startswith("Physics settings for a bake")


def test_result_class_docstrings():
    assert core.ScanFrame.__doc__.startswith("One simulated laser sweep \u2014 the collider truth")
    assert core.ScanFrame.__doc__.endswith("Deterministic and\nheadless.")
    # help() has something to say of every class.
    undocumented = [n for n in REGISTRATION_ORDER[:29] if hasattr(core, n) and not (getattr(core, n).__doc__ or "").strip()]
    assert undocumented == []
    assert core.IoPoint.__doc__ == "One derived I/O point of the cell (see `Scene.io_points`)."
    assert core.IoReport.__doc__ == "The findings of `Scene.io_report()`."
    assert core.IoMap.__doc__ == "The assignment layer of a scene's I/O map (see `Scene.io_map`)."
    # The table's text alone, without a line that belongs to another class.
    assert core.InterlockTable.__doc__.startswith("The interlock table `Scene.interlocks()` derives: `rows` are plain\n")
    assert core.CellReport.__doc__.endswith("`to_markdown()` renders\nthe same data for people.")


def test_second_import_returns_the_same_module():
    again = importlib.import_module("zorvane._core")
    assert again is sys.modules["zorvane._core"] is core


def test_import_starts_no_thread_and_leaves_no_file_open():
    # Counted by the kernel, so native threads and descriptors show too.
    probe = textwrap.dedent("""
        import os
        def tasks(): return len(os.listdir("/proc/self/task"))
        def fds(): return sorted(os.listdir("/proc/self/fd"))
        t, f = tasks(), fds()
        import zorvane._core
        print(tasks() == t, fds() == f)
    """)
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["True", "True"]


def test_a_second_interpreter_cannot_load_the_module():
    probe = textwrap.dedent("""
        import zorvane._core
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            import _interpreters as interpreters
        sid = interpreters.create()
        try:
            failure = interpreters.run_string(sid, "import zorvane._core")
        except Exception as e:
            failure = e
        # Older interpreters raise, newer ones return a snapshot of the error.
        text = str(failure) if isinstance(failure, Exception) else repr(getattr(failure, "type", failure))
        print("ImportError" in text and "ModuleNotFoundError" not in text)
    """)
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "True"
