#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds) over a byte
// stream; feeding pieces one after another hashes their concatenation. Names
// the on-disk caches' files and folders by their contents.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace zorvane_base {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(std::string_view bytes) {
    // Byte by byte until the tail is empty, then whole little-endian words
    // straight into the rounds: a bundle of many megabytes goes a word at
    // a time.
    while (ntail_ != 0 && !bytes.empty()) {
      push(static_cast<unsigned char>(bytes.front()));
      bytes.remove_prefix(1);
    }
    while (bytes.size() >= 8) {
      std::uint64_t m = 0;
      for (int i = 0; i < 8; ++i) m |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
      compress(m);
      length_ += 8;
      bytes.remove_prefix(8);
    }
    for (unsigned char b : bytes) push(b);
  }
  void write_u32_le(std::uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    write(std::string_view(b, 4));
  }
  void write_u64_le(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    write(std::string_view(b, 8));
  }

  std::uint64_t finish() const {
    SipHasher13 s = *this;
    const std::uint64_t b = ((s.length_ & 0xff) << 56) | s.tail_;
    s.v3_ ^= b;
    s.round();
    s.v0_ ^= b;
    s.v2_ ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  }

 private:
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }
  void push(unsigned char b) {
    tail_ |= std::uint64_t{b} << (8 * ntail_);
    ++length_;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  unsigned ntail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace zorvane_base
