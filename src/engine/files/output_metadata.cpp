// Metadata maps and chapter copies of output files.
#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/options/option_framework.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace cantora::engine {

// The defaults are written first, so empty text already leaves a usable result. stream_spec may
// end up pointing into text, so text must outlive it. The index is not range-checked here;
// indexed_metadata does that.
int parse_metadata_specifier(const char* text, char* type, int* index, const char** stream_spec)
{
    *type = 'g';
    *index = 0;
    *stream_spec = "";
    if (!*text)
        return 0;
    *type = *text;
    switch (*text) {
    case 'g':
        return 0;
    case 's':
        // "s" alone gives an empty stream specifier, "s:a:0" gives "a:0", and "sx" is refused.
        if (text[1] && text[1] != ':') {
            av_log(nullptr, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", text);
            return -1;
        }
        *stream_spec = text[1] ? text + 2 : "";
        return 0;
    case 'c':
    case 'p':
        // Without a colon the index stays 0, so "c" and "c:0" both name the first chapter.
        if (text[1] == ':')
            *index = static_cast<int>(std::strtol(text + 2, nullptr, 0));
        return 0;
    default:
        av_log(nullptr, AV_LOG_FATAL, "Invalid metadata type %c.\n", *text);
        return -1;
    }
}

namespace {

// The dictionary a 'g', 'c' or 'p' specifier names; null after a message.
AVDictionary** indexed_metadata(AVFormatContext* ctx, char type, int index)
{
    // The address of the dictionary pointer is returned because av_dict_copy allocates a
    // dictionary that is still null and must store it in place. Type 's' ends in the default case:
    // apply_metadata_map resolves streams itself.
    switch (type) {
    case 'g':
        return &ctx->metadata;
    case 'c':
        if (index < 0 || index >= static_cast<int>(ctx->nb_chapters)) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n", "chapter", index);
            return nullptr;
        }
        return &ctx->chapters[index]->metadata;
    case 'p':
        if (index < 0 || index >= static_cast<int>(ctx->nb_programs)) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid %s index %d while processing metadata maps.\n", "program", index);
            return nullptr;
        }
        return &ctx->programs[index]->metadata;
    default:
        return nullptr;
    }
}

}  // namespace

int apply_metadata_map(const char* outspec, const char* inspec, AVFormatContext* oc, AVFormatContext* ic,
                       FileOptions& o)
{
    char out_type = 0, in_type = 0;
    int out_index = 0, in_index = 0;
    const char* out_stream_spec = nullptr;
    const char* in_stream_spec = nullptr;
    if (parse_metadata_specifier(outspec, &out_type, &out_index, &out_stream_spec) < 0 ||
        parse_metadata_specifier(inspec, &in_type, &in_index, &in_stream_spec) < 0)
        return -1;

    if (!ic) {
        // An empty outspec parses as 'g' but stands for all three kinds here, hence the test on
        // the text. An explicit "g" sets only the global flag.
        const bool all = !*outspec;
        if (all || out_type == 'g')
            o.metadata_global_manual = 1;
        if (all || out_type == 's')
            o.metadata_streams_manual = 1;
        if (all || out_type == 'c')
            o.metadata_chapters_manual = 1;
        return 0;
    }

    // Both ends of the map count: copying from "g" to "s:0" sets the global and the stream flag.
    if (in_type == 'g' || out_type == 'g')
        o.metadata_global_manual = 1;
    if (in_type == 's' || out_type == 's')
        o.metadata_streams_manual = 1;
    if (in_type == 'c' || out_type == 'c')
        o.metadata_chapters_manual = 1;

    AVDictionary* source = nullptr;
    if (in_type == 's') {
        bool found = false;
        // The first match is the source. The dictionary is only borrowed, and a null one just
        // means there is nothing to copy.
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            const int r = stream_matches_specifier(ic, ic->streams[i], in_stream_spec);
            if (r < 0)
                return -1;
            if (r > 0) {
                source = ic->streams[i]->metadata;
                found = true;
                break;
            }
        }
        if (!found) {
            av_log(nullptr, AV_LOG_FATAL, "Stream specifier %s does not match  any streams.\n", in_stream_spec);
            return -1;
        }
    } else {
        AVDictionary** d = indexed_metadata(ic, in_type, in_index);
        if (!d)
            return -1;
        source = *d;
    }

    if (out_type == 's') {
        // Every matching stream gets the copy. Unlike on the input side, finding no match is not
        // an error.
        for (unsigned i = 0; i < oc->nb_streams; i++) {
            const int r = stream_matches_specifier(oc, oc->streams[i], out_stream_spec);
            if (r < 0)
                return -1;
            if (r > 0 && av_dict_copy(&oc->streams[i]->metadata, source, AV_DICT_DONT_OVERWRITE) < 0)
                return AVERROR(ENOMEM);
        }
        return 0;
    }
    AVDictionary** target = indexed_metadata(oc, out_type, out_index);
    if (!target)
        return -1;
    if (av_dict_copy(target, source, AV_DICT_DONT_OVERWRITE) < 0)
        return AVERROR(ENOMEM);
    return 0;
}

int copy_input_chapters(const InputFileState& ifile, OutputFileState& ofile, bool copy_metadata)
{
    const AVFormatContext* is = ifile.ctx.get();
    AVFormatContext* os = ofile.ctx.get();
    if (!is->nb_chapters)
        return 0;

    // Room for all input chapters is made at once, but nb_chapters grows only as entries are
    // stored, so skipped chapters or a failed allocation leave spare slots, not counted null
    // entries.
    auto* grown = static_cast<AVChapter**>(
        av_realloc_array(os->chapters, is->nb_chapters + os->nb_chapters, sizeof(*os->chapters)));
    if (!grown)
        return AVERROR(ENOMEM);
    os->chapters = grown;

    const std::int64_t start = ofile.start_time == AV_NOPTS_VALUE ? 0 : ofile.start_time;
    for (unsigned i = 0; i < is->nb_chapters; i++) {
        const AVChapter* in_ch = is->chapters[i];
        // The window is computed in the chapter's own time base. With a 10 s start, no timestamp
        // offset, a 3 s limit and a 1/1000 base, ts_off is 10000 and rt is 3000: a chapter from
        // 5000 to 15000 becomes 0 to 3000.
        const std::int64_t ts_off = av_rescale_q(start - ifile.timestamp_offset, AV_TIME_BASE_Q, in_ch->time_base);
        const std::int64_t rt = ofile.recording_time == kNoLimit
                                    ? INT64_MAX
                                    : av_rescale_q(ofile.recording_time, AV_TIME_BASE_Q, in_ch->time_base);
        if (in_ch->end < ts_off)
            continue;
        // Stopping here relies on chapters being in ascending start order. In the example above, a
        // chapter starting at 13001 ends the loop.
        if (rt != INT64_MAX && in_ch->start > rt + ts_off)
            break;

        auto* out_ch = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (!out_ch)
            return AVERROR(ENOMEM);
        out_ch->id = in_ch->id;
        out_ch->time_base = in_ch->time_base;
        out_ch->start = std::max<std::int64_t>(0, in_ch->start - ts_off);
        out_ch->end = std::min(rt, in_ch->end - ts_off);
        // out_ch is not yet in os, so it has to be freed by hand; chapters stored earlier stay
        // with os.
        if (copy_metadata && av_dict_copy(&out_ch->metadata, in_ch->metadata, 0) < 0) {
            av_dict_free(&out_ch->metadata);
            av_free(out_ch);
            return AVERROR(ENOMEM);
        }
        os->chapters[os->nb_chapters++] = out_ch;
    }
    return 0;
}

}  // namespace cantora::engine
