#include "jobs/tasks/output_guard.h"

#include "sample_media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace cantora::jobs {
namespace {

namespace fs = std::filesystem;

struct OutputGuard : testing::Test {
    void SetUp() override
    {
        fs::create_directories(dir.path() / "in" / "sub");
        fs::create_directories(dir.path() / "out");
        test::write_file(input_path(), "song bytes");
        task.path = QString::fromStdString(input_path());
        task.file_name = "song.mpg";
        task.audio_stream_count = 2;
    }
    std::string input_path() const { return dir.file("in/song.mpg"); }
    ConversionSettings into(const std::string& folder) const
    {
        ConversionSettings settings;
        settings.output_folder = QString::fromStdString(folder);
        return settings;
    }

    test::TempDir dir;
    ConversionTask task;
};

TEST_F(OutputGuard, RefusesEverySpellingOfTheInput)
{
    fs::create_directory_symlink(dir.path() / "in", dir.path() / "link-to-in");
    const std::string folders[] = {
        dir.file("in/"),
        dir.file("in/./"),
        dir.file("in/sub/../"),
        dir.file("link-to-in/"),
        dir.path().string() + "//in//",
    };
    for (const std::string& folder : folders) {
        const auto error = check_output_is_not_input(task, into(folder));
        ASSERT_TRUE(error) << folder;
        EXPECT_TRUE(error->contains("song.mpg")) << error->toStdString();
    }
}

TEST_F(OutputGuard, RefusesALinkToTheInput)
{
    fs::create_symlink(input_path(), dir.path() / "out" / "song.mpg");
    EXPECT_TRUE(check_output_is_not_input(task, into(dir.file("out/"))));

    fs::remove(dir.path() / "out" / "song.mpg");
    fs::create_hard_link(input_path(), dir.path() / "out" / "song.mpg");
    EXPECT_TRUE(check_output_is_not_input(task, into(dir.file("out/"))));
}

TEST_F(OutputGuard, AllowsAnotherFile)
{
    EXPECT_FALSE(check_output_is_not_input(task, into(dir.file("out/"))));
    // An earlier output of the same song is simply replaced.
    test::write_file(dir.file("out/song.mpg"), "old output");
    EXPECT_FALSE(check_output_is_not_input(task, into(dir.file("out/"))));
}

// Writing one task's output over another task's input loses that song too.
TEST_F(OutputGuard, RefusesAnOutputThatIsAnotherTasksInput)
{
    test::write_file(dir.file("in/sub/song.mpg"), "another song");
    ConversionTask other = task;
    other.path = QString::fromStdString(dir.file("in/sub/song.mpg"));
    const TaskList tasks{task, other};
    const ConversionSettings settings = into(dir.file("in/"));
    EXPECT_FALSE(check_output_is_not_input(other, settings));
    EXPECT_TRUE(check_output_is_no_input(tasks, 1, settings));
    EXPECT_FALSE(check_output_is_no_input(tasks, 1, into(dir.file("out/"))));
}

// The check keeps an index of the list between calls: it must see inputs
// added, a list changed in the middle, and an input replaced on disk since.
TEST_F(OutputGuard, KeepsFindingInputsAsTheListChanges)
{
    const auto song = [this](const std::string& path, const QString& output_name) {
        test::write_file(dir.file(path), "song " + path);
        ConversionTask made = task;
        made.path = QString::fromStdString(dir.file(path));
        made.output_name = output_name;
        return made;
    };
    const ConversionSettings settings = into(dir.file("out/"));
    TaskList tasks{song("in/0.mpg", "zero.mpg"), song("in/1.mpg", "taken.mpg"), song("in/2.mpg", "two.mpg")};
    EXPECT_FALSE(check_output_is_no_input(tasks, 0, settings));

    // Changed in the middle, then at the end again: the same size as before.
    tasks.erase(tasks.begin() + 1);
    tasks.push_back(song("in/3.mpg", "three.mpg"));
    fs::create_hard_link(dir.file("in/3.mpg"), dir.file("out/two.mpg"));
    const auto refused = check_output_is_no_input(tasks, 1, settings);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->contains("3.mpg")) << refused->toStdString();

    // Added at the end after the index was made.
    tasks.push_back(song("out/three.mpg", "four.mpg"));
    EXPECT_TRUE(check_output_is_no_input(tasks, 2, settings));

    // Replaced on disk (a new file renamed over it) after it was indexed.
    tasks.push_back(song("in/5.mpg", "three.mpg"));
    fs::remove(dir.file("out/two.mpg"));
    EXPECT_FALSE(check_output_is_no_input(tasks, 0, settings));
    test::write_file(dir.file("out/new.mpg"), "a new song");
    fs::rename(dir.file("out/new.mpg"), dir.file("out/three.mpg"));
    EXPECT_TRUE(check_output_is_no_input(tasks, 4, settings));
}

}  // namespace
}  // namespace cantora::jobs
