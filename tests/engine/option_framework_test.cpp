// The option framework against a small table of its own: splitting into
// groups, applying groups, value conversion and its messages, library option
// routing, forwarding by name and the three per-stream readings.
#include "engine/options/option_framework.h"
#include "engine/state/engine_state.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace cantora::engine {
namespace {

using test::LogCapture;

// Result for a name found neither in the table nor among the library options. It differs from
// AVERROR(EINVAL), which marks a known option with a missing or refused argument.
constexpr int kOptionNotFound = -1414549496;

// Process-wide variables of the test table.
int g_count = 0;
std::int64_t g_big = 0;
double g_ratio = 0;
std::string g_label;
std::int64_t g_delay = 0;

// One recorded handler call. The pointer is null for global rows; key and arg are copies, so they
// stay valid after the argument strings have gone.
struct HandlerCall {
    FileOptions* options;
    std::string key;
    std::string arg;
};
// Calls in the order in which the handlers ran, emptied before each test of the fixture.
std::vector<HandlerCall> g_calls;

// Handler for rows whose only effect is to be noted. Building the strings needs non-null pointers,
// which holds because an option without a value arrives as "1" or as an empty string.
int record(FileOptions* o, const char* key, const char* arg)
{
    g_calls.push_back({o, key, arg});
    return 0;
}
int refuse(FileOptions*, const char*, const char*) { return AVERROR(EINVAL); }
// Goes back into the framework under another name, so the current option table has to be set
// before a test reaches this handler.
int forward_vcodec(FileOptions* o, const char*, const char* arg) { return apply_option_by_name(o, "codec:v", arg); }

// Turns a pointer to member into a plain function that returns the member's address, so a table
// row can name a field without having a FileOptions yet. The type is lost in the void*, hence the
// kind flag in the row must match the member's real type; the compiler cannot check it.
template <auto Member>
void* field(FileOptions& o)
{
    return &(o.*Member);
}

// Each row up to the terminator has exactly one destination: a process-wide variable, a
// FileOptions field or a handler. The flags say how the text is converted, whether the option
// takes an argument and which kind of file it fits. "c" and "codec" write to the same list, so
// their occurrences mix in one order. The row with the null name ends every scan and is also what
// a failed lookup returns.
const OptionEntry kTable[] = {
    {"h", ExitAfter, nullptr, nullptr, record, "show help", "topic"},
    {"version", ExitAfter, nullptr, nullptr, record, "show version", nullptr},
    {"sources", TakesArgument | ExitAfter, nullptr, nullptr, record, "list sources", "device"},
    {"report", 0, nullptr, nullptr, record, "generate a report", nullptr},
    {"log", TakesArgument, nullptr, nullptr, record, "set logging level", "loglevel"},
    {"y", Boolean, &engine_settings().y, nullptr, nullptr, "overwrite output files", nullptr},
    {"n", Boolean, &engine_settings().n, nullptr, nullptr, "never overwrite output files", nullptr},
    {"stdin", Boolean | Expert, &engine_settings().stdin_interaction, nullptr, nullptr, "enable stdin", nullptr},
    {"max_error_rate", TakesArgument | Float, &engine_settings().max_error_rate, nullptr, nullptr, "maximum error rate", "ratio"},
    {"count", TakesArgument | Int, &g_count, nullptr, nullptr, "a count", "n"},
    {"big", TakesArgument | Int64, &g_big, nullptr, nullptr, "a big count", "n"},
    {"ratio", TakesArgument | Double, &g_ratio, nullptr, nullptr, "a ratio", "r"},
    {"label", TakesArgument | String, &g_label, nullptr, nullptr, "a label", "text"},
    {"delay", TakesArgument | Duration, &g_delay, nullptr, nullptr, "a delay", "time"},
    {"re", Boolean | Expert | FileField | ForInput, nullptr, field<&FileOptions::re>, nullptr, "read at native rate", nullptr},
    {"f", TakesArgument | String | FileField | ForInput | ForOutput, nullptr, field<&FileOptions::f>, nullptr, "force format", "fmt"},
    {"t", TakesArgument | FileField | Duration | ForInput | ForOutput, nullptr, field<&FileOptions::t>, nullptr, "duration", "duration"},
    {"fs", TakesArgument | Int64 | FileField | ForOutput, nullptr, field<&FileOptions::fs>, nullptr, "size limit", "limit"},
    {"muxdelay", TakesArgument | Expert | Float | FileField | ForOutput, nullptr, field<&FileOptions::muxdelay>, nullptr, "max demux-decode delay", "seconds"},
    {"c", TakesArgument | String | PerStream | ForInput | ForOutput, nullptr, field<&FileOptions::codec>, nullptr, "codec name", "codec"},
    {"codec", TakesArgument | String | PerStream | ForInput | ForOutput, nullptr, field<&FileOptions::codec>, nullptr, "codec name", "codec"},
    {"ar", TakesArgument | Audio | Int | PerStream | ForInput | ForOutput, nullptr, field<&FileOptions::ar>, nullptr, "set audio sampling rate (in Hz)", "rate"},
    {"frames", TakesArgument | Int64 | PerStream | ForOutput, nullptr, field<&FileOptions::frames>, nullptr, "frames", "number"},
    {"q", TakesArgument | Expert | PerStream | Double | ForOutput, nullptr, field<&FileOptions::q>, nullptr, "quality", "q"},
    {"force_fps", Boolean | Expert | Video | PerStream | ForOutput, nullptr, field<&FileOptions::force_fps>, nullptr, "force fps", nullptr},
    {"target", TakesArgument | PerFile | ForOutput, nullptr, nullptr, record, "specify target file type", "type"},
    {"vcodec", TakesArgument | Video | PerFile | ForInput | ForOutput, nullptr, nullptr, forward_vcodec, "video codec", "codec"},
    {"refuse", TakesArgument | PerFile | ForOutput, nullptr, nullptr, refuse, "always refuses", "x"},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Keeps the process-wide state the tests touch as it was.
class OptionFrameworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table holds addresses inside the settings object, so the settings are saved and
        // restored by value and the object itself stays in place.
        saved_settings_ = engine_settings();
        g_count = 0;
        g_big = 0;
        g_ratio = 0;
        g_label.clear();
        g_delay = 0;
        g_calls.clear();
    }
    void TearDown() override
    {
        engine_settings() = saved_settings_;
        // A test may leave library options that no file name has claimed, such as the "g" in the
        // routing test. They would otherwise join the first file of the next test.
        release_pending_library_options();
        set_current_option_table(nullptr);
    }

    // Builds an argc/argv pair from literals and splits it into split_. The strings live in
    // members because the split result may be used by apply_all() after this call returns.
    int split(std::initializer_list<const char*> args)
    {
        // Index 0 is the program name, which the splitter does not treat as an argument.
        storage_.assign(1, "cantora-engine");
        storage_.insert(storage_.end(), args.begin(), args.end());
        // Pointers are taken only after storage_ has its final size; growing the vector could move
        // short strings and leave the pointers dangling.
        argv_.clear();
        for (const std::string& s : storage_)
            argv_.push_back(const_cast<char*>(s.c_str()));
        // The closing null is not part of the count passed on the next line.
        argv_.push_back(nullptr);
        return split_arguments(split_, kTable, static_cast<int>(storage_.size()), argv_.data());
    }

    // Applies the global group, then every input and output group into its own
    // FileOptions; stops at the first failure like the engine does.
    int apply_all()
    {
        // Options objects from an earlier call point at groups of the previous split, so they are
        // dropped before new ones are made.
        inputs_.clear();
        outputs_.clear();
        // Global rows belong to no file, so they are applied with a null FileOptions.
        if (int ret = apply_group_options(nullptr, split_.global); ret < 0)
            return ret;
        // Index 1 holds the input groups and index 0 the output groups, so inputs are applied
        // first.
        for (int kind : {1, 0}) {
            for (ArgumentGroup& group : split_.groups[kind]) {
                auto& list = kind == 1 ? inputs_ : outputs_;
                // Objects are held by unique_ptr so that their addresses stay the same while the
                // vector grows; a test compares such an address with the one a handler received.
                list.push_back(std::make_unique<FileOptions>());
                // Set before applying, so the options object already knows its group. The pointer
                // leads into split_ and holds only until the next split.
                list.back()->group = &group;
                if (int ret = apply_group_options(list.back().get(), group); ret < 0)
                    return ret;
            }
        }
        return 0;
    }

    SplitArguments split_;
    std::vector<std::unique_ptr<FileOptions>> inputs_, outputs_;
    LogCapture log_;

private:
    EngineSettings saved_settings_;
    std::vector<std::string> storage_;
    std::vector<char*> argv_;
};

// ---- splitting -------------------------------------------------------------

struct SplitCase {
    const char* what;
    // This is only a view; the literals behind it live as long as the table that initialises it.
    std::initializer_list<const char*> args;
    int result;
    int level;             // of the expected message; -1 for none
    const char* message;
};

// Pairs each return code with its message. Options left over after the last file draw a warning
// but still return 0, and only if they are per-file or library options: a trailing -y is global
// and stays silent. The "no" prefix works for Boolean rows only, so -nolabel is unknown as a
// whole.
TEST_F(OptionFrameworkTest, SplitResultsAndMessages)
{
    const SplitCase cases[] = {
        {"-i without a file", {"-i"}, AVERROR(EINVAL), AV_LOG_ERROR, "Missing argument for option 'i'.\n"},
        {"value option at the end", {"-i", "in.mpg", "-count"}, AVERROR(EINVAL), AV_LOG_ERROR,
         "Missing argument for option 'count'.\n"},
        {"unknown option", {"-bogus_option", "x", "out.mpg"}, kOptionNotFound, AV_LOG_ERROR,
         "Unrecognized option 'bogus_option'.\n"},
        {"no + non-Boolean", {"-nolabel", "out.mpg"}, kOptionNotFound, AV_LOG_ERROR, "Unrecognized option 'nolabel'.\n"},
        {"per-file option after the last file", {"-i", "in.mpg", "out.mpg", "-ar", "22050"}, 0, AV_LOG_WARNING,
         "Trailing options were found on the commandline.\n"},
        {"library option after the last file", {"-i", "in.mpg", "out.mpg", "-b:a", "320k"}, 0, AV_LOG_WARNING,
         "Trailing options were found on the commandline.\n"},
        {"scaler refuses", {"-sws_flags", "no_such_flag", "out.mpg"}, AVERROR(EINVAL), AV_LOG_ERROR,
         "Error parsing option 'sws_flags' with argument 'no_such_flag'.\n"},
        {"resampler refuses", {"-dither_method", "no_such_method", "out.mpg"}, AVERROR(EINVAL), AV_LOG_ERROR,
         "Error parsing option 'dither_method' with argument 'no_such_method'.\n"},
        {"global option after the last file", {"-i", "in.mpg", "out.mpg", "-y"}, 0, -1, nullptr},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, or a message from an earlier row could satisfy the check.
        log_.clear();
        EXPECT_EQ(split(c.args), c.result);
        if (c.message)
            EXPECT_TRUE(log_.has(c.level, c.message)) << log_.text();
        else
            EXPECT_EQ(log_.text(AV_LOG_WARNING), "");
    }
}

// A refused scaler or resampler option produces two messages: this one, which names the option,
// and the general parse error checked in the table above.
TEST_F(OptionFrameworkTest, RefusalsByScalerAndResamplerAreNamed)
{
    EXPECT_LT(split({"-sws_flags", "no_such_flag", "out.mpg"}), 0);
    EXPECT_TRUE(log_.has(AV_LOG_ERROR, "Error setting option sws_flags.\n")) << log_.text();
    log_.clear();
    EXPECT_LT(split({"-dither_method", "no_such_method", "out.mpg"}), 0);
    EXPECT_TRUE(log_.has(AV_LOG_ERROR, "Error setting option dither_method.\n")) << log_.text();
}

// Options collect until a file name closes the group, so -re belongs to in1.mpg and -ar to
// out2.mpg. The -y at the start and the -n at the end both go to the global group, whatever their
// position, and a Boolean without a prefix gets the value "1".
TEST_F(OptionFrameworkTest, GroupsCloseAtFileNames)
{
    ASSERT_EQ(split({"-y", "-re", "-i", "in1.mpg", "-f", "mpeg", "-i", "in2.mpg", "-c:a", "mp2", "out1.mpg", "-ar",
                     "44100", "out2.mpg", "-n"}),
              0);
    ASSERT_EQ(split_.groups[1].size(), 2u);
    ASSERT_EQ(split_.groups[0].size(), 2u);
    EXPECT_EQ(split_.groups[1][0].arg, "in1.mpg");
    EXPECT_EQ(split_.groups[1][0].definition, &kInputGroup);
    ASSERT_EQ(split_.groups[1][0].options.size(), 1u);
    EXPECT_EQ(split_.groups[1][0].options[0].key, "re");
    EXPECT_EQ(split_.groups[1][1].options[0].key, "f");
    EXPECT_EQ(split_.groups[0][0].arg, "out1.mpg");
    EXPECT_EQ(split_.groups[0][0].definition, &kOutputGroup);
    EXPECT_EQ(split_.groups[0][0].options[0].key, "c:a");
    EXPECT_EQ(split_.groups[0][0].options[0].value, "mp2");
    EXPECT_EQ(split_.groups[0][1].options[0].key, "ar");
    ASSERT_EQ(split_.global.options.size(), 2u);
    EXPECT_EQ(split_.global.options[0].key, "y");
    EXPECT_EQ(split_.global.options[0].value, "1");
    EXPECT_EQ(split_.global.options[1].key, "n");
    // Nothing may stay in the open group, since the last thing after out2.mpg is a global option.
    EXPECT_TRUE(split_.current.options.empty());
}

TEST_F(OptionFrameworkTest, FileNamesThatLookLikeOptions)
{
    // After -i the next argument is a file name even with a dash. "--" makes the argument after it
    // an output name, and a single "-" is a name by itself. So the tail yields -out.mpg, - and,
    // from the last pair, a file called "--".
    ASSERT_EQ(split({"-i", "-in.mpg", "--", "-out.mpg", "-", "--", "--"}), 0);
    EXPECT_EQ(split_.groups[1][0].arg, "-in.mpg");
    ASSERT_EQ(split_.groups[0].size(), 3u);
    EXPECT_EQ(split_.groups[0][0].arg, "-out.mpg");
    EXPECT_EQ(split_.groups[0][1].arg, "-");
    EXPECT_EQ(split_.groups[0][2].arg, "--");
}

// The stored key keeps the typed spelling while the entry points to the plain row. in.mpg and
// out.mpg remain file names, which shows that the prefixed options took no argument.
TEST_F(OptionFrameworkTest, NoPrefixGivesZeroAndConsumesNothing)
{
    ASSERT_EQ(split({"-nostdin", "-nore", "-i", "in.mpg", "out.mpg"}), 0);
    ASSERT_EQ(split_.global.options.size(), 1u);
    // Wrapped in std::string to compare the characters and not the two pointers.
    EXPECT_EQ(split_.global.options[0].entry->name, std::string("stdin"));
    EXPECT_EQ(split_.global.options[0].key, "nostdin");
    EXPECT_EQ(split_.global.options[0].value, "0");
    ASSERT_EQ(split_.groups[1][0].options.size(), 1u);
    EXPECT_EQ(split_.groups[1][0].options[0].value, "0");
    ASSERT_EQ(apply_all(), 0);
    EXPECT_EQ(engine_settings().stdin_interaction, 0);
    EXPECT_EQ(inputs_[0]->re, 0);
}

TEST_F(OptionFrameworkTest, InformationOptionTakesAnyNextArgument)
{
    // "version" does not require an argument, but an ExitAfter row takes the next one if there is
    // one. out.mpg therefore becomes its value and no output group is formed.
    ASSERT_EQ(split({"-version", "out.mpg"}), 0);
    EXPECT_TRUE(split_.groups[0].empty());
    ASSERT_EQ(split_.global.options.size(), 1u);
    EXPECT_EQ(split_.global.options[0].value, "out.mpg");
    // The handler itself returned 0; the -1 comes from ExitAfter, which ends the run once the
    // handler has been called.
    EXPECT_EQ(apply_all(), -1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].arg, "out.mpg");
    EXPECT_EQ(g_calls[0].options, nullptr);

    g_calls.clear();
    // With nothing behind it the option gets an empty string, not null.
    ASSERT_EQ(split({"-h"}), 0);
    EXPECT_EQ(apply_all(), -1);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].arg, "");
}

TEST_F(OptionFrameworkTest, OptionWithoutArgumentGetsOne)
{
    ASSERT_EQ(split({"-report", "-log", "debug", "out.mpg"}), 0);
    ASSERT_EQ(apply_all(), 0);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].key, "report");
    EXPECT_EQ(g_calls[0].arg, "1");
    EXPECT_EQ(g_calls[1].arg, "debug");
}

TEST_F(OptionFrameworkTest, NullInsideTheCountIsAMissingArgument)
{
    char prog[] = "cantora-engine", opt[] = "-i";
    char* argv[] = {prog, opt, nullptr, nullptr};
    // A count of 3 includes the null in slot 2. It has to be read as the end of the arguments and
    // must not be used as a string.
    EXPECT_EQ(split_arguments(split_, kTable, 3, argv), AVERROR(EINVAL));
    EXPECT_TRUE(log_.has(AV_LOG_ERROR, "Missing argument for option 'i'.\n"));
}

// ---- library options ---------------------------------------------------------

TEST_F(OptionFrameworkTest, LibraryOptionsGoToTheNextFile)
{
    // None of these names is in the table, so each goes to the pending library options, sorted by
    // the library that knows it: "g" to the codecs, "packetsize" to the formats. The next file
    // name takes them all, and collecting starts afresh.
    ASSERT_EQ(split({"-g", "12", "-packetsize", "2324", "-i", "in.mpg", "-g", "25", "-dither_method", "triangular",
                     "-sws_flags", "lanczos", "out.mpg"}),
              0);
    const ArgumentGroup& in = split_.groups[1][0];
    const ArgumentGroup& out = split_.groups[0][0];
    EXPECT_STREQ(in.codec_opts.value("g"), "12");
    EXPECT_STREQ(in.format_opts.value("packetsize"), "2324");
    EXPECT_STREQ(out.codec_opts.value("g"), "25");
    // The input's value must not carry over to the output that follows it.
    EXPECT_EQ(out.format_opts.value("packetsize"), nullptr);
    EXPECT_STREQ(out.swr_opts.value("dither_method"), "triangular");
    ASSERT_TRUE(out.sws_opts);
    std::int64_t flags = 0;
    ASSERT_GE(av_opt_get_int(out.sws_opts.get(), "sws_flags", 0, &flags), 0);
    EXPECT_EQ(flags, SWS_LANCZOS);
    // A group also gets a scaler context when no scaler option was given, and its flags are then
    // bicubic.
    ASSERT_TRUE(in.sws_opts);
    ASSERT_GE(av_opt_get_int(in.sws_opts.get(), "sws_flags", 0, &flags), 0);
    EXPECT_EQ(flags, SWS_BICUBIC);
    EXPECT_TRUE(log_.contains(" matched as AVOption 'g' with argument '12'.\n"));
}

// One output collects repeated and ambiguous names. "b:a" and "vb" match codec options despite the
// specifier or the leading media letter, and "strict" is known to both layers, so it is stored in
// both.
TEST_F(OptionFrameworkTest, LibraryOptionRoutingRules)
{
    ASSERT_EQ(split({"-b:a", "320k", "-vb", "1M", "-flags", "+bitexact", "-flags", "+ildct", "-strict", "-1",
                     "-b:a", "224k", "out.mpg"}),
              0);
    const ArgumentGroup& out = split_.groups[0][0];
    EXPECT_STREQ(out.codec_opts.value("b:a"), "224k");  // a later value replaces
    EXPECT_STREQ(out.codec_opts.value("vb"), "1M");     // prefix letter + a codec option
    EXPECT_STREQ(out.codec_opts.value("flags"), "+bitexact+ildct");  // flag sets accumulate
    EXPECT_STREQ(out.codec_opts.value("strict"), "-1");
    EXPECT_STREQ(out.format_opts.value("strict"), "-1");
    EXPECT_TRUE(log_.has(AV_LOG_VERBOSE, "Routing option strict to both codec and muxer layer\n"));
    // A name that only the codec layer knows must not show up among the format options.
    EXPECT_EQ(out.format_opts.value("b:a"), nullptr);
}

TEST_F(OptionFrameworkTest, DebugOptionRaisesTheLogLevel)
{
    // A known starting level, so that the rise to debug below can be seen.
    av_log_set_level(AV_LOG_INFO);
    // Last on the line: unrecognised without asking the libraries.
    EXPECT_EQ(split({"-debug"}), kOptionNotFound);
    EXPECT_EQ(av_log_get_level(), AV_LOG_INFO);
    // With an argument behind it, -debug has two effects: the value goes to the codec options and
    // the process log level becomes debug.
    ASSERT_EQ(split({"-debug", "mb_type", "out.mpg"}), 0);
    EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
    EXPECT_STREQ(split_.groups[0][0].codec_opts.value("debug"), "mb_type");
}

// The first function fills the process-wide pending set and the second writes straight into the
// group given. Neither may disturb the other, so "g" stays pending and "packetsize" appears only
// in the group.
TEST_F(OptionFrameworkTest, RouteReportsNotFoundAndRouteToGroupLeavesPendingAlone)
{
    EXPECT_EQ(route_to_library_options("no_such_library_option", "1"), kOptionNotFound);
    ASSERT_EQ(route_to_library_options("g", "5"), 0);
    ArgumentGroup group;
    ASSERT_EQ(route_to_group_options(group, "packetsize", "2324"), 0);
    EXPECT_STREQ(group.format_opts.value("packetsize"), "2324");
    EXPECT_STREQ(pending_library_options().codec_opts.value("g"), "5");
    EXPECT_EQ(pending_library_options().format_opts.value("packetsize"), nullptr);
}

// ---- applying groups -------------------------------------------------------

TEST_F(OptionFrameworkTest, OptionForTheOtherKindOfFileCannotBeApplied)
{
    // Splitting does not look at the direction of an option, so -target lands in the input group
    // without complaint. The mismatch surfaces only when that group is applied.
    ASSERT_EQ(split({"-target", "pal-dvd", "-i", "in.mpg", "out.mpg"}), 0);
    EXPECT_EQ(apply_all(), AVERROR(EINVAL));
    EXPECT_TRUE(log_.has(AV_LOG_ERROR,
                         "Option target (specify target file type) cannot be applied to input file in.mpg -- you are "
                         "trying to apply an input option to an output file or vice versa. Move this option before "
                         "the file it belongs to.\n"))
        << log_.text();

    log_.clear();
    ASSERT_EQ(split({"-i", "in.mpg", "-re", "out.mpg"}), 0);
    EXPECT_EQ(apply_all(), AVERROR(EINVAL));
    EXPECT_TRUE(log_.contains("Option re (read at native rate) cannot be applied to output file out.mpg"));

    // "ar" is marked for inputs and outputs, so the same position before -i is valid here.
    ASSERT_EQ(split({"-ar", "44100", "-i", "in.mpg", "out.mpg"}), 0);
    ASSERT_EQ(apply_all(), 0);
    ASSERT_EQ(inputs_[0]->ar.size(), 1u);
    EXPECT_EQ(inputs_[0]->ar[0].i, 44100);
}

TEST_F(OptionFrameworkTest, HandlersGetTheirFileOptionsAndRefusalsAreReported)
{
    // -log is typed after -target but runs first, because the global group is applied before the
    // file groups.
    ASSERT_EQ(split({"-i", "in.mpg", "-target", "pal-dvd", "-log", "info", "out.mpg"}), 0);
    ASSERT_EQ(apply_all(), 0);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].key, "log");
    EXPECT_EQ(g_calls[0].options, nullptr);  // global rows get no FileOptions
    EXPECT_EQ(g_calls[1].key, "target");
    EXPECT_EQ(g_calls[1].options, outputs_[0].get());

    // A negative return from a handler stops the apply and comes back unchanged. The message gives
    // the value, the option and the text for the error code.
    ASSERT_EQ(split({"-refuse", "x", "out.mpg"}), 0);
    EXPECT_EQ(apply_all(), AVERROR(EINVAL));
    EXPECT_TRUE(log_.has(AV_LOG_ERROR, "Failed to set value 'x' for option 'refuse': Invalid argument\n"));
}

// Decimal and binary prefixes differ: "2k" is 2 * 1000 and "1Mi" is 1024 * 1024. Times are kept in
// microseconds, so 1.5 gives 1500000 and 00:01:02.5 gives 62.5 * 1000000. For a plain variable the
// last occurrence wins, hence "second".
TEST_F(OptionFrameworkTest, ValuesAreConvertedByKind)
{
    ASSERT_EQ(split({"-count", "2k", "-big", "0x10", "-ratio", "0.25", "-label", "first", "-label", "second",
                     "-delay", "1.5", "-max_error_rate", "0.5", "-f", "dvd", "-t", "00:01:02.5", "-fs", "1Mi",
                     "-muxdelay", "0.2", "-frames:v", "100", "-q:a", "2.5", "-force_fps", "out.mpg"}),
              0);
    ASSERT_EQ(apply_all(), 0);
    EXPECT_EQ(g_count, 2000);
    EXPECT_EQ(g_big, 16);
    // 0.25 and 0.5 are exact in binary, so equality is allowed; 0.2 is not, which is why muxdelay
    // below is compared with a tolerance.
    EXPECT_EQ(g_ratio, 0.25);
    EXPECT_EQ(g_label, "second");
    EXPECT_EQ(g_delay, 1500000);
    EXPECT_EQ(engine_settings().max_error_rate, 0.5f);
    const FileOptions& out = *outputs_[0];
    EXPECT_EQ(out.f, "dvd");
    EXPECT_EQ(out.t, 62500000);
    EXPECT_EQ(out.fs, 1048576u);
    EXPECT_FLOAT_EQ(out.muxdelay, 0.2f);
    ASSERT_EQ(out.frames.size(), 1u);
    // The part after the colon becomes the specifier; an option typed without one stores an empty
    // specifier, as force_fps shows.
    EXPECT_EQ(out.frames[0].specifier, "v");
    EXPECT_EQ(out.frames[0].i64, 100);
    ASSERT_EQ(out.q.size(), 1u);
    EXPECT_EQ(out.q[0].dbl, 2.5);
    ASSERT_EQ(out.force_fps.size(), 1u);
    EXPECT_EQ(out.force_fps[0].i, 1);
    EXPECT_EQ(out.force_fps[0].specifier, "");
}

struct NumberCase {
    const char* option;
    const char* value;
    const char* message;  // at fatal level
};

TEST_F(OptionFrameworkTest, BadNumbersAreReportedStoredAsZeroAndTheParseGoesOn)
{
    // Int rows are read as 64-bit whole numbers with 32-bit bounds, so the message for "count"
    // says int64. The largest 64-bit value fails for "big" because numbers pass through a double:
    // 9223372036854775807 rounds up to 2^63, which equals the printed bound but does not fit the
    // integer type.
    const NumberCase cases[] = {
        {"count", "1.5", "Expected int64 for count but found 1.5\n"},
        {"count", "3e9", "The value for count was 3e9 which is not within -2147483648.000000 - 2147483647.000000\n"},
        {"count", "12abc", "Expected number for count but found: 12abc\n"},
        {"count", "nan", "Expected int64 for count but found nan\n"},
        {"big", "1e19", "The value for big was 1e19 which is not within -9223372036854775808.000000 - "
                        "9223372036854775808.000000\n"},
        {"big", "9223372036854775807", "Expected int64 for big but found 9223372036854775807\n"},
        {"delay", "soon", "Invalid duration specification for delay: soon\n"},
        {"ratio", "1.5x", "Expected number for ratio but found: 1.5x\n"},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        log_.clear();
        // 7 is a start value that no case should leave behind, so reading 0 afterwards proves that
        // the failed conversion did write.
        g_count = 7;
        g_big = 7;
        g_delay = 7;
        g_ratio = 7;
        const std::string opt = std::string("-") + c.option;
        // The label comes after the bad number and shows that the remaining options are still
        // applied.
        ASSERT_EQ(split({opt.c_str(), c.value, "-label", "after", "out.mpg"}), 0);
        EXPECT_EQ(apply_all(), 0);
        EXPECT_TRUE(log_.has(AV_LOG_FATAL, c.message)) << log_.text();
        // Picks the variable that belongs to the case's option and brings all of them to double;
        // "ratio" is the remaining branch.
        const double stored = c.option == std::string("count")   ? g_count
                              : c.option == std::string("big")   ? static_cast<double>(g_big)
                              : c.option == std::string("delay") ? static_cast<double>(g_delay)
                                                                 : g_ratio;
        EXPECT_EQ(stored, 0);
        EXPECT_EQ(g_label, "after");
    }

    // The same for a per-stream entry: it is added, with 0.
    ASSERT_EQ(split({"-ar", "1.5", "out.mpg"}), 0);
    ASSERT_EQ(apply_all(), 0);
    ASSERT_EQ(outputs_[0]->ar.size(), 1u);
    EXPECT_EQ(outputs_[0]->ar[0].i, 0);
}

// Calls the converters directly. The given name appears only in the messages, and both ends of the
// range count as inside. A value that is not whole or is out of range is reported at fatal level
// and returned as 0, without stopping the process.
TEST(ParseBoundedNumber, KindsAndBounds)
{
    LogCapture log;
    EXPECT_EQ(parse_bounded_number("x", "1Ki", NumberKind::Int64, 0, 1e9), 1024);
    EXPECT_EQ(parse_bounded_number("x", "1KiB", NumberKind::Int64, 0, 1e9), 8192);  // a final B means bytes: x8
    // The dB suffix means an amplitude ratio, 10^(dB/20), so -3 gives about 0.708.
    EXPECT_EQ(parse_bounded_number("x", "-3dB", NumberKind::Double, -INFINITY, INFINITY),
              std::pow(10.0, -3.0 / 20.0));
    // NaN compares false with both bounds, so the range check lets it through. Only the
    // whole-number kinds reject it, as the "count" case above shows.
    EXPECT_TRUE(std::isnan(parse_bounded_number("x", "nan", NumberKind::Float, -INFINITY, INFINITY)));
    EXPECT_EQ(parse_bounded_number("x", "7", NumberKind::Int32, 0, 10), 7);
    EXPECT_EQ(parse_bounded_number("x", "7.5", NumberKind::Int32, 0, 10), 0);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Expected int for x but found 7.5\n"));
    EXPECT_EQ(parse_bounded_number("x", "11", NumberKind::Int32, 0, 10), 0);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "The value for x was 11 which is not within 0.000000 - 10.000000\n"));
    // The last argument chooses between a date and a duration. The date gives microseconds since
    // 1970, here 946684800 seconds; "-1:00" is minus one minute, or -60 seconds.
    EXPECT_EQ(parse_duration_argument("x", "2000-01-01 00:00:00Z", true), 946684800000000LL);
    EXPECT_EQ(parse_duration_argument("x", "-1:00", false), -60000000);
    EXPECT_EQ(parse_duration_argument("x", "yesterday", true), 0);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Invalid date specification for x: yesterday\n"));
}

// Settings belong to the process and not to a command line: the second parse mentions neither
// option and finds both values as the first one left them. Splitting and applying must therefore
// not reset them.
TEST_F(OptionFrameworkTest, OverwriteFlagHoldsForLaterRuns)
{
    engine_settings().y = 0;
    ASSERT_EQ(split({"-i", "in.mpg", "out.mpg", "-y", "-max_error_rate", "0"}), 0);
    ASSERT_EQ(apply_all(), 0);
    ASSERT_EQ(split({"-i", "in.mpg", "out.mpg"}), 0);
    ASSERT_EQ(apply_all(), 0);
    EXPECT_EQ(engine_settings().y, 1);
    EXPECT_EQ(engine_settings().max_error_rate, 0.0f);
}

TEST_F(OptionFrameworkTest, RepeatedPerStreamOptionsAccumulateInOrder)
{
    // The list keeps all three entries in typed order, since the lookups decide by position.
    ASSERT_EQ(split({"-i", "in.mpg", "-c:a", "mp2", "-c", "copy", "-c:a", "ac3", "out.mpg"}), 0);
    ASSERT_EQ(apply_all(), 0);
    const StreamOptionList& codec = outputs_[0]->codec;
    ASSERT_EQ(codec.size(), 3u);
    EXPECT_EQ(codec[0].specifier, "a");
    EXPECT_EQ(codec[1].specifier, "");
    EXPECT_EQ(codec[2].specifier, "a");

    // Specifier matching needs real streams, but the media type is all that has to be filled in.
    // The context owns both streams and frees them.
    OutputContextPtr fmt(avformat_alloc_context());
    AVStream* video = avformat_new_stream(fmt.get(), nullptr);
    AVStream* audio = avformat_new_stream(fmt.get(), nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    const StreamOptionValue* found = nullptr;
    // All three entries match the audio stream, because an empty specifier fits any stream; the
    // last one, ac3, wins. Only the entry without a specifier fits the video stream, so that one
    // gets copy.
    ASSERT_EQ(lookup_per_stream(codec, fmt.get(), audio, &found), 0);
    EXPECT_EQ(found->str, "ac3");
    ASSERT_EQ(lookup_per_stream(codec, fmt.get(), video, &found), 0);
    EXPECT_EQ(found->str, "copy");
    EXPECT_EQ(lookup_per_type(codec, 'a')->str, "ac3");
}

// ---- forwarding by name ----------------------------------------------------

TEST_F(OptionFrameworkTest, ForwardingByName)
{
    // Forwarding takes no table argument, so the table has to be set first; the fixture resets it
    // afterwards.
    set_current_option_table(kTable);
    FileOptions o;
    // A successful call returns 1 if the argument was used and 0 if not, as with Booleans.
    // Failures are negative.
    EXPECT_EQ(apply_option_by_name(&o, "codec:a", "mp2"), 1);
    EXPECT_EQ(apply_option_by_name(&o, "force_fps:v", nullptr), 0);
    EXPECT_EQ(apply_option_by_name(&o, "force_fps", "0"), 0);  // Boolean alone means 1
    EXPECT_EQ(apply_option_by_name(&o, "nore", nullptr), 0);
    // The handler calls back with "codec:v", so the value ends up in the codec list behind the "a"
    // entry.
    EXPECT_EQ(apply_option_by_name(&o, "vcodec", "mpeg2video"), 1);  // a handler forwarding again
    ASSERT_EQ(o.codec.size(), 2u);
    EXPECT_EQ(o.codec[0].specifier, "a");
    EXPECT_EQ(o.codec[1].specifier, "v");
    EXPECT_EQ(o.codec[1].str, "mpeg2video");
    ASSERT_EQ(o.force_fps.size(), 2u);
    EXPECT_EQ(o.force_fps[0].specifier, "v");
    EXPECT_EQ(o.force_fps[1].i, 1);
    EXPECT_EQ(o.re, 0);

    EXPECT_EQ(apply_option_by_name(&o, "zzz", "1"), AVERROR(EINVAL));
    EXPECT_TRUE(log_.has(AV_LOG_ERROR, "Unrecognized option 'zzz'\n"));
    EXPECT_EQ(apply_option_by_name(&o, "frames:v", nullptr), AVERROR(EINVAL));
    EXPECT_TRUE(log_.has(AV_LOG_ERROR, "Missing argument for option 'frames:v'\n"));
    // Differs from splitting, where -nolabel is unrecognised: here the prefix is dropped, "label"
    // is found and "x" is stored.
    EXPECT_EQ(apply_option_by_name(&o, "nolabel", "x"), 1);  // the rest is used, as a plain value
    EXPECT_EQ(g_label, "x");
}

// ---- lookups ---------------------------------------------------------------

TEST(OptionLookup, NameUpToTheColon)
{
    // The text before the colon must equal a row's full name, including case. "co" is only the
    // beginning of "codec" and finds nothing; the result is then the closing row with its null
    // name, never a null pointer.
    EXPECT_STREQ(lookup_option(kTable, "c:a")->name, "c");
    EXPECT_STREQ(lookup_option(kTable, "codec:v:0")->name, "codec");
    EXPECT_EQ(lookup_option(kTable, "co")->name, nullptr);
    EXPECT_EQ(lookup_option(kTable, "C")->name, nullptr);
    EXPECT_EQ(lookup_option(kTable, "")->name, nullptr);
}

TEST(OptionLookup, ScanForOption)
{
    // The index counts from the program name at 0, so 0 can mean "not found". In the first case
    // -log takes "debug", which puts -report at 3.
    struct Case {
        std::vector<const char*> args;
        const char* name;
        int index;
    };
    // A name missing from the table can still be found, as "-unknown" is, but an argument without
    // a dash is not an option.
    const Case cases[] = {
        {{"-log", "debug", "-report"}, "report", 3},
        {{"-count", "-report"}, "report", 0},        // it is count's value
        {{"-unknown", "-report"}, "report", 0},      // an unknown option is taken to have a value
        {{"-unknown", "x", "-report"}, "report", 3},
        {{"-nostdin"}, "stdin", 1},
        {{"-unknown"}, "unknown", 1},
        {{"report", "-y"}, "report", 0},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("prog")};
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(scan_for_option(kTable, static_cast<int>(argv.size()), argv.data(), c.name), c.index)
            << c.name;
    }
}

TEST(OptionTableDeathTest, PerFileRowWithoutFileKindStops)
{
    static int dummy = 0;
    static const OptionEntry bad[] = {
        {"ok", Boolean, &dummy, nullptr, nullptr, "fine", nullptr},
        {"broken", TakesArgument | PerFile, nullptr, nullptr, refuse, "no file kind", nullptr},
        {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // The regular table has to pass in this process; a failed check would end the whole test
    // program.
    verify_option_table(kTable);
    // The check runs in a child process, so its abort does not end the tests. The pattern is a
    // regular expression, hence the escaped brackets and bar, and it also fixes the location text
    // at the end of the message.
    EXPECT_DEATH(verify_option_table(bad), "Assertion po->flags & \\(0x40000 \\| 0x80000\\) failed at option_framework:495");
}

// A container with one video and two audio streams, for specifier matching.
struct ThreeStreams {
    OutputContextPtr fmt{avformat_alloc_context()};  // never opened: only freed
    // Plain pointers without ownership: the streams belong to fmt and go when it is freed.
    AVStream* video;
    AVStream* audio1;
    AVStream* audio2;
    ThreeStreams()
    {
        // The order of creation sets the stream numbers, so "a:1" means audio2, the second audio
        // stream, and "v:0" means video.
        video = avformat_new_stream(fmt.get(), nullptr);
        audio1 = avformat_new_stream(fmt.get(), nullptr);
        audio2 = avformat_new_stream(fmt.get(), nullptr);
        video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        audio1->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        audio2->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    }
};

// Builds a list in the order given, which matters because later entries override earlier ones.
StreamOptionList list_of(std::initializer_list<std::pair<const char*, const char*>> entries)
{
    StreamOptionList list;
    for (const auto& [spec, value] : entries) {
        StreamOptionValue v;
        v.specifier = spec;
        v.str = value;
        list.push_back(v);
    }
    return list;
}

// Folds the outcomes of a lookup into one string for comparison: "error" for a negative return,
// "none" when the lookup succeeds without a match and the pointer stays null, otherwise the value.
std::string per_stream(const StreamOptionList& list, AVFormatContext* fmt, AVStream* st)
{
    const StreamOptionValue* found = nullptr;
    const int ret = lookup_per_stream(list, fmt, st, &found);
    if (ret < 0)
        return "error";
    return found ? found->str : "none";
}

TEST(PerStreamValues, LastMatchWins)
{
    ThreeStreams s;
    const auto two_audio = list_of({{"a", "mp2"}, {"a", "ac3"}});
    EXPECT_EQ(per_stream(two_audio, s.fmt.get(), s.audio1), "ac3");
    EXPECT_EQ(per_stream(two_audio, s.fmt.get(), s.video), "none");
    EXPECT_EQ(lookup_per_type(two_audio, 'a')->str, "ac3");

    const auto general_then_video = list_of({{"", "copy"}, {"v", "mpeg2video"}});
    EXPECT_EQ(per_stream(general_then_video, s.fmt.get(), s.video), "mpeg2video");
    EXPECT_EQ(per_stream(general_then_video, s.fmt.get(), s.audio2), "copy");
    EXPECT_EQ(lookup_per_type(general_then_video, 'v')->str, "mpeg2video");
    // The lookup by type wants the specifier to be exactly that letter, so the general entry,
    // which does fit audio streams, is not considered.
    EXPECT_EQ(lookup_per_type(general_then_video, 'a'), nullptr);

    const auto by_index = list_of({{"a:1", "ac3"}, {"a", "mp2"}, {"v:0", "mpeg1video"}});
    EXPECT_EQ(per_stream(by_index, s.fmt.get(), s.audio2), "mp2");  // a later, wider match still wins
    EXPECT_EQ(lookup_per_type(by_index, 'v'), nullptr);            // v:0 is not a type
    // Ignores specifiers altogether and returns the final entry, or null for an empty list.
    EXPECT_EQ(lookup_last_given(by_index)->str, "mpeg1video");
    EXPECT_EQ(lookup_last_given(StreamOptionList{}), nullptr);
}

TEST(PerStreamValues, InvalidSpecifierFailsTheLookup)
{
    ThreeStreams s;
    LogCapture log;
    // "a" has already matched when "x" is reached, but the last match wins, so the search goes on
    // to the end and the bad specifier spoils the whole lookup.
    EXPECT_EQ(per_stream(list_of({{"a", "mp2"}, {"x", "ac3"}}), s.fmt.get(), s.audio1), "error");
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Invalid stream specifier: x.\n"));
}

TEST(GrowZeroedArray, GrowsZeroedAndRefusesHugeCounts)
{
    LogCapture log;
    std::vector<int> small{5};
    ASSERT_TRUE(grow_zeroed_array(small, 3));
    EXPECT_EQ(small, (std::vector<int>{5, 0, 0}));
    // A count below the present size succeeds and leaves the contents alone.
    ASSERT_TRUE(grow_zeroed_array(small, 2));  // never shrinks
    EXPECT_EQ(small.size(), 3u);

    struct Big {
        char bytes[1 << 20];
    };
    std::vector<Big> big;
    // 3000 elements of 1 MiB are 3145728000 bytes, more than a 32-bit signed size of 2147483647
    // can hold. The request is refused with a message and the vector stays as it was.
    EXPECT_FALSE(grow_zeroed_array(big, 3000));
    EXPECT_TRUE(big.empty());
    EXPECT_TRUE(log.has(AV_LOG_ERROR, "Array too big.\n"));
}

}  // namespace
}  // namespace cantora::engine
