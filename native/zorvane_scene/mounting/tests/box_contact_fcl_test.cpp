// Second opinion from FCL on the clearance review's box contact: random
// oriented box pairs in millimetres, verdicts compared away from contact,
// and our depth never above FCL's (its box pairs prefer face axes, so its
// depth is an upper bound of the true one).
#include <random>

#include <fcl/fcl.h>
#include <gtest/gtest.h>

#include "zorvane_scene/mounting/fit/box_contact.hpp"

namespace {

using zorvane_scene::mounting::fit::box_penetration;
using zorvane_scene::mounting::fit::OrientedBox;

TEST(MountingBoxFcl, VerdictsAgreeAwayFromContact) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> size(1, 50), unit(-1, 1), place(-20, 20);
  int overlaps = 0, apart = 0;
  for (int i = 0; i < 10000; ++i) {
    OrientedBox box[2];
    for (OrientedBox& b : box) {
      b.half = Eigen::Vector3d(size(rng), size(rng), size(rng));
      b.axes = Eigen::Quaterniond(Eigen::Vector4d(unit(rng), unit(rng), unit(rng), unit(rng)).normalized())
                   .toRotationMatrix();
    }
    box[0].center = Eigen::Vector3d(place(rng), place(rng), place(rng));
    box[1].center = box[0].center + Eigen::Vector3d(unit(rng), unit(rng), unit(rng)) *
                                        (box[0].half.norm() + box[1].half.norm()) * 0.8;
    std::shared_ptr<fcl::CollisionGeometryd> shapes[2];
    fcl::Transform3d X[2];
    for (int k = 0; k < 2; ++k) {
      shapes[k] = std::make_shared<fcl::Boxd>(2 * box[k].half);
      X[k] = fcl::Transform3d::Identity();
      X[k].linear() = box[k].axes;
      X[k].translation() = box[k].center;
    }
    fcl::CollisionObjectd a(shapes[0], X[0]), b(shapes[1], X[1]);
    fcl::CollisionRequestd creq(1, true);
    fcl::CollisionResultd cres;
    fcl::collide(&a, &b, creq, cres);
    fcl::DistanceRequestd dreq;
    fcl::DistanceResultd dres;
    fcl::distance(&a, &b, dreq, dres);
    const auto depth = box_penetration(box[0], box[1]);
    SCOPED_TRACE(i);
    if (!cres.isCollision() && dres.min_distance > 1e-6) {
      EXPECT_FALSE(depth.has_value());
      ++apart;
    } else if (cres.isCollision() && cres.getContact(0).penetration_depth > 1e-6) {
      ASSERT_TRUE(depth.has_value());
      EXPECT_GT(*depth, 0.0);
      EXPECT_LE(*depth, cres.getContact(0).penetration_depth + 1e-6);
      ++overlaps;
    }
  }
  EXPECT_GT(overlaps, 1000);
  EXPECT_GT(apart, 1000);
}

}  // namespace
