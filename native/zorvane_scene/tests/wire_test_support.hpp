#pragma once
// Shared by the wire record suites: a record read on the text path and on
// the buffered path, and a table of documents with the text each path
// should give ("ok", or the error text without position).

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "zorvane_base/json/reader.hpp"
#include "zorvane_base/json/record.hpp"

namespace wire_test {

namespace json = zorvane_base::json;

template <class T>
std::pair<std::string, std::string> read_both(std::string_view doc) {
  auto t = json::from_text<T>(doc);
  auto v = json::parse(doc);
  std::string tree = v.has_value() ? "" : v.error().text();
  if (v) {
    auto b = json::from_value<T>(*v);
    tree = b ? "ok" : b.error().text();
  }
  return {t ? "ok" : t.error().text(), tree};
}

struct Case {
  const char* name;
  std::string doc;
  const char* text;
  const char* tree;  // nullptr: the same as on the text path
};

template <class T>
void run_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [text, tree] = read_both<T>(c.doc);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(tree, c.tree ? c.tree : c.text);
  }
}

// A record that must read; a failure fails the test.
template <class T>
T read_ok(const std::string& doc, bool tree) {
  auto r = tree ? json::from_value<T>(json::parse(doc).value()) : json::from_text<T>(doc);
  if (!r) ADD_FAILURE() << r.error().message() << " in " << doc;
  return r ? *r : T{};
}

// The record survives both read paths and every writer byte for byte.
template <class T>
void survives_writers(const T& m) {
  const std::string compact = json::to_compact(m);
  const std::string pretty = json::to_pretty(m);
  EXPECT_EQ(read_ok<T>(compact, false), m);
  EXPECT_EQ(read_ok<T>(compact, true), m);
  EXPECT_EQ(json::to_pretty(read_ok<T>(pretty, false)), pretty);
  EXPECT_EQ(json::to_compact(json::from_value<T>(json::to_value(m)).value()), compact);
}

// A document read on the text path, written back compact.
template <class T>
std::string rewrite(std::string_view doc) {
  auto r = json::from_text<T>(doc);
  if (!r) return "error: " + r.error().text();
  return json::to_compact(*r);
}

}  // namespace wire_test
