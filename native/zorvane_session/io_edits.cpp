/*
 * Wraps each IO-map edit of the scene so that it runs inside one SessionHost::with_scene hold and
 * sends its messages only when it succeeds, after with_scene has returned. edit_scene turns the
 * scene's own refusal into a SessionError and passes the success value through, which is nothing
 * for most edits and a count for unbind_io. Node edits send io and then bom, and the other edits
 * send io alone. declare_io cannot refuse and always sends io. auto_assign_io returns the IoError
 * of iomap::auto_assign_io unchanged.
 */
#include "zorvane_session/io_edits.hpp"

#include <utility>

#include "zorvane_scene/iomap/derive/derive.hpp"
#include "zorvane_session/emits.hpp"

namespace zorvane_session {

using zorvane_scene::Scene;
namespace iomap = zorvane_scene::iomap;

namespace {

template <class T>
using Outcome = zorvane_base::Result<T, SessionError>;

// Runs a scene edit that may refuse, in one hold of the lock.
template <class Edit>
auto edit_scene(SessionHost& host, Edit edit) {
  using R = decltype(edit(std::declval<Scene&>()));
  using T = typename R::value_type;
  // The lambda's declared return type fixes Outcome<T>, so the error branch and the value branch
  // both convert to the same type.
  return host.with_scene([&](Scene& scene) -> Outcome<T> {
    auto r = edit(scene);
    if (!r) return std::unexpected(SessionError(std::move(r.error())));
    // T is void for every edit except unbind_io. A void Result has no value to move out, so the if
    // constexpr keeps the two cases apart.
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  });
}

void emit_io_and_bom(SessionHost& host) {
  emit_io(host);
  emit_bom(host);
}

}  // namespace

Outcome<void> upsert_io_node(SessionHost& host, iomap::IoNode node) {
  auto done = edit_scene(host, [&](Scene& scene) { return scene.upsert_io_node(std::move(node)); });
  if (done) emit_io_and_bom(host);
  return done;
}

Outcome<void> remove_io_node(SessionHost& host, std::string_view name) {
  auto done = edit_scene(host, [&](Scene& scene) { return scene.remove_io_node(name); });
  if (done) emit_io_and_bom(host);
  return done;
}

Outcome<void> bind_io(SessionHost& host, iomap::IoBinding binding) {
  auto done = edit_scene(host, [&](Scene& scene) { return scene.bind_io(std::move(binding)); });
  if (done) emit_io(host);
  return done;
}

Outcome<std::size_t> unbind_io(SessionHost& host, const iomap::IoPointId& point, const std::optional<std::string>& node) {
  auto dropped = edit_scene(host, [&](Scene& scene) { return scene.unbind_io(point, node); });
  if (dropped) emit_io(host);
  return dropped;
}

void declare_io(SessionHost& host, iomap::IoDecl decl) {
  host.with_scene([&](Scene& scene) { scene.declare_io(std::move(decl)); });
  emit_io(host);
}

Outcome<void> undeclare_io(SessionHost& host, std::string_view name) {
  auto done = edit_scene(host, [&](Scene& scene) { return scene.undeclare_io(name); });
  if (done) emit_io(host);
  return done;
}

zorvane_base::Result<iomap::IoReport, iomap::IoError> auto_assign_io(
    SessionHost& host, const std::optional<std::vector<std::string>>& sequences, bool reassign) {
  // The report and its IoError come back as iomap::auto_assign_io gave them, not wrapped in a
  // SessionError.
  auto report = host.with_scene([&](Scene& scene) { return iomap::auto_assign_io(scene, sequences, reassign); });
  if (report) emit_io(host);
  return report;
}

}  // namespace zorvane_session
