/*
 * Turns settings and a task into the engine's command line, first as QStrings and then as the char
 * pointers that a C-style main expects. build_all_arguments calls build_engine_arguments for each
 * task in list order, which takes the output name from output_path and, where two audio tracks are
 * to be merged, the filter from merge_filter. to_narrow_arguments comes last, just before a run,
 * and its result owns the bytes its pointers refer to.
 */
#include "jobs/engine_arguments.h"

#include <QByteArray>

namespace cantora::jobs {

namespace {

// The engine resolves protocols by the text before the first ':'; only an
// absolute path is safe from that without help.
QString local_file_argument(const QString& path)
{
    // A relative "a:b.mpg" would be read as protocol "a"; it becomes "file:a:b.mpg".
    if (path.startsWith(u'/'))
        return path;
    return QStringLiteral("file:") + path;
}

bool is_stereo_or_unknown(const ConversionTask& task, int track)
{
    // A track beyond the list and a count of 0 are both unknown and pass as stereo, so only a
    // known other count brings in the conversion.
    const auto index = static_cast<std::size_t>(track);
    return index >= task.audio_channel_counts.size() || task.audio_channel_counts[index] == 2 ||
           task.audio_channel_counts[index] == 0;
}

// The pan reads channels 0-1 of the merged stream as the first track and 2-3
// as the second, which holds only for two stereo tracks: a surround track
// would push the second track out, a mono one leave the pan without its
// channels. Such tracks are made stereo first.
QString merge_filter(const ConversionTask& task, int first_track, int second_track)
{
    const QString inputs = is_stereo_or_unknown(task, first_track) && is_stereo_or_unknown(task, second_track)
                               ? QStringLiteral("[0:a:%1][0:a:%2]")
                               : QStringLiteral("[0:a:%1]aformat=channel_layouts=stereo[first];"
                                                "[0:a:%2]aformat=channel_layouts=stereo[second];[first][second]");
    // The "<" scales the gains to a sum of 1, so each side is the even mix of one track's two
    // channels and does not clip.
    return inputs.arg(first_track).arg(second_track) + QStringLiteral("amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]");
}

}  // namespace

std::optional<QString> output_folder_from_text(const QString& text)
{
    QString folder = text.trimmed();
    if (folder.isEmpty())
        return std::nullopt;
    // output_path joins folder and name without a separator, so the slash must be there: "/a"
    // becomes "/a/", while "/" stays.
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}

QString output_path(const ConversionTask& task, const ConversionSettings& settings)
{
    return settings.output_folder + task.file_name;
}

EngineArguments build_engine_arguments(const ConversionSettings& settings, const ConversionTask& task)
{
    EngineArguments arguments;
    arguments << QStringLiteral("cantora-engine") << QStringLiteral("-i") << local_file_argument(task.path)
              << QStringLiteral("-y") << QStringLiteral("-target");
    arguments << QString(settings.video_standard == 0 ? QStringLiteral("pal-") : QStringLiteral("ntsc-"))
                     + (settings.encoding_type == 0 ? QStringLiteral("vcd") : QStringLiteral("dvd"));

    arguments << QStringLiteral("-c:a");
    // Copying works only because this mapping uses no filter; filtered audio has to be encoded
    // again.
    if (settings.track_mapping == TrackMapping::KeepTracks)
        arguments << QStringLiteral("copy");
    else
        arguments << QStringLiteral("mp2") << QStringLiteral("-b:a") << QStringLiteral("320k")
                  << QStringLiteral("-ar") << QStringLiteral("44100");

    arguments << QStringLiteral("-aspect")
              << (settings.aspect_choice == 1 ? QStringLiteral("16:9") : QStringLiteral("4:3"));

    // With fewer than two audio streams there is nothing to merge, so the audio is mapped as it
    // is, whatever the mapping says.
    if (task.audio_stream_count < 2 || settings.track_mapping == TrackMapping::KeepTracks) {
        arguments << QStringLiteral("-map") << QStringLiteral("0:a");
    } else if (settings.track_mapping == TrackMapping::Track1LeftTrack2Right
               || settings.track_mapping == TrackMapping::Track1RightTrack2Left) {
        // The first track named goes to the left: left = 1 gives merge_filter(task, 1, 0).
        const int left = settings.track_mapping == TrackMapping::Track1LeftTrack2Right ? 0 : 1;
        arguments << QStringLiteral("-filter_complex") << merge_filter(task, left, 1 - left) << QStringLiteral("-map")
                  << QStringLiteral("[aout]");
    }

    // The output name stands last because the options before it apply to the file that follows
    // them.
    arguments << QStringLiteral("-map") << QStringLiteral("0:v") << local_file_argument(output_path(task, settings));
    return arguments;
}

EngineArguments build_engine_arguments(const ConversionSettings& settings, const TaskList& tasks,
                                       std::size_t position)
{
    // at() throws std::out_of_range for a position past the end.
    return build_engine_arguments(settings, tasks.at(position));
}

int build_all_arguments(const ConversionSettings& settings, const TaskList& tasks, TaskArgumentList& arguments)
{
    // Argument list j belongs to task j only if arguments came in empty.
    for (const ConversionTask& task : tasks)
        arguments.push_back(build_engine_arguments(settings, task));
    return static_cast<int>(tasks.size());
}

NarrowArguments to_narrow_arguments(EngineArguments arguments)
{
    NarrowArguments narrow;
    narrow.strings_.reserve(static_cast<std::size_t>(arguments.size()));
    for (const QString& argument : arguments) {
        const QByteArray bytes = argument.toUtf8();
        narrow.strings_.emplace_back(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    arguments.clear();
    narrow.pointers_.reserve(narrow.strings_.size() + 1);
    // Pointers are taken once all strings are in place, since a growing vector would move short
    // strings and leave the pointers dangling.
    for (std::string& text : narrow.strings_)
        narrow.pointers_.push_back(text.data());
    // The closing null is what C code expects at the end of argv.
    narrow.pointers_.push_back(nullptr);
    return narrow;
}

}  // namespace cantora::jobs
