#include "zorvane_usd/stage/stage.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "zorvane_base/text.hpp"
#include "zorvane_usd/layer/layer_file.hpp"
#include "zorvane_usd/stage/schema.hpp"

namespace zorvane_usd {

using zorvane_base::cat;

// Arc kinds in the order of their strength among siblings.
enum class Arc : std::uint8_t { Root = 0, Inherit = 1, Variant = 2, Reference = 3, Payload = 4, Specialize = 5 };

namespace {

// Guards against stages that compose without end (each arc is checked for
// cycles; these bound what a hostile but acyclic stage can make us build).
constexpr std::size_t kMaxNodesPerPrim = 4096;
constexpr std::size_t kMaxLayers = 65536;
// A stage composes at most this many prims, and this many composition
// sites (arcs with the prims they reach): far beyond a robot or a work
// cell, and short of the memory a fan-out of references would ask for
// (each of its layers doubling what the next one brings).
constexpr std::size_t kMaxPrims = 100000;
constexpr std::size_t kMaxNodes = 2000000;
// References below root prims whose ancestors' arcs hold further such
// references: each level composes the next one's ancestors.
constexpr std::size_t kMaxAncestralNesting = 64;

LayerOffset compose(const LayerOffset& outer, const LayerOffset& inner) {
  return LayerOffset{outer.offset + outer.scale * inner.offset, outer.scale * inner.scale};
}

// Time codes per second of a layer: its own, else its frames per second,
// else 24. A layer composed into one counting time differently has its
// times rescaled by the ratio, so a second stays a second.
double time_codes_per_second(const Layer& layer) {
  const Spec* root = layer.find("/");
  for (const char* field : {"timeCodesPerSecond", "framesPerSecond"}) {
    const Value* v = root ? root->field(field) : nullptr;
    if (!v || (v->kind() != Kind::Double && v->kind() != Kind::Float) || v->is_array() || v->count() != 1) continue;
    const double rate = v->number_at(0);
    if (std::isfinite(rate) && rate > 0.0) return rate;
  }
  return 24.0;
}

LayerOffset rescaled(LayerOffset offset, double outer_rate, double inner_rate) {
  offset.scale *= outer_rate / inner_rate;
  return offset;
}

std::string strip_variants(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  int depth = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '{') {
      ++depth;
      continue;
    }
    if (c == '}') {
      --depth;
      // "/A{v=x}B" is the prim /A/B
      if (depth == 0 && i + 1 < path.size() && path[i + 1] != '.' && path[i + 1] != '{') out += '/';
      continue;
    }
    if (depth == 0) out += c;
  }
  return out;
}

bool has_prefix(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return path.starts_with('/');
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/' || path[prefix.size()] == '.' ||
         path[prefix.size()] == '[';
}

std::string replace_prefix(std::string_view path, std::string_view from, std::string_view to) {
  if (from == "/") {
    if (to == "/") return std::string(path);
    return cat(to, path);
  }
  std::string rest(path.substr(from.size()));
  if (to == "/" && rest.starts_with('/')) return rest;
  if (to == "/" && rest.starts_with('.')) return cat("/", rest);
  return cat(to, rest);
}

// A relative path of a layer ("../x", "x") taken from the spec's prim.
std::string anchor_path(std::string_view path, std::string_view prim) {
  if (path.starts_with('/')) return std::string(path);
  std::string base = strip_variants(prim);
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part == "..") base = parent_path(base);
    else if (part == "." || part.empty()) continue;
    else base = child_path(base, part);
  }
  return base;
}

template <typename T, typename Eq>
void apply_list_op(std::vector<T>& list, const std::vector<T>* items, bool is_explicit, Eq eq) {
  // items: the six lists of a ListOp, indexed by ListOp::List.
  if (is_explicit) {
    list.clear();
    for (const T& x : items[ListOp::Explicit])
      if (std::none_of(list.begin(), list.end(), [&](const T& y) { return eq(x, y); })) list.push_back(x);
    return;
  }
  const auto erase = [&](const T& x) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](const T& y) { return eq(x, y); }), list.end());
  };
  for (const T& x : items[ListOp::Deleted]) erase(x);
  for (const T& x : items[ListOp::Added])
    if (std::none_of(list.begin(), list.end(), [&](const T& y) { return eq(x, y); })) list.push_back(x);
  {
    std::vector<T> front;
    for (const T& x : items[ListOp::Prepended]) {
      if (std::any_of(front.begin(), front.end(), [&](const T& y) { return eq(x, y); })) continue;
      erase(x);
      front.push_back(x);
    }
    list.insert(list.begin(), front.begin(), front.end());
  }
  for (const T& x : items[ListOp::Appended]) {
    erase(x);
    list.push_back(x);
  }
  const auto& order = items[ListOp::Ordered];
  if (!order.empty()) {
    // Reorder: the ordered items that are present take the given order,
    // each carrying the items that follow it up to the next ordered one;
    // items before the first ordered one stay in front.
    std::vector<T> ordered;
    for (const T& x : order)
      for (const T& y : list)
        if (eq(x, y) && std::none_of(ordered.begin(), ordered.end(), [&](const T& z) { return eq(z, y); })) ordered.push_back(y);
    if (!ordered.empty()) {
      const auto rank = [&](const T& y) -> std::size_t {
        for (std::size_t i = 0; i < ordered.size(); ++i)
          if (eq(ordered[i], y)) return i;
        return ordered.size();
      };
      std::vector<T> out;
      std::vector<std::vector<T>> runs(ordered.size());
      std::size_t current = ordered.size();
      for (const T& y : list) {
        const std::size_t r = rank(y);
        if (r < ordered.size()) current = r;
        if (current == ordered.size()) out.push_back(y);
        else runs[current].push_back(y);
      }
      for (auto& run : runs) out.insert(out.end(), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
      list = std::move(out);
    }
  }
}

bool same_text(const std::string& a, const std::string& b) { return a == b; }

void apply_text_op(std::vector<std::string>& list, const Value& v) {
  switch (v.kind()) {
    case Kind::TokenListOp:
    case Kind::StringListOp:
    case Kind::PathListOp:
      apply_list_op(list, v.list().texts, v.list().is_explicit, same_text);
      return;
    case Kind::TokenVector:
    case Kind::StringVector:
    case Kind::PathVector:
      list = v.text_items();
      return;
    case Kind::Token:
    case Kind::String:
      if (v.is_array()) list = v.text_items();
      return;
    default:
      return;
  }
}

// Applies a `primOrder` / `propertyOrder` value: the named entries move
// into that order, the others keep their places.
void apply_order(std::vector<std::string>& names, const Value* order) {
  if (!order) return;
  std::vector<std::string> wanted;
  apply_text_op(wanted, *order);
  ListOp op;
  op.texts[ListOp::Ordered] = wanted;
  apply_list_op(names, op.texts, false, same_text);
}

struct RefItem {
  Reference ref;
  std::uint32_t layer = 0;  // the layer that authored it
  LayerOffset layer_offset;
};

bool same_ref(const RefItem& a, const RefItem& b) {
  return a.ref.asset_path == b.ref.asset_path && a.ref.prim_path == b.ref.prim_path && a.ref.offset == b.ref.offset;
}

}  // namespace

struct Stage::Node {
  std::uint32_t stack = 0;
  std::string path;
  LayerOffset offset;
  std::int64_t parent = -1;  // global node id
  Arc arc = Arc::Root;
  int depth = 0;             // namespace depth of the prim that introduced it
  std::uint32_t sibling = 0;
  std::string source;        // the arc's target path (this node's namespace)
  std::string target;        // where it lands in the parent node's namespace
  // The local site of a prim under an instance: an instance's descendants
  // come from what its arcs bring (its prototype), never from opinions
  // authored on them locally.
  bool muted = false;
};

struct StagePrimData {
  std::vector<std::uint32_t> tree;  // global node ids, parents first
  std::vector<PrimOpinion> opinions;
  std::vector<std::string> children;
  bool active = true;
  bool defined = false;
  bool abstract = false;
  bool instance = false;     // instanceable, with arcs to share
  bool in_instance = false;  // a descendant of an instance
  std::string type;
};

struct StageBuilder {
  explicit StageBuilder(Stage& stage) : s(stage) {}

  Stage& s;
  // Layer stacks: the layers of one root layer with its sublayers, each
  // with its offset, strongest first.
  struct Stack {
    std::vector<std::pair<std::uint32_t, LayerOffset>> layers;
  };
  std::vector<Stack> stacks;
  std::map<std::uint32_t, std::uint32_t> stack_of_root;  // layer → stack
  std::map<std::string, std::expected<std::uint32_t, std::string>, std::less<>> layer_ids;
  std::string m_prim = "/";  // the stage prim being composed, for errors
  // The add_ancestral calls in progress, outermost first: the arc's node
  // whose ancestors are being composed, and what a path at the level being
  // expanded needs to reach that node's level ("/Geo" while /R expands for
  // </R/Geo>).
  struct AncestralFrame {
    std::uint32_t target = 0;
    std::string suffix;
  };
  std::vector<AncestralFrame> m_frames;
  std::optional<std::string> m_refusal;  // why the stage is too large to compose

  // Whether composing may go on; false once a bound of the whole stage is
  // passed, which ends the opening.
  bool within_bounds() {
    if (m_refusal) return false;
    if (s.m_prims.size() >= kMaxPrims)
      m_refusal = cat("the stage composes more than ", static_cast<unsigned long long>(kMaxPrims), " prims");
    else if (s.m_nodes.size() >= kMaxNodes)
      m_refusal = cat("the stage composes more than ", static_cast<unsigned long long>(kMaxNodes), " sites");
    return !m_refusal;
  }

  // Whether a prim's tree holds as many sites as one prim may compose;
  // the arc that would pass that is dropped, and told.
  bool prim_full(const std::vector<std::uint32_t>& tree) {
    if (tree.size() < kMaxNodesPerPrim) return false;
    error(cat(m_prim, ": composes more than ", static_cast<unsigned long long>(kMaxNodesPerPrim),
              " sites; further arcs dropped"));
    return true;
  }

  // The layer an asset path names, loaded once; the error is why it could
  // not be read (empty when no file answers the path).
  std::expected<std::uint32_t, std::string> load(std::string_view asset, const std::string* anchor) {
    const std::string id = s.m_resolver.create_identifier(asset, anchor);
    if (auto known = layer_ids.find(id); known != layer_ids.end()) return known->second;
    auto& slot = layer_ids[id];
    if (s.m_layers.size() >= kMaxLayers)
      return slot = std::unexpected(cat("the stage opens more than ", static_cast<unsigned long long>(kMaxLayers), " layers"));
    const auto resolved = s.m_resolver.resolve(id);
    if (!resolved) return slot = std::unexpected(std::string());
    std::string identifier = *resolved;
    std::expected<std::string, std::string> bytes;
    if (get_extension(*resolved) == "usdz" && !split_package_path(*resolved)) {
      std::string member;
      bytes = read_package_member(*resolved, "", &member);
      identifier = cat(*resolved, "[", member, "]");
    } else {
      bytes = s.m_resolver.open_asset(*resolved);
    }
    if (!bytes) return slot = std::unexpected(bytes.error());
    for (std::uint32_t i = 0; i < s.m_layers.size(); ++i)
      if (s.m_layers[i].identifier == identifier) return slot = i;
    auto layer = read_layer(*bytes);
    if (!layer) return slot = std::unexpected(cat("`", identifier, "`: ", layer.error().message()));
    s.m_layers.push_back({identifier, std::move(*layer)});
    return slot = static_cast<std::uint32_t>(s.m_layers.size() - 1);
  }

  // Problems of one arc are said once, whichever prims meet it.
  void error(std::string text) {
    if (std::find(s.m_errors.begin(), s.m_errors.end(), text) == s.m_errors.end()) s.m_errors.push_back(std::move(text));
  }

  static std::string reason(const std::string& why) { return why.empty() ? std::string() : cat(": ", why); }

  // Relocates are not composed: a layer holding them is told once, so the
  // prims they move are not silently found at their authored paths.
  std::vector<std::uint32_t> m_relocating;
  void note_relocates(std::uint32_t layer, const Value* v) {
    if (!v || v->kind() != Kind::Relocates || v->pair_items().empty()) return;
    if (std::find(m_relocating.begin(), m_relocating.end(), layer) != m_relocating.end()) return;
    m_relocating.push_back(layer);
    const auto& moves = v->pair_items();
    std::string text = cat("relocates of @", s.m_layers[layer].identifier, "@ are not composed: <", moves.front().first,
                           "> stays at its authored path, not <", moves.front().second, ">");
    if (moves.size() > 1) text += cat(" (and ", static_cast<unsigned long long>(moves.size() - 1), " more)");
    error(std::move(text));
  }

  void add_sublayers(Stack& stack, std::uint32_t layer, LayerOffset offset, std::vector<std::uint32_t>& seen) {
    stack.layers.emplace_back(layer, offset);
    seen.push_back(layer);
    const Spec* root = s.m_layers[layer].layer.find("/");
    if (!root) return;
    note_relocates(layer, root->field("layerRelocates"));
    const Value* subs = root->field("subLayers");
    if (!subs) return;
    const Value* offs = root->field("subLayerOffsets");
    const std::vector<std::string> paths = subs->text_items();
    const std::string anchor = s.m_layers[layer].identifier;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      LayerOffset sub;
      if (offs && offs->kind() == Kind::LayerOffsetVector && i < offs->offsets().size()) sub = offs->offsets()[i];
      auto child = load(paths[i], &anchor);
      if (!child) {
        error(cat("could not load sublayer @", paths[i], "@ of layer @", anchor, "@", reason(child.error())));
        continue;
      }
      if (std::find(seen.begin(), seen.end(), *child) != seen.end()) {
        error(cat("sublayer cycle at @", paths[i], "@ of layer @", anchor, "@"));
        continue;
      }
      sub = rescaled(sub, time_codes_per_second(s.m_layers[layer].layer),
                     time_codes_per_second(s.m_layers[*child].layer));
      add_sublayers(stack, *child, compose(offset, sub), seen);
    }
    seen.pop_back();
  }

  std::uint32_t stack_for(std::uint32_t root_layer) {
    if (auto it = stack_of_root.find(root_layer); it != stack_of_root.end()) return it->second;
    Stack st;
    std::vector<std::uint32_t> seen;
    add_sublayers(st, root_layer, LayerOffset{}, seen);
    stacks.push_back(std::move(st));
    return stack_of_root[root_layer] = static_cast<std::uint32_t>(stacks.size() - 1);
  }

  // Specs of a site, strongest layer first.
  template <typename F>
  void for_site(std::uint32_t stack, std::string_view path, F&& f) const {
    for (const auto& [layer, off] : stacks[stack].layers)
      if (const Spec* spec = s.m_layers[layer].layer.find(path)) f(layer, off, *spec);
  }

  bool has_specs(std::uint32_t stack, std::string_view path) const {
    for (const auto& [layer, off] : stacks[stack].layers)
      if (s.m_layers[layer].layer.find(path)) return true;
    return false;
  }

  std::uint32_t new_node(Stage::Node n) {
    s.m_nodes.push_back(std::move(n));
    return static_cast<std::uint32_t>(s.m_nodes.size() - 1);
  }

  // Strength order of a prim's tree: depth first, siblings by arc kind,
  // then deeper namespace first, then authored order; specializes after
  // everything else.
  std::vector<std::uint32_t> strength_order(const std::vector<std::uint32_t>& tree) const {
    std::map<std::int64_t, std::vector<std::uint32_t>> kids;
    for (std::uint32_t id : tree) kids[s.m_nodes[id].parent].push_back(id);
    for (auto& [parent, list] : kids) {
      std::stable_sort(list.begin(), list.end(), [&](std::uint32_t a, std::uint32_t b) {
        const auto& na = s.m_nodes[a];
        const auto& nb = s.m_nodes[b];
        if (na.arc != nb.arc) return na.arc < nb.arc;
        if (na.depth != nb.depth) return na.depth > nb.depth;
        return na.sibling < nb.sibling;
      });
    }
    std::vector<std::uint32_t> out;
    std::vector<std::uint32_t> deferred;
    // Iterative depth-first walk (trees can be long chains of arcs).
    const auto walk = [&](std::uint32_t start) {
      std::vector<std::uint32_t> pending{start};
      while (!pending.empty()) {
        const std::uint32_t id = pending.back();
        pending.pop_back();
        out.push_back(id);
        auto it = kids.find(id);
        if (it == kids.end()) continue;
        for (auto k = it->second.rbegin(); k != it->second.rend(); ++k) {
          if (s.m_nodes[*k].arc == Arc::Specialize) continue;
          pending.push_back(*k);
        }
        for (std::uint32_t k : it->second)
          if (s.m_nodes[k].arc == Arc::Specialize) deferred.push_back(k);
      }
    };
    if (tree.empty()) return out;
    walk(tree.front());
    for (std::size_t i = 0; i < deferred.size(); ++i) walk(deferred[i]);
    return out;
  }

  // Whether a node came through an inherit arc the prim at namespace depth
  // `depth` itself introduces (the node or an arc above it), not one it has
  // from an ancestor's class.
  bool inherited_here(std::uint32_t node, int depth) const {
    for (std::int64_t id = node; id >= 0; id = s.m_nodes[static_cast<std::size_t>(id)].parent) {
      const auto& n = s.m_nodes[static_cast<std::size_t>(id)];
      if (n.arc == Arc::Inherit && n.depth == depth) return true;
    }
    return false;
  }

  // Whether an arc from node `from` to `path` in `stack` meets a site of
  // its own chain again. A chain inside the composition of a sub-root
  // target's ancestors goes on through the arc that asked for them, with
  // the path carried down to that arc's level: /A referencing </B/x>,
  // whose ancestor /B references </A/y>, meets /A again (as /A/y/x).
  bool cycles(std::uint32_t from, std::uint32_t stack, std::string_view path) const {
    std::string p(path);
    std::int64_t id = from;
    for (std::size_t frame = m_frames.size();;) {
      for (; id >= 0; id = s.m_nodes[static_cast<std::size_t>(id)].parent) {
        const auto& n = s.m_nodes[static_cast<std::size_t>(id)];
        if (n.stack == stack && (has_prefix(n.path, p) || has_prefix(p, n.path))) return true;
      }
      if (frame == 0) return false;
      --frame;
      p += m_frames[frame].suffix;
      id = m_frames[frame].target;
    }
  }

  std::optional<std::string> variant_selection(const std::vector<std::uint32_t>& tree, const std::string& set) {
    for (std::uint32_t id : strength_order(tree)) {
      if (s.m_nodes[id].muted) continue;
      std::optional<std::string> found;
      for_site(s.m_nodes[id].stack, s.m_nodes[id].path, [&](std::uint32_t, const LayerOffset&, const Spec& spec) {
        if (found) return;
        const Value* v = spec.field("variantSelection");
        if (!v || v->kind() != Kind::VariantSelectionMap) return;
        for (const auto& [k, sel] : v->pair_items())
          if (k == set) found = sel;
      });
      if (found) return found;
    }
    return std::nullopt;
  }

  // A variant set met at a node, chosen once every other arc of the prim
  // is in: the selection is the strongest in the prim's whole composition,
  // a referenced or specialized prim's included.
  struct PendingVariant {
    std::uint32_t node = 0;
    std::string set;
    std::uint32_t sibling = 0;
    int depth = 0;
  };

  // Adds the variant of the pending set at the strongest node (sets of one
  // node in their order); false when none is pending.
  bool take_variant(std::vector<std::uint32_t>& tree, std::vector<std::uint32_t>& queue,
                    std::vector<PendingVariant>& variants) {
    if (variants.empty()) return false;
    std::size_t pick = 0;
    if (variants.size() > 1) {
      const auto order = strength_order(tree);
      std::size_t best = order.size();
      for (std::size_t i = 0; i < variants.size(); ++i) {
        const auto at = static_cast<std::size_t>(std::find(order.begin(), order.end(), variants[i].node) - order.begin());
        if (at < best) best = at, pick = i;
      }
    }
    const PendingVariant v = std::move(variants[pick]);
    variants.erase(variants.begin() + static_cast<std::ptrdiff_t>(pick));
    const auto sel = variant_selection(tree, v.set);
    if (!sel || sel->empty()) return true;
    if (prim_full(tree)) return true;
    if (!within_bounds()) return true;
    const Stage::Node& n = s.m_nodes[v.node];
    Stage::Node child;
    child.stack = n.stack;
    child.path = cat(n.path, "{", v.set, "=", *sel, "}");
    child.source = child.path;
    child.target = n.path;
    child.offset = n.offset;
    child.parent = v.node;
    child.arc = Arc::Variant;
    child.depth = v.depth;
    child.sibling = v.sibling;
    const std::uint32_t nid = new_node(std::move(child));
    tree.push_back(nid);
    queue.push_back(nid);
    return true;
  }

  // Expands every queued node, then the variant sets they met, one at a
  // time (a variant's own arcs are in before the next set chooses).
  void expand_all(int depth, std::vector<std::uint32_t>& tree, std::vector<std::uint32_t>& queue, std::size_t& next,
                  std::vector<PendingVariant>& variants) {
    do {
      for (; next < queue.size(); ++next) expand(queue[next], depth, tree, queue, variants);
    } while (take_variant(tree, queue, variants));
  }

  // Adds the arcs authored at node `id`'s site as its children; its
  // variant sets wait in `variants`.
  void expand(std::uint32_t id, int depth, std::vector<std::uint32_t>& tree, std::vector<std::uint32_t>& queue,
              std::vector<PendingVariant>& variants) {
    const Stage::Node n = s.m_nodes[id];
    if (n.muted) return;
    std::vector<std::string> inherits, specializes, sets;
    std::vector<RefItem> refs, payloads;
    bool any = false;
    // Weakest layer first, so stronger list ops apply last.
    const auto& layers = stacks[n.stack].layers;
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      const std::uint32_t layer = it->first;
      const Spec* spec = s.m_layers[layer].layer.find(n.path);
      if (!spec) continue;
      any = true;
      if (const Value* v = spec->field("inheritPaths")) apply_text_op(inherits, *v);
      if (const Value* v = spec->field("specializes")) apply_text_op(specializes, *v);
      if (const Value* v = spec->field("variantSetNames")) apply_text_op(sets, *v);
      const auto take_refs = [&](const Value* v, std::vector<RefItem>& list) {
        if (!v) return;
        if (v->kind() == Kind::Payload) {
          list = {RefItem{v->ref(), layer, it->second}};
          return;
        }
        if (v->kind() != Kind::ReferenceListOp && v->kind() != Kind::PayloadListOp) return;
        std::vector<RefItem> items[6];
        for (int k = 0; k < 6; ++k)
          for (const Reference& r : v->list().refs[k]) items[k].push_back(RefItem{r, layer, it->second});
        apply_list_op(list, static_cast<const std::vector<RefItem>*>(items), v->list().is_explicit,
                      [](const RefItem& a, const RefItem& b) { return same_ref(a, b); });
      };
      take_refs(spec->field("references"), refs);
      take_refs(spec->field("payload"), payloads);
    }
    if (!any) return;
    std::uint32_t sibling = 0;
    const auto add = [&](Arc arc, std::uint32_t stack, std::string path, LayerOffset offset) -> std::optional<std::uint32_t> {
      if (prim_full(tree)) return std::nullopt;
      if (!within_bounds()) return std::nullopt;
      if (arc != Arc::Variant && cycles(id, stack, path)) {
        error(cat(m_prim, ": composition cycle at <", path, ">"));
        return std::nullopt;
      }
      Stage::Node child;
      child.stack = stack;
      child.source = path;
      child.target = n.path;
      child.path = std::move(path);
      child.offset = offset;
      child.parent = id;
      child.arc = arc;
      child.depth = depth;
      child.sibling = sibling++;
      const std::uint32_t nid = new_node(std::move(child));
      tree.push_back(nid);
      queue.push_back(nid);
      return nid;
    };
    const std::string prim = strip_variants(n.path);
    const auto add_class = [&](Arc arc, const std::string& p) {
      std::string target = anchor_path(p, prim);
      const bool root_prim = parent_path(target) == "/";
      const auto added = add(arc, n.stack, std::move(target), n.offset);
      if (added && !root_prim) add_ancestral(*added, depth, tree, queue);
    };
    for (const std::string& p : inherits) add_class(Arc::Inherit, p);
    for (const std::string& set : sets) variants.push_back(PendingVariant{id, set, sibling++, depth});
    const auto add_refs = [&](Arc arc, const std::vector<RefItem>& list) {
      for (const RefItem& r : list) {
        std::uint32_t stack = n.stack;
        LayerOffset ref_offset = r.ref.offset;
        if (!r.ref.asset_path.empty()) {
          const std::string anchor = s.m_layers[r.layer].identifier;
          auto layer = load(r.ref.asset_path, &anchor);
          if (!layer) {
            error(cat(m_prim, ": could not open asset @", r.ref.asset_path, "@ for ",
                      arc == Arc::Payload ? "payload" : "reference", " introduced by @", anchor, "@<", n.path, ">",
                      reason(layer.error())));
            continue;
          }
          stack = stack_for(*layer);
          ref_offset = rescaled(ref_offset, time_codes_per_second(s.m_layers[r.layer].layer),
                                time_codes_per_second(s.m_layers[*layer].layer));
        }
        std::string target = r.ref.prim_path;
        if (target.empty()) {
          const std::uint32_t root_layer = stacks[stack].layers.front().first;
          const Spec* root = s.m_layers[root_layer].layer.find("/");
          const Value* dp = root ? root->field("defaultPrim") : nullptr;
          if (!dp || dp->text_items().empty() || dp->text_items().front().empty()) {
            error(cat(m_prim, ": @", r.ref.asset_path, "@ names no default prim for the ",
                      arc == Arc::Payload ? "payload" : "reference", " introduced by @", s.m_layers[r.layer].identifier,
                      "@<", n.path, ">"));
            continue;
          }
          target = "/" + dp->text_items().front();
        } else {
          target = anchor_path(target, prim);
        }
        // An arc into another layer stack carries its layer's offset into
        // the node's time; an internal one lands in the node's own stack,
        // whose layers already carry theirs.
        const LayerOffset off =
            r.ref.asset_path.empty() ? compose(n.offset, ref_offset) : compose(compose(n.offset, r.layer_offset), ref_offset);
        // A target below a root prim brings what its ancestors' arcs give it.
        const bool root_prim = parent_path(target) == "/";
        const std::size_t tree_mark = tree.size();
        const auto added = add(arc, stack, target, off);
        if (!added) continue;
        if (!root_prim) add_ancestral(*added, depth, tree, queue);
        // A target no layer of its stack holds, itself or through its
        // ancestors' arcs, is told. As in usd-core the arc stays: it brings
        // no opinion of its own (nor makes an instanceable prim an
        // instance), but the classes its layers name are still implied into
        // this stack. Arcs only come from sites with specs, so the nodes just
        // added tell it all.
        const bool resolved = std::any_of(tree.begin() + static_cast<std::ptrdiff_t>(tree_mark), tree.end(),
                                          [&](std::uint32_t id) { return has_specs(s.m_nodes[id].stack, s.m_nodes[id].path); });
        if (resolved) continue;
        error(cat(m_prim, ": unresolved ", arc == Arc::Payload ? "payload" : "reference", " prim path @",
                  s.m_layers[stacks[stack].layers.front().first].identifier, "@<", target, "> introduced by @",
                  s.m_layers[r.layer].identifier, "@<", n.path, ">"));
      }
    };
    add_refs(Arc::Reference, refs);
    add_refs(Arc::Payload, payloads);
    for (const std::string& p : specializes) add_class(Arc::Specialize, p);
  }

  // A reference or payload to a prim below the root of its layer stack
  // (@robot.usda@</R/Geo>) brings what that prim is there, arcs of its
  // ancestors included: /R's payload may hold everything below /R/Geo. The
  // ancestors are composed in the target's stack from its root prim down,
  // level by level as the stage itself composes children, and the nodes
  // their arcs add at the target's level hang below `target` (the arc's
  // node), weaker than the arcs authored at the target itself.
  void add_ancestral(std::uint32_t target, int depth, std::vector<std::uint32_t>& tree, std::vector<std::uint32_t>& queue) {
    const Stage::Node arc = s.m_nodes[target];
    std::vector<std::string> names;
    for (std::string_view rest = arc.path; !rest.empty();) {
      const auto slash = rest.find('/');
      if (slash != 0) names.emplace_back(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (names.size() < 2) return;
    if (m_frames.size() >= kMaxAncestralNesting) {
      error(cat(m_prim, ": <", arc.path, "> nests more than ", static_cast<unsigned long long>(kMaxAncestralNesting),
                " arcs below root prims; its ancestors' arcs dropped"));
      return;
    }
    m_frames.push_back(AncestralFrame{target, {}});
    // Arcs of an ancestor count as introduced above the target, so among
    // the target's arcs of one kind they stay weakest.
    const int shift = depth - static_cast<int>(names.size());
    Stage::Node top = arc;
    top.path = cat("/", names.front());
    top.source = top.path;
    // The ancestors compose as in a stage of their own, their sites taken
    // at the target's level when checked against the referencing chain
    // (see `cycles`): a prim of an asset may reference a sibling's subtree,
    // but not one below a site of the chain.
    top.parent = -1;
    std::uint32_t root = new_node(std::move(top));
    std::vector<std::uint32_t> level{root};
    for (std::size_t k = 1; k < names.size() && within_bounds(); ++k) {
      std::string& suffix = m_frames.back().suffix;
      suffix.clear();
      for (std::size_t j = k; j < names.size(); ++j) suffix += cat("/", names[j]);
      std::vector<std::uint32_t> pending = level;
      const std::size_t carried = level.size();
      std::size_t expanded = 0;
      std::vector<PendingVariant> variants;
      expand_all(static_cast<int>(k) + shift, level, pending, expanded, variants);
      // Below an instance only its own arcs count: what the level carried
      // from above (the target's own sites among it) is muted further down.
      const bool instance = instanceable(level) && has_own_arcs(level, static_cast<int>(k) + shift, false);
      const bool last = k + 1 == names.size();
      std::map<std::uint32_t, std::uint32_t> cloned;
      std::vector<std::uint32_t> next;
      for (std::size_t i = 0; i < level.size(); ++i) {
        const std::uint32_t old = level[i];
        if (last && old == root) {
          cloned[old] = target;
          if (instance || s.m_nodes[old].muted) s.m_nodes[target].muted = true;
          continue;
        }
        Stage::Node c = s.m_nodes[old];
        c.path = child_path(c.path, names[k]);
        if (instance && i < carried) c.muted = true;
        if (old != root) c.parent = cloned.at(static_cast<std::uint32_t>(c.parent));
        const std::uint32_t id = new_node(std::move(c));
        cloned[old] = id;
        next.push_back(id);
      }
      if (!last) {
        root = cloned.at(root);
        level = std::move(next);
        continue;
      }
      for (std::uint32_t id : next) {
        if (prim_full(tree)) break;
        tree.push_back(id);
        queue.push_back(id);
      }
    }
    m_frames.pop_back();
  }

  // A class inherited or specialized inside a referenced layer stack is
  // implied into the stack that references it, at the path the reference
  // maps it to, so that the referencing layers can override the class for
  // every instance. The implied arcs mirror the class arcs below the
  // referenced node, a class's own classes under its implied arc; each may
  // be implied further up. Class arcs from `fresh` on in the tree are
  // implied: those a child prim carries over from its parent were implied
  // there, or refused (a cycle through the parent's namespace) for the
  // whole subtree. Returns whether any was added.
  bool imply_inherits(std::vector<std::uint32_t>& tree, std::vector<std::uint32_t>& queue, std::size_t fresh) {
    const auto is_class = [](Arc a) { return a == Arc::Inherit || a == Arc::Specialize; };
    // The direct child of `parent` of kind `arc` at (stack, path), if any,
    // and how many children `parent` has.
    const auto child_site = [&](std::uint32_t parent, Arc arc, std::uint32_t stack, std::string_view path,
                                std::uint32_t* count) -> std::optional<std::uint32_t> {
      std::optional<std::uint32_t> found;
      for (std::uint32_t id : tree) {
        const Stage::Node& k = s.m_nodes[id];
        if (k.parent != static_cast<std::int64_t>(parent)) continue;
        if (count) ++*count;
        if (!found && k.arc == arc && k.stack == stack && k.path == path) found = id;
      }
      return found;
    };
    bool added = false;
    for (std::size_t i = fresh; i < tree.size(); ++i) {
      const Stage::Node n = s.m_nodes[tree[i]];
      if (!is_class(n.arc)) continue;
      // The class arcs from the one nearest the referenced node down to n.
      std::vector<std::uint32_t> chain{tree[i]};
      std::int64_t up = n.parent;
      while (up >= 0 && is_class(s.m_nodes[static_cast<std::size_t>(up)].arc)) {
        chain.push_back(static_cast<std::uint32_t>(up));
        up = s.m_nodes[static_cast<std::size_t>(up)].parent;
      }
      if (up < 0) continue;
      // The arcs the class is carried up through, within its own layer
      // stack (a variant, an internal reference), to the one whose parent
      // lies in another stack: the class is implied below that parent.
      std::vector<std::uint32_t> hops{static_cast<std::uint32_t>(up)};
      std::optional<std::uint32_t> g;
      for (;;) {
        const Stage::Node& h = s.m_nodes[hops.back()];
        if (h.parent < 0 || is_class(h.arc)) break;
        const auto parent = static_cast<std::uint32_t>(h.parent);
        if (s.m_nodes[parent].stack != h.stack) {
          g = parent;
          break;
        }
        hops.push_back(parent);
      }
      if (!g) continue;
      const std::uint32_t g_stack = s.m_nodes[*g].stack;
      // Each arc maps what it brings; a class outside that keeps its path,
      // as a global class must for every reference to stay whole (even a
      // reference to a prim below a root prim).
      const auto map = [&](std::string out) {
        for (std::uint32_t hop : hops) {
          const Stage::Node& p = s.m_nodes[hop];
          if (has_prefix(out, p.source)) out = replace_prefix(out, p.source, p.target);
        }
        return out;
      };
      // Where n's implied arc goes: below g, or below the implied arc of
      // the class n's own parent is.
      std::optional<std::uint32_t> dest = *g;
      for (std::size_t c = chain.size() - 1; dest && c > 0; --c) {
        const Stage::Node& k = s.m_nodes[chain[c]];
        dest = child_site(*dest, k.arc, g_stack, map(k.path), nullptr);
      }
      if (!dest) continue;
      std::string mapped = map(n.path);
      std::uint32_t siblings = 0;
      if (child_site(*dest, n.arc, g_stack, mapped, &siblings)) continue;
      if (cycles(*dest, g_stack, mapped)) {
        error(cat(m_prim, ": composition cycle at <", mapped, ">"));
        continue;
      }
      if (tree.size() >= kMaxNodesPerPrim) return added;
      Stage::Node implied;
      implied.stack = g_stack;
      implied.source = mapped;
      implied.target = s.m_nodes[*dest].path;
      implied.path = std::move(mapped);
      implied.offset = s.m_nodes[*dest].offset;
      implied.parent = *dest;
      implied.arc = n.arc;
      implied.depth = n.depth;
      implied.sibling = kMaxNodesPerPrim + siblings;
      const std::uint32_t id = new_node(std::move(implied));
      tree.push_back(id);
      queue.push_back(id);
      added = true;
    }
    return added;
  }

  // The `instanceable` opinion a spec holds, if any.
  static std::optional<bool> instanceable_opinion(const Spec& spec) {
    const Value* v = spec.field("instanceable");
    if (v && v->kind() == Kind::Bool && !v->bytes().empty()) return v->bytes()[0] != 0;
    return std::nullopt;
  }

  // The strongest `instanceable` opinion among a prim's opinions, or the
  // sites of a tree.
  bool instanceable(const std::vector<PrimOpinion>& opinions) const {
    for (const PrimOpinion& op : opinions)
      if (const auto found = instanceable_opinion(*s.m_layers[op.layer].layer.find(op.path))) return *found;
    return false;
  }
  bool instanceable(const std::vector<std::uint32_t>& tree) const {
    for (std::uint32_t id : strength_order(tree)) {
      const auto& n = s.m_nodes[id];
      if (n.muted) continue;
      std::optional<bool> found;
      for_site(n.stack, n.path, [&](std::uint32_t, const LayerOffset&, const Spec& spec) {
        if (!found) found = instanceable_opinion(spec);
      });
      if (found) return *found;
    }
    return false;
  }

  // Whether a prim at namespace depth `depth` has arcs of its own that bring
  // opinions: an arc it introduces (or one found at its site below an
  // ancestor's arc) reaching a site with specs, itself or below it. Only
  // such a prim is an instance when instanceable; arcs it has from its
  // ancestors, or arcs to nothing, leave it an ordinary prim. Where an
  // arc's target is composed below an instanceable ancestor, usd-core
  // counts no specializes there (they are composed after the ancestor),
  // so `specializes` false leaves them out.
  bool has_own_arcs(const std::vector<std::uint32_t>& tree, int depth, bool specializes = true) const {
    for (std::uint32_t id : tree) {
      const auto& n = s.m_nodes[id];
      if (n.muted || !has_specs(n.stack, n.path)) continue;
      for (std::int64_t up = id; up >= 0; up = s.m_nodes[static_cast<std::size_t>(up)].parent) {
        const auto& a = s.m_nodes[static_cast<std::size_t>(up)];
        if (!specializes && a.arc == Arc::Specialize) break;
        if (a.parent >= 0 && a.depth == depth) return true;
      }
    }
    return false;
  }

  // Whether a node or an arc above it was introduced by a prim at namespace
  // depth `depth` or below (an instance's own arcs, not its ancestors').
  bool introduced_within(std::uint32_t node, int depth) const {
    for (std::int64_t id = node; id >= 0; id = s.m_nodes[static_cast<std::size_t>(id)].parent)
      if (s.m_nodes[static_cast<std::size_t>(id)].depth >= depth) return true;
    return false;
  }

  void finish_prim(StagePrimData& d, int depth, bool compose_children) {
    const auto order = strength_order(d.tree);
    for (std::uint32_t id : order) {
      const auto& n = s.m_nodes[id];
      if (n.muted) continue;
      for_site(n.stack, n.path, [&](std::uint32_t layer, const LayerOffset& off, const Spec&) {
        d.opinions.push_back(PrimOpinion{layer, n.path, compose(n.offset, off), id});
      });
    }
    for (const PrimOpinion& op : d.opinions) note_relocates(op.layer, s.m_layers[op.layer].layer.find(op.path)->field("relocates"));
    // Specifier: the strongest that is not `over`, as USD resolves it: a
    // `class` reached through an inherit arc of the prim's own does not
    // make it a class while some other opinion defines it (inheriting a
    // class, or a root layer's edit of every instance, is not being one).
    // A specialized `class` counts as any other opinion (what specializes
    // a class is one until something stronger defines it), and so, below
    // a class, where the prim is a child of the class an ancestor
    // inherits, do the class's opinions.
    std::optional<Specifier> specifier;
    bool inherited_class = false;
    for (const PrimOpinion& op : d.opinions) {
      const Spec* spec = s.m_layers[op.layer].layer.find(op.path);
      const Value* v = spec->field("specifier");
      if (!v || v->empty() || v->bytes().empty()) continue;
      const auto sp = static_cast<Specifier>(static_cast<unsigned char>(v->bytes()[0]));
      if (sp == Specifier::Over) continue;
      if (sp == Specifier::Class && inherited_here(op.node, depth)) {
        inherited_class = true;
        continue;
      }
      specifier = sp;
      break;
    }
    if (!specifier && inherited_class) specifier = Specifier::Class;
    d.defined = specifier.has_value();
    d.abstract = specifier == Specifier::Class;
    d.instance = instanceable(d.opinions) && has_own_arcs(d.tree, depth);
    for (const PrimOpinion& op : d.opinions) {
      const Value* v = s.m_layers[op.layer].layer.find(op.path)->field("typeName");
      if (v && !v->text_items().empty()) {
        d.type = v->text_items().front();
        break;
      }
    }
    for (const PrimOpinion& op : d.opinions) {
      const Value* v = s.m_layers[op.layer].layer.find(op.path)->field("active");
      if (v && v->kind() == Kind::Bool && !v->bytes().empty()) {
        d.active = v->bytes()[0] != 0;
        break;
      }
    }
    if (!compose_children || !d.active) return;
    // Child names: weakest site first, each adding the names it brings and
    // applying its order. An instance's children are its prototype's, in
    // the prototype's order: only its own arcs name and order them.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const auto& n = s.m_nodes[*it];
      if (n.muted || (d.instance && !introduced_within(*it, depth))) continue;
      const auto& layers = stacks[n.stack].layers;
      for (auto l = layers.rbegin(); l != layers.rend(); ++l) {
        const Spec* spec = s.m_layers[l->first].layer.find(n.path);
        if (!spec) continue;
        if (const Value* kids = spec->field("primChildren"))
          for (const std::string& k : kids->text_items())
            if (std::find(d.children.begin(), d.children.end(), k) == d.children.end()) d.children.push_back(k);
        apply_order(d.children, spec->field("primOrder"));
      }
    }
  }

  void build_children(const std::string& root_path) {
    // Pre-order, so problems are told in the order of the prims they hit,
    // on an explicit stack: deep prim trees must not use the call stack.
    std::vector<std::pair<std::string, std::string>> pending;  // (parent path, child name)
    const auto push_children = [&](const std::string& parent) {
      const auto& names = s.m_prims.find(parent)->second.children;
      for (auto name = names.rbegin(); name != names.rend(); ++name) pending.emplace_back(parent, *name);
    };
    push_children(root_path);
    while (!pending.empty() && within_bounds()) {
      const auto [parent, name] = std::move(pending.back());
      pending.pop_back();
      const StagePrimData& pd = s.m_prims.find(parent)->second;
      const bool in_instance = pd.instance || pd.in_instance;
      const int depth = parent == "/" ? 1 : static_cast<int>(std::count(parent.begin(), parent.end(), '/')) + 1;
      const std::string path = child_path(parent, name);
      m_prim = path;
      StagePrimData d;
      std::map<std::uint32_t, std::uint32_t> cloned;
      std::vector<std::uint32_t> queue;
      for (std::uint32_t old : pd.tree) {
        Stage::Node n = s.m_nodes[old];
        n.path = child_path(n.path, name);
        if (n.parent >= 0) n.parent = cloned.at(static_cast<std::uint32_t>(n.parent));
        else n.muted = n.muted || in_instance;
        // An instance's children take only what its own arcs bring, not
        // the sites its ancestors' arcs reach.
        if (pd.instance && !introduced_within(old, depth - 1)) n.muted = true;
        const std::uint32_t id = new_node(std::move(n));
        cloned[old] = id;
        d.tree.push_back(id);
        queue.push_back(id);
      }
      std::size_t next = 0;
      std::vector<PendingVariant> variants;
      // Implied classes are in before a variant set chooses.
      for (;;) {
        for (; next < queue.size(); ++next) expand(queue[next], depth, d.tree, queue, variants);
        if (imply_inherits(d.tree, queue, pd.tree.size())) continue;
        if (!take_variant(d.tree, queue, variants)) break;
      }
      d.in_instance = in_instance;
      finish_prim(d, depth, true);
      s.m_prims.emplace(path, std::move(d));
      push_children(path);
    }
  }
};

Stage::Stage() : m_resolver(std::vector<std::filesystem::path>{}) {}
Stage::~Stage() = default;

std::expected<std::shared_ptr<const Stage>, std::string> Stage::open(std::string_view path, const SearchPathResolver& resolver) {
  std::shared_ptr<Stage> stage(new Stage());
  stage->m_resolver = resolver;
  StageBuilder b(*stage);
  const auto id = stage->m_resolver.create_identifier(path, nullptr);
  const auto resolved = stage->m_resolver.resolve(id);
  if (!resolved) return std::unexpected(cat("no file at `", path, "`"));
  std::expected<std::string, std::string> bytes;
  std::string identifier = *resolved;
  if (get_extension(*resolved) == "usdz" && !split_package_path(*resolved)) {
    std::string member;
    bytes = read_package_member(*resolved, "", &member);
    identifier = cat(*resolved, "[", member, "]");
  } else {
    bytes = stage->m_resolver.open_asset(*resolved);
  }
  if (!bytes) return std::unexpected(bytes.error());
  auto layer = read_layer(*bytes);
  if (!layer) return std::unexpected(layer.error().message());
  stage->m_layers.push_back({identifier, std::move(*layer)});
  b.layer_ids[id] = 0;
  const std::uint32_t root_stack = b.stack_for(0);
  Node root;
  root.stack = root_stack;
  root.path = "/";
  const std::uint32_t root_id = b.new_node(std::move(root));
  StagePrimData d;
  d.tree.push_back(root_id);
  b.finish_prim(d, 0, true);
  d.defined = true;
  stage->m_prims.emplace("/", std::move(d));
  b.build_children("/");
  if (b.m_refusal) return std::unexpected(std::move(*b.m_refusal));
  return std::shared_ptr<const Stage>(std::move(stage));
}

namespace {
const StagePrimData* find_prim(const std::map<std::string, StagePrimData, std::less<>>& prims, std::string_view path) {
  auto it = prims.find(path);
  return it == prims.end() ? nullptr : &it->second;
}
const std::vector<PrimOpinion> kNoOpinions;
}  // namespace

bool Stage::has_prim(std::string_view path) const { return find_prim(m_prims, path) != nullptr; }

std::vector<std::string> Stage::all_children(std::string_view path) const {
  const StagePrimData* d = find_prim(m_prims, path);
  return d ? d->children : std::vector<std::string>{};
}

std::vector<std::string> Stage::children(std::string_view path) const {
  std::vector<std::string> out;
  const StagePrimData* d = find_prim(m_prims, path);
  if (!d) return out;
  for (const std::string& name : d->children) {
    const StagePrimData* c = find_prim(m_prims, child_path(path, name));
    if (c && c->active && c->defined && !c->abstract) out.push_back(name);
  }
  return out;
}

std::vector<std::string> Stage::traverse(std::string_view path) const {
  std::vector<std::string> out;
  std::vector<std::string> pending;
  const auto push_children = [&](const std::string& p) {
    const auto kids = children(p);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) pending.push_back(child_path(p, *it));
  };
  push_children(std::string(path));
  while (!pending.empty()) {
    std::string p = std::move(pending.back());
    pending.pop_back();
    out.push_back(p);
    push_children(p);
  }
  return out;
}

std::string Stage::type_name(std::string_view path) const {
  const StagePrimData* d = find_prim(m_prims, path);
  return d ? d->type : std::string();
}

const std::vector<PrimOpinion>& Stage::opinions(std::string_view path) const {
  const StagePrimData* d = find_prim(m_prims, path);
  return d ? d->opinions : kNoOpinions;
}

std::optional<Value> Stage::prim_field(std::string_view path, std::string_view field) const {
  for (const PrimOpinion& op : opinions(path))
    if (const Value* v = m_layers[op.layer].layer.find(op.path)->field(field)) return *v;
  return std::nullopt;
}

std::vector<std::string> Stage::applied_schemas(std::string_view path) const {
  std::vector<std::string> authored;
  const auto& ops = opinions(path);
  for (auto it = ops.rbegin(); it != ops.rend(); ++it)
    if (const Value* v = m_layers[it->layer].layer.find(it->path)->field("apiSchemas")) apply_text_op(authored, *v);
  const auto builtin = builtin_api_schemas(type_name(path));
  std::vector<std::string> out(builtin.begin(), builtin.end());
  for (std::string& s : authored)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  return out;
}

std::vector<std::string> Stage::property_names(std::string_view path) const {
  std::vector<std::string> out;
  for (const PrimOpinion& op : opinions(path)) {
    const Value* v = m_layers[op.layer].layer.find(op.path)->field("properties");
    if (!v) continue;
    for (const std::string& name : v->text_items())
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return dictionary_less(a, b); });
  return out;
}

std::vector<Stage::PropertyOpinion> Stage::property_opinions(std::string_view prim, std::string_view name) const {
  std::vector<PropertyOpinion> out;
  for (const PrimOpinion& op : opinions(prim))
    if (const Spec* spec = m_layers[op.layer].layer.find(cat(op.path, ".", name)))
      out.push_back(PropertyOpinion{spec, op.offset, op.node, op.layer});
  return out;
}

bool Stage::has_property(std::string_view prim, std::string_view name) const {
  return !property_opinions(prim, name).empty();
}

std::optional<Value> Stage::property_field(std::string_view prim, std::string_view name, std::string_view field) const {
  for (const auto& op : property_opinions(prim, name))
    if (const Value* v = op.spec->field(field)) return *v;
  return std::nullopt;
}

namespace {

std::optional<Value> sample_at(const Value& samples, double t) {
  const auto& list = samples.samples();
  if (list.empty()) return std::nullopt;
  const auto value_or_none = [](const Value& v) -> std::optional<Value> {
    if (v.kind() == Kind::ValueBlock) return std::nullopt;
    return v;
  };
  if (t <= list.front().first) return value_or_none(list.front().second);
  if (t >= list.back().first) return value_or_none(list.back().second);
  const auto hi = std::upper_bound(list.begin(), list.end(), t, [](double x, const auto& s) { return x < s.first; });
  const auto lo = hi - 1;
  if (lo->first == t) return value_or_none(lo->second);
  if (lo->second.kind() == Kind::ValueBlock) return std::nullopt;
  if (hi->second.kind() == Kind::ValueBlock) return lo->second;
  const double u = (t - lo->first) / (hi->first - lo->first);
  return interpolate(lo->second, hi->second, u);
}

}  // namespace

std::optional<Value> Stage::get_authored(std::string_view prim, std::string_view attribute, std::optional<double> time) const {
  for (const auto& op : property_opinions(prim, attribute)) {
    if (time) {
      const Value* ts = op.spec->field("timeSamples");
      if (ts && ts->kind() == Kind::TimeSamples && !ts->samples().empty()) {
        const double layer_t = op.offset.scale != 0.0 ? (*time - op.offset.offset) / op.offset.scale : *time;
        return sample_at(*ts, layer_t);
      }
    }
    if (const Value* d = op.spec->field("default")) {
      if (d->kind() == Kind::ValueBlock) return std::nullopt;
      return *d;
    }
  }
  return std::nullopt;
}

std::optional<Value> Stage::get(std::string_view prim, std::string_view attribute, std::optional<double> time) const {
  for (const auto& op : property_opinions(prim, attribute)) {
    if (time) {
      const Value* ts = op.spec->field("timeSamples");
      if (ts && ts->kind() == Kind::TimeSamples && !ts->samples().empty()) return get_authored(prim, attribute, time);
    }
    if (const Value* d = op.spec->field("default")) {
      if (d->kind() == Kind::ValueBlock) return std::nullopt;
      return *d;
    }
  }
  if (const Value* fb = schema_fallback(type_name(prim), applied_schemas(prim), attribute)) return *fb;
  return std::nullopt;
}

std::vector<double> Stage::time_samples(std::string_view prim, std::string_view attribute) const {
  for (const auto& op : property_opinions(prim, attribute)) {
    const Value* ts = op.spec->field("timeSamples");
    if (ts && ts->kind() == Kind::TimeSamples && !ts->samples().empty()) {
      std::vector<double> out;
      for (const auto& [t, v] : ts->samples()) out.push_back(op.offset.offset + op.offset.scale * t);
      if (op.offset.scale < 0) std::reverse(out.begin(), out.end());
      return out;
    }
    if (op.spec->field("default")) return {};
  }
  return {};
}

namespace {

// A namespace mapping as usd-core composes them: pairs of (source, target)
// prefixes, the root pair ("/", "/") mapping what lies outside the others
// unchanged. A path maps by its longest source; the result is refused when
// it lands in the target of a more specific pair (it would name a prim
// that pair maps), so the mapping stays one to one.
struct PathMap {
  std::vector<std::pair<std::string, std::string>> pairs;

  static std::size_t elements(std::string_view p) {
    return p == "/" ? 0 : static_cast<std::size_t>(std::count(p.begin(), p.end(), '/'));
  }
  std::optional<std::string> apply(std::string_view path, bool inverse) const {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& pair : pairs) {
      const std::string& from = inverse ? pair.second : pair.first;
      if (has_prefix(path, from) && (!best || elements(from) > elements(inverse ? best->second : best->first))) best = &pair;
    }
    if (!best) return std::nullopt;
    const std::string& from = inverse ? best->second : best->first;
    const std::string& to = inverse ? best->first : best->second;
    std::string out = replace_prefix(path, from, to);
    for (const auto& pair : pairs) {
      const std::string& other = inverse ? pair.first : pair.second;
      if (&pair != best && has_prefix(out, other) && elements(other) > elements(to)) return std::nullopt;
    }
    return out;
  }
  // this ∘ inner: inner's pairs carried through this, and this's pairs
  // whose sources inner reaches.
  PathMap after(const PathMap& inner) const {
    PathMap out;
    for (const auto& [from, to] : inner.pairs)
      if (auto mapped = apply(to, false)) out.pairs.emplace_back(from, std::move(*mapped));
    for (const auto& [from, to] : pairs) {
      auto source = inner.apply(from, true);
      if (!source) continue;
      const bool known = std::any_of(out.pairs.begin(), out.pairs.end(), [&](const auto& q) { return q.first == *source; });
      if (!known) out.pairs.emplace_back(std::move(*source), to);
    }
    return out;
  }
};

}  // namespace

std::optional<std::string> Stage::map_to_stage(std::uint32_t node, std::string_view path) const {
  // The arcs' mappings composed from the node up to the stage: an arc maps
  // what it brings to where it lands. A path outside that names nothing of
  // the referencing stage through a reference into another layer stack (a
  // global class still composes through it; a relationship target does
  // not); within one layer stack (an internal reference, a class, a
  // variant) it names the same path on both sides.
  std::optional<PathMap> to_stage;
  for (std::int64_t id = node; id >= 0;) {
    const Node& n = m_nodes[static_cast<std::size_t>(id)];
    if (n.parent < 0) break;
    PathMap arc;
    arc.pairs.emplace_back(strip_variants(n.source), strip_variants(n.target));
    const bool external = (n.arc == Arc::Reference || n.arc == Arc::Payload) &&
                          m_nodes[static_cast<std::size_t>(n.parent)].stack != n.stack;
    if (!external && arc.pairs.front().first != "/") arc.pairs.emplace_back("/", "/");
    to_stage = to_stage ? arc.after(*to_stage) : std::move(arc);
    id = n.parent;
  }
  std::string p = strip_variants(path);
  if (!to_stage) return p;
  return to_stage->apply(p, false);
}

namespace {

std::vector<std::string> composed_paths(const Stage& stage, std::string_view prim, std::string_view name,
                                        std::string_view field) {
  // Each opinion's list op, mapped into the stage's namespace, applied
  // weakest first.
  const auto ops = stage.property_opinions(prim, name);
  std::vector<std::string> out;
  for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
    const Value* v = it->spec->field(field);
    if (!v) continue;
    const std::string owner = stage.opinions(prim).empty() ? std::string(prim) : std::string();
    (void)owner;
    ListOp mapped;
    if (v->kind() == Kind::PathListOp) {
      mapped = v->list();
    } else if (v->kind() == Kind::PathVector) {
      mapped.is_explicit = true;
      mapped.texts[ListOp::Explicit] = v->text_items();
    } else {
      continue;
    }
    // The spec's own prim path in its layer anchors relative paths.
    std::string spec_prim;
    for (const PrimOpinion& op : stage.opinions(prim))
      if (op.layer == it->layer && op.node == it->node) spec_prim = op.path;
    for (auto& list : mapped.texts) {
      std::vector<std::string> kept;
      for (const std::string& p : list) {
        std::string abs = p.starts_with('/') ? p : anchor_path(p, spec_prim);
        if (auto m = stage.map_to_stage(it->node, abs)) kept.push_back(std::move(*m));
      }
      list = std::move(kept);
    }
    apply_list_op(out, mapped.texts, mapped.is_explicit, same_text);
  }
  return out;
}

}  // namespace

std::vector<std::string> Stage::targets(std::string_view prim, std::string_view relationship) const {
  return composed_paths(*this, prim, relationship, "targetPaths");
}

std::vector<std::string> Stage::connections(std::string_view prim, std::string_view attribute) const {
  return composed_paths(*this, prim, attribute, "connectionPaths");
}

std::string parent_path(std::string_view path) {
  if (path.empty() || path == "/") return "/";
  const auto dot = path.find('.');
  if (dot != std::string_view::npos) return std::string(path.substr(0, dot));
  if (path.back() == '}') {
    const auto brace = path.rfind('{');
    return std::string(path.substr(0, brace));
  }
  const auto slash = path.rfind('/');
  const auto brace = path.rfind('}');
  if (brace != std::string_view::npos && (slash == std::string_view::npos || brace > slash))
    return std::string(path.substr(0, brace + 1));
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash));
}

std::string child_path(std::string_view parent, std::string_view name) {
  if (parent == "/") return cat("/", name);
  if (!parent.empty() && parent.back() == '}') return cat(parent, name);
  return cat(parent, "/", name);
}

}  // namespace zorvane_usd
