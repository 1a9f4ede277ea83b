#pragma once
// The error set of the collision library.

#include <string>

namespace zorvane_collide {

class CollideError {
 public:
  enum class Kind {
    UnsupportedGeometry,  // "unsupported collision geometry: {}"
    Mesh,                 // "mesh collision shape failed: {}"
  };

  CollideError(const CollideError&) = default;
  CollideError& operator=(const CollideError&) = default;
  CollideError(CollideError&&) = default;
  CollideError& operator=(CollideError&&) = default;

  static CollideError unsupported_geometry(std::string text) { return {Kind::UnsupportedGeometry, std::move(text)}; }
  static CollideError mesh(std::string text) { return {Kind::Mesh, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  std::string message() const;
  std::string debug() const;

  bool operator==(const CollideError&) const = default;

 private:
  CollideError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace zorvane_collide
