#pragma once
// A T-shirt described by a few lengths (metres), cut on a square cell grid
// in the x–z plane: a front panel and, when sewn, a back panel joined to it
// along the outline except at the hem, the cuffs and the neck. Rows run
// along +z from the hem (row 0) to the shoulder line (row t); columns along
// +x, below 0 for the left sleeve and above u for the right one.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "tarvex_cloth_core/cloth_error.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/types.hpp"

namespace tarvex_cloth_core::garment {

enum class GarmentLayers : std::uint8_t { Single = 0, Sewn = 1 };
enum class SeamJoin : std::uint8_t { Shared = 0, Stitched = 1 };
enum class NeckShape : std::uint8_t { Notch = 0, Round = 1 };
enum class GarmentPanel : std::uint8_t { Front = 0, Back = 1, Seam = 2 };
enum class Region : std::uint8_t { Body = 0, LeftSleeve = 1, RightSleeve = 2 };

// Cell counts of a pattern (u, t, l, w, v, df, db, s of the grid).
struct GarmentCells {
  std::uint32_t body_width = 0;
  std::uint32_t body_length = 0;
  std::uint32_t sleeve_length = 0;
  std::uint32_t sleeve_width = 0;
  std::uint32_t neck_width = 0;
  std::uint32_t front_neck_depth = 0;
  std::uint32_t back_neck_depth = 0;
  std::uint32_t shoulder = 0;
  NeckShape neck = NeckShape::Notch;
  friend bool operator==(const GarmentCells&, const GarmentCells&) = default;
};

struct VertexInfo {
  std::int32_t column = 0;
  std::int32_t row = 0;
  GarmentPanel layer = GarmentPanel::Front;
  Region region = Region::Body;
  friend bool operator==(const VertexInfo&, const VertexInfo&) = default;
};

class Garment;

struct TShirtPattern {
  double body_width = 0.0;
  double body_length = 0.0;
  double sleeve_length = 0.0;
  double sleeve_width = 0.0;
  double neck_width = 0.0;
  double front_neck_depth = 0.0;
  double back_neck_depth = 0.0;
  double spacing = 0.0;
  double stitch_length = 0.0;
  double sleeve_stiffness = 1.0;
  double seam_stiffness = 1.0;
  GarmentLayers layers = GarmentLayers::Single;
  SeamJoin seams = SeamJoin::Shared;
  NeckShape neck = NeckShape::Notch;

  // The cell counts, or the first refused parameter; checked before
  // anything is built (at most 4096 cells along any dimension).
  std::expected<GarmentCells, ClothError> cells() const;
  std::expected<Garment, ClothError> build() const;
};

using GridPoint = std::array<std::int32_t, 2>;  // [column, row]

class Garment {
 public:
  Garment(const Garment&) = default;
  Garment(Garment&&) noexcept = default;
  Garment& operator=(const Garment&) = default;
  Garment& operator=(Garment&&) noexcept = default;

  // Rest positions moved by `translation`, front vertices of a sewn garment
  // lifted by gap / 2 along +y and back vertices lowered by as much.
  std::expected<std::vector<Vec3>, ClothError> placed_positions(const Vec3& translation, double gap) const;
  std::optional<std::uint32_t> vertex(GarmentPanel panel, std::int32_t column, std::int32_t row) const;

  const mesh::ClothMesh& mesh() const { return m_mesh; }
  const std::vector<VertexInfo>& vertex_info() const { return m_vertex_info; }
  const GarmentCells& cells() const { return m_cells; }
  const TShirtPattern& pattern() const { return m_pattern; }
  const std::map<GridPoint, std::uint32_t>& front() const { return m_front; }
  const std::map<GridPoint, std::uint32_t>& back() const { return m_back; }

 private:
  friend struct TShirtPattern;
  Garment(mesh::ClothMesh mesh) : m_mesh(std::move(mesh)) {}

  mesh::ClothMesh m_mesh;
  std::vector<VertexInfo> m_vertex_info;
  GarmentCells m_cells;
  TShirtPattern m_pattern;
  std::map<GridPoint, std::uint32_t> m_front;
  std::map<GridPoint, std::uint32_t> m_back;
};

// Per triangle, the first non-body region among its three vertices.
std::vector<Region> triangle_regions(std::span<const mesh::Triangle> triangles, std::span<const VertexInfo> infos);

}  // namespace tarvex_cloth_core::garment
