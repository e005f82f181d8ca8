#include "jobs/songs/output_files.h"

#include "jobs/base/error_texts.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/translation.h"
#include "jobs/tasks/conversion_task.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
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

constexpr long kExfatType = 0x2011BAB0;  // not in every linux/magic.h

int kernel_rename(int dir, const char* from, const char* to, unsigned int flags)
{
    return ::renameat2(dir, from, dir, to, flags);
}

int kernel_link(int dir, const char* from, const char* to) { return ::linkat(dir, from, dir, to, 0); }

NamingCalls naming_calls{kernel_rename, kernel_link};

// Where neither RENAME_NOREPLACE nor a link exists, a name is looked at and
// then taken; no other batch writes the folder, so this process's lock is
// enough.
std::mutex look_then_rename;

// A folder refuses the name itself, as FAT does, rather than the move.
bool name_refused(int error) { return error == EINVAL || error == EPERM; }

// Moves from to to within dir without ever replacing a file; false with
// errno set (EEXIST when the name is taken).
bool move_no_replace(int dir, const std::string& from, const std::string& to)
{
    if (naming_calls.rename(dir, from.c_str(), to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: a hard link cannot replace either.
    if (naming_calls.link(dir, from.c_str(), to.c_str()) == 0) {
        ::unlinkat(dir, from.c_str(), 0);
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
        return false;
    const std::lock_guard lock(look_then_rename);
    struct stat taken {};
    if (::fstatat(dir, to.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT)
        return false;
    return naming_calls.rename(dir, from.c_str(), to.c_str(), 0) == 0;
}

// The path with its last name in fat_safe_name form.
QString with_fat_safe_name(const QString& path)
{
    const qsizetype name_start = path.lastIndexOf(u'/') + 1;
    return path.left(name_start) + fat_safe_name(path.mid(name_start));
}

// Moves from (within dir) to the first free cut-short name beside final
// (a name, or with AT_FDCWD a path), never over a file; the one taken, or
// nullopt (errno set). A name the folder refuses is tried once more in its
// fat_safe_name form.
std::optional<QString> move_to_cut_short_name(int dir, const std::string& from, const QString& final)
{
    for (int n = 1; n < 1000; ++n) {
        const QString target = cut_short_path(final, n);
        if (move_no_replace(dir, from, narrow_or_empty(target)))
            return target;
        if (name_refused(errno)) {
            const QString safe = with_fat_safe_name(final);
            if (safe == final)
                return std::nullopt;
            return move_to_cut_short_name(dir, from, safe);
        }
        if (errno != EEXIST)
            return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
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

QString fat_safe_name(const QString& file_name)
{
    static constexpr std::pair<char16_t, char16_t> kLookAlikes[] = {
        {u'?', u'\uFF1F'}, {u':', u'\uFF1A'}, {u'*', u'\uFF0A'}, {u'"', u'\uFF02'},
        {u'<', u'\uFF1C'}, {u'>', u'\uFF1E'}, {u'|', u'\uFF5C'}, {u'\\', u'\uFF3C'},
    };
    QString name = file_name;
    for (QChar& c : name)
        for (const auto& [refused, look_alike] : kLookAlikes)
            if (c == refused)
                c = QChar(look_alike);
    while (name.endsWith(u'.') || name.endsWith(u' '))
        name.chop(1);
    // Nothing but dots and spaces: a name must stay.
    return name.isEmpty() && !file_name.isEmpty() ? QStringLiteral("_") : name;
}

bool holds_only_fat_names(long file_system_type)
{
    return file_system_type == MSDOS_SUPER_MAGIC || file_system_type == kExfatType;
}

OutputFolder::OutputFolder(int fd, QString path) : fd_(fd), path_(std::move(path)) {}

std::shared_ptr<const OutputFolder> OutputFolder::open(const QString& folder, QString& error)
{
    const std::string narrow = narrow_or_empty(folder);
    int fd = ::open(narrow.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder one may write but not list still takes names.
    if (fd < 0 && errno == EACCES)
        fd = ::open(narrow.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = Text::tr("cannot open the output folder %1: %2").arg(folder, system_error_text(errno));
        return nullptr;
    }
    std::shared_ptr<OutputFolder> opened(new OutputFolder(fd, folder));
    struct stat info {};
    struct statfs file_system {};
    if (::fstat(fd, &info) != 0 || ::fstatfs(fd, &file_system) != 0) {
        error = Text::tr("cannot open the output folder %1: %2").arg(folder, system_error_text(errno));
        return nullptr;
    }
    opened->device_ = info.st_dev;
    opened->inode_ = info.st_ino;
    opened->fat_names_ = jobs::holds_only_fat_names(static_cast<long>(file_system.f_type));
    return opened;
}

bool OutputFolder::still_named_by_its_path() const
{
    struct stat info {};
    return ::stat(narrow_or_empty(path_).c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == device_
           && info.st_ino == inode_;
}

bool OutputFolder::remove(const QString& name) const
{
    return ::unlinkat(fd_.get(), narrow_or_empty(name).c_str(), 0) == 0;
}

void OutputFolder::flush() const
{
    // Not on an O_PATH descriptor: a folder that could not be read is
    // flushed through a descriptor of its own.
    if (::fsync(fd_.get()) == 0 || errno != EBADF)
        return;
    const int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

TemporaryOutput::~TemporaryOutput() { remove(); }

TemporaryOutput::TemporaryOutput(TemporaryOutput&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      error_(std::move(other.error_)),
      fd_(std::exchange(other.fd_, -1))
{
}

TemporaryOutput& TemporaryOutput::operator=(TemporaryOutput&& other) noexcept
{
    if (this != &other) {
        remove();
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
        error_ = std::move(other.error_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

TemporaryOutput TemporaryOutput::create(std::shared_ptr<const OutputFolder> folder)
{
    TemporaryOutput output;
    int error = EEXIST;
    for (int attempt = 0; attempt < 20 && error == EEXIST; ++attempt) {
        const std::string name = temporary_name();
        const int fd = ::openat(folder->descriptor(), name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            output.fd_ = fd;
            output.name_ = from_narrow(name);
            output.path_ = folder->path() + output.name_;
            output.folder_ = std::move(folder);
            return output;
        }
        error = errno;
    }
    output.error_ = Text::tr("cannot write into the output folder %1: %2").arg(folder->path(), system_error_text(error));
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
    folder_->remove(name_);
}

TemporaryOutput::Kept TemporaryOutput::keep(const QString& name, bool complete)
{
    const std::string from = narrow_or_empty(name_);
    const int dir = folder_->descriptor();
    if (complete) {
        // The song's own name: an earlier file of it is replaced, as a
        // finished song always did.
        QString given = name;
        int result = naming_calls.rename(dir, from.c_str(), narrow_or_empty(given).c_str(), 0);
        if (result != 0 && name_refused(errno) && fat_safe_name(name) != name) {
            given = fat_safe_name(name);
            result = naming_calls.rename(dir, from.c_str(), narrow_or_empty(given).c_str(), 0);
        }
        if (result == 0) {
            close();
            folder_->flush();
            return {folder_->path() + given, {}};
        }
        const int error = errno;
        remove();
        return {{}, Text::tr("the output could not be saved as %1: %2")
                        .arg(folder_->path() + name, system_error_text(error))};
    }
    if (const std::optional<QString> kept = move_to_cut_short_name(dir, from, name)) {
        close();
        folder_->flush();
        return {folder_->path() + *kept, {}};
    }
    const int error = errno;
    remove();
    return {{}, Text::tr("the output could not be saved as %1: %2")
                    .arg(folder_->path() + cut_short_path(name, 1), system_error_text(error))};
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
    const std::optional<QString> kept = move_to_cut_short_name(AT_FDCWD, narrow_or_empty(from), final_path);
    if (kept)
        flush_folder_of(*kept);
    return kept;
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

int remove_stale_temporary_outputs(const OutputFolder& folder, std::chrono::seconds quiet_for)
{
    // A descriptor of its own: reading the entries moves its position.
    const int fd = ::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR* directory = ::fdopendir(fd);
    if (!directory) {
        ::close(fd);
        return 0;
    }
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

NamingCalls replace_naming_calls(NamingCalls calls) { return std::exchange(naming_calls, calls); }

}  // namespace cantora::jobs
