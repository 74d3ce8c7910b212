// SPDX-License-Identifier: Apache-2.0
#include "host/quenlink_api.h"

#include "host/frame.h"
#include "host/host_support.h"

// Fills the table of exports by name, stopping at the first one missing, and uses it to send a
// request and read its reply whole.
bool LoadQuenlinkApi(const DynamicLibrary& library, QuenlinkApi* api, std::string* error) {
#define QUENLINK_GET_EXPORT(name) \
  if (!host::GetExport(library, #name, &api->name, error)) return false;
  QUENLINK_EXPORT_LIST(QUENLINK_GET_EXPORT)
#undef QUENLINK_GET_EXPORT
  return true;
}

size_t LibraryRoundTrip(const QuenlinkApi& api, const frame::Request& request, frame::FrameBuffer* reply,
                        std::string* error) {
  if (api.ClientSendPacket(&request.item()) != 0) {
    *error = "sending the request failed";
    return 0;
  }
  auto read_once = [&api](uint8_t* destination, size_t room) {
    // One receive may bring only part of a frame; ReadFrame repeats this call, and takes 0 or -1
    // as the end.
    return static_cast<long>(api.ClientRecivePacket(reinterpret_cast<char*>(destination),
                                                    static_cast<int32_t>(room)));
  };
  return frame::ReadFrame(read_once, reply->data(), reply->size(), error);
}
