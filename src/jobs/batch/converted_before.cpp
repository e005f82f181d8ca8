/*
 * Decides from a probe of the file's streams and duration whether an output name, or failing that
 * its look-alike, already holds a whole song; the content itself is not compared.
 */
#include "jobs/batch/converted_before.h"

#include "jobs/base/narrow_text.h"
#include "jobs/songs/output_files.h"
#include "jobs/tasks/conversion_task.h"
#include "jobs/tasks/input_probe.h"

namespace cantora::jobs {

namespace {

bool whole_song_at(const QString& output_path, double song_seconds)
{
    const std::optional<std::string> path = to_narrow(output_path);
    if (!path)
        return false;
    const ProbeResult probe = probe_file(*path, ProbeMessageSink{});
    // A slightly short file still passes: were the shortfall 0.01, a 200 s song would need 198 s.
    return probe.task && probe.task->video_stream_count > 0 && probe.task->audio_stream_count > 0
           && probe.task->duration_seconds >= song_seconds * (1 - kWholeSongShortfall);
}

}  // namespace

bool holds_whole_song(const QString& output_path, double song_seconds)
{
    // With no known length the duration bound would be zero or less, so even a fragment could
    // pass.
    if (song_seconds <= 0)
        return false;
    if (whole_song_at(output_path, song_seconds))
        return true;
    // A disk that refused the name holds the song under its look-alike.
    const QString name = file_name_of(output_path);
    const QString look_alike = fat_safe_name(name);
    // An unchanged name was probed above; otherwise only the file name is swapped and the folder
    // part stays.
    return look_alike != name
           && whole_song_at(output_path.left(output_path.size() - name.size()) + look_alike, song_seconds);
}

}  // namespace cantora::jobs
