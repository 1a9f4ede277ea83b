// Private hooks onto the catalog records (see catalog_records.hpp), in the
// submodule `_core._catalog`. Records
// are named by their type names; a read error raises ValueError with the
// reader's message.

#include "_core/catalog_records.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/array.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include "zorvane_base/json/schema.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_model/catalog_json.hpp"
#include "zorvane_scene/mounting/fit/box_contact.hpp"
#include "zorvane_scene/records/part/bom.hpp"

namespace nb = nanobind;

namespace _core {
namespace catalog_records_file {
namespace {

namespace json = zorvane_base::json;
namespace mounting = zorvane_model::mounting;
namespace kit = zorvane_model::kit;
namespace compatibility = zorvane_model::compatibility;

using Forms = std::tuple<std::string, std::string, std::string>;

template <class T>
T read_or_raise(std::string_view text, bool tree) {
  if (!tree) {
    auto r = zorvane_model::read_catalog_text<T>(text);
    if (!r) throw nb::value_error(r.error().message().c_str());
    return std::move(*r);
  }
  auto v = json::parse(text);
  if (!v) throw nb::value_error(v.error().message().c_str());
  auto r = json::from_value<T>(*v);
  if (!r) throw nb::value_error(r.error().message().c_str());
  return std::move(*r);
}

// Compact text, indented text, and the in-memory value as compact text.
template <class T>
Forms forms(std::string_view text, bool tree) {
  const T record = read_or_raise<T>(text, tree);
  return {json::to_compact(record), json::to_pretty(record), json::to_compact(json::to_value(record))};
}

using FormsFn = Forms (*)(std::string_view, bool);
struct Entry {
  std::string_view name;
  FormsFn forms;
};
// The records, and the sections as a manifest hands them over (optional
// where a null section stands for none).
constexpr Entry kRecords[] = {
    {"MountEvidence", &forms<mounting::MountEvidence>},
    {"CatalogSource", &forms<mounting::CatalogSource>},
    {"OrderInclude", &forms<mounting::OrderInclude>},
    {"OrderRequirement", &forms<mounting::OrderRequirement>},
    {"CatalogOrder", &forms<mounting::CatalogOrder>},
    {"KitOffset", &forms<kit::KitOffset>},
    {"KitAttachment", &forms<kit::KitAttachment>},
    {"KitSupport", &forms<kit::KitSupport>},
    {"KitRepresentation", &forms<kit::KitRepresentation>},
    {"KitSpec", &forms<kit::KitSpec>},
    {"ProgramListing", &forms<compatibility::ProgramListing>},
    {"Compatibility", &forms<compatibility::Compatibility>},
    {"DimensionRange", &forms<mounting::detail::DimensionRange>},
    {"MountThread", &forms<mounting::detail::MountThread>},
    {"FastenerRules", &forms<mounting::detail::FastenerRules>},
    {"MountHole", &forms<mounting::detail::MountHole>},
    {"MountLocator", &forms<mounting::detail::MountLocator>},
    {"MountGeometry", &forms<mounting::detail::MountGeometry>},
    {"MountFastener", &forms<mounting::detail::MountFastener>},
    {"MountBox", &forms<mounting::detail::MountBox>},
    {"MountClearance", &forms<mounting::detail::MountClearance>},
    {"MountPose", &forms<mounting::MountPose>},
    {"MountInterface", &forms<mounting::MountInterface>},
    {"MountAlternative", &forms<mounting::MountAlternative>},
    {"InterfacePair", &forms<mounting::InterfacePair>},
    {"MountRequirement", &forms<mounting::MountRequirement>},
    {"MountingSpec", &forms<mounting::MountingSpec>},
    {"sources", &forms<std::optional<std::vector<mounting::CatalogSource>>>},
    {"order", &forms<std::optional<mounting::CatalogOrder>>},
    {"kit", &forms<std::optional<kit::KitSpec>>},
    {"compatibility", &forms<std::optional<compatibility::Compatibility>>},
    {"mounting", &forms<std::optional<mounting::MountingSpec>>},
};

Forms catalog_forms(const std::string& record, const std::string& text, bool tree) {
  for (const Entry& e : kRecords)
    if (e.name == record) return e.forms(text, tree);
  throw nb::value_error(("no catalog record named " + record).c_str());
}

// A schema document made of the records' fragments: every definition under
// "$defs", nothing at the root but the draft.
std::string catalog_schema() {
  json::SchemaGenerator g;
  g.subschema_for<std::optional<kit::KitSpec>>();
  g.subschema_for<compatibility::Compatibility>();
  g.subschema_for<std::optional<mounting::CatalogOrder>>();
  g.subschema_for<std::vector<mounting::CatalogSource>>();
  g.subschema_for<std::optional<mounting::MountingSpec>>();
  json::Value doc = json::Value::object();
  doc.set("$schema", json::kSchemaDraft202012);
  json::Value defs = json::Value::object();
  for (const auto& [name, body] : g.definitions()) defs.set(name, body);
  doc.set("$defs", std::move(defs));
  return json::write_schema(doc);
}

// The kit, compatibility or mounting section checked against its sources (and, for a
// kit and mounting, its order), all given as section texts: the message,
// or None.
std::optional<std::string> catalog_validate(const std::string& section, const std::string& text,
                                            const std::string& sources_text, const std::string& order_text) {
  const auto sources = read_or_raise<std::optional<std::vector<mounting::CatalogSource>>>(sources_text, false)
                           .value_or(std::vector<mounting::CatalogSource>{});
  if (section == "kit") {
    const auto k = read_or_raise<kit::KitSpec>(text, false);
    const auto order = read_or_raise<std::optional<mounting::CatalogOrder>>(order_text, false);
    const auto r = k.validate(sources, order);
    if (!r) return r.error().message();
    return std::nullopt;
  }
  if (section == "compatibility") {
    const auto c = read_or_raise<compatibility::Compatibility>(text, false);
    const auto r = c.validate(sources);
    if (!r) return r.error().message();
    return std::nullopt;
  }
  if (section == "mounting") {
    const auto spec = read_or_raise<mounting::MountingSpec>(text, false);
    const auto order = read_or_raise<std::optional<mounting::CatalogOrder>>(order_text, false);
    const auto r = spec.validate(sources, order);
    if (!r) return r.error().message();
    return std::nullopt;
  }
  throw nb::value_error(("no validated section named " + section).c_str());
}

// The catalog mounting snapshot read from text and written back compact.
std::string mounting_snapshot(const std::string& text) {
  auto r = mounting::read_mounting_snapshot(text);
  if (!r) throw nb::value_error(r.error().message().c_str());
  return mounting::write_mounting_snapshot(r->mounting, r->order, r->sources);
}

}  // namespace
}  // namespace catalog_records_file

void register_catalog_records(nb::module_& m) {
  using namespace catalog_records_file;
  // One submodule, so the module's own attributes stay its public ones.
  nb::module_ c = m.def_submodule("_catalog", "");
  c.def("forms", &catalog_forms, nb::arg("record"), nb::arg("text"), nb::arg("tree") = false);
  c.def("schema", &catalog_schema);
  c.def("validate", &catalog_validate, nb::arg("section"), nb::arg("text"), nb::arg("sources"), nb::arg("order"));
  c.def("mounting_snapshot", &mounting_snapshot, nb::arg("text"));
  c.def("is_blank", [](const std::string& s) { return zorvane_base::is_blank(s); });
  c.def("is_full_catalog_id", [](const std::string& s) { return zorvane_model::is_full_catalog_id(s); });
  c.def("kit_offset_quaternion",
        [](std::array<double, 3> rpy) { return zorvane_model::kit::KitOffset{.rpy = rpy}.quaternion(); });
  // The bill's number cells and its controller-word search, checked
  // against Python's own formatting and lower-casing.
  c.def("bom_trim_float", [](double v) { return zorvane_scene::part::trim_float(v); });
  c.def("bom_controller_word_at", [](const nb::bytes& text) {
    return zorvane_scene::part::controller_word_at(std::string_view(text.c_str(), text.size()));
  });
  // The mounting review's box contact (centre, axes as the columns of a
  // row-major 3x3, half sizes per box): the penetration depth, or None when
  // apart; checked against numpy and pybullet.
  c.def("mounting_box_penetration", [](std::array<double, 3> ca, std::array<double, 9> ra, std::array<double, 3> ha,
                                       std::array<double, 3> cb, std::array<double, 9> rb, std::array<double, 3> hb) {
    auto box = [](const std::array<double, 3>& c, const std::array<double, 9>& r, const std::array<double, 3>& h) {
      Eigen::Matrix3d axes;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) axes(i, j) = r[3 * i + j];
      return zorvane_scene::mounting::fit::OrientedBox{Eigen::Vector3d(c[0], c[1], c[2]), axes,
                                                       Eigen::Vector3d(h[0], h[1], h[2])};
    };
    return zorvane_scene::mounting::fit::box_penetration(box(ca, ra, ha), box(cb, rb, hb));
  });
}

}  // namespace _core
