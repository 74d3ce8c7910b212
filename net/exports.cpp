#include "common/module_unload.h"
#include "log/log.h"

namespace {

void UnloadQuenlink() { ReleaseLogFilePath(); }

}  // namespace

DEFINE_MODULE_UNLOAD(UnloadQuenlink)
