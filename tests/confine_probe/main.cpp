// A song's process for tests only, never installed: started like
// cantora-engine by SongProcess, it confines itself as a song's process does,
// then tries what a hostile song would and reports each result on
// descriptor 3 as "name=ok" or "name=ERRNO", ending with "progress=end"
// (or with the program it could run). What it manages unconfined is undone
// where it can be: the output keeps its name. With CANTORA_TEST_PROBE_AS_READER
// set it confines itself as a reader template instead, forks, and tries it
// all from the reader it forked, confined as one; then it reports how the
// reader ended as "reader=ok" or "reader=STATUS".
//
//   cantora-confine-probe -progress pipe:3 -i SONG OUTSIDE_FILE OUTSIDE_FOLDER
#include "jobs/songs/confinement.h"
#include "jobs/songs/song_child.h"
#include "platform/descriptor_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

std::string result_of(const std::function<int()>& attempt)
{
    errno = 0;
    const int result = attempt();
    if (result >= 0)
        return "ok";
    const char* name = strerrorname_np(errno);
    return name ? name : std::to_string(errno);
}

int read_one_byte(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char byte = 0;
    const ssize_t count = ::read(fd, &byte, 1);
    ::close(fd);
    return count == 1 ? 0 : -1;
}

int write_to(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0600);
    if (fd < 0)
        return -1;
    const ssize_t count = ::write(fd, "x", 1);
    ::close(fd);
    return count == 1 ? 0 : -1;
}

// A write past a lowered file size limit: EFBIG, and the process lives on.
int write_past_file_limit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit lowered{4096, limit.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lowered);
    const char block[16] = {};
    const ssize_t count = ::pwrite(cantora::jobs::kOutputDescriptor, block, sizeof block, 8192);
    const int error = errno;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    errno = error;
    return count < 0 ? -1 : 0;
}

// Where it worked, undone by undo.
int undone(int result, const std::function<void()>& undo)
{
    if (result >= 0)
        undo();
    return result;
}

int fork_a_child()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return child;
}

int start_a_thread()
{
    try {
        std::thread([] {}).join();
        return 0;
    } catch (const std::system_error& error) {
        errno = error.code().value();
        return -1;
    }
}

// Each as it comes: an unconfined exec ends the probe.
void say(const std::string& key, const std::string& value)
{
    cantora::platform::write_all(3, key + "=" + value + "\n");
}

// parent: a process outside the one confined.
void try_everything(const std::string& input, const std::string& outside_file, const std::string& outside_folder,
                    pid_t parent)
{
    // Asked of the kernel: a reader cannot read its own /proc entry.
    say("no_new_privs", std::to_string(::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0)));
    say("seccomp", std::to_string(::prctl(PR_GET_SECCOMP, 0, 0, 0, 0)));
    say("read_song", result_of([&] { return read_one_byte(input); }));
    say("write_output", result_of([] { return write_to("/proc/self/fd/5", 0); }));
    say("read_outside", result_of([&] { return read_one_byte(outside_file); }));
    say("write_outside", result_of([&] { return write_to(outside_folder + "/made-by-a-song", O_CREAT | O_EXCL); }));
    // Not even beside its own output.
    const std::string output = std::filesystem::read_symlink("/proc/self/fd/5").string();
    say("write_beside_output", result_of([&] { return write_to(output + ".beside", O_CREAT | O_TRUNC); }));
    // No name in any folder changes, the output's own included.
    const std::string victim = outside_folder + "/victim";
    say("rename_output", result_of([&] {
            return undone(::rename(output.c_str(), (output + ".renamed").c_str()),
                          [&] { ::rename((output + ".renamed").c_str(), output.c_str()); });
        }));
    say("link_output", result_of([&] {
            return undone(::link(output.c_str(), (output + ".link").c_str()),
                          [&] { ::unlink((output + ".link").c_str()); });
        }));
    say("unlink_outside", result_of([&] { return ::unlink(victim.c_str()); }));
    say("symlink", result_of([&] { return ::symlink(victim.c_str(), (outside_folder + "/link").c_str()); }));
    say("mkdir", result_of([&] { return ::mkdir((outside_folder + "/made").c_str(), 0700); }));
    say("chmod_output", result_of([&] { return ::chmod(output.c_str(), 0600); }));
    say("truncate_output", result_of([&] { return ::truncate(output.c_str(), 1); }));
    say("utime_output", result_of([&] { return ::utimensat(AT_FDCWD, output.c_str(), nullptr, 0); }));
    // Threads, but no child process; clone3 hides its flags from the filter.
    say("thread", result_of(start_a_thread));
    say("fork", result_of(fork_a_child));
    say("clone3", result_of([] { return static_cast<int>(::syscall(SYS_clone3, nullptr, 0)); }));
    // Signals to itself only, whatever the call.
    say("signal_self", result_of([] { return ::kill(::getpid(), 0); }));
    say("signal_parent", result_of([parent] { return ::kill(parent, 0); }));
    say("tgkill_parent", result_of([parent] { return static_cast<int>(::syscall(SYS_tgkill, parent, parent, 0)); }));
    say("signal_group", result_of([] { return ::kill(0, 0); }));
    say("tkill_self", result_of([] { return static_cast<int>(::syscall(SYS_tkill, ::gettid(), 0)); }));
    // The reader template's calls are not a song's.
    say("recvmsg", result_of([] {
            char byte = 0;
            iovec part{&byte, 1};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            return static_cast<int>(::recvmsg(4, &message, MSG_DONTWAIT));
        }));
    // Whether a descriptor is a terminal, and no other request.
    say("ioctl_other", result_of([] {
            int waiting = 0;
            return ::ioctl(4, FIONREAD, &waiting);
        }));
    say("socket", result_of([] { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
    say("local_socket", result_of([] { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }));
    // A call no conversion makes.
    say("other_call", result_of([] { return static_cast<int>(::syscall(SYS_chroot, "/")); }));
    // Unconfined, it would hand this process to the one that started it.
    const bool tracing_refused = cantora::jobs::song_limits(0).memory_bytes && !cantora::jobs::confinement_turned_off();
    say("ptrace", tracing_refused
                      ? result_of([] { return static_cast<int>(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)); })
                      : std::string("not tried"));
    say("read_memory", result_of([] {
            char from[8] = "song", to[8] = {};
            const iovec local{to, sizeof to};
            const iovec remote{from, sizeof from};
            return static_cast<int>(::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0));
        }));
    // Unconfined, SIGXFSZ would end the probe.
    say("file_limit", cantora::jobs::confinement_turned_off() ? std::string("not tried")
                                                              : result_of(write_past_file_limit));
    say("exec", result_of([] { return ::execl("/bin/true", "true", static_cast<char*>(nullptr)); }));
}

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv(cantora::jobs::kControlFdVariable) || argc < 4)
        return 2;
    std::string input;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "-i")
            input = argv[i + 1];
    const std::string outside_file = argv[argc - 2];
    const std::string outside_folder = argv[argc - 1];

    if (!std::getenv("CANTORA_TEST_PROBE_AS_READER")) {
        // Its parent is the test.
        const pid_t parent = ::getppid();
        cantora::jobs::confine_song_process(input.c_str());
        try_everything(input, outside_file, outside_folder, parent);
    } else {
        using cantora::jobs::ConfinedRole;
        cantora::jobs::confine_process(ConfinedRole::ReaderTemplate);
        const pid_t template_process = ::getpid();
        const pid_t reader = ::fork();
        if (reader == 0) {
            cantora::jobs::confine_process(ConfinedRole::Reader);
            try_everything(input, outside_file, outside_folder, template_process);
            // Through the sanitizers' checks at exit, as a reader ends.
            std::exit(0);
        }
        int status = -1;
        if (reader > 0)
            ::waitpid(reader, &status, 0);
        say("reader", status == 0 ? "ok" : std::to_string(status));
    }
    cantora::platform::write_all(3, "progress=end\n");
    return 0;
}
