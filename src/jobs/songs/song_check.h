// Whether a song's run made a whole song: what its process found once the
// engine returned, what a fresh reader found in its file, and what the batch
// makes of both.
//
// The song's process (song_child.h) notes how the engine's reading of the
// input ended and reports it on its progress stream as "key=value" lines;
// the batch then has the written file read back by the confined reader
// (output_check.h), never by the process that wrote it. The batch gives the
// song's name only to a run whose input was read to the end of the file as
// it was when the song started, without a read error, and whose file holds
// every stream its vector asked for, each with packets; a run cut short
// keeps its file only when it holds a whole picture. The file's length is
// not held against the song's probed one: a song whose timestamps jump
// probes longer than it plays, and converts whole to its shorter length. What the process says can turn a success into a failure, never
// the reverse.
#pragma once

#include "jobs/songs/output_check.h"

#include <QString>

#include <functional>
#include <optional>
#include <string>

namespace cantora::jobs {

enum class InputReading {
    Complete,    // to the end of the file as it was when the song started
    ReadError,   // a read failed: the engine took it for the end
    Shrunk,      // the file ended earlier than it did when the song started
    Unfinished,  // the engine stopped before the input's end
};

struct SongCheck {
    InputReading input = InputReading::Unfinished;
    double read_to_seconds = 0;  // how far the input was read
    std::string read_error;      // the library's words for a failed read
    WrittenStreams written;  // from the reader, not the song's process
};

// What the song's process sends: "key=value" lines of its input's reading.
std::string song_check_report(const SongCheck& check);

// The input's reading from the values a process reported (reported(key),
// empty when never sent); nullopt when it sent none. written stays empty.
std::optional<SongCheck> song_check_from(const std::function<std::string(const std::string&)>& reported);

// Why a run that ended well is no whole song, in words for a user; nullopt
// when it is one. audio_streams: how many the vector asked for.
// telling_line: the log's line that says what went wrong, if any.
std::optional<QString> incomplete_song_reason(const SongCheck& check, int audio_streams,
                                              const std::string& telling_line);

// A cut-short file is worth keeping.
bool holds_a_picture(const SongCheck& check);

}  // namespace cantora::jobs
