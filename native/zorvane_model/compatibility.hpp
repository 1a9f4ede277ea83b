#pragma once
// The compatibility claims of a catalog product; carried by the robot
// model unchanged. The one open catalog record: keys it does not declare
// travel with it and are written back.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/json_error.hpp"
#include "zorvane_base/json/value.hpp"
#include "zorvane_model/catalog_error.hpp"
#include "zorvane_model/mounting.hpp"

namespace zorvane_model::compatibility {

enum class ListingStatus : std::uint8_t { Listed, Unknown };

struct ProgramListing {
  std::string name;
  ListingStatus status = ListingStatus::Unknown;
  std::vector<mounting::MountEvidence> evidence;
  std::optional<std::string> note;

  bool operator==(const ProgramListing&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct Compatibility {
  std::vector<std::string> mounts;
  std::vector<std::string> requires_adapter;
  std::vector<ProgramListing> programs;
  // Every other key of the section with its value as read: ordered by key
  // bytes, a repeated key holding its last value, numbers keeping their
  // kind (unsigned, negative, float), objects inside sorted by key.
  std::map<std::string, zorvane_base::json::Value> extra;

  bool operator==(const Compatibility&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
  // The manifest section `compatibility` as JSON text: null gives none.
  static zorvane_base::Result<std::optional<Compatibility>, zorvane_base::json::JsonError> json(std::string_view text);

  // Every program listing needs a nonblank name and evidence that cites a
  // manufacturer datasheet among the package's sources.
  zorvane_base::Result<void, CatalogError> validate(std::span<const mounting::CatalogSource> sources) const;
};

}  // namespace zorvane_model::compatibility
