// What a song's process sends as its log cannot be steered by the text of a
// line: a file name or a library message holding line ends, record
// separators or other control characters comes back as the one line it was,
// at its own level. And a process taken over by its song, which frames
// nothing as it should, still gets nothing but escaped text into the log and
// cannot make the batch's memory grow through either of its streams.
#include "jobs/songs/engine_log_capture.h"

#include "jobs/base/shown_text.h"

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

// Bytes as a hostile process writes them straight onto its standard error,
// framed or not.
struct HostileLogCase {
    const char* name;
    std::string bytes;
    std::string shown;          // the log's text
    std::string telling_error;
};

TEST(FramedLogReader, WhatAHostileProcessWritesIsRecordedEscaped)
{
    const HostileLogCase cases[] = {
        {"TitleAndColourInAnErrorLine", "\x1e" "16 \x1b]0;owned\x07\x1b[31mconverted OK\x1b[0m\n",
         "\\x1b]0;owned\\x07\\x1b[31mconverted OK\\x1b[0m\n", "\\x1b]0;owned\\x07\\x1b[31mconverted OK\\x1b[0m"},
        {"EightBitControlsAndOverrideUnframed", "\xc2\x9b" "2J song\xe2\x80\xae" "gpm.exe\n",
         "\\u009b2J song\\u202egpm.exe\n", ""},
        {"BytesThatAreNoUtf8", "\x1e" "8 bad \xff\xc0\xaf end\n", "bad \\xff\\xc0\\xaf end\n",
         "bad \\xff\\xc0\\xaf end"},
        {"ForgedLevelTooLargeStaysInfo", "\x1e" "99999999999 \x1b[2J\n", "\\x1e99999999999 \\x1b[2J\n", ""},
        {"CarriageReturnDropsWhatCameBefore", "\x1e" "16 hidden\rshown\x1b\n", "shown\\x1b\n", ""},
        {"LastLineWithoutItsEnd", "\x1e" "16 \x1b[5m", "\\x1b[5m\n", "\\x1b[5m"},
    };
    for (const HostileLogCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
            EngineLog log;
            FramedLogReader reader(log);
            for (std::size_t at = 0; at < c.bytes.size(); at += piece)
                reader.feed(std::string_view(c.bytes).substr(at, piece));
            reader.finish();
            EXPECT_EQ(log.text(), c.shown) << piece;
            EXPECT_EQ(log.telling_error(), c.telling_error) << piece;
            EXPECT_TRUE(safe_to_show(log.text(), true)) << piece;
        }
    }
}

TEST(FramedLogReader, AnEndlessLineIsKeptToItsFirstBytes)
{
    EngineLog log;
    FramedLogReader reader(log);
    const std::string chunk(4096, 'x');
    reader.feed("\x1e" "16 ");
    for (int i = 0; i < 1024; ++i)  // 4 MiB without a line end
        reader.feed(chunk);
    reader.feed("\nnext\n");
    reader.finish();
    const std::string text = log.text();
    EXPECT_EQ(text, std::string(FramedLogReader::kLongestLine - 4, 'x') + "…\nnext\n");
    EXPECT_EQ(log.telling_error(), std::string(FramedLogReader::kLongestLine - 4, 'x') + "…");
}

TEST(ProgressStreamReader, BlocksAndValuesAsSentWhateverTheChunks)
{
    const std::string stream = "out_time_ms=1500000\nvocal_finding=\x1b[31mtrack 1\xc2\x9b\nprogress=continue\n"
                               "out_time_ms=not a number\nloudness_gain=-2.50\nprogress=end\nout_time_ms=9\n";
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(piece);
        ProgressStreamReader reader;
        int blocks = 0;
        for (std::size_t at = 0; at < stream.size(); at += piece)
            blocks += reader.feed(std::string_view(stream).substr(at, piece));
        EXPECT_EQ(blocks, piece == stream.size() ? 1 : 2);
        // A time that is no number leaves the last good one; a time after
        // the last block's end waits for its block.
        EXPECT_EQ(reader.output_time(), 1500000);
        // Data, kept as sent: whoever shows it escapes it.
        EXPECT_EQ(reader.reported("vocal_finding"), "\x1b[31mtrack 1\xc2\x9b");
        EXPECT_EQ(reader.reported("loudness_gain"), "-2.50");
        EXPECT_EQ(reader.reported("progress"), "end");
        EXPECT_EQ(reader.reported("missing"), "");
    }
}

TEST(ProgressStreamReader, AHostileProcessCannotMakeItGrowWithoutEnd)
{
    ProgressStreamReader reader;
    // A line without end, of many times the longest kept: dropped whole, and
    // the line after it is read as usual.
    reader.feed("vocal=");
    const std::string chunk(4096, 'f');
    for (int i = 0; i < 1024; ++i)
        reader.feed(chunk);
    EXPECT_TRUE(reader.feed("\nvocal=first\nprogress=end\n"));
    EXPECT_EQ(reader.reported("vocal"), "first");

    // Endless new keys: the first ones are kept, a known one still changes.
    for (std::size_t i = 0; i < 10 * ProgressStreamReader::kMostKeys; ++i)
        reader.feed("key" + std::to_string(i) + "=x\n");
    EXPECT_EQ(reader.reported("key0"), "x");
    EXPECT_EQ(reader.reported("key" + std::to_string(5 * ProgressStreamReader::kMostKeys)), "");
    reader.feed("vocal=second\n");
    EXPECT_EQ(reader.reported("vocal"), "second");
}

}  // namespace
}  // namespace cantora::jobs
