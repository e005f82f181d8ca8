/*
 * Opens one input for the run: open_input gathers the demuxer options, opens and probes the file,
 * seeks to the start point, then appends a record for each stream and one for the file to the
 * lists in EngineState. Decoders are picked twice, before probing so that a forced codec is what
 * gets probed, and again when the records are built. Stream records take their file index from the
 * length of the file list, so they must be built before the file is appended. A failure in between
 * cuts both lists back. The other functions check for codec options that no stream took and write
 * attachments to disk.
 */
#include "engine/files/input_file.h"

#include "engine/control/termination.h"
#include "engine/options/option_framework.h"
#include "engine/options/stream_file_utils.h"
#include "engine/state/engine_state.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace cantora::engine {

namespace {

const Dictionary& group_codec_options(const FileOptions& o)
{
    // A static empty dictionary lets callers hold a reference even when the options carry no
    // group.
    static const Dictionary empty;
    return o.group ? o.group->codec_opts : empty;
}

// The value of a per-stream option for st, or null. Returns false after an
// invalid specifier (already logged), which fails the stream's set-up.
bool per_stream(const StreamOptionList& list, AVFormatContext* fmt, AVStream* st, const StreamOptionValue** found)
{
    *found = nullptr;
    // With nothing given, found stays null, which callers take as "keep the default".
    if (list.empty())
        return true;
    return lookup_per_stream(list, fmt, st, found) >= 0;
}

// A codec tag: an integer in any C base, else the first four bytes of the text.
std::uint32_t parse_codec_tag(const std::string& text)
{
    char* next = nullptr;
    const long value = std::strtol(text.c_str(), &next, 0);
    // Base 0 accepts decimal, 0x and leading-0 forms, and the number counts only if it used up the
    // whole text. "avc1" stops at its first character and is taken as bytes instead; an empty text
    // gives 0.
    if (*next == '\0')
        return static_cast<std::uint32_t>(value);
    // Shorter text is padded with zero bytes. The first character becomes the lowest byte, so
    // "avc1" gives 0x31637661.
    unsigned char bytes[4] = {0, 0, 0, 0};
    std::memcpy(bytes, text.data(), text.size() < 4 ? text.size() : 4);
    return AV_RL32(bytes);
}

// The decoder options of the group that no decoder took, by their plain names.
Dictionary strip_specifiers(const Dictionary& options)
{
    Dictionary stripped;
    const AVDictionaryEntry* e = nullptr;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and handing back the last entry
    // moves on to the next.
    while ((e = av_dict_get(options.get(), "", e, AV_DICT_IGNORE_SUFFIX))) {
        // The key is cut at its first colon, so "b:v" becomes "b". Keys that differ only in their
        // specifier fall together, the later value replacing the earlier.
        const char* colon = std::strchr(e->key, ':');
        const std::string key = colon ? std::string(e->key, static_cast<std::size_t>(colon - e->key)) : std::string(e->key);
        stripped.set(key.c_str(), e->value);
    }
    return stripped;
}

// Sets up the per-type fields of a new stream record; false after logging.
bool set_up_by_media_type(const FileOptions& o, AVFormatContext* ic, InputStreamState& ist)
{
    AVStream* st = ist.st;
    // The context must already be filled from the stream's parameters, since the sizes and formats
    // below are read from it.
    AVCodecContext* dec_ctx = ist.dec_ctx.get();
    const StreamOptionValue* v = nullptr;

    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
        ist.current_frame_params.width = dec_ctx->width;
        ist.current_frame_params.height = dec_ctx->height;
        ist.current_frame_params.pix_fmt = dec_ctx->pix_fmt;

        if (!per_stream(o.r, ic, st, &v))
            return false;
        if (v && av_parse_video_rate(&ist.forced_frame_rate, v->str.c_str()) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error parsing framerate %s.\n", v->str.c_str());
            return false;
        }
        // -1 stands for "not given", because 0 is a value the option itself can supply.
        ist.top_field_first = -1;
        if (!per_stream(o.top, ic, st, &v))
            return false;
        if (v)
            ist.top_field_first = v->i;

        if (!per_stream(o.hwaccel, ic, st, &v))
            return false;
        if (v) {
            if (v->str == "none") {
                ist.hwaccel = 0;
            } else if (v->str == "auto") {
                ist.hwaccel = 1;
            } else {
                av_log(nullptr, AV_LOG_FATAL, "Unrecognized hwaccel: %s.\n", v->str.c_str());
                // No hardware methods are offered, so the list is empty.
                av_log(nullptr, AV_LOG_FATAL, "Supported hwaccels: ");
                av_log(nullptr, AV_LOG_FATAL, "\n");
                return false;
            }
        }
        if (!per_stream(o.hwaccel_device, ic, st, &v))
            return false;
        if (v)
            ist.hwaccel_device = v->str;
        break;
    }
    case AVMEDIA_TYPE_AUDIO: {
        // The largest int, so that without the option no channel count is too high for a guess.
        ist.guess_layout_max = 2147483647;
        if (!per_stream(o.guess_layout_max, ic, st, &v))
            return false;
        if (v)
            ist.guess_layout_max = v->i;
        // Must run before the copy below, so that current_frame_params receives the guessed layout
        // rather than the unspecified one.
        guess_channel_layout(ist);
        FrameParams& p = ist.current_frame_params;
        p.sample_fmt = dec_ctx->sample_fmt;
        p.sample_rate = dec_ctx->sample_rate;
        p.channels = dec_ctx->ch_layout.nb_channels;
        if (!p.ch_layout.assign(dec_ctx->ch_layout))
            return false;
        break;
    }
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_SUBTITLE: {
        if (!per_stream(o.fix_sub_duration, ic, st, &v))
            return false;
        if (v)
            ist.fix_sub_duration = v->i;
        if (!per_stream(o.canvas_size, ic, st, &v))
            return false;
        // The size is parsed straight into the decoder context, replacing the one copied from the
        // stream's parameters.
        if (v && av_parse_video_size(&dec_ctx->width, &dec_ctx->height, v->str.c_str()) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid canvas size: %s.\n", v->str.c_str());
            return false;
        }
        break;
    }
    default:
        break;
    }
    return true;
}

// One stream record per demuxer stream, appended to the run's list. -1 on the
// first failure (the caller drops what was appended).
int create_input_streams(const FileOptions& o, AVFormatContext* ic)
{
    EngineState& state = engine_state();
    // The file record is appended only after this function returns, so the present length is the
    // index the file will get.
    const int file_index = static_cast<int>(state.input_files.size());

    for (unsigned i = 0; i < ic->nb_streams; i++) {
        AVStream* st = ic->streams[i];
        AVCodecParameters* par = st->codecpar;
        // The record joins the list before it is filled. If a later step fails, AppendedRecords in
        // open_input removes the partly built one.
        state.input_streams.push_back(std::make_unique<InputStreamState>());
        InputStreamState& ist = *state.input_streams.back();
        const StreamOptionValue* v = nullptr;

        ist.file_index = file_index;
        ist.st = st;
        // Record and demuxer both start with the stream switched off; the level the user asked for
        // is kept apart, in user_discard.
        ist.discarded = 1;
        st->discard = AVDISCARD_ALL;
        ist.ts_scale = 1.0;
        if (!per_stream(o.itsscale, ic, st, &v))
            return -1;
        if (v)
            ist.ts_scale = v->dbl;

        ist.autorotate = 1;
        if (!per_stream(o.autorotate, ic, st, &v))
            return -1;
        if (v)
            ist.autorotate = v->i;

        if (!per_stream(o.tag, ic, st, &v))
            return -1;
        // Written to the stream's parameters before the decoder context is filled from them, so
        // the forced tag reaches the decoder too.
        if (v)
            par->codec_tag = parse_codec_tag(v->str);

        // Repeats the choice made before probing, this time keeping the decoder. It must precede
        // the option selection below, which depends on the codec id that a forced decoder may have
        // just changed.
        if (pick_decoder(o, ic, st, &ist.dec) < 0)
            return -1;
        ist.decoder_opts = codec_options_for_stream(group_codec_options(o), par->codec_id, ic, st, ist.dec);

        ist.reinit_filters = -1;
        if (!per_stream(o.reinit_filter, ic, st, &v))
            return -1;
        if (v)
            ist.reinit_filters = v->i;

        ist.user_discard = AVDISCARD_NONE;
        if (!per_stream(o.discard, ic, st, &v))
            return -1;
        if (v) {
            // Evaluated against the codec option set alone: the named levels
            // ("all", "nokey" ...) are constants of "skip_frame".
            const AVClass* cclass = avcodec_get_class();
            // No decoder context exists yet at this point; a fake-object search needs nothing but
            // the class pointer.
            const AVOption* discard_opt = av_opt_find(&cclass, "skip_frame", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
            if (!discard_opt || av_opt_eval_int(&cclass, discard_opt, v->str.c_str(), &ist.user_discard) < 0) {
                av_log(nullptr, AV_LOG_ERROR, "Error parsing discard %s.\n", v->str.c_str());
                return -1;
            }
        }

        ist.rescale_residue = AV_NOPTS_VALUE;

        // ist.dec may be null here, as pick_decoder does not treat a codec without a decoder as an
        // error. The context is still created and holds the stream's parameters.
        ist.dec_ctx.reset(avcodec_alloc_context3(ist.dec));
        if (!ist.dec_ctx) {
            av_log(nullptr, AV_LOG_ERROR, "Error allocating the decoder context.\n");
            return -1;
        }
        if (avcodec_parameters_to_context(ist.dec_ctx.get(), par) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error initializing the decoder context.\n");
            return -1;
        }

        if (!set_up_by_media_type(o, ic, ist))
            return -1;
    }
    return 0;
}

// Puts the list lengths back when an open fails after appending records.
class AppendedRecords {
public:
    // Must be constructed before the first record is appended: the lengths taken here are what the
    // destructor cuts the lists back to.
    AppendedRecords()
        : files_(engine_state().input_files.size()), streams_(engine_state().input_streams.size())
    {
    }
    ~AppendedRecords()
    {
        if (kept_)
            return;
        EngineState& state = engine_state();
        // Streams go before files because their AVStream pointers lead into the format context
        // that a file record owns.
        state.input_streams.resize(streams_);
        state.input_files.resize(files_);
    }
    AppendedRecords(const AppendedRecords&) = delete;
    AppendedRecords& operator=(const AppendedRecords&) = delete;
    void keep() { kept_ = true; }

private:
    std::size_t files_;
    std::size_t streams_;
    bool kept_ = false;
};

// The file name from an input's "filename" tag, reduced to its last path
// component: an input must not make us write outside the current folder.
std::string name_from_tag(const char* tag)
{
    const std::string_view text(tag);
    // Both kinds of slash count, so "../fonts/a.ttf" gives "a.ttf". A tag that ends in a slash
    // gives an empty name, as do "." and ".." below, and the caller then reports that no name was
    // found.
    const std::size_t slash = text.find_last_of("/\\");
    std::string name(slash == std::string_view::npos ? text : text.substr(slash + 1));
    if (name == "." || name == "..")
        name.clear();
    return name;
}

}  // namespace

const AVCodec* find_codec_by_name(const char* name, AVMediaType type, bool encoder)
{
    const char* word = encoder ? "encoder" : "decoder";
    // The name is tried first as that of one particular encoder or decoder, such as "libmp3lame",
    // and then as that of a codec, such as "mp3", for which the library's default implementation
    // is taken.
    const AVCodec* codec = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name);
    if (!codec) {
        if (const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(name)) {
            codec = encoder ? avcodec_find_encoder(desc->id) : avcodec_find_decoder(desc->id);
            if (codec)
                av_log(nullptr, AV_LOG_VERBOSE, "Matched %s '%s' for codec '%s'.\n", word, codec->name, desc->name);
        }
    }
    if (!codec) {
        av_log(nullptr, AV_LOG_FATAL, "Unknown %s '%s'\n", word, name);
        return nullptr;
    }
    // A name that exists but belongs to another media type is refused, so an audio decoder cannot
    // be forced on a video stream.
    if (codec->type != type) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid %s type '%s'\n", word, name);
        return nullptr;
    }
    return codec;
}

// Returns 0 with a null decoder when nothing was forced and the library has no decoder for the
// codec. An invalid specifier or an unusable forced name gives -1.
int pick_decoder(const FileOptions& o, AVFormatContext* fmt, AVStream* st, const AVCodec** decoder)
{
    *decoder = nullptr;
    const StreamOptionValue* v = nullptr;
    if (!per_stream(o.codec, fmt, st, &v))
        return -1;
    if (v) {
        const AVCodec* codec = find_codec_by_name(v->str.c_str(), st->codecpar->codec_type, false);
        if (!codec)
            return -1;
        // The stream's codec id follows the forced decoder, so that probing and option selection
        // work with this codec rather than the one the demuxer detected.
        st->codecpar->codec_id = codec->id;
        *decoder = codec;
        return 0;
    }
    *decoder = avcodec_find_decoder(st->codecpar->codec_id);
    return 0;
}

int guess_channel_layout(InputStreamState& ist)
{
    AVCodecContext* dec = ist.dec_ctx.get();
    // 1 means that the layout is known, whether given or guessed; 0 means that it stays
    // unspecified. With guess_layout_max at 2, two channels become stereo while six are left
    // alone.
    if (dec->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
        return 1;
    const int channels = dec->ch_layout.nb_channels;
    if (channels > ist.guess_layout_max)
        return 0;
    AVChannelLayout guess{};
    av_channel_layout_default(&guess, channels);
    // The library has no default layout for some channel counts; the decoder context is then left
    // untouched.
    if (guess.order == AV_CHANNEL_ORDER_UNSPEC || guess.nb_channels == 0)
        return 0;
    av_channel_layout_uninit(&dec->ch_layout);
    dec->ch_layout = guess;  // a default layout owns no memory
    char text[256];
    av_channel_layout_describe(&dec->ch_layout, text, sizeof(text));
    av_log(nullptr, AV_LOG_WARNING, "Guessed Channel Layout for  Input Stream #%d.%d : %s\n", ist.file_index,
           ist.st->index, text);
    return 1;
}

int check_unused_codec_options(const Dictionary& group_options, const std::vector<const Dictionary*>& stream_options,
                               bool output, int file_index, const char* filename)
{
    // Starts with everything the group holds and takes away what the streams picked up, so what
    // remains was used by none of them.
    Dictionary unused = strip_specifiers(group_options);
    for (const Dictionary* taken : stream_options) {
        const AVDictionaryEntry* e = nullptr;
        // Setting a null value deletes the key, so one stream taking an option is enough for it to
        // count as used.
        while ((e = av_dict_get(taken->get(), "", e, AV_DICT_IGNORE_SUFFIX)))
            unused.set(e->key, nullptr);
    }

    const char* side = output ? "output" : "input";
    const AVClass* cclass = avcodec_get_class();
    const AVClass* fclass = avformat_get_class();
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(unused.get(), "", e, AV_DICT_IGNORE_SUFFIX))) {
        const AVOption* option =
            av_opt_find(&cclass, e->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        const AVOption* foption =
            av_opt_find(&fclass, e->key, nullptr, 0, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        // Names that no codec class knows are passed over, and so are those that a format class
        // knows as well, since they may have been meant for the demuxer or muxer.
        if (!option || foption)
            continue;
        const char* help = option->help ? option->help : "";
        // An option for the wrong direction, such as an encoding-only one on an input, is an
        // error. One for the right direction that merely went unused gets a warning.
        if (!(option->flags & (output ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM))) {
            av_log(nullptr, AV_LOG_ERROR, "Codec AVOption %s (%s) specified for %s file #%d (%s) is not %s option.\n",
                   e->key, help, side, file_index, filename, output ? "an encoding" : "a decoding");
            return -1;
        }
        if (output && std::strcmp(e->key, "gop_timecode") == 0)
            continue;
        av_log(nullptr, AV_LOG_WARNING,
               "Codec AVOption %s (%s) specified for %s file #%d (%s) has not been used for any stream. The most "
               "likely reason is either wrong type (e.g. a video option with no video streams) or that it is a "
               "private option of some %s which was not actually used for any stream.\n",
               e->key, help, side, file_index, filename, output ? "encoder" : "decoder");
    }
    return 0;
}

void write_attachment_file(AVStream* st, int file_index, const char* filename)
{
    // An attachment's content is the stream's extradata, not packets. Failures in this function
    // are logged and not returned, so they do not stop the input from opening.
    if (st->codecpar->extradata_size <= 0 || !st->codecpar->extradata) {
        av_log(nullptr, AV_LOG_WARNING, "No extradata to dump in stream #%d:%d.\n", file_index, st->index);
        return;
    }
    std::string name = filename ? filename : "";
    bool from_tag = false;
    // A name given with the option is used as it stands, folders included. The tag is consulted
    // only when that name is empty.
    if (name.empty()) {
        if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "filename", nullptr, 0)) {
            name = name_from_tag(e->value);
            from_tag = true;
        }
    }
    if (name.empty()) {
        av_log(nullptr, AV_LOG_FATAL, "No filename specified and no 'filename' tagin stream #%d:%d.\n", file_index,
               st->index);
        return;
    }
    // A tag like "pipe:1" must still name a file in the current folder.
    if (from_tag && name.find(':') != std::string::npos)
        name = "file:" + name;

    // Has to come before the open, which would truncate an existing file.
    if (!check_output_overwrite(name.c_str()))
        return;

    const AVIOInterruptCB interrupt = engine_interrupt_callback();
    AVIOContext* raw = nullptr;
    if (avio_open2(&raw, name.c_str(), AVIO_FLAG_WRITE, &interrupt, nullptr) < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Could not open file %s for writing.\n", name.c_str());
        return;
    }
    IoContextPtr out(raw);
    avio_write(out.get(), st->codecpar->extradata, st->codecpar->extradata_size);
    avio_flush(out.get());
    // Read after the flush, which pushes the buffered bytes out and may fail on a full disk, and
    // before the close, which frees the context.
    const int write_error = out->error;
    // Taken out of its holder because the deleter would discard the result of the close.
    AVIOContext* closing = out.release();
    const int close_error = avio_closep(&closing);
    if (write_error < 0 || close_error < 0)
        log_file_error(name.c_str(), write_error < 0 ? write_error : close_error);
}

int open_input(FileOptions& o, const char* filename)
{
    EngineState& state = engine_state();
    EngineSettings& settings = engine_settings();

    const AVInputFormat* file_iformat = nullptr;
    if (!o.f.empty()) {
        file_iformat = av_find_input_format(o.f.c_str());
        if (!file_iformat) {
            av_log(nullptr, AV_LOG_FATAL, "Unknown input format: '%s'\n", o.f.c_str());
            return -1;
        }
    }

    if (!std::strcmp(filename, "-"))
        filename = "pipe:";
    // When the media arrives on standard input, keyboard interaction must be off or it would
    // swallow bytes of the file. A lone "-" was turned into "pipe:" just above, so it is covered
    // too.
    if (!std::strncmp(filename, "pipe:", 5) || !std::strcmp(filename, "/dev/stdin"))
        settings.stdin_interaction = 0;

    InputContextPtr ic(avformat_alloc_context());
    if (!ic) {
        log_file_error(filename, AVERROR(ENOMEM));
        return -1;
    }

    // Works on a copy of the group's options, because opening removes the entries it recognises
    // and the code below removes more.
    Dictionary format_opts;
    if (o.group)
        format_opts = o.group->format_opts;
    if (const StreamOptionValue* v = lookup_last_given(o.ar))
        av_dict_set_int(format_opts.out(), "sample_rate", v->i, 0);
    // "channels" and "framerate" only reach a forced format that has them.
    auto format_knows = [&](const char* name) {
        // Without a forced format there is no option class to ask before the file is open, so the
        // two options are held back.
        if (!file_iformat || !file_iformat->priv_class)
            return false;
        const AVClass* cls = file_iformat->priv_class;
        return av_opt_find(&cls, name, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
    };
    if (const StreamOptionValue* v = lookup_last_given(o.ac); v && format_knows("channels"))
        av_dict_set_int(format_opts.out(), "channels", v->i, 0);
    if (const StreamOptionValue* v = lookup_last_given(o.r); v && format_knows("framerate"))
        format_opts.set("framerate", v->str.c_str());
    if (const StreamOptionValue* v = lookup_last_given(o.s))
        format_opts.set("video_size", v->str.c_str());
    if (const StreamOptionValue* v = lookup_last_given(o.pix_fmt))
        format_opts.set("pixel_format", v->str.c_str());

    struct ForcedCodec {
        char type;
        AVMediaType media;
        AVCodecID* id;
        const AVCodec** codec;
    };
    // Pairs each type letter with the context fields to fill. The pointers lead into ic, so the
    // table is of use only until ic is released for opening.
    const ForcedCodec forced[] = {
        {'v', AVMEDIA_TYPE_VIDEO, &ic->video_codec_id, &ic->video_codec},
        {'a', AVMEDIA_TYPE_AUDIO, &ic->audio_codec_id, &ic->audio_codec},
        {'s', AVMEDIA_TYPE_SUBTITLE, &ic->subtitle_codec_id, &ic->subtitle_codec},
        {'d', AVMEDIA_TYPE_DATA, &ic->data_codec_id, &ic->data_codec},
    };
    for (const ForcedCodec& f : forced) {
        const StreamOptionValue* v = lookup_per_type(o.codec, f.type);
        if (!v)
            continue;
        const AVCodec* codec = find_codec_by_name(v->str.c_str(), f.media, false);
        if (!codec)
            return -1;
        *f.id = codec->id;
        *f.codec = codec;
    }

    ic->flags |= AVFMT_FLAG_NONBLOCK;
    // Must be set before the open, which can itself block, for instance on a network source or a
    // pipe.
    ic->interrupt_callback = engine_interrupt_callback();

    bool scan_all_pmts_set = false;
    // Added only if the user did not set it, and remembered so that it can be taken out again:
    // demuxers other than MPEG-TS leave it unconsumed, and the leftover check would then report an
    // option the user never gave.
    if (!av_dict_get(format_opts.get(), "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        format_opts.set("scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        scan_all_pmts_set = true;
    }

    // The library frees the context itself when opening fails.
    AVFormatContext* raw = ic.release();
    int err = avformat_open_input(&raw, filename, file_iformat, format_opts.out());
    // After a failed open raw is null, so the holder ends up empty and nothing is freed twice.
    ic.reset(raw);
    if (err < 0) {
        log_file_error(filename, err);
        return err;
    }

    if (scan_all_pmts_set)
        av_dict_set(format_opts.out(), "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    {
        const AVDictionaryEntry* e = nullptr;
        // A name can be in both the codec and the format options. Codec options are dropped from
        // this check because check_unused_codec_options deals with them once the decoders are
        // known.
        while ((e = av_dict_get(group_codec_options(o).get(), "", e, AV_DICT_IGNORE_SUFFIX)))
            av_dict_set(format_opts.out(), e->key, nullptr, AV_DICT_MATCH_CASE);
    }
    if (const AVDictionaryEntry* e = av_dict_get(format_opts.get(), "", nullptr, AV_DICT_IGNORE_SUFFIX))
        av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", e->key);

    // What counts in this pass is the codec id that pick_decoder writes into the stream, which the
    // probe below then uses. The decoder itself is thrown away here.
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const AVCodec* unused = nullptr;
        if (pick_decoder(o, ic.get(), ic->streams[i], &unused) < 0)
            return -1;
    }

    {
        std::vector<Dictionary> probe_opts = probe_options_per_stream(ic.get(), group_codec_options(o));
        std::vector<AVDictionary*> raw_opts;
        raw_opts.reserve(probe_opts.size());
        for (Dictionary& d : probe_opts)
            raw_opts.push_back(d.get());
        // The library may replace the dictionaries; give it the raw array
        // and let it free what it took (it writes back what is left).
        for (Dictionary& d : probe_opts)
            *d.out() = nullptr;
        err = avformat_find_stream_info(ic.get(), raw_opts.empty() ? nullptr : raw_opts.data());
        // The holders gave up ownership above, so the leftovers are freed here by hand, ahead of
        // the error test so that both outcomes release them.
        for (AVDictionary*& d : raw_opts)
            av_dict_free(&d);
        if (err < 0) {
            av_log(nullptr, AV_LOG_FATAL, "%s: could not find codec parameters\n", filename);
            // A failed probe ends the open only when there are no streams at all; otherwise the
            // run goes on with whatever parameters were found.
            if (ic->nb_streams == 0)
                return err;
        }
    }

    std::int64_t start_time = o.ss;
    if (o.sseof != AV_NOPTS_VALUE) {
        // sseof counts from the end and takes the place of ss: in a 60 s file, -10 s gives
        // 60000000 - 10000000 = 50000000, a start at 50 s. With the duration unknown, ss stays in
        // force.
        if (ic->duration > 0)
            start_time = o.sseof + ic->duration;
        else
            av_log(nullptr, AV_LOG_WARNING, "Cannot use -sseof, duration of %s not known\n", filename);
    }

    // start_time keeps the request, including "none", while timestamp is the position on the
    // file's own clock. Asking for 10 s in a file whose clock begins at 1.4 s gives 11400000,
    // unless seek_timestamp says that the request is already on that clock.
    std::int64_t timestamp = start_time == AV_NOPTS_VALUE ? 0 : start_time;
    if (!o.seek_timestamp && ic->start_time != AV_NOPTS_VALUE)
        timestamp += ic->start_time;

    if (start_time != AV_NOPTS_VALUE) {
        std::int64_t seek_target = timestamp;
        // Without presentation-time seeking, B-frames would start the output
        // after the wanted point; go back a little.
        if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS)) {
            for (unsigned i = 0; i < ic->nb_streams; i++) {
                if (ic->streams[i]->codecpar->video_delay) {
                    // This is 3000000 / 23 = 130434 in AV_TIME_BASE units, about 0.13 s, taken off
                    // once however many streams have a delay.
                    seek_target -= 3 * AV_TIME_BASE / 23;
                    break;
                }
            }
        }
        // The upper limit equals the target, so the demuxer may land before the point but not
        // after it. Stream -1 means that the times are in AV_TIME_BASE units. A failed seek is
        // only a warning.
        if (avformat_seek_file(ic.get(), -1, INT64_MIN, seek_target, seek_target, 0) < 0)
            av_log(nullptr, AV_LOG_WARNING, "%s: could not seek to position %0.3f\n", filename,
                   static_cast<double>(timestamp) / AV_TIME_BASE);
    }

    // Declared after ic, so an early return destroys it first and the stream records go before the
    // context they point into is closed.
    AppendedRecords appended;
    if (create_input_streams(o, ic.get()) < 0)
        return -1;

    const int file_index = static_cast<int>(state.input_files.size());
    av_dump_format(ic.get(), file_index, filename, 0);

    auto file = std::make_unique<InputFileState>();
    // The new streams are the last ones in the list: with 5 records in all and 2 of them from this
    // file, the first index is 3.
    file->first_stream_index = static_cast<int>(state.input_streams.size() - ic->nb_streams);
    file->start_time = start_time;
    file->recording_time = o.t;
    file->input_ts_offset = o.itsoffset;
    std::int64_t shift = timestamp;
    // With copyts the file's own times are kept, so nothing is shifted, or just the file's start
    // time when start_at_zero is set as well. Otherwise the start point moves to zero: a timestamp
    // of 11400000 and no itsoffset give an offset of -11400000.
    if (settings.copyts)
        shift = settings.start_at_zero && ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
    file->timestamp_offset = o.itsoffset - shift;
    file->stream_count = static_cast<int>(ic->nb_streams);
    file->rate_emulation = o.re;
    file->accurate_seek = o.accurate_seek;
    file->ctx = std::move(ic);
    // Both values are taken before the record moves into the list, since ic and file are empty
    // afterwards.
    AVFormatContext* fmt = file->ctx.get();
    const int first_stream = file->first_stream_index;
    state.input_files.push_back(std::move(file));

    std::vector<const Dictionary*> taken;
    // Starts at this input's first record, because earlier inputs have option groups of their own.
    for (std::size_t i = static_cast<std::size_t>(first_stream); i < state.input_streams.size(); i++)
        taken.push_back(&state.input_streams[i]->decoder_opts);
    if (check_unused_codec_options(group_codec_options(o), taken, false, file_index, filename) < 0)
        return -1;

    for (const StreamOptionValue& entry : o.dump_attachment) {
        for (unsigned j = 0; j < fmt->nb_streams; j++) {
            // One entry can match several streams and is then tried for each. With an empty name,
            // each stream goes by its own "filename" tag.
            if (stream_matches_specifier(fmt, fmt->streams[j], entry.specifier.c_str()) == 1)
                write_attachment_file(fmt->streams[j], file_index, entry.str.c_str());
        }
    }

    settings.input_stream_potentially_available = 1;
    // Nothing after this can fail. Any return added above it would still remove the new records.
    appended.keep();
    return 0;
}

}  // namespace cantora::engine
