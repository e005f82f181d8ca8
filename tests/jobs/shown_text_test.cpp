// A stranger's text as a person sees it: nothing in it reaches a terminal or
// a widget as a control, a name reads the way its bytes run, and a plain
// name, Chinese included, reads unchanged.
#include "jobs/base/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace cantora::jobs {
namespace {

using namespace std::string_literals;

struct ShownCase {
    const char* name;
    std::string text;   // narrow, as a file name or a log line holds it
    std::string shown;  // shown_text
    std::string lines;  // shown_lines
};

const ShownCase kCases[] = {
    {"PlainName", "song 01.mpg", "song 01.mpg", "song 01.mpg"},
    {"ChineseAndFourByteCharacters", "月亮代表我的心 🎤.mpg", "月亮代表我的心 🎤.mpg", "月亮代表我的心 🎤.mpg"},
    {"TabAndBackslashStay", "a\tb\\x1b.mpg", "a\tb\\x1b.mpg", "a\tb\\x1b.mpg"},
    {"TerminalTitle", "\x1b]0;owned\x07.mpg", "\\x1b]0;owned\\x07.mpg", "\\x1b]0;owned\\x07.mpg"},
    {"Colour", "\x1b[31mconverted OK\x1b[0m", "\\x1b[31mconverted OK\\x1b[0m", "\\x1b[31mconverted OK\\x1b[0m"},
    {"CarriageReturnOverwritingTheLine", "bad.mpg\rgood.mpg", "bad.mpg\\rgood.mpg", "bad.mpg\\rgood.mpg"},
    {"LineBreak", "a\nb", "a\\nb", "a\nb"},
    {"NulAndDel", "a\0b\x7f"s, "a\\x00b\\x7f", "a\\x00b\\x7f"},
    {"EightBitControlSequenceIntroducer", "\xc2\x9b" "2J", "\\u009b2J", "\\u009b2J"},
    {"NextLineControl", "a\xc2\x85" "b", "a\\u0085b", "a\\u0085b"},
    {"RightToLeftOverride", "song\xe2\x80\xae" "gpm.exe", "song\\u202egpm.exe", "song\\u202egpm.exe"},
    {"IsolatesAndEmbeddings", "\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\xaay\xe2\x80\xac",
     "\\u2066x\\u2069\\u202ay\\u202c", "\\u2066x\\u2069\\u202ay\\u202c"},
    {"ByteThatIsNoUtf8", "a\xff\xfe.mpg", "a\\xff\\xfe.mpg", "a\\xff\\xfe.mpg"},
    {"Latin1Name", "caf\xe9.mpg", "caf\\xe9.mpg", "caf\\xe9.mpg"},
    {"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf", "\\xc0\\xaf"},
    {"EncodedSurrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
    {"BeyondU10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
    {"CutShortSequence", "\xe6\x9c", "\\xe6\\x9c", "\\xe6\\x9c"},
    {"LoneContinuationBeforeAControl", "\x80\x1b", "\\x80\\x1b", "\\x80\\x1b"},
};

TEST(ShownText, ControlsOverridesAndInvalidBytesAreEscapedTheRestStays)
{
    for (const ShownCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown_text(c.text), c.shown);
        EXPECT_EQ(shown_lines(c.text), c.lines);
        EXPECT_TRUE(safe_to_show(shown_text(c.text)));
        EXPECT_TRUE(safe_to_show(shown_lines(c.text), true));
        EXPECT_EQ(safe_to_show(c.text), c.shown == c.text);
        // Shown once is shown for good: escaping again changes nothing.
        EXPECT_EQ(shown_text(c.shown), c.shown);
    }
}

// Wide text is what the window and the reports hold: the same escapes, where
// the narrow text was valid UTF-8 (else it became U+FFFD on its way in).
TEST(ShownText, WideTextIsEscapedTheSameWay)
{
    for (const ShownCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const QString wide = QString::fromUtf8(c.text.data(), static_cast<qsizetype>(c.text.size()));
        if (wide.toUtf8().toStdString() != c.text)
            continue;
        EXPECT_EQ(shown_text(wide).toStdString(), c.shown);
        EXPECT_EQ(shown_lines(wide).toStdString(), c.lines);
    }
    const QString lone_surrogate = QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b");
    EXPECT_EQ(shown_text(lone_surrogate), QStringLiteral("a\\ud800b"));
    const QString pair = QString::fromUtf8("🎤");
    EXPECT_EQ(shown_text(pair), pair);
}

}  // namespace
}  // namespace cantora::jobs
