// SPDX-License-Identifier: Apache-2.0
// This module's initializer tables and its own atexit list. A DLL runs its list when it is
// unloaded; an executable's list is run by the runtime's exit, like every other.
#include <stdlib.h>

#include "crt_sections.h"

#pragma section(".CRT$XIA", long, read)
#pragma section(".CRT$XIZ", long, read)
#pragma section(".CRT$XCA", long, read)
#pragma section(".CRT$XCZ", long, read)

extern "C" {
__declspec(allocate(".CRT$XIA")) _PIFV __xi_a[] = {nullptr};
__declspec(allocate(".CRT$XIZ")) _PIFV __xi_z[] = {nullptr};
__declspec(allocate(".CRT$XCA")) _PVFV __xc_a[] = {nullptr};
__declspec(allocate(".CRT$XCZ")) _PVFV __xc_z[] = {nullptr};

// The compiler's marker that floating point is used.
int _fltused = 0x9875;
}

namespace {
_onexit_table_t module_exit_table;
}

extern "C" int __cdecl atexit(void(__cdecl* function)(void)) {
  return _register_onexit_function(&module_exit_table, reinterpret_cast<_onexit_t>(function));
}

namespace msvc_startup {

bool RunInitializers() {
  if (_initialize_onexit_table(&module_exit_table) != 0) return false;
  if (_initterm_e(__xi_a, __xi_z) != 0) return false;
  _initterm(__xc_a, __xc_z);
  return true;
}

void RunModuleExitFunctions() { _execute_onexit_table(&module_exit_table); }

}  // namespace msvc_startup
