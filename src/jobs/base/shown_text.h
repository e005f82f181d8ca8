// Text that came from a stranger — a song's log line or finding, a file's
// name, a library's message about a file — made safe to put in front of a
// person: on a terminal, in the window, in a report. Nothing in it can move
// the cursor, retitle or recolour a terminal, wipe out the line it stands
// in, or make a name read backwards.
//
// Escaped, as the song's process frames its own log lines: the C0 controls
// but tab ("\n", "\r", "\x1b"...), DEL ("\x7f"), the C1 controls and the
// bidirectional overrides and isolates ("\u009b", "\u202e"; U+202A-U+202E,
// U+2066-U+2069), and, in narrow text, each byte that is not part of valid
// UTF-8 ("\xff"); in wide text a lone surrogate ("\ud800"). Everything else,
// backslashes included, stays as it is, so a plain name reads unchanged.
//
// Used where text is shown or written for a reader, never on the data
// itself: a task's path still names the real file.
#pragma once

#include <QString>

#include <string>
#include <string_view>

namespace cantora::jobs {

std::string shown_text(std::string_view text);
QString shown_text(const QString& text);

// The same, but '\n' stays a line break: for a log or a message of several
// lines that is shown as such.
std::string shown_lines(std::string_view text);
QString shown_lines(const QString& text);

// True when shown_text would change nothing (besides line breaks, with
// lines set): for checks that a text was made safe.
bool safe_to_show(std::string_view text, bool lines = false);

}  // namespace cantora::jobs
