// SPDX-License-Identifier: Apache-2.0
#include "host/serving.h"

#include <chrono>

namespace host {
namespace {

// Starts a server on one candidate port after another and polls until it listens, returns or runs
// out of time. The outcome of each wait steers the loop: listening ends it with the port, an ended
// start moves on to the next port, and giving up ends it with 0.
enum class Outcome { kListening, kEnded, kGaveUp };

// Waits on the start itself, so a start that could not have the port is seen at once.
Outcome AwaitListening(const ServeRequest& request, int port, std::future<int>* startup, std::string* error) {
  // Each attempt gets its own 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    Listening listening = request.listening(port);
    if (listening == Listening::kYes) {
      bool confirmed = request.confirm.count() == 0 ||
                       startup->wait_for(request.confirm) != std::future_status::ready;
      return confirmed ? Outcome::kListening : Outcome::kEnded;
    }
    if (listening == Listening::kUnknown) {
      *error = "cannot tell whether the server listens on port " + std::to_string(port);
      return Outcome::kGaveUp;
    }
    // This wait is also the pause between two probes.
    if (startup->wait_for(std::chrono::milliseconds(2)) == std::future_status::ready) return Outcome::kEnded;
    if (std::chrono::steady_clock::now() > deadline) {
      *error = "gave up after 20 s waiting for the server on port " + std::to_string(port) +
               " to listen or to return";
      return Outcome::kGaveUp;
    }
  }
}

}  // namespace

int ServeOnFirstFreePort(const ServeRequest& request, std::future<int>* startup, std::string* error) {
  std::string tried;
  for (int attempt = 0; attempt < request.attempts; ++attempt) {
    int port = request.port_to_try(attempt);
    if (port == 0) {
      *error = "no free port to try";
      return 0;
    }
    *startup = request.start(port);
    switch (AwaitListening(request, port, startup, error)) {
      case Outcome::kListening:
        return port;
      // The start may still be running, so no further port is tried and the future stays with the
      // caller.
      case Outcome::kGaveUp:
        return 0;
      case Outcome::kEnded:
        tried += (tried.empty() ? "" : ", ") + std::to_string(port);
        break;
    }
  }
  *error = "the server could not listen on any of ports " + tried;
  return 0;
}

}  // namespace host
