// The per-file option record filled from one input or output group.
//
// A FileOptions lives from the start of its group's application to the end of
// that file's opening. Per-stream options are lists in command-line order;
// which entry applies to a stream is decided by the lookups in
// option_framework.h (per-stream: last match wins; per-type; last-given).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace cantora::engine {

struct ArgumentGroup;

// One occurrence of a per-stream option. Which value field is used depends on
// the option's kind.
struct StreamOptionValue {
    std::string specifier;  // text after the first ':' of the key; empty matches every stream
    std::string str;
    int i = 0;
    std::int64_t i64 = 0;
    float f = 0;
    double dbl = 0;
};

using StreamOptionList = std::vector<StreamOptionValue>;

struct MapRequest {
    int disabled = 0;
    int file_index = 0;
    int stream_index = 0;
    int sync_file_index = 0;
    int sync_stream_index = 0;
    std::string linklabel;  // a complex graph output label, instead of the indices
};

struct ChannelMapRequest {
    int file_idx = 0;
    int stream_idx = 0;
    int channel_idx = 0;  // -1: a silent channel
    int ofile_idx = -1;   // -1: any
    int ostream_idx = -1; // -1: any
};

inline constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

struct FileOptions {
    ArgumentGroup* group = nullptr;

    // both
    std::int64_t ss = AV_NOPTS_VALUE;
    std::string f;
    StreamOptionList codec;  // "c" and "codec"
    StreamOptionList ac;
    StreamOptionList ar;
    StreamOptionList r;
    StreamOptionList s;
    StreamOptionList pix_fmt;
    StreamOptionList tag;
    StreamOptionList top;
    std::int64_t t = kNoLimit;

    // input
    std::int64_t sseof = AV_NOPTS_VALUE;
    int seek_timestamp = 0;
    std::int64_t itsoffset = 0;
    int re = 0;
    int accurate_seek = 1;
    int thread_queue_size = 0;
    StreamOptionList itsscale;
    StreamOptionList dump_attachment;
    StreamOptionList hwaccel;
    StreamOptionList hwaccel_device;
    StreamOptionList autorotate;
    StreamOptionList reinit_filter;
    StreamOptionList fix_sub_duration;
    StreamOptionList canvas_size;
    StreamOptionList guess_layout_max;
    StreamOptionList discard;

    // output
    std::vector<MapRequest> map;
    std::vector<ChannelMapRequest> map_channel;
    int metadata_global_manual = 0;
    int metadata_streams_manual = 0;
    int metadata_chapters_manual = 0;
    std::vector<std::string> attach;
    int map_chapters = std::numeric_limits<int>::max();  // automatic
    std::int64_t to = kNoLimit;
    std::uint64_t fs = std::numeric_limits<std::uint64_t>::max();
    float muxpreload = 0;
    float muxdelay = 0.7f;
    int shortest = 0;
    int vn = 0;
    int an = 0;
    int sn = 0;
    int dn = 0;
    std::vector<int> streamid;
    StreamOptionList metadata;
    StreamOptionList frames;
    StreamOptionList bsf;
    StreamOptionList sample_fmt;
    StreamOptionList q;
    StreamOptionList force_key_frames;
    StreamOptionList force_fps;
    StreamOptionList aspect;
    StreamOptionList rc_override;
    StreamOptionList intra_matrix;
    StreamOptionList inter_matrix;
    StreamOptionList chroma_intra_matrix;
    StreamOptionList map_metadata;
    StreamOptionList pre;
    StreamOptionList copyinkf;
    StreamOptionList copypriorss;
    StreamOptionList filter;
    StreamOptionList filter_script;
    StreamOptionList pass;
    StreamOptionList passlogfile;
    StreamOptionList apad;
    StreamOptionList disposition;
};

}  // namespace cantora::engine
