#pragma once
// The authoring path of the USD export: a layer plus the bookkeeping a layer
// needs and does not keep (children order, property order, the specifier and
// type of every prim created, and the single-sample switch). A builder lives
// for one export on one thread. Broken preconditions are programming errors
// of the caller and throw std::logic_error naming the broken expectation.
//
// Poses are metres; quaternions (x, y, z, w) at the interface, written real
// part first as USD wants.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zorvane_usd/layer/layer.hpp"

namespace zorvane_usd {

struct Declared {};
struct Default {
  Value value;
};
struct Uniform {
  Value value;
};
struct Samples {
  std::vector<std::pair<double, Value>> samples;  // (time code, value), caller's order
};
using AttrValue = std::variant<Declared, Default, Uniform, Samples>;

struct BuilderPose {
  std::array<double, 4> q_xyzw{0, 0, 0, 1};
  std::array<double, 3> t{0, 0, 0};
};
// One pose, or time codes paired with poses (the shorter list decides).
struct SampledPoses {
  std::vector<double> times;
  std::vector<BuilderPose> poses;
};
using PoseArg = std::variant<BuilderPose, SampledPoses>;

class LayerBuilder {
 public:
  LayerBuilder();
  LayerBuilder(const LayerBuilder&) = delete;
  LayerBuilder& operator=(const LayerBuilder&) = delete;
  LayerBuilder(LayerBuilder&&) = default;
  LayerBuilder& operator=(LayerBuilder&&) = default;

  void root_field(std::string_view key, Value value);
  void ensure_prim(std::string_view path, Specifier specifier, std::optional<std::string_view> type_name);
  void prim_field(std::string_view path, std::string_view key, Value value);
  std::vector<std::string> applied_schemas(std::string_view path) const;
  void attr_meta(std::string_view prim_path, std::string_view name, std::string_view type_name, AttrValue value,
                 std::vector<std::pair<std::string, Value>> extra = {});
  void rel(std::string_view prim_path, std::string_view name, std::string_view target);
  void connect(std::string_view prim_path, std::string_view name, std::string_view type_name, std::string_view source);
  void xform(std::string_view prim_path, const PoseArg& pose, std::optional<std::array<double, 3>> scale);
  bool is_mesh(std::string_view path) const;
  Layer finish() &&;

  bool collapse_single_samples = false;

 private:
  std::string property_path(std::string_view prim_path, std::string_view name);

  Layer m_layer;
  std::map<std::string, std::vector<std::string>, std::less<>> m_children;
  std::map<std::string, std::vector<std::string>, std::less<>> m_properties;
  std::map<std::string, Specifier, std::less<>> m_specifiers;
  std::map<std::string, std::string, std::less<>> m_types;
};

}  // namespace zorvane_usd
