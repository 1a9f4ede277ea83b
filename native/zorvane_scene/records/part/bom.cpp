/*
 * Builds, merges and writes bills of materials, and finds controller words in text.
 * BomRow::from_part and apply turn parts into rows, and merge_key and merge_rows fold rows that
 * name one product. Bom derives its columns from every row's attribute names and order
 * requirements, so header, row_cells, to_csv and to_markdown must keep one column order: the seven
 * fixed columns, then "requires", then the keys. Totals multiply numeric attributes by row
 * quantity. The writers append into one string, and CSV text cells are guarded against being read
 * as formulas while numbers are not.
 */
#include "zorvane_scene/records/part/bom.hpp"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <limits>
#include <map>
#include <variant>

#include <locale.h>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/writer.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_scene/records/part/part_json.hpp"

namespace zorvane_scene::part {

namespace json = zorvane_base::json;

std::string catalog_text(const CatalogRef& ref) { return ref.revision ? ref.id + "@" + *ref.revision : ref.id; }

// Precedence runs part number, then category, then catalog: a requirement with only a category and
// a catalog is named by its category.
std::string requirement_name(const zorvane_model::mounting::OrderRequirement& r) {
  if (r.part_number) return *r.part_number;
  if (r.category) return *r.category;
  if (r.catalog) return *r.catalog;
  return std::string();
}

std::uint64_t required_qty(const BomRow& row, const zorvane_model::mounting::OrderRequirement& r) {
  // Widened to 64 bits before multiplying, so a per-unit count times a large row quantity cannot
  // wrap; 2 per unit on a row of 5 gives 10.
  return std::uint64_t{r.qty} * row.qty;
}

std::string requires_text(const BomRow& row) {
  std::string out;
  if (!row.order) return out;
  for (const auto& r : row.order->requires_) {
    if (!out.empty()) out += "; ";
    // For example, 2 per unit on a row of 3, with part number "PN-1" and category "cable", gives
    // "6 × PN-1 (cable)". A requirement with no name gives "6 ×" followed only by its facts.
    out += zorvane_base::cat(required_qty(row, r), " \u00d7");
    const std::string name = requirement_name(r);
    if (!name.empty()) out += " " + name;
    // The facts the name does not already say.
    std::vector<std::string> facts;
    // Comparing with the name keeps a category or catalog that became the name from being repeated
    // in parentheses.
    if (r.category && *r.category != name) facts.push_back(*r.category);
    if (r.catalog && *r.catalog != name) facts.push_back(*r.catalog);
    if (r.note) facts.push_back(*r.note);
    if (!facts.empty()) out += " (" + zorvane_base::join(facts, ", ") + ")";
  }
  return out;
}

std::string BomTarget::to_compact() const {
  // Built by hand so the key order is always kind, name, derived; the strings still go through the
  // JSON encoder for escaping.
  std::string out = "{\"kind\":";
  out += json::to_compact(kind);
  out += ",\"name\":";
  out += json::to_compact(name);
  out += derived ? ",\"derived\":true}" : ",\"derived\":false}";
  return out;
}

BomRow BomRow::from_part(PartTargetKind kind, std::string_view default_category, std::string name, const Part& part) {
  BomRow row;
  // A part without its own category takes the caller's default.
  row.category = part.category ? *part.category : std::string(default_category);
  // The target is pushed from a copy of name before name is moved into names, keeping one target
  // per name at the same index.
  row.targets.push_back(BomTarget{kind, name, false});
  row.names.push_back(std::move(name));
  row.manufacturer = part.manufacturer;
  row.model = part.model;
  row.catalog = part.catalog;
  row.description = part.description;
  row.attributes = part.attributes;
  row.qty = part.qty;
  return row;
}

void BomRow::apply(const Part& part) {
  // Only the fields the part states overwrite the row; absent fields keep their derived values,
  // while qty is always taken.
  if (part.category) category = *part.category;
  if (part.catalog) catalog = part.catalog;
  if (part.manufacturer) manufacturer = part.manufacturer;
  if (part.model) model = part.model;
  if (part.description) description = part.description;
  qty = part.qty;
  // Attributes merge per key, with the part's value winning, and keys the part lacks stay. Names
  // and targets are left alone.
  for (const auto& [key, value] : part.attributes) attributes.insert_or_assign(key, value);
}

std::optional<MergeKey> BomRow::merge_key() const {
  // Unidentified rows get no key, so merge_rows never folds them, even when everything else
  // matches.
  if (is_unidentified()) return std::nullopt;
  // The catalog is compared as its (id, revision) pair, not as its text:
  // id "a@b" without a revision and id "a" at revision "b" are two products.
  MergeKey key{category, std::nullopt, manufacturer, model};
  // The NUL separator keeps the pair apart: id "a" at revision "b" becomes "a", NUL, "b", while id
  // "a@b" without a revision stays "a@b".
  if (catalog) key.catalog = catalog->id + (catalog->revision ? std::string(1, '\0') + *catalog->revision : "");
  return key;
}

json::Value BomRow::to_value() const {
  json::Value v = json::Value::object();
  v.set("category", category);
  json::Value list = json::Value::array();
  for (const std::string& n : names) list.push_back(n);
  v.set("names", std::move(list));
  if (manufacturer) v.set("manufacturer", *manufacturer);
  if (model) v.set("model", *model);
  if (catalog) v.set("catalog", json::to_value(*catalog));
  v.set("qty", qty);
  if (description) v.set("description", *description);
  if (!attributes.empty()) v.set("attributes", json::to_value(attributes));
  if (order) v.set("order", json::to_value(*order));
  // Each required part is listed with its row-wide quantity and every field, absent ones as JSON
  // null, so every item has the same keys.
  if (order && !order->requires_.empty()) {
    json::Value list = json::Value::array();
    for (const auto& r : order->requires_) {
      json::Value item = json::Value::object();
      const auto text = [](const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); };
      item.set("catalog", text(r.catalog));
      item.set("category", text(r.category));
      item.set("name", requirement_name(r));
      item.set("note", text(r.note));
      item.set("part_number", text(r.part_number));
      item.set("qty", required_qty(*this, r));
      list.push_back(std::move(item));
    }
    v.set("requires", std::move(list));
  }
  // In-memory objects keep their keys in byte order, as the writers' own do.
  auto& members = v.as_object();
  // Sorting after all the set calls means their order above does not affect the output.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return v;
}

std::vector<BomRow> merge_rows(std::vector<BomRow> rows) {
  std::vector<BomRow> out;
  // rows is taken by value so its rows can be moved out; out never grows past the input size.
  out.reserve(rows.size());
  // Each kept row's key, made once: a cell of a thousand distinct products
  // would otherwise rebuild a key per pair of rows.
  std::map<MergeKey, std::size_t> kept_at;
  // The output keeps the order of first appearance, since a repeat folds into the row where its
  // product first occurred.
  for (BomRow& row : rows) {
    auto key = row.merge_key();
    if (!key) {
      out.push_back(std::move(row));
      continue;
    }
    // try_emplace records the index the row will take in out only when the key is new; a repeat
    // finds the earlier index instead.
    const auto [it, fresh] = kept_at.try_emplace(std::move(*key), out.size());
    if (fresh) {
      out.push_back(std::move(row));
      continue;
    }
    BomRow* kept = &out[it->second];
    // A sum past the largest count stays there rather than wrapping to a
    // small number.
    const std::uint64_t sum = std::uint64_t{kept->qty} + row.qty;
    // For example, 4,000,000,000 plus 1,000,000,000 is held as 4,294,967,295.
    kept->qty = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    // Names and targets are appended together, so they stay one per name and in step.
    for (std::string& n : row.names) kept->names.push_back(std::move(n));
    for (BomTarget& t : row.targets) kept->targets.push_back(std::move(t));
    // The first row's description and attribute values win, and a later row only fills what the
    // kept row lacks; a later row's order data is dropped.
    if (!kept->description) kept->description = std::move(row.description);
    for (auto& [name, value] : row.attributes) kept->attributes.try_emplace(name, std::move(value));
  }
  return out;
}

// ---- the bill -------------------------------------------------------------------

std::vector<std::string> Bom::attribute_keys() const {
  std::vector<std::string> keys;
  for (const BomRow& r : rows)
    for (const auto& [name, value] : r.attributes) keys.push_back(name);
  // Sorting and then unique leaves each key once in ascending byte order: "mass", "cost", "mass"
  // gives cost, mass.
  std::stable_sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::vector<const BomRow*> Bom::unidentified() const {
  // The pointers point into rows and go stale if rows changes.
  std::vector<const BomRow*> out;
  for (const BomRow& r : rows)
    if (r.is_unidentified()) out.push_back(&r);
  return out;
}

std::optional<double> Bom::total(std::string_view key) const {
  std::optional<double> sum;
  for (const BomRow& r : rows) {
    const auto it = r.attributes.find(std::string(key));
    if (it == r.attributes.end()) continue;
    // Only numeric attributes count; where a row holds the key as text, that row is skipped.
    const double* x = std::get_if<double>(&it->second);
    if (!x) continue;
    const double term = *x * static_cast<double>(r.qty);
    // The optional stays empty until the first term, so a key with no numeric value gives none
    // rather than 0. Mass 2.5 on a row of 4 plus 1.0 on a row of 2 gives 12.
    sum = sum ? *sum + term : term;
  }
  return sum;
}

std::map<std::string, double> Bom::totals() const {
  std::map<std::string, double> out;
  for (const std::string& key : attribute_keys())
    if (const auto t = total(key)) out.emplace(key, *t);
  return out;
}

bool Bom::has_requirements() const {
  for (const BomRow& r : rows)
    if (r.order && !r.order->requires_.empty()) return true;
  return false;
}

std::vector<std::string> Bom::header() const {
  // This fixed column order must match row_cells and to_csv.
  std::vector<std::string> h = {"category", "manufacturer", "model", "catalog", "qty", "description", "names"};
  if (has_requirements()) h.emplace_back("requires");
  for (std::string& k : attribute_keys()) h.push_back(std::move(k));
  return h;
}

namespace {

std::string joined_names(const BomRow& row) {
  std::string out;
  for (std::size_t i = 0; i < row.names.size(); ++i) {
    if (i) out += "; ";
    out += row.names[i];
  }
  return out;
}

// The cells of a row against keys computed once for the whole export; the
// flag says which cells are numbers.
void row_cells(const BomRow& row, bool requirements, const std::vector<std::string>& keys,
               std::vector<std::string>& cells, std::vector<char>& numeric) {
  // Same order as header; absent text fields become empty cells.
  cells = {row.category,
           row.manufacturer.value_or(""),
           row.model.value_or(""),
           row.catalog ? catalog_text(*row.catalog) : std::string(),
           std::to_string(row.qty),
           row.description.value_or(""),
           joined_names(row)};
  if (requirements) cells.push_back(requires_text(row));
  numeric.assign(cells.size(), 0);
  // Index 4 is the qty column, the only fixed column marked as a number.
  numeric[4] = 1;
  for (const std::string& key : keys) {
    const auto it = row.attributes.find(key);
    // A row without the key still gets an empty cell, so later columns stay aligned.
    if (it == row.attributes.end()) {
      cells.emplace_back();
      numeric.push_back(0);
    } else if (const double* x = std::get_if<double>(&it->second)) {
      cells.push_back(trim_float(*x));
      numeric.push_back(1);
    } else {
      // A value that is not a number is read as the string alternative.
      cells.push_back(std::get<std::string>(it->second));
      numeric.push_back(0);
    }
  }
}

}  // namespace

std::vector<std::string> Bom::cells(const BomRow& row) const {
  std::vector<std::string> out;
  std::vector<char> numeric;
  // Keys and the requires flag are derived from all rows on every call, so one row's cells line up
  // with the whole bill's header.
  row_cells(row, has_requirements(), attribute_keys(), out, numeric);
  return out;
}

std::string trim_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Whole numbers below 1e15 in magnitude print with no decimals, so 3.0 gives "3"; zero, negative
  // zero included, gives "0".
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    if (v == 0) return "0";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  // glibc prints the exact binary value, rounding half to even at the sixth
  // decimal; a double has at most 309 integer digits.
  char buf[400];
  // %.6f always writes a point for finite values, so the trimming below stops there and never
  // removes integer zeros. 2.5 gives "2.500000" then "2.5", 1e15 gives "1000000000000000", and
  // 1e-7 gives "0.000000" then "0".
  std::snprintf(buf, sizeof buf, "%.6f", v);
  std::string s(buf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

namespace {

// The writers append each cell to the text in place: a bill of a thousand
// rows would otherwise make a string per cell.
void append_csv_cell(std::string& out, std::string_view text) {
  // Text with no comma, quote, LF or CR is copied as it is.
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    // Each inner quote is doubled inside the surrounding quotes, so say "hi" is written as "say
    // ""hi""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_csv_text_cell(std::string& out, std::string_view text) {
  // The apostrophe is added before quoting, so -5, 6 is written as '-5, 6 inside quotes; an empty
  // cell gets nothing.
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    append_csv_cell(out, "'" + std::string(text));
    return;
  }
  append_csv_cell(out, text);
}

}  // namespace

std::string csv_cell(std::string_view text) {
  std::string out;
  append_csv_cell(out, text);
  return out;
}

std::string csv_text_cell(std::string_view text) {
  std::string out;
  append_csv_text_cell(out, text);
  return out;
}

std::string md_cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n' || c == '\r') {
      // Markdown ends a line at LF, CR and CR LF alike: each would close the
      // table row mid-cell, so each is one space.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string Bom::to_csv() const {
  // Keys and the flag are computed once for all rows, rather than once per row as Bom::cells does.
  const std::vector<std::string> keys = attribute_keys();
  const bool requirements = has_requirements();
  std::string out;
  const std::vector<std::string> head = header();
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (i) out += ',';
    // Header cells pass the formula guard too, since attribute keys are author's text.
    append_csv_text_cell(out, head[i]);
  }
  out += '\n';
  const auto text = [](const std::optional<std::string>& s) { return s ? std::string_view(*s) : std::string_view(); };
  std::string names;
  for (const BomRow& row : rows) {
    append_csv_text_cell(out, row.category);
    out += ',';
    append_csv_text_cell(out, text(row.manufacturer));
    out += ',';
    append_csv_text_cell(out, text(row.model));
    out += ',';
    // A row without a catalog leaves an empty cell between the commas.
    if (row.catalog) append_csv_text_cell(out, catalog_text(*row.catalog));
    out += ',';
    // The quantity is a plain integer and needs neither quoting nor the formula guard.
    out += std::to_string(row.qty);
    out += ',';
    append_csv_text_cell(out, text(row.description));
    out += ',';
    // One names buffer is reused across rows, joined with "; " as in joined_names.
    names.clear();
    for (std::size_t i = 0; i < row.names.size(); ++i) {
      if (i) names += "; ";
      names += row.names[i];
    }
    append_csv_text_cell(out, names);
    if (requirements) {
      out += ',';
      append_csv_text_cell(out, requires_text(row));
    }
    for (const std::string& key : keys) {
      out += ',';
      const auto it = row.attributes.find(key);
      // A missing key leaves an empty cell, since its comma is already written.
      if (it == row.attributes.end()) continue;
      if (const double* x = std::get_if<double>(&it->second)) {
        // Numbers skip the formula guard, so a negative value such as -3 is written as -3, not
        // '-3.
        append_csv_cell(out, trim_float(*x));
      } else {
        append_csv_text_cell(out, std::get<std::string>(it->second));
      }
    }
    out += '\n';
  }
  return out;
}

std::string Bom::to_markdown() const {
  const std::vector<std::string> keys = attribute_keys();
  const bool requirements = has_requirements();
  const std::vector<std::string> head = header();
  // The extra first column numbers the rows from 1.
  std::string out = "| # | ";
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (i) out += " | ";
    // A key is author's text: a bar in it would split the header row.
    out += md_cell(head[i]);
  }
  // The separator row has one cell more than head, for the numbering column.
  out += " |\n|---|";
  for (std::size_t i = 0; i < head.size(); ++i) out += "---|";
  out += '\n';
  std::vector<std::string> cells;
  std::vector<char> numeric;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The same two buffers are refilled for each row.
    row_cells(rows[r], requirements, keys, cells, numeric);
    out += "| " + std::to_string(r + 1) + " | ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += " | ";
      out += md_cell(cells[i]);
    }
    out += " |\n";
  }
  std::string totals_line;
  // Totals follow key order, as in "cost = 40, mass = 12", and only keys with a numeric total
  // appear; with none, no totals line is written.
  for (const std::string& key : keys) {
    const auto t = total(key);
    if (!t) continue;
    if (!totals_line.empty()) totals_line += ", ";
    totals_line += key + " = " + trim_float(*t);
  }
  if (!totals_line.empty()) out += "\nTotals: " + totals_line + "\n";
  return out;
}

std::string Bom::to_json() const {
  json::Value doc = json::Value::object();
  json::Value list = json::Value::array();
  // Each row is key-sorted inside to_value, and targets are not written.
  for (const BomRow& r : rows) list.push_back(r.to_value());
  doc.set("rows", std::move(list));
  json::Value sums = json::Value::object();
  // totals comes from a std::map, so its keys arrive in ascending order.
  for (const auto& [key, value] : totals()) sums.set(key, value);
  doc.set("totals", std::move(sums));
  return json::to_pretty(doc);
}

// ---- controller words -------------------------------------------------------------

namespace {

// The full lower-case mapping as Python's str.lower gives it: each code
// point's simple mapping, and U+0130 (capital I with dot) as "i" and a
// combining dot. Only byte positions in the result matter.
std::string full_lower(std::string_view text) {
  // The locale is created once per process; if creation fails, non-ASCII code points pass through
  // unchanged and only A to Z are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  std::size_t i = 0;
  while (i < text.size()) {
    const long n = zorvane_base::utf8_sequence_at(text, i);
    // A negative length marks bytes that form no valid sequence; they are copied through
    // unchanged, -n bytes at a time.
    if (n < 0) {
      out.append(text.substr(i, static_cast<std::size_t>(-n)));
      i += static_cast<std::size_t>(-n);
      continue;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(text.data() + i);
    char32_t c = 0;
    // n is the sequence length, 1 to 4, and the payload bits of each byte are joined into one code
    // point.
    switch (n) {
      case 1: c = b[0]; break;
      case 2: c = (b[0] & 0x1Fu) << 6 | (b[1] & 0x3Fu); break;
      case 3: c = (b[0] & 0x0Fu) << 12 | (b[1] & 0x3Fu) << 6 | (b[2] & 0x3Fu); break;
      default: c = (b[0] & 0x07u) << 18 | (b[1] & 0x3Fu) << 12 | (b[2] & 0x3Fu) << 6 | (b[3] & 0x3Fu); break;
    }
    i += static_cast<std::size_t>(n);
    if (c == 0x130) {
      // This 2-byte code point becomes 3 bytes, so positions in the result can differ from those
      // in the input.
      out += "i\xCC\x87";
      continue;
    }
    char32_t l = c;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') l = c + 32;
    } else if (utf8 != nullptr) {
      l = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    }
    // The lowered code point is re-encoded as UTF-8 in 1 to 4 bytes, chosen by its range.
    if (l < 0x80) {
      out += static_cast<char>(l);
    } else if (l < 0x800) {
      out += static_cast<char>(0xC0 | (l >> 6));
      out += static_cast<char>(0x80 | (l & 0x3F));
    } else if (l < 0x10000) {
      out += static_cast<char>(0xE0 | (l >> 12));
      out += static_cast<char>(0x80 | ((l >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (l & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (l >> 18));
      out += static_cast<char>(0x80 | ((l >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((l >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (l & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::optional<std::size_t> controller_word_at(std::string_view text) {
  static constexpr std::string_view kWords[] = {"controller",       "control box",       "control cabinet",
                                                "control unit",     "\u5236\u5fa1\u7bb1", "\u5236\u5fa1\u88c5\u7f6e",
                                                "\u30b3\u30f3\u30c8\u30ed\u30fc\u30e9"};
  // Positions refer to lower, not to text.
  const std::string lower = full_lower(text);
  std::optional<std::size_t> best;
  for (const std::string_view word : kWords) {
    const std::size_t at = lower.find(word);
    // The smallest position wins, whichever word found it: "Main Controller" lowers to "main
    // controller" and gives 5.
    if (at != std::string::npos && (!best || at < *best)) best = at;
  }
  return best;
}

}  // namespace zorvane_scene::part
