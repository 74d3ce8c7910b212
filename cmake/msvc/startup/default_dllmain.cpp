// SPDX-License-Identifier: Apache-2.0
// DllMain for a DLL that defines none; the linker takes it only then.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
