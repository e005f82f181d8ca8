#include "jobs/tasks/output_guard.h"

#include "jobs/base/narrow_text.h"
#include "jobs/base/translation.h"

#include <sys/stat.h>

namespace cantora::jobs {

namespace {

// Two paths name the same file when both exist with the same device and
// inode; a missing output cannot be anybody's input.
bool same_file(const QString& first, const QString& second)
{
    const auto first_narrow = to_narrow(first);
    const auto second_narrow = to_narrow(second);
    if (!first_narrow || !second_narrow)
        return false;
    struct stat first_info {};
    struct stat second_info {};
    if (::stat(first_narrow->c_str(), &first_info) != 0 || ::stat(second_narrow->c_str(), &second_info) != 0)
        return false;
    return first_info.st_dev == second_info.st_dev && first_info.st_ino == second_info.st_ino;
}

QString message_for(const QString& output, const QString& input)
{
    return Text::tr("the output file %1 would overwrite the input file %2; choose another output folder")
        .arg(output, input);
}

}  // namespace

std::optional<QString> check_output_is_not_input(const ConversionTask& task, const ConversionSettings& settings)
{
    const QString output = output_path(task, settings);
    if (same_file(output, task.path))
        return message_for(output, task.path);
    return std::nullopt;
}

std::optional<QString> check_output_is_no_input(const TaskList& tasks, std::size_t position,
                                                const ConversionSettings& settings)
{
    const QString output = output_path(tasks.at(position), settings);
    for (const ConversionTask& task : tasks)
        if (same_file(output, task.path))
            return message_for(output, task.path);
    return std::nullopt;
}

}  // namespace cantora::jobs
