/*
 * Decides whether a file is an MPEG-1 or MPEG-2 video and, if so, fills the ConversionTask that
 * describes it. probe_file checks the name, opens the file with libavformat, has the streams
 * analysed, walks them, and reads the picture's shape before it closes the input. A refusal at one
 * of these steps returns at once through rejected(), which leaves the task at its defaults;
 * reason() turns the refusal into words later. The shape passes through two steps, a ratio as text
 * and then a label chosen by comparing that text.
 */
#include "jobs/input_probe.h"

#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"
#include "jobs/narrow_text.h"

#include <cmath>
#include <cstdio>

namespace cantora::jobs {

namespace {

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

}  // namespace

// The shape as shown on screen: the pixel's own shape times the frame's. With 16:15 pixels in a
// 720x576 frame, 16 / 15 * 720 / 576 is 1.333, which gives "1.33". A zero denominator or height
// gives "0.00".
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

// Matches the exact text of aspect_ratio_text, so its two decimals and these literals must change
// together. 64:45 pixels at 720x576 come to 1.778, hence "1.78" and 16:9; a ratio of 1.85 or an
// unknown "0.00" gets the last label.
QString aspect_label(const QString& ratio_text)
{
    if (ratio_text == QLatin1String("1.33"))
        return QStringLiteral("4:3");
    if (ratio_text == QLatin1String("1.78"))
        return QStringLiteral("16:9");
    return QStringLiteral("其它");
}

std::string ProbeResult::reason() const
{
    switch (rejection) {
    case ProbeRejection::None: return {};
    case ProbeRejection::CannotOpen: return "cannot open (" + detail + ")";
    case ProbeRejection::NoStreamInformation: return "no stream information (" + detail + ")";
    case ProbeRejection::NoVideoStream: return "no video stream";
    case ProbeRejection::VideoCodecNotMpeg: return "video codec " + detail + " is not MPEG-1/MPEG-2";
    }
    return {};
}

// Flushed at once, because standard output is buffered when it goes to a pipe or a file. Written
// by length, as a string_view need not end in a NUL.
void write_to_standard_output(std::string_view line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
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
        return rejected(ProbeRejection::CannotOpen, "the file name is not valid UTF-8");
    }
    const std::string path = local_file_path(narrow_path);

    engine::Dictionary options;
    // Only local files: a crafted input (a playlist, say) must not make the
    // probe reach the network or another protocol.
    options.set("protocol_whitelist", "file");
    AVFormatContext* raw_context = nullptr;
    int code = avformat_open_input(&raw_context, path.c_str(), nullptr, options.out());
    if (code < 0) {
        // On failure the library has freed the context it allocated.
        say("Couldn't open input stream.\n");
        return rejected(ProbeRejection::CannotOpen, engine::library_error_text(code));
    }
    // Owns the context from here on, so the early returns below close the file too.
    engine::InputContextPtr input(raw_context);

    // Reads some packets to fill in codec parameters the container's header may lack; the stream
    // loop depends on them.
    code = avformat_find_stream_info(input.get(), nullptr);
    if (code < 0) {
        say("Couldn't find stream information.\n");
        return rejected(ProbeRejection::NoStreamInformation, engine::library_error_text(code));
    }

    ConversionTask task;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecParameters* parameters = input->streams[i]->codecpar;
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
            ++task.video_stream_count;
            // With several video streams the last one's index stays, and the count tells that
            // there were more.
            task.video_stream_index = static_cast<std::int32_t>(i);
            // One video stream of another codec refuses the whole file, even beside an MPEG one.
            // This refusal sends no message; the codec's name travels in the detail.
            if (!is_mpeg_video(parameters->codec_id))
                return rejected(ProbeRejection::VideoCodecNotMpeg, avcodec_get_name(parameters->codec_id));
        } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
            ++task.audio_stream_count;
            // Kept in the order of the audio streams: entry 0 is the first audio stream, whatever
            // its index in the file.
            task.audio_channel_counts.push_back(parameters->ch_layout.nb_channels);
        }
    }
    if (task.video_stream_index < 0) {
        say("Didn't find a video stream.\n");
        return rejected(ProbeRejection::NoVideoStream);
    }

    const AVCodecParameters* video = input->streams[task.video_stream_index]->codecpar;
    const QString ratio = aspect_ratio_text(video->sample_aspect_ratio.num, video->sample_aspect_ratio.den,
                                            video->width, video->height);
    // The video parameters point into the context, so the ratio has to be worked out before this.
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
