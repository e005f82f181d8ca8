#include "jobs/songs/output_check.h"

#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"
#include "jobs/base/local_input.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace cantora::jobs {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAliveEvery = std::chrono::milliseconds(250);

// The packets of one stream, times in the stream's time base.
struct StreamSpan {
    std::int64_t packets = 0;
    std::int64_t earliest = AV_NOPTS_VALUE;
    std::int64_t latest_end = AV_NOPTS_VALUE;
};

// The span from the earliest start to the latest end over the streams of
// one kind; 0 when none has a time.
double seconds_of(const AVFormatContext* input, const std::vector<StreamSpan>& spans, AVMediaType type)
{
    bool any = false;
    double earliest = 0, latest = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const StreamSpan& span = spans[i];
        if (span.earliest == AV_NOPTS_VALUE || input->streams[i]->codecpar->codec_type != type)
            continue;
        const double unit = av_q2d(input->streams[i]->time_base);
        const double start = static_cast<double>(span.earliest) * unit;
        const double end = static_cast<double>(span.latest_end) * unit;
        earliest = any ? std::min(earliest, start) : start;
        latest = any ? std::max(latest, end) : end;
        any = true;
    }
    return any ? latest - earliest : 0.0;
}

}  // namespace

WrittenStreams read_back_output(const std::string& path, const std::function<void()>& alive)
{
    WrittenStreams found;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        found.error = engine::library_error_text(AVERROR(errno));
        return found;
    }
    // Opening or reading a FIFO or a device could wait for ever.
    if (!S_ISREG(status.st_mode)) {
        found.error = "not a regular file";
        return found;
    }
    found.bytes = static_cast<std::int64_t>(status.st_size);
    // Nothing was written: there is nothing to misread, and the library
    // would only say it cannot tell the format of no bytes.
    if (found.bytes == 0)
        return found;

    engine::InputContextPtr input;
    int code = open_local_input(path, input);
    if (code < 0) {
        found.error = engine::library_error_text(code);
        return found;
    }
    // Our outputs are program streams; bytes the probe takes for something
    // else (a weak guess at random data) are not a song.
    if (std::strcmp(input->iformat->name, "mpeg") != 0) {
        found.error = engine::library_error_text(AVERROR_INVALIDDATA);
        return found;
    }

    engine::PacketPtr packet(av_packet_alloc());
    if (!packet) {
        found.error = engine::library_error_text(AVERROR(ENOMEM));
        return found;
    }
    std::vector<StreamSpan> spans;
    auto last_alive = Clock::now();
    while ((code = av_read_frame(input.get(), packet.get())) >= 0) {
        const auto index = static_cast<std::size_t>(packet->stream_index);
        if (index >= spans.size())
            spans.resize(input->nb_streams);
        StreamSpan& span = spans[index];
        ++span.packets;
        const std::int64_t start = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (start != AV_NOPTS_VALUE) {
            const std::int64_t end = start + std::max<std::int64_t>(packet->duration, 0);
            if (span.earliest == AV_NOPTS_VALUE || start < span.earliest)
                span.earliest = start;
            if (span.latest_end == AV_NOPTS_VALUE || end > span.latest_end)
                span.latest_end = end;
        }
        av_packet_unref(packet.get());
        if (alive) {
            const auto now = Clock::now();
            if (now - last_alive >= kAliveEvery) {
                alive();
                last_alive = now;
            }
        }
    }
    if (code != AVERROR_EOF)
        found.error = engine::library_error_text(code);

    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (!spans[i].packets)
            continue;
        const AVMediaType type = input->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO) {
            ++found.video_streams;
            found.pictures += spans[i].packets;
        } else if (type == AVMEDIA_TYPE_AUDIO) {
            ++found.audio_streams;
        }
    }
    found.seconds = seconds_of(input.get(), spans, found.video_streams ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO);
    return found;
}

}  // namespace cantora::jobs
