#include "common/module_unload.h"
#include "log/log.h"

namespace {

void UnloadTivolan() { ReleaseLogFilePath(); }

}  // namespace

DEFINE_MODULE_UNLOAD(UnloadTivolan)
