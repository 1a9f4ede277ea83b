// The rope replay's cost, whole and by part: a 1 m rope sampled every
// 5 mm (201 particles), pinned at both ends 1 m apart, replayed over a
// still 10 s cycle at 1/240 s with the material the Python declaration
// fixes. The whole replay (`zorvane_rope::pass::drive`) is timed as the
// pass runs it; then the same loop is run by hand with a clock around each
// part: the engine step, the registry's validation (prepare and inspect),
// the snapshots with their geometry diagnostics, the recording's frame
// checks and the scene track's frame. Heap bytes the replay holds are read
// from the allocator, split into the scene track (what a timeline keeps)
// and the recording (of which the Python call keeps the last frame).
//
// Prints one JSON object; bench/rope_bench.py sets it beside pybullet and
// MuJoCo.
//
// Usage: rope_bench [--rounds N] [--spacing M] [--seconds S]

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tarvex_rope/engine.hpp"
#include "tarvex_rope/output.hpp"
#include "tarvex_rope/set.hpp"
#include "zorvane_rope/rope_pass.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarvex_rope;
using zorvane_rope::pass::Bake;
using zorvane_rope::pass::RopePass;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The pass as `Scene._animate_rope_json` builds it from a declaration
// that gives only the points, the spacing and the two pins.
RopePass rope_pass(double spacing) {
  RopePass p;
  auto& s = p.spec;
  s.name = "cable";
  s.reference_centerline_m = {{-0.5, 0, 1}, {0.5, 0, 1}};
  s.material = {0.1, {500.0, 1.0}, {20.0, 0.8}, 1.0, false, 0.02};
  s.collision = {0.005, 0.5, {0xFFFFFFFFu, 0xFFFFFFFFu}, false};
  s.max_particles = 65536;
  s.max_segment_length_m = spacing;
  s.merge_tolerance_m = 1e-9;
  s.max_native_edge_relative_error = 1e-4;
  s.native_settings = {0, 3, false};
  p.pins = {{location::Start{}, {-0.5, 0, 1}}, {location::End{}, {0.5, 0, 1}}};
  p.step = 1.0 / 240;
  return p;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "rope_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Parts {
  double engine = 0, validation = 0, diagnostics = 0, recording = 0, track = 0, total = 0;
  std::size_t substeps = 0;
};

// The replay's loop for a rope on pins alone (no proxies, grippers or
// connectors), each part under its own clock.
Parts by_part(const RopePass& pass, double duration) {
  const WorldId world_id{6};
  const auto steps = static_cast<std::size_t>(std::ceil(duration / pass.step));
  std::vector<double> grid;
  for (std::size_t i = 0; i < steps; ++i) grid.push_back(static_cast<double>(i) * pass.step);
  grid.push_back(duration);

  Parts parts;
  const auto t_all = Clock::now();
  engine::World world;
  world.set_gravity({0, 0, -9.81});
  world.set_timestep(pass.step);
  auto set = RopeSet::make(world_id);
  if (!set) fail(set.error().message());
  auto rope = set->insert(world_id, world, pass.spec);
  if (!rope) fail(rope.error().message());
  auto recording = output::RopeTrack::make(pass.spec.name, "right-handed Z-up SI; baked_one_way_no_source_reaction", world);
  if (!recording) fail(recording.error().debug());
  if (auto ok = recording->register_rope(*set->centerline(world_id, world, *rope)); !ok) fail(ok.error().debug());
  std::vector<AttachmentCommand> pins;
  for (const auto& [where, point] : pass.pins) pins.push_back(command::PinAt{*rope, where, point});
  std::vector<double> times;
  std::vector<std::vector<std::array<double, 3>>> points;

  const auto capture = [&](output::CapturePhase phase, std::uint64_t step, double t, double dt) {
    auto t0 = Clock::now();
    auto view = set->centerline(world_id, world, *rope);
    if (!view) fail(view.error().message());
    parts.validation += seconds_since(t0);
    t0 = Clock::now();
    auto snap = output::snapshot(*view, {phase, step, t, dt});
    if (!snap) fail(snap.error().debug());
    parts.diagnostics += seconds_since(t0);
    t0 = Clock::now();
    output::TrackFrame frame{{phase, step, t, dt}, {}, {}};
    frame.ropes.push_back(std::move(*snap));
    if (auto ok = recording->push_frame(std::move(frame)); !ok) fail(ok.error().debug());
    parts.recording += seconds_since(t0);
  };

  for (std::size_t i = 0; i < grid.size(); ++i) {
    const double t = grid[i];
    const bool last = i + 1 == grid.size();
    const double dt = last ? pass.step : grid[i + 1] - t;
    world.set_timestep(dt);
    auto t0 = Clock::now();
    auto prep = set->prepare_attachments(world_id, world, i, i == 0 ? pins : std::vector<AttachmentCommand>{}, dt);
    if (!prep) fail(prep.error().message());
    parts.validation += seconds_since(t0);
    if (i == 0)
      for (const auto& l : prep->located) {
        output::TrackEvent e;
        e.kind = 0;
        e.sample = l.location.particle;
        e.rope = *rope;
        if (auto ok = recording->record_event(std::move(e)); !ok) fail(ok.error().debug());
      }
    t0 = Clock::now();
    times.push_back(t);
    {
      auto view = set->get(world_id, world, *rope);
      std::vector<std::array<double, 3>> frame;
      frame.reserve(view->soft->particle_count());
      for (std::size_t k = 0; k < view->soft->particle_count(); ++k) frame.push_back(view->soft->particle(k).position);
      points.push_back(std::move(frame));
    }
    parts.track += seconds_since(t0);
    capture(output::CapturePhase::PreStep, i, t, dt);
    if (last) break;
    t0 = Clock::now();
    world.step();
    parts.engine += seconds_since(t0);
    parts.substeps = world.substeps();
    t0 = Clock::now();
    if (auto ins = set->inspect(world_id, world, i); !ins) fail(ins.error().message());
    parts.validation += seconds_since(t0);
    capture(output::CapturePhase::PostStep, i, grid[i + 1], dt);
  }
  parts.total = seconds_since(t_all);
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  double spacing = 0.005, duration = 10.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--spacing")) spacing = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--seconds")) duration = std::atof(argv[i + 1]);
  }
  const RopePass pass = rope_pass(spacing);
  const Bake bake{{}, {}, duration};

  double best = 1e300;
  std::size_t grid_times = 0, particles = 0, held_bytes = 0, track_bytes = 0;
  double sag = 0;
  for (int r = 0; r < rounds; ++r) {
    const std::size_t before = heap_in_use();
    const auto t0 = Clock::now();
    auto replay = zorvane_rope::pass::drive(bake, pass);
    const double s = seconds_since(t0);
    if (!replay) fail(replay.error().message());
    best = std::min(best, s);
    held_bytes = heap_in_use() - before;
    const auto& tr = replay->track;
    grid_times = tr.times.size();
    particles = tr.points.front().size();
    // What a timeline keeps of the track: the times and every particle's
    // position at each (the held lists and segments are a few bytes).
    track_bytes = tr.times.size() * sizeof(double) + tr.points.size() * particles * sizeof(tr.points[0][0]);
    sag = 0;
    for (const auto& p : tr.points.back()) sag = std::max(sag, 1.0 - p[2]);
  }
  // As the Python call runs it: the recording's last frame kept.
  std::size_t held_last = 0;
  {
    const std::size_t before = heap_in_use();
    auto replay = zorvane_rope::pass::drive(bake, pass, zorvane_rope::pass::Frames::Last);
    if (!replay) fail(replay.error().message());
    held_last = heap_in_use() - before;
  }
  // The parts' clocks: one round, after the warm rounds above.
  const Parts parts = by_part(pass, duration);
  const double steps = static_cast<double>(grid_times - 1);
  std::printf(
      "{\"particles\": %zu, \"grid_times\": %zu, \"substeps\": %zu, \"drive_s\": %.6f, \"grid_times_per_s\": %.1f, "
      "\"us_per_particle_step\": %.4f, \"sag_m\": %.6f, \"track_bytes_per_grid_time\": %.1f, "
      "\"recording_bytes_per_grid_time\": %.1f, \"held_bytes_last_frame_only\": %zu, \"parts_s\": {\"total\": %.6f, \"engine\": %.6f, \"validation\": %.6f, "
      "\"diagnostics\": %.6f, \"recording\": %.6f, \"track\": %.6f}}\n",
      particles, grid_times, parts.substeps, best, static_cast<double>(grid_times) / best,
      best * 1e6 / (steps * static_cast<double>(particles)), sag,
      static_cast<double>(track_bytes) / static_cast<double>(grid_times),
      static_cast<double>(held_bytes - std::min(held_bytes, track_bytes)) / static_cast<double>(grid_times), held_last,
      parts.total, parts.engine, parts.validation, parts.diagnostics, parts.recording, parts.track);
  return 0;
}
