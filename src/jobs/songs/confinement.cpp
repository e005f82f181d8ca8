#include "jobs/songs/confinement.h"

#include "jobs/base/translation.h"
#include "jobs/songs/song_child.h"
#include "platform/descriptor_io.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

// Debian 12's headers stop at Landlock ABI 2; the kernels it runs on know more.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

#if defined(__SANITIZE_ADDRESS__)
#define CANTORA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CANTORA_ADDRESS_SANITIZER 1
#endif
#endif

namespace cantora::jobs {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr std::uint64_t kDefaultMemory = 4 * kGiB;
// The output may grow to 50 times its song, never past 64 GiB, and never
// below 1 GiB: a tiny song at a disc's constant rate can grow more than 50
// times, and the shared report file needs room too.
constexpr std::uint64_t kOutputPerSongByte = 50;
constexpr std::uint64_t kMostOutput = 64 * kGiB;
constexpr std::uint64_t kLeastOutput = 1 * kGiB;

#ifdef CANTORA_ADDRESS_SANITIZER
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// The system calls a conversion, an analysis and the log's report file make,
// from traces of each kind of song; a group a line, with its reason.
struct CallGroup {
    const char* why;
    const char* calls;
};
constexpr CallGroup kAllowedCalls[] = {
    {"reading and writing the song, the output, the pipes and the report", "read write readv writev pread64 "
                                                                           "pwrite64 lseek _llseek close fcntl "
                                                                           "fcntl64 dup dup3"},
    {"opening and looking at files; Landlock decides which", "openat open newfstatat fstatat64 fstat fstat64 statx "
                                                             "readlink readlinkat getdents64"},
    {"the output: flushing it; its cut-short name when the batch has gone", "fsync fdatasync rename renameat "
                                                                            "renameat2 unlink unlinkat"},
    {"memory", "brk mmap mmap2 munmap mremap mprotect madvise"},
    {"codec threads and the control thread", "clone clone3 futex set_robust_list rseq exit exit_group "
                                             "sched_getaffinity sched_yield"},
    {"thread names and the process's flags", "prctl"},
    {"the process's own facts: its id, its CPU time, its limits (lowered only: hard limits are set)",
     "getpid gettid getuid geteuid getrusage getrlimit ugetrlimit prlimit64 uname getrandom"},
    {"signals to itself", "rt_sigaction rt_sigprocmask rt_sigreturn sigreturn restart_syscall sigaltstack tgkill"},
    {"time, should the vDSO be missing", "clock_gettime clock_gettime64 clock_getres gettimeofday nanosleep "
                                         "clock_nanosleep clock_nanosleep_time64"},
    {"waiting on the batch's socket", "poll ppoll ppoll_time64 recvfrom sendto"},
    {"whether the log goes to a terminal (isatty)", "ioctl"},
};
// In sanitizer builds only: their checks of memory write it through a pipe,
// and the leak check at exit traces the process from a clone that checks
// its parent, lists the threads and waits for those it stops (ptrace is
// allowed too).
constexpr CallGroup kSanitizerCalls{"the sanitizers' own calls", "pipe pipe2 wait4 getppid getdents"};

// Failing with EPERM rather than ENOSYS: no library falls back from these,
// and the log names the refusal plainly.
constexpr CallGroup kRefusedCalls[] = {
    {"no new connections", "socket socketpair connect bind listen accept accept4"},
    {"no other program", "execve execveat"},
    {"no reading or steering other processes", "ptrace process_vm_readv process_vm_writev"},
    {"no mounts", "mount umount umount2 pivot_root move_mount open_tree fsopen fsconfig fsmount fspick "
                  "mount_setattr"},
    {"no kernel modules or keys", "init_module finit_module delete_module add_key request_key keyctl"},
    {"no change of execution domain", "personality"},
};

std::vector<std::string> words_of(std::string_view text)
{
    std::vector<std::string> words;
    while (!text.empty()) {
        const std::size_t space = text.find(' ');
        if (space != 0)
            words.emplace_back(text.substr(0, space));
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    return words;
}

void say(int level, const std::string& line) { av_log(nullptr, level, "%s\n", line.c_str()); }

class SeccompFilter {
public:
    SeccompFilter() : context_(seccomp_init(SCMP_ACT_ERRNO(ENOSYS))) {}
    ~SeccompFilter()
    {
        if (context_)
            seccomp_release(context_);
    }
    SeccompFilter(const SeccompFilter&) = delete;
    SeccompFilter& operator=(const SeccompFilter&) = delete;

    // The error of the first step that failed; empty once loaded.
    std::string load()
    {
        if (!context_)
            return "no filter context";
        // Every thread, should a library have started one; the calls looked
        // up in a tree, not one after another.
        seccomp_attr_set(context_, SCMP_FLTATR_CTL_TSYNC, 1);
        seccomp_attr_set(context_, SCMP_FLTATR_CTL_OPTIMIZE, 2);
        for (const CallGroup& group : kAllowedCalls)
            for (const std::string& call : words_of(group.calls))
                add(SCMP_ACT_ALLOW, call);
        for (const std::string& call : words_of(kSanitizerBuild ? kSanitizerCalls.calls : ""))
            add(SCMP_ACT_ALLOW, call);
        for (const CallGroup& group : kRefusedCalls)
            for (const std::string& call : words_of(group.calls))
                // The sanitizer's leak check traces the process from a clone.
                add(kSanitizerBuild && call == "ptrace" ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(EPERM), call);
        if (!error_.empty())
            return error_;
        if (const int status = seccomp_load(context_); status != 0)
            return std::strerror(-status);
        return {};
    }

private:
    void add(std::uint32_t action, const std::string& call)
    {
        const int number = seccomp_syscall_resolve_name(call.c_str());
        // Calls this architecture does not have.
        if (number == __NR_SCMP_ERROR)
            return;
        if (const int status = seccomp_rule_add(context_, action, number, 0); status != 0 && error_.empty())
            error_ = call + ": " + std::strerror(-status);
    }

    scmp_filter_ctx context_;
    std::string error_;
};

// Landlock through its raw calls: glibc 2.36 has no wrappers.
struct RulesetAttributes {
    std::uint64_t handled_access_fs = 0;
    std::uint64_t handled_access_net = 0;
    std::uint64_t scoped = 0;
};

struct PathBeneath {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
} __attribute__((packed));

int landlock_abi()
{
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

constexpr std::uint64_t kReadFile = LANDLOCK_ACCESS_FS_READ_FILE;
constexpr std::uint64_t kReadFolder = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr std::uint64_t kWriteFile =
    LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;
// The output's own folder: renaming it to its cut-short name, or removing
// it, when the batch has gone (song_child.h). Nothing can be written there.
// Reading the folder is for flushing it after the rename: names only, no
// file's contents.
constexpr std::uint64_t kOutputFolder =
    LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// What the process may still open besides its song and output: the
// libraries' random seed and null device, its own entries in /proc, the
// CPUs, and the libraries and locale and time zone data an error path or a
// late library may load. The engine draws no text: no fonts.
constexpr const char* kSystemReadable[] = {
    "/dev/null", "/dev/urandom", "/proc/self", "/sys/devices/system/cpu", "/usr/lib", "/usr/share/locale",
    "/usr/share/zoneinfo", "/etc/localtime",
};

class LandlockRules {
public:
    explicit LandlockRules(int abi)
    {
        std::uint64_t fs = (LANDLOCK_ACCESS_FS_REFER << 1) - 1;
        if (abi < 2)
            fs &= ~LANDLOCK_ACCESS_FS_REFER;
        if (abi >= 3)
            fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
        if (abi >= 5)
            fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
        handled_ = fs;
        RulesetAttributes attributes;
        attributes.handled_access_fs = fs;
        std::size_t size = sizeof attributes.handled_access_fs;
        if (abi >= 4) {
            attributes.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
            size += sizeof attributes.handled_access_net;
        }
        if (abi >= 6) {
            attributes.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
            size += sizeof attributes.scoped;
        }
        ruleset_ = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0));
        if (ruleset_ < 0)
            error_ = std::string("no ruleset: ") + std::strerror(errno);
    }
    ~LandlockRules()
    {
        if (ruleset_ >= 0)
            ::close(ruleset_);
    }
    LandlockRules(const LandlockRules&) = delete;
    LandlockRules& operator=(const LandlockRules&) = delete;

    // A path that is not there is passed over: nothing there to open.
    void allow(const std::string& path, std::uint64_t access)
    {
        platform::OwnedDescriptor fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
        struct stat info {};
        if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || ruleset_ < 0)
            return;
        if (!S_ISDIR(info.st_mode))
            access &= kWriteFile;
        PathBeneath rule{access & handled_, fd.get()};
        if (::syscall(SYS_landlock_add_rule, ruleset_, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0 && error_.empty())
            error_ = path + ": " + std::strerror(errno);
    }

    std::string restrict_self()
    {
        if (error_.empty() && ::syscall(SYS_landlock_restrict_self, ruleset_, 0) != 0)
            error_ = std::string("not applied: ") + std::strerror(errno);
        return error_;
    }

private:
    std::uint64_t handled_ = 0;
    int ruleset_ = -1;
    std::string error_;
};

// The engine's argument may carry the file protocol's prefix.
std::string local_path(std::string_view argument)
{
    if (argument.starts_with("file:"))
        argument.remove_prefix(5);
    return std::string(argument);
}

// Landlock's ABI, 0 when file access is left open.
int confine_files(const char* input)
{
    const int abi = landlock_abi();
    if (abi < 1) {
        say(AV_LOG_WARNING, "file access not confined (no Landlock)");
        return 0;
    }
    LandlockRules rules(abi);
    for (const char* path : kSystemReadable)
        rules.allow(path, kReadFolder);
    if (input)
        rules.allow(local_path(input), kReadFile);
    if (std::getenv(kOutputFdVariable) && ::fcntl(kOutputDescriptor, F_GETFD) >= 0) {
        const std::string output = "/proc/self/fd/" + std::to_string(kOutputDescriptor);
        rules.allow(output, kWriteFile);
        std::error_code error;
        const std::filesystem::path named = std::filesystem::read_symlink(output, error);
        if (!error && named.has_parent_path())
            rules.allow(named.parent_path().string(), kOutputFolder);
    }
    if (const std::string error = rules.restrict_self(); !error.empty()) {
        say(AV_LOG_WARNING, "file access not confined (Landlock: " + error + ")");
        return 0;
    }
    return abi;
}

std::uint64_t file_size(const char* input)
{
    struct stat info {};
    if (!input || ::stat(local_path(input).c_str(), &info) != 0 || info.st_size < 0)
        return 0;
    return static_cast<std::uint64_t>(info.st_size);
}

bool set_limit(int resource, std::uint64_t bytes)
{
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    return ::setrlimit(resource, &limit) == 0;
}

std::uint64_t g_memory_limit = 0;
// A process whose address space came this near its limit has met it: the
// request that failed was bigger than what was left.
constexpr std::uint64_t kMemorySlack = 64 * kMiB;

// Made before the limit can leave no room for it.
std::string g_out_of_memory_line;

// An allocation that finds no room ends the song with the status of a
// library's ENOMEM, which the batch words (song_limit_failure).
[[noreturn]] void out_of_memory()
{
    [[maybe_unused]] const ssize_t ignored =
        ::write(STDERR_FILENO, g_out_of_memory_line.data(), g_out_of_memory_line.size());
    ::_exit(engine_exit_status(AVERROR(ENOMEM)));
}

// The highest the address space has been, in bytes; 0 when unknown.
std::uint64_t peak_address_space()
{
    platform::OwnedDescriptor fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    char text[4096];
    const ssize_t count = fd.get() < 0 ? -1 : ::read(fd.get(), text, sizeof text - 1);
    if (count <= 0)
        return 0;
    text[count] = '\0';
    const char* peak = std::strstr(text, "VmPeak:");
    return peak ? std::strtoull(peak + 7, nullptr, 10) * 1024 : 0;
}

// A stack that could not grow, a thread that could not start (std::thread
// throws, and the run aborts), a null from an allocation: near its limit,
// such a crash is the limit's, and ends with its words.
void crash_near_the_limit(int signal_number)
{
    if (peak_address_space() + kMemorySlack >= g_memory_limit)
        out_of_memory();
    ::raise(signal_number);  // SA_RESETHAND: as it would have ended
}

void catch_crashes_out_of_memory()
{
    g_out_of_memory_line = framed_log_line(
        AV_LOG_FATAL, "the song needed more memory than allowed (" + size_text(g_memory_limit) + ")");
    alignas(16) static char alternate_stack[64 * 1024];
    const stack_t stack{alternate_stack, 0, sizeof alternate_stack};
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = crash_near_the_limit;
    action.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGSEGV, SIGBUS, SIGABRT})
        ::sigaction(signal_number, &action, nullptr);
}

// A codec whose picture found no room logs it and the run goes on without
// it, or waits for it for ever: a process that came within a few buffers of
// its limit has met it, and ends.
void watch_memory()
{
    try {
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (peak_address_space() + kMemorySlack >= g_memory_limit)
                    out_of_memory();
            }
        }).detach();
    } catch (const std::system_error&) {
        // No room even for the watch's stack.
        out_of_memory();
    }
}

}  // namespace

bool confinement_turned_off()
{
    const char* off = std::getenv(kNoConfineVariable);
    return off && *off && std::string_view(off) != "0";
}

SongLimits song_limits(std::uint64_t song_bytes)
{
    SongLimits limits;
    if (!kSanitizerBuild) {
        limits.memory_bytes = kDefaultMemory;
        const char* asked = std::getenv(kSongMemoryVariable);
        char* end = nullptr;
        const unsigned long long mib = asked && *asked ? std::strtoull(asked, &end, 10) : 0;
        if (mib > 0 && end && !*end && mib <= (std::uint64_t(1) << 40))
            limits.memory_bytes = mib * kMiB;
    }
    const std::uint64_t grown = song_bytes > kMostOutput / kOutputPerSongByte ? kMostOutput
                                                                              : song_bytes * kOutputPerSongByte;
    limits.file_bytes = std::clamp(grown, kLeastOutput, kMostOutput);
    return limits;
}

std::string size_text(std::uint64_t bytes)
{
    if (bytes % kGiB == 0)
        return std::to_string(bytes / kGiB) + " GiB";
    return std::to_string(bytes / kMiB) + " MiB";
}

void confine_song_process(const char* input)
{
    const EngineLogCapture capture([](int level, const std::string& line) {
        platform::write_all(STDERR_FILENO, framed_log_line(level, line));
    });
    if (confinement_turned_off()) {
        say(AV_LOG_WARNING, std::string("not confined (") + kNoConfineVariable + " is set)");
        return;
    }
    const SongLimits limits = song_limits(file_size(input));
    std::string said = "confined:";
    if (limits.memory_bytes) {
        g_memory_limit = *limits.memory_bytes;
        catch_crashes_out_of_memory();
    }
    if (limits.memory_bytes && set_limit(RLIMIT_AS, *limits.memory_bytes)) {
        std::set_new_handler(out_of_memory);
        said += " memory " + size_text(*limits.memory_bytes) + ",";
    } else if (limits.memory_bytes) {
        g_memory_limit = 0;
    } else {
        said += " memory not limited (an AddressSanitizer build reserves terabytes), ptrace allowed for its leak "
                "check,";
    }
    // A write past the limit fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    if (set_limit(RLIMIT_FSIZE, limits.file_bytes))
        said += " files up to " + size_text(limits.file_bytes) + ",";
    set_limit(RLIMIT_CORE, 0);

    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        say(AV_LOG_WARNING, std::string("not confined (no new privileges: ") + std::strerror(errno) + ")");
        return;
    }
    if (const int abi = confine_files(input))
        said += " files by Landlock (ABI " + std::to_string(abi) + "),";
    SeccompFilter filter;
    if (const std::string error = filter.load(); !error.empty())
        say(AV_LOG_WARNING, "system calls not confined (seccomp: " + error + ")");
    else
        said += " system calls by seccomp";
    if (said.ends_with(','))
        said.pop_back();
    say(AV_LOG_INFO, said);
    // Started confined: Landlock holds the threads started after it only.
    if (g_memory_limit)
        watch_memory();
}

std::optional<QString> song_limit_failure(int engine_status, const EngineLog& log)
{
    const std::string& text = log.text();
    if (engine_status == AVERROR(EFBIG) || text.find(std::strerror(EFBIG)) != std::string::npos)
        return Text::tr("the output grew past its limit");
    const SongLimits limits = song_limits(0);
    if (limits.memory_bytes && !confinement_turned_off()
        && (engine_status == AVERROR(ENOMEM) || text.find(std::strerror(ENOMEM)) != std::string::npos))
        return Text::tr("the song needed more memory than allowed (%1)")
            .arg(QString::fromStdString(size_text(*limits.memory_bytes)));
    return std::nullopt;
}

}  // namespace cantora::jobs
