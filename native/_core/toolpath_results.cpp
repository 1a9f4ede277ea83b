/*
 * Wraps the scene's toolpath check report and feed report in two Python classes and registers
 * them. toolpath_report_object and feed_report_object move a finished report into a new Python
 * object. After that, each getter builds fresh Python values on every access, turning issues and
 * slow spans into lists of dicts and their enum fields into words. A feed report keeps the robot's
 * joint names beside it, so that a slow span's limiting joint, stored as an index, can be shown by
 * name. Registration attaches the getters, truth test and repr to each class.
 */
#include "_core/toolpath_results.hpp"

#include <utility>

#include "_core/args.hpp"
#include "_core/convert.hpp"
#include "_core/errors.hpp"
#include "_core/registry.hpp"
#include "zorvane_base/text.hpp"

namespace _core {

namespace tp = zorvane_scene::toolpath;
using zorvane_base::cat;
using zorvane_base::fmt_fixed;

// The report is moved into the wrapper, and nanobind moves the wrapper into the new Python object,
// so the caller's report is consumed.
nb::object toolpath_report_object(tp::ToolpathReport report) {
  return nb::cast(ToolpathReport{std::move(report)}, nb::rv_policy::move);
}

// The joint names travel with the report because slow spans hold only joint indices.
nb::object feed_report_object(tp::FeedReport report, std::vector<std::string> joint_names) {
  return nb::cast(FeedReport{std::move(report), std::move(joint_names)}, nb::rv_policy::move);
}

namespace toolpath_results_file {
namespace {

// A position becomes a plain (x, y, z) tuple of Python floats, so Python sees no Eigen type.
nb::object point3(const Eigen::Vector3d& p) { return nb::make_tuple(nb::float_(p.x()), nb::float_(p.y()), nb::float_(p.z())); }

nb::object get_ok(const ToolpathReport& r) { return nb::bool_(r.report.ok()); }
// Makes bool(report) agree with ok, so a report without issues is truthy.
bool report_truth(const ToolpathReport& r) { return r.report.ok(); }
nb::object get_total(const ToolpathReport& r) { return nb::int_(r.report.total_samples); }
nb::object get_issues(const ToolpathReport& r) {
  nb::list out;
  for (const tp::PointIssue& i : r.report.issues) {
    nb::dict d;
    d["sample"] = nb::int_(i.sample);
    d["move"] = nb::int_(i.move);
    d["kind"] = text_to_py(tp::issue_kind_word(i.kind));
    d["position"] = point3(i.position);
    d["detail"] = text_to_py(i.detail);
    out.append(d);
  }
  return out;
}

// Only the first issue is shown. For example, 3 issues over 200 samples, the first at sample 17,
// gives "ToolpathReport(3 issues / 200 samples, first at sample 17: <detail>)".
std::string report_repr(const ToolpathReport& r) {
  const auto& issues = r.report.issues;
  if (issues.empty()) return cat("ToolpathReport(ok, ", r.report.total_samples, " samples)");
  return cat("ToolpathReport(", issues.size(), " issues / ", r.report.total_samples, " samples, first at sample ",
             issues.front().sample, ": ", issues.front().detail, ")");
}

nb::object get_hold(const FeedReport& r) { return nb::float_(r.report.hold_ratio); }
nb::object get_commanded(const FeedReport& r) { return nb::float_(r.report.commanded_cut_seconds); }
nb::object get_achieved(const FeedReport& r) { return nb::float_(r.report.achieved_cut_seconds); }
nb::object get_spans(const FeedReport& r) {
  nb::list out;
  for (const tp::SlowSpan& s : r.report.slow_spans) {
    nb::dict d;
    d["start"] = nb::float_(s.start);
    d["end"] = nb::float_(s.end);
    d["move"] = nb::int_(s.move);
    d["commanded_feed"] = nb::float_(s.commanded_feed);
    d["achieved_feed"] = nb::float_(s.achieved_feed);
    // A span with no limiting joint was held back by the feed itself, so its joint is None.
    if (s.limiting_joint) {
      const std::size_t j = s.limiting_joint->value();
      // An index past the stored names falls back to the index as text (e.g. "7") rather than
      // failing.
      d["limiting_joint"] = j < r.joint_names.size() ? text_to_py(r.joint_names[j]) : text_to_py(cat(j));
    } else {
      d["limiting_joint"] = nb::none();
    }
    d["limit"] = text_to_py(tp::feed_limit_word(s.limit));
    out.append(d);
  }
  return out;
}

// hold_ratio is shown as a percentage with one decimal, so 0.8734 prints "87.3%". "span" takes an
// s for every count except exactly one, so 0 spans print "0 slow spans".
std::string feed_repr(const FeedReport& r) {
  const std::size_t n = r.report.slow_spans.size();
  return cat("FeedReport(hold ", fmt_fixed(r.report.hold_ratio * 100.0, 1), "%, commanded ",
             fmt_fixed(r.report.commanded_cut_seconds, 2), "s / achieved ", fmt_fixed(r.report.achieved_cut_seconds, 2),
             "s, ", n, " slow span", n == 1 ? "" : "s", ")");
}

}  // namespace
}  // namespace toolpath_results_file

void register_toolpath_report(nb::module_& m) {
  using namespace toolpath_results_file;
  ClassDef<ToolpathReport>(m, "ToolpathReport",
                           "A toolpath check: every sample the robot could not follow (unreachable,\n"
                           "a jump to another IK branch, a collision), in sample order. True when\n"
                           "there is none.")
      .property<get_ok>("ok", "True when no sample failed.")
      .property<get_total>("total_samples", "The resampled path points attempted.")
      .property<get_issues>("issues",
                            "One dict per failing sample: sample, move, kind (\"unreachable\",\n"
                            "\"config_jump\" or \"collision\"), position (the world target), detail.")
      .truth<report_truth>()
      .repr<report_repr>()
      .finish();
}

void register_feed_report(nb::module_& m) {
  using namespace toolpath_results_file;
  ClassDef<FeedReport>(m, "FeedReport",
                       "How a toolpath held its commanded feed: the stretches where the joints\n"
                       "forced the tool to slow, and the commanded against the achieved cutting\n"
                       "time.")
      .property<get_hold>("hold_ratio", "Commanded cutting time / achieved; 1.0 when the feed was held everywhere.")
      .property<get_commanded>("commanded_cut_seconds", "Seconds the feed moves would take at their feeds.")
      .property<get_achieved>("achieved_cut_seconds", "Seconds they took.")
      .property<get_spans>("slow_spans",
                           "One dict per slow stretch: start, end (s), move, commanded_feed,\n"
                           "achieved_feed (m/s), limiting_joint and limit: what cost the stretch\n"
                           "the most time, a joint at its \"velocity\" or \"acceleration\" limit\n"
                           "(which it reaches while the stretch plays), or the \"feed\" itself\n"
                           "(limiting_joint None): the tool held within its feed where the path\n"
                           "between samples would run faster, or slowed to a neighbouring\n"
                           "stretch's lower feed.")
      .repr<feed_repr>()
      .finish();
}

}  // namespace _core
