// SPDX-License-Identifier: Apache-2.0
// The exports of Quenlink and its two module-global endpoints.
#include "quenlink.h"

#include <atomic>
#include <mutex>
#include <new>

#include "common/export.h"
#include "common/module_unload.h"
#include "common/no_destructor.h"
#include "log/log.h"
#include "net/protocol.h"
#include "net/sockets.h"
#include "platform/host_cancel.h"
#include "platform/leave.h"
#include "platform/sync.h"

namespace {

// The endpoints of this load. A library that stays loaded after its unload (Windows gives
// a host that loads it again the same image, its teardown done, its static state not made
// anew, and later frees of it do nothing) takes fresh endpoints at the next export call,
// and from then on a fresh server at every ServerStartUp after a stop, with the callback
// and port the host set. Replaced endpoints stay to the threads that may still be inside.
NoDestructor<basic_net_server::CBasicNetServer> g_loaded_server;
NoDestructor<basic_net_client::CBasicNetClient> g_loaded_client;
std::atomic<basic_net_server::CBasicNetServer*> g_server{nullptr};  // null: g_loaded_server
std::atomic<basic_net_client::CBasicNetClient*> g_client{nullptr};  // null: g_loaded_client
std::atomic<bool> g_torn_down{false}, g_stayed_loaded{false};
platform::Mutex g_renewing;

basic_net_server::CBasicNetServer& CurrentServer() {
  basic_net_server::CBasicNetServer* server = g_server.load(std::memory_order_acquire);
  return server ? *server : *g_loaded_server;
}

basic_net_client::CBasicNetClient& CurrentClient() {
  basic_net_client::CBasicNetClient* client = g_client.load(std::memory_order_acquire);
  return client ? *client : *g_loaded_client;
}

// The caller holds g_renewing. Out of memory keeps the stopped server, which refuses to serve.
bool RenewServer() {
  basic_net_server::CBasicNetServer* fresh = new (std::nothrow) basic_net_server::CBasicNetServer();
  if (!fresh) return false;
  fresh->TakeSettingsOf(CurrentServer());
  g_server.store(fresh, std::memory_order_release);
  return true;
}

void RenewAfterTeardown() {
  std::lock_guard<platform::Mutex> lock(g_renewing);
  if (!g_torn_down.load(std::memory_order_relaxed)) return;
  basic_net_client::CBasicNetClient* client = new (std::nothrow) basic_net_client::CBasicNetClient();
  if (!client || !RenewServer()) {
    delete client;
    return;
  }
  g_client.store(client, std::memory_order_release);
  ReopenLogFilePath();
  g_torn_down.store(false, std::memory_order_release);
}

basic_net_server::CBasicNetServer& Server() {
  if (g_torn_down.load(std::memory_order_acquire)) RenewAfterTeardown();
  return CurrentServer();
}

basic_net_client::CBasicNetClient& Client() {
  if (g_torn_down.load(std::memory_order_acquire)) RenewAfterTeardown();
  return CurrentClient();
}

basic_net_server::CBasicNetServer& ServerToStart() {
  basic_net_server::CBasicNetServer& server = Server();
  if (!g_stayed_loaded.load(std::memory_order_acquire) || !server.Stopped()) return server;
  std::lock_guard<platform::Mutex> lock(g_renewing);
  if (CurrentServer().Stopped()) RenewServer();
  return CurrentServer();
}

constexpr const char* kUnloadScope = "net_protocol::UnloadQuenlink";

// Server first, then the client, whose closing wakes host threads blocked in its exports;
// the log path last, once nothing is left inside that could still log through it (kept
// for good when the library stays loaded for a thread still inside).
// Only what still runs is stopped: stopping twice would end starts the library no longer
// holds. A thread that has not left in time keeps the library mapped where the platform
// allows it (with the log path, for that thread's lines); otherwise the unload goes on. A
// second unload of a library that stayed loaded, with no call in between, has nothing to do.
// In a forked child it stops what the child made: what it inherited was dropped at the fork.
void TearDownQuenlink() {
  std::lock_guard<platform::Mutex> lock(g_renewing);
  if (g_torn_down.load(std::memory_order_relaxed)) return;
  bool kept = false;
  if (!CurrentServer().Teardown([] { CurrentClient().CloseIfConnected(); })) {
    kept = net::Sockets().KeepLibraryLoaded();
    if (kept) {
      LogError(kUnloadScope, "a thread is still inside after %u ms, the library stays loaded",
               static_cast<unsigned>(net::Sockets().unload_wait_ms));
    } else {
      LogError(kUnloadScope, "a thread is still inside after %u ms, unloading all the same",
               static_cast<unsigned>(net::Sockets().unload_wait_ms));
    }
  }
  if (kept) g_stayed_loaded.store(true, std::memory_order_release);
  else ReleaseLogFilePath();
  g_torn_down.store(true, std::memory_order_release);
}

// Its waits are no host's: a cancel of the unloading thread acts after the unload.
void UnloadQuenlink() {
  platform::HostCancel host = platform::HoldHostCancel();
  TearDownQuenlink();
  platform::RestoreHostCancel(host);
}

// A forked child's copy of the library is its own from the fork on: what the parent's
// threads ran and held (accept loops, connections, the stop event, their records, locks,
// counted uses of the client's socket) is dropped there, nothing shut down, set or waited
// for; the host's settings stay, and so does the child's copy of the client's connection,
// which the child's client closes (never shuts down) when it reconnects, ends or unloads.
// Runs on the child's only thread before fork returns there.
void StartAfreshInForkedChild() {
  ReleaseLogInForkedChild();
  basic_net_client::CBasicNetClient& client = CurrentClient();
  platform::DropWhatTheParentMade(client.ConnectionSocket());
  CurrentServer().StartAfreshInForkedChild();
  client.StartAfreshInForkedChild();
  new (&g_renewing) platform::Mutex();
}

// Registered at load: glibc drops a library's fork handlers at its unload.
struct ForkHandlers {
  ForkHandlers() { platform::WhenForked(HoldLogAcrossFork, ReleaseLogAfterFork, StartAfreshInForkedChild); }
} g_fork_handlers;

}  // namespace

// The bodies of the exports a host thread may block in (their stubs are net/host_exports.S):
// counted in first, then the work, between the first and the last step (the seams where a
// test sees the thread inside and holds it back), then the stub leaves. Without a record
// of its own the thread refuses at once. A thread cancelled inside (only in a wait, or, of
// asynchronous type, at the restore) unwinds from here to its end (the work lets nothing else
// through): its record counts as left once it has exited.
template <typename Work>
platform::Departure* OnHostThread(const char* scope, int failure, Work work) {
  platform::HostCancel host = platform::HoldHostCancel();
  platform::Departure* departure = platform::HostThreadEntering();
  net::Sockets().HostThreadFirstStep();
  int result = failure;
  try {
    if (platform::MayServe(departure))
      result = work();
    else
      LogError(scope, "out of memory");
    platform::RestoreHostCancel(host);
  } catch (...) {
    platform::HostThreadCancelled(departure);
    throw;
  }
  net::Sockets().HostThreadLastStep();
  return platform::HostThreadLeaving(departure, result);
}

#ifdef _WIN32
#define HOST_THREAD_BODY extern "C" platform::Departure*
#else
#define HOST_THREAD_BODY extern "C" __attribute__((visibility("hidden"))) platform::Departure*
#endif

HOST_THREAD_BODY QuenlinkClientNetConnectOnHostThread(uint32_t addr) {
  return OnHostThread("net_protocol::ClientNetConnect", 1,
                      [&] { return net_protocol::ClientNetConnect(Client(), addr); });
}
HOST_THREAD_BODY QuenlinkClientSendPacketOnHostThread(const PacketItem* item) {
  return OnHostThread("net_protocol::ClientSendPacket", 1,
                      [&] { return net_protocol::ClientSendPacket(Client(), item); });
}
HOST_THREAD_BODY QuenlinkClientRecivePacketOnHostThread(char* buf, int32_t len) {
  return OnHostThread("net_protocol::ClientRecivePacket", -1,
                      [&] { return net_protocol::ClientRecivePacket(Client(), buf, len); });
}
HOST_THREAD_BODY QuenlinkServerStartUpOnHostThread() {
  return OnHostThread("net_protocol::ServerStartUp", 1, [&] { return net_protocol::ServerStartUp(ServerToStart()); });
}

DEFINE_MODULE_UNLOAD(UnloadQuenlink)

// The exports that never wait hold the host's cancel off all through.
template <typename Body>
int CancelHeld(Body body) {
  return platform::WithHostCancelHeld(body);
}

LIBRARY_EXPORT int ClientGetConnectPort(void) {
  return CancelHeld([] { return net_protocol::ClientGetConnectPort(Client()); });
}
LIBRARY_EXPORT int ClientSetConnectPort(int32_t port) {
  return CancelHeld([&] { return net_protocol::ClientSetConnectPort(Client(), port); });
}
LIBRARY_EXPORT int ClientBasicNetExit(void) {
  return CancelHeld([] { return net_protocol::ClientBasicNetExit(Client()); });
}

LIBRARY_EXPORT int ServerRegistCallbackParam(const CallbackParam* record) {
  return CancelHeld([&] { return net_protocol::ServerRegistCallbackParam(Server(), record); });
}
LIBRARY_EXPORT int ServerGetListenPort(void) {
  return CancelHeld([] { return net_protocol::ServerGetListenPort(Server()); });
}
LIBRARY_EXPORT int ServerSetListenPort(int32_t port) {
  return CancelHeld([&] { return net_protocol::ServerSetListenPort(Server(), port); });
}
LIBRARY_EXPORT int ServerBasicNetExit(void) {
  return CancelHeld([] { return net_protocol::ServerBasicNetExit(Server()); });
}
