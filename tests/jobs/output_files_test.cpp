// Where a song's output goes: temporary files made new in the folder held
// open, cut-short names that never replace a file and always fit, names a
// FAT disk can hold, and what a later batch tidies up.
#include "jobs/base/narrow_text.h"
#include "jobs/songs/output_files.h"

#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cantora::jobs {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The slash is added here because callers pass plain folder paths. EXPECT_TRUE records a failure
// but doesn't return, so a folder that can't be opened comes back as a null pointer, with the
// reason printed from error.
std::shared_ptr<const OutputFolder> held(const std::string& folder)
{
    QString error;
    std::shared_ptr<const OutputFolder> opened = OutputFolder::open(from_narrow(folder + "/"), error);
    EXPECT_TRUE(opened) << error.toStdString();
    return opened;
}
std::shared_ptr<const OutputFolder> held(const TempDir& dir) { return held(dir.path().string()); }

// A process id that is surely gone: a child that has ended and been reaped.
pid_t gone_process()
{
    const pid_t child = ::fork();
    // _exit ends the child at once, without running the exit handlers or flushing the stdio
    // buffers it copied from the test program, which would otherwise print pending output twice.
    if (child == 0)
        ::_exit(0);
    // Until the parent waits for it, an ended child stays a zombie and its process id still counts
    // as in use. Reaping it is what makes the id gone.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The machine name as the stale-file test puts it into temporary names, so that those files count
// as made on this machine.
std::string host()
{
    // gethostname may leave a cut-short name without a terminator. The zeroed array, with its last
    // byte held back from the call, keeps the string ended.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// Follows one temporary output from creation to the end of its scope without a call to keep(),
// then checks that opening a folder that isn't there fails with a reason.
TEST(TemporaryOutput, IsANewHiddenFileThatGoesUnlessKept)
{
    TempDir dir;
    std::string path;
    {
        // The inner scope is the point of this block: output is destroyed at its closing brace,
        // and the file must go with it. The path is copied to the outer variable so it can be
        // looked up afterwards.
        TemporaryOutput output = TemporaryOutput::create(held(dir));
        ASSERT_TRUE(output.valid()) << output.error().toStdString();
        path = narrow_or_empty(output.path());
        EXPECT_EQ(test::temporary_outputs(dir.path().string()), std::vector<std::string>{path});
        const std::string name = fs::path(path).filename().string();
        // The process id in the name is what lets a later batch tell whether the maker of a
        // leftover file is still running.
        EXPECT_TRUE(name.starts_with(".cantora-" + std::to_string(::getpid()) + "-")) << name;
        EXPECT_LT(name.size(), 100u) << "a 255-byte song name still fits beside it";
        // The second output is a temporary object that lives until the end of this statement, so
        // both files exist at once while their names are compared.
        EXPECT_NE(narrow_or_empty(TemporaryOutput::create(held(dir)).path()), path) << "no two runs share one";
    }
    EXPECT_FALSE(fs::exists(path)) << "dropped without being kept";

    TempDir elsewhere;
    QString error;
    // The folder has to exist already: opening doesn't create it, and the system's own words for
    // the failure land in error.
    EXPECT_FALSE(OutputFolder::open(from_narrow(elsewhere.file("missing/")), error));
    EXPECT_TRUE(error.contains(QStringLiteral("No such file or directory"))) << error.toStdString();
}

// Each case starts in a fresh folder, writes three bytes through the descriptor, keeps the file as
// song.mpg and then checks the name it got, its bytes and its neighbours.
TEST(TemporaryOutput, KeepsAWholeSongUnderItsNameAndAShorterOneNeverOverAFile)
{
    struct Case {
        const char* name;
        bool complete;
        std::vector<std::string> there;  // files in the folder before
        const char* kept_as;
    };
    // The complete flag decides the rule. A whole song takes song.mpg even when that exists. A
    // shorter one gets a marked name even in an empty folder, and counts upwards past taken names:
    // with "song (cut short).mpg" present it becomes "song (cut short 2).mpg".
    const Case cases[] = {
        {"a whole song replaces the earlier one", true, {"song.mpg"}, "song.mpg"},
        {"a shorter one never takes the free name", false, {}, "song (cut short).mpg"},
        {"nor an earlier cut-short file", false, {"song.mpg", "song (cut short).mpg"}, "song (cut short 2).mpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Each earlier file holds its own name, so a file that was overwritten or swapped with
        // another shows up in the comparison below.
        for (const std::string& name : c.there)
            test::write_file(dir.file(name), "earlier " + name);
        TemporaryOutput output = TemporaryOutput::create(held(dir));
        ASSERT_TRUE(output.valid());
        ASSERT_EQ(::write(output.descriptor(), "new", 3), 3);
        const TemporaryOutput::Kept kept = output.keep(QStringLiteral("song.mpg"), c.complete);
        EXPECT_EQ(kept.error.toStdString(), "");
        EXPECT_EQ(narrow_or_empty(kept.path), dir.file(c.kept_as));
        EXPECT_EQ(test::read_file(dir.file(c.kept_as)), "new");
        // A file whose name the new song took was already checked to hold "new". The others must
        // still have their first contents.
        for (const std::string& name : c.there) {
            if (name != c.kept_as) {
                EXPECT_EQ(test::read_file(dir.file(name)), "earlier " + name);
            }
        }
        // The output object is still alive here, so the temporary name must have gone through
        // keep() itself and not through the destructor.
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
    // The link occupies the first cut-short name. Its target lies in another folder, so a write
    // through the link would change a file outside the output folder.
    fs::create_symlink(elsewhere.file("victim"), dir.file("song (cut short).mpg"));
    // x.part doesn't exist yet, so this first call has nothing to rename and must return no name,
    // even though a free cut-short name could be found.
    const std::optional<QString> kept =
        rename_to_cut_short_name(from_narrow(dir.file("x.part")), from_narrow(dir.file("song.mpg")));
    EXPECT_FALSE(kept) << "nothing to move";
    test::write_file(dir.file("x.part"), "short");
    // value_or turns a failed rename into an empty string, so the test reports a mismatch instead
    // of throwing on an empty optional.
    EXPECT_EQ(rename_to_cut_short_name(from_narrow(dir.file("x.part")), from_narrow(dir.file("song.mpg")))
                  .value_or(QString())
                  .toStdString(),
              dir.file("song (cut short 2).mpg"));
    EXPECT_EQ(test::read_file(elsewhere.file("victim")), "precious");
}

// 255 bytes is the usual Linux limit for one file name. The cut-short mark lengthens a name, so a
// long stem has to lose bytes, and must lose whole characters.
TEST(CutShortPath, FitsIn255BytesCuttingTheStemAtACharacterBoundary)
{
    struct Case {
        std::string stem;
        int n;
    };
    const std::string chinese = "\xe6\xad\x8c";      // 歌: three bytes
    const std::string emoji = "\xf0\x9f\x8e\xa4";     // 🎤: four bytes, two UTF-16 units
    // With n = 1 the mark and extension take 16 bytes, leaving 239 of the 251 letters. With n = 2
    // they take 18, leaving 237: the two letters and 78 Chinese characters fill 236, and byte 237
    // would split the next one. With n = 12 they take 19, leaving 236, which is exactly 59 emoji.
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
        // Drops the five bytes of "/out/", as the limit applies to the file name and not to the
        // whole path.
        const std::string kept = path.substr(5);
        EXPECT_LE(kept.size(), 255u);
        EXPECT_TRUE(round_trips(kept)) << "a whole character at the cut";
        EXPECT_TRUE(kept.ends_with(c.n == 1 ? " (cut short).mpg" : " (cut short " + std::to_string(c.n) + ").mpg"));
        // What stands before the mark must be the beginning of the original stem: shortening may
        // take from the end but not change or reorder anything.
        EXPECT_TRUE(c.stem.starts_with(kept.substr(0, kept.find(" (cut short")))) << kept;
        // 16 is the length of " (cut short).mpg". The bound holds for "song.mpg" alone, with 8 +
        // 16 = 24; the other names are 254 or 255 bytes long. A name with room to spare must not
        // lose a single character.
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
    // The names are built from a process id, six letters and a machine name. The first case meets
    // all the conditions for removal: a gone process, this machine and an old file. The cases
    // after it each break at least one, and the last two don't have the pattern at all.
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
            // An hour is far beyond the four minutes passed below, while a file not set back was
            // written a moment ago. Neither side depends on how fast the test runs.
            const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
            fs::last_write_time(dir.file(c.name), hour_ago);
        }
    }
    // The return value counts the removed files. The loop after it checks each name, so removing
    // one wrong file can't pass as the right count.
    EXPECT_EQ(remove_stale_temporary_outputs(*held(dir), std::chrono::minutes(4)), 1);
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(dir.file(c.name)), !c.removed) << c.name;
}

// The folder a batch holds is the one it opened: once its path leads
// elsewhere (renamed, removed, an empty mount point left by a disk pulled
// out), the batch learns it, and what it keeps still goes into the folder it
// opened, never into whatever now has the path.
TEST(OutputFolder, IsHeldByWhatItWasNotByItsPath)
{
    struct Case {
        const char* name;
        // Changes the folder on disk while it is held open: out is the path it was opened by, away
        // the place it may be moved to.
        std::function<void(const std::string& out, const std::string& away)> change;
        bool still_named;
    };
    const Case cases[] = {
        {"left as it was", [](const std::string&, const std::string&) {}, true},
        {"renamed, an empty folder made at its path",
         [](const std::string& out, const std::string& away) {
             // A rename moves the directory itself, so an open descriptor follows it to away. The
             // new folder at the old path is a different one, although a check by path alone would
             // find nothing missing.
             fs::rename(out, away);
             fs::create_directory(out);
         },
         false},
        {"renamed away", [](const std::string& out, const std::string& away) { fs::rename(out, away); }, false},
        {"its path made a link to another folder",
         [](const std::string& out, const std::string& away) {
             fs::rename(out, away);
             fs::create_directory(away + "-other");
             fs::create_directory_symlink(away + "-other", out);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string out = dir.file("out");
        const std::string away = dir.file("away");
        fs::create_directory(out);
        const std::shared_ptr<const OutputFolder> folder = held(out);
        ASSERT_TRUE(folder);
        // The temporary file is made before the change, so it moves along with the folder, and
        // keep() has to rename it there.
        TemporaryOutput output = TemporaryOutput::create(folder);
        ASSERT_TRUE(output.valid());
        c.change(out, away);
        EXPECT_EQ(folder->still_named_by_its_path(), c.still_named);
        ASSERT_EQ(::write(output.descriptor(), "new", 3), 3);
        EXPECT_EQ(output.keep(QStringLiteral("song.mpg"), true).error.toStdString(), "");
        // Where the opened folder can be found now: at its old path if nothing changed, otherwise
        // at away.
        const std::string opened = c.still_named ? out : away;
        EXPECT_EQ(test::read_file(opened + "/song.mpg"), "new");
        if (!c.still_named) {
            EXPECT_FALSE(fs::exists(out + "/song.mpg"));
        }
        EXPECT_EQ(test::temporary_outputs(opened), std::vector<std::string>{});
    }
}

TEST(FatSafeName, GivesLookAlikesForWhatFatRefusesAndDropsTrailingDotsAndSpaces)
{
    // The refused characters become their full-width forms, so the name still reads the same. Dots
    // and spaces go only from the end: "song. mpg" keeps its inner ones, and ". .", which would
    // lose everything, becomes "_" so that a name remains.
    const struct {
        const char* name;
        const char* safe;
    } cases[] = {
        {"song.mpg", "song.mpg"},
        {"Who? Me: *live* \"best\" <a|b> c\\d.mpg",
         "Who？ Me： ＊live＊ ＂best＂ ＜a｜b＞ c＼d.mpg"},
        {"歌?.mpg", "歌？.mpg"},
        {"song.mpg. .", "song.mpg"},
        {"song. mpg", "song. mpg"},
        {". .", "_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fat_safe_name(QString::fromUtf8(c.name)).toStdString(), c.safe) << c.name;

    // File system type numbers as statfs reports them. FUSE gives one number whatever disk lies
    // behind it, so it can't be judged from the type.
    const struct {
        long type;
        bool fat;
    } file_systems[] = {
        {0x4d44, true},       // vfat, msdos
        {0x2011BAB0, true},   // exFAT
        {0x65735546, false},  // FUSE: told by the rename
        {0xEF53, false},      // ext4
        {0x01021994, false},  // tmpfs
    };
    for (const auto& f : file_systems)
        EXPECT_EQ(holds_only_fat_names(f.type), f.fat) << std::hex << f.type;
}

// File systems a test cannot mount, played by the naming calls.
bool fat_refuses(const char* name) { return std::strpbrk(name, "?:*\"<>|\\") != nullptr; }
// Stands in for renameat2 within one folder. A name with a character FAT refuses fails with
// EINVAL; other names go to the real call, so files really move and RENAME_NOREPLACE keeps its
// effect.
int rename_refusing_fat_names(int dir, const char* from, const char* to, unsigned int flags)
{
    if (fat_refuses(to)) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(dir, from, dir, to, flags);
}
// Adds a folder that knows no rename flags. EINVAL now has two meanings, a refused flag or a
// refused name, so the caller can't tell them apart by errno alone: "song.mpg" fails with a flag
// and succeeds without one.
int rename_refusing_fat_names_and_flags(int dir, const char* from, const char* to, unsigned int flags)
{
    if (flags != 0) {
        errno = EINVAL;
        return -1;
    }
    return rename_refusing_fat_names(dir, from, to, flags);
}
// A file system without hard links: EPERM whatever the names are.
int no_link(int, const char*, const char*)
{
    errno = EPERM;
    return -1;
}
// The link counterpart of the refusing rename. It gives the same EPERM as a folder without links,
// so here too the error doesn't say that the name is at fault.
int link_refusing_fat_names(int dir, const char* from, const char* to)
{
    if (fat_refuses(to)) {
        errno = EPERM;
        return -1;
    }
    return ::linkat(dir, from, dir, to, 0);
}

// Puts other naming calls in place for one scope. The calls are shared by the whole process, so
// the destructor puts the earlier ones back even when an ASSERT leaves the test early. Copying is
// deleted because a second destructor would restore them again at the wrong time.
class NamingCallsReplaced {
public:
    explicit NamingCallsReplaced(NamingCalls calls) : previous_(replace_naming_calls(calls)) {}
    ~NamingCallsReplaced() { replace_naming_calls(previous_); }
    NamingCallsReplaced(const NamingCallsReplaced&) = delete;
    NamingCallsReplaced& operator=(const NamingCallsReplaced&) = delete;

private:
    NamingCalls previous_;
};

// A folder that refuses a name (a FAT disk through FUSE, which statfs does
// not name) gets its look-alike; one without RENAME_NOREPLACE or links
// still never has a cut-short file replace another.
TEST(TemporaryOutput, TakesTheLookAlikeNameWhereTheFolderRefusesTheNameAndNeverReplacesAFile)
{
    const struct {
        const char* file_system;
        NamingCalls calls;
    } file_systems[] = {
        {"refuses FAT names", {rename_refusing_fat_names, link_refusing_fat_names}},
        {"refuses FAT names, has no RENAME_NOREPLACE and no links", {rename_refusing_fat_names_and_flags, no_link}},
    };
    struct Case {
        const char* name;
        bool complete;
        std::vector<std::string> there;
        const char* kept_as;
    };
    // "Who?.mpg" is refused and becomes "Who？.mpg". Cut short, with the first marked look-alike
    // taken, it moves on to number 2. "song.mpg" has nothing to refuse, so its cases show that an
    // acceptable name stays as it is and that counting still works, here up to 3.
    const Case cases[] = {
        {"Who?.mpg", true, {}, "Who？.mpg"},
        {"Who?.mpg", true, {"Who？.mpg"}, "Who？.mpg"},  // an earlier whole song of its name is replaced
        {"Who?.mpg", false, {"Who？ (cut short).mpg"}, "Who？ (cut short 2).mpg"},
        {"song.mpg", false, {"song (cut short).mpg", "song (cut short 2).mpg"}, "song (cut short 3).mpg"},
        {"song.mpg", true, {}, "song.mpg"},
    };
    for (const auto& f : file_systems) {
        // Lives for all the cases of one file system and is undone before the next one is set up.
        const NamingCallsReplaced replaced(f.calls);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.file_system) + ": " + c.name + (c.complete ? "" : " cut short"));
            TempDir dir;
            for (const std::string& name : c.there)
                test::write_file(dir.file(name), "earlier " + name);
            TemporaryOutput output = TemporaryOutput::create(held(dir));
            ASSERT_TRUE(output.valid());
            ASSERT_EQ(::write(output.descriptor(), "new", 3), 3);
            const TemporaryOutput::Kept kept = output.keep(QString::fromUtf8(c.name), c.complete);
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
}

}  // namespace
}  // namespace cantora::jobs
