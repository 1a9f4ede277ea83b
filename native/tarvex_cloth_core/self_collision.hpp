#pragma once
// Where one cloth touches itself: static vertex–triangle and edge–edge
// contacts of a configuration, the refusal of a start in which two
// triangles that share no vertex already meet, and the certified fraction
// of a proposed motion with contacts at the moments of closest approach.
// The implicit step's exact primitive queries (primitive_queries.cpp) split
// over the lanes of the step's worker pool and merge in a fixed order, so
// nothing they return depends on the lane count or on thread timing.
// Positions are one 3-vector per mesh vertex, in metres.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tarvex_cloth_core/broad_phase.hpp"
#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/contact.hpp"
#include "tarvex_cloth_core/records.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core::implicit::workers {
class Workers;
}
namespace tarvex_cloth_core::collision::geometry {
struct SurfaceWitness;
}

namespace tarvex_cloth_core::collision::self_collision {

using broad_phase::Bounds;
using broad_phase::Hierarchy;
using IndexPair = std::array<std::uint32_t, 2>;

// The three trees of one mesh, built once from its stored positions; only
// their shape is kept, every use refits the bounds.
struct CollisionTopology {
  Hierarchy triangles;
  Hierarchy edges;
  Hierarchy vertices;
  static CollisionTopology make(const mesh::ClothMesh& mesh);
};

// The primitive pairs a motion fraction met: (vertex, triangle) and
// (edge, edge).
struct SweptPairs {
  std::vector<IndexPair> vertex_triangle;
  std::vector<IndexPair> edge_edge;
};

// One lane's lists in an implicit query, kept from query to query so that
// a warm step reuses their storage.
struct QueryLane {
  std::vector<contact::SurfaceContact> contacts;
  std::vector<contact::SurfaceContact> more;  // the swept replay's edge–edge contacts
  std::vector<IndexPair> vertex_triangle;
  std::vector<IndexPair> edge_edge;
  std::vector<std::array<std::size_t, 2>> segments;  // (contacts, pairs) per root handled
  broad_phase::PairStack stack;
  std::expected<void, ClothError> result;
  std::expected<void, ClothError> more_result;
  double fraction = 1.0;
  settings::CollisionWork work;

  void reset(const settings::CollisionWork& start);
};

class SelfCollision {
 public:
  // A value with its own lists; copies share the mesh, topology and pool.
  SelfCollision(const SelfCollision&) = default;
  SelfCollision(SelfCollision&&) noexcept = default;
  SelfCollision& operator=(const SelfCollision&) = default;
  SelfCollision& operator=(SelfCollision&&) noexcept = default;

  static SelfCollision make(std::shared_ptr<const mesh::ClothMesh> mesh, const cloth::ContactSettings& settings);

  // Per-step reset; a different mesh (by identity) or different settings
  // drop both caches.
  void begin(const std::shared_ptr<const mesh::ClothMesh>& mesh, const cloth::ContactSettings& settings);
  void set_workers(std::shared_ptr<implicit::workers::Workers> workers);

  std::expected<void, ClothError> refit(std::span<const Vec3> positions);
  std::expected<void, ClothError> validate_initial(std::span<const Vec3> positions);
  // Appends the static self-contacts at `positions` (normals oriented by
  // `reference`) to `out`, after validating the positions once per step.
  std::expected<void, ClothError> generate(std::span<const Vec3> reference, std::span<const Vec3> positions,
                                           std::vector<contact::SurfaceContact>& out, bool include_swept);
  // Swept bounds for start → end; false when the motion is a rigid
  // translation (no sweep needed).
  std::expected<bool, ClothError> prepare_sweep(std::span<const Vec3> start, std::span<const Vec3> end);
  std::expected<double, ClothError> motion_fraction(std::span<const Vec3> start, std::span<const Vec3> end);
  std::expected<double, ClothError> finish_sweep(double fraction);
  std::uint64_t scratch_bytes() const;

  // The implicit step's queries: exact primitive contacts within the reach
  // at one configuration; the certified fraction of a motion, recording the
  // pairs met; the contacts of exactly the recorded pairs (false without).
  std::expected<void, ClothError> implicit_primitives(std::span<const Vec3> positions,
                                                      std::vector<contact::SurfaceContact>& out);
  std::expected<double, ClothError> implicit_motion_fraction(std::span<const Vec3> from, std::span<const Vec3> to);
  std::expected<bool, ClothError> implicit_swept_primitives(std::span<const Vec3> positions,
                                                            std::vector<contact::SurfaceContact>& out);

  settings::CollisionWork& work() { return m_work; }
  const settings::CollisionWork& work() const { return m_work; }
  const std::vector<contact::SurfaceContact>& swept() const { return m_swept; }
  const std::vector<contact::SurfaceContact>& contacts() const { return m_contacts; }
  const SweptPairs& recorded_pairs() const { return m_recorded_pairs; }
  bool pairs_recorded() const { return m_pairs_recorded; }
  const cloth::ContactSettings& settings() const { return m_settings; }

  // The read-only part of the state that every lane of a query shares.
  struct View;

 private:
  SelfCollision() = default;
  View view() const;
  std::expected<void, ClothError> fit(std::span<const Vec3> a, std::span<const Vec3> b, bool swept,
                                      bool defer_nodes = false);
  std::expected<void, ClothError> ensure_nodes();
  std::expected<bool, ClothError> prepare(std::span<const Vec3> start, std::span<const Vec3> end, bool defer_nodes);
  std::expected<void, ClothError> validate_serial(std::span<const Vec3> positions);
  std::expected<void, ClothError> validate_lanes(std::span<const Vec3> positions);
  std::size_t query_lanes() const;
  settings::CollisionBudgets budgets() const;
  // Readies the pair cache for a pass over the bounds just fitted (vertex
  // boxes over both ends when swept); false when the pass walks the trees.
  bool ready_pairs(std::span<const Vec3> start, std::span<const Vec3> end, bool swept);
  // Leaves in the candidate list what a hierarchy query of `box` would
  // list for vertex i against the triangles (or edge i against the later
  // edges), less the primitives incident to i, and counts them all.
  std::expected<void, ClothError> vertex_candidates(std::uint32_t i, const Bounds& box);
  std::expected<void, ClothError> edge_candidates(std::uint32_t e, const Bounds& box);

  // Written by refit and prepare_sweep: static or swept bounds.
  std::vector<Bounds> m_triangle_bounds;
  std::vector<Bounds> m_edge_bounds;
  std::vector<Bounds> m_triangle_node_bounds;
  std::vector<Bounds> m_edge_node_bounds;
  // Each vertex's volume at the fitted positions (and at the sweep's end).
  std::vector<Bounds> m_point_bounds;
  std::vector<Bounds> m_end_point_bounds;
  std::vector<Bounds> m_swept_point_bounds;  // both ends, moderate sweeps only
  // Written by the implicit queries.
  std::vector<Bounds> m_vertex_bounds;
  std::vector<Bounds> m_vertex_node_bounds;
  std::vector<Bounds> m_wide_edge_bounds;
  std::vector<Bounds> m_wide_edge_node_bounds;
  SweptPairs m_recorded_pairs;
  struct PrimitiveCache {
    std::vector<Vec3> positions;
    std::vector<contact::SurfaceContact> contacts;
    std::uint64_t candidates = 0;
  };
  PrimitiveCache m_primitive_cache;
  bool m_primitive_cached = false;
  // The implicit queries' lanes, root pairs, merge cursors and the depth-4
  // cuts of the topology they were taken from.
  std::vector<QueryLane> m_query_lanes;
  std::vector<IndexPair> m_root_vertex_triangle;
  std::vector<IndexPair> m_root_edge_edge;
  std::vector<std::size_t> m_cursor;
  std::vector<std::size_t> m_segment;
  std::array<std::vector<std::uint32_t>, 3> m_frontiers;
  std::shared_ptr<const CollisionTopology> m_frontier_topology;
  // The first n query lanes, reset to `start`.
  std::span<QueryLane> query_lanes(std::size_t n, const settings::CollisionWork& start);
  void make_roots();
  // Reused by every hierarchy query.
  std::vector<std::uint32_t> m_stack;
  broad_phase::PairStack m_pair_stack;
  std::vector<std::uint32_t> m_candidates;
  std::vector<contact::SurfaceContact> m_contacts;
  std::vector<contact::SurfaceContact> m_swept;
  std::vector<contact::SurfaceContact> m_sort_scratch;  // merge buffer of the key sorts
  // The non-incident pairs whose fattened bounds overlap. While a pass's
  // query boxes and primitive bounds lie inside the fattened ones, these
  // lists hold every pair its hierarchy queries could list, so the pass
  // tests them instead of walking the trees; the incident pairs always
  // overlap and are only counted.
  struct PairCache {
    std::vector<Bounds> vertex_queries;
    std::vector<Bounds> edge_queries;
    std::vector<Bounds> triangles;
    std::vector<Bounds> edges;
    std::vector<Bounds> triangle_nodes;
    std::vector<Bounds> edge_nodes;
    std::vector<Bounds> vertex_reach;  // a swept build's volume per vertex
    std::vector<Bounds> vertex_query_nodes;
    std::vector<Bounds> edge_query_nodes;
    std::vector<IndexPair> found;  // a build's pairs in walk order
    // Per vertex its triangles, then per edge its later edges, each run in
    // query order; the starts index into `pairs`.
    std::vector<std::uint32_t> pairs;
    std::vector<std::uint32_t> vertex_start;
    std::vector<std::uint32_t> edge_start;
    std::vector<std::uint32_t> incident_triangles;
    std::vector<std::uint32_t> incident_edges;
    std::vector<std::uint32_t> adjacency_start;
    std::vector<std::uint32_t> adjacency;
    bool incidence = false;  // the incidence lists are the mesh's
    bool valid = false;
    bool live = false;     // the current pass filters these lists
    bool refused = false;  // outgrew its cap this step
  };
  PairCache m_pairs;
  std::vector<Vec3> m_validated;
  std::vector<Vec3> m_cached_positions;
  std::vector<Vec3> m_cached_reference;
  cloth::ContactSettings m_settings;
  std::shared_ptr<const mesh::ClothMesh> m_mesh;
  std::shared_ptr<const CollisionTopology> m_topology;
  settings::CollisionWork m_work;
  std::shared_ptr<implicit::workers::Workers> m_workers;
  bool m_validated_this_step = false;
  bool m_cached_valid = false;
  bool m_pairs_recorded = false;
  bool m_nodes_stale = false;  // node bounds behind the primitive bounds
};

// A contact between two witnesses of the cloth surface at `current`,
// oriented by `reference`; none when the features share a particle or are
// farther apart than thickness + activation margin.
std::expected<std::optional<contact::SurfaceContact>, ClothError> contact(const geometry::SurfaceWitness& a,
                                                                          const geometry::SurfaceWitness& b,
                                                                          std::span<const Vec3> reference,
                                                                          std::span<const Vec3> current,
                                                                          const cloth::ContactSettings& settings);
// The contact of a primitive pair at sweep time tau (edge–edge when
// `edge_edge`, else vertex v0 against triangle v1 v2 v3).
std::expected<contact::SurfaceContact, ClothError> swept_contact(bool edge_edge, const std::array<std::uint32_t, 4>& v,
                                                                 std::uint32_t triangle, std::span<const Vec3> start,
                                                                 std::span<const Vec3> end,
                                                                 const cloth::ContactSettings& settings, double tau);
// Appends under the retained-contacts limit, compacting the list by key
// when it holds twice the limit (the compaction's merge buffer is
// `scratch`, or a temporary one).
std::expected<void, ClothError> retain_contact(std::vector<contact::SurfaceContact>& list,
                                               const contact::SurfaceContact& c, settings::CollisionWork& work,
                                               const settings::CollisionBudgets& limits);
std::expected<void, ClothError> retain_contact(std::vector<contact::SurfaceContact>& list,
                                               const contact::SurfaceContact& c, settings::CollisionWork& work,
                                               const settings::CollisionBudgets& limits,
                                               std::vector<contact::SurfaceContact>& scratch);

}  // namespace tarvex_cloth_core::collision::self_collision
