/*
 * Supplies the input songs, the engine call and the verdict for the end-to-end tests. A test
 * describes a song with karaoke_song, has it written elsewhere, and passes command-line arguments
 * to convert, which runs the engine inside the test process. output_matches then judges the
 * finished file: inspect_output demuxes and decodes all of it into plain facts, and the system
 * header and the tones are read in separate passes over the same path. The file must therefore be
 * complete before it is judged. Mismatches are gathered into one text, so a single failure shows
 * everything that differs.
 */
#include "engine/transcode_e2e.h"

#include "engine/error_text.h"
#include "engine/ffmpeg_ptr.h"
#include "engine/transcode/engine_entry.h"
#include "mksample/tone.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace cantora::test {

namespace {

std::string rational_text(AVRational r)
{
    return std::to_string(r.num) + "/" + std::to_string(r.den);
}

// Compares values and not fields, so 50/2 equals 25/1.
bool same_ratio(AVRational a, AVRational b)
{
    return av_cmp_q(a, b) == 0;
}

// The stream ids of the first program-stream system header, in the order
// the muxer lists its streams.
std::vector<int> system_header_stream_ids(const std::string& path)
{
    // Stays empty when the file cannot be opened or no system header is found; the caller reports
    // an empty list as a wrong order.
    std::vector<int> ids;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return ids;
    std::vector<unsigned char> head(65536);
    // Cut to what was really read, so that a short file is not scanned into the zeros behind its
    // end.
    head.resize(std::fread(head.data(), 1, head.size(), file));
    std::fclose(file);
    // Looks for the start code 00 00 01 BB byte by byte. The bound keeps the length bytes and the
    // first stream id inside the buffer.
    for (std::size_t i = 0; i + 12 < head.size(); ++i) {
        if (head[i] != 0 || head[i + 1] != 0 || head[i + 2] != 1 || head[i + 3] != 0xBB)
            continue;
        // The length is big-endian and counts the bytes after itself, so the header ends at i + 6
        // + length. Six fixed bytes follow, then three for each stream. With two streams the
        // length is 12, the end is i + 18, and the ids stand at i + 12 and i + 15.
        const std::size_t length = (static_cast<std::size_t>(head[i + 4]) << 8) | head[i + 5];
        const std::size_t end = std::min(head.size(), i + 6 + length);
        // Stream ids have their top bit set; a byte without it is not an id and is passed over.
        for (std::size_t j = i + 12; j + 2 < end + 0 && j < end; j += 3)
            if (head[j] & 0x80)
                ids.push_back(head[j]);
        break;
    }
    return ids;
}

// Whether two decoded pictures show the same thing: their luma differs by
// less than one level on average (a repeated picture coded again comes back
// almost exact, while the generator's picture moves by pixels per frame).
bool same_picture(const AVFrame* a, const AVFrame* b)
{
    // Checked first, because the loop below uses one width and height for both pictures.
    if (a->width != b->width || a->height != b->height || a->format != b->format)
        return false;
    std::int64_t difference = 0;
    for (int y = 0; y < a->height; ++y) {
        // Rows are linesize bytes apart, which may be more than the width because of padding, so
        // each row start is worked out from it.
        const std::uint8_t* row_a = a->data[0] + static_cast<std::ptrdiff_t>(y) * a->linesize[0];
        const std::uint8_t* row_b = b->data[0] + static_cast<std::ptrdiff_t>(y) * b->linesize[0];
        for (int x = 0; x < a->width; ++x)
            difference += std::abs(row_a[x] - row_b[x]);
    }
    // Less than one level per pixel on average: for 352 x 288 the sum must stay below 101,376.
    // Comparing the sum avoids a division that would round.
    return difference < static_cast<std::int64_t>(a->width) * a->height;
}

}  // namespace

mksample::SampleSpec karaoke_song(int width, int height, AVRational rate, AVRational sample_aspect,
                                  const char* video_codec, int tracks, double seconds)
{
    mksample::SampleSpec spec;
    spec.videos = {mksample::VideoSpec{video_codec, width, height, {rate.num, rate.den}, {sample_aspect.num, sample_aspect.den}}};
    // Cleared so that the number of tracks is exactly the one asked for, whatever a fresh spec
    // holds.
    spec.audio.clear();
    const double tones[] = {kTrack1Hz, kTrack2Hz};
    for (int t = 0; t < tracks; ++t) {
        mksample::AudioTrackSpec track;
        track.codec = "mp2";
        // The Video CD arguments ask for 44100 Hz, so this rate makes the engine resample.
        track.sample_rate = 48000;
        track.channels = 2;
        // Both channels of a track carry the same tone, so a tone found in an output channel tells
        // which track it came from. The tones alternate, so a third track would sound like the
        // first.
        track.tones_hz = {tones[t % 2], tones[t % 2]};
        spec.audio.push_back(track);
    }
    spec.format = "dvd";
    spec.duration_seconds = seconds;
    return spec;
}

int convert(const std::vector<std::string>& args)
{
    // Owns writable copies of the arguments for as long as the engine runs. No string may be added
    // once the pointers below are taken, because growing the vector could move the strings.
    std::vector<std::string> owned;
    owned.push_back("cantora-engine");
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : owned)
        argv.push_back(arg.data());
    // The closing null pointer is customary for argv but is not counted: two arguments give a
    // count of 3 and four pointers.
    argv.push_back(nullptr);
    return engine::run_engine(static_cast<int>(owned.size()), argv.data());
}

// The pointer leads into this object's own vector, so it is good only while the object lives and
// its streams are unchanged. It is null when there is no stream of that type.
const StreamFacts* OutputFacts::first(AVMediaType type) const
{
    for (const StreamFacts& s : streams)
        if (s.type == type)
            return &s;
    return nullptr;
}

OutputFacts inspect_output(const std::string& path)
{
    OutputFacts facts;
    AVFormatContext* raw = nullptr;
    int ret = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (ret < 0) {
        facts.error = "cannot open " + path + ": " + engine::library_error_text(ret);
        return facts;
    }
    // Owned from here on, so every later return closes the input. A failed open needs no clean-up,
    // as the library frees the context itself.
    engine::InputContextPtr ic(raw);
    ret = avformat_find_stream_info(ic.get(), nullptr);
    if (ret < 0) {
        facts.error = "no stream information: " + engine::library_error_text(ret);
        return facts;
    }
    facts.format = ic->iformat->name;

    // Indexed like the container's streams. An empty entry means that the stream is listed but not
    // decoded.
    std::vector<engine::CodecContextPtr> decoders(ic->nb_streams);
    std::vector<bool> started(ic->nb_streams, false);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream* st = ic->streams[i];
        StreamFacts s;
        s.type = st->codecpar->codec_type;
        s.codec = avcodec_get_name(st->codecpar->codec_id);
        s.stream_id = st->id;
        s.width = st->codecpar->width;
        s.height = st->codecpar->height;
        // The average rate is zero when the demuxer could not work it out; the stream's base rate
        // is used then.
        s.frame_rate = st->avg_frame_rate.num ? st->avg_frame_rate : st->r_frame_rate;
        s.sample_aspect = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : st->codecpar->sample_aspect_ratio;
        s.sample_rate = st->codecpar->sample_rate;
        s.channels = st->codecpar->ch_layout.nb_channels;
        s.bit_rate = st->codecpar->bit_rate;
        // Added before any of the continues below, so that facts.streams[i] and ic->streams[i]
        // always describe the same stream. take_frames depends on that.
        facts.streams.push_back(s);
        if (s.type != AVMEDIA_TYPE_AUDIO && s.type != AVMEDIA_TYPE_VIDEO)
            continue;
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec)
            continue;
        decoders[i].reset(avcodec_alloc_context3(codec));
        avcodec_parameters_to_context(decoders[i].get(), st->codecpar);
        // Gives the decoder the unit of the packets' timestamps, which a bare codec context does
        // not know.
        decoders[i]->pkt_timebase = st->time_base;
        // A decoder that cannot be opened is dropped. Its stream then keeps zero frames and no
        // duration.
        if (avcodec_open2(decoders[i].get(), codec, nullptr) < 0)
            decoders[i].reset();
    }

    engine::PacketPtr pkt(av_packet_alloc());
    engine::FramePtr frame(av_frame_alloc());
    // Per stream: the picture before, and how many pictures since repeated it.
    std::vector<engine::FramePtr> previous_pictures(ic->nb_streams);
    std::vector<std::int64_t> still_pictures(ic->nb_streams, 0);
    // Takes everything the decoder has ready and stops at the first negative result, which is
    // either "needs more input" or the end after a flush. It is called after every packet, so the
    // decoder has room for the next one.
    auto take_frames = [&](unsigned index) {
        AVCodecContext* dec = decoders[index].get();
        StreamFacts& s = facts.streams[index];
        const AVStream* st = ic->streams[index];
        while (avcodec_receive_frame(dec, frame.get()) >= 0) {
            if (s.type == AVMEDIA_TYPE_VIDEO) {
                engine::FramePtr& previous = previous_pictures[index];
                std::int64_t& still = still_pictures[index];
                // Counts repeats, not pictures: five equal pictures in a row make still 4, which
                // is 0.16 s at 25 a second. The first picture has nothing before it and gives 0,
                // and any change starts the count again.
                still = previous && same_picture(previous.get(), frame.get()) ? still + 1 : 0;
                if (s.frame_rate.num)
                    s.longest_still = std::max(s.longest_still, static_cast<double>(still) / av_q2d(s.frame_rate));
                // The clone holds its own reference to the picture data, which therefore outlives
                // the unref at the end of the loop.
                previous.reset(av_frame_clone(frame.get()));
            }
            const std::int64_t ts = frame->best_effort_timestamp;
            // The start is the first frame that has a timestamp, which need not be the first
            // frame.
            if (!started[index] && ts != AV_NOPTS_VALUE) {
                s.first_time = static_cast<double>(ts) * av_q2d(st->time_base);
                started[index] = true;
            }
            ++s.frames;
            if (s.type == AVMEDIA_TYPE_AUDIO)
                s.samples += frame->nb_samples;
            if (s.type == AVMEDIA_TYPE_VIDEO && frame->pict_type == AV_PICTURE_TYPE_I) {
                ++s.key_frames;
                // An entry is added even without a timestamp, as -1, so the list stays as long as
                // key_frames.
                s.key_frame_times.push_back(ts == AV_NOPTS_VALUE ? -1 : static_cast<double>(ts) * av_q2d(st->time_base));
            }
            av_frame_unref(frame.get());
        }
    };
    while ((ret = av_read_frame(ic.get(), pkt.get())) >= 0) {
        const unsigned index = static_cast<unsigned>(pkt->stream_index);
        // A program stream can reveal new streams while it is being read. Those have no place in
        // the vectors sized earlier, so their packets are skipped.
        if (index < decoders.size() && decoders[index]) {
            avcodec_send_packet(decoders[index].get(), pkt.get());
            take_frames(index);
        }
        av_packet_unref(pkt.get());
    }
    // End of file is the normal way out of the loop. After another error the facts gathered so far
    // are still completed, with the error beside them.
    if (ret != AVERROR_EOF)
        facts.error = "read error: " + engine::library_error_text(ret);
    for (unsigned i = 0; i < decoders.size(); ++i) {
        if (!decoders[i])
            continue;
        // An empty packet tells the decoder that the input is over, so it hands out the pictures
        // it held back for reordering. Without this the count would come out short.
        avcodec_send_packet(decoders[i].get(), nullptr);
        take_frames(i);
        StreamFacts& s = facts.streams[i];
        // Lengths come from what was decoded and not from the container's claim: 75 pictures at 25
        // a second are 3.0 s.
        if (s.type == AVMEDIA_TYPE_VIDEO && s.frame_rate.num)
            s.duration = static_cast<double>(s.frames) / av_q2d(s.frame_rate);
        if (s.type == AVMEDIA_TYPE_AUDIO && s.sample_rate)
            s.duration = static_cast<double>(s.samples) / s.sample_rate;
    }
    return facts;
}

AVRational display_aspect(int width, int height, AVRational sample_aspect)
{
    AVRational dar{0, 1};
    // For 352 x 288 with 12:11 pixels this reduces 4224:3168 to 4:3. The products are made in 64
    // bits so that large terms cannot overflow before they are reduced.
    av_reduce(&dar.num, &dar.den, static_cast<std::int64_t>(width) * sample_aspect.num,
              static_cast<std::int64_t>(height) * sample_aspect.den, 1 << 30);
    return dar;
}

::testing::AssertionResult output_matches(const std::string& path, const Expected& expected)
{
    const OutputFacts facts = inspect_output(path);
    if (!facts.error.empty())
        return ::testing::AssertionFailure() << facts.error;
    std::ostringstream problems;

    // Audio and video; nothing else.
    std::vector<AVMediaType> wanted;
    for (std::size_t i = 0; i < expected.audio.size(); ++i)
        wanted.push_back(AVMEDIA_TYPE_AUDIO);
    if (expected.video)
        wanted.push_back(AVMEDIA_TYPE_VIDEO);
    std::vector<AVMediaType> found;
    std::vector<const StreamFacts*> audio;
    const StreamFacts* video = nullptr;
    bool dvd = false;
    for (const StreamFacts& s : facts.streams) {
        if (s.type == AVMEDIA_TYPE_DATA && s.codec == "dvd_nav_packet") {
            dvd = true;  // navigation packs are part of the format
            continue;
        }
        found.push_back(s.type);
        if (s.type == AVMEDIA_TYPE_AUDIO)
            audio.push_back(&s);
        if (s.type == AVMEDIA_TYPE_VIDEO && !video)
            video = &s;
    }
    // Program streams list audio and video apart by their ids: audio 0xC0+n
    // in output order, video 0xE0+n.
    if (audio.size() != expected.audio.size() || (expected.video.has_value() != (video != nullptr)) ||
        found.size() != wanted.size()) {
        // Recorded without returning, so the later checks must cope with a missing picture or a
        // different number of audio streams.
        problems << "streams: " << found.size() << " (" << audio.size() << " audio, " << (video ? 1 : 0)
                 << " video), wanted " << wanted.size() << "; ";
    }
    // The demuxer lists streams as it meets their packets, which depends on interleaving. Sorting
    // by id brings back the output order that expected.audio follows.
    std::sort(audio.begin(), audio.end(), [](const StreamFacts* a, const StreamFacts* b) { return a->stream_id < b->stream_id; });
    if (facts.format == "mpeg") {
        // The muxer lists its streams in output order: every audio id first,
        // except on a DVD, whose first pack must hold the picture.
        const std::vector<int> ids = system_header_stream_ids(path);
        std::string shown;
        // Starts as false when no ids were found, so a missing system header is reported as well.
        bool other_seen = false, order_ok = !ids.empty();
        for (int id : ids) {
            char text[8];
            std::snprintf(text, sizeof text, "%02X ", id);
            shown += text;
            const bool is_video = id >= 0xE0 && id <= 0xEF;
            // 0xBD is private stream 1, which carries audio that is not MPEG audio, such as AC-3.
            const bool is_audio = (id >= 0xC0 && id <= 0xDF) || id == 0xBD;
            const bool leads = dvd ? is_video : is_audio;
            // A leading kind may not return after the other kind was seen. Outside a DVD, C0 C1 E0
            // passes and C0 E0 C1 fails; on a DVD, E0 C0 passes.
            if (leads && other_seen)
                order_ok = false;
            if (!leads)
                other_seen = true;
        }
        if (!order_ok)
            problems << "stream order in the system header: " << shown << "; ";
    }

    // Stands in for the length of one picture when there is no video to take it from.
    double frame_seconds = 0.05;
    if (expected.video && video) {
        const ExpectedVideo& v = *expected.video;
        if (video->codec != v.codec)
            problems << "video codec " << video->codec << " != " << v.codec << "; ";
        if (video->width != v.width || video->height != v.height)
            problems << "size " << video->width << "x" << video->height << " != " << v.width << "x" << v.height << "; ";
        if (!same_ratio(video->frame_rate, v.frame_rate))
            problems << "rate " << rational_text(video->frame_rate) << " != " << rational_text(v.frame_rate) << "; ";
        const AVRational dar = display_aspect(video->width, video->height, video->sample_aspect);
        // MPEG-1 stores the pixel shape from a table, so its aspect is close, not exact.
        const double aspect_error = std::fabs(av_q2d(dar) / av_q2d(v.display_aspect) - 1);
        if (v.codec == "mpeg1video" ? aspect_error > 0.01 : !same_ratio(dar, v.display_aspect))
            problems << "display aspect " << rational_text(dar) << " (sample aspect " << rational_text(video->sample_aspect)
                     << ") != " << rational_text(v.display_aspect) << "; ";
        frame_seconds = 1 / av_q2d(v.frame_rate);
    }
    // One picture either way unless the test sets its own tolerance: at 25 a second, a 3.0 s song
    // may have 74 to 76 pictures. The tiny addition absorbs floating-point rounding at the limit.
    const double tolerance = expected.duration_tolerance > 0 ? expected.duration_tolerance : frame_seconds + 1e-6;
    if (video && std::fabs(video->duration - expected.duration) > tolerance)
        problems << "video lasts " << video->duration << " s, input " << expected.duration << " s; ";

    // Stops at the shorter list; a difference in number was reported above.
    for (std::size_t i = 0; i < audio.size() && i < expected.audio.size(); ++i) {
        const StreamFacts& a = *audio[i];
        const ExpectedAudio& e = expected.audio[i];
        if (a.codec != e.codec)
            problems << "audio " << i << " codec " << a.codec << " != " << e.codec << "; ";
        if (a.sample_rate != e.sample_rate || a.channels != e.channels)
            problems << "audio " << i << " " << a.sample_rate << " Hz " << a.channels << " ch != " << e.sample_rate << " Hz "
                     << e.channels << " ch; ";
        // An expected bit rate of zero means that it is not checked.
        if (e.bit_rate && a.bit_rate != e.bit_rate)
            problems << "audio " << i << " bit rate " << a.bit_rate << " != " << e.bit_rate << "; ";
        // An MPEG audio frame may hang over the end.
        if (std::fabs(a.duration - expected.duration) > tolerance + 1152.0 / e.sample_rate)
            problems << "audio " << i << " lasts " << a.duration << " s, input " << expected.duration << " s; ";
        // Sound and picture must begin within one picture of each other, or they would play out of
        // step even with correct lengths.
        if (video && std::fabs(a.first_time - video->first_time) > frame_seconds + 1e-6)
            problems << "audio " << i << " starts at " << a.first_time << " s, video at " << video->first_time << " s; ";
        if (!e.tones.empty()) {
            // i follows the sorted ids, but the analysis counts audio streams as the container
            // lists them. If the container lists C1 before C0, the stream with i = 0 has
            // audio_index 1.
            int audio_index = 0;  // among the audio streams in container order
            for (const StreamFacts& s : facts.streams) {
                // Comparing addresses works because the audio list points into facts.streams
                // itself.
                if (&s == &a)
                    break;
                if (s.type == AVMEDIA_TYPE_AUDIO)
                    ++audio_index;
            }
            const mksample::ChannelTones tones = mksample::dominant_frequencies(path, audio_index, 1.0);
            if (!tones.error.empty()) {
                problems << "tones of audio " << i << ": " << tones.error << "; ";
            } else if (tones.dominant_hz.size() != e.tones.size()) {
                problems << "audio " << i << " has " << tones.dominant_hz.size() << " channels to analyse; ";
            } else {
                for (std::size_t c = 0; c < e.tones.size(); ++c)
                    if (std::fabs(tones.dominant_hz[c] - e.tones[c]) > e.tones[c] * 0.03 + 5)
                        problems << "audio " << i << " channel " << c << " carries " << tones.dominant_hz[c] << " Hz, not "
                                 << e.tones[c] << " Hz; ";
            }
        }
    }
    const std::string text = problems.str();
    if (!text.empty())
        return ::testing::AssertionFailure() << path << ": " << text;
    return ::testing::AssertionSuccess();
}

}  // namespace cantora::test
