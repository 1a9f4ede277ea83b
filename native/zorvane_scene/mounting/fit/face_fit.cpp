/*
 * Judges one mounting edge, the parent's flange face against the child's mount face, and holds the
 * Checks list and the box contact test that judgement uses. review writes the assembly once as
 * JSON text, fills six Checks lists, one per report item, and adds each list to the report with
 * its combined status, splicing the same assembly text into every item's evidence. A check keeps
 * its values either as a key-sorted JSON value or as compact text built from the parts' kept
 * records, and the text writers splice either form without rebuilding it. For clearance,
 * face_transform moves mount-face boxes into the flange frame in millimetres, and box_penetration
 * tests every pair of boxes by separating-axis overlap.
 */
#include "zorvane_scene/mounting/fit/face_fit.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "zorvane_base/json/record.hpp"
#include "zorvane_base/json/writer.hpp"
#include "zorvane_model/mounting.hpp"
#include "zorvane_scene/mounting/fit/box_contact.hpp"
#include "zorvane_scene/mounting/fit/checks.hpp"
#include "zorvane_scene/mounting/fit/fasteners/fasteners.hpp"
#include "zorvane_scene/mounting/fit/geometry/correspondence.hpp"
#include "zorvane_scene/mounting/fit/record_text.hpp"
#include "zorvane_scene/mounting/review/graph.hpp"
#include "zorvane_scene/mounting/review/report.hpp"

namespace zorvane_scene::mounting::fit {

namespace json = zorvane_base::json;
using zorvane_model::mounting::InterfaceRole;
using zorvane_model::mounting::MountInterface;
using zorvane_model::mounting::detail::MountBox;
using zorvane_model::mounting::detail::MountClearance;
using zorvane_model::mounting::detail::MountGeometry;

// ---- checks ----------------------------------------------------------------

namespace {
// A check's values as a value: written ones are read back (rare: only
// checks kept inside other checks' values come here).
json::Value values_of(const Check& c) {
  // Most checks come here with values_text empty and return their stored value; a check built with
  // add_text carries its values only as text, which is parsed back, and text that does not parse
  // throws an internal error instead of yielding a value.
  if (c.values_text.empty()) return c.values;
  auto v = json::from_text<json::Value>(c.values_text);
  if (!v) throw zorvane_base::InternalError("check values text does not read: " + v.error().message());
  return std::move(*v);
}
}  // namespace

// Keys go in alphabetically as check, message, status, values, which is the order
// append_values_text writes, so both forms of a check carry one key order.
json::Value check_value(const Check& c) {
  json::Value out = json::Value::object();
  out.set("check", c.check);
  out.set("message", c.message);
  out.set("status", c.status);
  out.set("values", values_of(c));
  return out;
}

void Checks::add(std::string key, std::string_view status, std::string message, json::Value values) {
  // Sorting the keys here means to_compact later writes these objects in key order, matching the
  // pre-written texts that add_text takes as already sorted.
  json::sort_keys(values);
  m_list.push_back(Check{std::move(key), status, std::move(message), std::move(values)});
}

void Checks::add_text(std::string key, std::string_view status, std::string message, std::string values_text) {
  // The text is kept unparsed and values stays null; malformed text only shows if values_of parses
  // it later.
  m_list.push_back(Check{std::move(key), status, std::move(message), json::Value(), std::move(values_text)});
}

// Returns at the first fail; unknown wins only when no fail appears. [pass, unknown, fail] gives
// fail, [pass, unknown] gives unknown, and [] gives pass.
std::string_view Checks::combined() const {
  bool unknown = false;
  for (const Check& c : m_list) {
    if (c.status == kFail) return kFail;
    if (c.status == kUnknown) unknown = true;
  }
  return unknown ? kUnknown : kPass;
}

std::string Checks::failing_messages() const {
  std::string out;
  bool first = true;
  for (const Check& c : m_list) {
    // Unknown counts as not passing, so [fail "a", pass "b", unknown "c"] gives "a; c".
    if (c.status == kPass) continue;
    if (!first) out += "; ";
    out += c.message;
    first = false;
  }
  return out;
}

json::Value Checks::values() const {
  json::Value out = json::Value::array();
  for (const Check& c : m_list) out.push_back(check_value(c));
  return out;
}

// Strings and stored values are moved instead of copied; text values still have to be parsed.
json::Value Checks::take_values() {
  json::Value out = json::Value::array();
  out.as_array().reserve(m_list.size());
  for (Check& c : m_list) {
    json::Value v = json::Value::object();
    v.set("check", std::move(c.check));
    v.set("message", std::move(c.message));
    v.set("status", c.status);
    v.set("values", c.values_text.empty() ? std::move(c.values) : values_of(c));
    out.push_back(std::move(v));
  }
  // The emptied list reports empty() as true, and combined() then gives pass.
  m_list.clear();
  return out;
}

std::string Checks::values_text() const {
  std::string out;
  append_values_text(out);
  return out;
}

void Checks::append_values_text(std::string& out) const {
  // The room is an estimate: 2 for the brackets, plus each check's strings and text, plus 64 for
  // its keys, quotes and commas. Values written from a stored value are not counted, so the string
  // may still grow.
  std::size_t room = 2;
  for (const Check& c : m_list) room += c.check.size() + c.message.size() + c.values_text.size() + 64;
  out.reserve(out.size() + room);
  out += '[';
  for (std::size_t i = 0; i < m_list.size(); ++i) {
    const Check& c = m_list[i];
    if (i) out += ',';
    out += "{\"check\":";
    json::append_string(out, c.check);
    out += ",\"message\":";
    json::append_string(out, c.message);
    out += ",\"status\":";
    json::append_string(out, c.status);
    out += ",\"values\":";
    // Stored values were key-sorted by add, so their compact text agrees in key order with the
    // spliced texts.
    if (c.values_text.empty()) out += json::to_compact(c.values);
    else out += c.values_text;
    out += '}';
  }
  out += ']';
}

// ---- box contact -----------------------------------------------------------

std::optional<double> box_penetration(const OrientedBox& a, const OrientedBox& b) {
  // Each axis projects both boxes around a's center, so the gap between the centers along an axis
  // is d's projection on it.
  const Eigen::Vector3d d = b.center - a.center;
  double depth = std::numeric_limits<double>::infinity();
  // The overlap of the two projections on a unit axis: negative when the
  // axis separates them.
  auto overlap = [&](const Eigen::Vector3d& axis) {
    double ra = 0, rb = 0;
    for (int i = 0; i < 3; ++i) {
      ra += a.half[i] * std::abs(a.axes.col(i).dot(axis));
      rb += b.half[i] * std::abs(b.axes.col(i).dot(axis));
    }
    // Each box's projected radius sums its half sizes, each weighted by how far that box axis
    // leans into the direction. Two axis-aligned boxes of half size 0.5 with centers 0.8 apart on
    // x give 0.5 + 0.5 - 0.8 = 0.2 on x and 1 on y and z, so the depth is 0.2.
    return ra + rb - std::abs(d.dot(axis));
  };
  for (int i = 0; i < 3; ++i) {
    depth = std::min(depth, overlap(a.axes.col(i)));
    depth = std::min(depth, overlap(b.axes.col(i)));
  }
  // Edge pairs. A cross product of (nearly) parallel edges is no axis of
  // its own (the face normals already cover that direction); any unit
  // direction still bounds the depth from above, so a short but nonzero
  // cross product is normalised and kept.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const Eigen::Vector3d c = a.axes.col(i).cross(b.axes.col(j));
      const double n = c.norm();
      // The negated comparison also skips a NaN norm.
      if (!(n > 1e-12)) continue;
      depth = std::min(depth, overlap(c / n));
    }
  // A negative minimum means some axis separates the boxes; a minimum of exactly zero is a touch
  // and is returned as 0.
  if (depth < 0) return std::nullopt;
  return depth;
}

namespace {

// The next action for every item that does not pass.
constexpr std::string_view kReviewAction =
    "Review the listed drawing data and the actual adjacent parts; supply missing evidence or correct the assembly";

using Kind = RecordTexts::Kind;

// One side of the assembly: {"catalog", "interface", "sources", "target"}.
void append_side(std::string& out, const GraphPart& part, const MountInterface& face) {
  out += "{\"catalog\":";
  // A part without a catalog identity writes null.
  out += part.catalog ? sorted_text(catalog_value(*part.catalog)) : std::string("null");
  out += ",\"interface\":";
  append_record(out, part, Kind::Interface, face);
  out += ",\"sources\":";
  // A part with an origin cites the origin's sources; otherwise it cites its own metadata's
  // sources.
  append_record(out, part, Kind::Sources, part.origin ? part.origin->sources : part.meta.sources);
  out += ",\"target\":";
  json::append_string(out, part.name);
  out += '}';
}

// Flange boxes are taken as axis-aligned in the flange frame and already in millimetres; the size
// is halved to give half extents.
OrientedBox flange_box(const MountBox& box) {
  return OrientedBox{Eigen::Vector3d(box.center_mm[0], box.center_mm[1], box.center_mm[2]),
                     Eigen::Matrix3d::Identity(),
                     Eigen::Vector3d(box.size_mm[0], box.size_mm[1], box.size_mm[2]) / 2};
}

// Mount boxes are axis-aligned in the mount frame. X carries them into the flange frame by
// rotating the center and the axes and adding the translation, so both boxes meet in one frame.
OrientedBox mount_box(const MountBox& box, const FaceTransform& X) {
  const Eigen::Matrix3d R = X.R.toRotationMatrix();
  return OrientedBox{R * Eigen::Vector3d(box.center_mm[0], box.center_mm[1], box.center_mm[2]) + X.t, R,
                     Eigen::Vector3d(box.size_mm[0], box.size_mm[1], box.size_mm[2]) / 2};
}

// Every flange box meets every mount box, so two flange boxes and three mount boxes make six
// checks. Each is keyed pairing:flange id:mount id, with its values spliced from the parts' kept
// box records.
void envelope_checks(std::string_view pairing, const GraphPart& parent, const std::vector<MountBox>& flange_boxes,
                     const GraphPart& child, const std::vector<MountBox>& mount_boxes, const FaceTransform& X,
                     Checks& checks) {
  for (const MountBox& f : flange_boxes) {
    const OrientedBox fb = flange_box(f);
    for (const MountBox& m : mount_boxes) {
      const std::optional<double> depth = box_penetration(fb, mount_box(m, X));
      // A signed distance (minus the depth) below -1e-7 mm is an overlap;
      // touching faces and rounding-level contact pass.
      const bool overlaps = depth && -*depth < -1e-7;
      const std::string_view status = overlaps ? kFail : kPass;
      std::string values = "{\"flange_box\":";
      append_record(values, parent, Kind::Box, f);
      values += ",\"mount_box\":";
      append_record(values, child, Kind::Box, m);
      values += '}';
      std::string key = std::string(pairing) + ":" + f.id + ":" + m.id;
      std::string message = std::string(pairing) + " envelopes `" + f.id + "` and `" + m.id + "` " +
                            (overlaps ? "overlap" : "checked in assembly pose");
      checks.add_text(std::move(key), status, std::move(message), std::move(values));
    }
  }
}

// Usable only when the face exists, declares geometry, has a verified drawing frame and has
// evidence the part's sources support.
bool geometry_usable(const GraphPart& part, const MountInterface* face) {
  return face && face->geometry && face->geometry->frame_verified && part.supported(face->geometry->evidence);
}

bool clearance_usable(const GraphPart& part, const MountInterface* face) {
  return face && face->clearance && face->clearance->frame_verified && part.supported(face->clearance->evidence);
}

// Turns the edge offset into the millimetre transform the face data uses: the quaternion is
// normalised and the translation is scaled from metres by 1000, so 0.002 m becomes 2 mm.
FaceTransform face_transform(const zorvane_base::Pose& offset) {
  FaceTransform X;
  const Eigen::Vector4d q = offset.rotation.coeffs();
  // A squared norm of 1e-18 or less leaves X.R as FaceTransform default-constructs it, instead of
  // dividing by nearly zero.
  const double n2 = q.squaredNorm();
  // Eigen's constructor takes w first while coeffs() stores x, y, z, w, which is why q[3] leads.
  if (n2 > 1e-18) X.R = Eigen::Quaterniond(q[3] / std::sqrt(n2), q[0] / std::sqrt(n2), q[1] / std::sqrt(n2),
                                           q[2] / std::sqrt(n2));
  X.t = offset.translation * 1000.0;
  return X;
}

}  // namespace

// Each of the six items comes out unknown wherever a face, evidence or a finite pose is missing,
// so an edge always yields all six.
void review(const Edge& edge, const Graph& graph, MountingReport& report) {
  // An edge without a parent or child index leaves that part null, and its face null with it.
  const GraphPart* parent = edge.parent ? &graph.parts[*edge.parent] : nullptr;
  const GraphPart* child = edge.child ? &graph.parts[*edge.child] : nullptr;
  const MountInterface* flange = parent ? parent->face(edge.flange, InterfaceRole::Flange) : nullptr;
  const MountInterface* mount = child ? child->face(edge.mount, InterfaceRole::Mount) : nullptr;

  // {"flange", "mount", "offset"}, the faces' records from the kept texts.
  std::string assembly_text = "{\"flange\":";
  if (flange) append_side(assembly_text, *parent, *flange);
  else assembly_text += "null";
  assembly_text += ",\"mount\":";
  if (mount) append_side(assembly_text, *child, *mount);
  else assembly_text += "null";
  assembly_text += ",\"offset\":";
  assembly_text += sorted_text(pose_value(edge.offset));
  assembly_text += '}';

  // One list per report item; each list is filled on its own, in the order the items are later
  // added.
  Checks requirements, interface, pose, geometry, fasteners, clearance;

  // Required separate parts listed.
  if (mount && mount->requirements_complete && child->supported(mount->evidence))
    requirements.add("coverage", kPass, "The installation declaration enumerates required separate parts");
  else
    requirements.add("coverage", kUnknown, "The complete list of required separate parts is not documented");

  // The bare interface.
  if (flange && mount && parent->supported(flange->evidence) && child->supported(mount->evidence) &&
      flange->interface_id && mount->interface_id) {
    json::Value values = json::Value::object();
    values.set("flange_interface", *flange->interface_id);
    values.set("mount_interface", *mount->interface_id);
    // A pass needs identical identifiers and different ones fail; the message states that this is
    // not host approval.
    interface.add("bare_interface", *flange->interface_id == *mount->interface_id ? kPass : kFail,
                  "Declared bare interfaces `" + *flange->interface_id + "` and `" + *mount->interface_id +
                      "` compared; this is not host approval",
                  std::move(values));
  } else {
    // A missing face, unsupported evidence or a missing identifier on either side gives unknown.
    interface.add("bare_interface", kUnknown, "Both bare mating interfaces need identifiers and supporting evidence");
  }

  // The permitted pose. A permitted pose is compared normalised: the
  // validator takes one within 1e-6 of unit length, far coarser than the
  // 1e-8 of the comparison.
  if (mount && child->supported(mount->evidence) && mount->allowed_poses) {
    bool matched = false;
    // Any matching permitted pose passes, and the loop does not stop at the first match, so the
    // order of the poses does not matter.
    for (const auto& allowed : *mount->allowed_poses)
      if (pose_matches(normalized_pose(allowed.position, allowed.quaternion), edge.offset)) matched = true;
    std::string values;
    append_record(values, *child, Kind::Poses, *mount->allowed_poses);
    pose.add_text("allowed_poses", matched ? kPass : kFail,
                  "Recorded flange-to-mount pose compared with explicitly permitted poses", std::move(values));
  } else {
    // Without a supported mount face or without a declared list, the pose is unknown.
    pose.add("allowed_poses", kUnknown, "No evidenced permitted mounting pose is declared");
  }

  // Geometry, fasteners and clearance need both faces and a finite pose.
  bool finite = true;
  // A NaN or infinite value in the translation or in any quaternion coefficient makes the pose
  // unusable.
  for (int i = 0; i < 3; ++i) finite = finite && std::isfinite(edge.offset.translation[i]);
  for (int i = 0; i < 4; ++i) finite = finite && std::isfinite(edge.offset.rotation.coeffs()[i]);
  // Each of the three lists then gets one unknown faces check and nothing more.
  if (!flange || !mount || !finite) {
    geometry.add("faces", kUnknown, "Both actual mating faces and a finite assembly pose are required");
    fasteners.add("faces", kUnknown, "Both actual mating faces and their fastener declarations are required");
    clearance.add("faces", kUnknown, "Both actual mating faces and their clearance declarations are required");
  } else {
    // One transform serves both the geometry and the clearance checks.
    const FaceTransform X = face_transform(edge.offset);
    if (geometry_usable(*parent, flange) && geometry_usable(*child, mount)) {
      // The correspondence pairs found by the geometry review feed the fastener review, so
      // geometry must run first.
      const auto pairs = geometry::review(*flange->geometry, *mount->geometry, X, geometry);
      fasteners::review(*parent, *flange, *child, *mount, *flange->geometry, *mount->geometry, pairs, fasteners);
    } else {
      geometry.add("evidence", kUnknown, "Both mating geometries need source evidence and verified drawing frames");
      fasteners.add("evidence", kUnknown, "Fastening cannot be matched without both verified mating geometries");
    }
    if (clearance_usable(*parent, flange) && clearance_usable(*child, mount)) {
      const MountClearance& fc = *flange->clearance;
      const MountClearance& mc = *mount->clearance;
      // Incomplete envelopes add an unknown coverage check, but the boxes that are declared are
      // still compared.
      if (!fc.complete || !mc.complete)
        clearance.add("coverage", kUnknown, "Conservative body and access envelopes are incomplete");
      // Bodies are compared against bodies, and each side's access envelopes against the other
      // side's bodies; access is never compared against access.
      envelope_checks("body", *parent, fc.solids, *child, mc.solids, X, clearance);
      envelope_checks("flange_access", *parent, fc.access, *child, mc.solids, X, clearance);
      envelope_checks("mount_access", *parent, fc.solids, *child, mc.access, X, clearance);
    } else {
      clearance.add("evidence", kUnknown, "Both clearance declarations need source evidence and verified drawing frames");
    }
  }

  // The six items are added to the report in this order.
  const std::pair<std::string_view, const Checks*> items[] = {
      {"requirements_complete", &requirements}, {"interface", &interface}, {"declared_pose", &pose},
      {"geometry", &geometry}, {"fasteners", &fasteners}, {"clearance", &clearance},
  };
  // Every item carries the same assembly value: written once, spliced six
  // times ("assembly" < "checks" < "scope" keeps the keys in order).
  for (const auto& [name, checks] : items) {
    // An empty list is unknown here, not the pass that combined() would give.
    const std::string_view status = checks->empty() ? kUnknown : checks->combined();
    std::string message = status == kPass ? std::string(name) + ": all declared checks satisfy their bounds"
                                          : std::string(name) + ": " + checks->failing_messages();
    std::string evidence;
    evidence.reserve(assembly_text.size() + 80);
    evidence.append("{\"assembly\":").append(assembly_text).append(",\"checks\":");
    checks->append_values_text(evidence);
    evidence.append(",\"scope\":\"adjacent_planar_bolted_interfaces\"}");
    // Items that pass carry no next action; all others carry the review action.
    report.add_text(edge.target, name, status, std::move(message),
                    status == kPass ? std::string() : std::string(kReviewAction), std::move(evidence));
  }
}

}  // namespace zorvane_scene::mounting::fit
