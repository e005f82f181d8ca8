#include "jobs/batch/converted_before.h"

#include "jobs/base/narrow_text.h"
#include "jobs/tasks/input_probe.h"

namespace cantora::jobs {

bool holds_whole_song(const QString& output_path, double song_seconds)
{
    if (song_seconds <= 0)
        return false;
    const std::optional<std::string> path = to_narrow(output_path);
    if (!path)
        return false;
    const ProbeResult probe = probe_file(*path, ProbeMessageSink{});
    return probe.task && probe.task->video_stream_count > 0 && probe.task->audio_stream_count > 0
           && probe.task->duration_seconds >= song_seconds * (1 - kWholeSongShortfall);
}

}  // namespace cantora::jobs
