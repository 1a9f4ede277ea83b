#pragma once
// Pieces of the crate format both directions share: the value
// representation word, LZ4 framing and the integer coding of index tables.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane_usd::crate {

// A value representation: 48 bits of payload (an offset or an inlined
// value), the kind code, and flags.
constexpr std::uint64_t kArrayBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kInlinedBit = std::uint64_t{1} << 62;
constexpr std::uint64_t kCompressedBit = std::uint64_t{1} << 61;
constexpr std::uint64_t kArrayEditBit = std::uint64_t{1} << 60;
constexpr std::uint64_t kPayloadMask = (std::uint64_t{1} << 48) - 1;

inline std::uint64_t make_rep(std::uint8_t kind, bool array, bool inlined, std::uint64_t payload) {
  return (array ? kArrayBit : 0) | (inlined ? kInlinedBit : 0) | (std::uint64_t{kind} << 48) | (payload & kPayloadMask);
}

// No decompressed buffer is ever larger than this, whatever a file declares.
constexpr std::uint64_t kMaxDecompressed = std::uint64_t{1} << 31;

// A first byte of 0, then one LZ4 block; or a chunk count, then per chunk
// an int32 size and a block. Empty on a malformed block or when the output
// would pass `max_out`.
std::optional<std::string> lz4_unframe(std::string_view in, std::uint64_t max_out);
std::string lz4_frame(std::string_view in);

// Integer coding of index tables: a common delta, two-bit codes, then the
// deltas that differ from it at the width their code names.
std::string encode_ints(const std::vector<std::uint32_t>& v);
// The same for 64-bit integers (deltas of 16, 32 or 64 bits).
std::string encode_ints64(const std::vector<std::uint64_t>& v);
// Decodes `count` 32-bit (or 64-bit) integers; empty on malformed input.
std::optional<std::vector<std::uint64_t>> decode_ints(std::string_view in, std::uint64_t count, bool wide);
// The most bytes an encoding of `count` integers may take.
std::uint64_t encoded_ints_max(std::uint64_t count, bool wide);

}  // namespace zorvane_usd::crate
