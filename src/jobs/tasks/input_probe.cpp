/*
 * Decides whether a picked file is a song that can be converted, and fills in its ConversionTask.
 * probe_file checks the name and the file, opens it and hands only the descriptor to ask_reader;
 * the reply comes back as text lines, which probe_result_from_answer checks and turns into a
 * result. The demuxing itself is in probe_song_descriptor, and probe_answer writes its result in
 * that same line format, so the writer and the parser must change together. A rejection travels as
 * a number with an untranslated detail, and the aspect as a ratio's text; both become words in the
 * user's language only on the asking side.
 */
#include "jobs/tasks/input_probe.h"

#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"
#include "jobs/base/confined_reader.h"
#include "jobs/base/error_texts.h"
#include "jobs/base/local_input.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/translation.h"
#include "platform/descriptor_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <type_traits>
#include <optional>
#include <vector>

namespace cantora::jobs {

namespace {

// Stored untranslated as a result's detail; reason() recognises it by its content and translates
// it there.
constexpr const char* kNameNotUtf8 = QT_TRANSLATE_NOOP("cantora::jobs::Text", "the file name is not valid UTF-8");

bool is_mpeg_video(AVCodecID id)
{
    return id == AV_CODEC_ID_MPEG1VIDEO || id == AV_CODEC_ID_MPEG2VIDEO;
}

// Leaves the result's task empty, so a refusal never carries a half-filled one.
ProbeResult rejected(ProbeRejection rejection, std::string detail = {})
{
    ProbeResult result;
    result.rejection = rejection;
    result.detail = std::move(detail);
    return result;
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
    // Without a known size or a byte seek the function gives up, and every track keeps ends_early
    // false, so none is padded later. The max with 0 makes a file shorter than 4 MiB be read from
    // its beginning.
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
            // Timestamps count in the stream's own time base. At 1/90000, a pts of 900000 with a
            // duration of 2160 ends at 10.024 s. An unknown duration counts as 0.
            const double end = (packet->pts + std::max<std::int64_t>(packet->duration, 0)) * av_q2d(stream->time_base);
            // try_emplace stores the first end seen for a stream and afterwards returns the stored
            // one, which the max then raises. The maximum is needed because pictures arrive in
            // decoding order, so the last packet read need not be the last one shown.
            double& known = ends.try_emplace(packet->stream_index, end).first->second;
            known = std::max(known, end);
        }
        // av_read_frame hands over a new reference each round; without this the previous packet's
        // data would leak.
        av_packet_unref(packet.get());
    }
    // The latest end among all video streams. With no timed picture in the tail there is nothing
    // to compare with, and no track is marked.
    std::optional<double> song_end;
    for (const auto& [index, end] : ends)
        if (input->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            song_end = std::max(song_end.value_or(end), end);
    if (!song_end)
        return;
    // Translates an audio_index into the stream index that keys ends: with streams video, audio,
    // audio this holds {1, 2}, so audio_index 1 is stream 2. A track's place in tracks cannot
    // serve, because that list is sorted by stream id.
    std::vector<int> audio_streams;
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            audio_streams.push_back(static_cast<int>(i));
    for (AudioTrack& track : tracks) {
        const auto end = ends.find(audio_streams[static_cast<std::size_t>(track.audio_index)]);
        // With the picture ending at 240.0 s, a track ending at 239.4 is marked and one ending at
        // 239.6 is not. A track with no timed packet in the tail is marked too.
        track.ends_early = end == ends.end() || end->second < *song_end - kEarlyEndSeconds;
    }
}

}  // namespace

// Gives the display ratio, pixel shape times frame shape, with two decimals: 720x576 with 16:15
// pixels gives "1.33", with 64:45 pixels "1.78". A zero denominator or height gives "0.00", and so
// does an unknown pixel shape stored as 0/1. The 1e30 limit also keeps the printed number well
// within the 64-byte buffer.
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

// Compares the text exactly, so it depends on the two decimals aspect_ratio_text prints. A near
// miss such as "1.36", or the "0.00" of an unknown shape, becomes Other.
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
    case ProbeRejection::Unreadable:
        return Text::tr("cannot be read safely (%1)").arg(QString::fromStdString(detail));
    }
    return {};
}

// Takes the length from the view, which need not end in a null character. The flush makes the line
// appear at once even when standard output is a pipe or a file and therefore fully buffered.
void write_to_standard_output(std::string_view line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Reads the streams of an already open file and builds the task without path and file_name, which
// probe_file adds. A single video stream of another codec rejects the whole file, even beside an
// MPEG one.
ProbeResult probe_song_descriptor(int fd)
{
    DescriptorInput input;
    int code = input.open(fd);
    if (code < 0)
        return rejected(ProbeRejection::CannotOpen, engine::library_error_text(code));

    // An MPEG program stream has no header listing its streams; they are found by reading packets.
    // This must run before the loop below relies on nb_streams and the codec parameters.
    code = avformat_find_stream_info(input.get(), nullptr);
    if (code < 0)
        return rejected(ProbeRejection::NoStreamInformation, engine::library_error_text(code));

    ConversionTask task;
    std::optional<double> video_start;
    std::vector<std::optional<double>> audio_starts;
    // A stream's start in seconds: a start_time of 45000 at 1/90000 is 0.5. No value when the
    // demuxer could not tell it.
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
            // Overwritten by each further video stream, so the last one is kept, and the aspect is
            // taken from it.
            task.video_stream_index = static_cast<std::int32_t>(i);
            if (!is_mpeg_video(parameters->codec_id))
                return rejected(ProbeRejection::VideoCodecNotMpeg, avcodec_get_name(parameters->codec_id));
        } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
            AudioTrack track;
            // Counts audio streams only, in the demuxer's order, which is the N the engine expects
            // in "0:a:N". audio_starts grows in step, so audio_index also finds a track's start
            // there.
            track.audio_index = task.audio_stream_count++;
            track.stream_id = input->streams[i]->id;
            track.channels = parameters->ch_layout.nb_channels;
            track.sample_rate = parameters->sample_rate;
            track.mp2 = parameters->codec_id == AV_CODEC_ID_MP2;
            audio_starts.push_back(start_of(i));
            task.audio_tracks.push_back(track);
        }
    }
    if (task.video_stream_index < 0)
        return rejected(ProbeRejection::NoVideoStream);
    if (task.audio_tracks.empty())
        return rejected(ProbeRejection::NoAudioStream);

    // A start that cannot be told counts as the song's, so that it moves no
    // track in time.
    std::optional<double> song_start = video_start;
    // With the picture at 0.5 s, one track at 0.54 and another unknown, the song starts at 0.5 and
    // the unknown track is given 0.5. When no stream tells its start, all of them get 0.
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
    // The duration is in units of 1/AV_TIME_BASE, so 240500000 means 240.5 s. An unknown duration
    // is AV_NOPTS_VALUE, which is negative, and leaves the 0 that stands for unknown.
    if (input->duration > 0)
        task.duration_seconds = input->duration / static_cast<double>(AV_TIME_BASE);

    const AVCodecParameters* video = input->streams[task.video_stream_index]->codecpar;
    // The ratio's text, not its label: the label is in the asker's language.
    task.aspect_label = aspect_ratio_text(video->sample_aspect_ratio.num, video->sample_aspect_ratio.den,
                                          video->width, video->height);
    // Early ends matter only when two tracks are merged, so a lone track spares the extra read. It
    // comes last because it moves the input to an unknown position.
    if (task.audio_tracks.size() >= 2)
        find_early_ends(input.get(), task.audio_tracks);
    task.status = TaskStatus::Preparing;

    ProbeResult result;
    result.task = std::move(task);
    return result;
}

namespace {

// A number from an answer: finite, as no song's figure is anything else.
template <typename Number>
std::optional<Number> number_from(std::string_view text)
{
    const std::optional<Number> value = number_value<Number>(text);
    if constexpr (std::is_floating_point_v<Number>)
        if (value && !std::isfinite(*value))
            return std::nullopt;
    return value;
}

std::string number_text(double value) { return decimal_text(value, 6); }

// More streams than this no song has; a larger count is no answer.
constexpr int kMostStreams = 1024;

// Parses one "track" value, in the field order probe_answer writes: "1 129 2 48000 1 0 0.54" is
// audio stream 1 with id 129, stereo, 48000 Hz, MP2, not ending early, starting at 0.54 s.
std::optional<AudioTrack> track_from(std::string_view text)
{
    std::vector<std::string_view> fields;
    // Collects up to eight fields although seven are right, so that a surplus field fails the
    // count below instead of being dropped unnoticed. Two spaces in a row yield an empty field.
    while (fields.size() < 8) {
        const std::size_t space = text.find(' ');
        fields.push_back(text.substr(0, space));
        if (space == std::string_view::npos)
            break;
        text.remove_prefix(space + 1);
    }
    if (fields.size() != 7)
        return std::nullopt;
    AudioTrack track;
    const auto index = number_from<std::int32_t>(fields[0]);
    const auto id = number_from<std::int32_t>(fields[1]);
    const auto channels = number_from<std::int32_t>(fields[2]);
    const auto rate = number_from<std::int32_t>(fields[3]);
    const auto mp2 = number_from<int>(fields[4]);
    const auto early = number_from<int>(fields[5]);
    const auto start = number_from<double>(fields[6]);
    // The stream id may be any number, since it only sorts the tracks. The index is limited here,
    // and checked against the number of tracks once all lines are read.
    if (!index || !id || !channels || !rate || !mp2 || !early || !start || *index < 0 || *index >= kMostStreams
        || *channels < 0 || *rate < 0 || *mp2 < 0 || *mp2 > 1 || *early < 0 || *early > 1)
        return std::nullopt;
    track.audio_index = *index;
    track.stream_id = *id;
    track.channels = *channels;
    track.sample_rate = *rate;
    track.mp2 = *mp2 == 1;
    track.ends_early = *early == 1;
    track.start_seconds = *start;
    return track;
}

}  // namespace

// Writes one "key=value" per line. Free texts pass through one_line because the parser splits at
// every newline. The audio stream count is left out, as the parser derives it from the track
// lines, and so is the path, which the asker knows.
std::string probe_answer(const ProbeResult& result)
{
    std::string answer = "rejection=" + std::to_string(static_cast<int>(result.rejection)) + "\n";
    if (!result.detail.empty())
        answer += "detail=" + one_line(result.detail) + "\n";
    for (const std::string& line : result.library_errors)
        answer += "error=" + one_line(line) + "\n";
    if (const std::optional<ConversionTask>& task = result.task) {
        answer += "video_streams=" + std::to_string(task->video_stream_count) + "\nvideo_index="
                  + std::to_string(task->video_stream_index) + "\nduration=" + number_text(task->duration_seconds)
                  + "\nvideo_start=" + number_text(task->video_start_seconds) + "\naspect="
                  + task->aspect_label.toStdString() + "\n";
        for (const AudioTrack& track : task->audio_tracks)
            answer += "track=" + std::to_string(track.audio_index) + " " + std::to_string(track.stream_id) + " "
                      + std::to_string(track.channels) + " " + std::to_string(track.sample_rate) + " "
                      + (track.mp2 ? "1" : "0") + " " + (track.ends_early ? "1" : "0") + " "
                      + number_text(track.start_seconds) + "\n";
    }
    return answer;
}

// Accepts an answer only as a whole: one bad figure or track makes all of it Unreadable. Lines
// without "=" and unknown keys are passed over. A repeated figure replaces the earlier one, while
// track lines add up in the order they come, which is track order.
ProbeResult probe_result_from_answer(const std::string& answer)
{
    const ProbeResult unreadable = rejected(ProbeRejection::Unreadable, "the reader's answer makes no sense");
    ProbeResult result;
    ConversionTask task;
    std::optional<int> rejection;
    bool aspect_given = false;
    std::string_view rest = answer;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        // Accepts a whole number from least up to 1023 and leaves the field untouched otherwise.
        const auto count = [&](std::int32_t& field, int least) {
            const std::optional<std::int32_t> number = number_from<std::int32_t>(value);
            if (!number || *number < least || *number >= kMostStreams)
                return false;
            field = *number;
            return true;
        };
        bool sound = true;
        if (key == "rejection") {
            // A value that is no number leaves this empty, which the check after the loop refuses
            // just like a missing line.
            rejection = number_from<int>(value);
        } else if (key == "detail") {
            result.detail = std::string(value);
        } else if (key == "error") {
            // Messages past the hundredth are dropped without making the answer invalid.
            if (result.library_errors.size() < 100)
                result.library_errors.emplace_back(value);
        } else if (key == "video_streams") {
            sound = count(task.video_stream_count, 1);
        } else if (key == "video_index") {
            sound = count(task.video_stream_index, 0);
        } else if (key == "duration" || key == "video_start") {
            const std::optional<double> seconds = number_from<double>(value);
            // A start may be negative, a duration may not. The limit of 1e9 seconds applies to
            // both.
            sound = seconds && *seconds >= (key == "duration" ? 0 : -1e9) && *seconds < 1e9;
            if (sound)
                (key == "duration" ? task.duration_seconds : task.video_start_seconds) = *seconds;
        } else if (key == "aspect") {
            task.aspect_label = aspect_label(QString::fromStdString(std::string(value)));
            aspect_given = true;
        } else if (key == "track") {
            const std::optional<AudioTrack> track = track_from(value);
            sound = track && task.audio_tracks.size() < static_cast<std::size_t>(kMostStreams);
            if (sound)
                task.audio_tracks.push_back(*track);
        }
        if (!sound)
            return unreadable;
    }
    // The bound names Unreadable as the highest rejection; an enumerator numbered above it would
    // be refused here until the bound moves.
    if (!rejection || *rejection < 0 || *rejection > static_cast<int>(ProbeRejection::Unreadable))
        return unreadable;
    result.rejection = static_cast<ProbeRejection>(*rejection);
    // A refusal keeps its detail and messages, but figures sent along with it are discarded.
    if (result.rejection != ProbeRejection::None)
        return result;
    task.audio_stream_count = static_cast<std::int32_t>(task.audio_tracks.size());
    std::vector<bool> seen(task.audio_tracks.size());
    // The n tracks must carry each index from 0 to n-1 exactly once: for two tracks 1, 0 passes,
    // while 0, 0 and 0, 2 fail. The indexes later pick streams as "0:a:N", so a gap or a repeat
    // would select a wrong or absent one.
    for (const AudioTrack& track : task.audio_tracks) {
        const auto index = static_cast<std::size_t>(track.audio_index);
        if (index >= seen.size() || seen[index])
            return unreadable;
        seen[index] = true;
    }
    // The defaults of 0 and -1 reveal a missing video_streams or video_index line. A missing
    // duration or video_start is let through as 0.
    if (task.video_stream_count < 1 || task.video_stream_index < 0 || task.audio_tracks.empty() || !aspect_given)
        return unreadable;
    task.status = TaskStatus::Preparing;
    result.task = std::move(task);
    return result;
}

// Reports every failure twice: as the returned rejection, and as a fixed English line to messages
// when a sink is given. Two refusals, a wrong video codec and no audio track, send no line.
ProbeResult probe_file(const std::string& narrow_path, const ProbeMessageSink& messages)
{
    const auto say = [&](std::string_view line) {
        if (messages)
            messages(line);
    };
    const auto cannot_open = [&](ProbeRejection rejection, std::string detail = {}) {
        say("Couldn't open input stream.\n");
        return rejected(rejection, std::move(detail));
    };

    // A name that is not UTF-8 could not be stored as the task's path and
    // found again by the engine.
    if (!round_trips(narrow_path))
        return cannot_open(ProbeRejection::CannotOpen, kNameNotUtf8);
    const std::string path = local_file_path(narrow_path);
    // Looked at before it is opened: opening a FIFO or a device can wait
    // or do something.
    struct stat status {};
    // The error text is built from errno before cannot_open runs, so the message sink cannot
    // change errno first.
    if (::stat(path.c_str(), &status) != 0)
        return cannot_open(ProbeRejection::CannotOpen, engine::library_error_text(AVERROR(errno)));
    if (!S_ISREG(status.st_mode))
        return cannot_open(ProbeRejection::NotRegularFile);
    // O_NONBLOCK keeps the open from waiting should the path have become a FIFO since the look,
    // O_NOCTTY keeps a terminal from becoming the controlling one, and O_CLOEXEC closes the
    // descriptor in any program executed later.
    const platform::OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return cannot_open(ProbeRejection::CannotOpen, engine::library_error_text(AVERROR(errno)));
    // Swapped for something else since the look.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return cannot_open(ProbeRejection::NotRegularFile);

    const ReaderAnswer read = ask_reader(ReaderQuestion::Probe, fd.get(), kProbeDeadline);
    // An error from asking takes precedence over whatever was answered, and its text becomes the
    // detail.
    ProbeResult result =
        read.error.empty() ? probe_result_from_answer(read.answer) : rejected(ProbeRejection::Unreadable, read.error);
    switch (result.rejection) {
    case ProbeRejection::CannotOpen:
    case ProbeRejection::NotRegularFile:
    case ProbeRejection::Unreadable: say("Couldn't open input stream.\n"); break;
    case ProbeRejection::NoStreamInformation: say("Couldn't find stream information.\n"); break;
    case ProbeRejection::NoVideoStream: say("Didn't find a video stream.\n"); break;
    case ProbeRejection::None:
    case ProbeRejection::VideoCodecNotMpeg:
    case ProbeRejection::NoAudioStream: break;
    }
    // The answer holds no path, so the task gets the one that was opened here, and its file name
    // is cut from that.
    if (result.task) {
        result.task->path = from_narrow(path);
        result.task->file_name = file_name_of(result.task->path);
    }
    return result;
}

}  // namespace cantora::jobs
