#pragma once
// The error set of toolpath handling: conversion of the record, sampling,
// following and planning. Each variant is a small struct; ToolpathError
// renders the one-line display text (message) and the debug form (debug)
// out of line. Callers show the text unchanged.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "zorvane_base/error_set.hpp"

namespace zorvane_scene::toolpath {

namespace toolpath_error {
struct UnknownToolpath {
  std::string name;  // "unknown toolpath `{}`"
  friend bool operator==(const UnknownToolpath&, const UnknownToolpath&) = default;
};
struct UnknownFrame {
  std::string toolpath;  // "toolpath `{}` references unknown frame `{}`"
  std::string frame;
  friend bool operator==(const UnknownFrame&, const UnknownFrame&) = default;
};
struct NoTargets {
  std::string toolpath;  // "toolpath `{}` has no targets"
  friend bool operator==(const NoTargets&, const NoTargets&) = default;
};
struct ZeroLengthAxis {
  std::string toolpath;  // "toolpath `{}`: target {} has a zero-length tool axis"
  std::size_t target = 0;  // among all targets of the toolpath
  friend bool operator==(const ZeroLengthAxis&, const ZeroLengthAxis&) = default;
};
struct BadFeed {
  std::string toolpath;  // "toolpath `{}`: move {} has a non-positive feed"
  std::size_t move = 0;
  friend bool operator==(const BadFeed&, const BadFeed&) = default;
};
struct FollowFailed {
  // "toolpath follow failed at sample {}/{} ({:.1}%, move {}): {}"
  std::string detail;
  std::size_t sample = 0;
  std::size_t count = 0;
  double percent = 0;
  std::size_t move = 0;
  friend bool operator==(const FollowFailed&, const FollowFailed&) = default;
};
struct TimeParameterization {
  std::string error;  // "time parameterization failed: {}" (the trajectory error's text)
  friend bool operator==(const TimeParameterization&, const TimeParameterization&) = default;
};
// A position, axis or spin that is not a finite number: it would poison
// every sample after it.
struct NonFiniteTarget {
  std::string toolpath;  // "toolpath `{}`: target {} is not finite"
  std::size_t target = 0;
  friend bool operator==(const NonFiniteTarget&, const NonFiniteTarget&) = default;
};
// A sampling or planning option that would leave the work unbounded
// ("step_pos must be positive, got {}"), shown as it stands.
struct BadOption {
  std::string text;
  friend bool operator==(const BadOption&, const BadOption&) = default;
};
// More samples than one path may hold: memory in proportion to what was
// asked, never to an accident of units.
struct TooManySamples {
  std::string toolpath;  // "toolpath `{}` needs more than 5000000 samples; use larger steps"
  friend bool operator==(const TooManySamples&, const TooManySamples&) = default;
};
}  // namespace toolpath_error

class ToolpathError
    : public zorvane_base::ErrorSet<toolpath_error::UnknownToolpath, toolpath_error::UnknownFrame,
                                    toolpath_error::NoTargets, toolpath_error::ZeroLengthAxis,
                                    toolpath_error::BadFeed, toolpath_error::FollowFailed,
                                    toolpath_error::TimeParameterization, toolpath_error::NonFiniteTarget,
                                    toolpath_error::BadOption, toolpath_error::TooManySamples> {
 public:
  using ErrorSet::ErrorSet;

  static ToolpathError unknown_toolpath(std::string name) { return toolpath_error::UnknownToolpath{std::move(name)}; }

  std::string message() const;
  std::string to_string() const { return message(); }
  // UnknownToolpath("name"), BadFeed { toolpath: "t", move: 2 }, ...
  std::string debug() const;
};

}  // namespace zorvane_scene::toolpath
