// Log levels, the report file and the log-related options.
#include "engine/options/logging.h"
#include "engine/transcode/engine_entry.h"

#include "engine/engine_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cctype>
#include <climits>
#include <filesystem>

namespace cantora::engine {
namespace {

using test::LogCapture;

// Level and flags are process-wide: every test puts them back.
class LogLevelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_flags_ = av_log_get_flags();
        saved_level_ = av_log_get_level();
    }
    // Runs even when a test body stops at a failed ASSERT, so a changed level or flag does not
    // reach the next test.
    void TearDown() override
    {
        av_log_set_flags(saved_flags_);
        av_log_set_level(saved_level_);
    }

private:
    int saved_flags_ = 0;
    int saved_level_ = 0;
};

struct LevelCase {
    const char* arg;
    int result;
    int level;          // expected level afterwards (the start level is 24)
    bool skip_repeated; // expected skip-repeated-lines flag afterwards
};

// Each case starts from level 24. A rejected argument must leave that level alone, but may already
// have changed the repeat flag, as "debug+repeat" shows: it returns -1 and still turns folding
// off.
TEST_F(LogLevelTest, LevelOptionForms)
{
    const LevelCase cases[] = {
        {"info", 0, 32, true},
        {"quiet", 0, -8, true},
        {"trace", 0, 56, true},
        {"20", 0, 20, true},          // numbers need not be table values
        {"-8", 0, -8, true},
        {"repeat", 0, 24, false},     // only turns off repeat folding
        {"repeat+", 0, 24, false},
        {"repeat+debug", 0, 48, false},
        {"repeatdebug", 0, 48, false},
        {"debug+repeat", -1, 24, false},  // the flag changes before the name is read
        {"Info", -1, 24, true},           // names are case-sensitive
        {"32x", -1, 24, true},
        {"loud", -1, 24, true},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.arg);
        LogCapture capture;
        av_log_set_level(24);
        // The flag starts as the opposite of what is expected, so a call that left it untouched
        // would fail. "info" begins with folding off and must switch it on.
        av_log_set_flags(c.skip_repeated ? 0 : AV_LOG_SKIP_REPEATED);
        EXPECT_EQ(log_level_option(nullptr, "loglevel", c.arg), c.result);
        EXPECT_EQ(av_log_get_level(), c.level);
        EXPECT_EQ((av_log_get_flags() & AV_LOG_SKIP_REPEATED) != 0, c.skip_repeated);
    }
}

// The whole text collected at fatal level is compared, so an additional message or a different
// order of the names fails too. The order runs from the quietest level to the most talkative.
TEST_F(LogLevelTest, InvalidLevelListsTheNames)
{
    LogCapture capture;
    EXPECT_EQ(log_level_option(nullptr, "v", "debug+repeat"), -1);
    std::string expected = "Invalid loglevel \"debug+repeat\". Possible levels are numbers or:\n";
    for (const char* name : {"quiet", "panic", "fatal", "error", "warning", "info", "verbose", "debug", "trace"})
        expected += std::string("\"") + name + "\"\n";
    EXPECT_EQ(capture.text(AV_LOG_FATAL), expected);
}

TEST(ReportName, ExpandsTheTemplate)
{
    std::tm time{};
    // std::tm counts years from 1900 and months from 0, so 124 and 2 stand for March 2024 and the
    // date prints as 20240305.
    time.tm_year = 2024 - 1900;
    time.tm_mon = 2;
    time.tm_mday = 5;
    time.tm_hour = 7;
    time.tm_min = 8;
    time.tm_sec = 9;
    // %p becomes the program name, %t the date and time stamp and %% a single percent sign. Other
    // text is copied as it stands.
    const struct {
        const char* name_template;
        const char* expected;
    } cases[] = {
        {"%p-%t.log", "cantora-engine-20240305-070809.log"},
        {"%x%p", "cantora-engine"},  // an unknown pair vanishes with its letter
        {"run.log", "run.log"},
        {"100%%.log", "100%.log"},
        {"cut%", "cut"},             // a final '%' ends the name
        {"%t%t", "20240305-07080920240305-070809"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand_report_name(c.name_template, time), c.expected) << c.name_template;
}

TEST(ReportCommandLine, QuotesArgumentsThatNeedIt)
{
    // Letters, digits and the punctuation in the third row stay bare; the other rows are put in
    // double quotes. Inside them a backslash, a quote, $ and a backtick get a backslash, and bytes
    // outside printable ASCII become \x and two hex digits, so the two bytes of a UTF-8 letter
    // give two escapes. Blanks and square brackets call for the quotes but are not escaped. An
    // empty argument stays empty, without quotes.
    const struct {
        std::string argument;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"-filter_complex", "-filter_complex"},
        {"a-Z_0.9/x:y@z+w,v", "a-Z_0.9/x:y@z+w,v"},
        {"my song.mpg", "\"my song.mpg\""},
        {"C:\\ktv\\a b.mpg", "\"C:\\\\ktv\\\\a b.mpg\""},
        {"$HOME`x`\"q\"", "\"\\$HOME\\`x\\`\\\"q\\\"\""},
        {"tab\there", "\"tab\\x09here\""},
        {"\xc3\xa9t\xc3\xa9", "\"\\xc3\\xa9t\\xc3\\xa9\""},
        {"[0:a][1:a]amerge=inputs=2", "\"[0:a][1:a]amerge=inputs=2\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_argument(c.argument), c.expected) << c.argument;
}

TEST(MaxAllocOption, RejectsTextAfterTheNumber)
{
    LogCapture capture;
    // Unit suffixes are not accepted here, unlike in the numeric table options, where "2k" is read
    // as 2000.
    EXPECT_EQ(max_alloc_option(nullptr, "max_alloc", "64k"), -1);
    EXPECT_TRUE(capture.has(AV_LOG_FATAL, "Invalid max_alloc \"64k\".\n"));

    EXPECT_EQ(max_alloc_option(nullptr, "max_alloc", "1000"), 0);
    // 2000 bytes exceed the limit of 1000 just set, so the allocator has to return null. av_free
    // accepts null.
    void* refused = av_malloc(2000);
    EXPECT_EQ(refused, nullptr);
    av_free(refused);
    // The limit holds for the whole process; left at 1000 it would make larger library allocations
    // in later tests fail.
    av_max_alloc(INT_MAX);  // the libraries' default
}

TEST(CpuflagsOption, BadFlagsFailWithTheLibraryCode)
{
    LogCapture capture;
    EXPECT_LT(cpuflags_option(nullptr, "cpuflags", "+no_such_flag"), 0);
    // Zero forces an empty flag set, which the next line reads back from the library.
    EXPECT_EQ(cpuflags_option(nullptr, "cpuflags", "0"), 0);
    EXPECT_EQ(av_get_cpu_flags(), 0);
    av_force_cpu_flags(-1);  // back to detection
}

// "cantora-engine-YYYYMMDD-HHMMSS.log"
bool is_default_report_name(const std::string& name)
{
    const std::string prefix = "cantora-engine-";
    // The length must be 15 + 8 + 1 + 6 + 4 = 34. Testing it first also keeps both substr calls
    // within the string.
    if (name.size() != prefix.size() + 8 + 1 + 6 + 4 || name.rfind(prefix, 0) != 0 ||
        name.substr(name.size() - 4) != ".log")
        return false;
    const std::string stamp = name.substr(prefix.size(), 15);
    // In a stamp such as 20240305-070809 index 8 holds the dash and the other 14 places hold
    // digits. The cast is needed because isdigit is undefined for negative char values.
    for (std::size_t i = 0; i < stamp.size(); ++i)
        if (i == 8 ? stamp[i] != '-' : !std::isdigit(static_cast<unsigned char>(stamp[i])))
            return false;
    return true;
}

// ---- The report file, in child processes: once opened it stays for the process.

class ReportFileTest : public ::testing::Test {
protected:
    // Also the child's directory, so relative report names such as run.log land here.
    test::TempDir dir;

    // Prepares a child whose environment carries the report settings. An empty string is a setting
    // too: it still asks for a report, with default name and level.
    test::ProcessSetup with_report(const char* settings) const
    {
        test::ProcessSetup setup;
        setup.directory = dir.path().string();
        setup.environment["CANTORA_REPORT"] = std::string(settings);
        return setup;
    }

    // Directory iteration has no fixed order, so callers compare the result only where they expect
    // at most one name.
    std::vector<std::string> logs() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().extension() == ".log")
                names.push_back(entry.path().filename().string());
        return names;
    }

    // One engine run per argument list, all in one child process.
    test::ProcessResult runs(const test::ProcessSetup& setup, std::vector<std::vector<std::string>> arg_lists)
    {
        return test::run_in_child(dir.path().string(), setup, [&arg_lists] {
            // Return codes are ignored because these command lines are meant to fail. The
            // temporary from argv_of lives until the end of the full expression, so its pointers
            // hold for the whole run.
            for (auto& args : arg_lists)
                run_engine(static_cast<int>(args.size()), test::argv_of(args).data());
            // The exit code tells the parent whether the console level is still at info after the
            // runs, even if the report records more.
            return av_log_get_level() == AV_LOG_INFO ? 0 : 1;
        });
    }
};

// "-i" without a file is enough to produce messages on several levels without media. The report at
// level 32 and the console must both show the error and both leave out the debug text.
TEST_F(ReportFileTest, FileAndLevelFromTheEnvironment)
{
    const auto result = runs(with_report("file=run.log:level=32"), {{"cantora-engine", "-i"}});
    EXPECT_EQ(result.exit_code, 0) << "the console level must stay at info";
    const std::string report = test::read_file(dir.file("run.log"));
    EXPECT_NE(report.find("cantora-engine started on "), std::string::npos) << report;
    EXPECT_NE(report.find("Report written to \"run.log\"\n"), std::string::npos);
    EXPECT_NE(report.find("Command line:\ncantora-engine -i\n"), std::string::npos);
    EXPECT_NE(report.find("Missing argument for option 'i'."), std::string::npos);
    EXPECT_EQ(report.find("Splitting the commandline."), std::string::npos) << "debug is above level 32";
    // The console sink still shows what it showed before.
    EXPECT_NE(result.err.find("Missing argument for option 'i'."), std::string::npos);
    EXPECT_EQ(result.err.find("Splitting the commandline."), std::string::npos);
}

TEST_F(ReportFileTest, EmptySettingsOpenTheDefaultNameWithDebugMessages)
{
    // Without a level setting the report goes down to debug messages, which the splitting message
    // proves.
    runs(with_report(""), {{"cantora-engine", "-i"}});
    const auto names = logs();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(is_default_report_name(names[0])) << names[0];
    const std::string report = test::read_file(dir.file(names[0]));
    EXPECT_NE(report.find("Splitting the commandline."), std::string::npos) << report;
}

// Both runs share one child process and therefore one report. Each adds its command line, quoted
// by the rules of quote_argument, while the opening line is written once.
TEST_F(ReportFileTest, LaterRunsAppendTheirCommandLine)
{
    runs(with_report("file=run.log"),
         {{"cantora-engine", "-i"}, {"cantora-engine", "-y", "-i", "my song.mpg", "C:\\out dir\\x.mpg"}});
    EXPECT_EQ(logs(), std::vector<std::string>{"run.log"});
    const std::string report = test::read_file(dir.file("run.log"));
    const auto first = report.find("Command line:\ncantora-engine -i\n");
    const auto second =
        report.find("Command line:\ncantora-engine -y -i \"my song.mpg\" \"C:\\\\out dir\\\\x.mpg\"\n");
    EXPECT_NE(first, std::string::npos) << report;
    EXPECT_NE(second, std::string::npos) << report;
    EXPECT_LT(first, second);
    EXPECT_EQ(report.find("started on "), report.rfind("started on ")) << "opened once";
}

// The blocks share one directory, so their order counts: the first expects no log at all, and the
// second then finds only its own file.
TEST_F(ReportFileTest, SettingsErrors)
{
    {
        // "3x" is not a number. The bad level cancels the report altogether, although the file
        // name before it was good.
        const auto result = runs(with_report("file=bad.log:level=3x"), {{"cantora-engine", "-i"}});
        EXPECT_NE(result.err.find("Invalid report file level\n"), std::string::npos) << result.err;
        EXPECT_TRUE(logs().empty());
        EXPECT_NE(result.err.find("Missing argument for option 'i'."), std::string::npos) << "the run goes on";
    }
    {
        // An unknown key costs one message and is skipped; the file setting after it still counts.
        const auto result = runs(with_report("colour=red:file=ok.log"), {{"cantora-engine", "-i"}});
        EXPECT_NE(result.err.find("Unknown key 'colour' in CANTORA_REPORT\n"), std::string::npos) << result.err;
        EXPECT_EQ(logs(), std::vector<std::string>{"ok.log"});
    }
    {
        // Missing directories are not created, and the message ends with the system's error text.
        const auto result = runs(with_report("file=no/such/dir/r.log"), {{"cantora-engine", "-i"}});
        EXPECT_NE(result.err.find("Failed to open report \"no/such/dir/r.log\": No such file or directory\n"),
                  std::string::npos)
            << result.err;
    }
}

// The option alone opens a report under the default name, and the recorded command line includes
// -report itself.
TEST_F(ReportFileTest, ReportOptionWithoutEnvironment)
{
    test::ProcessSetup setup;
    setup.directory = dir.path().string();
    runs(setup, {{"cantora-engine", "-report", "-i"}});
    const auto names = logs();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(test::read_file(dir.file(names[0])).find("Command line:\ncantora-engine -report -i\n"),
              std::string::npos);
}

}  // namespace
}  // namespace cantora::engine
