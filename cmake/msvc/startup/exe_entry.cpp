// SPDX-License-Identifier: Apache-2.0
// The console executable's entry point: arguments and environment from the UCRT, the
// module's initializers, main, and exit with its result. The module's atexit list is run
// by the runtime's exit, like every function registered with it.
#include <corecrt_startup.h>
#include <stdlib.h>

#include "crt_sections.h"

extern "C" {
int main(int argc, char** argv, char** envp);
void __cdecl __security_init_cookie(void);
}

extern "C" int mainCRTStartup() {
  __security_init_cookie();
  _set_app_type(_crt_console_app);
  if (_configure_narrow_argv(_crt_argv_unexpanded_arguments) != 0 || _initialize_narrow_environment() != 0 ||
      _crt_atexit(msvc_startup::RunModuleExitFunctions) != 0 || !msvc_startup::RunInitializers()) {
    _exit(255);
  }
  exit(main(*__p___argc(), *__p___argv(), _get_initial_narrow_environment()));
}
