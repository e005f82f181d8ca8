#include "jobs/songs/song_process.h"

#include "jobs/songs/argument_message.h"
#include "jobs/songs/song_child.h"
#include "platform/child_spawn.h"
#include "platform/descriptor_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

extern char** environ;

namespace cantora::jobs {

namespace {

using platform::close_descriptor;

constexpr int kProgressChildFd = 3;
constexpr int kControlChildFd = 4;

class Descriptor {
public:
    Descriptor() = default;
    ~Descriptor() { close_descriptor(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    // Takes fd, moved above the descriptors a child is given (so that
    // handing them on never overwrites one another) and closed on exec.
    void reset(int fd)
    {
        close_descriptor(fd_);
        if (fd >= 0) {
            fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
            ::close(fd);
        }
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

bool make_pipe(Descriptor& read_end, Descriptor& write_end)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return read_end.get() >= 0 && write_end.get() >= 0;
}

// Reads what a non-blocking descriptor holds, and closes it at its end;
// true when it ended.
bool drain(int& fd, const std::function<void(std::string_view)>& take)
{
    char buffer[8192];
    while (fd >= 0) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN)
            return false;
        if (count > 0) {
            take(std::string_view(buffer, static_cast<std::size_t>(count)));
            continue;
        }
        close_descriptor(fd);
        return true;
    }
    return false;
}

std::vector<std::string> child_environment(bool output_descriptor, const std::vector<std::string>& left_out)
{
    // The batch's own say on these, never one left in its environment.
    const std::string control = std::string(kControlFdVariable) + "=";
    const std::string output = std::string(kOutputFdVariable) + "=";
    std::vector<std::string> own{control, std::string(kAnalyseVariable) + "=", output};
    for (const std::string& name : left_out)
        own.push_back(name + "=");
    std::vector<std::string> variables;
    for (char** variable = environ; variable && *variable; ++variable) {
        const std::string_view text = *variable;
        if (std::none_of(own.begin(), own.end(), [&text](const std::string& name) { return text.starts_with(name); }))
            variables.emplace_back(text);
    }
    variables.push_back(control + std::to_string(kControlChildFd));
    if (output_descriptor)
        variables.push_back(output + std::to_string(kOutputDescriptor));
    return variables;
}

// The child's arguments: the program's name, its progress stream, the rest.
std::vector<std::string> child_arguments(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> texts{arguments.empty() ? program : arguments.front(), "-progress",
                                   "pipe:" + std::to_string(kProgressChildFd)};
    if (!arguments.empty())
        texts.insert(texts.end(), arguments.begin() + 1, arguments.end());
    return texts;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (std::string& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

SongProcess::SongProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const SongProcessOptions& options)
{
    Descriptor progress_read, progress_write, log_read, log_write;
    int control[2];
    if (!make_pipe(progress_read, progress_write) || !make_pipe(log_read, log_write)
        || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
        start_error_ = std::strerror(errno);
        return;
    }
    Descriptor control_parent, control_child;
    control_parent.reset(control[0]);
    control_child.reset(control[1]);

    std::vector<std::string> argv_texts = child_arguments(program, arguments);
    std::vector<std::string> child_variables =
        child_environment(options.output_fd >= 0, options.left_out_variables);
    child_variables.insert(child_variables.end(), options.environment.begin(), options.environment.end());
    // Above the descriptors the child is given, so that handing them on
    // never overwrites one another.
    Descriptor output;
    if (options.output_fd >= 0)
        output.reset(::fcntl(options.output_fd, F_DUPFD_CLOEXEC, 10));
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<char*> envp = pointers(child_variables);

    std::vector<platform::HandedDescriptor> handed{{progress_write.get(), kProgressChildFd},
                                                   {control_child.get(), kControlChildFd}};
    if (output.get() >= 0)
        handed.push_back({output.get(), kOutputDescriptor});
    pid_t pid = -1;
    const int error = platform::spawn_child(program, argv.data(), envp.data(), log_write.get(), handed, pid);
    if (error != 0) {
        start_error_ = std::strerror(error);
        return;
    }
    pid_ = pid;
    program_ = program;
    control_fd_ = control_parent.release();
    progress_fd_ = progress_read.release();
    log_fd_ = log_read.release();
    for (const int fd : {progress_fd_, log_fd_})
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Its end wakes the batch's wait at once, rather than at the next tenth
    // of a second, which a batch of thousands of short songs would feel.
    exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

SongProcess::~SongProcess()
{
    if (pid_ > 0 && !end_) {
        kill_group();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close_descriptor(control_fd_);
    close_descriptor(progress_fd_);
    close_descriptor(log_fd_);
    close_descriptor(exit_fd_);
}

void SongProcess::send(char command)
{
    if (control_fd_ >= 0 && !end_)
        ::send(control_fd_, &command, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void SongProcess::send_arguments(const std::vector<std::string>& arguments)
{
    const std::string message = argument_message(child_arguments(program_, arguments));
    // The child reads its control stream all the time: this waits only for
    // a message longer than the socket's buffer.
    for (std::size_t sent = 0; control_fd_ >= 0 && !end_ && sent < message.size();) {
        const ssize_t count = ::send(control_fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        sent += static_cast<std::size_t>(count);
    }
}

void SongProcess::kill()
{
    if (pid_ > 0 && !end_)
        kill_group();
}

// The group's id is the child's pid, which no other process can take until
// the child is reaped: never called after that.
void SongProcess::kill_group()
{
    if (::kill(-pid_, SIGKILL) != 0)
        ::kill(pid_, SIGKILL);
}

void SongProcess::add_poll_descriptors(std::vector<pollfd>& descriptors) const
{
    for (const int fd : {progress_fd_, log_fd_, exit_fd_})
        if (fd >= 0)
            descriptors.push_back(pollfd{fd, POLLIN, 0});
}

bool SongProcess::read_ready()
{
    const bool progressed = read_progress();
    read_log();
    return progressed;
}

bool SongProcess::read_progress()
{
    bool block_ended = false;
    drain(progress_fd_, [this, &block_ended](std::string_view bytes) {
        block_ended = progress_.feed(bytes) || block_ended;
        heard_ += bytes.size();
    });
    return block_ended;
}

void SongProcess::read_log()
{
    if (drain(log_fd_, [this](std::string_view bytes) {
            log_reader_.feed(bytes);
            heard_ += bytes.size();
        }))
        log_reader_.finish();
}

std::string SongProcess::reported(const std::string& key) const { return progress_.reported(key); }

std::optional<ProcessEnd> SongProcess::reap()
{
    if (end_ || pid_ <= 0)
        return end_;
    if (progress_fd_ >= 0 || log_fd_ >= 0) {
        // Ended, with a stream still open (bytes not yet read, or a
        // descendant holding it): the descendants go, and the child's end
        // no longer wakes the wait, which would then never sleep.
        siginfo_t ended{};
        if (!group_ended_ && ::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0
            && ended.si_pid == pid_) {
            kill_group();
            group_ended_ = true;
            close_descriptor(exit_fd_);
        }
        return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_)
        return std::nullopt;
    close_descriptor(exit_fd_);
    ProcessEnd end;
    end.signalled = WIFSIGNALED(status);
    end.signal_number = end.signalled ? WTERMSIG(status) : 0;
    end.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    end_ = end;
    close_descriptor(control_fd_);
    return end_;
}

ProcessEnd SongProcess::wait()
{
    for (;;) {
        if (const std::optional<ProcessEnd> end = reap())
            return *end;
        std::vector<pollfd> descriptors;
        add_poll_descriptors(descriptors);
        ::poll(descriptors.data(), descriptors.size(), 100);
        read_ready();
    }
}

}  // namespace cantora::jobs
