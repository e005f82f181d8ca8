// The engine's option table: its rows, their flags and targets, and what its
// handlers do to an argument vector that goes through the option framework.
#include "engine/files/output_file.h"
#include "engine/files/output_stream.h"
#include "engine/files/target_preset.h"
#include "engine/filters/filtergraph.h"
#include "engine/options/option_framework.h"
#include "engine/options/option_handlers.h"
#include "engine/state/engine_state.h"
#include "engine/transcode/option_table.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace cantora::engine {
namespace {

using test::LogCapture;

// A failed lookup is expected to return the table's terminator, whose name is null, rather than a
// null pointer. The check is an EXPECT because gtest's ASSERT macros need a function returning
// void. A missing name is therefore reported here first, and the caller goes on with the
// terminator's zero flags and null handler.
const OptionEntry* row(const char* name)
{
    const OptionEntry* entry = lookup_option(engine_options(), name);
    EXPECT_NE(entry->name, nullptr) << name;
    return entry;
}

// ---------------------------------------------------------------- the rows

const char* const kRowNames[] = {
    "L", "h", "?", "help", "-help", "version", "buildconf", "formats", "devices", "codecs", "decoders",
    "encoders", "bsfs", "protocols", "filters", "pix_fmts", "layouts", "sample_fmts", "colors", "loglevel",
    "v", "report", "max_alloc", "cpuflags", "hide_banner", "sources", "sinks", "f", "y", "n",
    "ignore_unknown", "copy_unknown", "c", "codec", "pre", "map", "map_channel", "map_metadata",
    "map_chapters", "t", "to", "fs", "ss", "sseof", "seek_timestamp", "accurate_seek", "itsoffset",
    "itsscale", "timestamp", "metadata", "dframes", "benchmark", "benchmark_all", "progress", "stdin",
    "timelimit", "dump", "hex", "re", "target", "vsync", "frame_drop_threshold", "async", "adrift_threshold",
    "copyts", "start_at_zero", "copytb", "shortest", "apad", "dts_delta_threshold", "dts_error_threshold",
    "xerror", "copyinkf", "copypriorss", "frames", "tag", "q", "qscale", "profile", "filter", "filter_script",
    "reinit_filter", "filter_complex", "lavfi", "filter_complex_script", "stats", "attach", "dump_attachment",
    "debug_ts", "max_error_rate", "discard", "disposition", "thread_queue_size", "vframes", "r", "s",
    "aspect", "pix_fmt", "bits_per_raw_sample", "intra", "vn", "rc_override", "vcodec", "sameq", "same_quant",
    "timecode", "pass", "passlogfile", "deinterlace", "psnr", "vstats", "vstats_file", "vf", "intra_matrix",
    "inter_matrix", "chroma_intra_matrix", "top", "vtag", "qphist", "force_fps", "streamid",
    "force_key_frames", "ab", "b", "hwaccel", "hwaccel_device", "autorotate", "aframes", "aq", "ar", "ac",
    "an", "acodec", "atag", "vol", "sample_fmt", "channel_layout", "af", "guess_layout_max", "sn", "scodec",
    "stag", "fix_sub_duration", "canvas_size", "vc", "tvstd", "isync", "muxdelay", "muxpreload",
    "override_ffserver", "sdp_file", "bsf", "absf", "vbsf", "apre", "vpre", "spre", "fpre", "dcodec", "dn",
};

// One exact flag word and the option names that carry it. Names are compared with the whole word,
// so a row that differs in a single bit needs a group of its own.
struct FlagGroup {
    std::uint32_t flags;
    std::vector<const char*> names;
};

// Groups can stand in any order, since rows are looked up by name and not by position. A new table
// row needs a name in kRowNames at its place and an entry here under its exact flags. Moving an
// option between groups changes how its argument is read or where its value lands, not just how it
// is listed.
const FlagGroup kFlagGroups[] = {
    {0, {"report"}},
    {TakesArgument, {"loglevel", "v", "max_alloc"}},
    {Boolean, {"y", "n", "ignore_unknown", "stats"}},
    {TakesArgument | Expert,
     {"cpuflags", "progress", "timelimit", "vsync", "filter_complex", "lavfi", "filter_complex_script"}},
    {Boolean | Expert,
     {"hide_banner", "copy_unknown", "benchmark", "benchmark_all", "stdin", "dump", "hex", "copyts", "start_at_zero",
      "xerror", "debug_ts", "isync"}},
    {Expert | Video, {"sameq", "same_quant", "vstats"}},
    {TakesArgument | Expert | Video, {"vstats_file", "vc", "tvstd"}},
    {Boolean | Expert | Video, {"intra", "deinterlace", "psnr", "qphist"}},
    {TakesArgument | Expert | Int, {"async", "copytb"}},
    {TakesArgument | Video | Int, {"bits_per_raw_sample"}},
    {TakesArgument | Audio | Int, {"vol"}},
    {TakesArgument | Float, {"max_error_rate"}},
    {TakesArgument | Expert | Float,
     {"frame_drop_threshold", "adrift_threshold", "dts_delta_threshold", "dts_error_threshold"}},
    {ExitAfter,
     {"L", "h", "?", "help", "-help", "version", "buildconf", "formats", "devices", "codecs", "decoders", "encoders",
      "bsfs", "protocols", "filters", "pix_fmts", "layouts", "sample_fmts", "colors"}},
    {TakesArgument | ExitAfter, {"sources", "sinks"}},
    {Boolean | Expert | FileField | ForInput, {"accurate_seek", "re"}},
    {TakesArgument | Int | FileField | ForInput, {"seek_timestamp"}},
    {TakesArgument | Expert | Int | FileField | ForInput, {"thread_queue_size"}},
    {TakesArgument | Boolean | Expert | PerStream | ForInput, {"autorotate"}},
    {TakesArgument | String | PerStream | ForInput, {"discard"}},
    {TakesArgument | Expert | String | PerStream | ForInput, {"dump_attachment"}},
    {TakesArgument | Expert | String | Video | PerStream | ForInput, {"hwaccel", "hwaccel_device"}},
    {TakesArgument | Int | PerStream | ForInput, {"reinit_filter"}},
    {TakesArgument | Expert | Audio | Int | PerStream | ForInput, {"guess_layout_max"}},
    {Boolean | Expert | Subtitle | PerStream | ForInput, {"fix_sub_duration"}},
    {TakesArgument | String | Subtitle | PerStream | ForInput, {"canvas_size"}},
    {TakesArgument | Expert | FileField | Duration | ForInput, {"itsoffset"}},
    {TakesArgument | Expert | PerStream | Double | ForInput, {"itsscale"}},
    {TakesArgument | Expert | ForOutput, {"sdp_file"}},
    {Boolean | Expert | ForOutput, {"override_ffserver"}},
    {TakesArgument | PerFile | ForOutput, {"timestamp", "target"}},
    {TakesArgument | Expert | PerFile | ForOutput,
     {"map", "map_channel", "dframes", "qscale", "profile", "attach", "fpre"}},
    {TakesArgument | Video | PerFile | ForOutput, {"vframes", "timecode", "vf", "ab", "b"}},
    {TakesArgument | Expert | Video | PerFile | ForOutput, {"streamid", "vbsf", "vpre"}},
    {TakesArgument | Audio | PerFile | ForOutput, {"aframes", "aq", "af"}},
    {TakesArgument | Expert | Audio | PerFile | ForOutput, {"atag", "absf", "apre"}},
    {TakesArgument | Expert | Subtitle | PerFile | ForOutput, {"stag", "spre"}},
    {Boolean | Expert | FileField | ForOutput, {"shortest"}},
    {TakesArgument | Expert | Int | FileField | ForOutput, {"map_chapters"}},
    {TakesArgument | Expert | Float | FileField | ForOutput, {"muxdelay", "muxpreload"}},
    {TakesArgument | Int64 | FileField | ForOutput, {"fs"}},
    {Boolean | Expert | PerStream | ForOutput, {"copyinkf"}},
    {TakesArgument | String | PerStream | ForOutput,
     {"pre", "map_metadata", "metadata", "apad", "filter", "filter_script", "disposition"}},
    {TakesArgument | Expert | String | PerStream | ForOutput, {"bsf"}},
    {Boolean | Expert | Video | PerStream | ForOutput, {"force_fps"}},
    {TakesArgument | String | Video | PerStream | ForOutput, {"aspect"}},
    {TakesArgument | Expert | String | Video | PerStream | ForOutput,
     {"rc_override", "passlogfile", "intra_matrix", "inter_matrix", "chroma_intra_matrix", "force_key_frames"}},
    {TakesArgument | Expert | Int | PerStream | ForOutput, {"copypriorss"}},
    {TakesArgument | Video | Int | PerStream | ForOutput, {"pass"}},
    {TakesArgument | Int64 | PerStream | ForOutput, {"frames"}},
    {TakesArgument | FileField | Duration | ForOutput, {"to"}},
    {TakesArgument | Expert | PerStream | Double | ForOutput, {"q"}},
    {TakesArgument | Video | PerFile | ForInput | ForOutput, {"vcodec"}},
    {TakesArgument | Expert | Video | PerFile | ForInput | ForOutput, {"vtag"}},
    {TakesArgument | Audio | PerFile | ForInput | ForOutput, {"acodec"}},
    {TakesArgument | Expert | Audio | PerFile | ForInput | ForOutput, {"channel_layout"}},
    {TakesArgument | Subtitle | PerFile | ForInput | ForOutput, {"scodec"}},
    {TakesArgument | Expert | Data | PerFile | ForInput | ForOutput, {"dcodec"}},
    {TakesArgument | String | FileField | ForInput | ForOutput, {"f"}},
    {Boolean | Video | FileField | ForInput | ForOutput, {"vn", "dn"}},
    {Boolean | Audio | FileField | ForInput | ForOutput, {"an"}},
    {Boolean | Subtitle | FileField | ForInput | ForOutput, {"sn"}},
    {TakesArgument | String | PerStream | ForInput | ForOutput, {"c", "codec"}},
    {TakesArgument | Expert | String | PerStream | ForInput | ForOutput, {"tag"}},
    {TakesArgument | String | Video | PerStream | ForInput | ForOutput, {"r"}},
    {TakesArgument | Expert | String | Video | PerStream | ForInput | ForOutput, {"pix_fmt"}},
    {TakesArgument | Expert | String | Audio | PerStream | ForInput | ForOutput, {"sample_fmt"}},
    {TakesArgument | Expert | Video | Int | PerStream | ForInput | ForOutput, {"top"}},
    {TakesArgument | Audio | Int | PerStream | ForInput | ForOutput, {"ar", "ac"}},
    {TakesArgument | String | Video | Subtitle | PerStream | ForInput | ForOutput, {"s"}},
    {TakesArgument | FileField | Duration | ForInput | ForOutput, {"t", "ss", "sseof"}},
};

// The walk goes by the null name that ends the table, not by a known length. Order is part of what
// is checked, so swapping two rows fails at both indices even if lookup by name would still find
// them.
TEST(OptionTableRows, AllRowsInTheirOrderThenTheTerminator)
{
    const OptionEntry* table = engine_options();
    std::size_t i = 0;
    for (; table[i].name; ++i) {
        // This must stop the test rather than just record a failure: with one row too many, the
        // next line would read past the end of kRowNames.
        ASSERT_LT(i, std::size(kRowNames)) << "extra row " << table[i].name;
        EXPECT_STREQ(table[i].name, kRowNames[i]) << "row " << i;
    }
    // A table that ends early leaves the loop without a failure, so a missing row at the end shows
    // up here as a smaller count.
    EXPECT_EQ(i, std::size(kRowNames));
    // After the loop, i stands on the terminator. Its flags and handler must be empty as well as
    // its name, because a failed lookup hands this entry to callers.
    EXPECT_EQ(table[i].flags, 0u);
    EXPECT_EQ(table[i].handler, nullptr);
    // Repeated calls must give the same address, so pointers to rows stay comparable and usable
    // across calls.
    EXPECT_EQ(table, engine_options()) << "one table per process";
}

// The comparison is equality and not a mask test, so an extra flag fails just like a missing one.
// For example, vframes must equal TakesArgument | Video | PerFile | ForOutput, and adding Expert
// to that row breaks the test.
TEST(OptionTableRows, EveryRowCarriesExactlyItsFlags)
{
    std::size_t listed = 0;
    for (const FlagGroup& group : kFlagGroups) {
        for (const char* name : group.names) {
            ++listed;
            EXPECT_EQ(row(name)->flags, group.flags) << name;
        }
    }
    // The total ties the two lists together: a row added to kRowNames but to no flag group leaves
    // listed one short, and a name put in two groups makes it one too many.
    EXPECT_EQ(listed, std::size(kRowNames)) << "every row is listed once";
}

// A row has one target out of three: a field in a file's options, a variable in the process-wide
// settings, or a handler. The flags alone say which one is in use, and the other two pointers must
// be null. The checks run over the table itself, so a new row is covered without being listed
// here.
TEST(OptionTableRows, EveryRowHasTheTargetItsFlagsCallFor)
{
    verify_option_table(engine_options());  // stops the process on a defect

    // A throwaway object to resolve field accessors against. Its start address and size give the
    // range in which a returned pointer has to fall.
    FileOptions file;
    const auto* file_begin = reinterpret_cast<const char*>(&file);
    EngineSettings& settings = engine_settings();
    const auto* settings_begin = reinterpret_cast<const char*>(&settings);
    // Any of these bits means that the option's text is converted and stored directly, so the row
    // needs somewhere to store it unless a per-file or per-stream flag claims it first.
    constexpr std::uint32_t kValueKinds = String | Boolean | Int | Int64 | Duration | Float | Double;

    for (const OptionEntry* e = engine_options(); e->name; ++e) {
        SCOPED_TRACE(e->name);
        EXPECT_EQ(e->flags & 0x40u, 0u);
        ASSERT_NE(e->help, nullptr);
        EXPECT_STRNE(e->help, "");
        // An option handled per file has to say whether it belongs to inputs, outputs or both. One
        // direction is enough: target has just ForOutput, while vcodec has both.
        if (e->flags & PerFile) {
            EXPECT_NE(e->flags & (ForInput | ForOutput), 0u);
        }
        // This branch has to come before the value kinds, because the two overlap. The fs row
        // carries Int64 and FileField: tested for Int64 first, it would be expected to have a
        // settings variable, although its value belongs to one file.
        if (e->flags & (FileField | PerStream)) {
            // The accessor is called a few lines below, so a null one has to end the test here.
            ASSERT_NE(e->field, nullptr);
            EXPECT_EQ(e->variable, nullptr);
            EXPECT_EQ(e->handler, nullptr);
            const auto* at = static_cast<const char*>(e->field(file));
            // The range is half open: a member at offset 0 passes, and a pointer just past the
            // object fails. This catches an accessor that returns something outside the file it
            // was given, but not one that picks the wrong member, which the next test covers.
            EXPECT_TRUE(at >= file_begin && at < file_begin + sizeof(file));
        } else if (e->flags & kValueKinds) {
            // Rows such as copytb land here: Int without FileField or PerStream, so one value
            // serves the whole process and its address is fixed in the table.
            ASSERT_NE(e->variable, nullptr);
            EXPECT_EQ(e->field, nullptr);
            EXPECT_EQ(e->handler, nullptr);
            const auto* at = static_cast<const char*>(e->variable);
            EXPECT_TRUE(at >= settings_begin && at < settings_begin + sizeof(settings));
        } else {
            // What is left has no value kind and no place in a file, such as report with no flags
            // at all or map with PerFile, so only a handler can give the option an effect.
            EXPECT_NE(e->handler, nullptr);
            EXPECT_EQ(e->variable, nullptr);
            EXPECT_EQ(e->field, nullptr);
        }
    }
}

// Addresses are compared, not values, so nothing is parsed and neither object is changed. A row
// that points at a neighbouring member of the same type would pass the range check above but fails
// here.
TEST(OptionTableRows, ValueRowsWriteTheFieldNamedAfterThem)
{
    FileOptions f;
    EngineSettings& s = engine_settings();
    // Two names may share a member, as c and codec both do with codec, so the two spellings append
    // to the same list. A row's name and its member's name can differ, so a renamed member has to
    // be followed here by hand.
    const std::pair<const char*, void*> fields[] = {
        {"f", &f.f}, {"c", &f.codec}, {"codec", &f.codec}, {"pre", &f.pre}, {"map_metadata", &f.map_metadata},
        {"map_chapters", &f.map_chapters}, {"t", &f.t}, {"to", &f.to}, {"fs", &f.fs}, {"ss", &f.ss},
        {"sseof", &f.sseof}, {"seek_timestamp", &f.seek_timestamp}, {"accurate_seek", &f.accurate_seek},
        {"itsoffset", &f.itsoffset}, {"itsscale", &f.itsscale}, {"metadata", &f.metadata}, {"re", &f.re},
        {"shortest", &f.shortest}, {"apad", &f.apad}, {"copyinkf", &f.copyinkf}, {"copypriorss", &f.copypriorss},
        {"frames", &f.frames}, {"tag", &f.tag}, {"q", &f.q}, {"filter", &f.filter},
        {"filter_script", &f.filter_script}, {"reinit_filter", &f.reinit_filter},
        {"dump_attachment", &f.dump_attachment}, {"discard", &f.discard}, {"disposition", &f.disposition},
        {"thread_queue_size", &f.thread_queue_size}, {"r", &f.r}, {"s", &f.s}, {"aspect", &f.aspect},
        {"pix_fmt", &f.pix_fmt}, {"vn", &f.vn}, {"rc_override", &f.rc_override}, {"pass", &f.pass},
        {"passlogfile", &f.passlogfile}, {"intra_matrix", &f.intra_matrix}, {"inter_matrix", &f.inter_matrix},
        {"chroma_intra_matrix", &f.chroma_intra_matrix}, {"top", &f.top}, {"force_fps", &f.force_fps},
        {"force_key_frames", &f.force_key_frames}, {"hwaccel", &f.hwaccel}, {"hwaccel_device", &f.hwaccel_device},
        {"autorotate", &f.autorotate}, {"ar", &f.ar}, {"ac", &f.ac}, {"an", &f.an}, {"sample_fmt", &f.sample_fmt},
        {"guess_layout_max", &f.guess_layout_max}, {"sn", &f.sn}, {"fix_sub_duration", &f.fix_sub_duration},
        {"canvas_size", &f.canvas_size}, {"muxdelay", &f.muxdelay}, {"muxpreload", &f.muxpreload},
        {"bsf", &f.bsf}, {"dn", &f.dn},
    };
    // The accessor must resolve against the object passed in. One that returned a member of some
    // other FileOptions would mix up the settings of different files.
    for (const auto& [name, address] : fields)
        EXPECT_EQ(row(name)->field(f), address) << name;

    // These addresses lie in the single object returned by engine_settings(), so they stay valid
    // for the table's whole life and need no file to resolve them.
    const std::pair<const char*, void*> variables[] = {
        {"hide_banner", &s.hide_banner}, {"y", &s.y}, {"n", &s.n}, {"ignore_unknown", &s.ignore_unknown},
        {"copy_unknown", &s.copy_unknown}, {"benchmark", &s.benchmark}, {"benchmark_all", &s.benchmark_all},
        {"stdin", &s.stdin_interaction}, {"dump", &s.dump}, {"hex", &s.hex},
        {"frame_drop_threshold", &s.frame_drop_threshold}, {"async", &s.async},
        {"adrift_threshold", &s.adrift_threshold}, {"copyts", &s.copyts}, {"start_at_zero", &s.start_at_zero},
        {"copytb", &s.copytb}, {"dts_delta_threshold", &s.dts_delta_threshold},
        {"dts_error_threshold", &s.dts_error_threshold}, {"xerror", &s.xerror}, {"stats", &s.stats},
        {"debug_ts", &s.debug_ts}, {"max_error_rate", &s.max_error_rate},
        {"bits_per_raw_sample", &s.bits_per_raw_sample}, {"intra", &s.intra}, {"deinterlace", &s.deinterlace},
        {"psnr", &s.psnr}, {"qphist", &s.qphist}, {"vol", &s.vol}, {"isync", &s.isync},
        {"override_ffserver", &s.override_ffserver},
    };
    for (const auto& [name, address] : variables)
        EXPECT_EQ(row(name)->variable, address) << name;
}

// Function pointers are compared, so a wrapper with the same effect would still fail. Several
// names may share one function, as the four preset options and the four help spellings do.
// Handlers not listed here, such as those for vcodec and streamid, are checked further down by
// their effect on a parsed command line.
TEST(OptionTableRows, HandlersOfOtherUnitsAreTheDeclaredOnes)
{
    const std::pair<const char*, OptionHandler> handlers[] = {
        {"map", parse_map_option}, {"map_channel", parse_channel_map_option}, {"attach", parse_attach_option},
        {"target", apply_target_preset}, {"apre", apply_preset_file}, {"vpre", apply_preset_file},
        {"spre", apply_preset_file}, {"fpre", apply_preset_file}, {"h", print_help_topic},
        {"?", print_help_topic}, {"help", print_help_topic}, {"-help", print_help_topic},
        {"loglevel", log_level_option}, {"v", log_level_option}, {"report", report_option},
        {"max_alloc", max_alloc_option}, {"cpuflags", cpuflags_option}, {"L", show_license},
        {"version", show_version}, {"buildconf", show_buildconf}, {"formats", show_formats},
        {"devices", show_devices}, {"codecs", show_codecs}, {"decoders", show_decoders},
        {"encoders", show_encoders}, {"bsfs", show_bsfs}, {"protocols", show_protocols},
        {"filters", show_filters}, {"pix_fmts", show_pix_fmts}, {"layouts", show_layouts},
        {"sample_fmts", show_sample_fmts}, {"colors", show_colors}, {"sources", show_sources},
        {"sinks", show_sinks},
    };
    for (const auto& [name, handler] : handlers)
        EXPECT_EQ(row(name)->handler, handler) << name;
}

// Help text is compared letter by letter because it is shown to users, so a rewording has to be
// made in both places. An argument name does not imply TakesArgument: h names a topic, yet its
// flags are just ExitAfter.
TEST(OptionTableRows, QuotedHelpAndArgumentNames)
{
    struct Quoted {
        const char* name;
        const char* help;
        const char* arg_name;  // null: none
    };
    const Quoted rows[] = {
        {"y", "overwrite output files", nullptr},
        {"target",
         "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\", \"dv50\", \"pal-vcd\", \"ntsc-svcd\", ...)",
         "type"},
        {"c", "codec name", "codec"},
        {"codec", "codec name", "codec"},
        {"b", "video bitrate (please use -b:v)", "bitrate"},
        {"ab", "audio bitrate (please use -b:a)", "bitrate"},
        {"ar", "set audio sampling rate (in Hz)", "rate"},
        {"aspect", "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"},
        {"map", "set input stream mapping", "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]"},
        {"filter_complex", "create a complex filtergraph", "graph_description"},
        {"loglevel", "set logging level", "loglevel"},
        {"v", "set logging level", "loglevel"},
        {"report", "generate a report", nullptr},
        {"h", "show help", "topic"},
        {"max_error_rate", "maximum error rate",
         "ratio of errors (0.0: no errors, 1.0: 100% errors) above which the engine returns an error instead of "
         "success."},
        {"stats", "print progress report during encoding", nullptr},
        {"sources", "list sources of the input device", "device"},
    };
    for (const Quoted& q : rows) {
        const OptionEntry* e = row(q.name);
        EXPECT_STREQ(e->help, q.help) << q.name;
        if (q.arg_name) {
            EXPECT_STREQ(e->arg_name, q.arg_name) << q.name;
        } else {
            EXPECT_EQ(e->arg_name, nullptr) << q.name;
        }
    }
}

// ------------------------------------------------------- through the framework

// One parse of an argument vector as the engine entry does it, without
// opening files: split, apply the global group, then each file's group to a
// FileOptions of its own.
struct Parse {
    // File groups are kept by kind: index 0 holds outputs and index 1 holds inputs. Each
    // FileOptions points to its group in here, so split is declared first and, as members are
    // destroyed in reverse order, outlives them.
    SplitArguments split;
    // Entries follow the order of the files on the command line. Holding them by pointer keeps a
    // FileOptions at its address while the vector grows.
    std::vector<std::unique_ptr<FileOptions>> inputs;
    std::vector<std::unique_ptr<FileOptions>> outputs;
    // Negative for the first step that failed, after which the later steps are skipped. Check it
    // before calling output(), since a failed parse may have no output entry at all.
    int result = 0;

    // The checked at() turns a missing file into an exception that gtest reports, instead of a
    // read outside the vector.
    FileOptions& output(std::size_t i = 0) { return *outputs.at(i); }
    ArgumentGroup& output_group(std::size_t i = 0) { return split.groups[0].at(i); }
};

// The result is on the heap and stays put, because the FileOptions inside it hold pointers to
// groups in the same object. Inputs are applied before outputs, and an error on an input leaves
// outputs empty. Nothing is opened as a media file, so names like in.mpg need not exist.
std::unique_ptr<Parse> parse(std::vector<std::string> args)
{
    auto p = std::make_unique<Parse>();
    // Slot 0 of an argument vector holds the program name. The insert has to come before the
    // pointers are collected, because it moves the strings and would leave earlier pointers stale.
    args.insert(args.begin(), "cantora-engine");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // The closing null is part of the argv convention but is not counted in argc. For {"-y",
    // "out.mpg"} the vector holds four pointers and argc is 3.
    argv.push_back(nullptr);

    // Splitting sorts the arguments into groups without applying them. When it fails, the caller
    // gets the result code and empty inputs and outputs.
    p->result = split_arguments(p->split, engine_options(), static_cast<int>(args.size()), argv.data());
    if (p->result < 0)
        return p;
    // Global options belong to no file, so there is no FileOptions to pass. They are applied
    // first, which means settings such as vsync are in place before any file's options run.
    if ((p->result = apply_group_options(nullptr, p->split.global)) < 0)
        return p;
    auto apply_files = [&](std::vector<ArgumentGroup>& groups, std::vector<std::unique_ptr<FileOptions>>& files) {
        for (ArgumentGroup& group : groups) {
            // The entry is added before its options are applied, so after a failure the file that
            // caused it is the last one in the list, with whatever was set up to that point.
            files.push_back(std::make_unique<FileOptions>());
            // The link has to be made before the options are applied, so that handlers which write
            // to the file's own dictionaries can reach its group.
            files.back()->group = &group;
            if ((p->result = apply_group_options(files.back().get(), group)) < 0)
                return;
        }
    };
    apply_files(p->split.groups[1], p->inputs);
    if (p->result >= 0)
        apply_files(p->split.groups[0], p->outputs);
    return p;
}

// Process-wide values the options write are put back after each test.
class OptionHandlers : public ::testing::Test {
protected:
    // Settings are restored from the copy, while the engine state is emptied, so these tests take
    // an empty state as their starting point. An option that starts writing to another
    // process-wide place needs a line here, or its value leaks into whichever test runs next.
    void TearDown() override
    {
        engine_settings() = saved_;
        EngineState& state = engine_state();
        state.graph_filters.clear();
        state.video_stats_path.clear();
        state.progress_target.reset();
        release_pending_library_options();
    }

    // gtest builds a new fixture for each test, so this copy is taken before the test body can
    // change a setting.
    EngineSettings saved_ = engine_settings();
    // Messages pile up over the whole test. A test that parses several times has to clear the log
    // between runs before it can claim that a message is absent.
    LogCapture log;
};

// A bit rate goes to the codec dictionary as text, so 320k is kept and not turned into a number. A
// plain -b is taken as video and stored as b:v with a warning, while -ab becomes b:a silently.
TEST_F(OptionHandlers, BitRateShorthandsLandInTheCodecDictionary)
{
    struct Case {
        const char* option;
        const char* dictionary_key;
        bool ambiguous;
    };
    const Case cases[] = {
        {"-ab", "b:a", false},
        {"-b", "b:v", true},
        {"-b:a", "b:a", false},  // the argument builder's form stays as written
        {"-b:v", "b:v", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        log.clear();
        auto p = parse({c.option, "320k", "out.mpg"});
        ASSERT_EQ(p->result, 0);
        const Dictionary& opts = p->output_group().codec_opts;
        // A count of one shows that the shorthand was replaced by its full key and was not stored
        // under both.
        EXPECT_EQ(opts.count(), 1);
        EXPECT_STREQ(opts.value(c.dictionary_key), "320k");
        // Equality checks both directions: the warning must appear for -b and must be absent for
        // the other three spellings.
        EXPECT_EQ(log.has(AV_LOG_WARNING, "Please use -b:a or -b:v, -b is ambiguous\n"), c.ambiguous);
    }
}

// Without a specifier the profile is taken as the video one and a warning is given. With a
// specifier, the option name becomes the dictionary key as it stands.
TEST_F(OptionHandlers, ProfileGoesToTheCodecDictionary)
{
    auto bare = parse({"-profile", "main", "out.mpg"});
    ASSERT_EQ(bare->result, 0);
    EXPECT_STREQ(bare->output_group().codec_opts.value("profile:v"), "main");
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "Please use -profile:a or -profile:v, -profile is ambiguous\n"));

    // The first parse logged the word "ambiguous", so without this the check for its absence below
    // would fail.
    log.clear();
    auto audio = parse({"-profile:a", "aac_low", "out.mpg"});
    ASSERT_EQ(audio->result, 0);
    EXPECT_STREQ(audio->output_group().codec_opts.value("profile:a"), "aac_low");
    EXPECT_EQ(audio->output_group().codec_opts.count(), 1);
    EXPECT_FALSE(log.contains("ambiguous"));
}

// A shorthand adds an entry to the list of the general option, with a stream specifier in front of
// the value. For example, -vframes 250 puts specifier "v" and the integer 250 in frames, and
// -qscale:v:0 2 puts specifier "v:0" and the number 2.0 in q. Code that reads these lists
// therefore need not know the short spellings.
TEST_F(OptionHandlers, ShorthandsForwardToTheTypedPerStreamOption)
{
    // Tells which member of the list entry carries the value: str for Text, i64 for Count and dbl
    // for Quality. Forwarding under the wrong type would leave the expected member unset.
    enum Kind { Text, Count, Quality };
    struct Case {
        std::vector<std::string> args;
        // A pointer to member lets one loop look into a different list for each case.
        StreamOptionList FileOptions::*list;
        const char* specifier;
        Kind kind;
        const char* value;
        const char* warning;  // null: none
    };
    const Case cases[] = {
        {{"-vcodec", "mpeg2video"}, &FileOptions::codec, "v", Text, "mpeg2video", nullptr},
        {{"-acodec", "mp2"}, &FileOptions::codec, "a", Text, "mp2", nullptr},
        {{"-scodec", "dvdsub"}, &FileOptions::codec, "s", Text, "dvdsub", nullptr},
        {{"-dcodec", "copy"}, &FileOptions::codec, "d", Text, "copy", nullptr},
        {{"-vframes", "250"}, &FileOptions::frames, "v", Count, "250", nullptr},
        {{"-aframes", "10"}, &FileOptions::frames, "a", Count, "10", nullptr},
        {{"-dframes", "3"}, &FileOptions::frames, "d", Count, "3", nullptr},
        {{"-vf", "scale=720:576"}, &FileOptions::filter, "v", Text, "scale=720:576", nullptr},
        {{"-af", "volume=2"}, &FileOptions::filter, "a", Text, "volume=2", nullptr},
        {{"-aq", "4"}, &FileOptions::q, "a", Quality, "4", nullptr},
        {{"-qscale:a", "3"}, &FileOptions::q, "a", Quality, "3", nullptr},
        {{"-qscale:v:0", "2"}, &FileOptions::q, "v:0", Quality, "2", nullptr},
        {{"-qscale", "5"}, &FileOptions::q, "v", Quality, "5", "Please use -q:a or -q:v, -qscale is ambiguous\n"},
        {{"-vtag", "xvid"}, &FileOptions::tag, "v", Text, "xvid", nullptr},
        {{"-atag", "0x50"}, &FileOptions::tag, "a", Text, "0x50", nullptr},
        {{"-stag", "mp4s"}, &FileOptions::tag, "s", Text, "mp4s", nullptr},
        {{"-absf", "aac_adtstoasc"}, &FileOptions::bsf, "a", Text, "aac_adtstoasc", nullptr},
        {{"-vbsf", "h264_mp4toannexb"}, &FileOptions::bsf, "v", Text, "h264_mp4toannexb", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        log.clear();
        std::vector<std::string> args = c.args;
        args.push_back("out.mpg");
        auto p = parse(args);
        ASSERT_EQ(p->result, 0);
        const StreamOptionList& list = p->output().*c.list;
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].specifier, c.specifier);
        switch (c.kind) {
        case Text: EXPECT_EQ(list[0].str, c.value); break;
        case Count: EXPECT_EQ(list[0].i64, std::stoll(c.value)); break;
        // Exact comparison of doubles is fine here, as the small whole numbers used have exact
        // representations.
        case Quality: EXPECT_EQ(list[0].dbl, std::stod(c.value)); break;
        }
        if (c.warning) {
            EXPECT_TRUE(log.has(AV_LOG_WARNING, c.warning));
        } else {
            // Any warning fails here, not just the ambiguity one, so a shorthand with a clear
            // stream type has to stay quiet.
            EXPECT_EQ(log.text(AV_LOG_WARNING), "");
        }
    }
}

// Options apply to the next file on the command line. Here -acodec comes before -i in.mpg, so it
// belongs to that input, and out.mpg must not inherit it.
TEST_F(OptionHandlers, CodecShorthandsAlsoApplyToInputs)
{
    auto p = parse({"-acodec", "mp2", "-i", "in.mpg", "out.mpg"});
    ASSERT_EQ(p->result, 0);
    ASSERT_EQ(p->inputs.size(), 1u);
    ASSERT_EQ(p->inputs[0]->codec.size(), 1u);
    EXPECT_EQ(p->inputs[0]->codec[0].specifier, "a");
    EXPECT_TRUE(p->output().codec.empty());
}

// These rows have handlers that refuse the option, and their error must come back as the result of
// the whole parse. Two messages are expected: the advice on what to use instead, and a general
// report with the value '1', which an option without an argument is given.
TEST_F(OptionHandlers, RemovedQualityOptionsFailTheParse)
{
    for (const char* name : {"sameq", "same_quant"}) {
        SCOPED_TRACE(name);
        log.clear();
        auto p = parse({std::string("-") + name, "out.mpg"});
        EXPECT_EQ(p->result, AVERROR(EINVAL));
        const std::string removal = std::string("Option '") + name +
                                    "' was removed. If you are looking for an option to preserve the quality "
                                    "(which is not what -" +
                                    name + " was for), use -qscale 0 or an equivalent quality factor option.\n";
        EXPECT_TRUE(log.has(AV_LOG_ERROR, removal));
        EXPECT_TRUE(log.contains(std::string("Failed to set value '1' for option '") + name + "'"));
    }
}

// The value is not looked at: text that is no number gives the same warning and the same success
// as 10.
TEST_F(OptionHandlers, TimelimitOnlyWarns)
{
    for (const char* value : {"10", "not-a-number"}) {
        log.clear();
        auto p = parse({"-timelimit", value, "out.mpg"});
        EXPECT_EQ(p->result, 0);
        EXPECT_TRUE(log.has(AV_LOG_WARNING, "-timelimit not implemented on this OS\n"));
    }
}

// The list grows to index + 1 entries and gaps are filled with 0, so 2:5 gives {0, 0, 5}. A later,
// lower index overwrites its slot without shortening the list: 1:7 and then 0:4 gives {4, 7}.
TEST_F(OptionHandlers, StreamIdFillsTheListUpToItsIndex)
{
    struct Case {
        std::vector<std::string> args;
        int result;
        std::vector<int> ids;
        const char* message;  // fatal-level message expected, or null
    };
    // The 15-character limit also cuts values: "1:1234567890123456" is read as "1:1234567890123",
    // which is why the message shows 13 digits. That is above the limit, so slot 1 gets 0 and the
    // list is {0, 0}. An index of 1024 likewise reads as 0, so the value 1 lands in slot 0. Index
    // 1023 is the highest accepted and gives 1024 entries.
    const Case cases[] = {
        {{"-streamid", "0:33"}, 0, {33}, nullptr},
        {{"-streamid", "2:5"}, 0, {0, 0, 5}, nullptr},
        {{"-streamid", "1:7", "-streamid", "0:4"}, 0, {4, 7}, nullptr},
        {{"-streamid", "1023:1"}, 0, [] { std::vector<int> ids(1024); ids[1023] = 1; return ids; }(), nullptr},
        {{"-streamid", "5"}, -1, {},
         "Invalid value '5' for option 'streamid', required syntax is 'index:value'\n"},
        // Only the first 15 characters count: the colon is beyond them.
        {{"-streamid", "123456789012345:1"}, -1, {},
         "Invalid value '123456789012345:1' for option 'streamid', required syntax is 'index:value'\n"},
        // Numbers out of range are reported and read as 0, like every number.
        {{"-streamid", "1024:1"}, 0, {1},
         "The value for streamid was 1024 which is not within 0.000000 - 1023.000000\n"},
        {{"-streamid", "3:2147483648"}, 0, {0, 0, 0, 0},
         "The value for streamid was 2147483648 which is not within 0.000000 - 2147483647.000000\n"},
        {{"-streamid", "1:1234567890123456"}, 0, {0, 0},
         "The value for streamid was 1234567890123 which is not within 0.000000 - 2147483647.000000\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        log.clear();
        std::vector<std::string> args = c.args;
        args.push_back("out.mpg");
        auto p = parse(args);
        EXPECT_EQ(p->result, c.result);
        // A fatal-level message does not mean that the parse failed. Numbers out of range are
        // reported at this level with result 0, while a missing colon gives -1.
        if (c.message) {
            EXPECT_TRUE(log.has(AV_LOG_FATAL, c.message)) << log.text();
        }
        if (c.result == 0) {
            EXPECT_EQ(p->output().streamid, c.ids);
        }
    }
}

// One option has two effects: the channel mask goes to the codec dictionary under the key as
// written, and the channel count goes to the ac list with whatever follows the first colon as
// specifier. So channel_layout:a:1 gives an ac entry for "a:1".
TEST_F(OptionHandlers, ChannelLayoutSetsTheMaskForThisFileAndTheChannelCount)
{
    struct Case {
        const char* key;
        const char* layout;
        const char* mask;
        const char* ac_specifier;
        int channels;
    };
    // The mask is a decimal sum of channel bits, with FL = 1, FR = 2 and FC = 4. Stereo is 1 + 2 =
    // 3, FL+FR+FC is 7, and 5.1 sets the lowest six bits, which makes 63.
    const Case cases[] = {
        {"channel_layout", "stereo", "3", "", 2},
        {"channel_layout:a", "5.1", "63", "a", 6},
        {"channel_layout:a:1", "FL+FR+FC", "7", "a:1", 3},
        {"channel_layout", "4 channels", "0", "", 4},  // a count alone: no known positions
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        auto p = parse({std::string("-") + c.key, c.layout, "out.mpg"});
        ASSERT_EQ(p->result, 0) << log.text();
        EXPECT_STREQ(p->output_group().codec_opts.value(c.key), c.mask);
        ASSERT_EQ(p->output().ac.size(), 1u);
        EXPECT_EQ(p->output().ac[0].specifier, c.ac_specifier);
        EXPECT_EQ(p->output().ac[0].i, c.channels);
        // Nothing may stay behind for whatever file comes next.
        EXPECT_TRUE(pending_library_options().codec_opts.empty());
        EXPECT_TRUE(pending_library_options().format_opts.empty());
    }

    // The same holds for an input: mono is the front centre bit, 4, and it must be found in the
    // input's dictionary and be absent from the output's.
    auto input = parse({"-channel_layout", "mono", "-i", "in.mpg", "out.mpg"});
    ASSERT_EQ(input->result, 0);
    EXPECT_STREQ(input->split.groups[1].at(0).codec_opts.value("channel_layout"), "4");
    EXPECT_EQ(input->output_group().codec_opts.value("channel_layout"), nullptr);
}

// Names must match in full: "stereophonic" is refused although it begins with "stereo". FL+FR+FL
// names a channel twice, which a mask with one bit per channel cannot express, so it fails as well
// instead of being reduced to stereo.
TEST_F(OptionHandlers, UnusableChannelLayoutsFail)
{
    auto unknown = parse({"-channel_layout", "stereophonic", "out.mpg"});
    EXPECT_EQ(unknown->result, AVERROR(EINVAL));
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Unknown channel layout: stereophonic\n"));

    log.clear();
    auto custom = parse({"-channel_layout", "FL+FR+FL", "out.mpg"});
    EXPECT_EQ(custom->result, AVERROR(EINVAL));
    EXPECT_TRUE(log.contains("FL+FR+FL", AV_LOG_ERROR));
}

// Names are matched without regard to case, and anything else is read as a number. Both 3, which
// is out of range, and auto, which is no number, are reported at fatal level and stored as 0, yet
// the parse succeeds.
TEST_F(OptionHandlers, VideoSyncNamesAndNumbers)
{
    struct Case {
        const char* value;
        int method;
        bool reported;
    };
    const Case cases[] = {
        {"cfr", 1, false}, {"CFR", 1, false}, {"vfr", 2, false}, {"Passthrough", 0, false},
        {"drop", 255, false}, {"-1", -1, false}, {"0", 0, false}, {"2", 2, false},
        {"3", 0, true}, {"auto", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Starting from -1 shows that a method of 0 was really written and was not left over from
        // the previous case.
        engine_settings().vsync = -1;
        log.clear();
        auto p = parse({"-vsync", c.value, "out.mpg"});
        EXPECT_EQ(p->result, 0);
        EXPECT_EQ(engine_settings().vsync, c.method);
        EXPECT_EQ(!log.text(AV_LOG_FATAL).empty(), c.reported) << log.text();
    }

    // A later number replaces an earlier choice, within a run and across runs.
    engine_settings().vsync = -1;
    // The number has to win over the name before it: cfr first stores 1, then 2 replaces it. The
    // next run starts with 2 still set, and its 0 must replace that too.
    EXPECT_EQ(parse({"-vsync", "cfr", "-vsync", "2", "out.mpg"})->result, 0);
    EXPECT_EQ(engine_settings().vsync, 2);
    EXPECT_EQ(parse({"-vsync", "0", "out.mpg"})->result, 0);
    EXPECT_EQ(engine_settings().vsync, 0);
}

// Splitting is called directly, so the options can be seen before they are applied and the report
// handler does not run. If either switch took an argument, it would swallow the next word: -stats
// would eat -report, or -report would eat out.mpg and leave no output group.
TEST_F(OptionHandlers, StatsAndReportTakeNoArgument)
{
    auto p = std::make_unique<SplitArguments>();
    std::string args[] = {"cantora-engine", "-stats", "-report", "out.mpg"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    ASSERT_EQ(split_arguments(*p, engine_options(), 4, argv), 0);
    ASSERT_EQ(p->global.options.size(), 2u);
    EXPECT_EQ(p->global.options[0].key, "stats");
    EXPECT_EQ(p->global.options[0].value, "1");
    EXPECT_EQ(p->global.options[1].key, "report");
    EXPECT_EQ(p->global.options[1].value, "1");
    ASSERT_EQ(p->groups[0].size(), 1u);
    EXPECT_EQ(p->groups[0][0].arg, "out.mpg");

    // A start value of -1 differs from both off and on, so the 1 below must come from the option.
    engine_settings().stats = -1;
    ASSERT_EQ(parse({"-stats", "out.mpg"})->result, 0);
    EXPECT_EQ(engine_settings().stats, 1);
}

// Settings belong to the process and a parse does not reset them. The second run has no -y and
// still sees 1, so a caller that runs the engine repeatedly has to restore settings itself, as
// this fixture's TearDown does.
TEST_F(OptionHandlers, GlobalSwitchesOutliveTheRun)
{
    engine_settings().y = 0;
    ASSERT_EQ(parse({"-i", "in.mpg", "-y", "out.mpg"})->result, 0);
    EXPECT_EQ(engine_settings().y, 1);
    ASSERT_EQ(parse({"-i", "in.mpg", "out.mpg"})->result, 0);
    EXPECT_EQ(engine_settings().y, 1);

    // The prefix "no" before a Boolean option stores 0 instead of 1.
    ASSERT_EQ(parse({"-nostdin", "out.mpg"})->result, 0);
    EXPECT_EQ(engine_settings().stdin_interaction, 0);
}

// A timecode is stored twice: as metadata under specifier "g", and in the codec dictionary as
// gop_timecode. Both have to carry the same text.
TEST_F(OptionHandlers, TimecodeAndTimestampBecomeMetadata)
{
    auto tc = parse({"-timecode", "01:00:00:00", "out.mpg"});
    ASSERT_EQ(tc->result, 0);
    ASSERT_EQ(tc->output().metadata.size(), 1u);
    EXPECT_EQ(tc->output().metadata[0].specifier, "g");
    EXPECT_EQ(tc->output().metadata[0].str, "timecode=01:00:00:00");
    EXPECT_STREQ(tc->output_group().codec_opts.value("gop_timecode"), "01:00:00:00");

    // The date is parsed and written out again: the space becomes T and the Z becomes +0000. The Z
    // in the input fixes the zone, so the result does not depend on the machine's local time.
    auto ts = parse({"-timestamp", "2020-01-02 03:04:05Z", "out.mpg"});
    ASSERT_EQ(ts->result, 0);
    ASSERT_EQ(ts->output().metadata.size(), 1u);
    EXPECT_EQ(ts->output().metadata[0].specifier, "");
    EXPECT_EQ(ts->output().metadata[0].str, "creation_time=2020-01-02T03:04:05+0000");
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "timestamp is deprecated, set the 'creation_time' metadata tag instead.\n"));
}

// These options hold one name, so a repeated option replaces the earlier value instead of adding
// to it.
TEST_F(OptionHandlers, FileNamesAreRemembered)
{
    ASSERT_EQ(parse({"-sdp_file", "a.sdp", "-sdp_file", "b.sdp", "out.mpg"})->result, 0);
    EXPECT_EQ(engine_settings().sdp_file, "b.sdp");

    ASSERT_EQ(parse({"-vstats_file", "stats.log", "out.mpg"})->result, 0);
    EXPECT_EQ(engine_state().video_stats_path, "stats.log");

    ASSERT_EQ(parse({"-vstats", "out.mpg"})->result, 0);
    // The generated name depends on the clock, so its shape is checked and not its text: 7
    // characters of prefix, 6 digits and 4 of suffix make 17. It also has to replace stats.log,
    // which the previous parse left behind.
    const std::string& name = engine_state().video_stats_path;
    // The length must be settled first, since the checks below use positions 7 to 13 and would run
    // past the end of a shorter name.
    ASSERT_EQ(name.size(), std::strlen("vstats_HHMMSS.log")) << name;
    EXPECT_EQ(name.substr(0, 7), "vstats_");
    EXPECT_TRUE(std::all_of(name.begin() + 7, name.begin() + 13, [](char c) { return c >= '0' && c <= '9'; }))
        << name;
    EXPECT_EQ(name.substr(13), ".log");
}

// The destination is opened while the option is applied, not when the first progress line is
// written, so a bad path fails at once.
TEST_F(OptionHandlers, ProgressOpensItsDestination)
{
    test::TempDir dir;
    const std::string path = dir.file("progress.txt");
    ASSERT_EQ(parse({"-progress", path, "out.mpg"})->result, 0);
    EXPECT_NE(engine_state().progress_target, nullptr);
    EXPECT_TRUE(std::filesystem::exists(path));
    // The first target is dropped so that the null check after the failed run cannot be confused
    // by a target that was already open.
    engine_state().progress_target.reset();

    const std::string bad = dir.file("no-such-folder/progress.txt");
    auto p = parse({"-progress", bad, "out.mpg"});
    EXPECT_LT(p->result, 0);
    EXPECT_EQ(engine_state().progress_target, nullptr);
    // A system error text follows the colon and varies by platform, so the message is matched up
    // to that point.
    EXPECT_TRUE(log.contains("Failed to open progress URL \"" + bad + "\": ", AV_LOG_ERROR));
}

// All three options add a graph whose description is the text unchanged. The script variant
// differs just in reading that text from a file.
TEST_F(OptionHandlers, ComplexGraphOptionsAppendAGraph)
{
    test::TempDir dir;
    const std::string script = dir.file("graph.txt");
    const std::string script_text = "[0:a:0][0:a:1]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the parse reads it.
    std::ofstream(script) << script_text;

    struct Case {
        std::vector<std::string> args;
        std::string description;
    };
    const Case cases[] = {
        {{"-filter_complex", "[0:v]null[v]"}, "[0:v]null[v]"},
        {{"-lavfi", "anullsrc[a]"}, "anullsrc[a]"},
        {{"-filter_complex_script", script}, script_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Both values are put back for each case: the flag has to be seen going from 0 to 1, and
        // the list has to end with exactly one graph.
        engine_settings().input_stream_potentially_available = 0;
        engine_state().graph_filters.clear();
        std::vector<std::string> args = c.args;
        args.push_back("out.mpg");
        ASSERT_EQ(parse(args)->result, 0) << log.text();
        ASSERT_EQ(engine_state().graph_filters.size(), 1u);
        EXPECT_EQ(engine_state().graph_filters[0]->description, c.description);
        EXPECT_EQ(engine_settings().input_stream_potentially_available, 1);
    }
}

// A missing file and a directory are two ways for reading to go wrong, and both must give the same
// error with the path in the log. The failure must also leave no trace: no graph is added, and the
// flag for possible input streams stays 0.
TEST_F(OptionHandlers, UnreadableGraphScriptFails)
{
    test::TempDir dir;
    for (const std::string& path : {dir.file("missing.txt"), dir.path().string()}) {
        SCOPED_TRACE(path);
        engine_settings().input_stream_potentially_available = 0;
        log.clear();
        auto p = parse({"-filter_complex_script", path, "out.mpg"});
        EXPECT_EQ(p->result, AVERROR(EINVAL));
        EXPECT_TRUE(log.contains(path, AV_LOG_ERROR));
        EXPECT_TRUE(engine_state().graph_filters.empty());
        EXPECT_EQ(engine_settings().input_stream_potentially_available, 0);
    }
}

// The outcome of these parses is left unchecked, and only the warning matters: -vc points to
// -channel and -tvstd to -standard.
TEST_F(OptionHandlers, DeviceOptionsWarnThatTheyAreDeprecated)
{
    parse({"-vc", "1", "out.mpg"});
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "This option is deprecated, use -channel.\n"));
    log.clear();
    parse({"-tvstd", "pal", "out.mpg"});
    EXPECT_TRUE(log.has(AV_LOG_WARNING, "This option is deprecated, use -standard.\n"));
}

}  // namespace
}  // namespace cantora::engine
