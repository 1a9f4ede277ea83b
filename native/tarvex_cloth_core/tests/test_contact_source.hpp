#pragma once
// A contact source over a few fixed analytic shapes (planes, axis-aligned
// boxes, balls) for the cloth solver's tests: external surface contacts of
// single particles within the barrier reach, a conservative motion fraction
// against the shapes, the witnesses of its last sweep, and anchors that stay
// where they are (nothing moves). Metres.

#include <algorithm>
#include <cmath>
#include <vector>

#include "tarvex_cloth_core/contact_source.hpp"

namespace tarvex_cloth_core::contact::testing {

struct Shape {
  enum class Kind { Plane, Box, Ball } kind = Kind::Plane;
  Vec3 center{};      // a point of the plane, the box centre, the ball centre
  Vec3 extent{};      // the plane's unit normal, the box's half extents
  double radius = 0;  // the ball's radius

  // Signed distance and outward unit normal at p.
  double distance(const Vec3& p, Vec3& n) const {
    const Vec3 d{p[0] - center[0], p[1] - center[1], p[2] - center[2]};
    if (kind == Kind::Plane) {
      n = extent;
      return d[0] * n[0] + d[1] * n[1] + d[2] * n[2];
    }
    if (kind == Kind::Ball) {
      const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      n = len > 0.0 ? Vec3{d[0] / len, d[1] / len, d[2] / len} : Vec3{0.0, 0.0, 1.0};
      return len - radius;
    }
    Vec3 q{std::fabs(d[0]) - extent[0], std::fabs(d[1]) - extent[1], std::fabs(d[2]) - extent[2]};
    const double outside = std::sqrt(std::max(q[0], 0.0) * std::max(q[0], 0.0) +
                                     std::max(q[1], 0.0) * std::max(q[1], 0.0) +
                                     std::max(q[2], 0.0) * std::max(q[2], 0.0));
    if (outside > 0.0) {
      for (int k = 0; k < 3; ++k) n[k] = std::copysign(std::max(q[k], 0.0), d[k]) / outside;
      return outside;
    }
    int axis = 0;
    for (int k = 1; k < 3; ++k) {
      if (q[k] > q[axis]) axis = k;
    }
    n = {0.0, 0.0, 0.0};
    n[axis] = std::copysign(1.0, d[axis]);
    return q[axis];
  }
};

class TestContactSource final : public ContactSource {
 public:
  std::vector<Shape> shapes;
  double thickness = 0.0;  // the cloth's contact thickness
  double reach = 0.0;      // contacts are reported while the gap is below it
  bool continuous = true;
  bool report_particle_contacts = false;  // breaks the implicit contract, for tests
  double static_friction = 0.5;           // of every contact reported
  double kinetic_friction = 0.4;
  std::size_t motion_queries = 0;

  TestContactSource(std::vector<Shape> s, double thickness_, double reach_)
      : shapes(std::move(s)), thickness(thickness_), reach(reach_) {}

  bool continuous_rigid() const override { return continuous; }

  std::expected<void, ClothError> contacts(std::span<const Vec3>, std::span<const Vec3> end, solver::QueryPhase,
                                           std::vector<Contact>& out, double) override {
    if (report_particle_contacts && !end.empty()) out.push_back(Contact{1, 0, 0, {0.0, 0.0, 1.0}, {}, {}, 0.0});
    return {};
  }

  std::expected<void, ClothError> surface_contacts_with_work(std::span<const Vec3>, std::span<const Vec3> end,
                                                             solver::QueryPhase, std::vector<SurfaceContact>& out,
                                                             collision::settings::CollisionWork& work) override {
    for (std::uint32_t i = 0; i < end.size(); ++i) {
      for (std::size_t s = 0; s < shapes.size(); ++s) {
        ++work.candidate_pairs;
        Vec3 n;
        const double d = shapes[s].distance(end[i], n);
        if (!(d - thickness < reach)) continue;
        out.push_back(make(i, s, end[i], n, d));
      }
    }
    return {};
  }

  std::expected<double, ClothError> motion_fraction(std::span<const Vec3> start, std::span<const Vec3> end,
                                                    solver::QueryPhase,
                                                    collision::settings::CollisionWork&) override {
    ++motion_queries;
    m_witnesses.clear();
    const double gap = 0.5 * thickness;
    double fraction = 1.0;
    // The witnesses at the smallest fraction, kept in the member list so a
    // warm query allocates nothing.
    std::vector<SurfaceContact>& at_min = m_witnesses;
    for (std::uint32_t i = 0; i < start.size(); ++i) {
      for (std::size_t s = 0; s < shapes.size(); ++s) {
        const double t = advance(shapes[s], start[i], end[i], gap);
        if (t >= 1.0 || t > fraction) continue;
        if (t < fraction) at_min.clear();
        fraction = t;
        const Vec3 p = lerp(start[i], end[i], t);
        Vec3 n;
        const double d = shapes[s].distance(p, n);
        at_min.push_back(make(i, s, p, n, d));
      }
    }
    return fraction;
  }

  std::expected<void, ClothError> swept_witnesses(std::vector<SurfaceContact>& out) override {
    out.insert(out.end(), m_witnesses.begin(), m_witnesses.end());
    return {};
  }

  std::expected<Vec3, ClothError> transport_surface_anchor(const SurfaceContact& c, const Vec3& anchor,
                                                           double) override {
    if (!is_external(c.feature_a) && !is_external(c.feature_b)) {
      return std::unexpected(ClothError(error::cloth_error::External{"missing external anchor identity"}));
    }
    return anchor;
  }

 private:
  static Vec3 lerp(const Vec3& a, const Vec3& b, double t) {
    return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
  }

  SurfaceContact make(std::uint32_t particle, std::size_t shape, const Vec3& x, const Vec3& n, double d) const {
    SurfaceContact c;
    c.feature_a = surface_feature::Vertex{particle};
    c.feature_b = surface_feature::External{static_cast<std::uint64_t>(shape + 1), 0};
    c.particles = {particle, 0, 0, 0};
    c.weights = {1.0, 0.0, 0.0, 0.0};
    c.normal = n;
    c.point = {x[0] - n[0] * d, x[1] - n[1] * d, x[2] - n[2] * d};
    c.thickness = thickness;
    c.static_friction = static_friction;
    c.kinetic_friction = kinetic_friction;
    return c;
  }

  // The first time the particle's distance falls to `gap` on the straight
  // motion a → b, by conservative advancement (the distance is 1-Lipschitz).
  static double advance(const Shape& s, const Vec3& a, const Vec3& b, double gap) {
    Vec3 n;
    const double d0 = s.distance(a, n);
    const double d1 = s.distance(b, n);
    // A start at the gap (within the advancement's own tolerance, as a
    // motion shrunk to this source's fraction leaves it) blocks only a
    // motion that comes closer.
    if (d0 - gap <= 1e-12 * (1.0 + gap)) return d1 > d0 ? 1.0 : 0.0;
    const double len = std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) +
                                 (b[2] - a[2]) * (b[2] - a[2]));
    if (len == 0.0) return 1.0;
    const double tol = 1e-12 * (1.0 + gap);
    double t = 0.0;
    for (int k = 0; k < 200 && t < 1.0; ++k) {
      const double d = s.distance(lerp(a, b, t), n);
      // What is left of the motion cannot close the gap by more than the
      // tolerance. Without this a motion shrunk to an earlier answer, which
      // ends where that advancement stopped, would be re-advanced over
      // slightly different steps to a stop just short of its end: 1 − ε
      // again and again instead of 1.
      if ((1.0 - t) * len <= d - gap + tol) return 1.0;
      if (d - gap <= tol) return t;
      t += (d - gap) / len;
    }
    return std::min(t, 1.0);
  }

  std::vector<SurfaceContact> m_witnesses;
};

}  // namespace tarvex_cloth_core::contact::testing
