// Test-only tool: reads "x y" lines from standard input (nan and inf
// allowed) and prints the convex hull one "x y" point per line with every
// digit kept, for the cross-check against shapely in tests/.

#include <cstdio>
#include <iostream>
#include <string>

#include "zorvane_scene/layout/footprint.hpp"

int main() {
  std::vector<zorvane_scene::layout::Point> points;
  std::string x, y;
  while (std::cin >> x >> y) points.push_back({std::stod(x), std::stod(y)});
  for (const auto& p : zorvane_scene::layout::convex_hull(std::move(points))) std::printf("%.17g %.17g\n", p.x, p.y);
  return 0;
}
