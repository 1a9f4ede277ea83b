/*
 * Evaluates xacro expression text in three stages. tokenize turns the source into a token list
 * that always ends with an End token. Parser builds an Expr tree by recursive descent, with one
 * method per Python precedence level. eval walks that tree: it resolves names through the caller's
 * NameLookup and then the math constants, and it calls only the fixed builtins in call_builtin.
 * Each recursive step builds a DepthGuard, whose thread-local count and stack distance bound
 * nesting, and a TextBudget passed through evaluation charges every string constant and
 * concatenation. to_text, python_float_repr and literal_value render and classify values the way
 * Python and xacro do.
 */
#include "zorvane_urdf/xacro_expr.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "zorvane_base/text.hpp"

namespace zorvane_urdf {

// Thread-local, so evaluations on different threads keep separate counts; base_ holds the frame
// address of the outermost guard on this thread.
thread_local int DepthGuard::depth_ = 0;
thread_local std::uintptr_t DepthGuard::base_ = 0;

// The first guard on a thread (depth_ was 0) records its own frame address as the base. Every
// later guard measures its distance from that base in either direction, so the direction of stack
// growth is not assumed. ok_ holds only while both the count is within kLimit and the distance is
// within kStackBudget. Callers check ok() and fail with "nested too deeply" instead of recursing
// further.
DepthGuard::DepthGuard() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (depth_++ == 0) base_ = here;
  const std::uintptr_t used = base_ > here ? base_ - here : here - base_;
  ok_ = depth_ <= kLimit && used <= kStackBudget;
}

namespace {

using zorvane_base::cat;
using zorvane_base::Result;
using std::unexpected;

// Names follow the variant's order: index 0 none, 1 bool, 2 int64, 3 double, and anything else is
// a string. They appear in error messages worded like Python's.
const char* type_name(const XacroValue& x) {
  switch (x.v.index()) {
    case 0: return "NoneType";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float";
    default: return "str";
  }
}

// bool counts both as a number and as int-like, as in Python, where True + 1 is 2.
bool is_number(const XacroValue& x) { return x.v.index() >= 1 && x.v.index() <= 3; }
bool is_intlike(const XacroValue& x) { return x.v.index() == 1 || x.v.index() == 2; }

// Precondition: the value is a bool or an int64, since std::get throws for any other alternative.
// as_double below also accepts doubles.
std::int64_t as_int(const XacroValue& x) {
  if (const bool* b = std::get_if<bool>(&x.v)) return *b ? 1 : 0;
  return std::get<std::int64_t>(x.v);
}

double as_double(const XacroValue& x) {
  if (const double* d = std::get_if<double>(&x.v)) return *d;
  return static_cast<double>(as_int(x));
}

// Strips the six ASCII whitespace characters from both ends, so " 42\n" reads as "42".
std::string_view trim_ws(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Python's int() of a text: optional blanks, sign and decimal digits.
std::optional<std::int64_t> parse_int_text(std::string_view s) {
  // The magnitude accumulates in uint64 so that the most negative int64 fits before the sign is
  // applied. For example, "-9223372036854775808" gives mag 2^63, which passes the negative check,
  // and 0 - mag wraps to INT64_MIN's bit pattern. The same digits with a '+' fail the positive
  // check. Text that is empty after the sign, or that holds any non-digit such as '_' or '.',
  // gives nullopt.
  s = trim_ws(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t mag = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The overflow test is conservative, but any magnitude it rejects is already above
    // 1844674407370955160, and ten times that exceeds every int64. No valid result is lost.
    if (mag > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    mag = mag * 10 + static_cast<unsigned>(c - '0');
  }
  if (negative) {
    if (mag > std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(0 - mag);
  }
  if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

// Python's float() of a text: blanks, a sign, decimal or exponent digits,
// inf, infinity or nan in any case.
std::optional<double> parse_float_text(std::string_view s) {
  // A second sign after the first ("+-1", "--1") is refused here, because from_chars would read a
  // leading '-' itself. The sign is applied after parsing, so "-0" gives -0.0 and "-nan" gives a
  // NaN with its sign bit set.
  s = trim_ws(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // Text holding any of these characters is refused before from_chars sees it, so NaN payloads in
  // parentheses and hex-style digits never parse.
  for (char c : s)
    if (c == '(' || c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;
  double v = 0;
  // The general format reads inf, infinity and nan in any case. The end-pointer check below
  // refuses trailing text, so "1.5m" fails instead of reading 1.5.
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Python reads an overlong exponent as inf or 0 rather than failing.
    v = std::strtod(std::string(s).c_str(), nullptr);
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

using Evaluated = Result<XacroValue, std::string>;

// Wording matches Python's TypeError for binary operators, for example "unsupported operand
// type(s) for -: 'str' and 'int'".
Evaluated type_error_binary(std::string_view op, const XacroValue& a, const XacroValue& b) {
  return unexpected(cat("unsupported operand type(s) for ", op, ": '", type_name(a), "' and '", type_name(b), "'"));
}

// Integer results are int64; where Python would grow a big integer, the builtin overflow flags
// turn the result into an "integer overflow" error.
Evaluated int_result(bool overflow, std::int64_t r) {
  if (overflow) return unexpected(std::string("integer overflow"));
  return XacroValue(r);
}

Evaluated float_result(double r) { return XacroValue(r); }

// Python's divmod for floats (sign of the result follows the divisor).
std::pair<double, double> float_divmod(double vx, double wx) {
  double mod = std::fmod(vx, wx);
  double div = (vx - mod) / wx;
  if (mod != 0) {
    if ((wx < 0) != (mod < 0)) {
      mod += wx;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, wx);
  }
  double floordiv;
  if (div != 0) {
    floordiv = std::floor(div);
    // div can miss a whole number by a rounding error. Rounding up when floor lies more than half
    // below lands on the nearest integer instead of one too low.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, vx / wx);
  }
  return {floordiv, mod};
}

// Three cases are refused: zero raised to a negative power; a negative base raised to a finite
// non-integer power, such as (-8.0) ** (1/3), where Python would give a complex number; and finite
// inputs whose result overflows to infinity. An infinite input may still give an infinite result.
Evaluated float_pow(double a, double b) {
  if (a == 0 && b < 0) return unexpected(std::string("0.0 cannot be raised to a negative power"));
  if (a < 0 && std::isfinite(b) && std::floor(b) != b)
    return unexpected(std::string("complex results are not supported"));
  const double r = std::pow(a, b);
  if (std::isinf(r) && std::isfinite(a) && std::isfinite(b)) return unexpected(std::string("math range error"));
  return XacroValue(r);
}

// Only + joins two strings, and it charges the combined length to the budget before building the
// result. take refuses a piece over kMaxString and also counts against the running total. Every
// other operator needs two numbers, so "a" * 3 is a type error here. Two int-like operands give
// int64 arithmetic; any double operand makes the operation a double one.
Evaluated binary(std::string_view op, const XacroValue& a, const XacroValue& b, TextBudget& budget) {
  if (op == "+" && a.is_string() && b.is_string()) {
    if (auto ok = budget.take(a.string()->size() + b.string()->size()); !ok) return unexpected(std::move(ok.error()));
    return XacroValue(*a.string() + *b.string());
  }
  // Python's printf-style formatting of text has no place in this
  // evaluator: say so instead of a bare type error.
  if (op == "%" && a.is_string())
    return unexpected(cat("% formatting of text is not supported ('", type_name(a), "' % '", type_name(b),
                          "'); build the text with + and str()"));
  if (!is_number(a) || !is_number(b)) return type_error_binary(op, a, b);
  const bool ints = is_intlike(a) && is_intlike(b);
  if (op == "+") {
    if (ints) {
      std::int64_t r = 0;
      const bool overflow = __builtin_add_overflow(as_int(a), as_int(b), &r);
      return int_result(overflow, r);
    }
    return float_result(as_double(a) + as_double(b));
  }
  if (op == "-") {
    if (ints) {
      std::int64_t r = 0;
      const bool overflow = __builtin_sub_overflow(as_int(a), as_int(b), &r);
      return int_result(overflow, r);
    }
    return float_result(as_double(a) - as_double(b));
  }
  if (op == "*") {
    if (ints) {
      std::int64_t r = 0;
      const bool overflow = __builtin_mul_overflow(as_int(a), as_int(b), &r);
      return int_result(overflow, r);
    }
    return float_result(as_double(a) * as_double(b));
  }
  if (op == "/") {
    // The zero test goes through as_double, so 0, False and 0.0 are all caught. The message
    // depends on whether both operands were int-like, as in Python.
    if (as_double(b) == 0) return unexpected(std::string(ints ? "division by zero" : "float division by zero"));
    if (ints) {
      // Python divides ints exactly when both fit a double's mantissa.
      return float_result(static_cast<double>(as_int(a)) / static_cast<double>(as_int(b)));
    }
    return float_result(as_double(a) / as_double(b));
  }
  if (op == "//" || op == "%") {
    if (ints) {
      const std::int64_t x = as_int(a), y = as_int(b);
      if (y == 0) return unexpected(std::string("integer division or modulo by zero"));
      // INT64_MIN // -1 does not fit in int64, and C++ division with these operands is undefined.
      // The remainder is 0, so % answers directly.
      if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
        if (op == "%") return XacroValue(std::int64_t{0});
        return unexpected(std::string("integer overflow"));
      }
      // C++ truncates toward zero; the adjustment turns this into Python's flooring. Example: -7
      // // 2 starts at q = -3, r = -1. The signs of r and y differ, so r becomes 1 and q becomes
      // -4.
      std::int64_t q = x / y, r = x % y;
      if (r != 0 && ((r < 0) != (y < 0))) {
        r += y;
        q -= 1;
      }
      return XacroValue(op == "//" ? q : r);
    }
    const double y = as_double(b);
    if (y == 0) return unexpected(std::string(op == "//" ? "float floor division by zero" : "float modulo"));
    const auto [q, r] = float_divmod(as_double(a), y);
    return float_result(op == "//" ? q : r);
  }
  if (op == "**") {
    // Square-and-multiply over the exponent's bits, checking every product for overflow. For 3 **
    // 5 (binary 101): r = 3, base = 9, then base = 81, then r = 243. Squaring is skipped once e
    // reaches 0, so an unneeded square cannot raise a false overflow. A negative int exponent
    // falls through to float_pow, so 2 ** -1 gives 0.5.
    if (ints && as_int(b) >= 0) {
      std::int64_t base = as_int(a), e = as_int(b), r = 1;
      while (e > 0) {
        if (e & 1) {
          if (__builtin_mul_overflow(r, base, &r)) return unexpected(std::string("integer overflow"));
        }
        e >>= 1;
        if (e > 0 && __builtin_mul_overflow(base, base, &base)) return unexpected(std::string("integer overflow"));
      }
      return XacroValue(r);
    }
    return float_pow(as_double(a), as_double(b));
  }
  // Reached only if the parser stored an operator that none of the branches above handles.
  throw zorvane_base::InternalError(cat("unknown operator ", op));
}

// Python's ordering of two values; none when they are not comparable.
std::optional<int> order(const XacroValue& a, const XacroValue& b) {
  if (is_number(a) && is_number(b)) {
    if (is_intlike(a) && is_intlike(b)) {
      const auto x = as_int(a), y = as_int(b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    const double x = as_double(a), y = as_double(b);
    if (std::isnan(x) || std::isnan(y)) return 2;  // unordered: every test but != is false
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.is_string() && b.is_string()) {
    const int c = a.string()->compare(*b.string());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return std::nullopt;
}

// == and != never fail. Values of kinds that cannot be compared are unequal, except None == None,
// so "1" == 1 is False. The four orderings raise a type error for such kinds and give False
// whenever NaN is involved.
Evaluated compare(std::string_view op, const XacroValue& a, const XacroValue& b) {
  const auto o = order(a, b);
  if (op == "==" || op == "!=") {
    bool eq;
    if (o) eq = *o == 0;
    else eq = a.is_none() && b.is_none();
    return XacroValue(op == "==" ? eq : !eq);
  }
  if (!o) return unexpected(cat("'", op, "' not supported between instances of '", type_name(a), "' and '", type_name(b), "'"));
  if (*o == 2) return XacroValue(false);
  if (op == "<") return XacroValue(*o < 0);
  if (op == "<=") return XacroValue(*o <= 0);
  if (op == ">") return XacroValue(*o > 0);
  return XacroValue(*o >= 0);
}

// ---------------------------------------------------------------- tokens

enum class Tok { Number, String, Name, Op, End };

// For Number tokens, value holds the parsed number and text its source. For String tokens, value
// holds the unescaped text and text stays empty.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // operator, name, or the source of a literal
  XacroValue value;  // literal value
};

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Scans left to right and builds tokens only; signs are never part of a number, so "-5" becomes
// the operator '-' followed by 5. A number followed directly by a letter, digit or underscore is
// refused: "2pi" fails, and so does "1e", because 'e' is left over when no digit follows it.
Result<std::vector<Token>, std::string> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    // ".5" starts a number. A '.' that no digit follows becomes an operator token, used for dotted
    // names.
    if (is_digit(c) || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1]))) {
      const std::size_t start = i;
      if (c == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X' || s[i + 1] == 'o' || s[i + 1] == 'O' ||
                                           s[i + 1] == 'b' || s[i + 1] == 'B')) {
        // OR-ing 0x20 lower-cases the prefix letter, so "0X" and "0x" pick the same base.
        const char kind = static_cast<char>(s[i + 1] | 0x20);
        const int base = kind == 'x' ? 16 : (kind == 'o' ? 8 : 2);
        i += 2;
        const std::size_t digits = i;
        while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]))) ++i;
        std::int64_t v = 0;
        auto res = std::from_chars(s.data() + digits, s.data() + i, v, base);
        if (digits == i || res.ec != std::errc() || res.ptr != s.data() + i)
          return unexpected(cat("invalid number literal '", s.substr(start, i - start), "'"));
        out.push_back({Tok::Number, std::string(s.substr(start, i - start)), XacroValue(v)});
        continue;
      }
      bool is_float = false;
      while (i < s.size() && is_digit(s[i])) ++i;
      if (i < s.size() && s[i] == '.') {
        is_float = true;
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
      }
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && is_digit(s[j])) {
          is_float = true;
          i = j;
          while (i < s.size() && is_digit(s[i])) ++i;
        }
      }
      const std::string text(s.substr(start, i - start));
      if (i < s.size() && is_name_char(s[i])) return unexpected(cat("invalid number literal '", text, s[i], "'"));
      if (is_float) {
        auto v = parse_float_text(text);
        if (!v) return unexpected(cat("invalid number literal '", text, "'"));
        out.push_back({Tok::Number, text, XacroValue(*v)});
      } else {
        // "007" is refused as Python refuses it, while an all-zero run such as "000" is allowed.
        if (text.size() > 1 && text[0] == '0' && text.find_first_not_of('0') != std::string::npos)
          return unexpected(cat("leading zeros in decimal integer literals are not permitted: '", text, "'"));
        auto v = parse_int_text(text);
        // The text here is plain digits, so failure can only mean a value beyond int64, such as
        // "99999999999999999999".
        if (!v) return unexpected(std::string("integer overflow"));
        out.push_back({Tok::Number, text, XacroValue(*v)});
      }
      continue;
    }
    if (is_name_start(c)) {
      const std::size_t start = i;
      while (i < s.size() && is_name_char(s[i])) ++i;
      out.push_back({Tok::Name, std::string(s.substr(start, i - start)), {}});
      continue;
    }
    // Known escapes are translated. An unknown one keeps its backslash, as Python does, so '\d'
    // stays two characters. A backslash before the quote character escapes it. Reaching the end
    // without the matching quote is an error.
    if (c == '\'' || c == '"') {
      const char q = c;
      std::string text;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char d = s[i];
        if (d == q) {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < s.size()) {
          const char e = s[i + 1];
          switch (e) {
            case '\\': text.push_back('\\'); break;
            case '\'': text.push_back('\''); break;
            case '"': text.push_back('"'); break;
            case 'n': text.push_back('\n'); break;
            case 't': text.push_back('\t'); break;
            case 'r': text.push_back('\r'); break;
            case '0': text.push_back('\0'); break;
            default:
              text.push_back('\\');
              text.push_back(e);
          }
          i += 2;
          continue;
        }
        text.push_back(d);
        ++i;
      }
      if (!closed) return unexpected(std::string("unterminated string literal"));
      out.push_back({Tok::String, {}, XacroValue(std::move(text))});
      continue;
    }
    // Two-character operators are tried first, so "**" is not read as two '*' tokens and "<=" not
    // as '<' then '='. substr clamps at the end of the text, so the last character is handled
    // safely.
    static constexpr std::string_view two[] = {"**", "//", "==", "!=", "<=", ">="};
    bool matched = false;
    for (auto op : two) {
      if (s.substr(i, 2) == op) {
        out.push_back({Tok::Op, std::string(op), {}});
        i += 2;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // '.' is emitted as an operator so that primary can join dotted names such as math.pi.
    if (std::string_view("+-*/%<>(),.").find(c) != std::string_view::npos) {
      out.push_back({Tok::Op, std::string(1, c), {}});
      ++i;
      continue;
    }
    // Brackets and braces get their own messages because they are valid Python syntax that this
    // evaluator does not support.
    if (c == '[' || c == ']') return unexpected(std::string("lists and indexing ([...]) are not supported in expressions"));
    if (c == '{' || c == '}') return unexpected(std::string("dicts ({...}) are not supported in expressions"));
    return unexpected(cat("invalid character '", c, "' in expression"));
  }
  // The final End token means peek() never indexes past the vector: every parser method stops at
  // End.
  out.push_back({Tok::End, {}, {}});
  return out;
}

// ------------------------------------------------------------------- AST

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

// Chain holds a left-associative run of + - or * / // %. Compare holds a Python comparison chain.
// Cond keeps its kids in the order condition, value if true, value if false.
enum class Kind { Const, Name, Neg, Pos, Not, Chain, Power, And, Or, Compare, Cond, Call };

struct Expr {
  Kind kind;
  XacroValue value;              // Const
  std::string name;              // Name, Call
  std::vector<std::string> ops;  // Chain, Compare: ops[i] joins kids[i] and kids[i+1]
  std::vector<ExprPtr> kids;
};

ExprPtr make(Kind k) {
  auto e = std::make_unique<Expr>();
  e->kind = k;
  return e;
}

// Python's reserved words. A name token equal to one of them cannot be a variable or a callee, so
// "lambda" or "import" gives a syntax error instead of reaching the lookup.
bool is_keyword(std::string_view n) {
  static constexpr std::string_view kw[] = {"and", "or", "not", "if", "else", "True", "False", "None", "in", "is",
                                            "lambda", "for", "import", "from", "def", "class", "return", "yield",
                                            "await", "async", "with", "as", "del", "global", "nonlocal", "pass",
                                            "raise", "try", "except", "finally", "while", "break", "continue",
                                            "assert", "elif"};
  for (auto k : kw)
    if (k == n) return true;
  return false;
}

// Recursive descent with one method per precedence level, from expr (loosest) down to primary. p_
// indexes t_, and each method either returns an error or returns a subtree after advancing p_ past
// the tokens it used.
class Parser {
 public:
  explicit Parser(std::vector<Token> toks) : t_(std::move(toks)) {}

  // The whole token list must be consumed, so "1 2" fails with "invalid syntax near '2'".
  Result<ExprPtr, std::string> parse_all() {
    auto e = expr();
    if (!e) return e;
    if (peek().kind != Tok::End) return unexpected(syntax_error());
    return e;
  }

 private:
  std::vector<Token> t_;
  std::size_t p_ = 0;

  const Token& peek() const { return t_[p_]; }
  bool at_op(std::string_view op) const { return peek().kind == Tok::Op && peek().text == op; }
  bool at_kw(std::string_view kw) const { return peek().kind == Tok::Name && peek().text == kw; }

  // A '.' reaching this point means an attribute was applied to something other than a name, as in
  // "(x).y" or "'a'.upper", so the message says that directly.
  std::string syntax_error() const {
    const Token& t = peek();
    if (t.kind == Tok::End) return "invalid syntax: unexpected end of expression";
    if (t.kind == Tok::Op && t.text == ".") return "attribute access is not supported";
    if (t.kind == Tok::String) return "invalid syntax near a string literal";
    return cat("invalid syntax near '", t.text, "'");
  }

  using R = Result<ExprPtr, std::string>;

  // The body is parsed first, then "if" condition "else" other; the node stores them as
  // [condition, body, other]. The else branch recurses into expr, so "a if p else b if q else c"
  // nests to the right. Parentheses also re-enter here, so the guard bounds deep parentheses.
  R expr() {
    DepthGuard guard;
    if (!guard.ok()) return unexpected(std::string("expression nested too deeply"));
    auto body = or_test();
    if (!body) return body;
    if (!at_kw("if")) return body;
    ++p_;
    auto cond = or_test();
    if (!cond) return cond;
    if (!at_kw("else")) return unexpected(syntax_error());
    ++p_;
    auto other = expr();
    if (!other) return other;
    auto e = make(Kind::Cond);
    e->kids.push_back(std::move(*cond));
    e->kids.push_back(std::move(*body));
    e->kids.push_back(std::move(*other));
    return e;
  }

  // "a or b or c" becomes one node with three kids, not nested pairs, and a single operand is
  // returned without a wrapper. next points to the parser method for the next tighter level.
  R bool_chain(Kind kind, std::string_view kw, R (Parser::*next)()) {
    auto first = (this->*next)();
    if (!first || !at_kw(kw)) return first;
    auto e = make(kind);
    e->kids.push_back(std::move(*first));
    while (at_kw(kw)) {
      ++p_;
      auto k = (this->*next)();
      if (!k) return k;
      e->kids.push_back(std::move(*k));
    }
    return e;
  }

  R or_test() { return bool_chain(Kind::Or, "or", &Parser::and_test); }
  R and_test() { return bool_chain(Kind::And, "and", &Parser::not_test); }

  // "not" is parsed by right recursion, so "not not x" nests, and the guard bounds long runs of
  // "not".
  R not_test() {
    if (!at_kw("not")) return comparison();
    DepthGuard guard;
    if (!guard.ok()) return unexpected(std::string("expression nested too deeply"));
    ++p_;
    auto k = not_test();
    if (!k) return k;
    auto e = make(Kind::Not);
    e->kids.push_back(std::move(*k));
    return e;
  }

  bool at_compare() const {
    if (peek().kind != Tok::Op) return false;
    const auto& o = peek().text;
    return o == "<" || o == ">" || o == "==" || o == "!=" || o == "<=" || o == ">=";
  }

  // "a < b < c" becomes one Compare node with ops ["<", "<"], which eval checks pairwise as Python
  // does.
  R comparison() {
    auto first = arith();
    if (!first || !at_compare()) return first;
    auto e = make(Kind::Compare);
    e->kids.push_back(std::move(*first));
    while (at_compare()) {
      e->ops.push_back(peek().text);
      ++p_;
      auto k = arith();
      if (!k) return k;
      e->kids.push_back(std::move(*k));
    }
    return e;
  }

  // Builds a flat Chain node that eval folds left to right. "8 - 3 - 2" gives kids 8, 3, 2 with
  // ops "-", "-", evaluated as (8 - 3) - 2 = 3.
  R op_chain(std::initializer_list<std::string_view> ops, R (Parser::*next)()) {
    const auto at_any = [&] {
      for (auto o : ops)
        if (at_op(o)) return true;
      return false;
    };
    auto first = (this->*next)();
    if (!first || !at_any()) return first;
    auto e = make(Kind::Chain);
    e->kids.push_back(std::move(*first));
    while (at_any()) {
      e->ops.push_back(peek().text);
      ++p_;
      auto k = (this->*next)();
      if (!k) return k;
      e->kids.push_back(std::move(*k));
    }
    return e;
  }

  R arith() { return op_chain({"+", "-"}, &Parser::term); }
  R term() { return op_chain({"*", "/", "//", "%"}, &Parser::unary); }

  // A sign binds more loosely than **, because power takes its base from primary. So "-2 ** 2"
  // parses as Neg(Power(2, 2)) and gives -4, as in Python.
  R unary() {
    if (at_op("-") || at_op("+")) {
      DepthGuard guard;
      if (!guard.ok()) return unexpected(std::string("expression nested too deeply"));
      const bool neg = at_op("-");
      ++p_;
      auto k = unary();
      if (!k) return k;
      auto e = make(neg ? Kind::Neg : Kind::Pos);
      e->kids.push_back(std::move(*k));
      return e;
    }
    return power();
  }

  // The exponent comes from unary, which makes ** right-associative and lets it take a sign. "2 **
  // 3 ** 2" gives 2 ** 9 = 512, and "2 ** -1" parses.
  R power() {
    auto base = primary();
    if (!base || !at_op("**")) return base;
    ++p_;
    DepthGuard guard;
    if (!guard.ok()) return unexpected(std::string("expression nested too deeply"));
    auto exponent = unary();
    if (!exponent) return exponent;
    auto e = make(Kind::Power);
    e->kids.push_back(std::move(*base));
    e->kids.push_back(std::move(*exponent));
    return e;
  }

  R primary() {
    const Token& t = peek();
    if (t.kind == Tok::Number) {
      auto e = make(Kind::Const);
      e->value = t.value;
      ++p_;
      return e;
    }
    // Each joined literal is checked against kMaxString as it is added, so a long run of literals
    // fails early.
    if (t.kind == Tok::String) {
      // Adjacent string literals join, as in Python.
      std::string s;
      while (peek().kind == Tok::String) {
        s += *peek().value.string();
        if (s.size() > TextBudget::kMaxString) return unexpected(std::string("string result too long"));
        ++p_;
      }
      auto e = make(Kind::Const);
      e->value = XacroValue(std::move(s));
      return e;
    }
    // Parentheses create no node; the inner tree is returned as it is.
    if (t.kind == Tok::Op && t.text == "(") {
      ++p_;
      auto inner = expr();
      if (!inner) return inner;
      if (!at_op(")")) return unexpected(syntax_error());
      ++p_;
      return inner;
    }
    if (t.kind == Tok::Name) {
      // None keeps the default-constructed value, variant index 0, which to_text prints as None
      // and truthy treats as false.
      if (t.text == "True" || t.text == "False" || t.text == "None") {
        auto e = make(Kind::Const);
        if (t.text != "None") e->value = XacroValue(t.text == "True");
        ++p_;
        return e;
      }
      if (is_keyword(t.text)) return unexpected(syntax_error());
      std::string name = t.text;
      ++p_;
      // Dotted parts are joined into one name, so "math.pi" becomes a single Name node and
      // "math.sqrt(2)" a Call named "math.sqrt". A dot followed by a keyword or a non-name is a
      // syntax error.
      while (at_op(".")) {
        ++p_;
        if (peek().kind != Tok::Name || is_keyword(peek().text)) return unexpected(syntax_error());
        name += ".";
        name += peek().text;
        ++p_;
      }
      // Arguments are positional and separated by commas. "f()" and a trailing comma as in "f(1,)"
      // are accepted, while "f(,)" fails in expr.
      if (at_op("(")) {
        ++p_;
        auto e = make(Kind::Call);
        e->name = std::move(name);
        if (!at_op(")")) {
          while (true) {
            auto a = expr();
            if (!a) return a;
            e->kids.push_back(std::move(*a));
            if (at_op(",")) {
              ++p_;
              if (at_op(")")) break;
              continue;
            }
            break;
          }
        }
        if (!at_op(")")) return unexpected(syntax_error());
        ++p_;
        return e;
      }
      auto e = make(Kind::Name);
      e->name = std::move(name);
      return e;
    }
    return unexpected(syntax_error());
  }
};

// -------------------------------------------------------------- builtins

Evaluated math_domain() { return unexpected(std::string("math domain error")); }

// bool and int arguments are widened to double; any other kind gets Python's "must be a real
// number" message.
Result<double, std::string> float_arg(std::string_view fn, const XacroValue& x) {
  if (!is_number(x)) return unexpected(cat(fn, "() must be a real number, not '", type_name(x), "'"));
  return as_double(x);
}

// A one-argument function of math: a NaN from a number is a domain error,
// an infinity from a finite number a range error, as Python reports them.
Evaluated unary_math(std::string_view fn, double (*f)(double), const XacroValue& x) {
  auto d = float_arg(fn, x);
  if (!d) return unexpected(d.error());
  const double r = f(*d);
  if (std::isnan(r) && !std::isnan(*d)) return math_domain();
  if (std::isinf(r) && std::isfinite(*d)) return unexpected(std::string("math range error"));
  return XacroValue(r);
}

// The bounds are -2^63 and 2^63. The lower bound is inclusive because -2^63 is exactly INT64_MIN;
// the upper is exclusive because 2^63 does not fit. Callers pass values already floored, ceiled or
// truncated.
Evaluated to_int_checked(double d) {
  if (std::isnan(d)) return unexpected(std::string("cannot convert float NaN to integer"));
  if (std::isinf(d)) return unexpected(std::string("cannot convert float infinity to integer"));
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return unexpected(std::string("integer overflow"));
  return XacroValue(static_cast<std::int64_t>(d));
}

// On success it returns a None value that callers ignore; only the error branch is used.
Evaluated arity(std::string_view fn, const std::vector<XacroValue>& a, std::size_t lo, std::size_t hi) {
  if (a.size() < lo || a.size() > hi) {
    if (lo == hi) return unexpected(cat(fn, "() takes exactly ", lo, " argument", lo == 1 ? "" : "s", " (", a.size(), " given)"));
    return unexpected(cat(fn, "() takes from ", lo, " to ", hi, " arguments (", a.size(), " given)"));
  }
  return XacroValue();
}

double radians_of(double x) { return x * (std::numbers::pi / 180.0); }
double degrees_of(double x) { return x * (180.0 / std::numbers::pi); }

// The "math." prefix is stripped only for lookups by fn (the math functions). abs, min, max, int,
// float, str, bool and len compare the full name, so only their bare forms match. a is taken by
// non-const reference so min, max and str can move a result out of it.
Evaluated call_builtin(std::string_view name, std::vector<XacroValue>& a) {
  std::string_view fn = name;
  if (fn.starts_with("math.")) fn.remove_prefix(5);
  struct Unary {
    std::string_view name;
    double (*f)(double);
  };
  static const Unary unaries[] = {
      {"sin", [](double x) { return std::sin(x); }},   {"cos", [](double x) { return std::cos(x); }},
      {"tan", [](double x) { return std::tan(x); }},   {"asin", [](double x) { return std::asin(x); }},
      {"acos", [](double x) { return std::acos(x); }}, {"atan", [](double x) { return std::atan(x); }},
      {"sqrt", [](double x) { return std::sqrt(x); }}, {"exp", [](double x) { return std::exp(x); }},
      {"fabs", [](double x) { return std::fabs(x); }}, {"radians", radians_of},
      {"degrees", degrees_of},
  };
  for (const auto& u : unaries) {
    if (u.name == fn) {
      if (auto ok = arity(fn, a, 1, 1); !ok) return ok;
      return unary_math(fn, u.f, a[0]);
    }
  }
  // log takes an optional base. Every argument must be positive or NaN, so log(0) is a domain
  // error. log(8, 2) gives ln 8 / ln 2 = 3.0, and base 1 gives a zero denominator, reported as a
  // division error.
  if (fn == "log" || fn == "log10") {
    if (auto ok = arity(fn, a, 1, fn == "log" ? 2 : 1); !ok) return ok;
    std::vector<double> d;
    for (const auto& x : a) {
      auto v = float_arg(fn, x);
      if (!v) return unexpected(v.error());
      if (!(*v > 0) && !std::isnan(*v)) return math_domain();
      d.push_back(*v);
    }
    if (fn == "log10") return XacroValue(std::log10(d[0]));
    if (d.size() == 1) return XacroValue(std::log(d[0]));
    const double den = std::log(d[1]);
    if (den == 0) return unexpected(std::string("float division by zero"));
    return XacroValue(std::log(d[0]) / den);
  }
  // atan2 takes its arguments in the order written. pow always applies float rules, so pow(2, 3)
  // gives 8.0, and zero to a negative power is a domain error, not the ** message.
  if (fn == "atan2" || fn == "pow") {
    if (auto ok = arity(fn, a, 2, 2); !ok) return ok;
    auto x = float_arg(fn, a[0]);
    if (!x) return unexpected(x.error());
    auto y = float_arg(fn, a[1]);
    if (!y) return unexpected(y.error());
    if (fn == "atan2") return XacroValue(std::atan2(*x, *y));
    if ((*x == 0 && *y < 0) || (*x < 0 && std::isfinite(*y) && std::floor(*y) != *y)) return math_domain();
    const double r = std::pow(*x, *y);
    if (std::isinf(r) && std::isfinite(*x) && std::isfinite(*y)) return unexpected(std::string("math range error"));
    return XacroValue(r);
  }
  // The result is always int. An int or bool argument is returned as an int, and floats go through
  // to_int_checked, so floor(-2.5) gives -3 and floor(inf) fails.
  if (fn == "floor" || fn == "ceil") {
    if (auto ok = arity(fn, a, 1, 1); !ok) return ok;
    if (is_intlike(a[0])) return XacroValue(as_int(a[0]));
    auto d = float_arg(fn, a[0]);
    if (!d) return unexpected(d.error());
    return to_int_checked(fn == "floor" ? std::floor(*d) : std::ceil(*d));
  }
  if (name == "abs") {
    if (auto ok = arity(fn, a, 1, 1); !ok) return ok;
    if (is_intlike(a[0])) {
      const auto i = as_int(a[0]);
      if (i == std::numeric_limits<std::int64_t>::min()) return unexpected(std::string("integer overflow"));
      return XacroValue(i < 0 ? -i : i);
    }
    if (const double* d = std::get_if<double>(&a[0].v)) return XacroValue(std::fabs(*d));
    return unexpected(cat("bad operand type for abs(): '", type_name(a[0]), "'"));
  }
  // At least two positional arguments are needed, since there are no lists to pass. Only a strict
  // < or > replaces the current best, so ties keep the earliest argument. NaN pairs are skipped,
  // so a NaN in first place is returned and a later NaN is passed over. Mixing strings and numbers
  // is an error.
  if (name == "min" || name == "max") {
    if (a.size() < 2) return unexpected(cat(name, "() needs at least two arguments here"));
    std::size_t best = 0;  // an index: the arguments may be long strings
    for (std::size_t k = 1; k < a.size(); ++k) {
      const auto o = order(a[k], a[best]);
      if (!o) return unexpected(cat("'<' not supported between instances of '", type_name(a[k]), "' and '", type_name(a[best]), "'"));
      if (*o == 2) continue;
      if ((name == "min" && *o < 0) || (name == "max" && *o > 0)) best = k;
    }
    return std::move(a[best]);
  }
  // A float is truncated toward zero, so int(-2.7) gives -2. A string must be decimal digits, with
  // optional blanks and sign: int(" 42 ") gives 42, while int("4.2") fails.
  if (name == "int") {
    if (auto ok = arity(name, a, 0, 1); !ok) return ok;
    if (a.empty()) return XacroValue(std::int64_t{0});
    if (is_intlike(a[0])) return XacroValue(as_int(a[0]));
    if (const double* d = std::get_if<double>(&a[0].v)) return to_int_checked(std::trunc(*d));
    if (const std::string* s = a[0].string()) {
      if (auto i = parse_int_text(*s)) return XacroValue(*i);
      return unexpected(cat("invalid literal for int() with base 10: '", *s, "'"));
    }
    return unexpected(cat("int() argument must be a string or a real number, not '", type_name(a[0]), "'"));
  }
  // A string follows parse_float_text, so float("1e3") gives 1000.0 and float("inf") gives
  // infinity.
  if (name == "float") {
    if (auto ok = arity(name, a, 0, 1); !ok) return ok;
    if (a.empty()) return XacroValue(0.0);
    if (is_number(a[0])) return XacroValue(as_double(a[0]));
    if (const std::string* s = a[0].string()) {
      if (auto d = parse_float_text(*s)) return XacroValue(*d);
      return unexpected(cat("could not convert string to float: '", *s, "'"));
    }
    return unexpected(cat("float() argument must be a string or a real number, not '", type_name(a[0]), "'"));
  }
  if (name == "str") {
    if (auto ok = arity(name, a, 0, 1); !ok) return ok;
    if (a.empty()) return XacroValue(std::string());
    if (a[0].is_string()) return std::move(a[0]);
    // to_text spells the value the Python way, so str(0.1) gives "0.1" and str(True) gives "True".
    return XacroValue(to_text(a[0]));  // a number or a word: a few bytes
  }
  // bool() with no argument is False; otherwise the argument's truthiness decides.
  if (name == "bool") {
    if (auto ok = arity(name, a, 0, 1); !ok) return ok;
    return XacroValue(!a.empty() && truthy(a[0]));
  }
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" counts as 1.
  if (name == "len") {
    if (auto ok = arity(name, a, 1, 1); !ok) return ok;
    const std::string* s = a[0].string();
    if (!s) return unexpected(cat("object of type '", type_name(a[0]), "' has no len()"));
    std::int64_t n = 0;  // code points, not bytes
    for (unsigned char c : *s)
      if ((c & 0xC0) != 0x80) ++n;
    return XacroValue(n);
  }
  return unexpected(cat("function '", name, "' is not available in xacro expressions"));
}

// Called only after the lookup finds nothing, so a property named pi shadows the constant. Both
// "pi" and "math.pi" resolve.
std::optional<XacroValue> builtin_constant(std::string_view name) {
  if (name.starts_with("math.")) name.remove_prefix(5);
  if (name == "pi") return XacroValue(std::numbers::pi);
  if (name == "e") return XacroValue(std::numbers::e);
  if (name == "tau") return XacroValue(2 * std::numbers::pi);
  if (name == "inf") return XacroValue(std::numeric_limits<double>::infinity());
  if (name == "nan") return XacroValue(std::numeric_limits<double>::quiet_NaN());
  return std::nullopt;
}

// ------------------------------------------------------------ evaluation

Evaluated eval(const Expr& e, const NameLookup& lookup, TextBudget& budget) {
  // Recurses over the tree and returns the first error met. The guard bounds recursion for deep
  // trees built from flat nodes.
  DepthGuard guard;
  if (!guard.ok()) return unexpected(std::string("expression nested too deeply"));
  switch (e.kind) {
    // A string constant is charged each time it is evaluated, so a literal re-evaluated on every
    // call counts every time; numbers cost nothing.
    case Kind::Const:
      if (const std::string* s = e.value.string()) {
        if (auto ok = budget.take(s->size()); !ok) return unexpected(std::move(ok.error()));
      }
      return e.value;
    case Kind::Name: {
      // The lookup result has three outcomes. An error propagates, and a value wins. An empty
      // answer falls back to the builtin constants and then to "not defined".
      auto found = lookup(e.name);
      if (!found) return unexpected(found.error());
      if (*found) return std::move(**found);
      if (auto c = builtin_constant(e.name)) return *c;
      return unexpected(cat("name '", e.name, "' is not defined"));
    }
    case Kind::Neg:
    case Kind::Pos: {
      auto x = eval(*e.kids[0], lookup, budget);
      if (!x) return x;
      if (!is_number(*x))
        return unexpected(cat("bad operand type for unary ", e.kind == Kind::Neg ? "-" : "+", ": '", type_name(*x), "'"));
      // Unary + turns a bool into an int, so +True gives 1, and -True gives -1, as in Python.
      if (e.kind == Kind::Pos) {
        if (is_intlike(*x)) return XacroValue(as_int(*x));
        return x;
      }
      if (is_intlike(*x)) {
        const auto i = as_int(*x);
        if (i == std::numeric_limits<std::int64_t>::min()) return unexpected(std::string("integer overflow"));
        return XacroValue(-i);
      }
      return XacroValue(-as_double(*x));
    }
    case Kind::Not: {
      auto x = eval(*e.kids[0], lookup, budget);
      if (!x) return x;
      return XacroValue(!truthy(*x));
    }
    // Returns the deciding operand itself, not a bool, and evaluates nothing after it. "0 or 'x'"
    // gives 'x', and "'' and f()" gives '' without calling f. If no operand decides, the last
    // value is returned.
    case Kind::And:
    case Kind::Or: {
      Evaluated last;
      for (const auto& k : e.kids) {
        last = eval(*k, lookup, budget);
        if (!last) return last;
        const bool t = truthy(*last);
        if (e.kind == Kind::And ? !t : t) return last;
      }
      return last;
    }
    // Each result feeds the next operator, so "'a' + 'b' + 'c'" charges the budget at each join.
    case Kind::Chain: {
      auto acc = eval(*e.kids[0], lookup, budget);
      if (!acc) return acc;
      for (std::size_t k = 1; k < e.kids.size(); ++k) {
        auto rhs = eval(*e.kids[k], lookup, budget);
        if (!rhs) return rhs;
        acc = binary(e.ops[k - 1], *acc, *rhs, budget);
        if (!acc) return acc;
      }
      return acc;
    }
    case Kind::Power: {
      auto a = eval(*e.kids[0], lookup, budget);
      if (!a) return a;
      auto b = eval(*e.kids[1], lookup, budget);
      if (!b) return b;
      return binary("**", *a, *b, budget);
    }
    // Each middle operand is evaluated once and reused as the next left side. Evaluation stops at
    // the first false pair without evaluating the rest, so "1 < 3 < 2" gives False.
    case Kind::Compare: {
      auto left = eval(*e.kids[0], lookup, budget);
      if (!left) return left;
      for (std::size_t k = 1; k < e.kids.size(); ++k) {
        auto right = eval(*e.kids[k], lookup, budget);
        if (!right) return right;
        auto r = compare(e.ops[k - 1], *left, *right);
        if (!r) return r;
        if (!truthy(*r)) return XacroValue(false);
        left = std::move(right);
      }
      return XacroValue(true);
    }
    // Only the chosen branch is evaluated, so "1 if True else 1/0" gives 1 with no error.
    case Kind::Cond: {
      auto c = eval(*e.kids[0], lookup, budget);
      if (!c) return c;
      return eval(*e.kids[truthy(*c) ? 1 : 2], lookup, budget);
    }
    // All arguments are evaluated left to right before the function name is checked, so an error
    // inside an argument is reported before an unknown function.
    case Kind::Call: {
      std::vector<XacroValue> args;
      for (const auto& k : e.kids) {
        auto v = eval(*k, lookup, budget);
        if (!v) return v;
        args.push_back(std::move(*v));
      }
      return call_builtin(e.name, args);
    }
  }
  throw zorvane_base::InternalError("unknown expression node");
}

}  // namespace

// Takes the shortest round-trip digits from to_chars in scientific form and lays them out as
// Python's repr. The layout is positional when the decimal exponent is from -4 to 15, and
// scientific otherwise. Examples: 1.5 gives "1.5", 100.0 gives "100.0", 0.0001 gives "0.0001",
// 1e-5 gives "1e-05", and 1e16 gives "1e+16".
std::string python_float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t i = 0;
  const bool negative = sci[0] == '-';
  if (negative) i = 1;
  const auto epos = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < epos; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  const char* ep = sci.data() + epos + 1;
  // The '+' is skipped because from_chars for integers does not accept a leading plus.
  if (*ep == '+') ++ep;
  std::from_chars(ep, sci.data() + sci.size(), exp10);
  const int point = exp10 + 1;  // digits before the decimal point
  std::string out;
  if (negative) out.push_back('-');
  const int n = static_cast<int>(digits.size());
  if (point > -4 && point <= 16) {
    // Example: 0.0001 has exponent -4, so point is -3, and the text is "0." then three zeros then
    // "1".
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exp10 < 0 ? '-' : '+');
  const int mag = exp10 < 0 ? -exp10 : exp10;
  // The exponent always has at least two digits, so 1e-5 prints "e-05".
  if (mag < 10) out.push_back('0');
  out += std::to_string(mag);
  return out;
}

// bools print as Python's True and False, and None as "None". Strings come back as they are,
// without quotes.
std::string to_text(const XacroValue& value) {
  switch (value.v.index()) {
    case 0: return "None";
    case 1: return std::get<bool>(value.v) ? "True" : "False";
    case 2: return std::to_string(std::get<std::int64_t>(value.v));
    case 3: return python_float_repr(std::get<double>(value.v));
    default: return std::get<std::string>(value.v);
  }
}

// Python truthiness: None, False, 0, 0.0 and "" are false. NaN is true because it is not equal to
// 0.
bool truthy(const XacroValue& value) {
  switch (value.v.index()) {
    case 0: return false;
    case 1: return std::get<bool>(value.v);
    case 2: return std::get<std::int64_t>(value.v) != 0;
    case 3: return std::get<double>(value.v) != 0;
    default: return !std::get<std::string>(value.v).empty();
  }
}

// Classifies raw property or argument text in this order. Single-quoted text gives the inner
// string; text containing '_' stays text; then an int, a float, the words true/True/false/False,
// and finally plain text. Examples: "3" gives int 3, " 3 " gives 3 as well because parsing trims,
// "3.0" gives a float, "inf" gives infinity, "'3'" gives the string "3", and "yes" stays text.
XacroValue literal_value(std::string text) {
  if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') return XacroValue(text.substr(1, text.size() - 2));
  // Python reads "1_000" as a number; xacro keeps such texts as names.
  if (text.find('_') != std::string::npos) return XacroValue(std::move(text));
  if (auto i = parse_int_text(text)) return XacroValue(*i);
  if (auto d = parse_float_text(text)) {
    // An integer too long for 64 bits is still a number to Python; keep it
    // numeric as the nearest float.
    return XacroValue(*d);
  }
  if (text == "true" || text == "True") return XacroValue(true);
  if (text == "false" || text == "False") return XacroValue(false);
  return XacroValue(std::move(text));
}

// A single piece over kMaxString fails without being charged; anything else counts toward the
// running total.
zorvane_base::Result<void, std::string> TextBudget::take(std::size_t n) {
  if (n > kMaxString) return unexpected(std::string("string result too long"));
  return take_total(n);
}

// Written as n > kMaxTotal - used_ so the sum cannot overflow. On failure used_ is pinned at
// kMaxTotal, so every later take of one byte or more also fails: once spent, the budget stays
// spent.
zorvane_base::Result<void, std::string> TextBudget::take_total(std::size_t n) {
  if (n > kMaxTotal - used_) {
    used_ = kMaxTotal;
    return unexpected(std::string("the expansion is too large (runaway macros?)"));
  }
  used_ += n;
  return {};
}

// A tokenizing or parsing error returns before any name is looked up, so the lookup is only
// consulted for expressions that parsed. The caller's budget is shared with every other evaluation
// that uses it.
zorvane_base::Result<XacroValue, std::string> evaluate_expression(std::string_view source, const NameLookup& lookup,
                                                                  TextBudget& budget) {
  auto toks = tokenize(source);
  if (!toks) return unexpected(toks.error());
  Parser parser(std::move(*toks));
  auto tree = parser.parse_all();
  if (!tree) return unexpected(tree.error());
  return eval(**tree, lookup, budget);
}

// A fresh budget is made for each call, so the limits apply to this one expression alone.
zorvane_base::Result<XacroValue, std::string> evaluate_expression(std::string_view source, const NameLookup& lookup) {
  TextBudget budget;
  return evaluate_expression(source, lookup, budget);
}

}  // namespace zorvane_urdf
