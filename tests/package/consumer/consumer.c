// SPDX-License-Identifier: Apache-2.0
/* A C host of both libraries, built against their installed headers and libraries (or
 * the build tree's): one request frame through Quenlink's server and client in this
 * process over loopback, the server's callback inverting the payload; and Tivolan's
 * C exports refusing what they must. Prints "consumer passed" and exits 0 when all holds.
 *   consumer [FIRST-PORT]    (without one, a first port of its own from the process id, so that
 *                            hosts run at once by other test runs try other ports) */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* nanosleep in strict C11 */
#endif
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <quenlink.h>
#include <tivolan.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#endif

#define PORTS_TO_TRY 20
#define LOOPBACK 0x0100007fu /* 127.0.0.1, first octet in the lowest byte */

static atomic_int server_result;
static uint8_t reply[QUENLINK_MAX_FRAME];

static int InvertPayload(uint8_t* buffer) {
  PacketItem header;
  memcpy(&header, buffer, sizeof(header));
  for (uint32_t i = 0; i < header.payload_size; ++i) buffer[QUENLINK_HEADER_SIZE + i] ^= 0xFF;
  return 0;
}

static void Pause(void) {
#ifdef _WIN32
  Sleep(50);
#else
  struct timespec pause = {0, 50 * 1000 * 1000};
  nanosleep(&pause, NULL);
#endif
}

#ifdef _WIN32
typedef HANDLE ServerThread;
static DWORD WINAPI RunServer(LPVOID unused) {
  (void)unused;
  atomic_store(&server_result, ServerStartUp());
  return 0;
}
static int StartServer(ServerThread* thread) {
  *thread = CreateThread(NULL, 0, RunServer, NULL, 0, NULL);
  return *thread != NULL;
}
static void JoinServer(ServerThread thread) {
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}
#else
typedef pthread_t ServerThread;
static void* RunServer(void* unused) {
  (void)unused;
  atomic_store(&server_result, ServerStartUp());
  return NULL;
}
static int StartServer(ServerThread* thread) { return pthread_create(thread, NULL, RunServer, NULL) == 0; }
static void JoinServer(ServerThread thread) { pthread_join(thread, NULL); }
#endif

/* Starts the server on the first free port from first_port and connects the client to it;
 * 0, the server stopped, if that fails. */
static int ServeAndConnect(int first_port, ServerThread* thread) {
  for (int port = first_port; port < first_port + PORTS_TO_TRY; ++port) {
    ServerSetListenPort(port);
    ClientSetConnectPort(port);
    atomic_store(&server_result, -1);
    if (!StartServer(thread)) return 0;
    for (int attempt = 0; attempt < 100 && atomic_load(&server_result) == -1; ++attempt) {
      if (ClientNetConnect(LOOPBACK) == 0) return port;
      Pause();
    }
    int listening = atomic_load(&server_result) == -1;
    if (listening) ServerBasicNetExit(); /* yet no connection: give up */
    JoinServer(*thread);
    if (listening) return 0;
  }
  return 0;
}

/* Reads the reply whole by its length field. */
static uint32_t ReadReply(void) {
  uint32_t held = 0, declared = QUENLINK_HEADER_SIZE;
  while (held < 4 || held < declared) {
    int count = ClientRecivePacket((char*)reply + held, (int32_t)(sizeof(reply) - held));
    if (count <= 0) return 0;
    held += (uint32_t)count;
    if (held >= 4) memcpy(&declared, reply, 4);
    if (declared > sizeof(reply)) return 0;
  }
  return held == declared ? held : 0;
}

static int RoundTrip(void) {
  static const char text[] = "frame from a C host";
  uint32_t size = (uint32_t)strlen(text);
  PacketItem item;
  memset(&item, 0, sizeof(item));
  item.packet_size = QUENLINK_HEADER_SIZE + size;
  item.payload_size = size;
  item.payload = (const uint8_t*)text;
  if (ClientSendPacket(&item) != 0 || ReadReply() != item.packet_size) return 0;
  for (uint32_t i = 0; i < size; ++i) {
    uint8_t restored = (uint8_t)(reply[QUENLINK_HEADER_SIZE + i] ^ 0xFFu);
    if (restored != (uint8_t)text[i]) return 0;
  }
  return 1;
}

static int Check(int holds, const char* what) {
  if (!holds) fprintf(stderr, "consumer: %s\n", what);
  return holds;
}

static int OwnFirstPort(void) {
#ifdef _WIN32
  unsigned long id = GetCurrentProcessId();
#else
  unsigned long id = (unsigned long)getpid();
#endif
  return 20000 + (int)(id % 20000);
}

int main(int argc, char** argv) {
  int first_port = argc > 1 ? atoi(argv[1]) : OwnFirstPort();
  CallbackParam callback = {InvertPayload, 0};
  ServerRegistCallbackParam(&callback);
  ServerThread thread;
  int port = ServeAndConnect(first_port, &thread);
  if (!Check(port != 0, "the server did not start or the client could not connect")) return 1;
  int passed = Check(RoundTrip(), "the reply is not the request with its payload inverted");
  ClientBasicNetExit();
  ServerBasicNetExit();
  JoinServer(thread);
  passed &= Check(atomic_load(&server_result) == 0, "ServerStartUp did not return 0 after ServerBasicNetExit");

  passed &= Check(InitializeDisk(NULL, 7) == 0, "InitializeDisk took partition style 7");
  passed &= Check(VDSAddAccessPath(NULL, NULL) == (int32_t)0x80004003, "VDSAddAccessPath(NULL) is not E_POINTER");
  if (passed) printf("consumer passed: one frame through port %d, Tivolan's refusals as documented\n", port);
  return passed ? 0 : 1;
}
