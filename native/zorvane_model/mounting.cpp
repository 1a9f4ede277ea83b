#include "zorvane_model/mounting.hpp"

#include "zorvane_base/json/record.hpp"
#include "zorvane_model/catalog_json.hpp"

namespace zorvane_model::mounting {

namespace json = zorvane_base::json;

const json::RecordDesc& MountEvidence::json_desc() {
  static const auto d = json::record<MountEvidence>("MountEvidence", [](auto& r) {
    r.deny_unknown();
    r.field("source", &MountEvidence::source).doc("Index into the package's existing `sources` array.");
    r.field("section", &MountEvidence::section).doc("Drawing page, manual section, or other exact location in the source.");
  });
  return d;
}

const json::RecordDesc& CatalogSource::json_desc() {
  static const auto d = json::record<CatalogSource>("CatalogSource", [](auto& r) {
    r.deny_unknown();
    r.field("kind", &CatalogSource::kind);
    r.field("url", &CatalogSource::url);
    r.field("ref", &CatalogSource::ref).write_null();
    r.field("fetched_at", &CatalogSource::fetched_at).write_null();
  });
  return d;
}

zorvane_base::Result<std::optional<std::vector<CatalogSource>>, json::JsonError> CatalogSource::json(
    std::string_view text) {
  return read_catalog_text<std::optional<std::vector<CatalogSource>>>(text);
}

const json::RecordDesc& OrderInclude::json_desc() {
  static const auto d = json::record<OrderInclude>("OrderInclude", [](auto& r) {
    r.deny_unknown();
    r.field("name", &OrderInclude::name);
    r.field("catalog", &OrderInclude::catalog).write_null();
    r.field("part_number", &OrderInclude::part_number).write_null();
    r.field("qty", &OrderInclude::qty).defaulted(1u);
    r.field("note", &OrderInclude::note).write_null();
  });
  return d;
}

const json::RecordDesc& OrderRequirement::json_desc() {
  static const auto d = json::record<OrderRequirement>("OrderRequirement", [](auto& r) {
    r.deny_unknown();
    r.field("category", &OrderRequirement::category).write_null();
    r.field("catalog", &OrderRequirement::catalog).write_null();
    r.field("part_number", &OrderRequirement::part_number).write_null();
    r.field("qty", &OrderRequirement::qty).defaulted(1u);
    r.field("note", &OrderRequirement::note).write_null();
  });
  return d;
}

const json::RecordDesc& CatalogOrder::json_desc() {
  static const auto d = json::record<CatalogOrder>("CatalogOrder", [](auto& r) {
    r.deny_unknown();
    r.field("part_number", &CatalogOrder::part_number).write_null();
    r.field("unit", &CatalogOrder::unit).defaulted(each());
    r.field("includes", &CatalogOrder::includes).defaulted();
    r.field("requires", &CatalogOrder::requires_).defaulted();
    r.field("note", &CatalogOrder::note).write_null();
  });
  return d;
}

zorvane_base::Result<std::optional<CatalogOrder>, json::JsonError> CatalogOrder::json(std::string_view text) {
  return read_catalog_text<std::optional<CatalogOrder>>(text);
}

namespace {
template <class T>
void append_compact(std::string& out, const T& record) {
  json::Writer w(out, json::Writer::Style::Compact);
  json::write(w, record);
}
}  // namespace

void OrderInclude::serialize(std::string& out) const { append_compact(out, *this); }
void OrderRequirement::serialize(std::string& out) const { append_compact(out, *this); }
void CatalogOrder::serialize(std::string& out) const { append_compact(out, *this); }

}  // namespace zorvane_model::mounting
