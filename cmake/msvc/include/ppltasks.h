// SPDX-License-Identifier: Apache-2.0
// The one use the Microsoft C++ library makes of the Parallel Patterns Library's tasks:
// std::async(std::launch::async) runs its function as a task and waits for it. Here each
// task is a thread of its own (the library's runtime uses a thread pool).
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace Concurrency {

template <class Result>
class task;

template <>
class task<void> {
 public:
  task() = default;
  template <class Function>
  explicit task(Function&& work) : state_(std::make_shared<State>()) {
    state_->thread = std::thread(std::forward<Function>(work));
  }
  void wait() const {
    if (state_) std::call_once(state_->joined, [this] { state_->thread.join(); });
  }

 private:
  struct State {
    std::thread thread;
    std::once_flag joined;
  };
  std::shared_ptr<State> state_;
};

template <class Function>
task<void> create_task(Function&& work) {
  return task<void>(std::forward<Function>(work));
}

}  // namespace Concurrency
