// SPDX-License-Identifier: Apache-2.0
// The table of the operating system's socket and thread calls, filled from the port's
// functions (platform/socket_port.h).
#include "platform/socket_api.h"

#include "platform/socket_port.h"

namespace platform {
namespace {

// The pauses and the unload's wait of the operating system's table; tests install shorter ones.
constexpr DWORD kFullTablePauseMs = 30000;
constexpr DWORD kAcceptRetryPauseMs = 100;
constexpr DWORD kUnloadWaitMs = 5000;

constexpr NetApi PortNetApi() {
  NetApi api = {};
  api.WSAStartup = port::Startup;
  api.WSACleanup = port::Cleanup;
  api.WSAGetLastError = port::GetLastError;
  api.WSASetLastError = port::SetLastError;
  api.socket = port::Socket;
  api.setsockopt = port::SetOption;
  api.connect = port::Connect;
  api.bind = port::Bind;
  api.listen = port::Listen;
  api.accept = port::Accept;
  api.recv = port::Receive;
  api.WSASend = port::SendBuffers;
  api.closesocket = port::CloseSocket;
  api.InterruptSocket = port::InterruptSocket;
  api.ShutDownConnection = port::ShutDownConnection;
  api.WSACreateEvent = port::CreateEvent;
  api.WSACloseEvent = port::CloseEvent;
  api.WSASetEvent = port::SetEvent;
  api.WSAResetEvent = port::ResetEvent;
  api.WSAEventSelect = port::EventSelect;
  api.WSAWaitForMultipleEvents = port::WaitForMultipleEvents;
  api.StartThread = port::StartThread;
  api.WaitForThreadsToEnd = port::WaitForThreadsToEnd;
  api.WithdrawUnstartedThreads = port::WithdrawUnstartedThreads;
  api.ProcessIsExiting = port::ProcessIsExiting;
  api.KeepLibraryLoaded = port::KeepLibraryLoaded;
  api.HostThreadFirstStep = port::NoStep;
  api.HostThreadLastStep = port::NoStep;
  api.full_table_pause_ms = kFullTablePauseMs;
  api.accept_retry_pause_ms = kAcceptRetryPauseMs;
  api.unload_wait_ms = kUnloadWaitMs;
  return api;
}

}  // namespace

// Constant-initialised, so no thread goes through a guarded static's lock to reach it: on
// MinGW-w64 that lock gives the thread a record of the POSIX thread layer (a duplicate of
// its handle and an event) that a freed library leaves behind for every host thread.
template <>
const NetApi& Seam<NetApi>::System() {
  static constexpr NetApi api = PortNetApi();
  return api;
}

}  // namespace platform
