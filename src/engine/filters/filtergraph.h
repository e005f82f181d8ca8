// Filtergraphs: simple (one per encoded stream) and complex (-filter_complex).
//
// Every decoded audio or video frame reaches its encoder through a graph. A
// complex graph is created by append_complex_graph while options are parsed,
// its inputs are bound to input streams by prepare_complex_graphs once the
// inputs are open, its outputs to output streams by bind_output_pad
// (files/output_stream.h) while the outputs open, and it is built by
// setup_complex_graphs. A simple graph is made and built by the transcoding
// set-up (make_simple_graph, build_graph). build_graph is also the rebuild
// after an input's frames changed: it starts from a new library graph each
// time (frames queued in the old one are lost).
//
// The graphs and their pads are records of the run (state/filtergraph_state.h).
// Engine thread only.
#pragma once

#include "engine/ffmpeg_ptr.h"
#include "engine/state/filtergraph_state.h"

#include <string>

struct AVFilterInOut;

namespace cantora::engine {

struct InputStreamState;
struct OutputStreamState;

// Handler of "-filter_complex" and "-lavfi" (and of "-filter_complex_script"
// with the file's contents): appends a complex graph with this text. 0.
int append_complex_graph(const char* description);

// Parses each complex graph's text, binds its open inputs to input streams
// and creates its output pads. 0 or a negative code.
int prepare_complex_graphs();

// Binds one open input of a complex graph to an input stream.
int bind_input_pad(FilterGraphState& graph, const AVFilterInOut& input);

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
