// The native half of the rope pass: the rope declaration read from JSON
// (`_core::rope::Decl` with its entries), and `Scene._animate_rope_json`,
// which runs the pass over a baked timeline object and returns a copy of
// it with the rope's track.

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/scene.hpp"
#include "_core/timeline.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/json/path.hpp"
#include "zorvane_base/json/record.hpp"
#include "zorvane_base/text.hpp"
#include "tarvex_rope/engine.hpp"
#include "zorvane_rope/rope_pass.hpp"
#include "zorvane_session/bakes.hpp"

namespace _core::rope {

namespace json = zorvane_base::json;
using tarvex_rope::RopeLocation;
using zorvane_base::cat;
using zorvane_rope::PoseData;
using zorvane_rope::shape_bridge::ShapeData;
using Vec3 = std::array<double, 3>;

// ---- value readers ------------------------------------------------------------------

namespace readers {

using K = json::JsonError::Kind;

// Each reader reports a refusal through the reader's fail_unplaced with the error kind and its
// text, and returns what that call returns, so a refusal is passed up unchanged through every
// nested reader.
bool fail(json::Reader& r, K kind, std::string text) { return r.fail_unplaced(kind, std::move(text)); }
// The message reads "invalid type: <the value as described>, expected <expected>"; for example a
// string where a number belongs gives "..., expected f64".
bool wrong_type(json::Reader& r, const json::Value& v, std::string_view expected) {
  return fail(r, K::InvalidType, cat("invalid type: ", json::describe_value(v), ", expected ", expected));
}

// Any JSON number is accepted, integer or not, and converted to double, so 3 and 3.0 read the
// same.
bool number(json::Reader& r, const json::Value& v, double& out) {
  if (!v.is_number()) return wrong_type(r, v, "f64");
  out = v.to_double();
  return true;
}
// Only the unsigned-integer kind up to 0xFFFFFFFF is accepted: -1, 2.0 and 4294967296 are each
// refused as not a u32.
bool index(json::Reader& r, const json::Value& v, std::uint32_t& out) {
  if (v.kind() != json::Value::Kind::UInt || v.as_uint() > 0xFFFFFFFFu) return wrong_type(r, v, "u32");
  out = static_cast<std::uint32_t>(v.as_uint());
  return true;
}
// Reads exactly N numbers into `out` in order; a size-2 array for N = 3 fails with "invalid length
// 2, expected a tuple of size 3", and the first non-number element stops the read.
template <std::size_t N>
bool numbers(json::Reader& r, const json::Value& v, std::array<double, N>& out) {
  const std::string expect = cat("a tuple of size ", N);
  if (!v.is_array()) return wrong_type(r, v, expect);
  const auto& a = v.as_array();
  if (a.size() != N) return fail(r, K::InvalidLength, cat("invalid length ", a.size(), ", expected ", expect));
  for (std::size_t i = 0; i < N; ++i)
    if (!number(r, a[i], out[i])) return false;
  return true;
}
// Appends one Vec3 per element to `out` without clearing it first; each element must be an array
// of exactly three numbers.
bool points(json::Reader& r, const json::Value& v, std::vector<Vec3>& out) {
  if (!v.is_array()) return wrong_type(r, v, "a sequence");
  for (const auto& e : v.as_array())
    if (!numbers(r, e, out.emplace_back())) return false;
  return true;
}
// Each element must be an array of three u32 values; the values are not checked against any vertex
// count here.
bool triangles(json::Reader& r, const json::Value& v, std::vector<std::array<std::uint32_t, 3>>& out) {
  if (!v.is_array()) return wrong_type(r, v, "a sequence");
  for (const auto& e : v.as_array()) {
    if (!e.is_array()) return wrong_type(r, e, "a tuple of size 3");
    const auto& a = e.as_array();
    if (a.size() != 3) return fail(r, K::InvalidLength, cat("invalid length ", a.size(), ", expected a tuple of size 3"));
    auto& t = out.emplace_back();
    for (int i = 0; i < 3; ++i)
      if (!index(r, a[i], t[i])) return false;
  }
  return true;
}

// A struct in its object form (unknown keys skipped, a key twice or one
// missing refused) or as the array of its values in key order.
template <class F>
bool fields(json::Reader& r, const json::Value& v, std::string_view name, std::initializer_list<std::string_view> keys,
            F&& each) {
  // The keys are copied into a vector so a key's position can serve as the index passed to `each`,
  // in both the array and the object form.
  const std::vector<std::string_view> k(keys);
  // Array form: values are positional and the count must match exactly, e.g. a Capsule given as
  // [a, b, radius] needs three elements.
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() != k.size())
      return fail(r, K::InvalidLength, cat("invalid length ", a.size(), ", expected struct ", name, " with ", k.size(),
                                           " elements"));
    for (std::size_t i = 0; i < k.size(); ++i)
      if (!each(i, a[i])) return false;
    return true;
  }
  if (!v.is_object()) return wrong_type(r, v, cat("struct ", name));
  // Object form: members are matched by a linear search over the keys; unknown keys are skipped,
  // unlike the record descriptors below, which refuse them.
  std::vector<bool> seen(k.size(), false);
  for (const auto& m : v.as_object()) {
    const auto it = std::find(k.begin(), k.end(), m.key);
    if (it == k.end()) continue;
    const auto i = static_cast<std::size_t>(it - k.begin());
    if (seen[i]) return fail(r, K::DuplicateField, cat("duplicate field `", m.key, "`"));
    seen[i] = true;
    if (!each(i, m.value)) return false;
  }
  // Runs only after every member has been read, so a missing key is reported in key order: {"a":…}
  // for a Capsule reports `b` missing, not `radius`.
  for (std::size_t i = 0; i < k.size(); ++i)
    if (!seen[i]) return fail(r, K::MissingField, cat("missing field `", k[i], "`"));
  return true;
}

// An externally tagged variant: a bare name, or an object of one key.
bool variant(json::Reader& r, const json::Value& v, const std::string*& tag, const json::Value*& body) {
  // A bare string is a unit variant: the tag is the string and `body` is null, which the callers
  // use to tell "Start" from {"Start": …}.
  if (v.is_string()) {
    tag = &v.as_string();
    body = nullptr;
    return true;
  }
  if (!v.is_object()) return wrong_type(r, v, "variant identifier");
  const auto& o = v.as_object();
  // An object with zero keys or with two keys is refused; with exactly one, its key is the tag and
  // its value the body.
  if (o.size() != 1)
    return fail(r, K::InvalidValue, cat("invalid value: map with ", o.size(), " entries, expected map with a single key"));
  tag = &o[0].key;
  body = &o[0].value;
  return true;
}

// Accepted forms: "Start", {"End": null}, {"Named": "grip"}, and {"ArcLength": {"arc_length_m":
// 0.5, "tolerance_m": 0.01}} or its array form {"ArcLength": [0.5, 0.01]}.
bool location(json::Reader& r, const json::Value& v, RopeLocation& out) {
  const std::string* tag;
  const json::Value* body;
  if (!variant(r, v, tag, body)) return false;
  if (*tag == "Start" || *tag == "End") {
    // Start and End take either no body or a JSON null; any other body is refused as not a unit
    // variant.
    if (body && !body->is_null()) return wrong_type(r, *body, "unit variant");
    out = *tag == "Start" ? RopeLocation(tarvex_rope::location::Start{}) : RopeLocation(tarvex_rope::location::End{});
    return true;
  }
  if (*tag == "Named") {
    // A bare "Named" has no body and is refused; the body must be a string, which becomes the
    // location's name.
    if (!body) return fail(r, K::InvalidType, "invalid type: unit variant, expected newtype variant");
    if (!body->is_string()) return wrong_type(r, *body, "a string");
    out = tarvex_rope::location::Named{body->as_string()};
    return true;
  }
  if (*tag == "ArcLength") {
    if (!body)
      return fail(r, K::InvalidType, "invalid type: unit variant, expected struct variant RopeLocation::ArcLength");
    tarvex_rope::location::ArcLength a;
    if (!fields(r, *body, "variant RopeLocation::ArcLength", {"arc_length_m", "tolerance_m"},
                [&](std::size_t i, const json::Value& f) { return number(r, f, i == 0 ? a.arc_length_m : a.tolerance_m); }))
      return false;
    out = a;
    return true;
  }
  return fail(r, K::UnknownVariant, cat("unknown variant `", *tag, "`, expected one of `Start`, `End`, `Named`, `ArcLength`"));
}

// Both fields go through `numbers`, so each array must have exactly the length that the matching
// PoseData member has.
bool pose(json::Reader& r, const json::Value& v, PoseData& out) {
  return fields(r, v, "PoseData", {"position", "quaternion"}, [&](std::size_t i, const json::Value& f) {
    return i == 0 ? numbers(r, f, out.position) : numbers(r, f, out.quaternion);
  });
}

bool shape(json::Reader& r, const json::Value& v, ShapeData& out) {
  namespace s = zorvane_rope::shape_bridge::shape;
  const std::string* tag;
  const json::Value* body;
  if (!variant(r, v, tag, body)) return false;
  static constexpr std::string_view kNames =
      "one of `Ball`, `Cuboid`, `Capsule`, `Cylinder`, `Cone`, `HalfSpace`, `Triangle`, `TriMesh`, `ConvexMesh`, "
      "`Compound`";
  // The tag is wrapped in backticks before the search, so only a whole name matches: "Ball" finds
  // "`Ball`", while "Bal" and "all" find nothing and are refused as unknown.
  const bool known = std::string_view(kNames).find(cat("`", *tag, "`")) != std::string_view::npos;
  if (!known) return fail(r, K::UnknownVariant, cat("unknown variant `", *tag, "`, expected ", kNames));
  // Every shape carries data, so a bare name such as "Ball" is refused before any per-shape
  // reading starts.
  if (!body) return fail(r, K::InvalidType, "invalid type: unit variant, expected newtype variant");
  const json::Value& b = *body;
  // Ball's body is a bare number, the radius: {"Ball": 0.1}.
  if (*tag == "Ball") {
    s::Ball x;
    if (!number(r, b, x.radius)) return false;
    out.value = x;
  } else if (*tag == "Cuboid") {
    s::Cuboid x;
    if (!numbers(r, b, x.half_extents)) return false;
    out.value = x;
  } else if (*tag == "HalfSpace") {
    s::HalfSpace x;
    if (!numbers(r, b, x.normal)) return false;
    out.value = x;
  } else if (*tag == "Capsule") {
    s::Capsule x;
    if (!fields(r, b, "Capsule", {"a", "b", "radius"}, [&](std::size_t i, const json::Value& f) {
          return i == 0 ? numbers(r, f, x.a) : i == 1 ? numbers(r, f, x.b) : number(r, f, x.radius);
        }))
      return false;
    out.value = x;
  } else if (*tag == "Cylinder" || *tag == "Cone") {
    // Cylinder and Cone read the same two fields; the tag names the struct in error messages and
    // picks which type is stored.
    double hh = 0, rad = 0;
    if (!fields(r, b, *tag, {"half_height", "radius"},
                [&](std::size_t i, const json::Value& f) { return number(r, f, i == 0 ? hh : rad); }))
      return false;
    if (*tag == "Cylinder") out.value = s::Cylinder{hh, rad};
    else out.value = s::Cone{hh, rad};
  } else if (*tag == "Triangle") {
    // Triangle's body is an array of exactly three points, each read as three numbers.
    if (!b.is_array()) return wrong_type(r, b, "a tuple of size 3");
    if (b.as_array().size() != 3)
      return fail(r, K::InvalidLength, cat("invalid length ", b.as_array().size(), ", expected a tuple of size 3"));
    s::Triangle x;
    for (int i = 0; i < 3; ++i)
      if (!numbers(r, b.as_array()[i], x.points[i])) return false;
    out.value = x;
  } else if (*tag == "TriMesh" || *tag == "ConvexMesh") {
    std::vector<Vec3> vertices;
    std::vector<std::array<std::uint32_t, 3>> indices;
    if (!fields(r, b, *tag, {"vertices", "indices"}, [&](std::size_t i, const json::Value& f) {
          return i == 0 ? points(r, f, vertices) : triangles(r, f, indices);
        }))
      return false;
    if (*tag == "TriMesh") out.value = s::TriMesh{std::move(vertices), std::move(indices)};
    else out.value = s::ConvexMesh{std::move(vertices), std::move(indices)};
  } else {
    // Only Compound reaches this branch, since every other known tag is handled above. Its body is
    // a list of [pose, shape] pairs; each child is read by a recursive call into its own shared
    // ShapeData.
    if (!b.is_array()) return wrong_type(r, b, "a sequence");
    s::Compound x;
    for (const auto& e : b.as_array()) {
      if (!e.is_array()) return wrong_type(r, e, "a tuple of size 2");
      if (e.as_array().size() != 2)
        return fail(r, K::InvalidLength, cat("invalid length ", e.as_array().size(), ", expected a tuple of size 2"));
      PoseData p;
      auto child = std::make_shared<ShapeData>();
      if (!pose(r, e.as_array()[0], p) || !shape(r, e.as_array()[1], *child)) return false;
      x.children.emplace_back(p, std::move(child));
    }
    out.value = std::move(x);
  }
  return true;
}

}  // namespace readers

}  // namespace _core::rope

// The three forms are read by their own rules; they are never written.
template <>
struct zorvane_base::json::CodecFor<tarvex_rope::RopeLocation> {
  // The record reader calls read_value with `out` pointing at the field being read; the lambda
  // casts it back to the field's type and hands it to the custom reader. No write function is
  // given.
  static constexpr Codec value{.kind = CodecKind::Any, .read_value = [](Reader& r, const Value& v, void* out) {
                                 return _core::rope::readers::location(r, v, *static_cast<tarvex_rope::RopeLocation*>(out));
                               }};
};
template <>
struct zorvane_base::json::CodecFor<zorvane_rope::shape_bridge::ShapeData> {
  static constexpr Codec value{.kind = CodecKind::Any, .read_value = [](Reader& r, const Value& v, void* out) {
                                 return _core::rope::readers::shape(r, v, *static_cast<zorvane_rope::shape_bridge::ShapeData*>(out));
                               }};
};
template <>
struct zorvane_base::json::CodecFor<zorvane_rope::PoseData> {
  static constexpr Codec value{.kind = CodecKind::Any, .read_value = [](Reader& r, const Value& v, void* out) {
                                 return _core::rope::readers::pose(r, v, *static_cast<zorvane_rope::PoseData*>(out));
                               }};
};

namespace _core::rope {

// ---- the declaration ------------------------------------------------------------------

struct GripDecl {
  // These are read from the JSON keys of the same names; `location` goes through the RopeLocation
  // codec above.
  std::string robot, link, signal;
  RopeLocation location;
  static const json::RecordDesc& json_desc();
};
struct ConnectorDecl {
  std::string name;
  RopeLocation location;
  // Read by readers::shape; `pose` and `location` use the other two custom codecs.
  ShapeData shape;
  PoseData pose;
  double mass_kg = 0;
  static const json::RecordDesc& json_desc();
};
struct LinkDecl {
  std::string robot, link;
  static const json::RecordDesc& json_desc();
};
// The member initializers repeat the values given to defaulted() in json_desc, so the two must be
// changed together.
struct Decl {
  std::string name;
  std::vector<Vec3> points;
  double step_s = 1.0 / 240.0;
  double spacing_m = 0.02;
  double radius_m = 0.005;
  double density_kg_m = 0.1;
  std::vector<GripDecl> grippers;
  std::vector<LinkDecl> collision_links;
  std::vector<std::string> obstacles;
  // Each pin is a rope location paired with the point it is held at; the point must be finite in
  // single precision and lie within the rope's length of the particle's rest place.
  std::vector<std::pair<RopeLocation, Vec3>> pins;
  std::vector<ConnectorDecl> connectors;
  static const json::RecordDesc& json_desc();
  // The pass input, or the reader's message with its place, or the
  // place's text when a position lies beyond single precision.
  static zorvane_base::Result<zorvane_rope::pass::RopePass, std::string> parse(std::string_view text);
};

// Each descriptor is built once, on first use, into a function-local static; deny_unknown makes an
// unknown key a refusal.
const json::RecordDesc& GripDecl::json_desc() {
  static const auto d = json::record<GripDecl>("GripDecl", [](auto& r) {
    r.deny_unknown();
    r.field("robot", &GripDecl::robot);
    r.field("link", &GripDecl::link);
    r.field("signal", &GripDecl::signal);
    r.field("location", &GripDecl::location);
  });
  return d;
}
const json::RecordDesc& ConnectorDecl::json_desc() {
  static const auto d = json::record<ConnectorDecl>("ConnectorDecl", [](auto& r) {
    r.deny_unknown();
    r.field("name", &ConnectorDecl::name);
    r.field("location", &ConnectorDecl::location);
    r.field("shape", &ConnectorDecl::shape);
    r.field("pose", &ConnectorDecl::pose);
    r.field("mass_kg", &ConnectorDecl::mass_kg);
  });
  return d;
}
const json::RecordDesc& LinkDecl::json_desc() {
  static const auto d = json::record<LinkDecl>("LinkDecl", [](auto& r) {
    r.deny_unknown();
    r.field("robot", &LinkDecl::robot);
    r.field("link", &LinkDecl::link);
  });
  return d;
}
const json::RecordDesc& Decl::json_desc() {
  static const auto d = json::record<Decl>("Decl", [](auto& r) {
    r.deny_unknown();
    r.field("name", &Decl::name);
    r.field("points", &Decl::points);
    // A key absent from the JSON takes this value, which matches the member initializer.
    r.field("step_s", &Decl::step_s).defaulted(1.0 / 240.0);
    r.field("spacing_m", &Decl::spacing_m).defaulted(0.02);
    r.field("radius_m", &Decl::radius_m).defaulted(0.005);
    r.field("density_kg_m", &Decl::density_kg_m).defaulted(0.1);
    r.field("grippers", &Decl::grippers).defaulted();
    r.field("collision_links", &Decl::collision_links).defaulted();
    r.field("obstacles", &Decl::obstacles).defaulted();
    r.field("pins", &Decl::pins).defaulted();
    r.field("connectors", &Decl::connectors).defaulted();
  });
  return d;
}

namespace {
// Tracks reach the studio and the exports in single precision: a rope laid
// beyond its range would be drawn at infinity.
bool single_finite(const std::array<double, 3>& p) {
  // The cast to float turns any magnitude past float's range into infinity, so 1e39 is refused
  // while 1e30 passes; NaN fails as well.
  return std::isfinite(static_cast<float>(p[0])) && std::isfinite(static_cast<float>(p[1])) &&
         std::isfinite(static_cast<float>(p[2]));
}
// For example: "points[2]: coordinates must be finite in single precision".
std::string beyond_single(std::string_view place) {
  return cat(place, ": coordinates must be finite in single precision");
}

namespace re = tarvex_rope::rope_error;
using tarvex_rope::RopeError;
using zorvane_base::fmt_num;

// The axial springs ring at 500 Hz on segments this long (the default
// spacing) and stiffen as the segments shorten, so that the rope's EA,
// ρ·(2π·500 Hz·0.02 m)²/2 = 1974 N per kg/m, and its stretch under its own
// weight do not depend on `spacing_m`.
constexpr double kAxialReference = 0.02;

// The rope world holds no body a million metres across (the engine sets
// such a body aside): a rope is at most this long, and nothing declared on
// it lies farther from it.
constexpr double kLongestRope = 100'000;

// The sum of straight distances between consecutive points: 0 for zero or one point, and 5 for
// (0,0,0), (3,4,0). It is used only in error messages.
double centreline_length(const std::vector<Vec3>& points) {
  double length = 0;
  for (std::size_t i = 1; i < points.size(); ++i) length += tarvex_rope::distance(points[i - 1], points[i]);
  return length;
}

// A refusal of the rope model in the declaration's words: the rope, the
// argument, and the rule it breaks.
std::string declared(const Decl& d, const RopeError& e) {
  // Maps the rope model's field path back to the declaration key that produced it, e.g.
  // material.linear_density_kg_m to `density_kg_m`.
  const std::string rope = cat("rope `", d.name, "`: ");
  const auto* invalid = std::get_if<re::InvalidValue>(&e.kind);
  const auto positive = [&](std::string_view key, double value) {
    return cat(rope, "`", key, "` must be finite and positive, got ", fmt_num(value));
  };
  const std::string_view field = e.field;
  // The blank-name message carries no "rope `…`" prefix, since the name it would quote is the
  // blank one.
  if (field == "name") return "`name` must not be blank";
  // Matched on the error kind, whatever field it names; index and index+1 are the two equal
  // points.
  if (const auto* z = std::get_if<re::ZeroLengthSegment>(&e.kind))
    return cat(rope, "points[", z->index, "] and points[", z->index + 1, "] are the same point");
  if (field == "reference_centerline_m") {
    if (invalid && invalid->text == "requires at least two vertices")
      return cat(rope, "`points` needs at least two points, got ", d.points.size());
    return cat(rope, "`points`: the centreline's length overflows, or one of its segments is lost to rounding");
  }
  // For example "reference_centerline_m[3]" keeps everything after the prefix and becomes
  // "points[3]: <text>".
  if (field.starts_with("reference_centerline_m[") && invalid)
    return cat(rope, "points", field.substr(std::string_view("reference_centerline_m").size()), ": ", invalid->text);
  if (field == "material.linear_density_kg_m") return positive("density_kg_m", d.density_kg_m);
  if (field == "collision.radius_m") return positive("radius_m", d.radius_m);
  if (field == "sampling.max_segment_length_m") return positive("spacing_m", d.spacing_m);
  // Also matched on the kind; it reports the centreline length and the particle limit carried in
  // the error.
  if (const auto* l = std::get_if<re::SamplingLimit>(&e.kind))
    return cat(rope, "a rope ", fmt_num(centreline_length(d.points)), " m long sampled every `spacing_m` = ",
               fmt_num(d.spacing_m), " m or closer takes more than ", l->max_particles, " particles; raise `spacing_m`");
  if (field == "sampling")
    return cat(rope, "`spacing_m` = ", fmt_num(d.spacing_m), " m is too fine for a rope ",
               fmt_num(centreline_length(d.points)), " m long: its particles' places collapse in double precision");
  if (field == "nominal_mass_kg" || field == "particle_masses_kg" || field.starts_with("native.masses[") ||
      field == "native.rest_center_of_mass")
    return cat(rope, "`density_kg_m` = ", fmt_num(d.density_kg_m),
               " kg/m gives the rope's particles masses double precision cannot hold");
  if (field.starts_with("native.edges["))
    return cat(rope, "`points`: two particles of the rope lie too close together to hold apart (the centreline "
                     "folds back on itself, or `spacing_m` is too fine for where the rope lies)");
  // Anything not mapped above falls back to the model's field path and the text for its kind.
  return cat(rope, field, ": ", tarvex_rope::kind_text(e.kind));
}

// A place on the rope that does not resolve, named by what declared it.
std::string misplaced(const Decl& d, std::string_view who, const RopeError& e) {
  // `who` names the declaring entry, e.g. "pins[0]" or "connectors[1] (`hook`)", so the message
  // points at the entry the caller wrote.
  const std::string head = cat("rope `", d.name, "`: ", who, " ");
  if (const auto* u = std::get_if<re::UnknownLocation>(&e.kind))
    return cat(head, "names the location `", u->name, "`, which the rope does not have (a declared rope names none)");
  if (const auto* o = std::get_if<re::OutsideTolerance>(&e.kind))
    return cat(head, "is ", fmt_num(o->requested_m), " m along the rope; the nearest particle, at ", fmt_num(o->nearest_m),
               " m, is farther than its tolerance of ", fmt_num(o->tolerance_m), " m");
  if (const auto* r = std::get_if<re::LocationOutOfRange>(&e.kind))
    return cat(head, "is ", fmt_num(r->requested_m), " m along the rope, outside its length of ", fmt_num(r->length_m),
               " m");
  if (const auto* i = std::get_if<re::InvalidValue>(&e.kind)) {
    // An invalid value on location.tolerance_m is reported as `tolerance_m`; any other invalid
    // value is reported as `arc_length_m`.
    const std::string_view key = e.field == "location.tolerance_m" ? "tolerance_m" : "arc_length_m";
    return cat(head, "`", key, "` ", i->text);
  }
  return cat(head, e.field, ": ", tarvex_rope::kind_text(e.kind));
}

// The rope model's rules, and the places on the rope the declaration
// names, checked as the declaration is read: a refusal names the rope, the
// argument and the bound. Pins and connectors stay within the rope's length
// of their particles' places at rest (further, the rope would be thrown
// across the world at its first step), and the rope and what it carries
// stay within the rope world's reach.
zorvane_base::Result<void, std::string> check(const Decl& d, const zorvane_rope::pass::RopePass& p) {
  // The checks run in a fixed order and the first failure is returned: density, step, rope build,
  // substeps, length, radius, then pins, connectors and grippers.
  const std::string rope = cat("rope `", d.name, "`: ");
  if (!std::isfinite(static_cast<float>(d.density_kg_m)))
    return std::unexpected(cat(rope, "`density_kg_m` must be finite in single precision, got ", fmt_num(d.density_kg_m)));
  // Written as !(finite && > 0) so that NaN and zero are both refused.
  if (!(std::isfinite(d.step_s) && d.step_s > 0))
    return std::unexpected(cat(rope, "`step_s` must be finite and positive, got ", fmt_num(d.step_s)));
  // Builds the rope from the same spec the pass will use; a refusal is put in the declaration's
  // words by `declared`.
  auto built = tarvex_rope::build_rope(p.spec);
  if (!built) return std::unexpected(declared(d, built.error()));
  const tarvex_rope::SampledRope& sampled = built->sampled;
  // The last arc length is the rope's sampled total length, used as the bound by every check that
  // follows.
  const double length = sampled.arc_lengths_m.back();
  // The axial springs stiffen as the segments shorten (the rope's EA stays
  // the same), and the engine's explicit substeps shorten with them: a
  // segment so short that a step would need more substeps than the engine
  // takes would not be held, and the rope would fly apart.
  if (const double needed = std::ceil(d.step_s * tarvex_rope::engine::stiffest_mode(built->desc) / 0.5);
      needed > static_cast<double>(tarvex_rope::engine::kMaxSubsteps)) {
    const double shortest = *std::min_element(sampled.rest_lengths_m.begin(), sampled.rest_lengths_m.end());
    return std::unexpected(cat(rope, "its shortest segment, ", fmt_num(shortest), " m, needs ", fmt_num(needed),
                               " substeps a step of `step_s` = ", fmt_num(d.step_s),
                               " s to hold the rope's stiffness, more than the ",
                               tarvex_rope::engine::kMaxSubsteps,
                               " the engine takes: raise `spacing_m`, lower `step_s` or move the points apart"));
  }
  if (length > kLongestRope)
    return std::unexpected(cat(rope, "`points` make a rope ", fmt_num(length), " m long; the rope world holds ropes up to ",
                               fmt_num(kLongestRope), " m"));
  // A collision radius longer than the whole rope is refused; equal is allowed.
  if (d.radius_m > length)
    return std::unexpected(cat(rope, "`radius_m` = ", fmt_num(d.radius_m), " m is more than the rope's length, ",
                               fmt_num(length), " m"));
  // Resolves a declared location to a particle index, or to a message that names the declaring
  // entry.
  const auto place = [&](std::string_view who, const RopeLocation& where) -> zorvane_base::Result<std::uint32_t, std::string> {
    auto r = sampled.resolve_location(where);
    if (!r) return std::unexpected(misplaced(d, who, r.error()));
    return r->particle;
  };
  // The straight distance from a declared point to the particle's position at rest.
  const auto far = [&](const Vec3& at, std::uint32_t particle) {
    return tarvex_rope::distance(at, sampled.positions[particle]);
  };
  for (std::size_t i = 0; i < d.pins.size(); ++i) {
    const std::string who = cat("pins[", i, "]");
    auto particle = place(who, d.pins[i].first);
    if (!particle) return std::unexpected(std::move(particle.error()));
    // The negated <= also refuses a NaN distance. For example, on a 2 m rope a pin 2.5 m from its
    // particle's rest place is refused.
    if (const double away = far(d.pins[i].second, *particle); !(away <= length))
      return std::unexpected(cat(rope, who, " holds particle ", *particle, " ", fmt_num(away),
                                 " m from its place at rest; a pin may hold its particle at most the rope's length, ",
                                 fmt_num(length), " m, from there"));
  }
  for (std::size_t i = 0; i < d.connectors.size(); ++i) {
    const auto& c = d.connectors[i];
    // Names must be non-empty and unique. Each name is compared with every earlier one, so a
    // duplicate is reported with the first earlier index that has it.
    if (c.name.empty()) return std::unexpected(cat(rope, "connectors[", i, "]: `name` must not be empty"));
    const std::string who = cat("connectors[", i, "] (`", c.name, "`)");
    for (std::size_t j = 0; j < i; ++j)
      if (d.connectors[j].name == c.name)
        return std::unexpected(cat(rope, who, ": connectors[", j, "] has that name already"));
    auto particle = place(who, c.location);
    if (!particle) return std::unexpected(std::move(particle.error()));
    if (const double away = far(c.pose.position, *particle); !(away <= length))
      return std::unexpected(cat(rope, who, " sits ", fmt_num(away), " m from its particle ", *particle,
                                 "'s place at rest; a connector may sit at most the rope's length, ", fmt_num(length),
                                 " m, from it"));
    // Only Ball and Cuboid get a size (the radius, or the largest half extent); every other shape
    // keeps 0 and always passes this bound.
    double size = 0;
    if (const auto* b = std::get_if<zorvane_rope::shape_bridge::shape::Ball>(&c.shape.value)) size = b->radius;
    if (const auto* q = std::get_if<zorvane_rope::shape_bridge::shape::Cuboid>(&c.shape.value))
      size = std::max({q->half_extents[0], q->half_extents[1], q->half_extents[2]});
    if (size > length)
      return std::unexpected(cat(rope, who, " reaches ", fmt_num(size), " m from its centre, more than the rope's length, ",
                                 fmt_num(length), " m"));
    // !(mass > 0) refuses zero, negative values and NaN; the float cast refuses masses past single
    // precision.
    if (!(c.mass_kg > 0) || !std::isfinite(static_cast<float>(c.mass_kg)))
      return std::unexpected(cat(rope, who, ": `mass_kg` must be positive and finite in single precision, got ",
                                 fmt_num(c.mass_kg)));
  }
  // Grippers have no declared point, so only whether their location resolves is checked.
  for (std::size_t i = 0; i < d.grippers.size(); ++i) {
    auto particle = place(cat("grippers[", i, "]"), d.grippers[i].location);
    if (!particle) return std::unexpected(std::move(particle.error()));
  }
  return {};
}
}  // namespace

// Reads the declaration, checks coordinates against single precision, assembles the RopePass, then
// runs `check` on it; the first refusal is returned as text.
zorvane_base::Result<zorvane_rope::pass::RopePass, std::string> Decl::parse(std::string_view text) {
  auto decl = json::from_text<Decl>(text);
  if (!decl) {
    // The Python layer writes the declaration from a call's arguments: a
    // refusal names the rope and the argument, not a place in a text the
    // caller never wrote.
    const auto tree = json::from_text<json::Value>(text);
    // The text is parsed again as a plain tree only to find a top-level string `name` for the
    // message prefix; otherwise the prefix is just "rope: ".
    const json::Value* name = nullptr;
    if (tree && tree->is_object())
      for (const auto& m : tree->as_object())
        if (m.key == "name") {
          name = &m.value;
          break;
        }
    return std::unexpected(cat(name && name->is_string() ? cat("rope `", name->as_string(), "`: ") : "rope: ",
                               json::error_at_path(text, decl.error())));
  }
  // Checked in the order points, pins, connectors; the first out-of-range coordinate is reported
  // by its index.
  for (std::size_t i = 0; i < decl->points.size(); ++i)
    if (!single_finite(decl->points[i])) return std::unexpected(beyond_single(cat("points[", i, "]")));
  for (std::size_t i = 0; i < decl->pins.size(); ++i)
    if (!single_finite(decl->pins[i].second)) return std::unexpected(beyond_single(cat("pins[", i, "]")));
  for (std::size_t i = 0; i < decl->connectors.size(); ++i)
    if (!single_finite(decl->connectors[i].pose.position))
      return std::unexpected(beyond_single(cat("connectors[", i, "].pose")));
  zorvane_rope::pass::RopePass p;
  auto& s = p.spec;
  s.name = decl->name;
  s.reference_centerline_m = decl->points;
  // The initializers are positional, so their order must follow the members of the spec's material
  // and collision structs; only the density, the radius and kAxialReference come from the
  // declaration.
  s.material = {decl->density_kg_m, {500.0, 1.0}, {20.0, 0.8}, 1.0, false, kAxialReference};
  s.collision = {decl->radius_m, 0.5, {0xFFFFFFFFu, 0xFFFFFFFFu}, false};
  // An upper bound on the particle count; a rope whose sampling needs more is refused through the
  // SamplingLimit message in `declared`.
  s.max_particles = 65536;
  s.max_segment_length_m = decl->spacing_m;
  s.merge_tolerance_m = 1e-9;
  s.max_native_edge_relative_error = 1e-4;
  s.native_settings = {0, 3, false};
  for (auto& g : decl->grippers) p.grippers.push_back({g.robot, g.link, g.signal, g.location});
  for (auto& l : decl->collision_links) p.links.push_back({l.robot, l.link});
  p.obstacles = decl->obstacles;
  for (auto& c : decl->connectors) p.connectors.push_back({c.name, c.location, c.shape, c.pose, c.mass_kg});
  p.pins = decl->pins;
  // The pass keeps the declared step; `check` reads the same value from the declaration.
  p.step = decl->step_s;
  // `check` runs on the assembled pass, so the build it performs sees exactly the spec that will
  // be baked.
  if (auto ok = check(*decl, p); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

}  // namespace _core::rope

namespace _core {

namespace rope_file {
namespace {

// The Python-visible name, the signature and the docstring of the method registered below.
constexpr Callable kAnimateRopeJson{
    "Scene._animate_rope_json", "(timeline, json)",
    "Runs the declared rope (JSON text) over the baked `timeline` and returns a\n"
    "new timeline with its rope track; the argument timeline is left as it was."};
// Parses and checks the declaration, bakes the rope over the timeline's scene, drives it keeping
// only the last frame, installs the track into a copy of the timeline, publishes that copy and
// returns it as a new timeline object.
nb::object animate_rope_json(Scene& self, Args& a) {
  const SequenceTimeline& t = a.instance<SequenceTimeline>("timeline");
  const std::string text = a.text("json");
  auto pass = rope::Decl::parse(text);
  // A refused declaration is raised with the message built by Decl::parse, before any baking
  // starts.
  if (!pass) raise_value(std::move(pass.error()));
  // The immediately invoked lambda bounds the InterruptScope to the bake and the drive; publishing
  // and returning run outside it.
  auto replay = [&] {
    // Ctrl-C stops the pass; nothing is installed or emitted then.
    const zorvane_base::InterruptScope interruptible(raise_if_interrupted);
    auto bake = zorvane_rope::pass::bake(t.scene(), t.timeline, *pass);
    if (!bake) raise_value(bake.error().message());
    // The recording is not handed on: only its last frame is kept.
    return zorvane_rope::pass::drive(*bake, *pass, zorvane_rope::pass::Frames::Last);
  }();
  // A failed drive is raised after the interrupt scope has ended.
  if (!replay) raise_value(replay.error().message());
  // Runs only after a successful drive and does not stop the call.
  zorvane_rope::pass::warn_far_grips(t.scene(), t.timeline, *pass, replay->track);
  // The track is installed into a copy of the timeline, so the argument timeline is left as it
  // was.
  zorvane_scene::rollout::SequenceTimeline copy = t.timeline;
  zorvane_rope::track::install(copy, *replay);
  // The copy is published to the scene's hub with a label made from its sequences before it is
  // returned.
  answer(self.hub->publish_timeline(t.scene(), copy, zorvane_session::bake_label(copy.sequences)));
  // The new timeline object shares the argument's baked scene.
  return timeline_object(std::move(copy), t.baked_scene);
}

}  // namespace
}  // namespace rope_file

// Registers animate_rope_json on the Scene class under the name, signature and docstring in
// kAnimateRopeJson.
void add_scene_rope_methods(SceneClass& c) { c.method<rope_file::kAnimateRopeJson, rope_file::animate_rope_json>(); }

}  // namespace _core
