/*
 * Builds the dump by appending to one Writer: dump walks the timeline's fields in a fixed order,
 * hands each robot to robot and each object or vehicle span list to spans, and spans recurses into
 * span. Every record is one line that opens with a key and a colon and then lists its values, each
 * with a leading space. Nested records carry more leading spaces than their parent. Values are hex
 * floats, decimal integers, quoted text, or a dash where an optional text is absent. dump ends
 * with take, which moves the buffer out.
 */
#pragma once
// A baked timeline written out whole as text, every number in C's
// hexadecimal float form (%a), so that two dumps are equal exactly when
// the bakes are bit-identical: robot knots, moves, planned segments, base
// spans and locomotion records, object and vehicle spans, lanes, step
// spans, branches, grasps and contacts. The rollout's golden test compares
// these bytes with the dumps kept beside it.

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace timeline_dump {

namespace rollout = zorvane_scene::rollout;
using zorvane_base::Pose;

class Writer {
 public:
  // No space goes before the key, and each value writer adds its own leading space, so a line
  // reads "key: v1 v2".
  void key(std::string_view k) {
    m_out.append(k);
    m_out.push_back(':');
  }
  // %a writes the double's exact bits, so two dumps match only when the values are bit-identical.
  void num(double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, " %a", x);
    m_out.append(buf);
  }
  // Used for indices, counts, presence flags and enum values cast to size_t, which print in
  // decimal and not in hex.
  void num(std::size_t x) { m_out.append(" " + std::to_string(x)); }
  void text(std::string_view s) {
    m_out.append(" \"");
    m_out.append(s);
    m_out.push_back('"');
  }
  // An absent text prints as a bare dash, which keeps it apart from a present empty string.
  void opt_text(const std::optional<std::string>& s) {
    if (s) {
      text(*s);
    } else {
      m_out.append(" -");
    }
  }
  void nums(std::span<const double> xs) {
    for (double x : xs) num(x);
  }
  // A pose is seven numbers: the translation x, y, z, then the quaternion in x, y, z, w order.
  void pose(const Pose& p) {
    nums({p.translation.data(), 3});
    num(p.rotation.x());
    num(p.rotation.y());
    num(p.rotation.z());
    num(p.rotation.w());
  }
  void vec(const Eigen::Vector3d& v) { nums({v.data(), 3}); }
  void end() { m_out.push_back('\n'); }
  void line(std::string_view k) {
    key(k);
    end();
  }
  // This moves the buffer out, so the Writer is left empty or unspecified; dump calls it once, at
  // the end.
  std::string take() { return std::move(m_out); }

 private:
  std::string m_out;
};

// A Spin prints its axis, pivot, angle and rate, then prints its wrapped span on the following
// line. Nested spins therefore print as a chain of lines.
inline void span(Writer& w, const rollout::TrackSpan& s, int depth = 0) {
  using S = rollout::TrackSpan;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, S::Spin>) {
          w.key("  spin");
          w.vec(v.axis);
          w.vec(v.pivot);
          w.num(v.angle);
          w.num(v.rate);
          w.end();
          span(w, *v.inner, depth + 1);
        } else if constexpr (std::is_same_v<T, S::Hold>) {
          w.key("  hold");
          w.num(v.start);
          w.num(v.end);
          w.pose(v.pose);
          w.end();
        } else if constexpr (std::is_same_v<T, S::OnLink>) {
          w.key("  on_link");
          w.num(v.start);
          w.num(v.end);
          w.num(v.robot.value());
          w.num(v.link.value());
          w.pose(v.offset);
          w.end();
        } else if constexpr (std::is_same_v<T, S::Hidden>) {
          w.key("  hidden");
          w.num(v.start);
          w.num(v.end);
          w.pose(v.pose);
          w.end();
        } else if constexpr (std::is_same_v<T, S::Slide>) {
          w.key("  slide");
          w.num(v.start);
          w.num(v.end);
          w.pose(v.pose);
          w.vec(v.velocity);
          w.end();
        } else if constexpr (std::is_same_v<T, S::Turn>) {
          w.key("  turn");
          w.num(v.start);
          w.num(v.end);
          w.pose(v.pose);
          w.vec(v.pivot);
          w.num(v.rate);
          w.end();
        } else {
          // If TrackSpan gains another alternative, this assertion stops compilation until a
          // branch for it is added.
          static_assert(std::is_same_v<T, S::Sampled>);
          w.key("  sampled");
          w.num(v.start);
          w.num(v.step);
          w.end();
          // Each sampled pose gets its own line with a three-space indent; the header line holds
          // only the start and the step.
          for (const Pose& p : v.poses) {
            w.key("   ");
            w.pose(p);
            w.end();
          }
        }
      },
      s.value);
}

inline void spans(Writer& w, std::span<const rollout::TrackSpan> list) {
  for (const rollout::TrackSpan& s : list) span(w, s);
}

inline void step_span(Writer& w, std::string_view k, const rollout::StepSpan& s) {
  w.key(k);
  w.text(s.name);
  w.num(s.start);
  w.num(s.end);
  w.text(s.sequence);
  w.num(s.step);
  w.opt_text(s.group);
  w.end();
}

inline void robot(Writer& w, const rollout::RobotTrack& r) {
  w.key("robot");
  w.text(r.name);
  w.end();
  // times, positions and velocities are read in parallel by k, so positions and velocities need at
  // least as many entries as times.
  for (std::size_t k = 0; k < r.times.size(); ++k) {
    w.key(" knot");
    w.num(r.times[k]);
    w.nums(r.positions[k]);
    // The inline " v" marker splits positions from velocities on the same line, since neither
    // list's length is written.
    w.key(" v");
    w.nums(r.velocities[k]);
    w.end();
  }
  for (const rollout::StepSpan& s : r.moves) step_span(w, " move", s);
  for (const rollout::PlannedMove& p : r.planned) {
    w.key(" planned");
    w.text(p.sequence);
    w.num(p.step);
    w.opt_text(p.name);
    w.num(p.duration);
    // Only whether a feed is present is written, as 0 or 1; the feed's contents are not dumped.
    w.num(static_cast<std::size_t>(p.feed.has_value()));
    w.end();
    for (const auto& seg : p.segments) {
      w.key("  segment");
      w.num(static_cast<std::size_t>(seg.kind));
      // With no speed the line simply has one value fewer, and the waypoint lines follow directly.
      if (seg.speed) w.num(*seg.speed);
      w.end();
      for (const auto& q : seg.waypoints) {
        w.key("   ");
        w.nums(q);
        w.end();
      }
    }
    for (const rollout::ProcessSpan& s : p.process) {
      w.key("  process");
      w.opt_text(s.brush);
      w.num(s.start);
      w.num(s.end);
      w.end();
    }
  }
  if (r.base) {
    w.line(" base");
    spans(w, *r.base);
  }
  for (const auto& f : r.footfalls) {
    w.key(" footfall");
    w.text(f.leg);
    w.num(f.lift);
    w.num(f.land);
    w.vec(f.position);
    w.num(f.yaw);
    w.end();
  }
  for (const rollout::WalkWindow& ww : r.walk_windows) {
    w.key(" walk");
    w.nums(std::vector<double>{ww.start, ww.end, ww.period, ww.lag, ww.bob, ww.sway, ww.side});
    w.end();
  }
  // Pitch and height use the same four-number format, so one loop covers both, each with its own
  // key.
  for (const auto& [name, list] : {std::pair{" pitch", &r.pitch}, std::pair{" height", &r.height}}) {
    for (const auto& b : *list) {
      w.key(name);
      w.nums(std::vector<double>{b.t0, b.t1, b.y0, b.y1});
      w.end();
    }
  }
  for (const auto& l : r.locomotion) {
    w.key(" locomotion");
    w.nums(std::vector<double>{l.t0, l.t1, l.distance});
    w.num(static_cast<std::size_t>(l.mode));
    w.end();
  }
}

inline std::string dump(const rollout::SequenceTimeline& tl) {
  Writer w;
  w.key("duration");
  w.num(tl.duration);
  w.opt_text(tl.physics);
  w.end();
  for (const std::string& s : tl.sequences) {
    w.key("sequence");
    w.text(s);
    w.end();
  }
  for (const rollout::RobotTrack& r : tl.robots) robot(w, r);
  // Objects and vehicles are both ObjectTrack lists, so one loop writes them, and only the key
  // tells them apart.
  for (const auto& [k, list] : {std::pair{"object", &tl.objects}, std::pair{"vehicle", &tl.vehicles}}) {
    for (const rollout::ObjectTrack& o : *list) {
      w.key(k);
      w.text(o.name);
      w.end();
      spans(w, o.spans);
    }
  }
  for (const rollout::BoolTrack& b : tl.signals) {
    w.key("lane");
    w.text(b.name);
    w.num(static_cast<std::size_t>(b.kind));
    // Each edge adds its time and then its level as 0 or 1, all on the lane's single line after
    // the kind.
    for (const auto& [t, level] : b.edges) {
      w.num(t);
      w.num(static_cast<std::size_t>(level));
    }
    w.end();
  }
  for (const rollout::StepSpan& s : tl.step_spans) step_span(w, "step", s);
  for (const rollout::BranchTaken& b : tl.branches) {
    w.key("branch");
    w.text(b.sequence);
    w.text(b.step);
    w.num(b.select);
    w.num(b.arm);
    w.end();
  }
  for (const rollout::GraspHold& g : tl.grasps) {
    w.key("grasp");
    w.text(g.object);
    w.opt_text(g.group);
    w.num(g.robot.value());
    w.num(g.link.value());
    w.pose(g.offset);
    w.num(g.start);
    w.num(g.end);
    w.end();
  }
  for (const rollout::ContactSpan& c : tl.contacts) {
    w.key("contact");
    w.text(c.a);
    w.text(c.b);
    w.num(c.start);
    w.num(c.end);
    w.vec(c.position);
    w.num(c.peak_force);
    w.end();
  }
  return w.take();
}

}  // namespace timeline_dump
