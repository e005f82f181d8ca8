// The processes a test's batch starts: each song converts in one of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace cantora::test {

// The processes parent (this one by default) has started and not yet reaped.
std::vector<pid_t> child_processes(pid_t parent = 0);

// The process's arguments joined by spaces ("" once it has gone).
std::string command_line(pid_t process);

// Waits (up to 30 s) until one of them has the file open.
bool wait_until_a_child_opens(const std::string& path);

// While it lives, this process's standard input, and so that of every
// program it starts, is a pipe that a thread fills with text and closes, as
// "printf TEXT | program" gives. The text must fit in a pipe (64 KiB): it is
// written whether or not anyone reads.
class PipedStandardInput {
public:
    explicit PipedStandardInput(std::string text);
    ~PipedStandardInput();
    PipedStandardInput(const PipedStandardInput&) = delete;
    PipedStandardInput& operator=(const PipedStandardInput&) = delete;

private:
    int saved_ = -1;
    std::thread writer_;
};

// A named pipe made at path that, while it lives, gives text (up to 64 KiB)
// to the first program that opens it and an empty stream to any later one,
// where a real one would leave a second reader waiting for ever: a program
// that reads it twice fails instead of hanging. Removed when it goes.
class NamedPipeWriter {
public:
    NamedPipeWriter(std::string path, std::string text);
    ~NamedPipeWriter();
    NamedPipeWriter(const NamedPipeWriter&) = delete;
    NamedPipeWriter& operator=(const NamedPipeWriter&) = delete;

    bool made() const { return made_; }

private:
    std::string path_;
    bool made_ = false;
    std::atomic<bool> done_{false};
    std::thread writer_;
};

}  // namespace cantora::test
