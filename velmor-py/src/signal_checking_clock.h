#pragma once
// The clock of both engines' walks: the system clock, except that a wait (a
// delay, a task's retry back-off, which may last minutes or "forever") wakes
// every tenth of a second to run Python's signal handlers, as a long wait in
// Python itself would. A handler that raises (Ctrl-C gives KeyboardInterrupt)
// ends the walk there: the wait throws Interrupted (interrupted.h), which
// unwinds the walk, and `interruptible` turns it back into that Python
// exception.
//
// How to use: pass signal_checking_clock() to the walk and run the walk
// inside interruptible():
//   auto output = interruptible([&] { return walk(..., signal_checking_clock()); });
//
// Thread-safe: all members may be called concurrently. A wait takes the
// interpreter lock for each check (nesting when its thread holds it already),
// so a walk may run with or without the lock; only the main thread runs
// handlers, so on any other thread the checks find nothing to do.

#include "interrupted.h"
#include "velmor/core/clock.h"

namespace velmor::py {

const core::Clock& signal_checking_clock();

}  // namespace velmor::py
