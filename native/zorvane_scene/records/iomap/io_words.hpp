#pragma once
// The word sets of the IO map as text: their JSON words, the display words
// of channel kinds, and the forms the Python methods and the topology's
// layer filter accept. A text form returns no value for a text it does not
// know; the caller words the refusal. Nothing is trimmed, and an empty text
// is never a word.

#include <cstdint>
#include <optional>
#include <string_view>

#include "zorvane_scene/records/iomap/io_map.hpp"

namespace zorvane_scene::iomap {

// The layers of the topology; a text form only, never stored.
enum class TopoLayer : std::uint8_t { Functional, Io, Network, Wiring, Safety };

// The JSON words, lower case.
std::string_view word(ChannelKind kind);
std::string_view word(Aspect aspect);
std::string_view word(IoDirection direction);
std::string_view word(Logic logic);
std::string_view word(Contact contact);
std::string_view word(DeclRole role);
std::string_view word(TopoLayer layer);

// "DI", "DO", "AI", "AO", "SafeDI", "SafeDO", "Word".
std::string_view display_word(ChannelKind kind);

// ASCII letters folded to lower case first; `safedi` and `safedo` are
// aliases of the safety kinds.
std::optional<ChannelKind> parse_channel_kind(std::string_view text);
// The exact aspect words: no folding.
std::optional<Aspect> parse_aspect(std::string_view text);
// Folded, like every set below.
std::optional<Logic> parse_logic(std::string_view text);
std::optional<Contact> parse_contact(std::string_view text);
std::optional<DeclRole> parse_decl_role(std::string_view text);
// "i/o" is an alias of `io`.
std::optional<TopoLayer> parse_topo_layer(std::string_view text);

}  // namespace zorvane_scene::iomap
