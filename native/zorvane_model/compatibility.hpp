#pragma once
// The compatibility claims of a catalog product; carried by the robot
// model unchanged.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvane_model/mounting.hpp"

namespace zorvane_model::compatibility {

enum class ListingStatus : std::uint8_t { Listed, Unknown };

struct ProgramListing {
  std::string name;
  ListingStatus status = ListingStatus::Unknown;
  std::vector<mounting::MountEvidence> evidence;
  std::optional<std::string> note;
};

struct Compatibility {
  std::vector<std::string> mounts;
  std::vector<std::string> requires_adapter;
  std::vector<ProgramListing> programs;
  // Keys the record does not declare, kept in reading order with their
  // values as compact JSON text.
  std::vector<std::pair<std::string, std::string>> extra;
};

}  // namespace zorvane_model::compatibility
