#pragma once
// Spray applicators and brushes as the scene stores them.

#include <string>

namespace zorvane_scene::coat {

// TODO(coat): the applicator's spray parameters arrive with the coating
// module; the scene stores the record whole and touches no field.
struct Applicator {};

struct Brush {
  std::string name;
  std::string applicator;  // an applicator name
  double flow = 0;
  double lead = 0;
  double lag = 0;
};

}  // namespace zorvane_scene::coat
