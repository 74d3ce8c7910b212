// SPDX-License-Identifier: Apache-2.0
// The exports of Quenlink and its two module-global endpoints.
#include "quenlink.h"

#include "common/export.h"
#include "common/module_unload.h"
#include "common/no_destructor.h"
#include "log/log.h"
#include "net/protocol.h"
#include "net/sockets.h"

namespace {

NoDestructor<basic_net_server::CBasicNetServer> g_server;
NoDestructor<basic_net_client::CBasicNetClient> g_client;

constexpr const char* kUnloadScope = "net_protocol::UnloadQuenlink";

// Server first: its connection threads log until they are gone, so the log path goes last.
// Only what still runs is stopped: stopping twice would end starts the library no longer
// holds. A thread that has not left in time keeps the library mapped where the platform
// allows it; otherwise the unload goes on.
void UnloadQuenlink() {
  if (!g_server->Teardown()) {
    if (net::Sockets().KeepLibraryLoaded())
      LogError(kUnloadScope, "a thread is still inside after %u ms, the library stays loaded",
               static_cast<unsigned>(net::Sockets().unload_wait_ms));
    else
      LogError(kUnloadScope, "a thread is still inside after %u ms, unloading all the same",
               static_cast<unsigned>(net::Sockets().unload_wait_ms));
  }
  g_client->CloseIfConnected();
  ReleaseLogFilePath();
}

}  // namespace

// The host thread's way through ServerStartUp: counted in first, and its last step before
// the export's leaving act is the seam a test holds it back at.
DEFINE_HOST_THREAD_EXPORT(ServerStartUp, ServeOnHostThread);

extern "C" int ServeOnHostThread() {
  platform::HostThreadEntering();
  int result = net_protocol::ServerStartUp(*g_server);
  net::Sockets().HostThreadLastStep();
  return result;
}

DEFINE_MODULE_UNLOAD(UnloadQuenlink)

LIBRARY_EXPORT int ClientNetConnect(uint32_t addr) { return net_protocol::ClientNetConnect(*g_client, addr); }
LIBRARY_EXPORT int ClientRecivePacket(char* buf, int32_t len) {
  return net_protocol::ClientRecivePacket(*g_client, buf, len);
}
LIBRARY_EXPORT int ClientSendPacket(const PacketItem* item) { return net_protocol::ClientSendPacket(*g_client, item); }
LIBRARY_EXPORT int ClientGetConnectPort(void) { return net_protocol::ClientGetConnectPort(*g_client); }
LIBRARY_EXPORT int ClientSetConnectPort(int32_t port) { return net_protocol::ClientSetConnectPort(*g_client, port); }
LIBRARY_EXPORT int ClientBasicNetExit(void) { return net_protocol::ClientBasicNetExit(*g_client); }

LIBRARY_EXPORT int ServerRegistCallbackParam(const CallbackParam* record) {
  return net_protocol::ServerRegistCallbackParam(*g_server, record);
}
LIBRARY_EXPORT int ServerGetListenPort(void) { return net_protocol::ServerGetListenPort(*g_server); }
LIBRARY_EXPORT int ServerSetListenPort(int32_t port) { return net_protocol::ServerSetListenPort(*g_server, port); }
LIBRARY_EXPORT int ServerBasicNetExit(void) { return net_protocol::ServerBasicNetExit(*g_server); }
