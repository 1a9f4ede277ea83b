/*
 * Renders an IO derivation as CSV, Markdown or JSON text. `io_row` flattens one point and its
 * wiring into the columns named by `kColumns`. The CSV and Markdown renderers write one row per
 * point in the derivation's order, then a per-host count of point kinds from `io_summary`. The
 * JSON renderer writes the point and wiring fields directly, alongside the sequences, the same
 * summary and the findings. The CSV and JSON escaping helpers are also exposed for other callers.
 */
#include "zorvane_scene/iomap/derive/io_render.hpp"

#include <algorithm>
#include <cstdio>

#include "zorvane_base/markdown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"

namespace zorvane_scene::iomap {

namespace {

using zorvane_base::cat;

// `row[i]` is printed under `kColumns[i]`, so this order must match the indexes `io_row` fills.
constexpr std::array<std::string_view, kIoColumns> kColumns = {
    "name",   "aspect", "direction", "kind",  "source", "host",     "node",    "channel", "address", "tag",
    "field",  "contact", "invert",   "safety", "model", "location", "writers", "readers", "status",  "note"};

// For example, two refs give "main/run; main/stop". An empty list gives an empty cell.
std::string refs_text(const std::vector<StepRef>& refs) {
  std::string out;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += "; ";
    out += refs[i].display();
  }
  return out;
}

// Each ref becomes an object with sequence, numeric index and name, unlike the text form, which
// drops the index.
void append_json_refs(std::string& out, const std::vector<StepRef>& refs) {
  out += '[';
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"sequence\":";
    append_json_str(out, refs[i].sequence);
    out += ",\"index\":";
    zorvane_base::detail::cat_one(out, static_cast<unsigned long long>(refs[i].index));
    out += ",\"name\":";
    append_json_str(out, refs[i].name);
    out += '}';
  }
  out += ']';
}

// An absent value is written as JSON null rather than an empty string.
void append_json_opt(std::string& out, const std::optional<std::string>& s) {
  if (s)
    append_json_str(out, *s);
  else
    out += "null";
}

// The text with each line break (LF, CR or CRLF) as one space.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A CR directly before an LF is dropped, so "a\r\nb" becomes "a b" with one space rather than
    // two.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += c == '\n' || c == '\r' ? ' ' : c;
  }
  return out;
}

// Kinds appear in the map's key order, as in "DI 3, DO 2". An empty map gives an empty text.
std::string summary_items(const std::map<std::string, std::size_t>& kinds) {
  std::string out;
  for (const auto& [kind, n] : kinds) {
    if (!out.empty()) out += ", ";
    out += cat(kind, " ", n);
  }
  return out;
}

}  // namespace

// Columns 6–12, 14, 15 and 19 are filled only when the point resolves to a binding; name,
// direction, kind, source, host, safety, the refs and the status are filled for every point.
std::array<std::string, kIoColumns> io_row(const IoDerivation& d, const IoPoint& p) {
  std::array<std::string, kIoColumns> row;
  row[0] = p.name;
  if (p.aspect) row[1] = word(*p.aspect);
  row[2] = word(p.direction);
  row[3] = display_word(p.kind);
  row[4] = word(p.source);
  row[5] = p.host.value_or("");
  if (const BoundChannel w = bound_channel(d, p); w.binding != nullptr) {
    row[6] = w.node->name;
    row[7] = w.channel->id;
    row[8] = w.channel->address.value_or("");
    row[9] = w.binding->tag.value_or("");
    row[10] = w.binding->field.value_or("");
    // An absent contact leaves the cell empty; a present one is "NO" for Contact::No and "NC"
    // otherwise.
    if (w.binding->contact) row[11] = *w.binding->contact == Contact::No ? "NO" : "NC";
    if (w.binding->invert) row[12] = "yes";
    row[14] = w.node->model.value_or("");
    row[15] = w.node->place.value_or("");
    // A written note takes precedence over the "auto" marker.
    if (w.binding->note)
      row[19] = *w.binding->note;
    else if (w.binding->auto_)
      row[19] = "auto";
  }
  if (p.safety) row[13] = "yes";
  row[16] = refs_text(p.writers);
  row[17] = refs_text(p.readers);
  row[18] = word(p.status.kind);
  return row;
}

// Counts are keyed by host, then by the kind's display word. Points with no host are counted
// together under "(unhosted)".
IoSummary io_summary(const std::vector<IoPoint>& points) {
  IoSummary out;
  for (const IoPoint& p : points) {
    // Internal and cosmetic points are left out of the counts.
    if (p.status.kind == StatusKind::Internal || p.status.kind == StatusKind::Cosmetic) continue;
    ++out[p.host.value_or("(unhosted)")][std::string(display_word(p.kind))];
  }
  return out;
}

void append_csv_cell(std::string& out, std::string_view text) {
  // A leading = + - @, tab or CR gets an apostrophe before it, so a spreadsheet reads, for
  // example, "-5" as the text "'-5" rather than as a value.
  const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                                         text[0] == '\t' || text[0] == '\r');
  const auto special = [](char c) { return c == ',' || c == '"' || c == '\n' || c == '\r'; };
  if (std::none_of(text.begin(), text.end(), special)) {
    if (formula) out += '\'';
    out += text;
    return;
  }
  // A comma, quote or line break forces quoting, with each quote doubled: a"b becomes "a""b".
  out += '"';
  // The apostrophe goes inside the quotes, so it stays part of the cell's text.
  if (formula) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_cell(std::string_view text) {
  std::string out;
  append_csv_cell(out, text);
  return out;
}

// Escapes quote, backslash and bytes below 0x20. Bytes from 0x80 up are copied unchanged, so UTF-8
// passes through as is.
void append_json_str(std::string& out, std::string_view text) {
  out += '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    // A run that needs no escape is copied whole.
    const char* run = p;
    while (p != end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out += '"';
}

std::string json_str(std::string_view text) {
  std::string out;
  append_json_str(out, text);
  return out;
}

// A header line, one record per point, then summary lines such as "# PLC1: DI 3, DO 2". The host
// is quoted as a CSV cell after the leading "# ".
std::string render_csv(const IoDerivation& d) {
  std::string out;
  for (std::size_t i = 0; i < kIoColumns; ++i) {
    if (i > 0) out += ',';
    out += kColumns[i];
  }
  out += '\n';
  for (const IoPoint& p : d.points) {
    const auto row = io_row(d, p);
    for (std::size_t i = 0; i < kIoColumns; ++i) {
      if (i > 0) out += ',';
      out += csv_cell(row[i]);
    }
    out += '\n';
  }
  // A summary line is one line whatever the host's name holds: a line break
  // in it would start a record of its own.
  for (const auto& [host, kinds] : io_summary(d.points))
    out += cat("# ", csv_cell(one_line(host)), ": ", summary_items(kinds), "\n");
  return out;
}

// The separator row has one "---|" per column. The summary list, and the blank line before it,
// appear only when some point is counted.
std::string render_markdown(const IoDerivation& d) {
  std::string out = "| ";
  for (std::size_t i = 0; i < kIoColumns; ++i) {
    if (i > 0) out += " | ";
    out += kColumns[i];
  }
  out += " |\n|";
  for (std::size_t i = 0; i < kIoColumns; ++i) out += "---|";
  out += '\n';
  for (const IoPoint& p : d.points) {
    const auto row = io_row(d, p);
    out += "| ";
    for (std::size_t i = 0; i < kIoColumns; ++i) {
      if (i > 0) out += " | ";
      zorvane_base::append_md_text(out, row[i]);
    }
    out += " |\n";
  }
  const IoSummary summary = io_summary(d.points);
  if (!summary.empty()) {
    out += '\n';
    for (const auto& [host, kinds] : summary)
      out += cat("- ", zorvane_base::md_code(host, zorvane_base::MdSpan::Inline), ": ", summary_items(kinds), "\n");
  }
  return out;
}

// One object with the keys sequences, points, summary and findings, in that order, followed by a
// newline.
std::string render_json(const IoDerivation& d) {
  std::string out = "{\"sequences\":[";
  for (std::size_t i = 0; i < d.sequences.size(); ++i) {
    if (i > 0) out += ',';
    out += json_str(d.sequences[i]);
  }
  out += "],\"points\":[";
  // Every point's fields appended in place: one text grows, no piece is
  // built on its own first.
  const auto key = [&](std::string_view k) { out += k; };
  const auto str = [&](std::string_view v) { append_json_str(out, v); };
  for (std::size_t i = 0; i < d.points.size(); ++i) {
    const IoPoint& p = d.points[i];
    if (i > 0) out += ',';
    const BoundChannel w = bound_channel(d, p);
    // `wired` decides whether node, channel, address, tag and field carry values or null. Contact,
    // invert, model, location and note are not written in this form.
    const bool wired = w.binding != nullptr;
    key("{\"name\":");
    str(p.name);
    key(",\"aspect\":");
    if (p.aspect)
      str(word(*p.aspect));
    else
      out += "null";
    key(",\"direction\":");
    str(word(p.direction));
    key(",\"kind\":");
    str(display_word(p.kind));
    key(",\"source\":");
    str(word(p.source));
    key(",\"host\":");
    append_json_opt(out, p.host);
    key(",\"safety\":");
    out += p.safety ? "true" : "false";
    key(",\"writers\":");
    append_json_refs(out, p.writers);
    key(",\"readers\":");
    append_json_refs(out, p.readers);
    key(",\"status\":");
    str(word(p.status.kind));
    // A field of the point's wiring: null while it is unwired.
    const auto wired_field = [&](std::string_view k, const auto& write) {
      key(k);
      if (wired)
        write();
      else
        out += "null";
    };
    wired_field(",\"node\":", [&] { str(w.node->name); });
    wired_field(",\"channel\":", [&] { str(w.channel->id); });
    wired_field(",\"address\":", [&] { append_json_opt(out, w.channel->address); });
    wired_field(",\"tag\":", [&] { append_json_opt(out, w.binding->tag); });
    wired_field(",\"field\":", [&] { append_json_opt(out, w.binding->field); });
    out += '}';
  }
  out += "],\"summary\":{";
  bool first_host = true;
  for (const auto& [host, kinds] : io_summary(d.points)) {
    if (!first_host) out += ',';
    first_host = false;
    // Each host becomes an object key whose value maps kind words to counts as JSON numbers.
    out += json_str(host) + ":{";
    bool first_kind = true;
    for (const auto& [kind, n] : kinds) {
      if (!first_kind) out += ',';
      first_kind = false;
      out += cat(json_str(kind), ":", n);
    }
    out += '}';
  }
  // Findings are written in the derivation's emission order, each with its refs in the same form
  // as the points' writers and readers.
  out += "},\"findings\":[";
  for (std::size_t i = 0; i < d.findings.size(); ++i) {
    const IoFinding& f = d.findings[i];
    if (i > 0) out += ',';
    out += "{\"severity\":";
    append_json_str(out, word(f.severity));
    out += ",\"code\":";
    append_json_str(out, word(f.code));
    out += ",\"message\":";
    append_json_str(out, f.message);
    out += ",\"at\":";
    append_json_refs(out, f.at);
    out += '}';
  }
  out += "]}\n";
  return out;
}

}  // namespace zorvane_scene::iomap
