/*
 * Puts a question about an open file to a separate process and gathers its text answer, so that a
 * file which crashes the reading ends that process and not this one. ask_reader makes a pipe,
 * takes a reader from the shared ReaderService, sends the question with the file and the pipe's
 * writing end over the reader's socket, reads until the pipe ends and gives the reader back. Check
 * questions share one process, while others hold a pool reader to themselves between take and
 * give_back, which must be paired. Processes start with the first question sent to them and stay
 * for later ones.
 */
#include "jobs/base/confined_reader.h"

#include "jobs/base/cpu_count.h"
#include "platform/child_spawn.h"
#include "platform/descriptor_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace cantora::jobs {

namespace {

// The number under which the child finds its socket, the first after the three standard ones;
// start also tells it this number in the environment.
constexpr int kReaderChildFd = 3;
// An answer is a few hundred bytes; more is not an answer.
constexpr std::size_t kLongestAnswer = 1 << 20;
// The last line of a whole answer. A pipe also ends when its writer dies, so without this line a
// cut-off answer would pass for a complete one.
constexpr std::string_view kAnswerEnd = "end=1\n";
// The child is ended at its deadline; its pipe's end follows at once.
constexpr std::chrono::seconds kAnswerGrace{5};

// The variables that would make the reader a song of a batch, or have it
// write a report (it writes no file).
constexpr std::string_view kLeftOutVariables[] = {"CANTORA_CONTROL_FD=", "CANTORA_OUTPUT_FD=", "CANTORA_ANALYSE=",
                                                  "CANTORA_KEEP_AS=",    "CANTORA_READER_FD=", "CANTORA_REPORT=",
                                                  "CANTORA_READER_IN_PLACE="};

// One reader process: the checker, or one of the pool.
class ReaderProcess {
public:
    ReaderProcess() = default;
    ~ReaderProcess() { stop(); }
    ReaderProcess(const ReaderProcess&) = delete;
    ReaderProcess& operator=(const ReaderProcess&) = delete;

    // Hands fd and the answer's pipe over, the process started first; an
    // error text when it cannot be reached. A process that has gone
    // (killed, or its limits met) is started again once.
    std::string send(const std::string& program, bool in_place, ReaderQuestion question, int fd, int reply_fd,
                     std::chrono::seconds deadline)
    {
        std::string error;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (socket_ < 0 && !(error = start(program, in_place)).empty())
                return error;
            // Success means the question is queued, not that it was read. A reader that dies
            // afterwards is not retried here; ask_reader sees its pipe end early.
            if (send_request(question, fd, reply_fd, deadline))
                return {};
            error = std::strerror(errno);
            // These three errors mean the other end is gone, which a fresh process can mend. After
            // any other error the process is kept and the error returned.
            if (errno != EPIPE && errno != ECONNRESET && errno != ENOTCONN)
                break;
            stop();
        }
        return "the reader does not answer: " + error;
    }

    void stop()
    {
        platform::close_descriptor(socket_);
        // The guard matters: with pid_ at -1 the kill would go to process 1, and waitpid(-1) would
        // reap some other child of this program. A real pid is negated to signal its whole process
        // group, and the wait keeps the killed child from staying a zombie.
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }

private:
    bool send_request(ReaderQuestion question, int fd, int reply_fd, std::chrono::seconds deadline)
    {
        // Eight bytes: the question in byte 0, zeros in 1 to 3, the deadline in whole seconds in 4
        // to 7, in the machine's own byte order as both ends run on one machine.
        char payload[8] = {static_cast<char>(question)};
        const std::uint32_t seconds = static_cast<std::uint32_t>(deadline.count());
        std::memcpy(payload + 4, &seconds, sizeof seconds);
        iovec data{payload, sizeof payload};
        // Room for one control message with two descriptors, aligned because it is accessed as a
        // cmsghdr. The kernel gives the receiver its own duplicates, so the caller may close its
        // copies once sendmsg has succeeded.
        alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(2 * sizeof(int));
        const int fds[2] = {fd, reply_fd};
        std::memcpy(CMSG_DATA(header), fds, sizeof fds);
        for (;;) {
            // MSG_NOSIGNAL turns a vanished reader into EPIPE; otherwise SIGPIPE could end this
            // program.
            const ssize_t sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL);
            if (sent == static_cast<ssize_t>(sizeof payload))
                return true;
            if (sent < 0 && errno == EINTR)
                continue;
            // A short count sets no errno, so one is chosen that makes send replace the process.
            if (sent >= 0)
                errno = EPIPE;
            return false;
        }
    }

    std::string start(const std::string& program, bool in_place)
    {
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so each question arrives as one unit with its
        // own descriptors, even when several are queued for the checker.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return std::string("no socket for the reader: ") + std::strerror(errno);
        std::vector<std::string> variables;
        for (char** variable = environ; variable && *variable; ++variable) {
            const std::string_view text = *variable;
            bool ours = false;
            for (const std::string_view name : kLeftOutVariables)
                ours = ours || text.starts_with(name);
            if (!ours)
                variables.emplace_back(text);
        }
        variables.push_back(std::string(kReaderFdVariable) + "=" + std::to_string(kReaderChildFd));
        if (in_place)
            variables.push_back(std::string(kReaderInPlaceVariable) + "=1");
        else
            // Every symbol bound once in the checker, not again in each child.
            variables.emplace_back("LD_BIND_NOW=1");
        // Pointers into the strings are taken only after the last one is added: a growing vector
        // moves its strings, and these pointers would dangle.
        std::vector<char*> envp;
        for (std::string& variable : variables)
            envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::string name = "cantora-engine";
        char* argv[] = {name.data(), nullptr};

        // Above the number it is handed as, so that handing it never closes it.
        const platform::OwnedDescriptor child_end(::fcntl(pair[1], F_DUPFD_CLOEXEC, 10));
        ::close(pair[1]);
        pid_t pid = -1;
        const int error = child_end.get() < 0 ? errno
                                              : platform::spawn_child(program, argv, envp.data(), -1,
                                                                      {{child_end.get(), kReaderChildFd}}, pid);
        if (error != 0) {
            ::close(pair[0]);
            return "cannot start the reader " + program + ": " + std::strerror(error);
        }
        // The parent's copy of the child's end closes when this function returns. Were it kept
        // open, sending to a dead reader would not fail and the restart in send would not happen.
        pid_ = pid;
        socket_ = pair[0];
        return {};
    }

    int socket_ = -1;
    pid_t pid_ = -1;
};

// Every reader of this program.
class ReaderService {
public:
    static ReaderService& shared()
    {
        static ReaderService service;
        return service;
    }
    ReaderService(const ReaderService&) = delete;
    ReaderService& operator=(const ReaderService&) = delete;

    // A reader for question: the checker, or a free reader of the pool
    // (waiting for one), held until give_back.
    std::size_t take(ReaderQuestion question)
    {
        // The checker is never marked busy: several callers may have questions with it at once,
        // each answered through its own pipe.
        if (question == ReaderQuestion::Check)
            return kChecker;
        std::unique_lock lock(mutex_);
        for (;;) {
            for (std::size_t i = 0; i < pool_.size(); ++i)
                if (!busy_[i]) {
                    busy_[i] = true;
                    return i;
                }
            freed_.wait(lock);
        }
    }

    std::string send(std::size_t reader, ReaderQuestion question, int fd, int reply_fd, std::chrono::seconds deadline)
    {
        // Held only while the question is sent, not while it is answered. Either mutex is enough
        // to read program_, because use_program changes it under both.
        const std::lock_guard lock(reader == kChecker ? checker_mutex_ : mutex_);
        ReaderProcess& process = reader == kChecker ? checker_ : pool_[reader];
        return process.send(program_, reader != kChecker, question, fd, reply_fd, deadline);
    }

    // A reader of the pool back, ended when its answer did not come whole:
    // it crashed, or still works on a file past its deadline.
    void give_back(std::size_t reader, bool answered)
    {
        // An unanswered question does not stop the checker, which other callers may still be
        // waiting on.
        if (reader == kChecker)
            return;
        {
            const std::lock_guard lock(mutex_);
            if (!answered)
                pool_[reader].stop();
            busy_[reader] = false;
        }
        // One reader became free, so one waiter is enough; notifying after the lock is released
        // lets it take the mutex at once.
        freed_.notify_one();
    }

    // Ends every process, so that the next question to each starts the new program. scoped_lock
    // takes both mutexes without risk of deadlock.
    void use_program(const std::string& program)
    {
        const std::scoped_lock lock(mutex_, checker_mutex_);
        checker_.stop();
        for (ReaderProcess& process : pool_)
            process.stop();
        program_ = program;
    }

private:
    static constexpr std::size_t kChecker = static_cast<std::size_t>(-1);

    // At least one pool reader, or take would wait forever. No process is started here.
    ReaderService()
        : program_(engine_program_beside_this_one()),
          pool_(static_cast<std::size_t>(std::max(usable_cpu_count(), 1))),
          busy_(pool_.size(), false)
    {
    }

    std::mutex mutex_;  // the pool and the program
    std::mutex checker_mutex_;
    std::condition_variable freed_;
    std::string program_;
    ReaderProcess checker_;
    // Declared before busy_, whose initial size is read from it.
    std::vector<ReaderProcess> pool_;
    std::vector<bool> busy_;
};

}  // namespace

// Follows the link to the running executable and swaps the file name: /opt/app/bin/player gives
// /opt/app/bin/cantora-engine. If the link cannot be read, the bare name is returned.
std::string engine_program_beside_this_one()
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::path("cantora-engine") : self.parent_path() / "cantora-engine").string();
}

void use_reader_program(const std::string& program) { ReaderService::shared().use_program(program); }

ReaderAnswer ask_reader(ReaderQuestion question, int fd, std::chrono::seconds deadline)
{
    ReaderAnswer result;
    int reply[2];
    if (::pipe2(reply, O_CLOEXEC) != 0) {
        result.error = std::string("no pipe for the answer: ") + std::strerror(errno);
        return result;
    }
    const platform::OwnedDescriptor answer(reply[0]);
    const auto give_up_at = std::chrono::steady_clock::now() + deadline + kAnswerGrace;
    ReaderService& service = ReaderService::shared();
    const std::size_t reader = service.take(question);
    result.error = service.send(reader, question, fd, reply[1], deadline);
    // Only the reader holds the writing end now: its end is the answer's.
    ::close(reply[1]);
    char buffer[4096];
    // A failed send skips the loop, and an error set inside it ends it. The end line alone does
    // not stop the reading; the pipe has to close.
    while (result.error.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at - std::chrono::steady_clock::now());
        pollfd ready{answer.get(), POLLIN, 0};
        if (left.count() <= 0) {
            result.error = "the reader took too long";
            break;
        }
        // Waits at most a second at a time, then checks the time left again: with 20000 ms left it
        // waits 1000. A closed pipe also wakes poll, and read then returns 0.
        if (::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000))) <= 0)
            continue;
        const ssize_t count = ::read(answer.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            result.error = std::strerror(errno);
            break;
        }
        if (count == 0) {
            if (!result.answer.ends_with(kAnswerEnd))
                result.error = "the reader ended without a whole answer (the file may have crashed it)";
            break;
        }
        result.answer.append(buffer, static_cast<std::size_t>(count));
        if (result.answer.size() > kLongestAnswer)
            result.error = "the reader's answer is too long";
    }
    service.give_back(reader, result.error.empty());
    // A partial answer is dropped, so a result holds either an error or a whole answer.
    if (!result.error.empty())
        result.answer.clear();
    return result;
}

// The value of the last line with this key, or nullopt when there is none; "key=" gives an empty
// string instead. In "a=1\nab=2\na=3\n" the key "a" gives "3": "ab=2" is passed over because "="
// does not follow the "a" directly.
std::optional<std::string> answer_value(const std::string& answer, const std::string& key)
{
    std::optional<std::string> value;
    std::string_view rest = answer;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            value = std::string(line.substr(key.size() + 1));
    }
    return value;
}

}  // namespace cantora::jobs
