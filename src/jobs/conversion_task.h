// The record of one accepted input file and the ordered list of them.
//
// A task's position in the TaskList is its identity: argument lists and the
// batch runner address tasks by position. The list belongs to the UI thread;
// a worker must not read or change it while the UI thread may append to it
// (a growing vector moves its elements), so the batch runner reaches it only
// through synchronous calls into the UI thread.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace cantora::jobs {

// Failed: the engine run returned a failure, or the task could not run;
// the next Start retries it like a Preparing task.
enum class TaskStatus : std::int32_t { Preparing = 0, Processing = 1, Done = 2, Failed = 3 };

struct ConversionTask {
    QString path;          // absolute local path, as the user picked it (round-tripped through UTF-8)
    QString file_name;     // what follows the last '/' of path; the whole path when it has none
    QString aspect_label;  // "4:3", "16:9" or "其它"
    TaskStatus status = TaskStatus::Preparing;
    std::int32_t video_stream_count = 0;
    std::int32_t audio_stream_count = 0;
    std::int32_t video_stream_index = -1;  // the last video stream, in the input's own order
    std::vector<std::int32_t> audio_channel_counts;  // per audio stream in the input's order; 0: unknown
    // Set by the batch runner when the task ends: why it failed (empty when it
    // converted) and the engine's log of that run.
    QString failure_reason;
    QString engine_log;
};

using TaskList = std::vector<ConversionTask>;

// "准备中", "处理中", "已完成", "失败"; an empty text for any other value.
QString task_status_text(TaskStatus status);

// The part of a path after its last '/', or the whole path.
QString file_name_of(const QString& path);

}  // namespace cantora::jobs
