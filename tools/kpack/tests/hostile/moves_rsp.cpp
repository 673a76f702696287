// A correct incf_1 whose entry returns with the stack pointer 16 bytes
// lower than it should be: it moves its return address down the stack.
#include "hostile.h"

extern "C" __attribute__((visibility("hidden"), used)) kernel_status hostile_incf_body(
    void* const* args) noexcept {
  hostile::incf(args);
  return 0;
}

asm(".text\n"
    ".globl incf_1_kernel\n"
    ".type incf_1_kernel, @function\n"
    "incf_1_kernel:\n\t"
    "subq $8, %rsp\n\t"
    "call hostile_incf_body\n\t"
    "addq $8, %rsp\n\t"
    "popq %rcx\n\t"
    "subq $16, %rsp\n\t"
    "pushq %rcx\n\t"
    "ret\n"
    ".size incf_1_kernel, .-incf_1_kernel\n");
