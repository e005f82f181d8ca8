// Filtergraphs: simple (one per encoded stream) and complex (-filter_complex).
//
// Every decoded audio or video frame reaches its encoder through a graph. A
// complex graph is created by append_complex_graph while options are parsed,
// its inputs are bound to input streams by prepare_complex_graphs once the
// inputs are open, its outputs to output streams by bind_output_pad while the
// outputs open, and it is built by setup_complex_graphs. A simple graph is
// made and built by the transcoding set-up (make_simple_graph, build_graph).
// build_graph is also the rebuild after an input's frames changed: it starts
// from a new library graph each time (frames queued in the old one are lost).
//
// The graphs live in engine_state().graph_filters and own their pads and
// their library graph; the buffer sources and sinks belong to the library
// graph. Pads and streams point at each other without owning: the records of
// a run are released together by the clean-up. Engine thread only.
#pragma once

#include "engine/ffmpeg_ptr.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVFilterInOut;

namespace cantora::engine {

struct FileOptions;
struct FilterGraphState;
struct InputStreamState;
struct OutputFileState;
struct OutputStreamState;

struct InputFilterPad {
    AVFilterContext* source = nullptr;  // "buffer"/"abuffer" of the latest build
    InputStreamState* stream = nullptr;
    FilterGraphState* owner = nullptr;
    std::string display_name;  // describe_pad, refreshed at each build
};

struct OutputFilterPad {
    AVFilterContext* sink = nullptr;  // "buffersink"/"abuffersink" of the latest build
    OutputStreamState* stream = nullptr;  // null until bound
    FilterGraphState* owner = nullptr;
    std::string display_name;
    // A complex graph's label not yet bound to a stream; absent for an
    // unlabelled output and once bound, so that one label binds once.
    std::optional<std::string> pending_label;
    AVMediaType media_type = AVMEDIA_TYPE_UNKNOWN;
};

struct FilterGraphState {
    int position = 0;                        // in graph_filters
    std::optional<std::string> description;  // absent: a simple graph
    FilterGraphPtr lib_graph;                // absent until the first build
    int built_once = 0;
    std::vector<std::unique_ptr<InputFilterPad>> input_pads;    // order of the text's open inputs
    std::vector<std::unique_ptr<OutputFilterPad>> output_pads;  // order of the text's open outputs

    bool is_simple() const { return !description.has_value(); }
};

// Handler of "-filter_complex" and "-lavfi" (and of "-filter_complex_script"
// with the file's contents): appends a complex graph with this text. 0.
int append_complex_graph(const char* description);

// Parses each complex graph's text, binds its open inputs to input streams
// and creates its output pads. 0 or a negative code.
int prepare_complex_graphs();

// Binds one open input of a complex graph to an input stream.
int bind_input_pad(FilterGraphState& graph, const AVFilterInOut& input);

// Creates the output stream that a complex graph's output feeds, in the
// output file being opened (the last one). 0 or AVERROR(EINVAL).
int bind_output_pad(OutputFilterPad& pad, FileOptions& options, OutputFileState& file);

// Builds every complex graph that is not built yet. 0 or the first failure.
int setup_complex_graphs();

// Builds (or rebuilds) a graph with its source and sink chains. 0 or a
// negative code; a partly built library graph stays in the record.
int build_graph(FilterGraphState& graph);

// A simple graph from ist to ost, appended to the run; null when out of memory.
FilterGraphState* make_simple_graph(InputStreamState& ist, OutputStreamState& ost);

// 1 when one of the graph's inputs is bound to ist, else 0.
int feeds_graph(const FilterGraphState& graph, const InputStreamState& ist);

// The filter's name, plus ":" and the pad's name when the filter has more
// than one pad on that side ("amerge:in1").
std::string describe_pad(const AVFilterInOut& inout, bool is_input);

// The encoder's format nearest to wanted (with a warning when wanted is set
// and not supported).
AVPixelFormat pick_pixel_format(const AVCodecContext* enc_ctx, const AVCodec* codec, AVPixelFormat wanted);

}  // namespace cantora::engine
