/*
 * Interns step names, names the IO enum values and provides the display, filtering and wiring
 * lookups over a derived IO picture. Each distinct name text lives in one process-wide pool, a
 * deque guarded by a mutex. Every StepName constructor takes that lock before asking the pool for
 * the text's single copy, which is why equal names share one address. Each `word` overload indexes
 * a fixed table by the enum's underlying value. `bound_channel` follows a bound point's binding
 * index to its node and channel in the derivation's map.
 */
#include "zorvane_scene/iomap/derive/io_derivation.hpp"

#include <array>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "zorvane_base/text.hpp"
#include "zorvane_scene/iomap/derive/io_error.hpp"

namespace zorvane_scene::iomap {

using zorvane_base::cat;

namespace {

// Indexed by DeviceCmd's value, so the order must follow the enum's declaration order.
constexpr std::array<std::string_view, 5> kCmds = {"run", "index", "goto", "move", "speed"};
// One entry per PointSource enumerator, in declaration order; adding an enumerator without a word
// here would index past the end.
constexpr std::array<std::string_view, 13> kSources = {
    "sensor",         "signal:handshake", "signal:internal", "signal:write-only", "signal:read-only",
    "device:run",     "device:done",      "device:command",  "device:cosmetic",   "robot:start",
    "robot:done",     "robot:program",    "declared"};
constexpr std::array<std::string_view, 5> kStatuses = {"bound", "unbound", "internal", "cosmetic", "constant"};
constexpr std::array<std::string_view, 3> kSeverities = {"error", "warning", "info"};
// Eighteen words for the eighteen FindingCode enumerators, in the same order.
constexpr std::array<std::string_view, 18> kCodes = {
    "name_clash",     "unreferenced",      "word_unexpressible", "implicit_host", "unbound",
    "duplicate",      "kind",              "unknown_ref",        "stale_binding", "program_multihost",
    "host_mismatch",  "capacity",          "safety",             "safety_pair",   "safety_unread",
    "polarity",       "voltage",           "multiple_drivers"};

// The names step references hold, never freed: a reference may outlive
// every derivation, and the distinct names of a cell's programs are few.
struct NamePool {
  std::mutex lock;
  // A deque's emplace_back never moves existing elements, so every pointer handed out stays valid
  // as the pool grows.
  std::deque<std::string> texts;  // stable addresses
  // Keys are views into the deque's strings, so they live exactly as long as the texts themselves.
  std::unordered_map<std::string_view, const std::string*> find;  // lookups only, never listed

  // The caller must hold `lock`. A text already present returns its first copy, so a duplicate
  // never adds a second string.
  const std::string* get(std::string_view text) {
    if (const auto it = find.find(text); it != find.end()) return it->second;
    const std::string& kept = texts.emplace_back(text);
    // The key views the kept copy, not the argument, whose storage may end when the caller
    // returns.
    find.emplace(kept, &kept);
    return &kept;
  }
};

NamePool& pool() {
  static NamePool* const p = new NamePool;  // outlives every static that may hold a name
  return *p;
}

const std::string* empty_name() {
  // The empty name is interned once, on first use, and every default-constructed StepName shares
  // that pointer.
  static const std::string* const e = [] {
    NamePool& p = pool();
    const std::lock_guard hold(p.lock);
    return p.get({});
  }();
  return e;
}

// The pointers point into `findings` and are valid only while that vector is neither changed nor
// destroyed.
std::vector<const IoFinding*> of_severity(const std::vector<IoFinding>& findings, Severity severity) {
  std::vector<const IoFinding*> out;
  for (const IoFinding& f : findings)
    if (f.severity == severity) out.push_back(&f);
  return out;
}

}  // namespace

StepName::StepName() : text_(empty_name()) {}

StepName::StepName(std::string_view text) : text_(nullptr) {
  NamePool& p = pool();
  // The lock covers both the lookup and the insert, since two threads adding the same text could
  // otherwise store it twice.
  const std::lock_guard hold(p.lock);
  text_ = p.get(text);
}

std::vector<StepName> StepName::of_all(std::span<const std::string_view> texts) {
  std::vector<StepName> out;
  out.reserve(texts.size());
  NamePool& p = pool();
  const std::lock_guard hold(p.lock);
  // The private pointer constructor is used here, so the whole batch costs one lock instead of one
  // per name.
  for (const std::string_view t : texts) out.push_back(StepName(p.get(t)));
  return out;
}

std::string StepRef::display() const { return cat(sequence, "/", name); }

// For example, an error with code unbound and two refs gives "error unbound: msg (at main/run,
// main/stop)". With no refs the parenthesis is left off.
std::string IoFinding::display() const {
  std::string out = cat(word(severity), " ", word(code), ": ", message);
  if (!at.empty()) {
    out += " (at ";
    for (std::size_t i = 0; i < at.size(); ++i) {
      if (i > 0) out += ", ";
      out += at[i].display();
    }
    out += ')';
  }
  return out;
}

std::vector<const IoFinding*> IoReport::errors() const { return of_severity(findings, Severity::Error); }
std::vector<const IoFinding*> IoReport::warnings() const { return of_severity(findings, Severity::Warning); }
std::vector<const IoFinding*> IoReport::infos() const { return of_severity(findings, Severity::Info); }

std::string_view word(DeviceCmd cmd) { return kCmds[static_cast<std::size_t>(cmd)]; }
std::string_view word(PointSource source) { return kSources[static_cast<std::size_t>(source)]; }
std::string_view word(StatusKind status) { return kStatuses[static_cast<std::size_t>(status)]; }
std::string_view word(Severity severity) { return kSeverities[static_cast<std::size_t>(severity)]; }
std::string_view word(FindingCode code) { return kCodes[static_cast<std::size_t>(code)]; }

// Alternatives are tested in turn. The last line assumes the only remaining alternative, Install.
std::string IoError::message() const {
  if (const auto* e = get_if<io_error::UnknownSequence>()) return cat("unknown sequence `", e->name, "`");
  if (const auto* e = get_if<io_error::Walk>()) return cat("sequence `", e->sequence, "`: ", e->message);
  return std::get<io_error::Install>(variant()).message;
}

std::string IoError::debug() const {
  using zorvane_base::debug_str;
  if (const auto* e = get_if<io_error::UnknownSequence>()) return cat("UnknownSequence(", debug_str(e->name), ")");
  if (const auto* e = get_if<io_error::Walk>())
    return cat("Walk { sequence: ", debug_str(e->sequence), ", message: ", debug_str(e->message), " }");
  return cat("Install(", debug_str(std::get<io_error::Install>(variant()).message), ")");
}

BoundChannel bound_channel(const IoDerivation& d, const IoPoint& p) {
  // A status index beyond the map's binding list yields the all-null result rather than an
  // out-of-range access.
  if (p.status.kind != StatusKind::Bound || p.status.binding >= d.map.bindings.size()) return {};
  const IoBinding& b = d.map.bindings[p.status.binding];
  const IoNode* node = d.map.node(b.node);
  if (node == nullptr) return {};
  // Linear search; the first channel on the node with the binding's id is taken.
  for (const IoChannel& c : node->channels)
    if (c.id == b.channel) return {&b, node, &c};
  return {};
}

bool accepts(ChannelKind point, ChannelKind channel) {
  using K = ChannelKind;
  switch (point) {
    case K::Di:
    case K::SafeDi: return channel == K::Di || channel == K::SafeDi;
    case K::Do:
    case K::SafeDo: return channel == K::Do || channel == K::SafeDo;
    case K::Ai:
    case K::Ao:
    case K::Word: return channel == point;
  }
  // Reached only for a value outside the declared enumerators.
  return false;
}

}  // namespace zorvane_scene::iomap
