// The records of the filtergraphs and their pads.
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

namespace cantora::engine {

struct FilterGraphState;
struct InputStreamState;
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

}  // namespace cantora::engine
