// Visual assets: a prim of another stage re-created in the exported layer,
// its stage packaged beside the output, its material referenced from the
// copy with the cell's colour and finish written over it.

#include <algorithm>
#include <iterator>
#include <system_error>

#include "zorvane_base/text.hpp"
#include "zorvane_base/utf8.hpp"
#include "zorvane_model/geometry.hpp"
#include "zorvane_usd/layer/value.hpp"
#include "zorvane_usd/stage/stage.hpp"
#include "zorvane_usd/stage/stage_files.hpp"
#include "zorvane_usd/stage_export/stage_export.hpp"

namespace zorvane_usd::stage_export {

using zorvane_base::cat;
namespace err = usd_export_error;
namespace fs = std::filesystem;

namespace {

// Wraps a message as an InvalidInput export error, used where the source stage holds something
// these overrides cannot carry into the export.
UsdExportError invalid(std::string text) { return UsdExportError(err::InvalidInput{std::move(text)}); }

// Every read of the source stage and every canonicalisation fails through
// here: the library's or the system's own text.
UsdExportError author_err(std::string text) { return UsdExportError(err::Authoring{std::move(text)}); }

// Turns a path into UTF-8 text with every backslash made a forward slash, so a relative reference
// written into the layer always uses '/' separators; "tex\a.png" becomes "tex/a.png".
std::string shown(const fs::path& p) {
  std::string s = zorvane_base::utf8_lossy(p.native());
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Goes by the spec of the first opinion the stage lists for the property; a relationship, or a
// name with no opinion, counts as no attribute.
bool is_attribute(const Stage& stage, std::string_view prim, std::string_view name) {
  const auto ops = stage.property_opinions(prim, name);
  return !ops.empty() && ops.front().spec->type == SpecType::Attribute;
}

// A single token's text; none for an absent value, an array, another kind or an empty item list.
std::optional<std::string> token_of(const std::optional<Value>& v) {
  if (!v || v->kind() != Kind::Token || v->is_array() || v->text_items().empty()) return std::nullopt;
  return v->text_items().front();
}

// The attribute's typeName field read as one token, such as "color3f"; none when that field is
// missing or of another shape.
std::optional<std::string> attr_type(const Stage& stage, std::string_view prim, std::string_view name) {
  return token_of(stage.property_field(prim, name, "typeName"));
}

// The prim part of a property path.
std::string prim_of(std::string_view path) {
  // When there is no dot, find gives npos and substr keeps the whole text, so a prim path comes
  // back unchanged; "/M/Tex.outputs:rgb" gives "/M/Tex".
  const std::size_t dot = path.find('.');
  return std::string(path.substr(0, dot));
}

// The text after the first "." of a property path.
std::string property_of(std::string_view path) {
  // "/M/Tex.outputs:rgb" gives "outputs:rgb"; a path with no dot gives an empty string.
  const std::size_t dot = path.find('.');
  return dot == std::string_view::npos ? std::string() : std::string(path.substr(dot + 1));
}

// Both sides come from fs::canonical, so this matches either the native strings or the paths
// element by element.
bool same_file(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// An asset value's path resolved from the layer that authored it.
std::optional<std::string> resolved_asset(const Stage& stage, std::string_view prim, std::string_view name,
                                          const std::string& authored) {
  // A relative asset path is anchored at the layer of the first opinion that authors a default,
  // not at the root layer; with no such opinion the authored text is resolved alone.
  for (const auto& op : stage.property_opinions(prim, name)) {
    if (!op.spec->field("default")) continue;
    const std::string& anchor = stage.layers()[op.layer].identifier;
    return stage.resolver().resolve(stage.resolver().create_identifier(authored, &anchor));
  }
  return stage.resolver().resolve(authored);
}

// A texture's asset paths pointed at the copies that carry their files:
// "./{destination}" with a package member's bracketed suffix kept.
Result<Value> repacked(const Stage& stage, std::string_view prim, std::string_view name, const Value& value,
                       std::span<const std::pair<std::string, std::string>> copies) {
  std::vector<std::string> out;
  for (const std::string& authored : value.text_items()) {
    const auto resolved = resolved_asset(stage, prim, name, authored);
    if (!resolved) return std::unexpected(invalid(cat("unresolved texture ", authored)));
    // A package member keeps its bracketed part: "/s/tex.usdz[img.png]" splits into the file
    // "/s/tex.usdz" and the suffix "[img.png]".
    const std::size_t bracket = resolved->find('[');
    const std::string file = resolved->substr(0, bracket);
    const std::string suffix = bracket == std::string::npos ? std::string() : resolved->substr(bracket);
    std::error_code ec;
    // Canonicalising needs the file to exist; on failure the whole value is refused with the
    // system's message and code.
    const fs::path canonical = fs::canonical(file, ec);
    if (ec) return std::unexpected(author_err(cat(ec.message(), " (os error ", ec.value(), ")")));
    const std::pair<std::string, std::string>* hit = nullptr;
    // Each packaged source is canonicalised again for every authored path, and a source that fails
    // to canonicalise is passed over rather than refused.
    for (const auto& copy : copies) {
      std::error_code ce;
      const fs::path source = fs::canonical(copy.first, ce);
      if (!ce && same_file(source, canonical)) {
        hit = &copy;
        break;
      }
    }
    if (!hit) return std::unexpected(invalid(cat("texture not packaged: ", *resolved)));
    // The destination is relative to the output, so "out_assets/appearances/source_0/tex/a.png" is
    // written as "./out_assets/appearances/source_0/tex/a.png".
    out.push_back(cat("./", shown(fs::path(hit->second)), suffix));
  }
  // An array of paths stays an array; a single path stays a single value.
  if (value.is_array()) return Value::texts(Kind::AssetPath, true, std::move(out));
  return Value::text(Kind::AssetPath, std::move(out.front()));
}

}  // namespace

// ---- Surface overrides --------------------------------------------------------

Result<void> override_surface(LayerBuilder& b, std::string_view material, std::string_view exported, const Stage& stage,
                              const std::optional<Color>& color, const std::optional<SurfaceSpec>& surface,
                              std::span<const std::pair<std::string, std::string>> copies) {
  // The material's surface output leads to its shader T, which must be a UsdPreviewSurface inside
  // the material; overrides go on O, the matching shader under the exported copy, which reaches T
  // through the copy's reference.
  const auto outputs = stage.connections(material, "outputs:surface");
  if (outputs.empty()) return std::unexpected(invalid(cat(material, ": cannot override material without a surface connection")));
  const std::string T = prim_of(outputs.front());
  if (token_of(stage.get(T, "info:id")) != "UsdPreviewSurface")
    return std::unexpected(invalid(cat(material, ": finish overrides require UsdPreviewSurface")));
  const std::string prefix = cat(material, "/");
  if (!T.starts_with(prefix)) return std::unexpected(invalid("surface shader must be inside its material"));
  // With material "/Looks/Red", T "/Looks/Red/Surf" and exported "/R/link/ZorvaneMaterial", O is
  // "/R/link/ZorvaneMaterial/Surf".
  const std::string O = cat(exported, "/", std::string_view(T).substr(prefix.size()));
  b.ensure_prim(O, Specifier::Over, std::nullopt);

  // `scalar` is set for each float input and left empty for the colour; that choice decides below
  // how a texture's scale is overridden.
  struct Entry {
    const char* name;
    const char* type;
    Value value;
    std::optional<float> scalar;
  };
  std::vector<Entry> entries;
  if (color) entries.push_back({"diffuseColor", "color3f", Value::of_floats(Kind::Vec3f, *color, false), std::nullopt});
  if (surface) {
    // Opacity is written only when the spec gives one; metallic and roughness always come with a
    // surface spec.
    if (surface->opacity) entries.push_back({"opacity", "float", Value::of_float(*surface->opacity), *surface->opacity});
    entries.push_back({"metallic", "float", Value::of_float(surface->metalness), surface->metalness});
    entries.push_back({"roughness", "float", Value::of_float(surface->roughness), surface->roughness});
  }
  for (const Entry& e : entries) {
    const std::string input = cat("inputs:", e.name);
    const auto sources = stage.connections(T, input);
    // An unconnected input takes the value as a constant on the over.
    if (sources.empty()) {
      b.attr_meta(O, input, e.type, Default{e.value});
      continue;
    }
    // Only a direct UsdUVTexture source is handled; a chain of other shaders is refused.
    const std::string X = prim_of(sources.front());
    if (token_of(stage.get(X, "info:id")) != "UsdUVTexture")
      return std::unexpected(invalid(cat(T, ".", input, ": overrides require a constant or direct UsdUVTexture input")));
    // Each textured input gets its own texture copy, such as ".../ZorvaneOverrides/roughness",
    // beside the referenced material's contents.
    const std::string scope = cat(exported, "/ZorvaneOverrides");
    b.ensure_prim(scope, Specifier::Def, "Scope");
    const std::string copy = cat(scope, "/", e.name);
    b.ensure_prim(copy, Specifier::Def, "Shader");
    // Every typed attribute of the texture is copied: unvalued ones only declared, asset paths
    // moved onto the packaged files, and connections re-pointed to the same place under the
    // exported copy.
    for (const std::string& name : stage.property_names(X)) {
      if (!is_attribute(stage, X, name)) continue;
      const auto type = attr_type(stage, X, name);
      if (!type) continue;
      const auto value = stage.get(X, name);
      if (!value) {
        b.attr_meta(copy, name, *type, Declared{});
      } else if (value->kind() == Kind::AssetPath) {
        auto moved = repacked(stage, X, name, *value, copies);
        if (!moved) return std::unexpected(moved.error());
        b.attr_meta(copy, name, *type, Default{std::move(*moved)});
      } else {
        b.attr_meta(copy, name, *type, Default{*value});
      }
      const auto links = stage.connections(X, name);
      if (links.empty()) continue;
      // Because `prefix` ends in "/", a link to "/Looks/RedX/uv" does not pass as lying inside
      // "/Looks/Red".
      if (!links.front().starts_with(prefix))
        return std::unexpected(invalid(cat(links.front(), ": texture connection leaves its material")));
      b.connect(copy, name, *type, cat(exported, "/", std::string_view(links.front()).substr(prefix.size())));
    }
    // The scale starts as the authored four-component scale, or ones when it has none of that
    // shape.
    float scale[4] = {1, 1, 1, 1};
    if (const auto s = stage.get(X, "inputs:scale"); s && !s->is_array() && numeric_shape(s->kind()).count == 4)
      for (int k = 0; k < 4; ++k) scale[k] = static_cast<float>(s->number_at(static_cast<std::size_t>(k)));
    // An entry without `scalar` is the colour entry, pushed only when `color` is set; its RGB
    // replaces the first three scale components and alpha is kept.
    if (!e.scalar) {
      for (int k = 0; k < 3; ++k) scale[k] = (*color)[static_cast<std::size_t>(k)];
    } else {
      // The component comes from the output the input reads: "outputs:g" gives 1, "b" 2, "a" 3,
      // and anything else, "r" or "rgb" included, gives 0; roughness 0.4 read from "outputs:g"
      // makes the scale {s0, 0.4, s2, s3}.
      const std::string& target = sources.front();
      const std::string channel = target.substr(target.rfind(':') + 1);
      const int k = channel == "g" ? 1 : channel == "b" ? 2 : channel == "a" ? 3 : 0;
      scale[k] = *e.scalar;
    }
    b.attr_meta(copy, "inputs:scale", "float4", Default{Value::of_floats(Kind::Vec4f, scale, false)});
    // The input is then connected to the same output on the copy, so the shader reads the rescaled
    // texture instead of the original.
    b.connect(O, input, e.type, cat(copy, ".", property_of(sources.front())));
  }
  return {};
}

// ---- Copies of a source prim ------------------------------------------------------

Result<void> copy_attributes(LayerBuilder& b, std::string_view destination, const Stage& stage, std::string_view source) {
  // Transform ops, physics and physx attributes, purpose and visibility are left out, and so are
  // attributes with no value or typeName; interpolation and elementSize come along so primvars
  // keep their layout.
  for (const std::string& name : stage.property_names(source)) {
    if (!is_attribute(stage, source, name)) continue;
    if (name.starts_with("xformOp") || name.starts_with("physics:") || name.starts_with("physx") || name == "purpose" ||
        name == "visibility")
      continue;
    auto value = stage.get(source, name);
    if (!value) continue;
    const auto type = attr_type(stage, source, name);
    if (!type) continue;
    std::vector<std::pair<std::string, Value>> extra;
    for (const char* key : {"interpolation", "elementSize"})
      if (auto v = stage.property_field(source, name, key)) extra.emplace_back(key, std::move(*v));
    b.attr_meta(destination, name, *type, Default{std::move(*value)}, std::move(extra));
  }
  return {};
}

// Walks from the source prim up through its ancestors, checking the preview binding before the
// general one at each prim, and stops at the first target or after the root.
Result<void> bind_material(LayerBuilder& b, std::string_view destination, const Stage& stage, std::string_view source,
                           std::string_view reference, const std::optional<Color>& color,
                           const std::optional<SurfaceSpec>& surface,
                           std::span<const std::pair<std::string, std::string>> copies) {
  std::optional<std::string> M;
  for (std::string at(source); !M; at = parent_path(at)) {
    for (const char* rel : {"material:binding:preview", "material:binding"}) {
      const auto targets = stage.targets(at, rel);
      if (targets.empty()) continue;
      M = targets.front();
      break;
    }
    if (at == "/") break;
  }
  // Without a usable prim target (a property path, an invalid path or the root), a given surface
  // spec is authored straight on the destination and any colour is left to the caller's
  // displayColor.
  if (!M || M->find('.') != std::string::npos || !is_valid_path(*M) || *M == "/") {
    if (surface) author_surface(b, destination, *surface);
    return {};
  }
  // A Material under the destination references the bound material in the packaged stage with no
  // time offset; the destination binds to it, so overrides are written over the referenced
  // shaders.
  const std::string E = cat(destination, "/ZorvaneMaterial");
  b.ensure_prim(E, Specifier::Def, "Material");
  ListOp refs;
  refs.refs[ListOp::Prepended].push_back(Reference{std::string(reference), *M, LayerOffset{0.0, 1.0}, nullptr});
  b.prim_field(E, "references", Value::list_op(Kind::ReferenceListOp, std::move(refs)));
  ListOp schemas;
  schemas.texts[ListOp::Prepended].emplace_back("MaterialBindingAPI");
  b.prim_field(destination, "apiSchemas", Value::list_op(Kind::TokenListOp, std::move(schemas)));
  b.rel(destination, "material:binding", E);
  if (color || surface) return override_surface(b, *M, E, stage, color, surface, copies);
  return {};
}

// ---- The visual assets of one export ---------------------------------------------

VisualAssets::VisualAssets(std::string stem, std::vector<std::string>& warnings)
    : m_stem(std::move(stem)), m_warnings(&warnings) {}

// The packaged stages and copies are released with the object; the warnings vector, held by
// pointer, must outlive it.
VisualAssets::~VisualAssets() = default;

// Each source stage is packaged and opened once per URL, matched by path elements; its files go to
// "{stem}_assets/appearances/source_{n}", n counting stages already packaged, so the third stage
// of stem "out" lands in "out_assets/appearances/source_2".
Result<void> VisualAssets::author(LayerBuilder& b, std::string_view prim, const zorvane_model::VisualAsset& asset,
                                  const PoseArg& pose, const std::optional<Color>& color,
                                  const std::optional<SurfaceSpec>& surface) {
  const fs::path key(asset.url);
  auto it = std::find_if(m_stages.begin(), m_stages.end(),
                         [&](const Packaged& p) { return std::equal(p.path.begin(), p.path.end(), key.begin(), key.end()); });
  if (it == m_stages.end()) {
    auto package = stage_package(asset.url);
    if (!package) return std::unexpected(UsdExportError(err::RobotStage{package.error().message()}));
    // Files the package leaves out (outside the stage's folder, URLs no
    // folder holds) are said, never copied.
    for (std::string& s : package->skipped) m_warnings->push_back(cat("visual asset `", asset.url, "`: ", s));
    const std::string folder = cat(m_stem, "_assets/appearances/source_", m_stages.size());
    // Every stage's file pairs join one list, so a texture of any packaged stage can be found by
    // `repacked`.
    for (const fs::path& f : package->files)
      m_copies.emplace_back(f.native(), (fs::path(folder) / f.lexically_relative(package->root)).native());
    const std::string reference = cat("./", folder, "/", shown(package->stage.lexically_relative(package->root)));
    // The stage is opened with the package root as its search path, so its references resolve
    // inside the package.
    auto opened = Stage::open(package->stage.native(), SearchPathResolver({package->root}));
    if (!opened) return std::unexpected(UsdExportError(err::RobotStage{opened.error()}));
    m_stages.push_back(Packaged{key, std::move(*opened), reference});
    it = std::prev(m_stages.end());
  }
  const Stage& stage = *it->stage;
  const std::string& S = asset.prim_path;
  // The prim path must be valid, name no property, and name a typed prim of the stage.
  if (!is_valid_path(S) || S.find('.') != std::string::npos || !stage.has_prim(S) || stage.type_name(S).empty())
    return std::unexpected(invalid(cat("missing visual prim ", S)));
  b.ensure_prim(prim, Specifier::Def, stage.type_name(S));
  if (auto ok = copy_attributes(b, prim, stage, S); !ok) return ok;
  b.xform(prim, pose, std::nullopt);
  // The op order applies the pose's translate and orient first and the asset's own matrix last, so
  // the asset's frame sits inside the link pose.
  b.attr_meta(prim, "xformOp:transform:visual", "matrix4d",
              Default{Value::of_doubles(Kind::Matrix4d, asset.transform, false)});
  b.attr_meta(prim, "xformOpOrder", "token[]",
              Uniform{Value::texts(Kind::Token, true, {"xformOp:translate", "xformOp:orient", "xformOp:transform:visual"})});
  std::optional<Color> override_color;
  // The colour reaches the material only when the asset asks for an override; displayColor is
  // written then, or when the source has none of its own.
  if (color) {
    if (asset.color_override) override_color = color;
    if (asset.color_override || !stage.get(S, "primvars:displayColor"))
      b.attr_meta(prim, "primvars:displayColor", "color3f[]", Default{Value::of_floats(Kind::Vec3f, *color, true)});
  }
  if (auto ok = bind_material(b, prim, stage, S, it->reference, override_color, surface, m_copies); !ok) return ok;
  // GeomSubset children are recreated with their attributes and bindings; one in the
  // "materialBind" family marks that family as non-overlapping on the prim.
  bool families = false;
  for (const std::string& name : stage.children(S)) {
    const std::string child = child_path(S, name);
    if (stage.type_name(child) != "GeomSubset") continue;
    const std::string G = cat(prim, "/", name);
    b.ensure_prim(G, Specifier::Def, "GeomSubset");
    if (auto ok = copy_attributes(b, G, stage, child); !ok) return ok;
    if (auto ok = bind_material(b, G, stage, child, it->reference, override_color, surface, m_copies); !ok) return ok;
    if (token_of(stage.get(child, "familyName")) == "materialBind") families = true;
  }
  if (families)
    b.attr_meta(prim, "subsetFamily:materialBind:familyType", "token", Uniform{Value::token("nonOverlapping")});
  return {};
}

}  // namespace zorvane_usd::stage_export
