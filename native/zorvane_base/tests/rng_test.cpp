// Confirms the generator's sequence from a fixed seed (values computed
// independently with Python's arbitrary-precision integers).
#include "zorvane_base/rng.hpp"

#include <gtest/gtest.h>

using zorvane_base::XorShift64Star;

TEST(XorShift64Star, SequenceFromIkSeed) {
  XorShift64Star g(0x9e3779b97f4a7c15ULL);
  EXPECT_EQ(g.next_u64(), 0x0d83b3e29a21487aULL);
  EXPECT_EQ(g.next_u64(), 0x54c44c79f1fe9d67ULL);
  EXPECT_EQ(g.next_u64(), 0xa845f342007a0e78ULL);
}

TEST(XorShift64Star, UniformIsTop53BitsScaled) {
  XorShift64Star g(0x9e3779b97f4a7c15ULL);
  EXPECT_EQ(g.next_f64(), 0.052790873358508184);
  XorShift64Star h(1);
  for (int i = 0; i < 10000; ++i) {
    const double u = h.next_f64();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}
