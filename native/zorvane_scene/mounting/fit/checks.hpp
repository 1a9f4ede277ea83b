#pragma once
// The evaluated rules of the fit reviews: each rule one Check, gathered in
// an append-only list per report item.

#include <string>
#include <string_view>
#include <vector>

#include "zorvane_base/json/value.hpp"

namespace zorvane_scene::mounting::fit {

struct Check {
  std::string check;  // the rule's key
  std::string_view status;  // kPass, kFail or kUnknown
  std::string message;
  zorvane_base::json::Value values;  // null when the rule has none
  // The values already written as compact text, objects in key order, when
  // they are spliced from kept record texts; `values` is then null.
  std::string values_text = {};
};

// The check as a JSON object: check, message, status, values (byte order).
zorvane_base::json::Value check_value(const Check& check);

class Checks {
 public:
  void add(std::string key, std::string_view status, std::string message, zorvane_base::json::Value values = {});
  void add(Check check) { m_list.push_back(std::move(check)); }
  // The same with the values already written (compact, objects in key order).
  void add_text(std::string key, std::string_view status, std::string message, std::string values_text);

  const std::vector<Check>& list() const { return m_list; }
  bool empty() const { return m_list.empty(); }
  // fail over unknown over pass; an empty list gives pass (callers decide
  // what an empty list means).
  std::string_view combined() const;
  // The messages of the checks that do not pass, joined with "; ".
  std::string failing_messages() const;
  zorvane_base::json::Value values() const;  // the checks as an array
  // The same, the checks' values moved out (the list is left spent).
  zorvane_base::json::Value take_values();
  // The checks as a compact JSON array, written without copying them.
  std::string values_text() const;
  // The same appended to `out`.
  void append_values_text(std::string& out) const;

 private:
  std::vector<Check> m_list;
};

}  // namespace zorvane_scene::mounting::fit
