// Waiting for callbacks from SDK threads: in slices, so that the progress shown can move
// and an interrupt (SIGINT, SIGTERM) ends the wait promptly. The RAII guards then stop
// what is open and log out before the tool exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qorv::host::cli {

// Installs the SIGINT and SIGTERM handler that sets the interrupt flag (main() only).
void installInterruptHandler();
bool interrupted();
// SIGHUP sets a flag instead of ending the process (serve: read the device file again);
// takeHangup() reports and clears it.
void installHangupHandler();
bool takeHangup();
// Sets or clears the flag (tests, and the handler).
void setInterrupted(bool value);

enum class WaitResult { ready, timedOut, interrupted };

using SteadyClock = std::chrono::steady_clock;

// When the tool first saw the interrupt (interrupted() notes it; the signal handler cannot
// read a clock safely everywhere): what bounds the waits that follow are measured from.
// The epoch when there has been none.
SteadyClock::time_point interruptNoticed();

double millisecondsSince(SteadyClock::time_point start);

// Waits until `ready()` holds (checked under `mutex`), `deadline` passes or an interrupt
// arrives. `tick` runs about every 100 ms without the lock held.
WaitResult waitUntil(std::mutex& mutex, std::condition_variable& changed,
                     const std::function<bool()>& ready, SteadyClock::time_point deadline,
                     const std::function<void()>& tick = {});

// Sleeps until `deadline` (in slices, with `tick`); false when interrupted, or when
// `stop` says so between slices.
bool sleepUntil(SteadyClock::time_point deadline, const std::function<void()>& tick = {},
                const std::function<bool()>& stop = {});

}  // namespace qorv::host::cli
