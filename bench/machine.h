// What the machine running the benchmark can do, measured in the same
// passes as the kernels: the clock (a chain of dependent integer additions,
// one cycle each), the rates of 16-byte loads and stores to L1, of plain
// instructions (nops: the front end's width), of the divider's four
// instructions, and the time of each maths-library call with the argument
// its kernel passes. The report prices each kernel's defined order with
// these (bench/report.py): its bound on this machine.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "rig.h"

namespace kp::bench {

struct Probe {
  std::string name;  // "clock", "load", ..., "logf"
  double ops;        // operations per benchmark iteration (cycles for "clock")
  void (*run)(benchmark::State&, const Rig*);
  const Rig* rig;  // the kernel whose argument a maths call takes, or null
};

// The probes, given the rigs of the kernels present (a maths call is probed
// when its kernel is present).
std::vector<Probe> machine_probes(const std::vector<const Rig*>& rigs);

}  // namespace kp::bench
