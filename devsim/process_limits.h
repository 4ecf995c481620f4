// Limits of the process that runs a site. A site of many devices holds two descriptors per
// logged-in device (its listener and the connection) besides its own.
#pragma once

namespace qorv::devsim {

// Raises the soft limit of open files to the hard limit; returns the soft limit now in force
// (0 when it cannot be read).
unsigned long raiseOpenFileLimit();

}  // namespace qorv::devsim
