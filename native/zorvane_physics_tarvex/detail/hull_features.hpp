#pragma once
// The faces of a hull shape, found as Bullet finds them for its polyhedral
// contact clipping, to the same bits, but in a small part of the time.
//
// Bullet's own `initializePolyhedralFeatures` compares every edge of the
// hull with every distinct edge direction found so far and then searches
// for an inner box by up to two thousand containment tests over all faces:
// for a link mesh of a few hundred faces that is tens of milliseconds, most
// of the cost of opening a world. Here the directions are looked up in a
// grid and the box is found by bisection (both searches give the same
// answer: see the .cpp).

class btConvexHullShape;

namespace zorvane_physics_tarvex::detail {

// Hands the hull shape its polyhedron: what
// `hull.initializePolyhedralFeatures()` would build, bit for bit.
void initialize_hull_features(btConvexHullShape& hull);

}  // namespace zorvane_physics_tarvex::detail
