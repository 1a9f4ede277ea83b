#pragma once
// The working state of one derivation, shared by the point steps
// (derive.cpp) and the checks (findings.cpp). Internal to the module.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zorvane_scene/iomap/derive/io_derivation.hpp"

namespace zorvane_scene {
class Scene;
}

namespace zorvane_scene::iomap::detail {

// The point key: name bytes, aspect (absent first, then in word order),
// direction (input first), host (absent first, then bytes).
struct PointKey {
  std::string name;
  std::optional<Aspect> aspect;
  IoDirection direction = IoDirection::Input;
  std::optional<std::string> host;

  friend bool operator<(const PointKey& a, const PointKey& b) {
    if (const int c = a.name.compare(b.name); c != 0) return c < 0;
    if (a.aspect != b.aspect) return a.aspect < b.aspect;
    if (a.direction != b.direction) return a.direction < b.direction;
    return a.host < b.host;
  }
};

// A key borrowed from the caller, so finding an existing point copies no
// text; ordered exactly as PointKey.
struct PointKeyRef {
  std::string_view name;
  std::optional<Aspect> aspect;
  IoDirection direction = IoDirection::Input;
  const std::optional<std::string>* host = nullptr;  // never null
};

struct PointLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    if (const int c = std::string_view(a.name).compare(std::string_view(b.name)); c != 0) return c < 0;
    if (a.aspect != b.aspect) return a.aspect < b.aspect;
    if (a.direction != b.direction) return a.direction < b.direction;
    return host_of(a) < host_of(b);
  }
  static const std::optional<std::string>& host_of(const PointKey& k) { return k.host; }
  static const std::optional<std::string>& host_of(const PointKeyRef& k) { return *k.host; }
};

using PointMap = std::map<PointKey, IoPoint, PointLess>;

struct Builder {
  PointMap points;
  std::vector<IoFinding> findings;

  // The point of that key, created with these kind, source and status
  // when it is new; an existing point is returned unchanged.
  IoPoint& point(const std::string& name, std::optional<Aspect> aspect, IoDirection direction,
                 const std::optional<std::string>& host, ChannelKind kind, PointSource source, StatusKind status);

  void add(Severity severity, FindingCode code, std::string message, std::vector<StepRef> at = {});

  // The points of that name, aspect and direction, on every host, in key
  // order: one contiguous range of the map.
  std::pair<PointMap::iterator, PointMap::iterator> with_identity(const std::string& name,
                                                                  std::optional<Aspect> aspect,
                                                                  IoDirection direction);
};

// The references sorted, equal ones dropped.
std::vector<StepRef> sorted_unique(std::vector<StepRef> refs);

// What the checks read of the derivation beside the builder.
struct CheckInput {
  const Scene& scene;
  const IoMap& map;
  const std::vector<ProgramUsage>& usages;
};

// Phases A and B: the map's own checks and the implicit hosts.
void check_map(const CheckInput& in, Builder& b);
// Phases E, F, G, H and I, after the bindings applied.
void check_points(const CheckInput& in, Builder& b);

}  // namespace zorvane_scene::iomap::detail
