#pragma once
// The purchase-kit record a catalog package may declare: a base product and
// the packages attached to it, with the manufacturer's documented support
// and the fidelity of the kit's 3-D representation. Carried by the robot
// model unchanged; KitSpec::validate checks it against the package's
// sources and order before any component is fetched.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/json_error.hpp"
#include "zorvane_model/catalog_error.hpp"
#include "zorvane_model/mounting.hpp"

namespace zorvane_model::kit {

// Where an attached package's mount frame sits on its parent frame.
struct KitOffset {
  std::array<double, 3> xyz{0, 0, 0};  // m
  std::array<double, 3> rpy{0, 0, 0};  // rad: about fixed x, then y, then z

  // The rotation as a unit quaternion (x, y, z, w) of Rz(yaw)·Ry(pitch)·
  // Rx(roll), by the half-angle formula written out, so every reader of a
  // kit computes the same bits.
  std::array<double, 4> quaternion() const;

  bool operator==(const KitOffset&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct KitAttachment {
  std::string package;  // full catalog ID
  std::string alias;    // with "/" appended, the attached package's name prefix
  std::string parent_frame;
  std::string mount_frame;
  KitOffset offset;

  bool operator==(const KitAttachment&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

enum class KitScope : std::uint8_t { MechanicalMounting };

struct KitSupport {
  std::string host;  // full catalog ID of the host product
  KitScope scope = KitScope::MechanicalMounting;
  std::vector<mounting::MountEvidence> evidence;
  std::optional<std::string> note;

  bool operator==(const KitSupport&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

enum class RepresentationStatus : std::uint8_t { Verified, Reference, Unknown };

struct KitRepresentation {
  RepresentationStatus status = RepresentationStatus::Unknown;
  std::vector<mounting::MountEvidence> evidence;
  std::string note;

  bool operator==(const KitRepresentation&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct KitSpec {
  std::string base;  // full catalog ID
  std::vector<KitAttachment> attachments;
  std::vector<KitSupport> manufacturer_support;
  KitRepresentation representation;

  bool operator==(const KitSpec&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
  // The manifest section `kit` as JSON text: null gives none.
  static zorvane_base::Result<std::optional<KitSpec>, zorvane_base::json::JsonError> json(std::string_view text);

  // The kit against the package's cited sources and its order: the first
  // rule that fails, in the fixed order of the eight kit rules.
  zorvane_base::Result<void, CatalogError> validate(std::span<const mounting::CatalogSource> sources,
                                                    const std::optional<mounting::CatalogOrder>& order) const;
};

}  // namespace zorvane_model::kit
