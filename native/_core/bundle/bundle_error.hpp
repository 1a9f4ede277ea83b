#pragma once
// The error set of writing and opening project bundles: a refusal of what
// the project names or holds (ValueError at the boundary), an asset file
// that cannot be read (IOError), and the zip writer's own failure, which the
// caller reports against the file it was writing (IOError). Each carries
// its text.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace _core::bundle {

namespace bundle_error {
struct Refused { std::string text; };
struct Io { std::string text; };
struct Archive { std::string text; };
}  // namespace bundle_error

class BundleError : public zorvane_base::ErrorSet<bundle_error::Refused, bundle_error::Io, bundle_error::Archive> {
 public:
  using ErrorSet::ErrorSet;

  static BundleError refused(std::string text) { return bundle_error::Refused{std::move(text)}; }
  static BundleError io(std::string text) { return bundle_error::Io{std::move(text)}; }
  static BundleError archive(std::string text) { return bundle_error::Archive{std::move(text)}; }

  // The Display text.
  std::string message() const;
  // The Debug text, e.g. Io("/m/a.stl: No such file or directory (os error 2)").
  std::string debug() const;
};

}  // namespace _core::bundle
