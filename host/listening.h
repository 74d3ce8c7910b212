// SPDX-License-Identifier: Apache-2.0
// Whether this process listens on a TCP port: a host that runs a server on its own thread
// says "serving" only once the system has the listening socket.
#pragma once

namespace host {

enum class Listening { kYes, kNo, kUnknown };

// kUnknown when the system's socket table cannot be read.
Listening ProcessListensOn(int port);

}  // namespace host
