// Opening inputs: the records a generated KTV song gives, the per-stream
// options, the start position and duration, the failures with their messages
// (and that a failed open leaves nothing behind), decoder naming, layout
// guessing and the attachment dump with names taken from inside an input.
#include "engine/files/input_file.h"

#include "engine/state/engine_state.h"
#include "input_test_media.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
}

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace cantora::engine {
namespace {

using test::InputOptions;
using test::LogCapture;

// The generated DVD songs hold the DVD navigation stream first (the muxer
// writes navigation packs), then the video, then the audio tracks.
constexpr int kNav = 0;
// These constants index the engine's stream list as well as the file's own. The two numberings
// agree only while the song is the first input opened, as a later input's streams are numbered on
// from those before it.
constexpr int kVideo = 1;
constexpr int kTrack0 = 2;
constexpr int kTrack1 = 3;

// The fixture's engine guard runs before SetUp and again after the test, so each test starts with
// empty lists and its first input is always file 0. The song comes from the on-disk cache, and
// only the first run has to generate it.
class InputFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty path means the song could not be generated. The fatal assertion after it then
        // makes gtest skip the test body, so no test opens an empty name.
        two_tracks_ = test::cached_song("pal-dvd-2tracks-1s", test::ktv_song(2, 1.0));
        ASSERT_FALSE(two_tracks_.empty());
    }

    // Both helpers use at(), so a wrong index throws and fails the test instead of reading past
    // the list. The references they return last only until the engine's lists are cleared.
    InputStreamState& stream(int index) { return *engine_state().input_streams.at(static_cast<std::size_t>(index)); }
    InputFileState& file(int index) { return *engine_state().input_files.at(static_cast<std::size_t>(index)); }

    test::FreshEngine fresh_;
    std::string two_tracks_;
};

// Checks the defaults of an open without options. The other tests change these values one by one,
// so a new default in the engine has to be matched here first.
TEST_F(InputFileTest, TwoTrackSongGivesOneFileAndARecordPerStream)
{
    InputOptions in;
    ASSERT_EQ(open_input(in.options, two_tracks_.c_str()), 0);

    EngineState& state = engine_state();
    ASSERT_EQ(state.input_files.size(), 1u);
    ASSERT_EQ(state.input_streams.size(), 4u);
    EXPECT_EQ(engine_settings().input_stream_potentially_available, 1);

    InputFileState& f = file(0);
    ASSERT_TRUE(f.ctx);
    EXPECT_EQ(f.first_stream_index, 0);
    EXPECT_EQ(f.stream_count, 4);
    EXPECT_EQ(f.start_time, AV_NOPTS_VALUE);
    EXPECT_EQ(f.recording_time, kNoLimit);
    EXPECT_EQ(f.input_ts_offset, 0);
    // Without -copyts and -ss the file's timestamps are shifted to start at 0.
    ASSERT_NE(f.ctx->start_time, AV_NOPTS_VALUE);
    // A song whose container starts at 500000 microseconds gets the offset -500000, and adding
    // that to its first timestamp gives 0.
    EXPECT_EQ(f.timestamp_offset, -f.ctx->start_time);
    EXPECT_EQ(f.at_end, 0);
    EXPECT_EQ(f.rate_emulation, 0);
    EXPECT_EQ(f.accurate_seek, 1);

    const AVCodecID codecs[] = {AV_CODEC_ID_DVD_NAV, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MP2, AV_CODEC_ID_MP2};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        InputStreamState& ist = stream(i);
        EXPECT_EQ(ist.file_index, 0);
        ASSERT_EQ(ist.st, f.ctx->streams[i]);
        // A stream starts out discarded, at the demuxer's level too. The level the options asked
        // for is kept apart in user_discard, and with no option it stays at AVDISCARD_NONE.
        EXPECT_EQ(ist.discarded, 1);
        EXPECT_EQ(ist.st->discard, AVDISCARD_ALL);
        EXPECT_EQ(ist.user_discard, AVDISCARD_NONE);
        EXPECT_EQ(ist.decoding_needed, 0);
        // Navigation packets have no decoder: such a stream can only be copied.
        if (i == kNav) {
            EXPECT_EQ(ist.dec, nullptr);
        } else {
            ASSERT_TRUE(ist.dec);
            EXPECT_EQ(ist.dec->id, codecs[i]);
        }
        ASSERT_TRUE(ist.dec_ctx);
        EXPECT_EQ(ist.dec_ctx->codec_id, codecs[i]);
        EXPECT_EQ(ist.rescale_residue, AV_NOPTS_VALUE);
        EXPECT_EQ(ist.ts_scale, 1.0);
        EXPECT_EQ(ist.autorotate, 1);
        // -1 is the value without an option, which keeps it distinct from an explicit 0 as set in
        // the per-stream options test. top_field_first below uses -1 in the same way.
        EXPECT_EQ(ist.reinit_filters, -1);
        EXPECT_TRUE(ist.filter_pads.empty());
    }

    const FrameParams& video = stream(kVideo).current_frame_params;
    EXPECT_EQ(video.width, 720);
    EXPECT_EQ(video.height, 576);
    EXPECT_EQ(video.pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(stream(kVideo).top_field_first, -1);
    EXPECT_EQ(stream(kVideo).forced_frame_rate.num, 0);
    EXPECT_EQ(stream(kVideo).hwaccel, 0);

    for (int i : {kTrack0, kTrack1}) {
        SCOPED_TRACE(i);
        const FrameParams& audio = stream(i).current_frame_params;
        EXPECT_EQ(audio.sample_rate, 48000);
        EXPECT_EQ(audio.channels, 2);
        // Compared with the decoder context and not with a fixed format, so the test holds
        // whichever sample format the MP2 decoder gives.
        EXPECT_EQ(audio.sample_fmt, stream(i).dec_ctx->sample_fmt);
        // The macro is only an initializer, so a named variable is needed to pass an address. The
        // comparison returns 0 for equal layouts, 1 for different ones and a negative value for an
        // error.
        const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        EXPECT_EQ(av_channel_layout_compare(&audio.ch_layout.get(), &stereo), 0);
        // This is the largest int, so by default no channel count is too high for a layout to be
        // guessed.
        EXPECT_EQ(stream(i).guess_layout_max, 2147483647);
    }
}

// The one-track song has three streams (navigation, video, audio) and the two-track song four,
// which makes seven. The second file therefore starts at index 3.
TEST_F(InputFileTest, SecondInputNumbersItsStreamsAfterTheFirst)
{
    const std::string one_track = test::cached_song("pal-dvd-1track-1s", test::ktv_song(1, 1.0));
    ASSERT_FALSE(one_track.empty());
    InputOptions first;
    InputOptions second;
    ASSERT_EQ(open_input(first.options, one_track.c_str()), 0);
    ASSERT_EQ(open_input(second.options, two_tracks_.c_str()), 0);

    ASSERT_EQ(engine_state().input_files.size(), 2u);
    ASSERT_EQ(engine_state().input_streams.size(), 7u);
    EXPECT_EQ(file(0).first_stream_index, 0);
    EXPECT_EQ(file(1).first_stream_index, 3);
    for (int i = 3; i < 7; i++) {
        EXPECT_EQ(stream(i).file_index, 1);
        // The engine's numbering runs on across files while the demuxer's restarts: engine stream
        // 3 is stream 0 of the second file, and engine stream 6 is its stream 3.
        EXPECT_EQ(stream(i).st, file(1).ctx->streams[i - 3]);
    }
}

// Specifiers choose the streams: "v" is all video, "a:1" the second audio track, and an empty one
// matches every stream. The checks look at a named stream and, for several options, at one that
// was not named and must keep its default.
TEST_F(InputFileTest, PerStreamOptionsReachOnlyTheStreamsTheyName)
{
    InputOptions in;
    FileOptions& o = in.options;
    InputOptions::add(o.discard, "a:1", "nokey");
    InputOptions::add(o.r, "v", "30000/1001");
    InputOptions::add(o.top, "v", 1);
    InputOptions::add(o.autorotate, "v", 0);
    InputOptions::add(o.reinit_filter, "", 0);
    InputOptions::add(o.guess_layout_max, "a:0", 1);
    InputOptions::add(o.hwaccel, "v", "auto");
    InputOptions::add(o.hwaccel_device, "v", "/dev/dri/renderD128");
    // The add helpers fill only the text or the int member of an entry, so this entry with a
    // double is built by hand.
    StreamOptionValue scale;
    scale.specifier = "a";
    scale.dbl = 1.5;
    o.itsscale.push_back(scale);
    // The last matching entry wins.
    InputOptions::add(o.tag, "a", "0x50");
    // The second track matches both tag entries and takes this later one. The first track matches
    // only "a" and keeps 0x50.
    InputOptions::add(o.tag, "a:1", "abc");
    // Times in the options are in microseconds: the offset is 2 seconds and the duration below
    // half a second.
    o.itsoffset = 2000000;
    o.t = 500000;
    o.re = 1;
    o.accurate_seek = 0;

    ASSERT_EQ(open_input(o, two_tracks_.c_str()), 0);

    EXPECT_EQ(stream(kVideo).user_discard, AVDISCARD_NONE);
    EXPECT_EQ(stream(kTrack0).user_discard, AVDISCARD_NONE);
    EXPECT_EQ(stream(kTrack1).user_discard, AVDISCARD_NONKEY);
    EXPECT_EQ(stream(kVideo).forced_frame_rate.num, 30000);
    EXPECT_EQ(stream(kVideo).forced_frame_rate.den, 1001);
    EXPECT_EQ(stream(kVideo).top_field_first, 1);
    EXPECT_EQ(stream(kVideo).autorotate, 0);
    EXPECT_EQ(stream(kTrack0).autorotate, 1);
    EXPECT_EQ(stream(kVideo).hwaccel, 1);
    EXPECT_EQ(stream(kVideo).hwaccel_device, "/dev/dri/renderD128");
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(stream(i).reinit_filters, 0);
    EXPECT_EQ(stream(kTrack0).guess_layout_max, 1);
    EXPECT_EQ(stream(kTrack1).guess_layout_max, 2147483647);
    EXPECT_EQ(stream(kVideo).ts_scale, 1.0);
    EXPECT_EQ(stream(kTrack0).ts_scale, 1.5);
    // A tag that reads as a number is used as that number, here 0x50. Text that does not, such as
    // "abc", gives its characters as the tag's bytes, with 0 in the fourth.
    EXPECT_EQ(stream(kTrack0).st->codecpar->codec_tag, 0x50u);
    EXPECT_EQ(stream(kTrack1).st->codecpar->codec_tag, MKTAG('a', 'b', 'c', 0));

    EXPECT_EQ(file(0).input_ts_offset, 2000000);
    // The requested offset is added to the shift that brings the file to 0. With a container start
    // of 500000 the result is 2000000 - 500000 = 1500000.
    EXPECT_EQ(file(0).timestamp_offset, 2000000 - file(0).ctx->start_time);
    EXPECT_EQ(file(0).recording_time, 500000);
    EXPECT_EQ(file(0).rate_emulation, 1);
    EXPECT_EQ(file(0).accurate_seek, 0);
}

TEST_F(InputFileTest, OutputOnlyToLeavesTheInputUnlimited)
{
    // -to is an output option; an input's duration comes from -t alone.
    InputOptions in;
    in.options.to = 700000;
    ASSERT_EQ(open_input(in.options, two_tracks_.c_str()), 0);
    EXPECT_EQ(file(0).recording_time, kNoLimit);
}

// The first packet the demuxer gives after the open, in microseconds.
std::int64_t first_packet_time(AVFormatContext* fmt)
{
    for (unsigned i = 0; i < fmt->nb_streams; i++)
        fmt->streams[i]->discard = AVDISCARD_DEFAULT;  // the open discards everything
    PacketPtr pkt(av_packet_alloc());
    // A failed read jumps to this condition: EAGAIN tries again, while any other error, the end of
    // the file included, leaves the loop and the function returns AV_NOPTS_VALUE.
    for (int ret = 0; ret >= 0 || ret == AVERROR(EAGAIN);) {
        if ((ret = av_read_frame(fmt, pkt.get())) < 0)
            continue;
        const AVStream* st = fmt->streams[pkt->stream_index];
        // Stream and time are taken before the unref, which resets the packet's fields. The
        // decoding time stands in when a packet has no presentation time.
        const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        av_packet_unref(pkt.get());
        // A packet with neither time is passed over and the next one is read. In a time base of
        // 1/90000, a time of 180000 ticks is returned as 2000000 microseconds.
        if (ts != AV_NOPTS_VALUE)
            return av_rescale_q(ts, st->time_base, AV_TIME_BASE_Q);
    }
    return AV_NOPTS_VALUE;
}

// A first open without options gives the container's start and duration, from which the expected
// values of the cases are worked out. That keeps the test free of the exact timestamps the muxer
// wrote.
TEST_F(InputFileTest, StartPositionSeeksAndShiftsTimestamps)
{
    const std::string song = test::cached_song("pal-dvd-2tracks-3s", test::ktv_song(2, 3.0));
    ASSERT_FALSE(song.empty());

    InputOptions plain;
    ASSERT_EQ(open_input(plain.options, song.c_str()), 0);
    const std::int64_t start = file(0).ctx->start_time;
    const std::int64_t duration = file(0).ctx->duration;
    // The cases seek to 2 seconds, so the song has to be longer than that for the position to lie
    // inside it.
    ASSERT_GT(duration, 2000000);
    test::clear_engine_lists();

    struct Case {
        const char* name;
        std::int64_t ss;
        std::int64_t sseof;
        int seek_timestamp;
        std::int64_t expected_start;  // the record's start time
        std::int64_t expected_offset;
    };
    // With a start of 500000 and a duration of 3000000, all three cases aim at 2500000 in the
    // file's own time. -ss 2000000 has the start added, with seek_timestamp the given 2500000 is
    // already in file time, and -sseof -1000000 counts back from the end to 2000000, to which the
    // start is added. Each offset is then -2500000.
    const Case cases[] = {
        {"ss", 2000000, AV_NOPTS_VALUE, 0, 2000000, -(2000000 + start)},
        {"ss with seek_timestamp", start + 2000000, AV_NOPTS_VALUE, 1, start + 2000000, -(start + 2000000)},
        {"sseof", AV_NOPTS_VALUE, -1000000, 0, duration - 1000000, -(duration - 1000000 + start)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputOptions in;
        in.options.ss = c.ss;
        in.options.sseof = c.sseof;
        in.options.seek_timestamp = c.seek_timestamp;
        ASSERT_EQ(open_input(in.options, song.c_str()), 0);
        EXPECT_EQ(file(0).start_time, c.expected_start);
        EXPECT_EQ(file(0).timestamp_offset, c.expected_offset);
        // Reading resumes a little before the position (B-frames), far from the start.
        const std::int64_t first = first_packet_time(file(0).ctx.get());
        // The offset brings the sought position to 0, so its negative is that position in the
        // file's own time. For a target of 2500000 the first packet has to lie between 1800000 and
        // 2800000.
        const std::int64_t target = -c.expected_offset;
        EXPECT_GT(first, target - 700000);
        EXPECT_LT(first, target + 300000);
        // Without this the next open would become file 1, and file(0) would still show the record
        // of the previous case.
        test::clear_engine_lists();
    }
}

// Each case spoils one thing in an otherwise plain open, then checks the return value, the log
// level and the message, and that both input lists are still empty.
TEST_F(InputFileTest, FailuresAreReportedAndLeaveNothingBehind)
{
    struct Case {
        const char* name;
        std::function<void(InputOptions&)> set_up;
        std::string filename;  // empty: the two-track song
        int expected;
        int level;
        std::string message;
    };
    const std::string missing = (std::filesystem::temp_directory_path() / "cantora-no-such-song.mpg").string();
    const std::string plain_song = test::cached_song("pal-mpeg-1track-1s", test::ktv_song(1, 1.0, "mpeg"));
    ASSERT_FALSE(plain_song.empty());
    const std::vector<Case> cases = {
        {"unknown format", [](InputOptions& in) { in.options.f = "nonsense"; }, "", -1, AV_LOG_FATAL,
         "Unknown input format: 'nonsense'\n"},
        {"missing file", [](InputOptions&) {}, missing, AVERROR(ENOENT), AV_LOG_ERROR,
         missing + ": No such file or directory\n"},
        {"unknown decoder", [](InputOptions& in) { InputOptions::add(in.options.codec, "v", "nosuchcodec"); }, "", -1,
         AV_LOG_FATAL, "Unknown decoder 'nosuchcodec'\n"},
        {"audio decoder for video", [](InputOptions& in) { InputOptions::add(in.options.codec, "v", "mp2"); }, "", -1,
         AV_LOG_FATAL, "Invalid decoder type 'mp2'\n"},
        {"per-stream unknown decoder", [](InputOptions& in) { InputOptions::add(in.options.codec, "a:1", "nosuch"); },
         "", -1, AV_LOG_FATAL, "Unknown decoder 'nosuch'\n"},
        {"hardware method", [](InputOptions& in) { InputOptions::add(in.options.hwaccel, "", "vdpau"); }, "", -1,
         AV_LOG_FATAL, "Unrecognized hwaccel: vdpau.\n"},
        {"discard level", [](InputOptions& in) { InputOptions::add(in.options.discard, "a", "sometimes"); }, "", -1,
         AV_LOG_ERROR, "Error parsing discard sometimes.\n"},
        {"frame rate", [](InputOptions& in) { InputOptions::add(in.options.r, "v", "fast"); }, "", -1, AV_LOG_ERROR,
         "Error parsing framerate fast.\n"},
        // A stream without a decoder (the DVD navigation packets) would take
        // any option, so this one reads a plain program stream.
        {"encoder-only option", [](InputOptions& in) { in.group.codec_opts.set("g", "12"); }, plain_song, -1,
         AV_LOG_ERROR,
         "Codec AVOption g (set the group of picture (GOP) size) specified for input file #0 (" + plain_song +
             ") is not a decoding option.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputOptions in;
        c.set_up(in);
        const std::string name = c.filename.empty() ? two_tracks_ : c.filename;
        // Created after the case is set up and destroyed with each pass, so a message from one
        // case cannot satisfy the check of the next.
        LogCapture log;
        EXPECT_EQ(open_input(in.options, name.c_str()), c.expected);
        EXPECT_TRUE(log.has(c.level, c.message)) << log.text();
        // This must hold also for errors found once the demuxer has the file open, such as a bad
        // decoder for one stream. The loop never clears the lists, so a record left by one case
        // would fail the later ones too.
        EXPECT_TRUE(engine_state().input_files.empty());
        EXPECT_TRUE(engine_state().input_streams.empty());
    }
}

TEST_F(InputFileTest, WarningsDoNotStopTheOpen)
{
    InputOptions in;
    // No demuxer takes a sample rate, and no audio decoder error concealment.
    InputOptions::add(in.options.ar, "", 22050);
    in.group.codec_opts.set("ec:a", "1");
    LogCapture log;
    ASSERT_EQ(open_input(in.options, two_tracks_.c_str()), 0);
    // The message is logged at the fatal level, and still the open returns 0 and keeps all four
    // streams. The return value, not the log level, tells whether an open failed.
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Option sample_rate not found.\n")) << log.text();
    EXPECT_TRUE(log.contains("Codec AVOption ec (") && log.contains("has not been used for any stream."))
        << log.text();
    EXPECT_EQ(engine_state().input_streams.size(), 4u);
}

// "v" covers the whole type, so the demuxer can be told the codec before it opens the file. "v:0"
// names a single stream, which can be matched only once the streams are known, so the demuxer's
// field stays at AV_CODEC_ID_NONE. The stream gets the named decoder either way.
TEST_F(InputFileTest, DecoderNamesForceTheDemuxerOnlyPerType)
{
    struct Case {
        const char* specifier;
        AVCodecID forced;
    };
    for (const Case& c : {Case{"v", AV_CODEC_ID_MPEG2VIDEO}, Case{"v:0", AV_CODEC_ID_NONE}}) {
        SCOPED_TRACE(c.specifier);
        InputOptions in;
        InputOptions::add(in.options.codec, c.specifier, "mpeg2video");
        ASSERT_EQ(open_input(in.options, two_tracks_.c_str()), 0);
        EXPECT_EQ(file(0).ctx->video_codec_id, c.forced);
        ASSERT_TRUE(stream(kVideo).dec);
        EXPECT_STREQ(stream(kVideo).dec->name, "mpeg2video");
        test::clear_engine_lists();
    }
}

TEST(FindCodecByName, ResolvesNamesAndDescriptions)
{
    struct Case {
        const char* name;
        AVMediaType type;
        bool encoder;
        const char* found;  // null: fails
        int level;
        const char* message;
    };
    // No decoder is called "dvd_subtitle": it is the name of the codec, and the lookup goes on
    // from it to the decoder "dvdsub". "ac3" does name an encoder, but an audio one, so asking for
    // video fails on the type and not on the name.
    const Case cases[] = {
        {"mpeg2video", AVMEDIA_TYPE_VIDEO, false, "mpeg2video", AV_LOG_VERBOSE, nullptr},
        {"mp2", AVMEDIA_TYPE_AUDIO, true, "mp2", AV_LOG_VERBOSE, nullptr},
        {"dvd_subtitle", AVMEDIA_TYPE_SUBTITLE, false, "dvdsub", AV_LOG_VERBOSE,
         "Matched decoder 'dvdsub' for codec 'dvd_subtitle'.\n"},
        {"nosuchcodec", AVMEDIA_TYPE_VIDEO, true, nullptr, AV_LOG_FATAL, "Unknown encoder 'nosuchcodec'\n"},
        {"ac3", AVMEDIA_TYPE_VIDEO, true, nullptr, AV_LOG_FATAL, "Invalid encoder type 'ac3'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const AVCodec* codec = find_codec_by_name(c.name, c.type, c.encoder);
        if (c.found) {
            ASSERT_TRUE(codec);
            EXPECT_STREQ(codec->name, c.found);
            // "mp2" names both an encoder and a decoder, so the name alone does not show that the
            // right kind was found.
            EXPECT_EQ(c.encoder, av_codec_is_encoder(codec) != 0);
        } else {
            EXPECT_EQ(codec, nullptr);
        }
        // A case without a message checks only the codec, and its level is not used.
        if (c.message) {
            EXPECT_TRUE(log.has(c.level, c.message)) << log.text();
        }
    }
}

// A demuxer-less stream record of the kind the layout guess works on.
struct GuessFixture {
    // The record points at the second of two streams, which is why the log calls it "#0.1". The
    // decoder context holds a channel count but no layout, the state in which a guess is needed.
    explicit GuessFixture(int channels, int limit)
        : fmt(avformat_alloc_context())
    {
        avformat_new_stream(fmt.get(), nullptr);
        avformat_new_stream(fmt.get(), nullptr);
        ist.file_index = 0;
        ist.st = fmt->streams[1];
        ist.dec_ctx.reset(avcodec_alloc_context3(nullptr));
        ist.dec_ctx->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        ist.dec_ctx->ch_layout.nb_channels = channels;
        ist.guess_layout_max = limit;
    }
    // Declared before the record and so destroyed after it, because the record's stream pointer
    // leads into this context.
    InputContextPtr fmt;
    InputStreamState ist;
};

TEST(GuessChannelLayout, GivesTheDefaultLayoutUpToTheLimit)
{
    struct Case {
        int channels;
        int limit;
        int expected;
        const char* layout;  // null: stays without a layout
    };
    // The limit is inclusive: 2 channels with limit 2 become stereo, while 6 with limit 2 stay
    // without a layout. Limit 0 turns guessing off even for mono, and 0 channels have no default
    // layout at any limit.
    const Case cases[] = {
        {1, 2147483647, 1, "mono"},
        {2, 2, 1, "stereo"},
        {6, 2147483647, 1, "5.1"},
        {1, 0, 0, nullptr},
        {6, 2, 0, nullptr},
        {0, 2147483647, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, limit " << c.limit);
        GuessFixture g(c.channels, c.limit);
        LogCapture log;
        // The result tells whether the decoder has a layout afterwards: 1 when it was guessed or
        // already there, 0 when it is still unknown.
        EXPECT_EQ(guess_channel_layout(g.ist), c.expected);
        if (c.layout) {
            char text[64];
            av_channel_layout_describe(&g.ist.dec_ctx->ch_layout, text, sizeof(text));
            EXPECT_STREQ(text, c.layout);
            EXPECT_TRUE(log.has(AV_LOG_WARNING, std::string("Guessed Channel Layout for  Input Stream #0.1 : ") +
                                                    c.layout + "\n"))
                << log.text();
        } else {
            EXPECT_EQ(g.ist.dec_ctx->ch_layout.order, AV_CHANNEL_ORDER_UNSPEC);
            EXPECT_TRUE(log.lines().empty()) << log.text();
        }
    }
    // A layout the decoder already has is kept.
    GuessFixture known(2, 0);
    // This layout has two channels but is not the default for two, so replacing it with a guess
    // would show in the mask. The limit of 0 rules out a guess, which leaves the existing layout
    // as the only reason for the result 1.
    av_channel_layout_from_mask(&known.ist.dec_ctx->ch_layout, AV_CH_LAYOUT_STEREO_DOWNMIX);
    EXPECT_EQ(guess_channel_layout(known.ist), 1);
    EXPECT_EQ(known.ist.dec_ctx->ch_layout.u.mask, AV_CH_LAYOUT_STEREO_DOWNMIX);
}

// A stream carrying extradata and, optionally, a "filename" tag.
struct AttachmentFixture {
    explicit AttachmentFixture(const char* tag)
        : fmt(avformat_alloc_context())
    {
        st = avformat_new_stream(fmt.get(), nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
        // FFmpeg frees the extradata along with the stream, so it has to come from its own
        // allocator. It also requires the zeroed padding after the data, which extradata_size does
        // not count.
        st->codecpar->extradata = static_cast<std::uint8_t*>(av_mallocz(payload.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(payload.begin(), payload.end(), st->codecpar->extradata);
        st->codecpar->extradata_size = static_cast<int>(payload.size());
        if (tag)
            av_dict_set(&st->metadata, "filename", tag, 0);
    }
    std::string payload = "font bytes\x01\x02";
    InputContextPtr fmt;
    AVStream* st = nullptr;
};

// Runs each test with the current folder set to a/b inside a temporary folder. At that depth even
// a name with "../../" would land in the temporary folder, where the test can look for it.
class WriteAttachment : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old folder has to be read before the change. TearDown returns to it before the
        // members are destroyed, so the process is no longer inside the temporary folder when dir_
        // goes.
        previous_ = std::filesystem::current_path();
        std::filesystem::create_directories(work_);
        std::filesystem::current_path(work_);
    }
    void TearDown() override { std::filesystem::current_path(previous_); }

    test::FreshEngine fresh_;
    test::TempDir dir_;
    // Built from dir_, so it has to stay declared after it: members are initialized in the order
    // of their declaration.
    std::filesystem::path work_ = dir_.path() / "a" / "b";
    std::filesystem::path previous_;
};

TEST_F(WriteAttachment, TagNamesStayInTheCurrentFolder)
{
    struct Case {
        const char* tag;
        const char* written;  // name in the current folder
    };
    // Only the part after the last separator is kept, and a backslash counts as one:
    // "dir\\..\\back.ttf" gives "back.ttf". "pipe:1" has no separator and becomes a file of that
    // name, not a write to a pipe.
    const Case cases[] = {
        {"font.ttf", "font.ttf"},
        {"../../escape.ttf", "escape.ttf"},
        {"/tmp/absolute.ttf", "absolute.ttf"},
        {"dir\\..\\back.ttf", "back.ttf"},
        {"pipe:1", "pipe:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        AttachmentFixture a(c.tag);
        // The empty name makes the function fall back on the stream's tag.
        write_attachment_file(a.st, 0, "");
        EXPECT_EQ(test::read_file(work_ / c.written), a.payload);
    }
    // Nothing landed above the current folder.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escape.ttf"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a" / "escape.ttf"));
}

// A name given by the caller wins over the tag and keeps its folder part, unlike a name found
// inside the input.
TEST_F(WriteAttachment, GivenNameIsUsedAsIs)
{
    AttachmentFixture a("ignored.ttf");
    std::filesystem::create_directories(work_ / "fonts");
    write_attachment_file(a.st, 0, "fonts/given.ttf");
    EXPECT_EQ(test::read_file(work_ / "fonts" / "given.ttf"), a.payload);
    EXPECT_FALSE(std::filesystem::exists(work_ / "ignored.ttf"));
}

TEST_F(WriteAttachment, NothingToWriteOrNoNameOnlyLogs)
{
    struct Case {
        const char* tag;
        bool extradata;
        int level;
        const char* message;
    };
    // "fonts/" has nothing after its separator and ".." names a folder, so both end like a stream
    // without a tag. The 3 in "#3:0" is the file index passed to the call below.
    const Case cases[] = {
        {"x.ttf", false, AV_LOG_WARNING, "No extradata to dump in stream #3:0.\n"},
        {nullptr, true, AV_LOG_FATAL, "No filename specified and no 'filename' tagin stream #3:0.\n"},
        {"fonts/", true, AV_LOG_FATAL, "No filename specified and no 'filename' tagin stream #3:0.\n"},
        {"..", true, AV_LOG_FATAL, "No filename specified and no 'filename' tagin stream #3:0.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        AttachmentFixture a(c.tag);
        // A size of 0 is enough to mean no extradata. The buffer stays in place and is freed with
        // the stream.
        if (!c.extradata)
            a.st->codecpar->extradata_size = 0;
        LogCapture log;
        write_attachment_file(a.st, 3, "");
        EXPECT_TRUE(log.has(c.level, c.message)) << log.text();
        EXPECT_TRUE(std::filesystem::is_empty(work_));
    }
}

TEST_F(WriteAttachment, ExistingFileIsNotReplacedWithoutPermission)
{
    // Permission to overwrite is withdrawn and refusal is switched on. The fixture's engine guard
    // puts both settings back after the test.
    engine_settings().y = 0;
    engine_settings().n = 1;
    // The stream is a temporary, closed at the end of this statement, so "keep" is on disk before
    // the attachment is written.
    std::ofstream(work_ / "font.ttf") << "keep";
    AttachmentFixture a("font.ttf");
    write_attachment_file(a.st, 0, "");
    EXPECT_EQ(test::read_file(work_ / "font.ttf"), "keep");
}

TEST_F(InputFileTest, DumpAttachmentVisitsTheStreamsItsSpecifierMatches)
{
    // The song's streams carry no extradata: every matching stream says so,
    // a bad specifier is reported, and the open goes on.
    test::TempDir dir;
    InputOptions in;
    InputOptions::add(in.options.dump_attachment, "a", dir.file("audio.bin"));
    InputOptions::add(in.options.dump_attachment, "x:y", dir.file("never.bin"));
    LogCapture log;
    ASSERT_EQ(open_input(in.options, two_tracks_.c_str()), 0);
    // Specifier "a" matches the two audio tracks, streams 2 and 3 of the file. The video, stream
    // 1, must not be mentioned.
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "No extradata to dump in stream #0:2.\n")) << log.text();
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "No extradata to dump in stream #0:3.\n")) << log.text();
    EXPECT_FALSE(log.contains("stream #0:1.")) << log.text();
    EXPECT_TRUE(log.contains("Invalid stream specifier: x:y.")) << log.text();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(InputFileTest, DashReadsStandardInputAndEndsConsoleInteraction)
{
    // In a child process, whose standard input can be the song.
    const std::string song = two_tracks_;
    // Empties the output buffers before the fork, as the child would otherwise hold a copy of any
    // pending text and could print it a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    // An assertion failing in the child would not reach the parent, so the child reports by exit
    // code: 10 when the song could not become standard input, 11 for a failed open, 12 when
    // console interaction is still on, 13 for wrong streams or url. _exit skips the destructors
    // and exit handlers that belong to the parent's test run.
    if (pid == 0) {
        const int fd = open(song.c_str(), O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0)
            _exit(10);
        // Switched on first, so that the 0 checked after the open can only come from the open.
        engine_settings().stdin_interaction = 1;
        InputOptions in;
        av_log_set_level(AV_LOG_QUIET);
        if (open_input(in.options, "-") != 0)
            _exit(11);
        if (engine_settings().stdin_interaction != 0)
            _exit(12);
        if (engine_state().input_streams.size() != 4 || std::strcmp(file(0).ctx->url, "pipe:") != 0)
            _exit(13);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code means something only if the child ended by itself, so a child killed by a
    // signal has to fail here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace cantora::engine
