/*
 * Runs a program as a child process and collects its exit status and what it printed. run_batch
 * only fills in the path of cantora-batch; run_program prepares the environment and arguments,
 * forks, then polls the child and shows its output so far to the watcher. Output goes through two
 * hidden files in the working folder, which are removed at the end, so two runs at once need
 * different folders.
 */
#include "batch_program.h"

#include "sample_media.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

namespace cantora::test {

std::string batch_program_path() { return std::string(CANTORA_BINARY_DIR) + "/cantora-batch"; }

ProgramRun run_batch(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                             const std::function<void(pid_t, const std::string&)>& watch)
{
    return run_program(batch_program_path(), arguments, folder, watch);
}

ProgramRun run_program(const std::string& program, const std::vector<std::string>& arguments,
                       const std::filesystem::path& folder, const std::function<void(pid_t, const std::string&)>& watch,
                       const std::vector<std::string>& environment)
{
    std::vector<std::string> variables = environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string_view inherited(*variable);
        // The '=' takes part in the comparison, so a given "PATH=/x" replaces the inherited PATH
        // but not a variable named PATHS.
        const auto same_name = [&inherited](const std::string& given) {
            return inherited.substr(0, inherited.find('=') + 1) == given.substr(0, given.find('=') + 1);
        };
        if (std::none_of(environment.begin(), environment.end(), same_name))
            variables.emplace_back(inherited);
    }
    // The pointers lead into the strings of variables, which must not grow or change from here on.
    // Both arrays are built before the fork, so the child allocates nothing.
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    const std::string out_path = (folder / ".stdout").string();
    const std::string err_path = (folder / ".stderr").string();
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    ProgramRun run;
    const pid_t child = fork();
    if (child == 0) {
        // Opened before chdir, since a relative folder would lead elsewhere after it.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::chdir(folder.c_str()) != 0)
            _exit(127);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execvpe(program.c_str(), argv.data(), envp.data());
        // Reached only when exec failed. _exit leaves without running the test process's exit
        // handlers or flushing its copied buffers.
        _exit(127);
    }
    while (child > 0) {
        int wait_status = 0;
        const pid_t done = ::waitpid(child, &wait_status, WNOHANG);
        // A child ended by a signal leaves status at -1, as does a failed fork, which skips the
        // loop.
        if (done == child && WIFEXITED(wait_status))
            run.status = WEXITSTATUS(wait_status);
        if (done != 0)
            break;
        if (watch)
            watch(child, read_file(out_path));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return run;
}

}  // namespace cantora::test
