/*
 * Reviews the screw at each matched clearance-to-threaded hole pair. The public review takes the
 * pairs found by the geometry review, finds the screw declared for the clearance hole on that
 * hole's own face, and runs screw_checks on it. screw_checks collects the fastener rules of both
 * holes, checks the screw against them, then bounds engagement and tip penetration by interval
 * arithmetic over the drawn ranges. Its sub-checks are folded into one "screw:<id>" item carrying
 * both hole records and the selection. When the planes were not seated (no pairs), only an unknown
 * mating-plane item is added.
 */
#include "zorvane_scene/mounting/fit/fasteners/fasteners.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/mounting/fit/record_text.hpp"
#include "zorvane_scene/mounting/review/graph.hpp"
#include "zorvane_scene/mounting/review/report.hpp"

namespace zorvane_scene::mounting::fit::fasteners {

namespace json = zorvane_base::json;
using zorvane_model::mounting::MountInterface;
using zorvane_model::mounting::detail::DimensionRange;
using zorvane_model::mounting::detail::FastenerRules;
using zorvane_model::mounting::detail::HoleKind;
using zorvane_model::mounting::detail::MountFastener;
using zorvane_model::mounting::detail::MountGeometry;
using zorvane_model::mounting::detail::MountHole;
using zorvane_model::mounting::detail::MountThread;

namespace {

// One shared tolerance for every comparison here, so the same constant absorbs rounding both in
// millimetre lengths and in torques.
constexpr double kTol = 1e-7;  // mm, or N·m for torques

// An actual range against an allowed one: inside passes, wholly outside
// fails, straddling an edge is unknown.
std::string_view range_status(const DimensionRange& a, const DimensionRange& r) {
  // The whole actual span lies within the allowed span, so any value drawn from it passes.
  if (a.min >= r.min - kTol && a.max <= r.max + kTol) return kPass;
  // The spans are disjoint. Example: actual [10,12] against allowed [8,11] overlaps, so it falls
  // through to unknown.
  if (a.max < r.min - kTol || a.min > r.max + kTol) return kFail;
  return kUnknown;
}

json::Value range_value(double min, double max) { return json::to_value(DimensionRange{min, max}); }

// Exact string equality with no normalisation. The values object is written as raw JSON text, with
// append_string quoting each side.
void text_rule(const std::string& prefix, std::string_view field, const std::string& actual, const std::string& required,
               Checks& s) {
  std::string values = "{\"actual\":";
  json::append_string(values, actual);
  values += ",\"required\":";
  json::append_string(values, required);
  values += '}';
  s.add_text(prefix + ":" + std::string(field), actual == required ? kPass : kFail,
             std::string(field) + ": `" + actual + "` compared with required `" + required + "`", std::move(values));
}

// A record of a part's face, with the part that holds it.
template <class T>
struct Held {
  // References only, so a Held must not outlive the record or the part it names.
  const T& record;
  const GraphPart& part;
};

// {"actual", `second`}: two records' kept texts.
template <class T>
std::string pair_text(const Held<T>& actual, std::string_view second, const Held<T>& other, RecordTexts::Kind kind) {
  std::string values = "{\"actual\":";
  // Each record is written from its part's kept text of the given kind, not re-serialised from the
  // struct.
  append_record(values, actual.part, kind, actual.record);
  values.append(",\"").append(second).append("\":");
  append_record(values, other.part, kind, other.record);
  values += '}';
  return values;
}

void range_rule(const std::string& prefix, std::string_view field, const Held<DimensionRange>& actual,
                const Held<DimensionRange>& allowed, Checks& s) {
  // Keyed "<prefix>:<field>", the same shape text_rule uses, so one rule's items group together.
  s.add_text(prefix + ":" + std::string(field), range_status(actual.record, allowed.record),
             std::string(field) + " selection compared across its full bounds",
             pair_text(actual, "allowed", allowed, RecordTexts::Kind::Range));
}

std::string_view thread_status(const MountThread& actual, const MountThread& required) {
  // Written as a negated <= so that a NaN diameter fails. A handedness mismatch fails whatever the
  // pitch.
  if (!(std::abs(actual.diameter_mm - required.diameter_mm) <= kTol) || actual.left_hand != required.left_hand)
    return kFail;
  // Pitch decides only when both sides give one. Example: equal diameters and hands, with pitch
  // 1.25 against none, gives unknown.
  if (actual.pitch_mm && required.pitch_mm) return std::abs(*actual.pitch_mm - *required.pitch_mm) <= kTol ? kPass : kFail;
  return kUnknown;
}

void held_thread_check(const Held<MountThread>& actual, const Held<MountThread>& required, std::string key,
                       Checks& checks) {
  checks.add_text(std::move(key), thread_status(actual.record, required.record),
                  "Nominal thread diameter, pitch and handedness compared",
                  pair_text(actual, "required", required, RecordTexts::Kind::Thread));
}

// The screw's own checks at one clearance-to-threaded pair: the screw and
// the clearance hole `C` held by `cp`, the threaded hole `H` by `hp`.
Checks screw_checks(const MountFastener& screw, const MountHole& C, const GraphPart& cp, const MountHole& H,
                    const GraphPart& hp) {
  Checks s;
  // The screw is declared on the clearance side, so its thread's record comes from the clearance
  // part's texts.
  const Held<MountThread> screw_thread{screw.thread, cp};
  if (H.thread) held_thread_check(screw_thread, {*H.thread, hp}, "hole_thread", s);
  else s.add("hole_thread", kUnknown, "The tapped hole's thread designation is missing");

  std::vector<std::pair<const FastenerRules*, const GraphPart*>> rules;
  // Clearance-hole rules are taken before threaded-hole rules. The index k therefore names
  // whichever rules exist: if only H has rules they become "rule0".
  if (C.fastener_rules) rules.emplace_back(&*C.fastener_rules, &cp);
  if (H.fastener_rules) rules.emplace_back(&*H.fastener_rules, &hp);
  for (std::size_t k = 0; k < rules.size(); ++k) {
    const FastenerRules& r = *rules[k].first;
    const GraphPart& rp = *rules[k].second;
    const std::string prefix = "rule" + std::to_string(k);
    if (r.thread) held_thread_check(screw_thread, {*r.thread, rp}, prefix + ":thread", s);
    if (r.head_standard) text_rule(prefix, "head_standard", screw.head_standard, *r.head_standard, s);
    if (r.property_class) text_rule(prefix, "property_class", screw.property_class, *r.property_class, s);
    if (r.length_mm) range_rule(prefix, "length_mm", {screw.length_mm, cp}, {*r.length_mm, rp}, s);
    if (r.torque_nm) range_rule(prefix, "torque_nm", {screw.torque_nm, cp}, {*r.torque_nm, rp}, s);
  }
  // Adds an unknown item for each field that no collected rule declares. With no rules at all, all
  // four are reported.
  auto undocumented = [&](std::string_view field, auto declares) {
    if (std::none_of(rules.begin(), rules.end(), declares))
      s.add(std::string(field), kUnknown, "Required " + std::string(field) + " is not documented");
  };
  undocumented("head_standard", [](const auto& r) { return r.first->head_standard.has_value(); });
  undocumented("property_class", [](const auto& r) { return r.first->property_class.has_value(); });
  undocumented("torque_nm", [](const auto& r) { return r.first->torque_nm.has_value(); });
  undocumented("min_engagement_mm", [](const auto& r) { return r.first->min_engagement_mm.has_value(); });

  // Without the grip, no reach can be bounded, so the engagement and bottoming items are skipped
  // entirely.
  if (!C.grip_mm) {
    s.add("grip", kUnknown, "Bearing-surface-to-mating-face thickness is missing; penetration and engagement are unknown");
    return s;
  }
  // Interval arithmetic over the drawn bounds: the shortest reach takes the
  // shortest screw through the thickest grip and washer, the longest the
  // opposite; the unthreaded lead comes off the reach likewise.
  const DimensionRange& L = screw.length_mm;
  const DimensionRange& W = screw.washer_mm;
  const DimensionRange& G = *C.grip_mm;
  // A missing thread start counts as no unthreaded lead.
  const DimensionRange T = H.thread_start_mm.value_or(DimensionRange{0, 0});
  // Example: L [20,20.5], G [8,8.2], W [1.6,1.6] give a penetration of [10.2,10.9]. With T [0,1],
  // engagement is [9.2,10.9].
  const double p_min = L.min - G.max - W.max, p_max = L.max - G.min - W.min;
  const double e_min = p_min - T.max, e_max = p_max - T.min;
  std::size_t n = 0;
  for (const auto& rule : rules) {
    const FastenerRules* r = rule.first;
    if (!r->min_engagement_mm) continue;
    const double m = *r->min_engagement_mm;
    // Pass when even the least engagement meets the minimum, fail when even the most falls short.
    // In the example, a minimum of 10 gives unknown.
    const std::string_view status = m <= e_min + kTol ? kPass : m > e_max + kTol ? kFail : kUnknown;
    json::Value values = json::Value::object();
    values.set("engagement_mm", range_value(e_min, e_max));
    // A non-finite minimum is written as JSON null.
    values.set("minimum_mm", std::isfinite(m) ? json::Value(m) : json::Value());
    // n counts only rules that give a minimum, so engagement indices stay dense even when rule0
    // has none.
    s.add("engagement:" + std::to_string(n++), status, "Thread engagement = length - grip - washer - unthreaded lead",
          std::move(values));
  }
  if (H.depth_mm) {
    const DimensionRange& U = *H.depth_mm;
    // Pass when the deepest tip stays within the shallowest usable depth; fail when even the
    // shallowest tip passes the deepest.
    const std::string_view status = p_max <= U.min + kTol ? kPass : p_min > U.max + kTol ? kFail : kUnknown;
    json::Value values = json::Value::object();
    values.set("penetration_mm", range_value(p_min, p_max));
    values.set("usable_depth_mm", json::to_value(U));
    s.add("bottoming", status, "Screw tip depth compared with usable depth including bottom allowance", std::move(values));
  } else {
    s.add("bottoming", kUnknown, "Usable tapped-hole depth including bottom allowance is missing");
  }
  return s;
}

}  // namespace

// Same status as the held variant, but the values come from the structs' own JSON rather than the
// parts' kept texts.
void thread_check(const MountThread& actual, const MountThread& required, std::string key, Checks& checks) {
  json::Value values = json::Value::object();
  values.set("actual", json::to_value(actual));
  values.set("required", json::to_value(required));
  checks.add(std::move(key), thread_status(actual, required), "Nominal thread diameter, pitch and handedness compared",
             std::move(values));
}

void review(const GraphPart& parent, const MountInterface& flange_face, const GraphPart& child,
            const MountInterface& mount_face, const MountGeometry& flange_geometry, const MountGeometry& mount_geometry,
            const std::optional<geometry::HolePairs>& pairs, Checks& checks) {
  // No pairs means the geometry review found the planes unseated, so no hole correspondence
  // exists.
  if (!pairs) {
    checks.add("mating_plane", kUnknown, "Fasteners cannot be evaluated across unseated mating planes");
    return;
  }
  // Fewer pairs than holes on either side, or an incomplete drawing, leaves some positions
  // unreviewed.
  if (!(flange_geometry.complete && mount_geometry.complete && pairs->size() == flange_geometry.holes.size() &&
        pairs->size() == mount_geometry.holes.size()))
    checks.add("coverage", kUnknown, "Not every required fastening position has an established counterpart");
  if (pairs->empty()) {
    checks.add("coverage", kUnknown, "No planar clearance-to-threaded fastening pairs are declared");
    return;
  }
  for (const auto& [fi, mi] : *pairs) {
    const MountHole& fh = flange_geometry.holes[fi];
    const MountHole& mh = mount_geometry.holes[mi];
    // If the flange hole is not a clearance hole, the flange hole is taken as threaded and the
    // mount hole as clearance.
    const bool flange_clears = fh.kind == HoleKind::Clearance;
    const MountHole& C = flange_clears ? fh : mh;
    const MountHole& H = flange_clears ? mh : fh;
    const GraphPart& side_part = flange_clears ? parent : child;
    const MountInterface& side_face = flange_clears ? flange_face : mount_face;

    // The first fastener on the clearance side's face that lists the clearance hole is used; later
    // matches are ignored.
    const MountFastener* screw = nullptr;
    for (const MountFastener& f : side_face.fasteners)
      if (std::find(f.holes.begin(), f.holes.end(), C.id) != f.holes.end()) {
        screw = &f;
        break;
      }
    if (!screw) {
      checks.add(C.id + ":selection", kUnknown, "The actual screw, washer and tightening selection is missing");
      continue;
    }
    // A selection whose evidence the part does not support is not checked further.
    if (!side_part.supported(screw->evidence)) {
      checks.add(C.id + ":evidence", kUnknown, "The fastener selection has no supporting source");
      continue;
    }
    const GraphPart& threaded_part = flange_clears ? child : parent;
    Checks s = screw_checks(*screw, C, side_part, H, threaded_part);
    // The screw item takes the combined status of its sub-checks, and its message lists only the
    // failing ones.
    const std::string_view status = s.combined();
    std::string message = "Screw at `" + C.id + "`: " + s.failing_messages();
    // {"checks", "clearance_hole", "selection", "threaded_hole"}, the
    // records from their models' kept texts.
    std::string values = "{\"checks\":";
    s.append_values_text(values);
    values += ",\"clearance_hole\":";
    append_record(values, side_part, RecordTexts::Kind::Hole, C);
    values += ",\"selection\":";
    append_record(values, side_part, RecordTexts::Kind::Fastener, *screw);
    values += ",\"threaded_hole\":";
    append_record(values, threaded_part, RecordTexts::Kind::Hole, H);
    values += '}';
    checks.add_text("screw:" + C.id, status, std::move(message), std::move(values));
  }
}

}  // namespace zorvane_scene::mounting::fit::fasteners
