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

}  // namespace
}  // namespace cantora::jobs
