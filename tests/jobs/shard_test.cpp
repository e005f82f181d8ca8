// One song list shared out among several cantora-batch runs (--from,
// --shard): every song taken by exactly one shard, under the output name a
// run over the whole list gives it, so shards can share an output folder.
#include "jobs/tasks/conversion_task.h"
#include "jobs/tasks/song_selection.h"

#include "batch_harness.h"
#include "batch_program.h"
#include "sample_media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace cantora::jobs {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::ProgramRun;
using test::run_batch;
using test::TempDir;

mksample::SampleSpec tiny_song(double seconds)
{
    mksample::SampleSpec spec = test::mpeg1_vcd_song();
    spec.format = "mpeg";
    spec.duration_seconds = seconds;
    return spec;
}

std::vector<std::string> fields_of(const std::string& line, char separator = '\t')
{
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, separator);)
        fields.push_back(field);
    return fields;
}

// The names a run over the whole list gives are those the dialog gives when
// the songs are added one by one, and they do not depend on which songs
// the probe accepts.
TEST(ShardNames, FollowTheDialogRuleOverTheWholeList)
{
    std::vector<std::string> paths{
        "/vcd1/MPEGAV/AVSEQ01.DAT", "/vcd2/MPEGAV/AVSEQ01.DAT", "/vcd3/mpegav/avseq01.dat",
        "song (2).mpg",             "song.mpg",                 "/b/song.mpg",
        "/c/Song.MPG",              "/d/song (2) (2).mpg",      ".hidden",
        "/e/.hidden",               "月亮代表我的心.mpg",       "/f/月亮代表我的心.MPG",
        "no extension",             "/g/no extension",          "",
    };
    // Enough copies of one name to need numbers past 10.
    for (int i = 0; i < 12; ++i)
        paths.push_back("/vcd" + std::to_string(i + 4) + "/MPEGAV/AVSEQ01.DAT");

    TaskList added;
    std::vector<QString> expected;
    for (const std::string& path : paths) {
        ConversionTask task;
        task.output_name = unique_output_name(added, file_name_of(QString::fromStdString(path)));
        expected.push_back(task.output_name);
        added.push_back(task);
    }
    EXPECT_EQ(output_names(paths), expected);
    EXPECT_EQ(expected[2], QStringLiteral("avseq01 (3).dat"));
    EXPECT_EQ(expected[6], QStringLiteral("Song (4).MPG"));
    EXPECT_EQ(expected.back(), QStringLiteral("AVSEQ01 (15).DAT"));
}

// --list over each shard of a few N shows, between them, every song of the
// list exactly once, in its shard by position, with the unsharded name. A
// song the probe rejects keeps its name and its place: the next song of
// the same file name is "(2)" in every shard, and only the shard that has
// the rejected song says so in its exit status.
TEST(ShardSelection, EveryShardCountTakesEverySongOnce)
{
    TempDir dir;
    ASSERT_TRUE(test::write_song(tiny_song(1.0), dir.file("kind.mpg")));
    const std::vector<std::string> songs{
        "songs/vcd1/AVSEQ01.DAT", "songs/vcd2/AVSEQ01.DAT", "songs/one.mpg",       "songs/notes/x.mpg",
        "songs/x.mpg",            "songs/vcd3/avseq01.dat", "songs/我的 歌.mpg", "songs/two.mpg",
        "songs/three.mpg",
    };
    const std::size_t rejected = 3;
    for (std::size_t i = 0; i < songs.size(); ++i) {
        fs::create_directories(fs::path(dir.file(songs[i])).parent_path());
        if (i == rejected)
            test::write_file(dir.file(songs[i]), "lyrics only\n");
        else
            fs::copy_file(dir.file("kind.mpg"), dir.file(songs[i]));
    }
    // The first two on the command line, the rest from a list written on Windows.
    std::string list;
    for (std::size_t i = 2; i < songs.size(); ++i)
        list += songs[i] + "\r\n";
    test::write_file(dir.file("songs.txt"), list);
    const std::vector<std::string> head{"--list", "--from", "songs.txt", songs[0], songs[1]};

    // Path to output name, as the run over the whole list has it.
    const ProgramRun whole = run_batch(head, dir.path());
    ASSERT_EQ(whole.status, 1) << whole.err;
    std::map<std::string, std::string> names;
    for (const std::string& line : lines_of(whole.out)) {
        const std::vector<std::string> fields = fields_of(line);
        ASSERT_EQ(fields.size(), 7u) << line;
        names[fields[4]] = fields[6];
    }
    ASSERT_EQ(names.size(), songs.size() - 1) << whole.out;
    EXPECT_EQ(names[dir.file("songs/x.mpg")], "x (2).mpg");
    EXPECT_EQ(names[dir.file("songs/vcd2/AVSEQ01.DAT")], "AVSEQ01 (2).DAT");
    EXPECT_EQ(names[dir.file("songs/vcd3/avseq01.dat")], "avseq01 (3).dat");

    for (const int count : {1, 2, 3, 4, 11}) {
        std::multiset<std::string> seen;
        for (int index = 1; index <= count; ++index) {
            const std::string shard = std::to_string(index) + "/" + std::to_string(count);
            SCOPED_TRACE("--shard " + shard);
            std::vector<std::string> arguments = head;
            arguments.insert(arguments.end(), {"--shard", shard});
            const ProgramRun run = run_batch(arguments, dir.path());

            std::vector<std::string> expected;
            bool has_rejected = false;
            for (std::size_t i = 0; i < songs.size(); ++i) {
                if (static_cast<int>(i % static_cast<std::size_t>(count)) != index - 1)
                    continue;
                if (i == rejected)
                    has_rejected = true;
                else
                    expected.push_back(dir.file(songs[i]) + "\t" + names[dir.file(songs[i])]);
            }
            EXPECT_EQ(run.status, has_rejected ? 1 : 0) << run.err;
            EXPECT_EQ(run.err.find("notes/x.mpg") != std::string::npos, has_rejected) << run.err;

            std::vector<std::string> listed;
            for (const std::string& line : lines_of(run.out)) {
                const std::vector<std::string> fields = fields_of(line);
                ASSERT_EQ(fields.size(), 7u) << line;
                listed.push_back(fields[4] + "\t" + fields[6]);
                seen.insert(fields[4]);
            }
            EXPECT_EQ(listed, expected);
        }
        std::multiset<std::string> all;
        for (const auto& [path, name] : names)
            all.insert(path);
        EXPECT_EQ(seen, all) << count << " shards";
    }
}

bool have_parallel() { return std::system("command -v parallel >/dev/null 2>&1") == 0; }

// The documented recipe, with two local workers instead of hosts: two shards
// convert side by side into one folder, each song once, two songs of the
// same file name from different folders under two names, and each shard
// exits 0 with its own summary.
TEST(ShardParallel, TwoWorkersConvertEverySongOnceIntoOneFolder)
{
    if (!have_parallel())
        GTEST_SKIP() << "GNU parallel is not installed (scripts/install-deps.sh installs it)";
    TempDir dir;
    // Told apart by length: 1 s and 0.6 s.
    const std::vector<std::pair<std::string, double>> songs{
        {"songs/one/song.mpg", 1.0}, {"songs/two/song.mpg", 0.6}, {"songs/three.mpg", 1.0}, {"songs/four.mpg", 0.6}};
    std::string list;
    for (const auto& [song, seconds] : songs) {
        fs::create_directories(fs::path(dir.file(song)).parent_path());
        ASSERT_TRUE(test::write_song(tiny_song(seconds), dir.file(song)));
        list += song + "\n";
    }
    test::write_file(dir.file("songs.txt"), list);
    fs::create_directories(dir.file("out"));

    const ProgramRun run = test::run_program(
        "parallel", {"--will-cite", "-j2", "--tag", "--joblog", "jobs.log", test::batch_program_path(), "--shard",
                     "{}/2", "--from", "songs.txt", "--output", "out", ":::", "1", "2"},
        dir.path());
    SCOPED_TRACE("stdout:\n" + run.out + "\nstderr:\n" + run.err);
    EXPECT_EQ(run.status, 0);

    // Seq Host Starttime JobRuntime Send Receive Exitval Signal Command
    std::set<std::string> exits;
    for (const std::string& line : lines_of(test::read_file(dir.file("jobs.log")))) {
        const std::vector<std::string> fields = fields_of(line);
        if (fields.size() >= 9 && fields[0] != "Seq" && fields[8].find("--shard") != std::string::npos)
            exits.insert(fields[8].substr(fields[8].find("--shard")) + " exit " + fields[6] + " signal " + fields[7]);
    }
    EXPECT_EQ(exits, (std::set<std::string>{"--shard 1/2 --from songs.txt --output out exit 0 signal 0",
                                            "--shard 2/2 --from songs.txt --output out exit 0 signal 0"}));
    EXPECT_NE(run.out.find("1\tConverted 2 of 2 songs of shard 1/2 (0 cut short, 0 failed)"), std::string::npos);
    EXPECT_NE(run.out.find("2\tConverted 2 of 2 songs of shard 2/2 (0 cut short, 0 failed)"), std::string::npos);
    EXPECT_NE(run.out.find("1\t[1/2] song.mpg: converted"), std::string::npos);
    EXPECT_NE(run.out.find("2\t[1/2] song.mpg: converted"), std::string::npos);

    std::set<std::string> written;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.file("out")))
        written.insert(entry.path().filename().string());
    EXPECT_EQ(written, (std::set<std::string>{"song.mpg", "song (2).mpg", "three.mpg", "four.mpg"}));
    const std::map<std::string, double> seconds{
        {"song.mpg", 1.0}, {"song (2).mpg", 0.6}, {"three.mpg", 1.0}, {"four.mpg", 0.6}};
    for (const auto& [name, length] : seconds) {
        const std::string output = dir.file("out/" + name);
        EXPECT_TRUE(test::valid_disc_output(output, 10));
        EXPECT_NEAR(test::decode_output(output).video_seconds, length, 0.15) << name;
    }
}

}  // namespace
}  // namespace cantora::jobs
