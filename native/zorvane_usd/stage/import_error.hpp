#pragma once
// The error of every USD import: opening a stage, walking it, building an
// articulation, writing an extracted mesh, reading a recording.

#include <string>

#include "zorvane_base/error_set.hpp"

namespace zorvane_usd {

namespace import_error {
struct Open {
  std::string path;
  std::string cause;
  bool operator==(const Open&) const = default;
};
struct Traverse {
  std::string cause;
  bool operator==(const Traverse&) const = default;
};
struct Articulation {
  std::string cause;
  bool operator==(const Articulation&) const = default;
};
struct MeshWrite {
  std::string io;  // the operating system's text
  bool operator==(const MeshWrite&) const = default;
};
struct Recording {
  std::string cause;
  bool operator==(const Recording&) const = default;
};
}  // namespace import_error

class UsdImportError : public zorvane_base::ErrorSet<import_error::Open, import_error::Traverse, import_error::Articulation,
                                                      import_error::MeshWrite, import_error::Recording> {
 public:
  using ErrorSet::ErrorSet;
  std::string message() const;
  std::string debug() const;
};

}  // namespace zorvane_usd
