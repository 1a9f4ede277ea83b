#pragma once
// The purchase-kit record a catalog package may declare; carried by the
// robot model unchanged.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_model/mounting.hpp"

namespace zorvane_model::kit {

struct KitOffset {
  std::array<double, 3> xyz{0, 0, 0};  // m
  std::array<double, 3> rpy{0, 0, 0};  // rad
};

struct KitAttachment {
  std::string package;
  std::string alias;
  std::string parent_frame;
  std::string mount_frame;
  KitOffset offset;
};

enum class KitScope : std::uint8_t { MechanicalMounting };

struct KitSupport {
  std::string host;
  KitScope scope = KitScope::MechanicalMounting;
  std::vector<mounting::MountEvidence> evidence;
  std::optional<std::string> note;
};

enum class RepresentationStatus : std::uint8_t { Verified, Reference, Unknown };

struct KitRepresentation {
  RepresentationStatus status = RepresentationStatus::Unknown;
  std::vector<mounting::MountEvidence> evidence;
  std::string note;
};

struct KitSpec {
  std::string base;
  std::vector<KitAttachment> attachments;
  std::vector<KitSupport> manufacturer_support;
  KitRepresentation representation;
};

}  // namespace zorvane_model::kit
