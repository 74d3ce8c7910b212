// SPDX-License-Identifier: Apache-2.0
// type_info as the Microsoft runtime lays it out (vtable, undecorated-name cache, decorated
// name); comparing, hashing and naming are the runtime DLL's.
#pragma once

#include <vcruntime_exception.h>

#ifdef __cplusplus
extern "C" {
// Left incomplete because only the address of the root node is passed on here; no code in this
// header depends on its layout.
struct __type_info_node;
extern __type_info_node __type_info_root_node;

struct __std_type_info_data {
  char const* _UndecoratedName;
  // Declared with length 1, but the characters run on past the end of the struct up to the
  // terminating zero, so sizeof does not cover the name and a member-wise copy would cut it to one
  // character; hence the deleted copies.
  char const _DecoratedName[1];
  __std_type_info_data() = delete;
  __std_type_info_data(__std_type_info_data const&) = delete;
  __std_type_info_data& operator=(__std_type_info_data const&) = delete;
};
_VCRTIMP int __cdecl __std_type_info_compare(__std_type_info_data const* a, __std_type_info_data const* b);
_VCRTIMP size_t __cdecl __std_type_info_hash(__std_type_info_data const* data);
_VCRTIMP char const* __cdecl __std_type_info_name(__std_type_info_data* data, __type_info_node* root);
}

extern "C++" {
class type_info {
 public:
  type_info(type_info const&) = delete;
  type_info& operator=(type_info const&) = delete;
  size_t hash_code() const noexcept { return __std_type_info_hash(&_Data); }
  // Equality is a comparison result of 0, not the same address, since two modules can each hold a
  // type_info for one type.
  bool operator==(type_info const& other) const noexcept { return __std_type_info_compare(&_Data, &other._Data) == 0; }
  bool operator!=(type_info const& other) const noexcept { return __std_type_info_compare(&_Data, &other._Data) != 0; }
  bool before(type_info const& other) const noexcept { return __std_type_info_compare(&_Data, &other._Data) < 0; }
  char const* name() const noexcept { return __std_type_info_name(&_Data, &__type_info_root_node); }
  char const* raw_name() const noexcept { return _Data._DecoratedName; }
  // Being virtual, it puts the vtable pointer ahead of _Data, which the layout relies on.
  virtual ~type_info() noexcept;

 private:
  // Mutable because name() is const yet hands the runtime a writable pointer, through which the
  // undecorated name is cached.
  mutable __std_type_info_data _Data;
};

namespace std {
using ::type_info;

class bad_cast : public exception {
 public:
  // The int only selects the base constructor that stores the pointer uncopied and leaves _DoFree
  // false, so the destructor never frees the literal.
  bad_cast() noexcept : exception("bad cast", 1) {}
  // The message must outlive the exception and its copies' source, as with a literal: only the
  // pointer is kept.
  static bad_cast __construct_from_string_literal(char const* const message) noexcept { return bad_cast(message, 1); }

 private:
  bad_cast(char const* const message, int) noexcept : exception(message, 1) {}
};

class bad_typeid : public exception {
 public:
  bad_typeid() noexcept : exception("bad typeid", 1) {}
  static bad_typeid __construct_from_string_literal(char const* const message) noexcept { return bad_typeid(message, 1); }

 private:
  // Lets the derived class reach the private constructor to pass its own message.
  friend class __non_rtti_object;
  bad_typeid(char const* const message, int) noexcept : exception(message, 1) {}
};

class __non_rtti_object : public bad_typeid {
 public:
  static __non_rtti_object __construct_from_string_literal(char const* const message) noexcept {
    return __non_rtti_object(message, 1);
  }

 private:
  __non_rtti_object(char const* const message, int) noexcept : bad_typeid(message, 1) {}
};
}  // namespace std
}
#endif
