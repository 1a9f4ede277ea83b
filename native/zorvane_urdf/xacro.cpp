#include "zorvane_urdf/xacro.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <pugixml.hpp>

#include "zorvane_base/file.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_base/xml_reference.hpp"
#include "zorvane_urdf/xacro_expr.hpp"

namespace zorvane_urdf {

namespace fs = std::filesystem;
using zorvane_base::cat;
using zorvane_base::Result;
using zorvane_base::unexpected;

namespace {

// Bounds on the work of one expansion, so that a description whose macros
// multiply (each calling the next twice) fails instead of filling memory.
// The text it builds is bounded by its TextBudget.
constexpr std::size_t kMaxSteps = 2'000'000;

// Errors travel inside the expander as text; every level that knows more
// (the expression, the macro, the file) adds a line of context.
using Status = Result<void, std::string>;
using Value = Result<XacroValue, std::string>;

#define XACRO_TRY(expr)                                        \
  do {                                                         \
    auto xacro_try_result_ = (expr);                           \
    if (!xacro_try_result_) return unexpected(std::move(xacro_try_result_.error())); \
  } while (0)

// Real files declare the namespace as http://www.ros.org/wiki/xacro,
// http://ros.org/wiki/xacro or http://wiki.ros.org/xacro.
bool is_xacro_uri(std::string_view uri) {
  return uri.find("ros.org/wiki/xacro") != std::string_view::npos ||
         uri.find("wiki.ros.org/xacro") != std::string_view::npos;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_xml_space(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_xml_space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// A block of XML: a block property (the element's content, expanded where it
// is inserted) or a macro's block parameter (already expanded at the call,
// copied where it is inserted). `holder` keeps the parameter's document
// alive; property blocks point into input documents, which live for the
// whole expansion.
struct Block {
  std::shared_ptr<pugi::xml_document> holder;
  pugi::xml_node node;
  bool expanded = false;
};

struct Entry {
  // An evaluated value, a text still to be evaluated on first use, or a block.
  std::variant<XacroValue, std::string, Block> v;
  bool resolving = false;
};

struct Param {
  std::string name;
  int stars = 0;  // 1: *block (one element), 2: **block (an element's content)
  bool has_default = false;
  bool forward = false;  // ^ or ^|default: take the caller's property of the same name
  std::string default_text;
};

struct Macro {
  std::string name;
  std::vector<Param> params;
  pugi::xml_node body;
};

struct Scope {
  Scope* parent = nullptr;
  std::map<std::string, Entry, std::less<>> props;
  std::map<std::string, std::shared_ptr<const Macro>, std::less<>> macros;
  std::map<std::string, std::unique_ptr<Scope>, std::less<>> namespaces;
};

// Parses a macro's params text: "a b:=1 c:='0 0 0' d:=^ e:=^|2 *blk **content".
Result<std::vector<Param>, std::string> parse_params(std::string_view text) {
  std::vector<Param> out;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && is_xml_space(text[i])) ++i;
    if (i >= text.size()) break;
    Param p;
    while (i < text.size() && text[i] == '*' && p.stars < 2) {
      ++p.stars;
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && !is_xml_space(text[i]) && text[i] != ':' && text[i] != '=') ++i;
    p.name = std::string(text.substr(start, i - start));
    if (p.name.empty()) return unexpected(cat("malformed macro parameters `", text, "`"));
    if (i < text.size() && (text[i] == ':' || text[i] == '=')) {
      if (text[i] == ':') {
        if (i + 1 >= text.size() || text[i + 1] != '=') return unexpected(cat("malformed macro parameters `", text, "`"));
        ++i;
      }
      ++i;
      if (p.stars != 0) return unexpected(cat("block parameter `", p.name, "` cannot have a default"));
      if (i < text.size() && text[i] == '^') {
        p.forward = true;
        ++i;
        if (i < text.size() && text[i] == '|') ++i;
      }
      std::string def;
      while (i < text.size() && !is_xml_space(text[i])) {
        if (text[i] == '\'' || text[i] == '"') {
          const char q = text[i];
          const auto close = text.find(q, i + 1);
          if (close == std::string_view::npos) return unexpected(cat("unterminated quote in macro parameters `", text, "`"));
          def.append(text.substr(i, close + 1 - i));
          i = close + 1;
        } else {
          def.push_back(text[i++]);
        }
      }
      // "name:=^|" forwards without a fallback, like "name:=^".
      p.has_default = !p.forward || !def.empty();
      p.default_text = std::move(def);
    }
    for (const auto& q : out)
      if (q.name == p.name) return unexpected(cat("macro parameter `", p.name, "` is declared twice"));
    out.push_back(std::move(p));
  }
  return out;
}

// pugixml reports a failed allocation by an empty handle or a false
// result, never by an exception. Output that silently lost a node or a
// value would be wrong output: each such failure becomes std::bad_alloc,
// which the Python boundary raises as MemoryError.
pugi::xml_node made(pugi::xml_node n) {
  if (!n) throw std::bad_alloc();
  return n;
}
pugi::xml_attribute made(pugi::xml_attribute a) {
  if (!a) throw std::bad_alloc();
  return a;
}
template <class Handle>
void set_value(Handle h, const char* value) {
  if (!h.set_value(value)) throw std::bad_alloc();
}
void check_memory(const pugi::xml_parse_result& r) {
  if (r.status == pugi::status_out_of_memory) throw std::bad_alloc();
}

struct LoadedFile {
  std::shared_ptr<pugi::xml_document> doc;
  fs::path path;
  // The text the document was parsed from: node offsets map to its lines.
  std::string text;
};

std::string line_column(const std::string& text, std::ptrdiff_t offset) {
  const auto at = zorvane_base::line_column_at(text, offset < 0 ? 0 : static_cast<std::size_t>(offset));
  return cat("line ", at.line, ", column ", at.column);
}

// Reads and parses one xacro file. The error carries the top-level message
// and its detail.
Result<LoadedFile, XacroError> load_file(const fs::path& path) {
  auto text = zorvane_base::read_whole_file(path, {.max_bytes = zorvane_base::kMaxDescriptionBytes});
  if (!text) {
    const zorvane_base::FileError& e = text.error();
    const auto* os = e.get_if<zorvane_base::file_error::Os>();
    // The operating system's own text, without the "(os error n)" suffix.
    std::string detail = os ? std::generic_category().message(os->code) : e.reason();
    if (os && (os->code == ENOENT || os->code == ENOTDIR))
      return unexpected(xacro_error::Resolve{path.string(), std::move(detail)});
    return unexpected(xacro_error::Read{path.string(), std::move(detail)});
  }
  auto doc = std::make_shared<pugi::xml_document>();
  const pugi::xml_parse_result res =
      doc->load_buffer(text->data(), text->size(), pugi::parse_default, pugi::encoding_utf8);
  check_memory(res);
  if (!res) {
    return unexpected(
        xacro_error::Parse{cat(res.description(), " at ", line_column(*text, res.offset), " of `", path.string(), "`")});
  }
  if (!doc->document_element()) return unexpected(xacro_error::Parse{cat("no root element in `", path.string(), "`")});
  // pugixml keeps a reference it does not know (one a DOCTYPE declares
  // included: nothing here expands those) as literal text, which would
  // reach the robot as a name: refused as the URDF reader refuses it.
  if (auto bad = zorvane_base::first_bad_reference(*text))
    return unexpected(xacro_error::Parse{cat(bad->message, " at ", line_column(*text, static_cast<std::ptrdiff_t>(bad->offset)),
                                             " of `", path.string(), "`")});
  return LoadedFile{std::move(doc), path, std::move(*text)};
}

// Writes the output document into a string, taking no more than `budget`
// allows (indentation of deep trees adds up); past it, the rest is dropped
// and `overflow` set, for the caller to refuse.
class BoundedWriter : public pugi::xml_writer {
 public:
  explicit BoundedWriter(TextBudget& budget) : budget_(budget) {}
  void write(const void* data, std::size_t size) override {
    if (overflow_) return;
    if (!budget_.take_total(size)) {
      overflow_ = true;
      return;
    }
    text_.append(static_cast<const char*>(data), size);
  }
  bool overflow() const { return overflow_; }
  std::string take() { return std::move(text_); }

 private:
  TextBudget& budget_;
  std::string text_;
  bool overflow_ = false;
};

// The text of a value, moved out when it is a string.
std::string into_text(XacroValue&& v) {
  if (std::string* s = std::get_if<std::string>(&v.v)) return std::move(*s);
  return to_text(v);
}

// A value to store from an evaluated text: a string reads as a literal
// ("1.5" becomes a number), moved rather than copied.
XacroValue stored_value(XacroValue&& v) {
  if (std::string* s = std::get_if<std::string>(&v.v)) return literal_value(std::move(*s));
  return std::move(v);
}

std::string quote_expr(std::string_view s) { return cat("'", s, "'"); }

class Expander {
 public:
  explicit Expander(const XacroOptions& options) : options_(options), args_(options.args) {}

  Result<std::string, XacroError> run(const fs::path& path) {
    auto loaded = load_file(path);
    if (!loaded) return unexpected(loaded.error());
    const fs::path file = absolute_path(path);
    loaded->path = file;
    sources_.push_back(std::move(*loaded));
    files_.push_back(file);
    const pugi::xml_node root = sources_.back().doc->document_element();
    note_prefixes(root);
    auto status = expand_root(root);
    if (!status) return unexpected(refusal(path, std::move(status.error())));
    BoundedWriter out(budget_);
    out_.save(out, "  ", pugi::format_indent, pugi::encoding_utf8);
    if (out.overflow()) {
      constexpr const char* kTooLarge = "the expansion is too large (runaway macros?)";
      return unexpected(xacro_error::Process{path.string(), kTooLarge, "", kTooLarge});
    }
    return out.take();
  }

 private:
  const XacroOptions& options_;
  std::map<std::string, std::string> args_;
  std::vector<fs::path> files_;  // the include stack, innermost last
  // Every file read: its document, alive for macro bodies, and its path
  // and text, for the line of a node.
  std::vector<LoadedFile> sources_;
  // Where the first failure arose (the innermost node on its way out), and
  // the first xacro instruction met without its prefix, kept as plain XML,
  // which a later failure (an undefined name) most likely comes from.
  // (Sources are named by their index in sources_, which grows.)
  std::optional<std::pair<std::size_t, std::size_t>> fault_at_;
  std::optional<std::tuple<std::string, std::size_t, std::size_t>> unprefixed_;
  std::set<std::string, std::less<>> prefixes_{"xacro"};
  Scope root_;
  pugi::xml_document out_;
  pugi::xml_node out_root_;
  std::size_t steps_ = 0;
  TextBudget budget_;

  static fs::path absolute_path(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a.lexically_normal();
  }

  void note_prefixes(pugi::xml_node root) {
    for (pugi::xml_attribute a : root.attributes()) {
      const std::string_view n = a.name();
      if (n.starts_with("xmlns:") && is_xacro_uri(a.value())) prefixes_.insert(std::string(n.substr(6)));
    }
  }

  bool is_xacro_decl(pugi::xml_attribute a) const {
    const std::string_view n = a.name();
    if (!n.starts_with("xmlns:")) return false;
    return is_xacro_uri(a.value()) || prefixes_.contains(n.substr(6));
  }

  // The local name of a xacro instruction, or empty for plain elements.
  std::string_view xacro_local(pugi::xml_node n) const {
    const std::string_view q = n.name();
    const auto colon = q.find(':');
    if (colon == std::string_view::npos) return {};
    if (!prefixes_.contains(q.substr(0, colon))) return {};
    return q.substr(colon + 1);
  }

  Status count_step() {
    if (++steps_ > kMaxSteps) return unexpected(std::string("the expansion is too large (runaway macros?)"));
    return {};
  }

  // Text about to be copied into the output.
  Status count_bytes(std::size_t n) { return budget_.take_total(n); }
  // A string about to be built.
  Status charge(std::size_t n) { return budget_.take(n); }

  // Counts a copied subtree against the limits, node by node (a block
  // inserted twice per level doubles the output without other steps).
  Status account(pugi::xml_node top) {
    pugi::xml_node n = top;
    while (n) {
      XACRO_TRY(count_step());
      std::size_t bytes = std::string_view(n.name()).size() + std::string_view(n.value()).size();
      for (pugi::xml_attribute a : n.attributes()) bytes += std::string_view(a.value()).size();
      XACRO_TRY(count_bytes(bytes));
      if (n.first_child()) {
        n = n.first_child();
        continue;
      }
      while (n && n != top && !n.next_sibling()) n = n.parent();
      if (!n || n == top) break;
      n = n.next_sibling();
    }
    return {};
  }

  const fs::path& current_file() const { return files_.back(); }

  // ------------------------------------------------------------ lookups

  // Finds a (possibly dotted) property key visible from `scope`.
  Entry* find_entry(Scope& scope, std::string_view key, Scope** owner) {
    const auto dot = key.find('.');
    for (Scope* s = &scope; s; s = s->parent) {
      if (dot == std::string_view::npos) {
        if (auto it = s->props.find(key); it != s->props.end()) {
          *owner = s;
          return &it->second;
        }
      } else if (auto it = s->namespaces.find(key.substr(0, dot)); it != s->namespaces.end()) {
        return find_in_namespace(*it->second, key.substr(dot + 1), owner);
      }
    }
    return nullptr;
  }

  // Walks the dotted prefix of `key` down from namespace `ns`: the innermost
  // namespace it names, or none when one is missing. `key` is left holding
  // the last part.
  static Scope* walk_namespaces(Scope* ns, std::string_view& key) {
    for (auto dot = key.find('.'); dot != std::string_view::npos; dot = key.find('.')) {
      auto it = ns->namespaces.find(key.substr(0, dot));
      if (it == ns->namespaces.end()) return nullptr;
      ns = it->second.get();
      key = key.substr(dot + 1);
    }
    return ns;
  }

  Entry* find_in_namespace(Scope& ns, std::string_view key, Scope** owner) {
    Scope* inner = walk_namespaces(&ns, key);
    if (!inner) return nullptr;
    auto it = inner->props.find(key);
    if (it == inner->props.end()) return nullptr;
    *owner = inner;
    return &it->second;
  }

  // The macro named `name` and the scope its body sees as parent: the
  // namespace it came from for "ns.macro", otherwise none (the caller's).
  std::pair<std::shared_ptr<const Macro>, Scope*> find_macro(Scope& scope, std::string_view name) {
    const auto dot = name.find('.');
    for (Scope* s = &scope; s; s = s->parent) {
      if (dot == std::string_view::npos) {
        if (auto it = s->macros.find(name); it != s->macros.end()) return {it->second, nullptr};
      } else if (auto it = s->namespaces.find(name.substr(0, dot)); it != s->namespaces.end()) {
        std::string_view rest = name.substr(dot + 1);
        Scope* ns = walk_namespaces(it->second.get(), rest);
        if (!ns) return {nullptr, nullptr};
        auto m = ns->macros.find(rest);
        if (m == ns->macros.end()) return {nullptr, nullptr};
        return {m->second, ns};
      }
    }
    return {nullptr, nullptr};
  }

  // The value of a property entry, evaluating a lazy text on first use in
  // the scope that holds it.
  Value resolve(Entry& e, Scope& owner, std::string_view name) {
    if (const XacroValue* v = std::get_if<XacroValue>(&e.v)) return copy_value(*v);
    if (std::holds_alternative<Block>(e.v)) return unexpected(cat("`", name, "` is a block, not a value"));
    if (e.resolving) return unexpected(cat("circular property definition: `", name, "`"));
    DepthGuard guard;
    if (!guard.ok()) return unexpected(cat("property definitions nested too deeply at `", name, "`"));
    const std::string text = std::get<std::string>(e.v);
    e.resolving = true;
    auto r = eval_text(text, owner);
    e.resolving = false;
    if (!r) return unexpected(cat(r.error(), "\nwhen evaluating property `", name, "`"));
    e.v = stored_value(std::move(*r));
    return copy_value(std::get<XacroValue>(e.v));
  }

  // A copy of a stored value, charged before it is made: a property read a
  // thousand times costs a thousand copies.
  Value copy_value(const XacroValue& v) {
    if (const std::string* s = v.string()) XACRO_TRY(charge(s->size()));
    return v;
  }

  Result<std::optional<XacroValue>, std::string> lookup(Scope& scope, std::string_view name) {
    Scope* owner = nullptr;
    Entry* e = find_entry(scope, name, &owner);
    if (!e || std::holds_alternative<Block>(e->v)) return std::optional<XacroValue>();
    auto v = resolve(*e, *owner, name);
    if (!v) return unexpected(v.error());
    return std::optional<XacroValue>(std::move(*v));
  }

  // ------------------------------------------------------------ text

  // One $(...) substitution.
  Result<std::string, std::string> substitute(std::string_view inner) {
    const std::vector<std::string> words = split_words(inner);
    const std::string whole = cat("$(", inner, ")");
    if (words.empty()) return unexpected(cat("empty substitution `", whole, "`"));
    const std::string& cmd = words[0];
    if (cmd == "arg") {
      if (words.size() != 2) return unexpected(cat("$(arg) takes one name: `", whole, "`"));
      auto it = args_.find(words[1]);
      if (it == args_.end()) return unexpected(cat("undefined substitution argument `", words[1], "`"));
      XACRO_TRY(charge(it->second.size()));
      return it->second;
    }
    if (cmd == "find") {
      if (words.size() != 2) return unexpected(cat("$(find) takes one package name: `", whole, "`"));
      const fs::path dir = find_package(words[1], options_.package_paths);
      if (dir.empty()) {
        return unexpected(cat("package `", words[1],
                              "` not found in the package map, ROS_PACKAGE_PATH, AMENT_PREFIX_PATH or COLCON_PREFIX_PATH"));
      }
      // A relative package directory (from the package map) means one below
      // the working directory, not below the including file.
      return absolute_path(dir).string();
    }
    if (cmd == "dirname") {
      if (words.size() != 1) return unexpected(cat("$(dirname) takes no argument: `", whole, "`"));
      return current_file().parent_path().string();
    }
    if (cmd == "env" || cmd == "optenv") return unexpected(cat("$(env) and $(optenv) are not supported: `", whole, "`"));
    return unexpected(cat("unknown substitution `", whole, "` (supported: arg, find, dirname)"));
  }

  // Replaces the $(...) substitutions of an expression's source.
  Result<std::string, std::string> substitute_all(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      if (text.substr(i, 2) == "$(") {
        const auto close = text.find(')', i + 2);
        if (close == std::string_view::npos) return unexpected(cat("unterminated substitution `", text.substr(i), "`"));
        auto s = substitute(text.substr(i + 2, close - i - 2));
        if (!s) return unexpected(s.error());
        if (out.size() + s->size() > TextBudget::kMaxString) return unexpected(std::string("string result too long"));
        out += *s;
        i = close + 1;
        continue;
      }
      out.push_back(text[i++]);
    }
    XACRO_TRY(charge(out.size()));
    return out;
  }

  // Evaluates an attribute or text: "${expr}" expressions and "$(cmd ...)"
  // substitutions; "$${" and "$$(" stand for "${" and "$(". A text that is
  // one expression keeps the expression's type; otherwise the pieces are
  // joined as text.
  Value eval_text(std::string_view text, Scope& scope) {
    if (text.find('$') == std::string_view::npos) {
      XACRO_TRY(charge(text.size()));
      return XacroValue(std::string(text));
    }
    std::vector<XacroValue> parts;
    std::string lit;
    const auto flush = [&]() -> Status {
      if (lit.empty()) return {};
      XACRO_TRY(charge(lit.size()));
      parts.emplace_back(std::move(lit));
      lit.clear();
      return {};
    };
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '$') {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("$${") || rest.starts_with("$$(")) {
          lit.append(rest.substr(1, 2));
          i += 3;
          continue;
        }
        if (rest.starts_with("${")) {
          const auto close = text.find('}', i + 2);
          if (close == std::string_view::npos) return unexpected(cat("invalid expression: `", rest, "`"));
          XACRO_TRY(flush());
          const std::string_view inner = text.substr(i + 2, close - i - 2);
          auto src = substitute_all(inner);
          if (!src) return unexpected(src.error());
          auto v = evaluate_expression(*src, [&](std::string_view n) { return lookup(scope, n); }, budget_);
          if (!v) return unexpected(cat(v.error(), "\nwhen evaluating expression ", quote_expr(*src)));
          parts.push_back(std::move(*v));
          i = close + 1;
          continue;
        }
        if (rest.starts_with("$(")) {
          const auto close = text.find(')', i + 2);
          if (close == std::string_view::npos) return unexpected(cat("unterminated substitution `", rest, "`"));
          XACRO_TRY(flush());
          auto s = substitute(text.substr(i + 2, close - i - 2));
          if (!s) return unexpected(s.error());
          parts.emplace_back(std::move(*s));
          i = close + 1;
          continue;
        }
      }
      lit.push_back(text[i++]);
    }
    XACRO_TRY(flush());
    if (parts.empty()) return XacroValue(std::string());
    if (parts.size() == 1) return std::move(parts[0]);
    // The joined text is a new string as long as all pieces together: the
    // limits are checked before it is built.
    std::size_t size = 0;
    for (auto& p : parts) {
      if (!p.is_string()) p = XacroValue(to_text(p));
      size += p.string()->size();
      if (size > TextBudget::kMaxString) return unexpected(std::string("string result too long"));
    }
    XACRO_TRY(charge(size));
    std::string joined;
    joined.reserve(size);
    for (const auto& p : parts) joined += *p.string();
    return XacroValue(std::move(joined));
  }

  Result<std::string, std::string> eval_string(std::string_view text, Scope& scope) {
    auto v = eval_text(text, scope);
    if (!v) return unexpected(v.error());
    return into_text(std::move(*v));
  }

  // A value to store for a macro parameter or an eagerly evaluated property.
  Value eval_stored(std::string_view text, Scope& scope) {
    auto v = eval_text(text, scope);
    if (!v) return v;
    return stored_value(std::move(*v));
  }

  // ------------------------------------------------------------ elements

  Status expand_root(pugi::xml_node root) {
    if (!xacro_local(root).empty()) return unexpected(cat("the root element `", root.name(), "` is a xacro instruction"));
    out_root_ = made(out_.append_child(root.name()));
    XACRO_TRY(copy_attributes(root, out_root_, root_));
    return expand_children(root, out_root_, root_);
  }

  Status copy_attributes(pugi::xml_node in, pugi::xml_node out, Scope& scope) {
    for (pugi::xml_attribute a : in.attributes()) {
      if (is_xacro_decl(a)) continue;
      auto v = eval_string(a.value(), scope);
      if (!v) return unexpected(cat(v.error(), "\nin attribute `", a.name(), "` of <", in.name(), ">"));
      XACRO_TRY(count_bytes(v->size()));
      set_value(made(out.append_attribute(a.name())), v->c_str());
    }
    return {};
  }

  Status expand_children(pugi::xml_node in, pugi::xml_node out, Scope& scope) {
    for (pugi::xml_node c = in.first_child(); c; c = c.next_sibling()) XACRO_TRY(expand_node(c, out, scope));
    return {};
  }

  // The source (its index) and 1-based line a node of an input document
  // starts at.
  std::optional<std::pair<std::size_t, std::size_t>> line_of(pugi::xml_node n) const {
    const pugi::xml_node doc = n.root();
    const std::ptrdiff_t offset = n.offset_debug();
    if (offset < 0) return std::nullopt;
    for (std::size_t i = 0; i < sources_.size(); ++i)
      if (doc == *sources_[i].doc)
        return std::pair{i, zorvane_base::line_column_at(sources_[i].text, static_cast<std::size_t>(offset)).line};
    return std::nullopt;
  }

  std::string where_text(const std::pair<std::size_t, std::size_t>& at) const {
    if (at.first == 0) return cat("line ", at.second);
    return cat("line ", at.second, " of `", sources_[at.first].path.string(), "`");
  }

  // The refusal of the whole expansion: the innermost cause, with the
  // expression and property it arose in, at the line of the node it
  // arose at.
  XacroError refusal(const fs::path& path, std::string detail) const {
    std::string cause = detail.substr(0, detail.find('\n'));
    std::string expression, property;
    for (std::size_t at = detail.find('\n'); at != std::string::npos;) {
      const std::size_t next = detail.find('\n', at + 1);
      const std::string_view line = std::string_view(detail).substr(at + 1, next == std::string::npos ? next : next - at - 1);
      constexpr std::string_view kExpr = "when evaluating expression ", kProp = "when evaluating property ";
      if (expression.empty() && line.starts_with(kExpr)) expression = line.substr(kExpr.size());
      if (property.empty() && line.starts_with(kProp)) property = line.substr(kProp.size());
      at = next;
    }
    std::string where = fault_at_ ? where_text(*fault_at_) : "";
    // The expression as written, quoted by the evaluator's chain ('...').
    if (expression.size() >= 2 && expression.front() == '\'' && expression.back() == '\'')
      where += cat(where.empty() ? "" : ", ", "in `", std::string_view(expression).substr(1, expression.size() - 2), "`");
    if (!property.empty()) where += cat(" of property ", property);
    if (unprefixed_) {
      const auto& [name, source, line] = *unprefixed_;
      cause += cat(" (<", name, "> at ", where_text({source, line}),
                   " has no xacro: prefix, so it was kept as plain XML and defines nothing)");
    }
    return xacro_error::Process{path.string(), std::move(detail), std::move(where), std::move(cause)};
  }

  Status expand_node(pugi::xml_node in, pugi::xml_node out, Scope& scope) {
    auto status = expand_node_here(in, out, scope);
    if (!status && !fault_at_) fault_at_ = line_of(in);
    return status;
  }

  Status expand_node_here(pugi::xml_node in, pugi::xml_node out, Scope& scope) {
    XACRO_TRY(count_step());
    switch (in.type()) {
      case pugi::node_pcdata: {
        auto v = eval_string(in.value(), scope);
        if (!v) return unexpected(v.error());
        XACRO_TRY(count_bytes(v->size()));
        set_value(made(out.append_child(pugi::node_pcdata)), v->c_str());
        return {};
      }
      case pugi::node_cdata:
        XACRO_TRY(count_bytes(std::string_view(in.value()).size()));
        made(out.append_copy(in));
        return {};
      case pugi::node_element: break;
      default: return {};  // comments, processing instructions
    }
    DepthGuard guard;
    if (!guard.ok()) return unexpected(cat("elements or macros nested too deeply at <", in.name(), ">"));
    const std::string_view local = xacro_local(in);
    if (local.empty()) {
      static constexpr std::string_view kInstructions[] = {"property", "macro", "arg", "include", "insert_block"};
      if (!unprefixed_ && std::find(std::begin(kInstructions), std::end(kInstructions), in.name()) != std::end(kInstructions))
        if (const auto at = line_of(in)) unprefixed_.emplace(in.name(), at->first, at->second);
      pugi::xml_node el = made(out.append_child(in.name()));
      XACRO_TRY(count_bytes(std::string_view(in.name()).size()));
      XACRO_TRY(copy_attributes(in, el, scope));
      return expand_children(in, el, scope);
    }
    if (local == "property") return define_property(in, scope);
    if (local == "arg") return define_arg(in, scope);
    if (local == "macro") return define_macro(in, scope);
    if (local == "include") return include(in, out, scope);
    if (local == "if" || local == "unless") return conditional(in, out, scope, local == "unless");
    if (local == "insert_block") return insert_block(in, out, scope);
    if (local == "element") return make_element(in, out, scope);
    if (local == "attribute") return make_attribute(in, out, scope);
    if (local == "call") {
      auto name = required(in, "macro");
      if (!name) return unexpected(name.error());
      auto macro_name = eval_string(*name, scope);
      if (!macro_name) return unexpected(macro_name.error());
      return call_macro(in, out, scope, *macro_name, "macro");
    }
    return call_macro(in, out, scope, local, nullptr);
  }

  static Result<std::string, std::string> required(pugi::xml_node in, const char* attr) {
    pugi::xml_attribute a = in.attribute(attr);
    if (!a) return unexpected(cat("<", in.name(), "> needs the attribute `", attr, "`"));
    return std::string(a.value());
  }

  Status define_property(pugi::xml_node in, Scope& scope) {
    auto name_attr = required(in, "name");
    if (!name_attr) return unexpected(name_attr.error());
    const std::string name = *name_attr;
    if (name.empty()) return unexpected(std::string("a property needs a non-empty name"));
    Scope* target = &scope;
    const std::string_view where = in.attribute("scope").value();
    if (where == "parent") {
      if (scope.parent) target = scope.parent;
    } else if (where == "global") {
      target = &root_;
    } else if (!where.empty() && where != "local") {
      return unexpected(cat("unknown property scope `", where, "` of property `", name, "`"));
    }
    pugi::xml_attribute value = in.attribute("value");
    pugi::xml_attribute def = in.attribute("default");
    if (!value && def) {
      Scope* owner = nullptr;
      if (find_entry(scope, name, &owner)) return {};
      value = def;
    }
    if (!value) {
      // A block property: its content is expanded where it is inserted.
      target->props.insert_or_assign(cat("**", name), Entry{Block{nullptr, in, false}});
      return {};
    }
    const bool lazy = target == &scope && std::string_view(in.attribute("lazy_eval").value()) != "false";
    if (lazy) {
      XACRO_TRY(charge(std::string_view(value.value()).size()));
      XacroValue lit = literal_value(value.value());
      if (lit.is_string()) target->props.insert_or_assign(name, Entry{std::move(*lit.string())});
      else target->props.insert_or_assign(name, Entry{std::move(lit)});
      return {};
    }
    auto v = eval_stored(value.value(), scope);
    if (!v) return unexpected(cat(v.error(), "\nin property `", name, "`"));
    target->props.insert_or_assign(name, Entry{std::move(*v)});
    return {};
  }

  Status define_arg(pugi::xml_node in, Scope& scope) {
    auto name = required(in, "name");
    if (!name) return unexpected(name.error());
    if (args_.contains(*name)) return {};
    pugi::xml_attribute def = in.attribute("default");
    if (!def) return {};
    auto v = eval_string(def.value(), scope);
    if (!v) return unexpected(cat(v.error(), "\nin the default of argument `", *name, "`"));
    args_.emplace(*name, std::move(*v));
    return {};
  }

  Status define_macro(pugi::xml_node in, Scope& scope) {
    auto name = required(in, "name");
    if (!name) return unexpected(name.error());
    std::string_view n = *name;
    if (n.starts_with("xacro:")) n.remove_prefix(6);
    auto params = parse_params(in.attribute("params").value());
    if (!params) return unexpected(cat(params.error(), "\nin macro `", n, "`"));
    auto m = std::make_shared<Macro>();
    m->name = std::string(n);
    m->params = std::move(*params);
    m->body = in;
    scope.macros.insert_or_assign(m->name, std::move(m));
    return {};
  }

  Status include(pugi::xml_node in, pugi::xml_node out, Scope& scope) {
    auto filename = required(in, "filename");
    if (!filename) return unexpected(filename.error());
    auto name = eval_string(*filename, scope);
    if (!name) return unexpected(name.error());
    fs::path path(*name);
    if (path.is_relative()) path = current_file().parent_path() / path;
    path = absolute_path(path);
    for (const auto& f : files_)
      if (f == path) return unexpected(cat("`", path.string(), "` includes itself"));
    DepthGuard guard;
    if (!guard.ok()) return unexpected(cat("includes nested too deeply at `", path.string(), "`"));
    auto loaded = load_file(path);
    if (!loaded) {
      const XacroError& e = loaded.error();
      if (e.is<xacro_error::Parse>()) return unexpected(e.message());
      return unexpected(cat(e.message(), e.detail().empty() ? "" : ": ", e.detail()));
    }
    sources_.push_back(std::move(*loaded));
    const pugi::xml_node root = sources_.back().doc->document_element();
    note_prefixes(root);
    // Namespace declarations of the included root (other than xacro's) move
    // to the output root so that prefixed elements stay well-formed.
    for (pugi::xml_attribute a : root.attributes()) {
      const std::string_view an = a.name();
      if (!an.starts_with("xmlns") || is_xacro_decl(a)) continue;
      if (!out_root_.attribute(a.name())) set_value(made(out_root_.append_attribute(a.name())), a.value());
    }
    Scope* target = &scope;
    const std::string ns = in.attribute("ns").value();
    if (!ns.empty()) {
      auto& slot = scope.namespaces[ns];
      if (!slot) {
        slot = std::make_unique<Scope>();
        slot->parent = &scope;
      }
      target = slot.get();
    }
    files_.push_back(path);
    auto status = expand_children(root, out, *target);
    files_.pop_back();
    if (!status) return unexpected(cat(status.error(), "\nin file `", path.string(), "`"));
    return {};
  }

  Result<bool, std::string> condition(pugi::xml_node in, Scope& scope) {
    auto text = required(in, "value");
    if (!text) return unexpected(text.error());
    auto v = eval_text(*text, scope);
    if (!v) return unexpected(v.error());
    const std::string* s = v->string();
    if (!s) return truthy(*v);
    if (*s == "true" || *s == "True") return true;
    if (*s == "false" || *s == "False") return false;
    const XacroValue lit = literal_value(*s);
    if (const auto* i = std::get_if<std::int64_t>(&lit.v)) return *i != 0;
    return unexpected(cat("condition `", *text, "` evaluated to `", *s, "`, which is not a boolean"));
  }

  Status conditional(pugi::xml_node in, pugi::xml_node out, Scope& scope, bool negate) {
    auto c = condition(in, scope);
    if (!c) return unexpected(c.error());
    if (*c != negate) return expand_children(in, out, scope);
    return {};
  }

  Status insert_block(pugi::xml_node in, pugi::xml_node out, Scope& scope) {
    auto name = required(in, "name");
    if (!name) return unexpected(name.error());
    // The nearest scope that has a block of that name wins, so a macro's
    // block parameter shadows a block property of the same name outside.
    Entry* e = nullptr;
    bool content = true;
    const std::string many = cat("**", *name), one = cat("*", *name);
    for (Scope* s = &scope; s && !e; s = s->parent) {
      if (auto it = s->props.find(many); it != s->props.end()) {
        e = &it->second;
      } else if (auto it1 = s->props.find(one); it1 != s->props.end()) {
        e = &it1->second;
        content = false;
      }
    }
    if (!e || !std::holds_alternative<Block>(e->v)) return unexpected(cat("undefined block `", *name, "`"));
    const Block block = std::get<Block>(e->v);  // keeps the holder alive while inserting
    if (!block.expanded) return expand_children(block.node, out, scope);
    const auto copy = [&](pugi::xml_node n) -> Status {
      XACRO_TRY(account(n));
      made(out.append_copy(n));
      return {};
    };
    if (content) {
      for (pugi::xml_node c = block.node.first_child(); c; c = c.next_sibling()) XACRO_TRY(copy(c));
    } else {
      XACRO_TRY(copy(block.node));
    }
    return {};
  }

  Status make_element(pugi::xml_node in, pugi::xml_node out, Scope& scope) {
    std::string name_attr;
    bool found = false;
    for (pugi::xml_attribute a : in.attributes()) {
      const std::string_view an = a.name();
      const auto colon = an.find(':');
      if (colon != std::string_view::npos && an.substr(colon + 1) == "name" && prefixes_.contains(an.substr(0, colon))) {
        name_attr = a.value();
        found = true;
      }
    }
    if (!found) return unexpected(std::string("<xacro:element> needs the attribute `xacro:name`"));
    auto name = eval_string(name_attr, scope);
    if (!name) return unexpected(name.error());
    if (trim(*name).empty()) return unexpected(std::string("<xacro:element> got an empty element name"));
    pugi::xml_node el = made(out.append_child(name->c_str()));
    for (pugi::xml_attribute a : in.attributes()) {
      const std::string_view an = a.name();
      const auto colon = an.find(':');
      if (is_xacro_decl(a)) continue;
      if (colon != std::string_view::npos && prefixes_.contains(an.substr(0, colon))) continue;
      auto v = eval_string(a.value(), scope);
      if (!v) return unexpected(v.error());
      XACRO_TRY(count_bytes(v->size()));
      set_value(made(el.append_attribute(a.name())), v->c_str());
    }
    return expand_children(in, el, scope);
  }

  Status make_attribute(pugi::xml_node in, pugi::xml_node out, Scope& scope) {
    auto name_attr = required(in, "name");
    if (!name_attr) return unexpected(name_attr.error());
    auto value_attr = required(in, "value");
    if (!value_attr) return unexpected(value_attr.error());
    auto name = eval_string(*name_attr, scope);
    if (!name) return unexpected(name.error());
    auto value = eval_string(*value_attr, scope);
    if (!value) return unexpected(value.error());
    if (out.type() != pugi::node_element) return unexpected(std::string("<xacro:attribute> outside an element"));
    if (trim(*name).empty()) return unexpected(std::string("<xacro:attribute> got an empty attribute name"));
    XACRO_TRY(count_bytes(value->size()));
    pugi::xml_attribute a = out.attribute(name->c_str());
    if (!a) a = made(out.append_attribute(name->c_str()));
    set_value(a, value->c_str());
    return {};
  }

  Status call_macro(pugi::xml_node in, pugi::xml_node out, Scope& scope, std::string_view name, const char* skip) {
    const auto [macro, ns] = find_macro(scope, name);
    if (!macro) return unexpected(cat("unknown macro name: xacro:", name));
    DepthGuard guard;
    if (!guard.ok()) return unexpected(cat("macro calls nested too deeply at `", name, "`"));
    // `macro` is held here: the body may redefine its own name.
    auto status = call_macro_checked(*macro, ns, in, out, scope, skip);
    if (!status) return unexpected(cat(status.error(), "\nwhen instantiating macro `", macro->name, "`"));
    return {};
  }

  Status call_macro_checked(const Macro& macro, Scope* ns, pugi::xml_node in, pugi::xml_node out, Scope& scope,
                            const char* skip) {
    Scope callee;
    callee.parent = ns ? ns : &scope;
    std::set<std::string, std::less<>> given;
    for (pugi::xml_attribute a : in.attributes()) {
      const std::string_view an = a.name();
      if (skip && an == skip) continue;
      if (is_xacro_decl(a)) continue;
      const Param* p = nullptr;
      for (const auto& q : macro.params)
        if (q.stars == 0 && q.name == an) p = &q;
      if (!p) return unexpected(cat("invalid parameter `", an, "`"));
      auto v = eval_stored(a.value(), scope);
      if (!v) return unexpected(cat(v.error(), "\nin parameter `", an, "`"));
      callee.props.insert_or_assign(std::string(an), Entry{std::move(*v)});
      given.insert(std::string(an));
    }
    // Block arguments are the call's child elements, expanded in the
    // caller's scope, taken in the order of the block parameters.
    std::shared_ptr<pugi::xml_document> holder;
    pugi::xml_node next;
    if (in.first_child()) {
      holder = std::make_shared<pugi::xml_document>();
      pugi::xml_node box = made(holder->append_child("blocks"));
      XACRO_TRY(expand_children(in, box, scope));
      next = box.first_child();
    }
    const auto skip_text = [&] {
      while (next && next.type() != pugi::node_element) next = next.next_sibling();
    };
    for (const auto& p : macro.params) {
      if (p.stars == 0) continue;
      skip_text();
      if (!next) return unexpected(cat("not enough blocks: block parameter `", p.name, "` has none"));
      callee.props.insert_or_assign(cat(p.stars == 2 ? "**" : "*", p.name), Entry{Block{holder, next, true}});
      next = next.next_sibling();
    }
    skip_text();
    if (next) return unexpected(cat("unused block <", next.name(), ">"));
    std::vector<std::string> missing;
    for (const auto& p : macro.params) {
      if (p.stars != 0 || given.contains(p.name)) continue;
      if (p.forward) {
        auto outer = lookup(scope, p.name);
        if (!outer) return unexpected(outer.error());
        if (*outer) {
          callee.props.insert_or_assign(p.name, Entry{std::move(**outer)});
          continue;
        }
        if (!p.has_default) return unexpected(cat("undefined property to forward: `", p.name, "`"));
      }
      if (!p.has_default) {
        missing.push_back(p.name);
        continue;
      }
      auto v = eval_stored(p.default_text, scope);
      if (!v) return unexpected(cat(v.error(), "\nin the default of parameter `", p.name, "`"));
      callee.props.insert_or_assign(p.name, Entry{std::move(*v)});
    }
    if (!missing.empty()) return unexpected(cat("undefined parameters ", zorvane_base::debug_list(missing)));
    return expand_children(macro.body, out, callee);
  }
};

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The <name> of a package.xml, or empty.
std::string package_xml_name(const fs::path& dir) {
  const auto text = zorvane_base::read_whole_file(dir / "package.xml", {.max_bytes = zorvane_base::kMaxDescriptionBytes});
  if (!text) return {};
  pugi::xml_document doc;
  const pugi::xml_parse_result res = doc.load_buffer(text->data(), text->size(), pugi::parse_default, pugi::encoding_utf8);
  check_memory(res);
  if (!res) return {};
  return std::string(trim(doc.child("package").child_value("name")));
}

std::vector<std::string> env_list(const char* var) {
  std::vector<std::string> out;
  const char* v = std::getenv(var);
  if (!v) return out;
  std::string_view s(v);
  while (true) {
    const auto colon = s.find(':');
    const std::string_view part = s.substr(0, colon);
    if (!part.empty()) out.emplace_back(part);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

fs::path find_package(const std::string& name, const std::map<std::string, std::string>& package_paths) {
  if (auto it = package_paths.find(name); it != package_paths.end()) return fs::path(it->second);
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  for (const std::string& root : env_list("ROS_PACKAGE_PATH")) {
    const fs::path r(root);
    if (is_dir(r / name)) return r / name;
    if (package_xml_name(r) == name) return r;
    std::error_code ec;
    std::vector<fs::path> subdirs;
    for (fs::directory_iterator it(r, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) subdirs.push_back(it->path());
    }
    std::sort(subdirs.begin(), subdirs.end());
    for (const auto& d : subdirs)
      if (package_xml_name(d) == name) return d;
  }
  for (const char* var : {"AMENT_PREFIX_PATH", "COLCON_PREFIX_PATH"}) {
    for (const std::string& prefix : env_list(var)) {
      const fs::path p(prefix);
      if (is_dir(p / "share" / name)) return p / "share" / name;
      if (std::string_view(var) == "COLCON_PREFIX_PATH" && is_dir(p / name / "share" / name))
        return p / name / "share" / name;
    }
  }
  return {};
}

Result<std::string, XacroError> expand_xacro_file(const fs::path& path, const XacroOptions& options) {
  Expander expander(options);
  return expander.run(path);
}

}  // namespace zorvane_urdf

#undef XACRO_TRY
