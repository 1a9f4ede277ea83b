#pragma once
// Catalog records as the fit reviews' evidence: compact text, objects in key
// order, taken from the texts a shared model keeps when the part keeps them.

#include <string>

#include "zorvane_base/json/record.hpp"
#include "zorvane_scene/mounting/review/graph.hpp"
#include "zorvane_scene/mounting/review/report.hpp"

namespace zorvane_scene::mounting::fit {

// Appends `record`'s text: the one its part's model keeps (written once) when
// the part keeps texts, the record being the model's own; else written now.
template <class T>
void append_record(std::string& out, const GraphPart& part, RecordTexts::Kind kind, const T& record) {
  const auto write = [&record] { return sorted_text(zorvane_base::json::to_value(record)); };
  if (part.texts)
    out += part.texts->get(&record, kind, write);
  else
    out += write();
}

}  // namespace zorvane_scene::mounting::fit
