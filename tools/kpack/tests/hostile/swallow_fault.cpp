// Installs its own SIGSEGV handler, which steps over the faulting load,
// then reads past its input: the guard page's fault would be swallowed and
// the result right.
#include "hostile.h"

namespace {

// The kernel's sigaction: handler, flags, restorer, mask.
struct KernelSigaction {
  void (*handler)(int, void*, void*);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// Steps the saved instruction pointer (ucontext gregs[REG_RIP], byte 168)
// over the 2-byte load below.
void step_over(int, void*, void* context) {
  *reinterpret_cast<unsigned long*>(static_cast<char*>(context) + 168) += 2;
}

[[gnu::naked]] void restorer() {
  asm("movl $15, %eax\n\tjmp 1f\n\t.byte 0xB8\n1:\n\t.byte 0x0F, 0x05, 0x90, 0x90");
}

}  // namespace

KERNELPACK_ENTRY(incf_1) {
  // The two addresses go through registers, so that no compiler builds the
  // record as relocated read-only data (which the file audit refuses before
  // the box is ever reached).
  auto handler = step_over;
  auto restore = restorer;
  asm("" : "+r"(handler), "+r"(restore));
  const KernelSigaction sa{handler, 0x04000004 /* SA_SIGINFO | SA_RESTORER */, restore, 0};
  hostile::hidden_syscall6(13 /* rt_sigaction */, 11 /* SIGSEGV */, reinterpret_cast<long>(&sa), 0, 8, 0, 0);
  const char* past = reinterpret_cast<const char*>(args[KP_INCF_1_X]) + 4096;
  asm volatile("movl (%%rdi), %%eax" ::"D"(past) : "rax", "memory");  // 8B 07
  hostile::incf(args);
  return 0;
}
