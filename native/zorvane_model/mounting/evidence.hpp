#pragma once
// A pointer into a catalog package's list of cited sources, the support
// every claiming record (mating faces, face detail, requirements, kits,
// program listings) carries in its `evidence` list.

#include <cstdint>
#include <string>

namespace zorvane_base::json {
struct RecordDesc;
}

namespace zorvane_model::mounting {

struct MountEvidence {
  std::uint64_t source = 0;  // position in the package's `sources`
  std::string section;       // drawing page, manual section, ...

  bool operator==(const MountEvidence&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

}  // namespace zorvane_model::mounting
