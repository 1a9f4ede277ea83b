#pragma once
// Catalog records of a product's mounting and purchase data, held by the
// robot model unchanged (copied with the model, never read by it): cited
// sources and the evidence pointers into them, the order with its included
// and separately required parts, and the mounting declaration with its
// mating faces (their drawing detail in mounting/detail.hpp) and the parts
// a mount requires. Each record reads from and writes to JSON
// (catalog_json.hpp holds the reading rules they share); readers check shape
// only, validators meaning only.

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
#include "zorvane_model/mounting/detail.hpp"
#include "zorvane_model/mounting/evidence.hpp"

namespace zorvane_base::json {
struct RecordDesc;
}

namespace zorvane_model::mounting {

// One document a catalog package cites. `kind` is free text; validators
// give meaning to exact spellings ("manufacturer_datasheet", ...).
struct CatalogSource {
  std::string kind;
  std::string url;
  std::optional<std::string> ref;
  std::optional<std::string> fetched_at;

  bool operator==(const CatalogSource&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
  // The manifest section `sources` as JSON text: null gives none, else a
  // list of sources; only white space may follow.
  static zorvane_base::Result<std::optional<std::vector<CatalogSource>>, zorvane_base::json::JsonError> json(
      std::string_view text);
};

// The default unit of sale.
inline std::string each() { return "each"; }

struct OrderInclude {
  std::string name;
  std::optional<std::string> catalog;
  std::optional<std::string> part_number;
  std::uint32_t qty = 1;
  std::optional<std::string> note;

  bool operator==(const OrderInclude&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
  // Appends the compact JSON text (every key, absent texts as null).
  void serialize(std::string& out) const;
};

struct OrderRequirement {
  std::optional<std::string> category;
  std::optional<std::string> catalog;
  std::optional<std::string> part_number;
  std::uint32_t qty = 1;
  std::optional<std::string> note;

  bool operator==(const OrderRequirement&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
  void serialize(std::string& out) const;
};

// The purchase-order record of a catalog package.
struct CatalogOrder {
  std::optional<std::string> part_number;
  std::string unit = each();
  std::vector<OrderInclude> includes;
  std::vector<OrderRequirement> requires_;  // JSON key `requires` (a C++ keyword)
  std::optional<std::string> note;

  bool operator==(const CatalogOrder&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
  // The manifest section `order` as JSON text: null gives none.
  static zorvane_base::Result<std::optional<CatalogOrder>, zorvane_base::json::JsonError> json(std::string_view text);
  // Appends the compact JSON text: all five keys, what bill-of-materials
  // rows carry.
  void serialize(std::string& out) const;
};

// A blank identifier (empty or only Unicode white space) is refused with
// "mounting identifiers must not be blank".
zorvane_base::Result<void, MountingSpecError> nonempty(std::string_view text);

// Mount: the face by which the product is attached to what carries it;
// flange: a face other products are attached to.
enum class InterfaceRole : std::uint8_t { Mount, Flange };

// A permitted flange-to-mount transform, stored as read (the validator,
// not the reader, asks for a finite unit quaternion).
struct MountPose {
  std::array<double, 3> position{0, 0, 0};       // m
  std::array<double, 4> quaternion{0, 0, 0, 1};  // x, y, z, w

  bool operator==(const MountPose&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// One mating face and its drawing declarations. Missing data stays
// unknown: an absent optional is kept apart from an empty one (absent
// `allowed_poses` means undocumented; an empty list is a declaration of its
// own, which the validator refuses).
struct MountInterface {
  std::string frame;  // the model frame the face lies at: the face frame of its detail
  InterfaceRole role = InterfaceRole::Mount;
  std::optional<std::string> interface_id;
  std::optional<std::vector<MountPose>> allowed_poses;
  std::vector<MountEvidence> evidence;
  std::optional<std::string> note;
  bool requirements_complete = false;
  std::optional<detail::MountGeometry> geometry;
  std::optional<detail::MountClearance> clearance;
  std::vector<detail::MountFastener> fasteners;

  bool operator==(const MountInterface&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// An individually sourced exact catalog alternative for a required part.
struct MountAlternative {
  std::string catalog;
  std::vector<MountEvidence> evidence;

  bool operator==(const MountAlternative&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// A permitted adapter, told by the interface ids of its two sides.
struct InterfacePair {
  std::string mount;
  std::string flange;

  bool operator==(const InterfacePair&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// A separately ordered part that must lie on the attachment path at a mount.
struct MountRequirement {
  std::string id;
  std::string frame;  // the `frame` of a mount face
  std::optional<std::uint64_t> order_requires;  // into the order's `requires`; none: not specified yet
  std::vector<MountEvidence> evidence;
  std::string note;
  std::optional<InterfacePair> interface_pair;
  std::vector<MountAlternative> catalog_alternatives;

  bool operator==(const MountRequirement&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

// The mounting declaration of a catalog product.
struct MountingSpec {
  std::vector<MountInterface> interfaces;
  std::vector<MountRequirement> requirements;
  std::optional<std::string> note;

  bool operator==(const MountingSpec&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
  // The manifest section `mounting` as a whole JSON text: null gives none;
  // only white space may follow.
  static zorvane_base::Result<std::optional<MountingSpec>, zorvane_base::json::JsonError> json(std::string_view text);

  // The declaration against the package's cited sources (only their count
  // is read) and its order (only `requires`): one walk, faces then
  // requirements, the first rule that fails.
  zorvane_base::Result<void, MountingSpecError> validate(std::span<const CatalogSource> sources,
                                                         const std::optional<CatalogOrder>& order) const;
};

// A product's mounting, order and sources travelling together, as the JSON
// triple [mounting or null, order or null, sources].
struct MountingSnapshot {
  std::optional<MountingSpec> mounting;
  std::optional<CatalogOrder> order;
  std::vector<CatalogSource> sources;

  bool operator==(const MountingSnapshot&) const = default;
};

// The triple from a whole text; nothing is validated.
zorvane_base::Result<MountingSnapshot, zorvane_base::json::JsonError> read_mounting_snapshot(std::string_view text);
// The triple as compact text, no white space.
std::string write_mounting_snapshot(const std::optional<MountingSpec>& mounting,
                                    const std::optional<CatalogOrder>& order, std::span<const CatalogSource> sources);

}  // namespace zorvane_model::mounting
