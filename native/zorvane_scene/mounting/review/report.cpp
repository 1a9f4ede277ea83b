/*
 * Builds the mounting report's items and writes the whole report as compact JSON text. Items enter
 * through `add`, which puts a JSON value's objects into key order and writes it as text, or
 * through `add_text`, which takes text already in that form. Both build the id from target and key
 * and keep the status as one of the three verdict constants. `ready` is a stored flag, so
 * `compute_ready` must run after the last item is added. `to_json` writes assemblies and items
 * field by field, splices each item's evidence text unchanged, and writes kits with the library's
 * compact writer.
 */
#include "zorvane_scene/mounting/review/report.hpp"

#include <cmath>
#include <utility>

#include "zorvane_base/json/writer.hpp"

namespace zorvane_scene::mounting {

namespace json = zorvane_base::json;

namespace {
// Every item carries this same basis text; `to_json` writes it into each one rather than storing
// it per item.
constexpr std::string_view kBasis = "Loaded product declarations and immutable attachment source";

// JSON has no NaN or infinity, so a non-finite component is written as null; in the report-form
// test a NaN x comes out as [null,0.0,0.0].
void put_number(std::string& out, double v) {
  if (std::isfinite(v)) json::append_number(out, v);
  else out += "null";
}

void put_pose(std::string& out, const zorvane_base::Pose& pose) {
  out += "{\"position\":[";
  for (int i = 0; i < 3; ++i) {
    if (i) out += ',';
    put_number(out, pose.translation[i]);
  }
  out += "],\"quaternion\":[";
  // Written in x, y, z, w order, the same order `pose_value` uses and the header's quaternion
  // convention.
  const double q[4] = {pose.rotation.x(), pose.rotation.y(), pose.rotation.z(), pose.rotation.w()};
  for (int i = 0; i < 4; ++i) {
    if (i) out += ',';
    put_number(out, q[i]);
  }
  out += "]}";
}
}  // namespace

std::string sorted_text(json::Value value) {
  json::sort_keys(value);
  return json::to_compact(value);
}

void MountingReport::add(std::string_view target, std::string_view key, std::string_view status,
                         std::string message, std::string next_action, json::Value evidence) {
  add_text(target, key, status, std::move(message), std::move(next_action), sorted_text(std::move(evidence)));
}

void MountingReport::add_text(std::string_view target, std::string_view key, std::string_view status,
                              std::string message, std::string next_action, std::string evidence) {
  MountingItem item;
  // 9 is the length of "mounting:" and 1 is the colon between target and key; target "r/tool" with
  // key "fasteners" gives "mounting:r/tool:fasteners".
  item.id.reserve(9 + target.size() + 1 + key.size());
  item.id.append("mounting:").append(target).append(":").append(key);
  item.target = std::string(target);
  // Compared by text, then stored as one of the three constants, so the view never points into the
  // caller's string. Any other text, such as "skip", becomes unknown, so an unrecognised status
  // can never pass.
  item.status = status == kPass ? kPass : status == kFail ? kFail : kUnknown;
  item.message = std::move(message);
  item.next_action = std::move(next_action);
  item.evidence = std::move(evidence);
  items.push_back(std::move(item));
}

void MountingReport::compute_ready() {
  // Starts true, so an empty report is ready; any one item that is fail or unknown clears it.
  ready = true;
  for (const MountingItem& item : items)
    if (item.status != kPass) ready = false;
}

json::Value pose_value(const zorvane_base::Pose& pose) {
  json::Value position = json::Value::array();
  for (int i = 0; i < 3; ++i) position.push_back(pose.translation[i]);
  json::Value quaternion = json::Value::array();
  quaternion.push_back(pose.rotation.x());
  quaternion.push_back(pose.rotation.y());
  quaternion.push_back(pose.rotation.z());
  quaternion.push_back(pose.rotation.w());
  json::Value out = json::Value::object();
  out.set("position", std::move(position));
  out.set("quaternion", std::move(quaternion));
  return out;
}

std::string to_json(const MountingReport& report) {
  std::string out;
  std::size_t room = 64;
  // Only a capacity hint: 64 bytes for the frame, plus each item's evidence and message and 256
  // bytes for its fixed keys. Output stays correct if the estimate falls short.
  for (const MountingItem& item : report.items) room += item.evidence.size() + item.message.size() + 256;
  out.reserve(room);
  // The top-level key order (ready, assemblies, items, kits) is fixed by this hand-written text,
  // not by any sort.
  out += report.ready ? "{\"ready\":true,\"assemblies\":[" : "{\"ready\":false,\"assemblies\":[";
  bool first = true;
  for (const Assembly& a : report.assemblies) {
    if (!first) out += ',';
    first = false;
    out += "{\"target\":";
    json::append_string(out, a.target);
    out += ",\"base\":";
    if (a.base) json::append_string(out, *a.base);
    else out += "null";
    out += ",\"flange\":";
    json::append_string(out, a.flange);
    out += ",\"mount\":";
    json::append_string(out, a.mount);
    out += ",\"offset\":";
    put_pose(out, a.offset);
    out += ",\"upstream_parts\":[";
    for (std::size_t i = 0; i < a.upstream_parts.size(); ++i) {
      if (i) out += ',';
      json::append_string(out, a.upstream_parts[i]);
    }
    out += "]}";
  }
  out += "],\"items\":[";
  first = true;
  for (const MountingItem& item : report.items) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    json::append_string(out, item.id);
    out += ",\"group\":\"mounting\",\"target\":";
    json::append_string(out, item.target);
    out += ",\"status\":";
    json::append_string(out, item.status);
    out += ",\"message\":";
    json::append_string(out, item.message);
    out += ",\"basis\":";
    json::append_string(out, kBasis);
    out += ",\"next_action\":";
    json::append_string(out, item.next_action);
    out += ",\"evidence\":";
    // Empty evidence text is written as null, so the spliced output stays valid JSON.
    out += item.evidence.empty() ? std::string_view("null") : std::string_view(item.evidence);
    out += ",\"required\":true}";
  }
  out += "],\"kits\":[";
  for (std::size_t i = 0; i < report.kits.size(); ++i) {
    if (i) out += ',';
    // Kit values are written as they are stored; their key order comes from how they were built,
    // not from any sort here.
    out += json::to_compact(report.kits[i]);
  }
  out += "]}";
  return out;
}

}  // namespace zorvane_scene::mounting
