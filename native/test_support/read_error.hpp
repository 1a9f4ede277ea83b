#pragma once
// The error of reading a record from text, for tests that expect a read to
// fail and then look at its words or its position.

#include <string_view>

#include <gtest/gtest.h>

#include "zorvane_base/json/record.hpp"

namespace zorvane_test {

// The error the text path gives; a read that succeeds is a test failure and
// yields an empty error, which matches no expected words.
template <class T>
zorvane_base::json::JsonError read_error(std::string_view doc) {
  auto r = zorvane_base::json::from_text<T>(doc);
  if (r) {
    ADD_FAILURE() << "read without error: " << doc;
    return {};
  }
  return r.error();
}

}  // namespace zorvane_test
