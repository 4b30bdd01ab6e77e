#pragma once
// What every benchmark program says of the machine it ran on: the
// processor's model and the processors this process may use (its
// affinity: a benchmark run under taskset says so). The benchmark
// programs' main (BenchmarkMain.cpp) puts it in the context and at the end
// of every run's label, so that a figure read anywhere says where it was
// measured.

#include <string>

namespace common::testing {

// "AMD EPYC, 8 cores" (the model as /proc/cpuinfo names it, "unknown
// processor" where it names none).
std::string benchmarkMachine();

// `summary` ("pointer over a still desktop: 6.1 % of a core, target 10 %")
// followed by the machine, as a benchmark's label or printed line.
std::string withMachine(const std::string& summary);

}  // namespace common::testing
