/*
 * Parses USDA text into a Layer by recursive descent. A Lexer turns the text into tokens on demand
 * and tracks line and column. The Parser holds one token of lookahead and walks the layer
 * metadata, then prims, their properties, variant sets and nested metadata. It creates a spec in
 * m_layer for each path as soon as the path is known and fills in its fields. Errors found while
 * lexing or parsing are thrown as Fail and turned into a UsdaSyntax by read_usda, so no partly
 * built layer is returned. A Depth guard on each nested construct bounds recursion at
 * kMaxUsdaDepth.
 */
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

#include "zorvane_usd/layer/usda.hpp"

namespace zorvane_usd {
namespace usda_reader_file {

// End is returned when the input is used up, and again on every later call.
enum class Tok : std::uint8_t { End, Word, Number, String, Asset, Path, Punct };

// line and column give the position of the token's first character, with columns counting UTF-8
// code points, so error messages point at where the token starts.
struct Token {
  Tok type = Tok::End;
  std::string text;  // words, numbers, decoded strings, asset and path bodies, punctuation
  std::uint64_t line = 1, column = 1;
};

// Wrapper that lets syntax errors unwind out of any depth of parsing to read_usda, which catches
// only this type.
struct Fail {
  UsdaSyntax error;
};

// m_i is the byte offset of the next unread character, and m_line/m_col follow it through advance.
// The lexer only views the text, so the string passed in must outlive it.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : m_s(s) {}

  // Throws instead of returning, so a caller's path ends here; it is const so the Parser's const
  // helpers can reach it.
  [[noreturn]] void fail(std::uint64_t line, std::uint64_t col, std::string what) const {
    throw Fail{{line, col, std::move(what)}};
  }

  // Dispatches on the first character after blanks and comments: a quote starts a string, '@' an
  // asset path, '<' a path, a digit or a sign/dot a number, a letter or high byte a word, and a
  // listed punctuation character a Punct token. Anything else fails at the token's position.
  Token next() {
    skip_space();
    Token t;
    t.line = m_line;
    t.column = m_col;
    if (m_i >= m_s.size()) return t;
    char c = m_s[m_i];
    if (c == '"' || c == '\'') {
      t.type = Tok::String;
      t.text = string_body();
      return t;
    }
    if (c == '@') {
      t.type = Tok::Asset;
      // Triple-@ asset paths may span lines; advance keeps the line count right for any newlines
      // inside.
      if (m_s.substr(m_i, 3) == "@@@") {
        advance(3);
        std::size_t end = m_s.find("@@@", m_i);
        if (end == std::string_view::npos) fail(t.line, t.column, "unterminated asset path");
        // "@@@" inside is written "\@@@"; the closing one is the first unescaped.
        t.text = std::string(m_s.substr(m_i, end - m_i));
        advance(end - m_i + 3);
      } else {
        advance(1);
        // Searching for '@' and newline together makes a missing closing '@' fail on this line
        // instead of swallowing text up to some later '@'.
        std::size_t end = m_s.find_first_of("@\n", m_i);
        if (end == std::string_view::npos || m_s[end] != '@') fail(t.line, t.column, "unterminated asset path");
        t.text = std::string(m_s.substr(m_i, end - m_i));
        advance(end - m_i + 1);
      }
      return t;
    }
    if (c == '<') {
      t.type = Tok::Path;
      // A path ends at '>' on the same line, and the token text is the part between the brackets:
      // "</World/Cube>" gives "/World/Cube".
      std::size_t end = m_s.find_first_of(">\n", m_i + 1);
      if (end == std::string_view::npos || m_s[end] != '>') fail(t.line, t.column, "unterminated path");
      t.text = std::string(m_s.substr(m_i + 1, end - m_i - 1));
      advance(end - m_i + 1);
      return t;
    }
    // Word characters include ':' and '.', so namespaced and suffixed names such as "primvars:st"
    // or "points.timeSamples" lex as one word. Bytes of 0x80 or more also count, so UTF-8 names
    // pass through whole.
    auto ident_char = [](char ch) {
      unsigned char u = static_cast<unsigned char>(ch);
      return std::isalnum(u) || ch == '_' || ch == ':' || ch == '.' || u >= 0x80;
    };
    // A sign or dot is considered as a number start only when another character follows; the digit
    // test below still decides, so "-a" falls through and fails as an unexpected character.
    if (std::isdigit(static_cast<unsigned char>(c)) || ((c == '-' || c == '+' || c == '.') && m_i + 1 < m_s.size())) {
      std::size_t j = m_i;
      if (c == '-' || c == '+') ++j;
      // Signed infinities and NaNs such as "-inf" are taken here as numbers. An unsigned "inf" or
      // "nan" lexes as a word, which component() turns back into a number.
      if (m_s.substr(j, 3) == "inf" || m_s.substr(j, 3) == "nan") {
        t.type = Tok::Number;
        t.text = std::string(m_s.substr(m_i, j + 3 - m_i));
        advance(j + 3 - m_i);
        return t;
      }
      // Greedy scan of digits, dots and exponents, so "1.5e-3" is taken whole, including the sign
      // right after the 'e'. The text is not checked here, so a run such as "1..2" becomes one
      // token that integer() or real_of() later refuses.
      if (j < m_s.size() && (std::isdigit(static_cast<unsigned char>(m_s[j])) || m_s[j] == '.')) {
        std::size_t k = j;
        while (k < m_s.size()) {
          char d = m_s[k];
          if (std::isdigit(static_cast<unsigned char>(d)) || d == '.') {
            ++k;
          } else if ((d == 'e' || d == 'E') && k + 1 < m_s.size()) {
            ++k;
            if (m_s[k] == '-' || m_s[k] == '+') ++k;
          } else {
            break;
          }
        }
        t.type = Tok::Number;
        t.text = std::string(m_s.substr(m_i, k - m_i));
        advance(k - m_i);
        return t;
      }
    }
    // Words may not start with ':' or '.'; a ':' falls through to the punctuation case.
    if (ident_char(c) && c != ':' && c != '.') {
      std::size_t k = m_i;
      while (k < m_s.size() && ident_char(m_s[k])) ++k;
      t.type = Tok::Word;
      t.text = std::string(m_s.substr(m_i, k - m_i));
      advance(k - m_i);
      return t;
    }
    if (std::strchr("()[]{}=,;:&", c) != nullptr) {
      t.type = Tok::Punct;
      t.text = std::string(1, c);
      advance(1);
      return t;
    }
    fail(t.line, t.column, std::string("unexpected character '") + c + "'");
  }

  std::uint64_t line() const { return m_line; }

 private:
  // Moves up to n bytes forward, never past the end. A newline resets the column to 1, and only
  // bytes that are not UTF-8 continuation bytes (10xxxxxx) move the column, so "é" counts as one
  // column.
  void advance(std::size_t n) {
    for (std::size_t k = 0; k < n && m_i < m_s.size(); ++k, ++m_i) {
      if (m_s[m_i] == '\n') {
        ++m_line;
        m_col = 1;
      } else if ((static_cast<unsigned char>(m_s[m_i]) & 0xc0) != 0x80) {
        ++m_col;
      }
    }
  }

  void skip_space() {
    while (m_i < m_s.size()) {
      char c = m_s[m_i];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        advance(1);
      } else if (c == '#' || (c == '/' && m_i + 1 < m_s.size() && m_s[m_i + 1] == '/')) {
        std::size_t end = m_s.find('\n', m_i);
        advance((end == std::string_view::npos ? m_s.size() : end) - m_i);
      } else if (c == '/' && m_i + 1 < m_s.size() && m_s[m_i + 1] == '*') {
        std::size_t end = m_s.find("*/", m_i + 2);
        if (end == std::string_view::npos) fail(m_line, m_col, "unterminated comment");
        advance(end + 2 - m_i);
      } else {
        break;
      }
    }
  }

  // Reads a string starting at m_i and returns it with escapes decoded. The quote may be ' or ";
  // three of them open a string that may span lines and ends only at three of the same quote.
  // Every error is reported at the opening quote.
  std::string string_body() {
    std::uint64_t line = m_line, col = m_col;
    char q = m_s[m_i];
    bool triple = m_s.substr(m_i, 3) == std::string(3, q);
    advance(triple ? 3 : 1);
    std::string out;
    while (true) {
      if (m_i >= m_s.size()) fail(line, col, "unterminated string");
      char c = m_s[m_i];
      // Inside a triple-quoted string a single quote character is plain text; only the full triple
      // closes it.
      if (triple ? m_s.substr(m_i, 3) == std::string(3, q) : c == q) {
        advance(triple ? 3 : 1);
        return out;
      }
      // An unescaped newline inside a single-quoted string is an error; a backslash before a
      // newline keeps the newline through the default case below.
      if (c == '\n' && !triple) fail(line, col, "unterminated string");
      if (c != '\\') {
        out += c;
        advance(1);
        continue;
      }
      if (m_i + 1 >= m_s.size()) fail(line, col, "unterminated string");
      char e = m_s[m_i + 1];
      advance(2);
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '0': fail(line, col, "a string holds a NUL byte"); break;
        case 'x': {
          int v = 0, n = 0;
          while (n < 2 && m_i < m_s.size() && std::isxdigit(static_cast<unsigned char>(m_s[m_i]))) {
            char h = m_s[m_i];
            // h | 0x20 lower-cases A-F, so "\x4A" and "\x4a" both give 74. At most two digits are
            // read, so "\x414" gives 'A' followed by a literal '4'.
            v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
            ++n;
            advance(1);
          }
          // Texts become NUL-separated crate tokens: a NUL would shift
          // every token after it (usd-core cuts the text there).
          if (v == 0) fail(line, col, "a string holds a NUL byte");
          out += static_cast<char>(v);
          break;
        }
        default: out += e; break;
      }
    }
  }

  std::string_view m_s;
  std::size_t m_i = 0;
  // 1-based position of m_i, kept up to date only by advance.
  std::uint64_t m_line = 1, m_col = 1;
};

// The kind of each metadata field the reader knows; anything else takes
// the kind its literal suggests.
struct MetaKind {
  // key is the word as written in the text and field the name the value is stored under; they
  // differ for "doc" (documentation), "inherits" (inheritPaths) and "variants" (variantSelection).
  std::string_view key;
  std::string_view field;
  // The kind the value is parsed as; the list-op kinds are also the only ones that take the
  // delete/add/prepend/append/reorder verbs.
  Kind kind;
};
constexpr MetaKind kMeta[] = {
    {"doc", "documentation", Kind::String},   {"comment", "comment", Kind::String},
    {"active", "active", Kind::Bool},         {"hidden", "hidden", Kind::Bool},
    {"instanceable", "instanceable", Kind::Bool}, {"kind", "kind", Kind::Token},
    {"customData", "customData", Kind::Dictionary}, {"assetInfo", "assetInfo", Kind::Dictionary},
    {"customLayerData", "customLayerData", Kind::Dictionary}, {"clips", "clips", Kind::Dictionary},
    {"expressionVariables", "expressionVariables", Kind::Dictionary},
    {"sdrMetadata", "sdrMetadata", Kind::Dictionary}, {"prefixSubstitutions", "prefixSubstitutions", Kind::Dictionary},
    {"suffixSubstitutions", "suffixSubstitutions", Kind::Dictionary},
    {"apiSchemas", "apiSchemas", Kind::TokenListOp}, {"inherits", "inheritPaths", Kind::PathListOp},
    {"specializes", "specializes", Kind::PathListOp}, {"references", "references", Kind::ReferenceListOp},
    {"payload", "payload", Kind::PayloadListOp},  {"variantSets", "variantSetNames", Kind::StringListOp},
    {"clipSets", "clipSets", Kind::StringListOp}, {"variants", "variantSelection", Kind::VariantSelectionMap},
    {"defaultPrim", "defaultPrim", Kind::Token},  {"upAxis", "upAxis", Kind::Token},
    {"startTimeCode", "startTimeCode", Kind::Double}, {"endTimeCode", "endTimeCode", Kind::Double},
    {"timeCodesPerSecond", "timeCodesPerSecond", Kind::Double}, {"framesPerSecond", "framesPerSecond", Kind::Double},
    {"metersPerUnit", "metersPerUnit", Kind::Double}, {"kilogramsPerUnit", "kilogramsPerUnit", Kind::Double},
    {"startFrame", "startFrame", Kind::Double},   {"endFrame", "endFrame", Kind::Double},
    {"owner", "owner", Kind::String},             {"sessionOwner", "sessionOwner", Kind::String},
    {"hasOwnedSubLayers", "hasOwnedSubLayers", Kind::Bool},
    {"colorConfiguration", "colorConfiguration", Kind::AssetPath},
    {"colorManagementSystem", "colorManagementSystem", Kind::Token},
    {"colorSpace", "colorSpace", Kind::Token},    {"displayName", "displayName", Kind::String},
    {"displayGroup", "displayGroup", Kind::String}, {"interpolation", "interpolation", Kind::Token},
    {"elementSize", "elementSize", Kind::Int},    {"allowedTokens", "allowedTokens", Kind::TokenVector},
    {"permission", "permission", Kind::Permission}, {"symmetryFunction", "symmetryFunction", Kind::Token},
    {"relocates", "relocates", Kind::Relocates},  {"renderSettingsPrimPath", "renderSettingsPrimPath", Kind::String},
    {"instanceable", "instanceable", Kind::Bool}, {"displayGroupOrder", "displayGroupOrder", Kind::StringVector},
    {"unit", "unit", Kind::Token},
};

// Linear search of kMeta by the word as written, where the first matching entry wins. nullptr
// marks an unknown key, which metadata_entry stores under its own name with a kind guessed from
// the literal.
const MetaKind* meta_kind(std::string_view key) {
  for (const auto& m : kMeta)
    if (m.key == key) return &m;
  return nullptr;
}

// Holds one token of lookahead in m_tok. Each method starts at its construct's first token and
// leaves m_tok on the first token after it. Child, property and variant-set name lists are
// gathered per body and written once its closing brace is reached.
class Parser {
 public:
  // Reads the first token at once so is() and take() always see a current token.
  explicit Parser(std::string_view s) : m_lex(s) { m_tok = m_lex.next(); }

  // Creates the pseudo-root first so layer metadata and top-level prims have a spec to attach to.
  // It then reads optional layer metadata in parentheses and prim statements until End. Top-level
  // names go to the root's primChildren in source order, and only when there is at least one.
  Layer parse() {
    Spec& root = m_layer.create_spec("/", SpecType::PseudoRoot);
    (void)root;
    parse_header();
    if (is("(")) {
      take();
      layer_metadata();
    }
    std::vector<std::string> kids;
    while (m_tok.type != Tok::End) prim_statement("/", kids);
    if (!kids.empty()) m_layer.find("/")->set("primChildren", Value::texts(Kind::TokenVector, false, kids));
    return std::move(m_layer);
  }

 private:
  // --- tokens ---
  bool is(std::string_view punct) const { return m_tok.type == Tok::Punct && m_tok.text == punct; }
  bool is_word(std::string_view w) const { return m_tok.type == Tok::Word && m_tok.text == w; }
  // Returns the current token and moves the lookahead on; at End it keeps producing End tokens.
  Token take() {
    Token t = std::move(m_tok);
    m_tok = m_lex.next();
    return t;
  }
  [[noreturn]] void fail(const Token& at, std::string what) const { m_lex.fail(at.line, at.column, std::move(what)); }
  [[noreturn]] void fail(std::string what) const { fail(m_tok, std::move(what)); }
  // Names the current token in error messages; the contents of strings are not echoed back.
  std::string shown() const {
    switch (m_tok.type) {
      case Tok::End: return "end of input";
      case Tok::String: return "a string";
      default: return "'" + m_tok.text + "'";
    }
  }
  void expect(std::string_view punct) {
    if (!is(punct)) fail("expected '" + std::string(punct) + "', found " + shown());
    take();
  }
  std::string expect_string() {
    if (m_tok.type != Tok::String) fail("expected a string, found " + shown());
    return take().text;
  }
  std::string expect_word() {
    if (m_tok.type != Tok::Word) fail("expected a name, found " + shown());
    return take().text;
  }
  // A type name, with "[]" for arrays.
  std::string type_word() {
    std::string w = expect_word();
    if (is("[")) {
      take();
      expect("]");
      w += "[]";
    }
    return w;
  }
  // RAII guard counting nesting in m_depth; exceeding kMaxUsdaDepth fails. When the constructor
  // throws, the count stays raised, but the Fail ends the parse and discards this Parser.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) {
      if (++p.m_depth > kMaxUsdaDepth) p.fail("nesting deeper than " + std::to_string(kMaxUsdaDepth) + " levels");
    }
    ~Depth() { --p.m_depth; }
  };

  void parse_header() {
    // "#usda 1.0" is a comment to the lexer; the text itself must begin so.
    (void)0;
  }

  // --- numbers ---
  template <class T>
  T integer(const Token& t) {
    // Parses the whole token as T with from_chars, after dropping one leading '+', which
    // from_chars does not accept. A leftover tail or an out-of-range value fails: "1.5" stops at
    // '.', "300" does not fit a uint8_t, and "-1" is refused for unsigned types.
    T v{};
    const char* b = t.text.data();
    const char* e = b + t.text.size();
    if (*b == '+') ++b;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e) fail(t, "expected an integer, found '" + t.text + "'");
    return v;
  }
  // One reading for both widths: a float is parsed as a float (not rounded
  // from a double), so `0.90000004` reads back to the value it was written from.
  template <class F>
  F real_of(const Token& t) {
    std::string_view s = t.text;
    bool neg = false;
    // The sign is removed first because from_chars rejects '+' and the inf/nan forms are compared
    // without it. It is put back at the end, except that nan always returns NAN whatever sign was
    // written.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    if (s == "inf") return neg ? -INFINITY : INFINITY;
    if (s == "nan") return NAN;
    F v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars leaves v untouched when the result is out of range, so strtof or strtod supplies
    // the value instead. For a float, "1e40" becomes HUGE_VALF, an infinity, and "-1e40" then
    // becomes its negative.
    if (r.ec == std::errc::result_out_of_range) {
      const std::string text(s);
      if constexpr (std::is_same_v<F, float>) v = std::strtof(text.c_str(), nullptr);
      else v = std::strtod(text.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      fail(t, "expected a number, found '" + t.text + "'");
    }
    return neg ? -v : v;
  }
  double real(const Token& t) { return real_of<double>(t); }
  float real_f(const Token& t) { return real_of<float>(t); }

  // Appends the raw bytes of v in the machine's own byte order; numeric values are stored as such
  // byte strings.
  template <class T>
  static void put(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
  }

  // Reads one scalar of the given component type and appends it. A bool accepts true/false or any
  // integer, with non-zero stored as the single byte 1. A half is read as a float and converted by
  // float_to_half.
  void component(std::string& out, Component c) {
    if (c == Component::Bool && m_tok.type == Tok::Word && (m_tok.text == "true" || m_tok.text == "false")) {
      out += take().text == "true" ? '\1' : '\0';
      return;
    }
    // The lexer produces unsigned "inf" and "nan" as words; retagging them lets real_of read them,
    // while an integer component still fails on them in integer().
    if (m_tok.type == Tok::Word && (m_tok.text == "inf" || m_tok.text == "nan")) m_tok.type = Tok::Number;
    if (m_tok.type != Tok::Number) fail("expected a number, found " + shown());
    Token t = take();
    switch (c) {
      case Component::Bool: out += integer<std::int64_t>(t) != 0 ? '\1' : '\0'; break;
      case Component::U8: put(out, integer<std::uint8_t>(t)); break;
      case Component::I32: put(out, integer<std::int32_t>(t)); break;
      case Component::U32: put(out, integer<std::uint32_t>(t)); break;
      case Component::I64: put(out, integer<std::int64_t>(t)); break;
      case Component::U64: put(out, integer<std::uint64_t>(t)); break;
      case Component::F16: put(out, float_to_half(real_f(t))); break;
      case Component::F32: put(out, real_f(t)); break;
      case Component::F64: put(out, real(t)); break;
      case Component::None: break;
    }
  }

  // Reads one element of a numeric kind. A one-component shape is a bare scalar. A matrix is a
  // tuple of rows, so a Matrix2d written "((1, 0), (0, 1))" appends four components row by row.
  // Any other shape is a flat tuple of sh.count components such as "(1, 2, 3)".
  void element(std::string& out, Kind k) {
    NumericShape sh = numeric_shape(k);
    if (sh.count == 1) {
      component(out, sh.component);
      return;
    }
    int rows = k == Kind::Matrix2d ? 2 : k == Kind::Matrix3d ? 3 : k == Kind::Matrix4d ? 4 : 0;
    expect("(");
    if (rows) {
      for (int r = 0; r < rows; ++r) {
        if (r) expect(",");
        expect("(");
        for (int c = 0; c < rows; ++c) {
          if (c) expect(",");
          component(out, sh.component);
        }
        expect(")");
      }
    } else {
      for (int c = 0; c < sh.count; ++c) {
        if (c) expect(",");
        component(out, sh.component);
      }
    }
    expect(")");
  }

  // Asset paths must be @…@ tokens; every other text kind is a quoted string.
  std::string text_item(Kind k) {
    if (k == Kind::AssetPath) {
      if (m_tok.type != Tok::Asset) fail("expected an asset path, found " + shown());
      return take().text;
    }
    return expect_string();
  }

  // A typed value (attribute default, time sample, dictionary entry).
  Value typed(Kind k, bool array) {
    // "None" gives a blocked value for every kind. Dictionaries take their own Depth, which is why
    // the guard here comes after that case. Arrays may be empty and accept a trailing comma: "[1,
    // 2,]" gives two elements and "[]" none. Kinds with a numeric shape become packed bytes, text
    // kinds a list of strings, and anything else fails.
    if (is_word("None")) {
      take();
      return Value::block();
    }
    if (k == Kind::Dictionary) return Value::dictionary(dictionary());
    Depth d(*this);
    if (numeric_shape(k).count) {
      std::string bytes;
      if (!array) {
        element(bytes, k);
        return Value::numeric(k, false, std::move(bytes));
      }
      expect("[");
      while (!is("]")) {
        element(bytes, k);
        if (!is("]")) expect(",");
      }
      take();
      return Value::numeric(k, true, std::move(bytes));
    }
    if (k == Kind::String || k == Kind::Token || k == Kind::AssetPath || k == Kind::PathExpression) {
      if (!array) return Value::text(k, text_item(k));
      std::vector<std::string> items;
      expect("[");
      while (!is("]")) {
        items.push_back(text_item(k));
        if (!is("]")) expect(",");
      }
      take();
      return Value::texts(k, true, std::move(items));
    }
    fail("values of this type are not supported");
  }

  // Reads "{ type key = value ... }", where the key is a word or a quoted string and entries may
  // end with ';' or ','. The type "dictionary" nests; any other type name goes through
  // kind_of_type_name, with "[]" making it an array, and an unknown name fails at its type token.
  Dictionary dictionary() {
    Depth d(*this);
    Dictionary dict;
    expect("{");
    while (!is("}")) {
      Token type = m_tok;
      std::string tname = type_word();
      std::string key = m_tok.type == Tok::String ? take().text : expect_word();
      expect("=");
      if (tname == "dictionary") {
        dict.set(std::move(key), Value::dictionary(dictionary()));
      } else {
        TypeOf t = kind_of_type_name(tname);
        if (t.kind == Kind::Invalid) fail(type, "unknown value type '" + tname + "'");
        dict.set(std::move(key), typed(t.kind, t.array));
      }
      if (is(";") || is(",")) take();
    }
    take();
    return dict;
  }

  // --- list ops and arcs ---
  LayerOffset offset_items(LayerOffset o, std::shared_ptr<const Dictionary>* custom) {
    // Inside "( ... )": offset = x; scale = y; customData = {...}
    while (!is(")")) {
      // Reads the fields after '(' up to and including ')', updating the incoming offset so
      // unwritten fields keep their values. customData is accepted only when custom is non-null,
      // that is for references; for payloads and sublayers it fails as an unknown field.
      Token key = m_tok;
      std::string k = expect_word();
      expect("=");
      if (k == "offset") {
        // Offset and scale must be number tokens, so an unsigned inf or nan, which lexes as a
        // word, fails here.
        if (m_tok.type != Tok::Number) fail("expected a number, found " + shown());
        o.offset = real(take());
      } else if (k == "scale") {
        if (m_tok.type != Tok::Number) fail("expected a number, found " + shown());
        o.scale = real(take());
      } else if (k == "customData" && custom) {
        *custom = std::make_shared<const Dictionary>(dictionary());
      } else {
        fail(key, "unknown layer offset field '" + k + "'");
      }
      if (is(";")) take();
    }
    take();
    return o;
  }

  // Reads an asset path, a prim path or both, optionally followed by a layer offset; with_custom
  // is true for references and false for payloads. An empty "@@" with no prim path fails as not a
  // reference.
  Reference reference(bool with_custom) {
    Reference r;
    if (m_tok.type == Tok::Asset) r.asset_path = take().text;
    if (m_tok.type == Tok::Path) r.prim_path = take().text;
    if (r.asset_path.empty() && r.prim_path.empty()) fail("expected a reference, found " + shown());
    if (is("(")) {
      take();
      r.offset = offset_items(r.offset, with_custom ? &r.custom_data : nullptr);
    }
    return r;
  }

  std::string path_item() {
    if (m_tok.type != Tok::Path) fail("expected a path, found " + shown());
    Token t = take();
    // Only absolute paths (text starting with '/') are checked with is_valid_path; relative and
    // empty paths are kept as written.
    if (!t.text.empty() && !is_valid_path(t.text) && t.text[0] == '/') fail(t, "invalid path <" + t.text + ">");
    return t.text;
  }

  // One list of a list op: None, a single item, or [items].
  void list_items(Kind k, ListOp& op, ListOp::List which) {
    // "None" leaves the chosen list empty; for an explicit op that means an explicit empty list,
    // since the caller has already set is_explicit.
    if (is_word("None")) {
      take();
      return;
    }
    // An empty string list is written as nothing at all after "= ".
    if (k == Kind::StringListOp && m_tok.type != Tok::String && !is("[")) return;
    Depth d(*this);
    // Reads one item into the chosen list. References keep customData and payloads do not; path
    // and text items are strings. Any other kind reads integers stored as uint64_t, so "-1"
    // becomes 18446744073709551615.
    auto item = [&] {
      switch (k) {
        case Kind::ReferenceListOp: op.refs[which].push_back(reference(true)); break;
        case Kind::PayloadListOp: op.refs[which].push_back(reference(false)); break;
        case Kind::PathListOp: op.texts[which].push_back(path_item()); break;
        case Kind::TokenListOp:
        case Kind::StringListOp: op.texts[which].push_back(expect_string()); break;
        default: {
          if (m_tok.type != Tok::Number) fail("expected a number, found " + shown());
          op.numbers[which].push_back(static_cast<std::uint64_t>(integer<std::int64_t>(take())));
        }
      }
    };
    // A lone item without brackets is accepted, as in prepend apiSchemas = "A"; a bracketed list
    // may end with a comma.
    if (!is("[")) {
      item();
      return;
    }
    take();
    while (!is("]")) {
      item();
      if (!is("]")) expect(",");
    }
    take();
  }

  // --- metadata ---
  // Reads one metadata entry into `spec`; list ops merge into the field.
  void metadata_entry(Spec& spec) {
    if (m_tok.type == Tok::String) {
      spec.set("comment", Value::text(Kind::String, take().text));
      return;
    }
    ListOp::List which = ListOp::Explicit;
    bool verb = true;
    // The verb picks which list of a list op receives the items; without a verb the entry is
    // explicit, and an existing op is replaced rather than merged.
    if (is_word("delete")) which = ListOp::Deleted;
    else if (is_word("add")) which = ListOp::Added;
    else if (is_word("prepend")) which = ListOp::Prepended;
    else if (is_word("append")) which = ListOp::Appended;
    else if (is_word("reorder")) which = ListOp::Ordered;
    else verb = false;
    if (verb) take();
    Token key_tok = m_tok;
    std::string key = expect_word();
    const MetaKind* mk = meta_kind(key);
    // Unknown keys are stored under their own name.
    std::string field = mk ? std::string(mk->field) : key;
    // The same "relocates" key is stored as layerRelocates on the pseudo-root and as relocates
    // everywhere else.
    if (key == "relocates" && spec.type == SpecType::PseudoRoot) field = "layerRelocates";
    if (key == "subLayers") {
      expect("=");
      sub_layers(spec);
      return;
    }
    expect("=");
    Kind k = mk ? mk->kind : Kind::Invalid;
    bool list_kind = k == Kind::TokenListOp || k == Kind::PathListOp || k == Kind::ReferenceListOp ||
                     k == Kind::PayloadListOp || k == Kind::StringListOp;
    // A verb is refused on non-list keys, which includes every unknown key.
    if (verb && !list_kind) fail(key_tok, "'" + key + "' is not a list");
    if (list_kind) {
      // Loading a previous op of the same kind makes repeated entries merge: prepend references =
      // @a.usd@ followed by append references = @b.usd@ yields one op holding both lists. An
      // explicit entry instead starts a fresh op flagged explicit, dropping what came before.
      const Value* old = spec.field(field);
      ListOp op = old && old->kind() == k ? old->list() : ListOp{};
      if (which == ListOp::Explicit) {
        op = ListOp{};
        op.is_explicit = true;
      }
      list_items(k, op, which);
      spec.set(field, Value::list_op(k, std::move(op)));
      return;
    }
    // These two hold arrays, not the vectors of the order fields.
    if (key == "allowedTokens") spec.set(field, typed(Kind::Token, true));
    else if (key == "displayGroupOrder") spec.set(field, typed(Kind::String, true));
    else spec.set(field, metadata_value(k, key_tok));
  }

  // The key token is used only to place the error for an unknown key whose literal matches none of
  // the guesses.
  Value metadata_value(Kind k, const Token& key) {
    switch (k) {
      case Kind::Bool: {
        // Accepts true/false or an integer, with non-zero meaning true.
        if (is_word("true") || is_word("false")) return Value::of_bool(take().text == "true");
        if (m_tok.type == Tok::Number) return Value::of_bool(integer<std::int64_t>(take()) != 0);
        fail("expected true or false, found " + shown());
      }
      case Kind::Dictionary: return Value::dictionary(dictionary());
      // Entries of the form string set = "variant" are read back to back with no separator. A set
      // named twice keeps its last variant, and the result is sorted by set name: { string shade =
      // "red" string lod = "hi" } gives lod=hi, shade=red.
      case Kind::VariantSelectionMap: {
        Depth d(*this);
        std::vector<std::pair<std::string, std::string>> sel;
        expect("{");
        while (!is("}")) {
          std::string t = expect_word();
          if (t != "string") fail("expected 'string'");
          std::string set = m_tok.type == Tok::String ? take().text : expect_word();
          expect("=");
          std::string v = expect_string();
          bool found = false;
          for (auto& [s, x] : sel)
            if (s == set) x = v, found = true;
          if (!found) sel.emplace_back(std::move(set), std::move(v));
        }
        take();
        std::sort(sel.begin(), sel.end());
        return Value::pairs(Kind::VariantSelectionMap, std::move(sel));
      }
      // Reads pairs "<source>: <target>" separated by commas and keeps them in written order.
      case Kind::Relocates: {
        Depth d(*this);
        std::vector<std::pair<std::string, std::string>> rel;
        expect("{");
        while (!is("}")) {
          std::string a = path_item();
          expect(":");
          std::string b = path_item();
          rel.emplace_back(std::move(a), std::move(b));
          if (!is("}")) expect(",");
        }
        take();
        return Value::pairs(Kind::Relocates, std::move(rel));
      }
      // Reads lists of quoted strings, used for both token and string vectors.
      case Kind::TokenVector:
      case Kind::StringVector: {
        Depth d(*this);
        std::vector<std::string> items;
        expect("[");
        while (!is("]")) {
          items.push_back(expect_string());
          if (!is("]")) expect(",");
        }
        take();
        return Value::texts(k, false, std::move(items));
      }
      // The word "private" stores 1 in the first of four bytes; any other word stores 0.
      case Kind::Permission: {
        std::string w = expect_word();
        std::string b(4, '\0');
        b[0] = w == "private" ? 1 : 0;
        return Value::numeric(Kind::Permission, false, b);
      }
      case Kind::Invalid: break;
      default: return typed(k, false);
    }
    // An unknown key: the literal decides.
    if (m_tok.type == Tok::String) return Value::text(Kind::String, take().text);
    if (m_tok.type == Tok::Asset) return Value::text(Kind::AssetPath, take().text);
    if (m_tok.type == Tok::Number) return Value::of_double(real(take()));
    if (is_word("true") || is_word("false")) return Value::of_bool(take().text == "true");
    if (is("{")) return Value::dictionary(dictionary());
    fail(key, "unknown metadata '" + key.text + "'");
  }

  // Reads "[@a.usda@ (offset = 10), @b.usda@]" into two parallel fields of equal length: the asset
  // paths, and one LayerOffset per path, which is the default where no parentheses follow.
  void sub_layers(Spec& spec) {
    Depth d(*this);
    std::vector<std::string> paths;
    std::vector<LayerOffset> offsets;
    expect("[");
    while (!is("]")) {
      if (m_tok.type != Tok::Asset) fail("expected an asset path, found " + shown());
      paths.push_back(take().text);
      LayerOffset o;
      if (is("(")) {
        take();
        o = offset_items(o, nullptr);
      }
      offsets.push_back(o);
      if (!is("]")) expect(",");
    }
    take();
    spec.set("subLayers", Value::texts(Kind::StringVector, false, std::move(paths)));
    spec.set("subLayerOffsets", Value::layer_offsets(std::move(offsets)));
  }

  // Reads entries after '(' up to and including ')', each optionally followed by ';'.
  void metadata_block(Spec& spec) {
    Depth d(*this);
    while (!is(")")) {
      metadata_entry(spec);
      if (is(";")) take();
    }
    take();
  }

  void layer_metadata() { metadata_block(*m_layer.find("/")); }

  // --- prims ---
  static std::string child_path(const std::string& parent, const std::string& name) {
    // Children of the root get "/name". Under a variant path ending in '}' the name is appended
    // directly, so /Car{color=red} with child Wheel gives /Car{color=red}Wheel; otherwise "/Car"
    // and "Wheel" give "/Car/Wheel".
    if (parent == "/") return "/" + name;
    if (parent.back() == '}') return parent + name;
    return parent + "/" + name;
  }

  // Reads "def|over|class [Type] "name" [( metadata )] { body }", creates the prim spec with its
  // specifier and optional typeName, and records the name in the parent's kids. A path already in
  // the layer fails, so the same prim cannot appear twice in one text, not even as an over.
  void prim_statement(const std::string& parent, std::vector<std::string>& kids) {
    Depth d(*this);
    Specifier sp;
    if (is_word("def")) sp = Specifier::Def;
    else if (is_word("over")) sp = Specifier::Over;
    else if (is_word("class")) sp = Specifier::Class;
    else fail("expected 'def', 'over' or 'class', found " + shown());
    take();
    std::string type;
    // A word between the specifier and the quoted name is the type, as in def Xform "World".
    if (m_tok.type == Tok::Word) type = take().text;
    Token name_tok = m_tok;
    std::string name = expect_string();
    if (!is_identifier(name)) fail(name_tok, "invalid prim name \"" + name + "\"");
    std::string path = child_path(parent, name);
    if (m_layer.find(path)) fail(name_tok, "duplicate prim " + path);
    Spec& spec = m_layer.create_spec(path, SpecType::Prim);
    spec.set("specifier", Value::of_specifier(sp));
    if (!type.empty()) spec.set("typeName", Value::token(type));
    if (is("(")) {
      take();
      metadata_block(*m_layer.find(path));
    }
    kids.push_back(name);
    expect("{");
    body(path);
    expect("}");
  }

  // Reads statements until '}' and leaves the brace for the caller. Child prims, variant sets and
  // properties are collected in source order and written to the spec as primChildren,
  // variantSetChildren and properties only when non-empty.
  void body(const std::string& path) {
    std::vector<std::string> kids, props, sets;
    while (!is("}")) {
      // Without this check, reaching the end of input would be reported as a missing property
      // name, because End never matches '}'.
      if (m_tok.type == Tok::End) fail("expected '}', found end of input");
      if (is_word("def") || is_word("over") || is_word("class")) {
        prim_statement(path, kids);
      } else if (is_word("variantSet")) {
        variant_set(path, sets);
      } else if (is_word("reorder")) {
        take();
        std::string what = expect_word();
        if (what == "nameChildren" || what == "properties") {
          expect("=");
          Value v = metadata_value(Kind::TokenVector, m_tok);
          m_layer.find(path)->set(what == "properties" ? "propertyOrder" : "primOrder", std::move(v));
        } else {
          property(path, props, ListOp::Ordered, what);
        }
      } else {
        // Every other statement is a property, optionally preceded by a list verb.
        ListOp::List which = ListOp::Explicit;
        if (is_word("delete")) which = ListOp::Deleted;
        else if (is_word("add")) which = ListOp::Added;
        else if (is_word("prepend")) which = ListOp::Prepended;
        else if (is_word("append")) which = ListOp::Appended;
        if (which != ListOp::Explicit) take();
        property(path, props, which, {});
      }
      if (is(";")) take();
    }
    Spec& spec = *m_layer.find(path);
    if (!props.empty()) spec.set("properties", Value::texts(Kind::TokenVector, false, props));
    if (!kids.empty()) spec.set("primChildren", Value::texts(Kind::TokenVector, false, kids));
    if (!sets.empty()) spec.set("variantSetChildren", Value::texts(Kind::TokenVector, false, sets));
  }

  // Reads "variantSet "name" = { "variant" [( metadata )] { body } ... }". The set spec lives at
  // path{name=} and each variant at path{name=variant}, for example /Car{color=red}. A second
  // block for the same set reuses the set spec and extends its variantChildren, and only a new set
  // is added to sets. A variant already present fails.
  void variant_set(const std::string& path, std::vector<std::string>& sets) {
    Depth d(*this);
    // Consumes the variantSet keyword.
    take();
    std::string set = expect_string();
    expect("=");
    expect("{");
    std::string set_path = path + "{" + set + "=}";
    Spec* set_spec = m_layer.find(set_path);
    if (!set_spec) {
      m_layer.create_spec(set_path, SpecType::VariantSet);
      sets.push_back(set);
    }
    std::vector<std::string> variants;
    if (const Value* v = m_layer.find(set_path)->field("variantChildren")) variants = v->text_items();
    while (!is("}")) {
      Token vt = m_tok;
      std::string name = expect_string();
      std::string vpath = path + "{" + set + "=" + name + "}";
      if (m_layer.find(vpath)) fail(vt, "duplicate variant " + vpath);
      m_layer.create_spec(vpath, SpecType::Variant);
      variants.push_back(name);
      if (is("(")) {
        take();
        metadata_block(*m_layer.find(vpath));
      }
      expect("{");
      body(vpath);
      expect("}");
    }
    take();
    m_layer.find(set_path)->set("variantChildren", Value::texts(Kind::TokenVector, false, variants));
  }

  // Adds the name once, keeping its first position, so a property seen again (a default line, then
  // .timeSamples) is listed only once.
  static void add_prop(std::vector<std::string>& props, const std::string& name) {
    for (const auto& p : props)
      if (p == name) return;
    props.push_back(name);
  }

  // Returns the spec at path.name, creating one when none exists there or the existing one has
  // another type, and lists the name.
  Spec& property_spec(const std::string& path, const std::string& name, SpecType type, std::vector<std::string>& props) {
    std::string ppath = path + "." + name;
    Spec* s = m_layer.find(ppath);
    if (!s || s->type != type) s = &m_layer.create_spec(ppath, type);
    add_prop(props, name);
    return *s;
  }

  // Reads "[custom] [uniform|config|varying] type[[]] name[.suffix] ..." for an attribute, or
  // hands off to relationship when the type word is rel. first carries a word the caller has
  // already taken (after reorder); next_word returns it once before reading tokens.
  void property(const std::string& path, std::vector<std::string>& props, ListOp::List which, std::string first) {
    bool custom = false;
    std::optional<Variability> var;
    auto next_word = [&]() -> std::string {
      if (!first.empty()) return std::exchange(first, std::string());
      return expect_word();
    };
    Token at = m_tok;
    std::string w = next_word();
    if (w == "custom") {
      custom = true;
      at = m_tok;
      w = next_word();
    }
    if (w == "uniform" || w == "config") {
      var = Variability::Uniform;
      at = m_tok;
      w = next_word();
    } else if (w == "varying") {
      var = Variability::Varying;
      at = m_tok;
      w = next_word();
    }
    if (w == "rel") {
      relationship(path, props, which, custom, var);
      return;
    }
    if (is("[")) {
      take();
      expect("]");
      w += "[]";
    }
    TypeOf t = kind_of_type_name(w);
    if (t.kind == Kind::Invalid) fail(at, "unknown value type '" + w + "'");
    Token name_tok = m_tok;
    std::string full = expect_word();
    std::string name = full, suffix;
    // The name arrives as a single word, so any suffix is split off here: "points.timeSamples"
    // gives the name "points" and the suffix ".timeSamples". A word equal to a suffix is not
    // split.
    for (std::string_view sfx : {".connect", ".timeSamples", ".spline", ".default"}) {
      if (full.size() > sfx.size() && full.ends_with(sfx)) {
        name = full.substr(0, full.size() - sfx.size());
        suffix = std::string(sfx);
      }
    }
    if (suffix == ".spline") fail(name_tok, "spline values are not supported");
    if (!is_namespaced_name(name)) fail(name_tok, "invalid property name '" + name + "'");
    std::string ppath = path + "." + name;
    Spec* existing = m_layer.find(ppath);
    // An attribute already at this path is reused, so the default, .timeSamples and .connect lines
    // for one name fill a single spec; each line rewrites typeName.
    Spec& s = existing && existing->type == SpecType::Attribute ? *existing
                                                                : property_spec(path, name, SpecType::Attribute, props);
    add_prop(props, name);
    s.set("typeName", Value::token(w));
    if (custom) s.set("custom", Value::of_bool(true));
    // config counts as uniform. varying is not stored, which leaves the field unset.
    if (var == Variability::Uniform) s.set("variability", Value::of_variability(Variability::Uniform));
    if (suffix == ".connect") {
      expect("=");
      const Value* old = s.field("connectionPaths");
      ListOp op = old && old->kind() == Kind::PathListOp ? old->list() : ListOp{};
      if (which == ListOp::Explicit) {
        op = ListOp{};
        op.is_explicit = true;
      }
      list_items(Kind::PathListOp, op, which);
      s.set("connectionPaths", Value::list_op(Kind::PathListOp, std::move(op)));
      return;
    }
    // Apart from .connect, only the explicit form is allowed, so a verb on a plain value or on
    // .timeSamples fails.
    if (which != ListOp::Explicit) fail(name_tok, "a list operation needs '.connect'");
    if (suffix == ".timeSamples") {
      expect("=");
      s.set("timeSamples", time_samples(t));
      return;
    }
    // Both the value and the metadata are optional, so "float a" alone declares the attribute.
    if (is("=")) {
      take();
      s.set("default", typed(t.kind, t.array));
    }
    if (is("(")) {
      take();
      metadata_block(s);
    }
  }

  // Reads "{ time: value, ... }" where the times are number tokens (an unsigned inf lexes as a
  // word and fails) and the values have the attribute's type.
  Value time_samples(TypeOf t) {
    Depth d(*this);
    std::vector<std::pair<double, Value>> samples;
    expect("{");
    while (!is("}")) {
      if (m_tok.type != Tok::Number) fail("expected a time code, found " + shown());
      double time = real(take());
      expect(":");
      samples.emplace_back(time, typed(t.kind, t.array));
      if (!is("}")) expect(",");
    }
    take();
    // In time order; a time given twice keeps its last value.
    std::stable_sort(samples.begin(), samples.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<double, Value>> unique;
    unique.reserve(samples.size());
    for (auto& s : samples) {
      if (!unique.empty() && unique.back().first == s.first) unique.back() = std::move(s);
      else unique.push_back(std::move(s));
    }
    return Value::time_samples(std::move(unique));
  }

  // Reads the rest of "rel name [= targets] [( metadata )]" after the rel keyword. A ".default"
  // suffix is dropped from the name, and variability is uniform unless written, so only "varying
  // rel" stores varying. Targets merge into targetPaths like other list ops, and a verb without
  // "=" fails.
  void relationship(const std::string& path, std::vector<std::string>& props, ListOp::List which, bool custom,
                    std::optional<Variability> var) {
    Token name_tok = m_tok;
    std::string name = expect_word();
    if (name.ends_with(".default")) name.resize(name.size() - 8);
    if (!is_namespaced_name(name)) fail(name_tok, "invalid property name '" + name + "'");
    std::string ppath = path + "." + name;
    Spec* existing = m_layer.find(ppath);
    Spec& s = existing && existing->type == SpecType::Relationship
                  ? *existing
                  : property_spec(path, name, SpecType::Relationship, props);
    add_prop(props, name);
    if (custom) s.set("custom", Value::of_bool(true));
    s.set("variability", Value::of_variability(var.value_or(Variability::Uniform)));
    if (is("=")) {
      take();
      const Value* old = s.field("targetPaths");
      ListOp op = old && old->kind() == Kind::PathListOp ? old->list() : ListOp{};
      if (which == ListOp::Explicit) {
        op = ListOp{};
        op.is_explicit = true;
      }
      list_items(Kind::PathListOp, op, which);
      s.set("targetPaths", Value::list_op(Kind::PathListOp, std::move(op)));
    } else if (which != ListOp::Explicit) {
      fail("expected '=', found " + shown());
    }
    if (is("(")) {
      take();
      metadata_block(s);
    }
  }

  Lexer m_lex;
  // One-token lookahead: the next token to be consumed.
  Token m_tok;
  Layer m_layer;
  // Current nesting depth, changed only by Depth.
  int m_depth = 0;
};

}  // namespace usda_reader_file

// Checks the header prefix and refuses any NUL byte before lexing starts, then parses, converting
// a thrown Fail into a UsdaSyntax error.
std::expected<Layer, UsdError> read_usda(std::string_view text) {
  using namespace usda_reader_file;
  // Only the prefix is checked; the lexer skips the rest of the first line, version included, as a
  // comment.
  if (!text.starts_with("#usda ")) return std::unexpected(UsdError(UsdaSyntax{1, 1, "expected '#usda 1.0'"}));
  // No NUL byte anywhere: not in a name, a string, a path or an asset path.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t line_start = before.rfind('\n');
    const std::uint64_t line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
    const std::uint64_t column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return std::unexpected(UsdError(UsdaSyntax{line, column, "NUL byte"}));
  }
  try {
    Parser p(text);
    return p.parse();
  } catch (Fail& f) {
    return std::unexpected(UsdError(std::move(f.error)));
  }
}

}  // namespace zorvane_usd
