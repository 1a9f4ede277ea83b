/*
 * Turns G-code text into a Program of toolpath moves, or into the first GcodeError met.
 * parse_gcode reads one line at a time. It removes comments and splits the rest into letter-number
 * words. Units and distance mode are applied first, then the other words in order. The line's
 * coordinates then become points under the current motion mode: rapid, linear, or arcs cut into
 * chords within chord_tol. Reader keeps the modal state across lines, warns once per ignored item,
 * and appends points through emit. emit merges points into the previous move when its kind and
 * feed match. message() and debug() render each error kind.
 */
#include "zorvane_scene/gcode/gcode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "zorvane_base/interrupt.hpp"
#include "zorvane_base/text.hpp"

namespace zorvane_scene::gcode {

using zorvane_base::cat;
namespace e = gcode_error;
using Fail = std::unexpected<GcodeError>;

// Readable text for each error kind, prefixed with its line. Lengths stored in metres appear ×1000
// as mm to three decimals. A Bound error may carry no line.
std::string GcodeError::message() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, e::Unsupported>) return cat("line ", x.line, ": ", x.text);
        if constexpr (std::is_same_v<T, e::MalformedWord>) return cat("line ", x.line, ": malformed word `", x.word, "`");
        if constexpr (std::is_same_v<T, e::FeedNotSet>)
          return cat("line ", x.line, ": cutting move before any F word set a feed");
        if constexpr (std::is_same_v<T, e::ArcWithoutCenter>)
          return cat("line ", x.line, ": arc has neither IJK center offsets nor R");
        if constexpr (std::is_same_v<T, e::ArcRadiusTooSmall>)
          return cat("line ", x.line, ": arc radius ", zorvane_base::fmt_fixed(x.radius_mm, 3),
                     "mm is shorter than half the chord");
        if constexpr (std::is_same_v<T, e::ArcEndOffCircle>)
          return cat("line ", x.line, ": arc end is off its circle: ", zorvane_base::fmt_fixed(x.start_mm, 3),
                     "mm from the centre at the start, ", zorvane_base::fmt_fixed(x.end_mm, 3), "mm at the end");
        if constexpr (std::is_same_v<T, e::ArcZeroRadius>)
          return cat("line ", x.line, ": arc has a zero radius (its centre is its start point)");
        if constexpr (std::is_same_v<T, e::NegativeFeed>)
          return cat("line ", x.line, ": `", x.word, "`: the feed must not be negative");
        if constexpr (std::is_same_v<T, e::ZeroFeed>) return cat("line ", x.line, ": cutting move at a zero feed (F0)");
        if constexpr (std::is_same_v<T, e::NoMotion>) return "program contains no motion";
        if constexpr (std::is_same_v<T, e::Bound>) return x.line ? cat("line ", *x.line, ": ", x.text) : x.text;
      },
      m_v);
}

// A struct-like rendering with field names. Text is escaped with debug_str and numbers are shown
// with fmt_num_debug.
std::string GcodeError::debug() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, e::Unsupported>) return cat("Unsupported { line: ", x.line, ", text: ", zorvane_base::debug_str(x.text), " }");
        if constexpr (std::is_same_v<T, e::MalformedWord>) return cat("MalformedWord { line: ", x.line, ", word: ", zorvane_base::debug_str(x.word), " }");
        if constexpr (std::is_same_v<T, e::FeedNotSet>) return cat("FeedNotSet { line: ", x.line, " }");
        if constexpr (std::is_same_v<T, e::ArcWithoutCenter>) return cat("ArcWithoutCenter { line: ", x.line, " }");
        if constexpr (std::is_same_v<T, e::ArcRadiusTooSmall>)
          return cat("ArcRadiusTooSmall { line: ", x.line, ", radius_mm: ", zorvane_base::fmt_num_debug(x.radius_mm), " }");
        if constexpr (std::is_same_v<T, e::ArcEndOffCircle>)
          return cat("ArcEndOffCircle { line: ", x.line, ", start_mm: ", zorvane_base::fmt_num_debug(x.start_mm),
                     ", end_mm: ", zorvane_base::fmt_num_debug(x.end_mm), " }");
        if constexpr (std::is_same_v<T, e::ArcZeroRadius>) return cat("ArcZeroRadius { line: ", x.line, " }");
        if constexpr (std::is_same_v<T, e::NegativeFeed>)
          return cat("NegativeFeed { line: ", x.line, ", word: ", zorvane_base::debug_str(x.word), " }");
        if constexpr (std::is_same_v<T, e::ZeroFeed>) return cat("ZeroFeed { line: ", x.line, " }");
        if constexpr (std::is_same_v<T, e::NoMotion>) return "NoMotion";
        if constexpr (std::is_same_v<T, e::Bound>) return cat("Bound(", zorvane_base::debug_str(x.text), ")");
      },
      m_v);
}

namespace {

constexpr double kTwoPi = 6.283185307179586;

// A decimal of the characters 0-9 + - . read whole, at most 64 of them and
// finite; none otherwise.
std::optional<double> read_number(std::string_view s) {
  // An empty number, as in a bare `X`, is refused here. The caller reports that as a malformed
  // word.
  if (s.empty() || s.size() > kMaxNumber) return std::nullopt;
  std::string_view body = s;
  // from_chars takes no leading '+', so one '+' is dropped first. A second sign right after it, as
  // in "+-5", would otherwise be read, so it is refused.
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The whole text must be used. "1.2.3" parses as 1.2 with characters left over, so it is
  // refused.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The characters a word's number may hold. The scan stops at the first other character, which is
// how "X1Y2" splits into two words.
bool number_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// The width of a UTF-8 white space character at the start of s (0 when
// none): ASCII blanks and the Unicode spaces Python's str.isspace knows.
std::size_t white_width(std::string_view s) {
  // s must not be empty; the caller's loop only calls this while text remains.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0))
    return 2;
  if (s.size() >= 3) {
    const auto c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                            // U+1680
    if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                            // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                            // U+3000
  }
  return 0;
}

// The width of the UTF-8 character at the start of s (1 for a stray byte).
std::size_t char_width(std::string_view s) {
  // The width is taken from the lead byte. A continuation byte counts as 1. The result is clamped
  // to what remains, so a character cut off at the line's end cannot run past it.
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  return std::min(n, s.size());
}

// value holds the parsed number in the units as written; scaling happens when the word is applied.
struct Word {
  std::string letter;  // one character, a-z upper-cased
  std::string text;    // the letter and its number characters, as written
  double value = 0;
};

// G and M numbers are compared within 1e-6, so G1, G01 and G1.0 all read as 1.
bool matches(double v, double n) { return std::abs(v - n) < 1e-6; }

// None lasts until the first G0 to G3. Coordinates met before that are refused.
enum class Mode { None, Rapid, Linear, Cw, Ccw };

struct Reader {
  double chord_tol = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Mode mode = Mode::None;
  double scale = 0.001;
  bool incremental = false;
  int plane = 17;
  std::optional<double> feed;
  std::set<std::string> warned;
  std::size_t targets = 0;
  Program out;

  // An item is warned about once per program, at the first line it appears on.
  void warn(std::size_t line, const std::string& item) {
    if (warned.insert(item).second) out.warnings.push_back(cat("line ", line, ": ", item, " ignored"));
  }

  // Appends points to the program. Consecutive rapids join one move, and feeds join one move only
  // while their speed is unchanged. For example, G1 F100 X1 then X2 gives one Feed move with two
  // targets, and a new F starts a new move. feed must be set for a cutting call; the callers check
  // that first.
  zorvane_base::Result<void, GcodeError> emit(std::size_t line, bool rapid, std::vector<Eigen::Vector3d>& points) {
    // Subtracting keeps the check from overflowing. targets never exceeds kMaxTargets, because
    // points are counted only after this check passes.
    if (points.size() > kMaxTargets - targets)
      return Fail(e::Bound{line, cat("the program exceeds ", kMaxTargets, " targets")});
    for (const auto& p : points)
      if (!p.allFinite()) return Fail(e::Bound{line, "position is not finite"});
    targets += points.size();
    auto& moves = out.moves;
    const bool extend =
        !moves.empty() &&
        (rapid ? std::holds_alternative<toolpath::Rapid>(moves.back().kind)
               : std::holds_alternative<toolpath::Feed>(moves.back().kind) &&
                     std::get<toolpath::Feed>(moves.back().kind).speed == *feed);
    if (!extend) {
      toolpath::ToolMove m;
      // A rapid keeps ToolMove's default kind; only cutting moves are given a Feed kind.
      if (!rapid) m.kind = toolpath::Feed{*feed};
      moves.push_back(std::move(m));
    }
    // Each target gets the +Z tool axis and leaves its optional field empty.
    for (const auto& p : points) moves.back().targets.push_back(toolpath::PathTarget{p, Eigen::Vector3d::UnitZ(), std::nullopt});
    // The last point becomes the base for the next line's incremental and arc coordinates.
    position = points.back();
    return {};
  }
};

}  // namespace

// Positions come out in metres, and chord_tol is compared with arc radii in those same metres. Any
// error returns at once with nothing partial.
zorvane_base::Result<Program, GcodeError> parse_gcode(std::string_view text, double chord_tol) {
  // Text size and chord_tol are checked before any line is read.
  if (text.size() > kMaxText) return Fail(e::Bound{std::nullopt, cat("program text is ", text.size(), " bytes (cap ", kMaxText, ")")});
  if (!(chord_tol > 0 && std::isfinite(chord_tol)))
    return Fail(e::Bound{std::nullopt, cat("chord_tol must be positive, got ", chord_tol)});
  Reader r;
  r.chord_tol = chord_tol;
  std::vector<Word> words;
  std::vector<Eigen::Vector3d> points;
  std::size_t line_no = 0;
  std::size_t at = 0;
  bool stop = false;
  // A program may run to millions of lines: the caller may stop the reading
  // (Ctrl-C) between two, which leaves nothing half-made it keeps.
  zorvane_base::InterruptPoller interrupts;
  // `at <= size` lets text ending in '\n' give one last empty line. last marks the piece that has
  // no newline after it.
  while (at <= text.size() && !stop) {
    interrupts.tick();
    std::size_t nl = text.find('\n', at);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    ++line_no;
    // CRLF line endings lose their CR.
    if (!line.empty() && line.back() == '\r' && !last) line.remove_suffix(1);
    if (line.size() > kMaxLine) return Fail(e::Bound{line_no, cat("longer than ", kMaxLine, " bytes")});

    // Comments out, then the words, all read before any takes effect.
    std::string kept;
    kept.reserve(line.size());
    // Parentheses nest and their contents are dropped. A ')' with no '(' is ignored, and ';'
    // outside a comment ends the line. For example, "G1 (a (b) c) X1 ; note" keeps "G1  X1 ".
    std::size_t depth = 0;
    for (char c : line) {
      if (c == '(') {
        if (++depth > kMaxNesting) return Fail(e::Bound{line_no, cat("comments nested deeper than ", kMaxNesting)});
      } else if (c == ')') {
        if (depth > 0) --depth;
      } else if (depth == 0) {
        if (c == ';') break;
        kept.push_back(c);
      }
    }
    words.clear();
    std::string_view rest = kept;
    // Blanks and '%' are skipped anywhere. A word is one UTF-8 character as its letter, followed
    // by its run of number characters. "G 1" therefore gives a bare `G`, which is refused as
    // malformed.
    while (!rest.empty()) {
      if (const std::size_t w = white_width(rest)) {
        rest.remove_prefix(w);
        continue;
      }
      if (rest.front() == '%') {
        rest.remove_prefix(1);
        continue;
      }
      const std::size_t lw = char_width(rest);
      std::string letter(rest.substr(0, lw));
      if (lw == 1 && letter[0] >= 'a' && letter[0] <= 'z') letter[0] = static_cast<char>(letter[0] - 'a' + 'A');
      std::size_t n = lw;
      while (n < rest.size() && number_char(rest[n])) ++n;
      Word w{letter, std::string(rest.substr(0, n)), 0};
      const auto v = read_number(rest.substr(lw, n - lw));
      if (!v) return Fail(e::MalformedWord{line_no, w.text});
      w.value = *v;
      words.push_back(std::move(w));
      rest.remove_prefix(n);
    }

    // Units and distance mode take effect before the line's lengths,
    // whatever the order they stand in (the order of execution).
    for (const Word& w : words) {
      if (w.letter != "G") continue;
      if (matches(w.value, 20)) r.scale = 0.0254;
      if (matches(w.value, 21)) r.scale = 0.001;
      if (matches(w.value, 90)) r.incremental = false;
      if (matches(w.value, 91)) r.incremental = true;
    }
    // An axis the line does not name stays at the current position.
    Eigen::Vector3d target = r.position;
    std::optional<double> off[3];
    std::optional<double> radius;
    bool coords = false;
    bool end_program = false;
    for (const Word& w : words) {
      const double v = w.value;
      const std::string shown = zorvane_base::fmt_num(v);
      auto unsupported = [&](std::string t) { return Fail(e::Unsupported{line_no, std::move(t)}); };
      // A multi-byte letter maps to '\0', which falls to the default case as a malformed word.
      const char L = w.letter.size() == 1 ? w.letter[0] : '\0';
      switch (L) {
        case 'F':
          // A zero feed is a controller's state until something cuts at it
          // (rapids ignore it); a negative one is no feed at all.
          if (v < 0) return Fail(e::NegativeFeed{line_no, w.text});
          // Program units per minute become m/s at this line's scale. F600 in mm gives 600 × 0.001
          // / 60 = 0.01 m/s.
          r.feed = v * r.scale / 60.0;
          break;
        case 'N': break;
        case 'O': {
          // A program number (O1000) stands on a line of its own, where it
          // names the program and does nothing; beside other words an O
          // word is a subroutine or loop statement, which the reader has
          // not got. Its number is a whole one, as controllers read it.
          if (v != std::trunc(v)) return Fail(e::MalformedWord{line_no, w.text});
          // alone holds only when every word on the line is an O or N word.
          const bool alone = std::all_of(words.begin(), words.end(), [](const Word& o) { return o.letter == "O" || o.letter == "N"; });
          if (!alone) return unsupported(cat("O", shown, ": O-word subroutines and control flow are not supported"));
          break;
        }
        case 'S': r.warn(line_no, "spindle speed S"); break;
        case 'T': return unsupported("T: tool selection is not supported");
        case 'X': case 'Y': case 'Z': {
          const int k = L - 'X';
          // An incremental axis adds to the position at the start of the line, not to any earlier
          // word on the same line.
          target[k] = v * r.scale + (r.incremental ? r.position[k] : 0.0);
          coords = true;
          break;
        }
        case 'I': case 'J': case 'K':
          // I, J and K are always offsets from the start point, whatever G90 or G91 says.
          off[L - 'I'] = v * r.scale;
          coords = true;
          break;
        case 'R':
          radius = v * r.scale;
          coords = true;
          break;
        case 'G':
          // Motion and plane words set state. G40, G49, G80 and G94 are accepted with no effect.
          // G54 to G59 are warned about. Any other number is refused, with specific text for the
          // known kinds.
          if (matches(v, 0)) r.mode = Mode::Rapid;
          else if (matches(v, 1)) r.mode = Mode::Linear;
          else if (matches(v, 2)) r.mode = Mode::Cw;
          else if (matches(v, 3)) r.mode = Mode::Ccw;
          else if (matches(v, 17)) r.plane = 17;
          else if (matches(v, 18)) r.plane = 18;
          else if (matches(v, 19)) r.plane = 19;
          else if (matches(v, 20) || matches(v, 21) || matches(v, 90) || matches(v, 91)) {
            // taken above
          } else if (matches(v, 40) || matches(v, 49) || matches(v, 80) || matches(v, 94)) {
          } else if (v > 54 - 1e-6 && v < 59 + 1e-6 && matches(v, std::round(v))) {
            r.warn(line_no, cat("work offset G", shown));
          } else if (matches(v, 41) || matches(v, 42)) {
            return unsupported(cat("G", shown, ": cutter radius compensation is not supported \u2014 post the toolpath pre-compensated"));
          } else if (matches(v, 95)) {
            return unsupported("G95: feed-per-revolution is not supported (G94 only)");
          } else if (matches(v, 4)) {
            return unsupported("G4: dwell is not supported (author it as a sequence step)");
          } else if (matches(v, 28) || matches(v, 53)) {
            return unsupported(cat("G", shown, ": machine-coordinate moves are not supported"));
          } else if (v > 81 - 1e-6 && v < 89 + 1e-6 && matches(v, std::round(v))) {
            return unsupported(cat("G", shown, ": canned cycles are not supported"));
          } else {
            return unsupported(cat("G", shown, " is not supported"));
          }
          break;
        case 'M':
          // M2 and M30 end the program, spindle and coolant words are warned about, and any other
          // M word is refused.
          if (matches(v, 2) || matches(v, 30)) {
            // The line's own motion still runs (the order of execution);
            // nothing after the line is read.
            end_program = true;
          } else if (matches(v, 3) || matches(v, 4) || matches(v, 5)) {
            r.warn(line_no, cat("spindle word M", shown));
          } else if (matches(v, 7) || matches(v, 8) || matches(v, 9)) {
            r.warn(line_no, cat("coolant word M", shown));
          } else if (matches(v, 6)) {
            return unsupported("M6: tool change is not supported");
          } else {
            return unsupported(cat("M", shown, " is not supported"));
          }
          break;
        default: return Fail(e::MalformedWord{line_no, w.text});
      }
      // After M2 or M30, the words that follow it on the line are not read. "G1 X1 M2 X5" moves to
      // X1 only.
      if (end_program) break;
    }

    if (coords) {
      points.clear();
      switch (r.mode) {
        case Mode::None: return Fail(e::Unsupported{line_no, "coordinates before any motion mode (G0/G1/G2/G3)"});
        case Mode::Rapid:
          points.push_back(target);
          if (auto ok = r.emit(line_no, true, points); !ok) return Fail(std::move(ok.error()));
          break;
        case Mode::Linear:
          if (!r.feed) return Fail(e::FeedNotSet{line_no});
          if (!(*r.feed > 0)) return Fail(e::ZeroFeed{line_no});
          points.push_back(target);
          if (auto ok = r.emit(line_no, false, points); !ok) return Fail(std::move(ok.error()));
          break;
        case Mode::Cw:
        case Mode::Ccw: {
          if (!r.feed) return Fail(e::FeedNotSet{line_no});
          if (!(*r.feed > 0)) return Fail(e::ZeroFeed{line_no});
          // In-plane axes (a, b), the linear axis, and the offsets used.
          const int ia = r.plane == 17 ? 0 : r.plane == 18 ? 2 : 1;
          const int ib = r.plane == 17 ? 1 : r.plane == 18 ? 0 : 2;
          const int il = r.plane == 17 ? 2 : r.plane == 18 ? 1 : 0;
          const Eigen::Vector3d s = r.position, end = target;
          const bool cw = r.mode == Mode::Cw;
          double ca = 0, cb = 0;
          // IJK takes precedence over R when both are given. The out-of-plane offset is not used
          // for the centre.
          if (off[0] || off[1] || off[2]) {
            ca = s[ia] + off[ia].value_or(0.0);
            cb = s[ib] + off[ib].value_or(0.0);
            // The centre is programmed, so the end may miss its circle: by
            // rounding, snapped to below; by more, the arc is not the one
            // meant (cut as a spiral it would gouge or leave stock).
            const double r_start = std::hypot(s[ia] - ca, s[ib] - cb);
            const double r_end = std::hypot(end[ia] - ca, end[ib] - cb);
            if (!(r_start >= kArcMinRadius)) return Fail(e::ArcZeroRadius{line_no});
            const double miss = std::abs(r_end - r_start);
            // The end passes if it misses the circle by no more than the absolute tolerance or the
            // relative one. Otherwise both radii are reported in mm.
            if (!(miss <= kArcEndTolerance || miss <= kArcEndRelTolerance * std::max(r_start, r_end)))
              return Fail(e::ArcEndOffCircle{line_no, r_start * 1000.0, r_end * 1000.0});
          } else if (radius) {
            const double da = end[ia] - s[ia], db = end[ib] - s[ib];
            const double c = std::hypot(da, db), h = c / 2.0;
            // |R| may not be shorter than half the chord, allowing 1e-12 of rounding. A 10 mm
            // chord needs |R| ≥ 5 mm.
            if (std::abs(*radius) + 1e-12 < h) return Fail(e::ArcRadiusTooSmall{line_no, std::abs(*radius) * 1000.0});
            if (!(c > 0)) {
              // An arc that ends where it starts has no chord to stand on:
              // its end point only.
              points.push_back(end);
              if (auto ok = r.emit(line_no, false, points); !ok) return Fail(std::move(ok.error()));
              break;
            }
            // d is the centre's distance from the chord's midpoint, and its sign picks the side of
            // the chord. G2 with R > 0 puts the centre to the right of the chord, giving the arc
            // of at most 180°. A negative R gives the other arc. For example, start (0,0), end
            // (10,0) mm and R5 give d = 0 and the centre (5,0).
            double d = std::sqrt(std::max(*radius * *radius - h * h, 0.0));
            if (cw != (*radius < 0)) d = -d;
            ca = (s[ia] + end[ia]) / 2.0 + d * (-db) / c;
            cb = (s[ib] + end[ib]) / 2.0 + d * da / c;
          } else {
            return Fail(e::ArcWithoutCenter{line_no});
          }
          // The raw angle difference is wrapped below −1e-9 for clockwise arcs and above 1e-9 for
          // counter-clockwise arcs. An IJK arc ending at its start therefore cuts a full circle.
          const double th0 = std::atan2(s[ib] - cb, s[ia] - ca);
          double sweep = std::atan2(end[ib] - cb, end[ia] - ca) - th0;
          if (cw) {
            while (sweep >= -1e-9) sweep -= kTwoPi;
          } else {
            while (sweep <= 1e-9) sweep += kTwoPi;
          }
          const double rr = std::hypot(s[ia] - ca, s[ib] - cb);
          // step is the chord angle whose sagitta equals chord_tol, capped at 0.5 rad. For r = 10
          // mm and tol = 0.01 mm, 2·acos(0.999) = 0.0894 rad, so a full circle takes 71 chords.
          const double step = rr <= chord_tol ? 0.5 : std::min(2.0 * std::acos(1.0 - chord_tol / rr), 0.5);
          const double wanted = std::ceil(std::abs(sweep) / step);
          // A NaN or infinite count fails this comparison and is reported, with "unbounded" shown
          // for infinity.
          if (!(wanted <= static_cast<double>(kMaxChords)))
            return Fail(e::Bound{line_no, cat("arc needs ", std::isfinite(wanted) ? cat(wanted) : std::string("unbounded"),
                                              " chords (cap ", kMaxChords, "); use a larger chord_tol")});
          // At least one chord is cut, even for a tiny sweep.
          const std::size_t n = wanted >= 1 ? static_cast<std::size_t>(wanted) : 1;
          points.reserve(n);
          // Points are placed at equal angle steps, with the linear axis interpolated to form a
          // helix. The last point is the exact programmed end, so rounding never moves where the
          // next line starts.
          for (std::size_t k = 1; k <= n; ++k) {
            const double t = static_cast<double>(k) / static_cast<double>(n);
            Eigen::Vector3d p;
            p[ia] = ca + rr * std::cos(th0 + t * sweep);
            p[ib] = cb + rr * std::sin(th0 + t * sweep);
            p[il] = s[il] + t * (end[il] - s[il]);
            points.push_back(k == n ? end : p);
          }
          if (auto ok = r.emit(line_no, false, points); !ok) return Fail(std::move(ok.error()));
          break;
        }
      }
    }
    // The program stops after the line that carried M2 or M30.
    if (end_program) stop = true;
    if (last) break;
  }
  // A program that parses without error but holds no move is still refused.
  if (r.out.moves.empty()) return Fail(e::NoMotion{});
  return std::move(r.out);
}

}  // namespace zorvane_scene::gcode
