/*
 * Gives RobotSourceMsg its JSON form: a union tagged by `kind` with four variants, equality for
 * the two variants that hold nested sources in boxes, a recursive rewrite of URDF mesh file names,
 * and the string form of MountRoleMsg. The union description is built once, in a function-local
 * static. After the variants are declared, null_as_default swaps the codec of chosen defaulted
 * fields so that a JSON null reads as the field's empty value. A misnamed or mistyped field in
 * that pass throws InternalError on the first json_desc call, so the error cannot wait until a
 * file happens to contain null.
 */
#include "zorvane_scene/project/robot_source_msg.hpp"

#include <string_view>

namespace zorvane_scene::project {

namespace json = zorvane_base::json;

// Both boxes are dereferenced, so the nested base and tool sources are compared as records,
// recursively down the tree, and not as wrappers.
bool source_msg::Composite::operator==(const Composite& o) const {
  return *base == *o.base && *tool == *o.tool && flange == o.flange && mount == o.mount && offset == o.offset &&
         tcp == o.tcp && prefix == o.prefix && role == o.role && group == o.group;
}

// Each field takes part, the inner source last and compared through its box as a record. A catalog
// that differs only in manifest records such as specs or electrical still counts as another
// source.
bool source_msg::Catalog::operator==(const Catalog& o) const {
  return id == o.id && revision == o.revision && tcp == o.tcp && flange == o.flange && mount == o.mount &&
         grasp == o.grasp && arms == o.arms && allowed_collisions == o.allowed_collisions &&
         manufacturer == o.manufacturer && product == o.product && category == o.category && specs == o.specs &&
         controllers == o.controllers && mounting == o.mounting && order == o.order && kit == o.kit &&
         compatibility == o.compatibility && electrical == o.electrical && sources == o.sources && *inner == *o.inner;
}

namespace {

// A field that may be left out also reads an explicit null as left out:
// its empty default. The toolkit's defaulted fields refuse null, but these
// records come from files and scripts that write null for "nothing here".
// Writers and the schema keep the field's own kind.
template <class M>
struct NullAsDefault {
  // A null becomes M{}, the same empty value a left-out field gets. Any other value goes to M's
  // ordinary tree reader, which still refuses wrong kinds.
  static bool read(json::Reader& r, const json::Value& v, void* out) {
    if (v.is_null()) {
      *static_cast<M*>(out) = M{};
      return true;
    }
    return json::detail::read_tree(r, json::codec_of<M>(), v, out);
  }
  // A compile-time copy of M's own codec with only read_value replaced. null_as_default installs
  // the address of this static, so every field of type M that is patched shares one codec.
  static constexpr json::Codec value = [] {
    json::Codec c = json::CodecFor<M>::value;
    c.read_value = &read;
    return c;
  }();
};

// Looks up the variant by its tag and then the field by its key, and patches the first match. The
// field must still be Defaulted and carry the plain CodecFor<M>. Patching the same field twice
// therefore throws, because its codec is already NullAsDefault<M>.
template <class M>
void null_as_default(json::UnionDesc& d, std::string_view tag, std::string_view key) {
  for (json::VariantDesc& v : d.variants)
    if (v.tag == tag)
      for (json::FieldDesc& f : v.body.fields)
        if (f.key == key) {
          if (f.presence != json::Presence::Defaulted || f.codec != &json::CodecFor<M>::value)
            throw zorvane_base::InternalError("null_as_default: not a defaulted field of this type");
          f.codec = &NullAsDefault<M>::value;
          return;
        }
  throw zorvane_base::InternalError("null_as_default: no such field");
}

}  // namespace

// The static initialiser runs once, even when calls arrive from several threads, and later calls
// return the same description.
const json::UnionDesc& RobotSourceMsg::json_desc() {
  static const auto d = [] {
    auto d = json::tagged_union<RobotSourceMsg>("RobotSourceMsg", "kind", [](auto& u) {
      u.doc("Where a project robot comes from.");
      u.template variant<Urdf>(
          "urdf", "Urdf", [](auto& r) { r.field("xml", &Urdf::xml); },
          "URDF XML (xacro already expanded), embedded verbatim.");
      u.template variant<Usd>(
          "usd", "Usd",
          [](auto& r) {
            r.field("path", &Usd::path);
            r.field("articulation_root", &Usd::articulation_root);
          },
          "USD stage reference (local path until asset bundling lands). The\n"
          "application layer re-imports it via zorvane-usd on load.");
      u.template variant<Catalog>(
          "catalog", "Catalog",
          [](auto& r) {
            r.field("id", &Catalog::id);
            r.field("revision", &Catalog::revision);
            r.field("tcp", &Catalog::tcp).write_null();
            r.field("flange", &Catalog::flange).write_null();
            r.field("mount", &Catalog::mount).write_null();
            r.field("grasp", &Catalog::grasp)
                .omit_if_default()
                .doc(
                    "Grasp-surface frames (`frames.grasp_frames`), reapplied on\n"
                    "rebuild. Absent in older files.");
            r.field("arms", &Catalog::arms)
                .omit_if_default()
                .doc(
                    "The arms of a dual-arm package (`frames.arms[]`), reapplied as\n"
                    "planning groups on rebuild. Absent for single-arm packages and\n"
                    "in older files.");
            r.field("allowed_collisions", &Catalog::allowed_collisions)
                .omit_if_default()
                .doc(
                    "Link pairs the package declares may touch\n"
                    "(`self_collision.allowed_pairs`), reapplied on rebuild. Absent\n"
                    "for packages that declare none and in older files.");
            r.field("manufacturer", &Catalog::manufacturer)
                .doc(
                    "Manifest identity (maker, product name, category, numeric\n"
                    "specs) — what the BOM names the package by. Absent in files\n"
                    "written before parts existed; those lines then show the id only.");
            r.field("product", &Catalog::product);
            r.field("category", &Catalog::category);
            r.field("specs", &Catalog::specs).omit_if_default();
            r.field("controllers", &Catalog::controllers)
                .omit_if_default()
                .doc(
                    "The controllers the maker pairs the arm with (`specs.controller`)\n"
                    "— the derived controller line's name. Absent in older files.");
            r.field("mounting", &Catalog::mounting);
            r.field("order", &Catalog::order);
            r.field("kit", &Catalog::kit);
            // Marked defaulted explicitly because null_as_default below throws for a field whose
            // presence is not Defaulted.
            r.field("compatibility", &Catalog::compatibility).defaulted();
            r.field("electrical", &Catalog::electrical).write_null();
            r.field("sources", &Catalog::sources).omit_if_default();
            r.field("inner", &Catalog::inner);
          },
          "A catalog package (`Robot.from_catalog`): id + pinned revision for\n"
          "provenance and script export, plus the fetched inner source so\n"
          "loading needs no network.");
      u.template variant<Composite>(
          "composite", "Composite",
          [](auto& r) {
            r.field("base", &Composite::base);
            r.field("tool", &Composite::tool);
            r.field("flange", &Composite::flange);
            r.field("mount", &Composite::mount);
            r.field("offset", &Composite::offset);
            r.field("tcp", &Composite::tcp).write_null();
            r.field("prefix", &Composite::prefix).write_null();
            // Left out, the role reads as Tool, and with omit_if_default a Tool role is not
            // written either. The static_assert below keeps a null reading the same way.
            r.field("role", &Composite::role)
                .defaulted(MountRoleMsg::Tool)
                .omit_if_default()
                .doc(
                    "`tool` (an end-effector on an arm, the default) or `arm` (a\n"
                    "manipulator bolted to a body — `Robot.mount` / `Robot.dual_arm`).");
            r.field("group", &Composite::group)
                .doc("The group addressed (a tool's arm) or created (a mounted arm).");
          },
          "A part welded onto a base robot (`Robot.attach_tool`,\n"
          "`Robot.mount`): both part sources plus the weld parameters, so\n"
          "loading re-runs the attach.");
    });
    // Each default is the type's empty value (and the tool role).
    null_as_default<decltype(Catalog::grasp)>(d, "catalog", "grasp");
    null_as_default<decltype(Catalog::arms)>(d, "catalog", "arms");
    null_as_default<decltype(Catalog::allowed_collisions)>(d, "catalog", "allowed_collisions");
    null_as_default<decltype(Catalog::specs)>(d, "catalog", "specs");
    null_as_default<decltype(Catalog::controllers)>(d, "catalog", "controllers");
    null_as_default<decltype(Catalog::compatibility)>(d, "catalog", "compatibility");
    null_as_default<decltype(Catalog::sources)>(d, "catalog", "sources");
    // NullAsDefault reads null as MountRoleMsg{}. This assertion keeps that value equal to the
    // declared default of Tool, so a null role and an absent role load alike.
    static_assert(MountRoleMsg{} == MountRoleMsg::Tool);
    null_as_default<decltype(Composite::role)>(d, "composite", "role");
    return d;
  }();
  return d;
}

// A usd source is left as it is and returns success. The xml of a urdf source is replaced only
// when its rewrite succeeds, so the source that fails keeps its old text. When the base of a
// composite fails, its tool is never visited.
zorvane_base::Result<void, zorvane_model::MeshPathError> RobotSourceMsg::visit_urdf_paths_mut(
    const zorvane_model::mesh_path::FileNameMapping& mapping) {
  if (auto* urdf = std::get_if<Urdf>(this)) {
    auto rewritten = zorvane_model::mesh_path::rewrite_urdf_filenames(urdf->xml, mapping);
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    urdf->xml = std::move(*rewritten);
    return {};
  }
  if (auto* composite = std::get_if<Composite>(this)) {
    if (auto r = composite->base->visit_urdf_paths_mut(mapping); !r) return r;
    return composite->tool->visit_urdf_paths_mut(mapping);
  }
  if (auto* catalog = std::get_if<Catalog>(this)) return catalog->inner->visit_urdf_paths_mut(mapping);
  return {};
}

}  // namespace zorvane_scene::project

// Only the two spellings "tool" and "arm" are accepted, and the description is built once in a
// static.
const zorvane_base::json::EnumDesc& zorvane_base::json::Traits<zorvane_scene::project::MountRoleMsg>::desc() {
  using zorvane_scene::project::MountRoleMsg;
  static const auto d = string_enum<MountRoleMsg>(
      "MountRoleMsg", {{"tool", MountRoleMsg::Tool}, {"arm", MountRoleMsg::Arm}},
      "What a welded part is to its composite (see\n[`zorvane_model::MountRole`]).");
  return d;
}
