/*
 * Implements the LZ4 framing and the delta coding of integer tables that the crate reader and
 * writer share. lz4_frame writes one unchunked block behind a zero byte. lz4_unframe reads that
 * form or a chunked one and never grows past its cap. encode_ints and encode_ints64 each
 * instantiate one template at their width, and decode_ints reverses either width, checking every
 * read against what remains of its input.
 */
#include "zorvane_usd/layer/crate_format.hpp"

#include <lz4.h>

#include <cstring>
#include <limits>
#include <map>

namespace zorvane_usd::crate {

// Output only grows by what a block decodes, and each block gets room of at most what is left of
// max_out. A frame whose blocks together would pass max_out therefore fails in LZ4_decompress_safe
// rather than growing the string. max_out is itself capped at kMaxDecompressed, whatever the
// caller passes.
std::optional<std::string> lz4_unframe(std::string_view in, std::uint64_t max_out) {
  if (in.empty()) return std::nullopt;
  max_out = std::min(max_out, kMaxDecompressed);
  std::string out;
  unsigned chunks = static_cast<unsigned char>(in[0]);
  in.remove_prefix(1);
  auto block = [&](std::string_view b) -> bool {
    // LZ4 expands at most 255-fold; size the output from the input, capped.
    std::uint64_t room = std::min<std::uint64_t>(max_out - out.size(), std::uint64_t{b.size()} * 255 + 16);
    if (b.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE) || room > static_cast<std::uint64_t>(INT32_MAX)) return false;
    // For a 10-byte block with 1000 bytes left, room is min(1000, 2566) = 1000. The string is
    // resized to that room and then trimmed back to what LZ4 really wrote.
    std::size_t at = out.size();
    out.resize(at + room);
    int n = LZ4_decompress_safe(b.data(), out.data() + at, static_cast<int>(b.size()), static_cast<int>(room));
    if (n < 0) return false;
    out.resize(at + static_cast<std::size_t>(n));
    return true;
  };
  // A leading 0 means the rest of the input is a single block with no size header.
  if (chunks == 0) {
    if (!block(in)) return std::nullopt;
    return out;
  }
  for (unsigned c = 0; c < chunks; ++c) {
    if (in.size() < 4) return std::nullopt;
    std::int32_t size;
    std::memcpy(&size, in.data(), 4);
    in.remove_prefix(4);
    // A negative size, or one past the remaining input, fails before the block is sliced.
    if (size < 0 || static_cast<std::size_t>(size) > in.size()) return std::nullopt;
    if (!block(in.substr(0, static_cast<std::size_t>(size)))) return std::nullopt;
    in.remove_prefix(static_cast<std::size_t>(size));
  }
  return out;
}

std::string lz4_frame(std::string_view in) {
  // The first byte stays the zero the string was filled with, which marks the single-block form
  // lz4_unframe reads. LZ4_compressBound gives room enough that compression cannot run out of
  // space.
  std::string out(1 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))), '\0');
  int n = LZ4_compress_default(in.data(), out.data() + 1, static_cast<int>(in.size()), static_cast<int>(out.size() - 1));
  out.resize(1 + static_cast<std::size_t>(n));
  return out;
}

// The count is the common value at width w, one two-bit code per integer rounded up to whole
// bytes, and at worst every delta at full width. For example, 5 narrow integers give 4 + 2 + 20 =
// 26 bytes.
std::uint64_t encoded_ints_max(std::uint64_t count, bool wide) {
  std::uint64_t w = wide ? 8 : 4;
  return w + (count * 2 + 7) / 8 + count * w;
}

namespace {

// The integer coding at one width: `Signed` deltas, the smaller ones in
// `Small` or `Medium` (int8 and int16 for 32-bit tables, int16 and int32
// for 64-bit ones).
template <class Unsigned, class Signed, class Small, class Medium>
std::string encode(const std::vector<Unsigned>& v) {
  if (v.empty()) return {};  // no common value either, as the reference writes it
  // Differences are taken in the unsigned type, so they wrap, and are then reinterpreted as
  // Signed; a decreasing table thus gives negative deltas.
  const auto delta = [](Unsigned x, Unsigned prev) { return static_cast<Signed>(x - prev); };
  // The most frequent delta is the common one; ties go to the smaller value
  // so equal tables always encode alike.
  std::map<Signed, std::size_t> freq;
  Unsigned prev = 0;
  for (Unsigned x : v) {
    ++freq[delta(x, prev)];
    prev = x;
  }
  Signed common = 0;
  std::size_t best = 0;
  // std::map iterates deltas in ascending order, and only a strictly larger count replaces the
  // choice, so the smallest of tied deltas wins.
  for (const auto& [d, n] : freq)
    if (n > best) best = n, common = d;
  // Codes start zero-filled and are ORed in below, four to a byte from the low bits. For {5, 6, 7,
  // 10} the deltas are 5, 1, 1, 3 and the common delta is 1. The output is then the int32 1, the
  // code byte 0x41 (codes 1, 0, 0, 1), and the int8 bytes 5 and 3.
  std::string out(sizeof(Signed) + (v.size() * 2 + 7) / 8, '\0');
  std::memcpy(out.data(), &common, sizeof(Signed));
  const auto append = [&](auto x) { out.append(reinterpret_cast<const char*>(&x), sizeof(x)); };
  prev = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Signed d = delta(v[i], prev);
    prev = v[i];
    unsigned code;
    if (d == common) {
      code = 0;
    } else if (d >= std::numeric_limits<Small>::min() && d <= std::numeric_limits<Small>::max()) {
      code = 1;
      append(static_cast<Small>(d));
    } else if (d >= std::numeric_limits<Medium>::min() && d <= std::numeric_limits<Medium>::max()) {
      code = 2;
      append(static_cast<Medium>(d));
    } else {
      code = 3;
      append(d);
    }
    const std::size_t at = sizeof(Signed) + i / 4;
    out[at] = static_cast<char>(static_cast<unsigned char>(out[at]) | (code << (2 * (i % 4))));
  }
  return out;
}

}  // namespace

std::string encode_ints(const std::vector<std::uint32_t>& v) {
  return encode<std::uint32_t, std::int32_t, std::int8_t, std::int16_t>(v);
}

std::string encode_ints64(const std::vector<std::uint64_t>& v) {
  return encode<std::uint64_t, std::int64_t, std::int16_t, std::int32_t>(v);
}

// Each value is rebuilt by adding its delta to the previous value, starting from 0. For narrow
// tables the common value is sign-extended, but the sum wraps at 32 bits and is returned
// zero-extended.
std::optional<std::vector<std::uint64_t>> decode_ints(std::string_view in, std::uint64_t count, bool wide) {
  if (count == 0) return std::vector<std::uint64_t>{};
  std::size_t w = wide ? 8 : 4;
  std::size_t codes = static_cast<std::size_t>((count * 2 + 7) / 8);
  // The common value and every code byte must be present before any delta is read; the deltas
  // themselves are checked one by one as they are consumed.
  if (in.size() < w || in.size() - w < codes) return std::nullopt;
  std::int64_t common = 0;
  if (wide) {
    std::memcpy(&common, in.data(), 8);
  } else {
    std::int32_t c;
    std::memcpy(&c, in.data(), 4);
    common = c;
  }
  std::string_view code_bytes = in.substr(w, codes);
  std::string_view rest = in.substr(w + codes);
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(count));
  std::int64_t prev = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    unsigned code = (static_cast<unsigned char>(code_bytes[i / 4]) >> (2 * (i % 4))) & 3;
    std::int64_t d = common;
    // Payload width per code: narrow tables take 1, 2 and 4 bytes for codes 1, 2 and 3; wide
    // tables take 2, 4 and 8. Code 0 takes no bytes and uses the common delta.
    std::size_t n = code == 0 ? 0 : wide ? (std::size_t{1} << code) : (std::size_t{1} << (code - 1));
    if (rest.size() < n) return std::nullopt;
    if (n == 1) d = static_cast<std::int8_t>(rest[0]);
    else if (n == 2) { std::int16_t s; std::memcpy(&s, rest.data(), 2); d = s; }
    else if (n == 4) { std::int32_t s; std::memcpy(&s, rest.data(), 4); d = s; }
    else if (n == 8) { std::memcpy(&d, rest.data(), 8); }
    rest.remove_prefix(n);
    prev = wide ? static_cast<std::int64_t>(static_cast<std::uint64_t>(prev) + static_cast<std::uint64_t>(d))
                : static_cast<std::int32_t>(static_cast<std::uint32_t>(prev) + static_cast<std::uint32_t>(d));
    out.push_back(wide ? static_cast<std::uint64_t>(prev) : static_cast<std::uint32_t>(prev));
  }
  return out;
}

}  // namespace zorvane_usd::crate
