/*
 * Builds the descriptors the JSON layer uses to read and write part pinnings: an enum descriptor
 * for the nine target-kind words, record descriptors that bind each key of CatalogRef, Part and
 * PartEntry to a member, and a union descriptor for PartAttr that carries no tag key. Each desc()
 * builds its descriptor once in a function-local static and returns a reference to it, so the
 * reference stays valid for the rest of the program. The PartAttr descriptor is assembled by hand
 * from two alternatives that the local attr_variant helper produces.
 */
#include "zorvane_scene/records/part/part_json.hpp"

#include <string>
#include <variant>

namespace zorvane_base::json {

namespace pt = zorvane_scene::part;

const EnumDesc& Traits<pt::PartTargetKind>::desc() {
  using K = pt::PartTargetKind;
  // The wire words match the ones part.hpp lists for word(). An entry's optional third element is
  // a doc text for that single value, and the last argument documents the whole enum.
  static const auto d = string_enum<K>(
      "PartTargetKind",
      {{"robot", K::Robot},
       {"obstacle", K::Obstacle},
       {"group", K::Group,
        "Every obstacle under `<target>/` \u2014 an imported subtree, a generated\n"
        "assembly. Counted as one line."},
       {"sensor", K::Sensor},
       {"device", K::Device},
       {"camera", K::Camera, "A camera fixture (the purchasable `sensor.camera` article)."},
       {"lidar", K::Lidar, "A LiDAR scanner (the purchasable `sensor.lidar` article)."},
       {"io_node", K::IoNode},
       {"tool", K::Tool,
        "An end-effector in a robot's tool stack, by the name its BOM row\n"
        "carries (`<robot>/tool`, `<robot>/tool2`, `<robot>/tool/tool3` for\n"
        "a tool that is itself a stack). A catalog tool brings its own\n"
        "identity; a made one \u2014 a bracket welded on from a URDF string \u2014\n"
        "gets it pinned here."}},
      "Which kind of resident a part entry is pinned to. Kinds have separate\n"
      "name spaces (a conveyor device and its belt slab may both be `belt`),\n"
      "so the kind is part of the key.");
  return d;
}

const RecordDesc& Traits<pt::CatalogRef>::desc() {
  static const auto d = record<pt::CatalogRef>("CatalogRef", [](auto& r) {
    r.doc(
        "A catalog package reference: the id as resolved plus, when known, the\n"
        "dataset revision it was fetched at. `revision: None` is a hand-written\n"
        "reference that has not been pinned (a part named by its catalog id\n"
        "without going through `Robot.from_catalog`).");
    r.field("id", &pt::CatalogRef::id);
    // revision is optional, so a reference that has no revision leaves the key out instead of
    // writing a null.
    r.field("revision", &pt::CatalogRef::revision);
  });
  return d;
}

namespace {

// One untagged alternative of PartAttr: its value sits at the start of the
// variant's storage, so the variant's one field has offset 0.
template <class T>
VariantDesc attr_variant(std::string_view name) {
  // The variant's name is the bare alternative name, "Number" or "Text". Its body record is named
  // "PartAttr::Number" or "PartAttr::Text" and holds the one field keyed "0".
  VariantDesc v;
  v.name = name;
  v.body.name = std::string("PartAttr::") + std::string(name);
  FieldDesc f;
  f.key = "0";
  f.codec = &codec_of<T>();
  v.body.fields.push_back(std::move(f));
  // The alternative index comes from a probe variant rather than a literal, so it follows the
  // order of PartAttr's type list: double gives 0 and std::string gives 1.
  pt::PartAttr probe;
  probe.template emplace<T>();
  v.alt_index = probe.index();
  // Switches the variant to T, discarding any value it held, and returns the new T so the decoder
  // can fill it in.
  v.emplace = [](void* u) -> void* { return &static_cast<pt::PartAttr*>(u)->template emplace<T>(); };
  // Yields null when the variant holds the other alternative, which tells the encoder this variant
  // does not apply.
  v.get = [](const void* u) -> const void* { return std::get_if<T>(static_cast<const pt::PartAttr*>(u)); };
  return v;
}

}  // namespace

const UnionDesc& Traits<pt::PartAttr>::desc() {
  static const auto d = [] {
    UnionDesc u;
    u.name = "PartAttr";  // no tag key: untagged, the number tried first
    u.doc =
        "A free part attribute: a number (summable \u2014 `mass_kg`, `power_w`, a\n"
        "price) or a text (`ip_rating`, a note). Untagged on the wire, so a\n"
        "project file reads `{\"mass_kg\": 45, \"finish\": \"RAL 7035\"}`.";
    // The push order is the order in which the alternatives are tried. A wire value of 45
    // therefore lands as Number, and "RAL 7035" falls through to Text.
    u.variants.push_back(attr_variant<double>("Number"));
    u.variants.push_back(attr_variant<std::string>("Text"));
    // The encoder uses the active alternative's index to pick the matching entry in variants.
    u.index = [](const void* p) -> std::size_t { return static_cast<const pt::PartAttr*>(p)->index(); };
    u.finish();
    return u;
  }();
  return d;
}

const RecordDesc& Traits<pt::Part>::desc() {
  static const auto d = record<pt::Part>("Part", [](auto& r) {
    r.doc(
        "What a resident *is*: identity and count, nothing else. Every field is\n"
        "optional so a part can be as thin as `model=\"GVL-1200\"` and still land\n"
        "on the BOM; the catalog reference is what `Robot.from_catalog` fills\n"
        "in by itself.");
    r.field("catalog", &pt::Part::catalog);
    r.field("manufacturer", &pt::Part::manufacturer);
    r.field("model", &pt::Part::model).doc("Model / part number.");
    r.field("category", &pt::Part::category)
        .doc(
            "BOM category (`conveyor`, `sensor.photoelectric`, `structure.fence`,\n"
            "...). Overrides the category the resident's kind implies.");
    r.field("description", &pt::Part::description);
    // The default of 1 matches Part::qty's initialiser, so a file without a qty key reads as one
    // article.
    r.field("qty", &pt::Part::qty)
        .defaulted(1u)
        .doc(
            "How many of them this target stands for. One resident is one part\n"
            "by default; a group generated as twelve fence panels says 12.");
    // An empty attribute map is left out when writing.
    r.field("attributes", &pt::Part::attributes)
        .omit_if_default()
        .doc(
            "Free attributes, summed by [`Bom::total`] when numeric. zorvane\n"
            "never validates them.");
  });
  return d;
}

const RecordDesc& Traits<pt::PartEntry>::desc() {
  static const auto d = record<pt::PartEntry>("PartEntry", [](auto& r) {
    r.doc(
        "One authored part pinning: `part` describes the resident (or group)\n"
        "`target` of kind `kind`.");
    r.field("target", &pt::PartEntry::target);
    r.field("kind", &pt::PartEntry::kind);
    r.field("part", &pt::PartEntry::part);
  });
  return d;
}

}  // namespace zorvane_base::json
