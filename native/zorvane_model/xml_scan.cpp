/*
 * A single forward pass over the text checks that it is well formed and records each start or
 * empty-element tag as an Element, keeping both the decoded attribute values and their raw byte
 * ranges. Scanner holds the text, a cursor m_i that every helper advances, and the output list.
 * scan_all drives read_name, skip_ws, skip_past, skip_doctype and decode, and stops at the first
 * fault, which fail turns into a message with line and column; run then wraps it as
 * mesh_path_error::Xml. Names are views into the input, so the text must outlive the returned
 * elements.
 */
#include "zorvane_model/xml_scan.hpp"

#include <optional>

#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_base/xml_reference.hpp"

namespace zorvane_model::xml_scan {

using zorvane_base::cat;
using zorvane_base::Result;
using zorvane_base::unexpected;

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Names are taken loosely: any run of bytes other than white space and these markup characters
// counts, so "1x" or "a:b:c" passes as a name.
bool is_name_char(char c) { return !is_ws(c) && c != '/' && c != '>' && c != '<' && c != '=' && c != '"' && c != '\'' && c != '&'; }

class Scanner {
 public:
  explicit Scanner(std::string_view t) : m_t(t) {}

  Result<std::vector<Element>, MeshPathError> run() {
    auto r = scan_all();
    if (!r) return unexpected(mesh_path_error::Xml{std::move(r.error())});
    return std::move(*r);
  }

 private:
  Result<std::vector<Element>, std::string> scan_all() {
    // A UTF-8 byte order mark is skipped, but every offset stays relative to the whole text, so
    // the ranges still index the caller's string.
    if (m_t.substr(0, 3) == "\xEF\xBB\xBF") m_i = 3;
    std::vector<std::string_view> open;
    bool root_seen = false;
    while (m_i < m_t.size()) {
      if (m_t[m_i] != '<') {
        const std::size_t start = m_i;
        while (m_i < m_t.size() && m_t[m_i] != '<') ++m_i;
        const std::string_view text = m_t.substr(start, m_i - start);
        // Before or after the root only white space may appear, e.g. "x<robot/>" fails at 1:1.
        if (open.empty()) {
          for (std::size_t k = 0; k < text.size(); ++k) {
            if (!is_ws(text[k])) return fail("text outside the root element", start + k);
          }
        } else {
          // Text inside an element is decoded only to validate its references; the decoded result
          // is discarded.
          std::string ignored;
          if (auto e = decode(text, start, ignored, false); !e) return unexpected(e.error());
        }
        continue;
      }
      const std::string_view rest = m_t.substr(m_i);
      // Processing instructions and comments are skipped wherever they occur, before, inside or
      // after the root.
      if (rest.starts_with("<?")) {
        if (auto e = skip_past("?>", "unterminated processing instruction"); !e) return unexpected(e.error());
      } else if (rest.starts_with("<!--")) {
        if (auto e = skip_past("-->", "unterminated comment"); !e) return unexpected(e.error());
      } else if (rest.starts_with("<![CDATA[")) {
        if (open.empty()) return fail("character data outside the root element", m_i);
        if (auto e = skip_past("]]>", "unterminated CDATA section"); !e) return unexpected(e.error());
      } else if (rest.starts_with("<!")) {
        // A declaration such as DOCTYPE is accepted only before the root element.
        if (!open.empty() || root_seen) return fail("unexpected declaration", m_i);
        if (auto e = skip_doctype(); !e) return unexpected(e.error());
      } else if (rest.starts_with("</")) {
        const std::size_t at = m_i;
        m_i += 2;
        const std::string_view name = read_name();
        skip_ws();
        if (m_i >= m_t.size() || m_t[m_i] != '>') return fail("malformed closing tag", at);
        ++m_i;
        // Closing tags are matched against the innermost open name as written, prefix included, so
        // "<x:a>" must close with "</x:a>".
        if (open.empty() || open.back() != name) {
          return fail(open.empty() ? cat("unexpected closing tag `</", name, ">`")
                                   : cat("closing tag `</", name, ">` does not match `<", open.back(), ">`"),
                      at);
        }
        open.pop_back();
      } else {
        // A self-closing root leaves open empty, so any later start tag lands here.
        if (open.empty() && root_seen) return fail("a second root element", m_i);
        const std::size_t at = m_i;
        ++m_i;
        const std::string_view name = read_name();
        if (name.empty()) return fail("malformed element", at);
        Element el;
        // The local name is what follows the last colon, e.g. "xacro:include" gives "include";
        // open keeps the full name for matching.
        const std::size_t colon = name.rfind(':');
        el.local_name = colon == std::string_view::npos ? name : name.substr(colon + 1);
        bool self_closing = false;
        while (true) {
          // before tells whether white space separated this attribute from the previous token; "<a
          // x='1'y='2'>" fails at y.
          const std::size_t before = m_i;
          skip_ws();
          if (m_i >= m_t.size()) return fail("unexpected end of document", m_i);
          if (m_t[m_i] == '>') {
            ++m_i;
            break;
          }
          if (m_t.substr(m_i).starts_with("/>")) {
            m_i += 2;
            self_closing = true;
            break;
          }
          if (m_i == before) return fail("expected white space before an attribute", m_i);
          Attribute a;
          const std::size_t name_at = m_i;
          a.name = read_name();
          if (a.name.empty()) return fail("malformed attribute", name_at);
          skip_ws();
          if (m_i >= m_t.size() || m_t[m_i] != '=') return fail(cat("attribute `", a.name, "` has no value"), name_at);
          ++m_i;
          skip_ws();
          if (m_i >= m_t.size() || (m_t[m_i] != '"' && m_t[m_i] != '\'')) {
            return fail(cat("attribute `", a.name, "` value is not quoted"), m_i);
          }
          // Either quote kind may delimit the value, and the other kind may then appear inside it.
          const char quote = m_t[m_i++];
          a.begin = m_i;
          while (m_i < m_t.size() && m_t[m_i] != quote) {
            if (m_t[m_i] == '<') return fail("`<` inside an attribute value", m_i);
            ++m_i;
          }
          if (m_i >= m_t.size()) return fail("unterminated attribute value", a.begin);
          // end is the offset of the closing quote, so [begin, end) is the raw value; the cursor
          // then moves past the quote.
          a.end = m_i++;
          if (auto e = decode(m_t.substr(a.begin, a.end - a.begin), a.begin, a.value, true); !e) {
            return unexpected(e.error());
          }
          el.attributes.push_back(std::move(a));
        }
        root_seen = true;
        // Self-closing elements are never pushed, so they need no closing tag.
        if (!self_closing) open.push_back(name);
        m_out.push_back(std::move(el));
      }
    }
    // A fault at the end of input is reported at the position just past the last byte.
    if (!open.empty()) return fail(cat("element `<", open.back(), ">` is not closed"), m_t.size());
    // This message carries no position; the URDF reader reports the same text.
    if (!root_seen) return unexpected(std::string("XML documents must contain a root element"));
    return std::move(m_out);
  }

  void skip_ws() {
    while (m_i < m_t.size() && is_ws(m_t[m_i])) ++m_i;
  }

  // The returned unexpected converts into any Result whose error is a string, so callers return it
  // directly.
  zorvane_base::unexpected<std::string> fail(std::string what, std::size_t at) const {
    return zorvane_base::unexpected(cat(what, " at ", line_column(m_t, at)));
  }

  // May return an empty view; each caller decides whether that is a fault.
  std::string_view read_name() {
    const std::size_t start = m_i;
    while (m_i < m_t.size() && is_name_char(m_t[m_i])) ++m_i;
    return m_t.substr(start, m_i - start);
  }

  // On success the cursor lands just after the terminator; when it is missing, the error points at
  // the opening of the construct.
  Result<void, std::string> skip_past(std::string_view terminator, std::string_view what) {
    const std::size_t end = m_t.find(terminator, m_i);
    if (end == std::string_view::npos) return fail(std::string(what), m_i);
    m_i = end + terminator.size();
    return {};
  }

  // <!DOCTYPE ...> with an optional internal subset in brackets and quoted
  // literals that may hold '>' or ']'.
  Result<void, std::string> skip_doctype() {
    // The helper gives the offset just past the whole declaration, or npos when it never ends.
    const std::size_t end = zorvane_base::xml_declaration_end(m_t, m_i);
    if (end == std::string_view::npos) return fail("unterminated declaration", m_i);
    m_i = end;
    return {};
  }

  // Decodes references; in attribute values each literal tab, newline or
  // carriage return (a CR LF pair counting once) becomes a space, as XML's
  // attribute-value normalisation asks.
  Result<void, std::string> decode(std::string_view raw, std::size_t offset, std::string& out, bool attribute) const {
    out.clear();
    out.reserve(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k) {
      const char c = raw[k];
      if (c == '&') {
        // A reference runs from '&' to the next ';'; the name in between goes to xml_reference,
        // and its value is appended UTF-8 encoded.
        const std::size_t semi = raw.find(';', k);
        if (semi == std::string_view::npos) return fail("unterminated reference", offset + k);
        auto meant = zorvane_base::xml_reference(raw.substr(k + 1, semi - k - 1));
        if (!meant) return fail(std::move(meant.error()), offset + k);
        zorvane_base::append_utf8(out, *meant);
        // Setting k to the semicolon lets the loop's increment step past it.
        k = semi;
      } else if (attribute && (c == '\t' || c == '\n' || c == '\r')) {
        // A CR LF pair yields one space, e.g. "a\r\nb" becomes "a b".
        if (c == '\r' && k + 1 < raw.size() && raw[k + 1] == '\n') ++k;
        out.push_back(' ');
      } else {
        out.push_back(c);
      }
    }
    return {};
  }

  // The scanned text is viewed, not owned; m_i is the shared cursor and m_out collects elements in
  // document order.
  std::string_view m_t;
  std::size_t m_i = 0;
  std::vector<Element> m_out;
};

}  // namespace

// Each call uses a fresh Scanner, so no state carries over between documents.
Result<std::vector<Element>, MeshPathError> scan(std::string_view text) { return Scanner(text).run(); }

std::string line_column(std::string_view text, std::size_t offset) {
  const auto at = zorvane_base::line_column_at(text, offset);
  return cat(at.line, ":", at.column);
}

// Both quote kinds are escaped, so the result fits inside either quoting; e.g. a&"b becomes
// a&amp;&quot;b.
std::string escape_attribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace zorvane_model::xml_scan
