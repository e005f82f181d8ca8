// What a song's process sends as its log cannot be steered by the text of a
// line: a file name or a library message holding line ends, record
// separators or other control characters comes back as the one line it was,
// at its own level.
#include "jobs/songs/engine_log_capture.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <string>

namespace cantora::jobs {
namespace {

using namespace std::string_literals;

struct FramedCase {
    const char* name;
    int level;
    std::string line;
    std::string shown;          // as the batch's log shows it, '\n' included
    std::string telling_error;  // "" unless the line is the run's error
};

TEST(FramedLogLine, ControlCharactersInALineCannotFrameOneOfTheirOwn)
{
    const FramedCase cases[] = {
        {"ForgedErrorLine", AV_LOG_INFO, "Input #0, mpeg, from 'a.mpg\n\x1e" "16 forged error\n",
         "Input #0, mpeg, from 'a.mpg\\n\\x1e16 forged error\n", ""},
        {"CarriageReturnKeepsTheLine", AV_LOG_ERROR, "Error opening 'b\rc.mpg'\n", "Error opening 'b\\rc.mpg'\n",
         "Error opening 'b\\rc.mpg'"},
        {"OtherControls", AV_LOG_WARNING, "\x1b[31mred\x7f\0\x01 end\n"s, "\\x1b[31mred\\x7f\\x00\\x01 end\n", ""},
        {"PlainLine", AV_LOG_INFO, "Stream mapping:\n", "Stream mapping:\n", ""},
        {"TabsBackslashesAndChineseStay", AV_LOG_ERROR, "\t/srv/月亮代表我的心 \\n (2).mpg: Invalid data\n",
         "\t/srv/月亮代表我的心 \\n (2).mpg: Invalid data\n", "\t/srv/月亮代表我的心 \\n (2).mpg: Invalid data"},
        {"WithoutItsLineEnd", AV_LOG_FATAL, "Conversion failed!", "Conversion failed!\n", "Conversion failed!"},
    };
    for (const FramedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string framed = framed_log_line(c.level, c.line);
        EXPECT_EQ(std::count(framed.begin(), framed.end(), '\x1e'), 1) << framed;
        EXPECT_EQ(std::count(framed.begin(), framed.end(), '\n'), 1) << framed;
        EXPECT_TRUE(framed.ends_with('\n')) << framed;

        // Behind a line of another level, so a line that ran into its
        // neighbour or took another's level shows.
        const std::string stream
            = framed_log_line(AV_LOG_INFO, "before\n") + framed + framed_log_line(AV_LOG_INFO, "after\n");
        for (const std::size_t piece : {std::size_t{1}, stream.size()}) {
            EngineLog log;
            FramedLogReader reader(log);
            for (std::size_t at = 0; at < stream.size(); at += piece)
                reader.feed(std::string_view(stream).substr(at, piece));
            reader.finish();
            EXPECT_EQ(log.text(), "before\n" + c.shown + "after\n") << piece;
            EXPECT_EQ(log.telling_error(), c.telling_error) << piece;
        }
    }
}

}  // namespace
}  // namespace cantora::jobs
