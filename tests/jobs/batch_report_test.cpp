// The batch's report: what a spreadsheet program reads back from it, field
// by field, and the paths it refuses to write over.
#include "jobs/batch/batch_report.h"

#include "csv_rows.h"
#include "jobs/base/shown_text.h"
#include "support/files.h"
#include "support/hostile_texts.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cantora::jobs {
namespace {

using test::TempDir;

// A task with only its paths and status set, the output named like the song. Durations, verdict
// and loudness keep their defaults, which the report shows as "—", so a test sets just the values
// it wants to see.
ConversionTask task_at(const std::string& path, TaskStatus status)
{
    ConversionTask task;
    task.path = QString::fromStdString(path);
    task.file_name = file_name_of(task.path);
    task.output_name = task.file_name;
    task.status = status;
    return task;
}

// The columns in the order written. The tests below pick cells by index (0 input, 3 reason, 7
// gain), so a moved column needs those changed as well.
const std::vector<std::string> kHeader{"input",         "output",       "status",          "reason", "song_seconds",
                                       "seconds_taken", "singer_track", "loudness_gain_db"};

// Reads a report and takes off the three bytes of the UTF-8 mark, by which spreadsheet programs
// tell the encoding. A file shorter than that gives an empty text instead of an exception from
// substr.
std::string report_text(const std::string& path)
{
    const std::string text = test::read_file(path);
    EXPECT_TRUE(text.starts_with("\xEF\xBB\xBF")) << "no byte-order mark";
    return text.substr(std::min<std::size_t>(3, text.size()));
}

// One task for each way a song can end up in the report, plus one refused path: with the header,
// seven rows.
TEST(BatchReport, ARowPerSongInListOrderThenTheRefusedOnes)
{
    TempDir dir;
    ConversionSettings settings;
    settings.output_folder = QString::fromStdString(dir.file("out/"));

    // The numbers are chosen to show rounding: 245.04 becomes 245.0, 61.26 becomes 61.3, and the
    // gain gets two decimals, -2.50.
    ConversionTask converted = task_at("/ktv/周杰伦/晴天.mpg", TaskStatus::Done);
    converted.duration_seconds = 245.04;
    converted.seconds_taken = 61.26;
    converted.vocal_verdict = QStringLiteral("second");
    converted.loudness = LoudnessGain{-2.5, true};
    // A name with every character CSV must quote (its line break shown escaped).
    ConversionTask failed = task_at("/ktv/a, \"b\"\nc.mpg", TaskStatus::Failed);
    // Differs from the song's own name, so the output column is seen to follow output_name and not
    // file_name.
    failed.output_name = QStringLiteral("a, \"b\"\nc (2).mpg");
    failed.duration_seconds = 10;
    failed.seconds_taken = 0.5;
    failed.failure_reason = QStringLiteral("the conversion failed (engine status -2): \"x\", y");
    // A verdict of "unknown" is written as it stands; only a verdict that was not set becomes "—".
    failed.vocal_verdict = QStringLiteral("unknown");
    ConversionTask cut_short = task_at("/ktv/c.mpg", TaskStatus::CutShort);
    // For a song cut short the output column holds this path, not the folder joined with
    // output_name, which would be out/c.mpg. Its length is left unset and shows as "—".
    cut_short.cut_short_output = QString::fromStdString(dir.file("out/c (cut short).mpg"));
    cut_short.failure_reason = QStringLiteral("stopped after 3.0 of ? s");
    cut_short.seconds_taken = 3;
    ConversionTask skipped = task_at("/ktv/d.mpg", TaskStatus::Skipped);
    skipped.duration_seconds = 180;
    // Rounds to 0.0 and not to "—": a very short time is still a time that was taken.
    skipped.seconds_taken = 0.04;
    const TaskList tasks{converted, failed, cut_short, skipped, task_at("/ktv/e.mpg", TaskStatus::Preparing)};
    // A refused song has no output, so that cell is empty, while its unmeasured numbers are "—".
    const std::vector<RefusedSong> refused{{"/ktv/notes.txt", "no stream information (Invalid data)"}};

    const std::string report = dir.file("report.csv");
    std::string error;
    ASSERT_TRUE(write_batch_report(report, tasks, refused, settings, error)) << error;
    EXPECT_EQ(error, "");

    // Ends in a slash like the setting itself, so the expected paths are plain concatenations.
    const std::string out = dir.file("out/");
    const test::CsvRows expected{
        kHeader,
        {"/ktv/周杰伦/晴天.mpg", out + "晴天.mpg", "converted", "", "245.0", "61.3", "second", "-2.50"},
        {"/ktv/a, \"b\"\\nc.mpg", out + "a, \"b\"\\nc (2).mpg", "failed",
         "the conversion failed (engine status -2): \"x\", y", "10.0", "0.5", "unknown", "—"},
        {"/ktv/c.mpg", out + "c (cut short).mpg", "cut short", "stopped after 3.0 of ? s", "—", "3.0", "—", "—"},
        {"/ktv/d.mpg", out + "d.mpg", "skipped", "", "180.0", "0.0", "—", "—"},
        {"/ktv/e.mpg", out + "e.mpg", "not converted", "", "—", "—", "—", "—"},
        {"/ktv/notes.txt", "", "refused", "no stream information (Invalid data)", "—", "—", "—", "—"},
    };
    const std::string text = report_text(report);
    // csv_rows gives an optional; a report that cannot be parsed compares unequal and fails here
    // with its text.
    EXPECT_EQ(test::csv_rows(text), expected) << text;
    EXPECT_TRUE(text.ends_with("—\r\n")) << "rows end with CR LF";
    // The one entry is the report. This also shows that writing it does not create the output
    // folder, which exists only as a path in the settings.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";

    // A report written again replaces the earlier one whole.
    ASSERT_TRUE(write_batch_report(report, {}, {}, settings, error)) << error;
    // Without songs the header is still written. Rows left over from the longer first report would
    // show up here.
    EXPECT_EQ(test::csv_rows(report_text(report)), test::CsvRows{kHeader});
}

// A name or a reason is shown in the report, never obeyed: its controls
// escaped, and a cell a spreadsheet would take for a formula made text. The
// number columns stay numbers, a negative gain included.
TEST(BatchReport, StrangersTextIsEscapedAndNeverAFormula)
{
    TempDir dir;
    ConversionSettings settings;
    settings.output_folder = QString::fromStdString(dir.file("out/"));
    TaskList tasks;
    std::vector<RefusedSong> refused;
    // Puts each text everywhere a stranger's words can get in: the song's name, the failure
    // reason, a refused path and its reason. The negative gain goes along to show that a number is
    // not treated as text.
    for (const test::HostileText& hostile : test::hostile_texts()) {
        ConversionTask task = task_at("/ktv/" + hostile.text + ".mpg", TaskStatus::Failed);
        task.failure_reason = QString::fromStdString(hostile.text);
        task.loudness = LoudnessGain{-2.5, false};
        tasks.push_back(task);
        refused.push_back({"/ktv/" + hostile.text + ".dat", hostile.text});
    }
    const std::string report = dir.file("report.csv");
    std::string error;
    ASSERT_TRUE(write_batch_report(report, tasks, refused, settings, error)) << error;
    const std::string text = report_text(report);
    std::string lines = text;  // the rows' own CR LF aside
    // Erases the CR of each CR LF pair and keeps the LF, so "a\r\nb" becomes "a\nb". A CR standing
    // alone inside a cell stays and is caught by the next check.
    for (std::size_t at = 0; (at = lines.find("\r\n", at)) != std::string::npos;)
        lines.erase(at, 1);
    EXPECT_FALSE(test::holds_controls(lines)) << text;
    EXPECT_TRUE(safe_to_show(lines, true)) << text;
    const std::optional<test::CsvRows> rows = test::csv_rows(text);
    ASSERT_TRUE(rows) << text;
    // The header, then a task row and a refused row for each text. A cell that broke out of its
    // quotes would change this count.
    ASSERT_EQ(rows->size(), 1 + 2 * test::hostile_texts().size());
    for (std::size_t i = 0; i < test::hostile_texts().size(); ++i) {
        const test::HostileText& hostile = test::hostile_texts()[i];
        SCOPED_TRACE(hostile.name);
        // A text that was not UTF-8 reaches a task or a reason only as wide
        // text, its bad byte already replaced; a refused song's path keeps
        // its bytes.
        const std::string wide_shown
            = hostile.utf8 ? hostile.shown : shown_text(QString::fromStdString(hostile.text)).toStdString();
        // The apostrophe is decided on the escaped text, as the cell is. Only '=' is looked for
        // here; the other characters that begin a formula have their own test below.
        const std::string reason = wide_shown.starts_with('=') ? "'" + wide_shown : wide_shown;
        const std::vector<std::string>& row = (*rows)[1 + i];
        // A path here begins with "/", so it needs no apostrophe whatever the name holds.
        EXPECT_EQ(row[0], "/ktv/" + wide_shown + ".mpg");
        EXPECT_EQ(row[3], reason);
        EXPECT_EQ(row[7], "-2.50");
        // Refused songs follow all the tasks: with three texts, the first refused row is row 4.
        const std::vector<std::string>& refused_row = (*rows)[1 + test::hostile_texts().size() + i];
        EXPECT_EQ(refused_row[0], "/ktv/" + hostile.shown + ".dat");
        EXPECT_EQ(refused_row[3], reason);
    }
}

// A cell that begins with a formula character gets an apostrophe in front, while the same
// character further in changes nothing. The path is the same in each task, so only the reason
// varies.
TEST(BatchReport, CellsASpreadsheetWouldTakeForAFormulaAreText)
{
    TempDir dir;
    ConversionSettings settings;
    settings.output_folder = QString::fromStdString(dir.file("out/"));
    // The order matters in two places: row 1 + i answers to case i, and the first case also
    // carries the numbers checked at the end.
    const struct {
        const char* reason;
        const char* cell;  // as a spreadsheet reads the field back
    } cases[] = {
        {"=1+2", "'=1+2"},
        {"+1+2", "'+1+2"},
        {"-2+3+cmd|' /C calc'!A0", "'-2+3+cmd|' /C calc'!A0"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"\t=1+2", "'\t=1+2"},
        {"\r=1+2", "\\r=1+2"},  // escaped, it no longer begins with a CR
        {"=\"x\",y", "'=\"x\",y"},
        {"a=1", "a=1"},
        {"the song -2 dB", "the song -2 dB"},
    };
    TaskList tasks;
    for (const auto& c : cases) {
        ConversionTask task = task_at("/ktv/song.mpg", TaskStatus::Failed);
        task.failure_reason = QString::fromUtf8(c.reason);
        tasks.push_back(task);
    }
    // Set on a row whose reason does get an apostrophe, so the text guard and the bare number are
    // seen side by side.
    tasks.front().loudness = LoudnessGain{-12.25, true};
    tasks.front().duration_seconds = 3;
    const std::string report = dir.file("report.csv");
    std::string error;
    ASSERT_TRUE(write_batch_report(report, tasks, {}, settings, error)) << error;
    // Kept besides the parsed rows, because parsing takes the quotes off and could not tell a bare
    // -12.25 from a quoted one.
    const std::string text = report_text(report);
    const std::optional<test::CsvRows> rows = test::csv_rows(text);
    ASSERT_TRUE(rows) << text;
    ASSERT_EQ(rows->size(), 1 + std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ((*rows)[1 + i][3], cases[i].cell) << cases[i].reason;
    // Numbers by design: written bare, so a spreadsheet reads -12.25 as a number.
    EXPECT_NE(text.find(",3.0,—,—,-12.25\r\n"), std::string::npos) << text;
}

// A report over a song or an output would cost the operator that file, by
// whatever spelling of its path; nothing is written then. A folder that
// cannot take the report says so.
TEST(BatchReport, RefusesASongOrAnOutputAndSaysWhatCannotBeWritten)
{
    TempDir dir;
    std::filesystem::create_directories(dir.file("in"));
    std::filesystem::create_directories(dir.file("out"));
    // A second name for the output folder: comparing paths as text would miss that
    // also-out/song.mpg and out/song.mpg are one file.
    std::filesystem::create_directory_symlink(dir.file("out"), dir.file("also-out"));
    // Each file has its own content, so the checks at the end can tell whether any of the refused
    // writes touched it.
    test::write_file(dir.file("in/song.mpg"), "the song");
    test::write_file(dir.file("in/refused.mpg"), "a refused song");
    test::write_file(dir.file("out/song (cut short).mpg"), "cut short");
    ConversionSettings settings;
    settings.output_folder = QString::fromStdString(dir.file("out/"));
    // The first song has been cut short and has a file to show for it; the second failed and has
    // none. Both of their regular output names are still refused below.
    TaskList tasks{task_at(dir.file("in/song.mpg"), TaskStatus::CutShort),
                   task_at(dir.file("in/other.mpg"), TaskStatus::Failed)};
    // Protects this file in addition to out/song.mpg, which a later run of the same song would
    // write.
    tasks[0].cut_short_output = QString::fromStdString(dir.file("out/song (cut short).mpg"));
    const std::vector<RefusedSong> refused{{dir.file("in/refused.mpg"), "not a song"}};

    // The words in says tell the two kinds of refusal apart: a path that belongs to the batch, and
    // a place where no file can be made.
    const struct {
        std::string report;
        std::string says;
    } cases[] = {
        {dir.file("in/song.mpg"), "would replace the song"},
        {dir.file("in/../in/./song.mpg"), "would replace the song"},
        {dir.file("in/refused.mpg"), "would replace the song"},
        {dir.file("out/song (cut short).mpg"), "would replace the output"},
        // Outputs not written yet, one reached through a link to the folder.
        {dir.file("out/other.mpg"), "would replace the output"},
        {dir.file("also-out/song.mpg"), "would replace the output"},
        {dir.file("missing/report.csv"), "cannot write the report"},
        {dir.file("out"), "cannot write the report"},
    };
    // The cases run one after another on the same folders, so a file written by any of them would
    // still be there for the checks after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        std::string error;
        EXPECT_FALSE(write_batch_report(c.report, tasks, refused, settings, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    // Returning false is not enough: the songs and the cut-short output must also hold what they
    // held before.
    EXPECT_EQ(test::read_file(dir.file("in/song.mpg")), "the song");
    EXPECT_EQ(test::read_file(dir.file("in/refused.mpg")), "a refused song");
    EXPECT_EQ(test::read_file(dir.file("out/song (cut short).mpg")), "cut short");
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("out")));
    // Neither output existed at the start, so a refusal must not leave even an empty file under
    // its name.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/other.mpg")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("out/song.mpg")));
    // Looks through the root and both folders for names that begin with a dot, which a
    // half-written temporary report would leave behind.
    for (const char* folder : {"", "in", "out"})
        for (const auto& entry : std::filesystem::directory_iterator(dir.file(folder)))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

}  // namespace
}  // namespace cantora::jobs
