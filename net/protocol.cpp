#include "net/protocol.h"

#include "log/log.h"
#include "net/sockets.h"

namespace net_protocol {
namespace {

// Runs the call; an exception becomes the export's failure result.
template <typename Call>
int Guarded(int failure, Call call) {
  try {
    return call();
  } catch (...) {
    return failure;
  }
}

// Logs the export's summary line when the method failed, and passes its result on.
int Summarised(int result, const char* scope, const char* message) {
  if (result == 1) LogError(scope, "%s", message);
  return result;
}

}  // namespace

int ClientNetConnect(basic_net_client::CBasicNetClient& client, std::uint32_t addr) {
  return Guarded(1, [&] { return client.ClientConnect(addr); });
}

int ClientRecivePacket(basic_net_client::CBasicNetClient& client, char* buf, std::int32_t len) {
  return Guarded(-1, [&] {
    int received = client.RecivePacket(buf, len);
    if (received == -1)
      LogError("net_protocol::ClientRecivePacket", "recv failed with error:%d, recv_num_bytes:%d",
               net::Sockets().WSAGetLastError(), received);
    return received;
  });
}

int ClientSendPacket(basic_net_client::CBasicNetClient& client, const PacketItem* item) {
  return Guarded(1, [&] {
    return Summarised(client.SendItem(item), "net_protocol::ClientSendPacket", "SendItem failed");
  });
}

int ClientGetConnectPort(const basic_net_client::CBasicNetClient& client) {
  return client.GetClientConnectPort();
}

int ClientSetConnectPort(basic_net_client::CBasicNetClient& client, std::int32_t port) {
  return Guarded(1, [&] { return client.SetClientConnectPort(port); });
}

int ClientBasicNetExit(basic_net_client::CBasicNetClient& client) {
  return Guarded(1, [&] {
    return Summarised(client.BasicNetClientExit(), "net_protocol::ClientBasicNetExit",
                      "BasicNetClientExit failed");
  });
}

}  // namespace net_protocol
