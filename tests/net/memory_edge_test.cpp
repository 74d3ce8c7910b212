// SPDX-License-Identifier: Apache-2.0
// The library as a host loads it, when the process runs out of memory at one chosen step.
// This executable replaces operator new (for the library too, which takes it from the C++
// runtime) and wraps pthread_create, so that an allocation fails exactly where a test asks.
// Each case runs in a child process: the faults it looks for end the process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <thread>

#include "tests/net/net_test_support.h"

using namespace net_test;

namespace {

std::atomic<bool> g_new_fails{false};        // every operator new fails while set
std::atomic<bool> g_next_new_fails{false};   // the next operator new fails, once
std::atomic<bool> g_after_next_thread{false};  // arms g_next_new_fails once a thread is made

}  // namespace

// The replacements pair malloc with free; GCC cannot see that they are the pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  if (g_new_fails.load() || g_next_new_fails.exchange(false)) throw std::bad_alloc();
  void* memory = std::malloc(size ? size : 1);
  if (!memory) throw std::bad_alloc();
  return memory;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_new_fails.load() || g_next_new_fails.exchange(false)) return nullptr;
  return std::malloc(size ? size : 1);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  int created = next(thread, attributes, routine, argument);
  if (created == 0 && g_after_next_thread.exchange(false)) g_next_new_fails = true;
  return created;
}

namespace {

std::string LibraryPath() {
  return test_support::JoinPath(test_support::ExecutableDir(), LibraryFileName("quenlink"));
}

// Runs body in a child process; "exited 0" when it ran to its end, else how it ended.
std::string InChild(const std::function<void()>& body) {
  pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    body();
    _exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return "did not end in 60 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exited " + std::to_string(WEXITSTATUS(status));
}

int Echo(std::uint8_t*) { return 0; }

std::size_t TaskCount() {
  std::size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

std::atomic<bool> g_in_callback{false};
std::atomic<bool> g_callback_may_return{false};

// Answers once the test lets it, so that the unload comes while it runs.
int HeldEcho(std::uint8_t*) {
  g_in_callback = true;
  test_support::WaitUntil([] { return g_callback_may_return.load(); }, "the test to let the callback return");
  g_in_callback = false;
  return 0;
}

// What the library holds when the unload runs out of memory.
enum class Held { kClientConnection, kServedConnection };

void UnloadOutOfMemory(Held held) {
  WinsockStart start;
  auto library = std::make_unique<DynamicLibrary>(LibraryPath());
  ASSERT_TRUE(library->loaded()) << library->load_error();
  QuenlinkApi api = ExportsOf(*library);
  RawSocket listening = Listen(0), peer;
  std::future<int> startup;
  if (held == Held::kClientConnection) {
    api.ClientSetConnectPort(listening.Port());
    ASSERT_EQ(api.ClientNetConnect(Loopback()), 0);
    peer = listening.Accept();
  } else {
    CallbackParam record = {Echo, 0};
    api.ServerRegistCallbackParam(&record);
    int port = ServeOnFreePort(api, &startup);
    ASSERT_NE(port, 0);
    peer = ConnectTo(port);
    Frame frame = MakeFrame(16);
    ASSERT_TRUE(peer.SendBytes(frame.Wire()));
    ASSERT_EQ(peer.ReceiveExactly(frame.Wire().size()), frame.Wire());
  }
  ASSERT_TRUE(peer.valid());
  g_new_fails = true;
  library.reset();
  g_new_fails = false;
  EXPECT_TRUE(peer.PeerEnded());
  if (startup.valid()) {
    EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
}

}  // namespace

// Nothing may throw out of the unload: the host would end in std::terminate.
TEST(MemoryExhaustion, AnUnloadThatCannotAllocateLeavesTheHostRunning) {
  for (Held held : {Held::kClientConnection, Held::kServedConnection}) {
    EXPECT_EQ(InChild([held] { UnloadOutOfMemory(held); }), "exited 0")
        << (held == Held::kClientConnection ? "client connection open" : "server serving a peer");
  }
}

// The library's own record of a connection thread needs memory after the thread is made:
// that failure must neither lose the thread (the unload would not wait for it and unmap
// the code it returns to from the callback) nor end a ServerStartUp that served.
TEST(MemoryExhaustion, AConnectionThreadWhoseRecordCannotGrowIsStillWaitedFor) {
  std::string ended = InChild([] {
    WinsockStart start;
    std::size_t tasks = TaskCount();
    auto library = std::make_unique<DynamicLibrary>(LibraryPath());
    ASSERT_TRUE(library->loaded()) << library->load_error();
    QuenlinkApi api = ExportsOf(*library);
    CallbackParam record = {HeldEcho, 0};
    api.ServerRegistCallbackParam(&record);
    std::future<int> startup;
    int port = ServeOnFreePort(api, &startup);
    ASSERT_NE(port, 0);
    g_after_next_thread = true;
    RawSocket peer = ConnectTo(port);
    Frame frame = MakeFrame(16);
    ASSERT_TRUE(peer.SendBytes(frame.Wire()));
    ASSERT_TRUE(test_support::WaitUntil([] { return g_in_callback.load(); }, "the frame to reach the callback"));
    EXPECT_NE(startup.wait_for(std::chrono::milliseconds(200)), std::future_status::ready)
        << "ServerStartUp ended while serving, with " << startup.get();
    std::thread release([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      g_callback_may_return = true;
    });
    library.reset();  // waits for the connection thread, which is in the callback
    EXPECT_FALSE(g_in_callback.load()) << "the unload returned while a connection thread was in the callback";
    release.join();
    // The thread returns from the callback into the library's code.
    EXPECT_TRUE(test_support::WaitUntil([&] { return TaskCount() == tasks; }, "the connection thread to end"));
  });
  EXPECT_EQ(ended, "exited 0");
}

// A stop that runs out of memory may fail, but then the server must go on as it was: serve
// new peers, and say in the log that the stop failed.
TEST(MemoryExhaustion, AStopThatCannotAllocateLeavesTheServerServing) {
  std::string ended = InChild([] {
    WinsockStart start;
    auto library = std::make_unique<DynamicLibrary>(LibraryPath());
    ASSERT_TRUE(library->loaded()) << library->load_error();
    QuenlinkApi api = ExportsOf(*library);
    CallbackParam record = {Echo, 0};
    api.ServerRegistCallbackParam(&record);
    std::future<int> startup;
    int port = ServeOnFreePort(api, &startup);
    ASSERT_NE(port, 0);
    Frame frame = MakeFrame(16);
    RawSocket first = ConnectTo(port);
    ASSERT_TRUE(first.SendBytes(frame.Wire()));
    ASSERT_EQ(first.ReceiveExactly(frame.Wire().size()), frame.Wire());
    test_support::LogWatch watch;
    g_new_fails = true;
    int stopped = api.ServerBasicNetExit();
    g_new_fails = false;
    if (stopped == 0) {
      EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      return;
    }
    EXPECT_EQ(CountEntries(watch.NewEntries(), "ERROR net_protocol::ServerBasicNetExit:BasicNetServerExit failed"), 1);
    RawSocket later = ConnectTo(port);
    ASSERT_TRUE(later.SendBytes(frame.Wire()));
    EXPECT_EQ(later.ReceiveExactly(frame.Wire().size()), frame.Wire()) << "a peer after the failed stop";
    EXPECT_EQ(api.ServerBasicNetExit(), 0);
    EXPECT_EQ(startup.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  });
  EXPECT_EQ(ended, "exited 0");
}
