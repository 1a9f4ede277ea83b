"""A cell whose obstacle is drawn from a converted robot's geometry layer:
the project bundle carries the stage's package, a load from elsewhere finds
it, and the studio serves exactly the package's files. A stage naming files
outside its folder gets none of them bundled or served."""

import io
import json
import os
import pathlib
import shutil
import zipfile

import pytest
import zorvane as zv

from _studio_client import served_studio

IIWA = pathlib.Path(__file__).parent / "fixtures" / "usd_robots" / "kuka_iiwa"
IDENTITY = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]


@pytest.fixture
def iiwa(tmp_path):
    out = tmp_path / "iiwa"
    shutil.copytree(IIWA, out)
    return out


def _cell(geometry_layer):
    scene = zv.Scene()
    scene.add_box("arm_look", [0.2, 0.2, 1.0], [0.0, 0.0, 0.5])
    scene.set_obstacle_visual_asset("arm_look", geometry_layer, "/Geometry", IDENTITY)
    return scene


def test_bundle_carries_the_stage_package(iiwa, tmp_path, monkeypatch):
    layer = iiwa / "Payload" / "Geometry.usda"
    scene = _cell(layer)
    bundle = tmp_path / "cell.zip"
    scene.save_project(bundle)
    with zipfile.ZipFile(bundle) as z:
        names = z.namelist()
        document = json.loads(z.read("project.json"))
    assert names == ["project.json", "assets/usd_0/Geometry.usda", "assets/usd_0/GeometryLibrary.usdc"]
    (obstacle,) = [o for o in document["obstacles"] if o["name"] == "arm_look"]
    assert obstacle["visual_asset"]["url"] == "assets/usd_0/Geometry.usda"
    # Loaded from another working directory, with the source folder gone.
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    shutil.rmtree(iiwa)
    loaded = zv.Scene.load_project(bundle)
    (obstacle,) = [o for o in json.loads(loaded._project_json())["obstacles"] if o["name"] == "arm_look"]
    url = obstacle["visual_asset"]["url"]
    assert url.endswith("assets/usd_0/Geometry.usda") and os.path.isfile(url)
    import zorvane._core as core
    dump = core._usd_stage_dump(url)
    assert dump["errors"] == [] and any(p["type"] == "Mesh" for p in dump["prims"])


def test_studio_serves_exactly_the_package(iiwa, tmp_path):
    scene = _cell(iiwa / "Payload" / "Geometry.usda")
    with served_studio(scene, tmp_path) as studio:
        token = studio.token
        with studio.connect() as ws:
            urls = [o["visual_asset"]["url"] for message in ws.until("state")
                    for o in message.get("obstacles", []) if o.get("visual_asset")]
        assert len(urls) == 1 and urls[0].startswith("/mesh-assets/") and urls[0].endswith("/Geometry.usda")
        base = urls[0].rsplit("/", 1)[0]
        for name in ["Geometry.usda", "GeometryLibrary.usdc"]:
            status, _, body = studio.request(f"{base}/{name}?token={token}")
            assert status == 200 and body == (iiwa / "Payload" / name).read_bytes(), name
        for name in ["Physics.usda", "../lbr_iiwa.usda", "Materials.usda"]:
            assert studio.request(f"{base}/{name}?token={token}")[0] == 404, name


def test_hostile_stage_bundles_nothing_outside(tmp_path, capfd):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "key").write_text("secret")
    cell = tmp_path / "cell"
    cell.mkdir()
    os.symlink(outside / "key", cell / "key.png")
    (cell / "look.usda").write_text(
        '#usda 1.0\n\ndef Xform "Geometry"\n{\n'
        '    asset a = @/etc/hostname@\n    asset b = @http://host/etc/hostname@\n    asset c = @key.png@\n}\n')
    scene = _cell(cell / "look.usda")
    bundle = tmp_path / "cell.zip"
    scene.save_project(bundle)
    with zipfile.ZipFile(bundle) as z:
        assert z.namelist() == ["project.json", "assets/usd_0/look.usda"]
    err = capfd.readouterr().err
    for named in ["/etc/hostname", "http://host/etc/hostname", str(cell / "key.png")]:
        assert f"zorvane: USD assets: " in err and named in err, named


def test_a_usd_robot_is_packaged_once_for_the_studio(tmp_path, capfd):
    """Every request of a USD robot's files serves its package; the stage
    is packaged once, and what it leaves out is said once, not per
    request."""
    shutil.copytree(IIWA, tmp_path / "arm")
    (tmp_path / "outside.png").write_bytes(b"\x89PNG")
    stage = tmp_path / "arm" / "lbr_iiwa.usda"
    text = stage.read_text()
    stage.write_text(text.replace("    float3[] extentsHint", "    asset outside = @../outside.png@\n    float3[] extentsHint", 1))
    scene = zv.Scene(zv.Robot.from_usd(str(stage)))
    with served_studio(scene, tmp_path) as studio:
        capfd.readouterr()
        for _ in range(12):
            for name, status in [("lbr_iiwa.usda", 200), ("Payload/Geometry.usda", 200), ("../outside.png", 404)]:
                got, _, body = studio.request(f"/usd-assets/0/{name}?token={studio.token}")
                assert got == status, name
                if status == 200:
                    assert body == (tmp_path / "arm" / name).read_bytes()
        err = capfd.readouterr().err
    assert err.count("zorvane: USD assets: ") == 1 and "outside.png" in err and "not packaged" in err, err
