/* SPDX-License-Identifier: Apache-2.0 */
/* Leaving stubs for x86-64 Windows (Microsoft x64 ABI, GNU assembler syntax), included
   through platform/leave_asm.h.

   HOST_THREAD_EXPORT name, body defines the export `name`, which takes up to four integer
   arguments (in registers) and returns an int: it calls body with its arguments untouched
   (body returns the thread's Departure, platform/leave.h) and, as its last act, jumps into
   the C runtime DLL's strtol with the record's digits, &departed and base 36. strtol returns
   the result to the host, and its store of the end pointer tells the unload the thread
   has left.

   THREAD_EXIT name, body defines a thread routine (DWORD WINAPI name(void*)): it calls body
   with the argument, which runs the thread's work and returns the semaphore its departure
   is counted on, and as its last act jumps into kernel32's ReleaseSemaphore(semaphore, 1,
   NULL), which returns into the system's thread start. The exit code is that result.

   Both end in the epilogue form the x64 unwinder knows: add rsp, then an indirect jmp
   through the import address table. */
#if !defined(__x86_64__) && !defined(_M_X64)
#error "leave_x86_64.S is for x86-64"
#endif

#ifdef __CET__
#define LEAVE_LANDING_PAD endbr64
#else
#define LEAVE_LANDING_PAD
#endif

.macro LEAVE_PROLOGUE name
  .text
  .globl \name
  .def \name; .scl 2; .type 32; .endef
  .p2align 4
\name:
  .seh_proc \name
  LEAVE_LANDING_PAD
  subq $40, %rsp
  .seh_stackalloc 40
  .seh_endprologue
.endm

.macro HOST_THREAD_EXPORT name, body
  LEAVE_PROLOGUE \name
  call \body
  movq 24(%rax), %rcx
  leaq 16(%rax), %rdx
  movl $36, %r8d
  addq $40, %rsp
  rex64 jmp *__imp_strtol(%rip)
  .seh_endproc
.endm

.macro THREAD_EXIT name, body
  LEAVE_PROLOGUE \name
  call \body
  movq %rax, %rcx
  movl $1, %edx
  xorl %r8d, %r8d
  addq $40, %rsp
  rex64 jmp *__imp_ReleaseSemaphore(%rip)
  .seh_endproc
.endm
