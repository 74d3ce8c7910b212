// SPDX-License-Identifier: Apache-2.0
// COM of the POSIX stand-in: per-thread initialisation, the task allocator, GUIDs and
// class creation for the classes served in-process here.
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/com_classes.h"
#include "platform/posix/windows_calls.h"
#include "platform/windows_base.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);

// How often this thread entered COM without leaving, and in which apartment.
thread_local int g_com_init_count = 0;
thread_local DWORD g_com_apartment = COINIT_MULTITHREADED;

const platform::ComClass* ServedClass(REFCLSID clsid) {
  platform::ComClassTable table = platform::ServedComClasses();
  for (std::size_t i = 0; i < table.count; ++i)
    if (*table.classes[i].clsid == clsid) return &table.classes[i];
  return nullptr;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD co_init) {
  DWORD apartment = co_init & COINIT_APARTMENTTHREADED;
  if (g_com_init_count > 0 && apartment != g_com_apartment) return RPC_E_CHANGED_MODE;
  g_com_apartment = apartment;
  return g_com_init_count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (g_com_init_count > 0) --g_com_init_count;
}

// The served classes, in-process whether the caller asks for a local server (as on
// Windows) or an in-process one.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD class_context, REFIID riid, LPVOID* object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (g_com_init_count == 0) return CO_E_NOTINITIALIZED;
  const platform::ComClass* served = ServedClass(clsid);
  if (!served || !(class_context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER))) return REGDB_E_CLASSNOTREG;
  if (outer) return CLASS_E_NOAGGREGATION;
  return served->create(riid, object);
}

LPVOID CoTaskMemAlloc(size_t size) { return std::malloc(size); }

void CoTaskMemFree(LPVOID memory) { std::free(memory); }

HRESULT CoCreateGuid(GUID* guid) {
  if (!guid) return E_INVALIDARG;
  unsigned char bytes[sizeof(GUID)];
  for (std::size_t got = 0; got < sizeof(bytes);) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno != EINTR) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::memcpy(guid, bytes, sizeof(GUID));
  guid->Data3 = static_cast<uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);  // version 4
  guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return S_OK;
}
