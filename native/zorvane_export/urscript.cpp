#include "zorvane_export/urscript.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace zorvane_export::urscript {

using zorvane_base::unexpected;

namespace {

constexpr std::size_t kAxes = 6;

// Names a program may not define, sorted for binary search: the language's
// keywords (a `def end():` does not parse) and the built-ins the written
// script calls (a `def sync():` would hide the one every wait loop needs).
// URScript compares names case-sensitively.
constexpr std::array<std::string_view, 33> kTaken{
    "False", "True", "and", "break", "continue", "def", "elif", "else", "end", "enter_critical", "exit_critical",
    "get_standard_digital_in", "global", "halt", "if", "join", "kill", "local", "movej", "movel", "movep", "not",
    "or", "return", "run", "sec", "set_standard_digital_out", "sleep", "struct", "sync", "thread", "while", "xor"};
static_assert(std::is_sorted(kTaken.begin(), kTaken.end()));

bool ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

std::string indent_of(std::size_t depth) { return std::string(2 * depth, ' '); }

// The three lines of a busy wait: loop while `condition` holds.
void wait_block(std::string& out, const std::string& indent, const std::string& head) {
  out += head;
  out += '\n';
  out += indent;
  out += "  sync()\n";
  out += indent;
  out += "end\n";
}

// Writes one movej/movel/movep line for a MoveJoint or MoveLinear command;
// `counter` is that command's 1-based position in the walk.
template <class Move>
zorvane_base::Result<void, ExportError> write_move(std::string& out, std::string_view indent,
                                                   std::string_view name, const Move& m, std::size_t counter) {
  const std::size_t index = counter - 1;
  if (m.target.size() != kAxes) return unexpected(ExportError::waypoint_dof(index, kAxes, m.target.size()));
  // A NaN or an infinity would be written as a bare name that the controller
  // reads as an unknown variable, or worse: refuse before any text exists.
  for (double v : m.target) {
    if (!std::isfinite(v)) return unexpected(ExportError::non_finite(index, "target", v));
  }
  const std::pair<const char*, double> scalars[] = {
      {"acceleration", m.acceleration}, {"velocity", m.velocity}, {"blend", m.blend}};
  for (const auto& [field, v] : scalars) {
    if (!std::isfinite(v)) return unexpected(ExportError::non_finite(index, field, v));
  }

  out += indent;
  out += name;
  out += "([";
  for (std::size_t i = 0; i < m.target.size(); ++i) {
    if (i > 0) out += ", ";
    append_num(out, m.target[i]);
  }
  out += "], a=";
  append_num(out, m.acceleration);
  out += ", v=";
  append_num(out, m.velocity);
  out += ", r=";
  append_num(out, m.blend);
  out += ")\n";
  return {};
}

}  // namespace

std::string sanitize_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool in_multibyte = false;
  for (unsigned char c : name) {
    if (c < 0x80) {
      in_multibyte = false;
      out += (ascii_letter(c) || ascii_digit(c)) ? static_cast<char>(c) : '_';
    } else if (c >= 0xC0) {
      // The lead byte of a multi-byte character stands for the whole of it.
      in_multibyte = true;
      out += '_';
    } else if (!in_multibyte) {
      // A continuation byte without a lead byte: a character of its own.
      out += '_';
    }
  }
  return out;
}

std::string sanitize_comment(std::string_view text) {
  // Most texts hold nothing to replace: every byte printable ASCII.
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F;
  });
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls (NEL, U+0085, among them).
      out += ' ';
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR.
      out += ' ';
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string test_expr(const DigitalTest& test) {
  return std::visit(
      [](const auto& t) -> std::string {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, DigitalTest::Input>) {
          std::string s = t.high ? "get_standard_digital_in(" : "not get_standard_digital_in(";
          s += std::to_string(t.port);
          s += ')';
          return s;
        } else if constexpr (std::is_same_v<T, DigitalTest::Always>) {
          return "True";
        } else if constexpr (std::is_same_v<T, DigitalTest::All>) {
          return group(t.members, " and ");
        } else {
          return group(t.members, " or ");
        }
      },
      test.node);
}

std::string group(std::span<const DigitalTest> tests, std::string_view separator) {
  if (tests.empty()) return "True";
  std::string s = "(";
  for (std::size_t i = 0; i < tests.size(); ++i) {
    if (i > 0) s += separator;
    s += test_expr(tests[i]);
  }
  s += ')';
  return s;
}

zorvane_base::Result<void, ExportError> emit_commands(std::string& out, std::span<const Command> commands,
                                                      std::size_t depth, std::size_t& counter) {
  const std::string indent = indent_of(depth);
  for (const Command& command : commands) {
    ++counter;
    zorvane_base::Result<void, ExportError> r{};
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, Command::MoveJoint>) {
            r = write_move(out, indent, "movej", c, counter);
          } else if constexpr (std::is_same_v<T, Command::MoveLinear>) {
            // A blended linear move is a process move: constant tool speed
            // through the blend.
            r = write_move(out, indent, c.blend > 0 ? "movep" : "movel", c, counter);
          } else if constexpr (std::is_same_v<T, Command::SetOutput>) {
            out += indent;
            out += "set_standard_digital_out(";
            out += std::to_string(c.port);
            out += c.high ? ", True)\n" : ", False)\n";
          } else if constexpr (std::is_same_v<T, Command::WaitInput>) {
            // Loop while the input does not yet have the awaited level;
            // written in place, as waits are a large share of a program.
            out += indent;
            out += c.high ? "while (not get_standard_digital_in(" : "while (get_standard_digital_in(";
            out += std::to_string(c.port);
            out += ")):\n";
            out += indent;
            out += "  sync()\n";
            out += indent;
            out += "end\n";
          } else if constexpr (std::is_same_v<T, Command::Sleep>) {
            if (!std::isfinite(c.seconds)) {
              r = unexpected(ExportError::non_finite(counter - 1, "seconds", c.seconds));
              return;
            }
            out += indent;
            out += "sleep(";
            append_num(out, c.seconds);
            out += ")\n";
          } else if constexpr (std::is_same_v<T, Command::Comment>) {
            out += indent;
            out += "# ";
            out += sanitize_comment(c.text);
            out += '\n';
          } else if constexpr (std::is_same_v<T, Command::WaitTest>) {
            wait_block(out, indent, indent + "while (not " + test_expr(c.test) + "):");
          } else if constexpr (std::is_same_v<T, Command::Select>) {
            // Without arms there is nothing to wait for and nothing to run;
            // the wait over no tests would read "while (not ()):", which is
            // not a valid script.
            if (c.arms.empty()) return;
            bool has_always = false;
            for (const SelectArm& arm : c.arms) has_always = has_always || arm.test.is_always();
            if (!has_always) {
              std::string any;
              for (std::size_t i = 0; i < c.arms.size(); ++i) {
                if (i > 0) any += " or ";
                any += test_expr(c.arms[i].test);
              }
              wait_block(out, indent, indent + "while (not (" + any + ")):");
            }
            for (std::size_t i = 0; i < c.arms.size(); ++i) {
              const SelectArm& arm = c.arms[i];
              out += indent;
              out += i == 0 ? "if (" : "elif (";
              out += test_expr(arm.test);
              out += "):\n";
              if (arm.commands.empty()) {
                out += indent;
                out += "  sync()\n";
              } else {
                r = emit_commands(out, arm.commands, depth + 1, counter);
                if (!r) return;
              }
            }
            out += indent;
            out += "end\n";
          }
        },
        command.kind);
    if (!r) return r;
  }
  return {};
}

zorvane_base::Result<std::string, ExportError> UrScript::emit(const Program& program) const {
  if (program.joint_names.size() != kAxes) {
    return unexpected(ExportError::unsupported_axes(dialect(), kAxes, program.joint_names.size()));
  }

  std::string name = sanitize_name(program.name);
  if (name.empty()) {
    name = "zorvane_program";
  } else if (!ascii_letter(static_cast<unsigned char>(name.front())) ||
             std::binary_search(kTaken.begin(), kTaken.end(), name)) {
    name = "zorvane_" + name;
  }

  std::string out;
  // About one line per command; a program is written in one piece.
  out.reserve(128 + 40 * program.commands.size());
  out += "def " + name + "():\n";
  out += "  # Generated by zorvane (units: rad, m, s)\n";
  out += "  # joints: ";
  for (std::size_t i = 0; i < program.joint_names.size(); ++i) {
    if (i > 0) out += ", ";
    out += sanitize_comment(program.joint_names[i]);
  }
  out += '\n';
  std::size_t counter = 0;
  if (auto r = emit_commands(out, program.commands, 1, counter); !r) return unexpected(r.error());
  out += "end\n";
  return out;
}

}  // namespace zorvane_export::urscript
