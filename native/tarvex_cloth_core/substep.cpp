// The position-based substep: stages A to I of one cloth's substep,
// from the parameter checks to the commit, which is the only write to the
// cloth. Implicit cloths are handed to the implicit step after the first
// checks.

#include <algorithm>
#include <cmath>
#include <compare>
#include <numbers>

#include "tarvex_cloth_core/contact_source.hpp"
#include "tarvex_cloth_core/detail/stable_sort.hpp"
#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/friction.hpp"
#include "tarvex_cloth_core/implicit/step.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/solver.hpp"

namespace tarvex_cloth_core::solver {

using namespace detail;
using contact::SurfaceContact;
using contact::SurfaceContactState;
using error::invalid_parameter;
namespace ce = error::cloth_error;

namespace {

// Counts capacity, not size, so storage held for later steps is reported too: a vector of doubles
// holding 10 with room for 16 counts 128 bytes.
template <class T>
std::uint64_t bytes(const std::vector<T>& v) {
  return static_cast<std::uint64_t>(v.capacity()) * sizeof(T);
}

// Binary search by key(), so `sorted` must be ordered by key(). An empty list gives false.
bool surface_key_present(const std::vector<SurfaceContact>& sorted, const contact::SurfaceContactKey& key) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), key,
                                   [](const SurfaceContact& c, const contact::SurfaceContactKey& k) { return c.key() < k; });
  return it != sorted.end() && it->key() == key;
}

// Adds weight × inverse mass × impulse to each support's velocity.
void apply_vector(const SurfaceContact& c, std::span<Vec3> v, std::span<const double> w, const Vec3& impulse) {
  // A support of zero weight is skipped, so its particle index is never used to reach v or w.
  for (std::size_t k = 0; k < 4; ++k) {
    if (c.weights[k] == 0.0) continue;
    const std::uint32_t p = c.particles[k];
    v[p] = add(v[p], mul(impulse, c.weights[k] * w[p]));
  }
}

// Folds an angle into the range −π to π only when it lies outside (−π, π): 3π/2 becomes −π/2.
// Smaller angles are returned as they are, without the rounding of the sin/cos round trip.
double wrapped(double c) { return std::fabs(c) >= std::numbers::pi ? std::atan2(std::sin(c), std::cos(c)) : c; }

}  // namespace

std::uint64_t Solver::scratch_bytes() const {
  std::uint64_t b = bytes(start_positions) + bytes(positions) + bytes(predicted) + bytes(velocities) +
                    bytes(inverse_masses) + bytes(stretch_lambda) + bytes(stitch_lambda) + bytes(bend_lambda) +
                    bytes(target_lambda) + bytes(surface_target_lambda) + bytes(contacts) + bytes(contact_states) +
                    bytes(saved_contact_states) + bytes(surface_contacts) + bytes(surface_states) +
                    bytes(previous_surface_states) + bytes(saved_surface_states) + bytes(projected_states) +
                    bytes(particle_partner) + bytes(stabilize_lambdas) + bytes(strains) + bytes(motion_start) +
                    bytes(prediction_backup) + bytes(merged_targets) + bytes(resolved_surface_targets) +
                    bytes(claimed) + bytes(strain_order) + bytes(contact_sort) + bytes(surface_contact_sort) +
                    bytes(target_sort);
  for (const auto& l : saved_scalar_lambdas) b += bytes(l);
  for (const auto& l : saved_vector_lambdas) b += bytes(l);
  if (self_collision) b += self_collision->scratch_bytes();
  return b + tethers.scratch_bytes();
}

// Every error return before the commit at the end leaves the cloth as it was, because all work
// happens in this solver's member arrays, which are reused from call to call. dt may be shorter
// than step.substep but never longer.
std::expected<diagnostics::StepReport, ClothError> Solver::step_with_surface_targets(
    cloth::Cloth& cloth, const Vec3& gravity, const StepSettings& step, std::span<const Target> targets,
    std::span<const constraints::target::SurfaceTarget> surface_targets, double dt, contact::ContactSource& source) {
  // Stage A: parameters. Nothing changes before these pass.
  if (step.iterations < 1 || step.iterations > 1024) {
    return std::unexpected(invalid_parameter("iterations must be in 1..=1024"));
  }
  // Each check is written so that a NaN fails it. The last one refuses a dt whose inverse square
  // overflows, since inv_dt2 at 939 scales every compliance: dt = 1e-200 squares to zero, 1/0 is
  // infinite, and the step is refused.
  if (!std::isfinite(step.substep) || !(step.substep > 0.0) || !std::isfinite(dt) || !(dt > 0.0) ||
      dt > step.substep || !std::isfinite(1.0 / (dt * dt))) {
    return std::unexpected(invalid_parameter("substep duration"));
  }
  if (step.max_contacts == 0) return std::unexpected(invalid_parameter("max_contacts"));
  // Implicit cloths leave here after the checks above and the surface-target refusal, so the
  // gravity check below and the contact-setting checks apply only to position-based cloths.
  if (cloth.implicit()) {
    if (!surface_targets.empty()) {
      return std::unexpected(invalid_parameter("implicit solver currently supports particle targets only"));
    }
    // A copy of the parameters: the step must not read them through the
    // cloth it is about to commit to.
    const cloth::ImplicitParams parameters = *cloth.implicit();
    return implicit::step(cloth, gravity, step, targets, source, parameters, implicit_workspace, dt);
  }
  if (!finite(gravity)) return std::unexpected(invalid_parameter("gravity"));

  const auto& mesh_ptr = cloth.mesh();
  const mesh::ClothMesh& mesh = *mesh_ptr;
  const std::size_t n = mesh.vertex_count();
  const cloth::ClothParameters& params = cloth.parameters();
  const double r = params.contact_radius;

  // Stage B: contact settings.
  settings = cloth.contact_settings();
  // The per-step counters and continuous_rigid are set before the setting checks, so a refused
  // setting still leaves them reset for this call.
  peak_surface_contacts = 0;
  work = {};
  continuous_rigid = source.continuous_rigid();
  if (settings) {
    const cloth::ContactSettings& s = *settings;
    if (s.continuous_rigid_collision && !s.surface_contacts) {
      return std::unexpected(invalid_parameter("continuous rigid collision requires surface contacts"));
    }
    if (s.continuous_self_collision && !s.self_collision) {
      return std::unexpected(invalid_parameter("continuous self-collision requires self-collision"));
    }
    // Kinetic friction must be non-negative and static at least kinetic. The finite check on the
    // sum refuses a thickness and margin that are each finite but overflow together.
    if (!std::isfinite(s.thickness) || !(s.thickness > 0.0) || !std::isfinite(s.activation_margin) ||
        !(s.activation_margin >= 0.0) || !std::isfinite(s.thickness + s.activation_margin) ||
        !std::isfinite(s.static_friction) || !std::isfinite(s.kinetic_friction) || !(s.kinetic_friction >= 0.0) ||
        !(s.static_friction >= s.kinetic_friction)) {
      return std::unexpected(invalid_parameter("surface thickness, activation margin or friction"));
    }
    if (s.max_candidate_pairs == 0 || s.max_retained_contacts == 0 || s.max_ccd_checks == 0) {
      return std::unexpected(invalid_parameter("surface collision limits must be positive"));
    }
    if (s.self_collision) {
      // The self-collision object is made once and kept. begin runs every step with the present
      // mesh and settings.
      if (!self_collision) self_collision = collision::self_collision::SelfCollision::make(mesh_ptr, s);
      self_collision->begin(mesh_ptr, s);
    }
  }

  // Stage C: targets, pins first, stably by particle.
  merged_targets.clear();
  // Pins enter first with compliance 0, then the given targets, and the stable sort by particle
  // makes all targets of one particle adjacent.
  for (const auto& [particle, position] : cloth.pins) merged_targets.push_back({position, 0.0, particle});
  merged_targets.insert(merged_targets.end(), targets.begin(), targets.end());
  detail::stable_sort(merged_targets, target_sort,
                      [](const Target& a, const Target& b) { return a.particle < b.particle; });
  // After the sort a repeated particle sits next to its twin: particles 3, 5, 5 fail at the second
  // 5 with ConflictingTarget, whether the pair is two targets or a pin and a target.
  for (std::size_t j = 0; j < merged_targets.size(); ++j) {
    const Target& t = merged_targets[j];
    if (t.particle >= n) return std::unexpected(ce::InvalidParticle{t.particle});
    if (!finite(t.position) || !std::isfinite(t.compliance) || t.compliance < 0.0) {
      return std::unexpected(invalid_parameter("target"));
    }
    if (j > 0 && merged_targets[j - 1].particle == t.particle) {
      return std::unexpected(ce::ConflictingTarget{t.particle});
    }
  }
  resolved_surface_targets.clear();
  if (!surface_targets.empty()) {
    // A particle already held by a particle target cannot carry a surface target. Each
    // nonzero-weight support claims its vertex, so two surface targets sharing such a vertex also
    // conflict; zero-weight vertices may be shared.
    claimed.assign(n, 0);
    for (const Target& t : merged_targets) claimed[t.particle] = 1;
    for (const auto& st : surface_targets) {
      if (st.triangle >= mesh.triangles().size()) return std::unexpected(invalid_parameter("surface target triangle"));
      if (!finite(st.position) || !std::isfinite(st.compliance) || st.compliance < 0.0) {
        return std::unexpected(invalid_parameter("surface target"));
      }
      const mesh::Triangle& tri = mesh.triangles()[st.triangle];
      for (std::size_t k = 0; k < 3; ++k) {
        if (st.weights[k] == 0.0) continue;
        if (claimed[tri[k]]) return std::unexpected(ce::ConflictingTarget{tri[k]});
        claimed[tri[k]] = 1;
      }
      resolved_surface_targets.push_back({st.weights, st.triangle, st.position, st.compliance, tri});
    }
  }

  // Stage D: working state.
  start_positions.assign(cloth.positions.begin(), cloth.positions.end());
  // Positions, velocities and inverse masses are copies, so nothing below writes to the cloth
  // before the commit.
  positions.assign(cloth.positions.begin(), cloth.positions.end());
  velocities.assign(cloth.velocities.begin(), cloth.velocities.end());
  inverse_masses.assign(cloth.inverse_masses().begin(), cloth.inverse_masses().end());
  surface_states.clear();
  detail::reserve_doubling(previous_surface_states, cloth.surface_states.size());
  previous_surface_states.assign(cloth.surface_states.begin(), cloth.surface_states.end());
  // Lambda, traction and applied friction start each substep from zero; only the friction
  // reference carries over, and it must be finite.
  for (SurfaceContactState& s : previous_surface_states) {
    s.lambda = 0.0;
    s.friction.traction = {0.0, 0.0, 0.0};
    s.friction.applied = {};
    if (!finite(s.friction.reference)) return std::unexpected(ce::NonFiniteState{});
  }
  // A hard target's particle gets inverse mass zero, so no projection moves it; it is placed
  // directly at 917 and 988.
  for (const Target& t : merged_targets) {
    if (t.hard()) inverse_masses[t.particle] = 0.0;
  }
  // The flag passed is whether stretching has zero compliance.
  if (auto p = tethers.prepare(mesh_ptr, merged_targets, params.stretch_compliance == 0.0); !p) {
    return std::unexpected(p.error());
  }

  // Stage E: push the start out of rigid bodies and the cloth itself.
  diagnostics::StepReport report;
  contact_states.clear();
  // Up to step.iterations rounds. Each round pushes every movable particle out to distance r along
  // the contact normal when it falls short by more than 1e-4 r: with r = 0.01 and d = 0.0095 it
  // moves by 0.0005. The loop stops early once a round moves nothing.
  for (std::uint64_t round = 0; round < step.iterations;) {
    ++round;
    if (auto q = query(source, cloth.positions, QueryPhase::Start, step.max_contacts, r); !q) {
      return std::unexpected(q.error());
    }
    capture_motion();
    bool moved = false;
    for (const contact::Contact& c : contacts) {
      // Written as !(w > 0) so that zero and NaN inverse masses are both skipped.
      if (!(inverse_masses[c.particle] > 0.0)) continue;
      Vec3& x = positions[c.particle];
      const double d = dot(c.normal, sub(x, c.point));
      if (r - d > 1e-4 * r) {
        x = add(x, mul(c.normal, r - d));
        ++report.start_corrections;
        moved = true;
      }
    }
    const auto stabilized = stabilize_surface_contacts(report);
    if (!stabilized) return std::unexpected(stabilized.error());
    moved = moved || *stabilized;
    // Motion is accepted every round, also the last one that moved nothing.
    if (auto a = accept_motion(source, QueryPhase::Start); !a) return std::unexpected(a.error());
    if (!moved) break;
  }

  // Stage F: prediction.
  start_positions.assign(positions.begin(), positions.end());
  // Friction references follow the start from the cloth's positions to the corrected start
  // positions.
  for (SurfaceContactState& s : previous_surface_states) {
    if (auto f = s.friction.restore_reference(cloth.positions, start_positions); !f) return std::unexpected(f.error());
  }
  capture_motion();
  // e is the damping factor over dt: damping 1 and dt 0.01 give e ≈ 0.990, applied after gravity
  // and force·inverse mass are added. w0 is the cloth's inverse masses, not the target-zeroed
  // copy.
  const double e = std::exp(-params.damping * dt);
  const auto& w0 = cloth.inverse_masses();
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3 a = add(gravity, mul(cloth.forces[i], w0[i]));
    velocities[i] = mul(add(cloth.velocities[i], mul(a, dt)), e);
    positions[i] = add(positions[i], mul(velocities[i], dt));
  }
  // predicted is taken before hard targets are placed. Stage H measures a movable particle's
  // correction against it, so v + (x − predicted)/dt equals (x − start)/dt.
  predicted.assign(positions.begin(), positions.end());
  for (const Target& t : merged_targets) {
    if (t.hard()) positions[t.particle] = t.position;
  }
  // Lambdas restart from zero each substep.
  stretch_lambda.assign(mesh.edges().size(), 0.0);
  stitch_lambda.assign(mesh.stitches().size(), 0.0);
  bend_lambda.assign(mesh.hinges().size(), 0.0);
  target_lambda.assign(merged_targets.size(), Vec3{0.0, 0.0, 0.0});
  surface_target_lambda.assign(resolved_surface_targets.size(), Vec3{0.0, 0.0, 0.0});
  // Zero-compliance surface targets are projected once before the prediction contacts, so those
  // contacts see them in place.
  for (std::size_t k = 0; k < resolved_surface_targets.size(); ++k) {
    const auto& st = resolved_surface_targets[k];
    if (st.compliance != 0.0) continue;
    if (auto p = st.project(positions, inverse_masses, surface_target_lambda[k], dt); !p) {
      return std::unexpected(p.error());
    }
  }
  if (auto p = solve_prediction_contacts(source, step.iterations, step.max_contacts, mesh, r, dt); !p) {
    return std::unexpected(p.error());
  }
  // Checked here, still before the commit, so a refusal leaves the cloth untouched.
  if (!std::isfinite(params.stitch_compliance) || params.stitch_compliance < 0.0) {
    return std::unexpected(invalid_parameter("stitch compliance"));
  }

  // Stage G: projection iterations.
  const double inv_dt2 = 1.0 / (dt * dt);
  const double alpha_stretch = params.stretch_compliance * inv_dt2;
  const double alpha_stitch = params.stitch_compliance * inv_dt2;
  const double alpha_bend = params.bend_compliance * inv_dt2;
  // Under continuous collision the lambdas are saved at each iteration's start, so that a partly
  // accepted motion can pull them back at 1014.
  const bool ccd = continuous();
  std::vector<double>* scalar_lists[3] = {&stretch_lambda, &stitch_lambda, &bend_lambda};
  std::vector<Vec3>* vector_lists[2] = {&target_lambda, &surface_target_lambda};
  for (std::uint64_t it = 0; it < step.iterations; ++it) {
    capture_motion();
    if (ccd) {
      for (int k = 0; k < 3; ++k) saved_scalar_lambdas[k].assign(scalar_lists[k]->begin(), scalar_lists[k]->end());
      for (int k = 0; k < 2; ++k) saved_vector_lambdas[k].assign(vector_lists[k]->begin(), vector_lists[k]->end());
    }
    const auto& edges = mesh.edges();
    for (std::size_t k = 0; k < edges.size(); ++k) {
      // The edge's compliance_scale scales the stretch alpha per edge; a failed projection is a
      // degenerate constraint.
      if (!constraints::distance::project(positions, inverse_masses, edges[k].vertices, stretch_lambda[k],
                                          edges[k].rest_length, alpha_stretch * edges[k].compliance_scale)) {
        return std::unexpected(ce::DegenerateConstraint{});
      }
    }
    const auto& stitches = mesh.stitches();
    for (std::size_t k = 0; k < stitches.size(); ++k) {
      if (!constraints::distance::project(positions, inverse_masses, stitches[k].vertices, stitch_lambda[k],
                                          stitches[k].rest_length, alpha_stitch)) {
        return std::unexpected(ce::DegenerateConstraint{});
      }
    }
    const auto& hinges = mesh.hinges();
    for (std::size_t k = 0; k < hinges.size(); ++k) {
      const auto& h = hinges[k];
      const auto ag = constraints::bend::angle_and_gradients(
          {positions[h.vertices[0]], positions[h.vertices[1]], positions[h.vertices[2]], positions[h.vertices[3]]});
      if (!ag) return std::unexpected(ce::DegenerateConstraint{});
      // A stiffer hinge gets a smaller alpha. d adds each vertex's inverse mass times its squared
      // gradient, and it is zero or less only when no vertex can move and alpha is zero, in which
      // case the hinge is skipped.
      const double alpha = alpha_bend / h.stiffness;
      double d = alpha;
      for (std::size_t i = 0; i < 4; ++i) d += inverse_masses[h.vertices[i]] * norm2(ag->gradients[i]);
      if (d <= 0.0) continue;
      // Wrapping keeps the error small across the ±π seam: an angle of 3.1 against a rest of −3.1
      // gives 6.2, wrapped to about −0.083.
      const double c = wrapped(ag->angle - h.rest_angle);
      const double dl = (-c - alpha * bend_lambda[k]) / d;
      bend_lambda[k] += dl;
      for (std::size_t i = 0; i < 4; ++i) {
        Vec3& x = positions[h.vertices[i]];
        x = add(x, mul(ag->gradients[i], inverse_masses[h.vertices[i]] * dl));
      }
    }
    // Hard targets are set exactly. Soft ones move each axis by the compliant step: with w = 1,
    // alpha = 1, an offset of 0.2 and lambda 0, dl = −0.1, so the particle closes half the gap.
    for (std::size_t j = 0; j < merged_targets.size(); ++j) {
      const Target& t = merged_targets[j];
      Vec3& x = positions[t.particle];
      if (t.hard()) {
        x = t.position;
        continue;
      }
      const double alpha = t.compliance * inv_dt2;
      const double w = inverse_masses[t.particle];
      for (std::size_t c = 0; c < 3; ++c) {
        const double dl = (-(x[c] - t.position[c]) - alpha * target_lambda[j][c]) / (w + alpha);
        target_lambda[j][c] += dl;
        x[c] += w * dl;
      }
    }
    if (auto p = tethers.project(positions, inverse_masses); !p) return std::unexpected(p.error());
    for (std::size_t k = 0; k < resolved_surface_targets.size(); ++k) {
      if (auto p = resolved_surface_targets[k].project(positions, inverse_masses, surface_target_lambda[k], dt); !p) {
        return std::unexpected(p.error());
      }
    }
    // No position list is given to the iteration query, unlike the start query at 880.
    if (auto q = query(source, std::nullopt, QueryPhase::Iteration, step.max_contacts, r); !q) {
      return std::unexpected(q.error());
    }
    if (auto p = project_contacts(step.max_contacts, false, r); !p) return std::unexpected(p.error());
    if (auto p = project_surface_contacts(source, step.max_contacts, mesh, SurfacePass::Full, dt); !p) {
      return std::unexpected(p.error());
    }
    // f is the fraction of this iteration's motion that was accepted. Below 1, each lambda moves
    // back to saved + f·(current − saved): with saved 0, current 4 and f = 0.25 it becomes 1. m
    // bounds lists whose sizes differ.
    const auto f = accept_motion(source, QueryPhase::Iteration);
    if (!f) return std::unexpected(f.error());
    if (*f < 1.0) {
      const auto blend = [&](auto& current, const auto& saved) {
        const std::size_t m = std::min(current.size(), saved.size());
        for (std::size_t i = 0; i < m; ++i) current[i] = saved[i] + *f * (current[i] - saved[i]);
      };
      for (int k = 0; k < 3; ++k) blend(*scalar_lists[k], saved_scalar_lambdas[k]);
      for (int k = 0; k < 2; ++k) {
        auto& current = *vector_lists[k];
        const auto& saved = saved_vector_lambdas[k];
        const std::size_t m = std::min(current.size(), saved.size());
        for (std::size_t i = 0; i < m; ++i) current[i] = add(saved[i], mul(sub(current[i], saved[i]), *f));
      }
    }
    if (auto s = scale_contact_motion(*f); !s) return std::unexpected(s.error());
    // After a partial acceptance, a fresh query runs and a second penetration-only pass with its
    // own accepted fraction f2.
    if (*f < 1.0) {
      if (auto q = query(source, std::nullopt, QueryPhase::Iteration, step.max_contacts, r); !q) {
        return std::unexpected(q.error());
      }
      capture_motion();
      if (auto p = project_contacts(step.max_contacts, true, r); !p) return std::unexpected(p.error());
      if (auto p = project_surface_contacts(source, step.max_contacts, mesh, SurfacePass::PenetrationOnly, dt); !p) {
        return std::unexpected(p.error());
      }
      const auto f2 = accept_motion(source, QueryPhase::Iteration);
      if (!f2) return std::unexpected(f2.error());
      if (auto s = scale_contact_motion(*f2); !s) return std::unexpected(s.error());
    }
  }

  // Stage H: velocities from the moved positions, then the contacts'
  // normal and friction corrections.
  for (std::size_t i = 0; i < n; ++i) {
    // Particles that cannot move take their velocity from their move away from the cloth's
    // positions; the others add the constraint correction to the predicted velocity.
    if (inverse_masses[i] == 0.0) {
      velocities[i] = div(sub(positions[i], cloth.positions[i]), dt);
    } else {
      velocities[i] = add(velocities[i], div(sub(positions[i], predicted[i]), dt));
    }
  }
  for (const ContactState& q : contact_states) {
    const contact::Contact& c = q.contact;
    const double w = inverse_masses[c.particle];
    // Only contacts within 1.01 r of their point act; a NaN distance is skipped too. Approaching
    // normal velocity is removed, and friction gets that change plus w·lambda/dt as its normal
    // budget.
    if (w == 0.0 || !(dot(c.normal, sub(positions[c.particle], c.point)) <= 1.01 * r)) continue;
    Vec3& v = velocities[c.particle];
    const double vn = dot(c.normal, sub(v, c.velocity));
    const double change = std::max(-vn, 0.0);
    v = add(v, mul(c.normal, change));
    v = contact::friction_velocity(v, c.velocity, c.normal, change + w * q.lambda / dt, c.friction);
  }
  for (const SurfaceContactState& s : surface_states) {
    const SurfaceContact& c = s.contact;
    // surface_contacts must be sorted by key. Only contacts still present and within a hundredth
    // of their thickness act.
    if (!surface_key_present(surface_contacts, c.key()) || !(c.gap(positions) <= 0.01 * c.thickness)) continue;
    const double m = c.inverse_mass(inverse_masses);
    if (m == 0.0) continue;
    const Vec3 u = sub(c.relative(velocities), c.velocity);
    const double vn = dot(c.normal, u);
    // j is the impulse that stops approach. Friction opposes sliding with at most kinetic·j and
    // never more than lt/m, which stops it: j = 2, μ = 0.3, lt = 1, m = 1 give 0.6.
    const double j = std::max(-vn, 0.0) / m;
    c.apply(velocities, inverse_masses, j);
    const Vec3 t = sub(u, mul(c.normal, vn));
    const double lt = norm(t);
    if (lt > kMinPositive) apply_vector(c, velocities, inverse_masses, mul(t, -std::min(c.kinetic_friction * j, lt / m) / lt));
  }

  // Stage I: final checks, report and commit.
  if (auto q = query(source, std::nullopt, QueryPhase::Final, step.max_contacts, r); !q) {
    return std::unexpected(q.error());
  }
  for (const contact::Contact& c : contacts) {
    const double pen = std::max(r - dot(c.normal, sub(positions[c.particle], c.point)), 0.0);
    report.max_penetration = std::max(report.max_penetration, pen);
    // A pinned or hard-targeted particle more than 0.2 r inside a contact cannot be moved out, so
    // the step fails.
    if (pen > 0.2 * r && inverse_masses[c.particle] == 0.0) return std::unexpected(ce::ConflictingTarget{c.particle});
  }
  for (const SurfaceContact& c : surface_contacts) {
    const double pen = std::max(-c.gap(positions), 0.0);
    report.max_penetration = std::max(report.max_penetration, pen);
    // A surface contact none of whose supports can move must be within 1e-4 of its thickness.
    if (c.inverse_mass(inverse_masses) == 0.0 && pen > 1e-4 * c.thickness) {
      return std::unexpected(ce::InfeasibleSurfaceContact{});
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!finite(positions[i]) || !finite(velocities[i])) return std::unexpected(ce::NonFiniteState{});
  }
  strains.clear();
  for (const mesh::Edge& edge : mesh.edges()) {
    const double s =
        std::max(norm(sub(positions[edge.vertices[0]], positions[edge.vertices[1]])) / edge.rest_length - 1.0, 0.0);
    strains.push_back(s);
    report.max_stretch = std::max(report.max_stretch, s);
  }
  if (!strains.empty()) {
    strain_order.assign(strains.begin(), strains.end());
    // The 95th percentile is element k − 1 in ascending order, with k = ceil(0.95·count): 100
    // edges give the 95th, 10 edges the largest. strong_order gives a total order for nth_element.
    const auto k = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(strains.size())));
    const auto nth = strain_order.begin() + static_cast<std::ptrdiff_t>(k - 1);
    std::nth_element(strain_order.begin(), nth, strain_order.end(),
                     [](double a, double b) { return std::strong_order(a, b) < 0; });
    report.stretch_p95 = *nth;
  }
  for (const mesh::Hinge& h : mesh.hinges()) {
    const auto angle = constraints::bend::angle(
        {positions[h.vertices[0]], positions[h.vertices[1]], positions[h.vertices[2]], positions[h.vertices[3]]});
    if (!angle) return std::unexpected(ce::DegenerateConstraint{});
    report.max_bend_error = std::max(report.max_bend_error, std::fabs(wrapped(*angle - h.rest_angle)));
  }
  for (const Target& t : merged_targets) {
    const double err = norm(sub(positions[t.particle], t.position));
    // Under continuous collision a hard target left more than 1e-9 from its position fails the
    // step; otherwise its error is only reported.
    if (ccd && t.hard() && err > 1e-9) return std::unexpected(ce::ConflictingTarget{t.particle});
    report.max_target_error = std::max(report.max_target_error, err);
  }
  for (const auto& st : resolved_surface_targets) {
    const double err = norm(sub(st.point(positions), st.position));
    if (!std::isfinite(err)) return std::unexpected(ce::NonFiniteState{});
    // A zero-compliance surface target must meet its position within 1e-9.
    if (st.compliance == 0.0 && err > 1e-9) return std::unexpected(ce::ConflictingSurfaceTarget{st.triangle});
    report.max_target_error = std::max(report.max_target_error, err);
  }
  for (const mesh::Triangle& tri : mesh.triangles()) {
    const Vec3 c = cross(sub(positions[tri[1]], positions[tri[0]]), sub(positions[tri[2]], positions[tri[0]]));
    // A triangle whose cross product has squared length at most kMinPositive counts as collapsed;
    // this is reported, not refused.
    if (norm2(c) <= kMinPositive) ++report.collapsed_triangles;
  }
  report.contact_count = contact_states.size() + surface_states.size();
  // With self-collision on, its work counters replace this solver's own.
  report.work = settings && settings->self_collision ? self_collision->work() : work;
  report.work.retained_contacts = std::max(report.work.retained_contacts, peak_surface_contacts);
  report.iterations = step.iterations;
  report.scratch_bytes = scratch_bytes();
  // Keeps, in order and in place, the surface states that passed the same filter as stage H, then
  // finishes their friction.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < surface_states.size(); ++i) {
    const SurfaceContact& c = surface_states[i].contact;
    if (!surface_key_present(surface_contacts, c.key()) || !(c.gap(positions) <= 0.01 * c.thickness)) continue;
    if (kept != i) surface_states[kept] = surface_states[i];
    ++kept;
  }
  surface_states.resize(kept);
  for (SurfaceContactState& s : surface_states) {
    if (auto f = s.friction.finish(s.contact, positions, mesh); !f) return std::unexpected(f.error());
  }

  // The commit: the only write to the cloth.
  cloth.previous_positions.assign(cloth.positions.begin(), cloth.positions.end());
  std::swap(cloth.positions, positions);
  std::swap(cloth.velocities, velocities);
  std::swap(cloth.surface_states, surface_states);
  return report;
}

}  // namespace tarvex_cloth_core::solver
