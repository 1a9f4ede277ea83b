/*
 * Carries out the friction and normal steps for one surface contact. A material frame built on a
 * cloth triangle (t1 along the first edge, n the triangle normal, t2 = n × t1) lets the tangential
 * anchor rotate with the cloth, and its coordinate gradients feed the stencil. The normal block
 * solves one contact's multiplier together with single-particle external partners on the same
 * particles. The stencil maps a tangential traction to per-particle forces, Applied records the
 * forces already moved into the positions, and traction solves the stick or slip cone.
 * FrictionState uses them in order: start, ensure_material_frame, then project and limit_load each
 * iteration, then finish.
 */
#include "tarvex_cloth_core/friction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/mesh.hpp"

namespace tarvex_cloth_core {

using namespace detail;
using error::invalid_surface_contact;
using NonFinite = error::cloth_error::NonFiniteState;

namespace {

// Closes the last breakpoint piece of the normal block, and marks a traction coordinate along a
// direction that has no stiffness but a nonzero target.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Used on 1 / length, which rejects a zero length (1/0 is infinite), an infinite length (1/inf is
// 0) and NaN in one test.
bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }
bool finite(const Mat3& m) {
  return std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); });
}
// Mat3 is row-major, m[3 r + c]; mat_t_vec multiplies by the transpose.
Vec3 mat_vec(const Mat3& m, const Vec3& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}
Vec3 mat_t_vec(const Mat3& m, const Vec3& v) {
  return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
          m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}
std::unexpected<ClothError> degenerate_frame() {
  return std::unexpected(invalid_surface_contact("degenerate friction material triangle"));
}
std::unexpected<ClothError> capacity() { return std::unexpected(invalid_surface_contact("friction stencil capacity")); }

// Σ w_k x_k over the support entries whose weight has the given sign.
Vec3 side_point(const contact::SurfaceContact& c, std::span<const Vec3> x, bool negative) {
  Vec3 p{0.0, 0.0, 0.0};
  for (std::size_t k = 0; k < 4; ++k) {
    const double w = c.weights[k];
    if (negative ? w < 0.0 : w > 0.0) p = add(p, mul(x[c.particles[k]], w));
  }
  return p;
}

// Side B's support particles (negative weights) in slot order, at most
// three; side A's when B has none.
std::size_t frame_support(const contact::SurfaceContact& c, std::array<std::uint32_t, 3>& out) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < 4 && n < 3; ++k) {
    if (c.weights[k] < 0.0) out[n++] = c.particles[k];
  }
  // Falls back to side A only when side B has no support at all; one or two B supports are
  // returned as they are, which from_contact then rejects.
  if (n > 0) return n;
  for (std::size_t k = 0; k < 4 && n < 3; ++k) {
    if (c.weights[k] > 0.0) out[n++] = c.particles[k];
  }
  return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Material frame

namespace collision::friction_frame {

// Any corner index out of range, a zero-length first edge, a collinear triangle or a non-finite
// result gives nothing, so a frame, once made, always has three finite unit axes.
std::optional<MaterialFrame> MaterialFrame::basis(const std::array<std::uint32_t, 3>& tri,
                                                  std::span<const Vec3> x) {
  if (tri[0] >= x.size() || tri[1] >= x.size() || tri[2] >= x.size()) return std::nullopt;
  const Vec3 e = sub(x[tri[1]], x[tri[0]]);
  const double le = norm(e);
  if (!positive_finite(1.0 / le)) return std::nullopt;
  const Vec3 c = cross(sub(x[tri[1]], x[tri[0]]), sub(x[tri[2]], x[tri[0]]));
  const double lc = norm(c);
  if (!positive_finite(1.0 / lc)) return std::nullopt;
  MaterialFrame f;
  f.triangle = tri;
  f.t1 = div(e, le);
  f.n = div(c, lc);
  const Vec3 g = cross(f.n, f.t1);
  const double lg = norm(g);
  if (!positive_finite(1.0 / lg)) return std::nullopt;
  f.t2 = div(g, lg);
  if (!detail::finite(f.t1) || !detail::finite(f.t2) || !detail::finite(f.n)) return std::nullopt;
  return f;
}

std::optional<MaterialFrame> MaterialFrame::from_contact(const contact::SurfaceContact& c,
                                                         std::span<const Vec3> x) {
  // No frame for frictionless or external contacts, and none unless the chosen side has exactly
  // three supports; for example an edge–edge contact with two negative weights gives two supports
  // and nothing.
  if (c.static_friction == 0.0 || contact::is_external(c.feature_a) || contact::is_external(c.feature_b)) {
    return std::nullopt;
  }
  std::array<std::uint32_t, 3> tri{};
  if (frame_support(c, tri) != 3) return std::nullopt;
  return basis(tri, x);
}

// Takes the coordinates of v in the stored frame, rebuilds the frame at x and returns the same
// coordinates in the new axes, so the vector turns with the triangle. On failure the stored frame
// is left as it was.
std::optional<Vec3> MaterialFrame::transport(const Vec3& v, std::span<const Vec3> x) {
  const auto f = basis(triangle, x);
  if (!f) return std::nullopt;
  // An exactly unchanged frame returns v untouched, so a still triangle adds no rounding drift.
  if (f->t1 == t1 && f->t2 == t2 && f->n == n) return v;
  const double a = dot(v, t1);
  const double b = dot(v, t2);
  const double c = dot(v, n);
  *this = *f;
  return add(add(mul(t1, a), mul(t2, b)), mul(n, c));
}

// For each corner q and axis d, the derivative of a·t1 + b·t2 + c·n, with a, b, c fixed from v in
// the frame at x, when corner q moves along axis d. Row d of block q holds that derivative, so
// mat_vec(block, w)[d] is its dot with w.
std::optional<std::array<MaterialFrame::Gradient, 3>> MaterialFrame::coordinate_gradients(
    const Vec3& v, std::span<const Vec3> x) const {
  const auto f = basis(triangle, x);
  if (!f) return std::nullopt;
  const double a = dot(v, f->t1);
  const double b = dot(v, f->t2);
  const double c = dot(v, f->n);
  const Vec3 e1 = sub(x[triangle[1]], x[triangle[0]]);
  const Vec3 e2 = sub(x[triangle[2]], x[triangle[0]]);
  const double ln = norm(cross(e1, e2));
  const double le1 = norm(e1);
  const double lg = norm(cross(f->n, f->t1));
  // With e1 = x1 - x0 and e2 = x2 - x0: moving x0 changes both edges by -axis, x1 only e1, x2 only
  // e2.
  constexpr double kSigns[3][2] = {{-1.0, -1.0}, {1.0, 0.0}, {0.0, 1.0}};
  std::array<Gradient, 3> out;
  for (std::size_t q = 0; q < 3; ++q) {
    out[q].particle = triangle[q];
    for (std::size_t d = 0; d < 3; ++d) {
      Vec3 axis{0.0, 0.0, 0.0};
      axis[d] = 1.0;
      const Vec3 de1 = mul(axis, kSigns[q][0]);
      const Vec3 de2 = mul(axis, kSigns[q][1]);
      const Vec3 dN = add(cross(de1, e2), cross(e1, de2));
      // Derivative of a normalised vector: the change of the raw vector minus its part along the
      // unit vector, over the raw length; t1 and t2 follow the same rule below.
      const Vec3 dn = div(sub(dN, mul(f->n, dot(f->n, dN))), ln);
      const Vec3 dt1 = div(sub(de1, mul(f->t1, dot(f->t1, de1))), le1);
      const Vec3 dG = add(cross(dn, f->t1), cross(f->n, dt1));
      const Vec3 dt2 = div(sub(dG, mul(f->t2, dot(f->t2, dG))), lg);
      const Vec3 row = add(add(mul(dt1, a), mul(dt2, b)), mul(dn, c));
      for (std::size_t k = 0; k < 3; ++k) out[q].block[3 * d + k] = row[k];
    }
    // A non-finite block gives nothing, which Stencil::make reports as a degenerate frame.
    if (!finite(out[q].block)) return std::nullopt;
  }
  return out;
}

}  // namespace collision::friction_frame

// ---------------------------------------------------------------------------
// Normal block

namespace collision::normal_block {

double gap(const contact::SurfaceContact& c, std::span<const Vec3> x) { return c.gap(x); }

// Moving support s by m_s (a_s (λ - λ0) + b_s (μ_s - μ0_s)) changes this gap by S λ + Σ k_s μ_s
// from r, and the partner's gap to rs_s + k_s λ + q_s μ_s. μ_s is the smallest non-negative value
// that closes the partner, so φ(λ) is piecewise linear; the smallest λ ≥ 0 with φ(λ) ≥ 0 is found
// piece by piece. Returns λ, then μ for each slot (0 for empty or unlinked slots).
std::expected<std::array<double, 5>, ClothError> project(const contact::SurfaceContact& c, std::span<Vec3> x,
                                                         std::span<const double> inv, double lambda0,
                                                         const std::array<std::optional<Partner>, 4>& partners) {
  std::array<Vec3, 4> a{}, b{};
  std::array<double, 4> m{}, q{}, k{}, rs{}, mu0{};
  std::array<bool, 4> linked{};
  double s_sum = 0.0;
  for (std::size_t s = 0; s < 4; ++s) {
    if (c.weights[s] == 0.0) continue;
    const std::uint32_t p = c.particles[s];
    m[s] = inv[p];
    a[s] = mul(c.normal, c.weights[s]);
    s_sum += m[s] * norm2(a[s]);
    if (!partners[s]) continue;
    const contact::SurfaceContact& l = *partners[s]->contact;
    std::size_t nonzero = 0;
    std::size_t slot = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      if (l.weights[j] != 0.0) {
        ++nonzero;
        slot = j;
      }
    }
    // A partner must be external, have exactly one nonzero weight, positive, on this same
    // particle, and that particle must have positive inverse mass.
    const bool external = contact::is_external(l.feature_a) || contact::is_external(l.feature_b);
    if (!external || nonzero != 1 || !(l.weights[slot] > 0.0)) {
      return std::unexpected(invalid_surface_contact("invalid normal-block support"));
    }
    if (l.particles[slot] != p || !(m[s] > 0.0)) {
      return std::unexpected(invalid_surface_contact("normal-block particle or mass"));
    }
    linked[s] = true;
    b[s] = mul(l.normal, l.weights[slot]);
    q[s] = m[s] * norm2(b[s]);
    k[s] = m[s] * dot(a[s], b[s]);
    mu0[s] = partners[s]->lambda;
    // The partner's gap with this contact's and its own accumulated corrections taken back out.
    rs[s] = l.gap(x) - lambda0 * k[s] - mu0[s] * q[s];
  }
  // The gap as it would be with every accumulated multiplier set to zero.
  double r = c.gap(x) - lambda0 * s_sum;
  for (std::size_t s = 0; s < 4; ++s) r -= k[s] * mu0[s];
  bool finite_terms = std::isfinite(r) && std::isfinite(s_sum);
  for (std::size_t s = 0; s < 4; ++s) {
    finite_terms = finite_terms && std::isfinite(rs[s]) && std::isfinite(k[s]) && std::isfinite(q[s]);
  }
  // S must be positive: at least one support with positive inverse mass.
  if (!(s_sum > 0.0) || !finite_terms) return std::unexpected(NonFinite{});

  const auto mu = [&](std::size_t s, double l) {
    if (!linked[s] || !(q[s] > 0.0)) return 0.0;
    return std::fmax(-(rs[s] + k[s] * l) / q[s], 0.0);
  };
  const auto phi = [&](double l) {
    double v = r + s_sum * l;
    for (std::size_t s = 0; s < 4; ++s) v += k[s] * mu(s, l);
    return v;
  };
  // Breakpoints where a partner turns on or off: φ is linear between them.
  std::array<double, 4> bp{};
  std::array<double, 5> ends{};
  std::size_t pieces = 0;
  for (std::size_t s = 0; s < 4; ++s) {
    // bp_s is where rs_s + k_s λ changes sign, so the partner switches between on and off; only
    // positive finite ones split [0, ∞).
    bp[s] = (linked[s] && k[s] != 0.0) ? -rs[s] / k[s] : 0.0;
    if (linked[s] && k[s] != 0.0 && bp[s] > 0.0 && std::isfinite(bp[s])) ends[pieces++] = bp[s];
  }
  for (std::size_t i = 1; i < pieces; ++i) {
    for (std::size_t j = i; j > 0 && ends[j] < ends[j - 1]; --j) std::swap(ends[j], ends[j - 1]);
  }
  ends[pieces++] = kInf;

  // Starts from 0, not λ0: when φ(0) ≥ 0 the contact returns λ = 0 and its earlier correction is
  // taken back, which keeps λ one-sided.
  double lambda = 0.0;
  bool solved = false;
  for (std::size_t i = 0; i < pieces && !solved; ++i) {
    const double lo = lambda;
    const double end = ends[i];
    const double f = phi(lambda);
    if (!std::isfinite(f)) return std::unexpected(NonFinite{});
    if (f >= 0.0) {
      solved = true;
      break;
    }
    // A partner is active on the whole open piece or nowhere in it: the
    // piece lies on one side of its breakpoint, and past the breakpoint
    // r_s + k_s·λ takes the sign of k_s. Judging at the piece's start
    // would read a partner that turns on there as still off.
    double slope = 0.0;
    for (std::size_t s = 0; s < 4; ++s) {
      if (c.weights[s] == 0.0) continue;
      bool active = false;
      // With k_s = 0, μ_s never changes and is active when the partner already penetrates;
      // otherwise before bp the sign of rs + kλ is that of -k, after it that of k, and active
      // means negative.
      if (linked[s]) active = k[s] == 0.0 ? rs[s] < 0.0 : (bp[s] <= lo ? k[s] < 0.0 : k[s] > 0.0);
      Vec3 d = a[s];
      // An active partner cancels the part of a_s along b_s, so the slope is S_s - k_s² / q_s, the
      // derivative of S_s λ + k_s μ_s(λ).
      if (active) d = sub(a[s], mul(b[s], dot(a[s], b[s]) / norm2(b[s])));
      slope += m[s] * norm2(d);
    }
    if (slope > 0.0) {
      // One step of φ from the piece's start; for example a single unlinked support with m = 1, w
      // = 1, gap -0.01 and λ0 = 0 gives S = 1, φ(0) = -0.01 and λ = 0.01.
      const double next = lambda - f / slope;
      if (std::isfinite(next) && next <= end) {
        lambda = next;
        solved = true;
        break;
      }
    }
    // Reached on the unbounded last piece only when the slope is not positive or the step is not
    // finite, so no root exists.
    if (!std::isfinite(end)) return std::unexpected(error::cloth_error::InfeasibleSurfaceContact{});
    lambda = end;
  }
  if (!solved) return std::unexpected(error::cloth_error::InfeasibleSurfaceContact{});

  std::array<double, 5> out{lambda, 0.0, 0.0, 0.0, 0.0};
  std::array<Vec3, 4> moved{};
  if (!std::isfinite(lambda) || lambda < 0.0) return std::unexpected(NonFinite{});
  for (std::size_t s = 0; s < 4; ++s) {
    if (c.weights[s] == 0.0) continue;
    const double mu_s = linked[s] ? mu(s, lambda) : 0.0;
    if (!std::isfinite(mu_s)) return std::unexpected(NonFinite{});
    out[s + 1] = mu_s;
    Vec3 dx = mul(a[s], lambda - lambda0);
    if (linked[s]) dx = add(dx, mul(b[s], mu_s - mu0[s]));
    // Every new position is computed and checked before any is written, so a failure leaves x
    // unchanged.
    moved[s] = add(x[c.particles[s]], mul(dx, m[s]));
    if (!detail::finite(moved[s])) return std::unexpected(NonFinite{});
  }
  for (std::size_t s = 0; s < 4; ++s) {
    if (c.weights[s] != 0.0) x[c.particles[s]] = moved[s];
  }
  return out;
}

}  // namespace collision::normal_block

// ---------------------------------------------------------------------------
// Stencil, applied corrections and the traction solve

namespace collision::friction_stencil {

// Over the union of both records, each particle moves by its inverse mass times (new force - old
// force), so the positions carry next's corrections in place of this record's. All moves are
// checked before any is written.
std::expected<void, ClothError> Applied::replace(const Applied& next, std::span<Vec3> x, std::span<const double> inv) {
  // Twice the capacity holds the union when each record is full and no particle is shared.
  std::array<std::uint32_t, 2 * kCapacity> ps{};
  std::array<Vec3, 2 * kCapacity> moved{};
  std::size_t n = 0;
  const auto force_of = [](const Applied& rec, std::uint32_t p) {
    for (std::uint32_t i = 0; i < rec.count; ++i) {
      if (rec.particles[i] == p) return rec.forces[i];
    }
    return Vec3{0.0, 0.0, 0.0};
  };
  const auto seen = [&](std::uint32_t p) { return std::find(ps.begin(), ps.begin() + n, p) != ps.begin() + n; };
  for (std::uint32_t i = 0; i < next.count; ++i) ps[n++] = next.particles[i];
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!seen(particles[i])) ps[n++] = particles[i];
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t p = ps[i];
    moved[i] = add(x[p], mul(sub(force_of(next, p), force_of(*this, p)), inv[p]));
    if (!detail::finite(moved[i])) return std::unexpected(NonFinite{});
  }
  for (std::size_t i = 0; i < n; ++i) x[ps[i]] = moved[i];
  *this = next;
  return {};
}

// Blends x times this record with (1 - x) times other, merging by particle; for example x = 0.25,
// this (4, 0, 0) and other (0, 4, 0) on the same particle give (1, 3, 0). A union larger than
// kCapacity is a capacity error.
std::expected<Applied, ClothError> Applied::interpolate(const Applied* other, double x) const {
  Applied out = *this;
  for (std::uint32_t i = 0; i < out.count; ++i) out.forces[i] = mul(out.forces[i], x);
  if (other) {
    for (std::uint32_t j = 0; j < other->count; ++j) {
      const Vec3 f = mul(other->forces[j], 1.0 - x);
      std::uint32_t i = 0;
      while (i < out.count && out.particles[i] != other->particles[j]) ++i;
      if (i == out.count) {
        if (out.count == kCapacity) return capacity();
        out.particles[out.count] = other->particles[j];
        out.forces[out.count++] = f;
      } else {
        out.forces[i] = add(out.forces[i], f);
      }
    }
  }
  for (std::uint32_t i = 0; i < out.count; ++i) {
    if (!detail::finite(out.forces[i])) return std::unexpected(NonFinite{});
  }
  return out;
}

// Each support particle gets its weight times the identity; with a frame each triangle corner also
// gets its negated coordinate-gradient block, because the anchor moves with those corners. Shared
// particles are summed by add.
std::expected<Stencil, ClothError> Stencil::make(const contact::SurfaceContact& c,
                                                 const friction_frame::MaterialFrame* frame,
                                                 std::span<const Vec3> x) {
  Stencil s;
  for (std::size_t k = 0; k < 4; ++k) {
    const double w = c.weights[k];
    if (w == 0.0) continue;
    if (auto added = s.add(c.particles[k], Mat3{w, 0.0, 0.0, 0.0, w, 0.0, 0.0, 0.0, w}); !added) {
      return std::unexpected(added.error());
    }
  }
  if (frame) {
    const auto g = frame->coordinate_gradients(c.relative(x), x);
    if (!g) return degenerate_frame();
    for (const auto& corner : *g) {
      Mat3 neg_block;
      for (std::size_t i = 0; i < 9; ++i) neg_block[i] = -corner.block[i];
      if (auto added = s.add(corner.particle, neg_block); !added) return std::unexpected(added.error());
    }
  }
  return s;
}

// A particle already present has its matrix summed; a new one needs a free slot, and on the
// capacity error earlier entries stay.
std::expected<void, ClothError> Stencil::add(std::uint32_t particle, const Mat3& matrix) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (particles[i] != particle) continue;
    for (std::size_t j = 0; j < 9; ++j) matrices[i][j] += matrix[j];
    return {};
  }
  if (count == kCapacity) return capacity();
  particles[count] = particle;
  matrices[count++] = matrix;
  return {};
}

Applied Stencil::forces(const Vec3& w) const {
  Applied out;
  out.count = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    out.particles[i] = particles[i];
    out.forces[i] = mat_vec(matrices[i], w);
  }
  return out;
}

// k = Σ inv_i A_iᵀ A_i, since ata is entry (r, c) of AᵀA; r = Σ inv_i A_iᵀ f_i with f_i the
// applied force recorded for that particle, zero if none.
Stencil::Metric Stencil::metric(std::span<const double> inv, const Applied& applied) const {
  Metric out;
  for (std::uint32_t i = 0; i < count; ++i) {
    const Mat3& a = matrices[i];
    const double v = inv[particles[i]];
    for (std::size_t r = 0; r < 3; ++r) {
      for (std::size_t c = 0; c < 3; ++c) {
        const double ata = a[r] * a[c] + a[3 + r] * a[3 + c] + a[6 + r] * a[6 + c];
        out.k[3 * r + c] += v * ata;
      }
    }
    Vec3 f{0.0, 0.0, 0.0};
    for (std::uint32_t j = 0; j < applied.count; ++j) {
      if (applied.particles[j] == particles[i]) f = applied.forces[j];
    }
    out.r = detail::add(out.r, mul(mat_t_vec(a, f), v));
  }
  return out;
}

// Σ inv_i |A_i v|², the same value as v · (k v) computed from the blocks, without the off-diagonal
// terms of the metric.
double Stencil::quadratic(const Vec3& v, std::span<const double> inv) const {
  double q = 0.0;
  for (std::uint32_t i = 0; i < count; ++i) q += inv[particles[i]] * norm2(mat_vec(matrices[i], v));
  return q;
}

// Rejects a zero or non-finite normal, a non-finite metric or target, and any kinetic limit
// outside [0, ls].
std::expected<Traction, ClothError> traction(const Mat3& k, const Stencil& stencil, std::span<const double> inv,
                                             const Vec3& target, const Vec3& normal, double ls, double lk) {
  const double inv_len = 1.0 / norm(normal);
  if (!positive_finite(inv_len) || !finite(k) || !detail::finite(target) || !std::isfinite(ls) ||
      !std::isfinite(lk) || !(lk >= 0.0) || !(lk <= ls)) {
    return std::unexpected(NonFinite{});
  }
  const Vec3 n = mul(normal, inv_len);
  // The tangent basis starts from the axis least aligned with the normal.
  Vec3 e{0.0, 0.0, 0.0};
  const double ax = std::fabs(n[0]), ay = std::fabs(n[1]), az = std::fabs(n[2]);
  if (ax <= ay && ax <= az) {
    e[0] = 1.0;
  } else if (ay <= az) {
    e[1] = 1.0;
  } else {
    e[2] = 1.0;
  }
  const Vec3 g = sub(e, mul(n, dot(e, n)));
  const Vec3 t1 = div(g, norm(g));
  const Vec3 t2 = cross(n, t1);
  const double k11 = dot(t1, mat_vec(k, t1));
  const double k22 = dot(t2, mat_vec(k, t2));
  const double k12 = dot(t1, mat_t_vec(k, t2));
  // A tangential block with no positive diagonal gives the default Traction.
  if (std::fmax(k11, k22) <= 0.0) return Traction{};
  // The rotation that diagonalises the tangential 2 × 2 block, in the
  // scaled form that neither overflows nor loses the smaller eigenvalue.
  const double l = std::max({std::fabs(k11), std::fabs(k12), std::fabs(k22)});
  const double beta = 2.0 * k12 / l;
  const double alpha = k11 / l - k22 / l;
  const double mm = std::fabs(alpha) + std::hypot(alpha, beta);
  const double tau = mm == 0.0 ? 0.0 : beta / mm;
  // With k12 = 0, beta and tau are 0, so c = 1 and s = 0: u1 = t1, u2 = t2 when k11 ≥ k22,
  // otherwise u1 = t2, u2 = -t1.
  const double c = 1.0 / std::sqrt(tau * tau + 1.0);
  const double s = tau * c;
  Vec3 u1, u2;
  if (k11 >= k22) {
    u1 = add(mul(t1, c), mul(t2, s));
    u2 = sub(mul(t2, c), mul(t1, s));
  } else {
    u1 = add(mul(t2, c), mul(t1, s));
    u2 = sub(mul(t2, s), mul(t1, c));
  }
  const double l1 = stencil.quadratic(u1, inv);
  const double l2 = stencil.quadratic(u2, inv);
  if (!std::isfinite(l1) || !std::isfinite(l2) || l1 < 0.0 || l2 < 0.0) return std::unexpected(NonFinite{});
  const double b1 = dot(target, u1);
  const double b2 = dot(target, u2);
  // A direction without stiffness but with a target gets an infinite coordinate, which fails the
  // static cone and goes to the kinetic branch.
  const auto coord = [](double bi, double li) { return li > 0.0 ? bi / li : (bi == 0.0 ? 0.0 : kInf); };
  const double c1 = coord(b1, l1);
  const double c2 = coord(b2, l2);
  // Stick: the unconstrained tangential solution lies inside the static cone of radius ls.
  if (std::hypot(c1, c2) <= ls) return Traction{add(mul(u1, c1), mul(u2, c2)), false};
  if (lk == 0.0) return Traction{{0.0, 0.0, 0.0}, true};
  // Since l1, l2 ≥ 0, hypot(b1/(l1 + hi), b2/(l2 + hi)) ≤ hypot(b1, b2)/hi = lk, so hi starts
  // feasible, and returning hi keeps the traction within lk.
  double hi = std::hypot(b1, b2) / lk;
  if (!positive_finite(hi)) return std::unexpected(NonFinite{});
  double lo = 0.0;
  for (int round = 0; round < 64; ++round) {
    const double mid = (hi + lo) * 0.5;
    if (std::hypot(b1 / (l1 + mid), b2 / (l2 + mid)) > lk) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return Traction{add(mul(u1, b1 / (l1 + hi)), mul(u2, b2 / (l2 + hi))), true};
}

}  // namespace collision::friction_stencil

// ---------------------------------------------------------------------------
// Friction state

namespace collision::friction {

using friction_frame::MaterialFrame;
using friction_stencil::Applied;
using friction_stencil::Stencil;

// Anchors the reference at the current relative value, with a material frame where from_contact
// can build one; the other members keep their defaults.
FrictionState FrictionState::start(const contact::SurfaceContact& c, std::span<const Vec3> x) {
  FrictionState s;
  s.contact = c;
  s.frame = MaterialFrame::from_contact(c, x);
  s.reference = c.relative(x);
  return s;
}

bool FrictionState::compatible(const contact::SurfaceContact& next, std::span<const Vec3> x) const {
  if (contact.key() != next.key()) return false;
  // Normals must agree within dot 0.9, about 25.8 degrees, and friction and thickness must match
  // exactly.
  if (!(dot(contact.normal, next.normal) >= 0.9)) return false;
  if (contact.static_friction != next.static_friction || contact.kinetic_friction != next.kinetic_friction ||
      contact.thickness != next.thickness) {
    return false;
  }
  // Both weighted side sums, each with its own contact's weights on the same x, must stay within
  // twice the thickness; for thickness 0.001 that is 0.002 m.
  const double limit = 2.0 * next.thickness;
  if (!(norm(sub(side_point(contact, x, true), side_point(next, x, true))) <= limit)) return false;
  return norm(sub(side_point(contact, x, false), side_point(next, x, false))) <= limit;
}

std::expected<void, ClothError> FrictionState::ensure_material_frame(const mesh::ClothMesh& mesh,
                                                                     std::span<const Vec3> x) {
  if (frame || contact::is_external(contact.feature_a) || contact::is_external(contact.feature_b) ||
      !(contact.static_friction > 0.0)) {
    return {};
  }
  std::array<std::uint32_t, 3> support{};
  const std::size_t n = frame_support(contact, support);
  // Where from_contact found no three-particle side, the mesh supplies a triangle for the one to
  // three supports; no triangle is an error.
  const auto tri = mesh.material_triangle(std::span<const std::uint32_t>(support.data(), n));
  if (!tri) return std::unexpected(invalid_surface_contact("missing friction material triangle"));
  auto f = MaterialFrame::basis(*tri, x);
  if (!f) return degenerate_frame();
  frame = *f;
  return {};
}

// Without a frame the anchor stays fixed in space.
std::expected<void, ClothError> FrictionState::transport_reference(std::span<const Vec3> x) {
  if (frame) {
    const auto moved = frame->transport(reference, x);
    if (!moved) return degenerate_frame();
    reference = *moved;
  }
  if (!detail::finite(reference)) return std::unexpected(NonFinite{});
  return {};
}

std::expected<void, ClothError> FrictionState::restore_reference(std::span<const Vec3> committed,
                                                                 std::span<const Vec3> start) {
  // Transports first to the committed positions, where the frame was last built, then rebuilds the
  // frame at the start positions so the next transport begins there.
  if (auto t = transport_reference(committed); !t) return t;
  // A push-out between the committed and the start positions is not
  // tangential motion: the anchor moves with it.
  reference = add(reference, sub(contact.relative(start), contact.relative(committed)));
  if (frame) {
    const auto f = MaterialFrame::basis(frame->triangle, start);
    if (!f) return degenerate_frame();
    *frame = *f;
  }
  if (!detail::finite(reference)) return std::unexpected(NonFinite{});
  return {};
}

std::expected<void, ClothError> FrictionState::limit_load(std::span<Vec3> x, std::span<const double> inv,
                                                          double load) {
  // Example: traction norm 2, load 1, stuck with static 1.5 and kinetic 1: g = 1.5 < 2, so s =
  // 0.5, the traction becomes 1 and the state slides. A zero traction never scales, as g ≥ 0.
  const double mu = sliding ? contact.kinetic_friction : contact.static_friction;
  const double g = load * mu;
  const double t = norm(traction);
  if (!std::isfinite(g) || g < 0.0 || !std::isfinite(t)) return std::unexpected(NonFinite{});
  if (!(g < t)) return {};
  // Re-limited on the kinetic cone even when it stuck: the load fell under
  // what the stick needed.
  const double s = load * contact.kinetic_friction / t;
  Applied scaled = applied;
  for (std::uint32_t i = 0; i < scaled.count; ++i) scaled.forces[i] = mul(scaled.forces[i], s);
  if (auto r = applied.replace(scaled, x, inv); !r) return r;
  traction = mul(traction, s);
  sliding = true;
  return {};
}

std::expected<void, ClothError> FrictionState::project(std::span<Vec3> x, std::span<const double> inv,
                                                       const Vec3& normal, double load) {
  // The anchor is carried to x before the drift d is measured, so frame rotation does not count as
  // slip.
  if (auto t = transport_reference(x); !t) return t;
  contact.normal = normal;
  const Vec3 d = sub(contact.relative(x), reference);
  if (!std::isfinite(load) || !(load >= 0.0) || !detail::finite(d)) return std::unexpected(NonFinite{});
  const auto stencil = Stencil::make(contact, frame ? &*frame : nullptr, x);
  if (!stencil) return std::unexpected(stencil.error());
  const auto metric = stencil->metric(inv, applied);
  // The metric includes the forces already moved into x, so the solve replaces them rather than
  // adding on top.
  const Vec3 target = sub(metric.r, d);
  const auto w = friction_stencil::traction(metric.k, *stencil, inv, target, normal, load * contact.static_friction,
                                            load * contact.kinetic_friction);
  if (!w) return std::unexpected(w.error());
  if (!detail::finite(w->w)) return std::unexpected(NonFinite{});
  // The new forces take the place of the previous ones in x before traction and sliding are
  // stored.
  if (auto r = applied.replace(stencil->forces(w->w), x, inv); !r) return r;
  traction = w->w;
  sliding = w->sliding;
  return {};
}

std::expected<void, ClothError> FrictionState::finish(const contact::SurfaceContact& current,
                                                      std::span<const Vec3> x, const mesh::ClothMesh& mesh) {
  // A sliding contact restarts at the current contact and positions: new anchor, cleared applied
  // forces, and a frame from the mesh if needed. A stuck one keeps its anchor, carried with the
  // frame.
  if (sliding) {
    *this = start(current, x);
    return ensure_material_frame(mesh, x);
  }
  return transport_reference(x);
}

}  // namespace collision::friction
}  // namespace tarvex_cloth_core
