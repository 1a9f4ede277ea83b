#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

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

  // Crate quaternions store the imaginary part first; the model keeps the
  // real part first. Reorders the bytes from `at` to the end in place.
  void quat_to_file(Kind k, std::uint64_t at) {
    if (k != Kind::Quatd && k != Kind::Quatf && k != Kind::Quath) return;
    const std::size_t w = static_cast<std::size_t>(numeric_shape(k).bytes() / 4);
    for (std::size_t e = static_cast<std::size_t>(at); e + 4 * w <= m_out.size(); e += 4 * w)
      std::rotate(m_out.begin() + static_cast<std::ptrdiff_t>(e), m_out.begin() + static_cast<std::ptrdiff_t>(e + w),
                  m_out.begin() + static_cast<std::ptrdiff_t>(e + 4 * w));
  }

  // --- values shared by content ---
  // Every value written out of line is looked up by its bytes: an equal one
  // written before is named again instead of written twice (a link standing
  // still repeats one pose in every sample, and every attribute sampled at
  // the export's frames has the same times). Open addressing over
  // (representation, size, hash); the bytes compared are the file's own.
  struct Shared {
    std::uint64_t rep = 0;   // 0: a free slot (a representation names a kind)
    std::uint32_t size = 0;  // bytes
    std::uint32_t tag = 0;   // the upper half of the content hash
  };

  static std::uint64_t content_hash(std::uint64_t header, std::string_view bytes) {
    constexpr std::uint64_t kMul = 0xbf58476d1ce4e5b9ull;
    std::uint64_t h = (header ^ bytes.size()) * 0x9e3779b97f4a7c15ull;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      h = std::rotl(h ^ w, 27) * kMul;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, bytes.data() + i, bytes.size() - i);
    h = std::rotl(h ^ w, 27) * kMul;
    // A final mix, so the low bits that pick the slot depend on every byte.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
  }

  // The bytes from `at` to the end are one value whose representation is
  // `rep`: an equal value written before replaces them.
  std::uint64_t share(std::uint64_t at, std::uint64_t rep) {
    const std::uint64_t header = rep & ~kPayloadMask;
    const std::string_view bytes(m_out.data() + at, m_out.size() - at);
    if (bytes.size() > UINT32_MAX) return rep;
    const std::uint64_t hash = content_hash(header, bytes);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    if (2 * (m_shared_count + 1) > m_shared.size()) grow_shared();
    const std::size_t mask = m_shared.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      Shared& slot = m_shared[i];
      if (slot.rep == 0) {
        slot = {rep, static_cast<std::uint32_t>(bytes.size()), tag};
        ++m_shared_count;
        return rep;
      }
      if (slot.tag == tag && (slot.rep & ~kPayloadMask) == header && slot.size == bytes.size() &&
          std::memcmp(m_out.data() + (slot.rep & kPayloadMask), bytes.data(), bytes.size()) == 0) {
        m_out.resize(static_cast<std::size_t>(at));
        return slot.rep;
      }
    }
  }

  // The table doubles; each value's hash is taken again from its bytes in
  // the file, which keeps a slot at 16 bytes.
  void grow_shared() {
    std::vector<Shared> old(std::max<std::size_t>(1024, m_shared.size() * 2));
    old.swap(m_shared);
    const std::size_t mask = m_shared.size() - 1;
    for (const Shared& s : old) {
      if (s.rep == 0) continue;
      const std::uint64_t hash =
          content_hash(s.rep & ~kPayloadMask, std::string_view(m_out.data() + (s.rep & kPayloadMask), s.size));
      std::size_t i = static_cast<std::size_t>(hash) & mask;
      while (m_shared[i].rep != 0) i = (i + 1) & mask;
      m_shared[i] = s;
    }
  }

  // --- numbers ---
  // A component that one signed byte holds exactly: a whole number from -128
  // to 127 (never -0, whose sign a byte would lose).
  static bool byte_sized(Component c, std::uint64_t bits) {
    double x;
    switch (c) {
      case Component::I32: {
        const auto i = static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
        return i >= -128 && i <= 127;
      }
      case Component::F16:
        if (bits == 0x8000) return false;
        x = half_to_float(static_cast<std::uint16_t>(bits));
        break;
      case Component::F32:
        if (bits == 0x80000000u) return false;
        x = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        break;
      case Component::F64:
        if (bits == 0x8000000000000000ull) return false;
        x = std::bit_cast<double>(bits);
        break;
      default: return false;
    }
    return x >= -128.0 && x <= 127.0 && static_cast<double>(static_cast<std::int8_t>(x)) == x;
  }

  // The four bytes a single value travels in inside its representation,
  // where they read back bit for bit: values of four bytes or less; a
  // double a float holds; a 64-bit integer 32 bits hold; a vector of
  // byte-sized whole numbers, a byte each; a matrix that is a diagonal of
  // them.
  static std::optional<std::uint32_t> inline_payload(const Value& v, Kind k, NumericShape sh) {
    // Four bytes or less (a half2 too) always travel as they are: readers
    // take such a kind from the representation whatever its flags say.
    if (sh.bytes() <= 4) {
      std::uint32_t raw = 0;
      std::memcpy(&raw, v.bytes().data(), std::min<std::size_t>(v.bytes().size(), 4));
      return raw;
    }
    if (v.bytes().size() != static_cast<std::size_t>(sh.bytes())) return std::nullopt;
    if (sh.count == 1) {
      const std::uint64_t b = v.bits_at(0);
      if (sh.component == Component::F64) {
        const float f = static_cast<float>(std::bit_cast<double>(b));
        if (std::bit_cast<std::uint64_t>(static_cast<double>(f)) == b) return std::bit_cast<std::uint32_t>(f);
      } else if (sh.component == Component::I64) {
        const auto i = static_cast<std::int64_t>(b);
        if (i >= INT32_MIN && i <= INT32_MAX) return static_cast<std::uint32_t>(static_cast<std::int32_t>(i));
      } else if (sh.component == Component::U64) {
        if (b <= UINT32_MAX) return static_cast<std::uint32_t>(b);
      }
      return std::nullopt;
    }
    if (k == Kind::Quatd || k == Kind::Quatf || k == Kind::Quath) return std::nullopt;
    const int rows = k == Kind::Matrix2d ? 2 : k == Kind::Matrix3d ? 3 : k == Kind::Matrix4d ? 4 : 0;
    std::uint32_t payload = 0;
    if (rows) {
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < rows; ++c) {
          const std::uint64_t b = v.bits_at(static_cast<std::size_t>(r * rows + c));
          if (r != c && b != 0) return std::nullopt;
          if (r == c) {
            if (!byte_sized(sh.component, b)) return std::nullopt;
            payload |= std::uint32_t{static_cast<std::uint8_t>(static_cast<std::int8_t>(std::bit_cast<double>(b)))} << (8 * r);
          }
        }
      return payload;
    }
    if (sh.count > 4) return std::nullopt;
    for (int c = 0; c < sh.count; ++c) {
      const std::uint64_t b = v.bits_at(static_cast<std::size_t>(c));
      if (!byte_sized(sh.component, b)) return std::nullopt;
      double x = sh.component == Component::I32 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(b)) : v.number_at(static_cast<std::size_t>(c));
      payload |= std::uint32_t{static_cast<std::uint8_t>(static_cast<std::int8_t>(x))} << (8 * c);
    }
    return payload;
  }

  // Arrays of at least this many numbers are written compressed where the
  // format has a coding for them, as the reference writer does.
  static constexpr std::size_t kMinCompressed = 16;

  void compressed_ints64(const std::vector<std::uint64_t>& v) {
    std::string framed = lz4_frame(encode_ints64(v));
    put<std::uint64_t>(framed.size());
    m_out += framed;
  }

  // After the element count: integers in the integer coding; half, float
  // and double numbers as integers when every one is a whole number an
  // int32 holds, else as indices into a table of the distinct values when
  // there are at most a quarter as many (and 1024); false when no coding
  // fits and nothing was written.
  bool compressed_array(const Value& v, Component c) {
    const std::size_t n = v.count();
    switch (c) {
      case Component::I32:
      case Component::U32: {
        std::vector<std::uint32_t> ints(n);
        std::memcpy(ints.data(), v.bytes().data(), n * 4);
        compressed_ints(ints);
        return true;
      }
      case Component::I64:
      case Component::U64: {
        std::vector<std::uint64_t> ints(n);
        std::memcpy(ints.data(), v.bytes().data(), n * 8);
        compressed_ints64(ints);
        return true;
      }
      case Component::F16:
      case Component::F32:
      case Component::F64: break;
      default: return false;
    }
    std::vector<std::uint32_t> whole(n);
    bool all_whole = true;
    for (std::size_t i = 0; i < n && all_whole; ++i) {
      const std::uint64_t b = v.bits_at(i);
      const bool negative_zero = (c == Component::F16 && b == 0x8000) || (c == Component::F32 && b == 0x80000000u) ||
                                 (c == Component::F64 && b == 0x8000000000000000ull);
      const double x = v.number_at(i);
      all_whole = !negative_zero && x >= INT32_MIN && x <= INT32_MAX && std::trunc(x) == x;
      if (all_whole) whole[i] = static_cast<std::uint32_t>(static_cast<std::int32_t>(x));
    }
    if (all_whole) {
      put<std::uint8_t>('i');
      compressed_ints(whole);
      return true;
    }
    // Distinct values by their bits, so -0 and each NaN keep theirs.
    const std::size_t most = std::min<std::size_t>(n / 4, 1024);
    std::map<std::uint64_t, std::uint32_t> seen;
    std::vector<std::uint64_t> table;
    std::vector<std::uint32_t>& index = whole;
    for (std::size_t i = 0; i < n; ++i) {
      const auto [it, fresh] = seen.try_emplace(v.bits_at(i), static_cast<std::uint32_t>(table.size()));
      if (fresh) {
        if (table.size() == most) return false;
        table.push_back(v.bits_at(i));
      }
      index[i] = it->second;
    }
    const std::size_t width = static_cast<std::size_t>(numeric_shape(v.kind()).bytes());
    put<std::uint8_t>('t');
    put(static_cast<std::uint32_t>(table.size()));
    for (std::uint64_t b : table) m_out.append(reinterpret_cast<const char*>(&b), width);
    compressed_ints(index);
    return true;
  }

  std::uint64_t numeric(const Value& v, Kind k, NumericShape sh) {
    const auto code = static_cast<std::uint8_t>(k);
    if (!v.is_array()) {
      if (const auto payload = inline_payload(v, k, sh)) return make_rep(code, false, true, *payload);
      const std::uint64_t at = here();
      m_out += v.bytes();
      quat_to_file(k, at);
      return share(at, make_rep(code, false, false, at));
    }
    // An empty array is its representation alone.
    if (v.count() == 0) return make_rep(code, true, false, 0);
    const std::uint64_t at = here();
    put<std::uint64_t>(v.count());
    const bool compressed = sh.count == 1 && v.count() >= kMinCompressed && compressed_array(v, sh.component);
    if (!compressed) {
      const std::uint64_t elements = here();
      m_out += v.bytes();
      quat_to_file(k, elements);
    }
    const std::uint64_t rep = make_rep(code, true, false, at) | (compressed ? kCompressedBit : 0);
    return share(at, rep);
  }

  // Writes what `v` needs out of line and returns its representation.
  std::uint64_t value(const Value& v, std::string_view field) {
    Kind k = v.kind();
    auto code = static_cast<std::uint8_t>(k);
    NumericShape sh = numeric_shape(k);
    if (k == Kind::TimeCode) needs("timecode", "0.9.0");
    if (k == Kind::PathExpression) needs("pathExpression", "0.10.0");
    if (k == Kind::Relocates) needs("relocates", "0.11.0");
    if (sh.count) return numeric(v, k, sh);
    switch (k) {
      case Kind::String:
      case Kind::Token:
      case Kind::AssetPath: {
        auto idx = [&](const std::string& s) { return k == Kind::String ? string_index(s) : token(s); };
        const auto& items = v.text_items();
        if (!v.is_array()) return make_rep(code, false, true, idx(items.empty() ? std::string() : items[0]));
        if (items.empty()) return make_rep(code, true, false, 0);
        // Asset path arrays hold string indices, unlike a single asset path.
        std::vector<std::uint32_t> ids;
        for (const auto& s : items) ids.push_back(k == Kind::Token ? token(s) : string_index(s));
        std::uint64_t at = here();
        put<std::uint64_t>(ids.size());
        for (auto i : ids) put(i);
        return share(at, make_rep(code, true, false, at));
      }
      case Kind::TokenVector:
      case Kind::StringVector:
      case Kind::PathVector: {
        std::vector<std::uint32_t> ids;
        const std::size_t empty_paths = m_empty_path_slots.size();
        for (const auto& s : v.text_items())
          ids.push_back(k == Kind::TokenVector ? token(s) : k == Kind::StringVector ? string_index(s) : path_index(s));
        std::uint64_t at = here();
        put<std::uint64_t>(ids.size());
        for (auto i : ids) put(i);
        const std::uint64_t rep = make_rep(code, false, false, at);
        return m_empty_path_slots.size() == empty_paths ? share(at, rep) : rep;
      }
      case Kind::ValueBlock: return make_rep(code, false, true, 0);
      case Kind::Dictionary: {
        if (v.dict().items.empty()) return make_rep(code, false, true, 0);
        std::uint64_t at = here();
        dictionary(v.dict());
        return make_rep(code, false, false, at);
      }
      case Kind::LayerOffsetVector: {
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
        std::uint64_t at = here();
        put<std::uint64_t>(ids.size() / 2);
        for (auto i : ids) put(i);
        return share(at, make_rep(code, false, false, at));
      }
      case Kind::Payload: {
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
        const std::size_t empty_paths = m_empty_path_slots.size();
        list_op(k, v.list());
        const std::uint64_t rep = make_rep(code, false, false, m_last);
        // Reference lists may hold dictionaries whose values lie inside
        // their bytes; only the flat lists are shared.
        const bool flat = k != Kind::ReferenceListOp && k != Kind::PayloadListOp;
        return flat && m_empty_path_slots.size() == empty_paths ? share(m_last, rep) : rep;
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

  // The sample values and the times first, each shared with an equal
  // value written before (every attribute sampled at an export's frames
  // names one list of times); then the record: a jump to the times'
  // representation, that representation, a jump to the count, and one
  // representation per sample. Records are shared as well: attributes that
  // stand still through a cycle hold the same samples.
  std::uint64_t time_samples(const Value& v, std::string_view) {
    const auto& samples = v.samples();
    std::vector<std::uint64_t> reps;
    reps.reserve(samples.size());
    const Value* last = nullptr;
    for (const auto& s : samples) {
      // A value equal to the one before it in the same list (a link at
      // rest) is named again without a look in the table.
      const bool again = last && last->kind() == s.second.kind() && last->is_array() == s.second.is_array() &&
                         numeric_shape(s.second.kind()).count && last->bytes() == s.second.bytes();
      reps.push_back(again ? reps.back() : value(s.second, {}));
      last = &s.second;
    }
    const std::uint64_t times_at = here();
    put<std::uint64_t>(samples.size());
    for (const auto& s : samples) put(s.first);
    const std::uint64_t times = share(times_at, make_rep(static_cast<std::uint8_t>(Kind::DoubleVector), false, false, times_at));
    const std::uint64_t at = here();
    put<std::int64_t>(8);
    put(times);
    put<std::int64_t>(8);
    put<std::uint64_t>(reps.size());
    for (auto r : reps) put(r);
    return share(at, make_rep(static_cast<std::uint8_t>(Kind::TimeSamples), false, false, at));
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
  std::vector<Shared> m_shared;
  std::size_t m_shared_count = 0;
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
