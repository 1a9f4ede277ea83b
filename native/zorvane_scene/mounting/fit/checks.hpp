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
};

// The check as a JSON object: check, message, status, values (byte order).
zorvane_base::json::Value check_value(const Check& check);

class Checks {
 public:
  void add(std::string key, std::string_view status, std::string message, zorvane_base::json::Value values = {});
  void add(Check check) { m_list.push_back(std::move(check)); }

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

 private:
  std::vector<Check> m_list;
};

}  // namespace zorvane_scene::mounting::fit
