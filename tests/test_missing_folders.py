"""Every writer follows one rule for a folder on the way to its file that
does not exist: it refuses with OSError naming the outermost missing folder
(where a mistyped path goes wrong), creates nothing and writes nothing. Only
a USD export's own "{stem}_assets" folder is made beside its file."""

from __future__ import annotations

import os
import pathlib

import pytest
from _build_tools import import_data

import zorvane as zv
from zorvane import seq

XARM = pathlib.Path(import_data("pybullet_data").getDataPath()) / "xarm" / "xarm6_robot.urdf"


@pytest.fixture(scope="module")
def cell():
    scene = zv.Scene(zv.Robot.from_urdf(XARM), name="xarm")
    scene.add_box("crate", [0.2, 0.2, 0.2], [0.8, 0.0, 0.1])
    scene.add_lidar("scanner", [0, 0, 0.5])
    scene.sequence("cycle").step("reach", actions=[seq.ramp({"joint1": 0.3}, 0.2)], transition=seq.done())
    timeline = scene.simulate_sequence("cycle")
    plan = scene.plan([0.3] + [0.0] * 5, broadcast=False)
    return scene, timeline, plan


WRITERS = [
    ("Scene.save_project", "cell.zorvane", lambda s, t, p, path: s.save_project(path)),
    ("Scene.export_bom", "bom.csv", lambda s, t, p, path: s.export_bom(path)),
    ("Bom.save", "bom.md", lambda s, t, p, path: s.bom().save(path)),
    ("Scene.export_layout", "plan.svg", lambda s, t, p, path: s.export_layout(path)),
    ("Scene.export_plcopen", "cell.xml", lambda s, t, p, path: s.export_plcopen(path)),
    ("Scene.export_interlocks", "locks.md", lambda s, t, p, path: s.export_interlocks(path)),
    ("Scene.export_io_list", "io.csv", lambda s, t, p, path: s.export_io_list(path)),
    ("Scene.export_usd static", "cell.usda", lambda s, t, p, path: s.export_usd(path)),
    ("Scene.export_usd trajectory", "plan.usdc", lambda s, t, p, path: s.export_usd(path, trajectory=p)),
    ("CellReport.save", "report.md", lambda s, t, p, path: s.cell_report(t, clearance_dt=None).save(path)),
    ("Trajectory.export_csv", "plan.csv", lambda s, t, p, path: p.export_csv(path)),
    ("Trajectory.export_json", "plan.json", lambda s, t, p, path: p.export_json(path)),
    ("Trajectory.export_script", "plan.script", lambda s, t, p, path: p.export_script(path)),
    ("SequenceTimeline.export_usd", "cycle.usda", lambda s, t, p, path: t.export_usd(path)),
    ("SequenceTimeline.export_script", "cycle.script", lambda s, t, p, path: t.export_script(path)),
    ("ScanFrame.save_ply", "scan.ply", lambda s, t, p, path: s.lidar_scan("scanner").save_ply(path)),
]


@pytest.mark.parametrize(("name", "file", "write"), WRITERS, ids=[w[0] for w in WRITERS])
def test_a_missing_folder_is_refused_by_name_and_nothing_is_made(cell, tmp_path, name, file, write):
    scene, timeline, plan = cell
    path = tmp_path / "typo" / "deeper" / file
    with pytest.raises(OSError) as raised:
        write(scene, timeline, plan, path)
    assert str(raised.value) == f"{path}: folder `{tmp_path / 'typo'}` does not exist"
    assert list(tmp_path.iterdir()) == []
    # With the folder there the same call writes its file.
    path.parent.mkdir(parents=True)
    write(scene, timeline, plan, path)
    assert path.is_file()


def test_a_relative_path_names_the_missing_folder_as_given(cell, tmp_path, monkeypatch):
    scene, _, _ = cell
    monkeypatch.chdir(tmp_path)
    for write in (lambda: scene.export_usd("out/cell.usda"), lambda: scene.export_bom(os.path.join("out", "b.csv"))):
        with pytest.raises(OSError) as raised:
            write()
        assert str(raised.value).endswith(": folder `out` does not exist")
    assert list(tmp_path.iterdir()) == []
