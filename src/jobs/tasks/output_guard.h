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

#include <QString>

#include <optional>

namespace cantora::jobs {

// The message for the user when the task's output is its input, else nullopt.
std::optional<QString> check_output_is_not_input(const ConversionTask& task, const ConversionSettings& settings);

// The same test against every task of the list: the output of the task at
// position must not be the input of any task, its own or another's (a later
// or earlier song would be lost just the same).
std::optional<QString> check_output_is_no_input(const TaskList& tasks, std::size_t position,
                                                const ConversionSettings& settings);

}  // namespace cantora::jobs
