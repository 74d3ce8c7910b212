// SPDX-License-Identifier: Apache-2.0
// What the process holds open, and host threads that outlive the libraries they call.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

// The handles of this process as the system's handle table lists them (Windows:
// NtQuerySystemInformation's extended handle table, each grouped by its object type's name
// from NtQueryObject), or its descriptors (Linux: /proc/self/fd, all of type "fd"). A slot
// probe is no count: handles left above a free low slot do not move it.
struct HandleCounts {
  bool read = false;  // false when the table could not be read
  long total = 0;
  std::map<std::string, long> by_type;
  long Of(const std::string& type) const;
  std::string Describe() const;  // "total 16: Event=2 File=4 ..."
};
HandleCounts CountOwnHandles();

// What grew by more than `slack` since `before`: the total, and the types a host thread's
// leftover record of the POSIX thread layer adds (a thread's handle and an event); "" when
// nothing did. The system may still be closing what ended threads held, so it counts again
// for up to 5 seconds; a leak never settles. *after gets the last count.
std::string HandlesLeft(const HandleCounts& before, long slack, HandleCounts* after);

// A host thread that outlives every library copy it calls into, as a host's own threads
// do: the tasks run on it one after the other. Destruction waits for the queued ones.
class HostThread {
 public:
  HostThread();
  ~HostThread();
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;

  std::future<int> Run(std::function<int()> task);

 private:
  void Serve();

  std::mutex lock_;
  std::condition_variable queued_;
  std::deque<std::packaged_task<int()>> tasks_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace test_support
