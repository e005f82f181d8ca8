// Step timings of "-benchmark_all".
//
// Every decode, encode and flush call is bracketed by two marks: the first
// (no label) only moves the base, the second logs the user CPU time spent
// since the base under its label, then moves the base on. Both do nothing
// unless "-benchmark_all" is on. Engine thread only.
#pragma once

#include <cstdint>

namespace cantora::engine {

// The label is a printf format; null marks the start of a timed step.
void benchmark_mark(const char* label_format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace cantora::engine
