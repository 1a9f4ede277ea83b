#pragma once
// ZV_REQUIRE_REAL_DATA(found, what): in a test body or fixture SetUp, unless
// `found` holds, fail under scripts/test or skip when run by hand, with a
// message naming `what` ("pybullet_data", "example-robot-data") and how to
// provide it. It returns from the calling function either way.

#include <gtest/gtest.h>

#include "test_support/real_data.hpp"

#define ZV_REQUIRE_REAL_DATA(found, what)                                    \
  do {                                                                       \
    if (!(found)) {                                                          \
      if (::zorvane_test::real_data_required()) {                            \
        FAIL() << ::zorvane_test::missing_data_message(what);                \
      } else {                                                               \
        GTEST_SKIP() << ::zorvane_test::missing_data_message(what);          \
      }                                                                      \
    }                                                                        \
  } while (false)
