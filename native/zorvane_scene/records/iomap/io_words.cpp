/*
 * Maps each IO word set to and from text by position. Each table lists its words in the
 * declaration order of its enum; word() indexes the table with the enum value, and each parser
 * searches the table and casts the found position back to the enum. The parsers differ only in the
 * work done before the search: some fold ASCII upper case, some add aliases, and the aspect parser
 * does neither. Reordering an enum without its table, or a table without its enum, swaps words
 * with no error.
 */
#include "zorvane_scene/records/iomap/io_words.hpp"

#include <array>
#include <string>

namespace zorvane_scene::iomap {

namespace {

// The order follows ChannelKind. kChannelDisplay below shares the index, so SafeDi at position 4
// shows as SafeDI.
constexpr std::array<std::string_view, 7> kChannelKinds = {"di", "do", "ai", "ao", "safe_di", "safe_do", "word"};
constexpr std::array<std::string_view, 7> kChannelDisplay = {"DI", "DO", "AI", "AO", "SafeDI", "SafeDO", "Word"};
constexpr std::array<std::string_view, 8> kAspects = {"index", "dispatch", "station", "position",
                                                      "speed", "start",    "done",    "program"};
constexpr std::array<std::string_view, 2> kDirections = {"input", "output"};
constexpr std::array<std::string_view, 2> kLogics = {"pnp", "npn"};
constexpr std::array<std::string_view, 2> kContacts = {"no", "nc"};
constexpr std::array<std::string_view, 4> kRoles = {"input", "output", "internal", "exclude"};
// Indexed by TopoLayer, which io_words.hpp declares; `io` is at position 1.
constexpr std::array<std::string_view, 5> kLayers = {"functional", "io", "network", "wiring", "safety"};

// The position of `text` among `words`, compared exactly.
template <class E, std::size_t N>
std::optional<E> find_word(const std::array<std::string_view, N>& words, std::string_view text) {
  // A linear scan in which the first equal word wins. None of these tables holds an empty word, so
  // an empty text gives no value.
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Only A to Z change. Every other byte, non-ASCII ones included, passes through unchanged, and
// nothing is trimmed.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string_view word(ChannelKind kind) { return kChannelKinds[static_cast<std::size_t>(kind)]; }
std::string_view word(Aspect aspect) { return kAspects[static_cast<std::size_t>(aspect)]; }
std::string_view word(IoDirection direction) { return kDirections[static_cast<std::size_t>(direction)]; }
std::string_view word(Logic logic) { return kLogics[static_cast<std::size_t>(logic)]; }
std::string_view word(Contact contact) { return kContacts[static_cast<std::size_t>(contact)]; }
std::string_view word(DeclRole role) { return kRoles[static_cast<std::size_t>(role)]; }
std::string_view word(TopoLayer layer) { return kLayers[static_cast<std::size_t>(layer)]; }

std::string_view display_word(ChannelKind kind) { return kChannelDisplay[static_cast<std::size_t>(kind)]; }

std::optional<ChannelKind> parse_channel_kind(std::string_view text) {
  const std::string folded = ascii_lower(text);
  // The aliases are checked after folding, so `SafeDI` folds to `safedi` and returns SafeDi, and
  // `SAFEDO` reaches SafeDo the same way.
  if (folded == "safedi") return ChannelKind::SafeDi;
  if (folded == "safedo") return ChannelKind::SafeDo;
  return find_word<ChannelKind>(kChannelKinds, folded);
}

// No folding, so `Done` gives no value.
std::optional<Aspect> parse_aspect(std::string_view text) { return find_word<Aspect>(kAspects, text); }

std::optional<Logic> parse_logic(std::string_view text) { return find_word<Logic>(kLogics, ascii_lower(text)); }

std::optional<Contact> parse_contact(std::string_view text) {
  return find_word<Contact>(kContacts, ascii_lower(text));
}

std::optional<DeclRole> parse_decl_role(std::string_view text) {
  return find_word<DeclRole>(kRoles, ascii_lower(text));
}

std::optional<TopoLayer> parse_topo_layer(std::string_view text) {
  const std::string folded = ascii_lower(text);
  // The alias is checked after folding, so `I/O` also maps to Io.
  if (folded == "i/o") return TopoLayer::Io;
  return find_word<TopoLayer>(kLayers, folded);
}

}  // namespace zorvane_scene::iomap
