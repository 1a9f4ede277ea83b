#include "tarvex_cloth_core/implicit/step.hpp"

#include <algorithm>
#include <cmath>
#include <array>
#include <limits>
#include <memory>
#include <optional>

#include "tarvex_cloth_core/cloth.hpp"
#include "tarvex_cloth_core/contact_source.hpp"
#include "tarvex_cloth_core/detail/vec.hpp"
#include "tarvex_cloth_core/implicit/model.hpp"
#include "tarvex_cloth_core/implicit/primitive.hpp"
#include "tarvex_cloth_core/mesh.hpp"
#include "tarvex_cloth_core/self_collision.hpp"
#include "tarvex_cloth_core/sparse.hpp"
#include "tarvex_cloth_core/workers.hpp"
#include "zorvane_base/interrupt.hpp"

namespace tarvex_cloth_core::implicit {

using namespace tarvex_cloth_core::detail;
using collision::self_collision::SelfCollision;
using contact::SurfaceContact;
using solver::QueryPhase;
namespace ce = error::cloth_error;

std::optional<BarrierValue> barrier(double d, double d_hat, double kappa) {
  if (!(std::isfinite(d) && d > 0.0)) return std::nullopt;
  if (d >= d_hat) return BarrierValue{};
  const double t = d - d_hat;
  const double L = std::log(d / d_hat);
  return BarrierValue{-kappa * t * t * L, -kappa * (2.0 * t * L + t * t / d),
                      -kappa * (2.0 * L + 4.0 * t / d - t * t / (d * d))};
}

namespace step_detail {

thread_local testing::IterateObserver t_observer;

std::unexpected<ClothError> parameter(std::string_view text) { return std::unexpected(error::invalid_parameter(text)); }
std::unexpected<ClothError> failed(std::string_view phase, std::uint64_t iterations) {
  return std::unexpected(ClothError(ce::ImplicitSolverFailed{std::string(phase), iterations}));
}
bool positive(double v) { return std::isfinite(v) && v > 0.0; }
bool non_negative(double v) { return std::isfinite(v) && v >= 0.0; }

std::expected<void, ClothError> validate(const cloth::Cloth& cloth, const Vec3& gravity,
                                         const solver::StepSettings& s, const cloth::ImplicitParams& p,
                                         const contact::ContactSource& source, double dt) {
  if (s.iterations < 1 || s.iterations > 1024) return parameter("iterations must be in 1..=1024");
  if (!positive(s.substep) || !std::isfinite(dt) || !(dt > 0.0 && dt <= s.substep) || !std::isfinite(1.0 / (dt * dt))) {
    return parameter("substep duration");
  }
  if (s.max_contacts == 0) return parameter("max_contacts");
  if (p.approximate_cap && !(p.newton_iterations == 128 && p.tolerance == 0.001 && p.convergence_window == 3)) {
    return parameter("approximate cap policy requires baseline profile");
  }
  if (!positive(p.youngs_modulus) || !positive(p.thickness) || (!p.approximate_cap && !positive(p.tolerance)) ||
      !positive(p.barrier_stiffness) || !positive(p.friction_smoothing)) {
    return parameter("implicit solver parameter");
  }
  if (!non_negative(p.axis_stiffness) || !non_negative(p.cross_stiffness) || !non_negative(p.stitch_stiffness)) {
    return parameter("directional stiffness must be finite and non-negative");
  }
  if (!(p.poisson_ratio > -1.0 && p.poisson_ratio < 0.5) || p.newton_iterations < 3 || p.newton_iterations > 1024 ||
      p.line_search_steps < 1 || p.line_search_steps > 128 || p.convergence_window < 1 || p.convergence_window > 8) {
    return parameter("implicit solver parameter");
  }
  if (!finite(gravity)) return parameter("gravity");
  const auto& cs = cloth.contact_settings();
  if (!cs) return parameter("implicit solver requires surface settings");
  if (cs->continuous_rigid_collision && !cs->surface_contacts) {
    return parameter("continuous rigid collision requires surface contacts");
  }
  if (cs->continuous_self_collision && !cs->self_collision) {
    return parameter("continuous self-collision requires self-collision");
  }
  if (!positive(cs->thickness) || !non_negative(cs->activation_margin) ||
      !std::isfinite(cs->thickness + cs->activation_margin) || !std::isfinite(cs->static_friction) ||
      !non_negative(cs->kinetic_friction) || !(cs->static_friction >= cs->kinetic_friction)) {
    return parameter("surface thickness, activation margin or friction");
  }
  if (cs->max_candidate_pairs == 0 || cs->max_retained_contacts == 0 || cs->max_ccd_checks == 0) {
    return parameter("surface collision limits must be positive");
  }
  if (!(cs->activation_margin > 0.0) || (cs->self_collision && !cs->continuous_self_collision) ||
      (cs->surface_contacts && !source.continuous_rigid())) {
    return parameter("implicit solver requires a positive barrier width and continuous surface contacts");
  }
  return {};
}

// Sorts contacts by key, keeping the order of equal keys, through a kept
// buffer: std::stable_sort would take a temporary buffer from the heap at
// every query. Runs of 16 by insertion, then merges of doubling width.
void sort_by_key(std::vector<SurfaceContact>& v, std::vector<SurfaceContact>& buffer) {
  const auto less = [](const SurfaceContact& a, const SurfaceContact& b) {
    return contact::SurfaceContactKey::lt(a.key(), b.key());
  };
  constexpr std::size_t kRun = 16;
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; i += kRun) {
    const std::size_t end = std::min(i + kRun, n);
    for (std::size_t j = i + 1; j < end; ++j) {
      std::size_t k = j;
      if (!less(v[k], v[k - 1])) continue;
      const SurfaceContact moving = v[k];
      for (; k > i && less(moving, v[k - 1]); --k) v[k] = v[k - 1];
      v[k] = moving;
    }
  }
  if (n <= kRun) return;
  buffer.resize(n);
  std::vector<SurfaceContact>* from = &v;
  std::vector<SurfaceContact>* to = &buffer;
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t i = 0; i < n; i += 2 * width) {
      const auto a = from->begin() + static_cast<std::ptrdiff_t>(i);
      const auto m = from->begin() + static_cast<std::ptrdiff_t>(std::min(i + width, n));
      const auto b = from->begin() + static_cast<std::ptrdiff_t>(std::min(i + 2 * width, n));
      std::merge(a, m, m, b, to->begin() + static_cast<std::ptrdiff_t>(i), less);
    }
    std::swap(from, to);
  }
  if (from != &v) std::copy(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), v.begin());
}

// The storage of a step kept in the workspace for the next: the
// self-collision queries with their lanes' lists, the contact lists, the
// assemblies and the iterates. A step overwrites all of it before reading;
// keeping it lets warm Newton iterations fill storage they already hold.
struct Kept {
  // The cloth's lanes: their threads start with the first parallel step
  // and serve every later one, where a pool per step would start and stop
  // them every step. Results do not depend on the lane count, so keeping
  // them changes nothing but the cost.
  std::shared_ptr<workers::Workers> lanes;
  std::optional<SelfCollision> self;
  std::vector<contact::Contact> rigid;
  std::vector<SurfaceContact> sorted, initial, contacts, trial_contacts, final_contacts, witnesses;
  std::vector<Friction> frictions;
  Assembly current, trial;
  std::vector<Vec3> x0, candidate, x, xt, d, target;
  std::vector<double> rhs;
};

// Everything one step works with, so the phases read as a list.
struct Step {
  cloth::Cloth& cloth;
  const cloth::ContactSettings& cs;
  const solver::StepSettings& settings;
  contact::ContactSource& source;
  SelfCollision& self;
  std::vector<contact::Contact>& rigid;
  std::vector<SurfaceContact>& sorted;  // the merge sort's other half

  // Every contact query of the step: rigid particle contacts refused, the
  // source's surface contacts, then the self-contacts; sorted, deduplicated,
  // budgeted and validated.
  std::expected<void, ClothError> query(std::span<const Vec3> to, QueryPhase phase, bool swept,
                                        std::vector<SurfaceContact>& out) {
    const std::span<const Vec3> from = cloth.positions;
    out.clear();
    rigid.clear();
    if (auto r = source.contacts(from, to, phase, rigid, cloth.parameters().contact_radius); !r) return r;
    if (!rigid.empty()) return parameter("implicit solver requires surface contact callbacks");
    if (auto r = source.surface_contacts_with_work(from, to, phase, out, self.work()); !r) return r;
    if (cs.self_collision) {
      bool done = false;
      if (swept) {
        auto r = self.implicit_swept_primitives(to, out);
        if (!r) return std::unexpected(r.error());
        done = *r;
      }
      if (!done) {
        if (auto r = self.implicit_primitives(to, out); !r) return r;
      }
    }
    sort_by_key(out, sorted);
    out.erase(std::unique(out.begin(), out.end(),
                          [](const SurfaceContact& a, const SurfaceContact& b) { return a.key() == b.key(); }),
              out.end());
    if (out.size() > settings.max_contacts) {
      return std::unexpected(ClothError(ce::ContactBudgetExceeded{settings.max_contacts}));
    }
    const std::uint64_t high = std::max<std::uint64_t>(self.work().retained_contacts, out.size());
    if (high > cs.max_retained_contacts) {
      return std::unexpected(ClothError(
          ce::CollisionBudgetExceeded{collision::settings::CollisionBudgetKind::RetainedContacts, cs.max_retained_contacts}));
    }
    self.work().retained_contacts = high;
    for (const SurfaceContact& c : out) {
      if (auto r = c.validate(cloth.positions.size()); !r) return r;
    }
    return {};
  }

  std::expected<double, ClothError> external_fraction(std::span<const Vec3> to, QueryPhase phase) {
    auto f = source.motion_fraction(cloth.positions, to, phase, self.work());
    if (!f) return f;
    if (!std::isfinite(*f) || *f < 0.0 || *f > 1.0) {
      return std::unexpected(error::invalid_surface_contact("invalid motion fraction"));
    }
    return f;
  }

  // The certified fraction of the motion from the committed positions.
  std::expected<double, ClothError> certify(std::span<const Vec3> to) {
    double f = 1.0;
    if (cs.self_collision) {
      auto s = self.implicit_motion_fraction(cloth.positions, to);
      if (!s) return s;
      f = std::min(f, *s);
    }
    if (source.continuous_rigid()) {
      auto r = external_fraction(to, QueryPhase::Prediction);
      if (!r) return r;
      f = std::min(f, *r);
    }
    return f;
  }
};

double min_gap(std::span<const SurfaceContact> contacts, std::span<const Vec3> x) {
  double g = std::numeric_limits<double>::infinity();
  for (const SurfaceContact& c : contacts) {
    const double v = c.gap(x);
    if (!std::isnan(v)) g = std::min(g, v);
  }
  return g;
}

std::expected<void, ClothError> validate_approximate_targets(const cloth::Cloth& cloth, std::span<const Vec3> x,
                                                             std::span<const solver::Target> targets,
                                                             std::uint64_t budget) {
  for (const Vec3& p : x) {
    if (!finite(p)) return std::unexpected(ClothError(ce::NonFiniteState{}));
  }
  const auto same = [](const Vec3& a, const Vec3& b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; };
  for (const auto& [particle, position] : cloth.pins) {
    if (!same(x[particle], position)) return failed("approximate hard target", budget);
  }
  for (const solver::Target& t : targets) {
    if (t.hard() && !same(x[t.particle], t.position)) return failed("approximate hard target", budget);
  }
  return {};
}

}  // namespace step_detail

using namespace step_detail;

void testing::set_iterate_observer(IterateObserver observer) { t_observer = std::move(observer); }

std::expected<diagnostics::StepReport, ClothError> step(cloth::Cloth& cloth, const Vec3& gravity,
                                                        const solver::StepSettings& settings,
                                                        std::span<const solver::Target> targets,
                                                        contact::ContactSource& source,
                                                        const cloth::ImplicitParams& params,
                                                        sparse::SparseSystem& workspace, double dt) {
  // 1. Validation, then the model.
  if (auto r = validate(cloth, gravity, settings, params, source, dt); !r) return std::unexpected(r.error());
  // One step of a large or hard cloth can run for many seconds, so it
  // answers an interrupt between its attempts, iterations and trials, never
  // while lanes work. An interrupt unwinds it before the commit: the cloth
  // is as it was, and the workspace's kept lists are rewritten by the next
  // step.
  zorvane_base::InterruptPoller interrupts;
  std::shared_ptr<void>& storage = workspace.step_storage();
  if (!storage) storage = std::make_shared<Kept>();
  Kept& kept = *static_cast<Kept*>(storage.get());
  if (!kept.lanes || kept.lanes->lanes() != Model::lane_count(params)) {
    kept.lanes = workers::Workers::make(Model::lane_count(params));
  }
  auto built = Model::make(cloth, gravity, targets, params, dt, kept.lanes);
  if (!built) return std::unexpected(built.error());
  Model& model = *built;
  const double tolerance = params.approximate_cap ? 0.001 : params.tolerance;
  const cloth::ContactSettings& cs = *cloth.contact_settings();
  const auto& mesh = cloth.mesh();
  const std::span<const Vec3> committed = cloth.positions;
  const std::size_t n = committed.size();
  const std::size_t unknowns = model.unknowns();
  const auto& map = model.free_particles();
  const double d_hat = model.barrier_width();
  const double root_area = std::sqrt(mesh->area());

  // 2. Set-up: the start iterate holds every pin and hard target.
  if (!kept.self) kept.self.emplace(SelfCollision::make(mesh, cs));
  Step st{cloth, cs, settings, source, *kept.self, kept.rigid, kept.sorted};
  st.self.begin(mesh, cs);
  st.self.set_workers(model.workers());
  std::vector<Vec3>& x0 = kept.x0;
  x0.assign(committed.begin(), committed.end());
  for (const auto& [particle, position] : cloth.pins) x0[particle] = position;
  for (const solver::Target& t : targets) {
    if (t.hard()) x0[t.particle] = t.position;
  }

  // 3. The contacts at the committed positions serve the friction anchors.
  std::vector<SurfaceContact>& initial = kept.initial;
  if (auto r = st.query(committed, QueryPhase::Start, false, initial); !r) return std::unexpected(r.error());

  // 4. Predicted start.
  bool settled = false;
  std::vector<SurfaceContact>& contacts = kept.contacts;
  contacts.clear();
  std::vector<Vec3>& candidate = kept.candidate;
  candidate.assign(n, Vec3{});
  if (params.start == cloth::ImplicitStart::Predicted && unknowns > 0) {
    double alpha = 1.0;
    for (int attempt = 0; attempt < 4; ++attempt) {
      interrupts.tick();
      for (std::size_t i = 0; i < n; ++i) {
        candidate[i] = map[i].free != 0.0 ? add(x0[i], mul(cloth.velocities[i], dt * alpha)) : x0[i];
      }
      auto f = st.certify(candidate);
      if (!f) return std::unexpected(f.error());
      if (*f < 1.0) {
        alpha = 0.9 * *f * alpha;
      } else {
        if (auto r = st.query(candidate, QueryPhase::Iteration, true, contacts); !r) return std::unexpected(r.error());
        bool clear = true;
        for (const SurfaceContact& c : contacts) clear = clear && c.gap(candidate) >= d_hat / 2.0;
        if (clear) {
          x0 = candidate;
          settled = true;
          break;
        }
        alpha /= 2.0;
      }
      if (alpha * dt * root_area < 1e-12) break;
    }
  }

  // 5. Separation: push the start out of the contacts met on the way.
  if (!settled && (source.continuous_rigid() || cs.self_collision)) {
    candidate = x0;
    std::vector<SurfaceContact>& witnesses = kept.witnesses;
    for (int round = 0; round < 16; ++round) {
      interrupts.tick();
      auto f = st.certify(candidate);
      if (!f) return std::unexpected(f.error());
      witnesses.clear();
      if (*f < 1.0) {
        if (auto r = source.swept_witnesses(witnesses); !r) return std::unexpected(r.error());
        witnesses.insert(witnesses.end(), st.self.swept().begin(), st.self.swept().end());
      } else {
        if (auto r = st.query(candidate, QueryPhase::Iteration, true, contacts); !r) return std::unexpected(r.error());
        bool positive_gaps = true;
        for (const SurfaceContact& c : contacts) positive_gaps = positive_gaps && c.gap(candidate) > 0.0;
        if (positive_gaps) {
          x0 = candidate;
          settled = true;
          break;
        }
        witnesses = contacts;
      }
      bool moved = false;
      for (const SurfaceContact& w : witnesses) {
        const double gap = w.gap(candidate);
        if (gap >= d_hat / 10.0) continue;
        double s = 0.0;
        for (int k = 0; k < 4; ++k) {
          if (w.weights[k] != 0.0 && w.particles[k] < n && map[w.particles[k]].free != 0.0) s += w.weights[k] * w.weights[k];
        }
        if (!(s > 0.0)) continue;
        const double scale = (d_hat / 10.0 - gap) / s;
        for (int k = 0; k < 4; ++k) {
          if (w.weights[k] != 0.0 && w.particles[k] < n && map[w.particles[k]].free != 0.0) {
            Vec3& p = candidate[w.particles[k]];
            p = add(p, mul(w.normal, scale * w.weights[k]));
            moved = true;
          }
        }
      }
      bool finite_candidate = true;
      for (const Vec3& p : candidate) finite_candidate = finite_candidate && finite(p);
      if (!moved || !finite_candidate) break;
    }
  }

  // 6. Start certification.
  if (!settled) {
    auto f = st.certify(x0);
    if (!f) return std::unexpected(f.error());
    if (*f < 1.0) return failed("grasp initialization sweep", 0);
  }

  // 7. Friction anchors, fixed for the step.
  std::vector<Friction>& frictions = kept.frictions;
  frictions.clear();
  for (const SurfaceContact& c : initial) {
    const double g = c.gap(committed);
    const auto b = barrier(g, d_hat, model.kappa());
    if (!b) return failed("initial contact clearance", 0);
    double force = b->first;
    if (is_primitive(c)) force *= primitive::normal_weight(c, committed, mesh->vertices());
    if (!(force < 0.0)) continue;
    Vec3 anchor = c.relative(committed);
    if (contact::is_external(c.feature_a) || contact::is_external(c.feature_b)) {
      auto moved = source.transport_surface_anchor(c, anchor, dt);
      if (!moved) return std::unexpected(moved.error());
      anchor = *moved;
    }
    if (!finite(anchor)) return std::unexpected(error::invalid_surface_contact("non-finite friction anchor"));
    frictions.push_back(Friction{c, anchor, -force});
  }

  // 8. The first iterate and its contacts. The contact lists and the
  // assemblies get room for twice as many contacts as particles or as
  // found at the start, so a Newton iteration within that appends to
  // storage the step already holds.
  std::vector<SurfaceContact>& trial_contacts = kept.trial_contacts;
  trial_contacts.clear();
  Assembly& current = kept.current;
  Assembly& trial = kept.trial;
  {
    const std::size_t room = std::max(2 * n, 2 * initial.size());
    for (auto* list : {&contacts, &trial_contacts, &st.sorted}) list->reserve(room);
    for (auto* assembly : {&current, &trial}) model.reserve(*assembly, room, frictions.size());
  }
  std::vector<Vec3>& x = kept.x;
  x = x0;
  if (auto r = st.query(x0, QueryPhase::Iteration, true, contacts); !r) return std::unexpected(r.error());
  if (unknowns == 0) {
    if (auto r = model.assemble_into(x0, contacts, frictions, false, current); !r) return std::unexpected(r.error());
  }
  workspace.begin_step(model.workers());

  // 9. Newton iterations.
  bool converged = unknowns == 0;
  bool capped = false;
  std::uint64_t iterations = 0;
  const double kappa_max = 1e4 * params.barrier_stiffness;
  double previous_gap = std::numeric_limits<double>::infinity();
  // A contact pinched at the barrier's floor: the step cannot converge
  // while a gap stays below a thousandth of the barrier width, and only the
  // gap's opening can end that. A gap that has not doubled in kPinched
  // iterations, while the stiffness doubled whenever it shrank (up to its
  // cap), does not open: the Gauss–Newton model of the pinched pair misses
  // the distance's curvature, so the line search creeps by steps of about
  // the gap and the attempt would run to the iteration budget. It fails here
  // instead, so the caller's retry in halves starts without spending the
  // rest of it. Under the approximate cap a spent budget is no failure, so
  // there the attempt runs on. Some gaps open late all the same: a sewn
  // T-shirt falling onto a box keeps one pinched for over 24 iterations,
  // then converges, so a step is given up only after 32.
  constexpr std::uint64_t kPinched = 32;
  std::uint64_t pinched = 0;
  double pinch_gap = 0.0;
  // The last `convergence_window` (at most 8) velocity estimates, a ring.
  std::array<double, 8> history{};
  std::size_t history_size = 0, history_next = 0;
  std::vector<double>& rhs = kept.rhs;
  rhs.assign(unknowns, 0.0);
  std::vector<Vec3>& d = kept.d;
  std::vector<Vec3>& xt = kept.xt;
  std::vector<Vec3>& target = kept.target;
  for (auto* v : {&d, &xt, &target}) v->assign(n, Vec3{});
  for (std::uint64_t l = 0; !converged && l < params.newton_iterations; ++l) {
    interrupts.tick();
    const double g_min = min_gap(contacts, x);
    const bool near = g_min < 1e-3 * d_hat;
    if (g_min < previous_gap && near && model.kappa() < kappa_max) model.set_kappa(2.0 * model.kappa());
    previous_gap = g_min;
    if (near && !params.approximate_cap) {
      if (pinched == 0 || g_min > 2.0 * pinch_gap) {
        pinch_gap = g_min;
        pinched = 0;
      }
      if (++pinched > kPinched) return failed("pinched contact", l);
    } else {
      pinched = 0;
    }

    if (auto r = model.assemble_into(x, contacts, frictions, true, current); !r) return std::unexpected(r.error());
    interrupts.tick();
    if (auto r = workspace.load(unknowns, current.blocks, l); !r) return std::unexpected(r.error());
    for (std::size_t k = 0; k < unknowns; ++k) rhs[k] = -current.gradient[k];
    if (auto r = workspace.solve(rhs, l); !r) return std::unexpected(r.error());

    bool small = true;
    double squares = 0.0;
    const double tiny = std::ldexp(1.0, -45) * root_area;
    for (std::size_t i = 0; i < n; ++i) {
      d[i] = map[i].free != 0.0 ? Vec3{rhs[map[i].offset], rhs[map[i].offset + 1], rhs[map[i].offset + 2]}
                                : Vec3{0.0, 0.0, 0.0};
      const double len2 = dot(d[i], d[i]);
      squares += len2;
      small = small && std::sqrt(len2) <= tiny;
    }
    double gd = 0.0;
    for (std::size_t k = 0; k < std::min(rhs.size(), current.gradient.size()); ++k) gd += current.gradient[k] * rhs[k];
    const double v = std::sqrt(squares / static_cast<double>(unknowns / 3)) / dt;
    history[history_next] = v;
    history_next = (history_next + 1) % params.convergence_window;
    history_size = std::min<std::size_t>(history_size + 1, params.convergence_window);
    iterations = l + 1;
    bool window = history_size == params.convergence_window;
    for (std::size_t k = 0; k < history_size; ++k) window = window && history[k] <= tolerance;
    if (small || v == 0.0 || (!near && ((l == 0 && v <= tolerance) || window))) {
      converged = true;
      break;
    }
    if (!(std::isfinite(gd) && gd < 0.0)) return failed("non-descent direction", l);

    interrupts.tick();
    // The step bound: no part of the full step may pass through the cloth
    // or a rigid surface.
    for (std::size_t i = 0; i < n; ++i) target[i] = add(x[i], d[i]);
    double alpha = 1.0;
    if (cs.self_collision) {
      auto f = st.self.implicit_motion_fraction(x, target);
      if (!f) return std::unexpected(f.error());
      alpha = *f;
    }
    if (source.continuous_rigid()) {
      auto f = source.motion_fraction(x, target, QueryPhase::Iteration, st.self.work());
      if (!f) return std::unexpected(f.error());
      if (!std::isfinite(*f) || *f < 0.0 || *f > 1.0) {
        return std::unexpected(error::invalid_surface_contact("invalid motion fraction"));
      }
      alpha = std::min(alpha, *f);
    }

    interrupts.tick();
    // Backtracking line search with the Armijo test.
    const double g0 = min_gap(contacts, x);
    bool accepted = false;
    for (std::uint64_t trial_index = 0; trial_index < params.line_search_steps; ++trial_index) {
      interrupts.tick();
      for (std::size_t i = 0; i < n; ++i) xt[i] = add(x[i], mul(d[i], alpha));
      if (auto r = st.query(xt, QueryPhase::Iteration, true, trial_contacts); !r) return std::unexpected(r.error());
      const double gt = min_gap(trial_contacts, xt);
      const bool too_close = gt < 1e-4 * d_hat && gt < g0;
      auto r = model.assemble_into(xt, trial_contacts, frictions, false, trial);
      if (!r) {
        if (r.error().get_if<ce::DegenerateConstraint>() || r.error().get_if<ce::UnresolvedSurfaceContact>()) {
          alpha /= 2.0;
          continue;
        }
        return std::unexpected(r.error());
      }
      if (too_close) {
        alpha /= 2.0;
        continue;
      }
      if (trial.energy <= current.energy + 1e-4 * alpha * gd) {
        accepted = true;
        break;
      }
      alpha /= 2.0;
    }
    if (!accepted) return failed("line search", l);
    if (t_observer) t_observer(l, current.energy, trial.energy);
    std::swap(x, xt);
    std::swap(contacts, trial_contacts);
  }

  // 10. Budget used without convergence.
  if (!converged) {
    if (!params.approximate_cap) return failed("Newton iteration budget", params.newton_iterations);
    if (auto r = validate_approximate_targets(cloth, x, targets, params.newton_iterations); !r) {
      return std::unexpected(r.error());
    }
    capped = true;
    iterations = params.newton_iterations;
  }

  // 11. Final checks. The path to x is free of self-collision piece by
  // piece: the start was certified from the committed positions and every
  // iterate from the one before. The straight line from the committed
  // positions to x, along which a track blends this step's two samples,
  // is swept too unless the caller asks otherwise: where part of the cloth
  // turns far within a step (an edge flipping over as it falls, a fold
  // closing), the chords of a turning patch pass near its hinges, even
  // through them for a half turn, while the iterations went round. Such a
  // step is refused here so that the caller can take it in parts; one that
  // can split it no further takes the sound end state instead. The pairs
  // the last certified motion recorded cover x, so the final query finds
  // the contacts a sweep to x would.
  if (cs.self_collision && settings.sweep_line) {
    auto f = st.self.implicit_motion_fraction(committed, x);
    if (!f) return std::unexpected(f.error());
    if (*f < 1.0) return failed("final self sweep", iterations);
  }
  std::vector<SurfaceContact>& final_contacts = kept.final_contacts;
  if (auto r = st.query(x, QueryPhase::Final, true, final_contacts); !r) return std::unexpected(r.error());
  if (auto r = model.assemble_into(x, final_contacts, frictions, false, current); !r) return std::unexpected(r.error());
  diagnostics::ImplicitSummary summary;
  summary.energy = current.energy;
  if (unknowns > 0) {
    double squares = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (map[i].free == 0.0) continue;
      const double* g = current.gradient.data() + map[i].offset;
      const double s = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
      squares += s;
      largest = std::max(largest, std::sqrt(s));
    }
    summary.residual_rms = std::sqrt(squares / static_cast<double>(unknowns / 3));
    summary.residual_max = largest;
  }
  if (!std::isfinite(summary.residual_rms) || !std::isfinite(summary.residual_max) || !std::isfinite(summary.energy)) {
    return std::unexpected(ClothError(ce::NonFiniteState{}));
  }
  summary.capped = capped;
  summary.converged = converged;

  diagnostics::StepReport report;
  std::vector<double> ratios;
  ratios.reserve(mesh->edges().size());
  double max_stretch = 1.0;
  for (const auto& e : mesh->edges()) {
    const double r = norm(sub(x[e.vertices[0]], x[e.vertices[1]])) / e.rest_length;
    ratios.push_back(r);
    max_stretch = std::max(max_stretch, r);
    if (std::isnan(r)) max_stretch = r;
  }
  std::sort(ratios.begin(), ratios.end(), [](double a, double b) {
    // Total order: NaN after every number.
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
  });
  report.max_stretch = max_stretch;
  report.stretch_p95 = ratios.empty() ? 0.0 : ratios[static_cast<std::size_t>(static_cast<double>(ratios.size() - 1) * 0.95)];
  double bend = 0.0;
  for (const auto& h : mesh->hinges()) {
    const auto& v = h.vertices;
    const auto theta = constraints::bend::angle({x[v[0]], x[v[1]], x[v[2]], x[v[3]]});
    if (!theta) continue;
    double err = std::fabs(*theta - h.rest_angle);
    if (err >= 3.141592653589793) {
      const double delta = *theta - h.rest_angle;
      err = std::fabs(std::atan2(std::sin(delta), std::cos(delta)));
    }
    if (!std::isnan(err)) bend = std::max(bend, err);
  }
  report.max_bend_error = bend;
  report.contact_count = final_contacts.size();
  report.iterations = iterations;
  report.implicit = summary;
  if (capped && !(max_stretch < 1.03)) return failed("approximate extension guard", iterations);
  std::vector<Vec3> velocities(n);
  for (std::size_t i = 0; i < n; ++i) {
    velocities[i] = div(sub(x[i], committed[i]), dt);
    if (!finite(velocities[i])) return std::unexpected(ClothError(ce::NonFiniteState{}));
  }
  report.work = st.self.work();

  // 12. Commit.
  cloth.previous_positions = cloth.positions;
  cloth.velocities = std::move(velocities);
  cloth.positions.swap(x);  // the old positions' storage stays with the workspace
  cloth.surface_states.clear();
  return report;
}

}  // namespace tarvex_cloth_core::implicit
