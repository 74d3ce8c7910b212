// SPDX-License-Identifier: Apache-2.0
// The DLL entry point: sets the /GS cookie and runs the module's initializers before the
// library's DllMain sees the attach, and its atexit list (static destructors) after
// DllMain has seen the detach.
#include <windows.h>

#include "crt_sections.h"

extern "C" {
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
void __cdecl __security_init_cookie(void);
struct __type_info_node;
extern __type_info_node __type_info_root_node;
__declspec(dllimport) void __cdecl __std_type_info_destroy_list(__type_info_node* root);
}

extern "C" BOOL WINAPI _DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    __security_init_cookie();
    if (!msvc_startup::RunInitializers()) return FALSE;
  }
  BOOL result = DllMain(instance, reason, reserved);
  if (reason == DLL_PROCESS_DETACH || (reason == DLL_PROCESS_ATTACH && !result)) {
    msvc_startup::RunModuleExitFunctions();
    __std_type_info_destroy_list(&__type_info_root_node);
  }
  return result;
}
