/*
 * Renders a ToolpathError as text in two forms. message() visits the held variant with Message to
 * build the one-line display text, and debug() visits it with Debug to build a struct-like form
 * with quoted strings. Both visitors hold no state, so each call builds a fresh one, and the
 * output depends only on the fields of the variant held.
 */
#include "zorvane_scene/records/toolpath/toolpath_error.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_scene::toolpath {

using zorvane_base::cat;
using zorvane_base::debug_str;
namespace e = toolpath_error;

namespace {

// Every variant is spelled out in both visitors, so a new one fails to
// compile here rather than fall into a default.
struct Message {
  // Names are set between backticks exactly as given; cat only joins the pieces, so nothing here
  // escapes a backtick inside a name.
  std::string operator()(const e::UnknownToolpath& x) const { return cat("unknown toolpath `", x.name, "`"); }
  std::string operator()(const e::UnknownFrame& x) const {
    return cat("toolpath `", x.toolpath, "` references unknown frame `", x.frame, "`");
  }
  std::string operator()(const e::NoTargets& x) const { return cat("toolpath `", x.toolpath, "` has no targets"); }
  std::string operator()(const e::ZeroLengthAxis& x) const {
    return cat("toolpath `", x.toolpath, "`: target ", x.target, " has a zero-length tool axis");
  }
  std::string operator()(const e::BadFeed& x) const {
    return cat("toolpath `", x.toolpath, "`: move ", x.move, " has a non-positive feed");
  }
  // The percent is taken as stored, not derived from sample and count, and fmt_fixed rounds it to
  // one decimal: sample 50 of 400 at 12.5 in move 3 reads "failed at sample 50/400 (12.5%, move
  // 3): " followed by the detail.
  std::string operator()(const e::FollowFailed& x) const {
    return cat("toolpath follow failed at sample ", x.sample, "/", x.count, " (", zorvane_base::fmt_fixed(x.percent, 1),
               "%, move ", x.move, "): ", x.detail);
  }
  std::string operator()(const e::TimeParameterization& x) const { return cat("time parameterization failed: ", x.error); }
  std::string operator()(const e::NonFiniteTarget& x) const {
    return cat("toolpath `", x.toolpath, "`: target ", x.target, " is not finite");
  }
  // BadOption already holds its full sentence, so its text is returned unchanged.
  std::string operator()(const e::BadOption& x) const { return x.text; }
  std::string operator()(const e::TooManySamples& x) const {
    // The 5000000 in this text is a literal here and is not read from any constant.
    return cat("toolpath `", x.toolpath, "` needs more than 5000000 samples; use larger steps");
  }
};

// Strings go through debug_str, so they appear quoted, while numbers appear bare. Single-field
// variants take the form Name(...) and multi-field ones take the form Name { field: value, ... }.
struct Debug {
  std::string operator()(const e::UnknownToolpath& x) const { return cat("UnknownToolpath(", debug_str(x.name), ")"); }
  std::string operator()(const e::UnknownFrame& x) const {
    return cat("UnknownFrame { toolpath: ", debug_str(x.toolpath), ", frame: ", debug_str(x.frame), " }");
  }
  std::string operator()(const e::NoTargets& x) const { return cat("NoTargets(", debug_str(x.toolpath), ")"); }
  std::string operator()(const e::ZeroLengthAxis& x) const {
    return cat("ZeroLengthAxis { toolpath: ", debug_str(x.toolpath), ", target: ", x.target, " }");
  }
  std::string operator()(const e::BadFeed& x) const {
    return cat("BadFeed { toolpath: ", debug_str(x.toolpath), ", move: ", x.move, " }");
  }
  std::string operator()(const e::FollowFailed& x) const {
    // The percent goes through fmt_num_debug here rather than the message's fmt_fixed with one
    // decimal.
    return cat("FollowFailed { detail: ", debug_str(x.detail), ", sample: ", x.sample, ", count: ", x.count,
               ", percent: ", zorvane_base::fmt_num_debug(x.percent), ", move: ", x.move, " }");
  }
  std::string operator()(const e::TimeParameterization& x) const {
    return cat("TimeParameterization(", debug_str(x.error), ")");
  }
  std::string operator()(const e::NonFiniteTarget& x) const {
    return cat("NonFiniteTarget { toolpath: ", debug_str(x.toolpath), ", target: ", x.target, " }");
  }
  std::string operator()(const e::BadOption& x) const { return cat("BadOption(", debug_str(x.text), ")"); }
  std::string operator()(const e::TooManySamples& x) const { return cat("TooManySamples(", debug_str(x.toolpath), ")"); }
};

}  // namespace

// std::visit picks the overload for whichever alternative m_v, the ErrorSet's stored variant,
// currently holds.
std::string ToolpathError::message() const { return std::visit(Message{}, m_v); }
std::string ToolpathError::debug() const { return std::visit(Debug{}, m_v); }

}  // namespace zorvane_scene::toolpath
