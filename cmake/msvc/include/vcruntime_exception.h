// SPDX-License-Identifier: Apache-2.0
// std::exception as the Microsoft runtime lays it out (vtable, message pointer, owns-flag):
// the runtime DLL copies and frees the message, so an exception thrown in one module is
// caught and destroyed in another.
#pragma once

#include <eh.h>
#include <vcruntime.h>

#ifdef __cplusplus
extern "C" {
struct __std_exception_data {
  char const* _What;
  bool _DoFree;
};
_VCRTIMP void __cdecl __std_exception_copy(__std_exception_data const* from, __std_exception_data* to);
_VCRTIMP void __cdecl __std_exception_destroy(__std_exception_data* data);
}

extern "C++" {
namespace std {
class exception {
 public:
  exception() noexcept : _Data() {}
  explicit exception(char const* const message) noexcept : _Data() {
    __std_exception_data const owned = {message, true};
    __std_exception_copy(&owned, &_Data);
  }
  exception(char const* const message, int) noexcept : _Data() { _Data._What = message; }
  exception(exception const& other) noexcept : _Data() { __std_exception_copy(&other._Data, &_Data); }
  exception& operator=(exception const& other) noexcept {
    if (this == &other) return *this;
    __std_exception_destroy(&_Data);
    __std_exception_copy(&other._Data, &_Data);
    return *this;
  }
  virtual ~exception() noexcept { __std_exception_destroy(&_Data); }
  [[nodiscard]] virtual char const* what() const { return _Data._What ? _Data._What : "Unknown exception"; }

 private:
  __std_exception_data _Data;
};

class bad_exception : public exception {
 public:
  bad_exception() noexcept : exception("bad exception", 1) {}
};

class bad_alloc : public exception {
 public:
  bad_alloc() noexcept : exception("bad allocation", 1) {}

 private:
  friend class bad_array_new_length;
  bad_alloc(char const* const message) noexcept : exception(message, 1) {}
};

class bad_array_new_length : public bad_alloc {
 public:
  bad_array_new_length() noexcept : bad_alloc("bad array new length") {}
};
}  // namespace std
}
#endif
