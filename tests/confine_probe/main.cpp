// A song's process for tests only, never installed: started like
// cantora-engine by SongProcess, it confines itself as a song's process does,
// then tries what a hostile song would and reports each result on
// descriptor 3 as "name=ok" or "name=ERRNO", ending with "progress=end"
// (or with the program it could run).
//
//   cantora-confine-probe -progress pipe:3 -i SONG OUTSIDE_FILE OUTSIDE_FOLDER
#include "jobs/songs/confinement.h"
#include "jobs/songs/song_child.h"
#include "platform/descriptor_io.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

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

// "Seccomp:\t2" gives "2".
std::string status_line(const std::string& file, std::string_view key)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) {
            const std::size_t value = line.find_first_not_of(" \t", key.size());
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    return {};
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

    cantora::jobs::confine_song_process(input.c_str());

    // Each as it comes: an unconfined exec ends the probe.
    const auto say = [](const std::string& key, const std::string& value) {
        cantora::platform::write_all(3, key + "=" + value + "\n");
    };
    say("no_new_privs", status_line("/proc/self/status", "NoNewPrivs:"));
    say("seccomp", status_line("/proc/self/status", "Seccomp:"));
    say("read_song", result_of([&] { return read_one_byte(input); }));
    say("write_output", result_of([] { return write_to("/proc/self/fd/5", 0); }));
    say("read_outside", result_of([&] { return read_one_byte(outside_file); }));
    say("write_outside", result_of([&] { return write_to(outside_folder + "/made-by-a-song", O_CREAT | O_EXCL); }));
    // Its folder lets the song rename its output, never write another file.
    const std::string output = std::filesystem::read_symlink("/proc/self/fd/5").string();
    say("write_beside_output", result_of([&] { return write_to(output + ".beside", O_CREAT | O_TRUNC); }));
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
    cantora::platform::write_all(3, "progress=end\n");
    return 0;
}
