#pragma once
// Where a project robot comes from: URDF text, a USD stage reference, a
// catalog package or a composite of two sources welded together, nested to
// any depth. A union tagged by `kind` (the tag anywhere among the keys);
// both writers put `kind` first and follow the same null and omission
// rules, so the compact and the indented text differ in whitespace only.
//
// A catalog source keeps the package's fetched source in `inner` and the
// catalog records of its manifest, so a project loads without the network.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/value.hpp"
#include "zorvane_model/compatibility.hpp"
#include "zorvane_model/kit.hpp"
#include "zorvane_model/mesh_path.hpp"
#include "zorvane_model/model_error.hpp"
#include "zorvane_model/mounting.hpp"
#include "zorvane_model/robot_source.hpp"
#include "zorvane_scene/wire/pose_msg.hpp"

// A boxed value is the record it holds, read, written and described as
// that record (one schema definition for both).
template <class T>
struct zorvane_base::json::CodecFor<zorvane_model::Boxed<T>> {
  using B = zorvane_model::Boxed<T>;
  static constexpr Codec value{
      .kind = CodecKind::Boxed,
      .elem = &CodecFor<T>::value,
      .emplace = [](void* p) -> void* {
        auto& b = *static_cast<B*>(p);
        b = B();
        return &*b;
      },
      .size = [](const void*) -> std::size_t { return 1; },
      .get = [](const void* p, std::size_t) -> const void* { return &**static_cast<const B*>(p); },
  };
};

namespace zorvane_scene::project {

// What the welded part of a composite is: an end-effector (the default) or
// an arm of its own.
enum class MountRoleMsg : std::uint8_t { Tool, Arm };

struct RobotSourceMsg;

// One arm of a dual-arm catalog package, redeclared as a planning group
// when the package's model is rebuilt.
struct CatalogArmMsg {
  std::string name;
  std::string tip;
  std::vector<std::string> joints;
  std::optional<std::string> flange;
  bool operator==(const CatalogArmMsg&) const = default;
  static const zorvane_base::json::RecordDesc& json_desc();
};

namespace source_msg {

struct Urdf {
  std::string xml;  // the whole description, xacro expanded
  bool operator==(const Urdf&) const = default;
};

struct Usd {
  std::string path;               // the stage file
  std::string articulation_root;  // prim path
  bool operator==(const Usd&) const = default;
};

// A catalog package: its id and pinned revision, what its manifest
// declared on the model, its catalog records, and the source it was built
// from.
struct Catalog {
  std::string id;
  std::string revision;
  std::optional<std::string> tcp;
  std::optional<std::string> flange;
  std::optional<std::string> mount;
  std::vector<std::string> grasp;
  std::vector<CatalogArmMsg> arms;
  std::vector<std::pair<std::string, std::string>> allowed_collisions;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> category;
  std::vector<std::pair<std::string, double>> specs;
  std::vector<std::string> controllers;
  std::optional<zorvane_model::mounting::MountingSpec> mounting;
  std::optional<zorvane_model::mounting::CatalogOrder> order;
  std::optional<zorvane_model::kit::KitSpec> kit;
  zorvane_model::compatibility::Compatibility compatibility;
  std::optional<zorvane_base::json::Value> electrical;  // free JSON, keys sorted
  std::vector<zorvane_model::mounting::CatalogSource> sources;
  zorvane_model::Boxed<RobotSourceMsg> inner;
  bool operator==(const Catalog& o) const;
};

struct Composite {
  zorvane_model::Boxed<RobotSourceMsg> base;
  zorvane_model::Boxed<RobotSourceMsg> tool;
  std::string flange;     // base link the part goes on
  std::string mount;      // part link placed on `flange`
  wire::PoseMsg offset;   // X_FM, as written (not normalised)
  std::optional<std::string> tcp;
  std::optional<std::string> prefix;
  MountRoleMsg role = MountRoleMsg::Tool;
  std::optional<std::string> group;
  bool operator==(const Composite& o) const;
};

}  // namespace source_msg

struct RobotSourceMsg : std::variant<source_msg::Urdf, source_msg::Usd, source_msg::Catalog, source_msg::Composite> {
  using variant::variant;
  using Urdf = source_msg::Urdf;
  using Usd = source_msg::Usd;
  using Catalog = source_msg::Catalog;
  using Composite = source_msg::Composite;
  static const zorvane_base::json::UnionDesc& json_desc();

  // Calls `action(path)` on the stage path of every usd source of the tree,
  // in walk order (a composite's base completely, then its tool; a
  // catalog's stored source in its place); the action may rewrite the
  // path. Its first error stops the walk and is returned.
  template <class F>
  auto visit_usd_paths_mut(F&& action) -> std::invoke_result_t<F&, std::string&>;

  // Replaces the text of every urdf source of the tree, in walk order, by
  // rewrite_urdf_filenames of it through `mapping`. The first failure stops
  // the walk and is returned; sources visited before it keep their
  // rewritten text.
  zorvane_base::Result<void, zorvane_model::MeshPathError> visit_urdf_paths_mut(
      const zorvane_model::mesh_path::FileNameMapping& mapping);
};

template <class F>
auto RobotSourceMsg::visit_usd_paths_mut(F&& action) -> std::invoke_result_t<F&, std::string&> {
  using R = std::invoke_result_t<F&, std::string&>;
  if (auto* usd = std::get_if<Usd>(this)) return action(usd->path);
  if (auto* composite = std::get_if<Composite>(this)) {
    if (R r = composite->base->visit_usd_paths_mut(action); !r) return r;
    return composite->tool->visit_usd_paths_mut(action);
  }
  if (auto* catalog = std::get_if<Catalog>(this)) return catalog->inner->visit_usd_paths_mut(action);
  return R{};
}

}  // namespace zorvane_scene::project

template <>
struct zorvane_base::json::Traits<zorvane_scene::project::MountRoleMsg> {
  static const EnumDesc& desc();
};
