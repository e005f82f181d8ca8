// Filtergraphs: binding complex graph inputs to input streams (labelled and
// unlabelled, with the failures), binding outputs to output streams, building
// the source and sink chains, and frames flowing through the program's own
// merging graph with the tracks on the requested sides.
#include "engine/filters/filtergraph.h"

#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/state/engine_state.h"
#include "input_test_media.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace cantora::engine {
namespace {

using test::InputOptions;
using test::LogCapture;

// Takes filtergraphs through their whole life. A complex graph is queued by append_complex_graph;
// prepare_complex_graphs parses it and binds its inputs to streams of the opened files, leaving
// outputs pending under their labels; once an output stream is bound, setup_complex_graphs builds
// the library graph that frames can pass through. A simple graph instead comes from
// make_simple_graph with both ends bound, and build_graph builds it. Inputs, outputs and graphs
// all live in the shared engine_state(), so loops that open a song in each pass clear the lists
// before the next one.
std::string merging_graph(int first, int second)
{
    return "[0:a:" + std::to_string(first) + "][0:a:" + std::to_string(second) +
           "]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";
}

// Both orders in which the merge can take the two tracks.
struct TrackOrder {
    int first;
    int second;
};
// The reversed order is the one that catches code binding tracks by their position in the file
// instead of by the label.
constexpr TrackOrder kTrackOrders[] = {{0, 1}, {1, 0}};

// The generated DVD songs hold the DVD navigation stream first, then the
// video, then the audio tracks.
constexpr int kVideo = 1;
// Audio track n is stream kTrack0 + n, so "0:a:1" in a graph means stream 3.
constexpr int kTrack0 = 2;

// Opens generated songs into the engine state and builds just as much of the output side as a
// graph needs, without opening an encoder or writing a file.
class FiltergraphTest : public ::testing::Test {
protected:
    // The songs are cached under keys of their own, as they differ in the number of tracks. A
    // fatal failure in SetUp keeps the test body from running.
    void SetUp() override
    {
        two_tracks_ = test::cached_song("pal-dvd-2tracks-1s", test::ktv_song(2, 1.0));
        one_track_ = test::cached_song("pal-dvd-1track-1s", test::ktv_song(1, 1.0));
        ASSERT_FALSE(two_tracks_.empty());
        ASSERT_FALSE(one_track_.empty());
    }

    // The duration is in microseconds, as "-t" is stored; by default the input is not limited.
    void open(const std::string& song, std::int64_t duration = kNoLimit)
    {
        InputOptions in;
        in.options.t = duration;
        ASSERT_EQ(open_input(in.options, song.c_str()), 0);
    }

    // The index is checked by at(), so a graph or stream that was not created throws and fails the
    // test instead of reading past the list. The lists hold pointers, so a returned reference
    // survives later additions, but not the clearing of the lists.
    FilterGraphState& graph(int index) { return *engine_state().graph_filters.at(static_cast<std::size_t>(index)); }
    InputStreamState& stream(int index) { return *engine_state().input_streams.at(static_cast<std::size_t>(index)); }

    // An output file of the "dvd" muxer with no streams yet.
    OutputFileState& add_output_file()
    {
        auto file = std::make_unique<OutputFileState>();
        AVFormatContext* ctx = nullptr;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
        // returns a reference.
        EXPECT_GE(avformat_alloc_output_context2(&ctx, nullptr, "dvd", nullptr), 0);
        // From here the file state owns the context, and with it the streams that are added later.
        file->ctx.reset(ctx);
        engine_state().output_files.push_back(std::move(file));
        return *engine_state().output_files.back();
    }

    // An encoded output stream of the last output file, as the stream
    // creation leaves it before the encoder is opened.
    OutputStreamState& add_output_stream(const char* encoder)
    {
        EngineState& state = engine_state();
        // An output file must have been added before, since back() of an empty list is undefined.
        OutputFileState& file = *state.output_files.back();
        auto ost = std::make_unique<OutputStreamState>();
        ost->file_index = static_cast<int>(state.output_files.size()) - 1;
        // The stream belongs to the format context; the output stream state only points to it. The
        // first stream of the first file gets index 0, which gives the "0:0" in names and
        // messages.
        ost->st = avformat_new_stream(file.ctx.get(), nullptr);
        ost->index = ost->st->index;
        ost->enc = avcodec_find_encoder_by_name(encoder);
        ost->enc_ctx.reset(avcodec_alloc_context3(ost->enc));
        // With no encoder opened, nothing else fills in the media type, so it is copied from the
        // encoder's description.
        ost->st->codecpar->codec_type = ost->enc->type;
        // The pass-through filter of the right type, as if the user had given no filter. Tests of
        // other graphs overwrite it before make_simple_graph.
        ost->avfilter = ost->enc->type == AVMEDIA_TYPE_VIDEO ? "null" : "anull";
        state.output_streams.push_back(std::move(ost));
        return *state.output_streams.back();
    }

    // Does the part of bind_output_pad that the build depends on: the pad and the stream point at
    // each other, and the pending label is dropped. A pad whose label is still pending makes the
    // build fail.
    void bind_by_hand(OutputFilterPad& pad, OutputStreamState& ost)
    {
        pad.stream = &ost;
        pad.pending_label.reset();
        ost.graph_pad = &pad;
    }

    test::FreshEngine fresh_;
    std::string two_tracks_;
    std::string one_track_;
};

TEST_F(FiltergraphTest, MergingGraphBindsTheNamedTracksInOrder)
{
    for (const TrackOrder c : kTrackOrders) {
        SCOPED_TRACE(merging_graph(c.first, c.second));
        open(two_tracks_);
        ASSERT_EQ(append_complex_graph(merging_graph(c.first, c.second).c_str()), 0);
        ASSERT_EQ(prepare_complex_graphs(), 0);

        FilterGraphState& g = graph(0);
        EXPECT_FALSE(g.is_simple());
        // Preparing only parses and binds; the library graph that frames run through does not
        // exist until the set-up.
        EXPECT_FALSE(g.lib_graph);
        ASSERT_EQ(g.input_pads.size(), 2u);
        // For the order {1, 0} the first pad must hold stream 3 and the second stream 2.
        InputStreamState& first = stream(kTrack0 + c.first);
        InputStreamState& second = stream(kTrack0 + c.second);
        EXPECT_EQ(g.input_pads[0]->stream, &first);
        EXPECT_EQ(g.input_pads[1]->stream, &second);
        // Binding switches a stream on: it is no longer discarded, the demuxer delivers its
        // packets, and it is marked as decoded for a graph.
        for (InputStreamState* ist : {&first, &second}) {
            EXPECT_EQ(ist->discarded, 0);
            EXPECT_EQ(ist->decoding_needed, DecodeForGraph);
            EXPECT_EQ(ist->st->discard, AVDISCARD_NONE);
            ASSERT_EQ(ist->filter_pads.size(), 1u);
            EXPECT_EQ(ist->filter_pads[0]->owner, &g);
            EXPECT_EQ(feeds_graph(g, *ist), 1);
        }
        // The graph owns the pad, and the stream lists a plain pointer to the same object. Frames
        // decoded from the stream find their way into the graph through that pointer.
        EXPECT_EQ(g.input_pads[0].get(), first.filter_pads[0]);
        // The video is left for the outputs.
        EXPECT_EQ(stream(kVideo).discarded, 1);
        // An opened stream starts out discarded, and stays so until a graph or an output asks for
        // it.
        EXPECT_EQ(stream(kVideo).st->discard, AVDISCARD_ALL);
        EXPECT_EQ(feeds_graph(g, stream(kVideo)), 0);

        ASSERT_EQ(g.output_pads.size(), 1u);
        EXPECT_EQ(g.output_pads[0]->media_type, AVMEDIA_TYPE_AUDIO);
        // The label is kept without its brackets, and together with the empty stream pointer it
        // marks an output that still has to be claimed by an output file.
        EXPECT_EQ(g.output_pads[0]->pending_label, "aout");
        EXPECT_EQ(g.output_pads[0]->stream, nullptr);
        // The next pass opens the song again and expects its streams and its graph to be numbered
        // from 0.
        test::clear_engine_lists();
    }
}

TEST_F(FiltergraphTest, UnlabelledInputsTakeStreamsNoOneUsesYet)
{
    open(two_tracks_);
    // The first graph takes track 0 by label; the unlabelled input of the
    // second must then get track 1, and amerge's two inputs of the third
    // find nothing left.
    ASSERT_EQ(append_complex_graph("[0:a:0]anull[x]"), 0);
    // No input label, so the pad takes the first audio stream not yet in use. Track 0 went to the
    // graph before it, which makes the order of the two append calls matter.
    ASSERT_EQ(append_complex_graph("anull[y]"), 0);
    ASSERT_EQ(prepare_complex_graphs(), 0);
    EXPECT_EQ(graph(1).input_pads.at(0)->stream, &stream(kTrack0 + 1));
    EXPECT_EQ(graph(1).position, 1);
    EXPECT_EQ(graph(1).output_pads.at(0)->pending_label, "y");

    // With empty lists both tracks are free again, so the two unlabelled pads of a single amerge
    // take them in file order.
    test::clear_engine_lists();
    open(two_tracks_);
    ASSERT_EQ(append_complex_graph("amerge=inputs=2[a]"), 0);
    ASSERT_EQ(prepare_complex_graphs(), 0);
    EXPECT_EQ(graph(0).input_pads.at(0)->stream, &stream(kTrack0));
    EXPECT_EQ(graph(0).input_pads.at(1)->stream, &stream(kTrack0 + 1));
}

TEST_F(FiltergraphTest, InputsThatCannotBeBoundFailWithTheirMessage)
{
    struct Case {
        const char* name;
        bool one_track;
        std::string text;
        std::string message;  // fatal; empty: only the failure is checked
    };
    // Each text is accepted when queued and fails only when prepared. "[0:v]anull" fails although
    // the song has a video stream, because a stream must also have the media type of the pad. With
    // inputs=3, pads 0 and 1 use up both audio tracks and pad 2, counted from 0, is the one
    // reported.
    const std::vector<Case> cases = {
        {"second track missing", true, merging_graph(0, 1),
         "Stream specifier ':a:1' in filtergraph description " + merging_graph(0, 1) + " matches no streams.\n"},
        {"file index", false, "[1:v]null[v]", "Invalid file index 1 in filtergraph description [1:v]null[v].\n"},
        {"negative file index", false, "[-1:a]anull[a]",
         "Invalid file index -1 in filtergraph description [-1:a]anull[a].\n"},
        {"type of the pad", false, "[0:v]anull[a]",
         "Stream specifier ':v' in filtergraph description [0:v]anull[a] matches no streams.\n"},
        {"no stream left", false, "amerge=inputs=3[a]",
         "Cannot find a matching stream for unlabeled input pad 2 on filter Parsed_amerge_0\n"},
        {"parse error", false, "[0:a:0]nosuchfilter[x]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(c.one_track ? one_track_ : two_tracks_);
        ASSERT_EQ(append_complex_graph(c.text.c_str()), 0);
        // Created after the song is opened and the graph queued, so it holds only what the
        // preparation logs.
        LogCapture log;
        // Only the sign is checked, as the error code differs with the cause.
        EXPECT_LT(prepare_complex_graphs(), 0);
        if (!c.message.empty()) {
            EXPECT_TRUE(log.has(AV_LOG_FATAL, c.message)) << log.text();
        }
        test::clear_engine_lists();
    }
}

TEST_F(FiltergraphTest, DescribePadNamesTheFilterAndTheSideWithSeveralPads)
{
    FilterGraphPtr lib(avfilter_graph_alloc());
    AVFilterInOut* inputs = nullptr;
    AVFilterInOut* outputs = nullptr;
    // Pads left unconnected in the text come back as two linked lists, which the caller has to
    // free. The labels i0 to o1 do not appear in the descriptions, which use filter and pad names.
    ASSERT_GE(avfilter_graph_parse2(lib.get(), "[i0][i1]amerge=2,asplit[o0][o1]", &inputs, &outputs), 0);
    std::vector<std::string> in_names;
    std::vector<std::string> out_names;
    for (const AVFilterInOut* cur = inputs; cur; cur = cur->next)
        in_names.push_back(describe_pad(*cur, true));
    for (const AVFilterInOut* cur = outputs; cur; cur = cur->next)
        out_names.push_back(describe_pad(*cur, false));
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    // Sorted, so that the test does not depend on the order in which the parser lists open pads.
    std::sort(in_names.begin(), in_names.end());
    std::sort(out_names.begin(), out_names.end());
    EXPECT_EQ(in_names, (std::vector<std::string>{"amerge:in0", "amerge:in1"}));
    EXPECT_EQ(out_names, (std::vector<std::string>{"asplit:output0", "asplit:output1"}));

    // Freeing the lists also set both pointers to null, so they can be used again. With a single
    // pad on a side the filter's name is enough and the pad's name is left out.
    ASSERT_GE(avfilter_graph_parse2(lib.get(), "[v]null[w]", &inputs, &outputs), 0);
    EXPECT_EQ(describe_pad(*inputs, true), "null");
    EXPECT_EQ(describe_pad(*outputs, false), "null");
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
}

// Fills a frame of this format with a constant per channel.
void fill_constant(AVFrame* frame, const std::vector<int>& values)
{
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    for (int s = 0; s < frame->nb_samples; s++) {
        for (int c = 0; c < channels; c++) {
            const int v = values[static_cast<std::size_t>(c)];
            // Interleaved formats keep all channels in one buffer, so sample 3 of channel 1 in
            // stereo is at 3 * 2 + 1 = 7. Planar formats have a buffer per channel, indexed by the
            // sample alone. Floats are divided by 32768 to bring them to the range of -1 to 1.
            switch (format) {
            case AV_SAMPLE_FMT_S16:
                reinterpret_cast<std::int16_t*>(frame->data[0])[s * channels + c] = static_cast<std::int16_t>(v);
                break;
            case AV_SAMPLE_FMT_S16P:
                reinterpret_cast<std::int16_t*>(frame->extended_data[c])[s] = static_cast<std::int16_t>(v);
                break;
            case AV_SAMPLE_FMT_FLT:
                reinterpret_cast<float*>(frame->data[0])[s * channels + c] = static_cast<float>(v) / 32768;
                break;
            case AV_SAMPLE_FMT_FLTP:
                reinterpret_cast<float*>(frame->extended_data[c])[s] = static_cast<float>(v) / 32768;
                break;
            default:
                FAIL() << "unexpected decoder sample format " << av_get_sample_fmt_name(format);
            }
        }
    }
}

TEST_F(FiltergraphTest, MergingGraphPutsEachTrackOnItsSideInEncoderSizedFrames)
{
    // Track 0 carries 1000 and 3000 on its channels, track 1 5000 and 7000;
    // each side of the output is the mean of one track's channels.
    const int track_values[2][2] = {{1000, 3000}, {5000, 7000}};
    // Indexed by track, not by side: for the order {1, 0} the left side must be track_side[1],
    // 6000, and the right side 2000.
    const int track_side[2] = {2000, 6000};
    for (const TrackOrder c : kTrackOrders) {
        SCOPED_TRACE(merging_graph(c.first, c.second));
        open(two_tracks_);
        ASSERT_EQ(append_complex_graph(merging_graph(c.first, c.second).c_str()), 0);
        ASSERT_EQ(prepare_complex_graphs(), 0);
        add_output_file();
        OutputStreamState& ost = add_output_stream("mp2");
        // The same rate as the frames sent below, so no resampling changes their number. The
        // sample format is left open, and the sink must settle on one that the encoder takes.
        ost.enc_ctx->sample_rate = 48000;
        ost.enc_ctx->frame_size = 1152;  // as the opened encoder reports it
        FilterGraphState& g = graph(0);
        // The sink is built for the encoder of the stream it feeds, so the binding has to be done
        // before the set-up.
        bind_by_hand(*g.output_pads[0], ost);

        ASSERT_EQ(setup_complex_graphs(), 0);
        ASSERT_TRUE(g.lib_graph);
        EXPECT_EQ(g.built_once, 1);
        // amerge has two inputs, so its pads are named; pan has a single output and goes by the
        // filter's name alone.
        EXPECT_EQ(g.input_pads[0]->display_name, "amerge:in0");
        EXPECT_EQ(g.input_pads[1]->display_name, "amerge:in1");
        EXPECT_EQ(g.output_pads[0]->display_name, "pan");
        AVFilterContext* sink = g.output_pads[0]->sink;
        ASSERT_TRUE(sink);
        // Filters made by the engine carry the file and stream numbers in their names, which is
        // how these tests look them up in the library graph.
        EXPECT_STREQ(sink->name, "output stream 0:0");
        EXPECT_EQ(av_buffersink_get_sample_rate(sink), 48000);
        EXPECT_EQ(av_buffersink_get_format(sink), AV_SAMPLE_FMT_S16);
        EXPECT_EQ(av_buffersink_get_channels(sink), 2);
        // Both orders expect the same two names, since the source is named after its stream and
        // not after the amerge input it leads to.
        ASSERT_TRUE(avfilter_graph_get_filter(g.lib_graph.get(), "graph 0 input from stream 0:2"));
        ASSERT_TRUE(avfilter_graph_get_filter(g.lib_graph.get(), "graph 0 input from stream 0:3"));

        // Ten frames of 1000 samples into each input, as decoded frames would come.
        for (int track = 0; track < 2; track++) {
            InputStreamState& ist = stream(kTrack0 + track);
            // Reached through the stream, as decoded frames would be. Track 0 thus lands on
            // amerge's second input when the order is {1, 0}.
            InputFilterPad* pad = ist.filter_pads.at(0);
            for (int n = 0; n < 10; n++) {
                FramePtr frame(av_frame_alloc());
                // Must agree with the parameters the source was built with, so the format and the
                // layout are taken from the decoder.
                frame->format = ist.dec_ctx->sample_fmt;
                frame->sample_rate = 48000;
                ASSERT_EQ(av_channel_layout_copy(&frame->ch_layout, &ist.dec_ctx->ch_layout), 0);
                frame->nb_samples = 1000;
                // The timestamp counts samples: frame 3 starts at 3000, right where frame 2 ends,
                // so there are no gaps or overlaps.
                frame->pts = n * 1000;
                // Allocates by format, layout and sample count, so those three have to be set
                // first.
                ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
                fill_constant(frame.get(), {track_values[track][0], track_values[track][1]});
                // The source takes over the frame's data and leaves the frame empty, which is why
                // each turn allocates a new one.
                ASSERT_GE(av_buffersrc_add_frame(pad->source, frame.get()), 0);
            }
            // A null frame marks the end of this input. Without it the graph would wait for more,
            // and the last, shorter frame would not come out.
            ASSERT_GE(av_buffersrc_add_frame(pad->source, nullptr), 0);
        }

        std::vector<int> sizes;
        int checked = 0;
        FramePtr out(av_frame_alloc());
        // The call turns negative when the graph has nothing more to give, which after both inputs
        // have ended means the end of the stream.
        while (av_buffersink_get_frame(sink, out.get()) >= 0) {
            sizes.push_back(out->nb_samples);
            const auto* samples = reinterpret_cast<const std::int16_t*>(out->data[0]);
            // Taken from the middle of the frame, away from its edges.
            const int middle = out->nb_samples / 2;
            // Interleaved stereo, so left is at 2 * middle and right next to it. The "<" in the
            // pan scales the gains to a sum of 1, so 1000 and 3000 become 2000 and not 4000. The
            // tolerance of 2 allows for rounding in the conversions.
            EXPECT_NEAR(samples[2 * middle], track_side[c.first], 2);
            EXPECT_NEAR(samples[2 * middle + 1], track_side[c.second], 2);
            checked++;
            // Drops the data of this frame before the same object receives the next one; otherwise
            // the buffers would leak.
            av_frame_unref(out.get());
        }
        // Ten frames of 1000 make 10000 samples, which is eight frames of 1152 (9216 samples) and
        // a rest of 784.
        ASSERT_GE(sizes.size(), 8u);
        // All but the last must have exactly the size the encoder asked for. Writing i + 1 on the
        // left avoids the wrap-around of size() - 1 for an empty list.
        for (std::size_t i = 0; i + 1 < sizes.size(); i++)
            EXPECT_EQ(sizes[i], 1152) << "frame " << i;
        EXPECT_LE(sizes.back(), 1152);
        EXPECT_GT(checked, 0);
        test::clear_engine_lists();
    }
}

TEST_F(FiltergraphTest, UnboundLabelledOutputFailsTheBuild)
{
    open(two_tracks_);
    ASSERT_EQ(append_complex_graph(merging_graph(0, 1).c_str()), 0);
    ASSERT_EQ(prepare_complex_graphs(), 0);
    LogCapture log;
    // The inputs are bound but no output stream has claimed "aout". The failure comes before the
    // graph counts as built, so built_once stays 0.
    EXPECT_LT(setup_complex_graphs(), 0);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Filter pan has a unconnected output\n")) << log.text();
    EXPECT_EQ(graph(0).built_once, 0);
}

TEST_F(FiltergraphTest, InputDurationAndStartBecomeATrimOnTheSource)
{
    // Input options and the trim filter they should lead to. The two expected values are compared
    // only if a trim is expected.
    struct Case {
        const char* name;
        std::int64_t ss;
        int accurate_seek;
        std::int64_t t;
        std::int64_t start;     // "starti" of the trim; INT64_MAX: unset
        std::int64_t duration;  // "durationi"; 0: unset
        bool trim;
    };
    // Times are in microseconds, so 400000 is 0.4 s. An accurate start gives a trim from 0, not
    // from 200000, because the requested position is time zero for the graph. An inaccurate start
    // leaves the trim's start unset, so what is decoded ahead of the position is kept, and only
    // the duration causes a trim.
    const Case cases[] = {
        {"nothing", AV_NOPTS_VALUE, 1, kNoLimit, 0, 0, false},
        {"duration", AV_NOPTS_VALUE, 1, 400000, INT64_MAX, 400000, true},
        {"accurate start", 200000, 1, kNoLimit, 0, 0, true},
        {"inaccurate start", 200000, 0, 400000, INT64_MAX, 400000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputOptions in;
        in.options.ss = c.ss;
        in.options.accurate_seek = c.accurate_seek;
        in.options.t = c.t;
        ASSERT_EQ(open_input(in.options, two_tracks_.c_str()), 0);
        ASSERT_EQ(append_complex_graph("[0:a:0]anull[a]"), 0);
        ASSERT_EQ(prepare_complex_graphs(), 0);
        add_output_file();
        // The output has to be bound even though only the input side is examined, since the set-up
        // refuses an unconnected output.
        bind_by_hand(*graph(0).output_pads[0], add_output_stream("mp2"));
        ASSERT_EQ(setup_complex_graphs(), 0);

        AVFilterContext* trim = avfilter_graph_get_filter(graph(0).lib_graph.get(), "trim for input stream 0:2");
        // Checks both directions: the trim must be there when wanted, and must not be inserted
        // when there is nothing to cut.
        ASSERT_EQ(trim != nullptr, c.trim);
        if (trim) {
            EXPECT_STREQ(trim->filter->name, "atrim");
            // A value that matches none of the expected ones, so a read that leaves it untouched
            // is noticed.
            std::int64_t value = -1;
            // The options belong to the filter's private data, which the lookup reaches only with
            // the search through children.
            ASSERT_GE(av_opt_get_int(trim, "starti", AV_OPT_SEARCH_CHILDREN, &value), 0);
            EXPECT_EQ(value, c.start);
            ASSERT_GE(av_opt_get_int(trim, "durationi", AV_OPT_SEARCH_CHILDREN, &value), 0);
            EXPECT_EQ(value, c.duration);
        }
        test::clear_engine_lists();
    }
}

TEST_F(FiltergraphTest, SimpleVideoGraphScalesAndConvertsForTheEncoder)
{
    open(two_tracks_);
    add_output_file();
    OutputStreamState& ost = add_output_stream("mpeg2video");
    // A size smaller than the song's PAL picture, so the graph has to scale; the encoder context
    // is where the requested size is read from.
    ost.enc_ctx->width = 352;
    ost.enc_ctx->height = 288;
    FilterGraphState* g = make_simple_graph(stream(kVideo), ost);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->is_simple());
    EXPECT_EQ(g->position, 0);
    // A simple graph is bound at both ends as soon as it is made, so no prepare or bind step
    // follows.
    EXPECT_EQ(ost.graph_pad, g->output_pads.at(0).get());
    ASSERT_EQ(stream(kVideo).filter_pads.size(), 1u);
    EXPECT_EQ(stream(kVideo).filter_pads[0], g->input_pads.at(0).get());

    ASSERT_EQ(build_graph(*g), 0);
    AVFilterContext* scaler = avfilter_graph_get_filter(g->lib_graph.get(), "scaler for output stream 0:0");
    ASSERT_TRUE(scaler);
    EXPECT_STREQ(scaler->filter->name, "scale");
    // av_opt_get returns a newly allocated string, which the caller has to free.
    std::uint8_t* width = nullptr;
    ASSERT_GE(av_opt_get(scaler, "w", AV_OPT_SEARCH_CHILDREN, &width), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(width), "352");
    av_free(width);
    // This filter limits the pixel format to what the encoder accepts, which for the sink below
    // means planar YUV 4:2:0.
    AVFilterContext* format = avfilter_graph_get_filter(g->lib_graph.get(), "format");
    ASSERT_TRUE(format);
    EXPECT_STREQ(format->filter->name, "format");

    AVFilterContext* sink = g->output_pads[0]->sink;
    EXPECT_EQ(av_buffersink_get_w(sink), 352);
    EXPECT_EQ(av_buffersink_get_h(sink), 288);
    EXPECT_EQ(av_buffersink_get_format(sink), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(g->input_pads[0]->display_name, "null");

    // A rebuild starts from a new library graph.
    const AVFilterGraph* before = g->lib_graph.get();
    ASSERT_EQ(build_graph(*g), 0);
    EXPECT_NE(g->lib_graph.get(), before);
    // A flag and not a counter: it is still 1 after the second build.
    EXPECT_EQ(g->built_once, 1);
}

TEST_F(FiltergraphTest, SimpleGraphMustHaveOneInputAndOneOutput)
{
    struct Case {
        const char* text;
        const char* inputs;
        const char* outputs;
    };
    // "split" has one input and two outputs, "nullsrc" has no input at all, and the chain of both
    // is wrong on either side. The message gives any number above one as ">1".
    for (const Case c : {Case{"split", "1", ">1"}, Case{"nullsrc", "0", "1"}, Case{"nullsrc,split", "0", ">1"}}) {
        SCOPED_TRACE(c.text);
        open(two_tracks_);
        add_output_file();
        OutputStreamState& ost = add_output_stream("mpeg2video");
        ost.avfilter = c.text;
        FilterGraphState* g = make_simple_graph(stream(kVideo), ost);
        // Making the graph does not look at the filter text's pads; the count is checked when it
        // is built.
        ASSERT_TRUE(g);
        LogCapture log;
        EXPECT_EQ(build_graph(*g), AVERROR(EINVAL));
        EXPECT_TRUE(log.has(AV_LOG_ERROR, std::string("Simple filtergraph '") + c.text +
                                              "' was expected to have exactly 1 input and 1 output. However, it had " +
                                              c.inputs + " input(s) and " + c.outputs +
                                              " output(s). Please adjust, or use a complex filtergraph "
                                              "(-filter_complex) instead.\n"))
            << log.text();
        test::clear_engine_lists();
    }
}

TEST_F(FiltergraphTest, SourceMustMatchTheStreamType)
{
    open(two_tracks_);
    add_output_file();
    struct Case {
        int stream;
        const char* encoder;
        const char* text;
        const char* message;
    };
    // The filter and the encoder agree in type in both cases, so the only mismatch is between the
    // filter and the input stream.
    const Case cases[] = {
        {kTrack0, "mpeg2video", "null", "Cannot connect video filter to audio input\n"},
        {kVideo, "mp2", "anull", "Cannot connect audio filter to non audio input\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Both cases add to the same output file, and each takes a different input stream, so
        // nothing has to be cleared between them.
        OutputStreamState& ost = add_output_stream(c.encoder);
        ost.avfilter = c.text;
        FilterGraphState* g = make_simple_graph(stream(c.stream), ost);
        ASSERT_TRUE(g);
        LogCapture log;
        EXPECT_EQ(build_graph(*g), AVERROR(EINVAL));
        EXPECT_TRUE(log.has(AV_LOG_ERROR, c.message)) << log.text();
    }
}

TEST_F(FiltergraphTest, ChannelMapBecomesAPanBeforeTheSink)
{
    open(two_tracks_);
    add_output_file();
    OutputStreamState& ost = add_output_stream("mp2");
    // Position is the output channel and value the input channel: the first entry, 1, becomes
    // "c0=c1". The 0x3 in the message is the channel mask for front left and front right.
    ost.audio_channels_map = {1, 0};  // swap left and right
    FilterGraphState* g = make_simple_graph(stream(kTrack0), ost);
    ASSERT_TRUE(g);
    LogCapture log;
    ASSERT_EQ(build_graph(*g), 0);
    EXPECT_TRUE(log.has(AV_LOG_INFO, "-map_channel is forwarded to lavfi similarly to -af pan=0x3|c0=c1|c1=c0.\n"))
        << log.text();
    AVFilterContext* pan = avfilter_graph_get_filter(g->lib_graph.get(), "pan");
    ASSERT_TRUE(pan);
    EXPECT_STREQ(pan->filter->name, "pan");
}

// Binding a complex graph's output creates its stream in the output file
// being opened; stream copy and a filter of its own are refused.
class BindOutputPadTest : public FiltergraphTest {
protected:
    // Stops right before the binding under test: one graph with its inputs bound, its audio output
    // pending as "aout", and an output file without streams.
    void SetUp() override
    {
        FiltergraphTest::SetUp();
        open(two_tracks_);
        ASSERT_EQ(append_complex_graph(merging_graph(0, 1).c_str()), 0);
        ASSERT_EQ(prepare_complex_graphs(), 0);
        add_output_file();
    }
    OutputFilterPad& pad() { return *graph(0).output_pads.at(0); }
    FileOptions options;
};

TEST_F(BindOutputPadTest, CreatesAnAudioStreamBoundBothWays)
{
    // The new stream goes into the file passed in, and its type comes from the pad, as the options
    // are empty.
    ASSERT_EQ(bind_output_pad(pad(), options, *engine_state().output_files.back()), 0);
    ASSERT_EQ(engine_state().output_streams.size(), 1u);
    OutputStreamState& ost = *engine_state().output_streams[0];
    EXPECT_EQ(pad().stream, &ost);
    EXPECT_EQ(ost.graph_pad, &pad());
    // There is no input stream behind this output; its frames come from the graph.
    EXPECT_EQ(ost.source_index, -1);
    EXPECT_EQ(ost.st->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    // An empty label means that the output is taken, so the later build does not report it as
    // unconnected.
    EXPECT_FALSE(pad().pending_label.has_value());
}

TEST_F(BindOutputPadTest, RefusesStreamCopyAndFiltersOfItsOwn)
{
    struct Case {
        const char* name;
        // A plain function pointer, which the lambdas in the table can convert to because they
        // capture nothing.
        void (*set_up)(FileOptions&);
        const char* message;
    };
    // Both options use the specifier "a", so they apply to the audio stream that the binding
    // creates.
    const Case cases[] = {
        {"copy", [](FileOptions& o) { InputOptions::add(o.codec, "a", "copy"); },
         "Streamcopy requested for output stream 0:0, which is fed from a complex filtergraph. Filtering and "
         "streamcopy cannot be used together.\n"},
        {"filter", [](FileOptions& o) { InputOptions::add(o.filter, "a", "volume=2"); },
         "Filtergraph 'volume=2' was specified through the -vf/-af/-filter option for output stream 0:0, which is fed "
         "from a complex filtergraph.\n-vf/-af/-filter and -filter_complex cannot be used together for the same "
         "stream.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Streams go before files, as each points into its file's format context. The new file
        // makes the next stream 0:0 again, as the messages expect.
        engine_state().output_streams.clear();
        engine_state().output_files.clear();
        add_output_file();
        // Clears any pointer left by the refused attempt before, whose stream has just been
        // destroyed.
        pad().stream = nullptr;
        FileOptions o;
        c.set_up(o);
        LogCapture log;
        EXPECT_EQ(bind_output_pad(pad(), o, *engine_state().output_files.back()), AVERROR(EINVAL));
        EXPECT_TRUE(log.has(AV_LOG_ERROR, c.message)) << log.text();
    }
}

}  // namespace
}  // namespace cantora::engine
