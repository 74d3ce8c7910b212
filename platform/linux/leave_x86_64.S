/* SPDX-License-Identifier: Apache-2.0 */
/* Leaving stubs for x86-64 Linux (System V ABI), included through platform/leave_asm.h.

   HOST_THREAD_EXPORT name, body defines the export `name`, which takes up to six integer
   arguments and returns an int: it calls body with its arguments untouched (body returns
   the thread's Departure, platform/leave.h) and, as its last act, jumps into the C
   library's strtol (as __strtol_internal, its ABI name that sanitizers leave alone) with
   the record's digits, &departed and base 36. strtol returns the result to the host, and
   its store of the end pointer tells the unload the thread has left. */
#if !defined(__x86_64__) || !defined(__ELF__)
#error "leave_x86_64.S is for x86-64 ELF"
#endif

/* Indirect-branch tracking: exports are reached through the PLT. */
#ifdef __CET__
#define LEAVE_LANDING_PAD endbr64
#else
#define LEAVE_LANDING_PAD
#endif

.macro HOST_THREAD_EXPORT name, body
  .text
  .globl \name
  .type \name, @function
  .p2align 4
\name:
  .cfi_startproc
  LEAVE_LANDING_PAD
  /* The zero pushed aligns the stack for the call and comes back as the fourth
     argument, __strtol_internal's group (none). */
  pushq $0
  .cfi_adjust_cfa_offset 8
  call \body@PLT
  movq 24(%rax), %rdi
  leaq 16(%rax), %rsi
  movl $36, %edx
  popq %rcx
  .cfi_adjust_cfa_offset -8
  jmp __strtol_internal@PLT
  .cfi_endproc
  .size \name, . - \name
.endm

  .section .note.GNU-stack, "", @progbits

#ifdef __CET__
/* GNU_PROPERTY_X86_FEATURE_1_AND with what -fcf-protection asked for, so that the
   library stays marked for IBT and shadow stacks. */
  .section .note.gnu.property, "a"
  .p2align 3
  .long 4
  .long 16
  .long 5
  .asciz "GNU"
  .long 0xc0000002
  .long 4
  .long __CET__
  .p2align 3
#endif
  .text
