// SPDX-License-Identifier: Apache-2.0
// A leaving stub that calls into the C library and then returns, as a stub written in C++
// does: its return runs the library's code after the count. The leaving check must refuse it.
#if defined(__aarch64__)
asm(".text\n.globl ReturningStub\n.type ReturningStub,%function\n.p2align 2\nReturningStub:\n"
    ".cfi_startproc\n"
    "  stp x29, x30, [sp, #-16]!\n  .cfi_def_cfa_offset 16\n"
    "  .cfi_offset 29, -16\n  .cfi_offset 30, -8\n"
    "  mov x29, sp\n"
    "  bl send\n"
    "  ldp x29, x30, [sp], #16\n"
    "  .cfi_restore 30\n  .cfi_restore 29\n  .cfi_def_cfa_offset 0\n"
    "  ret\n"
    ".cfi_endproc\n.size ReturningStub,.-ReturningStub\n");
#endif
