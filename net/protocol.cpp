// SPDX-License-Identifier: Apache-2.0
#include "net/protocol.h"

#include "common/guarded.h"
#include "log/log.h"
#include "net/sockets.h"

namespace net_protocol {
namespace {

// Logs the export's summary line when the method failed, and passes its result on.
int Summarised(int result, const char* scope, const char* message) {
  if (result == 1) LogError(scope, "%s", message);
  return result;
}

}  // namespace

int ClientNetConnect(basic_net_client::CBasicNetClient& client, std::uint32_t addr) {
  return Guarded(FailWith(1), [&] { return client.ClientConnect(addr); });
}

int ClientRecivePacket(basic_net_client::CBasicNetClient& client, char* buf, std::int32_t len) {
  return Guarded(FailWith(-1), [&] {
    int received = client.RecivePacket(buf, len);
    if (received == -1)
      LogError("net_protocol::ClientRecivePacket", "recv failed with error:%d, recv_num_bytes:%d",
               net::Sockets().WSAGetLastError(), received);
    return received;
  });
}

int ClientSendPacket(basic_net_client::CBasicNetClient& client, const PacketItem* item) {
  return Guarded(FailWith(1), [&] {
    return Summarised(client.SendItem(item), "net_protocol::ClientSendPacket", "SendItem failed");
  });
}

int ClientGetConnectPort(const basic_net_client::CBasicNetClient& client) {
  return client.GetClientConnectPort();
}

int ClientSetConnectPort(basic_net_client::CBasicNetClient& client, std::int32_t port) {
  return client.SetClientConnectPort(port);
}

int ClientBasicNetExit(basic_net_client::CBasicNetClient& client) {
  return Guarded(FailWith(1), [&] {
    return Summarised(client.BasicNetClientExit(), "net_protocol::ClientBasicNetExit",
                      "BasicNetClientExit failed");
  });
}

// A null record would be read through; it changes nothing instead.
int ServerRegistCallbackParam(basic_net_server::CBasicNetServer& server, const CallbackParam* record) {
  if (record == nullptr)
    LogError("net_protocol::ServerRegistCallbackParam", "parameter error");
  else
    server.RegistCallback(record->callback);
  return 0;
}

int ServerStartUp(basic_net_server::CBasicNetServer& server) {
  return Guarded(FailWith(1), [&] {
    return Summarised(server.ServerStart(), "net_protocol::ServerStartUp", "ServerStart failed");
  });
}

int ServerGetListenPort(const basic_net_server::CBasicNetServer& server) {
  return server.GetServerListenPort();
}

int ServerSetListenPort(basic_net_server::CBasicNetServer& server, std::int32_t port) {
  server.SetServerListenPort(port);
  return 0;
}

int ServerBasicNetExit(basic_net_server::CBasicNetServer& server) {
  return Guarded(FailWith(1), [&] {
    return Summarised(server.BasicNetServerExit(), "net_protocol::ServerBasicNetExit",
                      "BasicNetServerExit failed");
  });
}

}  // namespace net_protocol
