/*
 * Checks the references in XML text that a parser has already accepted. first_bad_reference walks
 * the raw text once, passing over comments, CDATA sections, processing instructions and
 * declarations; xml_declaration_end measures the declarations. Each run of character data and each
 * quoted attribute value goes to bad_in with its document offset. bad_in splits the run at '&' and
 * ';' and has xml_reference decode each name. The first refusal comes back with the offset of its
 * '&'.
 */
#include "zorvane_base/xml_reference.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "zorvane_base/text.hpp"

namespace zorvane_base {

namespace {

// The fault of the first bad reference in one attribute value or run of
// character data, `run` starting at byte `offset` of the document.
std::optional<XmlReferenceFault> bad_in(std::string_view run, std::size_t offset) {
  // The search resumes past the ';' that closed the previous reference, so "&amp;&lt;" checks both
  // in turn and no ';' closes two references.
  for (std::size_t k = run.find('&'); k != std::string_view::npos; k = run.find('&', k + 1)) {
    const std::size_t semi = run.find(';', k);
    // An '&' with no later ';' in the same run is refused, even when earlier references in the run
    // were fine.
    if (semi == std::string_view::npos) return XmlReferenceFault{"unterminated reference", offset + k};
    if (auto c = xml_reference(run.substr(k + 1, semi - k - 1)); !c)
      return XmlReferenceFault{std::move(c.error()), offset + k};
    k = semi;
  }
  return std::nullopt;
}

std::size_t past(std::string_view xml, std::size_t from, std::string_view end) {
  const std::size_t at = xml.find(end, from);
  // An unclosed construct swallows the rest of the text, which ends the scan.
  return at == std::string_view::npos ? xml.size() : at + end.size();
}

}  // namespace

std::size_t xml_declaration_end(std::string_view xml, std::size_t at) {
  int depth = 0;
  char quote = 0;
  // Starts just past the "<!". depth counts '[' minus ']' outside quotes, so a '>' inside an
  // internal subset does not end a DOCTYPE.
  for (std::size_t i = at + 2; i < xml.size(); ++i) {
    const char c = xml[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

Result<char32_t, std::string> xml_reference(std::string_view ref) {
  if (ref == "amp") return U'&';
  if (ref == "lt") return U'<';
  if (ref == "gt") return U'>';
  if (ref == "quot") return U'"';
  if (ref == "apos") return U'\'';
  if (!ref.starts_with('#')) return unexpected(cat("unknown entity reference `&", ref, ";`"));
  // Only a lower-case 'x' selects hex; "#X41" leaves "X41" as decimal digits, which from_chars
  // rejects.
  const bool hex = ref.size() > 1 && ref[1] == 'x';
  const std::string_view digits = ref.substr(hex ? 2 : 1);
  std::uint32_t cp = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
  // from_chars must consume every digit, so "#65a" and "#x" are refused while "#65" gives 'A'.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return unexpected(cat("invalid character reference `&", ref, ";`"));
  return static_cast<char32_t>(cp);
}

std::optional<XmlReferenceFault> first_bad_reference(std::string_view xml) {
  std::size_t i = 0;
  while (i < xml.size()) {
    if (xml[i] != '<') {
      // find gives npos when no '<' follows, and min turns that into the end of the text.
      const std::size_t end = std::min(xml.find('<', i), xml.size());
      if (auto bad = bad_in(xml.substr(i, end - i), i)) return bad;
      i = end;
      continue;
    }
    const std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      i = past(xml, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = past(xml, i + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      i = past(xml, i + 2, "?>");
    } else if (rest.starts_with("<!")) {
      // An unclosed declaration gives npos, which min turns into the end of the text and so ends
      // the scan.
      i = std::min(xml_declaration_end(xml, i), xml.size());
    } else {
      // A tag: its attribute values are the only text in it.
      for (++i; i < xml.size() && xml[i] != '>'; ++i) {
        const char quote = xml[i];
        // Outside quotes, nothing in a tag is checked. A quote opens a value that runs to the next
        // occurrence of the same quote character.
        if (quote != '"' && quote != '\'') continue;
        const std::size_t close = std::min(xml.find(quote, i + 1), xml.size());
        if (auto bad = bad_in(xml.substr(i + 1, close - i - 1), i + 1)) return bad;
        i = close;
      }
      // Steps past the '>' so that the next round starts on the text after the tag.
      if (i < xml.size()) ++i;
    }
  }
  return std::nullopt;
}

}  // namespace zorvane_base
