// One worker process of the scale bench: a host's share of the site's devices, logged in,
// alarms armed and one live view each, either through Brivane (loaded as a host loads it)
// or by plain wire readers. It is driven line by line on stdin/stdout:
//   -> "ready"                                        after InitSDK (or at once: plain)
//   <- "login"   -> "logged <seconds> <failed logins> <failed live views>"
//   <- "window"  -> "result <cpu s> <window s> <RSS before KiB> <RSS now KiB> <stalled>
//                    <late> <bytes> <alarms>"   (after the window of --seconds)
//   <- "stop"    -> live views stopped, logged out, UnInitSDK, exit 0
// Stalled: a live view that brought nothing in one second of the window; late: one that
// brought less than kLateShare of the bytes real time makes over the window.
#pragma once

namespace qorv::bench::scale {

inline constexpr double kLateShare = 0.8;

// `qorv-bench-scale --worker plugin|plain --library PATH --seconds S PORT...`
int workerMain(int argc, char** argv);

}  // namespace qorv::bench::scale
