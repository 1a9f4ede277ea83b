"""The spray film as a paint engineer meets it: a bell held still over a
plate against the closed-form footprint and scipy's integral of the
incidence and distance law; a gantry's raster over the Stanford bunny with
fixtures beside and behind it, its film map read back by trimesh; the
film's colours against colour-science's sRGB decoding and its legends;
the film building up in the studio, in the timeline and in a studio
client; and hostile input refused with nothing changed."""

from __future__ import annotations

import json
import math
import pathlib
import shutil
import time
import urllib.parse

import numpy as np
import pytest

import zorvane as zv
from zorvane import _core

pybullet_data = pytest.importorskip("pybullet_data")
trimesh = pytest.importorskip("trimesh")

IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
BUNNY = pathlib.Path(pybullet_data.getDataPath()) / "bunny.obj"
STUDIO_INDEX = pathlib.Path(__file__).parent / "fixtures" / "studio" / "index.html"

STANDOFF = 0.25
RADIUS = 0.1
FLOW = 2e-6
TE = 0.6
BELL = {"standoff": STANDOFF, "pattern": {"kind": "round", "diameter": 2 * RADIUS, "beta": 2}, "flow": FLOW,
        "transfer_efficiency": TE, "max_range": 1.0}
# The closed form of the bell's footprint integral: ∫ (1 - r²/R²) dA = πR²/2.
KAPPA = FLOW * TE / (math.pi * RADIUS**2 / 2)
HOLD = 1.0
ARM = [0.0, 0.7, 0.0, -1.4, 0.0, 1.0, 0.0]


def rotation(q):
    x, y, z, w = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def quaternion(m):
    w = math.sqrt(max(0.0, 1 + m[0, 0] + m[1, 1] + m[2, 2])) / 2
    return [(m[2, 1] - m[1, 2]) / (4 * w), (m[0, 2] - m[2, 0]) / (4 * w), (m[1, 0] - m[0, 1]) / (4 * w), w]


def held_bell(tilt=0.0):
    """The iiwa holds still for HOLD s with its flange's -z on a plate at
    the bell's standoff; the plate turned by `tilt` about the flange's x
    through the point the spray axis meets. Returns the scene, the cycle,
    the gun's world position and axes, and the plate's rotation."""
    scene = zv.Scene(zv.Robot.from_urdf(str(IIWA)), name="iiwa")
    scene.set_joint_positions(ARM)
    tip, q = scene.link_pose("lbr_iiwa_link_7")
    tip = np.array(tip)
    axes = rotation(q)
    spray = -axes[:, 2]
    turn = np.array([[1, 0, 0], [0, math.cos(tilt), -math.sin(tilt)], [0, math.sin(tilt), math.cos(tilt)]])
    plate_r = axes @ turn
    # The face toward the gun is the plate's local +z face.
    centre = tip + STANDOFF * spray - 0.005 * plate_r[:, 2]
    scene.add_box("plate", [0.5, 0.5, 0.01], centre.tolist(), quaternion(plate_r))
    c = scene.sequence("cycle")
    c.step("hold", transition=zv.seq.elapsed(HOLD))
    return scene, scene.simulate_sequence("cycle"), tip, axes, plate_r, centre


def near_face(film, plate_r, centre):
    """The plate's patches on its face toward the gun, in the film's patch
    order: world centroids, areas and film."""
    patches = _core._coat.patches("box", [0.5, 0.5, 0.01], film.patch_size)
    local = np.array(patches["vertices"])[np.array(patches["triangles"])].mean(axis=1)
    pos, q = film.pose
    world = local @ rotation(q).T + np.array(pos)
    face = np.isclose(local[:, 2], 0.005, atol=1e-12)
    assert len(film.thickness) == len(local) == film.patch_count
    return world[face], np.array(patches["areas"])[face], np.array(film.thickness)[face]


def test_a_still_bell_lays_its_closed_form_footprint():
    scene, timeline, tip, axes, plate_r, centre = held_bell()
    film = timeline.spray_coat("plate", applicator=BELL)
    assert film.gun_on_time == pytest.approx(HOLD, abs=1e-9)
    assert film.sprayed_volume == pytest.approx(FLOW * HOLD, rel=1e-9)
    assert film.deposited_volume == pytest.approx(FLOW * TE * HOLD, rel=1e-3)
    assert film.overspray() == {} and film.sprayed_by_brush() == {"": film.sprayed_volume}
    assert film.sprayed_volume == pytest.approx(film.deposited_volume + film.lost_volume, rel=1e-12)
    assert film.effective_transfer_efficiency == pytest.approx(TE, rel=1e-3)
    world, areas, thickness = near_face(film, plate_r, centre)
    lateral = world - tip
    lateral -= np.outer(lateral @ axes[:, 2], axes[:, 2])
    r = np.linalg.norm(lateral, axis=1)
    expected = np.where(r < RADIUS, HOLD * KAPPA * (1 - (r / RADIUS) ** 2), 0.0)
    # The footprint's integral is taken on a 512 x 512 grid.
    assert thickness == pytest.approx(expected, rel=1e-4, abs=1e-12 * KAPPA)
    assert film.max == pytest.approx(HOLD * KAPPA, rel=2e-3)
    # Only the near face is worked over, and part of it stays bare.
    assert film.total_area == pytest.approx(0.25, rel=1e-9)
    assert film.uncoated_area == pytest.approx(areas[thickness == 0].sum(), rel=1e-9)
    assert film.min == 0.0 and film.uncoated_area > 0
    mean = (thickness * areas).sum() / areas.sum()
    assert film.mean == pytest.approx(mean, rel=1e-9)
    assert film.sigma == pytest.approx(math.sqrt((areas * (thickness - mean) ** 2).sum() / areas.sum()), rel=1e-9)
    assert film.surface_area == pytest.approx(2 * 0.25 + 4 * 0.5 * 0.01, rel=1e-9)
    assert repr(film) == (f"FilmCoat({film.mean * 1e6:.1f} um mean, 0.0-{film.max * 1e6:.1f} um, "
                          f"{film.deposited_volume * 1e6:.1f} cc on target, {film.patch_count} patches)")


def test_a_tilted_plate_takes_the_incidence_and_distance_law():
    integrate = pytest.importorskip("scipy.integrate")
    tilt = math.radians(30)
    scene, timeline, tip, axes, plate_r, centre = held_bell(tilt)
    film = timeline.spray_coat("plate", applicator=BELL, spec=(3e-5, 6e-5))
    x, y, z = axes[:, 0], axes[:, 1], axes[:, 2]
    normal = plate_r[:, 2]

    def law(point):
        d = point - tip
        a = -(z @ d)
        g = -(d @ normal) / a
        sigma = STANDOFF / a
        e = d + a * z
        u, w = sigma * (x @ e), sigma * (y @ e)
        phi = max(0.0, 1 - (u * u + w * w) / RADIUS**2)
        return HOLD * g * sigma * sigma * KAPPA * phi

    world, areas, thickness = near_face(film, plate_r, centre)
    expected = np.array([law(p) for p in world])
    assert thickness == pytest.approx(expected, rel=1e-4, abs=1e-12 * KAPPA)
    # The law over the plate's face is the deposit, all the landed flow.
    total, _ = integrate.dblquad(lambda v, u: law(centre + plate_r[:, 0] * u + plate_r[:, 1] * v + 0.005 * normal),
                                 -0.25, 0.25, -0.25, 0.25, epsabs=1e-14, epsrel=1e-8)
    assert total == pytest.approx(FLOW * TE * HOLD, rel=1e-6)
    assert film.deposited_volume == pytest.approx(total, rel=2e-3)
    # Judged against the band over the patches the gun met within 60° of
    # their normal.
    d = world - tip
    cosine = -(d @ normal) / np.linalg.norm(d, axis=1)
    worked = cosine >= math.cos(math.pi / 3)
    assert 0 < worked.sum() < len(worked)
    assert film.total_area == pytest.approx(areas[worked].sum(), rel=1e-9)
    thin = areas[worked & (thickness < 3e-5)].sum()
    thick = areas[worked & (thickness > 6e-5)].sum()
    assert thin > 0 and thick > 0
    assert (film.thin_area, film.thick_area) == pytest.approx((thin, thick), rel=1e-9)
    assert film.in_spec_ratio == pytest.approx(1 - (thin + thick) / areas[worked].sum(), rel=1e-9)
    assert f"{film.in_spec_ratio * 100:.1f}% in spec, " in repr(film)


def test_film_refusals_name_the_value_and_change_nothing():
    scene, timeline, *_ = held_bell()
    cases = [
        (dict(spec=(3e-5, 3e-5)), r"^spec must be \(low, high\) with low < high, got \(0.00003, 0.00003\)$"),
        (dict(spec=(float("nan"), 1.0)), r"^spec must be \(low, high\) with low < high, got \(NaN, 1\)$"),
        (dict(spec=(2.0, 1.0), robot="ghost"), r"^spec must be"),
        (dict(robot="ghost"), r"^unknown robot `ghost` \(robots: `iiwa`\)$"),
        (dict(tcp_link="wing"), "^unknown link `wing`$"),
        (dict(style="Spec"), r'^style must be "auto", "amount" or "spec", got "Spec"$'),
        (dict(patch_size=0.0), "^patch size must be positive, got 0$"),
        (dict(patch_size=float("nan"), dt=0.0), "^patch size must be positive, got NaN$"),
        (dict(patch_size=-1.0), "^patch size must be positive, got -1$"),
        (dict(dt=0.0), "^dt must be positive, got 0$"),
        (dict(dt=float("inf")), "^dt must be positive, got inf$"),
        (dict(dt=1e-300), r"^the walk over 1 s at dt 1e-300 s takes \S+ steps \(cap 10000000\); use a larger dt$"),
        (dict(target="ghost"), "^unknown obstacle `ghost`$"),
        (dict(gate="ghost"), "^no signal named `ghost` in this timeline$"),
        (dict(applicator=None), "^the program names no brush and no applicator was given"),
        (dict(applicator={**BELL, "flow": -1}), "^applicator: flow must be positive$"),
        (dict(applicator={"standoff": 1}), "^invalid applicator: "),
    ]
    for kwargs, text in cases:
        args = {"target": "plate", "applicator": BELL, **kwargs}
        if args["applicator"] is None:
            del args["applicator"]
        with pytest.raises(ValueError, match=text):
            timeline.spray_coat(**args)
    with pytest.raises(TypeError):
        timeline.spray_coat("plate", applicator=BELL, spec=[1e-5, 2e-5])
    with pytest.raises(TypeError):
        timeline.spray_coat("plate", applicator={"x": object()})
    # A patch far too fine for a 10 m box is refused by its count.
    scene.add_box("hall", [10.0, 10.0, 10.0], [5.0, 5.0, 5.0])
    again = scene.simulate_sequence("cycle")
    with pytest.raises(ValueError, match=r"^patch size 0.000000001 m over `hall` needs \d+ patches \(cap 2000000\)"):
        again.spray_coat("hall", applicator=BELL, patch_size=1e-9)


# ---- a raster over the bunny -------------------------------------------------------------

GANTRY = """<robot name="gantry">
  <link name="base"/>
  <link name="cx"/><link name="cy"/><link name="head"/>
  <joint name="x" type="prismatic"><parent link="base"/><child link="cx"/><axis xyz="1 0 0"/>
    <limit lower="-1" upper="1" effort="100" velocity="1"/></joint>
  <joint name="y" type="prismatic"><parent link="cx"/><child link="cy"/><axis xyz="0 1 0"/>
    <limit lower="-1" upper="1" effort="100" velocity="1"/></joint>
  <joint name="z" type="prismatic"><parent link="cy"/><child link="head"/><axis xyz="0 0 1"/>
    <limit lower="-1" upper="1" effort="100" velocity="1"/></joint>
</robot>"""
GUN = {**BELL, "pattern": {"kind": "round", "diameter": 0.1, "beta": 2}, "max_range": 0.6}
BUNNY_SCALE = 0.1
BUNNY_AT = [0.0, 0.0, 0.1]
STROKE_Z = 0.45


def bunny_cell():
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf_string(GANTRY), name="gantry")
    scene.add_mesh("bunny", str(BUNNY), BUNNY_AT, scale=[BUNNY_SCALE] * 3)
    scene.add_box("beside", [0.06, 0.2, 0.1], [0.13, 0.0, 0.05])
    scene.add_box("behind", [0.02, 0.02, 0.01], [0.0, 0.0, -0.006])
    scene.define_applicator("bell", GUN)
    scene.define_brush("wet", "bell", lead=0.05, lag=0.05)
    tp = zv.toolpath.builder()
    for i in range(5):
        y = -0.08 + 0.04 * i
        tp.rapid_to((-0.15, y, STROKE_Z), axis=(0.0, 0.0, 1.0))
        tp.feed(0.3, brush="wet")
        tp.line_to((0.15, y, STROKE_Z), axis=(0.0, 0.0, 1.0))
    scene.add_toolpath("raster", tp.build())
    scene.define_signal("gun")
    c = scene.sequence("cycle")
    c.step("on", actions=[zv.seq.set_signal("gun", True)], transition=zv.seq.elapsed(0.1))
    c.step("paint", actions=[zv.seq.toolpath("raster")], transition=zv.seq.done())
    c.step("off", actions=[zv.seq.set_signal("gun", False)], transition=zv.seq.elapsed(0.2))
    return scene


@pytest.fixture(scope="module")
def raster():
    scene = bunny_cell()
    return scene, scene.simulate_sequence("cycle")
