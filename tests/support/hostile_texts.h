// Texts a hostile song or file name could bring, and how each must be shown:
// shared by the tests of every place that shows a stranger's text (the
// terminal, the window, the CSV report, the problem report). None holds '/'
// or NUL, so each can be a file's name as well.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cantora::test {

struct HostileText {
    const char* name;
    std::string text;   // raw, narrow
    std::string shown;  // as it must be shown
    bool utf8 = true;   // a wide (QString) text can hold it as it is
};

inline const std::vector<HostileText>& hostile_texts()
{
    static const std::vector<HostileText> texts{
        {"TerminalTitle", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"CarriageReturnOverwritingTheLine", "bad\rconverted OK", "bad\\rconverted OK"},
        {"Colour", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"EightBitControl", "\xc2\x9b" "2J", "\\u009b2J"},
        {"BidiOverride", "\xe2\x80\xae" "gpm.exe", "\\u202egpm.exe"},
        {"InvalidUtf8", "caf\xe9", "caf\\xe9", false},
        {"Formula", "=cmd|'-C calc'!A0", "=cmd|'-C calc'!A0"},
    };
    return texts;
}

// The bytes a terminal or a widget would act on: C0 controls but tab and
// line feed, DEL, C1 controls, bidirectional overrides and isolates.
inline bool holds_controls(const std::string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f)
            return true;
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
            return true;
        if (byte == 0xe2 && i + 2 < text.size()) {
            const auto second = static_cast<unsigned char>(text[i + 1]);
            const auto third = static_cast<unsigned char>(text[i + 2]);
            const bool embedding_or_override = second == 0x80 && third >= 0xaa && third <= 0xae;
            const bool isolate = second == 0x81 && third >= 0xa6 && third <= 0xa9;
            if (embedding_or_override || isolate)
                return true;
        }
    }
    return false;
}

}  // namespace cantora::test
