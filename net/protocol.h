// SPDX-License-Identifier: Apache-2.0
// The work behind each export of Quenlink, one function of the export's name each: it calls
// the method of the endpoint the export works on (the library's client or server, which
// net/exports.cpp hands in), logs the export's own summary line when that method fails, and
// lets no exception past (the export then gives its failure result: 1, or -1 for
// ClientRecivePacket). Not the wire format, which is net/frame.h's: the namespace is named
// for the scope of those lines, "net_protocol::<export>", which hosts and tools read.
#pragma once

#include <cstdint>

#include "net/client.h"
#include "net/server.h"
#include "quenlink.h"

namespace net_protocol {

int ClientNetConnect(basic_net_client::CBasicNetClient& client, std::uint32_t addr);
int ClientRecivePacket(basic_net_client::CBasicNetClient& client, char* buf, std::int32_t len);
int ClientSendPacket(basic_net_client::CBasicNetClient& client, const PacketItem* item);
int ClientGetConnectPort(const basic_net_client::CBasicNetClient& client);
int ClientSetConnectPort(basic_net_client::CBasicNetClient& client, std::int32_t port);
int ClientBasicNetExit(basic_net_client::CBasicNetClient& client);

int ServerRegistCallbackParam(basic_net_server::CBasicNetServer& server, const CallbackParam* record);
int ServerStartUp(basic_net_server::CBasicNetServer& server);
int ServerGetListenPort(const basic_net_server::CBasicNetServer& server);
int ServerSetListenPort(basic_net_server::CBasicNetServer& server, std::int32_t port);
int ServerBasicNetExit(basic_net_server::CBasicNetServer& server);

}  // namespace net_protocol
