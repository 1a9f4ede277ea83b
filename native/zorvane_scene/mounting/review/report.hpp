#pragma once
// The mounting report: one review run's findings about how the robots and
// their tool stacks are bolted together. Findings are only appended; each
// is "pass", "fail" or "unknown", and missing data never passes. Offsets
// are metres with quaternions x, y, z, w.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/json/value.hpp"
#include "zorvane_base/pose.hpp"

namespace zorvane_scene::mounting {

// The three review verdicts, as the report writes them.
inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kFail = "fail";
inline constexpr std::string_view kUnknown = "unknown";

// One attachment as the graph recorded it.
struct Assembly {
  std::string target;
  std::optional<std::string> base;  // none: the host side was not found
  std::string flange;
  std::string mount;
  zorvane_base::Pose offset;  // X_FM: mount frame in flange frame
  std::vector<std::string> upstream_parts;  // nearest first
};

struct MountingItem {
  std::string id;  // "mounting:{target}:{key}"
  std::string target;
  std::string_view status;  // kPass, kFail or kUnknown
  std::string message;
  std::string next_action;
  // The evidence as compact JSON text, objects in key order. Held as text:
  // the face fit repeats one assembly value in six items per attachment,
  // and splicing its text is far cheaper than copying a value tree.
  std::string evidence;
};

// Copies as a value; filled by one review run, then only read.
struct MountingReport {
  bool ready = false;
  std::vector<Assembly> assemblies;
  std::vector<MountingItem> items;
  std::vector<zorvane_base::json::Value> kits;  // objects sorted by key

  // Appends one item. The evidence's objects are put into key order here,
  // whatever order the reviewer built them in.
  void add(std::string_view target, std::string_view key, std::string_view status, std::string message,
           std::string next_action, zorvane_base::json::Value evidence);
  // The same with the evidence already written as compact text whose
  // objects are in key order.
  void add_text(std::string_view target, std::string_view key, std::string_view status, std::string message,
                std::string next_action, std::string evidence);
  // Sets `ready`: no item fails or is unknown (also with no items at all).
  void compute_ready();
};

// The report as compact JSON text: keys ready, assemblies, items, kits;
// non-finite numbers as null.
std::string to_json(const MountingReport& report);

// A value's compact text with every object in key order.
std::string sorted_text(zorvane_base::json::Value value);

// A pose as the scene's pose message writes it: {"position":[x,y,z],
// "quaternion":[x,y,z,w]} (keys already in byte order).
zorvane_base::json::Value pose_value(const zorvane_base::Pose& pose);

}  // namespace zorvane_scene::mounting
