// SPDX-License-Identifier: Apache-2.0
// Wine's math.h completed to what the UCRT's declares: the functions Wine leaves out, the
// long double forms (long double is double in this ABI, so each calls the double one), and
// in C++ the classification functions instead of Wine's macros, as the UCRT has them.
#pragma once

#include_next <math.h>

#ifdef __cplusplus
extern "C" {
#endif
// Each type is its own evaluation type, which says that float and double expressions are computed
// without extra precision.
typedef float float_t;
typedef double double_t;

// These double forms must come before the long double wrappers below, since erfcl, fmal and nanl
// are compiled as calls to them.
_ACRTIMP double __cdecl erfc(double x);
_ACRTIMP float __cdecl erfcf(float x);
_ACRTIMP double __cdecl fma(double x, double y, double z);
_ACRTIMP float __cdecl fmaf(float x, float y, float z);
_ACRTIMP double __cdecl nan(const char* tag);
_ACRTIMP float __cdecl nanf(const char* tag);
_ACRTIMP double __cdecl nexttoward(double from, long double to);
_ACRTIMP float __cdecl nexttowardf(float from, long double to);

// Pastes an l onto the name and forwards, so acos yields acosl calling acos. The cast loses no
// bits because both types share one representation, and static linkage gives each source file its
// own copy, with nothing to import.
#define TIVOLAN_LONG_DOUBLE_1(name) \
  static __inline long double __cdecl name##l(long double x) { return name((double)x); }
// Functions with an int, pointer or third parameter fit neither macro and are written out after
// the lists.
#define TIVOLAN_LONG_DOUBLE_2(name) \
  static __inline long double __cdecl name##l(long double x, long double y) { return name((double)x, (double)y); }
// Each use expands to a whole function definition, so no semicolons follow. A name may be listed
// only if its double form is already declared.
TIVOLAN_LONG_DOUBLE_1(acos) TIVOLAN_LONG_DOUBLE_1(acosh) TIVOLAN_LONG_DOUBLE_1(asin) TIVOLAN_LONG_DOUBLE_1(asinh)
TIVOLAN_LONG_DOUBLE_1(atan) TIVOLAN_LONG_DOUBLE_1(atanh) TIVOLAN_LONG_DOUBLE_1(cbrt) TIVOLAN_LONG_DOUBLE_1(ceil)
TIVOLAN_LONG_DOUBLE_1(cos) TIVOLAN_LONG_DOUBLE_1(cosh) TIVOLAN_LONG_DOUBLE_1(erf) TIVOLAN_LONG_DOUBLE_1(erfc)
TIVOLAN_LONG_DOUBLE_1(exp) TIVOLAN_LONG_DOUBLE_1(exp2) TIVOLAN_LONG_DOUBLE_1(expm1) TIVOLAN_LONG_DOUBLE_1(fabs)
TIVOLAN_LONG_DOUBLE_1(floor) TIVOLAN_LONG_DOUBLE_1(lgamma) TIVOLAN_LONG_DOUBLE_1(log) TIVOLAN_LONG_DOUBLE_1(log10)
TIVOLAN_LONG_DOUBLE_1(log1p) TIVOLAN_LONG_DOUBLE_1(log2) TIVOLAN_LONG_DOUBLE_1(logb) TIVOLAN_LONG_DOUBLE_1(nearbyint)
TIVOLAN_LONG_DOUBLE_1(rint) TIVOLAN_LONG_DOUBLE_1(round) TIVOLAN_LONG_DOUBLE_1(sin) TIVOLAN_LONG_DOUBLE_1(sinh)
TIVOLAN_LONG_DOUBLE_1(sqrt) TIVOLAN_LONG_DOUBLE_1(tan) TIVOLAN_LONG_DOUBLE_1(tanh) TIVOLAN_LONG_DOUBLE_1(tgamma)
TIVOLAN_LONG_DOUBLE_1(trunc)
TIVOLAN_LONG_DOUBLE_2(atan2) TIVOLAN_LONG_DOUBLE_2(copysign) TIVOLAN_LONG_DOUBLE_2(fdim) TIVOLAN_LONG_DOUBLE_2(fmax)
TIVOLAN_LONG_DOUBLE_2(fmin) TIVOLAN_LONG_DOUBLE_2(fmod) TIVOLAN_LONG_DOUBLE_2(hypot) TIVOLAN_LONG_DOUBLE_2(nextafter)
TIVOLAN_LONG_DOUBLE_2(pow) TIVOLAN_LONG_DOUBLE_2(remainder)
#undef TIVOLAN_LONG_DOUBLE_1
#undef TIVOLAN_LONG_DOUBLE_2
static __inline long double __cdecl fmal(long double x, long double y, long double z) {
  // fma rounds once, after the addition; x * y + z could round twice and differ in the last bit.
  return fma((double)x, (double)y, (double)z);
}
// The fraction's magnitude lies in [0.5, 1) for finite nonzero input: 8.0 gives 0.5 and exponent
// 4.
static __inline long double __cdecl frexpl(long double x, int* exponent) { return frexp((double)x, exponent); }
static __inline int __cdecl ilogbl(long double x) { return ilogb((double)x); }
static __inline long double __cdecl ldexpl(long double x, int exponent) { return ldexp((double)x, exponent); }
static __inline long long __cdecl llrintl(long double x) { return llrint((double)x); }
static __inline long long __cdecl llroundl(long double x) { return llround((double)x); }
// long has 32 bits on Windows, so larger results need the llrintl and llroundl forms.
static __inline long __cdecl lrintl(long double x) { return lrint((double)x); }
static __inline long __cdecl lroundl(long double x) { return lround((double)x); }
static __inline long double __cdecl modfl(long double x, long double* whole) {
  // modf wants a double*, and a long double* is a different type despite the equal size, hence the
  // local. For -3.25 the whole part is -3.0 and the fraction -0.25; both carry the sign.
  double part;
  double fraction = modf((double)x, &part);
  *whole = part;
  return fraction;
}
static __inline long double __cdecl nanl(const char* tag) { return nan(tag); }
// nexttoward differs from nextafter only in its second parameter's type, which makes no difference
// here.
static __inline long double __cdecl nexttowardl(long double from, long double to) { return nextafter((double)from, (double)to); }
// The quotient is rounded to nearest, so the remainder can be negative: 7 and 4 give quotient 2
// and remainder -1.
static __inline long double __cdecl remquol(long double x, long double y, int* quotient) {
  return remquo((double)x, (double)y, quotient);
}
// Differs from scalbnl only in the exponent's type; both scale by a power of two, so 3.0 with
// exponent 4 gives 48.0.
static __inline long double __cdecl scalblnl(long double x, long exponent) { return scalbln((double)x, exponent); }
static __inline long double __cdecl scalbnl(long double x, int exponent) { return scalbn((double)x, exponent); }
#ifdef __cplusplus
}

#undef fpclassify
#undef signbit
#undef isinf
#undef isnan
#undef isfinite
#undef isnormal
#undef isgreater
#undef isgreaterequal
#undef isless
#undef islessequal
#undef islessgreater
#undef isunordered
extern "C++" {
// Templates cannot have C linkage, hence the extern "C++" block, and the macros had to be
// undefined first or they would expand inside these declarations.
template <class T> inline int fpclassify(T x) {
  // The builtin returns one of its first five arguments by position, so their order is fixed: NaN,
  // infinite, normal, subnormal, zero.
  return __builtin_fpclassify(FP_NAN, FP_INFINITE, FP_NORMAL, FP_SUBNORMAL, FP_ZERO, x);
}
// Reads the sign itself, so it is true for -0.0, where x < 0 is false.
template <class T> inline bool signbit(T x) { return __builtin_signbit(x); }
template <class T> inline bool isinf(T x) { return __builtin_isinf(x); }
template <class T> inline bool isnan(T x) { return __builtin_isnan(x); }
template <class T> inline bool isfinite(T x) { return __builtin_isfinite(x); }
// False for zero and subnormals as well as for infinities and NaN.
template <class T> inline bool isnormal(T x) { return __builtin_isnormal(x); }
// The comparison functions take two types so that float and double can be mixed. Unlike the >
// operator, they raise no invalid-operation flag for a quiet NaN; they just return false.
template <class T, class U> inline bool isgreater(T x, U y) { return __builtin_isgreater(x, y); }
template <class T, class U> inline bool isgreaterequal(T x, U y) { return __builtin_isgreaterequal(x, y); }
template <class T, class U> inline bool isless(T x, U y) { return __builtin_isless(x, y); }
template <class T, class U> inline bool islessequal(T x, U y) { return __builtin_islessequal(x, y); }
// Not the same as x != y, which is true when an operand is NaN; this is false then.
template <class T, class U> inline bool islessgreater(T x, U y) { return __builtin_islessgreater(x, y); }
// True if at least one operand is NaN, the case in which the five comparisons above are all false.
template <class T, class U> inline bool isunordered(T x, U y) { return __builtin_isunordered(x, y); }
}
#endif
