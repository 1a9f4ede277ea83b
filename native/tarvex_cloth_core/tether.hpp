#pragma once
// The two position constraints of the projection substep besides bending
// (metres): the compliant distance between two particles (mesh edges and
// stitches) and the tethers, which keep every free particle within its rest
// path length of the nearest hard-targeted particle of each attached group,
// so an inextensible cloth cannot over-stretch under its attachments.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core {

namespace mesh {
class ClothMesh;
}
namespace solver {
struct Target;
}

namespace constraints::distance {
// One compliant projection of |x_j - x_i| towards rest; alpha is the
// compliance over dt² (times the edge's scale), lambda the multiplier the
// caller keeps per constraint over a substep. False (and nothing changed)
// when the two points coincide or are not finite.
bool project(std::span<Vec3> positions, std::span<const double> inverse_masses, std::array<std::uint32_t, 2> pair,
             double& lambda, double rest_length, double alpha);
}  // namespace constraints::distance

namespace constraints::tether {

// One entry of the path search: smallest distance first, then smallest
// source, then smallest particle.
struct Visit {
  double distance = 0.0;
  std::uint32_t particle = 0;
  std::uint32_t source = 0;
};

// Above this many group × particle entries the dense bounds are refused
// before anything is reserved (2 GiB of bounds and 1 GiB of sources).
inline constexpr std::uint64_t kMaxBoundEntries = std::uint64_t{1} << 28;

class Tethers {
 public:
  // Value semantics; a copy shares the cached mesh.
  Tethers() = default;
  Tethers(const Tethers&) = default;
  Tethers(Tethers&&) noexcept = default;
  Tethers& operator=(const Tethers&) = default;
  Tethers& operator=(Tethers&&) noexcept = default;

  // Once per substep. Rebuilds the adjacency only for another mesh object
  // and the bounds only when the hard targets' particles (in target order)
  // change; disabled or without hard targets the tethers do nothing.
  std::expected<void, ClothError> prepare(const std::shared_ptr<const mesh::ClothMesh>& mesh,
                                          std::span<const solver::Target> targets, bool enabled);
  // Pulls every free particle back onto the sphere of each tether it
  // violates, averaged over its tethers; NonFiniteState at the first
  // non-finite particle–anchor distance (earlier particles stay moved).
  std::expected<void, ClothError> project(std::span<Vec3> positions, std::span<const double> inverse_masses) const;
  // Bytes held by the lists (capacity × element size).
  std::uint64_t scratch_bytes() const;

  bool ready() const { return m_ready; }
  const std::vector<std::uint32_t>& anchors() const { return m_anchors; }
  const std::vector<std::size_t>& group_offsets() const { return m_group_offsets; }
  const std::vector<std::uint32_t>& grouped_anchors() const { return m_grouped_anchors; }
  // Index g · n + p: particle p's nearest anchor of group g
  // (UINT32_MAX when unreachable) and its rest path length (+inf then).
  const std::vector<std::uint32_t>& sources() const { return m_sources; }
  const std::vector<double>& bounds() const { return m_bounds; }

 private:
  std::expected<void, ClothError> build_bounds();

  // Written by prepare.
  std::vector<std::uint32_t> m_anchors;
  std::vector<std::size_t> m_group_offsets;
  std::vector<std::uint32_t> m_grouped_anchors;
  std::vector<std::size_t> m_adjacency_offsets;
  struct Neighbour {
    std::uint32_t vertex = 0;
    double rest_length = 0.0;
  };
  std::vector<Neighbour> m_adjacency;
  std::vector<std::uint32_t> m_sources;
  std::vector<double> m_bounds;
  std::vector<Visit> m_heap;
  std::vector<std::uint8_t> m_free_anchor;
  std::shared_ptr<const mesh::ClothMesh> m_mesh;
  bool m_ready = false;
};

}  // namespace constraints::tether
}  // namespace tarvex_cloth_core
