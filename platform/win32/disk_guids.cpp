// SPDX-License-Identifier: Apache-2.0
// Defines the interface class GUIDs that <winioctl.h> declares and no import library holds.
#include <initguid.h>

#include "platform/disk_api.h"
