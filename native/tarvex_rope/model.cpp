/*
 * Checks a rope spec, samples its reference centerline into particles, turns the samples into a
 * soft-body description and reports the geometry of simulated particle positions. sample_rope
 * checks fields in a fixed order and returns the first failure. It then computes cumulative arc
 * lengths, snaps or adds knots for requested samples and named locations, cuts each knot interval
 * into pieces no longer than the maximum segment length, and derives positions, rest lengths,
 * lumped masses, edges and bends. build_rope calls sample_rope, places the samples with the spec's
 * rotation and translation, checks every element, mass and spring against float64 limits and fills
 * the SoftBodyDesc. resolve_location and diagnose_geometry read a finished SampledRope.
 */
#include "tarvex_rope/model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "zorvane_base/text.hpp"

namespace tarvex_rope {

using zorvane_base::cat;
using zorvane_base::debug_str;
using zorvane_base::fmt_num_debug;

namespace {

// ---- small helpers ------------------------------------------------------------------

bool finite(double v) { return std::isfinite(v); }

// The IEEE total order as an integer key (−0 sorts before +0).
std::int64_t total_key(double v) {
  // The sign bit makes every negative double a negative integer; XOR with max flips its other
  // bits, so more negative values get smaller keys. For example, −0 has key −1 and +0 has key 0.
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}
bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// Unicode White_Space at the ends of a UTF-8 text.
std::size_t space_len_front(std::string_view s) {
  // Returns the byte length of one whitespace character at the front, or 0: one byte for ASCII
  // space and tab through carriage return, two for U+0085 and U+00A0, and three for the listed
  // three-byte code points.
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  if (s.empty()) return 0;
  if (u[0] == ' ' || (u[0] >= 0x09 && u[0] <= 0x0D)) return 1;
  if (s.size() >= 2 && u[0] == 0xC2 && (u[1] == 0x85 || u[1] == 0xA0)) return 2;
  if (s.size() >= 3) {
    // The code point is decoded before the lead byte is tested; the test on the next line discards
    // it unless the lead byte starts a three-byte sequence.
    const unsigned cp = ((u[0] & 0x0Fu) << 12) | ((u[1] & 0x3Fu) << 6) | (u[2] & 0x3Fu);
    if ((u[0] & 0xF0) == 0xE0 &&
        (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000))
      return 3;
  }
  return 0;
}
std::size_t space_len_back(std::string_view s) {
  // Tries 1-, 2- and 3-byte suffixes and takes the first that reads as exactly one whole
  // whitespace character. For a text ending in C2 A0, the 1-byte suffix A0 gives 0 and the 2-byte
  // suffix gives 2.
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}})
    if (s.size() >= n && space_len_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}
bool blank(std::string_view s) {
  while (std::size_t n = space_len_front(s)) s.remove_prefix(n);
  while (std::size_t n = space_len_back(s)) s.remove_suffix(n);
  // True for an empty text and for a text made only of the whitespace recognised above.
  return s.empty();
}

RopeError invalid(const RopeSpec& spec, std::string_view field, std::string_view text) {
  return RopeError(spec.name, field, rope_error::InvalidValue{std::string(text)});
}

// The nearest of a sorted list of arcs to s, ties to the lower value.
double nearest_arc(const std::vector<double>& arcs, double s) {
  // Requires a non-empty sorted list. p indexes the first arc not below s. For example, arcs {0,
  // 1, 3} and s = 2 give p = 2; both neighbours are 1 away, so the tie returns 1. Values outside
  // the range clamp to the ends.
  const auto p = static_cast<std::size_t>(std::lower_bound(arcs.begin(), arcs.end(), s) - arcs.begin());
  if (p == 0) return arcs.front();
  if (p == arcs.size()) return arcs.back();
  return s - arcs[p - 1] <= arcs[p] - s ? arcs[p - 1] : arcs[p];
}

std::uint32_t index_of(const std::vector<double>& arcs, double s) {
  // Meant for values taken from the array itself, where it gives their exact index; uses the same
  // total order the arrays were sorted with.
  const auto it = std::lower_bound(arcs.begin(), arcs.end(), s, total_less);
  return static_cast<std::uint32_t>(it - arcs.begin());
}

}  // namespace

// ---- errors -------------------------------------------------------------------------

std::string_view capability_name(RopeCapability c) {
  switch (c) {
    case RopeCapability::AxialTorsion: return "AxialTorsion";
    case RopeCapability::OrientationClamp: return "OrientationClamp";
    case RopeCapability::CalibratedElasticModuli: return "CalibratedElasticModuli";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string kind_text(const RopeErrorKind& kind) {
  namespace k = rope_error;
  // Each error kind is formatted as a debug text with its name and fields, with strings quoted by
  // debug_str and numbers formatted by fmt_num_debug.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, k::InvalidValue>) return cat("InvalidValue(", debug_str(v.text), ")");
        if constexpr (std::is_same_v<T, k::ZeroLengthSegment>) return cat("ZeroLengthSegment(", v.index, ")");
        if constexpr (std::is_same_v<T, k::DuplicateName>) return cat("DuplicateName(", debug_str(v.name), ")");
        if constexpr (std::is_same_v<T, k::LocationOutOfRange>)
          return cat("LocationOutOfRange { requested_m: ", fmt_num_debug(v.requested_m),
                     ", length_m: ", fmt_num_debug(v.length_m), " }");
        if constexpr (std::is_same_v<T, k::UnknownLocation>) return cat("UnknownLocation(", debug_str(v.name), ")");
        if constexpr (std::is_same_v<T, k::OutsideTolerance>)
          return cat("OutsideTolerance { requested_m: ", fmt_num_debug(v.requested_m),
                     ", nearest_m: ", fmt_num_debug(v.nearest_m), ", tolerance_m: ", fmt_num_debug(v.tolerance_m),
                     " }");
        if constexpr (std::is_same_v<T, k::SamplingLimit>)
          return cat("SamplingLimit { max_particles: ", v.max_particles, " }");
        if constexpr (std::is_same_v<T, k::PrecisionLoss>) return cat("PrecisionLoss(", debug_str(v.text), ")");
        if constexpr (std::is_same_v<T, k::UnsupportedCapability>)
          return cat("UnsupportedCapability(", capability_name(v.capability), ")");
      },
      kind);
}

std::string RopeError::debug() const {
  return cat("RopeError { rope: ", debug_str(rope), ", field: ", debug_str(field), ", kind: ", kind_text(kind), " }");
}

// ---- sampling -----------------------------------------------------------------------

double distance(const Vec3& a, const Vec3& b) {
  // Nested hypot avoids squaring each component, so very large or tiny coordinates do not overflow
  // or underflow in between.
  return std::hypot(std::hypot(b[0] - a[0], b[1] - a[1]), b[2] - a[2]);
}

RopeError limit(const RopeSpec& spec) {
  return RopeError(spec.name, "sampling.max_particles", rope_error::SamplingLimit{spec.max_particles});
}

zorvane_base::Result<void, RopeError> check_location(std::string_view rope, std::string_view field, double arc_length,
                                                     double length) {
  // NaN and infinities are reported as InvalidValue before the range test, which they would
  // otherwise slip past or fail with a misleading range.
  if (!finite(arc_length)) return std::unexpected(RopeError(rope, field, rope_error::InvalidValue{"must be finite"}));
  // Both ends are allowed: 0 and the full length are valid locations.
  if (arc_length < 0 || arc_length > length)
    return std::unexpected(RopeError(rope, field, rope_error::LocationOutOfRange{arc_length, length}));
  return {};
}

RopeResult<SampledRope> sample_rope(const RopeSpec& spec) {
  using std::unexpected;
  const auto fail = [&](std::string_view field, std::string_view text) { return unexpected(invalid(spec, field, text)); };
  const auto& v = spec.reference_centerline_m;
  const auto& m = spec.material;
  constexpr std::string_view kPos = "must be finite and positive", kNonNeg = "must be finite and nonnegative";
  const auto positive = [](double x) { return finite(x) && x > 0; };
  const auto nonneg = [](double x) { return finite(x) && x >= 0; };

  // The numbered checks run in this order and stop at the first failure, so when several fields
  // are bad, the earliest one is the one reported.
  if (blank(spec.name)) return fail("name", "must not be blank");                                   // 1
  // Any required capability is refused; the error names only the first one listed.
  if (!spec.required_capabilities.empty())                                                           // 2
    return unexpected(RopeError(spec.name, "required_capabilities",
                                rope_error::UnsupportedCapability{spec.required_capabilities.front()}));
  if (v.size() < 2) return fail("reference_centerline_m", "requires at least two vertices");          // 3
  for (std::size_t i = 0; i < v.size(); ++i)                                                         // 4
    if (!finite(v[i][0]) || !finite(v[i][1]) || !finite(v[i][2]))
      return fail(cat("reference_centerline_m[", i, "]"), "coordinates must be finite");
  if (!positive(m.linear_density_kg_m)) return fail("material.linear_density_kg_m", kPos);           // 5
  if (!positive(m.axial.natural_frequency_hz)) return fail("material.axial.natural_frequency_hz", kPos);
  if (!nonneg(m.axial.damping_ratio)) return fail("material.axial.damping_ratio", kNonNeg);
  if (!positive(m.bending.natural_frequency_hz)) return fail("material.bending.natural_frequency_hz", kPos);
  if (!nonneg(m.bending.damping_ratio)) return fail("material.bending.damping_ratio", kNonNeg);
  if (!nonneg(m.linear_damping)) return fail("material.linear_damping", kNonNeg);                    // 10
  if (!nonneg(m.axial_reference_length_m)) return fail("material.axial_reference_length_m", kNonNeg);
  if (!positive(spec.collision.radius_m)) return fail("collision.radius_m", kPos);
  if (!nonneg(spec.collision.friction)) return fail("collision.friction", kNonNeg);
  if (!positive(spec.max_segment_length_m)) return fail("sampling.max_segment_length_m", kPos);
  if (!nonneg(spec.merge_tolerance_m)) return fail("sampling.merge_tolerance_m", kNonNeg);
  if (!(finite(spec.max_native_edge_relative_error) && spec.max_native_edge_relative_error > 0 &&   // 15
        spec.max_native_edge_relative_error < 1))
    return fail("sampling.max_native_edge_relative_error", "must be in (0, 1)");
  // 2147483647 is u32::MAX / 2 under integer division, which matches the message.
  if (spec.max_particles < 2 || spec.max_particles > 2147483647u)                                    // 16
    return fail("sampling.max_particles", "must be in [2, u32::MAX / 2]");
  // Every centerline vertex becomes a particle, so a limit below the vertex count can never be
  // met.
  if (spec.max_particles < v.size()) return unexpected(limit(spec));                                 // 17
  for (double c : spec.translation_m)                                                                // 18
    if (!finite(c)) return fail("placement.translation_m", "must be finite");
  {
    const auto& q = spec.rotation_xyzw;                                                               // 19
    const double norm = std::hypot(std::hypot(std::hypot(q[0], q[1]), q[2]), q[3]);
    // Only a norm within 1e-10 of 1 passes; build_rope still divides by the norm before rotating.
    if (!finite(norm) || std::abs(norm - 1.0) > 1e-10)
      return fail("placement.rotation_xyzw", "must be a unit quaternion (norm tolerance 1e-10)");
  }
  // arc[i] is the length along the centerline up to vertex i. For example, vertices (0,0,0),
  // (3,4,0) and (3,4,12) give {0, 5, 17}.
  std::vector<double> arc(v.size(), 0.0);                                                           // 20, 21
  for (std::size_t i = 0; i + 1 < v.size(); ++i) {
    const double len = distance(v[i], v[i + 1]);
    if (len == 0)
      return unexpected(
          RopeError(spec.name, cat("reference_centerline_m[", i, "..", i + 1, "]"), rope_error::ZeroLengthSegment{i}));
    arc[i + 1] = len + arc[i];
    // A tiny segment added to a large arc can round away; a strict increase is required so that
    // the arcs stay strictly sorted for the searches below.
    if (!finite(arc[i + 1]) || !(arc[i + 1] > arc[i]))
      return fail("reference_centerline_m", "arc length overflow or lost increment");
  }
  const double L = arc.back();
  // The product can overflow to infinity, and the positivity test then rejects it.
  const double nominal = m.linear_density_kg_m * L;                                                  // 22
  if (!positive(nominal)) return fail("nominal_mass_kg", kPos);
  // Views into the spec's names, which outlive the loop; the linear search makes this quadratic in
  // the number of names.
  std::vector<std::string_view> seen;                                                               // 23-25
  for (std::size_t i = 0; i < spec.named_locations.size(); ++i) {
    const auto& n = spec.named_locations[i];
    if (blank(n.name)) return fail(cat("named_locations[", i, "].name"), "must not be blank");
    if (std::find(seen.begin(), seen.end(), std::string_view(n.name)) != seen.end())
      return unexpected(RopeError(spec.name, cat("named_locations[", i, "].name"), rope_error::DuplicateName{n.name}));
    seen.push_back(n.name);
    if (auto ok = check_location(spec.name, cat("named_locations[", i, "].arc_length_m"), n.arc_length_m, L); !ok)
      return unexpected(std::move(ok.error()));
  }
  for (std::size_t i = 0; i < spec.required_samples_m.size(); ++i)                                   // 26
    if (auto ok = check_location(spec.name, cat("sampling.required_samples_m[", i, "]"), spec.required_samples_m[i], L);
        !ok)
      return unexpected(std::move(ok.error()));

  // Requests, sorted by arc length (total order), ties by request index.
  const std::size_t R = spec.required_samples_m.size(), K = spec.named_locations.size();
  // Requests keep their origin in the index: required samples take 0 to R−1 and named locations
  // take R to R+K−1, the layout of snapped.
  std::vector<std::pair<double, std::size_t>> requests;
  requests.reserve(R + K);
  for (std::size_t i = 0; i < R; ++i) requests.emplace_back(spec.required_samples_m[i], i);
  for (std::size_t i = 0; i < K; ++i) requests.emplace_back(spec.named_locations[i].arc_length_m, R + i);
  // The stable sort keeps equal arc lengths in request order, so the order of snapping is
  // deterministic.
  std::stable_sort(requests.begin(), requests.end(),
                   [](const auto& a, const auto& b) { return total_less(a.first, b.first); });

  // Snapping and merging.
  std::vector<double> snapped(R + K, 0.0);
  std::vector<double> added;
  // Requests arrive in increasing arc length, so only the most recently added knot can be nearer
  // than the nearest vertex. Each request either snaps to an existing knot within the merge
  // tolerance or becomes a new knot.
  for (const auto& [s, index] : requests) {
    const double nearest = nearest_arc(arc, s);
    double candidate = nearest;
    if (!added.empty()) {
      const double a = added.back();
      // On equal distances the lower of the two knots wins, matching nearest_arc's tie rule.
      if (std::abs(s - a) < std::abs(s - nearest) || (std::abs(s - a) == std::abs(s - nearest) && a < nearest))
        candidate = a;
    }
    // A request that lies exactly on a vertex always snaps here, since the tolerance is
    // nonnegative, so no added knot ever duplicates another knot. For example, with arcs {0, 10},
    // tolerance 0.5 and requests 4.0 and 4.3, 4.0 is added and 4.3 snaps to it, 0.3 away.
    if (std::abs(candidate - s) <= spec.merge_tolerance_m) {
      snapped[index] = candidate;
      continue;
    }
    // Tested before the push, so vertices plus added knots never exceed max_particles.
    if (v.size() + added.size() >= spec.max_particles) return unexpected(limit(spec));
    added.push_back(s);
    snapped[index] = s;
  }

  // Subdivision.
  std::vector<double> knots(arc);
  knots.insert(knots.end(), added.begin(), added.end());
  // Vertex arcs and added knots are distinct, so consecutive knots differ and every interval has
  // positive length.
  std::sort(knots.begin(), knots.end(), total_less);
  std::vector<std::uint64_t> pieces(knots.size() - 1, 1);
  std::uint64_t count = 1;
  for (std::size_t k = 0; k + 1 < knots.size(); ++k) {
    double q = (knots[k + 1] - knots[k]) / spec.max_segment_length_m;
    const double r = std::round(q);
    // A quotient within 8·2⁻⁵² of an integer, relative to its size, is taken as that integer, so
    // rounding noise such as 3 + 4e-16 yields 3 pieces rather than 4.
    if (std::abs(q - r) <= std::max(std::abs(q), 1.0) * 1.7763568394002505e-15) q = r;
    // Bailing out here also keeps the later cast to uint64 in range.
    if (!finite(q) || q > static_cast<double>(spec.max_particles)) return unexpected(limit(spec));
    const auto c = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(q)), 1);
    pieces[k] = c;
    // count starts at 1 for the first particle and each interval adds its piece count. It is the
    // final particle count, checked against both uint64 overflow and the limit.
    if (count > std::numeric_limits<std::uint64_t>::max() - c) return unexpected(limit(spec));
    count += c;
    if (count > spec.max_particles) return unexpected(limit(spec));
  }

  SampledRope out;
  out.name = spec.name;
  out.nominal_mass_kg = nominal;
  auto& s = out.arc_lengths_m;
  s.reserve(count);
  s.push_back(0.0);
  for (std::size_t k = 0; k + 1 < knots.size(); ++k) {
    const double a = knots[k], b = knots[k + 1];
    const auto c = pieces[k];
    for (std::uint64_t j = 1; j < c; ++j)
      s.push_back(a + (static_cast<double>(j) / static_cast<double>(c)) * (b - a));
    // The knot itself is pushed rather than computed, so vertex arcs and snapped values stay
    // bit-exact for the index_of lookups below.
    s.push_back(b);
  }
  // Evenly spaced values in a very long interval can round onto each other; a strictly increasing
  // result is required.
  for (std::size_t i = 1; i < s.size(); ++i)
    if (!(s[i] > s[i - 1]))
      return unexpected(RopeError(spec.name, "sampling", rope_error::PrecisionLoss{"generated arc increments collapse in f64"}));

  // Reference positions.
  out.positions.reserve(s.size());
  for (double x : s) {
    const auto p = static_cast<std::size_t>(std::lower_bound(arc.begin(), arc.end(), x) - arc.begin());
    // Samples that fall on a vertex copy it exactly. Otherwise p ≥ 1 (since arc[0] = 0 always
    // matches) and p < size (since x ≤ L), so the interpolation below is between valid neighbours.
    if (p < arc.size() && arc[p] == x) {
      out.positions.push_back(v[p]);
      continue;
    }
    const double t = (x - arc[p - 1]) / (arc[p] - arc[p - 1]);
    Vec3 q;
    for (int d = 0; d < 3; ++d) q[d] = v[p - 1][d] + (v[p][d] - v[p - 1][d]) * t;
    out.positions.push_back(q);
  }

  const std::size_t N = s.size();
  out.rest_lengths_m.reserve(N - 1);
  out.particle_masses_kg.assign(N, 0.0);
  for (std::size_t k = 0; k + 1 < N; ++k) {
    const double r = s[k + 1] - s[k];
    out.rest_lengths_m.push_back(r);
    // Each segment's mass goes half to each end. For example, density 2 and segments 0.5 and 1.0
    // give masses 0.5, 1.5 and 1.0.
    const double h = (m.linear_density_kg_m * r) * 0.5;
    out.particle_masses_kg[k] += h;
    out.particle_masses_kg[k + 1] += h;
  }
  for (double mass : out.particle_masses_kg)
    if (!positive(mass)) return fail("particle_masses_kg", kPos);
  for (std::uint32_t k = 0; k + 1 < N; ++k) out.edges.push_back({k, k + 1});
  // Bending elements join particles two apart along the chain.
  for (std::uint32_t k = 0; k + 2 < N; ++k) out.bends.push_back({k, k + 2});
  // Each vertex arc is a knot, so the index found is that vertex's particle.
  for (double a : arc) out.vertex_particles.push_back(index_of(s, a));
  for (std::size_t i = 0; i < R + K; ++i) {
    const double x = i < R ? spec.required_samples_m[i] : spec.named_locations[i - R].arc_length_m;
    const double y = snapped[i];
    // Each record holds the requested arc, the snapped arc, their distance and the particle at the
    // snapped arc.
    ResolvedLocation r{x, y, std::abs(y - x), index_of(s, y)};
    if (i < R)
      out.required_samples.push_back(r);
    else
      out.named_locations.emplace(spec.named_locations[i - R].name, r);
  }
  return out;
}

RopeResult<ResolvedLocation> SampledRope::resolve_location(const RopeLocation& where) const {
  using std::unexpected;
  // Sampling always yields at least two arcs, so back() is valid.
  const double Lp = arc_lengths_m.back();
  // Start and End resolve without tolerance checks to the first and last particles.
  if (std::holds_alternative<location::Start>(where)) return ResolvedLocation{0, 0, 0, 0};
  if (std::holds_alternative<location::End>(where))
    return ResolvedLocation{Lp, Lp, 0, static_cast<std::uint32_t>(arc_lengths_m.size() - 1)};
  if (const auto* n = std::get_if<location::Named>(&where)) {
    const auto it = named_locations.find(n->name);
    if (it == named_locations.end())
      return unexpected(RopeError(name, "location.name", rope_error::UnknownLocation{n->name}));
    return it->second;
  }
  const auto& a = std::get<location::ArcLength>(where);
  if (!(finite(a.tolerance_m) && a.tolerance_m >= 0))
    return unexpected(RopeError(name, "location.tolerance_m", rope_error::InvalidValue{"must be finite and nonnegative"}));
  if (!finite(a.arc_length_m))
    return unexpected(RopeError(name, "location.arc_length_m", rope_error::InvalidValue{"must be finite"}));
  if (a.arc_length_m < 0 || a.arc_length_m > Lp)
    return unexpected(RopeError(name, "location.arc_length_m", rope_error::LocationOutOfRange{a.arc_length_m, Lp}));
  // A free arc length resolves to the nearest particle, and the lower one on ties; it fails only
  // if that particle lies farther than the caller's tolerance.
  const double g = nearest_arc(arc_lengths_m, a.arc_length_m);
  const double d = std::abs(g - a.arc_length_m);
  if (d > a.tolerance_m)
    return unexpected(
        RopeError(name, "location.arc_length_m", rope_error::OutsideTolerance{a.arc_length_m, g, a.tolerance_m}));
  return ResolvedLocation{a.arc_length_m, g, d, index_of(arc_lengths_m, g)};
}

// ---- builder ------------------------------------------------------------------------

namespace {
constexpr std::string_view kOverflow = "value overflows or underflows native precision";

RopeError precision(const RopeSpec& spec, std::string_view path, std::string_view text) {
  return RopeError(spec.name, path, rope_error::PrecisionLoss{std::string(text)});
}

RopeResult<double> convert(const RopeSpec& spec, std::string_view path, double value) {
  // Only finiteness is checked; the value passes through unchanged.
  if (!finite(value)) return std::unexpected(precision(spec, path, kOverflow));
  return value;
}
}  // namespace

// ω = 2πf, ω² and 4ζ² are computed only to prove that the stiffness and damping arithmetic stays
// finite; the result keeps the original f and ζ. A positive ζ whose square underflows to 0, or an
// f whose ω² underflows to 0, is rejected.
RopeResult<SpringCoefficients> spring(std::string_view rope, std::string_view path, double f, double z) {
  const auto fail = [&](std::string_view text) {
    return std::unexpected(RopeError(rope, path, rope_error::PrecisionLoss{std::string(text)}));
  };
  if (!finite(f) || !finite(z)) return fail(kOverflow);
  const double w = f * 6.283185307179586;
  const double w2 = w * w;
  const double z2 = z * z;
  const double z4 = 4.0 * z2;
  if (std::isnan(w2) || std::isinf(w2) || w2 == 0 || !finite(z4) || (z > 0 && z2 == 0))
    return fail("native spring coefficient arithmetic overflows or underflows");
  return SpringCoefficients{f, z};
}

RopeResult<BuiltRope> build_rope(const RopeSpec& spec) {
  using std::unexpected;
  auto sampled = sample_rope(spec);
  if (!sampled) return unexpected(std::move(sampled.error()));
  const SampledRope& S = *sampled;
  const std::size_t N = S.particle_count();

  // Placement, written out operation by operation (no fused multiply-add).
  const auto& q = spec.rotation_xyzw;
  const double norm = std::hypot(std::hypot(std::hypot(q[0], q[1]), q[2]), q[3]);
  // Dividing by the norm removes the up-to-1e-10 deviation allowed by sample_rope.
  const double ux = q[0] / norm, uy = q[1] / norm, uz = q[2] / norm, w = q[3] / norm;
  const auto& T = spec.translation_m;
  std::vector<Vec3> world;
  world.reserve(N);
  for (std::size_t i = 0; i < N; ++i) {
    const auto& p = S.positions[i];
    const double a1 = uy * p[2], a2 = uz * p[1], b1 = uz * p[0], b2 = ux * p[2], c1 = ux * p[1], c2 = uy * p[0];
    // t = 2(u × p), and below the result is p + w·t + u × t, the quaternion rotation, followed by
    // the translation. For example, u = (0, 0, sin 45°) and w = cos 45° take (1, 0, 0) to (0, 1,
    // 0).
    const double tx = 2 * (a1 - a2), ty = 2 * (b1 - b2), tz = 2 * (c1 - c2);
    const double wx = w * tx, wy = w * ty, wz = w * tz;
    const double m1 = uy * tz, m2 = uz * ty, m3 = uz * tx, m4 = ux * tz, m5 = ux * ty, m6 = uy * tx;
    // The grouping of the additions fixes the rounding, so the same spec always yields the same
    // bits.
    const double x = T[0] + ((m1 + (p[0] + wx)) - m2);
    const double y = T[1] + ((m3 + (p[1] + wy)) - m4);
    const double z = T[2] + (((p[2] + wz) + m5) - m6);
    if (!finite(x) || !finite(y) || !finite(z)) return unexpected(precision(spec, cat("native.positions[", i, "]"), kOverflow));
    world.push_back({x, y, z});
  }

  // Elements against the placed positions: axial, then bending.
  const std::size_t E = S.edges.size();
  // Rotation keeps distances, so any gap between d and r comes from rounding. Near a translation
  // of 1e12, doubles are about 1.2e-4 apart, enough to fail a 0.1 m segment against a 1e-9
  // tolerance.
  const auto check_element = [&](std::size_t k, std::uint32_t a, std::uint32_t b, double r) -> bool {
    const double dx = world[b][0] - world[a][0], dy = world[b][1] - world[a][1], dz = world[b][2] - world[a][2];
    const double sx = dx * dx, sy = dy * dy, sz = dz * dz;
    const double d = std::sqrt(sx + sy + sz);
    (void)k;
    return !(r == 0 || !finite(d) || d == 0 || std::abs(d / r - 1) > spec.max_native_edge_relative_error);
  };
  for (std::size_t k = 0; k < E + S.bends.size(); ++k) {
    const bool axial = k < E;
    const auto [a, b] = axial ? S.edges[k] : S.bends[k - E];
    // Elements are numbered axial first, 0 to E−1, then bends; a bend's rest length is the
    // unplaced distance between its ends. Errors name edges[k] for both kinds.
    const double r = axial ? S.rest_lengths_m[k] : distance(S.positions[a], S.positions[b]);
    if (!check_element(k, a, b, r))
      return unexpected(precision(spec, cat("native.edges[", k, "].rest_length"),
                                  "edge collapses, overflows, or exceeds native rest-distance tolerance"));
  }
  for (std::size_t i = 0; i < N; ++i) {
    const double mass = S.particle_masses_kg[i];
    if (!finite(mass)) return unexpected(precision(spec, cat("native.masses[", i, "]"), kOverflow));
    // A finite but tiny mass can still have an infinite inverse.
    if (!finite(1.0 / mass))
      return unexpected(precision(spec, cat("native.masses[", i, "]"), "inverse particle mass overflows"));
  }
  {
    // The rest centre of mass is computed only to prove it finite; the result is not kept.
    double M = 0, sx = 0, sy = 0, sz = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const double mass = S.particle_masses_kg[i];
      const double px = mass * world[i][0], py = mass * world[i][1], pz = mass * world[i][2];
      M += mass;
      sx += px;
      sy += py;
      sz += pz;
    }
    if (!finite(M) || !finite(sx) || !finite(sy) || !finite(sz) || !finite(sx / M) || !finite(sy / M) ||
        !finite(sz / M))
      return unexpected(precision(spec, "native.rest_center_of_mass", "mass-weighted position arithmetic overflows"));
  }
  auto axial = spring(spec.name, "material.axial", spec.material.axial.natural_frequency_hz,
                      spec.material.axial.damping_ratio);
  if (!axial) return unexpected(std::move(axial.error()));
  auto bending = spring(spec.name, "material.bending", spec.material.bending.natural_frequency_hz,
                        spec.material.bending.damping_ratio);
  if (!bending) return unexpected(std::move(bending.error()));
  auto radius = convert(spec, "collision.radius_m", spec.collision.radius_m);
  if (!radius) return unexpected(std::move(radius.error()));

  BuiltRope out{{}, spec, {}};
  SoftBodyDesc& d = out.desc;
  d.positions = std::move(world);
  d.masses = S.particle_masses_kg;
  d.axial = S.edges;
  d.bending = S.bends;
  d.segments = S.edges;
  d.default_axial = *axial;
  d.default_bending = *bending;
  d.particle_radius = *radius;
  d.native_flag = spec.collision.native_flag;
  d.native_settings = spec.native_settings;
  auto damping = convert(spec, "material.linear_damping", spec.material.linear_damping);
  if (!damping) return unexpected(std::move(damping.error()));
  d.linear_damping = *damping;
  d.collider_radius = *radius;
  auto friction = convert(spec, "collision.friction", spec.collision.friction);
  if (!friction) return unexpected(std::move(friction.error()));
  d.friction = *friction;
  d.restitution = 0;
  d.groups = spec.collision.groups;
  d.group_test_mode = 0;
  if (!spec.material.native_axial_flag)
    for (std::uint32_t k = 0; k < E; ++k) d.markers.push_back(k);
  // Coefficient entries use the same numbering as the element checks: axial elements at 0 to E−1,
  // bends from E.
  for (std::uint32_t k = 0; k < E; ++k) d.element_coefficients.emplace_back(k, *axial);
  // A positive reference length rescales each axial frequency by ref / rest length, so shorter
  // segments ring faster. For example, 10 Hz with ref 1 and a rest length of 0.25 gives 40 Hz. A
  // value of 0 leaves every element at the default.
  if (const double ref = spec.material.axial_reference_length_m; ref > 0)
    for (std::uint32_t k = 0; k < E; ++k) {
      auto scaled = spring(spec.name, "material.axial", axial->frequency_hz * (ref / S.rest_lengths_m[k]),
                           axial->damping_ratio);
      if (!scaled) return unexpected(std::move(scaled.error()));
      d.element_coefficients[k].second = *scaled;
    }
  for (std::uint32_t j = 0; j < S.bends.size(); ++j)
    d.element_coefficients.emplace_back(static_cast<std::uint32_t>(E) + j, *bending);
  out.sampled = std::move(*sampled);
  return out;
}

// ---- diagnostics -----------------------------------------------------------------------

std::string DiagnosticError::debug() const {
  // Any kind other than ParticleCount formats as NonFiniteNumber.
  if (kind == DiagnosticErrorKind::ParticleCount)
    return cat("ParticleCount { expected: ", expected, ", actual: ", actual, " }");
  return "NonFiniteNumber";
}

zorvane_base::Result<FiniteScalar, DiagnosticError> FiniteScalar::make(double v) {
  if (!finite(v)) return std::unexpected(DiagnosticError{});
  return FiniteScalar{v};
}

std::string_view non_finite_class(double v) {
  // NaN is tested first; otherwise the sign picks which infinity.
  if (std::isnan(v)) return "nan";
  return v > 0 ? "positive_infinity" : "negative_infinity";
}

namespace {
using Kind = ScalarObservation::Kind;
ScalarObservation checked(double v) {
  // Finite values become numbers; others carry their NaN or infinity class as the reason.
  return finite(v) ? ScalarObservation::of(v) : ScalarObservation::why(Kind::NonFinite, non_finite_class(v));
}
bool finite3(const Vec3& p) { return finite(p[0]) && finite(p[1]) && finite(p[2]); }
}  // namespace

ScalarObservation length(const Vec3& a, const Vec3& b) {
  // Non-finite endpoints are reported as such rather than as whatever distance they would produce.
  if (!finite3(a) || !finite3(b)) return ScalarObservation::why(Kind::NonFinite, "non_finite_position");
  return checked(distance(a, b));
}

zorvane_base::Result<GeometryDiagnostics, DiagnosticError> diagnose_geometry(const SampledRope& sampled,
                                                                             const std::vector<Vec3>& p) {
  const std::size_t N = sampled.particle_count();
  // Positions must match the sampled particle count one for one.
  if (p.size() != N)
    return std::unexpected(DiagnosticError{DiagnosticErrorKind::ParticleCount, N, p.size()});
  GeometryDiagnostics g;
  // max starts at 0, so a rope whose segments are all shorter than rest reports a maximum strain
  // of 0.
  double total = 0, max = 0;
  bool total_valid = true, strain_valid = true;
  g.segments.reserve(sampled.edges.size());
  for (std::size_t k = 0; k < sampled.edges.size(); ++k) {
    const auto [i, j] = sampled.edges[k];
    const double r = sampled.rest_lengths_m[k];
    SegmentDiagnostic s{length(p[i], p[j]), {}, {i, j}, r};
    if (s.current_length_m.has_value()) {
      total = total + s.current_length_m.value;
      // Strain is current over rest minus one: 1.1 m over a 1 m rest length gives 0.1.
      const double st = s.current_length_m.value / r - 1;
      if (finite(st)) {
        s.strain = ScalarObservation::of(st);
        max = std::max(max, st);
      } else {
        s.strain = ScalarObservation::why(Kind::NonFinite, non_finite_class(st));
        strain_valid = false;
      }
    } else {
      s.strain = ScalarObservation::why(Kind::NonFinite, "non_finite_segment_length");
      // A missing segment length invalidates both the total and the maximum strain.
      total_valid = strain_valid = false;
    }
    g.segments.push_back(std::move(s));
  }
  g.curvature.reserve(N);
  for (std::size_t i = 0; i < N; ++i) {
    CurvatureDiagnostic c;
    const auto endpoint = ScalarObservation::why(Kind::Undefined, "endpoint");
    c.previous_length_m = i == 0 ? endpoint : length(p[i - 1], p[i]);
    c.next_length_m = i + 1 == N ? endpoint : length(p[i], p[i + 1]);
    // Sets the turning angle, curvature and radius to the same observation at once.
    const auto all = [&](ScalarObservation o) { c.turning_angle_rad = c.curvature_per_m = c.radius_m = o; };
    if (!finite3(p[i])) {
      all(ScalarObservation::why(Kind::NonFinite, "non_finite_position"));
    } else if (i == 0 || i + 1 == N) {
      all(endpoint);
    } else if (!c.previous_length_m.has_value() || !c.next_length_m.has_value()) {
      all(ScalarObservation::why(Kind::NonFinite, "non_finite_adjacent_segment"));
    } else if (c.previous_length_m.value == 0 || c.next_length_m.value == 0) {
      all(ScalarObservation::why(Kind::Undefined, "collapsed_adjacent_segment"));
    } else {
      const double l1 = c.previous_length_m.value, l2 = c.next_length_m.value;
      Vec3 t1, t2;
      for (int d = 0; d < 3; ++d) {
        t1[d] = (p[i][d] - p[i - 1][d]) / l1;
        t2[d] = (p[i + 1][d] - p[i][d]) / l2;
      }
      const double cx = t1[1] * t2[2] - t1[2] * t2[1], cy = t1[2] * t2[0] - t1[0] * t2[2],
                   cz = t1[0] * t2[1] - t1[1] * t2[0];
      // atan2 of the cross product's size over the dot product stays accurate for both tiny and
      // near-π angles between the unit tangents.
      const double theta = std::atan2(std::hypot(std::hypot(cx, cy), cz), t1[0] * t2[0] + t1[1] * t2[1] + t1[2] * t2[2]);
      c.turning_angle_rad = checked(theta);
      // The angle is spread over half of each adjacent segment. For a right angle between two 1 m
      // segments, κ = π/2 ≈ 1.571 per metre and the radius is about 0.637 m.
      const double kappa = theta / (0.5 * l1 + 0.5 * l2);
      c.curvature_per_m = checked(kappa);
      // A straight joint has zero curvature, and its radius is reported as undefined rather than
      // infinite.
      c.radius_m = kappa == 0 ? ScalarObservation::why(Kind::Undefined, "straight_limit_infinite_radius")
                              : checked(1 / kappa);
    }
    c.arc_length_m = sampled.arc_lengths_m[i];
    c.index = static_cast<std::uint32_t>(i);
    g.curvature.push_back(std::move(c));
  }
  // positions_finite covers every particle, including endpoints skipped by the curvature checks.
  g.positions_finite = std::all_of(p.begin(), p.end(), finite3);
  g.total_length_m = !total_valid ? ScalarObservation::why(Kind::NonFinite, "non_finite_segment") : checked(total);
  g.max_strain = !strain_valid ? ScalarObservation::why(Kind::NonFinite, "non_finite_strain") : ScalarObservation::of(max);
  return g;
}

}  // namespace tarvex_rope
