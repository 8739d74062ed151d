// A network namespace of the test process's own. The build's site and API
// addresses name fixed loopback ports; in its own namespace a test's
// stand-ins on those ports can neither be taken by, nor answer, a launcher of
// another test running on this machine at the same time.
//
// Threads: call these from the test's main thread before any other thread
// starts; every thread and child started later inherits the namespace.
#pragma once

namespace testsupport {

// Moves the calling thread into a new network namespace whose only interface
// is its own loopback, brought up. False when the system does not allow it
// (not root) or lo stays down; the thread is then back on the shared network.
bool isolate_network_namespace();

// Brings the current namespace's "lo" up; false when it could not.
bool bring_loopback_up();

}  // namespace testsupport
