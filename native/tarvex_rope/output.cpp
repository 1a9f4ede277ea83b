/*
 * Records a rope simulation for playback and checks that the recording stays consistent.
 * RopeTrack::make takes its metadata from the world. Ropes and display objects must be registered
 * before the first frame, because each later frame is checked against them. snapshot reads one
 * soft body's particles, edges and attachments for a capture phase allowed by the registry's step
 * protocol, and adds geometry and impulse observations. validate_frame re-samples each registered
 * spec and compares the snapshot with it, push_frame also enforces capture order, and validate
 * re-checks the whole track the same way.
 */
#include "tarvex_rope/output.hpp"

#include <algorithm>
#include <cmath>

#include "zorvane_base/text.hpp"

namespace tarvex_rope::output {

using zorvane_base::cat;

namespace {

using Void = zorvane_base::Result<void, OutputError>;
// Wraps an Invalid OutputError in std::unexpected so that each check can return it directly as its
// result.
Void invalid(std::string_view t) { return std::unexpected(OutputError::invalid(t)); }
bool fin(double v) { return std::isfinite(v); }
bool fin3(const Vec3& v) { return fin(v[0]) && fin(v[1]) && fin(v[2]); }
bool blank(const std::string& s) {
  // An empty string also counts as blank, since all_of over no characters is true. Whitespace here
  // is space plus the control range tab through carriage return.
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}
bool unit_rotation(const std::array<double, 4>& q) {
  // Compares the squared norm with 1 using a 1e-5 tolerance. For example (0,0,0,1.00001) gives
  // 1.0000200001, which is 2e-5 off, so it fails.
  return std::abs(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3] - 1) <= 1e-5;
}
constexpr std::string_view kUnprovidedImpulse =
    "impulses are provided only after an inspected caller step; commands may reset them";

bool capture_valid(const Capture& c) {
  // Initial must carry no step, and every other phase must carry one. A NaN time or dt fails
  // because its comparison is false.
  return (c.phase == CapturePhase::Initial) == !c.step.has_value() && c.time_s >= 0 && c.dt_s > 0;
}
// Initial lowest; PreStep n is 2n, PostStep n is 2n + 1 (one above for Initial).
unsigned __int128 capture_key(const Capture& c) {
  if (c.phase == CapturePhase::Initial) return 0;
  // Uses 128 bits so that 1 + 2n + 1 cannot wrap, even for the largest uint64 step. Step 0 gives
  // PreStep 1 and PostStep 2, and step 1 gives PreStep 3, so each step's post capture sits between
  // its pre capture and the next step's.
  const auto n = static_cast<unsigned __int128>(*c.step);
  return 1 + 2 * n + (c.phase == CapturePhase::PostStep ? 1 : 0);
}
// PostStep n reports the impulses of step n. PreStep n above 0 still holds step n-1's impulses.
// Initial and PreStep 0 have no step to report.
std::optional<std::uint64_t> impulse_step(const Capture& c) {
  if (c.phase == CapturePhase::PostStep) return c.step;
  if (c.phase == CapturePhase::PreStep && c.step && *c.step > 0) return *c.step - 1;
  return std::nullopt;
}
// Tags each sign-convention text with the engine version, so a recorded convention names the
// release it describes.
std::string release_prefix() { return cat(engine::engine_version(), " "); }

// A sphere needs a positive radius and a box needs three positive half extents. NaN sizes fail
// because > 0 is false.
Void display_checks(const DisplayObject& o) {
  const bool sized = o.sphere ? o.radius_m > 0
                              : (o.half_extents_m[0] > 0 && o.half_extents_m[1] > 0 && o.half_extents_m[2] > 0);
  if (!sized || blank(o.name)) return invalid("invalid display object");
  if (!unit_rotation(o.rotation)) return invalid("display rotation is not unit length");
  return {};
}

}  // namespace

std::string OutputError::debug() const {
  switch (kind) {
    case OutputErrorKind::Registry: return cat("Registry(", registry ? registry->message() : std::string(), ")");
    case OutputErrorKind::Diagnostic: return cat("Diagnostic(", diagnostic.debug(), ")");
    case OutputErrorKind::Invalid: return cat("Invalid(", zorvane_base::debug_str(text), ")");
  }
  // Reached only if kind holds a value outside the three listed cases.
  return "";
}

// validate compares the track's units with this exact map, so any change here invalidates older
// tracks.
std::map<std::string, std::string> recording_units() {
  return {{"length", "m"}, {"time", "s"}, {"mass", "kg"}, {"velocity", "m/s"}, {"curvature", "1/m"}, {"impulse", "N s"}};
}

// Returns a Diagnostic error with a default DiagnosticError (NonFiniteNumber) when the world's
// timestep or gravity is not finite. Because that is checked first, the later timestep test
// rejects only zero or negative values.
OutputResult<RopeTrack> RopeTrack::make(std::string name, std::string coordinate_system, const engine::World& world) {
  const auto g = world.gravity();
  if (!fin(world.timestep()) || !fin3(g))
    return std::unexpected(OutputError{OutputErrorKind::Diagnostic, std::nullopt, DiagnosticError{}, {}});
  RopeTrack t;
  t.name = std::move(name);
  t.coordinate_system = std::move(coordinate_system);
  t.engine_version = engine::engine_version();
  t.integration_parameters = world.integration_parameters();
  t.timestep_s = {world.timestep()};
  t.gravity = {FiniteScalar{g[0]}, FiniteScalar{g[1]}, FiniteScalar{g[2]}};
  t.solver_iterations = static_cast<std::uint64_t>(world.solver_iterations());
  t.internal_iterations = static_cast<std::uint64_t>(world.internal_iterations());
  t.units = recording_units();
  if (blank(t.name) || blank(t.coordinate_system) || !(t.timestep_s.value > 0))
    return std::unexpected(OutputError::invalid("unsupported or invalid track metadata"));
  return t;
}

Void RopeTrack::register_rope(const CenterlineView& view) {
  if (!frames.empty() ||
      std::any_of(ropes.begin(), ropes.end(), [&](const RecordedRopeDefinition& d) { return d.rope == view.rope; }))
    return invalid("duplicate or late rope registration");
  RecordedRopeDefinition d;
  d.spec = *view.spec;
  // Stores arc lengths and masses as recorded values. validate later compares them exactly with a
  // fresh sample_rope of the stored spec.
  for (double a : view.sampled->arc_lengths_m) d.arc_lengths_m.push_back({a});
  for (double m : view.sampled->particle_masses_kg) d.particle_masses_kg.push_back({m});
  d.edges = view.sampled->edges;
  d.rope = view.rope;
  ropes.push_back(std::move(d));
  return {};
}

// The object's own checks run before the lateness check, so a malformed object reports that
// problem even after frames exist.
Void RopeTrack::add_display_object(DisplayObject object) {
  if (auto ok = display_checks(object); !ok) return ok;
  if (!frames.empty()) return invalid("late display object registration");
  display_objects.push_back(std::move(object));
  return {};
}

namespace {
// Only event kinds 0 to 3 refer to a rope. They must name a registered rope and a sample index
// below its particle count. Every other kind is checked only for time.
Void event_checks(const std::vector<RecordedRopeDefinition>& ropes, const TrackEvent& e) {
  if (e.time_s < 0) return invalid("negative event time");
  if (e.kind <= 3) {
    const auto it = std::find_if(ropes.begin(), ropes.end(), [&](const auto& d) { return d.rope == e.rope; });
    if (it == ropes.end()) return invalid("unknown event rope");
    if (e.sample >= it->arc_lengths_m.size()) return invalid("invalid event sample");
  }
  return {};
}
}  // namespace

Void RopeTrack::record_event(TrackEvent event) {
  if (auto ok = event_checks(ropes, event); !ok) return ok;
  // Time and step may stay equal but never decrease. This is the same rule validate applies across
  // the stored events.
  if (!events.empty() && (event.time_s < events.back().time_s || event.step < events.back().step))
    return invalid("event time/step went backwards");
  events.push_back(std::move(event));
  return {};
}

// Time may repeat, but the capture key must strictly increase. PostStep 3 (key 8) followed by
// PreStep 4 (key 9) passes, while two PreStep 4 captures fail.
Void validate_frame_order(const TrackFrame& previous, const TrackFrame& next) {
  if (next.capture.time_s < previous.capture.time_s || !(capture_key(next.capture) > capture_key(previous.capture)))
    return invalid("frame time/step went backwards or repeated");
  return {};
}

Void RopeTrack::validate_frame(const TrackFrame& f) const {
  if (!capture_valid(f.capture)) return invalid("invalid capture phase/step/time/dt");
  // Rope snapshots are matched by position, so a frame must list its ropes in registration order.
  if (f.ropes.size() != ropes.size()) return invalid("frame rope count changed");
  for (std::size_t i = 0; i < ropes.size(); ++i) {
    const auto& s = f.ropes[i];
    const auto& d = ropes[i];
    const std::size_t n = d.arc_lengths_m.size();
    bool ok = s.rope == d.rope && s.name == d.spec.name && s.capture == f.capture && s.positions.size() == n &&
              s.velocities.size() == n && s.pinned.size() == n && s.edges == d.edges && s.radius_m > 0;
    for (std::size_t k = 0; ok && k < n; ++k) ok = fin3(s.positions[k]) && fin3(s.velocities[k]);
    if (!ok) return invalid("inconsistent or non-finite snapshot");
    // Re-samples the spec for every rope in every frame to get the named locations, edges and
    // bends that the diagnostics are checked against.
    auto fresh = sample_rope(d.spec);
    if (!fresh) return invalid("invalid rope definition");
    const auto& dg = s.diagnostics;
    ok = s.named_locations == fresh->named_locations && dg.geometry.segments.size() == d.edges.size() &&
         dg.geometry.curvature.size() == n && dg.capture == f.capture && dg.impulse.impulse_step == impulse_step(f.capture) &&
         s.capabilities == RopeCapabilities{} && dg.unprovided == UnprovidedObservations{} && dg.impulse.unit == "N s";
    for (const auto& a : dg.attachments) ok = ok && a.particle < n;
    if (!ok) return invalid("inconsistent snapshot diagnostics");
    const std::size_t E = fresh->edges.size();
    // Axial edges come first and bends follow them. With 3 edges and 2 bends, entry 4 must have
    // index 4, match bends[1] and be marked bending.
    ok = dg.edge_impulses.size() == E + fresh->bends.size();
    for (std::size_t j = 0; ok && j < dg.edge_impulses.size(); ++j) {
      const auto& o = dg.edge_impulses[j];
      ok = o.index == j && o.particles == (j < E ? fresh->edges[j] : fresh->bends[j - E]) && o.bending == (j >= E);
    }
    for (std::size_t j = 0; ok && j < dg.geometry.segments.size(); ++j) ok = dg.geometry.segments[j].edge == d.edges[j];
    for (std::size_t j = 0; ok && j < n; ++j)
      ok = dg.geometry.curvature[j].index == j && dg.geometry.curvature[j].arc_length_m == d.arc_lengths_m[j].value;
    if (!ok) return invalid("invalid diagnostic sample/edge mapping");
    // Before a step completes, no edge or attachment impulse may claim a value or a NonFinite
    // class, only Unprovided.
    if (f.capture.phase != CapturePhase::PostStep) {
      for (const auto& o : dg.edge_impulses)
        if (o.impulse.kind != ScalarObservation::Kind::Unprovided)
          return invalid("pre-step impulses cannot claim a completed substep observation");
      for (const auto& a : dg.attachments)
        if (a.impulse.kind != VectorObservation::Kind::Unprovided)
          return invalid("pre-step impulses cannot claim a completed substep observation");
    }
  }
  // The pairwise scan rejects a body that appears twice in one frame. Its cost grows with the
  // square of the number of bodies.
  for (std::size_t i = 0; i < f.bodies.size(); ++i) {
    if (!unit_rotation(f.bodies[i].rotation)) return invalid("display rotation is not unit length");
    for (std::size_t j = 0; j < i; ++j)
      if (f.bodies[j].body == f.bodies[i].body) return invalid("duplicate display body");
  }
  // A display object tied to a body needs that body's pose in every frame.
  for (const auto& o : display_objects)
    if (o.body && std::none_of(f.bodies.begin(), f.bodies.end(), [&](const auto& b) { return b.body == *o.body; }))
      return invalid("missing recorded display body pose");
  return {};
}

Void RopeTrack::push_frame(TrackFrame frame) {
  if (auto ok = validate_frame(frame); !ok) return ok;
  // The first frame has nothing to follow and is checked only on its own.
  if (!frames.empty())
    if (auto ok = validate_frame_order(frames.back(), frame); !ok) return ok;
  frames.push_back(std::move(frame));
  return {};
}

Void RopeTrack::validate() const {
  // The format version, purpose text, scalar type, engine version and units must all match this
  // build's fixed values, so a track from another engine release is rejected.
  if (format_version != 1 || purpose != "playback_only_not_solver_checkpoint" || blank(name) ||
      blank(coordinate_system) || (scalar != "f32" && scalar != "f64") || engine_version != engine::engine_version() ||
      !(timestep_s.value > 0) || units != recording_units())
    return invalid("unsupported or invalid track metadata");
  for (std::size_t i = 0; i < ropes.size(); ++i) {
    const auto& d = ropes[i];
    auto fresh = sample_rope(d.spec);
    if (!fresh) return invalid("invalid recorded rope definition");
    bool ok = d.arc_lengths_m.size() == fresh->arc_lengths_m.size() &&
              d.particle_masses_kg.size() == fresh->particle_masses_kg.size() && d.edges == fresh->edges;
    // Rope handles must be unique across the whole definition list.
    for (std::size_t j = 0; j < i; ++j) ok = ok && !(ropes[j].rope == d.rope);
    for (std::size_t k = 0; ok && k < d.arc_lengths_m.size(); ++k)
      ok = d.arc_lengths_m[k].value == fresh->arc_lengths_m[k] && d.particle_masses_kg[k].value == fresh->particle_masses_kg[k];
    if (!ok) return invalid("invalid recorded sampling");
  }
  for (const auto& o : display_objects)
    if (auto ok = display_checks(o); !ok) return ok;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (auto ok = event_checks(ropes, events[i]); !ok) return ok;
    if (i > 0 && (events[i].time_s < events[i - 1].time_s || events[i].step < events[i - 1].step))
      return invalid("unordered events");
  }
  // Frames go through the same per-frame and ordering checks that push_frame applied.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (auto ok = validate_frame(frames[i]); !ok) return ok;
    if (i > 0)
      if (auto ok = validate_frame_order(frames[i - 1], frames[i]); !ok) return ok;
  }
  return {};
}

OutputResult<RopeSnapshot> snapshot(const CenterlineView& view, const Capture& capture) {
  const auto fail = [](std::string_view t) { return std::unexpected(OutputError::invalid(t)); };
  const auto nonfinite = [] {
    return std::unexpected(OutputError{OutputErrorKind::Diagnostic, std::nullopt, DiagnosticError{}, {}});
  };
  if (!capture_valid(capture)) return fail("invalid capture phase/step/time/dt");
  bool protocol = false;
  // Initial is allowed only before any step. PreStep n needs step n to be prepared. PostStep n
  // needs nothing prepared and the registry already at step n+1.
  switch (capture.phase) {
    case CapturePhase::Initial: protocol = view.next_step == 0; break;
    case CapturePhase::PreStep: protocol = view.prepared_step && *view.prepared_step == *capture.step; break;
    case CapturePhase::PostStep: protocol = !view.prepared_step && view.next_step == *capture.step + 1; break;
  }
  if (!protocol) return fail("capture phase/step does not match registry protocol");
  // Uses exact floating equality, so a dt computed a different way can fail even when it is
  // numerically close.
  if (capture.dt_s != view.world->timestep()) return fail("capture dt differs from world dt");
  const engine::SoftBody& soft = *view.soft;
  RopeSnapshot s;
  s.capture = capture;
  s.rope = view.rope;
  s.name = view.spec->name;
  const std::size_t n = soft.particle_count();
  // Copies particles in soft-body index order. diagnose_geometry's error on these positions is
  // passed through as a Diagnostic error.
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = soft.particle(i);
    s.positions.push_back(p.position);
    s.velocities.push_back(p.velocity);
    s.pinned.push_back(p.pinned);
  }
  auto geometry = diagnose_geometry(*view.sampled, s.positions);
  if (!geometry)
    return std::unexpected(OutputError{OutputErrorKind::Diagnostic, std::nullopt, geometry.error(), {}});
  auto& dg = s.diagnostics;
  dg.capture = capture;
  dg.geometry = std::move(*geometry);
  const bool post = capture.phase == CapturePhase::PostStep;
  const std::size_t E = view.sampled->edges.size();
  const auto& edges = soft.edges();
  // Soft-body edges at indices below the sampled edge count E are axial and the rest are bending,
  // the order validate_frame expects.
  for (std::size_t j = 0; j < edges.size(); ++j) {
    EdgeImpulseObservation o;
    const double v = edges[j].impulse;
    // Before a completed step, impulses are Unprovided. After it, a finite value is kept, and
    // anything else records its non-finite class.
    o.impulse = !post  ? ScalarObservation::why(ScalarObservation::Kind::Unprovided, kUnprovidedImpulse)
                : fin(v) ? ScalarObservation::of(v)
                         : ScalarObservation::why(ScalarObservation::Kind::NonFinite, non_finite_class(v));
    o.particles = {edges[j].a, edges[j].b};
    o.index = static_cast<std::uint32_t>(j);
    o.bending = j >= E;
    dg.edge_impulses.push_back(std::move(o));
  }
  for (const auto& a : soft.attachments()) {
    const auto body = view.world->body(a.body);
    // A missing body is reported as the same Diagnostic error as non-finite data.
    if (!body) return nonfinite();
    AttachmentObservation o;
    o.body = a.body;
    o.particle = a.particle;
    o.local_anchor = a.local_anchor;
    o.world_anchor = body->pose.apply(a.local_anchor);
    if (!fin3(o.world_anchor)) return nonfinite();
    o.distance = length(o.world_anchor, s.positions[a.particle]);
    if (!post) {
      o.impulse = VectorObservation::why(VectorObservation::Kind::Unprovided, kUnprovidedImpulse);
    } else if (fin3(a.impulse)) {
      o.impulse = VectorObservation::of(a.impulse);
    } else {
      // Uses the first non-finite component, checking x, then y, then z, to name the class.
      const double bad = !fin(a.impulse[0]) ? a.impulse[0] : !fin(a.impulse[1]) ? a.impulse[1] : a.impulse[2];
      o.impulse = VectorObservation::why(VectorObservation::Kind::NonFinite, non_finite_class(bad));
    }
    dg.attachments.push_back(std::move(o));
  }
  // Only finiteness is checked here. validate_frame also requires the radius to be positive.
  if (!fin(soft.particle_radius())) return nonfinite();
  s.edges = view.sampled->edges;
  s.radius_m = soft.particle_radius();
  s.named_locations = view.sampled->named_locations;
  dg.impulse.impulse_step = impulse_step(capture);
  // Fixed sign conventions for later readers, prefixed with the engine version like the attachment
  // text below.
  dg.impulse.edge_sign =
      release_prefix() + "distance edges: positive scalar pulls vertex[0] toward vertex[1] and vertex[1] toward "
                         "vertex[0] along the solver's last-substep gradient; current geometry is not that saved gradient";
  dg.impulse.attachment_sign = release_prefix() + "native world-space vector: + on rigid body, - on particle";
  return s;
}

}  // namespace tarvex_rope::output
