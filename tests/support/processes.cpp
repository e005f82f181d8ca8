/*
 * Looks at child processes through Linux's /proc and feeds text to readers through pipes. Both
 * pipe classes write from a thread of their own, because a pipe holds a limited amount and a
 * longer text would block the caller before its reader had started. Their destructors join that
 * thread before undoing the set-up.
 */
#include "support/processes.h"

#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string_view>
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
        // The command name stands in parentheses and may itself hold spaces or ')', so the last
        // ')' is the one that ends it. From "42 (a) b) S 7" the rest is "S 7", which gives parent
        // 7.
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
    // The kernel separates the arguments with NUL bytes, usually with one after the last, so the
    // result usually ends in a space.
    std::string text = read_file("/proc/" + std::to_string(process) + "/cmdline");
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

bool wait_until_a_child_opens(const std::string& path)
{
    std::error_code error;
    // The links under /proc name the resolved file, so the path is resolved too. It must exist
    // already, otherwise the answer is false at once.
    const std::filesystem::path target = std::filesystem::canonical(path, error);
    if (error)
        return false;
    // 3000 tries with 10 ms between them wait at least 30 seconds before giving up. A child that
    // exits during the scan just yields an error that is ignored.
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

namespace {

void write_everything(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        // A signal may interrupt the write before anything was taken, so it is tried again; other
        // errors end the writing quietly.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

PipedStandardInput::PipedStandardInput(std::string text)
{
    // Close-on-exec, so no program started meanwhile holds the writing end
    // and keeps its reader from seeing the end.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return;
    // Keeps the old standard input for the destructor. The dup2 after it leaves descriptor 0
    // without close-on-exec, so programs started later inherit the pipe.
    saved_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    writer_ = std::thread([fd = ends[1], text = std::move(text)] {
        write_everything(fd, text);
        ::close(fd);
    });
}

PipedStandardInput::~PipedStandardInput()
{
    // Waits until the whole text is in the pipe, so a text larger than the pipe holds must have
    // been read by then.
    if (writer_.joinable())
        writer_.join();
    if (saved_ >= 0) {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
}

NamedPipeWriter::NamedPipeWriter(std::string path, std::string text) : path_(std::move(path))
{
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    if (!made_)
        return;
    writer_ = std::thread([this, text = std::move(text)] {
        bool given = false;
        // Goes on opening and closing after the text was given: opening a named pipe for reading
        // waits for a writer, and a later reader is thus released with an empty stream.
        while (!done_.load()) {
            // Opens only while someone is reading, so it never waits for one.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                // The text is given once. Blocking mode is restored first, so that a full pipe
                // makes the write wait instead of cutting the text short.
                if (!given) {
                    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                    write_everything(fd, text);
                    given = true;
                }
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

NamedPipeWriter::~NamedPipeWriter()
{
    done_.store(true);
    if (writer_.joinable())
        writer_.join();
    // Removes the path just when this object made the pipe, so a file that was already there
    // stays.
    if (made_)
        ::unlink(path_.c_str());
}

}  // namespace cantora::test
