// The bake stream: one background thread per hub that opens a live rollout
// on a copy of the scene, ticks it in chunks and sends each chunk's window
// of timeline to the studios as it is computed. A stream of programs with
// physics stays live once its cycle is over (paced against the wall clock,
// the studio's hand dragging bodies); a stream without programs is a
// physics sandbox, live from the start. Also the hub's physics engine for
// studio bakes, and the joins that keep a stream from outliving its owners.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <set>
#include <system_error>

#include "_core/hub/scene_hub.hpp"
#include "zorvane_base/error.hpp"
#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_physics_tarvex/tarvex_backend.hpp"
#include "zorvane_scene/rollout/live_rollout.hpp"
#include "zorvane_scene/rollout/poses.hpp"
#include "zorvane_scene/rollout/rollout.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_session/timeline_message.hpp"

namespace _core::hub {

using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_scene::Scene;
using zorvane_scene::rollout::LiveRollout;
using zorvane_scene::rollout::RolloutOptions;
namespace wire = zorvane_scene::wire;

namespace {

constexpr double kTimeEps = 1e-9;
constexpr double kStreamDt = 0.01;
constexpr double kCycleChunk = 0.25;       // s of simulated time per window while the cycle runs
constexpr double kLiveChunk = 1.0 / 30.0;  // ... once live
constexpr double kLeadLimit = 1.0;         // s a live stream may run ahead of the wall clock
constexpr double kSleepSlice = 0.05;       // s; a stop is seen after at most one slice

// Every hub that started a stream, so that interpreter exit can stop them.
std::mutex g_streams_mutex;
std::vector<std::weak_ptr<SceneHub>> g_streams;

void remember(const std::shared_ptr<SceneHub>& hub) {
  std::lock_guard lock(g_streams_mutex);
  std::erase_if(g_streams, [](const std::weak_ptr<SceneHub>& w) { return w.expired(); });
  for (const auto& w : g_streams)
    if (w.lock() == hub) return;
  g_streams.push_back(hub);
}

void print_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::size_t ticks_per(double chunk, double dt) {
  return static_cast<std::size_t>(std::max(1.0, std::round(chunk / dt)));
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += " + ";
    out += name;
  }
  return out;
}

// What the thread owns.
struct StreamJob {
  std::shared_ptr<SceneHub> hub;
  std::shared_ptr<std::atomic<bool>> stop;
  std::vector<std::string> names;
  RolloutOptions options;
  Scene scene;  // the copy, scenario applied
  zorvane_session::Engine engine;
  std::string label;
  std::optional<std::string> scenario;
  std::optional<std::uint32_t> stream;
  bool live_from_start = false;
  bool may_go_live = false;
  double max_duration = 0;
};

// The hand's pending command, applied to the live world before a tick.
void apply_hand(SceneHub& hub, LiveRollout& live) {
  auto command = hub.take_hand_command();
  if (!command) return;
  if (const auto* drag = std::get_if<DragCommand>(&*command)) {
    const Eigen::Vector3d local(drag->local[0], drag->local[1], drag->local[2]);
    const Eigen::Vector3d target(drag->target[0], drag->target[1], drag->target[2]);
    const auto pulled = live.drag(drag->body, local, target);
    const bool held = pulled && *pulled;
    // One grab per body: the same body dragged on says nothing new.
    if (hub.held() != drag->body) {
      hub.set_held(drag->body);
      hub.emit(wire::ServerMessage(wire::GrabMessage{drag->body, held}));
    }
  } else {
    hub.set_held(std::nullopt);
    live.release();
  }
}

// A stop raised while the stream is still opening its world: the opening
// polls between the expensive parts of building it, and this stream
// thread's poll unwinds out of it, so a stop (or the next start) never
// waits for a world nobody will watch.
struct StoppedOpening {};
thread_local const std::atomic<bool>* t_opening_stop = nullptr;
void poll_opening_stop() {
  if (t_opening_stop && t_opening_stop->load()) throw StoppedOpening{};
}

// The rollout of the stream, or none when a stop interrupted the opening.
std::optional<zorvane_base::Result<LiveRollout, zorvane_scene::rollout::SeqError>> open_stoppable(StreamJob& job) {
  t_opening_stop = job.stop.get();
  const zorvane_base::InterruptScope scope(&poll_opening_stop);
  try {
    auto opened = job.names.empty()
                      ? zorvane_scene::rollout::open_physics_rollout(job.scene, job.max_duration, job.options,
                                                                     std::move(job.engine))
                      : zorvane_scene::rollout::open_rollout(job.scene, job.names, job.options, std::move(job.engine));
    t_opening_stop = nullptr;
    return opened;
  } catch (const StoppedOpening&) {
    t_opening_stop = nullptr;
    return std::nullopt;
  }
}

// The last window of a stream stopped before its world opened: each robot
// standing where the scene has it at t = 0, so the window holds no sample,
// as a stream stopped at its first chunk sends.
wire::TimelineMsg opening_window(const Scene& scene) {
  zorvane_session::SequenceTimeline standing;
  for (const auto& robot : scene.robots) {
    zorvane_scene::rollout::RobotTrack track;
    track.name = robot.name;
    track.times = {0.0};
    track.positions = {robot.joint_positions};
    track.velocities = {std::vector<double>(robot.joint_positions.size(), 0.0)};
    standing.robots.push_back(std::move(track));
  }
  return zorvane_session::timeline_window_msg(scene, standing, 0.0);
}

bool has_content(const wire::TimelineMsg& msg) {
  return std::any_of(msg.robots.begin(), msg.robots.end(),
                     [](const wire::RobotTimelineMsg& r) { return !r.trajectory.times.empty(); }) ||
         std::any_of(msg.objects.begin(), msg.objects.end(),
                     [](const wire::ObjectTrackMsg& o) { return !o.poses.empty(); }) ||
         std::any_of(msg.vehicles.begin(), msg.vehicles.end(),
                     [](const wire::VehicleTrackMsg& v) { return !v.poses.empty(); });
}

// A stream stopped before it computed anything (while its world opened, or
// before its first tick) ends with its done chunk; there is no cycle to
// keep, so the last bake stays what it was.
void end_before_computing(SceneHub& hub, const StreamJob& job) {
  hub.reset_hand();
  wire::BakeChunkMessage chunk;
  chunk.stream = job.stream;
  chunk.from = 0;
  chunk.done = true;
  chunk.timeline = opening_window(job.scene);
  hub.emit(wire::ServerMessage(std::move(chunk)));
}

void run_stream(StreamJob job) {
  SceneHub& hub = *job.hub;
  const bool debug = std::getenv("ZV_PHYS_DEBUG") != nullptr;
  const bool named = !job.names.empty();

  const double open_start = hub.now_ms();
  auto stoppable = open_stoppable(job);
  if (!stoppable) {
    end_before_computing(hub, job);
    return;
  }
  auto& opened = *stoppable;
  if (!opened) {
    hub.reset_hand();
    zorvane_session::emit_stream_failed(hub, job.label, job.scenario, opened.error().message(), job.stream);
    return;
  }
  if (debug)
    print_line(cat("STREAM open: ", fmt_fixed(hub.now_ms() - open_start, 1), " ms (", job.scene.obstacles.size(),
                   " obstacles, ", job.names.size(), " programs)"));
  LiveRollout live = std::move(*opened);
  const auto& clock = live.rollout.state.clock.now;

  const double start = hub.now_ms();
  bool is_live = job.live_from_start;
  bool went_live = false;
  std::size_t ticks = ticks_per(is_live ? kLiveChunk : kCycleChunk, job.options.dt);
  double from = 0;
  double live_from = 0;
  double anchor = start;
  std::size_t chunks = 0;
  std::optional<std::string> error;

  for (;;) {
    const double chunk_start = hub.now_ms();
    const bool stopping = job.stop->load();
    if (stopping && chunks == 0 && clock == 0) {
      end_before_computing(hub, job);
      return;
    }
    bool done = true;
    if (!stopping) {
      for (std::size_t k = 0; k < ticks; ++k) {
        if (!live.rollout.running()) {
          if (!(named && is_live)) break;
        } else if (!named && clock + kTimeEps >= job.max_duration) {
          break;
        }
        apply_hand(hub, live);
        if (auto ticked = live.tick(); !ticked) {
          error = ticked.error().message();
          break;
        }
      }
      const bool over = !live.rollout.running();
      if (job.may_go_live && !error && !is_live && over) {
        auto whole = live.rollout.timeline_from(std::nullopt);
        whole.scenario = job.scenario;
        hub.store_baked(job.scene, whole);
        live_from = clock;
        anchor = hub.now_ms() - 1000.0 * clock;
        is_live = true;
        went_live = true;
        ticks = ticks_per(kLiveChunk, job.options.dt);
      }
      if (error) {
        done = true;
      } else if (!over) {
        done = !named && clock + kTimeEps >= job.max_duration;
      } else {
        done = !(is_live && named);
      }
    }
    const double ticked_at = hub.now_ms();

    const auto window = live.rollout.timeline_from(from);
    wire::BakeChunkMessage chunk;
    chunk.stream = job.stream;
    chunk.from = from;
    chunk.done = done;
    if (is_live) chunk.live_from = live_from;
    chunk.timeline = zorvane_session::timeline_window_msg(job.scene, window, from);
    // Empty windows are not sent; the last one always is.
    if (done || has_content(chunk.timeline)) {
      hub.emit(wire::ServerMessage(std::move(chunk)));
      ++chunks;
      if (chunks == 1 && debug)
        print_line(cat("STREAM first chunk: ticks ", fmt_fixed(ticked_at - chunk_start, 1), " ms, window+emit ",
                       fmt_fixed(hub.now_ms() - ticked_at, 1), " ms, t = ", fmt_fixed(clock, 2), " s"));
    }
    from = window.duration;
    if (done) break;

    if (is_live) {
      // Memory stays bounded in an endless live stream.
      live.forget_before(from);
      double lead = from - (hub.now_ms() - anchor) / 1000.0 - kLeadLimit;
      while (lead > 0 && !job.stop->load()) {
        const double slice = std::min(lead, kSleepSlice);
        std::this_thread::sleep_for(std::chrono::duration<double>(slice));
        lead -= slice;
      }
    }
  }

  if (debug)
    print_line(cat("STREAM end: ", chunks, " chunks, ", fmt_fixed(from, 2), " s simulated in ",
                   fmt_fixed(hub.now_ms() - start, 1), " ms"));
  hub.reset_hand();

  if (error) {
    zorvane_session::emit_stream_failed(hub, job.label, job.scenario, *error, job.stream);
    return;
  }
  if (went_live || job.live_from_start) return;
  auto timeline = std::move(live).finish();
  timeline.scenario = job.scenario;
  (void)hub.after_bake(job.scene, timeline);
  std::optional<wire::ServerMessage> told;
  if (!timeline.cloths.empty() && hub.has_listeners()) {
    wire::SequenceResultMessage result;
    result.ok = true;
    result.sequence = zorvane_session::bake_label(timeline.sequences);
    result.scenario = timeline.scenario;
    result.timeline = zorvane_session::timeline_msg(job.scene, timeline);
    told.emplace(std::move(result));
  }
  hub.store_baked_and_emit(job.scene, timeline, zorvane_session::BakeNote{}, told ? &*told : nullptr);
}

// Takes the stream out of its slot; none when there was none.
std::optional<BakeStream> take(Guarded<std::optional<BakeStream>>& slot) {
  return slot.with([](std::optional<BakeStream>& s) { return std::exchange(s, std::nullopt); });
}

void end(std::optional<BakeStream> stream) {
  if (!stream) return;
  stream->stop->store(true);
  if (!stream->thread.joinable()) return;
  // The thread's own handle can be the hub's last: the hub then ends on
  // the stream thread, which is about to end itself.
  if (stream->thread.get_id() == std::this_thread::get_id()) {
    stream->thread.detach();
  } else {
    stream->thread.join();
  }
}

}  // namespace

std::optional<zorvane_session::StudioEngine> SceneHub::physics() {
  auto options = physics_options();
  if (!options) return std::nullopt;
  return zorvane_session::StudioEngine{std::make_unique<zorvane_physics_tarvex::TarvexBackend>(), std::move(*options)};
}

void SceneHub::start_bake_stream(zorvane_session::StreamRequest request) {
  std::lock_guard starting(m_stream_start);
  join_stream_held();

  const bool named = !request.names.empty();
  std::string label = named ? joined(request.names) : std::string("physics");
  zorvane_session::Engine engine;
  std::optional<zorvane_scene::rollout::PhysicsOptions> physics_settings;
  if (!named || request.physics) {
    auto offered = physics();
    if (!offered) {
      zorvane_session::emit_stream_failed(*this, label, request.scenario, zorvane_session::kPhysicsRefused,
                                          request.stream);
      return;
    }
    engine = std::move(offered->engine);
    physics_settings = std::move(offered->options);
  }
  auto self = handle();
  if (!self) return;

  const auto normal = zorvane_session::normalised_scenario(request.scenario);
  auto copy = zorvane_session::scenario_copy(*this, normal);
  if (!copy) {
    zorvane_session::emit_stream_failed(*this, label, normal, copy.error().message(), request.stream);
    return;
  }

  // The planner and the step cap keep the defaults of every bake.
  RolloutOptions options;
  options.dt = kStreamDt;
  options.physics = physics_settings;
  double max_duration = 0;
  if (request.max_duration && std::isfinite(*request.max_duration) && *request.max_duration > 0) {
    max_duration = *request.max_duration;
  } else if (named) {
    max_duration = 120.0;
  } else {
    // An unbounded sandbox runs to the longest bake the rollout accepts
    // (its tick cap): about 28 hours of simulated time at this tick.
    const double settle = physics_settings ? std::max(physics_settings->settle, 0.0) : 0.0;
    max_duration = std::floor(zorvane_scene::rollout::kMaxBakeTicks * options.dt - settle) - 1.0;
  }
  options.max_duration = max_duration;

  StreamJob job;
  job.hub = self;
  job.stop = std::make_shared<std::atomic<bool>>(false);
  job.names = std::move(request.names);
  job.options = options;
  job.scene = std::move(*copy);
  job.label = std::move(label);
  job.scenario = normal;
  job.stream = request.stream;
  job.live_from_start = !named;
  job.may_go_live = named && engine != nullptr;
  job.max_duration = max_duration;
  job.engine = std::move(engine);
  auto stop = job.stop;

  std::thread thread;
  try {
    thread = std::thread([job = std::move(job)]() mutable {
      // "zorvane-bake-stream" cut to the 15 bytes a thread name holds.
      pthread_setname_np(pthread_self(), "zorvane-bake-st");
      try {
        run_stream(std::move(job));
      } catch (const std::exception& e) {
        print_line(cat("zorvane: bake stream failed: ", e.what()));
      }
    });
  } catch (const std::system_error&) {
    throw zorvane_base::InternalError("spawn the bake stream thread");
  }
  remember(self);
  auto leftover = m_stream.with([&](std::optional<BakeStream>& s) {
    return std::exchange(s, BakeStream{std::move(stop), std::move(thread)});
  });
  // Never one here (the start lock is held since the join); released
  // without waiting if it were.
  if (leftover && leftover->thread.joinable()) leftover->thread.detach();
}

void SceneHub::stop_bake_stream() {
  m_stream.with([](std::optional<BakeStream>& s) {
    if (s) s->stop->store(true);
  });
}

void SceneHub::join_bake_stream() {
  std::lock_guard starting(m_stream_start);
  join_stream_held();
}

void SceneHub::join_stream_held() { end(take(m_stream)); }

void SceneHub::server_started() { m_servers.fetch_add(1); }

void SceneHub::server_stopped() {
  if (m_servers.fetch_sub(1) == 1) join_bake_stream();
}

SceneHub::~SceneHub() {
  try {
    end(take(m_stream));
  } catch (...) {
    // A poisoned stream lock: the thread holds the hub, so none runs.
  }
}

void join_all_bake_streams() {
  std::vector<std::shared_ptr<SceneHub>> hubs;
  {
    std::lock_guard lock(g_streams_mutex);
    for (const auto& w : g_streams)
      if (auto hub = w.lock()) hubs.push_back(std::move(hub));
    g_streams.clear();
  }
  for (const auto& hub : hubs) hub->join_bake_stream();
}

}  // namespace _core::hub
