/*
 * Builds the table that ties each command line option name to the place its value goes, and
 * answers help requests from that same table. Every row takes one of three routes: a pointer into
 * the engine-wide settings, an accessor that finds a member in whichever FileOptions it is handed,
 * or a handler function. Three small builders fill in the route and leave the other two null,
 * while the flags tell how the untyped target is to be read and whether the option applies to
 * inputs, outputs or both. The table is built on the first call of engine_options and shared from
 * then on. Its end is marked only by an empty last row, so new rows belong before that one.
 */
#include "engine/transcode/option_table.h"

#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/files/target_preset.h"
#include "engine/filters/graph_options.h"
#include "engine/options/option_handlers.h"
#include "engine/state/engine_state.h"

namespace cantora::engine {

namespace {

// Turns a member pointer, fixed at compile time, into a plain function, so a table row can name a
// member before any FileOptions object exists. Each distinct Member yields its own instantiation:
// field_of<&F::t> and field_of<&F::ss> are two functions with the same signature, and both
// therefore fit FieldAccessor. A capturing lambda could not be stored this way, as it does not
// convert to a function pointer.
template <auto Member>
void* field_of(FileOptions& options)
{
    // The member's type is lost here, because the address leaves as void*. Whoever writes through
    // it has only the row's flags to go by, so the two must agree: "fs" and "frames" are marked
    // Int64, "map_chapters" Int, "itsscale" Double and "muxdelay" Float. Changing a member's type
    // in FileOptions without changing its row still compiles, but the value would then be written
    // with the wrong size or format. The address belongs to the object passed in and lasts no
    // longer than it does.
    return &(options.*Member);
}

// Row for a setting that exists once for the whole run, such as "y" or "copyts". The address is
// taken when the table is built, so no FileOptions is involved, and none of these rows carries
// FileField or PerStream. As variable is void*, the compiler cannot check it against the flags:
// each of these rows must name the stored type itself through Boolean, Int or Float, as "async"
// does with Int and "frame_drop_threshold" with Float.
OptionEntry value_row(const char* name, std::uint32_t flags, void* variable, const char* help,
                      const char* arg_name = nullptr)
{
    // The initialiser is positional: name, flags, variable, field, handler, help, arg_name. The
    // two nulls are the field and handler slots, which keeps variable the only target of the row.
    // If members of OptionEntry are reordered, the three builders are the place to follow, and the
    // rows themselves can stay. Take care with name, help and arg_name, which share one type, so
    // swapping them would compile without a word.
    return OptionEntry{name, flags, variable, nullptr, nullptr, help, arg_name};
}

// Row for a value kept separately for each input or output file. It stores an accessor instead of
// an address, since the FileOptions to fill is known only while options are being parsed; "-t"
// given for two outputs must land in two different objects. Each of these rows carries either
// FileField, for one value per file as with "ss", or PerStream, for options that can be narrowed
// to certain streams as with "codec", together with ForInput, ForOutput or both.
OptionEntry field_row(const char* name, std::uint32_t flags, FieldAccessor field, const char* help,
                      const char* arg_name = nullptr)
{
    // Here the third slot, variable, is null and the accessor takes the fourth. A null variable
    // must therefore not be taken for a row without a target: for "ss" the target is found by
    // calling field with the current FileOptions, and for "map" by calling the handler. Only the
    // pointers are copied into the row, so the texts must outlive the table; string literals do,
    // while a name built in a temporary buffer would be left dangling.
    return OptionEntry{name, flags, nullptr, field, nullptr, help, arg_name};
}

// Row for an option that needs code to run instead of a plain store: parsing a mapping, printing a
// list, or translating a shorthand. These rows carry no value type such as String or Int, because
// the handler receives the argument as text and interprets it itself. One handler may serve many
// names: "vframes", "aframes" and "dframes" all lead to frames_shorthand_option, so a change to
// that function affects all three. PerFile marks the handlers that belong to one input or output
// file.
OptionEntry handler_row(const char* name, std::uint32_t flags, OptionHandler handler, const char* help,
                        const char* arg_name = nullptr)
{
    // The handler is only stored here, not called. That matters because print_help_topic is itself
    // a row of the table and calls engine_options: running it while the table is still being
    // initialised would enter the same static initialisation a second time, which C++ leaves
    // undefined. Leaving arg_name null says nothing about whether an argument is read; that is the
    // job of TakesArgument. "h", for instance, has the name "topic" without the flag, and
    // "autorotate" has the flag without a name.
    return OptionEntry{name, flags, nullptr, nullptr, handler, help, arg_name};
}

// Both direction bits in one mask, for options accepted before an input as well as before an
// output, such as "f", "c", "ss" and "t". A test for either bit succeeds on it, so code that needs
// to know whether an option is for outputs only must check that ForInput is absent, not merely
// that ForOutput is set. By contrast, "to" carries ForOutput alone and "re" ForInput alone. Most
// engine-wide rows have neither bit, "override_ffserver" being one that does.
constexpr std::uint32_t kBoth = ForInput | ForOutput;

}  // namespace

// Gives access to the single option table. The result is a bare pointer without a count, so a
// reader has to walk the rows until the empty one, whose name is null, and must not step past it.
// Every call returns the same address, which makes it fine to keep the pointer or to compare rows
// by address. The rows are const, yet the settings their variable pointers lead to are not:
// parsing changes those, never the table.
const OptionEntry* engine_options()
{
    // The addresses of the members of s are copied into the table on the first call only; later
    // calls fetch the reference again but leave the rows as they are. The table is thus bound for
    // good to the object returned that first time, and engine_settings has to keep returning that
    // same, still living object. Were the settings ever replaced by a new object instead of being
    // reset in place, options would go on writing to the old one.
    EngineSettings& s = engine_settings();
    using F = FileOptions;

    // A local static is initialised once, when control first gets here, and not at program start,
    // so engine_settings is not called during the start-up of other files. Names are stored
    // without the leading dash: "-stdin" is the row "stdin", and the row "-help" is what makes
    // "--help" work. Synonyms are separate rows with one target: "c" and "codec" both write
    // F::codec, "v" and "loglevel" both run log_level_option. A change to one row of such a pair
    // usually has to be repeated in the other.
    static const OptionEntry table[] = {
        // Information, help and logging.
        handler_row("L", ExitAfter, show_license, "show license"),
        handler_row("h", ExitAfter, print_help_topic, "show help", "topic"),
        handler_row("?", ExitAfter, print_help_topic, "show help", "topic"),
        handler_row("help", ExitAfter, print_help_topic, "show help", "topic"),
        handler_row("-help", ExitAfter, print_help_topic, "show help", "topic"),
        handler_row("version", ExitAfter, show_version, "show version"),
        handler_row("buildconf", ExitAfter, show_buildconf, "show build configuration"),
        handler_row("formats", ExitAfter, show_formats, "show available formats"),
        handler_row("devices", ExitAfter, show_devices, "show available devices"),
        handler_row("codecs", ExitAfter, show_codecs, "show available codecs"),
        handler_row("decoders", ExitAfter, show_decoders, "show available decoders"),
        handler_row("encoders", ExitAfter, show_encoders, "show available encoders"),
        handler_row("bsfs", ExitAfter, show_bsfs, "show available bit stream filters"),
        handler_row("protocols", ExitAfter, show_protocols, "show available protocols"),
        handler_row("filters", ExitAfter, show_filters, "show available filters"),
        handler_row("pix_fmts", ExitAfter, show_pix_fmts, "show available pixel formats"),
        handler_row("layouts", ExitAfter, show_layouts, "show standard channel layouts"),
        handler_row("sample_fmts", ExitAfter, show_sample_fmts, "show available audio sample formats"),
        handler_row("colors", ExitAfter, show_colors, "show available color names"),
        handler_row("loglevel", TakesArgument, log_level_option, "set logging level", "loglevel"),
        handler_row("v", TakesArgument, log_level_option, "set logging level", "loglevel"),
        handler_row("report", 0, report_option, "generate a report"),
        handler_row("max_alloc", TakesArgument, max_alloc_option, "set maximum size of a single allocated block",
                    "bytes"),
        handler_row("cpuflags", TakesArgument | Expert, cpuflags_option, "force specific cpu flags", "flags"),
        value_row("hide_banner", Boolean | Expert, &s.hide_banner, "do not show program banner"),
        handler_row("sources", TakesArgument | ExitAfter, show_sources, "list sources of the input device", "device"),
        handler_row("sinks", TakesArgument | ExitAfter, show_sinks, "list sinks of the output device", "device"),

        // Transcoding.
        field_row("f", TakesArgument | String | FileField | kBoth, field_of<&F::f>, "force format", "fmt"),
        value_row("y", Boolean, &s.y, "overwrite output files"),
        value_row("n", Boolean, &s.n, "never overwrite output files"),
        value_row("ignore_unknown", Boolean, &s.ignore_unknown, "ignore unknown stream types"),
        value_row("copy_unknown", Boolean | Expert, &s.copy_unknown, "copy unknown stream types"),
        field_row("c", TakesArgument | String | PerStream | kBoth, field_of<&F::codec>, "codec name", "codec"),
        field_row("codec", TakesArgument | String | PerStream | kBoth, field_of<&F::codec>, "codec name", "codec"),
        field_row("pre", TakesArgument | String | PerStream | ForOutput, field_of<&F::pre>, "preset name", "preset"),
        handler_row("map", TakesArgument | Expert | PerFile | ForOutput, parse_map_option, "set input stream mapping",
                    "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]"),
        handler_row("map_channel", TakesArgument | Expert | PerFile | ForOutput, parse_channel_map_option,
                    "map an audio channel from one stream to another",
                    "file.stream.channel[:syncfile.syncstream]"),
        field_row("map_metadata", TakesArgument | String | PerStream | ForOutput, field_of<&F::map_metadata>,
                  "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]"),
        field_row("map_chapters", TakesArgument | Expert | Int | FileField | ForOutput, field_of<&F::map_chapters>,
                  "set chapters mapping", "input_file_index"),
        field_row("t", TakesArgument | FileField | Duration | kBoth, field_of<&F::t>,
                  "record or transcode \"duration\" seconds of audio/video", "duration"),
        field_row("to", TakesArgument | FileField | Duration | ForOutput, field_of<&F::to>,
                  "record or transcode stop time", "time_stop"),
        field_row("fs", TakesArgument | Int64 | FileField | ForOutput, field_of<&F::fs>,
                  "set the limit file size in bytes", "limit_size"),
        field_row("ss", TakesArgument | FileField | Duration | kBoth, field_of<&F::ss>,
                  "set the start time offset", "time_off"),
        field_row("sseof", TakesArgument | FileField | Duration | kBoth, field_of<&F::sseof>,
                  "set the start time offset relative to EOF", "time_off"),
        field_row("seek_timestamp", TakesArgument | Int | FileField | ForInput, field_of<&F::seek_timestamp>,
                  "enable/disable seeking by timestamp with -ss", "flag"),
        field_row("accurate_seek", Boolean | Expert | FileField | ForInput, field_of<&F::accurate_seek>,
                  "enable/disable accurate seeking with -ss"),
        field_row("itsoffset", TakesArgument | Expert | FileField | Duration | ForInput, field_of<&F::itsoffset>,
                  "set the input ts offset", "time_off"),
        field_row("itsscale", TakesArgument | Expert | PerStream | Double | ForInput, field_of<&F::itsscale>,
                  "set the input ts scale", "scale"),
        handler_row("timestamp", TakesArgument | PerFile | ForOutput, timestamp_option,
                    "set the recording timestamp ('now' to set the current time)", "time"),
        field_row("metadata", TakesArgument | String | PerStream | ForOutput, field_of<&F::metadata>, "add metadata",
                  "string=string"),
        handler_row("dframes", TakesArgument | Expert | PerFile | ForOutput, frames_shorthand_option,
                    "set the number of data frames to output", "number"),
        value_row("benchmark", Boolean | Expert, &s.benchmark, "add timings for benchmarking"),
        value_row("benchmark_all", Boolean | Expert, &s.benchmark_all, "add timings for each task"),
        handler_row("progress", TakesArgument | Expert, progress_option,
                    "write program-readable progress information", "url"),
        value_row("stdin", Boolean | Expert, &s.stdin_interaction, "enable or disable interaction on standard input"),
        handler_row("timelimit", TakesArgument | Expert, timelimit_option, "set max runtime in seconds", "limit"),
        value_row("dump", Boolean | Expert, &s.dump, "dump each input packet"),
        value_row("hex", Boolean | Expert, &s.hex, "when dumping packets, also dump the payload"),
        field_row("re", Boolean | Expert | FileField | ForInput, field_of<&F::re>, "read input at native frame rate"),
        handler_row("target", TakesArgument | PerFile | ForOutput, apply_target_preset,
                    "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\", \"dv50\", \"pal-vcd\", "
                    "\"ntsc-svcd\", ...)",
                    "type"),
        handler_row("vsync", TakesArgument | Expert, vsync_option, "video sync method", "method"),
        value_row("frame_drop_threshold", TakesArgument | Expert | Float, &s.frame_drop_threshold,
                  "frame drop threshold", "frames"),
        value_row("async", TakesArgument | Expert | Int, &s.async, "audio sync method", "samples"),
        value_row("adrift_threshold", TakesArgument | Expert | Float, &s.adrift_threshold, "audio drift threshold",
                  "threshold"),
        value_row("copyts", Boolean | Expert, &s.copyts, "copy timestamps"),
        value_row("start_at_zero", Boolean | Expert, &s.start_at_zero,
                  "shift input timestamps to start at 0 when using copyts"),
        value_row("copytb", TakesArgument | Expert | Int, &s.copytb,
                  "copy input stream time base when stream copying", "mode"),
        field_row("shortest", Boolean | Expert | FileField | ForOutput, field_of<&F::shortest>,
                  "finish encoding within shortest input"),
        field_row("apad", TakesArgument | String | PerStream | ForOutput, field_of<&F::apad>, "audio pad", "pad"),
        value_row("dts_delta_threshold", TakesArgument | Expert | Float, &s.dts_delta_threshold,
                  "timestamp discontinuity delta threshold", "threshold"),
        value_row("dts_error_threshold", TakesArgument | Expert | Float, &s.dts_error_threshold,
                  "timestamp error delta threshold", "threshold"),
        value_row("xerror", Boolean | Expert, &s.xerror, "exit on error"),
        field_row("copyinkf", Boolean | Expert | PerStream | ForOutput, field_of<&F::copyinkf>,
                  "copy initial non-keyframes"),
        field_row("copypriorss", TakesArgument | Expert | Int | PerStream | ForOutput, field_of<&F::copypriorss>,
                  "copy or discard frames before start time", "flag"),
        field_row("frames", TakesArgument | Int64 | PerStream | ForOutput, field_of<&F::frames>,
                  "set the number of frames to output", "number"),
        field_row("tag", TakesArgument | Expert | String | PerStream | kBoth, field_of<&F::tag>,
                  "force codec tag/fourcc", "fourcc/tag"),
        field_row("q", TakesArgument | Expert | PerStream | Double | ForOutput, field_of<&F::q>,
                  "use fixed quality scale (VBR)", "q"),
        handler_row("qscale", TakesArgument | Expert | PerFile | ForOutput, qscale_option,
                    "use fixed quality scale (VBR)", "q"),
        handler_row("profile", TakesArgument | Expert | PerFile | ForOutput, codec_dictionary_option,
                    "set profile", "profile"),
        field_row("filter", TakesArgument | String | PerStream | ForOutput, field_of<&F::filter>,
                  "set stream filtergraph", "filter_graph"),
        field_row("filter_script", TakesArgument | String | PerStream | ForOutput, field_of<&F::filter_script>,
                  "read stream filtergraph description from a file", "filename"),
        field_row("reinit_filter", TakesArgument | Int | PerStream | ForInput, field_of<&F::reinit_filter>,
                  "reinit filtergraph on input parameter changes", "flag"),
        handler_row("filter_complex", TakesArgument | Expert, filter_complex_option, "create a complex filtergraph",
                    "graph_description"),
        handler_row("lavfi", TakesArgument | Expert, filter_complex_option, "create a complex filtergraph",
                    "graph_description"),
        handler_row("filter_complex_script", TakesArgument | Expert, filter_complex_script_option,
                    "read complex filtergraph description from a file", "filename"),
        value_row("stats", Boolean, &s.stats, "print progress report during encoding"),
        handler_row("attach", TakesArgument | Expert | PerFile | ForOutput, parse_attach_option,
                    "add an attachment to the output file", "filename"),
        field_row("dump_attachment", TakesArgument | Expert | String | PerStream | ForInput,
                  field_of<&F::dump_attachment>, "extract an attachment into a file", "filename"),
        value_row("debug_ts", Boolean | Expert, &s.debug_ts, "print timestamp debugging info"),
        value_row("max_error_rate", TakesArgument | Float, &s.max_error_rate, "maximum error rate",
                  "ratio of errors (0.0: no errors, 1.0: 100% errors) above which the engine returns an error instead "
                  "of success."),
        field_row("discard", TakesArgument | String | PerStream | ForInput, field_of<&F::discard>,
                  "discard packets of the selected streams", "mode"),
        field_row("disposition", TakesArgument | String | PerStream | ForOutput, field_of<&F::disposition>,
                  "set the disposition of a stream", "disposition"),
        field_row("thread_queue_size", TakesArgument | Expert | Int | FileField | ForInput,
                  field_of<&F::thread_queue_size>, "set the maximum number of queued packets from the demuxer",
                  "packets"),

        // Video.
        handler_row("vframes", TakesArgument | Video | PerFile | ForOutput, frames_shorthand_option,
                    "set the number of video frames to output", "number"),
        field_row("r", TakesArgument | String | Video | PerStream | kBoth, field_of<&F::r>,
                  "set frame rate (Hz value, fraction or abbreviation)", "rate"),
        field_row("s", TakesArgument | String | Video | Subtitle | PerStream | kBoth, field_of<&F::s>,
                  "set frame size (WxH or abbreviation)", "size"),
        field_row("aspect", TakesArgument | String | Video | PerStream | ForOutput, field_of<&F::aspect>,
                  "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"),
        field_row("pix_fmt", TakesArgument | Expert | String | Video | PerStream | kBoth, field_of<&F::pix_fmt>,
                  "set pixel format", "format"),
        value_row("bits_per_raw_sample", TakesArgument | Video | Int, &s.bits_per_raw_sample,
                  "set the number of bits per raw sample", "number"),
        value_row("intra", Boolean | Expert | Video, &s.intra, "deprecated, use -g 1"),
        field_row("vn", Boolean | Video | FileField | kBoth, field_of<&F::vn>, "disable video"),
        field_row("rc_override", TakesArgument | Expert | String | Video | PerStream | ForOutput,
                  field_of<&F::rc_override>, "rate control override for specific intervals", "override"),
        handler_row("vcodec", TakesArgument | Video | PerFile | kBoth, codec_shorthand_option,
                    "force video codec ('copy' to copy stream)", "codec"),
        handler_row("sameq", Expert | Video, removed_sameq_option, "removed"),
        handler_row("same_quant", Expert | Video, removed_sameq_option, "removed"),
        handler_row("timecode", TakesArgument | Video | PerFile | ForOutput, timecode_option,
                    "set initial TimeCode value.", "hh:mm:ss[:;.]ff"),
        field_row("pass", TakesArgument | Video | Int | PerStream | ForOutput, field_of<&F::pass>,
                  "select the pass number (1 to 3)", "n"),
        field_row("passlogfile", TakesArgument | Expert | String | Video | PerStream | ForOutput,
                  field_of<&F::passlogfile>, "select two pass log file name prefix", "prefix"),
        value_row("deinterlace", Boolean | Expert | Video, &s.deinterlace,
                  "deprecated, use the yadif filter instead"),
        value_row("psnr", Boolean | Expert | Video, &s.psnr, "calculate PSNR of compressed frames"),
        handler_row("vstats", Expert | Video, vstats_option, "dump video coding statistics to file"),
        handler_row("vstats_file", TakesArgument | Expert | Video, vstats_file_option,
                    "dump video coding statistics to file", "file"),
        handler_row("vf", TakesArgument | Video | PerFile | ForOutput, filter_shorthand_option, "set video filters",
                    "filter_graph"),
        field_row("intra_matrix", TakesArgument | Expert | String | Video | PerStream | ForOutput,
                  field_of<&F::intra_matrix>, "specify intra matrix coeffs", "matrix"),
        field_row("inter_matrix", TakesArgument | Expert | String | Video | PerStream | ForOutput,
                  field_of<&F::inter_matrix>, "specify inter matrix coeffs", "matrix"),
        field_row("chroma_intra_matrix", TakesArgument | Expert | String | Video | PerStream | ForOutput,
                  field_of<&F::chroma_intra_matrix>, "specify chroma intra matrix coeffs", "matrix"),
        field_row("top", TakesArgument | Expert | Video | Int | PerStream | kBoth, field_of<&F::top>,
                  "top=1/bottom=0/auto=-1 field first", "order"),
        handler_row("vtag", TakesArgument | Expert | Video | PerFile | kBoth, type_suffix_option,
                    "force video tag/fourcc", "fourcc/tag"),
        value_row("qphist", Boolean | Expert | Video, &s.qphist, "show QP histogram"),
        field_row("force_fps", Boolean | Expert | Video | PerStream | ForOutput, field_of<&F::force_fps>,
                  "force the selected framerate, disable the best supported framerate selection"),
        handler_row("streamid", TakesArgument | Expert | Video | PerFile | ForOutput, streamid_option,
                    "set the value of an outfile streamid", "streamIndex:value"),
        field_row("force_key_frames", TakesArgument | Expert | String | Video | PerStream | ForOutput,
                  field_of<&F::force_key_frames>, "force key frames at specified timestamps", "timestamps"),
        handler_row("ab", TakesArgument | Video | PerFile | ForOutput, codec_dictionary_option,
                    "audio bitrate (please use -b:a)", "bitrate"),
        handler_row("b", TakesArgument | Video | PerFile | ForOutput, codec_dictionary_option,
                    "video bitrate (please use -b:v)", "bitrate"),
        field_row("hwaccel", TakesArgument | Expert | String | Video | PerStream | ForInput, field_of<&F::hwaccel>,
                  "use HW accelerated decoding", "hwaccel name"),
        field_row("hwaccel_device", TakesArgument | Expert | String | Video | PerStream | ForInput,
                  field_of<&F::hwaccel_device>, "select a device for HW acceleration", "devicename"),
        field_row("autorotate", TakesArgument | Boolean | Expert | PerStream | ForInput, field_of<&F::autorotate>,
                  "automatically insert correct rotate filters"),

        // Audio.
        handler_row("aframes", TakesArgument | Audio | PerFile | ForOutput, frames_shorthand_option,
                    "set the number of audio frames to output", "number"),
        handler_row("aq", TakesArgument | Audio | PerFile | ForOutput, audio_quality_option,
                    "set audio quality (codec-specific)", "quality"),
        field_row("ar", TakesArgument | Audio | Int | PerStream | kBoth, field_of<&F::ar>,
                  "set audio sampling rate (in Hz)", "rate"),
        field_row("ac", TakesArgument | Audio | Int | PerStream | kBoth, field_of<&F::ac>,
                  "set number of audio channels", "channels"),
        field_row("an", Boolean | Audio | FileField | kBoth, field_of<&F::an>, "disable audio"),
        handler_row("acodec", TakesArgument | Audio | PerFile | kBoth, codec_shorthand_option,
                    "force audio codec ('copy' to copy stream)", "codec"),
        handler_row("atag", TakesArgument | Expert | Audio | PerFile | ForOutput, type_suffix_option,
                    "force audio tag/fourcc", "fourcc/tag"),
        value_row("vol", TakesArgument | Audio | Int, &s.vol, "change audio volume (256=normal)", "volume"),
        field_row("sample_fmt", TakesArgument | Expert | String | Audio | PerStream | kBoth,
                  field_of<&F::sample_fmt>, "set sample format", "format"),
        handler_row("channel_layout", TakesArgument | Expert | Audio | PerFile | kBoth, channel_layout_option,
                    "set channel layout", "layout"),
        handler_row("af", TakesArgument | Audio | PerFile | ForOutput, filter_shorthand_option, "set audio filters",
                    "filter_graph"),
        field_row("guess_layout_max", TakesArgument | Expert | Audio | Int | PerStream | ForInput,
                  field_of<&F::guess_layout_max>,
                  "set the maximum number of channels to try to guess the channel layout", "channels"),

        // Subtitles.
        field_row("sn", Boolean | Subtitle | FileField | kBoth, field_of<&F::sn>, "disable subtitle"),
        handler_row("scodec", TakesArgument | Subtitle | PerFile | kBoth, codec_shorthand_option,
                    "force subtitle codec ('copy' to copy stream)", "codec"),
        handler_row("stag", TakesArgument | Expert | Subtitle | PerFile | ForOutput, type_suffix_option,
                    "force subtitle tag/fourcc", "fourcc/tag"),
        field_row("fix_sub_duration", Boolean | Expert | Subtitle | PerStream | ForInput,
                  field_of<&F::fix_sub_duration>, "fix subtitles duration"),
        field_row("canvas_size", TakesArgument | String | Subtitle | PerStream | ForInput, field_of<&F::canvas_size>,
                  "set canvas size (WxH or abbreviation)", "size"),

        // Grab devices, muxing and the rest.
        handler_row("vc", TakesArgument | Expert | Video, video_channel_option, "deprecated, use -channel",
                    "channel"),
        handler_row("tvstd", TakesArgument | Expert | Video, video_standard_option, "deprecated, use -standard",
                    "standard"),
        value_row("isync", Boolean | Expert, &s.isync, "this option is deprecated and does nothing"),
        field_row("muxdelay", TakesArgument | Expert | Float | FileField | ForOutput, field_of<&F::muxdelay>,
                  "set the maximum demux-decode delay", "seconds"),
        field_row("muxpreload", TakesArgument | Expert | Float | FileField | ForOutput, field_of<&F::muxpreload>,
                  "set the initial demux-decode delay", "seconds"),
        value_row("override_ffserver", Boolean | Expert | ForOutput, &s.override_ffserver,
                  "override the options from the streaming server"),
        handler_row("sdp_file", TakesArgument | Expert | ForOutput, sdp_file_option,
                    "specify a file in which to print sdp information", "file"),
        field_row("bsf", TakesArgument | Expert | String | PerStream | ForOutput, field_of<&F::bsf>,
                  "a comma-separated list of bitstream filters", "bitstream_filters"),
        handler_row("absf", TakesArgument | Expert | Audio | PerFile | ForOutput, type_suffix_option,
                    "deprecated, use -bsf:a", "audio bitstream_filters"),
        handler_row("vbsf", TakesArgument | Expert | Video | PerFile | ForOutput, type_suffix_option,
                    "deprecated, use -bsf:v", "video bitstream_filters"),
        handler_row("apre", TakesArgument | Expert | Audio | PerFile | ForOutput, apply_preset_file,
                    "set the audio options to the indicated preset", "preset"),
        handler_row("vpre", TakesArgument | Expert | Video | PerFile | ForOutput, apply_preset_file,
                    "set the video options to the indicated preset", "preset"),
        handler_row("spre", TakesArgument | Expert | Subtitle | PerFile | ForOutput, apply_preset_file,
                    "set the subtitle options to the indicated preset", "preset"),
        handler_row("fpre", TakesArgument | Expert | PerFile | ForOutput, apply_preset_file,
                    "set options from indicated preset file", "filename"),

        // Data.
        handler_row("dcodec", TakesArgument | Expert | Data | PerFile | kBoth, codec_shorthand_option,
                    "force data codec ('copy' to copy stream)", "codec"),
        field_row("dn", Boolean | Video | FileField | kBoth, field_of<&F::dn>, "disable data"),

        OptionEntry{},
    };
    // The array decays to a pointer to its first row, and its length is lost at this point.
    // Returning it is valid because the array is static and lives until the program ends; without
    // static the caller would receive the address of a destroyed local. A caller should treat the
    // empty row as the end of the list and not as an option, since it has no name, no help text
    // and none of the three targets.
    return table;
}

// Handler behind "h", "?", "help" and "-help". It has the common handler signature, which is why
// it takes three parameters although it uses only the last: help depends neither on a file's
// options nor on the second argument, so both are left unnamed. It lives beside the table because
// it needs the rows to describe them, and a new option therefore shows up in what help has to work
// with as soon as its row is added.
int print_help_topic(FileOptions*, const char*, const char* arg)
{
    // By the time a handler runs from a row, the table is complete, so this call merely returns
    // the existing pointer and does not build anything. If help is asked for directly before
    // anyone has used the table, the same call builds it first. The argument is passed on
    // untouched, without a check for null or for an unknown topic, so both cases are left to
    // show_help_topic.
    show_help_topic(engine_options(), arg);
    // Zero reports that the handler succeeded, whatever the topic was, since nothing from
    // show_help_topic is looked at. The wish to end the program after help is not expressed by
    // this value but by ExitAfter in the four help rows. A further alias for help therefore needs
    // that flag as well; with the handler alone, it would look like any ordinary option that was
    // handled without error.
    return 0;
}

}  // namespace cantora::engine
