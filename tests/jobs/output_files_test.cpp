// Where a song's output goes: temporary files made new, cut-short names that
// never replace a file and always fit, and what a later batch tidies up.
#include "jobs/base/narrow_text.h"
#include "jobs/songs/output_files.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace cantora::jobs {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

QString folder_of(const TempDir& dir) { return from_narrow(dir.path().string() + "/"); }

// A process id that is surely gone: a child that has ended and been reaped.
pid_t gone_process()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

std::string host()
{
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

TEST(TemporaryOutput, IsANewHiddenFileThatGoesUnlessKept)
{
    TempDir dir;
    std::string path;
    {
        TemporaryOutput output = TemporaryOutput::create(folder_of(dir));
        ASSERT_TRUE(output.valid()) << output.error().toStdString();
        path = narrow_or_empty(output.path());
        EXPECT_EQ(test::temporary_outputs(dir.path().string()), std::vector<std::string>{path});
        const std::string name = fs::path(path).filename().string();
        EXPECT_TRUE(name.starts_with(".cantora-" + std::to_string(::getpid()) + "-")) << name;
        EXPECT_LT(name.size(), 100u) << "a 255-byte song name still fits beside it";
        EXPECT_NE(narrow_or_empty(TemporaryOutput::create(folder_of(dir)).path()), path) << "no two runs share one";
    }
    EXPECT_FALSE(fs::exists(path)) << "dropped without being kept";

    TempDir elsewhere;
    const TemporaryOutput nowhere = TemporaryOutput::create(from_narrow(elsewhere.file("missing/")));
    EXPECT_FALSE(nowhere.valid());
    EXPECT_TRUE(nowhere.error().contains(QStringLiteral("No such file or directory"))) << nowhere.error().toStdString();
}

TEST(TemporaryOutput, KeepsAWholeSongUnderItsNameAndAShorterOneNeverOverAFile)
{
    struct Case {
        const char* name;
        bool complete;
        std::vector<std::string> there;  // files in the folder before
        const char* kept_as;
    };
    const Case cases[] = {
        {"a whole song replaces the earlier one", true, {"song.mpg"}, "song.mpg"},
        {"a shorter one never takes the free name", false, {}, "song (cut short).mpg"},
        {"nor an earlier cut-short file", false, {"song.mpg", "song (cut short).mpg"}, "song (cut short 2).mpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const std::string& name : c.there)
            test::write_file(dir.file(name), "earlier " + name);
        TemporaryOutput output = TemporaryOutput::create(folder_of(dir));
        ASSERT_TRUE(output.valid());
        ASSERT_EQ(::write(output.descriptor(), "new", 3), 3);
        const TemporaryOutput::Kept kept = output.keep(from_narrow(dir.file("song.mpg")), c.complete);
        EXPECT_EQ(kept.error.toStdString(), "");
        EXPECT_EQ(narrow_or_empty(kept.path), dir.file(c.kept_as));
        EXPECT_EQ(test::read_file(dir.file(c.kept_as)), "new");
        for (const std::string& name : c.there) {
            if (name != c.kept_as) {
                EXPECT_EQ(test::read_file(dir.file(name)), "earlier " + name);
            }
        }
        EXPECT_EQ(test::temporary_outputs(dir.path().string()), std::vector<std::string>{});
    }
}

// A planted link at the cut-short name is not followed: its target keeps
// its bytes and the shorter file takes the next name.
TEST(TemporaryOutput, APlantedLinkIsNeverWrittenThrough)
{
    TempDir dir;
    TempDir elsewhere;
    test::write_file(elsewhere.file("victim"), "precious");
    fs::create_symlink(elsewhere.file("victim"), dir.file("song (cut short).mpg"));
    const std::optional<QString> kept =
        rename_to_cut_short_name(from_narrow(dir.file("x.part")), from_narrow(dir.file("song.mpg")));
    EXPECT_FALSE(kept) << "nothing to move";
    test::write_file(dir.file("x.part"), "short");
    EXPECT_EQ(rename_to_cut_short_name(from_narrow(dir.file("x.part")), from_narrow(dir.file("song.mpg")))
                  .value_or(QString())
                  .toStdString(),
              dir.file("song (cut short 2).mpg"));
    EXPECT_EQ(test::read_file(elsewhere.file("victim")), "precious");
}

TEST(CutShortPath, FitsIn255BytesCuttingTheStemAtACharacterBoundary)
{
    struct Case {
        std::string stem;
        int n;
    };
    const std::string chinese = "\xe6\xad\x8c";      // 歌: three bytes
    const std::string emoji = "\xf0\x9f\x8e\xa4";     // 🎤: four bytes, two UTF-16 units
    const Case cases[] = {
        {"song", 1},
        {std::string(251, 'a'), 1},
        {std::string(2, 'a') + [&] { std::string s; for (int i = 0; i < 83; ++i) s += chinese; return s; }(), 2},
        {[&] { std::string s; for (int i = 0; i < 62; ++i) s += emoji; return s; }() + "ab", 12},
    };
    for (const Case& c : cases) {
        const std::string name = c.stem + ".mpg";
        SCOPED_TRACE(name.size());
        const std::string path = narrow_or_empty(cut_short_path(from_narrow("/out/" + name), c.n));
        const std::string kept = path.substr(5);
        EXPECT_LE(kept.size(), 255u);
        EXPECT_TRUE(round_trips(kept)) << "a whole character at the cut";
        EXPECT_TRUE(kept.ends_with(c.n == 1 ? " (cut short).mpg" : " (cut short " + std::to_string(c.n) + ").mpg"));
        EXPECT_TRUE(c.stem.starts_with(kept.substr(0, kept.find(" (cut short")))) << kept;
        if (name.size() + 16 <= 255) {
            EXPECT_EQ(kept, c.stem + " (cut short).mpg");
        }
    }
}

TEST(StaleTemporaryOutputs, OnlyThoseOfGoneProcessesOfThisMachineUnchangedForLongGo)
{
    TempDir dir;
    const pid_t gone = gone_process();
    const std::string me = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool old;
        bool removed;
    };
    const Case cases[] = {
        {".cantora-" + std::to_string(gone) + "-abcdef-" + host() + ".part", true, true},
        {".cantora-" + std::to_string(gone) + "-abcdeg-" + host() + ".part", false, false},  // may still be written
        {".cantora-" + me + "-abcdef-" + host() + ".part", true, false},                     // its batch is here
        {".cantora-" + std::to_string(gone) + "-abcdef-other-machine.part", true, false},    // a shard elsewhere
        {"song.mpg.part", true, false},
        {".cantora-notes.part", true, false},
    };
    for (const Case& c : cases) {
        test::write_file(dir.file(c.name), "x");
        if (c.old) {
            const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
            fs::last_write_time(dir.file(c.name), hour_ago);
        }
    }
    EXPECT_EQ(remove_stale_temporary_outputs(folder_of(dir), std::chrono::minutes(4)), 1);
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(dir.file(c.name)), !c.removed) << c.name;
}

}  // namespace
}  // namespace cantora::jobs
