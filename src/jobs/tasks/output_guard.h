// Refusing a task whose output file would be its own input.
//
// The engine overwrites its output ("-y") while it still reads the input,
// so an output folder that is the input's folder would destroy the song. The
// two paths are compared as files (device and inode), so another spelling of
// the same path, a symbolic link or a hard link is caught too. Call it for
// each task just before its engine run; the task then fails with the
// message and its input is never touched.
#pragma once

#include "jobs/tasks/conversion_task.h"
#include "jobs/tasks/engine_arguments.h"

#include <QMultiHash>
#include <QString>

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <unordered_map>

namespace cantora::jobs {

// The message for the user when the task's output is its input, else nullopt.
std::optional<QString> check_output_is_not_input(const ConversionTask& task, const ConversionSettings& settings);

// The inputs of a task list by file identity, so that checking every task's
// output against every input costs one stat per input and one per output,
// not one per pair. Identities are those of when the input was indexed, so
// each input is found by its path as written too, and a match is checked
// again on the file system before it is reported: an input replaced since
// is still caught when the output is its own name.
class InputIndex {
public:
    // Indexes the inputs of tasks from position from on (the earlier ones
    // being indexed already).
    void add(const TaskList& tasks, std::size_t from = 0);

    // As check_output_is_no_input, for tasks as indexed.
    std::optional<QString> check(const TaskList& tasks, std::size_t position,
                                 const ConversionSettings& settings) const;

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const Identity&) const = default;
    };
    struct IdentityHash {
        std::size_t operator()(const Identity& identity) const noexcept;
    };
    std::unordered_multimap<Identity, std::size_t, IdentityHash> inputs_;
    QMultiHash<QString, std::size_t> paths_;
};

// The same test against every task of the list: the output of the task at
// position must not be the input of any task, its own or another's (a later
// or earlier song would be lost just the same). Called for each song of a
// list in turn, it keeps an InputIndex of the list between calls, made again
// when the list is another or changed other than at its end, or when a
// position comes that is not after the last (a new batch); added tasks are
// indexed as they come.
std::optional<QString> check_output_is_no_input(const TaskList& tasks, std::size_t position,
                                                const ConversionSettings& settings);

}  // namespace cantora::jobs
