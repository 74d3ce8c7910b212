// The work behind each export of Quenlink: the endpoint's method, the export's own summary
// line under "net_protocol::", and no exception past the boundary.
#pragma once

#include <cstdint>

#include "net/client.h"
#include "quenlink.h"

namespace net_protocol {

int ClientNetConnect(basic_net_client::CBasicNetClient& client, std::uint32_t addr);
int ClientRecivePacket(basic_net_client::CBasicNetClient& client, char* buf, std::int32_t len);
int ClientSendPacket(basic_net_client::CBasicNetClient& client, const PacketItem* item);
int ClientGetConnectPort(const basic_net_client::CBasicNetClient& client);
int ClientSetConnectPort(basic_net_client::CBasicNetClient& client, std::int32_t port);
int ClientBasicNetExit(basic_net_client::CBasicNetClient& client);


}  // namespace net_protocol
