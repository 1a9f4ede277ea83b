#pragma once
// APT/CL cutter-location statements (GOTO/x, y, z[, i, j, k], FEDRAT, RAPID,
// ...) read into toolpath moves that keep the tool axis of five-axis
// points. Records that leave the path alone become warnings or pass
// silently; records the reader cannot follow stop it with an error naming
// the statement's line. The text comes from outside: every size the reader
// takes is bounded.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zorvane_base/error.hpp"
#include "zorvane_base/error_set.hpp"
#include "zorvane_scene/records/toolpath/toolpath.hpp"

namespace zorvane_scene::apt {

namespace apt_error {
struct Unsupported {
  std::size_t line = 0;  // "line {}: {}"
  std::string text;
  friend bool operator==(const Unsupported&, const Unsupported&) = default;
};
struct MalformedRecord {
  std::size_t line = 0;  // "line {}: malformed record `{}`"
  std::string statement;
  friend bool operator==(const MalformedRecord&, const MalformedRecord&) = default;
};
struct FeedNotSet {
  std::size_t line = 0;  // "line {}: GOTO before any F word set a feed (add FEDRAT or RAPID)"
  friend bool operator==(const FeedNotSet&, const FeedNotSet&) = default;
};
struct ZeroToolAxis {
  std::size_t line = 0;  // "line {}: tool-axis vector is zero"
  friend bool operator==(const ZeroToolAxis&, const ZeroToolAxis&) = default;
};
struct BadFeed {
  std::size_t line = 0;  // "line {}: `{}`: the feed must be positive"
  std::string statement;
  friend bool operator==(const BadFeed&, const BadFeed&) = default;
};
struct NoMotion {
  friend bool operator==(const NoMotion&, const NoMotion&) = default;  // "program contains no motion"
};
// A bound of what the reader takes, with the line when there is one.
struct Bound {
  std::optional<std::size_t> line;
  std::string text;
  friend bool operator==(const Bound&, const Bound&) = default;
};
}  // namespace apt_error

class AptError : public zorvane_base::ErrorSet<apt_error::Unsupported, apt_error::MalformedRecord, apt_error::FeedNotSet,
                                               apt_error::ZeroToolAxis, apt_error::BadFeed, apt_error::NoMotion,
                                               apt_error::Bound> {
 public:
  using ErrorSet::ErrorSet;
  std::string message() const;
  std::string debug() const;
};

struct Program {
  std::vector<toolpath::ToolMove> moves;
  std::vector<std::string> warnings;
};

zorvane_base::Result<Program, AptError> parse_apt(std::string_view text);

}  // namespace zorvane_scene::apt
