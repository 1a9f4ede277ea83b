#pragma once
// Catalog records of a product's mounting and purchase data, held by the
// robot model unchanged (copied with the model, never read by it): cited
// sources and the evidence pointers into them, the order with its included
// and separately required parts, and the mounting declaration. Each record
// reads from and writes to JSON (catalog_json.hpp holds the reading rules
// they share); readers check shape only, validators meaning only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/json_error.hpp"

namespace zorvane_base::json {
struct RecordDesc;
}

namespace zorvane_model::mounting {

// A pointer into the package's list of cited sources.
struct MountEvidence {
  std::uint64_t source = 0;  // position in the package's `sources`
  std::string section;       // drawing page, manual section, ...

  bool operator==(const MountEvidence&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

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

// TODO(model): the face and requirement records get their fields with the
// mount-interface checks; until then the model only carries them.
struct MountInterface {};
struct MountRequirement {};

// The mounting declaration of a catalog product.
struct MountingSpec {
  std::vector<MountInterface> interfaces;
  std::vector<MountRequirement> requirements;
  std::optional<std::string> note;
};

}  // namespace zorvane_model::mounting
