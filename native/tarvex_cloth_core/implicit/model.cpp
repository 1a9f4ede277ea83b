/*
 * Builds and evaluates the incremental potential of one implicit cloth substep. `Model::make`
 * checks pins and targets, numbers the free particles' unknowns, and turns the rest mesh into
 * per-triangle shape gradients and per-hinge stiffnesses. It also stores each particle's inertial
 * target. `assemble_into` then adds up energy, gradient and, on request, lower Hessian blocks in a
 * fixed order: inertia, target springs, stitches, triangles and hinges, surface contacts,
 * friction. Element kernels write their blocks through an `Emitter` into windows reserved ahead,
 * so lanes can run them while block order and the energy sum stay in element order.
 */
#include "tarvex_cloth_core/implicit/model.hpp"

#include <cmath>
#include <variant>

#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/membrane.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/workers.hpp"
#include "zorvane_base/error.hpp"

namespace tarvex_cloth_core::implicit {

using namespace tarvex_cloth_core::detail;
using contact::SurfaceContact;
namespace ce = error::cloth_error;
namespace sf = contact::surface_feature;

// A contact tied to another cloth is never primitive. Pair order matters: (Face, Vertex) is not
// primitive and takes the gap barrier path in `assemble_into`.
bool is_primitive(const SurfaceContact& c) {
  if (c.other) return false;
  return (std::holds_alternative<sf::Vertex>(c.feature_a) && std::holds_alternative<sf::Face>(c.feature_b)) ||
         (std::holds_alternative<sf::Edge>(c.feature_a) && std::holds_alternative<sf::Edge>(c.feature_b));
}

namespace model_detail {

// Neumaier's compensated sum.
struct EnergySum {
  // Running sum; `assemble_into` reads the result as `s + c`.
  double s = 0.0;
  // Low-order bits lost from `s` so far.
  double c = 0.0;
  // The rounding error of `s + e` is recovered from the operand of larger magnitude. Example: s =
  // 1e16, e = 1 gives t = 1e16, the 1 is lost, and c gains (1e16 − 1e16) + 1 = 1.
  void add(double e) {
    const double t = s + e;
    if (std::fabs(s) >= std::fabs(e)) {
      c += (s - t) + e;
    } else {
      c += (e - t) + s;
    }
    s = t;
  }
};

using Mat3 = std::array<double, 9>;

// Row-major s·a·bᵀ, entry (r, q) at index 3r + q.
Mat3 outer(const Vec3& a, const Vec3& b, double s) {
  Mat3 m;
  for (int r = 0; r < 3; ++r) {
    for (int q = 0; q < 3; ++q) m[3 * r + q] = s * a[r] * b[q];
  }
  return m;
}

// Emits blocks for particles (i, j) under the rule: both free and
// offset_j ≤ offset_i. Either appends or fills reserved slots in order.
struct Emitter {
  // Per-particle free flag and unknown offset, indexed by particle.
  std::span<const FreeParticle> map;
  // When set, blocks are appended here; otherwise they go into [slot, slot_end).
  std::vector<sparse::Block>* list = nullptr;
  sparse::Block* slot = nullptr;
  sparse::Block* slot_end = nullptr;

  // Keeps the diagonal and one of each off-diagonal pair: the one whose column unknown is not
  // after its row unknown. Fixed particles never get a block.
  bool wants(std::uint64_t i, std::uint64_t j) const {
    return map[i].free != 0.0 && map[j].free != 0.0 && map[j].offset <= map[i].offset;
  }
  void emit(std::uint64_t i, std::uint64_t j, const Mat3& m) {
    if (!wants(i, j)) return;
    // Block indices are offset / 3, the rank among free particles.
    sparse::Block b{map[i].offset / 3, map[j].offset / 3, m};
    if (list) {
      list->push_back(b);
      return;
    }
    // Slot windows are counted ahead (`free_count`, `friction_slots`); emitting more wanted blocks
    // than counted is an internal error.
    if (slot == slot_end) throw zorvane_base::InternalError("element block slots");
    *slot++ = b;
  }
};

// With f free vertices an element emits f(f+1)/2 lower blocks. For example, a fully free triangle
// emits 6, matching `reserve`'s estimate.
std::size_t free_count(std::span<const FreeParticle> map, std::span<const std::uint64_t> vertices) {
  std::size_t n = 0;
  for (auto v : vertices) n += map[v].free != 0.0;
  return n;
}

// Fixed particles take no gradient; a free one adds into its three consecutive entries.
void add_gradient(std::vector<double>& gradient, std::span<const FreeParticle> map, std::uint64_t p, const Vec3& g) {
  if (map[p].free == 0.0) return;
  for (int k = 0; k < 3; ++k) gradient[map[p].offset + k] += g[k];
}

// F is the 3×2 deformation gradient Σ x_v ⊗ ∇N_v, column a at indices 3a..3a+2. Stress P pulls
// back to vertex forces V·(g₀·P₀ + g₁·P₁). The Hessian block of vertices (i, j) is V·Σ_ab gᵢ[a]
// gⱼ[b] K[3a+row, 3b+q], read from the 6×6 K in F's layout.
ElementResult triangle_element(const Triangle& t, std::span<const Vec3> x, double mu, double lambda, double k1,
                               double k2, bool hessian, Emitter& emit) {
  ElementResult r;
  r.filled = true;
  Mat32 F{};
  for (int v = 0; v < 3; ++v) {
    const Vec3& p = x[t.vertices[v]];
    for (int a = 0; a < 2; ++a) {
      for (int row = 0; row < 3; ++row) F[3 * a + row] += p[row] * t.gradients[v][a];
    }
  }
  // The per-triangle scale multiplies both Lamé parameters and both fibre stiffnesses.
  const double phi = t.stiffness;
  const auto m = membrane::evaluate(F, phi * mu, phi * lambda);
  // A failed kernel still leaves `filled` set, so the caller reports the error instead of an
  // unfilled element.
  if (!m) {
    r.error = ClothError(ce::DegenerateConstraint{});
    return r;
  }
  double psi = m->energy;
  Mat32 P = m->stress;
  // Fibre terms run only with a rest-frame axis and a nonzero scaled stiffness; a scale of 0 skips
  // them.
  const bool fibres = t.has_axis && (phi * k1 != 0.0 || phi * k2 != 0.0);
  std::optional<FiberResult> f;
  if (fibres) {
    f = fibers(F, t.axis, phi * k1, phi * k2, hessian);
    if (!f) {
      r.error = ClothError(ce::DegenerateConstraint{});
      return r;
    }
    psi += f->energy;
    for (int i = 0; i < 6; ++i) P[i] += f->gradient[i];
  }
  const double V = t.volume;
  r.energy = V * psi;
  for (int v = 0; v < 3; ++v) {
    const auto& g = t.gradients[v];
    for (int row = 0; row < 3; ++row) r.gradient[v][row] = V * (g[0] * P[row] + g[1] * P[3 + row]);
  }
  // With no Hessian nothing is emitted, which matches the zero slots reserved for this case.
  if (!hessian) return r;
  auto K = membrane::projected_hessian(F, phi * mu, phi * lambda);
  if (!K) {
    r.error = ClothError(ce::DegenerateConstraint{});
    return r;
  }
  if (fibres) {
    for (int i = 0; i < 36; ++i) (*K)[i] += f->hessian[i];
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Skips the 3×3 contraction for pairs `emit` would drop anyway.
      if (!emit.wants(t.vertices[i], t.vertices[j])) continue;
      Mat3 B{};
      for (int row = 0; row < 3; ++row) {
        for (int q = 0; q < 3; ++q) {
          double sum = 0.0;
          for (int a = 0; a < 2; ++a) {
            for (int b = 0; b < 2; ++b) {
              sum += t.gradients[i][a] * t.gradients[j][b] * (*K)[(3 * a + row) * 6 + (3 * b + q)];
            }
          }
          B[3 * row + q] = V * sum;
        }
      }
      emit.emit(t.vertices[i], t.vertices[j], B);
    }
  }
  return r;
}

// Energy ½k(θ − θ₀)² with gradient kδ∇θ. The Hessian keeps only k∇θᵢ∇θⱼᵀ, which is positive
// semidefinite for k ≥ 0.
ElementResult hinge_element(const Hinge& h, std::span<const Vec3> x, bool hessian, Emitter& emit) {
  ElementResult r;
  r.filled = true;
  const auto ag = constraints::bend::angle_and_gradients(
      {x[h.vertices[0]], x[h.vertices[1]], x[h.vertices[2]], x[h.vertices[3]]});
  if (!ag) {
    r.error = ClothError(ce::DegenerateConstraint{});
    return r;
  }
  double delta = ag->angle - h.rest_angle;
  // Wraps δ into (−π, π]. Example: angle 3.0, rest −3.0 gives δ = 6.0, which wraps to 6 − 2π ≈
  // −0.283.
  if (std::fabs(delta) >= 3.141592653589793) delta = std::atan2(std::sin(delta), std::cos(delta));
  r.energy = 0.5 * h.stiffness * delta * delta;
  for (int v = 0; v < 4; ++v) r.gradient[v] = mul(ag->gradients[v], h.stiffness * delta);
  if (!hessian) return r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) emit.emit(h.vertices[i], h.vertices[j], outer(ag->gradients[i], ag->gradients[j], h.stiffness));
  }
  return r;
}

// The smoothed friction term of one record; blocks through `emit`.
ElementResult friction_element(const Friction& fr, std::span<const Vec3> x, double eps, bool hessian, Emitter& emit) {
  // u is the weighted contact point's motion from its anchor, and ut is u without its normal
  // component. σ = √(ε² + |ut|²) makes the energy μf(σ − ε) smooth at rest: it is zero at ut = 0
  // and close to μf|ut| once |ut| ≫ ε.
  ElementResult r;
  r.filled = true;
  const SurfaceContact& c = fr.contact;
  Vec3 u{0.0, 0.0, 0.0};
  for (int k = 0; k < 4; ++k) {
    // Particle slots with weight 0 are not read.
    if (c.weights[k] != 0.0) u = add(u, mul(x[c.particles[k]], c.weights[k]));
  }
  u = sub(u, fr.anchor);
  const Vec3& n = c.normal;
  const Vec3 ut = sub(u, mul(n, dot(n, u)));
  // Example: ε = 1e-3 and |ut| = 0.004 give σ ≈ 0.004123 and energy μf·0.003123.
  const double sigma = std::sqrt(eps * eps + dot(ut, ut));
  const double mf = c.kinetic_friction * fr.normal_force;
  r.energy = mf * (sigma - eps);
  for (int k = 0; k < 4; ++k) {
    // Each weighted particle k takes wₖ·μf·ut/σ.
    if (c.weights[k] != 0.0) r.gradient[k] = mul(ut, (mf / sigma) * c.weights[k]);
  }
  if (!hessian) return r;
  Mat3 base;
  for (int a = 0; a < 3; ++a) {
    // I − nnᵀ − ut·utᵀ/σ². Along the slip direction this leaves ε²/σ² of the tangential stiffness,
    // so the blocks stay positive semidefinite.
    for (int b = 0; b < 3; ++b) base[3 * a + b] = (a == b ? 1.0 : 0.0) - n[a] * n[b] - ut[a] * ut[b] / (sigma * sigma);
  }
  for (int k = 0; k < 4; ++k) {
    if (c.weights[k] == 0.0) continue;
    for (int l = 0; l < 4; ++l) {
      if (c.weights[l] == 0.0) continue;
      const double s = mf * c.weights[k] * c.weights[l] / sigma;
      Mat3 m;
      for (int i = 0; i < 9; ++i) m[i] = s * base[i];
      emit.emit(c.particles[k], c.particles[l], m);
    }
  }
  return r;
}

// Counts exactly the (k, l) pairs `friction_element` emits: both weights nonzero and wanted by
// `emit`. A mismatch makes `emit` throw on overflow.
std::size_t friction_slots(const Friction& fr, const Emitter& emit) {
  std::size_t n = 0;
  const SurfaceContact& c = fr.contact;
  for (int k = 0; k < 4; ++k) {
    for (int l = 0; l < 4; ++l) {
      if (c.weights[k] != 0.0 && c.weights[l] != 0.0 && emit.wants(c.particles[k], c.particles[l])) ++n;
    }
  }
  return n;
}

// Runs body(lane, lanes) on the model's lanes (or in place with one).
template <class Body>
std::expected<void, ClothError> on_lanes(const std::shared_ptr<workers::Workers>& pool, bool parallel, Body&& body) {
  // Runs inline as the single lane 0 of 1 when parallelism is off, there is no pool, or the pool
  // has fewer than two lanes.
  if (!parallel || !pool || pool->lanes() < 2) {
    body(0, 1);
    return {};
  }
  const std::size_t lanes = pool->lanes();
  return pool->for_lanes(lanes, [&](std::size_t lane) { body(lane, lanes); });
}

}  // namespace model_detail

using namespace model_detail;

std::expected<Model, ClothError> Model::make(const cloth::Cloth& cloth, const Vec3& gravity,
                                             std::span<const solver::Target> targets,
                                             const cloth::ImplicitParams& parameters, double dt,
                                             std::shared_ptr<workers::Workers> lanes) {
  // The barrier width is taken from these settings at the end of `make`.
  if (!cloth.contact_settings()) return std::unexpected(error::invalid_parameter("implicit solver requires surface settings"));
  const std::size_t n = cloth.positions.size();
  // `taken` marks particles already claimed by a pin or target; `fixed` marks particles that get
  // no unknowns.
  std::vector<char> taken(n, 0), fixed(n, 0);
  for (const auto& [particle, position] : cloth.pins) {
    // A pin beyond the particles is refused here rather than trusted.
    if (particle >= n) return std::unexpected(ClothError(ce::InvalidParticle{particle}));
    taken[particle] = fixed[particle] = 1;
  }
  Model m;
  for (const solver::Target& t : targets) {
    if (!std::isfinite(t.compliance) || t.compliance < 0.0) {
      return std::unexpected(error::invalid_parameter("implicit target compliance must be finite and non-negative"));
    }
    if (t.particle >= n || !finite(t.position)) return std::unexpected(error::invalid_parameter("implicit target"));
    // A target on a pinned particle, or a second target on one particle, conflicts.
    if (taken[t.particle]) return std::unexpected(ClothError(ce::ConflictingTarget{t.particle}));
    taken[t.particle] = 1;
    // Compliance c > 0 gives a soft spring of stiffness 1/c, e.g. 1e-4 → 1e4. Compliance 0 fixes
    // the particle instead.
    if (t.compliance > 0.0) {
      m.m_springs.push_back(Spring{t.particle, t.position, 1.0 / t.compliance});
    } else {
      fixed[t.particle] = 1;
    }
  }
  m.m_free.resize(n);
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Fixed particles keep the running offset without advancing it. Example: four particles with
    // particle 1 fixed get offsets 0, 3, 3, 6 and 9 unknowns.
    m.m_free[i] = FreeParticle{fixed[i] ? 0.0 : 1.0, offset};
    if (!fixed[i]) offset += 3;
  }
  m.m_unknowns = offset;

  const mesh::ClothMesh& mesh = *cloth.mesh();
  const auto& rest = mesh.vertices();
  const double E = parameters.youngs_modulus, nu = parameters.poisson_ratio, h = parameters.thickness;
  const auto& axes = mesh.material_axes();
  const auto& scales = mesh.triangle_stiffness();
  m.m_triangles.reserve(mesh.triangles().size());
  for (std::size_t i = 0; i < mesh.triangles().size(); ++i) {
    const auto& tri = mesh.triangles()[i];
    // Rest frame: a at (0, 0), b at (L, 0) along e1, c at (t, H). The shape gradients below are
    // those of the linear basis in this frame.
    const Vec3 e1 = sub(rest[tri[1]], rest[tri[0]]);
    const Vec3 e2 = sub(rest[tri[2]], rest[tri[0]]);
    const double L = norm(e1);
    const double w = norm(cross(e1, e2));
    const double H = w / L;
    const double t = dot(e1, e2) / L;
    Triangle T;
    T.vertices = {tri[0], tri[1], tri[2]};
    // Example: e1 = (1, 0, 0), e2 = (0, 1, 0) give L = H = 1, t = 0 and gradients a (−1, −1), b
    // (1, 0), c (0, 1).
    T.gradients = {{{-1.0 / L, t / (L * H) - 1.0 / H}, {1.0 / L, -t / (L * H)}, {0.0, 1.0 / H}}};
    T.volume = w / 2.0 * h;
    T.stiffness = scales ? (*scales)[i] : 1.0;
    // The material axis is projected onto the in-plane basis u1, u2 and normalised. An axis with
    // in-plane length ≤ 1e-6 leaves the triangle without a fibre term.
    if (axes) {
      const Vec3 u1 = div(e1, L);
      const Vec3 u2 = div(sub(e2, mul(u1, t)), H);
      const Vec3& a = (*axes)[i];
      const double p0 = dot(a, u1), p1 = dot(a, u2);
      const double len = std::sqrt(p0 * p0 + p1 * p1);
      if (len > 1e-6) {
        T.has_axis = true;
        T.axis = {p0 / len, p1 / len};
      }
    }
    m.m_triangles.push_back(T);
  }
  // D = Eh³ / (12(1 − ν²)).
  const double D = E * h * h * h / (12.0 * (1.0 - nu * nu));
  m.m_hinges.reserve(mesh.hinges().size());
  for (const auto& hg : mesh.hinges()) {
    const auto& v = hg.vertices;
    const Vec3 e = sub(rest[v[1]], rest[v[0]]);
    const Vec3 na = cross(e, sub(rest[v[2]], rest[v[0]]));
    const Vec3 nb = cross(e, sub(rest[v[3]], rest[v[0]]));
    // |na| and |nb| are twice the areas of the two wings, so k = stiffness·3D|e|² / (area_a +
    // area_b).
    const double k = hg.stiffness * 6.0 * D * dot(e, e) / (norm(na) + norm(nb));
    m.m_hinges.push_back(Hinge{{v[0], v[1], v[2], v[3]}, hg.rest_angle, k});
  }
  // Damping 0 gives decay 1, i.e. no damping.
  const double decay = std::exp(-cloth.parameters().damping * dt);
  m.m_inertial.resize(n);
  const auto& w = cloth.inverse_masses();
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3& x = cloth.positions[i];
    const Vec3& v = cloth.velocities[i];
    const Vec3& f = cloth.forces[i];
    const Vec3 acc = add(gravity, mul(f, w[i]));
    // x̃ = x + dt·decay·(v + dt·(g + w·f)); decay scales the gravity and force terms as well as
    // the velocity.
    m.m_inertial[i] = add(x, mul(add(v, mul(acc, dt)), dt * decay));
  }
  for (const auto& s : mesh.stitches()) {
    m.m_stitches.push_back(StitchSpring{s.vertices[0], s.vertices[1], s.rest_length, parameters.stitch_stiffness});
  }
  const std::size_t wanted = lane_count(parameters);
  // A given pool is reused only when its lane count matches `lane_count`; otherwise a pool is made
  // here.
  m.m_workers = lanes && lanes->lanes() == wanted ? std::move(lanes) : workers::Workers::make(wanted);
  m.m_parameters = parameters;
  m.m_cloth = &cloth;
  // μ = E/(2(1 + ν)) and λ = Eν/(1 − ν²). Example: E = 1e6, ν = 0.3 give μ ≈ 384615 and λ ≈
  // 329670.
  m.m_mu = E / (2.0 * (1.0 + nu));
  m.m_lambda = E * nu / (1.0 - nu * nu);
  m.m_axis_stiffness = parameters.axis_stiffness;
  m.m_cross_stiffness = parameters.cross_stiffness;
  m.m_dt = dt;
  m.m_barrier_width = cloth.contact_settings()->activation_margin;
  m.m_kappa = parameters.barrier_stiffness;
  return m;
}

// Assembles into a fresh `Assembly` and forwards any error.
std::expected<Assembly, ClothError> Model::assemble(std::span<const Vec3> positions,
                                                    std::span<const SurfaceContact> contacts,
                                                    std::span<const Friction> frictions, bool with_hessian) const {
  Assembly a;
  if (auto r = assemble_into(positions, contacts, frictions, with_hessian, a); !r) return std::unexpected(r.error());
  return a;
}

void Model::reserve(Assembly& as, std::size_t contacts, std::size_t frictions) const {
  // Lower blocks per element: a particle 1, a stitch 3, a triangle 6, a
  // hinge, a contact or a friction record of four particles 10.
  const std::size_t blocks = m_free.size() + m_springs.size() + 3 * m_stitches.size() + 6 * m_triangles.size() +
                             10 * (m_hinges.size() + contacts + frictions);
  as.gradient.reserve(m_unknowns);
  as.blocks.reserve(blocks);
  // Offset vectors hold one entry more than their elements because they start with 0.
  as.triangle_offsets.reserve(m_triangles.size() + 1);
  as.hinge_offsets.reserve(m_hinges.size() + 1);
  as.triangle_results.reserve(m_triangles.size());
  as.hinge_results.reserve(m_hinges.size());
  as.contact_terms.reserve(contacts);
  as.friction_offsets.reserve(frictions + 1);
  as.friction_results.reserve(frictions);
}

std::expected<void, ClothError> Model::assemble_into(std::span<const Vec3> x, std::span<const SurfaceContact> contacts,
                                                     std::span<const Friction> frictions, bool with_hessian,
                                                     Assembly& as) const {
  const std::span<const FreeParticle> map = m_free;
  // Every particle, fixed ones included, must have a position.
  if (x.size() != map.size()) throw zorvane_base::InternalError("positions do not match the free-particle map");
  EnergySum sum;
  as.gradient.assign(m_unknowns, 0.0);
  as.blocks.clear();
  // The serial terms append blocks directly; later sections resize `blocks` past them for their
  // windows.
  Emitter emit{map, &as.blocks};
  const auto identity = [](double k) { return Mat3{k, 0.0, 0.0, 0.0, k, 0.0, 0.0, 0.0, k}; };
  const bool parallel = m_parameters.parallel;

  // 1. Inertia, fixed particles included.
  const auto& masses = m_cloth->masses();
  for (std::size_t i = 0; i < x.size(); ++i) {
    // k = m/dt². Fixed particles add energy here but no gradient or block.
    const double k = masses[i] / (m_dt * m_dt);
    const Vec3 d = sub(x[i], m_inertial[i]);
    sum.add(0.5 * k * dot(d, d));
    add_gradient(as.gradient, map, i, mul(d, k));
    if (with_hessian) emit.emit(i, i, identity(k));
  }
  // 2. Soft target springs.
  for (const Spring& s : m_springs) {
    const Vec3 d = sub(x[s.particle], s.target);
    sum.add(0.5 * s.stiffness * dot(d, d));
    add_gradient(as.gradient, map, s.particle, mul(d, s.stiffness));
    if (with_hessian) emit.emit(s.particle, s.particle, identity(s.stiffness));
  }
  // 3. Stitch springs; a compressed stitch keeps no geometric stiffness.
  for (const StitchSpring& s : m_stitches) {
    const Vec3 d = sub(x[s.a], x[s.b]);
    const double len = norm(d);
    if (!std::isfinite(len)) return std::unexpected(ClothError(ce::NonFiniteState{}));
    // A zero-length stitch has no direction. It counts only its energy at stretch −rest_length,
    // with no gradient or Hessian.
    if (len <= 1e-12) {
      sum.add(0.5 * s.stiffness * s.rest_length * s.rest_length);
      continue;
    }
    const Vec3 n = div(d, len);
    const double stretch = len - s.rest_length;
    sum.add(0.5 * s.stiffness * stretch * stretch);
    add_gradient(as.gradient, map, s.a, mul(n, s.stiffness * stretch));
    add_gradient(as.gradient, map, s.b, mul(n, -s.stiffness * stretch));
    if (with_hessian) {
      // Hessian k(nnᵀ + geo·(I − nnᵀ)) with geo = max(stretch, 0)/len, e.g. rest 1 and length 2
      // give geo 0.5. Compression gives geo = 0, leaving k·nnᵀ.
      const double geo = std::max(stretch, 0.0) / len;
      Mat3 H;
      for (int r = 0; r < 3; ++r) {
        for (int q = 0; q < 3; ++q) H[3 * r + q] = s.stiffness * (n[r] * n[q] + geo * ((r == q ? 1.0 : 0.0) - n[r] * n[q]));
      }
      Mat3 minus;
      for (int i = 0; i < 9; ++i) minus[i] = -H[i];
      // `emit` keeps both diagonal blocks of free ends and only the lower one of the two cross
      // blocks.
      emit.emit(s.a, s.a, H);
      emit.emit(s.b, s.b, H);
      emit.emit(s.a, s.b, minus);
      emit.emit(s.b, s.a, minus);
    }
  }
  // 4. Triangles and hinges: block slots reserved in element order, the
  // elements evaluated into their own slots (on lanes for big meshes), then
  // summed here in element order.
  {
    const std::size_t nt = m_triangles.size(), nh = m_hinges.size();
    // Prefix offsets give element i the window [offsets[i], offsets[i+1]), e.g. 0, 6, 12 for two
    // fully free triangles.
    as.triangle_offsets.assign(1, 0);
    as.hinge_offsets.assign(1, 0);
    for (const Triangle& t : m_triangles) {
      const std::size_t f = with_hessian ? free_count(map, t.vertices) : 0;
      as.triangle_offsets.push_back(as.triangle_offsets.back() + f * (f + 1) / 2);
    }
    for (const Hinge& h : m_hinges) {
      const std::size_t f = with_hessian ? free_count(map, h.vertices) : 0;
      as.hinge_offsets.push_back(as.hinge_offsets.back() + f * (f + 1) / 2);
    }
    const std::size_t base = as.blocks.size();
    const std::size_t hinge_base = base + as.triangle_offsets.back();
    // Triangle windows follow the blocks already appended, and hinge windows follow the triangle
    // windows.
    as.blocks.resize(hinge_base + as.hinge_offsets.back());
    as.triangle_results.assign(nt, ElementResult{});
    as.hinge_results.assign(nh, ElementResult{});
    // Lanes are used only for 1024 or more triangles; hinges are split over the same lanes in the
    // same call.
    auto ran = on_lanes(m_workers, parallel && nt >= 1024, [&](std::size_t lane, std::size_t lanes) {
      // Lane ranges are [lane·n/lanes, (lane+1)·n/lanes), e.g. n = 10 over 4 lanes gives 0–2, 2–5,
      // 5–7, 7–10.
      for (std::size_t i = lane * nt / lanes; i < (lane + 1) * nt / lanes; ++i) {
        // Each element writes only its own window, so lanes share no slots and block order does
        // not depend on the split.
        Emitter e{map, nullptr, as.blocks.data() + base + as.triangle_offsets[i],
                  as.blocks.data() + base + as.triangle_offsets[i + 1]};
        as.triangle_results[i] = triangle_element(m_triangles[i], x, m_mu, m_lambda, m_axis_stiffness,
                                                  m_cross_stiffness, with_hessian, e);
      }
      for (std::size_t i = lane * nh / lanes; i < (lane + 1) * nh / lanes; ++i) {
        Emitter e{map, nullptr, as.blocks.data() + hinge_base + as.hinge_offsets[i],
                  as.blocks.data() + hinge_base + as.hinge_offsets[i + 1]};
        as.hinge_results[i] = hinge_element(m_hinges[i], x, with_hessian, e);
      }
    });
    if (!ran) return ran;
    // Summing serially in element order makes the total independent of the lane split. The first
    // failed element in index order gives the error.
    for (std::size_t i = 0; i < nt; ++i) {
      const ElementResult& r = as.triangle_results[i];
      if (!r.filled) throw zorvane_base::InternalError("unfilled triangle");
      if (r.error) return std::unexpected(*r.error);
      sum.add(r.energy);
      for (int v = 0; v < 3; ++v) add_gradient(as.gradient, map, m_triangles[i].vertices[v], r.gradient[v]);
    }
    for (std::size_t i = 0; i < nh; ++i) {
      const ElementResult& r = as.hinge_results[i];
      if (!r.filled) throw zorvane_base::InternalError("unfilled hinge");
      if (r.error) return std::unexpected(*r.error);
      sum.add(r.energy);
      for (int v = 0; v < 4; ++v) add_gradient(as.gradient, map, m_hinges[i].vertices[v], r.gradient[v]);
    }
  }
  // 5. Surface contacts: primitive terms precomputed on lanes when many.
  {
    const std::span<const Vec3> rest = m_cloth->mesh()->vertices();
    as.contact_terms.clear();
    std::size_t primitives = 0;
    for (const SurfaceContact& c : contacts) primitives += is_primitive(c);
    // With 1024 or more primitive contacts their terms are precomputed on lanes; non-primitive
    // entries stay empty.
    if (parallel && primitives >= 1024) {
      as.contact_terms.resize(contacts.size());
      const std::size_t nc = contacts.size();
      auto ran = on_lanes(m_workers, true, [&](std::size_t lane, std::size_t lanes) {
        for (std::size_t i = lane * nc / lanes; i < (lane + 1) * nc / lanes; ++i) {
          if (is_primitive(contacts[i])) {
            as.contact_terms[i] = primitive::gauss_newton(contacts[i], x, rest, m_barrier_width, m_kappa);
          }
        }
      });
      if (!ran) return ran;
    }
    for (std::size_t ci = 0; ci < contacts.size(); ++ci) {
      const SurfaceContact& c = contacts[ci];
      if (is_primitive(c)) {
        // An empty `contact_terms` means the serial path, so the term is computed here. An empty
        // slot for a primitive contact is an internal error.
        std::expected<primitive::Term, ClothError> term =
            as.contact_terms.empty() ? primitive::gauss_newton(c, x, rest, m_barrier_width, m_kappa)
                                     : (as.contact_terms[ci] ? *as.contact_terms[ci]
                                                             : throw zorvane_base::InternalError("missing parent contact"));
        if (!term) return std::unexpected(term.error());
        sum.add(term->energy);
        for (int k = 0; k < 4; ++k) {
          add_gradient(as.gradient, map, c.particles[k],
                       {term->energy_gradient[3 * k], term->energy_gradient[3 * k + 1], term->energy_gradient[3 * k + 2]});
        }
        if (with_hessian) {
          for (int k = 0; k < 4; ++k) {
            const Vec3 gk{term->distance_gradient[3 * k], term->distance_gradient[3 * k + 1],
                          term->distance_gradient[3 * k + 2]};
            for (int l = 0; l < 4; ++l) {
              const Vec3 gl{term->distance_gradient[3 * l], term->distance_gradient[3 * l + 1],
                            term->distance_gradient[3 * l + 2]};
              // Gauss–Newton blocks: curvature·∇dₖ∇dₗᵀ from the term's distance gradient.
              emit.emit(c.particles[k], c.particles[l], outer(gk, gl, term->curvature));
            }
          }
        }
        continue;
      }
      const double g = c.gap(x);
      // Also refuses NaN, since every comparison with NaN is false.
      if (!(g > 0.0 && g < INFINITY)) return std::unexpected(ClothError(ce::UnresolvedSurfaceContact{}));
      double b = 0.0, b1 = 0.0, b2 = 0.0;
      // b(g) = −κ(g − ĝ)²·ln(g/ĝ) inside the width and 0 beyond; b1 and b2 are its first and
      // second derivatives. Example: ĝ = 1e-3, g = 5e-4 give b ≈ 1.733e-7·κ and b1 ≈ −1.193e-3·κ.
      if (g < m_barrier_width) {
        const double t = g - m_barrier_width;
        const double L = std::log(g / m_barrier_width);
        b = -m_kappa * t * t * L;
        b1 = -m_kappa * (2.0 * t * L + t * t / g);
        b2 = -m_kappa * (2.0 * L + 4.0 * t / g - t * t / (g * g));
      }
      sum.add(b);
      for (int k = 0; k < 4; ++k) {
        // Takes wₖ·n as the gap's derivative with respect to particle k.
        if (c.weights[k] != 0.0) add_gradient(as.gradient, map, c.particles[k], mul(c.normal, b1 * c.weights[k]));
      }
      if (with_hessian) {
        for (int k = 0; k < 4; ++k) {
          if (c.weights[k] == 0.0) continue;
          for (int l = 0; l < 4; ++l) {
            if (c.weights[l] == 0.0) continue;
            emit.emit(c.particles[k], c.particles[l], outer(c.normal, c.normal, b2 * c.weights[k] * c.weights[l]));
          }
        }
      }
    }
  }
  // 6. Lagged friction: records on lanes when many, blocks in reserved
  // slots in record order either way.
  {
    const double eps = m_parameters.friction_smoothing * m_dt;
    const std::size_t nf = frictions.size();
    as.friction_offsets.assign(1, 0);
    for (const Friction& f : frictions) {
      // Windows are counted with the same map and rule as `friction_element`'s emits.
      as.friction_offsets.push_back(as.friction_offsets.back() + (with_hessian ? friction_slots(f, emit) : 0));
    }
    const std::size_t base = as.blocks.size();
    as.blocks.resize(base + as.friction_offsets.back());
    as.friction_results.assign(nf, ElementResult{});
    // Friction records go on lanes from 512 records up.
    auto ran = on_lanes(m_workers, parallel && nf >= 512, [&](std::size_t lane, std::size_t lanes) {
      for (std::size_t i = lane * nf / lanes; i < (lane + 1) * nf / lanes; ++i) {
        Emitter e{map, nullptr, as.blocks.data() + base + as.friction_offsets[i],
                  as.blocks.data() + base + as.friction_offsets[i + 1]};
        as.friction_results[i] = friction_element(frictions[i], x, eps, with_hessian, e);
      }
    });
    if (!ran) return ran;
    for (std::size_t i = 0; i < nf; ++i) {
      // `friction_element` sets no error, so only `filled` is checked here.
      const ElementResult& r = as.friction_results[i];
      if (!r.filled) throw zorvane_base::InternalError("unfilled friction contact");
      sum.add(r.energy);
      for (int k = 0; k < 4; ++k) {
        if (frictions[i].contact.weights[k] != 0.0) {
          add_gradient(as.gradient, map, frictions[i].contact.particles[k], r.gradient[k]);
        }
      }
    }
  }
  // The compensated total is s + c.
  as.energy = sum.s + sum.c;
  if (!std::isfinite(as.energy)) return std::unexpected(ClothError(ce::NonFiniteState{}));
  // A non-finite entry anywhere in the gradient fails the whole assembly.
  for (double g : as.gradient) {
    if (!std::isfinite(g)) return std::unexpected(ClothError(ce::NonFiniteState{}));
  }
  return {};
}

}  // namespace tarvex_cloth_core::implicit
