#pragma once
// A TCP port a test can listen on later.
#include <QtGlobal>

namespace testenv {

// A port below the kernel's range for outgoing connections: a port the kernel hands out for
// listening on port 0 lies in that range, where the many connections of tests running in
// parallel may take it before the test listens on it.
quint16 freePort();

} // namespace testenv
