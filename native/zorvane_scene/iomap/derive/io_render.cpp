#include "zorvane_scene/iomap/derive/io_render.hpp"

#include <algorithm>
#include <cstdio>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/iomap/io_words.hpp"

namespace zorvane_scene::iomap {

namespace {

using zorvane_base::cat;

constexpr std::array<std::string_view, kIoColumns> kColumns = {
    "name",   "aspect", "direction", "kind",  "source", "host",     "node",    "channel", "address", "tag",
    "field",  "contact", "invert",   "safety", "model", "location", "writers", "readers", "status",  "note"};

// The wiring of a point: its binding, node and channel, all found.
struct Wiring {
  const IoBinding* binding = nullptr;
  const IoNode* node = nullptr;
  const IoChannel* channel = nullptr;
};

Wiring wiring_of(const IoDerivation& d, const IoPoint& p) {
  if (p.status.kind != StatusKind::Bound || p.status.binding >= d.map.bindings.size()) return {};
  const IoBinding& b = d.map.bindings[p.status.binding];
  const IoNode* node = d.map.node(b.node);
  if (node == nullptr) return {};
  for (const IoChannel& c : node->channels)
    if (c.id == b.channel) return {&b, node, &c};
  return {};
}

std::string refs_text(const std::vector<StepRef>& refs) {
  std::string out;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += "; ";
    out += refs[i].display();
  }
  return out;
}

std::string json_refs(const std::vector<StepRef>& refs) {
  std::string out = "[";
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += ',';
    out += cat("{\"sequence\":", json_str(refs[i].sequence), ",\"index\":", static_cast<unsigned long long>(refs[i].index),
               ",\"name\":", json_str(refs[i].name), "}");
  }
  out += ']';
  return out;
}

std::string json_opt(const std::optional<std::string>& s) { return s ? json_str(*s) : std::string("null"); }

std::string summary_items(const std::map<std::string, std::size_t>& kinds) {
  std::string out;
  for (const auto& [kind, n] : kinds) {
    if (!out.empty()) out += ", ";
    out += cat(kind, " ", n);
  }
  return out;
}

}  // namespace

std::array<std::string, kIoColumns> io_row(const IoDerivation& d, const IoPoint& p) {
  std::array<std::string, kIoColumns> row;
  row[0] = p.name;
  if (p.aspect) row[1] = word(*p.aspect);
  row[2] = word(p.direction);
  row[3] = display_word(p.kind);
  row[4] = word(p.source);
  row[5] = p.host.value_or("");
  if (const Wiring w = wiring_of(d, p); w.binding != nullptr) {
    row[6] = w.node->name;
    row[7] = w.channel->id;
    row[8] = w.channel->address.value_or("");
    row[9] = w.binding->tag.value_or("");
    row[10] = w.binding->field.value_or("");
    if (w.binding->contact) row[11] = *w.binding->contact == Contact::No ? "NO" : "NC";
    if (w.binding->invert) row[12] = "yes";
    row[14] = w.node->model.value_or("");
    row[15] = w.node->place.value_or("");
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

IoSummary io_summary(const std::vector<IoPoint>& points) {
  IoSummary out;
  for (const IoPoint& p : points) {
    if (p.status.kind == StatusKind::Internal || p.status.kind == StatusKind::Cosmetic) continue;
    ++out[p.host.value_or("(unhosted)")][std::string(display_word(p.kind))];
  }
  return out;
}

void append_csv_cell(std::string& out, std::string_view text) {
  const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                                         text[0] == '\t' || text[0] == '\r');
  const auto special = [](char c) { return c == ',' || c == '"' || c == '\n' || c == '\r'; };
  if (std::none_of(text.begin(), text.end(), special)) {
    if (formula) out += '\'';
    out += text;
    return;
  }
  out += '"';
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

std::string json_str(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string md_cell(std::string_view text) {
  std::string out;
  append_md_cell(out, text);
  return out;
}

void append_md_cell(std::string& out, std::string_view text) {
  // Runs without a bar or a line break are copied whole.
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '|' && c != '\r' && c != '\n') continue;
    out.append(text.data() + start, i - start);
    if (c == '|') {
      out += "\\|";
    } else {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    }
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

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
  for (const auto& [host, kinds] : io_summary(d.points)) out += cat("# ", csv_cell(host), ": ", summary_items(kinds), "\n");
  return out;
}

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
      out += md_cell(row[i]);
    }
    out += " |\n";
  }
  const IoSummary summary = io_summary(d.points);
  if (!summary.empty()) {
    out += '\n';
    for (const auto& [host, kinds] : summary) out += cat("- `", host, "`: ", summary_items(kinds), "\n");
  }
  return out;
}

std::string render_json(const IoDerivation& d) {
  std::string out = "{\"sequences\":[";
  for (std::size_t i = 0; i < d.sequences.size(); ++i) {
    if (i > 0) out += ',';
    out += json_str(d.sequences[i]);
  }
  out += "],\"points\":[";
  for (std::size_t i = 0; i < d.points.size(); ++i) {
    const IoPoint& p = d.points[i];
    if (i > 0) out += ',';
    const Wiring w = wiring_of(d, p);
    const bool wired = w.binding != nullptr;
    out += cat("{\"name\":", json_str(p.name), ",\"aspect\":",
               p.aspect ? json_str(word(*p.aspect)) : std::string("null"), ",\"direction\":", json_str(word(p.direction)),
               ",\"kind\":", json_str(display_word(p.kind)), ",\"source\":", json_str(word(p.source)),
               ",\"host\":", json_opt(p.host), ",\"safety\":", p.safety ? "true" : "false",
               ",\"writers\":", json_refs(p.writers), ",\"readers\":", json_refs(p.readers),
               ",\"status\":", json_str(word(p.status.kind)),
               ",\"node\":", wired ? json_str(w.node->name) : std::string("null"),
               ",\"channel\":", wired ? json_str(w.channel->id) : std::string("null"),
               ",\"address\":", wired ? json_opt(w.channel->address) : std::string("null"),
               ",\"tag\":", wired ? json_opt(w.binding->tag) : std::string("null"),
               ",\"field\":", wired ? json_opt(w.binding->field) : std::string("null"), "}");
  }
  out += "],\"summary\":{";
  bool first_host = true;
  for (const auto& [host, kinds] : io_summary(d.points)) {
    if (!first_host) out += ',';
    first_host = false;
    out += json_str(host) + ":{";
    bool first_kind = true;
    for (const auto& [kind, n] : kinds) {
      if (!first_kind) out += ',';
      first_kind = false;
      out += cat(json_str(kind), ":", n);
    }
    out += '}';
  }
  out += "},\"findings\":[";
  for (std::size_t i = 0; i < d.findings.size(); ++i) {
    const IoFinding& f = d.findings[i];
    if (i > 0) out += ',';
    out += cat("{\"severity\":", json_str(word(f.severity)), ",\"code\":", json_str(word(f.code)),
               ",\"message\":", json_str(f.message), ",\"at\":", json_refs(f.at), "}");
  }
  out += "]}\n";
  return out;
}

}  // namespace zorvane_scene::iomap
