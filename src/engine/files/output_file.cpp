/*
 * Sets up one output from its parsed options: it makes the record and the muxer context, chooses
 * the source streams, opens the target and fills in chapters and metadata. Control runs top to
 * bottom through open_output, and the helpers above it each serve one of its numbered steps. They
 * share the lists in engine_state(), where the output being opened is the last record and its
 * streams run from first_output_stream to the end of the list. The order matters: checks that can
 * refuse the output come before the target is opened for writing, and tags given by the user are
 * applied after the copied ones.
 */
#include "engine/files/output_file.h"

#include "engine/control/termination.h"
#include "engine/error_text.h"
#include "engine/files/input_file.h"
#include "engine/files/output_stream.h"
#include "engine/options/option_framework.h"
#include "engine/options/stream_file_utils.h"
#include "engine/state/engine_state.h"
#include "engine/state/filtergraph_state.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/opt.h>
}

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace cantora::engine {

namespace {

// The libraries poll this during blocking I/O, and a nonzero result makes them give up the
// operation. It needs no context because the interrupt test takes no argument.
int interrupt_callback(void*)
{
    return run_interrupt_test();
}

EngineState& state()
{
    return engine_state();
}

// Valid only once open_output has pushed its record: the file being opened is then the last one.
// With an empty list it would give -1.
int output_index()
{
    return static_cast<int>(state().output_files.size()) - 1;
}

// ---- automatic stream selection -------------------------------------------

void select_video(FileOptions& o, AVFormatContext* oc, const char* filename, int* failed)
{
    // The guess takes the file name into account, so the same muxer can expect a different codec
    // for another extension. No codec means that this output gets no automatic video, which is not
    // a failure.
    if (o.vn || av_guess_codec(oc->oformat, nullptr, filename, nullptr, AVMEDIA_TYPE_VIDEO) == AV_CODEC_ID_NONE)
        return;
    // Some muxers, mp3 for one, can hold video only as attached pictures and answer the query with
    // this tag instead of yes or no. For them the loop considers nothing but attached pictures.
    const int qcr = avformat_query_codec(oc->oformat, oc->oformat->video_codec, 0);
    const bool pictures_only = qcr == static_cast<int>(MKTAG('A', 'P', 'I', 'C'));
    std::int64_t best = 0;
    int best_index = -1;
    const auto& streams = state().input_streams;
    for (std::size_t i = 0; i < streams.size(); i++) {
        const AVStream* st = streams[i]->st;
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        const bool attached = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
        if (pictures_only && !attached)
            continue;
        // The probe reading packets of a stream is what this library still tells of
        // "frames seen"; a stream that showed none ranks below every one that did.
        std::int64_t score = static_cast<std::int64_t>(st->codecpar->width) * st->codecpar->height +
                             ((st->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) ? 100000000 : 0);
        // Cover art gets the lowest score that can still win, so it is taken only when no real
        // video scores higher. Among real streams packets outweigh size: 320x240 with packets
        // scores 100076800, while 1280x720 without them scores 921600.
        if (!pictures_only && attached)
            score = 1;
        // The strict comparison keeps the earliest stream on a tie. As best starts at 0, a stream
        // with no known size and no packets is not selected.
        if (score > best) {
            best = score;
            best_index = static_cast<int>(i);
        }
    }
    if (best_index >= 0 && !create_video_output(o, oc, best_index))
        *failed = 1;
}

// Picks the audio stream with the most channels, the earliest on a tie: with 2, 6 and 6 channels
// the second is taken. A stream that reports 0 channels cannot win, and finding none leaves
// *failed alone.
void select_audio(FileOptions& o, AVFormatContext* oc, const char* filename, int* failed)
{
    if (o.an || av_guess_codec(oc->oformat, nullptr, filename, nullptr, AVMEDIA_TYPE_AUDIO) == AV_CODEC_ID_NONE)
        return;
    int best = 0;
    int best_index = -1;
    const auto& streams = state().input_streams;
    for (std::size_t i = 0; i < streams.size(); i++) {
        const AVStream* st = streams[i]->st;
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        const int channels = st->codecpar->ch_layout.nb_channels;
        if (channels > best) {
            best = channels;
            best_index = static_cast<int>(i);
        }
    }
    if (best_index >= 0 && !create_audio_output(o, oc, best_index))
        *failed = 1;
}

// Reduces a descriptor to its text and bitmap bits. 0 means that the nature is unknown, either
// because there is no descriptor or because it has neither bit.
int subtitle_nature(const AVCodecDescriptor* d)
{
    return d ? d->props & (AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB) : 0;
}

void select_subtitle(FileOptions& o, AVFormatContext* oc, int* failed)
{
    const StreamOptionValue* name = lookup_per_type(o.codec, 's');
    const AVCodec* default_encoder = avcodec_find_encoder(oc->oformat->subtitle_codec);
    if (o.sn || (!default_encoder && !name))
        return;
    const auto& streams = state().input_streams;
    for (std::size_t i = 0; i < streams.size(); i++) {
        const AVStream* st = streams[i]->st;
        if (st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
            continue;
        // An encoder named by the user is taken at its word: the first subtitle stream qualifies
        // without a check that the two formats fit.
        bool qualifies = name != nullptr;
        if (!qualifies) {
            const AVCodecDescriptor* in = avcodec_descriptor_get(st->codecpar->codec_id);
            // default_encoder cannot be null here, since without a name the early return above has
            // already required it.
            const AVCodecDescriptor* out = avcodec_descriptor_get(default_encoder->id);
            const int in_props = subtitle_nature(in);
            const int out_props = subtitle_nature(out);
            // Text goes to text and bitmap to bitmap. A bitmap source for a text encoder shares no
            // bit and has both natures known, so it is passed over. If both descriptors exist but
            // one nature is unknown, the stream is let through.
            qualifies = (in_props & out_props) || (in && out && (!in_props || !out_props));
        }
        if (qualifies) {
            if (!create_subtitle_output(o, oc, static_cast<int>(i)))
                *failed = 1;
            // The search ends at the first qualifying stream, even when creating its output
            // failed, so automatic selection adds one subtitle stream at most.
            return;
        }
    }
}

void select_data(FileOptions& o, AVFormatContext* oc, const char* filename, int* failed)
{
    if (o.dn)
        return;
    const AVCodecID id = av_guess_codec(oc->oformat, nullptr, filename, nullptr, AVMEDIA_TYPE_DATA);
    if (id == AV_CODEC_ID_NONE)
        return;
    const auto& streams = state().input_streams;
    // Unlike the other selections this takes every data stream with the expected codec id, not a
    // single best one. The loop condition stops it after the first failure.
    for (std::size_t i = 0; i < streams.size() && !*failed; i++) {
        const AVStream* st = streams[i]->st;
        if (st->codecpar->codec_type == AVMEDIA_TYPE_DATA && st->codecpar->codec_id == id) {
            if (!create_data_output(o, oc, static_cast<int>(i)))
                *failed = 1;
        }
    }
}

// ---- explicit maps ---------------------------------------------------------

// The complex graph output that still waits for this label; null when none.
OutputFilterPad* pending_output(const std::string& label)
{
    for (auto& graph : state().graph_filters) {
        for (auto& pad : graph->output_pads) {
            // A pad that already has a stream is skipped, which is why a label can be bound only
            // once. The returned pointer is borrowed, as the graph keeps ownership of the pad.
            if (!pad->stream && pad->pending_label && *pad->pending_label == label)
                return pad.get();
        }
    }
    return nullptr;
}

int bind_labelled_output(FileOptions& o, OutputFileState& of, const std::string& label)
{
    // The lookup is repeated here rather than handed over from map_media_type, because an earlier
    // map entry may have used up the same label in between.
    if (OutputFilterPad* pad = pending_output(label))
        return bind_output_pad(*pad, o, of) < 0 ? -1 : 0;
    av_log(nullptr, AV_LOG_FATAL,
           "Output with label '%s' does not exist in any defined filter graph, or was already used elsewhere.\n",
           label.c_str());
    return -1;
}

// Turns a stream number within a file into a position in the flat input_streams list: if file 1
// starts at position 2, its stream 1 is at 3. Nothing is range-checked here, so the map must hold
// valid indices and no link label.
int map_source_index(const MapRequest& map)
{
    return state().input_files[static_cast<std::size_t>(map.file_index)]->first_stream_index + map.stream_index;
}

// The media type a map asks for; unknown for a label no graph offers (the
// binding reports that).
AVMediaType map_media_type(const MapRequest& map)
{
    if (!map.linklabel.empty()) {
        const OutputFilterPad* pad = pending_output(map.linklabel);
        return pad ? pad->media_type : AVMEDIA_TYPE_UNKNOWN;
    }
    return state().input_streams[static_cast<std::size_t>(map_source_index(map))]->st->codecpar->codec_type;
}

// A DVD's first VOBU must open with a picture or authoring tools refuse the
// disc, and the libraries' dvd muxer fills its first pack from its first
// stream; so there the video streams come first.
bool wants_video_first(const AVFormatContext* oc)
{
    // The libraries' short muxer name is compared exactly, so other MPEG program stream muxers
    // keep the given order.
    return std::strcmp(oc->oformat->name, "dvd") == 0;
}

// Carries out one -map entry. 0 covers both a stream that was added and an entry that was skipped
// on purpose; a negative result ends the opening of the output.
int apply_map_request(FileOptions& o, OutputFileState& of, AVFormatContext* oc, const MapRequest& map)
{
    if (map.disabled)
        return 0;
    if (!map.linklabel.empty())
        return bind_labelled_output(o, of, map.linklabel);

    EngineState& s = state();
    const int source = map_source_index(map);
    const InputStreamState& ist = *s.input_streams[static_cast<std::size_t>(source)];
    const AVMediaType type = ist.st->codecpar->codec_type;
    // The disabling options win over an explicit map, and the entry is dropped without an error.
    // The flags may also have been set by open_output itself when it bound an unlabelled graph
    // output of that type.
    if ((type == AVMEDIA_TYPE_SUBTITLE && o.sn) || (type == AVMEDIA_TYPE_AUDIO && o.an) ||
        (type == AVMEDIA_TYPE_VIDEO && o.vn) || (type == AVMEDIA_TYPE_DATA && o.dn))
        return 0;

    OutputStreamState* ost = nullptr;
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        ost = create_video_output(o, oc, source);
        break;
    case AVMEDIA_TYPE_AUDIO:
        ost = create_audio_output(o, oc, source);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        ost = create_subtitle_output(o, oc, source);
        break;
    case AVMEDIA_TYPE_DATA:
        ost = create_data_output(o, oc, source);
        break;
    case AVMEDIA_TYPE_ATTACHMENT:
        ost = create_attachment_output(o, oc, source);
        break;
    default:
        // Copying is tested before ignoring, so with both settings on an unknown stream is copied.
        // Only a stream copy is accepted, because there is no encoder for an unknown type.
        if (engine_settings().copy_unknown) {
            ost = create_output_stream(o, oc, AVMEDIA_TYPE_UNKNOWN, source);
            if (ost && !ost->stream_copy) {
                av_log(nullptr, AV_LOG_FATAL, "Unknown stream encoding not supported yet (only streamcopy)\n");
                return -1;
            }
            break;
        }
        // The log level follows the outcome: a warning when the entry is merely skipped, fatal
        // when the output is about to fail.
        av_log(nullptr, engine_settings().ignore_unknown ? AV_LOG_WARNING : AV_LOG_FATAL,
               "Cannot map stream #%d:%d - unsupported type.\n", map.file_index, map.stream_index);
        if (engine_settings().ignore_unknown)
            return 0;
        av_log(nullptr, AV_LOG_FATAL,
               "If you want unsupported types ignored instead of failing, please use the -ignore_unknown option\n"
               "If you want them copied, please use -copy_unknown\n");
        return -1;
    }
    if (!ost)
        return -1;
    // The sync stream may belong to another file than the source, so its position is worked out
    // from its own file's first stream. The pointer stored below is borrowed from input_streams.
    const int sync = s.input_files[static_cast<std::size_t>(map.sync_file_index)]->first_stream_index +
                     map.sync_stream_index;
    ost->sync_ist = s.input_streams[static_cast<std::size_t>(sync)].get();
    return 0;
}

// Reads a whole file into memory and makes it the extradata of a new attachment stream, which is
// where muxers look for an attachment's content. The stream is created only after the read
// succeeded, so an unreadable file adds none.
int add_attachment(FileOptions& o, AVFormatContext* oc, const std::string& name)
{
    AVIOContext* raw = nullptr;
    if (avio_open2(&raw, name.c_str(), AVIO_FLAG_READ, &oc->interrupt_callback, nullptr) < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Could not open attachment file %s.\n", name.c_str());
        return -1;
    }
    // From here on the I/O context is closed on each return path.
    IoContextPtr io(raw);
    const std::int64_t size = avio_size(io.get());
    // An empty file is refused along with a source that cannot tell its size, such as a pipe.
    if (size <= 0) {
        av_log(nullptr, AV_LOG_FATAL, "Could not get size of the attachment %s.\n", name.c_str());
        return -1;
    }
    // Keeps the size plus padding within a 32-bit int, which the read call and extradata_size both
    // need.
    if (size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) {
        av_log(nullptr, AV_LOG_FATAL, "Attachment %s too large to fit into memory.\n", name.c_str());
        return -1;
    }
    // The libraries may read a little past the end of extradata, so the buffer carries their
    // padding, zeroed. The padding is not counted in extradata_size.
    auto* data = static_cast<std::uint8_t*>(av_mallocz(static_cast<std::size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!data) {
        av_log(nullptr, AV_LOG_FATAL, "Attachment %s too large to fit into memory.\n", name.c_str());
        return -1;
    }
    std::unique_ptr<std::uint8_t, AvFreeDeleter> bytes(data);
    // A short read counts as a failure, so a file that shrank after its size was taken is not
    // attached in part.
    if (avio_read(io.get(), bytes.get(), static_cast<int>(size)) != size) {
        av_log(nullptr, AV_LOG_FATAL, "Could not open attachment file %s.\n", name.c_str());
        return -1;
    }

    OutputStreamState* ost = create_attachment_output(o, oc, -1);
    if (!ost)
        return -1;
    ost->attachment_filename = name;
    AVCodecParameters* par = ost->st->codecpar;
    // Ownership passes to the stream's parameters, which free the buffer with the context. Until
    // this point the smart pointer frees it if an early return is taken.
    par->extradata = bytes.release();
    par->extradata_size = static_cast<int>(size);
    const std::size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // Only the last path component is stored, so "fonts/a.ttf" gives "a.ttf". A filename tag that
    // is already there is kept.
    av_dict_set(&ost->st->metadata, "filename", base.c_str(), AV_DICT_DONT_OVERWRITE);
    return 0;
}

// The first "flags" codec option (its specifier, if any, must match the
// stream) reaches stream copies and attachments too.
int apply_copy_flags(FileOptions& o, AVFormatContext* oc, OutputStreamState& ost)
{
    if (!o.group)
        return 0;
    const AVDictionaryEntry* e = av_dict_get(o.group->codec_opts.get(), "flags", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (!e)
        return 0;
    const char* key = e->key;
    if (std::strcmp(key, "flags") != 0) {
        // The prefix search also returns longer names such as "flags2", which must not be read as
        // "flags". For "flags:v" the specifier handed on is "v".
        if (std::strncmp(key, "flags:", 6) != 0)
            return 0;
        const int r = stream_matches_specifier(oc, ost.st, key + 6);
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
    }
    // The encoder context serves here as the holder of the parsed flags, even though this stream
    // is not encoded. The option lookup supplies the flag names that the text is evaluated
    // against.
    const AVOption* flags = av_opt_find(ost.enc_ctx.get(), "flags", nullptr, 0, 0);
    if (!flags)
        return -1;
    return av_opt_eval_flags(ost.enc_ctx.get(), flags, e->value, &ost.enc_ctx->flags) < 0 ? -1 : 0;
}

// The local path behind a name for the file protocol.
const char* local_path(const char* url)
{
    // "file:out.mkv" becomes "out.mkv". A name with another protocol is returned unchanged.
    return std::strncmp(url, "file:", 5) == 0 ? url + 5 : url;
}

// Writing the output must never truncate a file we are reading.
int refuse_input_as_output(const char* filename)
{
    struct stat out {};
    // If the target cannot be found as a local file, there is nothing to overwrite and the check
    // passes.
    if (stat(local_path(filename), &out) != 0)
        return 0;
    EngineState& s = state();
    for (std::size_t i = 0; i < s.input_files.size(); i++) {
        const AVFormatContext* ic = s.input_files[i]->ctx.get();
        struct stat in {};
        if (!ic || !ic->url || stat(local_path(ic->url), &in) != 0)
            continue;
        // Device and inode identify the file itself, so another spelling of the path, a hard link
        // or a symbolic link to the input is caught as well.
        if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Output file %s is the same file as input file #%zu (%s); it would be destroyed while it is "
                   "read. Choose another output name.\n",
                   filename, i, ic->url);
            return -1;
        }
    }
    return 0;
}

int apply_metadata_option(const StreamOptionValue& entry, OutputFileState& of, AVFormatContext* oc)
{
    const char* text = entry.str.c_str();
    // The split is at the first '=', so "title=a=b" gives the key "title" and the value "a=b".
    const char* eq = std::strchr(text, '=');
    if (!eq) {
        av_log(nullptr, AV_LOG_FATAL, "No '=' character in metadata string %s.\n", text);
        return -1;
    }
    const std::string key(text, eq);
    std::string value = eq + 1;
    // "now" becomes the current local time, without a zone. If the conversion fails, the literal
    // text stays as the value.
    if (key == "creation_time" && value == "now") {
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        char buf[64];
        if (localtime_r(&now, &local) && std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local))
            value = buf;
    }
    // av_dict_set deletes a key when given null, so "title=" removes the title. The pointer refers
    // to value's own buffer, so value must not change after this.
    const char* v = value.empty() ? nullptr : value.c_str();

    char type = 0;
    int index = 0;
    const char* stream_spec = nullptr;
    if (parse_metadata_specifier(entry.specifier.c_str(), &type, &index, &stream_spec) < 0)
        return -1;
    switch (type) {
    case 's': {
        EngineState& s = state();
        for (unsigned j = 0; j < oc->nb_streams; j++) {
            const int r = stream_matches_specifier(oc, oc->streams[j], stream_spec);
            if (r < 0)
                return -1;
            if (r == 0)
                continue;
            av_dict_set(&oc->streams[j]->metadata, key.c_str(), v, 0);
            // Stream j of the context is taken to be entry first_output_stream + j of the global
            // list. This holds as long as both are appended to together.
            if (key == "rotate")
                s.output_streams[static_cast<std::size_t>(of.first_output_stream) + j]->rotate_overridden = 1;
        }
        return 0;
    }
    case 'c':
        // The chapters must already be in the output context, which is why -metadata is applied
        // after the chapter step.
        if (index < 0 || index >= static_cast<int>(oc->nb_chapters)) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid chapter index %d in metadata specifier.\n", index);
            return -1;
        }
        av_dict_set(&oc->chapters[index]->metadata, key.c_str(), v, 0);
        return 0;
    case 'g':
        av_dict_set(&oc->metadata, key.c_str(), v, 0);
        return 0;
    default:
        av_log(nullptr, AV_LOG_FATAL, "Invalid metadata specifier %s.\n", entry.specifier.c_str());
        return -1;
    }
}

}  // namespace

// Returns 0 or a negative code. The options are modified on the way (to, t and the disabling
// flags), so they describe this one output only. The record is pushed early and is not removed
// here on failure, so a caller may find a partly filled last entry.
int open_output(FileOptions& o, const char* filename)
{
    EngineState& s = state();
    const EngineSettings& settings = engine_settings();

    // 1. -t wins over -to.
    if (o.t != kNoLimit && o.to != kNoLimit) {
        av_log(nullptr, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
        o.to = kNoLimit;
    }
    if (o.to != kNoLimit) {
        const std::int64_t start = o.ss == AV_NOPTS_VALUE ? 0 : o.ss;
        // An end equal to the start is refused too, as it would leave nothing to record.
        if (o.to <= start) {
            av_log(nullptr, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
            return -1;
        }
        // -to is a position while the recording time is a length: -ss 5 with -to 12 records 7
        // seconds, held as 7000000 microseconds.
        o.t = o.to - start;
    }

    // 2. The record.
    s.output_files.push_back(std::make_unique<OutputFileState>());
    // The list holds pointers, so this reference stays valid if the list grows.
    // first_output_stream must be taken before any stream is created, since the later loops start
    // from it.
    OutputFileState& of = *s.output_files.back();
    of.first_output_stream = static_cast<int>(s.output_streams.size());
    of.recording_time = o.t;
    of.start_time = o.ss;
    of.limit_filesize = o.fs;
    of.shortest = o.shortest;
    if (o.group)
        of.opts = o.group->format_opts;

    // 3. The muxer.
    if (std::strcmp(filename, "-") == 0)
        filename = "pipe:";
    AVFormatContext* raw = nullptr;
    // Without a format name the library guesses the muxer from the file name.
    const int err = avformat_alloc_output_context2(&raw, nullptr, o.f.empty() ? nullptr : o.f.c_str(), filename);
    if (!raw) {
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", filename, library_error_text(err < 0 ? err : AVERROR(EINVAL)).c_str());
        return -1;
    }
    // The record owns the context from here on, and oc is only a borrowed shorthand for it.
    of.ctx.reset(raw);
    AVFormatContext* oc = raw;
    if (o.t != kNoLimit)
        oc->duration = o.t;
    // Set before any I/O, because opening attachments and the target both pass this callback on.
    oc->interrupt_callback = {&interrupt_callback, nullptr};

    // Pass 0 takes only video, pass 1 the rest (everything when the order
    // stays as given).
    const int first_pass = wants_video_first(oc) ? 0 : 1;
    // For a dvd output with audio mapped before video, pass 0 skips the audio and takes the video,
    // then pass 1 takes the audio. For other muxers the loops start at pass 1, where everything is
    // accepted.
    const auto in_pass = [first_pass](int pass, AVMediaType type) {
        return first_pass == 1 || (pass == 0) == (type == AVMEDIA_TYPE_VIDEO);
    };

    // 4. Unlabelled complex graph outputs go to the first output opened.
    for (int pass = first_pass; pass < 2; pass++) {
        for (auto& graph : s.graph_filters) {
            for (auto& pad : graph->output_pads) {
                if (pad->stream || pad->pending_label || !in_pass(pass, pad->media_type))
                    continue;
                // Marking the type as disabled keeps the stream step from adding an input stream
                // of the same type beside the graph's output.
                switch (pad->media_type) {
                case AVMEDIA_TYPE_VIDEO: o.vn = 1; break;
                case AVMEDIA_TYPE_AUDIO: o.an = 1; break;
                case AVMEDIA_TYPE_SUBTITLE: o.sn = 1; break;
                default: break;
                }
                if (bind_output_pad(*pad, o, of) < 0)
                    return -1;
            }
        }
    }

    // 5. Streams.
    if (!o.map.empty()) {
        // Types before any binding: a bound label no longer tells its type.
        std::vector<AVMediaType> types;
        // A disabled entry still gets a slot, so that types[i] and o.map[i] keep describing the
        // same entry.
        for (const MapRequest& map : o.map)
            types.push_back(map.disabled ? AVMEDIA_TYPE_UNKNOWN : map_media_type(map));
        for (int pass = first_pass; pass < 2; pass++) {
            for (std::size_t i = 0; i < o.map.size(); i++) {
                if (in_pass(pass, types[i]) && apply_map_request(o, of, oc, o.map[i]) < 0)
                    return -1;
            }
        }
    } else {
        int failed = 0;
        // The calls fix the order of the output's streams: video, audio, subtitle, data. After a
        // failure the remaining selections are skipped.
        select_video(o, oc, filename, &failed);
        if (!failed)
            select_audio(o, oc, filename, &failed);
        if (!failed)
            select_subtitle(o, oc, &failed);
        if (!failed)
            select_data(o, oc, filename, &failed);
        if (failed)
            return -1;
    }

    // 6. Attachments.
    for (const std::string& name : o.attach) {
        if (add_attachment(o, oc, name) < 0)
            return -1;
    }

    // 7. "flags" for streams that are not encoded.
    for (std::size_t i = static_cast<std::size_t>(of.first_output_stream); i < s.output_streams.size(); i++) {
        OutputStreamState& ost = *s.output_streams[i];
        if (!ost.stream_copy && ost.st->codecpar->codec_type != AVMEDIA_TYPE_ATTACHMENT)
            continue;
        if (apply_copy_flags(o, oc, ost) < 0)
            return -1;
    }

    // 8. Something to write.
    if (oc->nb_streams == 0 && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
        av_dump_format(oc, output_index(), filename, 1);
        av_log(nullptr, AV_LOG_ERROR, "Output file #%d does not contain any stream\n", output_index());
        return -1;
    }

    // 9. Encoder options nobody takes.
    if (o.group) {
        // Holds one borrowed dictionary per stream of this output. It is built after the
        // attachments, when no further stream will be added, so an option used by any stream is
        // seen as taken.
        std::vector<const Dictionary*> taken;
        for (std::size_t i = static_cast<std::size_t>(of.first_output_stream); i < s.output_streams.size(); i++)
            taken.push_back(&s.output_streams[i]->encoder_opts);
        if (check_unused_codec_options(o.group->codec_opts, taken, true, output_index(), filename) < 0)
            return -1;
    }

    // 10. Sources that must be decoded.
    for (std::size_t i = static_cast<std::size_t>(of.first_output_stream); i < s.output_streams.size(); i++) {
        OutputStreamState& ost = *s.output_streams[i];
        ost.encoding_needed = !ost.stream_copy;
        // The bit is added rather than assigned, so marks left by earlier outputs or graphs
        // survive. A negative source_index means that no input stream feeds this one directly.
        if (ost.encoding_needed && ost.source_index >= 0)
            s.input_streams[static_cast<std::size_t>(ost.source_index)]->decoding_needed |= DecodeForOutput;
    }

    // 11. Image sequences need a number pattern.
    if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !av_filename_number_test(oc->url)) {
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", oc->url, library_error_text(AVERROR(EINVAL)).c_str());
        return -1;
    }

    // 12. Something to read.
    if (!(oc->oformat->flags & AVFMT_NOSTREAMS) && !settings.input_stream_potentially_available) {
        av_log(nullptr, AV_LOG_ERROR, "No input streams but output needs an input stream\n");
        return -1;
    }

    // 13. The file.
    const bool writes_file = !(oc->oformat->flags & AVFMT_NOFILE);
    // image2 opens its files itself and so carries the no-file flag, yet a fixed name such as
    // "cover.png" would still overwrite one file. A pattern such as "img%03d.png" names no single
    // file and skips the checks.
    const bool single_image = !writes_file && std::strcmp(oc->oformat->name, "image2") == 0 &&
                              !av_filename_number_test(filename);
    if (writes_file || single_image) {
        // Both checks must precede avio_open2, which truncates an existing local file. The input
        // check comes first, so agreeing to overwrite cannot get past it.
        if (refuse_input_as_output(filename) < 0)
            return -1;
        if (!check_output_overwrite(filename))
            return -1;
    }
    if (writes_file) {
        // The call takes the options it recognises out of of.opts and leaves the others there.
        const int r = avio_open2(&oc->pb, filename, AVIO_FLAG_WRITE, &oc->interrupt_callback, of.opts.out());
        if (r < 0) {
            av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", filename, library_error_text(r).c_str());
            // The library's code, so the run ends with "No such file or
            // directory" or "Permission denied" rather than -1's "Operation
            // not permitted", which would send the user looking elsewhere.
            return r;
        }
    }

    // 14. Muxer timing, in single precision as the option values are.
    if (o.muxpreload != 0.0f)
        of.opts.set("preload", std::to_string(static_cast<int>(o.muxpreload * 1000000.0f)).c_str());
    // Seconds become microseconds. In single precision 0.7 gives 700000, while widening the same
    // float to double first would truncate to 699999.
    oc->max_delay = static_cast<int>(o.muxdelay * 1000000.0f);

    // 15. -map_metadata.
    for (const StreamOptionValue& entry : o.map_metadata) {
        char* rest = nullptr;
        // The text starts with an input index and may go on with a specifier: "0:s:1" gives index
        // 0 and, once the separator is skipped, "s:1". A negative index passes the range check and
        // leaves ic null.
        const long in_index = std::strtol(entry.str.c_str(), &rest, 0);
        if (in_index >= static_cast<long>(s.input_files.size())) {
            av_log(nullptr, AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n",
                   static_cast<int>(in_index));
            return -1;
        }
        if (*rest)
            rest++;
        AVFormatContext* ic = in_index >= 0 ? s.input_files[static_cast<std::size_t>(in_index)]->ctx.get() : nullptr;
        if (apply_metadata_map(entry.specifier.c_str(), rest, oc, ic, o) < 0)
            return -1;
    }

    // 16. Chapters.
    int chapters_from = o.map_chapters;
    // The largest int marks that no chapter source was chosen, so the first input with chapters is
    // used. A negative choice skips both branches and the copy below, leaving the chapters
    // uncopied.
    if (chapters_from == std::numeric_limits<int>::max()) {
        chapters_from = -1;
        for (std::size_t i = 0; i < s.input_files.size(); i++) {
            if (s.input_files[i]->ctx->nb_chapters) {
                chapters_from = static_cast<int>(i);
                break;
            }
        }
    } else if (chapters_from >= static_cast<int>(s.input_files.size())) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n", chapters_from);
        return -1;
    }
    if (chapters_from >= 0 &&
        copy_input_chapters(*s.input_files[static_cast<std::size_t>(chapters_from)], of, !o.metadata_chapters_manual) < 0)
        return -1;

    // 17. Global metadata of the first input.
    if (!o.metadata_global_manual && !s.input_files.empty()) {
        // Tags that -map_metadata has already set are kept, as the copy only fills gaps.
        av_dict_copy(&oc->metadata, s.input_files[0]->ctx->metadata, AV_DICT_DONT_OVERWRITE);
        if (o.t != kNoLimit)
            av_dict_set(&oc->metadata, "duration", nullptr, 0);
        // Setting null deletes the tag: the source's creation time does not describe the new file.
        // The duration above goes only when a recording limit makes it wrong. A -metadata option
        // can still set either one afterwards.
        av_dict_set(&oc->metadata, "creation_time", nullptr, 0);
    }

    // 18. Stream metadata of the sources.
    if (!o.metadata_streams_manual) {
        for (std::size_t i = static_cast<std::size_t>(of.first_output_stream); i < s.output_streams.size(); i++) {
            OutputStreamState& ost = *s.output_streams[i];
            if (ost.source_index < 0)
                continue;
            const InputStreamState& ist = *s.input_streams[static_cast<std::size_t>(ost.source_index)];
            av_dict_copy(&ost.st->metadata, ist.st->metadata, AV_DICT_DONT_OVERWRITE);
            if (!ost.stream_copy) {
                // The copied tag names the encoder of the source, which no longer holds for a
                // stream encoded anew. Stream copies keep it.
                av_dict_set(&ost.st->metadata, "encoder", nullptr, 0);
                // With autorotate the picture is turned before encoding, so a kept rotate tag
                // would make players turn it a second time.
                if (ist.autorotate)
                    av_dict_set(&ost.st->metadata, "rotate", nullptr, 0);
            }
        }
    }

    // 19. -metadata.
    for (const StreamOptionValue& entry : o.metadata) {
        // Applied last so that the user's values replace copied ones, and an empty value can
        // remove a copied tag.
        if (apply_metadata_option(entry, of, oc) < 0)
            return -1;
    }
    return 0;
}

}  // namespace cantora::engine
