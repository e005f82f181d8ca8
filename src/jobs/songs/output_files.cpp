#include "jobs/songs/output_files.h"

#include "jobs/base/error_texts.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/translation.h"
#include "jobs/tasks/conversion_task.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>
#include <utility>

namespace cantora::jobs {

namespace {

constexpr std::string_view kTemporaryPrefix = ".cantora-";
constexpr std::string_view kTemporaryExtension = ".part";
constexpr std::size_t kRandomLetters = 6;
constexpr std::size_t kLongestName = 255;  // bytes, as every Linux file system has it

// The machine's name as it may stand in a file name.
std::string host_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    std::string host(name, ::strnlen(name, 64));
    for (char& c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'))
            c = '_';
    return host;
}

std::string random_letters()
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    std::string letters;
    for (std::size_t i = 0; i < kRandomLetters; ++i)
        letters += kLetters[pick(generator)];
    return letters;
}

std::string temporary_name()
{
    return std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" + random_letters() + "-" + host_name()
           + std::string(kTemporaryExtension);
}

// The process id and machine of a temporary name; nullopt for any other name.
std::optional<std::pair<pid_t, std::string>> temporary_name_parts(std::string_view name)
{
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporaryExtension))
        return std::nullopt;
    name = name.substr(kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() - kTemporaryExtension.size());
    const std::size_t dash = name.find('-');
    pid_t pid = 0;
    if (dash == std::string_view::npos || std::from_chars(name.data(), name.data() + dash, pid).ptr != name.data() + dash
        || pid <= 0)
        return std::nullopt;
    name.remove_prefix(dash + 1);
    if (name.size() <= kRandomLetters + 1 || name[kRandomLetters] != '-')
        return std::nullopt;
    return std::pair{pid, std::string(name.substr(kRandomLetters + 1))};
}

// Renames without ever replacing a file; false with errno set (EEXIST when
// the name is taken).
bool rename_no_replace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a hard link cannot replace either.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

}  // namespace

bool is_folder(const QString& path)
{
    const auto narrow = to_narrow(path);
    struct stat info {};
    return narrow && ::stat(narrow->c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<QString> create_folder(const QString& path)
{
    const auto narrow = to_narrow(path);
    if (!narrow)
        return Text::tr("the folder name is not valid UTF-8");
    std::error_code error;
    std::filesystem::create_directories(*narrow, error);
    if (error)
        return system_error_text(error.value());
    return std::nullopt;
}

TemporaryOutput::~TemporaryOutput() { remove(); }

TemporaryOutput::TemporaryOutput(TemporaryOutput&& other) noexcept
    : path_(std::move(other.path_)), error_(std::move(other.error_)), fd_(std::exchange(other.fd_, -1))
{
}

TemporaryOutput& TemporaryOutput::operator=(TemporaryOutput&& other) noexcept
{
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        error_ = std::move(other.error_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TemporaryOutput TemporaryOutput::create(const QString& folder)
{
    TemporaryOutput output;
    const std::string narrow_folder = narrow_or_empty(folder);
    int error = EEXIST;
    for (int attempt = 0; attempt < 20 && error == EEXIST; ++attempt) {
        const std::string path = narrow_folder + temporary_name();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            output.fd_ = fd;
            output.path_ = from_narrow(path);
            return output;
        }
        error = errno;
    }
    output.error_ = Text::tr("cannot write into the output folder %1: %2").arg(folder, system_error_text(error));
    return output;
}

void TemporaryOutput::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void TemporaryOutput::remove()
{
    if (fd_ < 0)
        return;
    close();
    ::unlink(narrow_or_empty(path_).c_str());
}

TemporaryOutput::Kept TemporaryOutput::keep(const QString& final_path, bool complete)
{
    const std::string from = narrow_or_empty(path_);
    if (complete) {
        // The song's own name: an earlier file of it is replaced, as a
        // finished song always did.
        if (std::rename(from.c_str(), narrow_or_empty(final_path).c_str()) == 0) {
            close();
            flush_folder_of(final_path);
            return {final_path, {}};
        }
        const int error = errno;
        remove();
        return {{}, Text::tr("the output could not be saved as %1: %2").arg(final_path, system_error_text(error))};
    }
    if (const std::optional<QString> kept = rename_to_cut_short_name(path_, final_path)) {
        close();
        return {*kept, {}};
    }
    const int error = errno;
    remove();
    return {{}, Text::tr("the output could not be saved as %1: %2")
                    .arg(cut_short_path(final_path, 1), system_error_text(error))};
}

QString cut_short_path(const QString& final_path, int n)
{
    const QString suffix = n == 1 ? QStringLiteral(" (cut short)") : QStringLiteral(" (cut short %1)").arg(n);
    const qsizetype name_start = final_path.lastIndexOf(u'/') + 1;
    const QString folder = final_path.left(name_start);
    QString name = name_with_suffix(final_path.mid(name_start), suffix);
    const qsizetype dot = name.lastIndexOf(u'.');
    qsizetype stem_end = (dot > 0 ? dot : name.size()) - suffix.size();
    while (name.toUtf8().size() > static_cast<qsizetype>(kLongestName) && stem_end > 0) {
        // A whole character: both halves of a surrogate pair together.
        const qsizetype width = stem_end >= 2 && name[stem_end - 1].isLowSurrogate() ? 2 : 1;
        name.remove(stem_end - width, width);
        stem_end -= width;
    }
    return folder + name;
}

std::optional<QString> rename_to_cut_short_name(const QString& from, const QString& final_path)
{
    const std::string narrow_from = narrow_or_empty(from);
    for (int n = 1; n < 1000; ++n) {
        const QString target = cut_short_path(final_path, n);
        if (rename_no_replace(narrow_from, narrow_or_empty(target))) {
            flush_folder_of(target);
            return target;
        }
        if (errno != EEXIST)
            return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

void flush_folder_of(const QString& path)
{
    const std::string folder = narrow_or_empty(path.left(path.lastIndexOf(u'/') + 1));
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

int remove_stale_temporary_outputs(const QString& folder, std::chrono::seconds quiet_for)
{
    const std::string narrow_folder = narrow_or_empty(folder);
    DIR* directory = ::opendir(narrow_folder.c_str());
    if (!directory)
        return 0;
    const std::string host = host_name();
    const auto now = std::chrono::system_clock::now();
    int removed = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const auto parts = temporary_name_parts(entry->d_name);
        // Another machine's batch may be writing it into a shared folder;
        // a process still here may be ours or another batch's.
        if (!parts || parts->second != host || ::kill(parts->first, 0) == 0 || errno != ESRCH)
            continue;
        struct stat info {};
        if (::fstatat(::dirfd(directory), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
        if (now - changed < quiet_for)
            continue;
        if (::unlinkat(::dirfd(directory), entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(directory);
    return removed;
}

}  // namespace cantora::jobs
