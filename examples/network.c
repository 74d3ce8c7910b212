// SPDX-License-Identifier: Apache-2.0
/* Quenlink in a few lines: a server on a thread of this process answers each request with
 * its payload upper-cased; the client sends one frame and reads the reply whole.
 *   cc network.c $(pkg-config --cflags --libs quenlink) -lpthread -o network
 *   ./network [PORT] */
#define _POSIX_C_SOURCE 200809L /* pthreads and nanosleep in strict C */
#include <ctype.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <quenlink.h>

#define LOOPBACK 0x0100007fu /* 127.0.0.1 in network byte order */

/* The reply goes back in the request's buffer: here the same frame, payload upper-cased.
 * The return value is not looked at. */
static int UpperCase(uint8_t* buffer) {
  PacketItem header;
  memcpy(&header, buffer, QUENLINK_HEADER_SIZE);
  for (uint32_t i = 0; i < header.payload_size; ++i)
    buffer[QUENLINK_HEADER_SIZE + i] = (uint8_t)toupper(buffer[QUENLINK_HEADER_SIZE + i]);
  return 0;
}

static void* Serve(void* result) {
  *(int*)result = ServerStartUp(); /* returns once ServerBasicNetExit is called */
  return NULL;
}

/* Reads one reply whole: its first four bytes hold its length. */
static int ReadReply(uint8_t* reply, uint32_t capacity) {
  uint32_t have = 0, want = QUENLINK_HEADER_SIZE;
  while (have < want) {
    int got = ClientRecivePacket((char*)reply + have, (int32_t)(capacity - have));
    if (got <= 0) return -1;
    have += (uint32_t)got;
    if (have >= 4) memcpy(&want, reply, 4);
    if (want > capacity) return -1;
  }
  return (int)have;
}

int main(int argc, char** argv) {
  static uint8_t reply[QUENLINK_MAX_FRAME];
  const char text[] = "hello, quenlink";
  int port = argc > 1 ? atoi(argv[1]) : QUENLINK_DEFAULT_PORT;
  int server_result = 0, connected = 1, length = -1;
  pthread_t server;
  CallbackParam callback = {UpperCase, 0};
  PacketItem request;

  ServerSetListenPort(port);
  ClientSetConnectPort(port);
  ServerRegistCallbackParam(&callback);
  if (pthread_create(&server, NULL, Serve, &server_result) != 0) return 1;
  /* The server listens within moments; try for up to two seconds. */
  for (int attempt = 0; attempt < 40 && (connected = ClientNetConnect(LOOPBACK)) != 0; ++attempt) {
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  if (connected == 0) {
    memset(&request, 0, sizeof(request));
    request.payload_size = sizeof(text);
    request.packet_size = QUENLINK_HEADER_SIZE + request.payload_size;
    request.payload = (const uint8_t*)text;
    if (ClientSendPacket(&request) == 0) length = ReadReply(reply, sizeof(reply));
  }
  ClientBasicNetExit();
  ServerBasicNetExit();
  pthread_join(server, NULL);
  if (length < 0) {
    fprintf(stderr, "no reply on port %d (see the log, README \"Log\")\n", port);
    return 1;
  }
  printf("sent \"%s\", got back \"%s\"\n", text, (const char*)reply + QUENLINK_HEADER_SIZE);
  return server_result;
}
