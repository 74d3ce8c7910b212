// SPDX-License-Identifier: Apache-2.0
// The exports of Quenlink and its two module-global endpoints.
#include "quenlink.h"

#include "common/export.h"
#include "common/module_unload.h"
#include "common/no_destructor.h"
#include "log/log.h"
#include "net/protocol.h"
#include "net/sockets.h"
#include "platform/leave.h"

namespace {

NoDestructor<basic_net_server::CBasicNetServer> g_server;
NoDestructor<basic_net_client::CBasicNetClient> g_client;

constexpr const char* kUnloadScope = "net_protocol::UnloadQuenlink";

// Server first, then the client, whose closing wakes host threads blocked in its exports;
// the log path last, once nothing is left inside that could still log through it (kept
// for good when the library stays loaded for a thread still inside).
// Only what still runs is stopped: stopping twice would end starts the library no longer
// holds. A thread that has not left in time keeps the library mapped where the platform
// allows it; otherwise the unload goes on.
void UnloadQuenlink() {
  if (!g_server->Teardown([] { g_client->CloseIfConnected(); })) {
    if (net::Sockets().KeepLibraryLoaded()) {
      LogError(kUnloadScope, "a thread is still inside after %u ms, the library stays loaded",
               static_cast<unsigned>(net::Sockets().unload_wait_ms));
      return;
    }
    LogError(kUnloadScope, "a thread is still inside after %u ms, unloading all the same",
             static_cast<unsigned>(net::Sockets().unload_wait_ms));
  }
  ReleaseLogFilePath();
}

}  // namespace

// The bodies of the exports a host thread may block in (their stubs are net/host_exports.S):
// counted in first, then the work, between the first and the last step (the seams where a
// test sees the thread inside and holds it back), then the stub leaves. Without a record of its own the thread refuses at once.
template <typename Work>
platform::Departure* OnHostThread(const char* scope, int failure, Work work) {
  platform::Departure* departure = platform::HostThreadEntering();
  net::Sockets().HostThreadFirstStep();
  int result = failure;
  if (platform::MayServe(departure))
    result = work();
  else
    LogError(scope, "out of memory");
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
                      [&] { return net_protocol::ClientNetConnect(*g_client, addr); });
}
HOST_THREAD_BODY QuenlinkClientSendPacketOnHostThread(const PacketItem* item) {
  return OnHostThread("net_protocol::ClientSendPacket", 1,
                      [&] { return net_protocol::ClientSendPacket(*g_client, item); });
}
HOST_THREAD_BODY QuenlinkClientRecivePacketOnHostThread(char* buf, int32_t len) {
  return OnHostThread("net_protocol::ClientRecivePacket", -1,
                      [&] { return net_protocol::ClientRecivePacket(*g_client, buf, len); });
}
HOST_THREAD_BODY QuenlinkServerStartUpOnHostThread() {
  return OnHostThread("net_protocol::ServerStartUp", 1, [&] { return net_protocol::ServerStartUp(*g_server); });
}

DEFINE_MODULE_UNLOAD(UnloadQuenlink)

LIBRARY_EXPORT int ClientGetConnectPort(void) { return net_protocol::ClientGetConnectPort(*g_client); }
LIBRARY_EXPORT int ClientSetConnectPort(int32_t port) { return net_protocol::ClientSetConnectPort(*g_client, port); }
LIBRARY_EXPORT int ClientBasicNetExit(void) { return net_protocol::ClientBasicNetExit(*g_client); }

LIBRARY_EXPORT int ServerRegistCallbackParam(const CallbackParam* record) {
  return net_protocol::ServerRegistCallbackParam(*g_server, record);
}
LIBRARY_EXPORT int ServerGetListenPort(void) { return net_protocol::ServerGetListenPort(*g_server); }
LIBRARY_EXPORT int ServerSetListenPort(int32_t port) { return net_protocol::ServerSetListenPort(*g_server, port); }
LIBRARY_EXPORT int ServerBasicNetExit(void) { return net_protocol::ServerBasicNetExit(*g_server); }
