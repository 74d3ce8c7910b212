// SPDX-License-Identifier: Apache-2.0
/* Quenlink: TCP client and server endpoints exchanging length-prefixed frames.
 * Host header, usable from C (C99 and later) and C++: the records that cross the boundary
 * and the exported functions. Results: 0 success, 1 failure, unless noted; what failed is
 * in the log (README, "Log"). */
#ifndef QUENLINK_H
#define QUENLINK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUENLINK_VERSION_MAJOR 1
#define QUENLINK_VERSION_MINOR 0
#define QUENLINK_VERSION_PATCH 0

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
 * bytes. Called on several connection threads at once. Its return value is not looked at
 * (return 0); a reply length of more than QUENLINK_MAX_FRAME closes the connection. */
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

/* Client endpoint: one connection, no threads of its own; every call runs on the caller's. */

/* Connects to addr (IPv4, network byte order: the first octet in the lowest byte) on the
 * connect port, closing an earlier connection first; 0 or 1; blocks until the peer
 * answers or the system gives up (seconds for an unreachable address). */
int ClientNetConnect(uint32_t addr);
/* Reads what one receive gives, up to len bytes, into buf; the byte count, 0 when the peer
 * closed, or -1; blocks until bytes arrive, at most five minutes. */
int ClientRecivePacket(char* buf, int32_t len);
/* Sends the header and item->payload as one frame; 0 or 1 (also for an item whose
 * packet_size is not QUENLINK_HEADER_SIZE + payload_size, and after a reset, when it has
 * reconnected once); blocks until every byte is handed to the system. */
int ClientSendPacket(const PacketItem* item);
/* The connect port (QUENLINK_DEFAULT_PORT until set); does not block. */
int ClientGetConnectPort(void);
/* Sets the connect port for the next ClientNetConnect: 0, or 1 for a port outside
 * QUENLINK_MIN_PORT..QUENLINK_MAX_PORT; does not block. */
int ClientSetConnectPort(int32_t port);
/* Closes the connection, waking calls blocked on it; 0 or 1; does not block. */
int ClientBasicNetExit(void);

/* Server endpoint: ServerStartUp runs on the host's thread, every connection on a thread
 * of the library's. */

/* Registers record->callback for the frames that come after (a null record changes
 * nothing); always 0; does not block. */
int ServerRegistCallbackParam(const CallbackParam* record);
/* Listens on the listen port and serves up to 16 peers; 0 after a stop, 1 when the port
 * cannot be bound or a stopped server is started again; blocks until ServerBasicNetExit
 * from another thread. */
int ServerStartUp(void);
/* The listen port (QUENLINK_DEFAULT_PORT until set); does not block. */
int ServerGetListenPort(void);
/* Sets the listen port for the next ServerStartUp if it lies in
 * QUENLINK_MIN_PORT..QUENLINK_MAX_PORT; always 0; does not block. */
int ServerSetListenPort(int32_t port);
/* Stops ServerStartUp and every connection; 0 while an accept loop runs, 1 when none has
 * run; returns at once, the connections end on their own threads. */
int ServerBasicNetExit(void);

#ifdef __cplusplus
}
#endif

#endif
