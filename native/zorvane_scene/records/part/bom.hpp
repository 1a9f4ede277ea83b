#pragma once
// The bill of materials: one row per product with its quantity, identity,
// order data and attributes, and the residents it stands for. Derived
// afresh from the scene on every request (Scene::bom); nothing here is
// stored. Rows merge when they name the same product; the bill is written
// as CSV, Markdown or JSON.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/json/value.hpp"
#include "zorvane_model/mounting.hpp"
#include "zorvane_scene/records/part/part.hpp"

namespace zorvane_scene::part {

// One resident a row stands for, under the name a pinning addresses it by.
struct BomTarget {
  PartTargetKind kind = PartTargetKind::Robot;
  std::string name;
  bool derived = false;  // a tool, arm or controller row name, not a resident's own
  bool operator==(const BomTarget&) const = default;
  // {"kind":…,"name":…,"derived":…}, compact.
  std::string to_compact() const;
};

// A row's identity: category, catalog as text, manufacturer, model.
struct MergeKey {
  std::string category;
  std::optional<std::string> catalog;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  auto operator<=>(const MergeKey&) const = default;
};

struct BomRow {
  std::string category;
  std::vector<std::string> names;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::optional<CatalogRef> catalog;
  std::uint32_t qty = 1;
  std::optional<std::string> description;
  std::map<std::string, PartAttr> attributes;
  std::optional<zorvane_model::mounting::CatalogOrder> order;
  std::vector<BomTarget> targets;  // one per name; not in the JSON form
  bool operator==(const BomRow&) const = default;

  static BomRow from_part(PartTargetKind kind, std::string_view default_category, std::string name, const Part& part);
  // A pinning over a derived row: what the part states replaces, qty always.
  void apply(const Part& part);
  std::optional<MergeKey> merge_key() const;
  bool is_unidentified() const { return !catalog && !manufacturer && !model; }
  // The in-memory JSON form (targets left out); `requires` lists what the
  // order requires for the whole row, as the CSV and Markdown cells do.
  zorvane_base::json::Value to_value() const;
};

// "id", or "id@revision".
std::string catalog_text(const CatalogRef& ref);

// The name a separately required part goes by, having none of its own: its
// part number, else its category, else its catalog id, else "".
std::string requirement_name(const zorvane_model::mounting::OrderRequirement& r);
// How many of a required part a row needs: per unit of the product, times
// the row's quantity.
std::uint64_t required_qty(const BomRow& row, const zorvane_model::mounting::OrderRequirement& r);
// The parts a row's order requires, as the "requires" cell of the CSV and
// Markdown forms: "{qty} × {name}" with the other facts in parentheses,
// joined by "; "; empty when the row requires nothing.
std::string requires_text(const BomRow& row);

// Folds rows naming the same product into the first of them, quantities
// summed (saturating at the largest u32), names and targets appended.
std::vector<BomRow> merge_rows(std::vector<BomRow> rows);

struct Bom {
  std::vector<BomRow> rows;

  // Every attribute name of any row, ascending byte order, once each.
  std::vector<std::string> attribute_keys() const;
  std::vector<const BomRow*> unidentified() const;
  // Σ value × qty over the rows holding `key` as a number; none when no
  // row does.
  std::optional<double> total(std::string_view key) const;
  // The totals of every key that has one, by key.
  std::map<std::string, double> totals() const;

  // Whether some row's order requires parts to be ordered separately: the
  // CSV and Markdown forms then carry a "requires" column.
  bool has_requirements() const;

  // The seven columns, "requires" when some row requires parts, then the
  // attribute keys.
  std::vector<std::string> header() const;
  std::vector<std::string> cells(const BomRow& row) const;

  std::string to_csv() const;
  std::string to_markdown() const;
  std::string to_json() const;
};

// Six decimals, trailing zeros and point trimmed; whole numbers below 1e15
// as integers; "NaN", "inf", "-inf".
std::string trim_float(double v);
// Quoted when it holds a comma, quote, LF or CR, inner quotes doubled.
std::string csv_cell(std::string_view text);
// A text cell of a CSV file: one that starts with =, +, -, @, TAB or CR
// gets an apostrophe first, so a spreadsheet never reads it as a formula;
// then csv_cell. Numbers and quantities do not pass through here.
std::string csv_text_cell(std::string_view text);
// Bars escaped, line feeds as spaces.
std::string md_cell(std::string_view text);

// The earliest byte position, in the text lower-cased by the full Unicode
// mapping, of any of the controller words.
std::optional<std::size_t> controller_word_at(std::string_view text);

}  // namespace zorvane_scene::part
