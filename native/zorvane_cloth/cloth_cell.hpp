#pragma once
// One cloth in a small simulated cell: a rigid world with one kinematic
// body per gripper (each with an optional box pad) and an optional fixed
// floor, and a coupled cloth world carrying the one cloth. Grippers are
// moved by world poses from outside; they grasp the vertices within a
// radius through compliant attachments, soften them, hand a patch over and
// release it. A step commits both worlds or puts both back.
//
// Everything the cell takes or gives is in the world frame (z up, metres);
// inside, the rigid world and the cloth run in a simulation frame with y
// up: a world point (x, y, z) is the simulation point (x, z, -y).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvex_cloth/rigid.hpp"
#include "tarvex_cloth/world.hpp"
#include "tarvex_cloth_core/garment.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_base/pose.hpp"

namespace zorvane_cloth {

using Vec3 = std::array<double, 3>;

// A flat rectangular sheet on a grid, width along x and length along y
// before the yaw.
struct Sheet {
  double width = 0.0;
  double length = 0.0;
  double spacing = 0.0;
};
struct GarmentKind {
  tarvex_cloth_core::garment::TShirtPattern pattern;
};
// The T-shirt a cloth is unless told otherwise: a 0.5 × 0.7 m body,
// sleeves 0.22 m long and 0.2 m wide, a notched neck 0.18 m wide and 8 cm
// (front) and 2 cm (back) deep, one layer; cells of `spacing`, sewn layers
// `stitch_length` apart.
tarvex_cloth_core::garment::TShirtPattern tshirt_pattern(double spacing, double stitch_length);
using ClothKind = std::variant<Sheet, GarmentKind>;

struct ClothCellSpec {
  Vec3 position{};   // world; z is replaced by a given ground height
  double yaw = 0.0;  // about world z, radians
  double thickness = 0.0;
  double band = 0.0;  // contact activation margin; also the gap of sewn layers beyond the thickness
  double friction = 0.0;
  double density = 0.0;  // kg/m²
  std::uint64_t workers = 0;  // above 3 the implicit solver evaluates on 4 lanes
  std::uint64_t max_iterations = 0;
  std::array<double, 2> directional_stiffness{};
  ClothKind kind = Sheet{};
};

// A box on a gripper, in the gripper's (link) frame.
struct GripperPad {
  Vec3 half_extents{};
  Vec3 offset{};
};

// At most this many vertices per cloth, refused before anything is built.
inline constexpr std::uint64_t kMaxVertices = 1'000'000;

struct Layout {
  tarvex_cloth_core::mesh::ClothMesh mesh;
  std::vector<Vec3> positions;  // simulation frame, vertex order
  std::map<std::string, std::uint32_t> landmarks;
  std::optional<tarvex_cloth_core::garment::Garment> garment;
};

// The mesh, starting positions and landmarks of the spec, laid on the
// ground when one is given; or the first failure's text.
zorvane_base::Result<Layout, std::string> layout(const ClothCellSpec& spec, std::optional<double> ground);
// The refusal of a spec whose thickness or band is not positive, or whose
// contacts reach (thickness + band) past the nearest feature each vertex
// shares no triangle with in the flat cloth, with the figures; none
// otherwise, or when the spec's size or spacing is refused for itself. A
// cell refuses such a spec; a declaration checks it early.
std::optional<std::string> reach_refusal(const ClothCellSpec& spec);
// Where each landmark lies in the world before anything moves, by name.
zorvane_base::Result<std::map<std::string, Vec3>, std::string> rest_landmarks(const ClothCellSpec& spec,
                                                                             std::optional<double> ground);

class ClothCellError {
 public:
  enum class Kind : std::uint8_t { Cloth, UnknownGripper, NothingHeld, AlreadyHolding, StepRejected, Invalid };

  static ClothCellError cloth(std::string text) { return {Kind::Cloth, std::move(text), 0}; }
  static ClothCellError unknown_gripper(std::size_t g) { return {Kind::UnknownGripper, {}, g}; }
  static ClothCellError nothing_held(std::size_t g) { return {Kind::NothingHeld, {}, g}; }
  static ClothCellError already_holding(std::size_t g) { return {Kind::AlreadyHolding, {}, g}; }
  static ClothCellError step_rejected(std::string text) { return {Kind::StepRejected, std::move(text), 0}; }
  static ClothCellError invalid(std::string text) { return {Kind::Invalid, std::move(text), 0}; }

  Kind kind() const { return m_kind; }
  // The payload text (Cloth, StepRejected, Invalid) or the gripper index.
  const std::string& text() const { return m_text; }
  std::size_t gripper() const { return m_gripper; }
  // "cloth: {}", "gripper {} does not exist", "gripper {} holds nothing",
  // "gripper {} already holds a patch", "cloth step rejected and rolled
  // back: {}", or the text alone.
  std::string message() const;
  friend bool operator==(const ClothCellError&, const ClothCellError&) = default;

 private:
  ClothCellError(Kind kind, std::string text, std::size_t gripper)
      : m_kind(kind), m_text(std::move(text)), m_gripper(gripper) {}
  Kind m_kind;
  std::string m_text;
  std::size_t m_gripper;
};

template <class T>
using CellResult = zorvane_base::Result<T, ClothCellError>;

class ClothCell {
 public:
  ClothCell(const ClothCell&) = delete;
  ClothCell& operator=(const ClothCell&) = delete;
  ClothCell(ClothCell&&) noexcept = default;
  ClothCell& operator=(ClothCell&&) noexcept = default;

  // The cell of the spec, with a fixed floor at world height `ground` when
  // given and one gripper per pad entry; every failure is Cloth.
  static CellResult<ClothCell> make(const ClothCellSpec& spec, std::optional<double> ground,
                                    const std::vector<std::optional<GripperPad>>& pads);

  // Advances both worlds by dt; a rejected step puts both back
  // (StepRejected with the coupling error's debug form). With `sweep_line`
  // a step whose straight line from start to end crosses the cloth itself
  // is rejected (a track blends its samples along that line); without, its
  // sound end state is taken.
  CellResult<void> step(double dt, bool sweep_line = true);

  // Puts the gripper there at once, without sweeping.
  CellResult<void> place_gripper(std::size_t g, const zorvane_base::Pose& pose);
  // The pose the gripper reaches at the end of the next step.
  CellResult<void> set_gripper_pose(std::size_t g, const zorvane_base::Pose& pose);

  // Every vertex within `radius` of the gripper's origin, ascending.
  CellResult<std::vector<std::uint32_t>> near(std::size_t g, double radius) const;
  CellResult<std::size_t> grasp_near(std::size_t g, double radius, double compliance);
  CellResult<std::size_t> grasp_vertices(std::size_t g, const std::vector<std::uint32_t>& vertices,
                                         double compliance);
  CellResult<void> soften_grasp(std::size_t g, double compliance);
  // Hands the patch of `from` to `to`; `from` is free afterwards.
  CellResult<void> transfer(std::size_t from, std::size_t to);
  CellResult<void> release(std::size_t g);

  std::optional<std::size_t> holder_of(std::uint32_t vertex) const;
  std::vector<std::uint32_t> held_vertices() const;
  // World frame, one per vertex.
  std::vector<Vec3> positions() const;
  // The same into `out` (resized), reusing its storage.
  void positions_into(std::vector<Vec3>& out) const;

  const std::vector<std::array<std::uint32_t, 3>>& triangles() const { return m_triangles; }
  const std::map<std::string, std::uint32_t>& landmarks() const { return m_landmarks; }
  std::uint64_t steps() const { return m_steps; }
  std::uint64_t world_id() const { return m_world.identity(); }
  std::size_t gripper_count() const { return m_bodies.size(); }
  std::size_t vertex_count() const;
  // The compliance of the gripper's attachment; none while it is free.
  std::optional<double> grasp_compliance(std::size_t g) const;
  // The gripper body's current world pose.
  zorvane_base::Pose gripper_pose(std::size_t g) const;
  // What the last committed step cost the coupled world (its solve and
  // contact seconds, each cloth's Newton iterations).
  const tarvex_cloth::diagnostics::WorldStepReport& last_report() const { return m_report; }
  // Whether the last rejected step was refused for its straight line alone
  // (its end state was sound).
  bool line_crossed() const { return m_line_crossed; }

 private:
  struct Hold {
    tarvex_cloth::attachment::AttachmentHandle handle;
    std::vector<std::uint32_t> vertices;
  };

  ClothCell() = default;
  const tarvex_cloth_core::cloth::Cloth& cloth() const;
  CellResult<void> check_gripper(std::size_t g) const;
  std::vector<tarvex_cloth::rigid::ColliderHandle> pad_of(std::size_t g) const;

  tarvex_cloth::rigid::RigidWorld m_rigid;
  tarvex_cloth_core::cloth::ClothHandle m_cloth;
  std::map<std::string, std::uint32_t> m_landmarks;
  std::uint64_t m_steps = 0;
  bool m_line_crossed = false;
  std::optional<tarvex_cloth_core::garment::Garment> m_garment;
  std::vector<std::array<std::uint32_t, 3>> m_triangles;
  std::vector<tarvex_cloth::rigid::BodyHandle> m_bodies;
  std::vector<std::optional<tarvex_cloth::rigid::ColliderHandle>> m_pads;
  std::vector<std::optional<Hold>> m_holds;
  tarvex_cloth::world::TarvexClothWorld m_world = tarvex_cloth::world::TarvexClothWorld::make();

  // Reused by every step: the rigid checkpoint, the cloth checkpoint, the
  // snapshot and the step report.
  tarvex_cloth::rigid::RigidWorld m_rigid_checkpoint;
  std::optional<tarvex_cloth::world::ClothCheckpoint> m_checkpoint;
  tarvex_cloth::scene::SceneSnapshot m_snapshot;
  tarvex_cloth::diagnostics::WorldStepReport m_report;
};

}  // namespace zorvane_cloth
