/*
 * Creates the streams of an output file and fills their records from the per-stream options. All
 * kinds of stream go through create_output_stream, which adds the stream to the muxer context,
 * picks the encoder and applies the common options; the function for the kind then adds its own. A
 * stream is fed by an input stream, named by source_index, or by a complex graph's pad, which
 * bind_output_pad links to it. The records are owned by engine_state(), where the output file must
 * already be the last entry. Failures come back as null or a negative code.
 */
#include "engine/files/output_stream.h"

#include "engine/error_text.h"
#include "engine/files/input_file.h"
#include "engine/files/output_file.h"
#include "engine/options/option_framework.h"
#include "engine/options/stream_file_utils.h"
#include "engine/state/engine_state.h"
#include "engine/state/filtergraph_state.h"

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace cantora::engine {

namespace {

constexpr const char* kDefaultPassLogPrefix = "cantora2pass";

// Per-stream lookups for one new stream. A specifier the library rejects has
// been logged by the lookup; it is remembered and fails the creation.
class StreamLookup {
public:
    StreamLookup(AVFormatContext* oc, AVStream* st) : oc_(oc), st_(st) {}

    // A rejected specifier returns null, just like an option that was not given. Callers can
    // therefore read many options in a row, but must test failed() before they hand out the
    // stream.
    const StreamOptionValue* operator()(const StreamOptionList& list)
    {
        const StreamOptionValue* found = nullptr;
        const int r = lookup_per_stream(list, oc_, st_, &found);
        if (r < 0) {
            error_ = r;
            return nullptr;
        }
        return found;
    }
    const std::string* text(const StreamOptionList& list)
    {
        const StreamOptionValue* v = (*this)(list);
        return v ? &v->str : nullptr;
    }
    bool failed() const { return error_ < 0; }

private:
    AVFormatContext* oc_;
    AVStream* st_;
    int error_ = 0;
};

// Integer with automatic base, or the first four bytes of the text as a
// little-endian value when characters follow the number.
std::uint32_t parse_codec_tag(const std::string& text)
{
    // "0x31637661" is read as a number. "avc1" stops strtoul at its first character, so its bytes
    // 61 76 63 31 are read in little-endian order and give the same 0x31637661. Texts shorter than
    // four characters are padded with zero bytes.
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (*end == '\0')
        return static_cast<std::uint32_t>(value);
    unsigned char bytes[4] = {0, 0, 0, 0};
    std::memcpy(bytes, text.data(), std::min<std::size_t>(4, text.size()));
    return AV_RL32(bytes);
}

// Works in two rounds: the loop checks each filter name and records names and arguments, then the
// library parses the whole text again to build the chain that ost.bsf_ctx takes over.
int setup_bitstream_filters(OutputStreamState& ost, const std::string& text)
{
    std::size_t start = 0;
    // The comparison includes text.size(), so a trailing comma yields one more, empty name, which
    // is refused as unknown. After the last piece start is size + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string piece = text.substr(start, end - start);
        std::string args;
        // Only the first '=' separates the name, so "dump_extra=freq=k" gives the name
        // "dump_extra" and the arguments "freq=k".
        const std::size_t eq = piece.find('=');
        if (eq != std::string::npos) {
            args = piece.substr(eq + 1);
            piece.resize(eq);
        }
        if (!av_bsf_get_by_name(piece.c_str())) {
            av_log(nullptr, AV_LOG_FATAL, "Unknown bitstream filter %s\n", piece.c_str());
            return -1;
        }
        ost.bsf_names.push_back(piece);
        if (!args.empty())
            ost.bsf_args.set(piece.c_str(), args.c_str());
        start = end + 1;
    }
    AVBSFContext* chain = nullptr;
    const int r = av_bsf_list_parse_str(text.c_str(), &chain);
    if (r < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error parsing bitstream filter sequence '%s': %s\n", text.c_str(),
               library_error_text(r).c_str());
        return -1;
    }
    ost.bsf_ctx.reset(chain);
    return 0;
}

// Entries of a ".avpreset" file go under the command line's options.
int apply_avpreset(OutputStreamState& ost, const std::string& name)
{
    // ost.enc must be set; create_output_stream calls this only when an encoder was found.
    IoContextPtr io = open_avpreset_file(name.c_str(), ost.enc->name);
    if (!io) {
        av_log(nullptr, AV_LOG_FATAL, "Preset %s specified for stream %d:%d, but could not be opened.\n",
               name.c_str(), ost.file_index, ost.index);
        return -1;
    }
    std::string line;
    while (read_preset_line(io.get(), line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid line found in the preset file.\n");
            return -1;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        // Not overwriting also means that the first of two lines with the same key wins. The value
        // may itself contain '='.
        ost.encoder_opts.set(key.c_str(), value.c_str(), AV_DICT_DONT_OVERWRITE);
    }
    return 0;
}

const char* media_word(AVMediaType type)
{
    return type == AVMEDIA_TYPE_VIDEO ? "video" : "audio";
}

// Shared by video and audio: the copy refusal and the simple graph text.
int read_filter_texts(OutputStreamState& ost, StreamLookup& lookup, FileOptions& o, AVMediaType type)
{
    // The texts are stored in ost as given, besides the final avfilter. bind_output_pad needs them
    // to tell whether a filter was asked for, which avfilter cannot show because it gets a
    // default.
    const StreamOptionValue* script = lookup(o.filter_script);
    const StreamOptionValue* text = lookup(o.filter);
    if (script)
        ost.filters_script = script->str;
    if (text)
        ost.filters = text->str;
    // Copied packets are never decoded, so a filter has nothing to work on. Without a filter
    // option the function succeeds and leaves avfilter alone.
    if (ost.stream_copy) {
        if (text || script) {
            av_log(nullptr, AV_LOG_ERROR,
                   "%s '%s' was defined for %s output stream %d:%d but codec copy was selected.\n"
                   "Filtering and streamcopy cannot be used together.\n",
                   text ? "Filtergraph" : "Filtergraph script",
                   text ? ost.filters.c_str() : ost.filters_script.c_str(), media_word(type), ost.file_index,
                   ost.index);
            return -1;
        }
        return 0;
    }
    if (text && script) {
        av_log(nullptr, AV_LOG_ERROR, "Both -filter and -filter_script set for output stream #%d:%d.\n",
               ost.file_index, ost.index);
        return -1;
    }
    if (script) {
        std::string contents;
        if (read_text_file(ost.filters_script.c_str(), contents) < 0)
            return -1;
        ost.avfilter = contents;
    } else if (text) {
        ost.avfilter = ost.filters;
    } else {
        // The pass-through filters give an encoded stream a valid graph text even when no filter
        // was requested.
        ost.avfilter = type == AVMEDIA_TYPE_VIDEO ? "null" : "anull";
    }
    return 0;
}

// "start,end,q" items separated by "/".
int parse_rc_override(AVCodecContext* ctx, const std::string& text, int* count)
{
    *count = 0;
    const char* p = text.c_str();
    // For "0,100,20/101,200,-50" the first item gets qscale 20 and factor 1.0, the second qscale 0
    // and factor 0.5: a positive q is a fixed quantiser, a negative one a quality percentage. A
    // trailing "/" leaves an empty item, which fails the parse.
    for (int i = 0; p; i++) {
        int start = 0, end = 0, q = 0;
        if (std::sscanf(p, "%d,%d,%d", &start, &end, &q) != 3) {
            av_log(nullptr, AV_LOG_FATAL, "error parsing rc_override\n");
            return -1;
        }
        // The array belongs to the codec context, which releases it with the library's allocator,
        // so it has to be grown with the same one.
        auto* grown = static_cast<RcOverride*>(av_realloc_array(ctx->rc_override, i + 1, sizeof(RcOverride)));
        if (!grown) {
            av_log(nullptr, AV_LOG_FATAL, "Could not (re)allocate memory for rc_override.\n");
            return -1;
        }
        ctx->rc_override = grown;
        RcOverride& item = ctx->rc_override[i];
        item.start_frame = start;
        item.end_frame = end;
        if (q > 0) {
            item.qscale = q;
            item.quality_factor = 1.0f;
        } else {
            item.qscale = 0;
            item.quality_factor = -q / 100.0f;
        }
        // The count is raised item by item, so it matches the filled entries even if a later item
        // fails.
        ctx->rc_override_count = i + 1;
        *count = i + 1;
        p = std::strchr(p, '/');
        if (p)
            p++;
    }
    return 0;
}

// Reads 64 entries without looking at the size, so the vector must hold at least that many;
// parse_matrix guarantees it. The result is null when the allocation fails, and otherwise passes
// to the codec context.
uint16_t* matrix_copy(const std::vector<std::uint16_t>& coefficients)
{
    auto* m = static_cast<uint16_t*>(av_malloc(sizeof(uint16_t) * 64));
    if (m)
        std::memcpy(m, coefficients.data(), sizeof(uint16_t) * 64);
    return m;
}

// pass is a bit mask: 1 writes statistics, 2 reads them, 3 does both. ost.logfile_prefix has to be
// filled in before the call.
int setup_two_pass(OutputStreamState& ost, int pass, int rc_override_count)
{
    AVCodecContext* ctx = ost.enc_ctx.get();
    if (pass & 1) {
        ctx->flags |= AV_CODEC_FLAG_PASS1;
        // Appending keeps flags the user already gave: "+cgop" becomes "+cgop+pass1". A plain set
        // would replace them.
        ost.encoder_opts.set("flags", "+pass1", AV_DICT_APPEND);
    }
    if (pass & 2) {
        ctx->flags |= AV_CODEC_FLAG_PASS2;
        ost.encoder_opts.set("flags", "+pass2", AV_DICT_APPEND);
    }
    char logfilename[1024];
    // The number is the count of rc_override items: with no prefix and no items the name is
    // "cantora2pass-0.log". Both passes need the same prefix and the same count to arrive at the
    // same file.
    std::snprintf(logfilename, sizeof logfilename, "%s-%d.log",
                  ost.logfile_prefix.empty() ? kDefaultPassLogPrefix : ost.logfile_prefix.c_str(),
                  rc_override_count);
    // libx264 reads and writes its statistics file itself, so it only gets the name, and a "stats"
    // option already present is kept. Other encoders exchange the statistics through the context
    // and need the steps below.
    if (ost.enc && std::strcmp(ost.enc->name, "libx264") == 0) {
        ost.encoder_opts.set("stats", logfilename, AV_DICT_DONT_OVERWRITE);
        return 0;
    }
    // Reading has to come before the pass-1 branch: with pass 3 both use the same file, and
    // opening it with "wb" empties it.
    if (ctx->flags & AV_CODEC_FLAG_PASS2) {
        std::string stats;
        if (read_text_file(logfilename, stats) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error reading log file '%s' for pass-2 encoding\n", logfilename);
            return -1;
        }
        av_freep(&ctx->stats_in);
        ctx->stats_in = av_strdup(stats.c_str());
        if (!ctx->stats_in)
            return AVERROR(ENOMEM);
    }
    if (ctx->flags & AV_CODEC_FLAG_PASS1) {
        std::FILE* f = std::fopen(logfilename, "wb");
        if (!f) {
            av_log(nullptr, AV_LOG_FATAL, "Cannot write log file '%s' for pass-1 encoding: %s\n", logfilename,
                   std::strerror(errno));
            return -1;
        }
        // The record owns the file from here on.
        ost.logfile.reset(f);
    }
    return 0;
}

}  // namespace

// Creates the stream with source index -1, so no input stream is touched. The kind's function
// reads the options as usual, and the checks afterwards refuse what cannot go together with a
// complex graph.
int bind_output_pad(OutputFilterPad& pad, FileOptions& options, OutputFileState& file)
{
    OutputStreamState* ost = nullptr;
    switch (pad.media_type) {
    case AVMEDIA_TYPE_VIDEO:
        ost = create_video_output(options, file.ctx.get(), -1);
        break;
    case AVMEDIA_TYPE_AUDIO:
        ost = create_audio_output(options, file.ctx.get(), -1);
        break;
    default:
        // Left unbound: the graph's build reports the unconnected output.
        av_log(nullptr, AV_LOG_FATAL, "Only video and audio filters are supported currently.\n");
        return 0;
    }
    if (!ost)
        return AVERROR(EINVAL);

    ost->source_index = -1;
    // The link is made before the checks below, so it also exists when they fail. The stream keeps
    // the address of pad, which therefore has to stay where it is.
    ost->graph_pad = &pad;
    pad.stream = ost;

    if (ost->stream_copy) {
        av_log(nullptr, AV_LOG_ERROR,
               "Streamcopy requested for output stream %d:%d, which is fed from a complex filtergraph. Filtering and "
               "streamcopy cannot be used together.\n",
               ost->file_index, ost->index);
        return AVERROR(EINVAL);
    }
    // An encoded stream can carry its own filter text, but the complex graph already is its
    // filter. The raw texts are tested because avfilter is set in either case.
    if (!ost->filters.empty() || !ost->filters_script.empty()) {
        const bool text = !ost->filters.empty();
        const char* opt = text ? "-vf/-af/-filter" : "-filter_script";
        av_log(nullptr, AV_LOG_ERROR,
               "%s '%s' was specified through the %s option for output stream %d:%d, which is fed from a complex "
               "filtergraph.\n%s and -filter_complex cannot be used together for the same stream.\n",
               text ? "Filtergraph" : "Filtergraph script", text ? ost->filters.c_str() : ost->filters_script.c_str(),
               opt, ost->file_index, ost->index, opt);
        return AVERROR(EINVAL);
    }
    // Cleared only once the pad is bound; on the error paths and for an unsupported media type the
    // label stays.
    pad.pending_label.reset();
    return 0;
}

// Null is a normal answer: streams fed by a graph have the source index -1.
InputStreamState* source_stream(const OutputStreamState& ost)
{
    const auto& streams = engine_state().input_streams;
    if (ost.source_index < 0 || ost.source_index >= static_cast<int>(streams.size()))
        return nullptr;
    return streams[static_cast<std::size_t>(ost.source_index)].get();
}

// There are three outcomes: a guessed encoder, stream copy, or the encoder named by the option.
// ost.enc stays null for a copy and may be null after a guess without failing, so later code has
// to test it.
int pick_encoder(FileOptions& o, AVFormatContext* oc, OutputStreamState& ost)
{
    const AVMediaType type = ost.st->codecpar->codec_type;
    const StreamOptionValue* name = nullptr;
    if (lookup_per_stream(o.codec, oc, ost.st, &name) < 0)
        return -1;
    if (!name) {
        // With no codec option, the choice follows from the muxer and the output's name. A missing
        // encoder for the guessed id is not an error at this point.
        const AVCodecID id = av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, type);
        ost.st->codecpar->codec_id = id;
        ost.enc = avcodec_find_encoder(id);
        return 0;
    }
    if (name->str == "copy") {
        ost.stream_copy = 1;
        return 0;
    }
    ost.enc = find_codec_by_name(name->str.c_str(), type, true);
    if (!ost.enc)
        return -1;
    ost.st->codecpar->codec_id = ost.enc->id;
    return 0;
}

// source_index is -1 or a valid index into the opened input streams. The returned pointer is not
// owned by the caller.
OutputStreamState* create_output_stream(FileOptions& o, AVFormatContext* oc, AVMediaType type, int source_index)
{
    EngineState& state = engine_state();
    AVStream* st = avformat_new_stream(oc, nullptr);
    if (!st) {
        av_log(nullptr, AV_LOG_FATAL, "Could not alloc stream.\n");
        return nullptr;
    }
    // The new stream is the last one in oc. The streamid list is indexed by that output position,
    // and streams beyond its end keep the id they have.
    const int idx = static_cast<int>(oc->nb_streams) - 1;
    if (idx < static_cast<int>(o.streamid.size()))
        st->id = o.streamid[static_cast<std::size_t>(idx)];

    // The record enters the list before the steps that can fail, so after a failure it is still
    // there and owned by the state. Each record has its own allocation, so pointers to it survive
    // the growth of the list.
    state.output_streams.push_back(std::make_unique<OutputStreamState>());
    OutputStreamState& ost = *state.output_streams.back();
    // Takes the last output file as the owner, so a file has to be in the list before its streams
    // are created.
    ost.file_index = static_cast<int>(state.output_files.size()) - 1;
    ost.index = idx;
    ost.source_index = source_index;
    ost.st = st;
    // Has to be set before pick_encoder, which reads the type from here, and before lookups, whose
    // specifiers may select by media type.
    st->codecpar->codec_type = type;

    if (pick_encoder(o, oc, ost) < 0)
        return nullptr;

    // A null encoder is allowed here, so copied streams get a context too.
    ost.enc_ctx.reset(avcodec_alloc_context3(ost.enc));
    if (!ost.enc_ctx) {
        av_log(nullptr, AV_LOG_ERROR, "Error allocating the encoding context.\n");
        return nullptr;
    }
    ost.enc_ctx->codec_type = type;

    StreamLookup lookup(oc, st);
    // Static so that the reference below can bind to an empty dictionary when there is no option
    // group.
    static const Dictionary kNoOptions;
    const Dictionary& codec_opts = o.group ? o.group->codec_opts : kNoOptions;
    if (ost.enc) {
        // The command line's options go in first; apply_avpreset then only adds the keys that are
        // still absent.
        ost.encoder_opts = codec_options_for_stream(codec_opts, ost.enc->id, oc, st, ost.enc);
        if (const std::string* preset = lookup.text(o.pre)) {
            if (apply_avpreset(ost, *preset) < 0)
                return nullptr;
        }
    } else {
        ost.encoder_opts = codec_options_for_stream(codec_opts, AV_CODEC_ID_NONE, oc, st, nullptr);
    }

    ost.max_frames = INT64_MAX;
    if (const StreamOptionValue* v = lookup(o.frames))
        ost.max_frames = v->i64;
    // Looks for a -frames without a specifier, which also limits this non-video stream. It only
    // warns, once per stream, and the limit stays in force.
    for (const StreamOptionValue& v : o.frames) {
        if (v.specifier.empty() && type != AVMEDIA_TYPE_VIDEO) {
            av_log(nullptr, AV_LOG_WARNING, "Applying unspecific -frames to non video streams, maybe you meant -vframes ?\n");
            break;
        }
    }

    // -1 stands for "not given", so that an explicit 0 can be told apart.
    ost.copy_prior_start = -1;
    if (const StreamOptionValue* v = lookup(o.copypriorss))
        ost.copy_prior_start = v->i;

    if (const std::string* bsf = lookup.text(o.bsf); bsf && !bsf->empty()) {
        if (setup_bitstream_filters(ost, *bsf) < 0)
            return nullptr;
    }

    if (const std::string* tag = lookup.text(o.tag)) {
        // Written to both the stream parameters and the encoder context, so the two agree on the
        // tag.
        const std::uint32_t value = parse_codec_tag(*tag);
        st->codecpar->codec_tag = value;
        ost.enc_ctx->codec_tag = value;
    }

    double qscale = -1;
    if (const StreamOptionValue* v = lookup(o.q))
        qscale = v->dbl;
    // A negative value means no fixed quality, while 0 is a valid request. The factor is 118, so a
    // scale of 2.5 becomes 295; casting after the multiplication keeps the fraction's effect.
    if (qscale >= 0) {
        ost.enc_ctx->flags |= AV_CODEC_FLAG_QSCALE;
        ost.enc_ctx->global_quality = static_cast<int>(FF_QP2LAMBDA * qscale);
    }

    if (const std::string* d = lookup.text(o.disposition))
        ost.disposition = *d;

    // Formats with this flag keep codec headers in the file header, so the encoder must deliver
    // them as extradata and not inside the packets.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
        ost.enc_ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    // Bicubic remains in force when there is no group or its scaler flags cannot be read.
    ost.sws_flags = SWS_BICUBIC;
    if (o.group && o.group->sws_opts) {
        std::int64_t flags = 0;
        if (av_opt_get_int(o.group->sws_opts.get(), "sws_flags", 0, &flags) >= 0)
            ost.sws_flags = static_cast<int>(flags);
    }
    if (o.group)
        ost.swr_opts = o.group->swr_opts;
    // 24-bit samples travel in 32-bit containers, so the resampler has to be told how many bits
    // count. This comes after the group's options are assigned, which would otherwise wipe it out.
    if (ost.enc && av_get_exact_bits_per_sample(ost.enc->id) == 24)
        ost.swr_opts.set("output_sample_bits", "24");

    if (source_index >= 0) {
        InputStreamState& ist = *state.input_streams[static_cast<std::size_t>(source_index)];
        // Using an input stream switches it on again: the demuxer's discard level returns to the
        // one stored in user_discard, so its packets are no longer dropped just because nothing
        // used them.
        ost.sync_ist = &ist;
        ist.discarded = 0;
        ist.st->discard = static_cast<AVDiscard>(ist.user_discard);
    }
    ost.last_mux_time = AV_NOPTS_VALUE;

    // One test covers all lookups above, since a rejected specifier looked like an absent option
    // there.
    if (lookup.failed())
        return nullptr;
    return &ost;
}

// Frame rate and aspect ratio are read for copied streams too; everything from the frame size on
// concerns the encoder and is reached only when encoding.
OutputStreamState* create_video_output(FileOptions& o, AVFormatContext* oc, int source_index)
{
    OutputStreamState* ost = create_output_stream(o, oc, AVMEDIA_TYPE_VIDEO, source_index);
    if (!ost)
        return nullptr;
    AVStream* st = ost->st;
    AVCodecContext* ctx = ost->enc_ctx.get();
    // A new lookup starts without an error; those of create_output_stream were already checked
    // before it returned.
    StreamLookup lookup(oc, st);

    if (const std::string* rate = lookup.text(o.r)) {
        if (av_parse_video_rate(&ost->frame_rate, rate->c_str()) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid framerate value: %s\n", rate->c_str());
            return nullptr;
        }
        if (engine_settings().vsync == 0)
            av_log(nullptr, AV_LOG_ERROR, "Using -vsync 0 and -r can produce invalid output files\n");
    }

    if (const std::string* aspect = lookup.text(o.aspect)) {
        // Accepts a ratio such as "16:9" and reduces it to terms of at most 255. Parsing alone is
        // not enough: zero or negative terms are refused as well.
        AVRational q{0, 0};
        if (av_parse_ratio(&q, aspect->c_str(), 255, 0, nullptr) < 0 || q.num <= 0 || q.den <= 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid aspect ratio: %s\n", aspect->c_str());
            return nullptr;
        }
        ost->frame_aspect_ratio = q;
    }

    if (ost->stream_copy) {
        if (const StreamOptionValue* v = lookup(o.copyinkf))
            ost->copy_initial_nonkeyframes = v->i;
        // Called on the copy path only for its refusal of filter options.
        if (read_filter_texts(*ost, lookup, o, AVMEDIA_TYPE_VIDEO) < 0)
            return nullptr;
        return lookup.failed() ? nullptr : ost;
    }

    if (const std::string* size = lookup.text(o.s)) {
        if (av_parse_video_size(&ctx->width, &ctx->height, size->c_str()) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid frame size: %s.\n", size->c_str());
            return nullptr;
        }
    }

    ctx->bits_per_raw_sample = engine_settings().bits_per_raw_sample;

    if (const std::string* fmt = lookup.text(o.pix_fmt)) {
        const char* name = fmt->c_str();
        // "+yuv420p" sets keep_pix_fmt and the format, while "+" alone sets only the flag and
        // leaves the format open.
        if (*name == '+') {
            ost->keep_pix_fmt = 1;
            name++;
        }
        if (*name) {
            const AVPixelFormat pix = av_get_pix_fmt(name);
            if (pix == AV_PIX_FMT_NONE) {
                av_log(nullptr, AV_LOG_FATAL, "Unknown pixel format requested: %s.\n", name);
                return nullptr;
            }
            ctx->pix_fmt = pix;
        }
    }
    st->sample_aspect_ratio = ctx->sample_aspect_ratio;

    // A group size of 0 makes the encoder produce only intra frames.
    if (engine_settings().intra)
        ctx->gop_size = 0;

    // The chroma matrix reports its failure as an intra matrix.
    const struct {
        const StreamOptionList& option;
        std::uint16_t** matrix;
        const char* kind;
    } matrices[] = {
        {o.intra_matrix, &ctx->intra_matrix, "intra"},
        {o.chroma_intra_matrix, &ctx->chroma_intra_matrix, "intra"},
        {o.inter_matrix, &ctx->inter_matrix, "inter"},
    };
    for (const auto& m : matrices) {
        const std::string* text = lookup.text(m.option);
        if (!text)
            continue;
        // The old matrix is released first because the context holds just this one pointer to it.
        av_freep(m.matrix);
        *m.matrix = matrix_copy(parse_matrix(text->c_str()));
        if (!*m.matrix) {
            av_log(nullptr, AV_LOG_FATAL, "Could not allocate memory for %s matrix.\n", m.kind);
            return nullptr;
        }
    }

    // Stays 0 without the option. setup_two_pass uses the count in the log file's name, so the
    // overrides are parsed first.
    int rc_override_count = 0;
    if (const std::string* rc = lookup.text(o.rc_override)) {
        if (parse_rc_override(ctx, *rc, &rc_override_count) < 0)
            return nullptr;
    }

    if (engine_settings().psnr)
        ctx->flags |= AV_CODEC_FLAG_PSNR;

    int pass = 0;
    if (const StreamOptionValue* v = lookup(o.pass))
        pass = v->i;
    // Read before setup_two_pass, which builds the log file's name from it.
    if (const std::string* prefix = lookup.text(o.passlogfile))
        ost->logfile_prefix = *prefix;
    if (pass) {
        const int r = setup_two_pass(*ost, pass, rc_override_count);
        if (r < 0)
            return nullptr;
    }

    if (const std::string* kf = lookup.text(o.force_key_frames))
        ost->forced_keyframes = *kf;
    if (const StreamOptionValue* v = lookup(o.force_fps))
        ost->force_fps = v->i;
    // -1 marks the field order as not given, since 0 is a real value.
    ost->top_field_first = -1;
    if (const StreamOptionValue* v = lookup(o.top))
        ost->top_field_first = v->i;

    if (read_filter_texts(*ost, lookup, o, AVMEDIA_TYPE_VIDEO) < 0)
        return nullptr;
    return lookup.failed() ? nullptr : ost;
}

// The encoder settings and the channel map are filled in only when encoding; a copied stream
// returns after the filter check.
OutputStreamState* create_audio_output(FileOptions& o, AVFormatContext* oc, int source_index)
{
    OutputStreamState* ost = create_output_stream(o, oc, AVMEDIA_TYPE_AUDIO, source_index);
    if (!ost)
        return nullptr;
    AVCodecContext* ctx = ost->enc_ctx.get();
    StreamLookup lookup(oc, ost->st);

    if (ost->stream_copy) {
        if (read_filter_texts(*ost, lookup, o, AVMEDIA_TYPE_AUDIO) < 0)
            return nullptr;
        return lookup.failed() ? nullptr : ost;
    }

    if (const StreamOptionValue* v = lookup(o.ac)) {
        // Only the count is known here; the graph gives it a layout.
        av_channel_layout_uninit(&ctx->ch_layout);
        ctx->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
        ctx->ch_layout.nb_channels = v->i;
    }
    if (const std::string* fmt = lookup.text(o.sample_fmt)) {
        ctx->sample_fmt = av_get_sample_fmt(fmt->c_str());
        if (ctx->sample_fmt == AV_SAMPLE_FMT_NONE) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid sample format '%s'\n", fmt->c_str());
            return nullptr;
        }
    }
    if (const StreamOptionValue* v = lookup(o.ar))
        ctx->sample_rate = v->i;
    if (const std::string* pad = lookup.text(o.apad))
        ost->apad = *pad;

    if (read_filter_texts(*ost, lookup, o, AVMEDIA_TYPE_AUDIO) < 0)
        return nullptr;

    EngineState& state = engine_state();
    // Entries are pushed in the order of the requests, so that order decides the output channels.
    // A file or stream index of -1 in a request matches any output.
    for (const ChannelMapRequest& m : o.map_channel) {
        if ((m.ofile_idx != -1 && m.ofile_idx != ost->file_index) ||
            (m.ostream_idx != -1 && m.ostream_idx != ost->st->index))
            continue;
        // A request with channel -1 names no input channel, so it is taken before the source is
        // looked at and works for graph-fed streams too.
        if (m.channel_idx == -1) {
            ost->audio_channels_map.push_back(-1);
            continue;
        }
        if (ost->source_index < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Cannot determine input stream for channel mapping %d.%d\n",
                   ost->file_index, ost->st->index);
            continue;
        }
        const InputStreamState& ist = *state.input_streams[static_cast<std::size_t>(ost->source_index)];
        // A request for file 0, stream 1, channel 0 adds 0 only if this output is fed by exactly
        // that stream; otherwise it is passed over silently.
        if (m.file_idx == ist.file_index && m.stream_idx == ist.st->index)
            ost->audio_channels_map.push_back(m.channel_idx);
    }
    return lookup.failed() ? nullptr : ost;
}

OutputStreamState* create_subtitle_output(FileOptions& o, AVFormatContext* oc, int source_index)
{
    OutputStreamState* ost = create_output_stream(o, oc, AVMEDIA_TYPE_SUBTITLE, source_index);
    if (!ost)
        return nullptr;
    StreamLookup lookup(oc, ost->st);
    if (const StreamOptionValue* v = lookup(o.copyinkf))
        ost->copy_initial_nonkeyframes = v->i;
    // The size goes to the encoder context, so it is read only when there is something to encode.
    if (!ost->stream_copy) {
        if (const std::string* size = lookup.text(o.s)) {
            AVCodecContext* ctx = ost->enc_ctx.get();
            if (av_parse_video_size(&ctx->width, &ctx->height, size->c_str()) < 0) {
                av_log(nullptr, AV_LOG_FATAL, "Invalid frame size: %s.\n", size->c_str());
                return nullptr;
            }
        }
    }
    return lookup.failed() ? nullptr : ost;
}

OutputStreamState* create_data_output(FileOptions& o, AVFormatContext* oc, int source_index)
{
    OutputStreamState* ost = create_output_stream(o, oc, AVMEDIA_TYPE_DATA, source_index);
    if (!ost)
        return nullptr;
    // stream_copy is set only by an explicit "copy" codec, so a data stream without that option is
    // refused here, after its record was created.
    if (!ost->stream_copy) {
        av_log(nullptr, AV_LOG_FATAL, "Data stream encoding not supported yet (only streamcopy)\n");
        return nullptr;
    }
    return ost;
}

OutputStreamState* create_attachment_output(FileOptions& o, AVFormatContext* oc, int source_index)
{
    OutputStreamState* ost = create_output_stream(o, oc, AVMEDIA_TYPE_ATTACHMENT, source_index);
    if (!ost)
        return nullptr;
    // Copy is forced whatever pick_encoder chose, and the stream starts out finished because no
    // encoder will run for it.
    ost->stream_copy = 1;
    ost->finished = EncoderFinished;
    return ost;
}

std::vector<std::uint16_t> parse_matrix(const char* text)
{
    // Sized to 64 up front, so callers may copy 64 entries whatever the text's length. "8,16,19"
    // fills the first three and leaves the rest 0; values after the 64th are ignored.
    std::vector<std::uint16_t> m(64, 0);
    const char* p = text;
    int count = 0;
    while (count < 64) {
        m[static_cast<std::size_t>(count++)] = static_cast<std::uint16_t>(std::strtol(p, nullptr, 10));
        p = std::strchr(p, ',');
        if (!p)
            break;
        p++;
    }
    if (count < 64)
        av_log(nullptr, AV_LOG_FATAL, "Syntax error in matrix \"%s\" at coeff %d\n", text, count);
    return m;
}

// contents is left alone when the file cannot be opened and is replaced otherwise. Opening through
// avio allows the library's protocols as well as plain paths.
int read_text_file(const char* filename, std::string& contents)
{
    AVIOContext* raw = nullptr;
    if (avio_open(&raw, filename, AVIO_FLAG_READ) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error opening file %s.\n", filename);
        return AVERROR(EINVAL);
    }
    IoContextPtr io(raw);
    contents.clear();
    unsigned char block[1024];
    for (;;) {
        const int n = avio_read(io.get(), block, sizeof block);
        if (n <= 0)
            break;
        contents.append(reinterpret_cast<const char*>(block), static_cast<std::size_t>(n));
    }
    return 0;
}

// For the preset "fast" and the encoder "libx264", each directory is searched for
// "libx264-fast.avpreset" and then "fast.avpreset". The directory counts more than the name: a
// general file in an earlier one wins over an encoder's file in a later one. An empty pointer
// means that none could be opened.
IoContextPtr open_avpreset_file(const char* preset_name, const char* encoder_name)
{
    const char* bases[3] = {std::getenv("CANTORA_DATADIR"), std::getenv("HOME"), "/usr/share/cantora"};
    const char* subdirs[3] = {"", "/.cantora", ""};
    for (int i = 0; i < 3; i++) {
        // An environment variable that is not set drops its directory from the search.
        if (!bases[i])
            continue;
        char path[1024];
        AVIOContext* io = nullptr;
        if (encoder_name) {
            std::snprintf(path, sizeof path, "%s%s/%s-%s.avpreset", bases[i], subdirs[i], encoder_name, preset_name);
            if (avio_open2(&io, path, AVIO_FLAG_READ, nullptr, nullptr) >= 0)
                return IoContextPtr(io);
        }
        std::snprintf(path, sizeof path, "%s%s/%s.avpreset", bases[i], subdirs[i], preset_name);
        if (avio_open2(&io, path, AVIO_FLAG_READ, nullptr, nullptr) >= 0)
            return IoContextPtr(io);
    }
    return IoContextPtr();
}

// False means the end of the input, not an empty line: "a=1", a blank line and "b=2" give three
// true results, the second with empty text, then false. A last line without a newline still
// counts.
bool read_preset_line(AVIOContext* io, std::string& line)
{
    line.clear();
    bool any = false;
    for (;;) {
        const int c = avio_r8(io);
        // avio_r8 returns 0 at the end of the input, the same as a real zero byte, so the end has
        // to be tested after the read and before the byte is used.
        if (avio_feof(io))
            break;
        any = true;
        if (c == '\n')
            break;
        line.push_back(static_cast<char>(c));
    }
    return any;
}

// Unlike an avpreset, which fills one stream's encoder options, this file is applied to the whole
// option group. The first letter of key gives the type; for 'f' no codec name takes part in the
// search.
int apply_preset_file(FileOptions* o, const char* key, const char* arg)
{
    const char type = key[0];
    const char* codec_name = nullptr;
    if (type != 'f') {
        if (const StreamOptionValue* v = lookup_per_type(o->codec, type))
            codec_name = v->str.c_str();
    }
    // open_preset_file gets this buffer for the path, which the messages below print.
    char path[kPresetPathSize];
    std::FILE* raw = open_preset_file(path, arg, type == 'f', codec_name);
    if (!raw) {
        if (std::strncmp(arg, "libx264-lossless", std::strlen("libx264-lossless")) == 0)
            av_log(nullptr, AV_LOG_FATAL, "Please use -preset <speed> -qp 0\n");
        else
            av_log(nullptr, AV_LOG_FATAL, "File for preset '%s' not found\n", arg);
        return -1;
    }
    FilePtr file(raw, &std::fclose);

    char line[1000];
    // fgets takes at most 999 characters at a time, so a preset line has to fit into that, newline
    // included.
    while (std::fgets(line, sizeof line, file.get())) {
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\r')
            continue;
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // " crf = 23 " gives "crf" and "23", and "a=b=c" gives "a" and "b=c". A line without '='
        // leaves both parts empty and is refused by the same test as an empty name or value.
        const std::size_t eq = text.find('=');
        auto trim = [](std::string s) {
            const std::size_t b = s.find_first_not_of(" \t");
            const std::size_t e = s.find_last_not_of(" \t");
            return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
        };
        const std::string name = eq == std::string::npos ? std::string() : trim(text.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : trim(text.substr(eq + 1));
        if (name.empty() || value.empty()) {
            av_log(nullptr, AV_LOG_FATAL, "%s: Invalid syntax: '%s'\n", path, text.c_str());
            return -1;
        }
        av_log(nullptr, AV_LOG_DEBUG, "preset[%s]: set '%s' = '%s'\n", path, name.c_str(), value.c_str());

        int r = 0;
        // These four names are translated to the "codec" option with a stream specifier; all
        // others are passed to the group's options, or refused when there is no group.
        if (name == "acodec")
            r = apply_option_by_name(o, "codec:a", value.c_str());
        else if (name == "vcodec")
            r = apply_option_by_name(o, "codec:v", value.c_str());
        else if (name == "scodec")
            r = apply_option_by_name(o, "codec:s", value.c_str());
        else if (name == "dcodec")
            r = apply_option_by_name(o, "codec:d", value.c_str());
        else if (o->group)
            r = route_to_group_options(*o->group, name.c_str(), value.c_str());
        else
            r = AVERROR_OPTION_NOT_FOUND;
        // Stops at the first bad line; the lines before it have already taken effect.
        if (r < 0) {
            av_log(nullptr, AV_LOG_FATAL, "%s: Invalid option or argument: '%s', parsed as '%s' = '%s'\n", path,
                   text.c_str(), name.c_str(), value.c_str());
            return -1;
        }
    }
    return 0;
}

}  // namespace cantora::engine
