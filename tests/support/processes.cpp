#include "support/processes.h"

#include "support/files.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

namespace cantora::test {

std::vector<pid_t> child_processes(pid_t parent_wanted)
{
    if (parent_wanted == 0)
        parent_wanted = ::getpid();
    std::vector<pid_t> children;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
            continue;
        const std::string stat = read_file(entry.path().string() + "/stat");
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos || end + 2 > stat.size())
            continue;
        std::istringstream fields(stat.substr(end + 2));
        std::string state;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent == parent_wanted)
            children.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return children;
}

std::string command_line(pid_t process)
{
    std::string text = read_file("/proc/" + std::to_string(process) + "/cmdline");
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

bool wait_until_a_child_opens(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    if (error)
        return false;
    for (int tries = 0; tries < 3000; ++tries) {
        for (const pid_t child : child_processes()) {
            std::error_code ignored;
            const std::string fds = "/proc/" + std::to_string(child) + "/fd";
            for (const auto& entry : std::filesystem::directory_iterator(fds, ignored))
                if (std::filesystem::read_symlink(entry.path(), ignored) == target)
                    return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace cantora::test
