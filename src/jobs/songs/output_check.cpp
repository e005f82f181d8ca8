/*
 * Reads a finished MPEG program stream packet by packet with libavformat, counting streams and
 * pictures and measuring the time they span, and carries the result between processes as text
 * lines. check_written_file reopens the descriptor for reading and puts the question to the
 * reader; written_streams_from_answer then parses what written_streams_answer formats, so the two
 * must agree on keys and number forms. read_back_descriptor does the actual reading, and
 * read_back_output only opens a path for it. Failures travel in the error field, which a caller
 * has to look at before relying on the counts.
 */
#include "jobs/songs/output_check.h"

#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"
#include "jobs/base/local_input.h"
#include "jobs/base/narrow_text.h"
#include "platform/descriptor_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace cantora::jobs {

namespace {

using Clock = std::chrono::steady_clock;
// The shortest gap between two alive calls; the clock is looked at only after a packet.
constexpr auto kAliveEvery = std::chrono::milliseconds(250);

// The packets of one stream, times in the stream's time base.
struct StreamSpan {
    std::int64_t packets = 0;
    // Set together with latest_end by the first packet that has a time, so testing earliest alone
    // tells whether both hold one.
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
        // Time bases may differ between streams, so times are compared in seconds. With a base of
        // 1/90000, 45000 to 945000 becomes 0.5 to 10.5; a second stream from 1.0 to 11.0 makes the
        // result 10.5.
        const double unit = av_q2d(input->streams[i]->time_base);
        const double start = static_cast<double>(span.earliest) * unit;
        const double end = static_cast<double>(span.latest_end) * unit;
        // The first timed stream sets both ends; taking the minimum with the initial 0 would count
        // the time before a late start.
        earliest = any ? std::min(earliest, start) : start;
        latest = any ? std::max(latest, end) : end;
        any = true;
    }
    return any ? latest - earliest : 0.0;
}


constexpr char kErrorKey[] = "written_error";
constexpr char kBytesKey[] = "written_bytes";
constexpr char kVideoKey[] = "written_video";
constexpr char kAudioKey[] = "written_audio";
constexpr char kPicturesKey[] = "written_pictures";
constexpr char kSecondsKey[] = "written_seconds";

// A line break inside value would split the entry, which is why the error text goes through
// one_line first.
std::string line(const char* key, const std::string& value) { return std::string(key) + "=" + value + "\n"; }

}  // namespace

std::string written_streams_answer(const WrittenStreams& found)
{
    std::string answer;
    if (!found.error.empty())
        answer += line(kErrorKey, one_line(found.error));
    answer += line(kBytesKey, std::to_string(found.bytes));
    answer += line(kVideoKey, std::to_string(found.video_streams));
    answer += line(kAudioKey, std::to_string(found.audio_streams));
    answer += line(kPicturesKey, std::to_string(found.pictures));
    answer += line(kSecondsKey, decimal_text(found.seconds, 2));
    return answer;
}

WrittenStreams written_streams_from_answer(const std::function<std::string(const std::string&)>& reported)
{
    WrittenStreams found;
    found.error = reported(kErrorKey);
    const auto bytes = number_value<std::int64_t>(reported(kBytesKey));
    const auto video = number_value<int>(reported(kVideoKey));
    const auto audio = number_value<int>(reported(kAudioKey));
    const auto pictures = number_value<std::int64_t>(reported(kPicturesKey));
    const auto seconds = number_value<double>(reported(kSecondsKey));
    // Nothing is copied until all five numbers pass, so a refused answer leaves the counts at zero
    // and replaces any reported error. The negated range test also refuses NaN, for which both
    // comparisons are false.
    if (!bytes || !video || !audio || !pictures || !seconds || *bytes < 0 || *video < 0 || *audio < 0
        || *pictures < 0 || !(*seconds >= 0 && *seconds < 1e9)) {
        found.error = "the check's answer makes no sense";
        return found;
    }
    found.bytes = *bytes;
    found.video_streams = *video;
    found.audio_streams = *audio;
    found.pictures = *pictures;
    found.seconds = *seconds;
    return found;
}

WrittenStreams check_written_file(int fd, std::chrono::seconds deadline)
{
    WrittenStreams found;
    // A reading descriptor of its own: the reader gets no right to write.
    const platform::OwnedDescriptor reading(
        ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    // Opening through /proc/self/fd gives a file offset and access mode of its own, where dup
    // would share those of fd.
    if (reading.get() < 0) {
        found.error = engine::library_error_text(AVERROR(errno));
        return found;
    }
    const ReaderAnswer read = ask_reader(ReaderQuestion::Check, reading.get(), deadline);
    // This error means the question itself failed; one found in the file comes inside the answer
    // and is parsed below.
    if (!read.error.empty()) {
        found.error = read.error;
        return found;
    }
    // An absent key reads as an empty string, which for written_error means that there was no
    // error.
    return written_streams_from_answer(
        [&read](const std::string& key) { return answer_value(read.answer, key).value_or(std::string()); });
}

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
    const platform::OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        found.error = engine::library_error_text(AVERROR(errno));
        return found;
    }
    return read_back_descriptor(fd.get(), alive);
}

WrittenStreams read_back_descriptor(int fd, const std::function<void()>& alive)
{
    WrittenStreams found;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        found.error = engine::library_error_text(AVERROR(errno));
        return found;
    }
    if (!S_ISREG(status.st_mode)) {
        found.error = "not a regular file";
        return found;
    }
    // Set before the demuxer starts, so later failures still report the size.
    found.bytes = static_cast<std::int64_t>(status.st_size);
    // Nothing was written: there is nothing to misread, and the library
    // would only say it cannot tell the format of no bytes.
    if (found.bytes == 0)
        return found;

    DescriptorInput input;
    int code = input.open(fd);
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
        // Streams can appear while reading, so the table grows when a packet's index passes its
        // end: with one entry, a packet of stream 1 resizes it to nb_streams. The reference below
        // is taken after that, as a resize may move the entries.
        if (index >= spans.size())
            spans.resize(input->nb_streams);
        StreamSpan& span = spans[index];
        ++span.packets;
        const std::int64_t start = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        if (start != AV_NOPTS_VALUE) {
            const std::int64_t end = start + std::max<std::int64_t>(packet->duration, 0);
            // Packets come in decoding order, so with B-frames pts can step back; both ends are
            // therefore compared for every timed packet.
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
    // No return here: what was read before the failure is still counted below.
    if (code != AVERROR_EOF)
        found.error = engine::library_error_text(code);

    for (std::size_t i = 0; i < spans.size(); ++i) {
        // A resize also makes entries for streams that have had no packet yet.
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
    // Video decides whenever it has packets, even if none carries a time; the result is then 0,
    // not the audio's length.
    found.seconds = seconds_of(input.get(), spans, found.video_streams ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO);
    return found;
}

}  // namespace cantora::jobs
