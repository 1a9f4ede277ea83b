#pragma once
// The studio's bill-of-materials message: every row of the bill as a line
// that writes all its keys (null when absent), with its targets and whether
// it is identified, then the numeric totals by key. Output only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/records/part/bom.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::wire {

struct BomOrderItemMsg {
  std::string name;  // a requirement's part number, else category, else catalog, else ""
  std::uint32_t qty = 1;
  std::optional<std::string> part_number;
  std::optional<std::string> catalog;
  std::optional<std::string> note;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct BomOrderMsg {
  std::optional<std::string> part_number;
  std::string unit;
  std::vector<BomOrderItemMsg> includes;
  std::vector<BomOrderItemMsg> requires_;
  std::optional<std::string> note;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct BomLineMsg {
  std::string category;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<part::CatalogRef> catalog;
  std::uint32_t qty = 1;
  std::optional<std::string> description;
  std::map<std::string, part::PartAttr> attributes;
  std::optional<BomOrderMsg> order;
  std::vector<part::BomTarget> targets;
  bool identified = false;
  static const zorvane_base::json::RecordDesc& json_desc();
};

struct BomMessage {
  std::vector<BomLineMsg> lines;
  std::map<std::string, double> totals;
};

BomOrderMsg bom_order_msg(const zorvane_model::mounting::CatalogOrder& order);
BomLineMsg bom_line_msg(const part::BomRow& row);
BomMessage bom_message(const Scene& scene);

}  // namespace zorvane_scene::wire

template <>
struct zorvane_base::json::Traits<zorvane_scene::part::BomTarget> {
  static const RecordDesc& desc();
};
