// The built cantora-batch (or another program) run as a child process, as a
// user runs it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace cantora::test {

struct ProgramRun {
    int status = -1;  // the exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs cantora-batch with exactly these arguments (no shell) in folder. While
// it runs, watch (when given) is called every few ms with the child's pid and
// what it has printed on standard output so far.
ProgramRun run_batch(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                             const std::function<void(pid_t, const std::string&)>& watch = {});

// The same for any program: a path, or a name looked up in PATH. Each
// "NAME=VALUE" of environment takes the place of the variable NAME of this
// process's environment in the child's.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& arguments,
                       const std::filesystem::path& folder,
                       const std::function<void(pid_t, const std::string&)>& watch = {},
                       const std::vector<std::string>& environment = {});

// The built cantora-batch's path.
std::string batch_program_path();

}  // namespace cantora::test
