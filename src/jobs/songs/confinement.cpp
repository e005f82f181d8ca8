#include "jobs/songs/confinement.h"

#include "jobs/base/translation.h"
#include "jobs/songs/song_child.h"
#include "platform/descriptor_io.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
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
#include <iterator>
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
// from traces of each kind of song; a group a line, with its reason. The
// calls allowed only with some arguments are in SeccompFilter::load.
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
    {"flushing the output", "fsync fdatasync"},
    {"memory", "brk mmap mmap2 munmap mremap mprotect madvise"},
    // clone3 is left out, failing with ENOSYS as if the kernel had none: the
    // C library then falls back to clone, whose flags the filter can see
    // (clone3 passes them in memory).
    {"codec threads and the control thread (clone only for a thread)", "futex set_robust_list rseq exit exit_group "
                                                                      "sched_getaffinity sched_yield"},
    {"thread names and the process's flags", "prctl"},
    {"the process's own facts: its id, its CPU time, its limits (lowered only: hard limits are set)",
     "getpid gettid getuid geteuid getrusage getrlimit ugetrlimit prlimit64 uname getrandom"},
    {"its own signal handling (signals sent only to itself)", "rt_sigaction rt_sigprocmask rt_sigreturn sigreturn "
                                                              "restart_syscall sigaltstack"},
    {"time, should the vDSO be missing", "clock_gettime clock_gettime64 clock_getres gettimeofday nanosleep "
                                         "clock_nanosleep clock_nanosleep_time64"},
    {"waiting on the batch's socket", "poll ppoll ppoll_time64 recvfrom sendto"},
};
// In sanitizer builds only: their checks of memory write it through a pipe,
// and the leak check at exit traces the process from a clone that checks
// its parent, lists the threads and waits for those it stops (ptrace and
// that clone are allowed too).
constexpr CallGroup kSanitizerCalls{"the sanitizers' own calls", "pipe pipe2 wait4 getppid getdents"};
// The reader template's own: songs come to it as descriptors on its socket,
// and it forks, waits for and ends one reader per song, which stacks a
// song's filter on the template's.
constexpr CallGroup kTemplateCalls{"songs handed over, readers forked, filtered and ended",
                                   "recvmsg sendmsg wait4 seccomp"};
// A reader of the pool answers one file after another where it is.
constexpr CallGroup kReaderCalls{"the next file handed over", "recvmsg"};

// Failing with EPERM rather than ENOSYS: no library falls back from these,
// and the log names the refusal plainly.
constexpr CallGroup kRefusedCalls[] = {
    {"no new connections", "socket socketpair connect bind listen accept accept4"},
    {"no other program", "execve execveat"},
    {"no child process (clone only for a thread)", "fork vfork"},
    {"no signal to another process (kill and the like only to itself)", "tkill"},
    {"no name made, changed or removed in any folder: the batch does that",
     "rename renameat renameat2 link linkat symlink symlinkat unlink unlinkat mkdir mkdirat rmdir mknod mknodat"},
    {"no file's mode, owner, times or length changed", "chmod fchmod fchmodat chown fchown lchown fchownat "
                                                       "truncate utime utimes utimensat futimesat"},
    {"no reading or steering other processes", "ptrace process_vm_readv process_vm_writev"},
    {"no mounts", "mount umount umount2 pivot_root move_mount open_tree fsopen fsconfig fsmount fspick "
                  "mount_setattr"},
    {"no kernel modules or keys", "init_module finit_module delete_module add_key request_key keyctl"},
    {"no change of execution domain", "personality"},
};

// The only requests ioctl may make, each with its reason; any other (typing
// into a terminal with TIOCSTI, say) fails with ENOTTY, as on a file that is
// no terminal, which every library takes in its stride.
struct IoctlRequest {
    const char* why;
    unsigned long request;
};
constexpr IoctlRequest kAllowedIoctls[] = {
    {"whether standard input is a terminal (isatty), for the engine's console keys", TCGETS},
};

// New namespaces open the kernel's less travelled paths to a process: never
// with a clone.
constexpr std::uint64_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC
                                          | CLONE_NEWUTS | CLONE_NEWCGROUP;
// The signal calls whose first argument names the process (or thread group)
// they reach.
constexpr const char* kSignalCalls[] = {"kill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo"};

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

bool variable_set(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value && std::string_view(value) != "0";
}

class SeccompFilter {
public:
    explicit SeccompFilter(ConfinedRole role) : role_(role), context_(seccomp_init(SCMP_ACT_ERRNO(ENOSYS))) {}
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
            add_all(SCMP_ACT_ALLOW, group);
        if (kSanitizerBuild)
            add_all(SCMP_ACT_ALLOW, kSanitizerCalls);
        if (role_ == ConfinedRole::ReaderTemplate)
            add_all(SCMP_ACT_ALLOW, kTemplateCalls);
        if (role_ == ConfinedRole::Reader)
            add_all(SCMP_ACT_ALLOW, kReaderCalls);
        for (const CallGroup& group : kRefusedCalls)
            for (const std::string& call : words_of(group.calls))
                // The sanitizer's leak check traces the process from a clone.
                add(kSanitizerBuild && call == "ptrace" ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(EPERM), call);
        add_clone_rules();
        add_signal_rules();
        // One request allowed: its complement is one rule, for a filter
        // compares an argument once per rule.
        static_assert(std::size(kAllowedIoctls) == 1, "refuse the other requests by ranges between them");
        add(SCMP_ACT_ALLOW, "ioctl", {SCMP_A1(SCMP_CMP_EQ, kAllowedIoctls[0].request)});
        add(SCMP_ACT_ERRNO(ENOTTY), "ioctl", {SCMP_A1(SCMP_CMP_NE, kAllowedIoctls[0].request)});
        if (!error_.empty())
            return error_;
        if (const int status = seccomp_load(context_); status != 0)
            return std::strerror(-status);
        return {};
    }

private:
    // The rules of a call never cover the same flags: a call matches one of
    // them, or none and fails as unknown.
    void add_clone_rules()
    {
        constexpr std::uint64_t thread = CLONE_THREAD;
        if (role_ == ConfinedRole::ReaderTemplate) {
            // Its readers are forks.
            add(SCMP_ACT_ALLOW, "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, kNamespaceFlags, 0)});
            return;
        }
        add(SCMP_ACT_ALLOW, "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, thread | kNamespaceFlags, thread)});
        if (!kSanitizerBuild) {
            add(SCMP_ACT_ERRNO(EPERM), "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, thread, 0)});
            return;
        }
        // The leak check's tracer shares the memory (CLONE_VM) without being
        // a thread; a fork shares nothing, a vfork stops its parent.
        constexpr std::uint64_t memory = CLONE_VM;
        constexpr std::uint64_t vfork = CLONE_VFORK;
        add(SCMP_ACT_ALLOW, "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, thread | memory | vfork | kNamespaceFlags, memory)});
        add(SCMP_ACT_ERRNO(EPERM), "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, thread | memory, 0)});
        add(SCMP_ACT_ERRNO(EPERM), "clone", {SCMP_A0(SCMP_CMP_MASKED_EQ, thread | memory | vfork, memory | vfork)});
    }

    // The process itself, as it is when the filter is made: the same
    // number on every kernel, where Landlock's signal scope is not on all.
    void add_signal_rules()
    {
        const auto self = static_cast<scmp_datum_t>(::getpid());
        for (const std::string call : kSignalCalls) {
            if (role_ == ConfinedRole::ReaderTemplate && call == "kill") {
                // Its readers, one at a time: no group, no broadcast (a
                // negative pid, however wide the register).
                constexpr scmp_datum_t negative = 0x80000000u;
                add(SCMP_ACT_ALLOW, call, {SCMP_A0(SCMP_CMP_MASKED_EQ, negative, 0)});
                add(SCMP_ACT_ERRNO(EPERM), call, {SCMP_A0(SCMP_CMP_MASKED_EQ, negative, negative)});
                continue;
            }
            add(SCMP_ACT_ALLOW, call, {SCMP_A0(SCMP_CMP_EQ, self)});
            add(SCMP_ACT_ERRNO(EPERM), call, {SCMP_A0(SCMP_CMP_NE, self)});
        }
    }

    void add_all(std::uint32_t action, const CallGroup& group)
    {
        for (const std::string& call : words_of(group.calls))
            add(action, call);
    }

    void add(std::uint32_t action, const std::string& call, const std::vector<scmp_arg_cmp>& conditions = {})
    {
        const int number = seccomp_syscall_resolve_name(call.c_str());
        // Calls this architecture does not have.
        if (number == __NR_SCMP_ERROR)
            return;
        const int status = seccomp_rule_add_array(context_, action, number, static_cast<unsigned>(conditions.size()),
                                                  conditions.empty() ? nullptr : conditions.data());
        if (status != 0 && error_.empty())
            error_ = call + ": " + std::strerror(-status);
    }

    ConfinedRole role_;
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
    LandlockRules(int abi, bool scope_signals)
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
            attributes.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | (scope_signals ? LANDLOCK_SCOPE_SIGNAL : 0);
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

// What Landlock holds, for the log; empty when file access is left open.
// A song reads its input and the system's files and writes its output
// descriptor's file; no folder may be changed. The reader template reads
// only the system's files: its songs come as open descriptors.
std::string confine_files(ConfinedRole role, const char* input)
{
    const int abi = landlock_abi();
    if (abi < 1) {
        say(AV_LOG_WARNING, "file access not confined (no Landlock)");
        return {};
    }
    const bool scope_signals = abi >= 6 && !variable_set(kTestNoSignalScopeVariable);
    LandlockRules rules(abi, scope_signals);
    for (const char* path : kSystemReadable)
        rules.allow(path, kReadFolder);
    if (role == ConfinedRole::Song && input)
        rules.allow(local_path(input), kReadFile);
    // A reader's /proc/self is not the template's: in sanitizer builds its
    // leak check lists its threads there (as ptrace is allowed for it).
    if (role == ConfinedRole::ReaderTemplate && kSanitizerBuild)
        rules.allow("/proc", kReadFolder);
    if (role == ConfinedRole::Song && std::getenv(kOutputFdVariable) && ::fcntl(kOutputDescriptor, F_GETFD) >= 0)
        rules.allow("/proc/self/fd/" + std::to_string(kOutputDescriptor), kWriteFile);
    if (const std::string error = rules.restrict_self(); !error.empty()) {
        say(AV_LOG_WARNING, "file access not confined (Landlock: " + error + ")");
        return {};
    }
    std::string held = "files by Landlock (ABI " + std::to_string(abi);
    if (abi >= 6)
        held += scope_signals ? ", signals scoped too" : std::string(", signals not scoped: ") + kTestNoSignalScopeVariable;
    return held + ")";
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

bool confinement_turned_off() { return variable_set(kNoConfineVariable); }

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

void confine_process(ConfinedRole role, const char* input)
{
    const EngineLogCapture capture([](int level, const std::string& line) {
        platform::write_all(STDERR_FILENO, framed_log_line(level, line));
    });
    if (confinement_turned_off()) {
        say(AV_LOG_WARNING, std::string("not confined (") + kNoConfineVariable + " is set)");
        return;
    }
    if (role == ConfinedRole::Reader) {
        // Its limits, no new privileges and Landlock are the template's,
        // forked with it; the song's own filter stacks on the template's.
        // Its /proc/self is not the template's, which Landlock lets it
        // read: no watch of its memory, the limit itself still holds.
        SeccompFilter filter(role);
        if (const std::string error = filter.load(); !error.empty())
            say(AV_LOG_WARNING, "system calls not confined further (seccomp: " + error + ")");
        else
            say(AV_LOG_INFO, "confined: the template's confinement, and a song's system calls by seccomp");
        return;
    }
    SongLimits limits = song_limits(file_size(role == ConfinedRole::Song ? input : nullptr));
    // The template and its readers write no file.
    if (role == ConfinedRole::ReaderTemplate)
        limits.file_bytes = 0;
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
        said += " memory not limited (an AddressSanitizer build reserves terabytes), ptrace and its clone allowed "
                "for its leak check,";
    }
    // A write past the limit fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    if (set_limit(RLIMIT_FSIZE, limits.file_bytes))
        said += limits.file_bytes ? " files up to " + size_text(limits.file_bytes) + "," : " no file written,";
    set_limit(RLIMIT_CORE, 0);

    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        say(AV_LOG_WARNING, std::string("not confined (no new privileges: ") + std::strerror(errno) + ")");
        return;
    }
    if (const std::string held = confine_files(role, input); !held.empty())
        said += " " + held + ",";
    SeccompFilter filter(role);
    if (const std::string error = filter.load(); !error.empty())
        say(AV_LOG_WARNING, "system calls not confined (seccomp: " + error + ")");
    else if (role == ConfinedRole::ReaderTemplate)
        said += " system calls by seccomp (forks its readers, kill only to one process)";
    else
        said += " system calls by seccomp (no child process, signals only to itself)";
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
