#include "zorvane_model/kit.hpp"

#include <cmath>
#include <algorithm>
#include <bit>
#include <functional>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_model/catalog_json.hpp"

namespace zorvane_base::json {

const EnumDesc& Traits<zorvane_model::kit::KitScope>::desc() {
  using zorvane_model::kit::KitScope;
  static const auto d = [] {
    auto e = string_enum<KitScope>("KitScope", {{"mechanical_mounting", KitScope::MechanicalMounting}});
    e.key_syntax_errors = true;
    return e;
  }();
  return d;
}

const EnumDesc& Traits<zorvane_model::kit::RepresentationStatus>::desc() {
  using zorvane_model::kit::RepresentationStatus;
  static const auto d = [] {
    auto e = string_enum<RepresentationStatus>("RepresentationStatus", {{"verified", RepresentationStatus::Verified},
                                                                        {"reference", RepresentationStatus::Reference},
                                                                        {"unknown", RepresentationStatus::Unknown}});
    e.key_syntax_errors = true;
    return e;
  }();
  return d;
}

}  // namespace zorvane_base::json

namespace zorvane_model::kit {

namespace json = zorvane_base::json;
using mounting::CatalogOrder;
using mounting::CatalogSource;
using mounting::MountEvidence;
using zorvane_base::is_blank;
using zorvane_base::unexpected;

std::array<double, 4> KitOffset::quaternion() const {
  const double sr = std::sin(rpy[0] / 2), cr = std::cos(rpy[0] / 2);
  const double sp = std::sin(rpy[1] / 2), cp = std::cos(rpy[1] / 2);
  const double sy = std::sin(rpy[2] / 2), cy = std::cos(rpy[2] / 2);
  return {sr * cp * cy - cr * sp * sy,   // x
          cr * sp * cy + sr * cp * sy,   // y
          cr * cp * sy - sr * sp * cy,   // z
          cr * cp * cy + sr * sp * sy};  // w
}

const json::RecordDesc& KitOffset::json_desc() {
  static const auto d = json::record<KitOffset>("KitOffset", [](auto& r) {
    r.deny_unknown();
    r.field("xyz", &KitOffset::xyz).defaulted();
    r.field("rpy", &KitOffset::rpy).defaulted();
  });
  return d;
}

const json::RecordDesc& KitAttachment::json_desc() {
  static const auto d = json::record<KitAttachment>("KitAttachment", [](auto& r) {
    r.deny_unknown();
    r.field("package", &KitAttachment::package);
    r.field("alias", &KitAttachment::alias);
    r.field("parent_frame", &KitAttachment::parent_frame);
    r.field("mount_frame", &KitAttachment::mount_frame);
    r.field("offset", &KitAttachment::offset).defaulted();
  });
  return d;
}

const json::RecordDesc& KitSupport::json_desc() {
  static const auto d = json::record<KitSupport>("KitSupport", [](auto& r) {
    r.deny_unknown();
    r.field("host", &KitSupport::host);
    r.field("scope", &KitSupport::scope).doc("Only mechanical mounting is evaluated; electrical claims are separate.");
    r.field("evidence", &KitSupport::evidence);
    r.field("note", &KitSupport::note).write_null();
  });
  return d;
}

const json::RecordDesc& KitRepresentation::json_desc() {
  static const auto d = json::record<KitRepresentation>("KitRepresentation", [](auto& r) {
    r.deny_unknown();
    r.field("status", &KitRepresentation::status);
    r.field("evidence", &KitRepresentation::evidence).defaulted();
    r.field("note", &KitRepresentation::note);
  });
  return d;
}

const json::RecordDesc& KitSpec::json_desc() {
  static const auto d = json::record<KitSpec>("KitSpec", [](auto& r) {
    r.deny_unknown();
    r.field("base", &KitSpec::base);
    r.field("attachments", &KitSpec::attachments);
    r.field("manufacturer_support", &KitSpec::manufacturer_support).defaulted();
    r.field("representation", &KitSpec::representation);
  });
  return d;
}

zorvane_base::Result<std::optional<KitSpec>, json::JsonError> KitSpec::json(std::string_view text) {
  return read_catalog_text<std::optional<KitSpec>>(text);
}

namespace {

// An alias is the attached package's name prefix: a lower-case letter or a
// digit, then those, `_` and `-`.
bool is_alias(std::string_view a) {
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (a.empty() || !lower_or_digit(a[0])) return false;
  for (const char c : a)
    if (!lower_or_digit(c) && c != '_' && c != '-') return false;
  return true;
}

bool finite(const std::array<double, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Nonblank section, an index inside `sources`, and a cited source with a
// nonblank url, tested in this order: the index is checked before any
// source is read.
bool valid_evidence(const MountEvidence& e, std::span<const CatalogSource> sources) {
  return !is_blank(e.section) && e.source < sources.size() && !is_blank(sources[e.source].url);
}

bool cites_datasheet(const MountEvidence& e, std::span<const CatalogSource> sources) {
  return sources[e.source].kind == "manufacturer_datasheet";
}

// Counts per catalog ID (or alias), compared as maps. The map is a run of
// (hash, id, count) put in a canonical order: radix-sorted by hash, ties by
// id, equal ids merged. Every pass streams through one array, so a kit of
// many attachments validates in time linear in its size, where a hashed
// table outgrowing the caches would pay a miss per entry. Nothing of this
// order is written.
struct Count {
  std::uint64_t hash;
  std::string_view id;
  std::uint64_t count;
  friend bool operator==(const Count&, const Count&) = default;
};
using Counts = std::vector<Count>;

Count count_of(std::string_view id, std::uint64_t n) { return {std::hash<std::string_view>{}(id), id, n}; }

// Sorted by hash, ties by id: one counting pass puts each entry in a bucket
// of its hash's top bits (about one entry a bucket), then each bucket is
// sorted on its own.
void settle(Counts& c) {
  const auto by_hash_then_id = [](const Count& a, const Count& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.id < b.id;
  };
  if (c.size() < 256) {
    std::ranges::sort(c, by_hash_then_id);
  } else {
    const int bits = std::min(20, static_cast<int>(std::bit_width(c.size())));
    const auto bucket = [&](const Count& e) { return static_cast<std::size_t>(e.hash >> (64 - bits)); };
    std::vector<std::size_t> at((std::size_t{1} << bits) + 1);
    for (const Count& e : c) ++at[bucket(e) + 1];
    for (std::size_t i = 1; i < at.size(); ++i) at[i] += at[i - 1];
    Counts sorted(c.size());
    std::vector<std::size_t> next(at.begin(), at.end() - 1);
    for (const Count& e : c) sorted[next[bucket(e)]++] = e;
    for (std::size_t i = 0; i + 1 < at.size(); ++i)
      if (at[i + 1] - at[i] > 1) std::sort(sorted.begin() + at[i], sorted.begin() + at[i + 1], by_hash_then_id);
    c.swap(sorted);
  }
  std::size_t out = 0;
  for (const Count& e : c) {
    if (out > 0 && c[out - 1].hash == e.hash && c[out - 1].id == e.id)
      c[out - 1].count += e.count;
    else
      c[out++] = e;
  }
  c.resize(out);
}

}  // namespace

zorvane_base::Result<void, CatalogError> KitSpec::validate(std::span<const CatalogSource> sources,
                                                           const std::optional<CatalogOrder>& order) const {
  // 1. A pinned base and something attached to it.
  if (!is_full_catalog_id(base) || attachments.empty()) return unexpected(catalog_error::KitBase{});

  // 2. Each attachment names an exact package, a fresh alias, two frames
  // and a finite offset; the assembly counts each package it uses.
  Counts assembly;
  Counts aliases;
  assembly.reserve(attachments.size() + 1);
  aliases.reserve(attachments.size());
  assembly.push_back(count_of(base, 1));
  for (const KitAttachment& a : attachments) {
    if (!is_full_catalog_id(a.package) || !is_alias(a.alias) || a.parent_frame.empty() || a.mount_frame.empty() ||
        !finite(a.offset.xyz) || !finite(a.offset.rpy))
      return unexpected(catalog_error::KitAttachment{});
    assembly.push_back(count_of(a.package, 1));
    aliases.push_back(count_of(a.alias, 1));
  }
  settle(aliases);
  if (std::ranges::any_of(aliases, [](const Count& e) { return e.count > 1; }))
    return unexpected(catalog_error::KitAttachment{});
  settle(assembly);

  // 3, 4. Sold as one kit article under the manufacturer's part number.
  if (!order) return unexpected(catalog_error::KitOrderMissing{});
  if (order->unit != "kit" || !order->part_number || is_blank(*order->part_number))
    return unexpected(catalog_error::KitOrderUnit{});

  // 5. Every include counts something; those naming a catalog are summed
  // (u32 quantities in 64 bits, which no list length can overflow).
  Counts included;
  included.reserve(order->includes.size());
  for (const mounting::OrderInclude& inc : order->includes) {
    if (inc.qty < 1) return unexpected(catalog_error::KitIncludeQuantity{});
    if (inc.catalog) included.push_back(count_of(*inc.catalog, inc.qty));
  }
  settle(included);

  // 6. The includes name exactly the packages the assembly uses, as often.
  if (assembly != included) return unexpected(catalog_error::KitAssembly{});

  // 7. Support claims name an exact host and cite a manufacturer datasheet;
  // the citation is looked for only once every entry is known valid.
  for (const KitSupport& s : manufacturer_support) {
    if (!is_full_catalog_id(s.host) || s.evidence.empty()) return unexpected(catalog_error::KitSupport{});
    for (const MountEvidence& e : s.evidence)
      if (!valid_evidence(e, sources)) return unexpected(catalog_error::KitSupport{});
    bool datasheet = false;
    for (const MountEvidence& e : s.evidence) datasheet = datasheet || cites_datasheet(e, sources);
    if (!datasheet) return unexpected(catalog_error::KitSupport{});
  }

  // 8. The representation explains itself; a verified one shows evidence.
  const KitRepresentation& rep = representation;
  if (is_blank(rep.note)) return unexpected(catalog_error::KitRepresentation{});
  for (const MountEvidence& e : rep.evidence)
    if (!valid_evidence(e, sources)) return unexpected(catalog_error::KitRepresentation{});
  if (rep.status == RepresentationStatus::Verified && rep.evidence.empty())
    return unexpected(catalog_error::KitRepresentation{});
  return {};
}

}  // namespace zorvane_model::kit
