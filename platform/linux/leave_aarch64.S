/* SPDX-License-Identifier: Apache-2.0 */
/* Leaving stubs for 64-bit Arm Linux (AAPCS64), included through platform/leave_asm.h.

   HOST_THREAD_EXPORT name, body defines the export `name`, which takes up to eight integer
   arguments and returns an int: it calls body with its arguments untouched (body returns
   the thread's Departure, platform/leave.h) and, as its last act, branches into the C
   library's strtol (as __strtol_internal, its ABI name) with the record's digits,
   &departed and base 36. strtol returns the result to the host through the link register the stub
   restored, and its store of the end pointer tells the unload the thread has left. That
   store depends on the text strtol read, so even on a weakly ordered processor it cannot
   become visible before strtol's last read of the record. */
#if !defined(__aarch64__) || !defined(__ELF__)
#error "leave_aarch64.S is for 64-bit Arm ELF"
#endif

/* Branch protection as the compiler was asked for it (-mbranch-protection): with return
   address signing the stub signs its saved link register, and PACIASP/PACIBSP is also
   the landing pad for the host's indirect call; with BTI alone that pad is BTI C. */
#if defined(__ARM_FEATURE_PAC_DEFAULT) && (__ARM_FEATURE_PAC_DEFAULT & 2)
#define LEAVE_ENTER pacibsp
#define LEAVE_AUTHENTICATE autibsp
#define LEAVE_KEY_FRAME .cfi_b_key_frame
#define LEAVE_SIGNED 1
#elif defined(__ARM_FEATURE_PAC_DEFAULT) && (__ARM_FEATURE_PAC_DEFAULT & 1)
#define LEAVE_ENTER paciasp
#define LEAVE_AUTHENTICATE autiasp
#define LEAVE_KEY_FRAME
#define LEAVE_SIGNED 1
#elif defined(__ARM_FEATURE_BTI_DEFAULT) && __ARM_FEATURE_BTI_DEFAULT
#define LEAVE_ENTER bti c
#define LEAVE_SIGNED 0
#else
#define LEAVE_ENTER
#define LEAVE_SIGNED 0
#endif

.macro HOST_THREAD_EXPORT name, body
  .text
  .globl \name
  .type \name, %function
  .p2align 2
\name:
  .cfi_startproc
#if LEAVE_SIGNED
  LEAVE_KEY_FRAME
  LEAVE_ENTER
  .cfi_negate_ra_state
#else
  LEAVE_ENTER
#endif
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 29, -16
  .cfi_offset 30, -8
  mov x29, sp
  bl \body
  ldp x29, x30, [sp], #16
  .cfi_restore 30
  .cfi_restore 29
  .cfi_def_cfa_offset 0
#if LEAVE_SIGNED
  LEAVE_AUTHENTICATE
  .cfi_negate_ra_state
#endif
  add x1, x0, #16
  ldr x0, [x0, #24]
  mov w2, #36
  mov w3, #0
  b __strtol_internal
  .cfi_endproc
  .size \name, . - \name
.endm

  .section .note.GNU-stack, "", %progbits

#if (defined(__ARM_FEATURE_BTI_DEFAULT) && __ARM_FEATURE_BTI_DEFAULT) || LEAVE_SIGNED
/* GNU_PROPERTY_AARCH64_FEATURE_1_AND: BTI (1) and PAC (2) as the compiler marks its own
   objects, so that the library stays marked for them. */
#if defined(__ARM_FEATURE_BTI_DEFAULT) && __ARM_FEATURE_BTI_DEFAULT
#define LEAVE_PROPERTY_BTI 1
#else
#define LEAVE_PROPERTY_BTI 0
#endif
  .section .note.gnu.property, "a"
  .p2align 3
  .long 4
  .long 16
  .long 5
  .asciz "GNU"
  .long 0xc0000000
  .long 4
  .long (LEAVE_PROPERTY_BTI | (LEAVE_SIGNED << 1))
  .long 0
#endif
  .text
