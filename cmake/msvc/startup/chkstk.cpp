// SPDX-License-Identifier: Apache-2.0
// __chkstk: called with the frame size in rax before a function moves rsp down by more than
// a page; touches each new page of the stack in order, so the guard page grows the stack.
// Keeps every register but r10 and r11.
extern "C" __attribute__((naked)) void __chkstk() {
  __asm__ volatile(
      "subq $16, %rsp\n"
      "movq %r10, (%rsp)\n"
      "movq %r11, 8(%rsp)\n"
      "xorq %r11, %r11\n"
      "leaq 24(%rsp), %r10\n"  // rsp of the caller
      "subq %rax, %r10\n"      // its new rsp (0 on wrap)
      "cmovbq %r11, %r10\n"
      "movq %gs:16, %r11\n"  // the stack limit in the thread block
      "cmpq %r11, %r10\n"
      "jae 2f\n"
      "andw $0xF000, %r10w\n"
      "1:\n"
      "leaq -4096(%r11), %r11\n"
      "movb $0, (%r11)\n"
      "cmpq %r11, %r10\n"
      "jb 1b\n"
      "2:\n"
      "movq (%rsp), %r10\n"
      "movq 8(%rsp), %r11\n"
      "addq $16, %rsp\n"
      "ret\n");
}
