#include "jobs/tasks/input_probe.h"

#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"
#include "jobs/base/error_texts.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/translation.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

namespace cantora::jobs {

namespace {

constexpr const char* kNameNotUtf8 = QT_TRANSLATE_NOOP("cantora::jobs::Text", "the file name is not valid UTF-8");

bool is_mpeg_video(AVCodecID id)
{
    return id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO;
}

ProbeResult rejected(ProbeRejection rejection, std::string detail = {})
{
    ProbeResult result;
    result.rejection = rejection;
    result.detail = std::move(detail);
    return result;
}

// Follows links, as the library's open would. A path that cannot be
// examined counts as regular here, so the library's open reports why.
bool regular_or_unknown(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode);
}

// How far from the end of the file the tracks' ends are looked for: a few
// seconds of a DVD song. A track with no packet there ends earlier still.
constexpr std::int64_t kTailBytes = 4 << 20;
// A track that stops this much before the picture has lost its end.
constexpr double kEarlyEndSeconds = 0.5;

// Marks the audio tracks whose sound stops well before the song's picture
// does, from the packets of the file's last kTailBytes. Leaves the input at
// an unknown position.
void find_early_ends(AVFormatContext* input, std::vector<AudioTrack>& tracks)
{
    const std::int64_t size = input->pb ? avio_size(input->pb) : -1;
    if (size < 0 || av_seek_frame(input, -1, std::max<std::int64_t>(0, size - kTailBytes), AVSEEK_FLAG_BYTE) < 0)
        return;
    std::map<int, double> ends;  // stream index -> end in seconds
    engine::PacketPtr packet(av_packet_alloc());
    if (!packet)
        return;
    while (av_read_frame(input, packet.get()) >= 0) {
        const AVStream* stream = input->streams[packet->stream_index];
        if (packet->pts != AV_NOPTS_VALUE) {
            const double end = (packet->pts + std::max<std::int64_t>(packet->duration, 0)) * av_q2d(stream->time_base);
            double& known = ends.try_emplace(packet->stream_index, end).first->second;
            known = std::max(known, end);
        }
        av_packet_unref(packet.get());
    }
    std::optional<double> song_end;
    for (const auto& [index, end] : ends)
        if (input->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            song_end = std::max(song_end.value_or(end), end);
    if (!song_end)
        return;
    std::vector<int> audio_streams;
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            audio_streams.push_back(static_cast<int>(i));
    for (AudioTrack& track : tracks) {
        const auto end = ends.find(audio_streams[static_cast<std::size_t>(track.audio_index)]);
        track.ends_early = end == ends.end() || end->second < *song_end - kEarlyEndSeconds;
    }
}

}  // namespace

QString aspect_ratio_text(int sar_num, int sar_den, int width, int height)
{
    double value = 0.0;
    if (sar_den != 0 && height != 0)
        value = static_cast<double>(sar_num) / sar_den * width / height;
    // Out-of-range values would make the float conversion undefined.
    if (!std::isfinite(value) || std::fabs(value) > 1e30)
        value = 0.0;
    const float rounded = static_cast<float>(value);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(rounded));
    return QString::fromLatin1(text);
}

QString aspect_label(const QString& ratio_text)
{
    if (ratio_text == QLatin1String("1.33"))
        return QStringLiteral("4:3");
    if (ratio_text == QLatin1String("1.78"))
        return QStringLiteral("16:9");
    return Text::tr("Other");
}

QString ProbeResult::reason() const
{
    const QString said = detail == kNameNotUtf8 ? Text::tr(kNameNotUtf8) : error_line_text(detail);
    switch (rejection) {
    case ProbeRejection::None: return {};
    case ProbeRejection::CannotOpen:
        return said.isEmpty() ? Text::tr("cannot open") : Text::tr("cannot open (%1)").arg(said);
    case ProbeRejection::NoStreamInformation:
        return said.isEmpty() ? Text::tr("no stream information") : Text::tr("no stream information (%1)").arg(said);
    case ProbeRejection::NoVideoStream: return Text::tr("no video stream");
    case ProbeRejection::VideoCodecNotMpeg:
        return said.isEmpty() ? Text::tr("the video is not MPEG-1/MPEG-2")
                              : Text::tr("video codec %1 is not MPEG-1/MPEG-2").arg(said);
    case ProbeRejection::NoAudioStream: return Text::tr("no audio track");
    case ProbeRejection::NotRegularFile: return Text::tr("not a regular file");
    }
    return {};
}

void write_to_standard_output(std::string_view line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::optional<double> media_duration_seconds(const std::string& narrow_path)
{
    const std::string path = local_file_path(narrow_path);
    if (!regular_or_unknown(path))
        return std::nullopt;
    engine::InputContextPtr input;
    if (open_local_input(path, input) < 0 || avformat_find_stream_info(input.get(), nullptr) < 0
        || input->duration <= 0)
        return std::nullopt;
    return input->duration / static_cast<double>(AV_TIME_BASE);
}

ProbeResult probe_file(const std::string& narrow_path, const ProbeMessageSink& messages)
{
    const auto say = [&](std::string_view line) {
        if (messages)
            messages(line);
    };

    // A name that is not UTF-8 could not be stored as the task's path and
    // found again by the engine.
    if (!round_trips(narrow_path)) {
        say("Couldn't open input stream.\n");
        return rejected(ProbeRejection::CannotOpen, kNameNotUtf8);
    }
    const std::string path = local_file_path(narrow_path);
    if (!regular_or_unknown(path)) {
        say("Couldn't open input stream.\n");
        return rejected(ProbeRejection::NotRegularFile);
    }

    engine::InputContextPtr input;
    int code = open_local_input(path, input);
    if (code < 0) {
        say("Couldn't open input stream.\n");
        return rejected(ProbeRejection::CannotOpen, engine::library_error_text(code));
    }

    code = avformat_find_stream_info(input.get(), nullptr);
    if (code < 0) {
        say("Couldn't find stream information.\n");
        return rejected(ProbeRejection::NoStreamInformation, engine::library_error_text(code));
    }

    ConversionTask task;
    std::optional<double> video_start;
    std::vector<std::optional<double>> audio_starts;
    const auto start_of = [&](unsigned i) -> std::optional<double> {
        const AVStream* stream = input->streams[i];
        if (stream->start_time == AV_NOPTS_VALUE)
            return std::nullopt;
        return stream->start_time * av_q2d(stream->time_base);
    };
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecParameters* parameters = input->streams[i]->codecpar;
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (const std::optional<double> start = start_of(i))
                video_start = std::min(video_start.value_or(*start), *start);
            ++task.video_stream_count;
            task.video_stream_index = static_cast<std::int32_t>(i);
            if (!is_mpeg_video(parameters->codec_id))
                return rejected(ProbeRejection::VideoCodecNotMpeg, avcodec_get_name(parameters->codec_id));
        } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
            AudioTrack track;
            track.audio_index = task.audio_stream_count++;
            track.stream_id = input->streams[i]->id;
            track.channels = parameters->ch_layout.nb_channels;
            track.sample_rate = parameters->sample_rate;
            track.mp2 = parameters->codec_id == AV_CODEC_ID_MP2;
            audio_starts.push_back(start_of(i));
            task.audio_tracks.push_back(track);
        }
    }
    if (task.video_stream_index < 0) {
        say("Didn't find a video stream.\n");
        return rejected(ProbeRejection::NoVideoStream);
    }
    if (task.audio_tracks.empty())
        return rejected(ProbeRejection::NoAudioStream);

    // A start that cannot be told counts as the song's, so that it moves no
    // track in time.
    std::optional<double> song_start = video_start;
    for (const std::optional<double>& start : audio_starts)
        if (start)
            song_start = std::min(song_start.value_or(*start), *start);
    task.video_start_seconds = video_start.value_or(song_start.value_or(0));
    for (AudioTrack& track : task.audio_tracks)
        track.start_seconds = audio_starts[static_cast<std::size_t>(track.audio_index)].value_or(song_start.value_or(0));

    // The demuxer lists streams as their first packets come; players number
    // the tracks by their ids.
    std::stable_sort(task.audio_tracks.begin(), task.audio_tracks.end(),
                     [](const AudioTrack& a, const AudioTrack& b) { return a.stream_id < b.stream_id; });
    if (input->duration > 0)
        task.duration_seconds = input->duration / static_cast<double>(AV_TIME_BASE);

    const AVCodecParameters* video = input->streams[task.video_stream_index]->codecpar;
    const QString ratio = aspect_ratio_text(video->sample_aspect_ratio.num, video->sample_aspect_ratio.den,
                                            video->width, video->height);
    if (task.audio_tracks.size() >= 2)
        find_early_ends(input.get(), task.audio_tracks);
    input.reset();

    task.aspect_label = aspect_label(ratio);
    task.path = from_narrow(path);
    task.file_name = file_name_of(task.path);
    task.status = TaskStatus::Preparing;

    ProbeResult result;
    result.task = std::move(task);
    return result;
}

}  // namespace cantora::jobs
