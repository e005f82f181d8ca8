/*
 * Compares a task's output path with task inputs by device and inode, and returns a message when
 * both are one file. One check looks at the task alone; the other asks an InputIndex of the whole
 * list, kept in function statics under a mutex. There, tasks not yet indexed are added first, then
 * the output is looked up by identity and by path, and a candidate counts only after a fresh
 * comparison on the file system.
 */
#include "jobs/tasks/output_guard.h"

#include "jobs/base/narrow_text.h"
#include "jobs/base/translation.h"

#include <sys/stat.h>

#include <functional>
#include <mutex>
#include <vector>

namespace cantora::jobs {

namespace {

// Follows links, so a link yields its target's identity. A path without a narrow form and a failed
// stat both give nullopt, which the comparisons here take as no match.
std::optional<struct stat> file_status(const QString& path)
{
    const auto narrow = to_narrow(path);
    struct stat info {};
    if (!narrow || ::stat(narrow->c_str(), &info) != 0)
        return std::nullopt;
    return info;
}

bool same_file(const struct stat& first, const QString& second)
{
    const std::optional<struct stat> second_info = file_status(second);
    return second_info && first.st_dev == second_info->st_dev && first.st_ino == second_info->st_ino;
}

// Two paths name the same file when both exist with the same device and
// inode; a missing output cannot be anybody's input.
bool same_file(const QString& first, const QString& second)
{
    const std::optional<struct stat> first_info = file_status(first);
    return first_info && same_file(*first_info, second);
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

std::size_t InputIndex::IdentityHash::operator()(const Identity& identity) const noexcept
{
    return std::hash<ino_t>{}(identity.inode) * 31 + std::hash<dev_t>{}(identity.device);
}

void InputIndex::add(const TaskList& tasks, std::size_t from)
{
    for (std::size_t position = from; position < tasks.size(); ++position) {
        // The path goes in even when the stat below fails: an input that appears later has no
        // identity here but can still be found by name.
        paths_.insert(tasks[position].path, position);
        if (const std::optional<struct stat> info = file_status(tasks[position].path))
            inputs_.emplace(Identity{info->st_dev, info->st_ino}, position);
    }
}

std::optional<QString> InputIndex::check(const TaskList& tasks, std::size_t position,
                                         const ConversionSettings& settings) const
{
    const QString output = output_path(tasks.at(position), settings);
    const std::optional<struct stat> output_info = file_status(output);
    if (!output_info)
        return std::nullopt;
    // The first input in list order that is the output file now.
    std::optional<std::size_t> found;
    // The position test comes before the stat, so a later candidate costs nothing once an earlier
    // one matched: with 2 found, 5 is dropped without touching the disk.
    const auto consider = [&](std::size_t candidate) {
        if (candidate < tasks.size() && (!found || candidate < *found)
            && same_file(*output_info, tasks[candidate].path))
            found = candidate;
    };
    // The task's own input is tried without either index, so it is compared even when its indexed
    // identity is out of date.
    consider(position);
    const auto [first, last] = inputs_.equal_range(Identity{output_info->st_dev, output_info->st_ino});
    for (auto match = first; match != last; ++match)
        consider(match->second);
    for (const std::size_t candidate : paths_.values(output))
        consider(candidate);
    if (found)
        return message_for(output, tasks[*found].path);
    return std::nullopt;
}

namespace {

// The list the batch runner last asked about, indexed.
struct IndexedList {
    const TaskList* list = nullptr;
    // Copies of the indexed tasks' paths: they share the tasks' own text
    // until a task's path changes or the task goes, so comparing where the
    // text lies tells a changed list without reading it.
    std::vector<QString> paths;
    std::size_t last_position = 0;
    InputIndex index;
};

bool still_indexes(const IndexedList& indexed, const TaskList& tasks, std::size_t position)
{
    // Positions must rise strictly. Position 0 forces a rebuild, as last_position is never below
    // 0, so a new run over the same list gets fresh identities. The size test also keeps the loop
    // below inside tasks.
    if (indexed.list != &tasks || tasks.size() < indexed.paths.size() || position <= indexed.last_position)
        return false;
    for (std::size_t i = 0; i < indexed.paths.size(); ++i)
        if (tasks[i].path.constData() != indexed.paths[i].constData()
            || tasks[i].path.size() != indexed.paths[i].size())
            return false;
    return true;
}

}  // namespace

std::optional<QString> check_output_is_no_input(const TaskList& tasks, std::size_t position,
                                                const ConversionSettings& settings)
{
    static std::mutex mutex;
    static IndexedList indexed;
    std::lock_guard lock(mutex);
    if (!still_indexes(indexed, tasks, position)) {
        indexed = IndexedList{};
        indexed.list = &tasks;
    }
    // Must run before paths grows, since its size marks the first task not yet indexed: with 3
    // paths held and 5 tasks, positions 3 and 4 are added.
    indexed.index.add(tasks, indexed.paths.size());
    for (std::size_t i = indexed.paths.size(); i < tasks.size(); ++i)
        indexed.paths.push_back(tasks[i].path);
    indexed.last_position = position;
    return indexed.index.check(tasks, position, settings);
}

}  // namespace cantora::jobs
