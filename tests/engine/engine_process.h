// Runs engine code in a separate process, so that what a run leaves behind
// for the whole process (the report file, the installed log sink, the log
// level) cannot leak into the other tests.
#pragma once

#include "support/files.h"

#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cantora::test {

struct ProcessResult {
    int exit_code = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
};

struct ProcessSetup {
    std::string directory;  // the child's current directory (empty: unchanged)
    // Environment changes: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> environment{{"CANTORA_REPORT", std::nullopt}};
};

// Runs body in a forked child whose standard output and error go to files in
// capture_dir; the child ends with body's result as its exit status.
inline ProcessResult run_in_child(const std::string& capture_dir, const ProcessSetup& setup,
                                  const std::function<int()>& body)
{
    const std::string out_path = capture_dir + "/child.out";
    const std::string err_path = capture_dir + "/child.err";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        if (!setup.directory.empty() && chdir(setup.directory.c_str()) != 0)
            _exit(127);
        for (const auto& [name, value] : setup.environment) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        const int status = body();
        std::fflush(nullptr);
        _exit(status & 0xff);
    }
    ProcessResult result;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

// An argument vector over args, ended by a null; valid while args is unchanged.
inline std::vector<char*> argv_of(std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

// Runs the built cantora-engine with these arguments (after the program name).
inline ProcessResult run_engine_program(const std::string& capture_dir, const std::vector<std::string>& args,
                                        const ProcessSetup& setup = {})
{
    return run_in_child(capture_dir, setup, [&args] {
        std::vector<std::string> all = {std::string(CANTORA_BINARY_DIR) + "/cantora-engine"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv = argv_of(all);
        execv(argv[0], argv.data());
        return 126;
    });
}

}  // namespace cantora::test
