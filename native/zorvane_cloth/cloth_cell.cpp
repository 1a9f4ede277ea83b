/*
 * Builds and drives a cloth simulation cell. A sheet or a garment is laid out as a mesh with named
 * landmark vertices, checked against a vertex limit and a contact reach, and coupled to a rigid
 * world that holds an optional ground plane and one kinematic body per gripper. Positions live in
 * the simulation frame and are converted at each boundary by to_sim and to_world, so callers give
 * and receive world coordinates. ClothCell::make builds the cell; step then advances the rigid
 * world and the cloth together and rolls both back when the step is rejected. Grasps attach
 * vertices to one gripper's body, and m_holds keeps at most one hold per gripper, which can be
 * softened, moved to another gripper or released.
 */
#include "zorvane_cloth/cloth_cell.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "zorvane_base/error.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_cloth {

using tarvex_cloth_core::cloth::Cloth;
using zorvane_base::cat;
namespace rigid = tarvex_cloth::rigid;
namespace garment = tarvex_cloth_core::garment;

namespace {

bool finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// World (x, y, z) is the simulation's (x, z, -y).
Vec3 to_sim(const Vec3& w) { return {w[0], w[2], -w[1]}; }
// Inverse of to_sim: world (1, 2, 3) goes to sim (1, 3, -2) and back to (1, 2, 3).
Vec3 to_world(const Vec3& s) { return {s[0], -s[2], s[1]}; }

// The turn of -90° about x that takes world rotations into the simulation.
constexpr double kHalfRoot = 0.70710678118654752440;
constexpr rigid::Quat kToSim{-kHalfRoot, 0.0, 0.0, kHalfRoot};

rigid::Pose sim_pose(const zorvane_base::Pose& X) {
  const auto q = X.quat_xyzw();
  // Composes kToSim with the pose's rotation, read in x, y, z, w order, and maps the translation
  // with to_sim; world_pose undoes both, using the conjugate of kToSim.
  return {rigid::quat_mul(kToSim, {q[0], q[1], q[2], q[3]}), to_sim(X.xyz())};
}
zorvane_base::Pose world_pose(const rigid::Pose& X) {
  const rigid::Quat q = rigid::quat_mul(rigid::conj(kToSim), X.rotation);
  return zorvane_base::Pose::from_xyz_quat(to_world(X.translation), q);
}

std::string beyond_limit(std::uint64_t vertices) {
  return cat("a cloth of ", vertices, " vertices is beyond the limit of ", kMaxVertices, "; use a larger spacing");
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  // On overflow the result clamps to the u64 maximum instead of wrapping to a small number, so an
  // oversized count is still refused by the vertex limit.
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// max(round(x), 1), half away from zero, saturating at the u32 range.
std::uint32_t cells(double x) {
  // 3.33 gives 3, 2.5 gives 3 and 0.4 gives 1, so a dimension smaller than the spacing still gets
  // one cell.
  const double r = std::max(std::round(x), 1.0);
  return r >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}

bool positive(double v) { return std::isfinite(v) && v > 0.0; }

// Micrometres are enough for a message's lengths.
std::string metres(double v) { return zorvane_base::fmt_num(std::round(v * 1e6) / 1e6); }

// A sheet's whole cells along its width and length, or the refusal of its
// size or spacing.
struct SheetCells {
  std::uint32_t nx = 0, ny = 0;
};
zorvane_base::Result<SheetCells, std::string> sheet_cells(const Sheet& s) {
  if (!positive(s.width) || !positive(s.length) || !positive(s.spacing))
    return std::unexpected(std::string("a sheet needs a positive size and spacing"));
  // Whole cells stretch to fit the exact size: a width of 1.0 at spacing 0.3 is 3.33 cells, so nx
  // = 3 and each cell is 0.333 m wide.
  const SheetCells c{cells(s.width / s.spacing), cells(s.length / s.spacing)};
  // The vertex count is (nx + 1)(ny + 1): nx = 3 and ny = 2 give 12. It is computed in 64 bits and
  // saturates, so two large u32 counts cannot wrap.
  const std::uint64_t count = saturating_mul(std::uint64_t{c.nx} + 1, std::uint64_t{c.ny} + 1);
  if (count > kMaxVertices) return std::unexpected(beyond_limit(count));
  return c;
}

zorvane_base::Result<Layout, std::string> sheet_layout(const Sheet& s, const Vec3& P, const rigid::Quat& R) {
  auto grid = sheet_cells(s);
  if (!grid) return std::unexpected(std::move(grid.error()));
  const auto [nx, ny] = *grid;
  // The grid is centred on the origin in the simulation's x-z plane, with y up, so after R and P
  // are applied its centre sits at P.
  auto mesh = tarvex_cloth_core::mesh::GridBuilder{.columns = std::size_t{nx} + 1,
                                                   .rows = std::size_t{ny} + 1,
                                                   .width = s.width,
                                                   .length = s.length,
                                                   .origin = {-s.width / 2.0, 0.0, -s.length / 2.0},
                                                   .axis_u = {1.0, 0.0, 0.0},
                                                   .axis_v = {0.0, 0.0, 1.0}}
                  .build();
  if (!mesh) return std::unexpected(mesh.error().message());
  Layout out{std::move(*mesh), {}, {}, std::nullopt};
  out.positions.reserve(out.mesh.vertex_count());
  for (const Vec3& rest : out.mesh.vertices()) {
    // Each rest vertex is turned about the sheet's centre and then moved to P.
    const Vec3 turned = rigid::rotate(R, rest);
    out.positions.push_back({P[0] + turned[0], P[1] + turned[1], P[2] + turned[2]});
  }
  const std::uint32_t row = nx + 1;  // 32-bit, as the landmarks are indexed
  const std::uint32_t hx = nx / 2;
  const std::uint32_t hy = ny / 2;
  // Indices assume row-major vertices, with row r, column c at r·(nx + 1) + c. With nx = 4 and ny
  // = 2, corner_se is 2·5 + 4 = 14 and center is 1·5 + 2 = 7; for odd counts the midpoints round
  // down.
  out.landmarks = {{"corner_nw", 0},
                   {"corner_ne", nx},
                   {"corner_sw", ny * row},
                   {"corner_se", ny * row + nx},
                   {"edge_n", hx},
                   {"edge_s", ny * row + hx},
                   {"edge_w", hy * row},
                   {"edge_e", hy * row + nx},
                   {"center", hy * row + hx}};
  return out;
}

zorvane_base::Result<Layout, std::string> garment_layout(const ClothCellSpec& spec, const GarmentKind& g, Vec3 P,
                                                         const rigid::Quat& R) {
  auto c = g.pattern.cells();
  if (!c) return std::unexpected(c.error().message());
  // A bound on the vertex count from the grid alone (the body panel and
  // both sleeves, per layer), so an outsized garment is refused before it
  // is built.
  const std::uint64_t layers = g.pattern.layers == garment::GarmentLayers::Sewn ? 2 : 1;
  const std::uint64_t body = saturating_mul(std::uint64_t{c->body_width} + 1, std::uint64_t{c->body_length} + 1);
  const std::uint64_t sleeves =
      saturating_mul(2 * std::uint64_t{c->sleeve_length}, std::uint64_t{c->sleeve_width} + 1);
  // Body cells of 10 × 14 and sleeve cells of 4 × 4 give 11·15 + 2·4·5 = 205, which a sewn garment
  // doubles to 410.
  const std::uint64_t bound = saturating_mul(layers, saturating_add(body, sleeves));
  if (bound > kMaxVertices) return std::unexpected(beyond_limit(bound));
  auto built = g.pattern.build();
  if (!built) return std::unexpected(built.error().message());
  const double gap = spec.thickness + spec.band;
  // For a sewn garment, the placement point is raised by half the gap between its layers, and the
  // rotation below turns about this raised point.
  if (g.pattern.layers == garment::GarmentLayers::Sewn) P[1] += gap / 2.0;
  auto placed = built->placed_positions(P, gap);
  if (!placed) return std::unexpected(placed.error().message());
  Layout out{built->mesh(), std::move(*placed), {}, std::nullopt};
  for (Vec3& q : out.positions) {
    // Each placed position is turned about P by the yaw.
    const Vec3 turned = rigid::rotate(R, {q[0] - P[0], q[1] - P[1], q[2] - P[2]});
    q = {P[0] + turned[0], P[1] + turned[1], P[2] + turned[2]};
  }
  const auto& k = built->cells();
  // Cell counts are made signed because landmark columns can lie outside the body's columns 0..u,
  // as cuff_left does at -l.
  const auto u = static_cast<std::int32_t>(k.body_width);
  const auto t = static_cast<std::int32_t>(k.body_length);
  const auto l = static_cast<std::int32_t>(k.sleeve_length);
  const auto w = static_cast<std::int32_t>(k.sleeve_width);
  const auto v = static_cast<std::int32_t>(k.neck_width);
  const auto df = static_cast<std::int32_t>(k.front_neck_depth);
  const auto db = static_cast<std::int32_t>(k.back_neck_depth);
  const auto s = static_cast<std::int32_t>(k.shoulder);
  using P_ = garment::GarmentPanel;
  const struct {
    const char* name;
    P_ panel;
    std::int32_t column, row;
  } table[] = {
      {"hem_left", P_::Front, 0, 0},           {"hem_right", P_::Front, u, 0},
      {"hem_center", P_::Front, u / 2, 0},     {"cuff_left", P_::Front, -l, t - w / 2},
      {"cuff_right", P_::Front, u + l, t - w / 2}, {"shoulder_left", P_::Front, s, t},
      {"shoulder_right", P_::Front, s + v, t}, {"underarm_left", P_::Front, 0, t - w},
      {"underarm_right", P_::Front, u, t - w}, {"neck_front", P_::Front, s + v / 2, t - df},
      {"neck_back", P_::Back, s + v / 2, t - db}, {"chest", P_::Front, u / 2, t / 2},
  };
  // vertex gives nothing when a cell has no vertex; that landmark is then left out and the garment
  // is not refused.
  for (const auto& e : table)
    if (auto vertex = built->vertex(e.panel, e.column, e.row)) out.landmarks.emplace(e.name, *vertex);
  out.garment = std::move(*built);
  return out;
}

}  // namespace

garment::TShirtPattern tshirt_pattern(double spacing, double stitch_length) {
  garment::TShirtPattern p;
  p.body_width = 0.5;
  p.body_length = 0.7;
  p.sleeve_length = 0.22;
  p.sleeve_width = 0.2;
  p.neck_width = 0.18;
  p.front_neck_depth = 0.08;
  p.back_neck_depth = 0.02;
  p.spacing = spacing;
  p.stitch_length = stitch_length;
  return p;
}

zorvane_base::Result<Layout, std::string> layout(const ClothCellSpec& spec, std::optional<double> ground) {
  // With a ground, the cloth lies half its thickness plus the band above it; ground 0, thickness
  // 0.002 and band 0.001 give a height of 0.002. Without a ground, the spec's world z is used.
  const double h = ground ? *ground + spec.thickness / 2.0 + spec.band : spec.position[2];
  // World (x, y, height) expressed in the simulation frame, as to_sim maps it.
  const Vec3 P{spec.position[0], h, -spec.position[1]};
  // A turn of yaw about the simulation's y axis, which is world z, in the same x, y, z, w order as
  // kToSim.
  const rigid::Quat R{0.0, std::sin(spec.yaw / 2.0), 0.0, std::cos(spec.yaw / 2.0)};
  if (const auto* sheet = std::get_if<Sheet>(&spec.kind)) return sheet_layout(*sheet, P, R);
  return garment_layout(spec, std::get<GarmentKind>(spec.kind), P, R);
}

std::optional<std::string> reach_refusal(const ClothCellSpec& spec) {
  // The cells of the flat grid: a sheet's size shared out in whole cells,
  // a garment's square cells of its spacing. A spec the layout refuses
  // for its size or spacing gets that refusal there instead.
  double dx = 0.0, dy = 0.0, spacing = 0.0;
  if (const auto* sheet = std::get_if<Sheet>(&spec.kind)) {
    const auto grid = sheet_cells(*sheet);
    if (!grid) return std::nullopt;
    dx = sheet->width / grid->nx;
    dy = sheet->length / grid->ny;
    spacing = sheet->spacing;
  } else {
    const auto& pattern = std::get<GarmentKind>(spec.kind).pattern;
    if (!pattern.cells()) return std::nullopt;
    dx = dy = spacing = pattern.spacing;
  }
  // The implicit step acts on contacts within the band, so a cloth with no
  // band (or no thickness) could not take its first step.
  if (!positive(spec.thickness) || !positive(spec.band)) {
    return cat("`thickness` (", zorvane_base::fmt_num(spec.thickness), " m) and `band` (",
               zorvane_base::fmt_num(spec.band), " m) must both be positive");
  }
  // Contacts reach thickness + band from the cloth's surface, and in the
  // flat grid the nearest feature a vertex shares no triangle with is the
  // diagonal of a neighbouring cell, a cell's height over its diagonal
  // away. A reach beyond that presses the cloth on itself as it lies, so
  // its first steps fail or crawl. (A sewn garment's layers lie exactly a
  // reach apart, by design.)
  const double nearest = dx * dy / std::hypot(dx, dy);
  const double reach = spec.thickness + spec.band;
  // A reach exactly equal to nearest is accepted.
  if (!(reach > nearest)) return std::nullopt;
  return cat("`thickness` (", zorvane_base::fmt_num(spec.thickness), " m) + `band` (",
             zorvane_base::fmt_num(spec.band), " m) = ", metres(reach), " m is more than the ", metres(nearest),
             " m from a vertex to the nearest triangle it is not part of at `spacing` ", zorvane_base::fmt_num(spacing),
             " m: the cloth would press on itself lying flat; lower them or raise `spacing`");
}

zorvane_base::Result<std::map<std::string, Vec3>, std::string> rest_landmarks(const ClothCellSpec& spec,
                                                                             std::optional<double> ground) {
  auto l = layout(spec, ground);
  if (!l) return std::unexpected(std::move(l.error()));
  std::map<std::string, Vec3> out;
  for (const auto& [name, vertex] : l->landmarks) out.emplace(name, to_world(l->positions[vertex]));
  return out;
}

// ---- errors ---------------------------------------------------------------------------

std::string ClothCellError::message() const {
  switch (m_kind) {
    case Kind::Cloth: return cat("cloth: ", m_text);
    case Kind::UnknownGripper: return cat("gripper ", m_gripper, " does not exist");
    case Kind::NothingHeld: return cat("gripper ", m_gripper, " holds nothing");
    case Kind::AlreadyHolding: return cat("gripper ", m_gripper, " already holds a patch");
    case Kind::StepRejected: return cat("cloth step rejected and rolled back: ", m_text);
    case Kind::Invalid: return m_text;
  }
  // Reached only for a kind outside the listed cases.
  return m_text;
}

// ---- the cell -------------------------------------------------------------------------

namespace {

std::unexpected<ClothCellError> cloth_error(std::string text) {
  return std::unexpected(ClothCellError::cloth(std::move(text)));
}

}  // namespace

CellResult<ClothCell> ClothCell::make(const ClothCellSpec& spec, std::optional<double> ground,
                                      const std::vector<std::optional<GripperPad>>& pads) {
  // Layout runs first so that a size or spacing fault gets layout's own message; reach_refusal
  // returns nothing for such a spec.
  auto laid = layout(spec, ground);
  if (!laid) return cloth_error(std::move(laid.error()));
  if (auto refused = reach_refusal(spec)) return cloth_error(std::move(*refused));
  ClothCell cell;
  // Gravity points along -y, since y in the simulation frame is world z.
  cell.m_rigid.gravity = {0.0, -9.81, 0.0};
  if (ground) {
    rigid::Collider floor;
    // The floor is the plane y = ground facing +y, the same height layout measured the cloth's
    // rest height from.
    floor.shape = rigid::Shape::half_space({0.0, 1.0, 0.0});
    floor.relative.translation = {0.0, *ground, 0.0};
    floor.friction = spec.friction;
    cell.m_rigid.insert_collider(std::move(floor), std::nullopt);
  }
  for (const auto& t : laid->mesh.triangles()) cell.m_triangles.push_back(t);

  // Cloth::make starts from the mesh's own rest positions; they are replaced below by the laid-out
  // ones.
  auto cloth = Cloth::make(laid->mesh, {.surface_density = spec.density,
                                        .stretch_compliance = 0.0,
                                        .bend_compliance = 0.0001,
                                        .damping = 0.0,
                                        .friction = spec.friction,
                                        .contact_radius = spec.thickness / 2.0,
                                        .stitch_compliance = 0.0});
  if (!cloth) return cloth_error(cloth.error().message());
  // The laid-out positions must match the cloth vertex for vertex and be finite in every
  // coordinate before they replace the cloth's own.
  if (cloth->positions.size() != laid->positions.size() ||
      !std::all_of(laid->positions.begin(), laid->positions.end(), finite))
    return cloth_error(tarvex_cloth_core::error::invalid_parameter("positions").message());
  cloth->positions = laid->positions;
  // Previous positions equal to the current ones, together with zero velocities, start the cloth
  // at rest.
  cloth->previous_positions = laid->positions;
  std::fill(cloth->velocities.begin(), cloth->velocities.end(), Vec3{0.0, 0.0, 0.0});
  if (auto set = cloth->set_contact_settings(tarvex_cloth_core::cloth::ContactSettings{
          .thickness = spec.thickness,
          .activation_margin = spec.band,
          .static_friction = spec.friction,
          .kinetic_friction = spec.friction,
          .max_candidate_pairs = 400'000'000,
          .max_retained_contacts = 1'048'576,
          .max_ccd_checks = 400'000'000,
          .self_collision = true,
          .continuous_self_collision = true,
          .surface_contacts = true,
          .continuous_rigid_collision = true});
      !set)
    return cloth_error(set.error().message());
  if (auto set = cloth->set_implicit_solver(tarvex_cloth_core::cloth::ImplicitParams{
          .youngs_modulus = 8.21e5,
          .poisson_ratio = 0.243,
          .thickness = 0.000318,
          .axis_stiffness = spec.directional_stiffness[0],
          .cross_stiffness = spec.directional_stiffness[1],
          .stitch_stiffness = 500.0,
          .newton_iterations = spec.max_iterations,
          .line_search_steps = 24,
          .tolerance = 0.001,
          .convergence_window = 3,
          .barrier_stiffness = 30.0,
          .friction_smoothing = 0.001,
          .parallel = spec.workers > 3,
          .approximate_cap = false});
      !set)
    return cloth_error(set.error().message());
  // The handle kept here is how cloth(), the attachments and every later call find this cloth in
  // the world.
  cell.m_cloth = cell.m_world.cloths.insert(std::move(*cloth));

  // Every pad entry, even an empty one, gets a kinematic body. Gripper g is therefore index g in
  // m_bodies, m_pads and m_holds alike; an empty entry has no collider.
  for (const auto& pad : pads) {
    rigid::Body body;
    body.type = rigid::BodyType::KinematicPositionBased;
    const rigid::BodyHandle handle = cell.m_rigid.insert_body(body);
    std::optional<rigid::ColliderHandle> collider;
    if (pad) {
      const auto positive = [](double v) { return v > 0.0 && std::isfinite(v); };
      if (!std::all_of(pad->half_extents.begin(), pad->half_extents.end(), positive))
        return cloth_error("a pad needs positive half extents");
      if (!finite(pad->offset)) return cloth_error("a pad needs a finite offset");
      rigid::Collider box;
      box.shape = rigid::Shape::cuboid(pad->half_extents);
      box.relative.translation = pad->offset;
      box.friction = spec.friction;
      // The box is fixed to the body at its offset. Its handle is what pad_of hands to grasps and
      // transfers as their excluded colliders.
      collider = cell.m_rigid.insert_collider(std::move(box), handle);
    }
    cell.m_bodies.push_back(handle);
    cell.m_pads.push_back(collider);
  }
  // Every gripper starts with an empty hold slot.
  cell.m_holds.resize(pads.size());
  cell.m_landmarks = std::move(laid->landmarks);
  cell.m_garment = std::move(laid->garment);
  return cell;
}

const Cloth& ClothCell::cloth() const {
  auto c = m_world.cloths.get(m_cloth);
  // A missing cloth breaks the cell's own invariant, so this throws instead of returning an error.
  if (!c) throw zorvane_base::InternalError("cell cloth");
  return **c;
}

std::size_t ClothCell::vertex_count() const { return cloth().positions.size(); }

CellResult<void> ClothCell::step(double dt, bool sweep_line) {
  m_world.step_settings.substep_duration = dt;
  m_world.step_settings.sweep_line = sweep_line;
  // The first step allocates a checkpoint; later steps write into the same one.
  if (m_checkpoint) {
    if (auto cp = m_world.checkpoint_into(*m_checkpoint); !cp) return cloth_error(cp.error().message());
  } else {
    auto cp = m_world.checkpoint();
    if (!cp) return cloth_error(cp.error().message());
    m_checkpoint = std::move(*cp);
  }
  // The rigid world is copied before it moves, so the rollback below can restore it.
  m_rigid_checkpoint = m_rigid;
  // Captured before the rigid step, so the substep gets both the bodies as they were and
  // m_rigid.view() as they are after the step.
  m_snapshot.capture_into(m_world.identity(), m_steps, m_rigid.bodies, m_rigid.colliders);
  m_rigid.step(dt);
  const tarvex_cloth::scene::RigidSubstep substep{dt, m_rigid.gravity, &m_snapshot, m_rigid.view()};
  if (auto stepped = m_world.step_substep_into(substep, dt, m_report); !stepped) {
    if (auto restored = m_world.restore(*m_checkpoint); !restored) return cloth_error(restored.error().message());
    // The swap restores the pre-step rigid world. The failed state left in m_rigid_checkpoint is
    // overwritten at the next step.
    std::swap(m_rigid, m_rigid_checkpoint);
    const auto* core = stepped.error().get_if<tarvex_cloth::diagnostics::integration_error::Core>();
    const auto* failed = core ? core->error.get_if<tarvex_cloth_core::error::cloth_error::ImplicitSolverFailed>() : nullptr;
    // True only when the failure was the implicit solver's "final self sweep" phase; false for any
    // other failure.
    m_line_crossed = failed && failed->phase == "final self sweep";
    return std::unexpected(ClothCellError::step_rejected(stepped.error().debug()));
  }
  // Only accepted steps are counted; a rolled-back step leaves the count as it was.
  ++m_steps;
  return {};
}

CellResult<void> ClothCell::check_gripper(std::size_t g) const {
  if (g >= m_bodies.size()) return std::unexpected(ClothCellError::unknown_gripper(g));
  return {};
}

std::vector<rigid::ColliderHandle> ClothCell::pad_of(std::size_t g) const {
  // No bounds check is made here: callers reach this only after check_gripper or their own bound
  // test on g.
  if (m_pads[g]) return {*m_pads[g]};
  return {};
}

CellResult<void> ClothCell::place_gripper(std::size_t g, const zorvane_base::Pose& pose) {
  if (auto ok = check_gripper(g); !ok) return ok;
  // Sets the pose at once; set_gripper_pose instead writes next_pose and leaves pose as it is.
  m_rigid.set_body_pose(m_bodies[g], sim_pose(pose));
  return {};
}

CellResult<void> ClothCell::set_gripper_pose(std::size_t g, const zorvane_base::Pose& pose) {
  if (auto ok = check_gripper(g); !ok) return ok;
  rigid::Body* body = m_rigid.bodies.get_mut(m_bodies[g]);
  if (!body) throw zorvane_base::InternalError("No element at index");
  body->next_pose = sim_pose(pose);
  return {};
}

zorvane_base::Pose ClothCell::gripper_pose(std::size_t g) const {
  // at() throws std::out_of_range for an unknown gripper instead of returning a cell error.
  const rigid::Body* body = m_rigid.bodies.get(m_bodies.at(g));
  if (!body) throw zorvane_base::InternalError("No element at index");
  return world_pose(body->pose);
}

CellResult<std::vector<std::uint32_t>> ClothCell::near(std::size_t g, double radius) const {
  if (auto ok = check_gripper(g); !ok) return std::unexpected(ok.error());
  const rigid::Body* body = m_rigid.bodies.get(m_bodies[g]);
  if (!body) throw zorvane_base::InternalError("No element at index");
  const Vec3& o = body->pose.translation;
  std::vector<std::uint32_t> out;
  const auto& p = cloth().positions;
  for (std::size_t v = 0; v < p.size(); ++v) {
    const double dx = p[v][0] - o[0], dy = p[v][1] - o[1], dz = p[v][2] - o[2];
    // The distance is measured from the body's origin, not from its pad, and a vertex exactly at
    // radius counts. to_sim only rotates, so radius means the same length in either frame.
    if (std::sqrt(dx * dx + dy * dy + dz * dz) <= radius) out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

CellResult<std::size_t> ClothCell::grasp_near(std::size_t g, double radius, double compliance) {
  auto found = near(g, radius);
  if (!found) return std::unexpected(found.error());
  // Vertices that another gripper already holds are dropped, so this call never makes two holds
  // share a vertex.
  std::erase_if(*found, [&](std::uint32_t v) { return holder_of(v).has_value(); });
  if (m_holds[g]) return std::unexpected(ClothCellError::already_holding(g));
  // Nothing left in reach is not an error: the call returns 0 and makes no hold.
  if (found->empty()) return 0;
  return grasp_vertices(g, *found, compliance);
}

CellResult<std::size_t> ClothCell::grasp_vertices(std::size_t g, const std::vector<std::uint32_t>& vertices,
                                                  double compliance) {
  if (auto ok = check_gripper(g); !ok) return std::unexpected(ok.error());
  if (m_holds[g]) return std::unexpected(ClothCellError::already_holding(g));
  const rigid::Body* body = m_rigid.bodies.get(m_bodies[g]);
  if (!body) throw zorvane_base::InternalError("No element at index");
  const auto& p = cloth().positions;
  tarvex_cloth::attachment::AttachmentDesc desc;
  desc.points.reserve(vertices.size());
  for (std::uint32_t v : vertices) {
    if (v >= p.size()) return cloth_error(cat("vertex ", v, " does not exist"));
    // Each point keeps the vertex's current offset in the body's frame, so the grasp holds the
    // cloth where it lies. Any vertex index out of range aborts before anything is attached.
    desc.points.push_back({rigid::apply_inverse(body->pose, p[v]), v});
  }
  desc.excluded_colliders = pad_of(g);
  desc.cloth = m_cloth;
  desc.body = m_bodies[g];
  desc.compliance = compliance;
  auto handle = m_world.attach(std::move(desc), m_rigid.bodies, m_rigid.colliders);
  if (!handle) return cloth_error(handle.error().message());
  // The hold keeps the vertex list as given, and holder_of and held_vertices search it.
  m_holds[g] = Hold{*handle, vertices};
  return vertices.size();
}

CellResult<void> ClothCell::soften_grasp(std::size_t g, double compliance) {
  if (auto ok = check_gripper(g); !ok) return ok;
  if (!m_holds[g]) return std::unexpected(ClothCellError::nothing_held(g));
  if (auto set = m_world.set_compliance(m_holds[g]->handle, compliance); !set)
    return cloth_error(set.error().message());
  return {};
}

std::optional<double> ClothCell::grasp_compliance(std::size_t g) const {
  // An unknown gripper, an empty slot and a missing attachment all give nothing here, not an
  // error.
  if (g >= m_holds.size() || !m_holds[g]) return std::nullopt;
  const auto* a = m_world.attachments.get(m_holds[g]->handle);
  if (!a) return std::nullopt;
  return a->compliance;
}

// The slot is emptied only once the coupled world has taken the change, so
// a refusal never forgets an attachment that stays live.
CellResult<void> ClothCell::transfer(std::size_t from, std::size_t to) {
  // Both indices are checked before either slot, so an unknown gripper is reported first; from ==
  // to then fails as already holding or as nothing held.
  if (to >= m_bodies.size()) return std::unexpected(ClothCellError::unknown_gripper(to));
  if (from >= m_bodies.size()) return std::unexpected(ClothCellError::unknown_gripper(from));
  if (m_holds[to]) return std::unexpected(ClothCellError::already_holding(to));
  if (!m_holds[from]) return std::unexpected(ClothCellError::nothing_held(from));
  if (auto moved = m_world.transfer_attachment(m_holds[from]->handle, m_bodies[to], pad_of(to), m_rigid.bodies,
                                               m_rigid.colliders);
      !moved)
    return cloth_error(moved.error().message());
  m_holds[to] = std::move(m_holds[from]);
  m_holds[from].reset();
  return {};
}

CellResult<void> ClothCell::release(std::size_t g) {
  if (auto ok = check_gripper(g); !ok) return ok;
  if (!m_holds[g]) return std::unexpected(ClothCellError::nothing_held(g));
  if (auto released =
          m_world.release_with_reason(m_holds[g]->handle, tarvex_cloth::attachment::ReleaseReason::Released);
      !released)
    return cloth_error(released.error().message());
  // The slot is cleared only after the world has released the attachment, so a refused release
  // keeps its hold.
  m_holds[g].reset();
  return {};
}

std::optional<std::size_t> ClothCell::holder_of(std::uint32_t vertex) const {
  // Scans every held vertex in turn; when several grippers hold the vertex, the lowest-numbered
  // one is returned.
  for (std::size_t g = 0; g < m_holds.size(); ++g)
    if (m_holds[g] && std::find(m_holds[g]->vertices.begin(), m_holds[g]->vertices.end(), vertex) !=
                          m_holds[g]->vertices.end())
      return g;
  return std::nullopt;
}

std::vector<std::uint32_t> ClothCell::held_vertices() const {
  std::vector<std::uint32_t> out;
  for (const auto& h : m_holds)
    if (h) out.insert(out.end(), h->vertices.begin(), h->vertices.end());
  std::sort(out.begin(), out.end());
  return out;
}

void ClothCell::positions_into(std::vector<Vec3>& out) const {
  const auto& p = cloth().positions;
  // The caller's vector is resized, so a buffer reused across calls keeps its capacity.
  out.resize(p.size());
  for (std::size_t v = 0; v < p.size(); ++v) out[v] = to_world(p[v]);
}

std::vector<Vec3> ClothCell::positions() const {
  std::vector<Vec3> out;
  positions_into(out);
  return out;
}

}  // namespace zorvane_cloth
