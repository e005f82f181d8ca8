// A library as operators keep one: singers' folders, disc folders, mixed-case
// extensions, other files, hidden entries, the output folder inside, links
// that loop, and a folder nobody may read.
#include "jobs/tasks/song_search.h"

#include "batch_program.h"
#include "sample_media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace cantora::jobs {
namespace {

namespace fs = std::filesystem;

// The songs of the library, in the order they must come.
const std::vector<std::string> kSongs{
    "3 Days.mpg",
    "12 Days.mpg",
    "Disc 01/MPEGAV/AVSEQ01.DAT",
    "Disc 01/MPEGAV/AVSEQ02.dat",
    "Disc 01/VIDEO_TS/VTS_01_1.VOB",
    "Disc 2/MPEGAV/AVSEQ01.DAT",
    "Singer A/1.mpg",
    "Singer A/2.MPG",
    "Singer A/10.mpeg",
    "Singer B/Song.Mpeg",
    "Singer B/song.vob",
};

// The library under root, with everything a search must pass over next to
// its songs; each song a hard link of song_file, or a few bytes without it.
struct Library {
    explicit Library(const std::string& root_folder, const fs::path& song_file = {}) : root(root_folder)
    {
        for (const std::string& song : kSongs) {
            fs::create_directories(fs::path(file(song)).parent_path());
            if (song_file.empty())
                test::write_file(file(song), "song");
            else
                fs::create_hard_link(song_file, file(song));
        }
        for (const char* other : {"Singer A/notes.txt", "Singer A/cover.jpg", "Singer B/clip.mp4", "Singer B/mpg",
                                  "Singer A/.hidden.mpg", ".trash/old.mpg", "out/3 Days.mpg", "Empty/readme.txt",
                                  "Locked/secret.mpg"}) {
            fs::create_directories(fs::path(file(other)).parent_path());
            test::write_file(file(other), "not a song to take");
        }
        fs::create_directory_symlink(root, file("Singer A/loop"));
        fs::create_directory_symlink(file("Singer B"), file("zz again"));
        fs::permissions(file("Locked"), fs::perms::none);
    }
    ~Library() { fs::permissions(file("Locked"), fs::perms::owner_all); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    std::string file(const std::string& name) const { return root + "/" + name; }
    std::vector<std::string> songs() const
    {
        std::vector<std::string> paths;
        for (const std::string& song : kSongs)
            paths.push_back(file(song));
        return paths;
    }

    std::string root;
};

// Root reads every folder: the unreadable one is only unreadable to others.
bool folders_can_be_locked() { return ::geteuid() != 0; }

TEST(SongSearch, FindsEverySongOfALibraryInNaturalOrder)
{
    const test::TempDir dir;
    const Library library(dir.file("lib"));
    const SongSearch found = find_songs({library.root}, library.file("out/"));
    std::vector<std::string> expected = library.songs();
    // A locked folder holds no song anybody can read; root reads it all.
    if (!folders_can_be_locked())
        expected.insert(std::find(expected.begin(), expected.end(), library.file("Singer A/1.mpg")),
                        library.file("Locked/secret.mpg"));
    EXPECT_EQ(found.songs, expected);
    if (folders_can_be_locked()) {
        EXPECT_EQ(found.unreadable, std::vector<std::string>{library.file("Locked")});
        EXPECT_EQ(found.unreadable_errors, std::vector<int>{EACCES});
    }

    // Files pass as they are, missing ones too; a folder searched already
    // (here the library, reached again) adds nothing.
    const std::vector<std::string> paths{library.file("Singer B/clip.mp4"), library.file("missing.mpg"),
                                         library.file("Disc 2/"), library.root};
    const SongSearch mixed = find_songs(paths, "");
    ASSERT_GE(mixed.songs.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(mixed.songs.begin(), mixed.songs.begin() + 3),
              (std::vector<std::string>{library.file("Singer B/clip.mp4"), library.file("missing.mpg"),
                                         library.file("Disc 2/MPEGAV/AVSEQ01.DAT")}));
    EXPECT_EQ(std::count(mixed.songs.begin(), mixed.songs.end(), library.file("Disc 2/MPEGAV/AVSEQ01.DAT")), 1);
    // Without an output folder, its songs are songs like any other.
    EXPECT_NE(std::find(mixed.songs.begin(), mixed.songs.end(), library.file("out/3 Days.mpg")), mixed.songs.end());
}

TEST(SongSearch, SongNamesAndNaturalOrder)
{
    struct Name {
        const char* name;
        bool song;
    };
    for (const Name& row : std::initializer_list<Name>{{"a.mpg", true},    {"A.MPEG", true},  {"x.Vob", true},
                                                       {"AVSEQ01.DAT", true}, {"a.b.mpg", true}, {".mpg", false},
                                                       {"mpg", false},     {"a.mp4", false},  {"a.mpg.txt", false},
                                                       {"a.mpgx", false},  {"a.dat ", false}, {"", false}})
        EXPECT_EQ(is_song_file_name(row.name), row.song) << row.name;

    // Each name before the next.
    const std::vector<std::string> ordered{"",        "01",      "1",        "2",      "2a",        "10",
                                           "10.mpg",  "a 2.mpg", "A 10.mpg", "a10",    "b",         "B1",
                                           "b01",     "b2",      "z",        "~",      "歌 2.mpg", "歌 10.mpg"};
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        EXPECT_TRUE(natural_less(ordered[i], ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_FALSE(natural_less(ordered[i + 1], ordered[i])) << ordered[i + 1] << " < " << ordered[i];
    }
    EXPECT_FALSE(natural_less("a.mpg", "a.mpg"));
    EXPECT_TRUE(natural_less("99999999999999999999999", "100000000000000000000000"));
}

// The paths of cantora-batch --list's table, in its order.
std::vector<std::string> listed_paths(const std::string& table)
{
    std::vector<std::string> paths;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> columns;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            columns.push_back(field);
        paths.push_back(columns.size() == 7 ? columns[4] : "a line that is no row: " + line);
    }
    return paths;
}

// cantora-batch takes the songs of folders, named on its command line or in a
// list, each song once, and says which folders it could not use.
TEST(SongSearch, BatchTakesTheSongsOfFolders)
{
    const test::TempDir dir;
    const std::string song = dir.file("song.mpg");
    ASSERT_TRUE(test::write_song(test::small_two_track_song(1), song));
    const Library library(dir.file("lib"), song);
    fs::create_symlink(library.file("Singer A/1.mpg"), library.file("zz link.mpg"));
    fs::create_symlink(library.file("nowhere"), library.file("zz broken.mpg"));

    // All of them hard links of one song, and each a song of its own; the
    // link and the song named again are a song taken already.
    const test::ProgramRun run =
        test::run_batch({"--list", "--output", "out", ".", "Singer A/1.mpg", "Empty"}, library.root);
    std::vector<std::string> expected;
    for (const std::string& path : kSongs)
        expected.push_back(library.file("./" + path));
    EXPECT_EQ(listed_paths(run.out), expected) << run.err;
    EXPECT_EQ(run.status, 1);
    const std::string locked = "cantora-batch: cannot read the folder ./Locked (Permission denied)\n";
    if (folders_can_be_locked()) {
        EXPECT_TRUE(run.err.starts_with(locked)) << run.err;
        EXPECT_EQ(run.err.find(locked), run.err.rfind(locked)) << run.err;
    }
    EXPECT_NE(run.err.find("cantora-batch: no songs (.mpg, .mpeg, .vob, .dat) in the folder Empty\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("cantora-batch: ./zz broken.mpg: cannot open"), std::string::npos) << run.err;

    // Folders in a song list; a folder of songs only has nothing to say.
    test::write_file(library.file("list.txt"), "Disc 2\n" + library.file("Singer A/2.MPG") + "\n");
    const test::ProgramRun listed = test::run_batch({"--list", "--from", "list.txt", "Disc 01"}, library.root);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed_paths(listed.out),
              (std::vector<std::string>{library.file(kSongs[2]), library.file(kSongs[3]), library.file(kSongs[4]),
                                        library.file(kSongs[5]), library.file(kSongs[7])}));
}

}  // namespace
}  // namespace cantora::jobs
