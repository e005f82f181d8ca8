// The argument vectors the job builder makes, run through the whole option
// phase: which output streams come out, in which order, with which encoder
// and which options, and how the muxer is set.
#include "output_fixture.h"

#include "engine/transcode/engine_entry.h"

#include <filesystem>
#include <fstream>

namespace cantora::test::outputs {
namespace {

using engine::OutputStreamState;

// The two tracks are merged into four channels and mixed back to two. With stereo tracks c0 and c1
// belong to the first pad and c2 and c3 to the second, so the first track is heard on the left and
// the second on the right. The "<" scales the gains so that they add up to 1, which keeps the sum
// from clipping.
const char* kMergeGraph01 = "[0:a:0][0:a:1]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";
// The same mix with the pads exchanged, which puts the second track on the left.
const char* kMergeGraph10 = "[0:a:1][0:a:0]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";

// A frame of 720x480 with pixels of 8:9 is shown at 720 * 8 / (480 * 9) = 4/3, the usual NTSC
// picture.
mksample::VideoSpec ntsc_video()
{
    mksample::VideoSpec v;
    v.width = 720;
    v.height = 480;
    v.frame_rate = {30000, 1001};
    v.sample_aspect = {8, 9};
    return v;
}

// Uses the default picture of song(), which the norm guess below takes for PAL. The track count is
// part of the name, so songs with different numbers of tracks stay apart.
const std::string& pal_song(int tracks)
{
    return sample("pal" + std::to_string(tracks), song(tracks));
}

const std::string& ntsc_song(int tracks)
{
    return sample("ntsc" + std::to_string(tracks), song(tracks, ntsc_video()));
}

// Feeds complete argument vectors to the option parser and looks at the engine state it leaves
// behind. That state is global, so a test with several vectors has to call engine_cleanup between
// them, or the streams of one run would be counted in the next.
class OutputVectorTest : public OutputTest {
protected:
    TempDir dir;

    void SetUp() override
    {
        OutputTest::SetUp();
        // Keeps the engine from reading the terminal during a test run.
        engine::engine_settings().stdin_interaction = 0;
    }
    void TearDown() override
    {
        // Runs before the base class tears down, so the files and streams opened by the last
        // vector are released first.
        engine::engine_cleanup(0);
        OutputTest::TearDown();
    }

    // Takes the arguments by value because the parser wants writable strings. The program name
    // goes in first: inserting it after the pointers were collected would move the strings and
    // leave those pointers dangling.
    int run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "cantora-engine");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        return engine::parse_engine_options(static_cast<int>(argv.size()), argv.data());
    }

    // Does not check the index, so the tests assert stream_count() before they call it. file()
    // uses at() and throws when no output was opened.
    OutputStreamState& stream(int i) { return *engine::engine_state().output_streams[static_cast<std::size_t>(i)]; }
    int stream_count() const { return static_cast<int>(engine::engine_state().output_streams.size()); }
    engine::OutputFileState& file() { return *engine::engine_state().output_files.at(0); }
};

// Turns a missing key into a visible text. A std::string must not be built from a null pointer,
// and this way absence can be compared like any other value.
std::string opt(const engine::Dictionary& d, const char* key)
{
    const char* v = d.value(key);
    return v ? v : "(none)";
}

// The position of the first video stream among the inputs, or -1 without one, the same value an
// output stream uses for having no source.
int video_input()
{
    const std::vector<int> video = input_streams_of(AVMEDIA_TYPE_VIDEO);
    return video.empty() ? -1 : video[0];
}

// The rate control values are texts because they are compared with the encoder's option
// dictionary, where they wait unparsed. Size, rate and aspect are read from fields that are
// already converted.
struct VideoExpectation {
    const char* encoder;
    int width, height;
    AVRational rate;
    AVRational aspect;
    const char* bitrate;
    const char* maxrate;
    const char* minrate;
    const char* bufsize;
    const char* gop;
};

// A fatal check in here ends this helper and not the calling test, which then goes on with its own
// checks.
void expect_video(const OutputStreamState& v, const VideoExpectation& want)
{
    ASSERT_EQ(v.st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(v.enc, nullptr);
    EXPECT_STREQ(v.enc->name, want.encoder);
    // A video stream must be tied to the input's picture, even when the audio comes out of a
    // filter graph.
    EXPECT_EQ(v.source_index, video_input());
    EXPECT_EQ(v.enc_ctx->width, want.width);
    EXPECT_EQ(v.enc_ctx->height, want.height);
    EXPECT_EQ(av_cmp_q(v.frame_rate, want.rate), 0);
    EXPECT_EQ(av_cmp_q(v.frame_aspect_ratio, want.aspect), 0);
    EXPECT_EQ(opt(v.encoder_opts, "b"), want.bitrate);
    EXPECT_EQ(opt(v.encoder_opts, "maxrate"), want.maxrate);
    EXPECT_EQ(opt(v.encoder_opts, "minrate"), want.minrate);
    EXPECT_EQ(opt(v.encoder_opts, "bufsize"), want.bufsize);
    EXPECT_EQ(opt(v.encoder_opts, "g"), want.gop);
}

// Audio forced to MP2 at 320k and 44100 Hz, whatever the preset said; none
// of the video settings reach it.
void expect_forced_mp2(const OutputStreamState& a)
{
    ASSERT_EQ(a.st->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(a.enc, nullptr);
    EXPECT_STREQ(a.enc->name, "mp2");
    EXPECT_EQ(opt(a.encoder_opts, "b"), "320k");
    // The DVD target asks for 48000 Hz by itself, so the later -ar has to win over it.
    EXPECT_EQ(a.enc_ctx->sample_rate, 44100);
    for (const char* video_only : {"maxrate", "minrate", "bufsize", "g"})
        EXPECT_EQ(opt(a.encoder_opts, video_only), "(none)") << video_only;
}

// The target supplies the size, rate, rate control and muxer settings, and the options after it
// replace the audio part.
TEST_F(OutputVectorTest, PalDvdWithTheMergingGraph)
{
    const std::string out = dir.file("song01.mpg");
    LogCapture log;
    ASSERT_EQ(run({"-i", pal_song(2), "-y", "-target", "pal-dvd", "-c:a", "mp2", "-b:a", "320k", "-ar", "44100",
                   "-aspect", "16:9", "-filter_complex", kMergeGraph01, "-map", "[aout]", "-map", "0:v", out}),
              0)
        << log.text(AV_LOG_WARNING);
    // A DVD takes its video first whatever the map order: its first pack
    // must hold the picture.
    ASSERT_EQ(stream_count(), 2);
    expect_video(stream(0), {"mpeg2video", 720, 576, {25, 1}, {16, 9}, "6000000", "9000000", "0", "1835008", "15"});
    EXPECT_EQ(stream(0).enc_ctx->pix_fmt, AV_PIX_FMT_YUV420P);
    expect_forced_mp2(stream(1));
    // The graph's output pad takes the place of a source stream, so exactly one of the two is set
    // here.
    EXPECT_EQ(stream(1).source_index, -1) << "fed by the graph";
    EXPECT_NE(stream(1).graph_pad, nullptr);

    AVFormatContext* oc = file().ctx.get();
    EXPECT_STREQ(oc->oformat->name, "dvd");
    EXPECT_EQ(opt(file().opts, "packetsize"), "2048");
    EXPECT_EQ(opt(file().opts, "muxrate"), "10080000");
    // A preload is set for the VCD targets and must not turn up in a DVD.
    EXPECT_EQ(opt(file().opts, "preload"), "(none)");
    // The delay is in microseconds, so this is 0.7 seconds.
    EXPECT_EQ(oc->max_delay, 700000);
    // The output file is already created in the option phase, before any packet is written.
    EXPECT_TRUE(std::filesystem::exists(out));
}

// A VCD keeps the order of the maps, so the audio mapped first is stream 0, unlike in the DVD
// case. The 720x480 input becomes 352x240, and equal values for bitrate, maxrate and minrate ask
// for a constant rate.
TEST_F(OutputVectorTest, NtscVcdWithTheTracksSwapped)
{
    LogCapture log;
    ASSERT_EQ(run({"-i", ntsc_song(2), "-y", "-target", "ntsc-vcd", "-c:a", "mp2", "-b:a", "320k", "-ar", "44100",
                   "-aspect", "4:3", "-filter_complex", kMergeGraph10, "-map", "[aout]", "-map", "0:v",
                   dir.file("song01.mpg")}),
              0)
        << log.text(AV_LOG_WARNING);
    ASSERT_EQ(stream_count(), 2);
    expect_forced_mp2(stream(0));
    EXPECT_EQ(stream(0).enc_ctx->ch_layout.nb_channels, 2) << "the VCD preset sets two channels";
    expect_video(stream(1),
                 {"mpeg1video", 352, 240, {30000, 1001}, {4, 3}, "1150000", "1150000", "1150000", "327680", "18"});

    EXPECT_STREQ(file().ctx->oformat->name, "vcd");
    EXPECT_EQ(opt(file().opts, "packetsize"), "2324");
    EXPECT_EQ(opt(file().opts, "muxrate"), "1411200");
    EXPECT_EQ(opt(file().opts, "preload"), "440000");
    EXPECT_EQ(file().ctx->max_delay, 700000);
}

// Without a graph the audio is tied directly to the input's track. PAL differs from NTSC in
// height, rate and distance between key frames: 288, 25 and 15 instead of 240, 30000/1001 and 18.
TEST_F(OutputVectorTest, PalVcdWithOneTrack)
{
    LogCapture log;
    ASSERT_EQ(run({"-i", pal_song(1), "-y", "-target", "pal-vcd", "-c:a", "mp2", "-b:a", "320k", "-ar", "44100",
                   "-aspect", "4:3", "-map", "0:a", "-map", "0:v", dir.file("song01.mpg")}),
              0)
        << log.text(AV_LOG_WARNING);
    ASSERT_EQ(stream_count(), 2);
    expect_forced_mp2(stream(0));
    EXPECT_EQ(stream(0).source_index, input_streams_of(AVMEDIA_TYPE_AUDIO).at(0));
    expect_video(stream(1), {"mpeg1video", 352, 288, {25, 1}, {4, 3}, "1150000", "1150000", "1150000", "327680", "15"});
    EXPECT_EQ(opt(file().opts, "preload"), "440000");
}

// Copied tracks must all arrive, in input order and untouched by the target's audio settings. The
// video still comes first although it is mapped last, so track i of the input is output stream i +
// 1.
TEST_F(OutputVectorTest, NtscDvdKeepingTheTracks)
{
    for (int tracks : {2, 3}) {
        SCOPED_TRACE(tracks);
        engine::engine_cleanup(0);
        LogCapture log;
        ASSERT_EQ(run({"-i", ntsc_song(tracks), "-y", "-target", "ntsc-dvd", "-c:a", "copy", "-aspect", "16:9", "-map",
                       "0:a", "-map", "0:v", dir.file("song01.mpg")}),
                  0)
            << log.text(AV_LOG_WARNING);
        ASSERT_EQ(stream_count(), tracks + 1);
        // Read after the run, because the input streams exist only once the vector has been
        // parsed.
        const std::vector<int> sources = input_streams_of(AVMEDIA_TYPE_AUDIO);
        expect_video(stream(0),
                     {"mpeg2video", 720, 480, {30000, 1001}, {16, 9}, "6000000", "9000000", "0", "1835008", "18"});
        for (int i = 0; i < tracks; i++) {
            const OutputStreamState& a = stream(i + 1);
            EXPECT_EQ(a.st->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
            EXPECT_TRUE(a.stream_copy);
            EXPECT_EQ(a.source_index, sources.at(static_cast<std::size_t>(i)));
            EXPECT_EQ(a.enc_ctx->sample_rate, 0) << "the preset's 48000 Hz does not reach a copy";
        }
        EXPECT_STREQ(file().ctx->oformat->name, "dvd");
        EXPECT_EQ(opt(file().opts, "muxrate"), "10080000");
    }
}

// A target without a norm prefix takes the norm from the input's frame rate. The rate itself is
// not checked; the VCD height shows which norm was used, 288 for PAL and 240 for NTSC.
TEST_F(OutputVectorTest, NormGuessedFromTheInput)
{
    struct {
        // Points at the string that the song functions return by reference, so that string has to
        // live as long as the table.
        const std::string* input;
        const char* assumed;
        int height;
    } cases[] = {{&pal_song(1), "PAL", 288}, {&ntsc_song(2), "NTSC", 240}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assumed);
        engine::engine_cleanup(0);
        LogCapture log;
        ASSERT_EQ(run({"-i", *c.input, "-y", "-target", "vcd", dir.file("guess.mpg")}), 0) << log.text();
        EXPECT_TRUE(log.has(AV_LOG_INFO, std::string("Assuming ") + c.assumed + " for target.\n"));
        ASSERT_GE(stream_count(), 1);
        EXPECT_EQ(stream(0).enc_ctx->height, c.height);
    }
}

// A vector the engine must refuse, with the code it returns and the log lines that have to appear
// at exactly the given levels.
struct RefusedVector {
    const char* name;
    std::vector<std::string> args;  // "IN" is the PAL song with two tracks, "OUT" the output
    int code;                       // 0: any negative code
    std::vector<std::pair<int, std::string>> messages;
};

// Errors found while an option is read come back as AVERROR(EINVAL), as with an unknown target,
// while several found when the output is opened give a plain -1. Where the code comes from deeper
// down, the table holds 0 and any negative result will do.
TEST_F(OutputVectorTest, RefusedVectors)
{
    const std::string graph_copy =
        "Streamcopy requested for output stream 0:0, which is fed from a complex filtergraph. Filtering and "
        "streamcopy cannot be used together.\n";
    const std::string label_gone =
        "Output with label 'aout' does not exist in any defined filter graph, or was already used elsewhere.\n";
    // Some cases differ in small ways. Mapping a label uses it up, so the second -map finds
    // nothing. A negative map needs an earlier map to take streams from, and the message shows it
    // without its minus. "pal-cd" loses its norm prefix and is reported as "cd", while "PAL-dvd"
    // is reported whole because the prefix has to be lower case.
    const std::vector<RefusedVector> cases = {
        {"label twice", {"-i", "IN", "-y", "-filter_complex", kMergeGraph01, "-map", "[aout]", "-map", "[aout]", "OUT"},
         -1, {{AV_LOG_FATAL, label_gone}}},
        {"graph into copy", {"-i", "IN", "-y", "-c:a", "copy", "-filter_complex", kMergeGraph01, "-map", "[aout]", "OUT"},
         0, {{AV_LOG_ERROR, graph_copy}}},
        {"unmapped label", {"-i", "IN", "-y", "-filter_complex", kMergeGraph01, "-map", "0:v", "OUT"}, 0,
         {{AV_LOG_FATAL, "Error configuring complex filters.\n"}}},
        {"second input", {"-i", "IN", "-y", "-map", "1:v", "OUT"}, -1,
         {{AV_LOG_FATAL, "Invalid input file index: 1.\n"}}},
        {"negative alone", {"-i", "IN", "-y", "-map", "-0:a", "OUT"}, -1,
         {{AV_LOG_FATAL, "Stream map '0:a' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"}}},
        {"no subtitles", {"-i", "IN", "-y", "-map", "0:s", "OUT"}, -1,
         {{AV_LOG_FATAL, "Stream map '0:s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"}}},
        {"unknown encoder", {"-i", "IN", "-y", "-target", "pal-dvd", "-c:a", "nosuch", "OUT"}, -1,
         {{AV_LOG_FATAL, "Unknown encoder 'nosuch'\n"}}},
        {"wrong encoder type", {"-i", "IN", "-y", "-target", "pal-dvd", "-c:a", "mpeg2video", "OUT"}, -1,
         {{AV_LOG_FATAL, "Invalid encoder type 'mpeg2video'\n"}}},
        {"no norm, no input", {"-y", "-target", "vcd", "OUT"}, -1,
         {{AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n"},
          {AV_LOG_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n"},
          {AV_LOG_FATAL, "or set a framerate with \"-r xxx\".\n"}}},
        {"unknown target", {"-i", "IN", "-y", "-target", "pal-cd", "OUT"}, AVERROR(EINVAL),
         {{AV_LOG_ERROR, "Unknown target: cd\n"}}},
        {"upper-case norm", {"-i", "IN", "-y", "-target", "PAL-dvd", "OUT"}, AVERROR(EINVAL),
         {{AV_LOG_ERROR, "Unknown target: PAL-dvd\n"}}},
        {"to before ss", {"-i", "IN", "-y", "-to", "1", "-ss", "2", "OUT"}, -1,
         {{AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n"}}},
        {"no streams", {"-i", "IN", "-y", "-vn", "-an", "-sn", "-dn", "OUT"}, -1,
         {{AV_LOG_ERROR, "Output file #0 does not contain any stream\n"}}},
    };
    for (const RefusedVector& c : cases) {
        SCOPED_TRACE(c.name);
        engine::engine_cleanup(0);
        // A copy, since the table is constant and the real paths are known only at run time.
        std::vector<std::string> args = c.args;
        for (std::string& a : args) {
            // Compares whole arguments, so no other text that happens to contain these letters is
            // replaced.
            if (a == "IN")
                a = pal_song(2);
            else if (a == "OUT")
                a = dir.file("refused.mpg");
        }
        LogCapture log;
        const int r = run(args);
        if (c.code) {
            EXPECT_EQ(r, c.code);
        } else {
            EXPECT_LT(r, 0);
        }
        for (const auto& [level, text] : c.messages)
            EXPECT_TRUE(log.has(level, text)) << text << "\n--- log:\n" << log.text();
    }
}

// The trailing question mark turns a map without a match into a skipped one. Of -t and -to the
// duration wins: -t 1 gives 1000000 microseconds, where -to 2 would have given 2000000.
TEST_F(OutputVectorTest, OptionalMapsAndTheDurationRule)
{
    LogCapture log;
    ASSERT_EQ(run({"-i", pal_song(2), "-y", "-t", "1", "-to", "2", "-map", "0:s?", "-map", "0:v",
                   dir.file("optional.mpg")}),
              0)
        << log.text();
    EXPECT_TRUE(log.has(AV_LOG_VERBOSE, "Stream map '0:s?' matches no streams; ignoring.\n"));
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n"));
    EXPECT_EQ(stream_count(), 1);
    EXPECT_EQ(file().recording_time, 1000000);
}

// With the terminal switched off there is nobody to ask, so an existing file may be replaced only
// with -y, and -n beats -y when both are given.
TEST_F(OutputVectorTest, ExistingOutputsNeedPermission)
{
    const std::string out = dir.file("exists.mpg");
    struct {
        std::vector<std::string> flags;
        int refused;
    } cases[] = {{{"-nostdin"}, 1}, {{"-nostdin", "-y", "-n"}, 1}, {{"-nostdin", "-y"}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags.back());
        engine::engine_cleanup(0);
        // Both answers are set back by hand, so a -y or -n from the previous case cannot decide
        // this one.
        engine::engine_settings().y = 0;
        engine::engine_settings().n = 0;
        {
            // The temporary stream is closed at the end of the statement, so the text is on disk
            // before the engine looks at the file.
            std::ofstream(out) << "an older song";
        }
        std::vector<std::string> args = c.flags;
        for (const std::string& a : {std::string("-i"), pal_song(1), std::string("-map"), std::string("0:v"), out})
            args.push_back(a);
        LogCapture log;
        const int r = run(args);
        if (c.refused) {
            EXPECT_LT(r, 0);
            // A refusal must come before the file is opened for writing, or the old content would
            // already be gone.
            std::ifstream in(out);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "an older song");
        } else {
            EXPECT_EQ(r, 0) << log.text();
            // Opening the output empties it, and the option phase writes no header yet.
            EXPECT_EQ(std::filesystem::file_size(out), 0u);
        }
        // This wording is checked just for the case with neither -y nor -n.
        if (c.flags.size() == 1) {
            EXPECT_TRUE(log.has(AV_LOG_FATAL, "File '" + out + "' already exists. Exiting.\n")) << log.text();
        }
    }
}

// Not even -y may allow this, because opening the output would empty the input before it is read.
// The test works on a copy, so a failure cannot damage the sample that other tests use.
TEST_F(OutputVectorTest, TheSongItselfIsNeverTheOutput)
{
    const std::string song_path = dir.file("song01.mpg");
    std::filesystem::copy_file(pal_song(2), song_path);
    const auto size = std::filesystem::file_size(song_path);
    LogCapture log;
    EXPECT_EQ(run({"-i", song_path, "-y", "-target", "pal-dvd", "-c:a", "copy", "-map", "0:a", "-map", "0:v",
                   song_path}),
              -1);
    EXPECT_TRUE(log.contains("is the same file as input file #0")) << log.text();
    // The unchanged size shows that the song was not truncated before the refusal.
    EXPECT_EQ(std::filesystem::file_size(song_path), size);
}

}  // namespace
}  // namespace cantora::test::outputs
