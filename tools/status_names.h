// SPDX-License-Identifier: Apache-2.0
// The volume service exports' statuses as a host shows them.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// "VDS_E_OBJECT_NOT_FOUND 0x80042405 (-2147212283): no volume has ...": the name where
// known, the number as usually written, in decimal as the log prints it, and what it means.
std::string StatusText(int32_t status);

}  // namespace host
