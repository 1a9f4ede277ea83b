/*
 * Builds the studio's bill-of-materials message from the scene's bill: each row becomes a line,
 * its catalog order flattened into item records for included and required parts, and the totals
 * come from the same bill. Every optional key is marked `write_null`, so an absent value is
 * written as null rather than left out. `BomTarget` is a part record type, not a message, so its
 * description is supplied through a `Traits` specialisation instead of a member `json_desc`.
 */
#include "zorvane_scene/wire/bom_message.hpp"

#include "zorvane_scene/records/part/part_json.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::wire {

namespace json = zorvane_base::json;

const json::RecordDesc& BomOrderItemMsg::json_desc() {
  static const auto d = json::record<BomOrderItemMsg>("BomOrderItemMsg", [](auto& r) {
    r.field("name", &BomOrderItemMsg::name);
    r.field("qty", &BomOrderItemMsg::qty);
    r.field("part_number", &BomOrderItemMsg::part_number).write_null();
    r.field("catalog", &BomOrderItemMsg::catalog).write_null();
    r.field("note", &BomOrderItemMsg::note).write_null();
  });
  return d;
}

const json::RecordDesc& BomOrderMsg::json_desc() {
  static const auto d = json::record<BomOrderMsg>("BomOrderMsg", [](auto& r) {
    r.field("part_number", &BomOrderMsg::part_number).write_null();
    r.field("unit", &BomOrderMsg::unit);
    r.field("includes", &BomOrderMsg::includes);
    // `requires` is a C++20 keyword, so the member carries a trailing underscore while the JSON
    // key stays "requires".
    r.field("requires", &BomOrderMsg::requires_);
    r.field("note", &BomOrderMsg::note).write_null();
  });
  return d;
}

const json::RecordDesc& BomLineMsg::json_desc() {
  static const auto d = json::record<BomLineMsg>("BomLineMsg", [](auto& r) {
    r.field("category", &BomLineMsg::category);
    r.field("manufacturer", &BomLineMsg::manufacturer).write_null();
    r.field("model", &BomLineMsg::model).write_null();
    r.field("catalog", &BomLineMsg::catalog).write_null();
    r.field("qty", &BomLineMsg::qty);
    r.field("description", &BomLineMsg::description).write_null();
    r.field("attributes", &BomLineMsg::attributes);
    r.field("order", &BomLineMsg::order).write_null();
    r.field("targets", &BomLineMsg::targets);
    r.field("identified", &BomLineMsg::identified);
  });
  return d;
}

BomOrderMsg bom_order_msg(const zorvane_model::mounting::CatalogOrder& order) {
  BomOrderMsg m;
  m.part_number = order.part_number;
  m.unit = order.unit;
  m.note = order.note;
  // Included items copy their own name; required items below take theirs from
  // `part::requirement_name`, so both lists share one item record.
  for (const auto& inc : order.includes)
    m.includes.push_back(BomOrderItemMsg{inc.name, inc.qty, inc.part_number, inc.catalog, inc.note});
  for (const auto& req : order.requires_)
    m.requires_.push_back(BomOrderItemMsg{part::requirement_name(req), req.qty, req.part_number, req.catalog, req.note});
  return m;
}

BomLineMsg bom_line_msg(const part::BomRow& row) {
  BomLineMsg m;
  m.category = row.category;
  m.manufacturer = row.manufacturer;
  m.model = row.model;
  m.catalog = row.catalog;
  m.qty = row.qty;
  m.description = row.description;
  m.attributes = row.attributes;
  // `order` stays empty, and is written as null, for a row without an order.
  if (row.order) m.order = bom_order_msg(*row.order);
  m.targets = row.targets;
  // The line stores the positive form, the negation of the row's `is_unidentified`.
  m.identified = !row.is_unidentified();
  return m;
}

BomMessage bom_message(const Scene& scene) {
  // The bill is computed once and held locally, so the totals and the lines describe the same
  // rows.
  const part::Bom bom = scene.bom();
  BomMessage m;
  m.totals = bom.totals();
  // One line per row, in the bill's row order.
  m.lines.reserve(bom.rows.size());
  for (const part::BomRow& row : bom.rows) m.lines.push_back(bom_line_msg(row));
  return m;
}

}  // namespace zorvane_scene::wire

// Member `json_desc` cannot be added to a part record, so its description is given here by
// specialising `Traits`, built once like the others.
const zorvane_base::json::RecordDesc& zorvane_base::json::Traits<zorvane_scene::part::BomTarget>::desc() {
  using T = zorvane_scene::part::BomTarget;
  static const auto d = record<T>("BomTarget", [](auto& r) {
    r.field("kind", &T::kind);
    r.field("name", &T::name);
    r.field("derived", &T::derived);
  });
  return d;
}
