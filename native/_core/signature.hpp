#pragma once
// The parameter list of one Python-callable, read from its text signature.
//
// Every method and function of the module is described once by the text
// Python shows for it, "(robot, base_position=None, *, name=None)". The same
// text goes into the docstring (so `inspect.signature` reports it) and, read
// here at compile time, drives argument binding, so the two can never drift
// apart. Defaults are only noted as present: their values belong to the C++
// code that converts the argument, since some are shown symbolically
// (`gravity=...`).
//
// No Python here: the header is plain constexpr C++ and is unit-tested alone.

#include <array>
#include <cstddef>
#include <string_view>

namespace _core {

struct Param {
  std::string_view name;
  bool has_default = false;
  bool keyword_only = false;  // listed after the bare `*`
  bool var_keyword = false;   // `**name`: the keywords no other parameter takes
};

struct Signature {
  static constexpr std::size_t kMaxParams = 40;

  std::string_view text;  // "(a, b=1, *, c)", kept for the docstring
  std::array<Param, kMaxParams> params{};
  std::size_t count = 0;       // all parameters
  std::size_t positional = 0;  // parameters before the bare `*`
  std::size_t positional_defaults = 0;
  bool var_keyword = false;  // the last parameter is `**name`

  constexpr const Param* begin() const { return params.data(); }
  constexpr const Param* end() const { return params.data() + count; }

  // Index of the parameter called `name`, or `count` when there is none.
  constexpr std::size_t index_of(std::string_view name) const {
    for (std::size_t i = 0; i < count; ++i)
      if (params[i].name == name) return i;
    return count;
  }
};

// Why a text signature could not be read; `None` when it could.
enum class SignatureFault {
  None,
  MissingParentheses,
  BadName,
  DuplicateName,
  RequiredAfterDefault,   // `(a=1, b)`: Python itself refuses that layout
  StarWithoutKeywords,    // a bare `*` must be followed by a parameter
  SecondStar,
  UnbalancedDefault,      // brackets or quotes of a default left open
  TooManyParams,
  ParamAfterVarKeywords,  // `**name` must come last
};

struct SignatureParse {
  Signature signature;
  SignatureFault fault = SignatureFault::None;
};

namespace detail {

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n'; }
constexpr bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// End of the default expression starting at `i`: the next comma outside
// brackets and string literals, or the end of the text.
constexpr std::size_t default_end(std::string_view s, std::size_t i, bool& balanced) {
  int depth = 0;
  char quote = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == '\\') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (--depth < 0) break;
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  balanced = depth == 0 && quote == 0;
  return i;
}

}  // namespace detail

// Reads a text signature. Usable at run time (tests) and compile time.
constexpr SignatureParse parse_signature(std::string_view text) {
  SignatureParse out;
  Signature& sig = out.signature;
  sig.text = text;
  const std::string_view t = detail::trim(text);
  if (t.size() < 2 || t.front() != '(' || t.back() != ')') {
    out.fault = SignatureFault::MissingParentheses;
    return out;
  }
  const std::string_view body = t.substr(1, t.size() - 2);
  if (detail::trim(body).empty()) return out;

  bool keyword_only = false;
  bool star_pending = false;  // a `*` not yet followed by a parameter
  std::size_t i = 0;
  while (true) {
    // One item up to the next top-level comma.
    std::size_t j = i;
    while (j < body.size() && body[j] != ',' && body[j] != '=') ++j;
    const std::string_view name = detail::trim(body.substr(i, j - i));
    bool has_default = false;
    if (j < body.size() && body[j] == '=') {
      has_default = true;
      bool balanced = true;
      j = detail::default_end(body, j + 1, balanced);
      if (!balanced) {
        out.fault = SignatureFault::UnbalancedDefault;
        return out;
      }
    }
    if (sig.var_keyword) {
      out.fault = SignatureFault::ParamAfterVarKeywords;
      return out;
    }
    if (name.size() > 2 && name.substr(0, 2) == "**" && !has_default) {
      const std::string_view bare = name.substr(2);
      if (!detail::is_name_start(bare.front())) {
        out.fault = SignatureFault::BadName;
        return out;
      }
      for (char c : bare)
        if (!detail::is_name_char(c)) {
          out.fault = SignatureFault::BadName;
          return out;
        }
      if (sig.index_of(bare) != sig.count) {
        out.fault = SignatureFault::DuplicateName;
        return out;
      }
      if (sig.count == Signature::kMaxParams) {
        out.fault = SignatureFault::TooManyParams;
        return out;
      }
      sig.var_keyword = true;
      star_pending = false;
      sig.params[sig.count++] = Param{bare, true, true, true};
    } else if (name == "*" && !has_default) {
      if (keyword_only) {
        out.fault = SignatureFault::SecondStar;
        return out;
      }
      keyword_only = true;
      star_pending = true;
    } else {
      if (name.empty() || !detail::is_name_start(name.front())) {
        out.fault = SignatureFault::BadName;
        return out;
      }
      for (char c : name)
        if (!detail::is_name_char(c)) {
          out.fault = SignatureFault::BadName;
          return out;
        }
      if (sig.index_of(name) != sig.count) {
        out.fault = SignatureFault::DuplicateName;
        return out;
      }
      if (sig.count == Signature::kMaxParams) {
        out.fault = SignatureFault::TooManyParams;
        return out;
      }
      if (!keyword_only) {
        if (!has_default && sig.positional_defaults > 0) {
          out.fault = SignatureFault::RequiredAfterDefault;
          return out;
        }
        ++sig.positional;
        if (has_default) ++sig.positional_defaults;
      }
      star_pending = false;
      sig.params[sig.count++] = Param{name, has_default, keyword_only};
    }
    if (j >= body.size()) break;
    i = j + 1;  // past the comma
  }
  if (star_pending) out.fault = SignatureFault::StarWithoutKeywords;
  return out;
}

// The description of one callable: its qualified name as error messages
// show it ("Scene.add_robot", "Physics", "project_schema"), its text
// signature and its documentation text. Built at compile time; a malformed
// signature does not compile.
struct Callable {
  std::string_view qualname;
  Signature signature;
  std::string_view doc;

  consteval Callable(std::string_view qualname_, std::string_view text, std::string_view doc_)
      : qualname(qualname_), signature(checked(text)), doc(doc_) {}

  // The name Python shows: the part after the last dot of the qualname.
  constexpr std::string_view name() const {
    const auto dot = qualname.rfind('.');
    return dot == std::string_view::npos ? qualname : qualname.substr(dot + 1);
  }

 private:
  static consteval Signature checked(std::string_view text) {
    const SignatureParse p = parse_signature(text);
    if (p.fault != SignatureFault::None) throw "malformed text signature";
    return p.signature;
  }
};

}  // namespace _core
