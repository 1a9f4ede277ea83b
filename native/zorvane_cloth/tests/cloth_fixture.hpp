#pragma once
// The sheets the cloth suites build: small grids of a stiff, light cloth
// that a few implicit steps settle, so each test steps in milliseconds.

#include "zorvane_cloth/cloth_cell.hpp"

namespace cloth_fixture {

inline zorvane_cloth::ClothCellSpec sheet(double width, double length, double spacing,
                                          zorvane_cloth::Vec3 position = {0, 0, 0.8}) {
  zorvane_cloth::ClothCellSpec s;
  s.position = position;
  s.thickness = 0.004;
  s.band = 0.002;
  s.friction = 0.5;
  s.density = 0.15;
  s.workers = 1;
  s.max_iterations = 128;
  s.kind = zorvane_cloth::Sheet{width, length, spacing};
  return s;
}

// A 0.2 m square at 5 cm: 5 × 5 vertices, the centre is vertex 12. On a
// floor at 0.8 m it lies at kSmallTop.
inline zorvane_cloth::ClothCellSpec small_sheet() { return sheet(0.2, 0.2, 0.05); }
inline constexpr double kSmallFloor = 0.8;
inline constexpr double kSmallTop = kSmallFloor + 0.004 / 2 + 0.002;

}  // namespace cloth_fixture
