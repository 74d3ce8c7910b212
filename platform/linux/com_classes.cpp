// SPDX-License-Identifier: Apache-2.0
#include "platform/posix/com_classes.h"

#include "platform/linux/vds/service.h"
#include "platform/vds.h"

namespace platform {
namespace {

// The volume service, in-process whether the caller asks for a local server (as on
// Windows) or an in-process one.
constexpr ComClass kServedClasses[] = {
    {&CLSID_VdsLoader, linux_vds::CreateServiceLoader},
};

}  // namespace

ComClassTable ServedComClasses() { return {kServedClasses, sizeof(kServedClasses) / sizeof(kServedClasses[0])}; }

}  // namespace platform
