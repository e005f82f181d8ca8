// The processes a test's batch starts: each song converts in one of its own.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace cantora::test {

// The processes parent (this one by default) has started and not yet reaped.
std::vector<pid_t> child_processes(pid_t parent = 0);

// The process's arguments joined by spaces ("" once it has gone).
std::string command_line(pid_t process);

// Waits (up to 30 s) until one of them has the file open.
bool wait_until_a_child_opens(const std::string& path);

}  // namespace cantora::test
