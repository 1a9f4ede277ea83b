#include <bit>
#include <cstring>

#include "zorvane_usd/layer/crate.hpp"
#include "zorvane_usd/layer/crate_format.hpp"

namespace zorvane_usd {
namespace crate_reader_file {

using namespace crate;

struct Fail {
  UsdError error;
};

// Nested values (dictionaries in dictionaries, values in values) deeper than
// this are refused rather than followed.
constexpr int kMaxValueDepth = 64;

struct Version {
  int major = 0, minor = 0, patch = 0;
  bool at_least(int a, int b) const { return major > 0 || minor > a || (minor == a && patch >= b); }
};

class Reader {
 public:
  explicit Reader(std::string_view file) : m_file(file) {}

  Layer read() {
    m_section = "header";
    if (m_file.size() < 88 || m_file.substr(0, 8) != "PXR-USDC") fail(0, "not a crate file");
    m_version = {static_cast<unsigned char>(m_file[8]), static_cast<unsigned char>(m_file[9]),
                 static_cast<unsigned char>(m_file[10])};
    if (!m_version.at_least(4, 0)) fail(8, "crate version below 0.4.0");
    std::uint64_t toc = get<std::uint64_t>(16);
    m_section = "TOC";
    std::uint64_t n = get<std::uint64_t>(toc);
    need(toc + 8, n, 32);
    std::uint64_t at = toc + 8;
    for (std::uint64_t i = 0; i < n; ++i, at += 32) {
      std::string_view raw = m_file.substr(static_cast<std::size_t>(at), 16);
      std::string name(raw.substr(0, raw.find('\0')));
      std::uint64_t start = get<std::uint64_t>(at + 16), size = get<std::uint64_t>(at + 24);
      if (start > m_file.size() || size > m_file.size() - start) fail(at, "section " + name + " lies outside the file");
      m_sections.push_back({name, start, size});
    }
    tokens();
    strings();
    fields();
    fieldsets();
    paths();
    return specs();
  }

 private:
  struct Section {
    std::string name;
    std::uint64_t start = 0, size = 0;
  };

  [[noreturn]] void fail(std::uint64_t offset, std::string what) const {
    throw Fail{UsdError(CrateCorrupt{m_section, offset, std::move(what)})};
  }

  // Fails unless `count` items of `size` bytes fit between `at` and the end.
  void need(std::uint64_t at, std::uint64_t count, std::uint64_t size) const {
    if (at > m_file.size() || (size && count > (m_file.size() - at) / size))
      fail(at, std::to_string(count) + " items of " + std::to_string(size) + " bytes run past the end of the file");
  }

  template <class T>
  T get(std::uint64_t at) const {
    need(at, 1, sizeof(T));
    T v;
    std::memcpy(&v, m_file.data() + at, sizeof(T));
    return v;
  }

  const Section& section(const char* name) {
    m_section = name;
    for (const auto& s : m_sections)
      if (s.name == name) return s;
    m_section = "TOC";
    fail(16, std::string("no section ") + name);
  }

  // A uint64 size, then that many bytes of an LZ4 frame holding at most
  // `max_out` bytes; `at` moves past it.
  std::string unframe(std::uint64_t& at, std::uint64_t max_out) {
    std::uint64_t size = get<std::uint64_t>(at);
    need(at + 8, size, 1);
    auto out = lz4_unframe(m_file.substr(static_cast<std::size_t>(at + 8), static_cast<std::size_t>(size)), max_out);
    if (!out) fail(at, "malformed compressed block");
    at += 8 + size;
    return std::move(*out);
  }

  std::vector<std::uint64_t> ints(std::uint64_t& at, std::uint64_t count, bool wide = false) {
    std::uint64_t start = at;
    // Every integer takes at least two bits of the decoded block, which LZ4
    // expands at most 255-fold from what the file holds.
    std::uint64_t size = get<std::uint64_t>(at);
    if (count / 4 > size * 255 + 64) fail(start, std::to_string(count) + " integers cannot come from " + std::to_string(size) + " bytes");
    std::string raw = unframe(at, encoded_ints_max(count, wide));
    auto v = decode_ints(raw, count, wide);
    if (!v) fail(start, "malformed integer table");
    return std::move(*v);
  }

  void tokens() {
    const Section& s = section("TOKENS");
    std::uint64_t at = s.start;
    std::uint64_t n = get<std::uint64_t>(at);
    std::uint64_t raw_size = get<std::uint64_t>(at + 8);
    at += 16;
    std::string raw = unframe(at, raw_size);
    if (raw.size() != raw_size || (raw_size && raw.back() != '\0')) fail(s.start, "token text does not match its size");
    if (n > raw.size()) fail(s.start, "more tokens than token text");
    std::size_t p = 0;
    m_tokens.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      if (p >= raw.size()) fail(s.start, "fewer tokens than declared");
      std::size_t e = raw.find('\0', p);
      m_tokens.emplace_back(raw.substr(p, e - p));
      p = e + 1;
    }
  }

  const std::string& token(std::uint64_t i) const {
    if (i >= m_tokens.size()) fail(m_at, "token index " + std::to_string(i) + " out of range");
    return m_tokens[static_cast<std::size_t>(i)];
  }
  const std::string& string_at(std::uint64_t i) const {
    if (i >= m_strings.size()) fail(m_at, "string index " + std::to_string(i) + " out of range");
    return token(m_strings[static_cast<std::size_t>(i)]);
  }
  const std::string& path_at(std::uint64_t i) const {
    if (i >= m_paths.size() || m_paths[static_cast<std::size_t>(i)].empty())
      fail(m_at, "path index " + std::to_string(i) + " out of range");
    return m_paths[static_cast<std::size_t>(i)];
  }

  void strings() {
    const Section& s = section("STRINGS");
    std::uint64_t n = get<std::uint64_t>(s.start);
    need(s.start + 8, n, 4);
    for (std::uint64_t i = 0; i < n; ++i) m_strings.push_back(get<std::uint32_t>(s.start + 8 + 4 * i));
  }

  void fields() {
    const Section& s = section("FIELDS");
    std::uint64_t at = s.start;
    std::uint64_t n = get<std::uint64_t>(at);
    at += 8;
    auto names = ints(at, n);
    std::string reps = unframe(at, n * 8);
    if (reps.size() != n * 8) fail(at, "field values do not match the field count");
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t r;
      std::memcpy(&r, reps.data() + i * 8, 8);
      m_fields.push_back({names[static_cast<std::size_t>(i)], r});
    }
  }

  void fieldsets() {
    const Section& s = section("FIELDSETS");
    std::uint64_t at = s.start;
    std::uint64_t n = get<std::uint64_t>(at);
    at += 8;
    for (auto v : ints(at, n)) m_fieldsets.push_back(static_cast<std::uint32_t>(v));
  }

  void paths() {
    const Section& s = section("PATHS");
    std::uint64_t at = s.start;
    std::uint64_t n = get<std::uint64_t>(at);
    std::uint64_t encoded = get<std::uint64_t>(at + 8);
    at += 16;
    if (encoded > n) fail(s.start, "more encoded paths than paths");
    // Only the empty path goes unencoded; a table far larger than the tree
    // is a lie about its size.
    if (n - encoded > 16) fail(s.start, std::to_string(n) + " paths declared for " + std::to_string(encoded) + " encoded");
    auto index = ints(at, encoded);
    auto elem = ints(at, encoded);
    auto jump = ints(at, encoded);
    m_paths.assign(static_cast<std::size_t>(n), std::string());
    if (encoded == 0) return;
    // Depth-first with an explicit stack: a node's child follows it, its
    // sibling lies `jump` ahead. Jumps must move forward, so the walk ends.
    struct Item {
      std::uint64_t node;
      std::string parent;
    };
    std::vector<Item> pending{{0, std::string()}};
    std::vector<bool> seen(static_cast<std::size_t>(encoded), false);
    while (!pending.empty()) {
      Item it = std::move(pending.back());
      pending.pop_back();
      std::uint64_t i = it.node;
      std::string parent = std::move(it.parent);
      while (true) {
        if (i >= encoded || seen[static_cast<std::size_t>(i)]) fail(s.start, "path tree jumps to node " + std::to_string(i));
        seen[static_cast<std::size_t>(i)] = true;
        std::uint64_t pi = index[static_cast<std::size_t>(i)];
        if (pi >= n) fail(s.start, "path index " + std::to_string(pi) + " out of range");
        std::string path;
        if (parent.empty()) {
          path = "/";
        } else {
          std::int32_t t = static_cast<std::int32_t>(elem[static_cast<std::size_t>(i)]);
          m_at = s.start;
          const std::string& name = token(static_cast<std::uint64_t>(t < 0 ? -static_cast<std::int64_t>(t) : t));
          if (t < 0) path = parent + "." + name;
          else if (!name.empty() && (name[0] == '{' || name[0] == '[')) path = parent + name;
          else if (parent == "/") path = "/" + name;
          else if (parent.back() == '}') path = parent + name;
          else path = parent + "/" + name;
        }
        m_paths[static_cast<std::size_t>(pi)] = path;
        std::int32_t j = static_cast<std::int32_t>(jump[static_cast<std::size_t>(i)]);
        bool child = j > 0 || j == -1, sibling = j >= 0;
        if (child && sibling) {
          if (j <= 0) fail(s.start, "path tree jump does not move forward");
          pending.push_back({i + static_cast<std::uint64_t>(j), parent});
        }
        if (child) {
          parent = path;
          ++i;
        } else if (sibling) {
          ++i;
        } else {
          break;
        }
      }
    }
  }

  Layer specs() {
    const Section& s = section("SPECS");
    std::uint64_t at = s.start;
    std::uint64_t n = get<std::uint64_t>(at);
    at += 8;
    auto path_index = ints(at, n);
    auto set_index = ints(at, n);
    auto type = ints(at, n);
    Layer layer;
    m_section = "values";
    for (std::uint64_t i = 0; i < n; ++i) {
      m_at = s.start;
      const std::string& path = path_at(path_index[static_cast<std::size_t>(i)]);
      if (type[static_cast<std::size_t>(i)] > 11) fail(s.start, "unknown spec type");
      Spec& spec = layer.create_spec(path, static_cast<SpecType>(type[static_cast<std::size_t>(i)]));
      for (std::uint64_t f = set_index[static_cast<std::size_t>(i)];; ++f) {
        if (f >= m_fieldsets.size()) fail(s.start, "field set runs past its table");
        std::uint32_t fi = m_fieldsets[static_cast<std::size_t>(f)];
        if (fi == 0xffffffffu) break;
        if (fi >= m_fields.size()) fail(s.start, "field index out of range");
        m_at = s.start;
        std::string name = token(m_fields[fi].name);
        Value v = value(m_fields[fi].rep, 0);
        if (name == "payload" && v.kind() == Kind::Payload) {
          // Old files hold one payload; the layer model keeps a list op.
          ListOp op;
          op.is_explicit = true;
          op.refs[ListOp::Explicit].push_back(v.ref());
          v = Value::list_op(Kind::PayloadListOp, std::move(op));
        }
        spec.set(name, std::move(v));
      }
    }
    return layer;
  }

  // --- values ---
  std::uint64_t array_size(std::uint64_t& at) {
    std::uint64_t n;
    if (m_version.at_least(7, 0)) {
      n = get<std::uint64_t>(at);
      at += 8;
    } else {
      // Before 0.5.0 a rank of 1 came first.
      if (!m_version.at_least(5, 0)) at += 4;
      n = get<std::uint32_t>(at);
      at += 4;
    }
    return n;
  }

  std::vector<std::string> index_list(std::uint64_t& at, std::uint64_t n, int what) {
    need(at, n, 4);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i, at += 4) {
      std::uint32_t x = get<std::uint32_t>(at);
      m_at = at;
      out.push_back(what == 0 ? token(x) : what == 1 ? string_at(x) : path_at(x));
    }
    return out;
  }

  Dictionary dictionary(std::uint64_t at, int depth) {
    Dictionary d;
    std::uint64_t n = get<std::uint64_t>(at);
    at += 8;
    need(at, n, 12);
    for (std::uint64_t i = 0; i < n; ++i) {
      m_at = at;
      std::string key = string_at(get<std::uint32_t>(at));
      at += 4;
      std::uint64_t rep_at = at + static_cast<std::uint64_t>(get<std::int64_t>(at));
      if (rep_at <= at) fail(at, "dictionary value does not lie ahead");
      d.set(std::move(key), value(get<std::uint64_t>(rep_at), depth + 1));
      at = rep_at + 8;
    }
    return d;
  }

  static std::string kind_name(std::uint8_t code) {
    switch (code) {
      case 53: return "unregistered value";
      case 54: return "unregistered value list op";
      case 59: return "spline";
      default: return "code " + std::to_string(code);
    }
  }

  Value value(std::uint64_t rep, int depth) {
    if (depth > kMaxValueDepth) fail(m_at, "values nested deeper than " + std::to_string(kMaxValueDepth));
    std::uint8_t code = static_cast<std::uint8_t>((rep >> 48) & 0xff);
    bool array = rep & kArrayBit, inlined = rep & kInlinedBit, compressed = rep & kCompressedBit;
    std::uint64_t payload = rep & kPayloadMask;
    if (rep & kArrayEditBit) throw Fail{UsdError(CrateUnsupported{"array edit"})};
    Kind k = static_cast<Kind>(code);
    NumericShape sh = numeric_shape(k);
    if (code == 0 || code > static_cast<std::uint8_t>(Kind::Relocates) || code == 53 || code == 54)
      throw Fail{UsdError(CrateUnsupported{kind_name(code)})};
    if (sh.count) return numeric(k, sh, array, inlined, compressed, payload);
    std::uint64_t at = payload;
    m_at = at;
    switch (k) {
      case Kind::String:
      case Kind::Token:
      case Kind::AssetPath:
      case Kind::PathExpression: {
        int what = (k == Kind::String || k == Kind::PathExpression) ? 1 : 0;
        if (!array) {
          if (!inlined) fail(at, "text value not inlined");
          return Value::text(k, what ? string_at(payload) : token(payload));
        }
        if (payload == 0 && !inlined) return Value::texts(k, true, {});
        std::uint64_t n = array_size(at);
        // Asset path arrays hold string indices, unlike a single asset path.
        return Value::texts(k, true, index_list(at, n, k == Kind::AssetPath ? 1 : what));
      }
      case Kind::TokenVector:
      case Kind::StringVector:
      case Kind::PathVector: {
        if (inlined) return Value::texts(k, false, {});
        std::uint64_t n = get<std::uint64_t>(at);
        at += 8;
        return Value::texts(k, false, index_list(at, n, k == Kind::TokenVector ? 0 : k == Kind::StringVector ? 1 : 2));
      }
      case Kind::Dictionary:
        if (inlined) return Value::dictionary({});
        return Value::dictionary(dictionary(at, depth));
      case Kind::ValueBlock: return Value::block();
      case Kind::DoubleVector: {
        std::uint64_t n = get<std::uint64_t>(at);
        need(at + 8, n, 8);
        return Value::numeric(Kind::Double, true, std::string(m_file.substr(static_cast<std::size_t>(at + 8), static_cast<std::size_t>(n * 8))));
      }
      case Kind::LayerOffsetVector: {
        std::uint64_t n = get<std::uint64_t>(at);
        need(at + 8, n, 16);
        std::vector<LayerOffset> v;
        for (std::uint64_t i = 0; i < n; ++i)
          v.push_back({get<double>(at + 8 + 16 * i), get<double>(at + 16 + 16 * i)});
        return Value::layer_offsets(std::move(v));
      }
      case Kind::VariantSelectionMap: {
        std::uint64_t n = get<std::uint64_t>(at);
        need(at + 8, n, 8);
        std::vector<std::pair<std::string, std::string>> v;
        for (std::uint64_t i = 0; i < n; ++i) {
          m_at = at + 8 + 8 * i;
          v.emplace_back(string_at(get<std::uint32_t>(at + 8 + 8 * i)), string_at(get<std::uint32_t>(at + 12 + 8 * i)));
        }
        return Value::pairs(k, std::move(v));
      }
      case Kind::Relocates: {
        std::uint64_t n = get<std::uint64_t>(at);
        need(at + 8, n, 8);
        std::vector<std::pair<std::string, std::string>> v;
        for (std::uint64_t i = 0; i < n; ++i) {
          m_at = at + 8 + 8 * i;
          v.emplace_back(path_at(get<std::uint32_t>(at + 8 + 8 * i)), path_at(get<std::uint32_t>(at + 12 + 8 * i)));
        }
        return Value::pairs(k, std::move(v));
      }
      case Kind::Payload: {
        Reference r = reference(at, false, depth);
        return Value::payload(std::move(r));
      }
      case Kind::TokenListOp:
      case Kind::StringListOp:
      case Kind::PathListOp:
      case Kind::ReferenceListOp:
      case Kind::PayloadListOp:
      case Kind::IntListOp:
      case Kind::Int64ListOp:
      case Kind::UIntListOp:
      case Kind::UInt64ListOp: return Value::list_op(k, list_op(k, at, depth));
      case Kind::TimeSamples: return time_samples(at, depth);
      case Kind::Value: {
        std::uint64_t rep_at = at + static_cast<std::uint64_t>(get<std::int64_t>(at));
        if (rep_at <= at) fail(at, "wrapped value does not lie ahead");
        return value(get<std::uint64_t>(rep_at), depth + 1);
      }
      default: throw Fail{UsdError(CrateUnsupported{kind_name(code)})};
    }
  }

  Reference reference(std::uint64_t& at, bool with_custom, int depth) {
    Reference r;
    m_at = at;
    r.asset_path = string_at(get<std::uint32_t>(at));
    std::uint32_t p = get<std::uint32_t>(at + 4);
    m_at = at + 4;
    // An empty prim path is stored as the empty path's index.
    r.prim_path = p < m_paths.size() ? m_paths[p] : std::string();
    if (p >= m_paths.size()) path_at(p);
    at += 8;
    if (with_custom || m_version.at_least(8, 0)) {
      r.offset = {get<double>(at), get<double>(at + 8)};
      at += 16;
    }
    if (with_custom) {
      Dictionary d = dictionary(at, depth);
      // Skip the dictionary: walk it again for its end.
      std::uint64_t n = get<std::uint64_t>(at);
      at += 8;
      for (std::uint64_t i = 0; i < n; ++i) {
        at += 4;
        at = at + static_cast<std::uint64_t>(get<std::int64_t>(at)) + 8;
      }
      if (!d.items.empty()) r.custom_data = std::make_shared<const Dictionary>(std::move(d));
    }
    return r;
  }

  ListOp list_op(Kind k, std::uint64_t at, int depth) {
    ListOp op;
    std::uint8_t h = get<std::uint8_t>(at);
    at += 1;
    op.is_explicit = h & 1;
    const std::pair<int, ListOp::List> order[] = {{2, ListOp::Explicit}, {4, ListOp::Added}, {32, ListOp::Prepended},
                                                   {64, ListOp::Appended}, {8, ListOp::Deleted}, {16, ListOp::Ordered}};
    for (const auto& [bit, list] : order) {
      if (!(h & bit)) continue;
      std::uint64_t n = get<std::uint64_t>(at);
      at += 8;
      switch (k) {
        case Kind::TokenListOp: op.texts[list] = index_list(at, n, 0); break;
        case Kind::StringListOp: op.texts[list] = index_list(at, n, 1); break;
        case Kind::PathListOp: op.texts[list] = index_list(at, n, 2); break;
        case Kind::ReferenceListOp:
        case Kind::PayloadListOp:
          need(at, n, 8);
          for (std::uint64_t i = 0; i < n; ++i) op.refs[list].push_back(reference(at, k == Kind::ReferenceListOp, depth + 1));
          break;
        case Kind::IntListOp:
        case Kind::UIntListOp:
          need(at, n, 4);
          for (std::uint64_t i = 0; i < n; ++i, at += 4) {
            std::uint32_t x = get<std::uint32_t>(at);
            op.numbers[list].push_back(k == Kind::IntListOp ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(x))) : x);
          }
          break;
        default:
          need(at, n, 8);
          for (std::uint64_t i = 0; i < n; ++i, at += 8) op.numbers[list].push_back(get<std::uint64_t>(at));
      }
    }
    return op;
  }

  Value time_samples(std::uint64_t at, int depth) {
    std::uint64_t times_at = at + static_cast<std::uint64_t>(get<std::int64_t>(at));
    if (times_at <= at) fail(at, "time sample times do not lie ahead");
    Value times = value(get<std::uint64_t>(times_at), depth + 1);
    std::uint64_t jump_at = times_at + 8;
    std::uint64_t values_at = jump_at + static_cast<std::uint64_t>(get<std::int64_t>(jump_at));
    if (values_at <= jump_at) fail(jump_at, "time sample values do not lie ahead");
    std::uint64_t n = get<std::uint64_t>(values_at);
    need(values_at + 8, n, 8);
    if (numeric_shape(times.kind()).component != Component::F64 || times.count() != n)
      fail(at, "time sample times and values differ in number");
    std::vector<std::pair<double, Value>> samples;
    samples.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i)
      samples.emplace_back(times.number_at(static_cast<std::size_t>(i)), value(get<std::uint64_t>(values_at + 8 + 8 * i), depth + 1));
    return Value::time_samples(std::move(samples));
  }

  template <class T>
  static void put(std::string& out, T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.append(b, sizeof(T));
  }

  // Widens `raw` integers or floats into the component type.
  static void put_component(std::string& out, Component c, double v) {
    switch (c) {
      case Component::Bool:
      case Component::U8: put(out, static_cast<std::uint8_t>(v)); break;
      case Component::I32: put(out, static_cast<std::int32_t>(v)); break;
      case Component::U32: put(out, static_cast<std::uint32_t>(v)); break;
      case Component::I64: put(out, static_cast<std::int64_t>(v)); break;
      case Component::U64: put(out, static_cast<std::uint64_t>(v)); break;
      case Component::F16: put(out, float_to_half(static_cast<float>(v))); break;
      case Component::F32: put(out, static_cast<float>(v)); break;
      case Component::F64: put(out, v); break;
      case Component::None: break;
    }
  }

  // Crate quaternions store the imaginary part first; the model keeps the
  // real part first.
  static void quat_to_model(Kind k, std::string& bytes) {
    if (k != Kind::Quatd && k != Kind::Quatf && k != Kind::Quath) return;
    std::size_t w = numeric_shape(k).bytes() / 4;
    for (std::size_t e = 0; e + 4 * w <= bytes.size(); e += 4 * w) {
      std::string q = bytes.substr(e, 4 * w);
      bytes.replace(e, w, q, 3 * w, w);
      bytes.replace(e + w, 3 * w, q, 0, 3 * w);
    }
  }

  Value numeric(Kind k, NumericShape sh, bool array, bool inlined, bool compressed, std::uint64_t payload) {
    std::string bytes;
    if (!array) {
      if (inlined) {
        std::uint32_t low = static_cast<std::uint32_t>(payload);
        // A value of at most four bytes (half2 as much as an int) inlines
        // its own bits; only wider ones are narrowed.
        if (sh.bytes() <= 4) {
          bytes.assign(reinterpret_cast<const char*>(&low), static_cast<std::size_t>(sh.bytes()));
        } else if (sh.count == 1) {
          if (sh.component == Component::F64) put(bytes, static_cast<double>(std::bit_cast<float>(low)));
          else if (sh.component == Component::I64) put(bytes, static_cast<std::int64_t>(static_cast<std::int32_t>(low)));
          else put(bytes, static_cast<std::uint64_t>(low));
        } else {
          // Vectors inline as one signed byte a component; matrices as
          // their diagonal.
          int rows = k == Kind::Matrix2d ? 2 : k == Kind::Matrix3d ? 3 : k == Kind::Matrix4d ? 4 : 0;
          if (rows) {
            for (int r = 0; r < rows; ++r)
              for (int c = 0; c < rows; ++c)
                put_component(bytes, sh.component, r == c ? static_cast<std::int8_t>(payload >> (8 * r)) : 0);
          } else {
            for (int c = 0; c < sh.count; ++c) put_component(bytes, sh.component, static_cast<std::int8_t>(payload >> (8 * c)));
          }
        }
        return Value::numeric(k, false, std::move(bytes));
      }
      need(payload, 1, static_cast<std::uint64_t>(sh.bytes()));
      bytes.assign(m_file.substr(static_cast<std::size_t>(payload), static_cast<std::size_t>(sh.bytes())));
      quat_to_model(k, bytes);
      return Value::numeric(k, false, std::move(bytes));
    }
    if (payload == 0 && !inlined) return Value::numeric(k, true, {});
    std::uint64_t at = payload;
    std::uint64_t n = array_size(at);
    std::uint64_t eb = static_cast<std::uint64_t>(sh.bytes());
    if (!compressed) {
      need(at, n, eb);
      bytes.assign(m_file.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n * eb)));
      quat_to_model(k, bytes);
      return Value::numeric(k, true, std::move(bytes));
    }
    if (sh.count != 1) fail(at, "compressed array of a tuple kind");
    if (n > kMaxDecompressed / eb) fail(at, "array of " + std::to_string(n) + " elements is too large");
    Component c = sh.component;
    if (c == Component::I32 || c == Component::U32 || c == Component::I64 || c == Component::U64) {
      bool wide = c == Component::I64 || c == Component::U64;
      auto v = ints(at, n, wide);
      bytes.reserve(static_cast<std::size_t>(n * eb));
      for (auto x : v) {
        if (wide) put(bytes, x);
        else put(bytes, static_cast<std::uint32_t>(x));
      }
      return Value::numeric(k, true, std::move(bytes));
    }
    char code = static_cast<char>(get<std::uint8_t>(at));
    at += 1;
    if (code == 'i') {
      auto v = ints(at, n);
      for (auto x : v) put_component(bytes, c, static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(x))));
    } else if (code == 't') {
      std::uint32_t lut_n = get<std::uint32_t>(at);
      at += 4;
      need(at, lut_n, eb);
      std::string lut(m_file.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(lut_n * eb)));
      at += lut_n * eb;
      auto idx = ints(at, n);
      for (auto x : idx) {
        if (x >= lut_n) fail(at, "lookup index out of range");
        bytes.append(lut, static_cast<std::size_t>(x * eb), static_cast<std::size_t>(eb));
      }
    } else {
      fail(at, "unknown array coding");
    }
    return Value::numeric(k, true, std::move(bytes));
  }

  std::string_view m_file;
  Version m_version;
  std::string m_section;
  std::uint64_t m_at = 0;
  std::vector<Section> m_sections;
  std::vector<std::string> m_tokens;
  std::vector<std::uint32_t> m_strings;
  struct FieldRec {
    std::uint64_t name;
    std::uint64_t rep;
  };
  std::vector<FieldRec> m_fields;
  std::vector<std::uint32_t> m_fieldsets;
  std::vector<std::string> m_paths;
};

}  // namespace crate_reader_file

std::expected<Layer, UsdError> read_crate(std::string_view bytes) {
  try {
    return crate_reader_file::Reader(bytes).read();
  } catch (crate_reader_file::Fail& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace zorvane_usd
