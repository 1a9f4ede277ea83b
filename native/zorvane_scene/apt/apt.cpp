/*
 * Parses an APT cutter-location program into a toolpath Program of rapid and feed moves in metres.
 * A first pass splits the text into lines, drops "$$" comments and joins lines ending in '$' into
 * numbered statements, each bounded like one line. A second pass reads each statement by its name
 * before the first slash, keeping the length scale, current feed, a pending RAPID and whether a
 * tool was loaded. GOTO and FROM append targets, merging them into the last move when its kind and
 * feed match. Every refusal is an AptError variant, which message and debug render.
 */
#include "zorvane_scene/apt/apt.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"
#include "zorvane_scene/gcode/gcode.hpp"

namespace zorvane_scene::apt {

using zorvane_base::cat;
namespace e = apt_error;
using Fail = std::unexpected<AptError>;

// Human text for each variant; only Bound may lack a line, as for the whole-text size cap.
std::string AptError::message() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, e::Unsupported>) return cat("line ", x.line, ": ", x.text);
        if constexpr (std::is_same_v<T, e::MalformedRecord>)
          return cat("line ", x.line, ": malformed record `", x.statement, "`");
        if constexpr (std::is_same_v<T, e::FeedNotSet>)
          return cat("line ", x.line, ": GOTO before any F word set a feed (add FEDRAT or RAPID)");
        if constexpr (std::is_same_v<T, e::ZeroToolAxis>) return cat("line ", x.line, ": tool-axis vector is zero");
        if constexpr (std::is_same_v<T, e::BadFeed>)
          return cat("line ", x.line, ": `", x.statement, "`: the feed must be positive");
        if constexpr (std::is_same_v<T, e::NoMotion>) return "program contains no motion";
        if constexpr (std::is_same_v<T, e::Bound>) return x.line ? cat("line ", *x.line, ": ", x.text) : x.text;
      },
      m_v);
}

// A struct-like rendering with its strings quoted by debug_str, for logs and tests.
std::string AptError::debug() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, e::Unsupported>)
          return cat("Unsupported { line: ", x.line, ", text: ", zorvane_base::debug_str(x.text), " }");
        if constexpr (std::is_same_v<T, e::MalformedRecord>)
          return cat("MalformedRecord { line: ", x.line, ", statement: ", zorvane_base::debug_str(x.statement), " }");
        if constexpr (std::is_same_v<T, e::FeedNotSet>) return cat("FeedNotSet { line: ", x.line, " }");
        if constexpr (std::is_same_v<T, e::ZeroToolAxis>) return cat("ZeroToolAxis { line: ", x.line, " }");
        if constexpr (std::is_same_v<T, e::BadFeed>)
          return cat("BadFeed { line: ", x.line, ", statement: ", zorvane_base::debug_str(x.statement), " }");
        if constexpr (std::is_same_v<T, e::NoMotion>) return "NoMotion";
        if constexpr (std::is_same_v<T, e::Bound>) return cat("Bound(", zorvane_base::debug_str(x.text), ")");
      },
      m_v);
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ASCII letters only; other bytes pass through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A decimal read whole: at most 64 characters, finite ("inf", "nan" and
// 1e999 are no coordinates); none otherwise.
std::optional<double> read_number(std::string_view s) {
  s = trim(s);
  if (s.empty() || s.size() > gcode::kMaxNumber) return std::nullopt;
  // from_chars takes no leading '+', so one is stripped here; "+1.5" reads 1.5 while "++1" and
  // "+-2" are refused.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole piece must be consumed: "1.5x" and "1 2" give none.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The leading run of letters and digits.
std::string_view leading_word(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && std::isalnum(static_cast<unsigned char>(s[n]))) ++n;
  return s.substr(0, n);
}

// Always returns at least one piece: "" gives one empty piece and "1,,2" gives three, the middle
// empty, which read_number then refuses.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t comma = s.find(',', at);
    out.push_back(s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

// One logical statement, numbered by the first physical line it came from.
struct Statement {
  std::size_t line;
  std::string text;
};

}  // namespace

zorvane_base::Result<Program, AptError> parse_apt(std::string_view text) {
  if (text.size() > gcode::kMaxText)
    return Fail(e::Bound{std::nullopt, cat("program text is ", text.size(), " bytes (cap ", gcode::kMaxText, ")")});
  // Pass 1: every statement gathered before any takes effect.
  std::vector<Statement> statements;
  std::optional<Statement> pending;
  std::size_t line_no = 0;
  // Both passes may be stopped (Ctrl-C) between two lines or statements.
  zorvane_base::InterruptPoller interrupts;
  // The bound is inclusive so a last line without a newline is still read; the last flag ends the
  // loop after it.
  for (std::size_t at = 0; at <= text.size();) {
    interrupts.tick();
    std::size_t nl = text.find('\n', at);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    ++line_no;
    // Strips the CR of a CRLF ending before the length check.
    if (!line.empty() && line.back() == '\r' && !last) line.remove_suffix(1);
    // The cap applies before comments are removed, so a long trailing comment also counts.
    if (line.size() > gcode::kMaxLine) return Fail(e::Bound{line_no, cat("longer than ", gcode::kMaxLine, " bytes")});
    if (const std::size_t comment = line.find("$$"); comment != std::string_view::npos) line = line.substr(0, comment);
    line = trim(line);
    if (!line.empty()) {
      // A trailing '$' continues the statement: "GOTO/1,$" then "2,3" join into "GOTO/1,2,3"
      // numbered by the first line.
      const bool continues = line.back() == '$';
      if (continues) line = trim(line.substr(0, line.size() - 1));
      if (!pending) pending = Statement{line_no, std::string()};
      // A joined statement is bounded as one line is.
      if (pending->text.size() + line.size() > gcode::kMaxLine)
        return Fail(e::Bound{pending->line, cat("longer than ", gcode::kMaxLine, " bytes")});
      pending->text.append(line);
      if (!continues) {
        statements.push_back(std::move(*pending));
        pending.reset();
      }
    }
    if (last) break;
  }
  // A continuation that never ends is reported at its first line.
  if (pending) return Fail(e::MalformedRecord{pending->line, pending->text});

  // Pass 2.
  double scale = 0.001;
  std::optional<double> feed;
  // RAPID affects only the next GOTO; it is cleared once that target is written.
  bool rapid_pending = false;
  bool tool_loaded = false;
  std::size_t targets = 0;
  Program out;
  for (const Statement& st : statements) {
    interrupts.tick();
    // PARTNO and PPRINT carry free text after a blank (PARTNO BRACKET, as
    // CAM posts write them), which may itself hold a slash: they are named
    // by their first word.
    {
      const std::string_view whole = trim(st.text);
      const std::string_view word = leading_word(whole);
      const std::string_view after = whole.substr(word.size());
      const bool text_record = upper(word) == "PARTNO" || upper(word) == "PPRINT";
      // E.g. "PARTNO BRACKET/A" has word PARTNO followed by a blank and is skipped whole, while
      // "PARTNOX/1" is not a text record and falls through to the name check.
      if (text_record && (after.empty() || after.front() == '/' || std::isspace(static_cast<unsigned char>(after.front()))))
        continue;
    }
    const std::size_t slash = st.text.find('/');
    // With no slash the whole statement is the name and args stay empty.
    const std::string name = upper(trim(std::string_view(st.text).substr(0, slash)));
    const std::string_view args =
        slash == std::string::npos ? std::string_view() : trim(std::string_view(st.text).substr(slash + 1));
    auto unsupported = [&](std::string t) { return Fail(e::Unsupported{st.line, std::move(t)}); };
    auto malformed = [&] { return Fail(e::MalformedRecord{st.line, st.text}); };
    if (name == "GOTO" || name == "FROM") {
      std::vector<double> v;
      for (std::string_view piece : split(args)) {
        const auto x = read_number(piece);
        if (!x) return malformed();
        v.push_back(*x);
      }
      // Three values are a position with the tool along +Z; six add the tool axis i, j, k.
      if (v.size() != 3 && v.size() != 6) return malformed();
      const toolpath::UnitAxis axis =
          toolpath::unit_axis(v.size() == 6 ? Eigen::Vector3d(v[3], v[4], v[5]) : Eigen::Vector3d::UnitZ());
      // Written negated so a NaN length is refused along with a zero one.
      if (!(axis.length >= 1e-9)) return Fail(e::ZeroToolAxis{st.line});
      // FROM is always a rapid, so it needs no feed.
      const bool rapid = name == "FROM" || rapid_pending;
      if (!rapid && !feed) return Fail(e::FeedNotSet{st.line});
      // E.g. GOTO/10,20,30 in millimetres becomes (0.01, 0.02, 0.03); under UNITS/INCH, 1 becomes
      // 0.0254.
      const Eigen::Vector3d p = Eigen::Vector3d(v[0], v[1], v[2]) * scale;
      if (!p.allFinite() || !axis.unit.allFinite()) return Fail(e::Bound{st.line, "position is not finite"});
      // Targets are counted over the whole program, not per move.
      if (++targets > gcode::kMaxTargets)
        return Fail(e::Bound{st.line, cat("the program exceeds ", gcode::kMaxTargets, " targets")});
      auto& moves = out.moves;
      // Consecutive rapids share one move; feed targets join the last move only if it is a feed at
      // exactly the same speed, so FEDRAT/600 then FEDRAT/300 starts a new move.
      const bool extend = !moves.empty() && (rapid ? std::holds_alternative<toolpath::Rapid>(moves.back().kind)
                                                   : std::holds_alternative<toolpath::Feed>(moves.back().kind) &&
                                                         std::get<toolpath::Feed>(moves.back().kind).speed == *feed);
      if (!extend) {
        toolpath::ToolMove m;
        if (!rapid) m.kind = toolpath::Feed{*feed};
        moves.push_back(std::move(m));
      }
      moves.back().targets.push_back(toolpath::PathTarget{p, axis.unit, std::nullopt});
      if (rapid) rapid_pending = false;
    } else if (name == "RAPID") {
      rapid_pending = true;
    } else if (name == "FEDRAT") {
      const auto pieces = split(args);
      // pieces[0] always exists because split returns at least one piece.
      const std::string unit = upper(trim(pieces[0]));
      if (unit == "MMPR" || unit == "IPR") return unsupported("FEDRAT per revolution is not supported (per-minute only)");
      // A declared unit holds whatever UNITS says; a bare value is in the
      // program's units.
      double unit_scale = scale;
      std::optional<double> value;
      if (unit == "MMPM" || unit == "IPM") {
        // MMPM with no value leaves value empty and is refused as malformed below.
        if (pieces.size() > 1) value = read_number(pieces[1]);
        unit_scale = unit == "IPM" ? 0.0254 : 0.001;
      } else {
        value = read_number(pieces[0]);
        if (value && pieces.size() > 1) {
          const std::string second = upper(trim(pieces[1]));
          if (second == "MMPR" || second == "IPR")
            return unsupported("FEDRAT per revolution is not supported (per-minute only)");
          if (second == "MMPM") unit_scale = 0.001;
          if (second == "IPM") unit_scale = 0.0254;
        }
      }
      if (!value) return malformed();
      // Rapids are RAPID's: a feed of zero or less moves nothing at all.
      const double speed = *value * unit_scale / 60.0;
      // The negated test also refuses a NaN speed.
      if (!(speed > 0)) return Fail(e::BadFeed{st.line, st.text});
      feed = speed;
    } else if (name == "UNITS") {
      // args were already trimmed, so "UNITS/ mm " matches MM.
      const std::string unit = upper(args);
      if (unit == "MM") {
        scale = 0.001;
      } else if (unit == "INCH" || unit == "INCHES") {
        scale = 0.0254;
      } else {
        return unsupported(cat("UNITS/", unit, " is not supported"));
      }
    } else if (name == "LOADTL") {
      // Only one tool per program; a second LOADTL is refused rather than starting a new path.
      if (tool_loaded) return unsupported("second LOADTL: tool changes mid-path are not supported");
      tool_loaded = true;
      out.warnings.push_back(cat("line ", st.line, ": LOADTL/", args, " noted (single tool)"));
    } else if (name == "SPINDL" || name == "COOLNT") {
      out.warnings.push_back(cat("line ", st.line, ": ", name, "/", args, " ignored"));
    } else if (name == "MACHIN" || name == "MULTAX" || name == "END" || name == "INTOL" || name == "OUTTOL" ||
               name == "CLPRNT") {
      // Accepted: they leave the path alone (the tolerances are those the
      // CAM system cut the points to; CLPRNT asks it for a listing).
    } else if (name == "FINI") {
      // Statements after FINI are not read at all.
      break;
    } else if (name == "CUTCOM") {
      return unsupported("CUTCOM: cutter compensation is not supported \u2014 post the toolpath pre-compensated");
    } else if (name == "CIRCLE") {
      return unsupported("CIRCLE records are not supported \u2014 have the post expand arcs to GOTO points");
    } else if (name == "GOHOME") {
      return unsupported("GOHOME: machine-home moves are not supported");
    } else if (name == "TLAXIS") {
      return unsupported(
          "TLAXIS: tool-axis records change the tool axis and are not supported \u2014 have the post write the axis on "
          "each point (GOTO/x, y, z, i, j, k)");
    } else {
      return unsupported(cat("`", name, "` is not supported"));
    }
  }
  // E.g. a program holding only UNITS/MM and FINI is refused; a lone FROM is enough to pass.
  if (out.moves.empty()) return Fail(e::NoMotion{});
  return out;
}

}  // namespace zorvane_scene::apt
