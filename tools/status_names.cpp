// SPDX-License-Identifier: Apache-2.0
#include "tools/status_names.h"

#include <cstdio>

#include "platform/vds.h"

namespace host {
namespace {

struct StatusName {
  HRESULT status;
  const char* name;
};

#define STATUS(name) {name, #name}
#define WIN32_STATUS(code) {HRESULT_FROM_WIN32(code), "HRESULT_FROM_WIN32(" #code ")"}
const StatusName kStatusNames[] = {
    STATUS(S_OK), STATUS(S_FALSE), STATUS(E_NOTIMPL), STATUS(E_NOINTERFACE), STATUS(E_POINTER), STATUS(E_FAIL),
    STATUS(E_UNEXPECTED), STATUS(E_OUTOFMEMORY), STATUS(E_INVALIDARG), STATUS(REGDB_E_CLASSNOTREG),
    STATUS(RPC_E_CHANGED_MODE), STATUS(CO_E_NOTINITIALIZED),
    STATUS(VDS_E_NOT_SUPPORTED), STATUS(VDS_E_OBJECT_NOT_FOUND), STATUS(VDS_E_INVALID_SPACE),
    STATUS(VDS_E_PARTITION_LIMIT_REACHED), STATUS(VDS_E_INVALID_OPERATION), STATUS(VDS_E_PATH_NOT_FOUND),
    STATUS(VDS_E_DISK_NOT_INITIALIZED), STATUS(VDS_E_INCOMPATIBLE_FILE_SYSTEM),
    STATUS(VDS_E_PARTITION_EXISTS_AT_RANGE),
    WIN32_STATUS(ERROR_FILE_NOT_FOUND), WIN32_STATUS(ERROR_ACCESS_DENIED), WIN32_STATUS(ERROR_NOT_READY),
    WIN32_STATUS(ERROR_NOT_SUPPORTED), WIN32_STATUS(ERROR_INSUFFICIENT_BUFFER), WIN32_STATUS(ERROR_DIR_NOT_EMPTY),
    WIN32_STATUS(ERROR_BUSY), WIN32_STATUS(ERROR_DIRECTORY),
};
#undef STATUS
#undef WIN32_STATUS

}  // namespace

std::string StatusText(int32_t status) {
  std::string name;
  for (const StatusName& known : kStatusNames)
    if (known.status == status) name = std::string(known.name) + " ";
  char number[40];
  std::snprintf(number, sizeof(number), "0x%08X (%d)", static_cast<unsigned>(status), status);
  return name + number;
}

}  // namespace host
