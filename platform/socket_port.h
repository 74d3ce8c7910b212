// SPDX-License-Identifier: Apache-2.0
// The functions each port of the network core's calls defines (win32/, posix/), one for
// each entry of NetApi; platform/socket_api.cpp fills the table from them. Not for the core.
#pragma once

#include "platform/port_only.h"

#include "platform/socket_api.h"

namespace platform {
namespace port {

int Startup(WORD version, WSADATA* data);
int Cleanup();
int GetLastError();
void SetLastError(int error);
SOCKET Socket(int family, int type, int protocol);
int SetOption(SOCKET s, int level, int name, const char* value, int length);
int Connect(SOCKET s, const sockaddr* address, int length);
int Bind(SOCKET s, const sockaddr* address, int length);
int Listen(SOCKET s, int backlog);
SOCKET Accept(SOCKET s, sockaddr* address, int* length);
int Receive(SOCKET s, char* buffer, int length, int flags);
int SendBuffers(SOCKET s, WSABUF* buffers, DWORD count, DWORD* sent, DWORD flags);
int CloseSocket(SOCKET s);
void InterruptSocket(SOCKET s);
void ShutDownConnection(SOCKET s);
WSAEVENT CreateEvent();
bool CloseEvent(WSAEVENT event);
bool SetEvent(WSAEVENT event);
bool ResetEvent(WSAEVENT event);
int EventSelect(SOCKET s, WSAEVENT event, long network_events);
DWORD WaitForMultipleEvents(DWORD count, const WSAEVENT* events, DWORD timeout_ms);
bool StartThread(ThreadRoutine routine, void* argument);
bool WaitForThreadsToEnd(DWORD timeout_ms);
void WithdrawUnstartedThreads(ThreadRoutine withdrawn);
bool ProcessIsExiting();
bool KeepLibraryLoaded();
void NoStep();

}  // namespace port
}  // namespace platform
