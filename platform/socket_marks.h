// SPDX-License-Identifier: Apache-2.0
// The sockets a port has made (the POSIX port: and its events), each with whether
// InterruptSocket has ended it, so that what comes after on the socket reports the stop.
// The entry is made with its socket, so the stop and the unload, which mark sockets, never
// need memory. Not for the core.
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
      interrupted_[s] = Entry{false, maker, false};
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  void Remove(Socket s) {
    std::lock_guard<Mutex> lock(lock_);
    interrupted_.erase(s);
  }

  // Makes a descriptor (make() returns a negative number on failure) and lists it, or
  // closes it without memory for the entry (then -1 with *no_memory set); closes one and
  // takes it off. Each under one hold of the lock, which a fork holds across: a forked
  // child finds every descriptor the port has open listed, to close it.
  template <typename Make, typename Close>
  Socket MakeListed(Make make, Close close, long maker, bool* no_memory) noexcept {
    std::lock_guard<Mutex> lock(lock_);
    Socket s = make();
    if (s < 0) return s;
    try {
      interrupted_[s] = Entry{false, maker, false};
      return s;
    } catch (const std::bad_alloc&) {
      close(s);
      *no_memory = true;
      return -1;
    }
  }
  template <typename Close>
  auto CloseListed(Socket s, Close close) {
    std::lock_guard<Mutex> lock(lock_);
    auto closed = close(s);
    interrupted_.erase(s);
    return closed;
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
    return entry != interrupted_.end() && !entry->second.closed && entry->second.interrupted;
  }

  // Made by another than maker; a socket the port did not make was not.
  bool MadeByAnother(Socket s, long maker) {
    std::lock_guard<Mutex> lock(lock_);
    auto entry = interrupted_.find(s);
    return entry != interrupted_.end() && !entry->second.closed && entry->second.maker != maker;
  }

  // A forked child's start: closes every descriptor listed but kept, with close (no
  // shutdown), on the child's only thread. Frees nothing (the entries stay, closed, until
  // their numbers are made again), so it may run before fork returns in the child.
  template <typename Close>
  void CloseAllBut(Socket kept, Close close) {
    std::lock_guard<Mutex> lock(lock_);
    for (auto& entry : interrupted_) {
      if (entry.first == kept || entry.second.closed) continue;
      close(entry.first);
      entry.second.closed = true;
    }
  }

  // Held across a fork (pthread_atfork), so that the child finds the list whole.
  void HoldAcrossFork() { lock_.lock(); }
  void ReleaseAfterFork() { lock_.unlock(); }

 private:
  struct Entry {
    bool interrupted;
    long maker;
    bool closed;  // by CloseAllBut
  };
  Mutex lock_;
  std::map<Socket, Entry> interrupted_;
};

}  // namespace platform
