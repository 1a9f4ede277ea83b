// The Markdown interface sheet over the handshake lines. Every name that
// lands in a table cell or a heading is written as Markdown text or as a
// code span, so a signal called `a|b` cannot split a row and a host called
// `<loader>` cannot vanish into HTML.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>

#include "zorvane_base/markdown.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/handshake/handshake.hpp"
#include "zorvane_scene/iomap/derive/io_render.hpp"
#include "zorvane_scene/records/iomap/io_words.hpp"
#include "zorvane_scene/records/rollout/timeline/timeline.hpp"

namespace zorvane_scene::handshake {

namespace {

using iomap::Aspect;
using iomap::PointSource;
using zorvane_base::cat;
using zorvane_base::fmt_fixed;
using zorvane_base::md_code;
using zorvane_base::md_text;
using zorvane_base::MdSpan;

// These caps bound each cell's list. For example, 13 steps print as 12 code spans followed by ", …
// (+1 more)", and 25 spans print as 24 followed by "(+1 more)".
constexpr std::size_t kMaxSteps = 12;
constexpr std::size_t kMaxSpans = 24;
constexpr std::size_t kMaxEvents = 12;

// The first `most` items, each as `text` gives it, joined by ", ", and the
// count of the rest ("\u2026 (+3 more)").
template <class T, class Text>
std::string capped(std::span<const T> items, std::size_t most, Text text) {
  std::string out;
  // `shown` is clamped to the list size, so a list no longer than `most` prints whole with no
  // suffix; only the items past `most` are counted in the tail.
  const std::size_t shown = std::min(items.size(), most);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += text(items[i]);
  }
  if (items.size() > shown) out += cat(", \u2026 (+", items.size() - shown, " more)");
  return out;
}

// Each interval adds end − start. For example, one busy span of 0.25–2.0 gives 1.75.
double total(const std::vector<Interval>& spans) {
  double sum = 0;
  for (const auto& [start, end] : spans) sum += end - start;
  return sum;
}

bool is_robot_done(const HandshakeLine& l) {
  // This is true only for a robot line whose aspect is Done; signal and device lines fall through
  // as false.
  const auto* r = std::get_if<LineKind::Robot>(&l.kind.value);
  return r && r->aspect == Aspect::Done;
}

std::string kind_text(const HandshakeLine& l) {
  if (std::holds_alternative<LineKind::Signal>(l.kind.value)) return "signal";
  if (const auto* r = std::get_if<LineKind::Robot>(&l.kind.value)) return cat("robot ", iomap::word(r->aspect));
  // Any line that is neither Signal nor Robot is read as the Device alternative, and its point
  // source names the kind.
  return std::string(iomap::word(std::get<LineKind::Device>(l.kind.value).source));
}

std::string activity(const HandshakeLine& l, double duration) {
  if (!l.waveform) return "\u2014";
  const auto& w = l.waveform->value;
  if (const auto* p = std::get_if<Waveform::Pulses>(&w))
    return cat(p->spans.size(), " pulse(s), ", fmt_fixed(total(p->spans), 2), " s high");
  if (const auto* b = std::get_if<Waveform::Busy>(&w)) {
    // A done line reports the time the robot was not busy: duration minus busy time. For example,
    // 5.00 − 1.75 gives "idle 3.25 s".
    if (is_robot_done(l)) return cat("idle ", fmt_fixed(duration - total(b->spans), 2), " s");
    return cat(b->starts.size(), " start(s), busy ", fmt_fixed(total(b->spans), 2), " s");
  }
  return cat(std::get<Waveform::Commands>(w).events.size(), " command(s)");
}

// This takes the complement of the busy spans over 0..duration, which requires the spans sorted by
// start. `cursor` holds the furthest busy end, so a contained or overlapping span opens no gap.
// For example, busy {0.25–2.0} with duration 5 gives 0–0.25 and 2–5.
std::vector<Interval> idle_gaps(const std::vector<Interval>& busy, double duration) {
  std::vector<Interval> out;
  double cursor = 0;
  for (const auto& [start, end] : busy) {
    if (cursor < start) out.emplace_back(cursor, start);
    cursor = std::max(cursor, end);
  }
  if (cursor < duration) out.emplace_back(cursor, duration);
  return out;
}

// A span list followed by its unit, or "never" alone.
std::string spans_with_unit(const std::vector<Interval>& spans) {
  // fmt_spans already returns "never" for an empty list; the check here keeps " s" from following
  // it.
  return spans.empty() ? std::string("never") : cat(fmt_spans(spans), " s");
}

std::string ends_text(const std::vector<HandshakeEnd>& ends) {
  std::string out;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (i > 0) out += "; ";
    // fmt_end can put " · " inside one end, so ends are separated by "; " to keep them apart.
    out += fmt_end(ends[i]);
  }
  return out;
}

// A two-column row; `cell` is Markdown already.
std::string row(std::string_view head, const std::string& cell) { return cat("| ", head, " | ", cell, " |\n"); }

// Each line's section has a heading naming the line and its hosts, a two-column table with its
// ends, the steps that touch it and its waveform.
void section(const HandshakeLine& l, double duration, std::string& out) {
  std::string to_hosts;
  for (std::size_t i = 0; i < l.to.size(); ++i) {
    if (i > 0) to_hosts += ", ";
    to_hosts += l.to[i].host;
  }
  // In a heading a bar needs no escape, and inside the code span one
  // would show its backslash.
  out += cat("\n## ", md_code(l.name, MdSpan::Inline), " \u2014 ", md_text(l.from.host), " \u2192 ", md_text(to_hosts),
             "\n\n");
  out += "| | |\n|---|---|\n";
  out += row("from", md_text(fmt_end(l.from)));
  out += row("to", md_text(ends_text(l.to)));

  const auto* robot = std::get_if<LineKind::Robot>(&l.kind.value);
  const auto* device = std::get_if<LineKind::Device>(&l.kind.value);
  // A robot done line lists only the steps that wait on it, and other robot aspects only the steps
  // that issue them. A device-done line gets no "written by" row; signals and the other device
  // lines get both rows.
  if (robot) {
    if (robot->aspect == Aspect::Done)
      out += row("waited by", fmt_steps(l.readers));
    else
      out += row("issued by", fmt_steps(l.writers));
  } else {
    if (!device || device->source != PointSource::DeviceDone) out += row("written by", fmt_steps(l.writers));
    out += row("waited by", fmt_steps(l.readers));
  }

  // A line without a waveform ends its section after this placeholder row.
  if (!l.waveform) {
    out += "| waveform | \u2014 (no lane: the in-position input follows the device) |\n";
    return;
  }
  const auto& w = l.waveform->value;
  if (const auto* p = std::get_if<Waveform::Pulses>(&w)) {
    out += row("high", spans_with_unit(p->spans));
  } else if (const auto* b = std::get_if<Waveform::Busy>(&w)) {
    // The done line shows busy spans and their idle complement; other busy lanes show when each
    // run started instead.
    if (is_robot_done(l)) {
      out += row("busy", spans_with_unit(b->spans));
      out += row("done (idle)", spans_with_unit(idle_gaps(b->spans, duration)));
    } else {
      out += row("start", fmt_events(b->starts));
      out += row("busy", spans_with_unit(b->spans));
    }
  } else {
    out += row("commanded", fmt_events(std::get<Waveform::Commands>(w).events));
  }
}

}  // namespace

std::string fmt_end(const HandshakeEnd& end) {
  // This prints the host alone when no channel is known, otherwise "host · channel".
  if (!end.channel) return end.host;
  return cat(end.host, " \u00b7 ", *end.channel);
}

std::string fmt_steps(std::span<const iomap::StepRef> steps) {
  // An empty list is shown as an em dash. Each step becomes a cell-safe code span "sequence/step",
  // capped at kMaxSteps.
  if (steps.empty()) return "\u2014";
  return capped(steps, kMaxSteps,
                [](const iomap::StepRef& s) { return md_code(cat(s.sequence, "/", s.name), MdSpan::Cell); });
}

std::string fmt_spans(std::span<const Interval> spans) {
  if (spans.empty()) return "never";
  return capped(spans, kMaxSpans,
                [](const Interval& s) { return cat(fmt_fixed(s.first, 3), "\u2013", fmt_fixed(s.second, 3)); });
}

std::string fmt_events(std::span<const Event> events) {
  if (events.empty()) return "never";
  // The unit is appended once, after the whole list including any "(+N more)" tail, so it reads
  // "…, … (+1 more) s".
  return cat(capped(events, kMaxEvents,
                    [](const Event& e) { return cat(fmt_fixed(e.first, 3), " (", md_code(e.second, MdSpan::Cell), ")"); }),
             " s");
}

zorvane_base::Result<std::string, iomap::IoError> render_handshake_spec(const Scene& scene,
                                                                       const rollout::SequenceTimeline& timeline) {
  // An error from deriving the lines is passed through unchanged. The sheet has a header with
  // counts per kind, then a summary table, then one section per line, in the lines' order.
  auto lines = handshake_lines(scene, timeline);
  if (!lines) return std::unexpected(std::move(lines.error()));
  std::size_t signals = 0, robots = 0, devices = 0;
  for (const HandshakeLine& l : *lines) {
    if (std::holds_alternative<LineKind::Signal>(l.kind.value))
      ++signals;
    else if (std::holds_alternative<LineKind::Robot>(l.kind.value))
      ++robots;
    else
      ++devices;
  }
  std::string out = cat("# Handshake spec \u2014 ", md_text(zorvane_base::join(timeline.sequences, " + ")), " (",
                        md_text(timeline.scenario.value_or("baseline")), ")\n\n");
  out += cat("Cycle ", fmt_fixed(timeline.duration, 2), " s. ", signals, " handshake signal(s), ", robots,
             " robot line(s), ", devices, " device line(s).\n\n");
  // With no lines, the sheet ends after an explanation, with no tables.
  if (lines->empty()) {
    out +=
        "No lines: every program runs on the controller that owns what it drives, and no device is commanded. "
        "Declare nodes (`add_io_node(programs=...)`) to split the cell across controllers.\n";
    return out;
  }
  out += "| line | kind | from | to | writers | readers | activity |\n|---|---|---|---|---|---|---|\n";
  for (const HandshakeLine& l : *lines)
    out += cat("| ", md_code(l.name, MdSpan::Cell), " | ", kind_text(l), " | ", md_text(fmt_end(l.from)), " | ",
               md_text(ends_text(l.to)), " | ", l.writers.size(), " | ", l.readers.size(), " | ",
               activity(l, timeline.duration), " |\n");
  for (const HandshakeLine& l : *lines) section(l, timeline.duration, out);
  return out;
}

}  // namespace zorvane_scene::handshake
