// SPDX-License-Identifier: Apache-2.0
/* Quenlink: TCP client and server endpoints exchanging length-prefixed frames.
 * Host header: the records that cross the boundary and the exported functions.
 * Results: 0 success, 1 failure, unless noted. */
#ifndef QUENLINK_H
#define QUENLINK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUENLINK_HEADER_SIZE 110
#define QUENLINK_MAX_PAYLOAD 2097152u                                  /* 2 MiB */
#define QUENLINK_MAX_FRAME (QUENLINK_MAX_PAYLOAD + QUENLINK_HEADER_SIZE) /* 2097262 */

/* The TCP port of both endpoints until set, and the ports they take. */
#define QUENLINK_DEFAULT_PORT 12121
#define QUENLINK_MIN_PORT 1000
#define QUENLINK_MAX_PORT 65535

/* The 110-byte header the host fills for ClientSendPacket. Packed, little-endian.
 * packet_size must be QUENLINK_HEADER_SIZE + payload_size. */
#pragma pack(push, 1)
typedef struct PacketItem {
  uint32_t packet_size;
  uint8_t header_data[94];
  uint32_t payload_size;
  const uint8_t* payload; /* not read when payload_size is 0 */
} PacketItem;
#pragma pack(pop)

/* The packet callback gets the connection's receive buffer (QUENLINK_MAX_FRAME bytes)
 * holding one request frame, and leaves the reply there, its length in the first four
 * bytes. Called on several connection threads at once. */
typedef int (*PacketCallback)(uint8_t* buffer);

typedef struct CallbackParam {
  PacketCallback callback;
  int32_t param; /* carried for the host; unused by the library */
} CallbackParam;

/* The layout pinned for every host language that can check it. */
#if defined(__cplusplus)
#define QUENLINK_LAYOUT_CHECK(condition, text) static_assert(condition, text)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QUENLINK_LAYOUT_CHECK(condition, text) _Static_assert(condition, text)
#endif
#ifdef QUENLINK_LAYOUT_CHECK
QUENLINK_LAYOUT_CHECK(sizeof(PacketItem) == 110, "PacketItem is 110 bytes");
QUENLINK_LAYOUT_CHECK(offsetof(PacketItem, payload_size) == 98, "payload_size at 98");
QUENLINK_LAYOUT_CHECK(offsetof(PacketItem, payload) == 102, "payload at 102");
QUENLINK_LAYOUT_CHECK(sizeof(CallbackParam) == 16, "CallbackParam is a pointer and an int");
#undef QUENLINK_LAYOUT_CHECK
#endif

/* Client endpoint. addr: IPv4 address in network byte order; a new connection
 * replaces and closes the earlier one. */
int ClientNetConnect(uint32_t addr);
int ClientRecivePacket(char* buf, int32_t len); /* bytes of one read, or -1 */
int ClientSendPacket(const PacketItem* item);   /* 1 also for an item refused */
int ClientGetConnectPort(void);
int ClientSetConnectPort(int32_t port); /* QUENLINK_MIN_PORT..QUENLINK_MAX_PORT */
int ClientBasicNetExit(void);

/* Server endpoint. ServerStartUp blocks until ServerBasicNetExit from another thread. */
int ServerRegistCallbackParam(const CallbackParam* record); /* always 0 */
int ServerStartUp(void);
int ServerGetListenPort(void);
int ServerSetListenPort(int32_t port); /* always 0; QUENLINK_MIN_PORT..QUENLINK_MAX_PORT taken */
int ServerBasicNetExit(void);

#ifdef __cplusplus
}
#endif

#endif
