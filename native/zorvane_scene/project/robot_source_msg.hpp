#pragma once
// Where a project robot comes from: URDF text, a USD stage reference, a
// catalog package or a composite of two sources welded together, nested to
// any depth. A union tagged by `kind` (the tag anywhere among the keys);
// both writers put `kind` first and follow the same null and omission
// rules, so the compact and the indented text differ in whitespace only.
// The one-arm record of a catalog package is CatalogArmMsg (robot_msg.hpp).
//
// Catalog sources carry the catalog's own records (mounting, order, kit,
// compatibility, cited sources), which have no JSON form yet: the variant
// is read by its tag alone and refused as not supported wherever a project
// is read or written (check_supported, project_file.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zorvane_base/error.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_model/mesh_path.hpp"
#include "zorvane_model/model_error.hpp"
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

// A catalog package; read by its tag alone (see above).
struct Catalog {
  bool operator==(const Catalog&) const = default;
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
  // Urdf has no stage; a catalog source's stored source is not read yet.
  return R{};
}

}  // namespace zorvane_scene::project

template <>
struct zorvane_base::json::Traits<zorvane_scene::project::MountRoleMsg> {
  static const EnumDesc& desc();
};
