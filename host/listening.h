// SPDX-License-Identifier: Apache-2.0
// Ports as the system sees them: whether this process listens on a TCP port (a host that
// runs a server on its own thread says "serving" only once the system has the listening
// socket), and a port that is free now.
#pragma once

namespace host {

enum class Listening { kYes, kNo, kUnknown };

// kUnknown when the system's socket table cannot be read.
Listening ProcessListensOn(int port);

// A port nothing is bound to on any local address at the moment, as the system picks one
// for a bind to port 0; 0 when none could be had. Another process may take it before the
// caller binds it: a caller that must be sure retries on "address in use".
int FreePort();

}  // namespace host
