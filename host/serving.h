// SPDX-License-Identifier: Apache-2.0
// Running the network library's server on a port it can have: ServerStartUp on a thread
// of the caller's, given up for the next port when it returns before it listens (another
// program took the port). The demo and the tests start their servers this way.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "host/listening.h"

namespace host {

// Sets the port and runs ServerStartUp on a thread of its own; the future gets its result.
using StartServer = std::function<std::future<int>(int port)>;
// Whether the server started for the port listens yet; host::ProcessListensOn unless the
// caller knows better (the tests read the library's log).
using ListeningProbe = std::function<Listening(int port)>;

struct ServeRequest {
  StartServer start;
  std::function<int(int attempt)> port_to_try;  // attempt 0, 1, ... below `attempts`
  int attempts = 10;
  ListeningProbe listening = ProcessListensOn;
  // How long the start must go on once the probe sees it listen (0: not asked): under Wine
  // the socket table names no owner, so another program's listener on the port looks like
  // the server's until the server's own bind has failed.
  std::chrono::milliseconds confirm{0};
};

// Starts the server on one port after another until the probe sees it listen. Returns that
// port with `startup` holding the running start, or 0 with `error` saying why. A start that
// neither listens nor returns within 20 s stays running in `startup`: the caller stops it.
int ServeOnFirstFreePort(const ServeRequest& request, std::future<int>* startup, std::string* error);

}  // namespace host
