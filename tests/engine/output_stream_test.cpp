/*
 * Checks what an output stream's record holds right after it is built from a group of command-line
 * options, without running a transcode. A typical test puts options into the group, asks the
 * engine for a video, audio, data or attachment stream on a DVD output, and reads the record that
 * comes back. A null record means the options were refused, and the captured log tells why.
 * Streams pile up in the shared engine state within a test, so the order of the calls decides the
 * indexes that specifiers and messages refer to. The matrix, text file and preset readers are also
 * called directly.
 */
#include "output_fixture.h"
#include "support/files.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

#include <cstdlib>

namespace cantora::test::outputs {
namespace {

using engine::OutputStreamState;

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        // The old value is copied into a string before setenv runs, because the pointer getenv
        // returns may stop being valid once the environment changes.
        if (const char* old = std::getenv(name))
            old_ = old;
        // The last argument makes setenv replace a value that is already there.
        setenv(name, value.c_str(), 1);
    }
    // An empty old_ stands for a variable to remove; otherwise the saved text goes back, so later
    // tests in the same process see the environment they expect.
    ~ScopedEnv()
    {
        if (old_.empty())
            unsetenv(name_);
        else
            setenv(name_, old_.c_str(), 1);
    }

private:
    // Holds the caller's pointer and not a copy, so the name has to outlive the object. The tests
    // pass string literals.
    const char* name_;
    std::string old_;
};

// Gives each test one DVD output without streams, an option group to fill and a temporary
// directory. The tests then build streams on that output one by one through video() and audio().
class OutputStreamTest : public OutputTest {
protected:
    // Belongs to the output that add_output made last. A test that calls clear_engine_lists has to
    // add an output again and store the new pointer before it makes another stream.
    AVFormatContext* oc = nullptr;
    OutputGroup g;
    TempDir dir;

    void SetUp() override
    {
        OutputTest::SetUp();
        oc = add_output("dvd", dir.file("out.mpg"));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use oc
        // without checking it.
        ASSERT_NE(oc, nullptr);
    }
    // The source is a position in the engine's list of input streams; -1 makes a stream that has
    // no input stream behind it.
    OutputStreamState* video(int source = -1) { return engine::create_video_output(g.o, oc, source); }
    OutputStreamState* audio(int source = -1) { return engine::create_audio_output(g.o, oc, source); }
};

// One command line and the encoders that two audio streams, made one after the other, should get
// from it. When first is null the second stream is not made and message is checked instead.
struct EncoderCase {
    std::vector<std::pair<const char*, const char*>> options;
    const char* first;   // encoder of audio stream 0, "copy", or null for a failure
    const char* second;  // encoder of audio stream 1
    const char* message; // the fatal line of a failure
};

// The spellings "c" and "codec" compete in one list, and the last entry whose specifier fits the
// stream wins. With codec:a=ac3 and then c:a=copy both streams are copied; in the reverse order
// both get ac3. With c:a=mp2 and then c:a:0=ac3, stream 0 takes ac3 while stream 1 falls back to
// the earlier mp2. With no entry at all the DVD container supplies mp2.
TEST_F(OutputStreamTest, EncoderIsTheLastMatchingCodecNameElseTheContainersDefault)
{
    const EncoderCase cases[] = {
        {{}, "mp2", "mp2", nullptr},
        {{{"c:a", "mp2"}, {"c:a:0", "ac3"}}, "ac3", "mp2", nullptr},
        {{{"codec:a", "ac3"}, {"c:a", "copy"}}, "copy", "copy", nullptr},
        {{{"c:a", "copy"}, {"codec:a", "ac3"}}, "ac3", "ac3", nullptr},
        {{{"c", "mp2"}, {"c:v", "copy"}}, "mp2", "mp2", nullptr},
        {{{"c:a", "nosuch"}}, nullptr, nullptr, "Unknown encoder 'nosuch'\n"},
        {{{"c:a", "mpeg2video"}}, nullptr, nullptr, "Invalid encoder type 'mpeg2video'\n"},
    };
    for (const EncoderCase& c : cases) {
        // The last option names the case. The empty list needs its own label because back() must
        // not be called on it.
        SCOPED_TRACE(c.options.empty() ? "no -c" : std::string(c.options.back().first) + " " + c.options.back().second);
        // Starting from empty lists makes the next audio stream number 0 again, which the c:a:0
        // case depends on.
        clear_engine_lists();
        oc = add_output("dvd", dir.file("out.mpg"));
        g.reset();
        for (const auto& [key, value] : c.options)
            ASSERT_GE(g.apply(key, value), 0);
        // Capturing starts after the options are stored, so the log holds what stream creation
        // itself reports.
        LogCapture log;
        OutputStreamState* a0 = audio();
        if (!c.first) {
            EXPECT_EQ(a0, nullptr);
            EXPECT_TRUE(log.has(AV_LOG_FATAL, c.message)) << log.text();
            continue;
        }
        // Made after a0 and therefore audio stream 1; swapping the two calls would swap the
        // expected encoders.
        OutputStreamState* a1 = audio();
        ASSERT_TRUE(a0 && a1) << log.text();
        for (auto [ost, want] : {std::pair{a0, c.first}, std::pair{a1, c.second}}) {
            if (std::string(want) == "copy") {
                EXPECT_TRUE(ost->stream_copy);
                // A copied stream has no encoder, so enc has to be checked before its name is read
                // in the other branch.
                EXPECT_EQ(ost->enc, nullptr);
            } else {
                ASSERT_NE(ost->enc, nullptr);
                EXPECT_STREQ(ost->enc->name, want);
                // The codec id has to be in the stream's parameters already at creation, not just
                // in the encoder context.
                EXPECT_EQ(ost->st->codecpar->codec_id, ost->enc->id);
                EXPECT_FALSE(ost->stream_copy);
            }
        }
    }
}

// A new record must agree with the container's own stream list, and the fields no option touched
// must hold their unset values.
TEST_F(OutputStreamTest, StreamRecordsFollowTheirFileAndIndex)
{
    // The ids are given by stream index: stream 0 gets 0 and stream 1 gets 300. The third stream
    // has no entry, and its creation must still succeed.
    g.o.streamid = {0, 300};
    OutputStreamState* v = video();
    OutputStreamState* a = audio();
    OutputStreamState* b = audio();
    ASSERT_TRUE(v && a && b);
    EXPECT_EQ(engine::engine_state().output_streams.size(), 3u);
    EXPECT_EQ(a->file_index, 0);
    EXPECT_EQ(a->index, 1);
    EXPECT_EQ(a->st, oc->streams[1]);
    EXPECT_EQ(oc->streams[0]->id, 0);
    EXPECT_EQ(oc->streams[1]->id, 300);
    // From here on the values mean "not set": no source, no timestamp yet, no frame limit, no
    // start choice for copies and no field order. Code that reads these fields has to tell them
    // from real values, so zero would not do for them.
    EXPECT_EQ(a->source_index, -1);
    EXPECT_EQ(a->last_mux_time, AV_NOPTS_VALUE);
    EXPECT_EQ(a->max_frames, INT64_MAX);
    EXPECT_EQ(a->copy_prior_start, -1);
    EXPECT_EQ(v->top_field_first, -1);
    // Without a filter option each encoded stream gets the pass-through filter of its media type.
    EXPECT_EQ(v->avfilter, "null");
    EXPECT_EQ(a->avfilter, "anull");
}

// The group keeps keys with a specifier, such as b:v, while the stream's own dictionary holds the
// bare key b. Each stream gets a separate result, so the audio stream sees 320k where the video
// stream sees 6000000, and maxrate:v leaves no trace on the audio. The audio stream is made first
// here, so the result does not hang on the order of creation.
TEST_F(OutputStreamTest, EncoderOptionsAreTheGroupsOptionsForThatStream)
{
    g.group.codec_opts.set("b:a", "320k");
    g.group.codec_opts.set("b:v", "6000000");
    g.group.codec_opts.set("maxrate:v", "9000000");
    OutputStreamState* a = audio();
    OutputStreamState* v = video();
    ASSERT_TRUE(a && v);
    EXPECT_STREQ(a->encoder_opts.value("b"), "320k");
    EXPECT_EQ(a->encoder_opts.value("maxrate"), nullptr);
    EXPECT_STREQ(v->encoder_opts.value("b"), "6000000");
    EXPECT_STREQ(v->encoder_opts.value("maxrate"), "9000000");
}

// A ratio may be written as a fraction or as a decimal number. Zero, negative and unreadable
// values refuse the stream. The option itself is stored without complaint, and the error comes
// when the stream is made.
TEST_F(OutputStreamTest, AspectRatioParsing)
{
    struct {
        const char* text;
        bool ok;
        AVRational want;
    } cases[] = {{"16:9", true, {16, 9}}, {"4:3", true, {4, 3}}, {"1.7777", true, {0, 0}},
                 {"0:1", false, {}},      {"abc", false, {}},    {"-4:3", false, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        g.reset();
        ASSERT_GE(g.apply("aspect", c.text), 0);
        LogCapture log;
        OutputStreamState* v = video();
        if (!c.ok) {
            EXPECT_EQ(v, nullptr);
            EXPECT_TRUE(log.has(AV_LOG_FATAL, std::string("Invalid aspect ratio: ") + c.text + "\n"));
            continue;
        }
        ASSERT_NE(v, nullptr);
        const AVRational q = v->frame_aspect_ratio;
        // A numerator of zero in the table marks the decimal case, which has no exact fraction to
        // compare with. The result must have both parts at most 255 and lie within 0.001 of the
        // input: 16/9 would pass, being about 0.00008 away from 1.7777.
        if (c.want.num) {
            EXPECT_EQ(av_cmp_q(q, c.want), 0);
        } else {
            EXPECT_LE(q.num, 255);
            EXPECT_LE(q.den, 255);
            EXPECT_NEAR(av_q2d(q), 1.7777, 0.001);
        }
    }
}

// A leading plus in pix_fmt asks for the format to be kept as given, and sets keep_pix_fmt besides
// the format. The rate is compared as a fraction, so 30000/1001 must not have been rounded to
// 29.97.
TEST_F(OutputStreamTest, VideoSizeRateAndPixelFormat)
{
    ASSERT_GE(g.apply("s", "352x288"), 0);
    ASSERT_GE(g.apply("r", "30000/1001"), 0);
    ASSERT_GE(g.apply("pix_fmt", "+yuv420p"), 0);
    OutputStreamState* v = video();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->enc_ctx->width, 352);
    EXPECT_EQ(v->enc_ctx->height, 288);
    EXPECT_EQ(av_cmp_q(v->frame_rate, AVRational{30000, 1001}), 0);
    EXPECT_EQ(v->enc_ctx->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(v->keep_pix_fmt, 1);

    g.reset();
    // A plus with no name keeps the format without choosing one, so the flag is set while the
    // format stays unset.
    ASSERT_GE(g.apply("pix_fmt", "+"), 0);
    v = video();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->keep_pix_fmt, 1);
    EXPECT_EQ(v->enc_ctx->pix_fmt, AV_PIX_FMT_NONE);
}

// Each value is accepted as text by the group and refused when the stream is created. The
// rc_override entry fails because it has two numbers where three are needed. The messages are
// compared to the last character, and some end in a full stop while others do not.
TEST_F(OutputStreamTest, BadVideoValuesFailTheStream)
{
    struct {
        const char* key;
        const char* value;
        const char* message;
    } cases[] = {
        {"s", "big", "Invalid frame size: big.\n"},
        {"r", "fast", "Invalid framerate value: fast\n"},
        {"pix_fmt", "nosuch", "Unknown pixel format requested: nosuch.\n"},
        {"rc_override", "1,2", "error parsing rc_override\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        g.reset();
        ASSERT_GE(g.apply(c.key, c.value), 0);
        LogCapture log;
        EXPECT_EQ(video(), nullptr);
        EXPECT_TRUE(log.has(AV_LOG_FATAL, c.message)) << log.text();
    }
}

// The message is logged at error level, yet the stream is made and keeps the requested rate.
TEST_F(OutputStreamTest, RateWithPassthroughSyncWarnsAndGoesOn)
{
    engine::engine_settings().vsync = 0;
    ASSERT_GE(g.apply("r", "25"), 0);
    LogCapture log;
    OutputStreamState* v = video();
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Using -vsync 0 and -r can produce invalid output files\n"));
    EXPECT_EQ(av_cmp_q(v->frame_rate, AVRational{25, 1}), 0);
}

// Both limits are given without a specifier, so they reach all three streams and the later 50
// replaces 100. The video stream stays silent and the two audio streams warn once each, which
// makes the count 2.
TEST_F(OutputStreamTest, UnspecificFramesLimitWarnsOncePerNonVideoStream)
{
    ASSERT_GE(g.apply("frames", "100"), 0);
    ASSERT_GE(g.apply("frames", "50"), 0);
    LogCapture log;
    OutputStreamState* v = video();
    OutputStreamState* a = audio();
    OutputStreamState* b = audio();
    ASSERT_TRUE(v && a && b);
    EXPECT_EQ(log.count("Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n"), 2);
    EXPECT_EQ(v->max_frames, 50);
    EXPECT_EQ(a->max_frames, 50);
}

// A copied stream is never decoded, so there are no frames a filter could work on. The check
// covers a filter given as text and one given as a script file, for video and for audio.
TEST_F(OutputStreamTest, FilteringAndStreamCopyExcludeEachOther)
{
    ASSERT_GE(g.apply("c:v", "copy"), 0);
    // Copying alone is fine. This stream takes index 0, which is why the next message speaks of
    // 0:1.
    OutputStreamState* plain = video();
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->stream_copy);

    // Added to the c:v copy that is still in the group; the two together cause the refusal.
    ASSERT_GE(g.apply("filter:v", "scale=1:1"), 0);
    LogCapture log;
    EXPECT_EQ(video(), nullptr);
    EXPECT_TRUE(log.has(AV_LOG_ERROR,
                        "Filtergraph 'scale=1:1' was defined for video output stream 0:1 but codec copy was "
                        "selected.\nFiltering and streamcopy cannot be used together.\n"));

    g.reset();
    ASSERT_GE(g.apply("c:a", "copy"), 0);
    // The script is not written anywhere, and the expected message is about the conflict with the
    // copy, not about reading the file.
    ASSERT_GE(g.apply("filter_script:a", "graph.txt"), 0);
    // Drops the video message, so that the next check sees the audio attempt alone. The index has
    // moved on to 0:2 because the refused video stream still used up 0:1.
    log.clear();
    EXPECT_EQ(audio(), nullptr);
    EXPECT_TRUE(log.has(AV_LOG_ERROR,
                        "Filtergraph script 'graph.txt' was defined for audio output stream 0:2 but codec copy was "
                        "selected.\nFiltering and streamcopy cannot be used together.\n"));
}

// A script's content ends up in the same field as a filter given as text, so later code reads
// avfilter in both cases. The script's path is kept beside it.
TEST_F(OutputStreamTest, FilterDescriptionComesFromTheTextOrTheScript)
{
    const std::string script = dir.file("graph.txt");
    write_file(script, "volume=2");
    ASSERT_GE(g.apply("filter_script:a", script.c_str()), 0);
    ASSERT_GE(g.apply("filter:v", "hflip"), 0);
    OutputStreamState* a = audio();
    OutputStreamState* v = video();
    ASSERT_TRUE(a && v);
    EXPECT_EQ(a->avfilter, "volume=2");
    EXPECT_EQ(a->filters_script, script);
    EXPECT_EQ(v->avfilter, "hflip");

    // The group still holds filter_script:a, so the next audio stream has both sources of a
    // description and is refused instead of one being preferred.
    ASSERT_GE(g.apply("filter:a", "anull"), 0);
    LogCapture log;
    EXPECT_EQ(audio(), nullptr);
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Both -filter and -filter_script set for output stream #0:2.\n"));
}

// The rate, channel count and sample format are given for all audio, but the second stream is set
// to copy. Its context must keep zeros, since values for an encoder would misdescribe packets that
// pass through unchanged.
TEST_F(OutputStreamTest, AudioValuesApplyOnlyToEncodedStreams)
{
    ASSERT_GE(g.apply("ar", "44100"), 0);
    ASSERT_GE(g.apply("ac", "2"), 0);
    ASSERT_GE(g.apply("sample_fmt", "s16"), 0);
    ASSERT_GE(g.apply("c:a:1", "copy"), 0);
    OutputStreamState* encoded = audio();
    OutputStreamState* copied = audio();
    ASSERT_TRUE(encoded && copied);
    EXPECT_EQ(encoded->enc_ctx->sample_rate, 44100);
    EXPECT_EQ(encoded->enc_ctx->ch_layout.nb_channels, 2);
    EXPECT_EQ(encoded->enc_ctx->sample_fmt, AV_SAMPLE_FMT_S16);
    EXPECT_TRUE(copied->stream_copy);
    EXPECT_EQ(copied->enc_ctx->sample_rate, 0);
    EXPECT_EQ(copied->enc_ctx->ch_layout.nb_channels, 0);

    g.reset();
    ASSERT_GE(g.apply("sample_fmt", "bad"), 0);
    LogCapture log;
    EXPECT_EQ(audio(), nullptr);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Invalid sample format 'bad'\n"));
}

// The text is split at commas into filters, and each filter at its first equals sign into name and
// arguments. So "dump_extra=freq=all" gives the name dump_extra and the arguments "freq=all",
// stored under that name.
TEST_F(OutputStreamTest, BitstreamFiltersChainInTextOrder)
{
    ASSERT_GE(g.apply("bsf:v", "null,dump_extra=freq=all"), 0);
    OutputStreamState* v = video();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->bsf_names, (std::vector<std::string>{"null", "dump_extra"}));
    EXPECT_STREQ(v->bsf_args.value("dump_extra"), "freq=all");
    EXPECT_NE(v->bsf_ctx, nullptr);

    g.reset();
    // A valid filter at the head of the list does not save the stream when a later name is
    // unknown.
    ASSERT_GE(g.apply("bsf:v", "null,nosuch"), 0);
    LogCapture log;
    EXPECT_EQ(video(), nullptr);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Unknown bitstream filter nosuch\n"));
}

// Covers options for one stream together with settings that hold for the whole engine. A tag can
// be four characters, as in mp4v, or a number, as in 0x50.
TEST_F(OutputStreamTest, QualityTagAndGlobalFlags)
{
    engine::engine_settings().intra = 1;
    engine::engine_settings().psnr = 1;
    ASSERT_GE(g.apply("q:v", "3"), 0);
    ASSERT_GE(g.apply("tag:v", "mp4v"), 0);
    ASSERT_GE(g.apply("tag:a", "0x50"), 0);
    OutputStreamState* v = video();
    OutputStreamState* a = audio();
    ASSERT_TRUE(v && a);
    EXPECT_TRUE(v->enc_ctx->flags & AV_CODEC_FLAG_QSCALE);
    // The scale is converted to the library's lambda units: 3 * 118 = 354.
    EXPECT_EQ(v->enc_ctx->global_quality, 3 * FF_QP2LAMBDA);
    // The intra setting leaves no distance between key frames, so the group of pictures has size
    // 0.
    EXPECT_EQ(v->enc_ctx->gop_size, 0);
    EXPECT_TRUE(v->enc_ctx->flags & AV_CODEC_FLAG_PSNR);
    EXPECT_EQ(v->st->codecpar->codec_tag, MKTAG('m', 'p', '4', 'v'));
    EXPECT_EQ(a->st->codecpar->codec_tag, 0x50u);
    EXPECT_EQ(a->enc_ctx->codec_tag, 0x50u);
    // The quality was given as q:v, so the audio encoder must not be switched to a fixed scale.
    EXPECT_FALSE(a->enc_ctx->flags & AV_CODEC_FLAG_QSCALE);
}

// Overrides are separated by slashes and hold a start frame, an end frame and a quality. A
// positive quality is a fixed scale: 5 gives qscale 5 and factor 1.0. A negative one is a
// percentage: -50 gives qscale 0 and factor 0.5. The two passes then share a log file whose name
// is built from the given prefix.
TEST_F(OutputStreamTest, RateControlOverrideAndTwoPassLogFiles)
{
    const std::string prefix = dir.file("stats");
    ASSERT_GE(g.apply("rc_override:v", "0,10,5/11,20,-50"), 0);
    ASSERT_GE(g.apply("pass:v", "1"), 0);
    ASSERT_GE(g.apply("passlogfile:v", prefix.c_str()), 0);
    OutputStreamState* v = video();
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->enc_ctx->rc_override_count, 2);
    EXPECT_EQ(v->enc_ctx->rc_override[0].qscale, 5);
    EXPECT_FLOAT_EQ(v->enc_ctx->rc_override[0].quality_factor, 1.0f);
    EXPECT_EQ(v->enc_ctx->rc_override[1].start_frame, 11);
    EXPECT_EQ(v->enc_ctx->rc_override[1].qscale, 0);
    EXPECT_FLOAT_EQ(v->enc_ctx->rc_override[1].quality_factor, 0.5f);
    EXPECT_TRUE(v->enc_ctx->flags & AV_CODEC_FLAG_PASS1);
    // The pass has to show up in the encoder's option dictionary as well as in the context's
    // flags.
    EXPECT_STREQ(v->encoder_opts.value("flags"), "+pass1");
    // The log file is numbered by the stream's override count.
    EXPECT_NE(v->logfile, nullptr);
    EXPECT_TRUE(std::filesystem::exists(prefix + "-2.log"));

    g.reset();
    // The reset removed the overrides, so the count is 0 and the name becomes stats-0.log. The
    // stats-2.log left by the first pass is not picked up, and the stream fails.
    ASSERT_GE(g.apply("pass:v", "2"), 0);
    ASSERT_GE(g.apply("passlogfile:v", prefix.c_str()), 0);
    LogCapture log;
    EXPECT_EQ(video(), nullptr);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Error reading log file '" + prefix + "-0.log' for pass-2 encoding\n"));

    // With the file in place the same options succeed. The text is read whole into stats_in, and
    // no log file stays open because the second pass writes none.
    write_file(prefix + "-0.log", "pass one statistics");
    v = video();
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->enc_ctx->stats_in, "pass one statistics");
    EXPECT_TRUE(v->enc_ctx->flags & AV_CODEC_FLAG_PASS2);
    EXPECT_EQ(v->logfile, nullptr);
}

// A matrix is a list of 64 numbers separated by commas. The full one runs from 8 to 71, since
// entry i - 1 holds i + 7, so a shifted or dropped entry shows at either end.
TEST_F(OutputStreamTest, QuantiserMatrices)
{
    std::string full;
    for (int i = 1; i <= 64; i++)
        full += (i > 1 ? "," : "") + std::to_string(i + 7);
    LogCapture log;
    std::vector<std::uint16_t> m = engine::parse_matrix(full.c_str());
    ASSERT_EQ(m.size(), 64u);
    EXPECT_EQ(m[0], 8);
    EXPECT_EQ(m[63], 71);
    EXPECT_EQ(log.text(), "");

    // A short list is reported with the index of the first missing entry, 3 after three values.
    // The values read so far are kept and the next one is 0.
    m = engine::parse_matrix("16,17,18");
    EXPECT_EQ(m[2], 18);
    EXPECT_EQ(m[3], 0);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Syntax error in matrix \"16,17,18\" at coeff 3\n"));

    ASSERT_GE(g.apply("intra_matrix", full.c_str()), 0);
    // The short matrix logs its error, but the stream is still made and carries the values that
    // were given.
    ASSERT_GE(g.apply("inter_matrix", "16,17,18"), 0);
    ASSERT_GE(g.apply("chroma_intra_matrix", full.c_str()), 0);
    OutputStreamState* v = video();
    ASSERT_NE(v, nullptr);
    ASSERT_NE(v->enc_ctx->intra_matrix, nullptr);
    EXPECT_EQ(v->enc_ctx->intra_matrix[63], 71);
    ASSERT_NE(v->enc_ctx->inter_matrix, nullptr);
    EXPECT_EQ(v->enc_ctx->inter_matrix[1], 17);
    ASSERT_NE(v->enc_ctx->chroma_intra_matrix, nullptr);
}

// The text is 3003 bytes long with a distinct ending, so a lost tail or a repeated block would
// show in the comparison. Success is 0 and a file that cannot be opened gives a negative code.
TEST_F(OutputStreamTest, ReadTextFile)
{
    std::string text(3000, 'x');
    text += "end";
    write_file(dir.file("t.txt"), text);
    std::string got;
    EXPECT_EQ(engine::read_text_file(dir.file("t.txt").c_str(), got), 0);
    EXPECT_EQ(got, text);
    LogCapture log;
    EXPECT_LT(engine::read_text_file(dir.file("none.txt").c_str(), got), 0);
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Error opening file " + dir.file("none.txt") + ".\n"));
}

// The preset for "fast" is found under a name that begins with the encoder, mpeg2video, which is
// the DVD container's default. Its comment and blank lines are skipped. An entry fills in a value
// the command line left open: bf comes from the file, while g stays at the 9 given by the user and
// not the file's 3.
TEST_F(OutputStreamTest, AvpresetEntriesGoUnderTheCommandLine)
{
    ScopedEnv data("CANTORA_DATADIR", dir.path().string());
    write_file(dir.file("mpeg2video-fast.avpreset"), "# speed\n\ng=3\nbf=0\n");
    // Stored without an encoder in its name, which the lookup accepts too. The first line is
    // valid, so the failure has to come from the second.
    write_file(dir.file("broken.avpreset"), "g=3\noops\n");
    g.group.codec_opts.set("g", "9");
    ASSERT_GE(g.apply("pre:v", "fast"), 0);
    OutputStreamState* v = video();
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->encoder_opts.value("g"), "9");
    EXPECT_STREQ(v->encoder_opts.value("bf"), "0");

    struct {
        const char* preset;
        const char* message;
    } failures[] = {
        {"broken", "Invalid line found in the preset file.\n"},
        {"absent", "Preset absent specified for stream 0:1, but could not be opened.\n"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.preset);
        clear_engine_lists();
        oc = add_output("dvd", dir.file("out.mpg"));
        g.reset();
        ASSERT_GE(g.apply("c:a", "copy"), 0);
        // Given without a specifier, so it fits the audio stream as well. That stream is copied
        // and must ignore the preset, and it takes index 0, which makes the failing video stream
        // 0:1.
        ASSERT_GE(g.apply("pre", f.preset), 0);
        ASSERT_NE(audio(), nullptr) << "a stream copy reads no preset";
        LogCapture log;
        EXPECT_EQ(video(), nullptr);
        EXPECT_TRUE(log.has(AV_LOG_FATAL, f.message)) << log.text();
    }
}

// These presets are applied to the group before any stream exists, as if their lines had been
// typed as options. The first letter of vpre becomes the specifier of the codec entry, so vcodec
// is stored as a codec option for "v". Spaces around the equals sign are dropped, and library
// options are sorted into encoder and muxer dictionaries.
TEST_F(OutputStreamTest, FfpresetFilesActLikeOptions)
{
    ScopedEnv data("CANTORA_DATADIR", dir.path().string());
    write_file(dir.file("mine.preset"), "# comment\nvcodec=mpeg1video\n\nb = 900k\nmuxrate=1411200\n");
    write_file(dir.file("broken.preset"), "b=1\nnovalue\n");
    write_file(dir.file("wrong.preset"), "nosuchoption=1\n");
    EXPECT_EQ(engine::apply_preset_file(&g.o, "vpre", "mine"), 0);
    ASSERT_EQ(g.o.codec.size(), 1u);
    EXPECT_EQ(g.o.codec[0].specifier, "v");
    EXPECT_EQ(g.o.codec[0].str, "mpeg1video");
    EXPECT_STREQ(g.group.codec_opts.value("b"), "900k");
    EXPECT_STREQ(g.group.format_opts.value("muxrate"), "1411200");
    // The values must have moved into the group. Anything left in the pending options could leak
    // into the next group.
    EXPECT_TRUE(engine::pending_library_options().codec_opts.empty());

    // -fpre names the file itself.
    OutputGroup by_path;
    EXPECT_EQ(engine::apply_preset_file(&by_path.o, "fpre", dir.file("mine.preset").c_str()), 0);
    EXPECT_EQ(by_path.o.codec.size(), 1u);

    struct {
        const char* preset;
        std::string message;
    } failures[] = {
        {"broken", dir.file("broken.preset") + ": Invalid syntax: 'novalue'\n"},
        {"wrong", dir.file("wrong.preset") +
                      ": Invalid option or argument: 'nosuchoption=1', parsed as 'nosuchoption' = '1'\n"},
        {"absent", "File for preset 'absent' not found\n"},
        {"libx264-lossless_fast", "Please use -preset <speed> -qp 0\n"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.preset);
        // A fresh group for each failure, so entries of the earlier presets cannot affect the
        // outcome.
        OutputGroup other;
        LogCapture log;
        EXPECT_EQ(engine::apply_preset_file(&other.o, "apre", f.preset), -1);
        EXPECT_TRUE(log.has(AV_LOG_FATAL, f.message)) << log.text();
    }
}

// An input stream stays discarded until some output uses it. Making the output has to wake its
// source, and only that one.
TEST_F(OutputStreamTest, SourceStreamIsTakenOutOfDiscard)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    engine::EngineState& s = engine::engine_state();
    int first_audio = -1;
    // Finds the position in the engine's list over all inputs, which is what create_audio_output
    // takes, and not the index inside the file.
    for (std::size_t i = 0; i < s.input_streams.size(); i++)
        if (first_audio < 0 && s.input_streams[i]->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            first_audio = static_cast<int>(i);
    ASSERT_GE(first_audio, 0);
    engine::InputStreamState& ist = *s.input_streams[static_cast<std::size_t>(first_audio)];
    // A choice other than the default shows that the stream gets the user's discard level back,
    // not a fixed one.
    ist.user_discard = AVDISCARD_NONKEY;

    OutputStreamState* a = audio(first_audio);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->source_index, first_audio);
    EXPECT_EQ(a->sync_ist, &ist);
    EXPECT_EQ(ist.discarded, 0);
    EXPECT_EQ(ist.st->discard, AVDISCARD_NONKEY);
    // The stream that follows was not asked for and must still be skipped by the demuxer.
    EXPECT_EQ(s.input_streams[static_cast<std::size_t>(first_audio) + 1]->discarded, 1);
}

// Each map_channel text names an input file, stream and channel, and after a colon optionally the
// output file and stream it is meant for. A plain -1 stands for a silent channel. The output
// stream collects the entries that fit both its source and its own position.
TEST_F(OutputStreamTest, ChannelMapsOfTheSourceStream)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    engine::EngineState& s = engine::engine_state();
    std::vector<int> audio_streams;
    for (std::size_t i = 0; i < s.input_streams.size(); i++)
        if (s.input_streams[i]->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            audio_streams.push_back(static_cast<int>(i));
    ASSERT_EQ(audio_streams.size(), 2u);
    // The option text counts streams within the file, so the container's index is needed here and
    // not the position in the engine's list.
    const int first = s.input_streams[static_cast<std::size_t>(audio_streams[0])]->st->index;
    const int second = s.input_streams[static_cast<std::size_t>(audio_streams[1])]->st->index;

    const std::string to_first = "0." + std::to_string(first) + ".1";
    const std::string to_second = "0." + std::to_string(second) + ".0";
    const std::string other_output = "0." + std::to_string(first) + ".0:1.0";
    for (const std::string& text : {std::string("-1"), to_first, to_second, other_output, to_first + ":0.0"})
        ASSERT_EQ(engine::parse_channel_map_option(&g.o, "map_channel", text.c_str()), 0) << text;

    OutputStreamState* a = audio(audio_streams[0]);
    ASSERT_NE(a, nullptr);
    // The order of the options is the order of the channels. "-1" gives -1, to_first gives channel
    // 1, to_second is dropped because it names the other track, other_output is dropped because it
    // is meant for file 1, and the last text names this very stream and gives 1 again.
    EXPECT_EQ(a->audio_channels_map, (std::vector<int>{-1, 1, 1}));

    LogCapture log;
    // Without a source stream only the silent entry can be resolved. An entry that names an input
    // channel is reported and left out, yet the stream is still made. The 0.1 in the message is
    // output file 0, stream 1.
    OutputStreamState* fed_by_graph = audio();
    ASSERT_NE(fed_by_graph, nullptr);
    EXPECT_EQ(fed_by_graph->audio_channels_map, (std::vector<int>{-1}));
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Cannot determine input stream for channel mapping 0.1\n"));
}

// Data has no encoder to fall back on, so without an explicit copy the stream is refused.
TEST_F(OutputStreamTest, DataStreamsCanOnlyBeCopiedAndAttachmentsAreFinished)
{
    LogCapture log;
    EXPECT_EQ(engine::create_data_output(g.o, oc, -1), nullptr);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Data stream encoding not supported yet (only streamcopy)\n"));

    ASSERT_GE(g.apply("c:d", "copy"), 0);
    EXPECT_NE(engine::create_data_output(g.o, oc, -1), nullptr);

    // An attachment becomes a copy without any codec option and counts as finished from the start,
    // so nothing waits for packets from it.
    OutputStreamState* att = engine::create_attachment_output(g.o, oc, -1);
    ASSERT_NE(att, nullptr);
    EXPECT_TRUE(att->stream_copy);
    EXPECT_EQ(att->finished, engine::EncoderFinished);
}

}  // namespace
}  // namespace cantora::test::outputs
