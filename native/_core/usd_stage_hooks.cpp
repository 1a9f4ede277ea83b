/*
 * Exposes the USD stage library to Python tests as plain functions. Each function takes its
 * arguments through Args, calls one stage, resolver, units, camera or mesh-cache routine, and
 * turns the result into lists, tuples, dicts, strings and numbers. Failures carried in an expected
 * result are raised through raise_value or raise_io. The stage dump is the exception: there a
 * per-prim transform, visibility or purpose failure becomes error text in place of the value. The
 * open helper builds a SearchPathResolver from the optional search_paths and is shared by every
 * function that needs a composed stage, and register_usd_stage_hooks binds each Callable's name,
 * signature and docstring to its function.
 */
#include "_core/usd_stage_hooks.hpp"

#include <map>
#include <string>
#include <vector>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/registry.hpp"
#include "zorvane_mesh/mesh_data.hpp"
#include "zorvane_usd/layer/value.hpp"
#include "zorvane_usd/stage/camera_optics.hpp"
#include "zorvane_usd/stage/stage.hpp"
#include "zorvane_usd/stage/stage_files.hpp"
#include "zorvane_usd/stage/xform.hpp"

namespace nb = nanobind;

namespace _core {
namespace usd_stage_hooks_file {
namespace {

using zorvane_usd::Kind;

// Converts one attribute value to Python by its kind. Numeric kinds (count above zero in
// numeric_shape) become bool, int or float scalars, or tuples for multi-component kinds, and
// arrays of either become lists. Text kinds become strings or lists of strings. Any other kind
// becomes a placeholder string "<type name>".
nb::object value_to_py(const zorvane_usd::Value& v) {
  const auto shape = zorvane_usd::numeric_shape(v.kind());
  if (shape.count > 0) {
    const std::size_t n = v.count();
    // Components other than the three floating widths count as integral, so a one-component value
    // of such a kind comes back as a Python int truncated from the double that number_at returns.
    const bool integral = shape.component != zorvane_usd::Component::F16 && shape.component != zorvane_usd::Component::F32 &&
                          shape.component != zorvane_usd::Component::F64;
    // Builds element e. Numbers are read from one flat sequence, so component c of element e sits
    // at e * shape.count + c; for example, element 1, component 2 of a three-component array reads
    // index 5. Multi-component elements are always tuples of floats, whatever the component type.
    const auto one = [&](std::size_t e) -> nb::object {
      if (shape.count == 1) {
        const double x = v.number_at(e);
        // Bool is checked before the integral test, so it yields True or False rather than 1 or 0.
        if (v.kind() == Kind::Bool) return nb::bool_(x != 0.0);
        if (integral) return nb::int_(static_cast<long long>(x));
        return nb::float_(x);
      }
      nb::list t;
      for (int c = 0; c < shape.count; ++c) t.append(nb::float_(v.number_at(e * shape.count + c)));
      return nb::tuple(t);
    };
    // A non-array value is read as its single element 0.
    if (!v.is_array()) return one(0);
    nb::list out;
    for (std::size_t e = 0; e < n; ++e) out.append(one(e));
    return out;
  }
  switch (v.kind()) {
    case Kind::String:
    case Kind::Token:
    case Kind::AssetPath:
    case Kind::TokenVector:
    case Kind::StringVector:
    case Kind::PathVector: {
      const auto& items = v.text_items();
      // Scalar text kinds return their first item, or an empty string if the value holds none; the
      // vector kinds and any array of text return a list.
      if (!v.is_array() && (v.kind() == Kind::String || v.kind() == Kind::Token || v.kind() == Kind::AssetPath))
        return text_to_py(items.empty() ? std::string() : items.front());
      nb::list out;
      for (const auto& s : items) out.append(text_to_py(s));
      return out;
    }
    default:
      return text_to_py(std::string("<") + std::string(zorvane_usd::type_name(v.kind())) + ">");
  }
}

// An absent value maps to None.
nb::object opt_value(const std::optional<zorvane_usd::Value>& v) { return v ? value_to_py(*v) : nb::none(); }

nb::list texts_to_py(const std::vector<std::string>& v) {
  nb::list out;
  for (const auto& s : v) out.append(text_to_py(s));
  return out;
}

// A failed transform returns its error text instead of raising, so a dump records the failure for
// that prim and carries on; otherwise the matrix's entries come back as one flat tuple in storage
// order.
nb::object matrix_to_py(const std::expected<zorvane_usd::Matrix4, std::string>& m) {
  if (!m) return text_to_py(m.error());
  nb::list out;
  for (double x : *m) out.append(x);
  return nb::tuple(out);
}

// Opens and composes the stage at "path". Each search_paths entry becomes a directory the resolver
// searches, and an absent argument means none.
std::shared_ptr<const zorvane_usd::Stage> open(Args& a) {
  std::vector<std::filesystem::path> dirs;
  for (const auto& d : a.opt_texts("search_paths").value_or(std::vector<std::string>{})) dirs.emplace_back(d);
  auto stage = zorvane_usd::Stage::open(a.path("path"), zorvane_usd::SearchPathResolver(dirs));
  if (!stage) raise_value(stage.error());
  return *stage;
}

constexpr Callable kStageDump{"_usd_stage_dump", "(path, search_paths=None, times=None)",
                              "The composed stage at `path` as plain data, prim by prim in traversal order."};
nb::object stage_dump(Args& a) {
  const auto stage = open(a);
  // Times are optional; with none given, every "at" and "local_at" list is empty.
  const std::vector<double> times = a.opt_numbers("times").value_or(std::vector<double>{});
  nb::dict out;
  nb::list layers;
  for (const auto& l : stage->layers()) layers.append(text_to_py(l.identifier));
  out["layers"] = layers;
  out["errors"] = texts_to_py(stage->composition_errors());
  nb::list prims;
  // Each prim becomes a dict of its type, applied schemas, children, properties, local transform,
  // visibility and purpose.
  for (const std::string& path : stage->traverse("/")) {
    nb::dict p;
    p["path"] = text_to_py(path);
    p["type"] = text_to_py(stage->type_name(path));
    p["schemas"] = texts_to_py(stage->applied_schemas(path));
    p["children"] = texts_to_py(stage->children(path));
    nb::dict props;
    for (const std::string& name : stage->property_names(path)) {
      nb::dict q;
      // "default" is the value with no time given, and "at" holds one value per requested time in
      // the order of `times`; a property with no value there gives None.
      q["default"] = opt_value(stage->get(path, name));
      nb::list samples;
      for (double t : stage->time_samples(path, name)) samples.append(t);
      q["samples"] = samples;
      nb::list at;
      for (double t : times) at.append(opt_value(stage->get(path, name, t)));
      q["at"] = at;
      q["targets"] = texts_to_py(stage->targets(path, name));
      q["connections"] = texts_to_py(stage->connections(path, name));
      props[text_to_py(name)] = q;
    }
    p["props"] = props;
    const zorvane_usd::AnyPrim prim(stage, path);
    // The local transform with no time, then again at each requested time.
    p["local"] = matrix_to_py(prim.local_to_parent_transform(std::nullopt));
    nb::list local_at;
    for (double t : times) local_at.append(matrix_to_py(prim.local_to_parent_transform(t)));
    p["local_at"] = local_at;
    const auto vis = prim.compute_visibility();
    p["visible"] = vis ? nb::object(nb::bool_(*vis)) : text_to_py(vis.error());
    // The purpose enum is turned into text by its ordinal, so this table's order has to match the
    // enum's order.
    static const char* kPurpose[] = {"default", "render", "proxy", "guide"};
    const auto purpose = prim.compute_purpose();
    p["purpose"] = purpose ? text_to_py(kPurpose[static_cast<int>(*purpose)]) : text_to_py(purpose.error());
    prims.append(p);
  }
  out["prims"] = prims;
  return out;
}

constexpr Callable kDecompose{"_usd_decompose", "(matrix)",
                              "decompose_matrix of sixteen numbers: (rotation xyzw, translation, residual row-major)."};
nb::object decompose(Args& a) {
  const std::vector<double> m = a.numbers("matrix");
  // Anything but exactly sixteen numbers is refused before the copy, because Matrix4 takes the
  // numbers in the order given.
  if (m.size() != 16) raise_value("expected 16 numbers");
  zorvane_usd::Matrix4 mm;
  std::copy(m.begin(), m.end(), mm.begin());
  const auto d = zorvane_usd::decompose_matrix(mm);
  nb::list r, t, s;
  for (double x : d.rotation) r.append(x);
  for (double x : d.translation) t.append(x);
  for (double x : d.residual) s.append(x);
  // Returns three tuples: rotation xyzw, translation and residual, each in the order
  // decompose_matrix stores them.
  return nb::make_tuple(nb::tuple(r), nb::tuple(t), nb::tuple(s));
}

// The same search-path conversion as open, for the hooks that take directories without opening a
// stage.
std::vector<std::filesystem::path> dirs_of(Args& a) {
  std::vector<std::filesystem::path> dirs;
  for (const auto& d : a.opt_texts("search_paths").value_or(std::vector<std::string>{})) dirs.emplace_back(d);
  return dirs;
}

nb::list paths_to_py(const std::vector<std::filesystem::path>& v) {
  nb::list out;
  // Paths go out in their native string form.
  for (const auto& p : v) out.append(text_to_py(p.native()));
  return out;
}

constexpr Callable kDependencies{"_usd_stage_dependencies", "(path, search_paths=None)",
                                 "stage_dependencies of `path`: (files, skipped)."};
nb::object dependencies(Args& a) {
  // Returns the collected files and the skipped entries; a failure raises its message.
  auto deps = zorvane_usd::collect_dependencies(a.path("path"), dirs_of(a));
  if (!deps) raise_value(deps.error().message());
  return nb::make_tuple(paths_to_py(deps->files), texts_to_py(deps->skipped));
}

constexpr Callable kPackage{"_usd_stage_package", "(path)", "stage_package of `path`: (root, stage, files, skipped)."};
nb::object package(Args& a) {
  auto pkg = zorvane_usd::stage_package(a.path("path"));
  if (!pkg) raise_value(pkg.error().message());
  return nb::make_tuple(text_to_py(pkg->root.native()), text_to_py(pkg->stage.native()), paths_to_py(pkg->files),
                        texts_to_py(pkg->skipped));
}

constexpr Callable kUnits{"_usd_stage_units", "(path, search_paths=None)", "(meters_per_unit, up_rotation xyzw, warnings) of the stage at `path`."};
nb::object units(Args& a) {
  const auto stage = open(a);
  std::vector<std::string> warnings;
  // stage_units appends any warnings to the vector it is given, and they are returned alongside
  // the units.
  const auto u = zorvane_usd::stage_units(*stage, &warnings);
  return nb::make_tuple(u.meters_per_unit, nb::make_tuple(u.up_rotation[0], u.up_rotation[1], u.up_rotation[2], u.up_rotation[3]),
                        texts_to_py(warnings));
}

constexpr Callable kStlCached{"_usd_write_stl_cached", "(dir, vertices, triangles)",
                              "write_stl_cached of a mesh given as flat vertex and index lists; the file's path."};
nb::object stl_cached(Args& a) {
  const std::vector<double> v = a.numbers("vertices");
  const std::vector<double> t = a.numbers("triangles");
  zorvane_mesh::MeshData mesh;
  // Groups the flat list three at a time and drops a trailing remainder; for example, seven
  // numbers give two vertices.
  for (std::size_t i = 0; i + 2 < v.size(); i += 3) mesh.vertices.push_back({v[i], v[i + 1], v[i + 2]});
  // Triangle indices arrive as floats and are cast to uint32 per corner, grouped three at a time
  // the same way.
  for (std::size_t i = 0; i + 2 < t.size(); i += 3)
    mesh.triangles.push_back({static_cast<std::uint32_t>(t[i]), static_cast<std::uint32_t>(t[i + 1]), static_cast<std::uint32_t>(t[i + 2])});
  // write_stl_cached returns the written file's path, and its error goes through raise_io.
  auto path = zorvane_usd::write_stl_cached(a.path("dir"), mesh);
  if (!path) raise_io(path.error());
  return text_to_py(path->native());
}

constexpr Callable kMeshCacheDir{"_usd_mesh_cache_dir", "()", "default_mesh_cache_dir()."};
nb::object mesh_cache_dir(Args&) { return text_to_py(zorvane_usd::default_mesh_cache_dir().native()); }

constexpr Callable kResolver{"_usd_resolver", "(search_paths, op, asset='', anchor=None)",
                             "One operation of a SearchPathResolver over `search_paths`."};
nb::object resolver(Args& a) {
  const zorvane_usd::SearchPathResolver r(dirs_of(a));
  const std::string op = a.text("op");
  const std::string asset = a.text("asset", "");
  const auto anchor = a.opt_text("anchor");
  const auto opt = [](const std::optional<std::string>& s) { return s ? text_to_py(*s) : nb::none(); };
  // Dispatches on `op`. create_identifier receives the anchor as a pointer, which is null when no
  // anchor was given.
  if (op == "create_identifier") return text_to_py(r.create_identifier(asset, anchor ? &*anchor : nullptr));
  // resolve and resolve_for_new_asset give None when there is no result.
  if (op == "resolve") return opt(r.resolve(asset));
  if (op == "resolve_for_new_asset") return opt(r.resolve_for_new_asset(asset));
  if (op == "identity") return text_to_py(r.identity());
  if (op == "get_extension") return text_to_py(zorvane_usd::get_extension(asset));
  if (op == "open_asset") {
    auto bytes = r.open_asset(asset);
    if (!bytes) raise_value(bytes.error());
    // The asset's raw contents come back as Python bytes.
    return nb::bytes(bytes->data(), bytes->size());
  }
  if (op == "timestamp") {
    const auto ts = r.get_modification_timestamp(asset, asset);
    // A timestamp is returned as (seconds, nanoseconds), or None when there is none.
    return ts ? nb::object(nb::make_tuple(ts->seconds, ts->nanoseconds)) : nb::none();
  }
  // Reached only when `op` matched none of the names above.
  raise_value("unknown resolver operation");
}

constexpr Callable kCameraOptics{"_usd_camera_optics", "(path, prim, meters_per_unit, search_paths=None)",
                                 "read_camera_optics: ((fov_deg, width, height, near, far) or None, warnings)."};
nb::object camera_optics(Args& a) {
  const auto stage = open(a);
  std::vector<std::string> warnings;
  // Three outcomes: an error raises, an empty result gives None for the optics, and otherwise a
  // five-number tuple; the warnings are returned in both non-raising cases.
  auto optics = zorvane_usd::read_camera_optics(*stage, a.text("prim"), warnings, a.number("meters_per_unit"));
  if (!optics) raise_value(optics.error());
  nb::object o = nb::none();
  if (*optics) {
    const auto& c = **optics;
    o = nb::make_tuple(c.fov_deg, c.width, c.height, c.near, c.far);
  }
  return nb::make_tuple(o, texts_to_py(warnings));
}

constexpr Callable kTraverse{"_usd_stage_traverse", "(path, search_paths=None)",
                             "Opens the stage and walks it: the traversed prim paths."};
nb::object traverse(Args& a) { return texts_to_py(open(a)->traverse("/")); }

constexpr Callable kWorld{"_usd_stage_world", "(path, times, search_paths=None)",
                          "World matrices of every traversed prim at each time: the sum of their translations per time."};
// For each time, composes every traversed prim's world matrix from its parent's. Returns one
// number per time: the sum, over all prims, of elements 12 to 14 of each world matrix.
nb::object world(Args& a) {
  const auto stage = open(a);
  const std::vector<double> times = a.numbers("times");
  const std::vector<std::string> prims = stage->traverse("/");
  nb::list out;
  std::map<std::string, zorvane_usd::Matrix4, std::less<>> worlds;
  for (double t : times) {
    // Worlds are rebuilt from scratch for every time, so no matrix from an earlier time is reused.
    worlds.clear();
    double sum = 0.0;
    for (const std::string& p : prims) {
      const std::string parent = zorvane_usd::parent_path(p);
      const auto it = worlds.find(parent);
      // A prim whose parent has no entry in the map so far starts from the identity.
      const zorvane_usd::Matrix4 pw = it == worlds.end() ? zorvane_usd::identity_matrix() : it->second;
      const auto local = zorvane_usd::AnyPrim(stage, p).local_transform(t);
      // A prim with no local transform at this time inherits its parent's world matrix unchanged.
      const zorvane_usd::Matrix4 w = local ? local->world(pw) : pw;
      sum += w[12] + w[13] + w[14];
      worlds.emplace(p, w);
    }
    out.append(sum);
  }
  return out;
}

constexpr Callable kHash{"_usd_mesh_cache_hash", "(data)", "The mesh cache's content hash of `data` (bytes)."};
nb::object hash(Args& a) {
  nb::handle o = a.object("data");
  // Only bytes objects or their subclasses pass; bytearray and str are refused with a type error.
  if (!PyBytes_Check(o.ptr())) raise_type("data must be bytes");
  // The size is passed explicitly, so embedded zero bytes are kept in the hashed data.
  const std::string bytes(PyBytes_AsString(o.ptr()), static_cast<std::size_t>(PyBytes_Size(o.ptr())));
  return nb::int_(zorvane_usd::mesh_cache_hash(bytes));
}

}  // namespace
}  // namespace usd_stage_hooks_file

// Registers each hook under its Callable's name, signature and docstring.
void register_usd_stage_hooks(nb::module_& m) {
  def_function<usd_stage_hooks_file::kStageDump, usd_stage_hooks_file::stage_dump>(m);
  def_function<usd_stage_hooks_file::kDecompose, usd_stage_hooks_file::decompose>(m);
  def_function<usd_stage_hooks_file::kDependencies, usd_stage_hooks_file::dependencies>(m);
  def_function<usd_stage_hooks_file::kPackage, usd_stage_hooks_file::package>(m);
  def_function<usd_stage_hooks_file::kUnits, usd_stage_hooks_file::units>(m);
  def_function<usd_stage_hooks_file::kStlCached, usd_stage_hooks_file::stl_cached>(m);
  def_function<usd_stage_hooks_file::kMeshCacheDir, usd_stage_hooks_file::mesh_cache_dir>(m);
  def_function<usd_stage_hooks_file::kResolver, usd_stage_hooks_file::resolver>(m);
  def_function<usd_stage_hooks_file::kCameraOptics, usd_stage_hooks_file::camera_optics>(m);
  def_function<usd_stage_hooks_file::kTraverse, usd_stage_hooks_file::traverse>(m);
  def_function<usd_stage_hooks_file::kWorld, usd_stage_hooks_file::world>(m);
  def_function<usd_stage_hooks_file::kHash, usd_stage_hooks_file::hash>(m);
}

}  // namespace _core
