#pragma once
// The error set of spray coating and of the paint checks. Each variant is a
// small struct; the display of every kind is a one-line message, rendered
// out of line.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "zorvane_base/error.hpp"
#include "zorvane_base/error_set.hpp"
#include "zorvane_scene/records/coat/coat.hpp"
#include "zorvane_scene/records/toolpath/toolpath_error.hpp"

namespace zorvane_scene::coat {

namespace coat_error {
struct UnknownObstacle {
  std::string name;  // "unknown obstacle `{}`"
  friend bool operator==(const UnknownObstacle&, const UnknownObstacle&) = default;
};
struct NoGeometry {
  std::string target;  // "target `{}` has no geometry to coat"
  friend bool operator==(const NoGeometry&, const NoGeometry&) = default;
};
struct UnknownSignal {
  std::string name;  // "no signal named `{}` in this timeline"
  friend bool operator==(const UnknownSignal&, const UnknownSignal&) = default;
};
struct TooManyPatches {
  double patch_size = 0;  // m
  std::string target;
  std::uint64_t needed = 0;
  std::uint64_t cap = 0;
  friend bool operator==(const TooManyPatches&, const TooManyPatches&) = default;
};
struct BadPatchSize {
  double patch_size = 0;  // "patch size must be positive, got {}"
  friend bool operator==(const BadPatchSize&, const BadPatchSize&) = default;
};
// The applicator check's or preparation's complaint: "applicator: {}".
struct Applicator {
  std::string text;
  friend bool operator==(const Applicator&, const Applicator&) = default;
};
// The brush check's complaint, shown as it is.
struct Brush {
  std::string text;
  friend bool operator==(const Brush&, const Brush&) = default;
};
struct UnknownApplicator {
  std::string name;  // "unknown applicator `{}`"
  friend bool operator==(const UnknownApplicator&, const UnknownApplicator&) = default;
};
struct UnknownBrush {
  std::string name;  // "unknown brush `{}`"
  friend bool operator==(const UnknownBrush&, const UnknownBrush&) = default;
};
// A stroke without a brush, or a cycle without toolpath, and no applicator.
struct NoApplicator {
  friend bool operator==(const NoApplicator&, const NoApplicator&) = default;
};
// The mesh reader's complaint: "could not read the target mesh: {}".
struct Mesh {
  std::string text;
  friend bool operator==(const Mesh&, const Mesh&) = default;
};
// A toolpath failure, shown as its own text.
struct Toolpath {
  toolpath::ToolpathError error;
  friend bool operator==(const Toolpath&, const Toolpath&) = default;
};
// A time step that would take more samples of a cycle than any walk over
// it may: "dt {} over a {} s cycle needs {} samples (cap {})".
struct TooManySamples {
  double dt = 0;
  double duration = 0;
  std::uint64_t needed = 0;
  std::uint64_t cap = 0;
  friend bool operator==(const TooManySamples&, const TooManySamples&) = default;
};
// A walk that would not end, or would take unbounded time or memory
// ("dt must be positive, got {}"), shown as it stands.
struct BadWalk {
  std::string text;
  friend bool operator==(const BadWalk&, const BadWalk&) = default;
};
}  // namespace coat_error

class CoatError
    : public zorvane_base::ErrorSet<coat_error::UnknownObstacle, coat_error::NoGeometry, coat_error::UnknownSignal,
                                    coat_error::TooManyPatches, coat_error::BadPatchSize, coat_error::Applicator,
                                    coat_error::Brush, coat_error::UnknownApplicator, coat_error::UnknownBrush,
                                    coat_error::NoApplicator, coat_error::Mesh, coat_error::Toolpath,
                                    coat_error::TooManySamples, coat_error::BadWalk> {
 public:
  using ErrorSet::ErrorSet;

  static CoatError from_toolpath(toolpath::ToolpathError error) { return coat_error::Toolpath{std::move(error)}; }
  static CoatError unknown_applicator(std::string name) { return coat_error::UnknownApplicator{std::move(name)}; }
  static CoatError applicator(std::string text) { return coat_error::Applicator{std::move(text)}; }
  static CoatError brush(std::string text) { return coat_error::Brush{std::move(text)}; }

  std::string message() const;
  std::string to_string() const { return message(); }
  // UnknownObstacle("box"), Applicator("flow must be positive"), ...
  std::string debug() const;
};

}  // namespace zorvane_scene::coat
