#pragma once
// A value behind a plain mutex that is poisoned when an internal error
// escapes while it is held: the value may then be half changed, so every
// later attempt to take the lock is itself an internal error naming the
// lock ("scene mutex poisoned"). Refusals of bad input are error values and
// leave the lock healthy; only InternalError (the core's own breakage)
// poisons it.
//
// The guard counts the holds that could change the value (every `with` on a
// non-const guard), so a reader can keep something derived from the value
// and know, from an unchanged revision, that no edit came in between;
// `with_uncounted` is for the edits no such reader depends on.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "zorvane_base/error.hpp"

namespace _core::hub {

template <class T>
class Guarded {
 public:
  Guarded(std::string poison_text, T value) : m_value(std::move(value)), m_poison_text(std::move(poison_text)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `f` on the value under the lock; its result is returned by value,
  // so nothing escapes that points into the guarded value.
  template <class F>
  auto with(F&& f) -> std::decay_t<std::invoke_result_t<F&, T&>> {
    std::lock_guard lock(m_mutex);
    if (m_poisoned) throw zorvane_base::InternalError(m_poison_text);
    // Counted before `f` runs: an edit that fails half way still counts.
    ++m_revision;
    return run(f, m_value);
  }
  // A hold for an edit that leaves alone everything a reader keeps from the
  // value by its revision: not counted, so such readers keep what they
  // derived. The owner of the value decides which edits those are.
  template <class F>
  auto with_uncounted(F&& f) -> std::decay_t<std::invoke_result_t<F&, T&>> {
    std::lock_guard lock(m_mutex);
    if (m_poisoned) throw zorvane_base::InternalError(m_poison_text);
    return run(f, m_value);
  }
  template <class F>
  auto with(F&& f) const -> std::decay_t<std::invoke_result_t<F&, const T&>> {
    std::lock_guard lock(m_mutex);
    if (m_poisoned) throw zorvane_base::InternalError(m_poison_text);
    return run(f, m_value);
  }
  // The same, `f` also given the revision (const T&, std::uint64_t).
  template <class F>
  auto with_revision(F&& f) const -> std::decay_t<std::invoke_result_t<F&, const T&, std::uint64_t>> {
    std::lock_guard lock(m_mutex);
    if (m_poisoned) throw zorvane_base::InternalError(m_poison_text);
    const auto at_revision = [&, revision = m_revision](const T& value) { return f(value, revision); };
    return run(at_revision, m_value);
  }
  // The same, but a poisoned lock gives none instead of an error.
  template <class F>
  auto try_with(F&& f) const -> std::optional<std::decay_t<std::invoke_result_t<F&, const T&>>> {
    std::lock_guard lock(m_mutex);
    if (m_poisoned) return std::nullopt;
    return run(f, m_value);
  }

 private:
  template <class F, class V>
  auto run(F& f, V& value) const -> std::decay_t<std::invoke_result_t<F&, V&>> {
    try {
      return f(value);
    } catch (const zorvane_base::InternalError&) {
      m_poisoned = true;
      throw;
    }
  }

  mutable std::mutex m_mutex;
  mutable bool m_poisoned = false;  // written under m_mutex
  std::uint64_t m_revision = 0;     // written under m_mutex
  T m_value;
  std::string m_poison_text;
};

}  // namespace _core::hub
