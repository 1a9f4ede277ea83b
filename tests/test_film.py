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
import re
import time

import numpy as np
import pytest
from _studio_client import studio_client
from test_spray import GANTRY

import zorvane as zv
from zorvane import _core

pybullet_data = pytest.importorskip("pybullet_data")
trimesh = pytest.importorskip("trimesh")

IIWA = pathlib.Path(pybullet_data.getDataPath()) / "kuka_iiwa" / "model.urdf"
BUNNY = pathlib.Path(pybullet_data.getDataPath()) / "bunny.obj"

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


def held_bell(tilt=0.0, distance=STANDOFF, gate_for=None):
    """The iiwa holds still for HOLD s with its flange's -z on a plate
    `distance` away; the plate turned by `tilt` about the flange's x through
    the point the spray axis meets. With `gate_for`, the signal "gun" is high
    for that long from the start. Returns the scene, the cycle, the gun's
    world position and axes, the plate's rotation and centre."""
    scene = zv.Scene(zv.Robot.from_urdf(str(IIWA)), name="iiwa")
    scene.set_joint_positions(ARM)
    tip, q = scene.link_pose("lbr_iiwa_link_7")
    tip = np.array(tip)
    axes = rotation(q)
    spray = -axes[:, 2]
    turn = np.array([[1, 0, 0], [0, math.cos(tilt), -math.sin(tilt)], [0, math.sin(tilt), math.cos(tilt)]])
    plate_r = axes @ turn
    # The face toward the gun is the plate's local +z face.
    centre = tip + distance * spray - 0.005 * plate_r[:, 2]
    scene.add_box("plate", [0.5, 0.5, 0.01], centre.tolist(), quaternion(plate_r))
    c = scene.sequence("cycle")
    if gate_for is None:
        c.step("hold", transition=zv.seq.elapsed(HOLD))
    else:
        scene.define_signal("gun")
        c.step("on", actions=[zv.seq.set_signal("gun", True)], transition=zv.seq.elapsed(gate_for))
        c.step("off", actions=[zv.seq.set_signal("gun", False)], transition=zv.seq.elapsed(HOLD - gate_for))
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
    # The law over the plate's face is the deposit, all the landed flow. The
    # quadrature asks for the law some 800,000 times, so at a point (u, v) of
    # the face it is taken in plain floats: each product with d = d0 + u p + v q
    # is the same sum of three products, taken once.
    d0 = centre + 0.005 * normal - tip
    p, q = plate_r[:, 0], plate_r[:, 1]
    (zb, zu, zv), (nb, nu, nv), (xb, xu, xv), (yb, yu, yv) = (
        (float(w @ d0), float(w @ p), float(w @ q)) for w in (z, normal, x, y))
    xz, yz = float(x @ z), float(y @ z)

    def law_on_face(v, u):
        a = -(zb + u * zu + v * zv)
        g = -(nb + u * nu + v * nv) / a
        sigma = STANDOFF / a
        pu = sigma * (xb + u * xu + v * xv + a * xz)
        pw = sigma * (yb + u * yu + v * yv + a * yz)
        phi = max(0.0, 1 - (pu * pu + pw * pw) / RADIUS**2)
        return HOLD * g * sigma * sigma * KAPPA * phi

    near_centre = law(centre + 0.005 * normal + 0.01 * p - 0.02 * q)
    assert near_centre > 0 and law_on_face(-0.02, 0.01) == pytest.approx(near_centre, rel=1e-12)
    total, _ = integrate.dblquad(law_on_face, -0.25, 0.25, -0.25, 0.25, epsabs=1e-14, epsrel=1e-8)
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


def test_a_gun_nearer_than_its_pattern_speaks_for_lays_nothing():
    near = 0.2 * STANDOFF
    for distance, close in [(near - 0.01, True), (near + 0.01, False)]:
        timeline = held_bell(distance=distance)[1]
        film = timeline.spray_coat("plate", applicator=BELL)
        assert film.too_close_time == pytest.approx(HOLD if close else 0.0, abs=1e-9)
        assert (film.deposited_volume == 0.0) == close
        assert film.gun_on_time == pytest.approx(HOLD, abs=1e-9)


def test_paint_landing_in_the_first_third_makes_one_stage_at_its_last_landing(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    scene, timeline, *_ = held_bell(gate_for=0.3)
    assert dict(timeline.signals)["gun"][-1] == (pytest.approx(0.3), False)
    staged = scene.animate_paint(timeline, "plate", applicator=BELL, gate="gun", stages=3, patch_size=0.02)
    assert sorted(n for n in scene.obstacle_names if n.startswith("plate_film/")) == ["plate_film/000"]
    assert staged.object_visible("plate", 0.295) and not staged.object_visible("plate_film/000", 0.295)
    assert staged.object_visible("plate_film/000", 0.305) and staged.object_visible("plate_film/000", HOLD)
    film = timeline.spray_coat("plate", applicator=BELL, gate="gun")
    assert film.gun_on_time == pytest.approx(0.3, abs=1e-9)


def test_a_robot_on_a_vehicle_sprays_from_where_it_rides():
    scene = zv.Scene()
    scene.add_robot(zv.Robot.from_urdf_string(GANTRY), name="gantry")
    scene.add_box("cart/deck", [0.2, 0.2, 0.05], [0.0, 0.0, 0.8])
    scene.add_box("strip", [1.2, 0.3, 0.01], [0.3, 0.0, 0.245])
    scene.add_vehicle("cart", ["cart"], [[0.0, 0.0], [0.6, 0.0]], {"start": 0, "end": 1}, speed=0.3,
                      drive="holonomic")
    scene.mount_robot("cart", offset_position=[0.0, 0.0, 0.5], robot="gantry")
    c = scene.sequence("cycle")
    c.step("drive", actions=[zv.seq.goto("cart", "end")], transition=zv.seq.device_done("cart"))
    timeline = scene.simulate_sequence("cycle")
    assert timeline.base_pose(timeline.duration, robot="gantry")[0] == pytest.approx([0.6, 0.0, 0.5])
    film = timeline.spray_coat("strip", applicator=GUN)
    patches = _core._coat.patches("box", [1.2, 0.3, 0.01], film.patch_size)
    x = np.array(patches["vertices"])[np.array(patches["triangles"])].mean(axis=1)[:, 0] + 0.3
    coated = x[np.array(film.thickness) > 0]
    # The 0.1 m bell's streak runs the cart's whole 0.6 m route.
    assert coated.min() == pytest.approx(-0.05, abs=0.01) and coated.max() == pytest.approx(0.65, abs=0.01)
    assert film.deposited_volume == pytest.approx(FLOW * TE * timeline.duration, rel=1e-3)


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


def test_a_flow_past_what_a_film_can_hold_is_refused():
    # A flow of 1e308 m³/s was taken and the film came out infinite and NaN.
    _, timeline, *_ = held_bell()
    with pytest.raises(ValueError, match=r"^applicator: flow must be at most 1 m\^3/s for a film, got 1e308$"):
        timeline.spray_coat("plate", applicator={**BELL, "flow": 1e308})
    film = timeline.spray_coat("plate", applicator={**BELL, "flow": 1.0})
    assert np.isfinite(film.thickness).all() and np.isfinite(film.deposited_volume) and film.deposited_volume > 0
    # A brush multiplies its applicator's flow: the product is held to the same bound.
    scene = bunny_cell()
    scene.define_brush("wet", "bell", flow=1e300)
    with pytest.raises(ValueError,
                       match=r"^brush `wet`: flow 1e300 times its applicator's 0.000002 m\^3/s is over 1 m\^3/s$"):
        scene.simulate_sequence("cycle").spray_coat("bunny", gate="gun", patch_size=0.05)


# ---- a raster over the bunny -------------------------------------------------------------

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


def test_a_raster_over_the_bunny_books_its_overspray_and_keeps_the_paint(raster, tmp_path):
    scene, timeline = raster
    film = timeline.spray_coat("bunny", gate="gun", patch_size=0.008)
    spans = timeline.process_spans()
    assert len(spans) == 5
    (_, opened), (closed, _) = dict(timeline.signals)["gun"][-2:]
    assert opened
    on = sum(min(b + 0.05, closed) - (a - 0.05) for a, b, _ in spans)
    assert film.gun_on_time == pytest.approx(on, abs=5 * 0.01)
    assert film.sprayed_by_brush() == {"wet": pytest.approx(FLOW * film.gun_on_time, rel=1e-9)}
    assert list(film.deposited_by_brush()) == ["wet"]
    assert film.deposited_by_brush()["wet"] == pytest.approx(film.deposited_volume, rel=1e-9)
    # The box beside the bunny catches the fan's edge; the one under it is
    # behind the bunny along every ray that reaches it.
    assert list(film.overspray()) == ["beside"] and film.overspray()["beside"] > 0
    assert film.sprayed_volume == pytest.approx(
        film.deposited_volume + film.overspray()["beside"] + film.lost_volume, rel=1e-9)
    assert film.lost_volume >= film.sprayed_volume * (1 - TE) * (1 - 1e-9)
    # The bunny's underside is never worked over and holds no paint.
    assert 0 < film.total_area < film.surface_area / 2 and film.min == 0.0 < film.mean < film.max
    assert film.too_close_time == 0.0

    # The saved map's triangles, read back, carry the deposit (trimesh
    # groups faces by material: they are matched back by their centroids).
    path = tmp_path / "film.obj"
    film.save_obj(path)
    assert (tmp_path / "film.mtl").is_file() and "mtllib film.mtl" in path.read_text()
    mesh = trimesh.load(str(path), force="mesh", process=False)
    assert len(mesh.faces) == film.patch_count
    patches = _core._coat.patches("mesh", [BUNNY_SCALE] * 3, film.patch_size, str(BUNNY))
    corners = np.array(patches["vertices"])[np.array(patches["triangles"])]
    index = {tuple(np.round(c.mean(axis=0), 9)): i for i, c in enumerate(corners)}
    order = [index[tuple(np.round(c, 9))] for c in mesh.triangles_center]
    assert sorted(order) == list(range(film.patch_count))
    thickness = np.array(film.thickness)[order]
    assert (thickness * mesh.area_faces).sum() == pytest.approx(film.deposited_volume, rel=1e-9)

    # Without occlusion nothing is booked elsewhere and more lands on the
    # bunny, which no longer shadows itself.
    open_ = timeline.spray_coat("bunny", gate="gun", patch_size=0.008, occlusion=False)
    assert open_.overspray() == {}
    assert open_.lost_volume == pytest.approx(open_.sprayed_volume - open_.deposited_volume, rel=1e-12)
    assert open_.deposited_volume > film.deposited_volume
    assert open_.sprayed_volume == film.sprayed_volume
    # Only the face toward +x counts when the job names it.
    side = timeline.spray_coat("bunny", gate="gun", patch_size=0.008, facing=(1.0, 0.0, 0.0),
                               facing_tolerance=math.radians(45))
    assert 0 < side.total_area < film.total_area
    assert side.deposited_volume == film.deposited_volume
    # A gate that never opens sprays nothing.
    scene.define_signal("never")
    quiet = scene.simulate_sequence("cycle").spray_coat("bunny", gate="never", patch_size=0.008, spec=(1e-5, 2e-5))
    assert (quiet.gun_on_time, quiet.sprayed_volume, quiet.total_area, quiet.mean, quiet.max) == (0, 0, 0, 0, 0)
    assert (quiet.in_spec_ratio, quiet.lost_volume, quiet.effective_transfer_efficiency) == (0.0, 0.0, 0.0)
    assert quiet.sprayed_by_brush() == {} and max(quiet.thickness) == 0.0
    assert repr(quiet) == f"FilmCoat(0.0 um mean, 0.0-0.0 um, 0.0% in spec, 0.0 cc on target, {quiet.patch_count} patches)"


# ---- colours and legends ------------------------------------------------------------------

RAMP = [0x86B6EF, 0x6DA7EC, 0x5598E7, 0x3987E5, 0x2A78D6, 0x256ABF, 0x1C5CAB, 0x184F95, 0x104281, 0x0D366B]
THIN = [0xCDE2FB, 0x9EC5F4, 0x6DA7EC, 0x3987E5, 0x1C5CAB, 0x0D366B]
THICK = [0xF9D3D2, 0xF1AAA9, 0xE97B7A, 0xE34948, 0xA52A29, 0x631615]
NEUTRAL = 0xF0EFEC
BARE = 0x383835


def linear(code):
    colour = pytest.importorskip("colour")
    srgb = np.array([(code >> 16) & 255, (code >> 8) & 255, code & 255], dtype=np.float64) / 255
    return tuple(colour.models.eotf_sRGB(srgb))


def film(style="auto", spec=None, paint=None, substrate=None, target=None, largest=0.0, values=()):
    return _core._coat.film(style, spec, paint, substrate, target, largest, list(values))


def same(got, code):
    # Worked in 32-bit floats: a few units in the last place.
    return got == pytest.approx(linear(code), rel=1e-6, abs=1e-9)


def test_fixed_colours_decode_as_srgb_says():
    amount = film(largest=1e-4)
    assert all(same(got, code) for got, code in zip(amount["ramp"], RAMP))
    assert same(amount["bare"], BARE)
    assert amount["bare"] == (np.float32(0.039546236), np.float32(0.039546236), np.float32(0.035601314))
    legend = film(spec=(4e-5, 6e-5))["legend"]
    rows = [THICK[5 - i] for i in range(6)] + [NEUTRAL] + THIN + [BARE]
    assert all(same(colour_, code) for (colour_, _), code in zip(legend, rows))
    neutral = legend[6][0]
    assert neutral == (np.float32(0.8713672), np.float32(0.8631573), np.float32(0.8387991))


def test_thicknesses_take_their_band_colour():
    values = [0.0, 5e-6, 1e-5, 1.5e-5, 5e-5, 1e-4, 2e-4, -1e-6]
    amount = film("amount", largest=1e-4, values=values)
    expected = [BARE, RAMP[0], RAMP[0], RAMP[1], RAMP[4], RAMP[9], RAMP[9], BARE]
    assert all(same(got, code) for got, code in zip(amount["colors"], expected))
    assert all(same(c, BARE) for c in film("amount", largest=0.0, values=[1e-5, 1.0])["colors"])
    band = film("spec", spec=(4e-5, 6e-5), values=[5e-5, 4.5e-5, 5.5e-5, 6e-5, 4e-5, 7e-5, 3e-5, 0.0])
    expected = [NEUTRAL, THIN[2], THICK[2], THICK[4], THIN[4], THICK[5], THIN[5], BARE]
    assert all(same(got, code) for got, code in zip(band["colors"], expected))
    # Without a band the spec scale runs from nothing to the thickest film.
    unbanded = film("spec", largest=8e-5, values=[4e-5])
    assert unbanded["style"] == "spec" and same(unbanded["colors"][0], NEUTRAL)
    assert [label for _, label in unbanded["legend"] if label] == ["> 80", "80", "40", "0", "< 0", "uncoated"]
    # Auto follows the band; an amount ramp asked with a band saturates at
    # its high edge.
    assert film("auto", spec=(4e-5, 6e-5))["style"] == "spec" and film("auto")["style"] == "amount"
    asked = film("amount", spec=(4e-5, 6e-5), largest=1.0, values=[6e-5, 1e-3, 3e-5])
    assert asked["style"] == "amount" and asked["scale"] == 6e-5
    assert all(same(got, code) for got, code in zip(asked["colors"], [RAMP[9], RAMP[9], RAMP[4]]))


def test_paint_colours_tint_and_the_bare_colour_falls_back():
    blue = film(paint=(0.0, 0.0, 1.0), largest=1e-4)
    assert blue["ramp"][0] == pytest.approx((0.675, 0.675, 1.0), rel=1e-7)
    assert blue["ramp"][-1] == (0.0, 0.0, 1.0)
    t = np.float32(np.float32(4) / np.float32(10)) * np.float32(0.75) + np.float32(0.25)
    assert blue["ramp"][3][0] == np.float32(1) - np.float32(1) * t
    # Substrate first, then the target's own colour, then the dark neutral.
    assert film(substrate=(0.5, 0.25, 0.125), target=(0.1, 0.1, 0.1))["bare"] == (0.5, 0.25, 0.125)
    assert film(target=(0.75, 0.5, 0.25))["bare"] == (0.75, 0.5, 0.25)
    assert same(film()["bare"], BARE)


def test_legends_label_whole_micrometres():
    spec = film("spec", spec=(4e-5, 6e-5))["legend"]
    assert len(spec) == 14
    labelled = {row: label for row, (_, label) in enumerate(spec, start=1) if label}
    assert labelled == {1: "> 60", 2: "60", 7: "50", 12: "40", 13: "< 40", 14: "uncoated"}
    amount = film("amount", largest=8.34e-5)["legend"]
    assert len(amount) == 11
    labelled = {row: label for row, (_, label) in enumerate(amount, start=1) if label}
    # The tenth band's edge on top, the sixth's on row 5, the first's on row 10.
    assert labelled == {1: "83", 5: "50", 10: "8", 11: "uncoated"}
    assert all(same(c, code) for (c, _), code in zip(amount, RAMP[::-1]))
    banded = film("amount", spec=(4e-5, 6e-5))["legend"]
    assert [label for _, label in banded if label] == ["60+", "36", "6", "uncoated"]


# ---- the film in the studio -----------------------------------------------------------------


def film_names(scene, target="bunny"):
    return sorted(n for n in scene.obstacle_names if n.startswith(f"{target}_film/"))


def legend_of(scene, name):
    return next(o["legend"] for o in json.loads(scene._project_json())["obstacles"] if o["name"] == name)


def test_the_film_builds_up_stage_by_stage_with_the_trigger_lane_last(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    scene = bunny_cell()
    scene.define_signal("idle")
    timeline = scene.simulate_sequence("cycle")
    before = [name for name, _ in timeline.signals]
    staged = scene.animate_paint(timeline, "bunny", stages=16, gate="gun", spec=(3e-5, 8e-5), trigger_signal="gun",
                                 style="auto")
    assert [name for name, _ in timeline.signals] == before, "the timeline passed in stays as it was"
    assert staged.duration == timeline.duration
    names = film_names(scene)
    # Each stroke lands paint; a slice between two strokes lays none and
    # makes no stage.
    assert 5 <= len(names) < 16
    assert names == [f"bunny_film/{i:03}" for i in range(len(names))]
    for name in names:
        assert scene.obstacle_enabled(name) is False
        assert scene.obstacle_material(name) == (np.float32(0.1), np.float32(0.45))
        assert scene.obstacle_pose(name)[0] == pytest.approx(BUNNY_AT)
    legend = legend_of(scene, names[0])
    assert legend["title"] == "film vs spec [um]"
    assert [s["label"] for s in legend["stops"] if s["label"]] == ["> 80", "80", "55", "30", "< 30", "uncoated"]
    assert scene.obstacle_visible("bunny") and scene.obstacle_enabled("bunny")
    # At every instant exactly one of the bunny and its stages shows, in
    # order, each from the last landing of its slice.
    shown = []
    for t in np.linspace(0, staged.duration, 161):
        visible = [n for n in ["bunny", *names] if staged.object_visible(n, float(t))]
        assert len(visible) == 1, (t, visible)
        shown.append(["bunny", *names].index(visible[0]))
    assert shown == sorted(shown) and shown[-1] == len(names)
    first_stroke = timeline.process_spans()[0][0] - 0.05
    assert not staged.object_visible(names[0], first_stroke) and staged.object_visible("bunny", first_stroke)
    # The trigger lane replaces the lane of its name and comes last.
    assert [name for name, _ in staged.signals] == ["idle", "gun"]
    assert dict(staged.signals)["gun"] == dict(timeline.with_trigger_signal("gun", gate="gun", dt=0.01).signals)["gun"]

    # Again: the same files, nothing written; fewer stages drop the rest.
    files = sorted((tmp_path / "cache" / "film").iterdir())
    # One file per distinct film: a slice whose paint all misses the bunny
    # shows the film of the slice before it.
    urls = {o["geometry"]["url"] for o in json.loads(scene._project_json())["obstacles"] if o["name"] in names}
    assert sorted(str(f) for f in files if f.suffix == ".obj") == sorted(urls)
    stamps = {f: f.stat().st_mtime_ns for f in files}
    time.sleep(0.01)
    scene.animate_paint(timeline, "bunny", stages=16, gate="gun", spec=(3e-5, 8e-5), style="auto")
    assert {f: f.stat().st_mtime_ns for f in (tmp_path / "cache" / "film").iterdir()} == stamps
    scene.animate_paint(timeline, "bunny", stages=2, gate="gun", spec=(3e-5, 8e-5))
    assert film_names(scene) == ["bunny_film/000", "bunny_film/001"]
    legend = legend_of(scene, "bunny_film/000")
    assert legend["title"] == "film [um]"
    assert [s["label"] for s in legend["stops"] if s["label"]] == ["80+", "48", "8", "uncoated"]
    # No count: one slice per started second, 16 here.
    default = scene.animate_paint(timeline, "bunny", gate="gun")
    by_second = scene.animate_paint(timeline, "bunny", gate="gun", stages=math.ceil(timeline.duration))
    grid = np.linspace(0, timeline.duration, 50)
    assert [default.object_visible("bunny", t) for t in grid] == [by_second.object_visible("bunny", t) for t in grid]


def test_show_film_replaces_the_film_and_hides_its_target(raster, tmp_path, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    scene, timeline = raster
    coat = timeline.spray_coat("bunny", gate="gun", patch_size=0.01)
    others = [n for n in scene.obstacle_names if n != "bunny_film"]
    assert scene.show_film(coat) == "bunny_film"
    assert scene.show_film(coat) == "bunny_film"
    assert [n for n in scene.obstacle_names if n not in others] == ["bunny_film"]
    assert not scene.obstacle_visible("bunny") and scene.obstacle_enabled("bunny")
    assert scene.obstacle_enabled("bunny_film") is False and scene.obstacle_visible("bunny_film")
    assert scene.obstacle_pose("bunny_film")[0] == pytest.approx(BUNNY_AT)
    legend = legend_of(scene, "bunny_film")
    assert legend["title"] == "film [um]" and legend["stops"][-1]["label"] == "uncoated"
    assert scene.show_film(coat, name='odd "film"/1') == 'odd "film"/1'
    assert len(list((tmp_path / "cache" / "film").glob("*.obj"))) == 1
    scene.remove_obstacle("bunny")
    with pytest.raises(ValueError, match="^unknown obstacle `bunny`$"):
        scene.show_film(coat, name="again")
    assert "again" not in scene.obstacle_names


def test_a_studio_client_is_sent_the_stages_and_the_staged_timeline(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    scene = bunny_cell()
    timeline = scene.simulate_sequence("cycle")
    with studio_client(scene, tmp_path) as client:
        # The handshake: the cell up to its state, then the last bake.
        client.until("state")
        client.until("sequence_result")
        scene.animate_paint(timeline, "bunny", stages=3, gate="gun", trigger_signal="spraying")
        got = client.until("sequence_result") + client.drain()
    kinds = [m["type"] for m in got]
    assert kinds == ["obstacles", "state", "sequence_result"]
    stage = next(o for o in got[0]["obstacles"] if o["name"] == "bunny_film/000")
    assert stage["legend"]["title"] == "film [um]" and stage["enabled"] is False
    sent = json.dumps(got[2])
    assert "bunny_film/000" in sent and "spraying" in sent


def test_animation_refusals_leave_the_scene_alone(tmp_path, monkeypatch):
    monkeypatch.setenv("ZORVANE_CACHE_DIR", str(tmp_path / "cache"))
    scene = bunny_cell()
    scene.add_box('odd/"name"', [0.05, 0.05, 0.05], [0.5, 0.5, 0.0])
    cases = [
        (dict(patch_size=0.0), "patch size must be positive, got 0"),
        (dict(patch_size=float("nan")), "patch size must be positive, got NaN"),
        (dict(target="hall", patch_size=1e-9), r"patch size 0.000000001 m over `hall` needs \d+ patches"),
        (dict(dt=0.0), "dt must be positive, got 0"),
        (dict(dt=1e-300), r"the walk over [\d.]+ s at dt 1e-300 s takes \S+ steps \(cap 10000000\)"),
        (dict(stages=10**9), "stage count 1000000000 is above the cap of 10000"),
        (dict(spec=(float("nan"), 1.0)), "spec must be (low, high) with low < high, got (NaN, 1)"),
        (dict(style="Amount"), 'style must be "auto", "amount" or "spec", got "Amount"'),
        (dict(robot="ghost"), "unknown robot `ghost` (robots: `gantry`)"),
        (dict(tcp_link="wing"), "unknown link `wing`"),
        (dict(applicator={"standoff": 1}), "invalid applicator: "),
        (dict(target="ghost"), "unknown obstacle `ghost`"),
        (dict(gate="ghost"), "no signal named `ghost` in this timeline"),
        (dict(target='odd/"name"'), 'the cycle never sprays `odd/"name"` \u2014 nothing to animate'),
    ]
    scene.add_box("hall", [10.0, 10.0, 10.0], [0.0, 0.0, -6.0])
    timeline = scene.simulate_sequence("cycle")
    # One slice still shows the film it laid, as one stage.
    one = scene.animate_paint(timeline, "bunny", stages=1, gate="gun")
    assert film_names(scene) == ["bunny_film/000"]
    assert one.object_visible("bunny", 1.0) and one.object_visible("bunny_film/000", timeline.duration)
    obstacles = list(scene.obstacle_names)
    for kwargs, message in cases:
        args = {"target": "bunny", "gate": "gun", **kwargs}
        with pytest.raises(ValueError) as err:
            scene.animate_paint(timeline, **args)
        assert str(err.value) == message or re.match(message, str(err.value)), (kwargs, str(err.value))
        assert list(scene.obstacle_names) == obstacles, kwargs
    with pytest.raises(TypeError):
        scene.animate_paint(timeline, "bunny", style=None)
    with pytest.raises(OverflowError):
        scene.animate_paint(timeline, "bunny", stages=-1)
