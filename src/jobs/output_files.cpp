/*
 * Moves an output from its temporary name to its lasting one, and checks or makes folders. Both
 * names share a folder, so keep_output needs just a rename and no copy; if that fails, it removes
 * the temporary file through discard_output and returns the reason as text.
 */
#include "jobs/output_files.h"

#include "jobs/conversion_task.h"
#include "jobs/narrow_text.h"
#include "jobs/translation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace cantora::jobs {

namespace {

// lstat does not follow links, so a link whose target is missing still counts as a taken name.
bool exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

QString system_error_text(int error) { return from_narrow(std::strerror(error)); }

}  // namespace

QString temporary_output_path(const QString& final_path) { return final_path + QStringLiteral(".part"); }

void discard_output(const QString& temporary_path) { std::remove(narrow_or_empty(temporary_path).c_str()); }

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
    // With an error code the call reports failure instead of throwing; a folder that is already
    // there is no error.
    std::error_code error;
    std::filesystem::create_directories(*narrow, error);
    if (error)
        return from_narrow(error.message());
    return std::nullopt;
}

KeptOutput keep_output(const QString& temporary_path, const QString& final_path, bool complete)
{
    const std::string from = narrow_or_empty(temporary_path);
    // With song.mpg and "song (cut short).mpg" both taken, n reaches 2 and the target is "song
    // (cut short 2).mpg". Each try starts again from final_path, so suffixes do not pile up.
    QString target = final_path;
    // A shorter file never takes the place of one that may be whole.
    for (int n = 1; !complete && exists(narrow_or_empty(target)); ++n)
        target = name_with_suffix(final_path, n == 1 ? QStringLiteral(" (cut short)")
                                                     : QStringLiteral(" (cut short %1)").arg(n));
    if (std::rename(from.c_str(), narrow_or_empty(target).c_str()) != 0) {
        // Saved first, because removing the file may change errno.
        const int error = errno;
        discard_output(temporary_path);
        return {{}, Text::tr("the output could not be saved as %1: %2").arg(target, system_error_text(error))};
    }
    return {target, {}};
}

}  // namespace cantora::jobs
