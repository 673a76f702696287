// The machine probes of machine.h. Each is a loop of 64 rounds written in
// assembly, so that the compiler neither drops nor reorders what is timed;
// a benchmark iteration runs the whole loop once.
#include "machine.h"

#include <math.h>

#include <cstring>
#include <string_view>

#include "kernelpack/slots.h"

namespace kp::bench {
namespace {

// 64 rounds of BODY, a dec/jnz loop around it.
#define KP_ROUNDS(BODY, ...)                                                    \
  do {                                                                          \
    long rounds = 64;                                                           \
    asm volatile("1:\n" BODY "dec %0\n jnz 1b\n" : "+r"(rounds) : __VA_ARGS__); \
  } while (0)

// 16 one-cycle additions in a chain per round: 1024 cycles per iteration.
void clock_chain(benchmark::State& state, const Rig*) {
  for (auto _ : state) {
    long x = 0;
    long rounds = 64;
    asm volatile("1:\n .rept 16\n add $1, %0\n .endr\n dec %1\n jnz 1b\n" : "+r"(x), "+r"(rounds) : : "cc");
  }
}

alignas(64) float block[64];

// 16 aligned 16-byte loads of one 256-byte block per round, independent of
// one another.
void loads(benchmark::State& state, const Rig*) {
  for (auto _ : state) {
    KP_ROUNDS(
        ".irp off, 0,16,32,48,64,80,96,112,128,144,160,176,192,208,224,240\n"
        " movaps \\off(%1), %%xmm0\n .endr\n",
        "r"(block)
        : "cc", "xmm0");
  }
}

// 16 aligned 16-byte stores per round, to consecutive blocks (the kernels'
// output pattern).
void stores(benchmark::State& state, const Rig*) {
  for (auto _ : state) {
    KP_ROUNDS(
        ".irp off, 0,16,32,48,64,80,96,112,128,144,160,176,192,208,224,240\n"
        " movaps %%xmm0, \\off(%1)\n .endr\n",
        "r"(block)
        : "cc", "memory");
  }
}

// 32 nops per round, plus the loop's dec and jnz: 34 instructions a round,
// as callgrind counts them. No instruction of a kernel goes through faster.
void nops(benchmark::State& state, const Rig*) {
  for (auto _ : state) KP_ROUNDS(".rept 32\n nop\n .endr\n", "i"(0) : "cc");
}

// The divider: 8 independent OPs a round, each on a fresh copy of 1.5 (the
// copy breaks the dependence that the scalar forms have on their
// destination) with 1.25 as the operand.
#define KP_DIVIDER(NAME, OP)                                                                       \
  void NAME(benchmark::State& state, const Rig*) {                                                 \
    const float one_and_half[4] = {1.5f, 1.5f, 1.5f, 1.5f};                                        \
    const float one_and_quarter[4] = {1.25f, 1.25f, 1.25f, 1.25f};                                 \
    for (auto _ : state) {                                                                         \
      KP_ROUNDS(                                                                                   \
          " movups %1, %%xmm9\n movups %2, %%xmm8\n"                                               \
          ".irp r, 0,1,2,3,4,5,6,7\n movaps %%xmm9, %%xmm\\r\n " OP " %%xmm8, %%xmm\\r\n .endr\n", \
          "m"(one_and_half), "m"(one_and_quarter)                                                  \
          : "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9"); \
    }                                                                                              \
  }
KP_DIVIDER(sqrtps, "sqrtps")
KP_DIVIDER(divps, "divps")
KP_DIVIDER(sqrtss, "sqrtss")
KP_DIVIDER(divss, "divss")
#undef KP_DIVIDER

float read(const Rig* rig, std::size_t slot) {
  float x;
  std::memcpy(&x, rig->args[slot], sizeof x);
  return x;
}

// The maths calls, through a pointer the compiler cannot see through, with
// the argument the kernel passes on the benchmark's input.
float (*volatile logf_p)(float) = &logf;
float (*volatile expf_p)(float) = &expf;
float (*volatile fmodf_p)(float, float) = &fmodf;

void call_logf(benchmark::State& state, const Rig* rig) {
  const float x = read(rig, KP_LNSCORE_1_LOG_ARG);
  for (auto _ : state) benchmark::DoNotOptimize(logf_p(x));
}
void call_expf(benchmark::State& state, const Rig* rig) {
  const float x = -read(rig, KP_DECAY_1_X);
  for (auto _ : state) benchmark::DoNotOptimize(expf_p(x));
}
void call_fmodf(benchmark::State& state, const Rig* rig) {
  std::int32_t i;
  std::memcpy(&i, rig->args[KP_PERIOD20_1_X], sizeof i);
  const float x = static_cast<float>(i);
  for (auto _ : state) benchmark::DoNotOptimize(fmodf_p(x, 20.0f));
}

}  // namespace

std::vector<Probe> machine_probes(const std::vector<const Rig*>& rigs) {
  std::vector<Probe> probes = {
      {"clock", 1024, clock_chain, nullptr}, {"load", 1024, loads, nullptr},
      {"store", 1024, stores, nullptr},      {"nop", 64 * 34, nops, nullptr},
      {"sqrtps", 512, sqrtps, nullptr},      {"divps", 512, divps, nullptr},
      {"sqrtss", 512, sqrtss, nullptr},      {"divss", 512, divss, nullptr},
  };
  const struct {
    std::string_view kernel, call;
    void (*run)(benchmark::State&, const Rig*);
  } calls[] = {{"lnscore_1", "logf", call_logf},
               {"decay_1", "expf", call_expf},
               {"period20_1", "fmodf", call_fmodf}};
  for (const auto& c : calls) {
    for (const Rig* rig : rigs) {
      if (rig->kernel->name == c.kernel) probes.push_back({std::string(c.call), 1, c.run, rig});
    }
  }
  return probes;
}

}  // namespace kp::bench
