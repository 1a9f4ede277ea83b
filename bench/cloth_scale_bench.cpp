// The cloth pass's stepping at three sizes and three shapes, the grippers
// driven along given paths (the pass's own drive, without a robot):
//
// - drape: a 0.64 m square sheet of 16², 32² and 64² cells lying on the
//   floor while a 0.2 m box rises under its middle from below the floor to
//   0.15 m above it over the cycle; wall time per simulated second on 1
//   lane and on 4 (the two tracks must be bit-identical first), and the
//   growth from one size to the next;
// - lift: the 0.94 × 0.70 m sheet (the T-shirt's outline), the single-layer
//   T-shirt and the default sewn T-shirt, 2 cm cells, grasped at the middle
//   of their +y edge ("edge_n", "hem_center") and lifted 0.4 m in 0.8 s,
//   then held for 0.4 s: wall time per vertex and simulated second, and
//   each shape's cost per vertex against the sheet's.
//
// The cloth is the declaration's default (thickness, band, friction,
// density, Newton budget 128) at the pass's default 0.1 s step.
//
//   cloth_scale_bench [--drape-only] [--lift-only] [--largest N] [--lanes 1|4|both] [--dump FILE]
//
// --dump writes each drape's box path and final shape as JSON for
// cloth_scale_bench.py, which drapes MuJoCo's flexcomp of the same sheets
// over the same rising box beside it; with --lift-only, each lifted
// cloth's final shape instead (to compare two builds' shapes).

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloth_track_digest.hpp"
#include "zorvane_cloth/cloth_pass.hpp"

namespace {

using zorvane_base::Pose;
using zorvane_cloth::ClothCellSpec;
using zorvane_cloth::pass::GripperDrive;
using zorvane_cloth::pass::PassCosts;
using zorvane_scene::cloth::ClothTrack;

constexpr double kStep = 0.1;
constexpr double kFloor = 0.0;

ClothCellSpec base_spec(unsigned workers) {
  ClothCellSpec s;
  s.thickness = 0.000318;
  s.band = 0.001;
  s.friction = 0.5;
  s.density = 0.1503;
  s.workers = workers;
  s.max_iterations = 128;
  return s;
}

Pose at(double x, double y, double z) {
  Pose p = Pose::identity();
  p.translation = {x, y, z};
  return p;
}

struct Run {
  ClothTrack track;
  PassCosts costs;
  double wall = 0.0;
};

Run drive(const ClothCellSpec& spec, const std::vector<GripperDrive>& drives, double duration) {
  Run out;
  const auto t0 = std::chrono::steady_clock::now();
  auto track = zorvane_cloth::pass::drive("cloth", spec, kFloor, drives, duration, kStep, &out.costs);
  out.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!track) throw std::runtime_error(track.error().message());
  out.track = std::move(*track);
  return out;
}

std::string outcome(const ClothTrack& t) {
  if (t.failure) return "stopped at " + std::to_string(t.failure->first) + " s: " + t.failure->second.substr(0, 100);
  return std::to_string(t.warnings.size()) + " split steps";
}

// The box: 0.2 m cube, its top from 0.01 m below the floor to 0.15 m above
// it over the cycle.
constexpr double kBoxHalf = 0.1;
double box_top(double t, double duration) { return kFloor - 0.01 + 0.16 * t / duration; }

std::vector<GripperDrive> box_drives(double duration) {
  GripperDrive box;
  box.pad = zorvane_cloth::GripperPad{{kBoxHalf, kBoxHalf, kBoxHalf}, {0.0, 0.0, 0.0}};
  box.radius = 0.01;
  box.pose = [duration](double t) { return at(0.0, 0.0, box_top(t, duration) - kBoxHalf); };
  box.grip = [](double) { return false; };
  return {box};
}

struct Drape {
  unsigned cells;
  Run one, four;
};

void dump(const char* path, const std::vector<Drape>& drapes, double duration) {
  std::ofstream out(path);
  out.precision(17);
  out << "{\"duration\": " << duration << ", \"step\": " << kStep << ", \"floor\": " << kFloor
      << ", \"box_half\": " << kBoxHalf << ", \"box_top\": [" << box_top(0.0, duration) << ", "
      << box_top(duration, duration) << "], \"drapes\": [";
  for (std::size_t i = 0; i < drapes.size(); ++i) {
    const Drape& d = drapes[i];
    const Run& r = d.one.wall > 0.0 ? d.one : d.four;
    out << (i ? ", " : "") << "{\"cells\": " << d.cells << ", \"wall\": " << r.wall << ", \"final\": [";
    const auto& last = r.track.positions.back();
    for (std::size_t v = 0; v < last.size(); ++v)
      out << (v ? ", " : "") << "[" << last[v][0] << ", " << last[v][1] << ", " << last[v][2] << "]";
    out << "]}";
  }
  out << "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
  bool drape = true, lift = true, one = true, four = true;
  unsigned largest = 64;
  const char* dump_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--drape-only")) lift = false;
    else if (!std::strcmp(argv[i], "--lift-only")) drape = false;
    else if (!std::strcmp(argv[i], "--largest") && i + 1 < argc) largest = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--lanes") && i + 1 < argc) {
      const std::string l = argv[++i];
      one = l != "4";
      four = l != "1";
    } else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc) dump_path = argv[++i];
  }

  if (drape) {
    const double duration = 1.0;
    std::printf("drape: a 0.64 m sheet on the floor, a 0.2 m box rising under it for %.1f s, %.1f s steps\n\n",
                duration, kStep);
    std::printf("| cells | vertices | lanes | steps | wall | wall per simulated s | growth | Newton / step |"
                " rejected attempts | track digest | track |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---|---|---|\n");
    std::vector<Drape> drapes;
    double previous[2] = {0.0, 0.0};
    for (unsigned cells = 16; cells <= largest; cells *= 2) {
      ClothCellSpec spec = base_spec(1);
      spec.kind = zorvane_cloth::Sheet{0.64, 0.64, 0.64 / cells};
      Drape d{cells, {}, {}};
      const auto drives = box_drives(duration);
      for (int k = 0; k < 2; ++k) {
        if ((k == 0 && !one) || (k == 1 && !four)) continue;
        spec.workers = k == 0 ? 1 : 4;
        Run& r = k == 0 ? d.one : d.four;
        r = drive(spec, drives, duration);
        const double per_s = r.wall / duration;
        const double steps = static_cast<double>(r.costs.steps);
        char growth[32] = "";
        if (previous[k] > 0.0) std::snprintf(growth, sizeof growth, "×%.1f", per_s / previous[k]);
        previous[k] = per_s;
        std::printf("| %u² | %zu | %d | %.0f | %.2f s | %.2f s | %s | %.1f | %llu, %.1f s | %016llx | %s |\n", cells,
                    r.track.positions.front().size(), k == 0 ? 1 : 4, steps, r.wall, per_s, growth,
                    static_cast<double>(r.costs.newton_iterations) / steps,
                    static_cast<unsigned long long>(r.costs.rejected), r.costs.rejected_seconds,
                    static_cast<unsigned long long>(cloth_track_digest(r.track)), outcome(r.track).c_str());
        std::fflush(stdout);
      }
      if (one && four) {
        const bool same = cloth_track_digest(d.one.track) == cloth_track_digest(d.four.track) &&
                          d.one.track.times == d.four.track.times;
        std::printf("|  |  | 4 against 1 | | | %.2f× | | | | %s | |\n", d.one.wall / d.four.wall,
                    same ? "identical" : "DIFFERENT");
        if (!same) return 1;
      }
      drapes.push_back(std::move(d));
    }
    if (dump_path) dump(dump_path, drapes, duration);
    std::printf("\n");
  }

  if (lift) {
    const double duration = 1.2;
    std::printf("lift: grasped at one point, lifted 0.4 m in 0.8 s and held for 0.4 s, %.1f s steps, 1 lane\n\n", kStep);
    std::printf("| cloth | vertices | steps | wall | per vertex and simulated s | against the sheet |"
                " Newton / step | rejected attempts | track digest | track |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|---|---|---|\n");
    namespace garment = tarvex_cloth_core::garment;
    struct Shape {
      const char* name;
      const char* landmark;
      ClothCellSpec spec;
    };
    std::vector<Shape> shapes;
    {
      ClothCellSpec s = base_spec(1);
      s.kind = zorvane_cloth::Sheet{0.94, 0.70, 0.02};
      shapes.push_back({"sheet 0.94 × 0.70 m", "edge_n", s});
    }
    for (const auto layers : {garment::GarmentLayers::Single, garment::GarmentLayers::Sewn}) {
      ClothCellSpec s = base_spec(1);
      garment::TShirtPattern p = zorvane_cloth::tshirt_pattern(0.02, s.thickness + s.band);
      p.layers = layers;
      p.seams = garment::SeamJoin::Shared;
      p.neck = garment::NeckShape::Notch;
      s.kind = zorvane_cloth::GarmentKind{p};
      shapes.push_back({layers == garment::GarmentLayers::Sewn ? "sewn T-shirt" : "single-layer T-shirt",
                        "hem_center", s});
    }
    double sheet_cost = 0.0;
    std::ofstream lifts;
    if (dump_path && !drape) {
      lifts.open(dump_path);
      lifts.precision(17);
      lifts << "{\"lifts\": [";
    }
    bool first = true;
    for (const Shape& sh : shapes) {
      const auto marks = zorvane_cloth::rest_landmarks(sh.spec, kFloor);
      if (!marks) throw std::runtime_error(marks.error());
      const auto p = marks->at(sh.landmark);
      GripperDrive hand;
      hand.radius = 0.03;
      hand.pose = [p](double t) { return at(p[0], p[1], p[2] + 0.4 * std::min(t / 0.8, 1.0)); };
      hand.grip = [](double) { return true; };
      const Run r = drive(sh.spec, {hand}, duration);
      const double vertices = static_cast<double>(r.track.positions.front().size());
      const double cost = r.wall / duration / vertices;
      if (sheet_cost == 0.0) sheet_cost = cost;
      const double steps = static_cast<double>(r.costs.steps);
      std::printf("| %s | %.0f | %.0f | %.2f s | %.2f ms | %.2f× | %.1f | %llu, %.1f s | %016llx | %s |\n", sh.name,
                  vertices, steps, r.wall, 1e3 * cost, cost / sheet_cost,
                  static_cast<double>(r.costs.newton_iterations) / steps,
                  static_cast<unsigned long long>(r.costs.rejected), r.costs.rejected_seconds,
                  static_cast<unsigned long long>(cloth_track_digest(r.track)), outcome(r.track).c_str());
      std::fflush(stdout);
      if (lifts.is_open()) {
        lifts << (first ? "" : ", ") << "{\"name\": \"" << sh.name << "\", \"final\": [";
        const auto& last = r.track.positions.back();
        for (std::size_t v = 0; v < last.size(); ++v)
          lifts << (v ? ", " : "") << "[" << last[v][0] << ", " << last[v][1] << ", " << last[v][2] << "]";
        lifts << "]}";
        first = false;
      }
    }
    if (lifts.is_open()) lifts << "]}\n";
  }
  return 0;
}
