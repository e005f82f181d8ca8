// The help screens: sections chosen by the table's flags, the longer screens
// and the topic descriptions.
#include "engine/options/help.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <string>

namespace cantora::engine {
namespace {

// Prints help screens from a small made-up option table and compares the text that reaches
// standard output. Most tests go through help_text, which captures what show_help_topic writes for
// a topic and hands it back as a string; one test calls print_option_section directly to pin down
// how rows are selected. The table supplies the option rows, while the codec, format and filter
// descriptions come from the FFmpeg libraries the test is linked with. Options are only listed
// here and not applied, so the handler and the targets in the table are placeholders.
int ignore(FileOptions*, const char*, const char*) { return 0; }

// Shared by the rows that point at a variable instead of a field function; the tests read nothing
// back from it.
int g_flag = 0;
// Gives the same field for every row that uses it, whatever the row's name or type, which is
// enough for a table that is only printed.
void* any_field(FileOptions& options) { return &options.f; }

// Longer than the printer keeps: the basic screen expects the argument name cut off after a '2',
// so this must stay longer than that cut.
const char kLongArgName[] = "0123456789012345678901234567890123456789012345678901234567890123456789";

// One row for each section, and rows that belong to none.
const OptionEntry kTable[] = {
    {"h", ExitAfter, nullptr, nullptr, ignore, "show help", "topic"},
    {"y", Boolean, &g_flag, nullptr, nullptr, "overwrite output files", nullptr},
    {"benchmark", Boolean | Expert, &g_flag, nullptr, nullptr, "add timings for benchmarking", nullptr},
    {"f", TakesArgument | String | FileField | ForInput | ForOutput, nullptr, any_field, nullptr, "force format",
     "fmt"},
    {"map", TakesArgument | Expert | PerFile | ForOutput, nullptr, nullptr, ignore, "set input stream mapping",
     "spec"},
    {"vn", Boolean | Video | FileField | ForOutput, nullptr, any_field, nullptr, "disable video", nullptr},
    {"pix_fmt", TakesArgument | Expert | String | Video | PerStream | ForOutput, nullptr, any_field, nullptr,
     "set pixel format", "format"},
    {"ar", TakesArgument | Audio | Int | PerStream | ForOutput, nullptr, any_field, nullptr,
     "set audio sampling rate (in Hz)", "rate"},
    {"sample_fmt", TakesArgument | Expert | String | Audio | PerStream | ForOutput, nullptr, any_field, nullptr,
     "set sample format", "format"},
    {"sn", Boolean | Subtitle | FileField | ForOutput, nullptr, any_field, nullptr, "disable subtitle", nullptr},
    {"dn", Boolean | Data | FileField | ForOutput, nullptr, any_field, nullptr, "disable data", nullptr},
    {"long", TakesArgument | Float, &g_flag, nullptr, nullptr, "a long argument name", kLongArgName},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A null topic asks for the basic screen. Capturing replaces standard output for the whole
// process, so calls cannot be nested and each capture has to be ended before the next begins.
std::string help_text(const char* topic)
{
    ::testing::internal::CaptureStdout();
    show_help_topic(kTable, topic);
    // Moves text still held in the stdio buffer into the capture before it is read.
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The log callback is global to libavutil. Setting the default again keeps a callback
    // installed during the help call from affecting later tests.
    av_log_set_callback(av_log_default_callback);
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(HelpScreens, BasicScreen)
{
    const std::string out = help_text(nullptr);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: nothing may be printed before the title.
    EXPECT_EQ(out.rfind("Cantora audio and video converter\n"
                        "usage: cantora-engine [options] [[infile options] -i infile]... {[outfile options] "
                        "outfile}...\n\n"
                        "Getting help:\n",
                        0),
              0u)
        << out;
    // One unbroken string, so it also fixes the order of the sections and shows that no Expert row
    // slips in between. Option and argument are padded so that the help text starts in column 21:
    // "-h topic" is 8 characters and gets 12 spaces. The overlong row passes that column and keeps
    // just two spaces before its help. The row flagged Data has no section of its own and appears
    // among the per-file main options.
    const char* expected_sections = "Print help / information / capabilities:\n"
                                    "-h topic            show help\n"
                                    "\n"
                                    "Global options (affect whole program instead of just one file:\n"
                                    "-y                  overwrite output files\n"
                                    "-long 012345678901234567890123456789012345678901234567890123456789012  "
                                    "a long argument name\n"
                                    "\n"
                                    "Per-file main options:\n"
                                    "-f fmt              force format\n"
                                    "-dn                 disable data\n"
                                    "\n"
                                    "Video options:\n"
                                    "-vn                 disable video\n"
                                    "\n"
                                    "Audio options:\n"
                                    "-ar rate            set audio sampling rate (in Hz)\n"
                                    "\n"
                                    "Subtitle options:\n"
                                    "-sn                 disable subtitle\n"
                                    "\n\n";
    EXPECT_TRUE(contains(out, expected_sections)) << out;
    EXPECT_FALSE(contains(out, "Advanced"));
}

TEST(HelpScreens, LongAddsTheAdvancedSections)
{
    const std::string out = help_text("long");
    // Each expected text runs from the heading through its single row to the closing empty line,
    // so an additional row in the section would fail as well.
    EXPECT_TRUE(contains(out, "Advanced global options:\n-benchmark          add timings for benchmarking\n\n"));
    EXPECT_TRUE(contains(out, "Advanced per-file options:\n-map spec           set input stream mapping\n\n"));
    EXPECT_TRUE(contains(out, "Advanced Video options:\n-pix_fmt format     set pixel format\n\n"));
    // "sample_fmt format" is 17 characters and fills the padded width exactly, leaving only the
    // two separating spaces.
    EXPECT_TRUE(contains(out, "Advanced Audio options:\n-sample_fmt format  set sample format\n\n"));
    // The library option classes are what sets the full screen apart from the long one.
    EXPECT_FALSE(contains(out, "AVOptions:"));
}

TEST(HelpScreens, FullAddsTheLibraryOptionClasses)
{
    const std::string out = help_text("full");
    EXPECT_TRUE(contains(out, "Advanced global options:"));
    // Only the headings are compared, because the options listed below them depend on the FFmpeg
    // build.
    for (const char* cls : {"AVCodecContext AVOptions:", "AVFormatContext AVOptions:", "SWScaler AVOptions:",
                            "SWResampler AVOptions:", "AVFilter AVOptions:"})
        EXPECT_TRUE(contains(out, cls)) << cls;
}

TEST(HelpScreens, UnknownTopicWordShowsTheBasicScreen)
{
    const std::string out = help_text("bogus");
    // The complaint goes to the same stream as the screen and comes first, directly followed by
    // the title.
    EXPECT_EQ(out.rfind("Unknown help option 'bogus'.\nCantora audio and video converter\n", 0), 0u) << out;
    EXPECT_TRUE(contains(out, "Print help / information / capabilities:"));
    EXPECT_FALSE(contains(out, "Advanced"));

    // Without '=' the word is treated like any unknown topic. With it, as in "encoder=" below, the
    // topic is recognised and the missing name is reported instead.
    EXPECT_TRUE(contains(help_text("decoder"), "Unknown help option 'decoder'.")) << "a topic needs its '='";
}

TEST(HelpScreens, SectionWithoutRowsPrintsOnlyItsEmptyLine)
{
    ::testing::internal::CaptureStdout();
    // No row carries both Video and Audio, so nothing matches: the required flags must all be
    // present. If one were enough, "vn" and "ar" would be listed.
    print_option_section(kTable, "Nothing:", Video | Audio, 0, 0);
    // "sn" has the required flag, but the same flag is also rejected, and rejection wins.
    print_option_section(kTable, "Rejected:", Subtitle, Subtitle, 0);
    std::fflush(stdout);
    // One newline per call and no heading: a title is printed only when a row follows it.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n\n");
}

struct TopicCase {
    const char* topic;
    // Pieces that must each occur somewhere in the output; their order and what lies between them
    // are not checked.
    std::vector<const char*> expected;
};

TEST(HelpScreens, TopicDescriptions)
{
    // The expected texts depend on the linked FFmpeg build. For example, "encoder=mp3" needs both
    // libmp3lame and libshine built in, and "encoder=indeo5" needs a build that knows the codec
    // but has no encoder for it.
    const TopicCase cases[] = {
        {"decoder=mp2",
         {"Decoder mp2 [MP2 (MPEG audio layer 2)]:\n", "    Threading capabilities: no\n",
          "    Supported sample formats: s16p s16\n"}},
        {"encoder=mpeg2video",
         {"Encoder mpeg2video [MPEG-2 video]:\n", "    Threading capabilities: slice\n",
          "    Supported framerates: 1/1 2/1 ", " 25/1 ", " 30000/1001 ",
          "    Supported pixel formats: yuv420p yuv422p\n", "mpeg2video encoder AVOptions:\n  -gop_timecode "}},
        {"encoder=ac3", {"Encoder ac3 [ATSC A/52A (AC-3)]:\n", "    Supported sample rates: 48000 44100 32000\n",
                         "    Supported channel layouts: mono stereo"}},
        // A codec name with no encoder of that name lists every encoder of the codec.
        {"encoder=mp3", {"Encoder libmp3lame [", "Encoder libshine ["}},
        {"encoder=indeo5",
         {"Codec 'indeo5' is known to FFmpeg, but no encoders for it are available. FFmpeg might need to be "
          "recompiled with additional external libraries.\n"}},
        {"decoder=no_such_codec", {"Codec 'no_such_codec' is not recognized by FFmpeg.\n"}},
        {"encoder=", {"No codec name specified.\n"}},
        {"demuxer=mpeg", {"Demuxer mpeg [MPEG-PS (MPEG-2 Program Stream)]:\n"}},
        {"muxer=dvd",
         {"Muxer dvd [MPEG-2 PS (DVD VOB)]:\n", "    Common extensions: dvd.\n", "    Mime type: video/mpeg.\n",
          "    Default video codec: mpeg2video.\n", "    Default audio codec: mp2.\n", "muxrate"}},
        {"muxer=no_such_format", {"Unknown format 'no_such_format'.\n"}},
        {"filter=amerge",
         {"Filter amerge\n  Merge two or more audio streams into a single multi-channel stream.\n",
          "    Inputs:\n        dynamic (depending on the options)\n    Outputs:\n       #0: default (audio)\n",
          "inputs"}},
        {"filter=nullsrc", {"    Inputs:\n        none (source filter)\n"}},
        {"filter=volume", {"This filter has support for timeline through the 'enable' option.\n"}},
        {"filter=", {"No filter name specified.\n"}},
        {"filter=no_such_filter", {"Unknown filter 'no_such_filter'.\n"}},
    };
    for (const TopicCase& c : cases) {
        const std::string out = help_text(c.topic);
        for (const char* part : c.expected)
            EXPECT_TRUE(contains(out, part)) << c.topic << " lacks \"" << part << "\" in:\n" << out.substr(0, 2000);
        // This heading belongs to the basic screen. A topic written with '=' must not fall back to
        // that screen, even when its name is empty or unknown.
        EXPECT_FALSE(contains(out, "Getting help:")) << c.topic;
    }
}

}  // namespace
}  // namespace cantora::engine
