#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <map>

#include "zorvane_base/text.hpp"
#include "zorvane_usd/layer/crate.hpp"
#include "zorvane_usd/layer/crate_format.hpp"

namespace zorvane_usd {
namespace crate_writer_file {

using namespace crate;

struct Fail {
  UsdError error;
};

// Splits a path into its parent and last element; `property` tells a
// property element from a prim or variant selection one.
struct Split {
  std::string parent, element;
  bool property = false;
};
// Only ever given absolute paths that `writable_path` accepts, so every
// search below finds what it looks for.
Split split(const std::string& p) {
  if (p.back() == '}' || p.back() == ']') {
    std::size_t open = p.rfind(p.back() == '}' ? '{' : '[');
    return {p.substr(0, open), p.substr(open), false};
  }
  std::size_t cut = p.find_last_of("/.}");
  if (p[cut] == '.') return {p.substr(0, cut), p.substr(cut + 1), true};
  if (p[cut] == '}') return {p.substr(0, cut + 1), p.substr(cut + 1), false};
  return {cut == 0 ? std::string("/") : p.substr(0, cut), p.substr(cut + 1), false};
}

// A path a crate can hold: a valid prim, property or variant path, or a
// relationship target "/A.rel[/B]" below a valid property path.
bool writable_path(std::string_view p) {
  if (is_valid_path(p)) return true;
  if (!p.ends_with(']')) return false;
  const std::size_t open = p.find('[');
  return open != std::string_view::npos && is_valid_path(p.substr(0, open)) &&
         p.substr(0, open).find('.') != std::string_view::npos && is_valid_path(p.substr(open + 1, p.size() - open - 2));
}

class Writer {
 public:
  std::string write(const Layer& layer) {
    m_out.assign(88, '\0');
    token("");  // the root's element; no property may take index 0
    for (const auto& [path, spec] : layer.specs()) {
      std::uint32_t pi = path_index(path);
      std::vector<std::uint32_t> set;
      for (const auto& f : spec.fields) {
        std::uint32_t name = token(f.name);
        std::uint64_t rep = value(f.value, f.name);
        auto key = std::make_pair(name, rep);
        auto it = m_field_index.find(key);
        if (it == m_field_index.end()) {
          it = m_field_index.emplace(key, static_cast<std::uint32_t>(m_fields.size())).first;
          m_fields.push_back(key);
        }
        set.push_back(it->second);
      }
      set.push_back(0xffffffffu);
      auto found = m_set_index.find(set);
      std::uint32_t si;
      if (found != m_set_index.end()) {
        si = found->second;
      } else {
        si = static_cast<std::uint32_t>(m_fieldsets.size());
        m_set_index.emplace(set, si);
        m_fieldsets.insert(m_fieldsets.end(), set.begin(), set.end());
      }
      m_specs.push_back({pi, si, static_cast<std::uint32_t>(spec.type)});
    }
    sections();
    return std::move(m_out);
  }

 private:
  // --- tables ---
  std::uint32_t token(const std::string& t) {
    auto it = m_token_index.find(t);
    if (it != m_token_index.end()) return it->second;
    // The token table is NUL-separated: a NUL inside would shift every
    // later token, so such a text is refused rather than written.
    if (t.find('\0') != std::string::npos)
      throw Fail{UsdError(CrateUnwritable{"the text " + zorvane_base::debug_str(t) + " holds a NUL byte"})};
    auto i = static_cast<std::uint32_t>(m_tokens.size());
    m_token_index.emplace(t, i);
    m_tokens.push_back(t);
    return i;
  }
  std::uint32_t string_index(const std::string& s) {
    std::uint32_t t = token(s);
    auto it = m_string_index.find(t);
    if (it != m_string_index.end()) return it->second;
    auto i = static_cast<std::uint32_t>(m_strings.size());
    m_string_index.emplace(t, i);
    m_strings.push_back(t);
    return i;
  }
  std::uint32_t path_index(const std::string& p) {
    if (p.empty()) {
      m_has_empty_path = true;
      return kEmptyPath;
    }
    auto it = m_path_index.find(p);
    if (it != m_path_index.end()) return it->second;
    if (p != "/") {
      if (!is_valid_path(p) && p[0] != '/') throw Fail{UsdError(CrateVersion{"path <" + p + ">", "0.8.0"})};
      if (!writable_path(p)) throw Fail{UsdError(CrateUnwritable{"invalid path <" + p + ">"})};
      Split s = split(p);
      path_index(s.parent);
      m_children[s.parent].push_back(p);
    }
    auto i = static_cast<std::uint32_t>(m_paths.size());
    m_path_index.emplace(p, i);
    m_paths.push_back(p);
    return i;
  }
  // The empty path's index is past every encoded one; patched at the end.
  static constexpr std::uint32_t kEmptyPath = 0xfffffffeu;

  // --- bytes ---
  template <class T>
  void put(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    m_out.append(b, sizeof(T));
  }
  void align() { m_out.append((8 - m_out.size() % 8) % 8, '\0'); }
  std::uint64_t here() const { return m_out.size(); }

  void put_path(const std::string& p) {
    std::uint32_t i = path_index(p);
    if (i == kEmptyPath) m_empty_path_slots.push_back(here());
    put(i);
  }

  [[noreturn]] static void needs(const char* kind, const char* version) {
    throw Fail{UsdError(CrateVersion{kind, version})};
  }

  void quat_to_file(Kind k, std::string& bytes) {
    if (k != Kind::Quatd && k != Kind::Quatf && k != Kind::Quath) return;
    std::size_t w = static_cast<std::size_t>(numeric_shape(k).bytes() / 4);
    for (std::size_t e = 0; e + 4 * w <= bytes.size(); e += 4 * w) {
      std::string q = bytes.substr(e, 4 * w);
      bytes.replace(e, 3 * w, q, w, 3 * w);
      bytes.replace(e + 3 * w, w, q, 0, w);
    }
  }

  // Writes what `v` needs out of line and returns its representation.
  std::uint64_t value(const Value& v, std::string_view field) {
    Kind k = v.kind();
    auto code = static_cast<std::uint8_t>(k);
    NumericShape sh = numeric_shape(k);
    if (k == Kind::TimeCode) needs("timecode", "0.9.0");
    if (k == Kind::PathExpression) needs("pathExpression", "0.10.0");
    if (k == Kind::Relocates) needs("relocates", "0.11.0");
    if (sh.count) {
      if (!v.is_array()) {
        // Whatever fits in four bytes is inlined as its bits (a half2 too):
        // readers take such kinds from the representation alone.
        if (sh.bytes() <= 4) {
          std::uint32_t low = 0;
          std::memcpy(&low, v.bytes().data(), std::min<std::size_t>(v.bytes().size(), sizeof low));
          return make_rep(code, false, true, low);
        }
        if (sh.component == Component::F64 && sh.count == 1) {
          double d = std::bit_cast<double>(v.bits_at(0));
          float f = static_cast<float>(d);
          if (std::bit_cast<std::uint64_t>(static_cast<double>(f)) == v.bits_at(0))
            return make_rep(code, false, true, std::bit_cast<std::uint32_t>(f));
        }
        align();
        std::uint64_t at = here();
        std::string bytes = v.bytes();
        quat_to_file(k, bytes);
        m_out += bytes;
        return make_rep(code, false, false, at);
      }
      align();
      std::uint64_t at = here();
      put<std::uint64_t>(v.count());
      std::string bytes = v.bytes();
      quat_to_file(k, bytes);
      m_out += bytes;
      return make_rep(code, true, false, at);
    }
    switch (k) {
      case Kind::String:
      case Kind::Token:
      case Kind::AssetPath: {
        auto idx = [&](const std::string& s) { return k == Kind::String ? string_index(s) : token(s); };
        const auto& items = v.text_items();
        if (!v.is_array()) return make_rep(code, false, true, idx(items.empty() ? std::string() : items[0]));
        // Asset path arrays hold string indices, unlike a single asset path.
        std::vector<std::uint32_t> ids;
        for (const auto& s : items) ids.push_back(k == Kind::Token ? token(s) : string_index(s));
        align();
        std::uint64_t at = here();
        put<std::uint64_t>(ids.size());
        for (auto i : ids) put(i);
        return make_rep(code, true, false, at);
      }
      case Kind::TokenVector:
      case Kind::StringVector:
      case Kind::PathVector: {
        std::vector<std::uint32_t> ids;
        for (const auto& s : v.text_items())
          ids.push_back(k == Kind::TokenVector ? token(s) : k == Kind::StringVector ? string_index(s) : path_index(s));
        align();
        std::uint64_t at = here();
        put<std::uint64_t>(ids.size());
        for (auto i : ids) put(i);
        return make_rep(code, false, false, at);
      }
      case Kind::ValueBlock: return make_rep(code, false, true, 0);
      case Kind::Dictionary: {
        align();
        std::uint64_t at = here();
        dictionary(v.dict());
        return make_rep(code, false, false, at);
      }
      case Kind::LayerOffsetVector: {
        align();
        std::uint64_t at = here();
        put<std::uint64_t>(v.offsets().size());
        for (const auto& o : v.offsets()) {
          put(o.offset);
          put(o.scale);
        }
        return make_rep(code, false, false, at);
      }
      case Kind::VariantSelectionMap: {
        std::vector<std::uint32_t> ids;
        for (const auto& [a, b] : v.pair_items()) {
          ids.push_back(string_index(a));
          ids.push_back(string_index(b));
        }
        align();
        std::uint64_t at = here();
        put<std::uint64_t>(ids.size() / 2);
        for (auto i : ids) put(i);
        return make_rep(code, false, false, at);
      }
      case Kind::Payload: {
        align();
        std::uint64_t at = here();
        reference(v.ref(), false);
        return make_rep(code, false, false, at);
      }
      case Kind::TokenListOp:
      case Kind::StringListOp:
      case Kind::PathListOp:
      case Kind::ReferenceListOp:
      case Kind::PayloadListOp:
      case Kind::IntListOp:
      case Kind::Int64ListOp:
      case Kind::UIntListOp:
      case Kind::UInt64ListOp: {
        list_op(k, v.list());
        return make_rep(code, false, false, m_last);
      }
      case Kind::TimeSamples: return time_samples(v, field);
      default: needs(std::string(type_name(k)).empty() ? "value" : std::string(type_name(k)).c_str(), "a later");
    }
  }

  // Interns every index a reference takes before its bytes start.
  void reference(const Reference& r, bool with_custom) {
    put(string_index(r.asset_path));
    put_path(r.prim_path);
    put(r.offset.offset);
    put(r.offset.scale);
    if (with_custom) dictionary(r.custom_data ? *r.custom_data : Dictionary{});
  }

  // A count, then per entry its key, a jump to its representation, the
  // entry's own bytes, and the representation.
  void dictionary(const Dictionary& d) {
    put<std::uint64_t>(d.items.size());
    for (const auto& [key, v] : d.items) {
      put(string_index(key));
      std::uint64_t jump_at = here();
      put<std::int64_t>(0);
      std::uint64_t rep = value(v, {});
      align_after_jump();
      std::int64_t jump = static_cast<std::int64_t>(here() - jump_at);
      std::memcpy(m_out.data() + jump_at, &jump, 8);
      put(rep);
    }
  }
  void align_after_jump() {}

  void list_op(Kind k, const ListOp& op) {
    // Index every item first, so the op's bytes stay contiguous.
    for (int l = 0; l < 6; ++l) {
      for (const auto& t : op.texts[l]) {
        if (k == Kind::TokenListOp) token(t);
        else if (k == Kind::StringListOp) string_index(t);
        else path_index(t);
      }
    }
    align();
    m_last = here();
    std::uint8_t h = op.is_explicit ? 1 : 0;
    const std::pair<int, ListOp::List> order[] = {{2, ListOp::Explicit}, {4, ListOp::Added}, {32, ListOp::Prepended},
                                                   {64, ListOp::Appended}, {8, ListOp::Deleted}, {16, ListOp::Ordered}};
    for (const auto& [bit, list] : order)
      if (op.has(list) || (list == ListOp::Explicit && op.is_explicit)) h = static_cast<std::uint8_t>(h | bit);
    put(h);
    for (const auto& [bit, list] : order) {
      if (!(h & bit)) continue;
      std::size_t n = op.texts[list].size() + op.numbers[list].size() + op.refs[list].size();
      put<std::uint64_t>(n);
      for (const auto& t : op.texts[list]) {
        if (k == Kind::TokenListOp) put(token(t));
        else if (k == Kind::StringListOp) put(string_index(t));
        else put_path(t);
      }
      for (auto x : op.numbers[list]) {
        if (k == Kind::IntListOp || k == Kind::UIntListOp) put(static_cast<std::uint32_t>(x));
        else put(x);
      }
      for (const auto& r : op.refs[list]) reference(r, k == Kind::ReferenceListOp);
    }
  }

  std::uint64_t time_samples(const Value& v, std::string_view) {
    const auto& samples = v.samples();
    align();
    std::uint64_t at = here();
    put<std::int64_t>(0);
    std::uint64_t times_at = here();
    put<std::uint64_t>(samples.size());
    for (const auto& s : samples) put(s.first);
    std::int64_t j1 = static_cast<std::int64_t>(here() - at);
    std::memcpy(m_out.data() + at, &j1, 8);
    put(make_rep(static_cast<std::uint8_t>(Kind::DoubleVector), false, false, times_at));
    std::uint64_t j2_at = here();
    put<std::int64_t>(0);
    std::vector<std::uint64_t> reps;
    for (const auto& s : samples) reps.push_back(value(s.second, {}));
    std::int64_t j2 = static_cast<std::int64_t>(here() - j2_at);
    std::memcpy(m_out.data() + j2_at, &j2, 8);
    put<std::uint64_t>(reps.size());
    for (auto r : reps) put(r);
    return make_rep(static_cast<std::uint8_t>(Kind::TimeSamples), false, false, at);
  }

  // --- sections ---
  void compressed_ints(const std::vector<std::uint32_t>& v) {
    std::string framed = lz4_frame(encode_ints(v));
    put<std::uint64_t>(framed.size());
    m_out += framed;
  }

  void sections() {
    // Paths first: the empty path takes the index after the encoded ones.
    std::uint32_t n_encoded = static_cast<std::uint32_t>(m_paths.size());
    std::uint32_t empty_index = n_encoded;
    for (auto slot : m_empty_path_slots) std::memcpy(m_out.data() + slot, &empty_index, 4);
    std::vector<std::uint32_t> path_ids, elements, jumps;
    if (m_path_index.count("/")) {
      // Pre-order walk; a node's sibling jump is patched once its subtree is out.
      std::function<void(const std::string&, bool)> walk = [&](const std::string& p, bool has_sibling) {
        std::size_t me = path_ids.size();
        path_ids.push_back(m_path_index.at(p));
        if (p == "/") {
          elements.push_back(0);
        } else {
          Split s = split(p);
          std::int32_t t = static_cast<std::int32_t>(token(s.element));
          elements.push_back(static_cast<std::uint32_t>(s.property ? -t : t));
        }
        jumps.push_back(0);
        auto it = m_children.find(p);
        bool has_child = it != m_children.end() && !it->second.empty();
        if (has_child) {
          const auto& kids = it->second;
          for (std::size_t i = 0; i < kids.size(); ++i) walk(kids[i], i + 1 < kids.size());
        }
        std::int32_t j = has_child && has_sibling ? static_cast<std::int32_t>(path_ids.size() - me)
                         : has_child              ? -1
                         : has_sibling            ? 0
                                                  : -2;
        jumps[me] = static_cast<std::uint32_t>(j);
      };
      walk("/", false);
    }
    struct Toc {
      const char* name;
      std::uint64_t start, size;
    };
    std::vector<Toc> toc;
    auto begin = [&](const char* name) {
      align();
      toc.push_back({name, here(), 0});
    };
    auto end = [&] { toc.back().size = here() - toc.back().start; };

    begin("TOKENS");
    std::string raw;
    for (const auto& t : m_tokens) {
      raw += t;
      raw += '\0';
    }
    std::string framed = lz4_frame(raw);
    put<std::uint64_t>(m_tokens.size());
    put<std::uint64_t>(raw.size());
    put<std::uint64_t>(framed.size());
    m_out += framed;
    end();

    begin("STRINGS");
    put<std::uint64_t>(m_strings.size());
    for (auto s : m_strings) put(s);
    end();

    begin("FIELDS");
    put<std::uint64_t>(m_fields.size());
    std::vector<std::uint32_t> names;
    std::string reps;
    for (const auto& [name, rep] : m_fields) {
      names.push_back(name);
      reps.append(reinterpret_cast<const char*>(&rep), 8);
    }
    compressed_ints(names);
    std::string framed_reps = lz4_frame(reps);
    put<std::uint64_t>(framed_reps.size());
    m_out += framed_reps;
    end();

    begin("FIELDSETS");
    put<std::uint64_t>(m_fieldsets.size());
    compressed_ints(m_fieldsets);
    end();

    begin("PATHS");
    put<std::uint64_t>(n_encoded + (m_has_empty_path ? 1 : 0));
    put<std::uint64_t>(path_ids.size());
    compressed_ints(path_ids);
    compressed_ints(elements);
    compressed_ints(jumps);
    end();

    begin("SPECS");
    put<std::uint64_t>(m_specs.size());
    std::vector<std::uint32_t> sp, ss, st;
    for (const auto& s : m_specs) {
      sp.push_back(s.path);
      ss.push_back(s.set);
      st.push_back(s.type);
    }
    compressed_ints(sp);
    compressed_ints(ss);
    compressed_ints(st);
    end();

    align();
    std::uint64_t toc_at = here();
    put<std::uint64_t>(toc.size());
    for (const auto& t : toc) {
      char name[16] = {};
      std::memcpy(name, t.name, std::strlen(t.name));
      m_out.append(name, 16);
      put(t.start);
      put(t.size);
    }
    std::memcpy(m_out.data(), "PXR-USDC", 8);
    m_out[8] = 0;
    m_out[9] = 8;
    m_out[10] = 0;
    std::memcpy(m_out.data() + 16, &toc_at, 8);
  }

  std::string m_out;
  std::uint64_t m_last = 0;
  std::vector<std::string> m_tokens;
  std::map<std::string, std::uint32_t> m_token_index;
  std::vector<std::uint32_t> m_strings;
  std::map<std::uint32_t, std::uint32_t> m_string_index;
  std::vector<std::string> m_paths;
  std::map<std::string, std::uint32_t> m_path_index;
  std::map<std::string, std::vector<std::string>> m_children;
  bool m_has_empty_path = false;
  std::vector<std::uint64_t> m_empty_path_slots;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> m_fields;
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint32_t> m_field_index;
  std::vector<std::uint32_t> m_fieldsets;
  std::map<std::vector<std::uint32_t>, std::uint32_t> m_set_index;
  struct SpecRec {
    std::uint32_t path, set, type;
  };
  std::vector<SpecRec> m_specs;
};

}  // namespace crate_writer_file

std::expected<std::string, UsdError> write_crate(const Layer& layer) {
  try {
    return crate_writer_file::Writer().write(layer);
  } catch (crate_writer_file::Fail& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace zorvane_usd
