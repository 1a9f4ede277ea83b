// Confirms interrupt relays: a relay's scope hears its relay and then the
// poll armed before it, an outer relay through an inner one, and each
// scope restores what it replaced.
#include <gtest/gtest.h>

#include "zorvane_base/interrupt.hpp"

using zorvane_base::Interrupted;
using zorvane_base::InterruptRelay;
using zorvane_base::InterruptScope;
using zorvane_base::poll_interrupt;

TEST(InterruptRelay, ScopesNestAndRestore) {
  static int caller_polls = 0;
  caller_polls = 0;
  const InterruptScope caller([] { ++caller_polls; });
  InterruptRelay outer, inner;
  {
    const InterruptRelay::Scope hears_outer(outer);
    {
      const InterruptRelay::Scope hears_inner(inner);
      poll_interrupt();  // neither stopped: the poll armed before both runs
      EXPECT_EQ(caller_polls, 1);
      outer.stop();
      EXPECT_THROW(poll_interrupt(), Interrupted);
    }
    EXPECT_THROW(poll_interrupt(), Interrupted);
    EXPECT_EQ(caller_polls, 1);
  }
  poll_interrupt();
  EXPECT_EQ(caller_polls, 2);
  EXPECT_FALSE(inner.stopped());
}
