#pragma once
// Catalog records of a product's mounting and purchase data, held by the
// robot model unchanged (copied with the model, never read by it).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorvane_model::mounting {

// A pointer into the package's list of cited sources.
struct MountEvidence {
  std::uint64_t source = 0;  // position in the package's `sources`
  std::string section;       // drawing page, manual section, ...
};

// One document a catalog package cites.
struct CatalogSource {
  std::string kind;
  std::string url;
  std::optional<std::string> ref;
  std::optional<std::string> fetched_at;
};

struct OrderInclude {
  std::string name;
  std::optional<std::string> catalog;
  std::optional<std::string> part_number;
  std::uint32_t qty = 1;
  std::optional<std::string> note;
};

struct OrderRequirement {
  std::optional<std::string> category;
  std::optional<std::string> catalog;
  std::optional<std::string> part_number;
  std::uint32_t qty = 1;
  std::optional<std::string> note;
};

// The purchase-order record of a catalog package.
struct CatalogOrder {
  std::optional<std::string> part_number;
  std::string unit = "each";
  std::vector<OrderInclude> includes;
  std::vector<OrderRequirement> requires_;  // JSON key `requires` (a C++ keyword)
  std::optional<std::string> note;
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
