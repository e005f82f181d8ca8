// The processes a test's batch starts: each song converts in one of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace cantora::test {

// The processes this one has started and not yet reaped.
std::vector<pid_t> child_processes();

// Waits (up to 30 s) until one of them has the file open.
bool wait_until_a_child_opens(const std::string& path);

}  // namespace cantora::test
