/*
 * Gives the compatibility record its JSON description and checks its program listings against the
 * package's sources. Each descriptor is built once, on the first call, and reused afterwards.
 * Compatibility::json reads a manifest section through read_catalog_text, and validate runs on the
 * parsed record with the package's source list.
 */
#include "zorvane_model/compatibility.hpp"

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_model/catalog_json.hpp"

namespace zorvane_base::json {

const EnumDesc& Traits<zorvane_model::compatibility::ListingStatus>::desc() {
  using zorvane_model::compatibility::ListingStatus;
  // A function-local static, so the enum description is built on the first call only and every
  // later call returns the same object.
  static const auto d = [] {
    auto e = string_enum<ListingStatus>("ListingStatus",
                                        {{"listed", ListingStatus::Listed}, {"unknown", ListingStatus::Unknown}});
    e.key_syntax_errors = true;
    return e;
  }();
  return d;
}

}  // namespace zorvane_base::json

namespace zorvane_model::compatibility {

namespace json = zorvane_base::json;
using mounting::CatalogSource;
using mounting::MountEvidence;
using zorvane_base::is_blank;
using zorvane_base::unexpected;

const json::RecordDesc& ProgramListing::json_desc() {
  static const auto d = json::record<ProgramListing>("ProgramListing", [](auto& r) {
    // A listing refuses unknown keys, unlike the Compatibility record that holds it.
    r.deny_unknown();
    r.field("name", &ProgramListing::name);
    r.field("status", &ProgramListing::status);
    r.field("evidence", &ProgramListing::evidence);
    r.field("note", &ProgramListing::note).write_null();
  });
  return d;
}

const json::RecordDesc& Compatibility::json_desc() {
  static const auto d = json::record<Compatibility>("Compatibility", [](auto& r) {
    // Keys it does not declare go to extra rather than failing the read, and the record has no
    // array form; absent lists read as defaults.
    r.no_array_form();
    r.extra(&Compatibility::extra);
    r.field("mounts", &Compatibility::mounts).defaulted();
    r.field("requires_adapter", &Compatibility::requires_adapter).defaulted();
    r.field("programs", &Compatibility::programs).defaulted();
  });
  return d;
}

zorvane_base::Result<std::optional<Compatibility>, json::JsonError> Compatibility::json(std::string_view text) {
  // Reading into an optional lets a JSON null section give no record.
  return read_catalog_text<std::optional<Compatibility>>(text);
}

zorvane_base::Result<void, CatalogError> Compatibility::validate(std::span<const CatalogSource> sources) const {
  // A listing with status `unknown` needs the same evidence as a listed one.
  for (const ProgramListing& p : programs) {
    // The index is checked against sources.size() before sources[e.source] is read, so a citation
    // past the list fails rather than reading out of range.
    if (is_blank(p.name) || p.evidence.empty()) return unexpected(catalog_error::ProgramListing{});
    bool datasheet = false;
    for (const MountEvidence& e : p.evidence) {
      if (is_blank(e.section) || e.source >= sources.size() || is_blank(sources[e.source].url))
        return unexpected(catalog_error::ProgramListing{});
      // Status is never consulted. A listing whose citations are all otherwise valid still fails
      // unless one cites a source of kind "manufacturer_datasheet".
      datasheet = datasheet || sources[e.source].kind == "manufacturer_datasheet";
    }
    if (!datasheet) return unexpected(catalog_error::ProgramListing{});
  }
  return {};
}

}  // namespace zorvane_model::compatibility
