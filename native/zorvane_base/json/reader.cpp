/*
 * Reads JSON text into values, or skips over it: each step advances `pos_` over `text_`. On a
 * refusal it stores one JsonError in `error_`, placed at the line and column of `pos_` or of the
 * peeked byte just past it, then returns false (-1 from the int-returning helpers). Strings first
 * try a sixteen- or eight-byte scan that accepts only escape-free ASCII; anything else restarts in
 * a byte-wise scanner that decodes escapes and checks UTF-8. Numbers are scanned once and kept as
 * integers where they fit, or else converted exactly from at most 19 digits or by from_chars.
 * parse builds a Value tree recursively, while skip_value keeps its own stack of open brackets.
 */
#include "zorvane_base/json/reader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zorvane_base/json/writer.hpp"
#include "zorvane_base/shown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"

namespace zorvane_base::json {
namespace {

using K = JsonError::Kind;

// One unsigned comparison covers both bounds: anything below '0' wraps to a large value, including
// the -1 that a peek returns at the end.
bool is_digit(int c) { return static_cast<unsigned>(c - '0') < 10; }

// Eight bytes of a string at a time: the mask flags (in its byte's top bit)
// every quote, backslash and control character, and its lowest flag is
// always the first such byte (the borrows of the subtractions only run
// upward from a flagged byte). Little-endian loads put the first byte
// lowest.
constexpr bool kWordScan = std::endian::native == std::endian::little;
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;
// Flags the top bit of each zero byte, since subtracting one borrows through that byte while its
// own top bit was clear. A borrow leaving a zero byte can also flag the byte above it, which is
// why only the lowest flag is trusted.
inline std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHigh; }
// The third term flags bytes below 0x20. 0x0A minus 0x20 borrows to 0xEA and ~0x0A keeps its top
// bit, so it is flagged, while 0x41 leaves 0x21 and is not. Bytes from 0x80 up are never flagged,
// since ~x clears their top bit, so callers test those bytes separately.
inline std::uint64_t string_stops(std::uint64_t x) {
  return zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\')) | ((x - kOnes * 0x20) & ~x & kHigh);
}

// s becomes the n bytes at p (which never lie in s): written straight into
// its storage, where assign's general replacement costs more than short
// names do.
void set_text(std::string& s, const char* p, std::size_t n) {
  // Clearing first leaves a growth with nothing to carry over; the callback then fills all n bytes
  // and returns n as the new size.
  s.clear();
  s.resize_and_overwrite(n, [p, n](char* d, std::size_t) {
    std::memcpy(d, p, n);
    return n;
  });
}

// -1 marks a byte that is not a hex digit; parse_hex4 reports it only after all four bytes are
// read.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// A number the exact fast conversion does not take, as the scanner found it.
struct LongNumber {
  // The number's whole text, sign included, handed to from_chars as it stands.
  const char* begin;
  const char* end;
  const char* frac_begin;  // the fraction's digits (empty without one)
  const char* frac_end;
  // The written exponent, signed, as scan_number capped it while reading its digits.
  long long exp_value;
  // Digits of the whole part; together with the exponent they bound the value's decimal magnitude.
  std::size_t int_digits;
  bool negative;
  bool int_zero;  // the whole part is 0
};

// Converts it with from_chars, out of the scanner's way; false when it
// lies past the double range on the large side. On the small side the
// value is a (signed) zero.
[[gnu::noinline]] bool long_number(const LongNumber& n, double& v) {
  // from_chars takes the leading '-' itself, and a JSON number never carries a '+'.
  const auto r = std::from_chars(n.begin, n.end, v);
  if (r.ec == std::errc::result_out_of_range) {
    // The decimal order of the first significant digit, taken from the text rather than the value.
    // "1e400" gives 1 + 400 = 401 and is refused as too large, while "123e-400" gives -397 and
    // becomes zero.
    long long magnitude = n.exp_value + static_cast<long long>(n.int_digits);
    // A zero whole part tells nothing, so the fraction's leading zeros count downward instead:
    // "0.0001e-400" skips three zeros, giving -403.
    if (n.int_zero) {
      const char* p = n.frac_begin;
      while (p < n.frac_end && *p == '0') ++p;
      magnitude = n.exp_value - static_cast<long long>(p - n.frac_begin);
    }
    if (magnitude > 0) return false;
    v = n.negative ? -0.0 : 0.0;
    return true;
  }
  // Any other failure, or a non-finite result, is refused as well.
  return r.ec == std::errc() && std::isfinite(v);
}

// A number of a sign, digits and a fraction (no exponent) at [begin, end),
// converted as scan_number converts a long one.
[[gnu::noinline]] bool plain_long_number(const char* begin, const char* end, double& v) {
  // The caller found a point in the text, so memchr finds it. For "-12.50" the whole part "12"
  // gives int_digits 2, and the fraction starts after the point, with exponent 0.
  const bool negative = *begin == '-';
  const char* whole = begin + (negative ? 1 : 0);
  const auto* point = static_cast<const char*>(std::memchr(whole, '.', static_cast<std::size_t>(end - whole)));
  return long_number(LongNumber{begin, end, point + 1, end, 0, static_cast<std::size_t>(point - whole), negative,
                                *whole == '0'},
                     v);
}

}  // namespace

// Integers past 2^53 round to the nearest double: 2^53 + 1 gives 2^53.
double Number::to_double() const {
  switch (kind) {
    case Kind::UInt: return static_cast<double>(u);
    case Kind::Int: return static_cast<double>(i);
    case Kind::Float: return f;
  }
  return f;
}

// NaN and the infinities get fixed spellings; every other value goes through number_text.
static std::string describe_float(double f) {
  if (std::isnan(f)) return "floating point `NaN`";
  if (std::isinf(f)) return f < 0 ? "floating point `-inf`" : "floating point `inf`";
  return cat("floating point `", number_text(f), "`");
}

// The words that follow "invalid type: " when the offending value is a number.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::UInt: return cat("integer `", static_cast<unsigned long long>(n.u), "`");
    case Number::Kind::Int: return cat("integer `", static_cast<long long>(n.i), "`");
    case Number::Kind::Float: return describe_float(n.f);
  }
  return {};
}

// The wording matches what invalid_type builds while reading text, so an error found in a parsed
// Value reads the same as one found in the text. Containers name only their kind.
std::string describe_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::UInt: return cat("integer `", static_cast<unsigned long long>(v.as_uint()), "`");
    case Value::Kind::Int: return cat("integer `", static_cast<long long>(v.as_int()), "`");
    case Value::Kind::Float: return describe_float(v.as_float());
    case Value::Kind::String: return cat("string ", debug_shown(v.as_string()));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return {};
}

std::string Reader::describe(const Value& v) const {
  // With null_as_unit_ set, null reads as the unit value here, just as it does in invalid_type.
  if (v.is_null() && null_as_unit_) return "unit value";
  return describe_value(v);
}

// ---- errors ---------------------------------------------------------------

TextPosition Reader::position_of(std::size_t index) const {
  // An index past the end, such as fail_peek makes at the last byte, is placed at the end.
  if (index > text_.size()) index = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* base = text_.data();
  const char* p = base;
  const char* end = base + index;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - base);
  }
  return TextPosition{line, index - line_start};
}

// Places the error at `pos_` and returns false, so a step can end with `return fail(...)`;
// int-returning steps add `, -1`.
bool Reader::fail(JsonError::Kind kind, std::string text) {
  error_ = JsonError(kind, std::move(text), position_of(pos_));
  return false;
}

// For a byte that was only peeked at, placing the error one further counts that byte as read. In
// "[1,]" the trailing comma found at index 3 is reported at column 4.
bool Reader::fail_peek(JsonError::Kind kind, std::string text) {
  error_ = JsonError(kind, std::move(text), position_of(pos_ + 1));
  return false;
}

// For refusals of an already parsed value; place_error may give it a place later.
bool Reader::fail_unplaced(JsonError::Kind kind, std::string text) {
  error_ = JsonError(kind, std::move(text));
  return false;
}

void Reader::place_error() {
  // An error keeps any place it already has; only an unplaced one takes `pos_`.
  if (!error_.position()) error_.set_position(position_of(pos_));
}

// ---- scanning -------------------------------------------------------------

int Reader::peek_ws_slow() {
  // Leaves `pos_` at the first byte that is not whitespace and returns that byte as 0 to 255, so a
  // byte such as 0xFF never reads as the -1 that marks the end.
  const char* d = text_.data();
  const std::size_t n = text_.size();
  std::size_t p = pos_;
  while (p < n && (d[p] == ' ' || d[p] == '\n' || d[p] == '\t' || d[p] == '\r')) ++p;
  pos_ = p;
  return p < n ? static_cast<unsigned char>(d[p]) : -1;
}

// Counts how deep each type, named by its address, has nested in itself, in a short list searched
// linearly. Returns false at the limit without storing an error. With limit 64, the 65th nested
// entry is refused; a type first seen with limit 0 is refused outright.
bool Reader::nest_in(const void* type, std::size_t limit) {
  for (auto& [t, n] : nests_) {
    if (t != type) continue;
    if (n >= limit) return false;
    ++n;
    return true;
  }
  if (limit == 0) return false;
  nests_.emplace_back(type, 1);
  return true;
}

void Reader::nest_out(const void* type) {
  // Undoes one successful nest_in of the same type; a type that was never entered is ignored.
  for (auto& [t, n] : nests_)
    if (t == type) {
      --n;
      return;
    }
}

bool Reader::enter() {
  // The depth budget counts down. Reaching zero restores it and refuses at the bracket, so a
  // budget of 3 admits two nested opens. On success, `pos_` steps past the '[' or '{' that the
  // caller peeked.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail_peek(K::Syntax, "recursion limit exceeded");
  }
  ++pos_;
  return true;
}

// Returns 1 when an element follows, 0 at a ']' (left unread) and -1 after storing an error. The
// first element needs no comma and each later one needs one; a ']' right after a comma is a
// trailing comma.
int Reader::seq_next_slow(bool& first) {
  int c = peek_ws();
  if (c == ']') return 0;
  if (c == ',' && !first) {
    ++pos_;
    if (peek_ws() == ']') return fail_peek(K::Syntax, "trailing comma"), -1;
    return 1;
  }
  if (c < 0) return fail_peek(K::Syntax, "EOF while parsing a list"), -1;
  if (first) {
    first = false;
    return 1;
  }
  return fail_peek(K::Syntax, "expected `,` or `]`"), -1;
}

// For a list that must end here. A ',' followed by ']' is a trailing comma; a ',' followed by
// anything else means more elements than the reader takes, and is refused as trailing characters.
bool Reader::seq_end() {
  const int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']') return fail_peek(K::Syntax, "trailing comma");
    return fail_peek(K::Syntax, "trailing characters");
  }
  if (c < 0) return fail_peek(K::Syntax, "EOF while parsing a list");
  return fail_peek(K::Syntax, "trailing characters");
}

// An out-of-line refusal for int-returning callers, giving -1.
int Reader::trailing_comma() { return fail_peek(K::Syntax, "trailing comma"), -1; }

// The refusal where a key should follow a comma: a '}' there means the comma trailed.
int Reader::map_key_refused(int c) {
  if (c == '}') return fail_peek(K::Syntax, "trailing comma"), -1;
  if (c < 0) return fail_peek(K::Syntax, "EOF while parsing a value"), -1;
  return fail_peek(K::Syntax, "key must be a string"), -1;
}

// Returns 1 with `key` set, 0 at a '}' (left unread) and -1 after an error. The first key takes no
// comma, and every later key must follow one.
int Reader::map_next_key_slow(bool& first, std::string_view& key, std::string& scratch) {
  int c = peek_ws();
  if (c == '}') return 0;
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) return fail_peek(K::Syntax, "expected `,` or `}`"), -1;
    first = false;
  } else {
    return fail_peek(K::Syntax, "EOF while parsing an object"), -1;
  }
  // A key without escapes is viewed in the text. A key with escapes is decoded into `scratch` and
  // viewed there, so it lasts only until scratch is next written.
  if (c == '"') return parse_string_into(scratch, &key) ? 1 : -1;
  if (c == '}') return fail_peek(K::Syntax, "trailing comma"), -1;
  if (c < 0) return fail_peek(K::Syntax, "EOF while parsing a value"), -1;
  return fail_peek(K::Syntax, "key must be a string"), -1;
}

// The colon between a key and its value, after optional whitespace.
bool Reader::map_colon_slow() {
  const int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0) return fail_peek(K::Syntax, "EOF while parsing an object");
  return fail_peek(K::Syntax, "expected `:`");
}

// For an object that must end here: any ',' is refused as a trailing comma and is never read as
// the start of another member.
bool Reader::map_end() {
  const int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return true;
  }
  if (c == ',') return fail_peek(K::Syntax, "trailing comma");
  if (c < 0) return fail_peek(K::Syntax, "EOF while parsing an object");
  return fail_peek(K::Syntax, "trailing characters");
}

bool Reader::finish() {
  // Only whitespace may follow the top value: "1 2" is refused at column 3.
  if (peek_ws() >= 0) return fail_peek(K::Syntax, "trailing characters");
  return true;
}

// ---- strings --------------------------------------------------------------

bool Reader::parse_string(std::string& out) { return parse_string_into(out, nullptr); }

bool Reader::parse_hex4(std::uint32_t& out) {
  // With fewer than four bytes left, `pos_` moves to the end so the error is placed there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail(K::Syntax, "EOF while parsing a string");
  }
  std::uint32_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) return fail(K::Syntax, "invalid escape");
  out = v;
  return true;
}

bool Reader::parse_escape(std::string& out) {
  // The backslash is consumed.
  if (pos_ >= text_.size()) return fail(K::Syntax, "EOF while parsing a string");
  // The byte after the backslash chooses the escape; it is consumed even when refused.
  const char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail(K::Syntax, "invalid escape");
  }
  std::uint32_t n;
  if (!parse_hex4(n)) return false;
  // A code unit from the trailing half, with no leading half before it, is refused.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(K::Syntax, "lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    zorvane_base::append_utf8(out, n);
    return true;
  }
  // A leading surrogate: a trailing one must follow as another \u escape.
  for (const char want : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return fail(K::Syntax, "EOF while parsing a string");
    if (text_[pos_++] != want) return fail(K::Syntax, "unexpected end of hex escape");
  }
  std::uint32_t n2;
  if (!parse_hex4(n2)) return false;
  // The second unit must come from the trailing half.
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(K::Syntax, "lone leading surrogate in hex escape");
  zorvane_base::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// With `view`, an escape-free string is viewed in the text rather than copied; a null `out` checks
// syntax only.
bool Reader::parse_string_into(std::string& out, std::string_view* view) { return scan_string(&out, view); }

bool Reader::skip_string() { return scan_string(nullptr, nullptr); }

bool Reader::skip_escape() {
  // The backslash is consumed. Syntax only: what a \u escape stands for
  // (a lone surrogate, say) is nobody's concern in a value that is dropped.
  if (pos_ >= text_.size()) return fail(K::Syntax, "EOF while parsing a string");
  switch (text_[pos_++]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    case 'u': {
      std::uint32_t ignored;
      return parse_hex4(ignored);
    }
    default: return fail(K::Syntax, "invalid escape");
  }
}

// Starts with `pos_` at the opening quote. The fast scans move `pos_` only on success, so each
// fallback restarts the slow scan from that same quote.
bool Reader::scan_string(std::string* out, std::string_view* view) {
  if constexpr (kWordScan) {
    // Most strings are ASCII without escapes: their closing quote is found
    // sixteen bytes or a word at a time, and anything else goes the long
    // way.
    const char* data = text_.data();
    const std::size_t n = text_.size();
    const std::size_t start = pos_ + 1;  // after the opening quote
    const auto found = [&](std::size_t i) {
      pos_ = i + 1;
      if (out) {
        if (view)
          *view = std::string_view(data + start, i - start);
        else
          set_text(*out, data + start, i - start);
      }
      return true;
    };
    std::size_t i = start;
#if defined(__SSE2__)
    // A signed comparison below 0x20 flags control and non-ASCII bytes
    // at once.
    for (; i + 16 <= n; i += 16) {
      // An unaligned load of sixteen bytes, taken only while all of them lie in the text.
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                      _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                                         _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
      // One bit per byte; the lowest set bit marks the first byte that ends the fast path.
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
      if (mask == 0) continue;
      i += static_cast<std::size_t>(std::countr_zero(mask));
      // A backslash, control byte or non-ASCII byte found first sends the whole string to the slow
      // scan, which decodes escapes and checks UTF-8.
      if (data[i] != '"') return scan_string_slow(out, view);
      return found(i);
    }
#endif
    // Handles what the sixteen-byte loop leaves, or the whole string without SSE2, eight bytes at
    // a time. A tail of fewer than eight bytes goes to the slow scan.
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x;
      std::memcpy(&x, data + i, 8);
      const std::uint64_t stops = string_stops(x);
      // The bits below the lowest flag, or all bits when there is none. With the first stop in
      // byte 2, stops & -stops is bit 23 and `before` covers bits 0 to 22, so the next test sees
      // the top bits of bytes 0 and 1.
      const std::uint64_t before = stops ? (stops & (0 - stops)) - 1 : ~std::uint64_t{0};
      // A non-ASCII byte before the stop leaves the fast path, which accepts only ASCII.
      if (x & before & kHigh) break;
      if (stops == 0) continue;
      // The bit index over eight is the byte index: bit 23 is byte 2.
      i += static_cast<std::size_t>(std::countr_zero(stops)) / 8;
      if (data[i] != '"') break;
      return found(i);
    }
  }
  // Taken on big-endian targets, for escapes and for control or non-ASCII bytes, and for strings
  // whose closing quote the word scans did not reach.
  return scan_string_slow(out, view);
}

// Copies lazily: runs of raw bytes stay in the text until an escape forces decoding, so an
// escape-free string is viewed or copied once, at its close. `high` records any byte from 0x80 up,
// so UTF-8 is checked once over the raw text, and only when needed.
bool Reader::scan_string_slow(std::string* out, std::string_view* view) {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_ + 1;  // after the opening quote
  ++pos_;  // the opening quote
  bool high = false;
  bool escaped = false;
  std::size_t seg = start;  // start of the raw run not yet copied
  for (;;) {
    // Scan the raw run up to a quote, a backslash or a control character.
    std::size_t i = pos_;
    if constexpr (kWordScan) {
      while (i + 8 <= n) {
        std::uint64_t x;
        std::memcpy(&x, data + i, 8);
        const std::uint64_t stops = string_stops(x);
        if (stops == 0) {
          high |= (x & kHigh) != 0;
          i += 8;
          continue;
        }
        // Only the bytes before the stop count toward `high`; the stop byte itself is handled
        // below.
        high |= (x & ((stops & (0 - stops)) - 1) & kHigh) != 0;
        i += static_cast<std::size_t>(std::countr_zero(stops)) / 8;
        break;
      }
    }
    while (i < n) {
      const auto c = static_cast<unsigned char>(data[i]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c >= 0x80;
      ++i;
    }
    pos_ = i;
    // The closing quote never came, and the error is placed at the end.
    if (i == n) return fail(K::Syntax, "EOF while parsing a string");
    const char c = data[i];
    if (c == '"') {
      ++pos_;
      // Escape sequences are ASCII in the raw text, so checking the raw span from the opening
      // quote covers them too.
      if (high && !zorvane_base::is_valid_utf8(std::string_view(data + start, i - start)))
        return fail(K::Syntax, "invalid unicode code point");
      // A skipped string stops here, valid and not stored.
      if (!out) return true;
      if (!escaped) {
        if (view) {
          *view = std::string_view(data + start, i - start);
        } else {
          set_text(*out, data + start, i - start);
        }
        return true;
      }
      // After an escape, the last raw run is appended and any view points at `out`, not at the
      // text.
      out->append(data + seg, i - seg);
      if (view) *view = *out;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!out) {
        if (!skip_escape()) return false;
        continue;
      }
      // The first escape turns `out` into the decoding buffer: its earlier content is dropped,
      // then each raw run is appended ahead of the escape's decoded bytes.
      if (!escaped) {
        out->clear();
        escaped = true;
      }
      out->append(data + seg, i - seg);
      if (!parse_escape(*out)) return false;
      seg = pos_;
      continue;
    }
    // The control byte is consumed, so the error is placed after it.
    ++pos_;
    return fail(K::Syntax, "control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// ---- numbers and idents ---------------------------------------------------

bool Reader::parse_ident(std::string_view rest) {
  // The caller has already consumed the first letter, and each byte here is consumed as it is
  // compared. So "nulx" is refused after the x, and "nul" at the end is refused as an EOF.
  for (const char want : rest) {
    if (pos_ >= text_.size()) return fail(K::Syntax, "EOF while parsing a value");
    if (text_[pos_++] != want) return fail(K::Syntax, "expected ident");
  }
  return true;
}

bool Reader::parse_number(Number& out) { return scan_number(&out); }

// For a plain number with a point and no exponent, ending at `end` as the caller found it. `pos_`
// moves to the end first, so a refusal is placed after the number.
bool Reader::parse_double_long(std::size_t end, double& out) {
  const char* d = text_.data();
  const char* begin = d + pos_;
  pos_ = end;
  if (!plain_long_number(begin, d + end, out)) return fail(K::Syntax, "number out of range");
  return true;
}

// The general path: a full scan, with integers widened to double.
bool Reader::parse_double_slow(double& out) {
  Number num;
  if (!scan_number(&num)) return false;
  out = num.to_double();
  return true;
}

bool Reader::scan_number(Number* out) {
  // The position is kept in a local while scanning (the text's bytes could
  // alias the member) and stored before each refusal and at the end.
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  const char* d = text_.data();
  std::size_t p = start;
  // Starts where the caller peeked a '-' or a digit, so `d[p]` lies in the text.
  const bool negative = d[p] == '-';
  p += negative ? 1 : 0;
  if (p >= n) {
    pos_ = p;
    return fail(K::Syntax, "EOF while parsing a value");
  }
  const char first = d[p++];
  std::uint64_t sig = 0;
  bool overflow = false;
  std::size_t int_digits = 1;
  // A leading zero stands alone: "01" is refused, placed after the 1.
  if (first == '0') {
    if (p < n && is_digit(d[p])) {
      pos_ = p;
      return fail_peek(K::Syntax, "invalid number");
    }
  } else if (is_digit(first)) {
    sig = static_cast<std::uint64_t>(first - '0');
    // Twenty or more digits can overflow. 18446744073709551615 still fits, but
    // 18446744073709551616 sets `overflow` and makes the number a float; `sig` keeps the first
    // digits, and later ones are only counted.
    for (; p < n && is_digit(d[p]); ++p, ++int_digits) {
      const auto digit = static_cast<std::uint64_t>(d[p] - '0');
      // Nineteen digits always fit.
      if (int_digits >= 19 && !overflow && sig > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        overflow = true;
      if (!overflow) sig = sig * 10 + digit;
    }
  } else {
    pos_ = p;
    return fail(K::Syntax, "invalid number");
  }
  bool is_float = overflow;
  // Every digit as one integer while at most 19 of them: with the decimal
  // exponent of its last digit, the fast exact conversion below.
  std::uint64_t all_digits = sig;
  std::size_t all_count = int_digits;
  long long last_exp = 0;
  std::size_t frac_start = p;
  if (p < n && d[p] == '.') {
    is_float = true;
    frac_start = ++p;
    for (; p < n && is_digit(d[p]); ++p) {
      // Only the first 19 digits in all accumulate, and each fraction digit taken lowers the
      // exponent of the last one: "12.345" gives 12345 with last_exp -3.
      if (++all_count <= 19) {
        all_digits = all_digits * 10 + static_cast<std::uint64_t>(d[p] - '0');
        --last_exp;
      }
    }
    // A point must be followed by a digit: "1." at the end is an EOF, and "1.x" is an invalid
    // number.
    if (p == frac_start) {
      pos_ = p;
      return fail_peek(K::Syntax, p < n ? "invalid number" : "EOF while parsing a value");
    }
  }
  const std::size_t frac_end = p;
  long long exp_value = 0;
  if (p < n && (d[p] == 'e' || d[p] == 'E')) {
    is_float = true;
    ++p;
    bool exp_neg = false;
    if (p < n && (d[p] == '+' || d[p] == '-')) {
      exp_neg = d[p] == '-';
      ++p;
    }
    if (p >= n) {
      pos_ = p;
      return fail(K::Syntax, "EOF while parsing a value");
    }
    // "1ex" is refused after the x.
    if (!is_digit(d[p])) {
      pos_ = p + 1;
      return fail(K::Syntax, "invalid number");
    }
    // The exponent stops growing past 10^8, so a long run of digits cannot overflow. Every digit
    // is still consumed, and from_chars reads the real text.
    for (; p < n && is_digit(d[p]); ++p)
      if (exp_value < 100000000) exp_value = exp_value * 10 + (d[p] - '0');
    if (exp_neg) exp_value = -exp_value;
  }
  pos_ = p;
  // A skipped value is checked for syntax only: its range does not matter.
  if (!out) return true;
  if (!is_float) {
    // Non-negative integers keep the full unsigned range.
    if (!negative) {
      out->kind = Number::Kind::UInt;
      out->u = sig;
      return true;
    }
    // -0 and integers below the signed range become floats.
    if (sig != 0 && sig <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      // Covers -1 down to -2^63: 0 - sig wraps in unsigned arithmetic and converts to the signed
      // value, so -9223372036854775808 is exact.
      out->kind = Number::Kind::Int;
      out->i = static_cast<std::int64_t>(0 - sig);
      return true;
    }
    // -0 becomes -0.0, and -9223372036854775809 becomes a float.
    out->kind = Number::Kind::Float;
    out->f = -static_cast<double>(sig);
    return true;
  }
  // Up to 2^53 and a power of ten up to 1e22 are both exact doubles, so one
  // multiplication or division rounds the value correctly, as from_chars
  // would.
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // The decimal exponent of the last kept digit. "1.5e3" is 15 with e10 = -1 + 3 = 2, giving 1500;
  // "0.1" is 1 divided by 10.
  const long long e10 = last_exp + exp_value;
  // Requires that no digit was dropped, that the digits are small enough to be an exact double,
  // and that the power is in the table; anything else goes to from_chars.
  if (!overflow && all_count <= 19 && all_digits <= detail::kExactDigits && e10 >= -22 && e10 <= 22) {
    const auto m = static_cast<double>(all_digits);
    const double v = e10 < 0 ? m / kPow10[-e10] : m * kPow10[e10];
    out->kind = Number::Kind::Float;
    out->f = negative ? -v : v;
    return true;
  }
  double v = 0;
  // from_chars reads the written text; the other fields only judge an out-of-range result.
  if (!long_number(LongNumber{d + start, d + pos_, d + frac_start, d + frac_end, exp_value, int_digits, negative,
                              first == '0'},
                   v))
    return fail(K::Syntax, "number out of range");
  out->kind = Number::Kind::Float;
  out->f = v;
  return true;
}

// Reads the offending scalar in order to describe it, so a refusal of a scalar is placed after it,
// and any syntax error inside it takes precedence. A container is named by its bracket without
// being read, and the error is placed before it.
bool Reader::invalid_type(std::string_view expected) {
  const int c = peek_ws();
  std::string found;
  switch (c) {
    case -1: return fail_peek(K::Syntax, "EOF while parsing a value");
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      found = null_as_unit_ ? "unit value" : "null";
      break;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string s;
      if (!parse_string(s)) return false;
      found = cat("string ", debug_shown(s));
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        Number num;
        if (!parse_number(num)) return false;
        found = describe_number(num);
        break;
      }
      return fail_peek(K::Syntax, "expected value");
  }
  return fail(K::InvalidType, cat("invalid type: ", found, ", expected ", expected));
}

// ---- whole values ---------------------------------------------------------

bool Reader::parse_value(Value& out) { return parse_value_rec(out); }

// Containers recurse through read_elements and read_members.
bool Reader::parse_value_rec(Value& out) {
  const int c = peek_ws();
  switch (c) {
    case -1: return fail_peek(K::Syntax, "EOF while parsing a value");
    case 'n':
      ++pos_;
      if (!parse_ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      ++pos_;
      if (!parse_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++pos_;
      if (!parse_ident("alse")) return false;
      out = Value(false);
      return true;
    case '"': {
      std::string s;
      if (!parse_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      Value::Array arr;
      if (!read_elements([&](std::size_t) {
            // Each element is built in place at the array's end, so a parsed subtree is never
            // moved.
            arr.emplace_back();
            return parse_value_rec(arr.back());
          }))
        return false;
      out = Value(std::move(arr));
      return true;
    }
    case '{': {
      Value::Object obj;
      if (!read_members([&](std::string_view key) {
            // Members stay in text order, and a repeated key adds another member; the key is
            // copied before its value is read.
            obj.push_back(Member{std::string(key), Value()});
            return map_colon() && parse_value_rec(obj.back().value);
          }))
        return false;
      out = Value(std::move(obj));
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number num;
        if (!parse_number(num)) return false;
        switch (num.kind) {
          case Number::Kind::UInt: out = Value(num.u); break;
          case Number::Kind::Int: out = Value(num.i); break;
          case Number::Kind::Float: out = Value(num.f); break;
        }
        return true;
      }
      return fail_peek(K::Syntax, "expected value");
  }
}

bool Reader::skip_value() {
  // Open containers as '[' or '{', on the heap: hostile nesting costs one
  // byte per level here, never a stack frame.
  std::string open;
  // Each pass reads one value; a non-empty container pushes its bracket and loops to read its
  // first element.
  for (;;) {
    // A value starts here.
    const int c = peek_ws();
    bool done = true;  // the value is complete (scalar or empty container)
    switch (c) {
      case -1: return fail_peek(K::Syntax, "EOF while parsing a value");
      case 'n': ++pos_; if (!parse_ident("ull")) return false; break;
      case 't': ++pos_; if (!parse_ident("rue")) return false; break;
      case 'f': ++pos_; if (!parse_ident("alse")) return false; break;
      case '"':
        if (!skip_string()) return false;
        break;
      case '[': {
        ++pos_;
        const int d = peek_ws();
        if (d == ']') {
          ++pos_;
        } else if (d < 0) {
          return fail_peek(K::Syntax, "EOF while parsing a list");
        } else {
          open.push_back('[');
          done = false;
        }
        break;
      }
      case '{': {
        ++pos_;
        const int d = peek_ws();
        if (d == '}') {
          ++pos_;
        } else if (d < 0) {
          return fail_peek(K::Syntax, "EOF while parsing an object");
        } else if (d == '"') {
          if (!skip_string() || !map_colon()) return false;
          open.push_back('{');
          done = false;
        } else {
          return fail_peek(K::Syntax, "key must be a string");
        }
        break;
      }
      default:
        if (c == '-' || is_digit(c)) {
          if (!scan_number(nullptr)) return false;
          break;
        }
        return fail_peek(K::Syntax, "expected value");
    }
    if (!done) continue;
    // Close what the finished value completes, up to the next value.
    bool next_value = false;
    // Closes every container that the finished value ends. "[[1],2]" pops the inner list at its
    // ']', stops at the ',' to read 2, then pops the outer list and returns.
    while (!open.empty() && !next_value) {
      const int d = peek_ws();
      if (open.back() == '[') {
        if (d == ']') {
          ++pos_;
          open.pop_back();
        } else if (d == ',') {
          ++pos_;
          if (peek_ws() == ']') return fail_peek(K::Syntax, "trailing comma");
          next_value = true;
        } else if (d < 0) {
          return fail_peek(K::Syntax, "EOF while parsing a list");
        } else {
          return fail_peek(K::Syntax, "expected `,` or `]`");
        }
      } else {
        if (d == '}') {
          ++pos_;
          open.pop_back();
        } else if (d == ',') {
          ++pos_;
          const int e = peek_ws();
          // A comma inside an object brings the next key and colon, so the next pass again starts
          // at a value.
          if (e == '"') {
            if (!skip_string() || !map_colon()) return false;
            next_value = true;
          } else if (e == '}') {
            return fail_peek(K::Syntax, "trailing comma");
          } else if (e < 0) {
            return fail_peek(K::Syntax, "EOF while parsing a value");
          } else {
            return fail_peek(K::Syntax, "key must be a string");
          }
        } else if (d < 0) {
          return fail_peek(K::Syntax, "EOF while parsing an object");
        } else {
          return fail_peek(K::Syntax, "expected `,` or `}`");
        }
      }
    }
    // Nothing is open, so the top value is done, with `pos_` after it.
    if (open.empty()) return true;
  }
}

// The whole text must be one value followed only by whitespace; otherwise the failing step's
// placed error is returned.
Result<Value, JsonError> parse(std::string_view text) {
  Reader r(text);
  Value v;
  if (!r.parse_value(v) || !r.finish()) return unexpected(r.take_error());
  return v;
}

}  // namespace zorvane_base::json
