/*
 * Turns the bytes of a crate file into a Layer, throwing Fail at the first inconsistency; only
 * read_crate turns that into an error value. Reader::read checks the header and collects the table
 * of contents. It then reads the sections in a fixed order: tokens first, because strings, field
 * names and path elements all index them, then strings, fields, field sets and paths. Specs come
 * last, and their field values are decoded from representation words as each field is met. Two
 * pieces of state run through every step: m_end bounds each read to the current section, or to the
 * whole file once values are read, and m_budget is charged before anything is built.
 */
#include <algorithm>
#include <bit>
#include <cstring>

#include "zorvane_base/text.hpp"
#include "zorvane_usd/layer/crate.hpp"
#include "zorvane_usd/layer/crate_format.hpp"

namespace zorvane_usd {
namespace crate_reader_file {

using namespace crate;
using zorvane_base::cat;

// Carries a UsdError out of any depth of the reader as an exception; read_crate is the only place
// that catches it.
struct Fail {
  UsdError error;
};

// Nested values (dictionaries in dictionaries, values in values) deeper than
// this are refused rather than followed.
constexpr int kMaxValueDepth = 64;

// What reading may build: LZ4 lets a few bytes stand for 255 and an index
// table lets one value be named by every spec, so a small file could ask
// for gigabytes. The layer read from a file takes at most this many bytes
// per byte of file, beyond a floor for small files.
constexpr std::uint64_t kBuildPerFileByte = 64;
constexpr std::uint64_t kBuildFloor = std::uint64_t{256} << 20;
// For a file of 1000 bytes the limit is 256 MiB plus 64000 bytes, and every charge below subtracts
// from that one total.
constexpr std::uint64_t build_limit(std::uint64_t file_size) { return kBuildFloor + kBuildPerFileByte * file_size; }
// Rough sizes of what a table entry becomes, for that count.
constexpr std::uint64_t kTextCost = 32;   // a std::string before its heap bytes
// These fixed estimates are added to the byte counts of the texts charged with each built object.
constexpr std::uint64_t kEntryCost = 96;  // a field, dictionary entry or sample

// Paths deeper than this are refused: far past any real prim tree, while
// the text writer, which recurses a level per element, stays well inside a
// thread's stack.
constexpr int kMaxPathDepth = 8192;

// What a path of the table names; a spec's type must fit it.
enum class PathKind : std::uint8_t { None, Root, Prim, VariantSet, Variant, Property, Target };

// Fields whose kind the layer's readers and writers rely on: a file that
// gives one of them another kind is refused when read.
struct WellKnownField {
  std::string_view name;
  Kind kind;
};
// check_field looks names up here by linear search; a field name absent from this table may hold
// any kind.
constexpr WellKnownField kWellKnownFields[] = {
    {"typeName", Kind::Token},
    {"specifier", Kind::Specifier},
    {"variability", Kind::Variability},
    {"permission", Kind::Permission},
    {"custom", Kind::Bool},
    {"active", Kind::Bool},
    {"instanceable", Kind::Bool},
    {"hidden", Kind::Bool},
    {"primChildren", Kind::TokenVector},
    {"properties", Kind::TokenVector},
    {"variantSetChildren", Kind::TokenVector},
    {"variantChildren", Kind::TokenVector},
    {"primOrder", Kind::TokenVector},
    {"propertyOrder", Kind::TokenVector},
    {"subLayers", Kind::StringVector},
    {"subLayerOffsets", Kind::LayerOffsetVector},
    {"defaultPrim", Kind::Token},
    {"kind", Kind::Token},
    {"references", Kind::ReferenceListOp},
    {"payload", Kind::PayloadListOp},
    {"inheritPaths", Kind::PathListOp},
    {"specializes", Kind::PathListOp},
    {"targetPaths", Kind::PathListOp},
    {"connectionPaths", Kind::PathListOp},
    {"targetChildren", Kind::PathVector},
    {"connectionChildren", Kind::PathVector},
    {"apiSchemas", Kind::TokenListOp},
    {"variantSetNames", Kind::StringListOp},
    {"variantSelection", Kind::VariantSelectionMap},
    {"timeSamples", Kind::TimeSamples},
    {"comment", Kind::String},
    {"documentation", Kind::String},
    {"customData", Kind::Dictionary},
    {"customLayerData", Kind::Dictionary},
    {"assetInfo", Kind::Dictionary},
};

// A kind as a message names it ("token", "token list op").
std::string kind_label(Kind k, bool array) {
  // Kinds that type_name names are labelled by that name, with [] for arrays. The rest fall to the
  // switch, and a kind it does not list is shown by its code.
  std::string_view name = type_name(k);
  if (!name.empty()) return array ? std::string(name) + "[]" : std::string(name);
  switch (k) {
    case Kind::TokenListOp: return "token list op";
    case Kind::StringListOp: return "string list op";
    case Kind::PathListOp: return "path list op";
    case Kind::ReferenceListOp: return "reference list op";
    case Kind::PayloadListOp: return "payload list op";
    // All four integer list ops share one label, so messages do not tell their widths apart.
    case Kind::IntListOp:
    case Kind::Int64ListOp:
    case Kind::UIntListOp:
    case Kind::UInt64ListOp: return "integer list op";
    case Kind::PathVector: return "path list";
    case Kind::TokenVector: return "token list";
    case Kind::StringVector: return "string list";
    case Kind::Specifier: return "specifier";
    case Kind::Permission: return "permission";
    case Kind::Variability: return "variability";
    case Kind::VariantSelectionMap: return "variant selection";
    case Kind::TimeSamples: return "time samples";
    case Kind::Payload: return "payload";
    case Kind::LayerOffsetVector: return "layer offset list";
    case Kind::ValueBlock: return "value block";
    case Kind::Relocates: return "relocates";
    default: return "value of kind " + std::to_string(static_cast<int>(k));
  }
}

// Gives the noun of the "a/an ... spec at" message in specs; the article there is chosen from this
// label's first letter.
const char* spec_type_label(SpecType t) {
  switch (t) {
    case SpecType::PseudoRoot: return "pseudo-root";
    case SpecType::Prim: return "prim";
    case SpecType::Attribute: return "attribute";
    case SpecType::Relationship: return "relationship";
    case SpecType::VariantSet: return "variant set";
    case SpecType::Variant: return "variant";
    case SpecType::Connection: return "connection";
    case SpecType::RelationshipTarget: return "relationship target";
    case SpecType::Expression: return "expression";
    case SpecType::Mapper: return "mapper";
    case SpecType::MapperArg: return "mapper argument";
    case SpecType::Unknown: break;
  }
  return "unknown";
}

// Whether a spec of type `t` may stand at a path of kind `k`.
bool fits(SpecType t, PathKind k) {
  // A target path accepts every spec type but Unknown. PathKind::None, which stays on slots no
  // tree node filled, accepts none.
  switch (k) {
    case PathKind::Root: return t == SpecType::PseudoRoot;
    case PathKind::Prim: return t == SpecType::Prim;
    case PathKind::VariantSet: return t == SpecType::VariantSet;
    case PathKind::Variant: return t == SpecType::Variant;
    case PathKind::Property: return t == SpecType::Attribute || t == SpecType::Relationship;
    case PathKind::Target: return t != SpecType::Unknown;
    case PathKind::None: break;
  }
  return false;
}

struct Version {
  int major = 0, minor = 0, patch = 0;
  // Any major version above 0 counts as newer than every 0.x. For 0.8.0, at_least(7, 0) holds
  // because minor 8 > 7, while 0.4.2 fails at_least(5, 0).
  bool at_least(int a, int b) const { return major > 0 || minor > a || (minor == a && patch >= b); }
};

class Reader {
 public:
  explicit Reader(std::string_view file) : m_file(file) {}

  Layer read() {
    m_section = "header";
    // The header is at least 88 bytes and begins with the eight-byte magic; bytes 8 to 10 give the
    // version, and offset 16 holds the table of contents' offset.
    if (m_file.size() < 88 || m_file.substr(0, 8) != "PXR-USDC") fail(0, "not a crate file");
    m_version = {static_cast<unsigned char>(m_file[8]), static_cast<unsigned char>(m_file[9]),
                 static_cast<unsigned char>(m_file[10])};
    if (!m_version.at_least(4, 0)) fail(8, "crate version below 0.4.0");
    m_budget = build_limit(m_file.size());
    // m_end must be the file's size before the first get, because need compares against it and it
    // starts at 0.
    m_end = m_file.size();
    std::uint64_t toc = get<std::uint64_t>(16);
    m_section = "TOC";
    // The table of contents is a uint64 entry count followed by 32-byte entries: a NUL-padded
    // 16-byte name, a start and a size. need checks the whole table at once, so each name's substr
    // below stays inside the file.
    std::uint64_t n = get<std::uint64_t>(toc);
    need(toc + 8, n, 32);
    std::uint64_t at = toc + 8;
    for (std::uint64_t i = 0; i < n; ++i, at += 32) {
      std::string_view raw = m_file.substr(static_cast<std::size_t>(at), 16);
      std::string name(raw.substr(0, raw.find('\0')));
      std::uint64_t start = get<std::uint64_t>(at + 16), size = get<std::uint64_t>(at + 24);
      // Written as size > file size - start so that the sum cannot overflow.
      if (start > m_file.size() || size > m_file.size() - start) fail(at, "section " + name + " lies outside the file");
      m_sections.push_back({name, start, size});
    }
    // The order is fixed, because each step reads tables the earlier ones filled: strings and
    // paths name tokens, and specs use paths, field sets and fields. section() moves m_end to each
    // section in turn.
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

  // m_section and the offset locate the error; m_section is whatever the last section() call or
  // explicit assignment set.
  [[noreturn]] void fail(std::uint64_t offset, std::string what) const {
    throw Fail{UsdError(CrateCorrupt{m_section, offset, std::move(what)})};
  }

  // Fails unless `count` items of `size` bytes fit between `at` and the end
  // of the section being read (of the file, for values).
  void need(std::uint64_t at, std::uint64_t count, std::uint64_t size) const {
    // Dividing the remaining bytes by size, instead of multiplying count by size, keeps a huge
    // declared count from overflowing. With 32 bytes left and items of 16 bytes, 2 fit and 3 fail.
    // A size of 0 only checks that at lies inside.
    if (at > m_end || (size && count > (m_end - at) / size))
      fail(at, std::to_string(count) + " items of " + std::to_string(size) + " bytes run past the end of the " +
                   (m_end == m_file.size() ? "file" : "section"));
  }

  // Takes `count` items of `size` bytes from what the layer may still
  // build, before they are built.
  void charge(std::uint64_t at, std::uint64_t count, std::uint64_t size) {
    // This is the same overflow-free test as need, made against what is left of m_budget. A check
    // that passes lowers the budget by count * size, a product the test keeps within the budget.
    if (size && count > m_budget / size)
      fail(at, "reading the layer would take more than " + std::to_string(build_limit(m_file.size()) >> 20) + " MiB for a file of " +
                   std::to_string(m_file.size()) + " bytes");
    m_budget -= count * size;
  }

  template <class T>
  T get(std::uint64_t at) const {
    // need bounds the read first; memcpy then copies the bytes as they lie, with no alignment
    // demand on the file's data.
    need(at, 1, sizeof(T));
    T v;
    std::memcpy(&v, m_file.data() + at, sizeof(T));
    return v;
  }

  // Takes the first table entry of that name, after which need bounds reads to its end. A missing
  // section is reported against the TOC.
  const Section& section(const char* name) {
    m_section = name;
    for (const auto& s : m_sections)
      if (s.name == name) {
        m_end = s.start + s.size;
        return s;
      }
    m_section = "TOC";
    fail(16, std::string("no section ") + name);
  }

  // A uint64 size, then that many bytes of an LZ4 frame holding at most
  // `max_out` bytes; `at` moves past it.
  std::string unframe(std::uint64_t& at, std::uint64_t max_out) {
    // The block size comes first and must fit inside the current bound before the frame is handed
    // to lz4_unframe, which in turn refuses to produce more than max_out.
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
    need(at + 8, size, 1);
    // Each integer needs two bits of code, so count integers need count/4 decoded bytes, which
    // size bytes can give only about 255-fold. For size 10 the bound allows counts up to 10459.
    // Absurd counts are thus refused before they are charged or decompressed.
    if (count / 4 > size * 255 + 64) fail(start, std::to_string(count) + " integers cannot come from " + std::to_string(size) + " bytes");
    // Charged at 8 bytes an integer, the size of the decoded uint64 vector.
    charge(start, count, 8);
    // Decompression is capped at the largest coding count integers can take, so a frame cannot
    // expand past what the table could need.
    std::string raw = unframe(at, encoded_ints_max(count, wide));
    auto v = decode_ints(raw, count, wide);
    if (!v) fail(start, "malformed integer table");
    return std::move(*v);
  }

  void tokens() {
    const Section& s = section("TOKENS");
    std::uint64_t at = s.start;
    std::uint64_t n = get<std::uint64_t>(at);
    // The section starts with the token count, the decompressed text's size and the frame's
    // compressed size. The last of these is the size word unframe reads, so at moves to offset 16
    // below.
    std::uint64_t raw_size = get<std::uint64_t>(at + 8);
    std::uint64_t framed = get<std::uint64_t>(at + 16);
    // Each token ends in a NUL, so the text holds at least one byte a
    // token; LZ4 gives at most 255 bytes a byte (and the frame's chunk
    // headers a few more). Both are known before anything is decompressed.
    if (n > raw_size) fail(s.start, std::to_string(n) + " tokens cannot fit in " + std::to_string(raw_size) + " bytes of text");
    if (raw_size / 255 > framed) fail(s.start, std::to_string(raw_size) + " bytes of token text cannot come from " + std::to_string(framed) + " bytes");
    need(at + 24, framed, 1);
    // The text is charged once as a block, and each token again for its start entry and its NUL.
    charge(s.start, 1, raw_size);
    charge(s.start, n, sizeof(std::uint32_t) + 1);
    at += 16;
    m_token_text = unframe(at, raw_size);
    const std::string& raw = m_token_text;
    // The text must decompress to exactly raw_size and end in a NUL. That guarantees the find
    // below always meets a NUL for any p inside the text.
    if (raw.size() != raw_size || (raw_size && raw.back() != '\0')) fail(s.start, "token text does not match its size");
    m_token_start.reserve(static_cast<std::size_t>(n) + 1);
    std::size_t p = 0;
    // Tokens are sliced at NULs; any text after the n-th token is left unused.
    for (std::uint64_t i = 0; i < n; ++i) {
      if (p >= raw.size()) fail(s.start, "fewer tokens than declared");
      m_token_start.push_back(static_cast<std::uint32_t>(p));
      p = raw.find('\0', p) + 1;
    }
    // The extra entry past the last token lets token(i) take its end from entry i + 1.
    m_token_start.push_back(static_cast<std::uint32_t>(p));
  }

  std::string_view token(std::uint64_t i) const {
    // The table holds one entry more than there are tokens, hence the - 1. The returned view drops
    // the NUL and points into m_token_text. m_at, set by the caller, places the error.
    if (m_token_start.empty() || i >= m_token_start.size() - 1) fail(m_at, "token index " + std::to_string(i) + " out of range");
    const std::uint32_t b = m_token_start[static_cast<std::size_t>(i)], e = m_token_start[static_cast<std::size_t>(i) + 1];
    return std::string_view(m_token_text).substr(b, e - b - 1);
  }
  std::string_view string_at(std::uint64_t i) const {
    if (i >= m_strings.size()) fail(m_at, "string index " + std::to_string(i) + " out of range");
    return token(m_strings[static_cast<std::size_t>(i)]);
  }
  const std::string& path_at(std::uint64_t i) const {
    // A slot the path tree never filled stays empty and is refused just like an index past the
    // table.
    if (i >= m_paths.size() || m_paths[static_cast<std::size_t>(i)].empty())
      fail(m_at, "path index " + std::to_string(i) + " out of range");
    return m_paths[static_cast<std::size_t>(i)];
  }

  void strings() {
    const Section& s = section("STRINGS");
    // This section is an uncompressed count followed by that many uint32 token indices. They are
    // checked only when string_at resolves them.
    std::uint64_t n = get<std::uint64_t>(s.start);
    need(s.start + 8, n, 4);
    charge(s.start, n, 4);
    for (std::uint64_t i = 0; i < n; ++i) m_strings.push_back(get<std::uint32_t>(s.start + 8 + 4 * i));
  }

  void fields() {
    const Section& s = section("FIELDS");
    std::uint64_t at = s.start;
    std::uint64_t n = get<std::uint64_t>(at);
    at += 8;
    // A field is a token index naming it plus a 64-bit value representation. Names come as an
    // integer table, and representations as a raw LZ4 frame of exactly n * 8 bytes.
    auto names = ints(at, n);
    charge(at, n, 8 + sizeof(FieldRec));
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
    // Field sets form one flat list of field indices. Each spec starts at an offset into it and
    // reads up to a 0xffffffff entry, so nothing is checked here.
    for (auto v : ints(at, n)) m_fieldsets.push_back(static_cast<std::uint32_t>(v));
  }

  void paths() {
    const Section& s = section("PATHS");
    std::uint64_t at = s.start;
    std::uint64_t n = get<std::uint64_t>(at);
    std::uint64_t encoded = get<std::uint64_t>(at + 8);
    at += 16;
    // encoded counts tree nodes and n counts path slots; at most 16 slots may be left without a
    // node.
    if (encoded > n) fail(s.start, "more encoded paths than paths");
    // Only the empty path goes unencoded; a table far larger than the tree
    // is a lie about its size.
    if (n - encoded > 16) fail(s.start, std::to_string(n) + " paths declared for " + std::to_string(encoded) + " encoded");
    // These are three integer tables with one entry per node: the slot the node's path goes to,
    // its element token (negative for a property), and the jump that shapes the tree.
    auto index = ints(at, encoded);
    auto elem = ints(at, encoded);
    auto jump = ints(at, encoded);
    // Slots start empty and of kind None, and both path_at and fits refuse a slot no node fills.
    charge(s.start, n, kTextCost + 1);
    m_paths.assign(static_cast<std::size_t>(n), std::string());
    m_path_kind.assign(static_cast<std::size_t>(n), PathKind::None);
    if (encoded == 0) return;
    // Depth-first with an explicit stack: a node's child follows it, its
    // sibling lies `jump` ahead. Jumps must move forward, so the walk ends.
    // Each element is checked as the text reader checks names, so every
    // path read is one the text form can hold.
    struct Parent {
      std::string path;
      PathKind kind = PathKind::None;
      int depth = 0;
    };
    struct Item {
      std::uint64_t node;
      Parent parent;
    };
    std::vector<Item> pending{{0, Parent{}}};
    std::vector<bool> seen(static_cast<std::size_t>(encoded), false);
    while (!pending.empty()) {
      Item it = std::move(pending.back());
      pending.pop_back();
      std::uint64_t i = it.node;
      Parent parent = std::move(it.parent);
      while (true) {
        // seen lets every node be visited at most once, so the walk ends however the jumps point;
        // a jump out of range fails here.
        if (i >= encoded || seen[static_cast<std::size_t>(i)]) fail(s.start, "path tree jumps to node " + std::to_string(i));
        seen[static_cast<std::size_t>(i)] = true;
        std::uint64_t pi = index[static_cast<std::size_t>(i)];
        if (pi >= n) fail(s.start, "path index " + std::to_string(pi) + " out of range");
        Parent node;
        // Only node 0 may be the root. Any later node popped without a parent, such as a sibling
        // queued from the root, fails here.
        if (parent.kind == PathKind::None) {
          if (i != 0) fail(s.start, "path tree has a second root at node " + std::to_string(i));
          node = {"/", PathKind::Root, 0};
        } else {
          std::int32_t t = static_cast<std::int32_t>(elem[static_cast<std::size_t>(i)]);
          m_at = s.start;
          // A negative element marks a property name. Its magnitude, negated in 64 bits so that
          // INT32_MIN works, is the token index.
          node = element(parent, token(static_cast<std::uint64_t>(t < 0 ? -static_cast<std::int64_t>(t) : t)), t < 0, s.start);
        }
        // Each path's text is charged as it is built; a node's path always extends its parent's.
        charge(s.start, 1, node.path.size());
        m_paths[static_cast<std::size_t>(pi)] = node.path;
        m_path_kind[static_cast<std::size_t>(pi)] = node.kind;
        std::int32_t j = static_cast<std::int32_t>(jump[static_cast<std::size_t>(i)]);
        // Jump codes: a value above 0 means a child at i + 1 and a sibling at i + j; -1 means a
        // child only; 0 means a sibling only, at i + 1. Any other negative value means neither and
        // ends this run. A sibling queued for later keeps the current parent.
        bool child = j > 0 || j == -1, sibling = j >= 0;
        if (child && sibling) {
          if (j <= 0) fail(s.start, "path tree jump does not move forward");
          pending.push_back({i + static_cast<std::uint64_t>(j), parent});
        }
        if (child) {
          // Descending makes this node the parent, while moving to a sibling keeps the parent;
          // both continue at the next node.
          parent = std::move(node);
          ++i;
        } else if (sibling) {
          ++i;
        } else {
          break;
        }
      }
    }
  }

  // The path one element below `parent`: a prim name, a property name
  // (`property`), a variant selection "{set=sel}" or a target "[path]".
  template <class Parent>
  Parent element(const Parent& parent, std::string_view name, bool property, std::uint64_t at) const {
    // Every refusal names the element and the parent's path.
    const auto under = [&](std::string_view what) {
      fail(at, cat(what, " \"", name, "\" under ", parent.path));
    };
    const bool prim_like = parent.kind == PathKind::Prim || parent.kind == PathKind::Variant;
    // Depth is counted in elements from the root and capped at kMaxPathDepth.
    if (parent.depth >= kMaxPathDepth) fail(at, "paths nested deeper than " + std::to_string(kMaxPathDepth) + " elements");
    Parent out;
    out.depth = parent.depth + 1;
    if (property) {
      if (!prim_like || !is_namespaced_name(name)) under("invalid property name");
      out.path = cat(parent.path, ".", name);
      out.kind = PathKind::Property;
    } else if (name.starts_with('{')) {
      const std::size_t eq = name.find('=');
      // A selection needs at least four characters, an identifier as set name before the first
      // '=', and a variant name that is_variant_name accepts before the closing brace.
      const bool ok = prim_like && name.size() >= 4 && name.back() == '}' && eq != std::string_view::npos &&
                      is_identifier(name.substr(1, eq - 1)) && is_variant_name(name.substr(eq + 1, name.size() - eq - 2));
      if (!ok) under("invalid variant selection");
      out.path = cat(parent.path, name);
      // An empty selection such as {shade=} gives a variant-set path. {shade=red} under /A gives
      // /A{shade=red}, a variant.
      out.kind = eq + 2 == name.size() ? PathKind::VariantSet : PathKind::Variant;
    } else if (name.starts_with('[')) {
      // A target needs a property parent and an absolute path inside the brackets.
      const bool ok = parent.kind == PathKind::Property && name.size() >= 3 && name.back() == ']' &&
                      name[1] == '/' && is_valid_path(name.substr(1, name.size() - 2));
      if (!ok) under("invalid target");
      out.path = cat(parent.path, name);
      out.kind = PathKind::Target;
    } else {
      if (!(prim_like || parent.kind == PathKind::Root) || !is_identifier(name)) under("invalid prim name");
      // Prims under the root get a leading slash, and prims under a variant follow the selection
      // directly (/A{v=x}B). All others are joined by a slash (/A/B).
      out.path = parent.kind == PathKind::Root ? cat("/", name)
                 : parent.kind == PathKind::Variant ? cat(parent.path, name)
                                                    : cat(parent.path, "/", name);
      out.kind = PathKind::Prim;
    }
    return out;
  }


  Layer specs() {
    const Section& s = section("SPECS");
    std::uint64_t at = s.start;
    std::uint64_t n = get<std::uint64_t>(at);
    at += 8;
    // These are three tables with one entry per spec: its path index, where its field set starts,
    // and its spec type.
    auto path_index = ints(at, n);
    auto set_index = ints(at, n);
    auto type = ints(at, n);
    Layer layer;
    m_section = "values";
    // Values lie anywhere in the file, so the bound returns to the whole file and errors are
    // reported under "values".
    m_end = m_file.size();
    for (std::uint64_t i = 0; i < n; ++i) {
      m_at = s.start;
      const std::uint64_t pi = path_index[static_cast<std::size_t>(i)];
      const std::string& path = path_at(pi);
      // Codes above 11 are refused before the cast; fits then refuses SpecType::Unknown at every
      // path kind.
      if (type[static_cast<std::size_t>(i)] > 11) fail(s.start, "unknown spec type");
      const auto st = static_cast<SpecType>(type[static_cast<std::size_t>(i)]);
      // Two specs at one path would be one in text; a spec's type must fit
      // its path, as the text form lays it out.
      if (layer.find(path)) fail(s.start, "two specs at " + path);
      if (!fits(st, m_path_kind[static_cast<std::size_t>(pi)]))
        fail(s.start, cat(std::string_view("aeiou").find(spec_type_label(st)[0]) != std::string_view::npos ? "an " : "a ",
                          spec_type_label(st), " spec at ", path));
      charge(s.start, 2, kTextCost + path.size() + sizeof(Spec));
      Spec& spec = layer.create_spec(path, st);
      // Fields are read from the spec's start in the field-set list up to the 0xffffffff
      // terminator; running off the end of the list fails.
      for (std::uint64_t f = set_index[static_cast<std::size_t>(i)];; ++f) {
        if (f >= m_fieldsets.size()) fail(s.start, "field set runs past its table");
        std::uint32_t fi = m_fieldsets[static_cast<std::size_t>(f)];
        if (fi == 0xffffffffu) break;
        if (fi >= m_fields.size()) fail(s.start, "field index out of range");
        m_at = s.start;
        std::string name(token(m_fields[fi].name));
        charge(s.start, 1, kEntryCost + name.size());
        // Each field's value is decoded here, starting at depth 0, before it is checked and
        // stored.
        Value v = value(m_fields[fi].rep, 0);
        if (name == "payload" && v.kind() == Kind::Payload) {
          // Old files hold one payload; the layer model keeps a list op.
          ListOp op;
          op.is_explicit = true;
          op.refs[ListOp::Explicit].push_back(v.ref());
          v = Value::list_op(Kind::PayloadListOp, std::move(op));
        }
        check_field(path, name, v, s.start);
        spec.set(name, std::move(v));
      }
    }
    return layer;
  }

  // A field the readers and writers rely on must hold its own kind, and
  // the names a spec lists must be names the text form can hold, once each.
  void check_field(const std::string& path, const std::string& name, const Value& v, std::uint64_t at) const {
    for (const WellKnownField& w : kWellKnownFields) {
      if (w.name != name) continue;
      const NumericShape sh = numeric_shape(w.kind);
      // Numeric kinds, those with a component count, must hold a single non-array value; other
      // kinds need only the matching kind and no array flag.
      const bool one = sh.count == 0 || (!v.is_array() && v.count() == 1);
      if (v.kind() != w.kind || v.is_array() || !one)
        fail(at, cat("field `", name, "` of ", path, " holds a ", kind_label(v.kind(), v.is_array()), ", not a ", kind_label(w.kind, false)));
      break;
    }
    const auto names = [&](bool (*valid)(std::string_view), const char* what) {
      // The listed names are copied as views and checked one by one, then sorted so that a
      // duplicate sits next to its twin. For example, b, a, b sorts to a, b, b and reports b.
      std::vector<std::string_view> seen(v.text_items().begin(), v.text_items().end());
      for (std::string_view item : seen)
        if (!valid(item)) fail(at, cat("field `", name, "` of ", path, " lists the invalid ", what, " \"", item, "\""));
      std::sort(seen.begin(), seen.end());
      const auto twice = std::adjacent_find(seen.begin(), seen.end());
      if (twice != seen.end()) fail(at, cat("field `", name, "` of ", path, " lists the ", what, " \"", *twice, "\" twice"));
    };
    // The check depends on the field: prim and variant-set children must be identifiers,
    // properties namespaced names, and variant children non-empty variant names. Other fields are
    // not checked.
    if (name == "primChildren" || name == "variantSetChildren") names(&is_identifier, "name");
    else if (name == "properties") names(&is_namespaced_name, "property name");
    else if (name == "variantChildren") names([](std::string_view n) { return !n.empty() && is_variant_name(n); }, "variant name");
  }

  // --- values ---
  std::uint64_t array_size(std::uint64_t& at) {
    std::uint64_t n;
    // From 0.7.0 the count is a uint64, and 0.5 and 0.6 use a uint32. Earlier files put a
    // four-byte rank before that uint32. at moves past whatever was read.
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

  // A text the layer keeps, taken from what it may build.
  std::string text(std::string_view t) {
    // Each text the layer keeps is charged at its byte length as it is copied out of the file's
    // tables.
    charge(m_at, 1, t.size());
    return std::string(t);
  }

  // what selects the table each uint32 entry names: 0 for tokens, 1 for strings, 2 for paths. need
  // checks all n entries up front, so the loop only has to resolve the indices.
  std::vector<std::string> index_list(std::uint64_t& at, std::uint64_t n, int what) {
    need(at, n, 4);
    charge(at, n, kTextCost);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i, at += 4) {
      std::uint32_t x = get<std::uint32_t>(at);
      m_at = at;
      out.push_back(text(what == 0 ? token(x) : what == 1 ? string_at(x) : std::string_view(path_at(x))));
    }
    return out;
  }

  Dictionary dictionary(std::uint64_t at, int depth) {
    Dictionary d;
    std::uint64_t n = get<std::uint64_t>(at);
    at += 8;
    // Each entry is at least a 4-byte key index plus an 8-byte offset, the 12 bytes need checks
    // for every entry.
    need(at, n, 12);
    charge(at, n, kEntryCost);
    for (std::uint64_t i = 0; i < n; ++i) {
      m_at = at;
      std::string key = text(string_at(get<std::uint32_t>(at)));
      at += 4;
      // The int64 here is an offset from its own position to the value's representation, and the
      // next entry starts just past that representation. An offset of 8 puts the rep at at + 8 and
      // the next entry at at + 16.
      std::uint64_t rep_at = at + static_cast<std::uint64_t>(get<std::int64_t>(at));
      // Requiring the rep to lie ahead refuses zero, negative and wrapping offsets.
      if (rep_at <= at) fail(at, "dictionary value does not lie ahead");
      d.items.emplace_back(std::move(key), value(get<std::uint64_t>(rep_at), depth + 1));
      at = rep_at + 8;
    }
    // Ordered by key once, the last of equal keys kept, as setting them one
    // by one would leave them (without its quadratic cost).
    std::stable_sort(d.items.begin(), d.items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // After the stable sort, equal keys sit together in file order, so overwriting the last kept
    // item keeps the last of them. For keys b, a, b, this keeps a and the second b.
    std::vector<std::pair<std::string, Value>> unique;
    unique.reserve(d.items.size());
    for (auto& item : d.items) {
      if (!unique.empty() && unique.back().first == item.first) unique.back() = std::move(item);
      else unique.push_back(std::move(item));
    }
    d.items = std::move(unique);
    return d;
  }

  // Labels for the codes value() reports as unsupported; any other code is shown as a number.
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
    // Bits 48 to 55 hold the kind code and bits 60 to 63 the flags. The low 48 bits hold either an
    // offset into the file or the inlined value.
    std::uint8_t code = static_cast<std::uint8_t>((rep >> 48) & 0xff);
    bool array = rep & kArrayBit, inlined = rep & kInlinedBit, compressed = rep & kCompressedBit;
    std::uint64_t payload = rep & kPayloadMask;
    if (rep & kArrayEditBit) throw Fail{UsdError(CrateUnsupported{"array edit"})};
    Kind k = static_cast<Kind>(code);
    NumericShape sh = numeric_shape(k);
    // Code 0, codes past Relocates, and the unregistered-value codes 53 and 54 are refused as
    // unsupported before the cast kind is used.
    if (code == 0 || code > static_cast<std::uint8_t>(Kind::Relocates) || code == 53 || code == 54)
      throw Fail{UsdError(CrateUnsupported{kind_name(code)})};
    // Kinds with a numeric shape are decoded by numeric(); every other kind takes the payload as a
    // file offset.
    if (sh.count) return numeric(k, sh, array, inlined, compressed, payload);
    std::uint64_t at = payload;
    m_at = at;
    switch (k) {
      case Kind::String:
      case Kind::Token:
      case Kind::AssetPath:
      case Kind::PathExpression: {
        // Strings and path expressions index the string table, and tokens and asset paths the
        // token table.
        int what = (k == Kind::String || k == Kind::PathExpression) ? 1 : 0;
        if (!array) {
          // usd-core keeps a path expression's string index out of line.
          if (!inlined && k == Kind::PathExpression) return Value::text(k, text(string_at(get<std::uint32_t>(at))));
          if (!inlined) fail(at, "text value not inlined");
          return Value::text(k, text(what ? string_at(payload) : token(payload)));
        }
        // An array with a zero offset and no inline flag is empty, and nothing is read.
        if (payload == 0 && !inlined) return Value::texts(k, true, {});
        std::uint64_t n = array_size(at);
        // Asset path arrays hold string indices, unlike a single asset path.
        return Value::texts(k, true, index_list(at, n, k == Kind::AssetPath ? 1 : what));
      }
      case Kind::TokenVector:
      case Kind::StringVector:
      case Kind::PathVector: {
        // An inlined list carries no entries.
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
        charge(at, n, 8);
        // The doubles are copied as raw bytes and kept as a Double array value rather than as a
        // vector kind.
        return Value::numeric(Kind::Double, true, std::string(m_file.substr(static_cast<std::size_t>(at + 8), static_cast<std::size_t>(n * 8))));
      }
      case Kind::LayerOffsetVector: {
        std::uint64_t n = get<std::uint64_t>(at);
        need(at + 8, n, 16);
        charge(at, n, 16);
        std::vector<LayerOffset> v;
        for (std::uint64_t i = 0; i < n; ++i)
          v.push_back({get<double>(at + 8 + 16 * i), get<double>(at + 16 + 16 * i)});
        return Value::layer_offsets(std::move(v));
      }
      case Kind::VariantSelectionMap: {
        std::uint64_t n = get<std::uint64_t>(at);
        need(at + 8, n, 8);
        charge(at, n, 2 * kTextCost);
        std::vector<std::pair<std::string, std::string>> v;
        for (std::uint64_t i = 0; i < n; ++i) {
          m_at = at + 8 + 8 * i;
          // Each entry is two uint32 string indices, 8 bytes per pair.
          v.emplace_back(text(string_at(get<std::uint32_t>(at + 8 + 8 * i))), text(string_at(get<std::uint32_t>(at + 12 + 8 * i))));
        }
        return Value::pairs(k, std::move(v));
      }
      case Kind::Relocates: {
        std::uint64_t n = get<std::uint64_t>(at);
        need(at + 8, n, 8);
        charge(at, n, 2 * kTextCost);
        std::vector<std::pair<std::string, std::string>> v;
        for (std::uint64_t i = 0; i < n; ++i) {
          m_at = at + 8 + 8 * i;
          // Here both halves of each pair are path indices.
          v.emplace_back(text(path_at(get<std::uint32_t>(at + 8 + 8 * i))), text(path_at(get<std::uint32_t>(at + 12 + 8 * i))));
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
        // A wrapped value is a forward offset to another representation. It is read one level
        // deeper, so a chain of wrappers reaches kMaxValueDepth.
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
    // A reference starts with a uint32 string index for the asset path and a uint32 path index for
    // the prim path.
    r.asset_path = text(string_at(get<std::uint32_t>(at)));
    std::uint32_t p = get<std::uint32_t>(at + 4);
    m_at = at + 4;
    // An empty prim path is stored as the empty path's index.
    r.prim_path = p < m_paths.size() ? m_paths[p] : std::string();
    // An index past the table fails through path_at; an in-range slot that no tree node filled
    // leaves the prim path empty.
    if (p >= m_paths.size()) path_at(p);
    at += 8;
    // The layer offset, two doubles, is present from 0.8.0 on, and always in references that carry
    // custom data.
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
      // An empty dictionary leaves custom_data unset.
      if (!d.items.empty()) r.custom_data = std::make_shared<const Dictionary>(std::move(d));
    }
    return r;
  }

  ListOp list_op(Kind k, std::uint64_t at, int depth) {
    ListOp op;
    // In the header byte, bit 1 marks an explicit list op. Bits 2, 4, 32, 64, 8 and 16 each
    // announce a list, read from the file in the order of the table below.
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
          // Each reference takes at least 8 bytes for its two indices, and need checks that before
          // any is read.
          need(at, n, 8);
          charge(at, n, kEntryCost);
          for (std::uint64_t i = 0; i < n; ++i) op.refs[list].push_back(reference(at, k == Kind::ReferenceListOp, depth + 1));
          break;
        case Kind::IntListOp:
        case Kind::UIntListOp:
          need(at, n, 4);
          charge(at, n, 8);
          for (std::uint64_t i = 0; i < n; ++i, at += 4) {
            std::uint32_t x = get<std::uint32_t>(at);
            // Int list op entries are sign-extended to 64 bits and UInt ones zero-extended. So
            // 0xffffffff becomes -1 for an int list op and 4294967295 for a uint one.
            op.numbers[list].push_back(k == Kind::IntListOp ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(x))) : x);
          }
          break;
        default:
          need(at, n, 8);
          charge(at, n, 8);
          // Int64 and UInt64 list ops keep their 8-byte entries as read.
          for (std::uint64_t i = 0; i < n; ++i, at += 8) op.numbers[list].push_back(get<std::uint64_t>(at));
      }
    }
    return op;
  }

  Value time_samples(std::uint64_t at, int depth) {
    // An int64 forward offset leads to the times' representation. Right after that rep comes
    // another forward offset to the values: a uint64 count and one rep per sample.
    std::uint64_t times_at = at + static_cast<std::uint64_t>(get<std::int64_t>(at));
    if (times_at <= at) fail(at, "time sample times do not lie ahead");
    Value times = value(get<std::uint64_t>(times_at), depth + 1);
    std::uint64_t jump_at = times_at + 8;
    std::uint64_t values_at = jump_at + static_cast<std::uint64_t>(get<std::int64_t>(jump_at));
    if (values_at <= jump_at) fail(jump_at, "time sample values do not lie ahead");
    std::uint64_t n = get<std::uint64_t>(values_at);
    need(values_at + 8, n, 8);
    // The times must be a value of 64-bit float components with exactly one time per value rep.
    if (numeric_shape(times.kind()).component != Component::F64 || times.count() != n)
      fail(at, "time sample times and values differ in number");
    charge(at, n, kEntryCost);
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
    // Each value goes through double and is cast to the component type; half floats go through
    // float_to_half.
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
    // w is one component's byte width, and each step turns i, j, k, r into r, i, j, k. For a
    // quatf, w is 4: bytes 12 to 15 move to the front and bytes 0 to 11 follow.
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
          // The low sizeof-value bytes of the payload are the value itself.
          bytes.assign(reinterpret_cast<const char*>(&low), static_cast<std::size_t>(sh.bytes()));
        } else if (sh.count == 1) {
          // An inlined double is stored as a float's bits and widened. An int64 comes from a
          // sign-extended int32, and other 8-byte scalars from the zero-extended low 32 bits.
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
      // A value that is not inlined lies at the payload offset with its full byte size.
      bytes.assign(m_file.substr(static_cast<std::size_t>(payload), static_cast<std::size_t>(sh.bytes())));
      quat_to_model(k, bytes);
      return Value::numeric(k, false, std::move(bytes));
    }
    if (payload == 0 && !inlined) return Value::numeric(k, true, {});
    std::uint64_t at = payload;
    std::uint64_t n = array_size(at);
    std::uint64_t eb = static_cast<std::uint64_t>(sh.bytes());
    if (!compressed) {
      // An uncompressed array is the raw element bytes right after the count.
      need(at, n, eb);
      charge(at, n, eb);
      bytes.assign(m_file.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n * eb)));
      quat_to_model(k, bytes);
      return Value::numeric(k, true, std::move(bytes));
    }
    // Only one-component kinds may be compressed, and the element cap is checked before charging.
    if (sh.count != 1) fail(at, "compressed array of a tuple kind");
    if (n > kMaxDecompressed / eb) fail(at, "array of " + std::to_string(n) + " elements is too large");
    charge(at, n, eb);
    Component c = sh.component;
    // An integer array is the delta-coded table itself, decoded at 32 or 64 bits and written back
    // at the element width.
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
    // Other compressed arrays start with a coding byte. 'i' stores each element as an int32
    // converted to the component type. 't' stores a lookup table of lut_n elements followed by one
    // index per element.
    char code = static_cast<char>(get<std::uint8_t>(at));
    at += 1;
    if (code == 'i') {
      auto v = ints(at, n);
      for (auto x : v) put_component(bytes, c, static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(x))));
    } else if (code == 't') {
      std::uint32_t lut_n = get<std::uint32_t>(at);
      at += 4;
      // The lookup table lies directly in the file and is checked against it before it is copied;
      // each index must then be below lut_n.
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
  // m_at is the offset that helpers without an offset of their own (token, string_at, path_at,
  // text) report errors against.
  std::uint64_t m_at = 0;
  std::vector<Section> m_sections;
  std::uint64_t m_end = 0;  // where the section being read ends
  // What the layer may still build; set from the file's size.
  std::uint64_t m_budget = 0;
  // Tokens: their NUL-ended texts in one block, and where each begins (one
  // more entry, past the last).
  std::string m_token_text;
  std::vector<std::uint32_t> m_token_start;
  std::vector<std::uint32_t> m_strings;
  struct FieldRec {
    // A token index naming the field, and the field's value representation word.
    std::uint64_t name;
    std::uint64_t rep;
  };
  std::vector<FieldRec> m_fields;
  std::vector<std::uint32_t> m_fieldsets;
  // m_paths and m_path_kind are indexed by path index, and an empty entry means no node of the
  // tree filled that slot.
  std::vector<std::string> m_paths;
  std::vector<PathKind> m_path_kind;
};

}  // namespace crate_reader_file

std::expected<Layer, UsdError> read_crate(std::string_view bytes) {
  // Only Fail is caught; every error the reader raises is thrown as a Fail.
  try {
    return crate_reader_file::Reader(bytes).read();
  } catch (crate_reader_file::Fail& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace zorvane_usd
