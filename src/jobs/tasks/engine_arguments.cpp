#include "jobs/tasks/engine_arguments.h"

#include "jobs/analysis/song_loudness.h"

#include <QByteArray>
#include <QDir>

#include <algorithm>

namespace cantora::jobs {

namespace {

// The engine resolves protocols by the text before the first ':'; only an
// absolute path is safe from that without help.
QString local_file_argument(const QString& path)
{
    if (path.startsWith(u'/'))
        return path;
    return QStringLiteral("file:") + path;
}

// Tasks made without a probe know only their track count: their tracks are
// the audio streams in order, of unknown layout.
AudioTrack track_at(const ConversionTask& task, int track)
{
    const auto index = static_cast<std::size_t>(track);
    if (index < task.audio_tracks.size())
        return task.audio_tracks[index];
    AudioTrack unknown;
    unknown.audio_index = track;
    return unknown;
}

// One MP2 frame at 48 kHz: tracks starting this close to the song are in
// step with it already.
constexpr double kTogetherSeconds = 0.024;

bool is_stereo_or_unknown(const AudioTrack& track) { return track.channels == 2 || track.channels == 0; }

// The pan reads channels 0-1 of the merged stream as the first track and 2-3
// as the second, which holds only for two stereo tracks: a surround track
// would push the second track out, a mono one leave the pan without its
// channels. Such tracks are made stereo first. amerge ends with the shorter
// input, so a track that stops early is padded with silence to the song's
// length, or both channels would fall silent with it.
//
// amerge also joins its inputs sample by sample, whatever their timestamps:
// a track that starts late (a VOB cut mid-song, a lost first second) or has
// a gap would play early against the picture and the other track. Such
// tracks are placed by their timestamps first: the engine feeds the graph
// times from the start of the streams it reads (picture and merged tracks),
// so silence goes in front up to 0 and into every gap of 20 ms or more
// (below a frame of any rate; the resampler's own threshold of 0.1 s would
// close up lost frames).
QString merge_filter(const ConversionTask& task, int first_track, int second_track, const QString& chain = {})
{
    const AudioTrack first = track_at(task, first_track);
    const AudioTrack second = track_at(task, second_track);
    double song_start = std::min(first.start_seconds, second.start_seconds);
    if (task.video_stream_count > 0)
        song_start = std::min(song_start, task.video_start_seconds);
    const bool place_by_time = first.start_seconds - song_start > kTogetherSeconds
                               || second.start_seconds - song_start > kTogetherSeconds;
    // The resampler may hand out any layout, which amerge cannot take.
    const bool make_stereo = place_by_time || !is_stereo_or_unknown(first) || !is_stereo_or_unknown(second);
    QString chains;
    QString inputs;
    const auto add_input = [&](const AudioTrack& track, const QString& label) {
        QStringList filters;
        if (place_by_time)
            filters << QStringLiteral("aresample=async=1:min_hard_comp=0.02:first_pts=0");
        if (make_stereo)
            filters << QStringLiteral("aformat=channel_layouts=stereo");
        if (track.ends_early && task.duration_seconds > 0)
            filters << QStringLiteral("apad=whole_dur=%1").arg(task.duration_seconds, 0, 'f', 3);
        const QString source = QStringLiteral("[0:a:%1]").arg(track.audio_index);
        if (filters.isEmpty()) {
            inputs += source;
            return;
        }
        chains += source + filters.join(u',') + label + u';';
        inputs += label;
    };
    add_input(first, QStringLiteral("[first]"));
    add_input(second, QStringLiteral("[second]"));
    return chains + inputs + QStringLiteral("amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3")
           + (chain.isEmpty() ? QString() : u',' + chain) + QStringLiteral("[aout]");
}

bool merges_tracks(const ConversionSettings& settings, const ConversionTask& task)
{
    return settings.track_mapping != TrackMapping::KeepTracks && task.audio_stream_count >= 2;
}

// The gain's filters for the task, empty when it has none.
QString gain_chain(const ConversionSettings& settings, const ConversionTask& task)
{
    if (!task.loudness)
        return {};
    return QString::fromStdString(
        loudness_chain(task.loudness->gain_db, task.loudness->limit, output_audio_rate(settings)));
}

// Kept tracks go out in track order, the first two swapped when the operator
// said so.
std::vector<AudioTrack> kept_tracks(const ConversionTask& task)
{
    std::vector<AudioTrack> tracks = task.audio_tracks;
    if (task.swap_tracks && tracks.size() >= 2)
        std::swap(tracks[0], tracks[1]);
    return tracks;
}

// A VCD's multiplex (1 411 200 bit/s) holds the 1 150 kbit/s picture and
// 224 kbit/s of audio: two or more kept tracks share that, all coded again;
// empty when the tracks keep their own rate.
QString kept_tracks_vcd_rate(const ConversionSettings& settings, const ConversionTask& task)
{
    if (settings.track_mapping != TrackMapping::KeepTracks || settings.encoding_type != 0)
        return {};
    const int count = std::max<int>(task.audio_stream_count, static_cast<int>(task.audio_tracks.size()));
    if (count == 2)
        return QStringLiteral("112k");
    if (count >= 3)
        return QStringLiteral("64k");
    return {};
}

// "0:a" keeps the demuxer's order, which is track order unless a later
// track's first packet came first.
void map_kept_tracks(const std::vector<AudioTrack>& tracks, EngineArguments& arguments)
{
    const bool in_order = std::is_sorted(tracks.begin(), tracks.end(),
                                         [](const AudioTrack& a, const AudioTrack& b) {
                                             return a.audio_index < b.audio_index;
                                         });
    if (in_order) {
        arguments << QStringLiteral("-map") << QStringLiteral("0:a");
        return;
    }
    for (const AudioTrack& track : tracks)
        arguments << QStringLiteral("-map") << QStringLiteral("0:a:%1").arg(track.audio_index);
}

}  // namespace

std::optional<QString> output_folder_from_text(const QString& text)
{
    QString folder = text.trimmed();
    if (folder.isEmpty())
        return std::nullopt;
    // A shell leaves "~" alone after "--output=", and the window never sees one.
    if (folder == u'~' || folder.startsWith(QStringLiteral("~/")))
        folder = QDir::homePath() + folder.mid(1);
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}

QString output_path(const ConversionTask& task, const ConversionSettings& settings)
{
    // Tasks made outside a task list have no name of their own yet.
    return settings.output_folder + (task.output_name.isEmpty() ? task.file_name : task.output_name);
}

EngineArguments build_engine_arguments(const ConversionSettings& settings, const ConversionTask& task)
{
    EngineArguments arguments;
    arguments << QStringLiteral("cantora-engine") << QStringLiteral("-i") << local_file_argument(task.path)
              << QStringLiteral("-y") << QStringLiteral("-target");
    arguments << QString(settings.video_standard == 0 ? QStringLiteral("pal-") : QStringLiteral("ntsc-"))
                     + (settings.encoding_type == 0 ? QStringLiteral("vcd") : QStringLiteral("dvd"));

    const bool keep = settings.track_mapping == TrackMapping::KeepTracks;
    const QString chain = gain_chain(settings, task);
    const QString kept_rate = kept_tracks_vcd_rate(settings, task);
    // A level cannot change without coding the track again: the preset's codec then.
    if (keep && !chain.isEmpty()) {
        arguments << QStringLiteral("-af") << chain;
        if (!kept_rate.isEmpty())
            arguments << QStringLiteral("-b:a") << kept_rate;
    } else if (keep && !kept_rate.isEmpty()) {
        arguments << QStringLiteral("-c:a") << QStringLiteral("mp2") << QStringLiteral("-b:a") << kept_rate;
    } else if (keep) {
        arguments << QStringLiteral("-c:a") << QStringLiteral("copy");
        // A VCD carries MPEG-1 Layer II audio only: a kept track of another
        // kind or rate is coded as the disc's preset says (44100 Hz stereo).
        if (settings.encoding_type == 0) {
            const std::vector<AudioTrack> tracks = kept_tracks(task);
            for (std::size_t n = 0; n < tracks.size(); ++n) {
                const AudioTrack& track = tracks[n];
                if (!track.mp2 || track.sample_rate != 44100)
                    arguments << QStringLiteral("-c:a:%1").arg(n) << QStringLiteral("mp2");
            }
        }
    } else {
        arguments << QStringLiteral("-c:a") << QStringLiteral("mp2") << QStringLiteral("-b:a")
                  << (settings.encoding_type == 0 ? QStringLiteral("224k") : QStringLiteral("320k"))
                  << QStringLiteral("-ar") << QStringLiteral("44100");
        // One track alone is not merged; Layer II codes at most two channels.
        if (task.audio_stream_count == 1 && !is_stereo_or_unknown(track_at(task, 0)))
            arguments << QStringLiteral("-ac") << QStringLiteral("2");
        if (!merges_tracks(settings, task) && !chain.isEmpty())
            arguments << QStringLiteral("-af") << chain;
    }

    arguments << QStringLiteral("-aspect")
              << (settings.aspect_choice == 1 ? QStringLiteral("16:9") : QStringLiteral("4:3"));

    if (keep) {
        map_kept_tracks(kept_tracks(task), arguments);
    } else if (task.audio_stream_count < 2) {
        arguments << QStringLiteral("-map") << QStringLiteral("0:a");
    } else {
        int left = settings.track_mapping == TrackMapping::Track1RightTrack2Left ? 1 : 0;
        if (finds_vocal_track(settings.track_mapping))
            left = (settings.track_mapping == TrackMapping::VocalLeft) == task.vocal_on_track2 ? 1 : 0;
        if (task.swap_tracks)
            left = 1 - left;
        arguments << QStringLiteral("-filter_complex") << merge_filter(task, left, 1 - left, chain)
                  << QStringLiteral("-map") << QStringLiteral("[aout]");
    }

    arguments << QStringLiteral("-map") << QStringLiteral("0:v") << local_file_argument(output_path(task, settings));
    return arguments;
}

int output_audio_stream_count(const ConversionSettings& settings, const ConversionTask& task)
{
    if (settings.track_mapping == TrackMapping::KeepTracks)
        return static_cast<int>(kept_tracks(task).size());
    return task.audio_stream_count > 0 ? 1 : 0;
}

EngineArguments with_output_path(EngineArguments arguments, const QString& path)
{
    if (!arguments.isEmpty())
        arguments.last() = local_file_argument(path);
    return arguments;
}

int output_audio_rate(const ConversionSettings& settings)
{
    return settings.track_mapping == TrackMapping::KeepTracks && settings.encoding_type != 0 ? 48000 : 44100;
}

QString loudness_measurement_graph(const ConversionSettings& settings, const ConversionTask& task)
{
    if (merges_tracks(settings, task))
        return merge_filter(task, 0, 1);
    // Kept tracks on a DVD keep their channels; all others go out as stereo.
    const bool stereo = settings.track_mapping != TrackMapping::KeepTracks || settings.encoding_type == 0;
    std::vector<AudioTrack> tracks = kept_tracks(task);
    if (tracks.empty())
        tracks.push_back(track_at(task, 0));
    QStringList outputs;
    for (std::size_t k = 0; k < tracks.size(); ++k) {
        outputs << QStringLiteral("[0:a:%1]%2[t%3]")
                       .arg(tracks[k].audio_index)
                       .arg(stereo ? QStringLiteral("aformat=channel_layouts=stereo") : QStringLiteral("anull"))
                       .arg(k);
        if (settings.track_mapping != TrackMapping::KeepTracks)
            break;  // one track alone
    }
    return outputs.join(u';');
}

bool finds_vocal_track(TrackMapping mapping)
{
    return mapping == TrackMapping::VocalLeft || mapping == TrackMapping::VocalRight;
}

EngineArguments with_one_thread(const EngineArguments& arguments)
{
    EngineArguments result;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("-i") || (i > 0 && i == arguments.size() - 1))
            result << QStringLiteral("-threads") << QStringLiteral("1");
        result << arguments[i];
    }
    return result;
}

EngineArguments build_engine_arguments(const ConversionSettings& settings, const TaskList& tasks,
                                       std::size_t position)
{
    return build_engine_arguments(settings, tasks.at(position));
}

int build_all_arguments(const ConversionSettings& settings, const TaskList& tasks, TaskArgumentList& arguments)
{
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
    for (std::string& text : narrow.strings_)
        narrow.pointers_.push_back(text.data());
    narrow.pointers_.push_back(nullptr);
    return narrow;
}

}  // namespace cantora::jobs
