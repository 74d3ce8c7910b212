/* SPDX-License-Identifier: Apache-2.0 */
/* The exports a host thread may block in: each leaves through the stub of
   platform/leave.h, so the unload can wait for it and no instruction of the library runs
   once it has been counted out. The bodies are in net/exports.cpp. */
#include "platform/leave_asm.h"

HOST_THREAD_EXPORT ClientNetConnect, QuenlinkClientNetConnectOnHostThread
HOST_THREAD_EXPORT ClientSendPacket, QuenlinkClientSendPacketOnHostThread
HOST_THREAD_EXPORT ClientRecivePacket, QuenlinkClientRecivePacketOnHostThread
HOST_THREAD_EXPORT ServerStartUp, QuenlinkServerStartUpOnHostThread
