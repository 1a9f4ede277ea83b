/*
 * Reads binary and ASCII STL into MeshData and writes binary STL. parse_stl picks the binary
 * decoder only when the length matches the count at offset 80, and otherwise hands the bytes to
 * the ASCII line reader. Both give each triangle three vertices of its own. to_stl_binary checks
 * every index before writing and derives each normal from the corners.
 */
#include "zorvane_mesh/stl.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_mesh/detail/text_lines.hpp"

namespace zorvane_mesh {
namespace {

using zorvane_base::cat;

static_assert(std::endian::native == std::endian::little, "the STL codec assumes a little-endian host");

// Little-endian fields of the binary format (u32 counts, f32 coordinates).
template <class T>
T read_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void put_le(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

// parse_stl has already matched count to the length, so every record read below lies inside bytes.
MeshData parse_binary(std::string_view bytes, std::uint32_t count) {
  MeshData mesh;
  // Widened to size_t before multiplying so three vertices per triangle cannot wrap in 32 bits.
  mesh.vertices.reserve(std::size_t{count} * 3);
  mesh.triangles.reserve(count);
  zorvane_base::InterruptPoller interrupts;  // millions of triangles take a second
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i % 4096 == 0) interrupts.tick();
    // An 84-byte header, then 50-byte records: 12 bytes of normal (skipped), 36 of corners, 2 of
    // attribute; triangle 2 starts at 184.
    const char* rec = bytes.data() + 84 + std::size_t{50} * i;
    for (int v = 0; v < 3; ++v) {
      const char* p = rec + 12 + 12 * v;
      mesh.vertices.push_back({static_cast<double>(read_le<float>(p)), static_cast<double>(read_le<float>(p + 4)),
                               static_cast<double>(read_le<float>(p + 8))});
    }
    mesh.triangles.push_back({3 * i, 3 * i + 1, 3 * i + 2});
  }
  return mesh;
}

zorvane_base::Result<MeshData, MeshError> parse_ascii(std::string_view bytes) {
  std::string storage;
  const std::string_view text = detail::as_text(bytes, storage);
  MeshData mesh;
  std::vector<std::array<double, 3>> facet;
  std::vector<std::string_view> tok;
  std::optional<MeshError> error;
  detail::for_each_line(text, [&](std::size_t line_no, std::string_view line) {
    detail::tokens(line, tok);
    if (tok.empty()) return true;
    // Only vertex and endfacet lines matter; other lines are skipped, and vertices with no
    // endfacet after them are dropped.
    if (tok[0] == "vertex") {
      const auto p = detail::parse_xyz(tok);
      if (!p) {
        error = MeshError(mesh_error::Parse{cat("stl line ", line_no, ": bad vertex")});
        return false;
      }
      facet.push_back(*p);
    } else if (tok[0] == "endfacet") {
      if (facet.size() != 3) {
        error = MeshError(mesh_error::Parse{cat("stl line ", line_no, ": facet with ", facet.size(), " vertices")});
        return false;
      }
      const auto base = static_cast<std::uint32_t>(mesh.vertices.size());
      mesh.vertices.insert(mesh.vertices.end(), facet.begin(), facet.end());
      mesh.triangles.push_back({base, base + 1, base + 2});
      facet.clear();
    }
    return true;
  });
  if (error) return std::unexpected(*error);
  if (mesh.triangles.empty()) return std::unexpected(MeshError(mesh_error::NoTriangles{}));
  return mesh;
}

}  // namespace

zorvane_base::Result<MeshData, MeshError> parse_stl(std::string_view bytes) {
  // The length check runs in 64 bits so a huge count cannot wrap; two triangles need exactly 184
  // bytes. Any other length, including 84 bytes with a non-zero count, goes to the ASCII reader.
  if (bytes.size() >= 84) {
    const std::uint32_t count = read_le<std::uint32_t>(bytes.data() + 80);
    if (bytes.size() == 84 + std::uint64_t{50} * count) {
      // Exactly 84 bytes with a zero count is binary without triangles, reported as such.
      if (count == 0) return std::unexpected(MeshError(mesh_error::NoTriangles{}));
      return parse_binary(bytes, count);
    }
  }
  return parse_ascii(bytes);
}

std::string to_stl_binary(const MeshData& mesh) {
  const std::size_t nv = mesh.vertices.size();
  // Indices are checked before any output, so a bad mesh throws instead of yielding a partial
  // file.
  for (const auto& t : mesh.triangles)
    if (t[0] >= nv || t[1] >= nv || t[2] >= nv)
      throw zorvane_base::InternalError("to_stl_binary: triangle index outside the vertex list");
  std::string out;
  out.reserve(84 + 50 * mesh.triangles.size());
  out.append(80, '\0');
  put_le(out, static_cast<std::uint32_t>(mesh.triangles.size()));
  for (const auto& t : mesh.triangles) {
    const auto& a = mesh.vertices[t[0]];
    const auto& b = mesh.vertices[t[1]];
    const auto& c = mesh.vertices[t[2]];
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    // Cross product (b - a) x (c - a): a=(0,0,0), b=(2,0,0), c=(0,3,0) gives (0,0,6), normalised
    // to (0,0,1).
    double n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Below 1e-12 the corners count as collinear or repeated and get a zero normal instead of a
    // division by nearly zero.
    if (len > 1e-12) {
      for (double& x : n) x /= len;
    } else {
      n[0] = n[1] = n[2] = 0.0;
    }
    for (double x : n) put_le(out, static_cast<float>(x));
    for (const auto* p : {&a, &b, &c})
      for (double x : *p) put_le(out, static_cast<float>(x));
    out.append(2, '\0');
  }
  return out;
}

}  // namespace zorvane_mesh
