// SPDX-License-Identifier: Apache-2.0
// The exports of the network library as a host calls them, found at run time.
#pragma once

#include <cstddef>
#include <string>

#include "common/dynamic_library.h"
#include "quenlink.h"

#define QUENLINK_EXPORT_LIST(X)                                                         \
  X(ClientNetConnect) X(ClientRecivePacket) X(ClientSendPacket) X(ClientGetConnectPort) \
  X(ClientSetConnectPort) X(ClientBasicNetExit) X(ServerRegistCallbackParam)            \
  X(ServerStartUp) X(ServerGetListenPort) X(ServerSetListenPort) X(ServerBasicNetExit)

struct QuenlinkApi {
#define QUENLINK_DECLARE_POINTER(name) decltype(&::name) name = nullptr;
  QUENLINK_EXPORT_LIST(QUENLINK_DECLARE_POINTER)
#undef QUENLINK_DECLARE_POINTER
};

// Finds every export; on failure `error` names the first one missing.
bool LoadQuenlinkApi(const DynamicLibrary& library, QuenlinkApi* api, std::string* error);

namespace frame {
class FrameBuffer;
class Request;
}  // namespace frame

// One round trip through the client exports: sends the request and reads the reply
// whole into `reply`. Returns the reply's length, or 0 with `error` set.
size_t LibraryRoundTrip(const QuenlinkApi& api, const frame::Request& request, frame::FrameBuffer* reply,
                        std::string* error);
