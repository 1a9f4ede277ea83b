#include "zorvane_scene/mounting/review/report.hpp"

#include <utility>

#include "zorvane_base/json/writer.hpp"

namespace zorvane_scene::mounting {

namespace json = zorvane_base::json;

namespace {
constexpr std::string_view kBasis = "Loaded product declarations and immutable attachment source";

void write_pose(json::Writer& w, const zorvane_base::Pose& pose) {
  w.begin_object();
  w.key("position", true);
  w.begin_array();
  for (int i = 0; i < 3; ++i) w.number(pose.translation[i]);
  w.end_array();
  w.key("quaternion", true);
  w.begin_array();
  w.number(pose.rotation.x());
  w.number(pose.rotation.y());
  w.number(pose.rotation.z());
  w.number(pose.rotation.w());
  w.end_array();
  w.end_object();
}
}  // namespace

void MountingReport::add(std::string_view target, std::string_view key, std::string_view status,
                         std::string message, std::string next_action, json::Value evidence) {
  json::sort_keys(evidence);
  MountingItem item;
  item.id.reserve(9 + target.size() + 1 + key.size());
  item.id.append("mounting:").append(target).append(":").append(key);
  item.target = std::string(target);
  item.status = status == kPass ? kPass : status == kFail ? kFail : kUnknown;
  item.message = std::move(message);
  item.next_action = std::move(next_action);
  item.evidence = std::move(evidence);
  items.push_back(std::move(item));
}

void MountingReport::compute_ready() {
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
  json::Writer w(out, json::Writer::Style::Compact);
  w.begin_object();
  w.key("ready", true);
  w.boolean(report.ready);
  w.key("assemblies", true);
  w.begin_array();
  for (const Assembly& a : report.assemblies) {
    w.begin_object();
    w.key("target", true);
    w.string(a.target);
    w.key("base", true);
    if (a.base) w.string(*a.base);
    else w.null();
    w.key("flange", true);
    w.string(a.flange);
    w.key("mount", true);
    w.string(a.mount);
    w.key("offset", true);
    write_pose(w, a.offset);
    w.key("upstream_parts", true);
    w.begin_array();
    for (const std::string& name : a.upstream_parts) w.string(name);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("items", true);
  w.begin_array();
  for (const MountingItem& item : report.items) {
    w.begin_object();
    w.key("id", true);
    w.string(item.id);
    w.key("group", true);
    w.string("mounting", true);
    w.key("target", true);
    w.string(item.target);
    w.key("status", true);
    w.string(item.status, true);
    w.key("message", true);
    w.string(item.message);
    w.key("basis", true);
    w.string(kBasis, true);
    w.key("next_action", true);
    w.string(item.next_action);
    w.key("evidence", true);
    w.value(item.evidence);
    w.key("required", true);
    w.boolean(true);
    w.end_object();
  }
  w.end_array();
  w.key("kits", true);
  w.begin_array();
  for (const json::Value& kit : report.kits) w.value(kit);
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace zorvane_scene::mounting
