/*
 * Computes a paint film on a target obstacle by walking a robot's baked cycle, spraying from the
 * tool link onto small surface patches, and turns the film into face colours, a legend and summary
 * figures. coat_walk checks the options and the trigger, collects other enabled obstacles as
 * fixtures that can block or catch spray, and builds patches with a bucket grid over their
 * centroids. It then walks the timeline twice: first only counting sub-steps against a cap, then
 * spraying through Walk::step. Walk holds references to the buckets, surface, fixtures and
 * trigger, so those must outlive it, and it gathers its totals in a Tally. finish reduces the
 * patches and the tally into a FilmCoat, and recorded snapshots become FilmStages coloured with
 * the final palette.
 */
#include "zorvane_scene/coat/paint/film.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include <Eigen/Geometry>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_collide/aabb.hpp"
#include "zorvane_scene/analysis/track_pose.hpp"
#include "zorvane_scene/coat/paint/surface.hpp"
#include "zorvane_scene/coat/paint/trigger.hpp"
#include "zorvane_scene/scene.hpp"

namespace zorvane_scene::coat {

using Eigen::Vector3d;
using zorvane_base::cat;
using zorvane_base::Pose;

// ---- colours ------------------------------------------------------------------------

Rgb srgb_to_linear(std::uint32_t code) {
  // The code is read as 0xRRGGBB, with red in the high byte (i = 0 shifts by 16). Each byte goes
  // through the sRGB decoding curve: linear below 0.04045 and a 2.4 power above. For example, byte
  // 0xFF gives c = 1 and ((1 + 0.055)/1.055)^2.4 = 1.
  Rgb out{};
  for (int i = 0; i < 3; ++i) {
    const float c = static_cast<float>((code >> (8 * (2 - i))) & 0xFFu) / 255.0f;
    out[i] = c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
  }
  return out;
}

namespace {

// The most paint (m³/s) a gun may deliver into a film, a thousand litres a
// second: far past any applicator, and far enough from the range of a
// double that the film, its sums and its statistics stay finite. A flow of
// 1e308 would carry them to infinity and NaN.
constexpr double kMaxFlow = 1.0;

// Each test is written as !(x <= kMaxFlow) so that a NaN flow fails as well as a large one. A
// non-finite density is reported as a pattern that integrates to zero.
zorvane_base::Result<void, CoatError> flows_bounded(const Trigger& trigger) {
  for (const Prepared& gun : trigger.prepared) {
    if (!(gun.flow <= kMaxFlow))
      return std::unexpected(CoatError::applicator(cat("flow must be at most 1 m^3/s for a film, got ", gun.flow)));
    if (!std::isfinite(gun.density))
      return std::unexpected(CoatError::applicator("the pattern integrates to zero over its own footprint"));
  }
  // Without spans there are no brush scalings to check. With them, each span's brush flow
  // multiplies its applicator's flow: 2 × 0.6 gives 1.2 m³/s, which is refused.
  if (!trigger.spans) return {};
  for (const TriggerSpan& w : *trigger.spans) {
    const double flow = trigger.prepared[w.applicator].flow;
    if (!(w.flow * flow <= kMaxFlow))
      return std::unexpected(CoatError::brush(cat("brush `", trigger.brushes[w.brush], "`: flow ", w.flow,
                                                  " times its applicator's ", flow, " m^3/s is over 1 m^3/s")));
  }
  return {};
}


// Fixed colour tables as 0xRRGGBB codes, converted with srgb_to_linear where they are used: ten
// steps for the amount style, six each for the thin and thick sides of a spec band, and the
// in-band and bare colours.
constexpr std::array<std::uint32_t, 10> kAmountRamp{0x86B6EF, 0x6DA7EC, 0x5598E7, 0x3987E5, 0x2A78D6,
                                                    0x256ABF, 0x1C5CAB, 0x184F95, 0x104281, 0x0D366B};
constexpr std::array<std::uint32_t, 6> kThin{0xCDE2FB, 0x9EC5F4, 0x6DA7EC, 0x3987E5, 0x1C5CAB, 0x0D366B};
constexpr std::array<std::uint32_t, 6> kThick{0xF9D3D2, 0xF1AAA9, 0xE97B7A, 0xE34948, 0xA52A29, 0x631615};
constexpr std::uint32_t kNeutral = 0xF0EFEC;
constexpr std::uint32_t kBare = 0x383835;

// Converts one six-entry table to linear colours; film_colors rebuilds these tables on every call
// in spec style.
std::array<Rgb, 6> side(const std::array<std::uint32_t, 6>& codes) {
  std::array<Rgb, 6> out{};
  for (std::size_t i = 0; i < 6; ++i) out[i] = srgb_to_linear(codes[i]);
  return out;
}

// ⌈x⌉ as a non-negative count, saturating; a NaN counts as 0.
std::uint64_t ceil_count(double x) {
  // For example, 2.3 gives 3, and -0.5 rounds up to -0, which fails up > 0 and gives 0. Anything
  // at or past 1.8e19, near the uint64 maximum of about 1.84e19, saturates instead of overflowing
  // the cast.
  const double up = std::ceil(x);
  if (!(up > 0)) return 0;
  if (up >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

// A thickness as whole micrometres.
std::string micrometres(double metres) { return zorvane_base::fmt_fixed(metres * 1e6, 0); }

}  // namespace

// Auto becomes Spec when a spec band is given, and Amount otherwise. With a paint colour, the ten
// steps blend from white toward it, with t running from 0.325 (i = 0) to 1.0, so the last step is
// the paint colour itself; without one, the fixed amount table is used. The scale is the spec's
// upper bound when there is one, else `largest`. Bare prefers the substrate, then the target's
// colour, then the fixed bare colour.
FilmPalette FilmPalette::resolve(FilmStyle style, const std::optional<std::pair<double, double>>& spec,
                                 const std::optional<Rgb>& paint_color, const std::optional<Rgb>& substrate,
                                 const std::optional<Rgb>& target_color, double largest) {
  FilmPalette p;
  p.style = style == FilmStyle::Auto ? (spec ? FilmStyle::Spec : FilmStyle::Amount) : style;
  p.spec = spec;
  for (std::size_t i = 0; i < 10; ++i) {
    if (paint_color) {
      const float t = (static_cast<float>(i + 1) / 10.0f) * 0.75f + 0.25f;
      for (int c = 0; c < 3; ++c) p.colors[i][c] = 1.0f - (1.0f - (*paint_color)[c]) * t;
    } else {
      p.colors[i] = srgb_to_linear(kAmountRamp[i]);
    }
  }
  p.scale = spec ? spec->second : largest;
  p.bare = substrate ? *substrate : target_color ? *target_color : srgb_to_linear(kBare);
  return p;
}

// Amount style picks step ⌈v/scale·n⌉, clamped to 1..n. With a scale of 40 µm and n = 10, 13 µm
// gives ⌈3.25⌉ = 4, the fourth colour, and anything past the scale takes the last. A thickness
// that is zero, negative or NaN, or a scale that is not positive, is shown bare.
std::vector<Rgb> film_colors(std::span<const double> thickness, const FilmPalette& palette) {
  std::vector<Rgb> out;
  out.reserve(thickness.size());
  const std::size_t n = palette.colors.size();
  if (palette.style != FilmStyle::Spec) {
    const double scale = palette.scale;
    for (const double v : thickness) {
      if (!(v > 0) || !(scale > 0)) {
        out.push_back(palette.bare);
        continue;
      }
      const std::uint64_t k = ceil_count(v / scale * static_cast<double>(n));
      out.push_back(palette.colors[std::min<std::uint64_t>(std::max<std::uint64_t>(k, 1), n) - 1]);
    }
    return out;
  }
  // Spec style measures the distance from the band's middle in half-widths, z = (v − mid)/half,
  // then picks step k = ⌈5|z|⌉ on the thin or thick side. With a 20–40 µm band (mid 30, half 10),
  // 35 µm gives z = 0.5 and k = 3, the third thick colour; only the exact middle gives k = 0 and
  // neutral, and k from 6 up clamps to the sixth colour.
  const std::array<Rgb, 6> thin = side(kThin);
  const std::array<Rgb, 6> thick = side(kThick);
  const Rgb neutral = srgb_to_linear(kNeutral);
  // Without a spec the band runs from 0 to the scale; the 1e-12 floors keep the division finite
  // when the scale or band is zero.
  const auto [low, high] = palette.spec ? *palette.spec : std::pair(0.0, std::max(palette.scale, 1e-12));
  const double mid = (low + high) / 2;
  const double half = std::max((high - low) / 2, 1e-12);
  for (const double v : thickness) {
    if (!(v > 0)) {
      out.push_back(palette.bare);
      continue;
    }
    const double z = (v - mid) / half;
    const std::uint64_t k = ceil_count(std::abs(z) * 5);
    if (k == 0) {
      out.push_back(neutral);
    } else {
      out.push_back((z < 0 ? thin : thick)[std::min<std::uint64_t>(k, 6) - 1]);
    }
  }
  return out;
}

// The spec legend has 13 stops before bare, running thick to thin: six thick colours labelled ">
// high" and "high" at the top, neutral labelled with the middle, then six thin colours with stops
// 11 and 12 labelled "low" and "< low". The amount legend runs from the top step down and labels
// only steps n−1, n/2 and 0, each with its upper bound scale·(j+1)/n. With n = 10 these are 100 %,
// 60 % and 10 % of the scale.
std::vector<LegendStop> film_legend(const FilmPalette& palette) {
  std::vector<LegendStop> out;
  if (palette.style == FilmStyle::Spec) {
    const auto [low, high] = palette.spec ? *palette.spec : std::pair(0.0, palette.scale);
    const double mid = (low + high) / 2;
    out.reserve(14);
    for (int i = 5; i >= 0; --i) out.push_back({srgb_to_linear(kThick[i]), ""});
    out[0].label = cat("> ", micrometres(high));
    out[1].label = micrometres(high);
    out.push_back({srgb_to_linear(kNeutral), micrometres(mid)});
    for (int i = 0; i < 6; ++i) out.push_back({srgb_to_linear(kThin[i]), ""});
    out[11].label = micrometres(low);
    out[12].label = cat("< ", micrometres(low));
  } else {
    const std::size_t n = palette.colors.size();
    out.reserve(n + 1);
    for (std::size_t j = n; j-- > 0;) {
      const double x = palette.scale * static_cast<double>(j + 1) / static_cast<double>(n);
      std::string label;
      if (j == n - 1) {
        label = palette.spec ? cat(micrometres(palette.spec->second), "+") : micrometres(x);
      } else if (j == n / 2 || j == 0) {
        label = micrometres(x);
      }
      out.push_back({palette.colors[j], std::move(label)});
    }
  }
  out.push_back({palette.bare, "uncoated"});
  return out;
}

// ---- the walk -----------------------------------------------------------------------

namespace {

using zorvane_collide::Aabb;

// Another obstacle as the target sees it.
struct Fixture {
  std::string name;
  zorvane_collide::ObstacleCollider surface;  // exact surface, its own frame
  Pose pose;    // X_FT: target frame into the obstacle's
  Aabb bounds;  // target frame
};

// Running totals for one walk: sprayed and landed volume per brush, indexed like trigger.brushes,
// overspray per fixture, indexed like the fixture list, and the time the gun was on and the time
// it was too close.
struct Tally {
  std::vector<double> sprayed_by_brush;
  std::vector<double> deposited_by_brush;
  std::vector<double> overspray;  // per fixture
  std::vector<std::pair<std::string, double>> named_overspray;
  double gun_on_time = 0;
  double too_close_time = 0;
  double sprayed_volume = 0;
  double overspray_volume = 0;

  // Rebuilds the total and the named list from the per-fixture sums and keeps only fixtures that
  // caught paint, in fixture order. Both are reset first, so a second call does not double count.
  void name_overspray(const std::vector<Fixture>& fixtures) {
    overspray_volume = 0;
    named_overspray.clear();
    for (std::size_t i = 0; i < fixtures.size(); ++i) {
      overspray_volume += overspray[i];
      if (overspray[i] > 0) named_overspray.emplace_back(fixtures[i].name, overspray[i]);
    }
  }
};

// Closed intervals on all three axes, so boxes that only touch still count as overlapping.
bool overlaps(const Aabb& a, const Aabb& b) {
  return (a.min.array() <= b.max.array()).all() && (b.min.array() <= a.max.array()).all();
}

// The smallest box holding both points, used to cull ray segments before any exact cast.
Aabb spanned(const Vector3d& a, const Vector3d& b) { return Aabb{a.cwiseMin(b), a.cwiseMax(b)}; }

// The tool at one instant, in the target frame.
struct ToolPose {
  Vector3d position;
  Eigen::Quaterniond rotation;
};

// Every patch counts toward surface_area and deposited_volume (film × area). Only addressed
// patches count toward the mean, the area-weighted sigma, min, max, uncoated area and spec areas.
// For example, addressed areas 1 and 3 with films of 10 and 20 µm give a mean of (10 + 60)/4 =
// 17.5 µm.
FilmCoat finish(std::string target, const Patches& patches, const Pose& pose, const std::optional<Rgb>& target_color,
                const CoatOptions& options, const Tally& tally, const Trigger& trigger) {
  FilmCoat f;
  const std::size_t n = patches.triangles.size();
  double weighted = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = patches.areas[i];
    f.surface_area += a;
    f.deposited_volume += patches.film[i] * a;
    if (patches.addressed[i]) {
      f.total_area += a;
      weighted += patches.film[i] * a;
    }
  }
  if (f.total_area > 0) {
    f.mean = weighted / f.total_area;
    double spread = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (patches.addressed[i]) spread += patches.areas[i] * (patches.film[i] - f.mean) * (patches.film[i] - f.mean);
    f.sigma = std::sqrt(spread / f.total_area);
  }
  // lo starts at infinity so that when no patch is addressed, min reports 0 rather than infinity.
  double lo = std::numeric_limits<double>::infinity();
  double hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!patches.addressed[i]) continue;
    const double h = patches.film[i];
    const double a = patches.areas[i];
    lo = std::min(lo, h);
    hi = std::max(hi, h);
    if (h <= 0) f.uncoated_area += a;
    if (options.spec) {
      if (h < options.spec->first) {
        f.thin_area += a;
      } else if (h > options.spec->second) {
        f.thick_area += a;
      }
    }
  }
  f.min = std::isfinite(lo) ? lo : 0.0;
  f.max = hi;
  if (options.spec)
    f.in_spec_ratio = f.total_area > 0 ? 1 - (f.thin_area + f.thick_area) / f.total_area : 0.0;
  f.spec = options.spec;
  f.sprayed_volume = tally.sprayed_volume;
  // What was sprayed but landed neither on the target nor on a fixture; the floor at 0 absorbs
  // rounding.
  f.lost_volume = std::max(tally.sprayed_volume - f.deposited_volume - tally.overspray_volume, 0.0);
  f.gun_on_time = tally.gun_on_time;
  f.too_close_time = tally.too_close_time;
  // Lists only brushes that sprayed a positive amount, in trigger.brushes order.
  for (std::size_t b = 0; b < trigger.brushes.size(); ++b) {
    if (!(tally.sprayed_by_brush[b] > 0)) continue;
    f.sprayed_by_brush.emplace_back(trigger.brushes[b], tally.sprayed_by_brush[b]);
    f.deposited_by_brush.emplace_back(trigger.brushes[b], tally.deposited_by_brush[b]);
  }
  f.overspray = tally.named_overspray;
  // The palette scale is the spec's upper bound, or else the thickest addressed patch, so amount
  // colours span 0 up to the observed maximum.
  f.palette = FilmPalette::resolve(options.style, options.spec, options.paint_color, options.substrate, target_color,
                                   options.spec ? options.spec->second : f.max);
  f.target = std::move(target);
  f.mesh.vertices.reserve(patches.vertices.size());
  for (const Vector3d& v : patches.vertices) f.mesh.vertices.push_back({v.x(), v.y(), v.z()});
  f.mesh.triangles = patches.triangles;
  f.mesh.face_colors = film_colors(patches.film, f.palette);
  f.thickness = patches.film;
  f.addressed = patches.addressed;
  f.pose = pose;
  f.patch_size = options.patch_size;
  f.patch_count = n;
  return f;
}

// Everything one walk reads, prepared once.
class Walk {
 public:
  // max_incidence is clamped to [0, π/2] before taking the cosine, so m_cos_max lies in [0, 1].
  // m_grid is the whole bucket box, from origin to origin + counts·cell; deposit uses it to skip
  // reach boxes that miss every bucket.
  Walk(const Buckets& buckets, const zorvane_collide::ObstacleCollider& surface,
       const std::vector<Fixture>& fixtures, const Trigger& trigger, const CoatOptions& options, bool self_shadow)
      : m_buckets(buckets),
        m_surface(surface),
        m_fixtures(fixtures),
        m_trigger(trigger),
        m_patch(options.patch_size),
        m_cos_max(std::cos(std::clamp(options.max_incidence, 0.0, std::numbers::pi / 2))),
        m_self_shadow(self_shadow) {
    m_tally.sprayed_by_brush.assign(trigger.brushes.size(), 0.0);
    m_tally.deposited_by_brush.assign(trigger.brushes.size(), 0.0);
    m_tally.overspray.assign(fixtures.size(), 0.0);
    const Vector3d extent = Vector3d(static_cast<double>(buckets.counts[0]), static_cast<double>(buckets.counts[1]),
                                     static_cast<double>(buckets.counts[2])) *
                            buckets.cell;
    m_grid = Aabb{buckets.origin, buckets.origin + extent};
  }

  // The sub-steps a step from p0 to p1 is cut into.
  std::uint64_t substeps(const Vector3d& p0, const Vector3d& p1) const {
    // Each sub-step covers at most half a patch of tool travel. A 10 mm move with 2 mm patches
    // gives ⌈10/1⌉ = 10 sub-steps, and a tool that does not move still takes one.
    return std::max<std::uint64_t>(1, ceil_count((p1 - p0).norm() / (m_patch / 2)));
  }

  // One step from (t, a) to (t1, b); true when any paint landed.
  bool step(Patches& film, double t, double t1, const ToolPose& a, const ToolPose& b) {
    // The step is cut into n equal sub-steps, each sampled at its midpoint in time (tau) and in
    // pose fraction (s). Position is blended linearly and rotation is slerped.
    const std::uint64_t n = substeps(a.position, b.position);
    const double h = (t1 - t) / static_cast<double>(n);
    Eigen::Quaterniond qb = b.rotation;
    // q and −q are the same rotation; flipping b onto a's side when the dot is negative makes
    // slerp take the shorter arc.
    const double dot = a.rotation.dot(qb);
    if (dot < 0) qb.coeffs() = -qb.coeffs();
    bool landed_any = false;
    for (std::uint64_t i = 0; i < n; ++i) {
      const double tau = t + h * (static_cast<double>(i) + 0.5);
      const double s = (static_cast<double>(i) + 0.5) / static_cast<double>(n);
      // A sub-step with the gate low or no active spray adds no paint and no gun-on time.
      if (!m_trigger.gate_high(tau)) continue;
      const std::optional<Spraying> on = m_trigger.sprays(tau);
      if (!on) continue;
      const Vector3d P = (1 - s) * a.position + s * b.position;
      // |dot| ≥ 1 means both rotations match, so a is used directly and slerp is not called.
      const Eigen::Quaterniond q = std::abs(dot) >= 1 ? a.rotation : slerp(a.rotation, qb, s);
      const Eigen::Matrix3d R = q.toRotationMatrix();
      const Prepared& gun = m_trigger.prepared[on->applicator];
      bool too_close = false;
      const double landed = deposit(film, gun, P, R, h, on->flow, too_close);
      if (!m_fixtures.empty()) overspray(gun, P, R, h, on->flow);
      m_tally.gun_on_time += h;
      if (too_close) m_tally.too_close_time += h;
      // The applicator's flow scaled by the brush flow over the sub-step. For example, h = 0.005 s
      // at 1e-6 m³/s with a brush flow of 1 gives 5e-9 m³, charged to the brush that sprayed.
      const double sprayed = h * on->flow * gun.flow;
      m_tally.sprayed_volume += sprayed;
      m_tally.sprayed_by_brush[on->brush] += sprayed;
      m_tally.deposited_by_brush[on->brush] += landed;
      if (landed > 0) landed_any = true;
    }
    return landed_any;
  }

  Tally& tally() { return m_tally; }

 private:
  // Shortest-arc interpolation; b is already on a's side.
  static Eigen::Quaterniond slerp(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b, double s) {
    // The dot is clamped so acos stays defined under rounding. When sin θ is too small to divide
    // by, the weights fall back to a normalised linear blend; otherwise the sine weights give the
    // arc blend.
    const double c = std::clamp(a.dot(b), -1.0, 1.0);
    const double theta = std::acos(c);
    const double sin_theta = std::sin(theta);
    if (!(sin_theta > 1e-12)) {
      Eigen::Quaterniond out(a.coeffs() * (1 - s) + b.coeffs() * s);
      return out.normalized();
    }
    const double wa = std::sin((1 - s) * theta) / sin_theta;
    const double wb = std::sin(s * theta) / sin_theta;
    return Eigen::Quaterniond(a.coeffs() * wa + b.coeffs() * wb);
  }

  // d runs from the tool to the patch, so a ray parameter up to `reach` covers that fraction of
  // the way. Each fixture is first culled by box overlap, then the ray is carried into the
  // fixture's frame by X_FT.
  bool fixture_blocks(const Vector3d& P, const Vector3d& d, double reach) const {
    const Aabb ray = spanned(P, P + reach * d);
    for (const Fixture& f : m_fixtures) {
      if (!overlaps(f.bounds, ray)) continue;
      if (f.surface.cast_local_ray_with_normal(f.pose * P, f.pose.rotation * d, reach)) return true;
    }
    return false;
  }

  // The reach box runs from P back along −z for max_range and is widened on every axis by the
  // footprint radius at that range, radius·max_range/standoff. Its bucket range is clamped to the
  // grid, so only patches in those buckets are tested.
  double deposit(Patches& film, const Prepared& gun, const Vector3d& P, const Eigen::Matrix3d& R, double h,
                 double f, bool& too_close) {
    const Vector3d x = R.col(0), y = R.col(1), z = R.col(2);
    const double s0 = gun.standoff;
    const double reach = gun.max_range;
    const double widen = reach * gun.radius / s0;
    Aabb box = spanned(P, P - z * reach);
    box.min.array() -= widen;
    box.max.array() += widen;
    if (!overlaps(box, m_grid)) return 0;
    std::array<std::size_t, 3> lo{}, hi{};
    for (int k = 0; k < 3; ++k) {
      const auto cell = [&](double v) {
        const double c = std::floor((v - m_buckets.origin[k]) / m_buckets.cell);
        const double last = static_cast<double>(m_buckets.counts[k] - 1);
        return static_cast<std::size_t>(std::clamp(c, 0.0, last));
      };
      lo[k] = cell(box.min[k]);
      hi[k] = cell(box.max[k]);
    }
    const double weight = f * gun.density;
    double landed = 0;
    for (std::size_t cz = lo[2]; cz <= hi[2]; ++cz)
      for (std::size_t cy = lo[1]; cy <= hi[1]; ++cy)
        for (std::size_t cx = lo[0]; cx <= hi[0]; ++cx) {
          const std::size_t cell = m_buckets.index({cx, cy, cz});
          for (std::uint32_t k = m_buckets.starts[cell]; k < m_buckets.starts[cell + 1]; ++k) {
            const std::uint32_t i = m_buckets.items[k];
            const Vector3d d = film.centroids[i] - P;
            // a is the patch's depth along the spray axis, the tool's −z. Patches past max_range
            // are skipped, and so are those nearer than gun.near; the latter set too_close only
            // when they lie in front of the tool.
            const double a = -z.dot(d);
            if (a > reach) continue;
            if (a < gun.near) {
              if (a > 0) too_close = true;
              continue;
            }
            const Vector3d& normal = film.normals[i];
            const double dn = d.dot(normal);
            // g is positive only when the patch's normal points back toward the tool. For a patch
            // straight down the axis, g is the cosine of its incidence angle.
            const double g = -dn / a;
            if (!(g > 0)) continue;
            const double length = d.norm();
            // lambda stops the blocking ray one patch size short of the patch, and never more than
            // halfway, so the patch's own surface does not block it. A patch 0.1 m away with 2 mm
            // patches gives lambda = 0.98.
            const double lambda = 1 - std::min(m_patch / length, 0.5);
            if (fixture_blocks(P, d, lambda)) continue;
            // A facing patch becomes addressed as soon as a sample sees it within max_incidence.
            // This happens before the pattern and self-shadow tests. dn² ≥ cos²·|d|² is the angle
            // test without a square root.
            if (film.facing[i] && dn * dn >= m_cos_max * m_cos_max * length * length) film.addressed[i] = true;
            // sigma = standoff/a scales the patch's offset e from the spray axis back to the
            // standoff plane, where the pattern is evaluated in the tool's x and y. At a depth of
            // twice the standoff, a 10 mm offset reads as 5 mm.
            const double sigma = s0 / a;
            const Vector3d e = d + a * z;
            const double phi = gun.pattern.shape(sigma * x.dot(e), sigma * y.dot(e));
            if (!(phi > 0)) continue;
            if (m_self_shadow && m_surface.cast_local_ray_with_normal(P, d, lambda)) continue;
            // The film grows with h, incidence g, σ² (spray spreading over a larger area further
            // out), brush flow times gun density, and the pattern value. The landed volume adds
            // the patch's area.
            const double delta = h * g * sigma * sigma * weight * phi;
            film.film[i] += delta;
            landed += delta * film.areas[i];
          }
        }
    return landed;
  }

  // Each gun sample (u, w, omega) becomes a direction whose depth part is the standoff, so a ray
  // parameter of max_range/standoff reaches depth max_range. The nearest fixture hit is charged
  // h·f·landed_flow·omega, unless the target is hit at or before it.
  void overspray(const Prepared& gun, const Vector3d& P, const Eigen::Matrix3d& R, double h, double f) {
    const Vector3d x = R.col(0), y = R.col(1), z = R.col(2);
    const double reach = gun.max_range / gun.standoff;
    for (const auto& [u, w, omega] : gun.points) {
      const Vector3d D = x * u + y * w - z * gun.standoff;
      const Aabb ray = spanned(P, P + reach * D);
      std::optional<std::size_t> hit;
      double best = 0;
      for (std::size_t k = 0; k < m_fixtures.size(); ++k) {
        const Fixture& fx = m_fixtures[k];
        if (!overlaps(fx.bounds, ray)) continue;
        const auto toi = fx.surface.cast_local_ray_with_normal(fx.pose * P, fx.pose.rotation * D, reach);
        if (toi && (!hit || toi->toi < best)) {
          hit = k;
          best = toi->toi;
        }
      }
      if (!hit) continue;
      // The target is cast only when a fixture was met: the answer is the
      // same, and most rays meet nothing.
      const auto target = m_surface.cast_local_ray_with_normal(P, D, reach);
      if (target && target->toi <= best) continue;
      m_tally.overspray[*hit] += h * f * gun.landed_flow * omega;
    }
  }

  // These are references: the buckets, surface, fixtures and trigger given to the constructor must
  // outlive the Walk.
  const Buckets& m_buckets;
  const zorvane_collide::ObstacleCollider& m_surface;
  const std::vector<Fixture>& m_fixtures;
  const Trigger& m_trigger;
  double m_patch;
  double m_cos_max;
  bool m_self_shadow;
  Aabb m_grid;
  Tally m_tally;
};

CoatError bad_walk(std::string text) { return CoatError(coat_error::BadWalk{std::move(text)}); }

}  // namespace

namespace {

// The walk in `stages` slices (0 counts as 1); with `record`, a stage after
// every slice that changed the deposit.
zorvane_base::Result<std::pair<FilmCoat, std::vector<FilmStage>>, CoatError> coat_walk(
    const Scene& scene, const rollout::SequenceTimeline& timeline, std::string_view target, std::size_t robot,
    zorvane_model::LinkIndex tcp_link, const std::optional<Applicator>& applicator, const CoatOptions& options,
    std::size_t stages, bool record) {
  // All checks run before any geometry work: patch size, dt, the stage cap, then the step cap. A
  // duration that is not finite walks as zero, and a negative one is clamped to zero.
  const double p = options.patch_size;
  if (!(std::isfinite(p) && p > 0)) return std::unexpected(CoatError(coat_error::BadPatchSize{p}));
  const double dt = options.dt;
  if (!(std::isfinite(dt) && dt > 0)) return std::unexpected(bad_walk(cat("dt must be positive, got ", dt)));
  const double duration = std::isfinite(timeline.duration) ? std::max(timeline.duration, 0.0) : 0.0;
  // A stage count of zero still walks one slice; the cap is checked against the count as given.
  const std::size_t slices = std::max<std::size_t>(stages, 1);
  if (stages > kMaxFilmStages)
    return std::unexpected(bad_walk(cat("stage count ", stages, " is above the cap of ", kMaxFilmStages)));
  // Every slice ends on its own boundary, so it may add one short step.
  const double steps = std::ceil(duration / dt) + static_cast<double>(slices);
  // Written as !(x <= cap), so a count that reaches infinity is refused too. For example, 10 s at
  // dt 0.01 over 4 slices counts 1000 + 4 steps.
  if (!(steps <= static_cast<double>(kMaxFilmSteps)))
    return std::unexpected(bad_walk(cat("the walk over ", duration, " s at dt ", dt, " s takes ", steps,
                                        " steps (cap ", kMaxFilmSteps, "); use a larger dt")));

  const auto found = std::find_if(scene.obstacles.begin(), scene.obstacles.end(),
                                  [&](const Obstacle& o) { return o.name == target; });
  if (found == scene.obstacles.end())
    return std::unexpected(CoatError(coat_error::UnknownObstacle{std::string(target)}));
  const Obstacle& body = *found;
  auto surface = exact_surface(target, body.geometry);
  if (!surface) return std::unexpected(std::move(surface.error()));
  auto trigger = Trigger::resolve(scene, timeline, robot, options.gate, applicator);
  if (!trigger) return std::unexpected(std::move(trigger.error()));
  if (auto bounded = flows_bounded(*trigger); !bounded) return std::unexpected(std::move(bounded.error()));

  const Pose X_WT = body.pose;
  const Pose X_TW = X_WT.inverse();
  std::vector<Fixture> fixtures;
  if (options.occlusion) {
    // Obstacles and colliders are paired by index, up to the shorter list. An obstacle with no
    // exact surface or no collider box is left out of the fixtures without error.
    const std::size_t count = std::min(scene.obstacles.size(), scene.colliders.size());
    for (std::size_t i = 0; i < count; ++i) {
      const Obstacle& o = scene.obstacles[i];
      if (o.name == body.name || !o.enabled) continue;
      auto exact = exact_surface(o.name, o.geometry);
      if (!exact) continue;
      const auto& collider = scene.colliders[i];
      if (!collider || !collider->local_aabb) continue;
      // X_FT = X_FW·X_WT carries target-frame points into the fixture's frame; its inverse brings
      // the fixture's local box into the target frame.
      const Pose X_FT = o.pose.inverse() * X_WT;
      fixtures.push_back(Fixture{o.name, std::move(*exact), X_FT, collider->local_aabb->transformed(X_FT.inverse())});
    }
  }
  auto built = build_patches(target, body.geometry, p);
  if (!built) return std::unexpected(std::move(built.error()));
  Patches& patches = *built;
  // The facing direction is given in the world and is rotated into the target frame first.
  if (options.facing) patches.select_facing(X_TW.rotation * *options.facing, options.facing_tolerance);
  double reach = 0;
  // reach is the widest footprint at max range over all guns. Bucket cells are a third of it, but
  // never less than two patch sizes.
  for (const Prepared& gun : trigger->prepared) reach = std::max(reach, gun.radius * gun.max_range / gun.standoff);
  const Buckets buckets = build_buckets(patches.centroids, std::max(reach / 3, 2 * p));
  const bool self_shadow = options.occlusion && std::holds_alternative<zorvane_model::Mesh>(body.geometry);

  // The tool at t; none when the robot, its track or the link cannot be
  // posed (every step then sprays nothing).
  std::optional<analysis::TrackPoser> poser;
  // An out-of-range robot or link index, a missing track, or a track the poser rejects leaves
  // poser empty. The walk then sprays nothing instead of failing.
  if (robot < scene.robots.size() && robot < timeline.robots.size() &&
      tcp_link.value() < scene.robots[robot].model->links.size()) {
    poser.emplace(scene.robots[robot].model);
    if (!poser->fits(timeline.robots[robot])) poser.reset();
  }
  // Poses the robot at t from its track and scene base pose, then expresses the tool link in the
  // target frame with a renormalised rotation.
  const auto tool_at = [&](double t) -> std::optional<ToolPose> {
    if (!poser) return std::nullopt;
    poser->pose(timeline.robots[robot], scene.robots[robot].base_pose, t);
    const Pose X_TL = X_TW * poser->X_WL()[tcp_link.value()];
    return ToolPose{X_TL.translation, X_TL.rotation.normalized()};
  };
  // Calls step(t, t_next, previous pose, pose) for every step of every
  // slice and end(k, t_k) after slice k.
  const auto walk = [&](auto&& step, auto&& end) {
    double t = 0;
    std::optional<ToolPose> previous = tool_at(0);
    for (std::size_t k = 1; k <= slices; ++k) {
      const double t_k = duration * static_cast<double>(k) / static_cast<double>(slices);
      while (t < t_k - 1e-9) {
        const double t_next = std::min(t + dt, t_k);
        std::optional<ToolPose> next = tool_at(t_next);
        if (previous && next) step(t, t_next, *previous, *next);
        previous = std::move(next);
        t = t_next;
      }
      end(k, t_k);
    }
  };

  Walk spray(buckets, *surface, fixtures, *trigger, options, self_shadow);
  zorvane_base::InterruptPoller interrupts;
  {
    // The sub-steps are counted before any is sprayed: a fine patch on a
    // fast stroke is refused at once, not after minutes of work.
    std::uint64_t total = 0;
    // This pass only counts, saturating at the uint64 maximum instead of wrapping, and ticks the
    // interrupt poller on every step as the spraying pass does.
    walk(
        [&](double, double, const ToolPose& a, const ToolPose& b) {
          const std::uint64_t n = spray.substeps(a.position, b.position);
          total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + n;
          interrupts.tick();
        },
        [](std::size_t, double) {});
    if (total > kMaxFilmSubsteps)
      return std::unexpected(bad_walk(cat("the walk takes ", total, " sub-steps at patch size ", p, " m (cap ",
                                          kMaxFilmSubsteps, "); use a coarser patch")));
  }

  struct Snapshot {
    std::vector<double> film;
    double time;
    double deposited;
  };
  std::vector<Snapshot> snapshots;
  // recorded starts at 0, so slices that land no paint before the first deposit give no stage.
  double recorded = 0;
  // The time of the slice's last step that landed paint; none yet below 0.
  double landed_at = -1;
  walk(
      [&](double t, double t_next, const ToolPose& a, const ToolPose& b) {
        if (spray.step(patches, t, t_next, a, b)) landed_at = t_next;
        interrupts.tick();
      },
      [&](std::size_t, double t_k) {
        // A stage is kept only when the deposited total moved since the last kept stage. It is
        // stamped with the slice's last landing step, falling back to the slice end.
        if (record) {
          double sum = 0;
          for (const double v : spray.tally().deposited_by_brush) sum += v;
          if (sum != recorded) {
            snapshots.push_back(Snapshot{patches.film, landed_at >= 0 ? landed_at : t_k, sum});
            recorded = sum;
          }
        }
        // Reset after every slice, whether a stage was kept or not.
        landed_at = -1;
      });

  // Must run before finish, which copies named_overspray into the coat.
  spray.tally().name_overspray(fixtures);
  FilmCoat coat = finish(body.name, patches, X_WT, body.color, options, spray.tally(), *trigger);
  std::vector<FilmStage> out;
  out.reserve(snapshots.size());
  // Stages reuse the final coat's geometry and palette, so every stage is coloured on one scale.
  // Each snapshot's film is released once it is coloured, which keeps peak memory down.
  for (Snapshot& s : snapshots) {
    FilmStage stage;
    stage.mesh.vertices = coat.mesh.vertices;
    stage.mesh.triangles = coat.mesh.triangles;
    stage.mesh.face_colors = film_colors(s.film, coat.palette);
    stage.time = s.time;
    stage.deposited = s.deposited;
    std::vector<double>().swap(s.film);
    out.push_back(std::move(stage));
  }
  return std::pair(std::move(coat), std::move(out));
}

}  // namespace

zorvane_base::Result<std::pair<FilmCoat, std::vector<FilmStage>>, CoatError> spray_coat_staged(
    const Scene& scene, const rollout::SequenceTimeline& timeline, std::string_view target, std::size_t robot,
    zorvane_model::LinkIndex tcp_link, const std::optional<Applicator>& applicator, const CoatOptions& options,
    std::size_t stages) {
  return coat_walk(scene, timeline, target, robot, tcp_link, applicator, options, stages, true);
}

zorvane_base::Result<FilmCoat, CoatError> spray_coat(const Scene& scene, const rollout::SequenceTimeline& timeline,
                                                     std::string_view target, std::size_t robot,
                                                     zorvane_model::LinkIndex tcp_link,
                                                     const std::optional<Applicator>& applicator,
                                                     const CoatOptions& options) {
  // One slice and no recording, so the stage list is empty and is dropped.
  auto done = coat_walk(scene, timeline, target, robot, tcp_link, applicator, options, 1, false);
  if (!done) return std::unexpected(std::move(done.error()));
  return std::move(done->first);
}

}  // namespace zorvane_scene::coat
