#pragma once
// The one error set of the mesh library. Each variant is a small struct;
// MeshError wraps the variant and renders the texts out of line, only when
// asked.

#include <cstdint>
#include <string>
#include <variant>

namespace zorvane_mesh {

namespace mesh_error {
// The file could not be read: the path as displayed and the reason (the
// operating system's text, or why the reader refused the file).
struct Read { std::string path; std::string error; };
// The extension names no known format; lower-cased, empty when none.
struct Unsupported { std::string extension; };
// A reader stopped at a line; one complete message ("stl line 7: bad vertex").
struct Parse { std::string text; };
// The file held no triangle.
struct NoTriangles {};
}  // namespace mesh_error

class MeshError {
 public:
  using Variant = std::variant<mesh_error::Read, mesh_error::Unsupported, mesh_error::Parse, mesh_error::NoTriangles>;
  // Kind mirrors the variant index.
  enum class Kind : std::uint8_t { Read, Unsupported, Parse, NoTriangles };

  // Built from any variant struct: MeshError(mesh_error::NoTriangles{}).
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  MeshError(V&& v) : m_v(std::forward<V>(v)) {}  // NOLINT: implicit by design

  Kind kind() const { return static_cast<Kind>(m_v.index()); }
  const Variant& variant() const { return m_v; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&m_v); }

  // The Display text, e.g. "failed to read `a.stl`: No such file or
  // directory (os error 2)".
  std::string message() const;
  // The Debug text, e.g. Unsupported("ply").
  std::string debug() const;

  friend bool operator==(const MeshError&, const MeshError&) = default;

 private:
  Variant m_v;
};

}  // namespace zorvane_mesh
