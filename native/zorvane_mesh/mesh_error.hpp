#pragma once
// The one error set of the mesh library.

#include <string>

namespace zorvane_mesh {

class MeshError {
 public:
  enum class Kind {
    Read,         // the file could not be read
    Unsupported,  // the extension names no known format
    Parse,        // a reader stopped at a line
    NoTriangles,  // the file held no triangle
  };

  MeshError(const MeshError&) = default;
  MeshError& operator=(const MeshError&) = default;
  MeshError(MeshError&&) = default;
  MeshError& operator=(MeshError&&) = default;

  // `path` as displayed and the operating system's error text.
  static MeshError read(std::string path, std::string os_error);
  // The lower-cased extension, empty when the path has none.
  static MeshError unsupported(std::string extension);
  // One complete reader message ("stl line 7: bad vertex").
  static MeshError parse(std::string message);
  static MeshError no_triangles();

  Kind kind() const { return kind_; }
  // Read: the path; Unsupported: the extension; Parse: the message.
  const std::string& text() const { return text_; }
  // Read: the operating system's error text.
  const std::string& os_error() const { return os_error_; }

  std::string message() const;
  std::string debug() const;

  bool operator==(const MeshError&) const = default;

 private:
  MeshError(Kind kind, std::string text, std::string os_error)
      : kind_(kind), text_(std::move(text)), os_error_(std::move(os_error)) {}

  Kind kind_;
  std::string text_;
  std::string os_error_;
};

}  // namespace zorvane_mesh
