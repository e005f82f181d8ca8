// The problem report a user sends: what it says about the machine, the
// batch's choices, and each song that failed or was cut short.
#include "jobs/batch/problem_report.h"

#include "jobs/base/shown_text.h"
#include "support/files.h"
#include "support/hostile_texts.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace cantora::jobs {
namespace {

using test::TempDir;

// Builds a listed song with its path under /ktv/. Reason and log are empty unless given, as for a
// song that went well. The texts are UTF-8 because the cases use Chinese names.
ConversionTask task(const char* name, TaskStatus status, const char* reason = "", const char* log = "")
{
    ConversionTask task;
    task.path = QStringLiteral("/ktv/") + QString::fromUtf8(name);
    task.file_name = QString::fromUtf8(name);
    task.status = status;
    task.failure_reason = QString::fromUtf8(reason);
    task.engine_log = QString::fromUtf8(log);
    return task;
}

// Compares the whole report as one text, so a change in wording, order, indentation or blank lines
// shows up here.
TEST(ProblemReport, NamesTheMachineTheChoicesAndEachSongThatWentWrong)
{
    // One song for each of four statuses. Only the failed and the cut-short one belong in the
    // report, and they are numbered 1 and 2 by their place in the report, not 2 and 4 by their
    // place in this list.
    const TaskList tasks{
        task("good.mpg", TaskStatus::Done),
        task("月亮.mpg", TaskStatus::Failed, "the conversion failed (engine status -2): No such file or directory",
             "Input #0, mpeg, from '/ktv/月亮.mpg':\nError opening input files: No such file or directory\n"),
        task("waiting.mpg", TaskStatus::Preparing),
        task("long.mpg", TaskStatus::CutShort, "stopped after 10.0 of 30.0 s, kept as /out/long (cut short).mpg"),
    };
    // The choices are set to values whose words differ from the defaults where it matters: video
    // standard 1 must read NTSC, while the untouched settings further down read PAL. The target of
    // -16 is printed with one decimal, as -16.0 LUFS.
    ReportedBatch batch;
    batch.ran = true;
    batch.song_slots = 2;
    batch.settings.video_standard = 1;
    batch.settings.encoding_type = 1;
    batch.settings.aspect_choice = 1;
    batch.settings.track_mapping = TrackMapping::VocalLeft;
    batch.settings.loudness_target = -16;
    batch.settings.output_folder = QStringLiteral("/out/");
    // Fixed facts in place of those of the machine running the test, so the expected text is the
    // same everywhere. Their order is system, kernel, Qt, media libraries.
    const SystemFacts system{QStringLiteral("Debian GNU/Linux 12 (bookworm)"), QStringLiteral("Linux 6.1.0 x86_64"),
                             QStringLiteral("6.4.2"), QStringLiteral("libavcodec 59.37.100")};

    const QString report = problem_report_text(tasks, batch, system);
    // The version comes from the build's own macro, so a new release doesn't break the comparison.
    // Each log line is indented by four spaces, and a song with an empty log gets "(no log)", so
    // that its absence is visible.
    EXPECT_EQ(report.toStdString(),
              "Cantora problem report\n"
              "Cantora version: " CANTORA_PROJECT_VERSION "\n"
              "System: Debian GNU/Linux 12 (bookworm)\n"
              "Kernel: Linux 6.1.0 x86_64\n"
              "Qt: 6.4.2\n"
              "Media libraries: libavcodec 59.37.100\n"
              "\n"
              "Choices of the last batch:\n"
              "  Video standard: NTSC\n"
              "  Encoding type: DVD\n"
              "  Aspect ratio: 16:9\n"
              "  Track mapping: Singer on the left (found automatically)\n"
              "  Loudness: -16.0 LUFS\n"
              "  Skip songs already converted: no\n"
              "  Songs converted at once: 2\n"
              "  Output folder: /out/\n"
              "\n"
              "Songs that failed or were cut short: 2\n"
              "\n"
              "1. 月亮.mpg\n"
              "  File: /ktv/月亮.mpg\n"
              "  Status: Failed\n"
              "  Reason: the conversion failed (engine status -2): No such file or directory\n"
              "  Log:\n"
              "    Input #0, mpeg, from '/ktv/月亮.mpg':\n"
              "    Error opening input files: No such file or directory\n"
              "\n"
              "2. long.mpg\n"
              "  File: /ktv/long.mpg\n"
              "  Status: Cut short\n"
              "  Reason: stopped after 10.0 of 30.0 s, kept as /out/long (cut short).mpg\n"
              "  Log:\n"
              "    (no log)\n");

    // Before any batch: the choices as they stand, and nothing went wrong.
    const QString quiet = problem_report_text({tasks[0]}, ReportedBatch{}, SystemFacts{});
    // An empty fact is written as "unknown" instead of leaving a label with nothing after it.
    EXPECT_TRUE(quiet.contains(QStringLiteral("System: unknown\n")));
    // With ran left false the heading changes, so the reader doesn't take the current settings for
    // those of a batch that ran.
    EXPECT_TRUE(quiet.contains(QStringLiteral("Choices (no batch has run yet):\n  Video standard: PAL\n")));
    EXPECT_TRUE(quiet.contains(QStringLiteral("  Loudness: as the songs are\n")));
    // endsWith also shows that no list of songs follows the closing sentence.
    EXPECT_TRUE(quiet.endsWith(QStringLiteral("\nNo song failed or was cut short.\n")));
}

// A song's name, reason and log come from strangers: the report shows them,
// and a terminal or an editor it is opened in obeys nothing of them. The
// log keeps its lines.
TEST(ProblemReport, StrangersTextIsShownEscaped)
{
    for (const test::HostileText& hostile : test::hostile_texts()) {
        if (!hostile.utf8)
            continue;  // no task holds a name that is not UTF-8
        SCOPED_TRACE(hostile.name);
        // The same hostile text goes into the name, path, log, reason and output folder, as each
        // of them reaches the report by its own line.
        const std::string name = hostile.text + ".mpg";
        // The two line breaks written here are the log's own and must survive, while control
        // characters inside the hostile text must come out escaped.
        const std::string log = "Input #0 from '" + hostile.text + "'\nError: " + hostile.text + "\n";
        const std::string reason = "failed: " + hostile.text;
        TaskList tasks{task(name.c_str(), TaskStatus::Failed, reason.c_str(), log.c_str())};
        ReportedBatch batch;
        batch.settings.output_folder = QString::fromStdString("/out/" + hostile.text + "/");
        const std::string report = problem_report_text(tasks, batch, SystemFacts{}).toStdString();
        EXPECT_FALSE(test::holds_controls(report)) << report;
        EXPECT_TRUE(safe_to_show(report, true)) << report;
        // Looks for complete lines, label and line end included. This shows that the text was
        // escaped in the expected way and not just dropped, and that a hostile text can't start a
        // line of its own.
        for (const std::string& line :
             {"  Output folder: /out/" + hostile.shown + "/\n", "1. " + hostile.shown + ".mpg\n",
              "  File: /ktv/" + hostile.shown + ".mpg\n", "  Reason: failed: " + hostile.shown + "\n",
              "  Log:\n    Input #0 from '" + hostile.shown + "'\n    Error: " + hostile.shown + "\n"})
            EXPECT_NE(report.find(line), std::string::npos) << line << "\nin:\n" << report;
    }
}

TEST(ProblemReport, DistributionFromOsRelease)
{
    TempDir dir;
    // PRETTY_NAME wins when present. Without it the name is NAME followed by VERSION, as in
    // "Ubuntu 24.04 LTS", or NAME alone. Double or single quotes around a value are removed and \"
    // inside becomes a plain quote. ID by itself isn't used, so that file gives an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"# comment\nNAME=Ubuntu\nVERSION='24.04 LTS'\n", "Ubuntu 24.04 LTS"},
        {"NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"ID=debian\n", ""},
        {"", ""},
    };
    for (const auto& [text, name] : cases) {
        test::write_file(dir.file("os-release"), text);
        EXPECT_EQ(distribution_name(QString::fromStdString(dir.file("os-release"))).toStdString(), name) << text;
    }
    // A missing file is treated like one that says nothing: an empty name and no error.
    EXPECT_EQ(distribution_name(QString::fromStdString(dir.file("missing"))), QString());
    // Asks the real machine. Just the library versions are checked, since the other facts may
    // differ from one system to the next.
    EXPECT_FALSE(system_facts().libraries.isEmpty());
}

TEST(ProblemReport, SavedWholeOrNotAtAll)
{
    TempDir dir;
    const QString text = QStringLiteral("Cantora problem report\n月亮\n");
    const QString path = QString::fromStdString(dir.file("report.txt"));
    // An empty optional means the report was saved; otherwise it holds the reason to show the
    // user.
    EXPECT_EQ(save_problem_report(path, text), std::nullopt);
    EXPECT_EQ(test::read_file(dir.file("report.txt")), text.toStdString());

    // A file that cannot be replaced keeps what it held, and the reason is told.
    if (::geteuid() != 0) {
        ::chmod(dir.path().c_str(), 0555);
        // The folder is read-only but report.txt itself is still writable, so a plain overwrite
        // would succeed. The refusal shows that saving needs to put a new file into the folder,
        // which is how the old report stays whole. Root ignores these permissions, hence the check
        // around this part.
        const std::optional<QString> refused = save_problem_report(path, QStringLiteral("other"));
        ::chmod(dir.path().c_str(), 0755);
        // The permissions are put back before this ASSERT, because a failure here returns at once
        // and would leave the folder read-only.
        ASSERT_TRUE(refused.has_value());
        EXPECT_FALSE(refused->isEmpty());
        EXPECT_EQ(test::read_file(dir.file("report.txt")), text.toStdString());
    }
    // Missing parent folders aren't created on the way; the save fails and gives the system's
    // reason.
    const std::optional<QString> nowhere
        = save_problem_report(QString::fromStdString(dir.file("no/such/folder/report.txt")), text);
    ASSERT_TRUE(nowhere.has_value());
    EXPECT_TRUE(nowhere->contains(QStringLiteral("No such file or directory"))) << nowhere->toStdString();
}

}  // namespace
}  // namespace cantora::jobs
