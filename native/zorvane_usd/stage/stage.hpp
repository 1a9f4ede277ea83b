#pragma once
// A composed stage: the root layer, its sublayers and every layer reached by
// references, payloads, variants, inherits and specializes, merged into one
// prim tree the way USD composes it (local opinions, then inherits, variant
// selections, references, payloads, and specializes weakest of all; arcs
// authored deeper in namespace stronger than ancestral ones of the same
// kind). Instanceable prims are expanded in place, so every prim under an
// instance is visited; as in USD, an instance's descendants take only what
// its own arcs bring, not opinions authored on them locally or brought by
// its ancestors' arcs. Classes inherited or specialized in a referenced
// layer stack are implied into the referencing one. Clips are not read;
// relocates are not composed, and a composition error says so.
//
// Time: a value sample authored at layer time t shows at stage time
// offset + scale * t, the offsets of sublayers and arcs composed on the way,
// each scale also carrying the ratio of the two layers' time codes per
// second (their frames per second, else 24, where none is authored).
//
// The stage is immutable once open; share it by `shared_ptr<const Stage>`.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_usd/layer/layer.hpp"
#include "zorvane_usd/stage/resolver.hpp"

namespace zorvane_usd {

class Stage;

// One prim of a stage: its composed opinions, strongest first.
struct PrimOpinion {
  std::uint32_t layer = 0;  // index into Stage::layers()
  std::string path;         // the spec's path in that layer
  LayerOffset offset;       // layer time → stage time
  std::uint32_t node = 0;   // the composition node it came through (path mapping)
};

struct StagePrimData;

class Stage {
 public:
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage();

  // Opens the layer at `path` (resolved, then read; a ".usdz" package opens
  // its first layer) and composes it. The error is the reason, without the
  // path.
  static std::expected<std::shared_ptr<const Stage>, std::string> open(std::string_view path,
                                                                       const SearchPathResolver& resolver);

  struct LoadedLayer {
    std::string identifier;  // the resolved path, "outer[inner]" inside a package
    Layer layer;
  };
  const std::vector<LoadedLayer>& layers() const { return m_layers; }
  const Layer& root_layer() const { return m_layers.front().layer; }
  const SearchPathResolver& resolver() const { return m_resolver; }
  // Problems met while composing (an arc whose layer is missing or
  // unreadable, a missing sublayer, a cycle), as usd-core tells them: the
  // stage prim they hit ("{prim}: ..."), the asset and the layer and path
  // that introduced the arc. USD goes on without the arc, and so does this
  // stage; the importers pass them on as warnings.
  const std::vector<std::string>& composition_errors() const { return m_errors; }

  bool has_prim(std::string_view path) const;
  // Every composed child name, in composed order.
  std::vector<std::string> all_children(std::string_view path) const;
  // The children USD's default predicate keeps: active, defined (some
  // opinion says def or class) and not abstract (class).
  std::vector<std::string> children(std::string_view path) const;
  // Pre-order walk of the children(), from (not including) `path`.
  std::vector<std::string> traverse(std::string_view path = "/") const;

  std::string type_name(std::string_view path) const;
  std::optional<Value> prim_field(std::string_view path, std::string_view field) const;
  std::vector<std::string> applied_schemas(std::string_view path) const;
  // Names of every property with an opinion, in the reference library's
  // dictionary order.
  std::vector<std::string> property_names(std::string_view path) const;
  const std::vector<PrimOpinion>& opinions(std::string_view path) const;

  // The strongest opinions of one property, strongest first.
  struct PropertyOpinion {
    const Spec* spec = nullptr;
    LayerOffset offset;
    std::uint32_t node = 0;
    std::uint32_t layer = 0;
  };
  std::vector<PropertyOpinion> property_opinions(std::string_view prim, std::string_view name) const;
  bool has_property(std::string_view prim, std::string_view name) const;
  std::optional<Value> property_field(std::string_view prim, std::string_view name, std::string_view field) const;

  // Attribute values. Without a time the default value; with one, the
  // strongest layer holding samples or a default decides, samples
  // interpolated (linear for floating-point kinds, slerp for quaternions,
  // held otherwise). A block gives none; so does no opinion, unless the
  // prim's schemas give a fallback.
  std::optional<Value> get(std::string_view prim, std::string_view attribute, std::optional<double> time = std::nullopt) const;
  // Only authored opinions, no fallback.
  std::optional<Value> get_authored(std::string_view prim, std::string_view attribute, std::optional<double> time) const;
  std::vector<double> time_samples(std::string_view prim, std::string_view attribute) const;
  // Composed relationship targets and attribute connections, mapped into
  // the stage's namespace.
  std::vector<std::string> targets(std::string_view prim, std::string_view relationship) const;
  std::vector<std::string> connections(std::string_view prim, std::string_view attribute) const;

  // A path of the node's namespace in the stage's namespace; none when the
  // arc does not map it.
  std::optional<std::string> map_to_stage(std::uint32_t node, std::string_view path) const;

  struct Node;  // composition node, defined in the source

 private:
  Stage();
  friend struct StageBuilder;

  SearchPathResolver m_resolver;
  std::vector<LoadedLayer> m_layers;
  std::vector<Node> m_nodes;
  std::map<std::string, StagePrimData, std::less<>> m_prims;
  std::vector<std::string> m_errors;
};

// Parent path of a prim or property path ("/A/B" → "/A", "/A" → "/").
std::string parent_path(std::string_view path);
std::string child_path(std::string_view parent, std::string_view name);

// Value interpolation between two samples, at fraction u of the way from a
// to b (a held when the kinds cannot be blended).
Value interpolate(const Value& a, const Value& b, double u);

}  // namespace zorvane_usd
