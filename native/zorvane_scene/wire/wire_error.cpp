#include "zorvane_scene/wire/wire_error.hpp"

#include "zorvane_base/text.hpp"

namespace zorvane_scene::wire {

using zorvane_base::cat;
using zorvane_base::debug_str;

std::string WireError::message() const {
  using namespace wire_error;
  switch (kind()) {
    case Kind::Parse: {
      const auto& e = std::get<Parse>(m_v);
      if (e.context.empty()) return e.error.message();
      return cat(e.context, ": ", e.error.message());
    }
    case Kind::NotSupported: return cat(std::get<NotSupported>(m_v).what, " is not supported yet");
    case Kind::BadGeometry: return std::get<BadGeometry>(m_v).text;
    case Kind::NonFinite: {
      const auto& e = std::get<NonFinite>(m_v);
      return cat(e.what, " must be finite, got ", e.value);
    }
    case Kind::Negative: {
      const auto& e = std::get<Negative>(m_v);
      return cat(e.what, " must be finite and not negative, got ", e.value);
    }
    case Kind::BadPhysics: return cat("physics ", std::get<BadPhysics>(m_v).error.message());
    case Kind::UnresolvedName: return cat("unknown robot or link `", std::get<UnresolvedName>(m_v).name, "`");
    case Kind::NoRobot:
      return cat("attachment of `", std::get<NoRobot>(m_v).obstacle, "` names no robot and the scene has none");
    case Kind::UnknownRobot: return cat("unknown robot `", std::get<UnknownRobot>(m_v).name, "`");
    case Kind::UnknownGroup: return cat("unknown group `", std::get<UnknownGroup>(m_v).name, "`");
    case Kind::NoFirstRobot: return "the first robot, and the scene has none";
  }
  return {};
}

std::string WireError::debug() const {
  using namespace wire_error;
  switch (kind()) {
    case Kind::Parse: {
      const auto& e = std::get<Parse>(m_v);
      if (e.context.empty()) return cat("Parse(", e.error.debug(), ")");
      return cat("Parse(", debug_str(e.context), ", ", e.error.debug(), ")");
    }
    case Kind::NotSupported: return cat("NotSupported(", debug_str(std::get<NotSupported>(m_v).what), ")");
    case Kind::BadGeometry: return cat("BadGeometry(", debug_str(std::get<BadGeometry>(m_v).text), ")");
    case Kind::NonFinite: {
      const auto& e = std::get<NonFinite>(m_v);
      return cat("NonFinite(", debug_str(e.what), ", ", e.value, ")");
    }
    case Kind::Negative: {
      const auto& e = std::get<Negative>(m_v);
      return cat("Negative(", debug_str(e.what), ", ", e.value, ")");
    }
    case Kind::BadPhysics: return cat("BadPhysics(", std::get<BadPhysics>(m_v).error.debug(), ")");
    case Kind::UnresolvedName: return cat("UnresolvedName(", debug_str(std::get<UnresolvedName>(m_v).name), ")");
    case Kind::NoRobot: return cat("NoRobot(", debug_str(std::get<NoRobot>(m_v).obstacle), ")");
    case Kind::UnknownRobot: return cat("UnknownRobot(", debug_str(std::get<UnknownRobot>(m_v).name), ")");
    case Kind::UnknownGroup: return cat("UnknownGroup(", debug_str(std::get<UnknownGroup>(m_v).name), ")");
    case Kind::NoFirstRobot: return "NoFirstRobot";
  }
  return {};
}

}  // namespace zorvane_scene::wire
