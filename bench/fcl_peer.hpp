#pragma once
// FCL as the peer of the collision figures: the very shapes our checks see
// (a robot collider's parts, hull compounds split into their hulls, an
// obstacle's cuboid) as FCL objects in dynamic AABB tree managers, and a
// pair collector with the same exemptions (a link never against itself,
// the robot's allowed-collision matrix) that, like our checks, reports
// every colliding pair. Benchmarks include it only when FCL is installed
// (ZV_HAVE_FCL).

#include <cstddef>
#include <memory>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include <fcl/fcl.h>

#include "zorvane_base/pose.hpp"
#include "zorvane_collide/acm/acm.hpp"
#include "zorvane_collide/collider.hpp"
#include "zorvane_collide/shape.hpp"

namespace fcl_peer {

using zorvane_base::Pose;
using zorvane_collide::Shape;

inline fcl::Transform3d to_fcl(const Pose& X) {
  fcl::Transform3d T = fcl::Transform3d::Identity();
  T.linear() = X.rotation.toRotationMatrix();
  T.translation() = X.translation;
  return T;
}

inline std::shared_ptr<fcl::CollisionGeometryd> shape(const Shape& s) {
  switch (s.kind()) {
    case Shape::Kind::Cuboid:
      return std::make_shared<fcl::Boxd>(2.0 * s.half_extents());
    case Shape::Kind::Ball:
      return std::make_shared<fcl::Sphered>(s.radius());
    default: {
      auto verts = std::make_shared<std::vector<fcl::Vector3d>>(s.points().begin(), s.points().end());
      auto faces = std::make_shared<std::vector<int>>();
      for (const auto& loop : s.faces()) {
        faces->push_back(static_cast<int>(loop.size()));
        for (auto v : loop) faces->push_back(static_cast<int>(v));
      }
      return std::make_shared<fcl::Convexd>(verts, static_cast<int>(s.faces().size()), faces);
    }
  }
}

// What an object is, in its user data: a robot's link, or an obstacle
// (robot -1, `index` its position).
struct Tag {
  int robot = -1;
  std::size_t index = 0;
  auto operator<=>(const Tag&) const = default;
};

// One robot's link parts as FCL objects, in their own manager.
struct Robot {
  std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;
  std::vector<Tag> tags;
  std::vector<Pose> X_LP;  // each object in its link
  fcl::DynamicAABBTreeCollisionManagerd manager;

  Robot(const zorvane_collide::RobotCollider& collider, int robot) {
    for (std::size_t l = 0; l < collider.links.size(); ++l)
      for (const auto& part : collider.links[l]) {
        const auto add = [&](const Pose& X_LS, const Shape& s) {
          objects.push_back(std::make_unique<fcl::CollisionObjectd>(shape(s)));
          tags.push_back({robot, l});
          X_LP.push_back(X_LS);
        };
        if (part.shape->kind() == Shape::Kind::Compound) {
          for (const auto& c : part.shape->children()) add(part.pose * c.pose, *c.shape);
        } else {
          add(part.pose, *part.shape);
        }
      }
    for (std::size_t i = 0; i < objects.size(); ++i) {
      objects[i]->setUserData(&tags[i]);
      manager.registerObject(objects[i].get());
    }
  }
  Robot(const Robot&) = delete;
  Robot& operator=(const Robot&) = delete;

  // Places the links as a query would, so each timed pass pays for it.
  void place(std::span<const Pose> X_WL) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      objects[i]->setTransform(to_fcl(X_WL[tags[i].index] * X_LP[i]));
      objects[i]->computeAABB();
    }
    manager.update();
  }
};

// Obstacles (one object per part) in their own manager.
struct Obstacles {
  std::vector<std::unique_ptr<fcl::CollisionObjectd>> objects;
  std::vector<Tag> tags;
  fcl::DynamicAABBTreeCollisionManagerd manager;

  Obstacles(std::span<const zorvane_collide::ObstacleCollider* const> colliders, std::span<const Pose> X_WO) {
    tags.reserve(colliders.size() * 2);
    for (std::size_t o = 0; o < colliders.size(); ++o)
      for (const auto& part : colliders[o]->parts) {
        objects.push_back(std::make_unique<fcl::CollisionObjectd>(shape(*part.shape), to_fcl(X_WO[o] * part.pose)));
        tags.push_back({-1, o});
      }
    for (std::size_t i = 0; i < objects.size(); ++i) {
      objects[i]->setUserData(&tags[i]);
      manager.registerObject(objects[i].get());
    }
    manager.setup();
  }
  Obstacles(const Obstacles&) = delete;
  Obstacles& operator=(const Obstacles&) = delete;
};

// Every colliding pair, each reported once; robot r's matrix is acms[r].
struct Pairs {
  std::span<const zorvane_collide::acm::Acm* const> acms;
  std::set<std::pair<Tag, Tag>> found;
};

// Manager callback: narrow phase of one object pair unless exempt or
// already found. Returns false to keep going, as our checks report all.
inline bool collect(fcl::CollisionObjectd* a, fcl::CollisionObjectd* b, void* data) {
  auto* d = static_cast<Pairs*>(data);
  Tag ta = *static_cast<const Tag*>(a->getUserData());
  Tag tb = *static_cast<const Tag*>(b->getUserData());
  if (tb < ta) std::swap(ta, tb);
  if (ta.robot >= 0 && ta.robot == tb.robot) {
    if (ta.index == tb.index) return false;
    const auto* acm = d->acms[static_cast<std::size_t>(ta.robot)];
    if (acm && acm->contains(zorvane_model::LinkIndex(ta.index), zorvane_model::LinkIndex(tb.index))) return false;
  }
  if (d->found.count({ta, tb})) return false;
  fcl::CollisionRequestd req;
  fcl::CollisionResultd res;
  fcl::collide(a, b, req, res);
  if (res.isCollision()) d->found.insert({ta, tb});
  return false;
}

}  // namespace fcl_peer
