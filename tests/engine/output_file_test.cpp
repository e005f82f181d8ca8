/*
 * Drives the option parsers and open_output against real sample inputs, then looks at what they
 * leave in the options, the engine state, the folder and the log. Inputs must be added before
 * anything is mapped, because map texts are resolved against the files already open. A test then
 * fills g through map or apply and calls open with a name inside dir. Opened outputs pile up in
 * the shared engine lists until a test clears them, while g.reset renews the options alone, so a
 * second successful open in one test is read as file(1).
 */
#include "output_fixture.h"

#include "engine/transcode/engine_entry.h"
#include "support/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

namespace cantora::test::outputs {
namespace {

using engine::EngineState;
using engine::OutputStreamState;

// The stream index within its file.
int file_stream_index(int input_stream)
{
    // input_stream counts through the streams of all inputs together, as input_streams_of gives
    // them. Map requests hold the number inside one file instead, so expected values pass through
    // here first. The index is not range-checked.
    return engine::engine_state().input_streams[static_cast<std::size_t>(input_stream)]->st->index;
}

// "%Y-%m-%d %H:%M:%S"
bool looks_like_local_time(const std::string& text)
{
    // A 'd' stands for one digit and other characters must match themselves. Only the shape is
    // tested: "9999-99-99 99:99:99" would pass too.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    // Equal lengths let the loop below read text at each position of shape without running past
    // its end.
    if (text.size() != shape.size())
        return false;
    // isdigit is undefined for negative values other than EOF, which a plain char can hold; hence
    // the cast.
    for (std::size_t i = 0; i < shape.size(); i++)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    return true;
}

// A complex graph whose one output waits for its label, as parsing leaves it.
engine::OutputFilterPad* add_labelled_graph_output(const char* description, AVMediaType type, const char* label)
{
    // Graph and pad are built on the heap and then moved into their lists by pointer. The objects
    // themselves stay where they are, so the owner pointer set here and the returned pad remain
    // valid for as long as the graph stays in graph_filters.
    auto graph = std::make_unique<engine::FilterGraphState>();
    graph->description = description;
    auto pad = std::make_unique<engine::OutputFilterPad>();
    pad->owner = graph.get();
    pad->media_type = type;
    pad->pending_label = label;
    engine::OutputFilterPad* bound = pad.get();
    graph->output_pads.push_back(std::move(pad));
    engine::engine_state().graph_filters.push_back(std::move(graph));
    return bound;
}

// A copied stream is reported before its encoder is looked at, and a stream with neither gives
// "none", so a missing encoder shows up as a readable mismatch instead of a null pointer.
const char* encoder_name(const OutputStreamState& ost)
{
    return ost.stream_copy ? "copy" : ost.enc ? ost.enc->name : "none";
}

// The helpers shorten the path from option text to engine state: map and open both work on the one
// option group g, while file, stream and stream_count read the engine's lists, whatever group
// filled them.
class OutputFileTest : public OutputTest {
protected:
    TempDir dir;
    // Holds the options for the next open. A test that opens again resets it first, or the earlier
    // maps would be applied a second time.
    OutputGroup g;

    void SetUp() override
    {
        // The base installs the engine's option table, so it has to run before a test applies
        // options by name.
        OutputTest::SetUp();
        // A test never waits for an answer on standard input.
        engine::engine_settings().stdin_interaction = 0;
    }
    int map(const char* text) { return engine::parse_map_option(&g.o, "map", text); }
    // Returns 0 when the output was opened and -1 when it was refused.
    int open(const std::string& name) { return engine::open_output(g.o, name.c_str()); }
    // The index counts outputs since the lists were last cleared and is not checked, so assert
    // that open succeeded before reading file or stream.
    engine::OutputFileState& file(int i = 0) { return *engine::engine_state().output_files[static_cast<std::size_t>(i)]; }
    OutputStreamState& stream(int i) { return *engine::engine_state().output_streams[static_cast<std::size_t>(i)]; }
    // Counts the streams of all outputs still listed, so it equals one file's streams only while
    // that file is the sole output.
    int stream_count() const { return static_cast<int>(engine::engine_state().output_streams.size()); }
};

// ---- -map ------------------------------------------------------------------

TEST_F(OutputFileTest, MapRequestsPerMatchingStreamInStreamOrder)
{
    // The name "ktv2" is the cache key of sample: once written, the spec passed with it is no
    // longer looked at. A different spec therefore needs a different name.
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    const std::vector<int> audio = input_streams_of(AVMEDIA_TYPE_AUDIO);
    const std::vector<int> video = input_streams_of(AVMEDIA_TYPE_VIDEO);
    ASSERT_EQ(audio.size(), 2u);
    ASSERT_EQ(video.size(), 1u);

    // One map text may add several requests. "0:a" matches both audio streams and adds two; the
    // next line adds one for the picture, which makes the three counted below.
    ASSERT_EQ(map("0:a"), 0);
    ASSERT_EQ(map("0:v,0:a:1"), 0);
    ASSERT_EQ(g.o.map.size(), 3u);
    // Without a sync part after a comma, a request takes its own stream as its sync stream.
    for (int i = 0; i < 2; i++) {
        const engine::MapRequest& m = g.o.map[static_cast<std::size_t>(i)];
        EXPECT_EQ(m.file_index, 0);
        EXPECT_EQ(m.stream_index, file_stream_index(audio[static_cast<std::size_t>(i)]));
        EXPECT_EQ(m.sync_file_index, 0);
        EXPECT_EQ(m.sync_stream_index, m.stream_index);
        EXPECT_EQ(m.disabled, 0);
    }
    EXPECT_EQ(g.o.map[2].stream_index, file_stream_index(video[0]));
    // In "0:v,0:a:1" the part after the comma chooses the sync stream: the second audio track, not
    // the picture itself.
    EXPECT_EQ(g.o.map[2].sync_stream_index, file_stream_index(audio[1]));

    // A negative map disables what it matches among the earlier requests.
    ASSERT_EQ(map("-0:a:1"), 0);
    // Disabled requests stay in the list, so the positions 0 to 2 still mean the same requests as
    // before the negative map.
    EXPECT_EQ(g.o.map[0].disabled, 0);
    EXPECT_EQ(g.o.map[1].disabled, 1);
    EXPECT_EQ(g.o.map[2].disabled, 0);
    ASSERT_EQ(map("-0:s"), 0) << "matching none of the existing requests is no error";

    // The label is stored without its brackets and is not looked up yet: no graph exists in this
    // test, and the map is still accepted.
    ASSERT_EQ(map("[aout]"), 0);
    EXPECT_EQ(g.o.map.back().linklabel, "aout");
}

// Checks the result, the log level and the full message for each bad map text, and that none of
// them leaves a request behind. The row "0:s?" is the accepted one: the trailing '?' turns the
// same missing match from an error into a verbose note.
TEST_F(OutputFileTest, MapErrors)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    struct {
        const char* text;
        int result;
        int level;
        const char* message;
    } cases[] = {
        {"1:v", -1, AV_LOG_FATAL, "Invalid input file index: 1.\n"},
        {"-1:a", -1, AV_LOG_FATAL, "Invalid input file index: 1.\n"},
        {"-0:a", -1, AV_LOG_FATAL, "Stream map '0:a' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"},
        {"0:s", -1, AV_LOG_FATAL, "Stream map '0:s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n"},
        {"0:s?", 0, AV_LOG_VERBOSE, "Stream map '0:s?' matches no streams; ignoring.\n"},
        {"0:v,3", -1, AV_LOG_FATAL, "Invalid sync file index: 3.\n"},
        {"0:v,0:s", -1, AV_LOG_FATAL, "Sync stream specification in map 0:v,0:s does not match any streams.\n"},
        {"[]", -1, AV_LOG_ERROR, "Invalid output link label: [].\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The empty list matters for "-0:a": it is refused because there are no earlier requests
        // to disable. With requests present, a negative map that matches none of them passes, as
        // the test above shows with "-0:s".
        g.reset();
        LogCapture log;
        EXPECT_EQ(map(c.text), c.result);
        EXPECT_TRUE(log.has(c.level, c.message)) << log.text();
        EXPECT_TRUE(g.o.map.empty());
    }
}

// The accepted texts name a channel as file.stream.channel, or -1 alone, with an optional output
// file and stream after the colon. The refused ones fail in turn on syntax, file, stream, stream
// type and channel.
TEST_F(OutputFileTest, ChannelMapParsing)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    // Stream numbers are read from the opened file, not written down, since other streams in the
    // sample can shift them.
    const int a = file_stream_index(input_streams_of(AVMEDIA_TYPE_AUDIO)[0]);
    const int v = file_stream_index(input_streams_of(AVMEDIA_TYPE_VIDEO)[0]);
    const std::string A = std::to_string(a), V = std::to_string(v);
    struct Case {
        std::string text;
        int result;
        engine::ChannelMapRequest want;  // when accepted
        std::string message;             // when refused
    };
    // The five wanted numbers are file, stream, channel, output file and output stream, with -1
    // for a part not given: "-1:0.1" becomes -1, -1, -1, 0, 1. Channels count from 0, so channel 2
    // of a stereo track is already out of range.
    const Case cases[] = {
        {"-1", 0, {-1, -1, -1, -1, -1}, ""},
        {"-1:0.1", 0, {-1, -1, -1, 0, 1}, ""},
        {"0." + A + ".1", 0, {0, a, 1, -1, -1}, ""},
        {"0." + A + ".0:0.2", 0, {0, a, 0, 0, 2}, ""},
        {"abc", -1, {}, "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]\n"},
        {"0.1", -1, {}, "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]\n"},
        {"4." + A + ".0", -1, {}, "mapchan: invalid input file index: 4\n"},
        {"0.9.0", -1, {}, "mapchan: invalid input file stream index #0.9\n"},
        {"0." + V + ".0", -1, {}, "mapchan: stream #0." + V + " is not an audio stream.\n"},
        {"0." + A + ".2", -1, {}, "mapchan: invalid audio channel #0." + A + ".2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        g.reset();
        LogCapture log;
        EXPECT_EQ(engine::parse_channel_map_option(&g.o, "map_channel", c.text.c_str()), c.result);
        // The parser adds its entry before it has checked the text, so a refused text leaves one
        // as well. After the reset the count is 1 in every row.
        ASSERT_EQ(g.o.map_channel.size(), 1u);
        if (c.result == 0) {
            const engine::ChannelMapRequest& m = g.o.map_channel[0];
            EXPECT_EQ(m.file_idx, c.want.file_idx);
            EXPECT_EQ(m.stream_idx, c.want.stream_idx);
            EXPECT_EQ(m.channel_idx, c.want.channel_idx);
            EXPECT_EQ(m.ofile_idx, c.want.ofile_idx);
            EXPECT_EQ(m.ostream_idx, c.want.ostream_idx);
        } else {
            EXPECT_TRUE(log.has(AV_LOG_FATAL, c.message)) << log.text();
        }
    }
}

// ---- opening -----------------------------------------------------------------

TEST_F(OutputFileTest, MappedStreamsComeInRequestOrder)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    const std::vector<int> audio = input_streams_of(AVMEDIA_TYPE_AUDIO);
    const std::vector<int> video = input_streams_of(AVMEDIA_TYPE_VIDEO);
    // Only the audio is copied. The picture gets no codec option, so its encoder has to come from
    // the container.
    ASSERT_GE(g.apply("c:a", "copy"), 0);
    ASSERT_EQ(map("0:a"), 0);
    ASSERT_EQ(map("0:v"), 0);
    ASSERT_EQ(open(dir.file("out.mpg")), 0);
    ASSERT_EQ(stream_count(), 3);
    // source_index counts through the streams of all inputs, so it is compared with
    // input_streams_of directly, without file_stream_index.
    EXPECT_EQ(stream(0).source_index, audio[0]);
    EXPECT_EQ(stream(1).source_index, audio[1]);
    EXPECT_EQ(stream(2).source_index, video[0]);
    EXPECT_STREQ(encoder_name(stream(0)), "copy");
    EXPECT_STREQ(encoder_name(stream(2)), "mpeg1video") << "the container guessed from .mpg";
    EXPECT_EQ(stream(0).encoding_needed, 0);
    EXPECT_EQ(stream(2).encoding_needed, 1);

    const EngineState& s = engine::engine_state();
    // Decoding is asked for only where a stream is encoded anew: the copied audio leaves it at 0,
    // while the picture bound for mpeg1video needs it.
    EXPECT_EQ(s.input_streams[static_cast<std::size_t>(audio[0])]->decoding_needed, 0);
    EXPECT_EQ(s.input_streams[static_cast<std::size_t>(video[0])]->decoding_needed, engine::DecodeForOutput);
    EXPECT_EQ(s.input_streams[static_cast<std::size_t>(video[0])]->discarded, 0);
    EXPECT_EQ(file().first_output_stream, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("out.mpg")));
}

// A DVD must open with a picture, so there the video streams go first
// whatever the map order, labelled graph outputs included; the audio streams
// keep their order.
TEST_F(OutputFileTest, OnADvdTheVideoStreamsComeFirst)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    const std::vector<int> audio = input_streams_of(AVMEDIA_TYPE_AUDIO);
    const engine::OutputFilterPad* video = add_labelled_graph_output("null[v]", AVMEDIA_TYPE_VIDEO, "v");

    ASSERT_GE(g.apply("f", "dvd"), 0);
    ASSERT_GE(g.apply("c:a", "copy"), 0);
    // The picture is mapped between the two tracks, and the tracks in reverse. Requests 0:a:1,
    // [v], 0:a:0 must come out as [v], 0:a:1, 0:a:0: the picture moves forward and the audio is
    // not sorted back into input order.
    ASSERT_EQ(map("0:a:1"), 0);
    ASSERT_EQ(map("[v]"), 0);
    ASSERT_EQ(map("0:a:0"), 0);
    LogCapture log;
    ASSERT_EQ(open(dir.file("out.vob")), 0) << log.text();
    ASSERT_EQ(stream_count(), 3);
    EXPECT_EQ(stream(0).graph_pad, video);
    // The muxer's own numbering must agree with the engine's list; reordering the list alone would
    // not put the picture first in the file.
    EXPECT_EQ(stream(0).st->index, 0);
    EXPECT_EQ(stream(1).source_index, audio[1]);
    EXPECT_EQ(stream(2).source_index, audio[0]);
}

// With no map given, open picks at most one stream of each kind. The three parts cover the choice
// by size and channels, the tie between equal tracks, and the case where nothing is left; the
// lists are cleared in between so that each part has a single input.
TEST_F(OutputFileTest, AutomaticSelectionTakesTheBiggestPictureAndTheMostChannels)
{
    mksample::SampleSpec spec;
    mksample::VideoSpec small;
    small.width = 352;
    small.height = 288;
    small.sample_aspect = {12, 11};
    // The smaller picture and, further down, the stereo track stand first, so that simply taking
    // the first stream of a kind would fail the test.
    spec.videos = {small, mksample::VideoSpec{}};
    mksample::AudioTrackSpec stereo;
    mksample::AudioTrackSpec surround;
    surround.codec = "ac3";
    surround.channels = 6;
    spec.audio = {stereo, surround};
    spec.format = "vob";
    spec.duration_seconds = 1.0;
    ASSERT_TRUE(add_input(sample("choice", spec)));
    const std::vector<int> video = input_streams_of(AVMEDIA_TYPE_VIDEO);
    const std::vector<int> audio = input_streams_of(AVMEDIA_TYPE_AUDIO);
    ASSERT_EQ(video.size(), 2u);
    ASSERT_EQ(audio.size(), 2u);

    ASSERT_EQ(open(dir.file("auto.mpg")), 0);
    ASSERT_EQ(stream_count(), 2);
    EXPECT_EQ(stream(0).source_index, video[1]);
    EXPECT_EQ(stream(0).st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(stream(1).source_index, audio[1]);

    // Two stereo tracks: the first.
    clear_engine_lists();
    g.reset();
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    ASSERT_EQ(open(dir.file("auto2.mpg")), 0);
    ASSERT_EQ(stream_count(), 2);
    EXPECT_EQ(stream(1).source_index, input_streams_of(AVMEDIA_TYPE_AUDIO)[0]);

    // -vn and -an switch the kinds off; nothing left is an error.
    clear_engine_lists();
    g.reset();
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    g.o.vn = g.o.an = 1;
    LogCapture log;
    EXPECT_EQ(open(dir.file("none.mpg")), -1);
    // The message says #0 because the lists were cleared just before, so this is the first output
    // again.
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Output file #0 does not contain any stream\n")) << log.text();
}

// Times are in microseconds. An end time is turned into a length by taking off the start: to
// 5000000 with ss 1000000 records 4000000. An end equal to the start is refused like a smaller
// one, and when both t and to are given, t wins with a warning.
TEST_F(OutputFileTest, DurationAndEndTime)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    struct {
        std::int64_t t, to, ss;
        int result;
        std::int64_t recording;
        const char* message;
    } cases[] = {
        {engine::kNoLimit, engine::kNoLimit, AV_NOPTS_VALUE, 0, engine::kNoLimit, nullptr},
        {2000000, 5000000, AV_NOPTS_VALUE, 0, 2000000, "-t and -to cannot be used together; using -t.\n"},
        {engine::kNoLimit, 5000000, AV_NOPTS_VALUE, 0, 5000000, nullptr},
        {engine::kNoLimit, 5000000, 1000000, 0, 4000000, nullptr},
        {engine::kNoLimit, 1000000, 1000000, -1, 0, "-to value smaller than -ss; aborting.\n"},
        {engine::kNoLimit, 1000000, 2000000, -1, 0, "-to value smaller than -ss; aborting.\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        // Only the outputs are dropped; the input added above serves all rows. file() then means
        // the output of the current row.
        engine::engine_state().output_streams.clear();
        engine::engine_state().output_files.clear();
        g.reset();
        g.o.t = c.t;
        g.o.to = c.to;
        g.o.ss = c.ss;
        LogCapture log;
        // A new name for each row keeps the check for existing files out of the way.
        EXPECT_EQ(open(dir.file("t" + std::to_string(n++) + ".mpg")), c.result);
        if (c.message) {
            EXPECT_TRUE(log.has(c.result == 0 ? AV_LOG_WARNING : AV_LOG_ERROR, c.message)) << log.text();
        }
        if (c.result == 0) {
            EXPECT_EQ(file().recording_time, c.recording);
            EXPECT_EQ(file().start_time, c.ss);
            // Without a limit there is no length to hand to the muxer, so its duration is compared
            // only for limited rows.
            if (c.recording != engine::kNoLimit) {
                EXPECT_EQ(file().ctx->duration, c.recording);
            }
        } else {
            EXPECT_TRUE(engine::engine_state().output_files.empty());
        }
    }
}

// Both options are given in seconds and reach the muxer in microseconds: 0.44 becomes "440000" and
// 0.1 becomes 100000. With muxdelay left alone, the delay comes out as 700000, and with muxpreload
// left alone, no preload option is passed at all.
TEST_F(OutputFileTest, MuxerTiming)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    g.o.muxpreload = 0.44f;
    ASSERT_EQ(open(dir.file("preload.mpg")), 0);
    EXPECT_STREQ(file().opts.value("preload"), "440000");
    EXPECT_EQ(file().ctx->max_delay, 700000);

    g.reset();
    g.o.muxdelay = 0.1f;
    ASSERT_EQ(open(dir.file("nopreload.mpg")), 0);
    EXPECT_EQ(file(1).opts.value("preload"), nullptr);
    EXPECT_EQ(file(1).ctx->max_delay, 100000);
}

// Only y without n overwrites. With neither set there would be a question to answer, but SetUp has
// turned standard input off, so the file is refused; setting both is refused as well.
TEST_F(OutputFileTest, ExistingOutputsAndTheOverwriteSettings)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    const std::string path = dir.file("exists.mpg");
    struct {
        int y, n;
        int result;
    } cases[] = {{0, 0, -1}, {0, 1, -1}, {1, 1, -1}, {1, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.y) + std::to_string(c.n));
        // Written again for each row, so that a row does not depend on what the one before did to
        // the file.
        write_file(path, "keep me");
        engine::engine_settings().y = c.y;
        engine::engine_settings().n = c.n;
        g.reset();
        LogCapture log;
        EXPECT_EQ(open(path), c.result);
        if (c.result < 0) {
            EXPECT_EQ(read_file(path), "keep me") << "a refused file is left as it was";
            // The row with both settings is refused even though y is set, so the "already exists"
            // message is expected only when y is 0.
            if (!c.y) {
                EXPECT_TRUE(log.has(AV_LOG_FATAL, "File '" + path + "' already exists. Exiting.\n"));
            }
        } else {
            EXPECT_EQ(read_file(path), "") << "opened for writing";
        }
    }
}

TEST_F(OutputFileTest, TheInputFileIsNeverTheOutput)
{
    const std::string input = dir.file("song.mpg");
    // Works on a copy, because the sample is shared by the other tests of this process and must
    // not be damaged if the check fails.
    std::filesystem::copy_file(sample("ktv2", song(2)), input);
    const auto size = std::filesystem::file_size(input);
    ASSERT_TRUE(add_input(input));
    // Overwriting is allowed here, so that the refusal has to come from the comparison with the
    // input and not from the check for existing files.
    engine::engine_settings().y = 1;
    const std::string link = dir.file("other-name.mpg");
    // A hard link has another name but is the same file on disk, so comparing path texts would not
    // notice it. The "file:" prefix and the "/./" below are two further spellings of the one file.
    ASSERT_EQ(::link(input.c_str(), link.c_str()), 0);

    for (const std::string& name : {input, "file:" + input, link, dir.path().string() + "/./song.mpg"}) {
        SCOPED_TRACE(name);
        g.reset();
        LogCapture log;
        EXPECT_EQ(open(name), -1);
        EXPECT_TRUE(log.contains("is the same file as input file #0")) << log.text();
        // Opening for writing would cut the input down to nothing; an unchanged size shows that
        // the refusal came first.
        EXPECT_EQ(std::filesystem::file_size(input), size);
    }
}

TEST_F(OutputFileTest, MetadataOptions)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    AVFormatContext* ic = engine::engine_state().input_files[0]->ctx.get();
    // These entries go into the opened context, not into the file on disk, so the shared sample
    // stays as it is.
    av_dict_set(&ic->metadata, "title", "Song", 0);
    av_dict_set(&ic->metadata, "creation_time", "2001-01-01", 0);
    av_dict_set(&ic->metadata, "duration", "1", 0);
    const std::vector<int> audio = input_streams_of(AVMEDIA_TYPE_AUDIO);
    av_dict_set(&engine::engine_state().input_streams[static_cast<std::size_t>(audio[1])]->st->metadata, "language",
                "chi", 0);

    g.o.t = 500000;
    // Only audio is mapped, so output stream 0 is the first track and stream 1 the second, the one
    // that was given a language.
    ASSERT_EQ(map("0:a"), 0);
    ASSERT_GE(g.apply("c:a", "copy"), 0);
    ASSERT_GE(g.apply("metadata", "creation_time=now"), 0);
    ASSERT_GE(g.apply("metadata:s:a", "artist=Someone"), 0);
    // An empty value removes a key: without this option the language set on the input track would
    // be copied to the output.
    ASSERT_GE(g.apply("metadata:s:a:1", "language="), 0);
    ASSERT_GE(g.apply("metadata:g", "comment=ok"), 0);
    ASSERT_GE(g.apply("metadata:s:a:0", "rotate=0"), 0);
    ASSERT_EQ(open(dir.file("meta.mpg")), 0);

    AVFormatContext* oc = file().ctx.get();
    EXPECT_STREQ(av_dict_get(oc->metadata, "title", nullptr, 0)->value, "Song");
    EXPECT_STREQ(av_dict_get(oc->metadata, "comment", nullptr, 0)->value, "ok");
    EXPECT_EQ(av_dict_get(oc->metadata, "duration", nullptr, 0), nullptr) << "-t makes the input's duration wrong";
    const AVDictionaryEntry* when = av_dict_get(oc->metadata, "creation_time", nullptr, 0);
    ASSERT_NE(when, nullptr);
    // The input's own "2001-01-01" has 10 characters instead of 19 and would fail here, so this
    // also shows that "now" replaced it.
    EXPECT_TRUE(looks_like_local_time(when->value)) << when->value;
    EXPECT_STREQ(av_dict_get(oc->streams[0]->metadata, "artist", nullptr, 0)->value, "Someone");
    EXPECT_EQ(av_dict_get(oc->streams[1]->metadata, "language", nullptr, 0), nullptr);
    // Setting rotate on a stream, even to 0, is remembered on that stream alone.
    EXPECT_EQ(stream(0).rotate_overridden, 1);
    EXPECT_EQ(stream(1).rotate_overridden, 0);
}

// Applying these options succeeds, as the assertion on apply demands; they are judged only when
// the output is opened, once the streams and chapters they name can be looked up.
TEST_F(OutputFileTest, MetadataErrors)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    struct {
        const char* key;
        const char* value;
        const char* message;
    } cases[] = {
        {"metadata", "title", "No '=' character in metadata string title.\n"},
        {"metadata:c:0", "a=b", "Invalid chapter index 0 in metadata specifier.\n"},
        {"metadata:p:0", "a=b", "Invalid metadata specifier p:0.\n"},
        {"metadata:x", "a=b", "Invalid metadata type x.\n"},
        {"metadata:sa", "a=b", "Invalid metadata specifier sa.\n"},
        {"map_metadata", "5", "Invalid input file index 5 while processing metadata maps\n"},
        {"map_metadata", "0:c:0", "Invalid chapter index 0 while processing metadata maps.\n"},
        {"map_metadata", "0:s:s", "Stream specifier s does not match  any streams.\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key + std::string(" ") + c.value);
        g.reset();
        ASSERT_GE(g.apply(c.key, c.value), 0);
        LogCapture log;
        EXPECT_EQ(open(dir.file("m" + std::to_string(n++) + ".mpg")), -1);
        EXPECT_TRUE(log.has(AV_LOG_FATAL, c.message)) << log.text();
    }
}

TEST_F(OutputFileTest, MetadataMaps)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    AVFormatContext* ic = engine::engine_state().input_files[0]->ctx.get();
    av_dict_set(&ic->metadata, "title", "Song", 0);

    // -map_metadata -1: no automatic copy at all.
    ASSERT_GE(g.apply("map_metadata", "-1"), 0);
    ASSERT_EQ(open(dir.file("none.mpg")), 0);
    EXPECT_EQ(av_dict_get(file(0).ctx->metadata, "title", nullptr, 0), nullptr);
    // open writes these flags back into the caller's options, so they must be read before g is
    // reset. A -1 switches off the automatic copy at all three levels.
    EXPECT_TRUE(g.o.metadata_global_manual && g.o.metadata_streams_manual && g.o.metadata_chapters_manual);

    // The input's global metadata onto the audio streams only.
    g.reset();
    ASSERT_GE(g.apply("map_metadata:s:a", "0:g"), 0);
    ASSERT_EQ(open(dir.file("streams.mpg")), 0);
    AVFormatContext* oc = file(1).ctx.get();
    // No stream is mapped here, so the automatic choice gives one picture and one audio track, in
    // that order.
    ASSERT_EQ(oc->nb_streams, 2u);
    EXPECT_EQ(av_dict_get(oc->streams[0]->metadata, "title", nullptr, 0), nullptr);  // video
    EXPECT_STREQ(av_dict_get(oc->streams[1]->metadata, "title", nullptr, 0)->value, "Song");
    // Naming the input's global metadata switches its automatic copy off.
    EXPECT_EQ(av_dict_get(oc->metadata, "title", nullptr, 0), nullptr);
}

TEST_F(OutputFileTest, ChaptersInsideTheOutputWindow)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    engine::InputFileState& in = *engine::engine_state().input_files[0];
    AVFormatContext* ic = in.ctx.get();
    // The array and the chapters come from the library's allocator because the input context owns
    // them from here on and frees them when it is closed.
    ic->chapters = static_cast<AVChapter**>(av_calloc(3, sizeof(AVChapter*)));
    for (int i = 0; i < 3; i++) {
        auto* ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        ch->id = 10 + i;
        ch->time_base = {1, 1000};
        // In units of 1/1000 second, the chapters cover 0 to 10, 10 to 20 and 20 to 30 seconds.
        ch->start = i * 10000;
        ch->end = (i + 1) * 10000;
        av_dict_set(&ch->metadata, "title", ("part " + std::to_string(i)).c_str(), 0);
        ic->chapters[ic->nb_chapters++] = ch;
    }

    g.o.ss = 5000000;
    g.o.t = 10000000;
    ASSERT_EQ(open(dir.file("chapters.mpg")), 0);
    AVFormatContext* oc = file().ctx.get();
    // The window runs from 5 to 15 seconds. Chapter 0 is cut at the front and becomes 0 to 5000,
    // chapter 1 is cut at the end and becomes 5000 to 10000 after the shift by 5 seconds, and
    // chapter 2 starts after the window and is dropped.
    ASSERT_EQ(oc->nb_chapters, 2u);
    EXPECT_EQ(oc->chapters[0]->id, 10);
    EXPECT_EQ(oc->chapters[0]->start, 0);
    EXPECT_EQ(oc->chapters[0]->end, 5000);
    EXPECT_EQ(oc->chapters[1]->start, 5000);
    EXPECT_EQ(oc->chapters[1]->end, 10000);
    EXPECT_STREQ(av_dict_get(oc->chapters[1]->metadata, "title", nullptr, 0)->value, "part 1");

    // Chapter metadata mapped by hand is not copied along.
    g.reset();
    g.o.metadata_chapters_manual = 1;
    ASSERT_EQ(open(dir.file("bare.mpg")), 0);
    // Without ss and t there is no window, so all three chapters come across, only without their
    // titles.
    ASSERT_EQ(file(1).ctx->nb_chapters, 3u);
    EXPECT_EQ(file(1).ctx->chapters[0]->metadata, nullptr);

    g.reset();
    g.o.map_chapters = 3;
    LogCapture log;
    EXPECT_EQ(open(dir.file("bad.mpg")), -1);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Invalid input file index 3 in chapter mapping.\n"));
}

// An attachment becomes an extra stream after the mapped ones, with the whole file held as its
// extradata. The option itself accepts any name, so a missing or empty file is reported only by
// open.
TEST_F(OutputFileTest, Attachments)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    write_file(dir.file("lyrics.txt"), "la la la");
    write_file(dir.file("empty.txt"), "");
    ASSERT_EQ(map("0:v"), 0);
    ASSERT_EQ(engine::parse_attach_option(&g.o, "attach", dir.file("lyrics.txt").c_str()), 0);
    ASSERT_EQ(open(dir.file("att.mkv")), 0);
    ASSERT_EQ(stream_count(), 2);
    OutputStreamState& att = stream(1);
    EXPECT_EQ(att.st->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
    EXPECT_TRUE(att.stream_copy);
    EXPECT_EQ(att.attachment_filename, dir.file("lyrics.txt"));
    // Asserted, not just expected, because the next line reads exactly 8 bytes from the buffer.
    ASSERT_EQ(att.st->codecpar->extradata_size, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(att.st->codecpar->extradata), 8), "la la la");
    // The metadata gets the bare file name without its folder, while attachment_filename above
    // keeps the full path.
    EXPECT_STREQ(av_dict_get(att.st->metadata, "filename", nullptr, 0)->value, "lyrics.txt");

    struct {
        std::string name;
        std::string message;
    } failures[] = {
        {dir.file("empty.txt"), "Could not get size of the attachment " + dir.file("empty.txt") + ".\n"},
        {dir.file("absent.txt"), "Could not open attachment file " + dir.file("absent.txt") + ".\n"},
    };
    int n = 0;
    for (const auto& f : failures) {
        g.reset();
        ASSERT_EQ(map("0:v"), 0);
        ASSERT_EQ(engine::parse_attach_option(&g.o, "attach", f.name.c_str()), 0);
        LogCapture log;
        EXPECT_EQ(open(dir.file("att" + std::to_string(n++) + ".mkv")), -1);
        EXPECT_TRUE(log.has(AV_LOG_FATAL, f.message)) << log.text();
    }
}

// Separates three fates of an encoder option: unused by any stream (a warning), used (silence),
// and not an encoding option at all (the open fails).
TEST_F(OutputFileTest, EncoderOptionsThatNoStreamTakes)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    ASSERT_EQ(map("0:v"), 0);
    g.group.codec_opts.set("b:a", "320k");
    g.group.codec_opts.set("ar", "44100");
    LogCapture log;
    ASSERT_EQ(open(dir.file("video.mpg")), 0);
    // An audio bit rate and rate on a file without audio: warned about, not fatal.
    EXPECT_TRUE(log.contains("Codec AVOption ar (")) << log.text();
    // The name is reported without its stream specifier: "b:a" shows up as "b".
    EXPECT_TRUE(log.contains("Codec AVOption b (")) << log.text();
    EXPECT_TRUE(log.contains("specified for output file #0 (" + dir.file("video.mpg") +
                             ") has not been used for any stream."));

    // Taken by the video stream: no warning.
    g.reset();
    ASSERT_EQ(map("0:v"), 0);
    g.group.codec_opts.set("b:v", "2000000");
    // One capture serves all three opens, so the earlier warnings must be cleared before their
    // absence can be checked.
    log.clear();
    ASSERT_EQ(open(dir.file("video1.mpg")), 0);
    EXPECT_FALSE(log.contains("Codec AVOption")) << log.text();

    g.reset();
    ASSERT_EQ(map("0:v"), 0);
    g.group.codec_opts.set("lowres", "1");
    log.clear();
    EXPECT_EQ(open(dir.file("video2.mpg")), -1);
    EXPECT_TRUE(log.contains("Codec AVOption lowres (")) << log.text();
    // Number 2 follows from the two outputs opened before it in this test, which are still listed
    // as #0 and #1.
    EXPECT_TRUE(log.contains(") specified for output file #2 (" + dir.file("video2.mpg") +
                             ") is not an encoding option.\n"));
}

TEST_F(OutputFileTest, SkippedKindsAndDataStreams)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    // The switch beats an explicit map: the mapped picture is skipped without an error and only
    // the audio track remains.
    g.o.vn = 1;
    ASSERT_EQ(map("0:v"), 0);
    ASSERT_EQ(map("0:a:0"), 0);
    ASSERT_EQ(open(dir.file("audio.mpg")), 0);
    ASSERT_EQ(stream_count(), 1);
    EXPECT_EQ(stream(0).st->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);

    // The DVD navigation packs show as a data stream; encoding it is refused.
    if (!input_streams_of(AVMEDIA_TYPE_DATA).empty()) {
        g.reset();
        ASSERT_EQ(map("0:d"), 0);
        LogCapture log;
        EXPECT_EQ(open(dir.file("data.mpg")), -1);
        EXPECT_TRUE(log.has(AV_LOG_FATAL, "Data stream encoding not supported yet (only streamcopy)\n"));
    }
}

// The three blocks share one pad and depend on their order: each open starts from the binding that
// the one before it left behind.
TEST_F(OutputFileTest, LabelledGraphOutputsBindOnce)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    engine::OutputFilterPad* aout = add_labelled_graph_output("anull[aout]", AVMEDIA_TYPE_AUDIO, "aout");

    const std::string gone =
        "Output with label 'aout' does not exist in any defined filter graph, or was already used elsewhere.\n";
    {
        // Fed to a stream copy: refused.
        ASSERT_GE(g.apply("c:a", "copy"), 0);
        ASSERT_EQ(map("[aout]"), 0);
        LogCapture log;
        EXPECT_EQ(open(dir.file("copy.mpg")), -1);
        EXPECT_TRUE(log.contains("Filtering and streamcopy cannot be used together.")) << log.text();
    }
    // Puts the pad back to waiting for its label, since a refused open does not undo a binding it
    // has already made.
    aout->stream = nullptr;
    aout->pending_label = "aout";
    {
        g.reset();
        ASSERT_EQ(map("[aout]"), 0);
        ASSERT_EQ(map("0:v"), 0);
        ASSERT_EQ(map("[aout]"), 0);
        LogCapture log;
        EXPECT_EQ(open(dir.file("twice.mpg")), -1);
        EXPECT_TRUE(log.has(AV_LOG_FATAL, gone)) << log.text();
        EXPECT_NE(aout->stream, nullptr) << "the first map bound it";
        // Binding takes the label away, which is why the second map of the same label finds
        // nothing, although the graph still exists.
        EXPECT_FALSE(aout->pending_label.has_value());
    }
    {
        // ... and a later output cannot have it either.
        g.reset();
        // The pad is deliberately not put back this time: it is still bound by the refused open
        // above, so even the first map of this output fails.
        ASSERT_EQ(map("[aout]"), 0);
        LogCapture log;
        EXPECT_EQ(open(dir.file("later.mpg")), -1);
        EXPECT_TRUE(log.has(AV_LOG_FATAL, gone));
    }
}

TEST_F(OutputFileTest, UnlabelledGraphOutputsGoToTheFirstOutput)
{
    ASSERT_TRUE(add_input(sample("ktv2", song(2))));
    // Built by hand because add_labelled_graph_output always sets a pending label, and here the
    // pad must have none.
    auto graph = std::make_unique<engine::FilterGraphState>();
    graph->description = "anull";
    auto pad = std::make_unique<engine::OutputFilterPad>();
    pad->owner = graph.get();
    pad->media_type = AVMEDIA_TYPE_AUDIO;
    engine::OutputFilterPad* out = pad.get();
    graph->output_pads.push_back(std::move(pad));
    engine::engine_state().graph_filters.push_back(std::move(graph));

    ASSERT_EQ(open(dir.file("first.mpg")), 0);
    // The graph's audio replaces the automatic audio choice.
    ASSERT_EQ(stream_count(), 2);
    // The graph's output is created before the automatic choice, so it takes stream 0 and the
    // picture follows as stream 1.
    EXPECT_EQ(out->stream, &stream(0));
    // A stream fed by a graph has no single input stream as its source, which is recorded as -1.
    EXPECT_EQ(stream(0).source_index, -1);
    EXPECT_EQ(stream(1).st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    // open sets this in the caller's options, where the reset had left audio switched on. It shows
    // that a graph output without a label also takes the automatic choice away for its kind.
    EXPECT_EQ(g.o.an, 1);
}

}  // namespace
}  // namespace cantora::test::outputs
