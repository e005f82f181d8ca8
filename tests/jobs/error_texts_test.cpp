// The libraries' and the system's error words inside our sentences: Chinese
// from our catalogue for the common ones, the library's own words for the
// rest, and in English exactly what the library says (so the words are
// found again inside the engine's log lines).
#include "jobs/base/error_texts.h"

#include "engine/error_text.h"
#include "jobs/base/translation.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstring>

namespace cantora::jobs {
namespace {

struct Known {
    int code;
    const char* chinese;
};

const Known kKnown[] = {
    {AVERROR(ENOENT), "没有那个文件或目录"},
    {AVERROR(EACCES), "权限不足"},
    {AVERROR(ENOSPC), "设备上没有剩余空间"},
    {AVERROR_INVALIDDATA, "处理输入时发现无效数据"},
    {AVERROR(ENAMETOOLONG), "文件名过长"},
    {AVERROR(EIO), "输入/输出错误"},
    {AVERROR(EROFS), "只读文件系统"},
    {AVERROR(ENOTDIR), "不是文件夹"},
    {AVERROR(EPERM), "不允许的操作"},
    {AVERROR_EOF, "文件已结束"},
};

// Codes without words of our own: the library's stay.
const int kUnknown[] = {AVERROR(EHOSTUNREACH), -123456};

TEST(ErrorTexts, EnglishIsTheLibrarysOwnWording)
{
    for (const Known& known : kKnown)
        EXPECT_EQ(library_error_text(known.code).toStdString(), engine::library_error_text(known.code));
    for (const int code : kUnknown)
        EXPECT_EQ(library_error_text(code).toStdString(), engine::library_error_text(code));
    EXPECT_EQ(system_error_text(ENOSPC).toStdString(), std::strerror(ENOSPC));
    const std::string line = "Error opening input files: No such file or directory";
    EXPECT_EQ(error_line_text(line).toStdString(), line);
}

class ChineseErrorTexts : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(use_language(Language::Chinese)); }
    void TearDown() override { use_language(Language::English); }

    int argc_ = 1;
    char name_[8] = "test";
    char* argv_[2] = {name_, nullptr};
    QCoreApplication application_{argc_, argv_};
};

TEST_F(ChineseErrorTexts, CommonOnesInChineseTheRestAsTheLibrarySaysThem)
{
    for (const Known& known : kKnown)
        EXPECT_EQ(library_error_text(known.code), QString::fromUtf8(known.chinese)) << known.code;
    for (const int code : kUnknown)
        EXPECT_EQ(library_error_text(code).toStdString(), engine::library_error_text(code));
    EXPECT_EQ(system_error_text(EACCES), QStringLiteral("权限不足"));
    EXPECT_EQ(system_error_text(EHOSTUNREACH).toStdString(), std::strerror(EHOSTUNREACH));
}

TEST_F(ChineseErrorTexts, ALogLineKeepsItsWordsAndGivesTheErrorInChinese)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Error opening input files: No such file or directory", "Error opening input files: 没有那个文件或目录"},
        {"av_interleaved_write_frame(): No space left on device",
         "av_interleaved_write_frame(): 设备上没有剩余空间"},
        {"/srv/月亮.mpg: Input/output error", "/srv/月亮.mpg: 输入/输出错误"},
        {"cannot open (Invalid data found when processing input)", "cannot open (处理输入时发现无效数据)"},
        {"File name too long", "文件名过长"},
        // Not standing alone: part of other words, left as they are.
        {"Invalid data found when processing input frames", "Invalid data found when processing input frames"},
        {"No such file or directory: song.mpg", "No such file or directory: song.mpg"},
        {"Broken pipeline", "Broken pipeline"},
        {"", ""},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(error_line_text(line), QString::fromUtf8(expected)) << line;
}

}  // namespace
}  // namespace cantora::jobs
