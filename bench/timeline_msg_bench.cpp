// The studio's timeline message of a 60 s cycle: pybullet's KUKA iiwa and
// xArm 6 moving all the time (a knot every 50 ms), ten parts each carried
// by one of the arms for 4 s between two holds, and ten boxes riding a belt.
// Built from the timeline (every robot sampled at 30 Hz with its link poses,
// every link of both arms at every sample for the carried parts) and
// written as the `sequence_result` a bake sends. timeline_msg_bench.py runs
// it beside the same message built in Python (numpy, pinocchio) and written
// by json and orjson.
//
//   timeline_msg_bench [--dump=dir]   # also writes cycle.json (the timeline
//                                     # as plain lists) and message.json
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dump_main.hpp"
#include "scene_bench_support.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/scene.hpp"
#include "zorvane_scene/wire/server_message.hpp"
#include "zorvane_session/timeline_message.hpp"

namespace wire = zorvane_scene::wire;
using scene_bench::at;
using zorvane_base::Pose;
using zorvane_scene::rollout::ObjectTrack;
using zorvane_scene::rollout::RobotTrack;
using zorvane_scene::rollout::TrackSpan;
using zorvane_session::SequenceTimeline;

namespace {

constexpr double kCycle = 60.0;
constexpr double kKnotStep = 0.05;

std::optional<std::filesystem::path> xarm_path() {
  const auto dir = zorvane_test::pybullet_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "xarm" / "xarm6_robot.urdf";
}

struct Cell {
  zorvane_scene::Scene scene = zorvane_scene::Scene::empty();
  SequenceTimeline timeline;
};

// Joint j of robot r at t: a slow swing of its own amplitude and phase.
double swing(std::size_t r, std::size_t j, double t, double* velocity) {
  const double a = 0.3 + 0.05 * static_cast<double>(j);
  const double w = 0.4 + 0.1 * static_cast<double>(j) + 0.05 * static_cast<double>(r);
  const double phi = 0.7 * static_cast<double>(j + r);
  *velocity = a * w * std::cos(w * t + phi);
  return a * std::sin(w * t + phi);
}

RobotTrack swinging(const std::string& name, std::size_t r, std::size_t dof) {
  RobotTrack track;
  track.name = name;
  for (std::size_t k = 0;; ++k) {
    const double t = std::min(kKnotStep * static_cast<double>(k), kCycle);
    std::vector<double> q(dof), v(dof);
    for (std::size_t j = 0; j < dof; ++j) q[j] = swing(r, j, t, &v[j]);
    track.times.push_back(t);
    track.positions.push_back(std::move(q));
    track.velocities.push_back(std::move(v));
    if (t >= kCycle) break;
  }
  return track;
}

const Cell* cell() {
  static const auto built = []() -> std::optional<Cell> {
    const auto xarm = scene_bench::load(xarm_path());
    if (!scene_bench::kuka() || !xarm) return std::nullopt;
    Cell c;
    c.scene.add_robot(scene_bench::kuka(), std::string("kuka"), at(0, 0, 0));
    c.scene.add_robot(xarm, std::string("xarm"), at(1.2, 0, 0));
    c.timeline.duration = kCycle;
    c.timeline.sequences = {"cycle"};
    for (std::size_t r = 0; r < 2; ++r) {
      const auto& robot = c.scene.robots[r];
      c.timeline.robots.push_back(swinging(robot.name, r, robot.model->actuated.size()));
    }
    for (std::size_t i = 0; i < 10; ++i) {
      // Picked at 5i + 1.01 s by arm i % 2's last link, put down 4 s later.
      const std::size_t r = i % 2;
      const double pick = 5.0 * static_cast<double>(i) + 1.01, place = pick + 4.0;
      Pose offset = at(0, 0, 0.05);
      const auto link = zorvane_model::LinkIndex(c.scene.robots[r].model->links.size() - 1);
      c.timeline.objects.push_back(ObjectTrack{
          zorvane_base::cat("part", i),
          {TrackSpan{TrackSpan::Hold{0, pick, at(0.3 + 0.05 * static_cast<double>(i), 0.4, 0.05)}},
           TrackSpan{TrackSpan::OnLink{pick, place, zorvane_scene::RobotIndex(r), link, offset}},
           TrackSpan{TrackSpan::Hold{place, kCycle, at(0.3 + 0.05 * static_cast<double>(i), -0.4, 0.05)}}}});
    }
    for (std::size_t i = 0; i < 10; ++i) {
      TrackSpan::Slide belt;
      belt.start = 6.0 * static_cast<double>(i);
      belt.end = kCycle;
      belt.pose = at(-1.0, 0.8, 0.1);
      belt.velocity = Eigen::Vector3d(0.05, 0, 0);
      c.timeline.objects.push_back(ObjectTrack{
          zorvane_base::cat("box", i), {TrackSpan{TrackSpan::Hold{0, belt.start, belt.pose}}, TrackSpan{belt}}});
    }
    return c;
  }();
  return built ? &*built : nullptr;
}

wire::ServerMessage result_of(wire::TimelineMsg msg) {
  wire::SequenceResultMessage m;
  m.ok = true;
  m.sequence = "cycle";
  m.timeline = std::move(msg);
  return wire::ServerMessage(std::move(m));
}

void BM_TimelineMsgBuild(benchmark::State& st) {
  const Cell* c = cell();
  if (!c) return st.SkipWithError("pybullet_data is not installed");
  for (auto _ : st) {
    auto msg = zorvane_session::timeline_msg(c->scene, c->timeline);
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_TimelineMsgBuild)->Unit(benchmark::kMillisecond);

void BM_TimelineMsgWrite(benchmark::State& st) {
  const Cell* c = cell();
  if (!c) return st.SkipWithError("pybullet_data is not installed");
  const auto message = result_of(zorvane_session::timeline_msg(c->scene, c->timeline));
  std::string text;
  for (auto _ : st) {
    text.clear();
    wire::write_server_message(text, message);
    benchmark::DoNotOptimize(text);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_TimelineMsgWrite)->Unit(benchmark::kMillisecond);

void BM_TimelineMsgBuildAndWrite(benchmark::State& st) {
  const Cell* c = cell();
  if (!c) return st.SkipWithError("pybullet_data is not installed");
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string text = wire::server_message_json(result_of(zorvane_session::timeline_msg(c->scene, c->timeline)));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TimelineMsgBuildAndWrite)->Unit(benchmark::kMillisecond);

// ---- the dump the Python peer rebuilds the message from ----------------------------

void put_list(std::string& out, const std::vector<double>& xs) {
  out += '[';
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ',';
    out += zorvane_base::cat(xs[i]);
  }
  out += ']';
}

void put_pose(std::string& out, const Pose& X) {
  const auto& p = X.translation;
  const auto& q = X.rotation;
  put_list(out, {p.x(), p.y(), p.z(), q.x(), q.y(), q.z(), q.w()});
}

// The cycle as plain lists: robots (name, URDF, base, knots) and object
// spans as ["hold", start, end, pose], ["link", start, end, robot, link
// name, offset] or ["slide", start, end, pose, velocity].
std::string cycle_json(const Cell& c) {
  const auto dir = zorvane_test::pybullet_data_dir();
  const std::string urdfs[] = {(*dir / "kuka_iiwa" / "model.urdf").string(), xarm_path()->string()};
  std::string out = zorvane_base::cat("{\"duration\":", c.timeline.duration, ",\"robots\":[");
  for (std::size_t r = 0; r < c.timeline.robots.size(); ++r) {
    const auto& track = c.timeline.robots[r];
    if (r) out += ',';
    out += zorvane_base::cat("{\"name\":\"", track.name, "\",\"urdf\":\"", urdfs[r], "\",\"base\":");
    put_pose(out, c.scene.robots[r].base_pose);
    out += ",\"links\":[";
    for (std::size_t l = 0; l < c.scene.robots[r].model->links.size(); ++l)
      out += zorvane_base::cat(l ? "," : "", "\"", c.scene.robots[r].model->links[l].name, "\"");
    out += "],\"times\":";
    put_list(out, track.times);
    out += ",\"positions\":[";
    for (std::size_t k = 0; k < track.positions.size(); ++k) {
      if (k) out += ',';
      put_list(out, track.positions[k]);
    }
    out += "],\"velocities\":[";
    for (std::size_t k = 0; k < track.velocities.size(); ++k) {
      if (k) out += ',';
      put_list(out, track.velocities[k]);
    }
    out += "]}";
  }
  out += "],\"objects\":[";
  for (std::size_t o = 0; o < c.timeline.objects.size(); ++o) {
    const auto& track = c.timeline.objects[o];
    if (o) out += ',';
    out += zorvane_base::cat("{\"name\":\"", track.name, "\",\"spans\":[");
    for (std::size_t s = 0; s < track.spans.size(); ++s) {
      if (s) out += ',';
      const auto& value = track.spans[s].value;
      if (const auto* h = std::get_if<TrackSpan::Hold>(&value)) {
        out += zorvane_base::cat("[\"hold\",", h->start, ",", h->end, ",");
        put_pose(out, h->pose);
      } else if (const auto* l = std::get_if<TrackSpan::OnLink>(&value)) {
        const auto& robot = c.scene.robots[l->robot.value()];
        out += zorvane_base::cat("[\"link\",", l->start, ",", l->end, ",", l->robot.value(), ",\"",
                                 robot.model->links[l->link.value()].name, "\",");
        put_pose(out, l->offset);
      } else if (const auto* b = std::get_if<TrackSpan::Slide>(&value)) {
        out += zorvane_base::cat("[\"slide\",", b->start, ",", b->end, ",");
        put_pose(out, b->pose);
        out += ',';
        put_list(out, {b->velocity.x(), b->velocity.y(), b->velocity.z()});
      }
      out += ']';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  return zorvane_bench::run_with_dumps(argc, argv, {{"--dump=", [](const std::string& dir) {
    if (const Cell* c = cell()) {
      std::ofstream(dir + "/cycle.json") << cycle_json(*c);
      std::ofstream(dir + "/message.json")
          << wire::server_message_json(result_of(zorvane_session::timeline_msg(c->scene, c->timeline)));
    }
  }}});
}
