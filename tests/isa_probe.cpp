// Proves that the CPU under which it runs refuses what the pack must not
// use: it runs one SSE2, one SSE3 and one AVX instruction, each in a child
// process, and succeeds only when SSE2 runs and the other two raise SIGILL.
// Run under the emulated baseline CPU, it shows that the emulated test run
// would catch a kernel built for a newer processor.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

[[gnu::noinline]] void sse2_instruction() { asm volatile("addpd %%xmm0, %%xmm0" ::: "xmm0"); }
[[gnu::noinline]] void sse3_instruction() { asm volatile("haddps %%xmm0, %%xmm0" ::: "xmm0"); }
[[gnu::noinline]] void avx_instruction() { asm volatile("vaddps %%ymm0, %%ymm0, %%ymm0" ::: "xmm0"); }

// The signal that ended a child running fn, or 0 when it returned.
int signal_of(void (*fn)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    fn();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

bool expect(const char* what, void (*fn)(), int want) {
  const int got = signal_of(fn);
  std::printf("%-5s %s (%s)\n", what,
              got == SIGILL ? "raised SIGILL"
              : got == 0    ? "ran"
                            : "died otherwise",
              got == want ? "as expected" : "NOT as expected");
  return got == want;
}

}  // namespace

int main() {
  bool ok = expect("SSE2", sse2_instruction, 0);
  ok = expect("SSE3", sse3_instruction, SIGILL) && ok;
  ok = expect("AVX", avx_instruction, SIGILL) && ok;
  return ok ? 0 : 1;
}
