// SPDX-License-Identifier: Apache-2.0
/* A Windows host linked by lld-link against the zip's Quenlink.lib and Tivolan.lib (made
 * from the .def files), as a Microsoft-toolchain host links: no C runtime, only kernel32
 * and the two DLLs. Prints its verdict and exits with the number of failed checks. */
#include <quenlink.h>
#include <tivolan.h>

static void Say(const char* text) {
  DWORD written = 0, length = 0;
  while (text[length]) ++length;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, length, &written, NULL);
}

void Start(void) {
  UINT failures = 0;
  if (ClientSetConnectPort(QUENLINK_MIN_PORT - 1) != 1) ++failures;
  if (ClientSetConnectPort(23456) != 0 || ClientGetConnectPort() != 23456) ++failures;
  if (ServerGetListenPort() != QUENLINK_DEFAULT_PORT) ++failures;
  if (InitializeDisk(NULL, 7) != 0) ++failures;
  if (VDSAddAccessPath(NULL, NULL) != E_POINTER) ++failures;
  Say(failures ? "lld-link host failed\n" : "lld-link host passed\n");
  ExitProcess(failures);
}
