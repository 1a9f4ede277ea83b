/*
 * A surface contact ties up to four weighted particles of a cloth to a point and unit normal.
 * validate screens its data, and gap, inverse_mass, relative and apply read or push the weighted
 * combination of those particles. project_validated performs one position correction along the
 * normal with an accumulated multiplier, and friction_velocity cuts tangential relative velocity
 * up to a Coulomb bound. Slots with zero weight are skipped throughout, so their particle indices
 * are never read.
 */
#include "tarvex_cloth_core/contact.hpp"

#include <algorithm>
#include <cmath>

#include "tarvex_cloth_core/detail/vec.hpp"
#include "zorvane_base/overload.hpp"
#include "zorvane_base/text.hpp"

namespace tarvex_cloth_core::contact {

using namespace detail;
using zorvane_base::cat;
using zorvane_base::Overload;

std::string debug(const SurfaceFeature& feature) {
  using U = unsigned long long;
  return std::visit(Overload{
                        [](const surface_feature::Vertex& f) { return cat("Vertex(", U(f.vertex), ")"); },
                        [](const surface_feature::Edge& f) {
                          return cat("Edge([", U(f.vertices[0]), ", ", U(f.vertices[1]), "])");
                        },
                        [](const surface_feature::Face& f) { return cat("Face(", U(f.triangle), ")"); },
                        [](const surface_feature::External& f) {
                          return cat("External { object: ", U(f.object), ", feature: ", U(f.feature), " }");
                        },
                    },
                    feature);
}

bool is_external(const SurfaceFeature& feature) {
  return std::holds_alternative<surface_feature::External>(feature);
}

std::strong_ordering operator<=>(const SurfaceContactKey& a, const SurfaceContactKey& b) {
  if (auto c = a.other <=> b.other; c != 0) return c;
  if (auto c = a.feature_a <=> b.feature_a; c != 0) return c;
  return a.feature_b <=> b.feature_b;
}

std::expected<void, ClothError> SurfaceContact::validate(std::size_t particle_count) const {
  const auto bad = [] { return std::unexpected(error::invalid_surface_contact("invalid geometry, material, or unsupported other cloth")); };
  // The normal's squared length must lie within 0.001 of 1; a NaN fails every comparison written
  // this way.
  if (!finite(normal) || !(std::fabs(dot(normal, normal) - 1.0) <= 0.001)) return bad();
  if (!finite(point) || !finite(velocity)) return bad();
  if (!std::isfinite(thickness) || !(thickness > 0.0)) return bad();
  if (!std::isfinite(static_friction) || !std::isfinite(kinetic_friction) || kinetic_friction < 0.0 ||
      !(static_friction >= kinetic_friction)) {
    return bad();
  }
  // Weights may be negative but must be finite, and at least one must be nonzero, or the contact
  // would touch no particle.
  bool any = false;
  for (double w : weights) {
    if (!std::isfinite(w)) return bad();
    any = any || w != 0.0;
  }
  if (!any) return bad();
  if (other) return bad();
  // Only nonzero-weight slots are range-checked and must name distinct particles; a particle
  // repeated in a zero-weight slot passes.
  for (std::size_t i = 0; i < 4; ++i) {
    if (weights[i] == 0.0) continue;
    if (particles[i] >= particle_count) return std::unexpected(error::cloth_error::InvalidParticle{particles[i]});
    for (std::size_t j = 0; j < i; ++j) {
      if (weights[j] != 0.0 && particles[j] == particles[i]) {
        return std::unexpected(error::invalid_surface_contact("duplicate support particle"));
      }
    }
  }
  for (const SurfaceFeature* f : {&feature_a, &feature_b}) {
    // An edge key must list its vertices in strictly increasing order, so both [5, 2] and [3, 3]
    // are rejected.
    if (const auto* e = std::get_if<surface_feature::Edge>(f); e && !(e->vertices[0] < e->vertices[1])) {
      return std::unexpected(error::invalid_surface_contact("noncanonical edge key"));
    }
  }
  return {};
}

// Negative inside the thickness layer: with normal (0,0,1), the point at z 0 and thickness 0.01, a
// particle at z 0.004 gives -0.006.
double SurfaceContact::gap(std::span<const Vec3> positions) const {
  Vec3 p{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < 4; ++i) {
    if (weights[i] != 0.0) p = add(p, mul(positions[particles[i]], weights[i]));
  }
  return dot(normal, sub(p, point)) - thickness;
}

// Weights enter squared, so negative weights still add mobility; a result of zero means every
// support is immovable.
double SurfaceContact::inverse_mass(std::span<const double> inverse_masses) const {
  double w = 0.0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (weights[i] != 0.0) w += weights[i] * weights[i] * inverse_masses[particles[i]];
  }
  return w;
}

Vec3 SurfaceContact::relative(std::span<const Vec3> vectors) const {
  Vec3 p{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < 4; ++i) {
    if (weights[i] != 0.0) p = add(p, mul(vectors[particles[i]], weights[i]));
  }
  return p;
}

void SurfaceContact::apply(std::span<Vec3> velocities, std::span<const double> inverse_masses, double impulse) const {
  for (std::size_t i = 0; i < 4; ++i) {
    if (weights[i] == 0.0) continue;
    Vec3& v = velocities[particles[i]];
    const double s = weights[i] * inverse_masses[particles[i]];
    v = add(v, mul(normal, impulse * s));
  }
}

std::expected<double, ClothError> SurfaceContact::project_validated(std::span<Vec3> positions,
                                                                    std::span<const double> inverse_masses,
                                                                    double& lambda) const {
  // Expects a contact that passed validate, since particle indices are used here without range
  // checks.
  const double c = gap(positions);
  const double w = inverse_mass(inverse_masses);
  if (!std::isfinite(c) || !std::isfinite(w) || w < 0.0) return std::unexpected(error::cloth_error::NonFiniteState{});
  if (w == 0.0) {
    // With nothing movable, penetration up to 1e-4 of thickness is tolerated and answered as no
    // correction; for thickness 0.002 that is 2e-7 m.
    if (c < -1e-4 * thickness) return std::unexpected(error::cloth_error::InfeasibleSurfaceContact{});
    return 0.0;
  }
  // fmax ignores a NaN difference and answers 0.
  const double next = std::fmax(lambda - c / w, 0.0);
  // lambda never goes negative. A gap of -0.01 with one particle of weight 1 and inverse mass 2
  // gives w 2, next 0.005 and a move of 0.01 along the normal, which closes the gap; a later
  // positive gap lowers lambda and pulls back by at most what was pushed.
  const double d = next - lambda;
  std::array<Vec3, 4> moved{};
  // Every moved position is computed and checked before any is written, so a non-finite result
  // leaves positions and lambda unchanged.
  for (std::size_t i = 0; i < 4; ++i) {
    if (weights[i] == 0.0) continue;
    moved[i] = add(positions[particles[i]], mul(normal, weights[i] * (d * inverse_masses[particles[i]])));
    if (!finite(moved[i])) return std::unexpected(error::cloth_error::NonFiniteState{});
  }
  if (!std::isfinite(next)) return std::unexpected(error::cloth_error::NonFiniteState{});
  for (std::size_t i = 0; i < 4; ++i) {
    if (weights[i] != 0.0) positions[particles[i]] = moved[i];
  }
  lambda = next;
  return d;
}

Vec3 friction_velocity(const Vec3& velocity, const Vec3& surface_velocity, const Vec3& normal, double normal_change,
                       double mu) {
  const Vec3 r = sub(velocity, surface_velocity);
  const Vec3 rn = mul(normal, dot(r, normal));
  const Vec3 t = sub(r, rn);
  const double lt = norm(t);
  if (lt <= kMinPositive) return velocity;
  const double a = std::isnan(normal_change) ? 0.0 : std::fmax(normal_change, 0.0);
  // At most the whole tangential speed is removed, so friction never reverses sliding. Tangential
  // speed 0.5, mu 0.4 and normal change 0.5 remove 0.2; mu times the change at or above 0.5 stops
  // the sliding.
  const double s = std::fmin(mu * a, lt) / lt;
  return sub(velocity, mul(t, s));
}

}  // namespace tarvex_cloth_core::contact
