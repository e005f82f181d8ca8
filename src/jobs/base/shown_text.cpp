/*
 * Replaces characters that could disturb a display with visible backslash escapes, in UTF-8 and in
 * QString. Narrow text is cut into sequences by utf8_sequence, wide text into UTF-16 units, and
 * both are put to needs_escape, so the two forms agree on which characters are escaped. The
 * escapes are printable ASCII and backslashes are left alone, so passing a result through again
 * changes nothing more.
 */
#include "jobs/base/shown_text.h"

namespace cantora::jobs {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool needs_escape(char32_t c, bool lines)
{
    // Tab passes, and a newline does with lines set; a carriage return is escaped either way,
    // since it would let later text overwrite the line.
    if (c < 0x20)
        return c != '\t' && !(lines && c == '\n');
    return c == 0x7f || (c >= 0x80 && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void put(std::string& out, char ascii) { out += ascii; }
void put(QString& out, char ascii) { out += QLatin1Char(ascii); }

// ASCII controls as a byte, the rest as a code point of the BMP (every
// character escaped is one).
template <typename Text>
void append_escape(Text& out, char32_t c)
{
    put(out, '\\');
    if (c == '\n') {
        put(out, 'n');
    } else if (c == '\r') {
        put(out, 'r');
    } else if (c < 0x80) {
        put(out, 'x');
        put(out, kHex[c >> 4]);
        put(out, kHex[c & 0xf]);
    } else {
        put(out, 'u');
        // Four digits, highest first: 0x202e is taken at shifts 12, 8, 4 and 0 as 2, 0, 2, e.
        for (int shift = 12; shift >= 0; shift -= 4)
            put(out, kHex[(c >> shift) & 0xf]);
    }
}

void append_byte_escape(std::string& out, unsigned char byte)
{
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
}

bool continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text[at] (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF), with its code
// point; 0 when the byte begins none.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code)
{
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    const std::size_t left = text.size() - at;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    // Bounds for the second byte, which some leads narrow: below a0 after e0 or below 90 after f0
    // the form is overlong, above 9f after ed it is a surrogate, and above 8f after f4 it is past
    // U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text is not read past
    // it.
    if (left < length || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!continuation(byte(at + i)))
            return 0;
    // The mask keeps the lead's payload bits. For e2 82 ac, 0x7f >> 3 is 0x0f and leaves 2; adding
    // six bits at a time gives 0x82, then 0x20ac, the euro sign.
    code = lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i)
        code = (code << 6) | (byte(at + i) & 0x3f);
    return length;
}

std::string escaped(std::string_view text, bool lines)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t length = utf8_sequence(text, at, code);
        if (length == 0) {
            append_byte_escape(out, static_cast<unsigned char>(text[at]));
            // Only one byte is given up, so a valid character right after it is still found: e2 41
            // becomes "\xe2A".
            ++at;
            continue;
        }
        if (needs_escape(code, lines))
            append_escape(out, code);
        else
            out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

bool safe_wide(const QString& text, bool lines)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        // A proper pair stands for a code point above U+FFFF, beyond the ranges in needs_escape,
        // so it is skipped whole.
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            ++i;
            continue;
        }
        if (QChar::isSurrogate(unit) || needs_escape(unit, lines))
            return false;
    }
    return true;
}

QString escaped(const QString& text, bool lines)
{
    if (safe_wide(text, lines))
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            out += text[i];
            out += text[++i];
        } else if (QChar::isSurrogate(unit) || needs_escape(unit, lines)) {
            append_escape(out, unit);
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

bool safe_to_show(std::string_view text, bool lines)
{
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t length = utf8_sequence(text, at, code);
        if (length == 0 || needs_escape(code, lines))
            return false;
        at += length;
    }
    return true;
}

std::string shown_text(std::string_view text)
{
    return safe_to_show(text) ? std::string(text) : escaped(text, false);
}

QString shown_text(const QString& text) { return escaped(text, false); }

std::string shown_lines(std::string_view text)
{
    return safe_to_show(text, true) ? std::string(text) : escaped(text, true);
}

QString shown_lines(const QString& text) { return escaped(text, true); }

}  // namespace cantora::jobs
