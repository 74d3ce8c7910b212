// SPDX-License-Identifier: Apache-2.0
// The sockets a port has made, each with whether InterruptSocket has ended it, so that what
// comes after on the socket reports the stop. The entry is made with its socket, so the
// stop and the unload, which mark sockets, never need memory. Not for the core.
#pragma once

#include "platform/port_only.h"

#include <map>
#include <mutex>
#include <new>

#include "platform/sync.h"

namespace platform {

template <typename Socket>
class SocketMarks {
 public:
  // False without memory for the entry: the caller then closes the socket it made. maker
  // names who made it (the POSIX port: the process, as a forked child shares its sockets).
  bool Add(Socket s, long maker = 0) noexcept {
    std::lock_guard<Mutex> lock(lock_);
    try {
      interrupted_[s] = Entry{false, maker};
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  void Remove(Socket s) {
    std::lock_guard<Mutex> lock(lock_);
    interrupted_.erase(s);
  }

  // A socket the port did not make is not marked.
  void Mark(Socket s) {
    std::lock_guard<Mutex> lock(lock_);
    auto entry = interrupted_.find(s);
    if (entry != interrupted_.end()) entry->second.interrupted = true;
  }

  bool Marked(Socket s) {
    std::lock_guard<Mutex> lock(lock_);
    auto entry = interrupted_.find(s);
    return entry != interrupted_.end() && entry->second.interrupted;
  }

  // Made by another than maker; a socket the port did not make was not.
  bool MadeByAnother(Socket s, long maker) {
    std::lock_guard<Mutex> lock(lock_);
    auto entry = interrupted_.find(s);
    return entry != interrupted_.end() && entry->second.maker != maker;
  }

 private:
  struct Entry {
    bool interrupted;
    long maker;
  };
  Mutex lock_;
  std::map<Socket, Entry> interrupted_;
};

}  // namespace platform
