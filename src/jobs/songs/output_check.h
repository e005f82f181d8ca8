// Reading a written song back: what the program stream in the file holds,
// found with the media library from its packets alone (no decoding, no
// stream-information pass), so a song's file is checked before it takes the
// song's name.
//
// The batch never reads it itself: check_written_file hands the file to the
// confined reader (confined_reader.h), whose child reads it through its
// descriptor (read_back_descriptor) and answers in "key=value" lines, so a
// song's process that was taken over neither checks its own file nor
// reaches the process that does. The file must read as an MPEG program
// stream; the demuxer creates each stream as its first packet comes and its
// parser delimits whole pictures. Everything is released before the call
// returns. Any thread; calls are independent.
#pragma once

#include "jobs/base/confined_reader.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace cantora::jobs {

// What a written program stream holds, read back with the libraries: packets only, no decoding.
struct WrittenStreams {
    // Empty when the file opened and was read to its end; else the library's
    // words (the file could not be opened, is not a program stream, or a read
    // failed part-way: the counts then hold what was read before), or "not a
    // regular file" (a FIFO or a device is never opened: it could block). A
    // 0-byte file leaves it empty: bytes == 0 and nothing found say "nothing
    // was written".
    std::string error;
    std::int64_t bytes = 0;            // the file's size
    int video_streams = 0;             // streams of each kind that have at least one packet
    int audio_streams = 0;
    std::int64_t pictures = 0;         // video packets: whole pictures, as the demuxer's parser delimits them
    // From the earliest timestamp to the end of the latest packet (its
    // timestamp plus its duration when the demuxer knows it) of the video
    // streams, of the audio streams when there is no video.
    double seconds = 0;
};

// What the written file held open as fd (for writing, say) holds, read by
// the reader through a reading descriptor of its own; an error says why
// when the reader could not tell (it crashed, or took past deadline).
WrittenStreams check_written_file(int fd, std::chrono::seconds deadline);

// The answer's lines for what a file holds, and back; an answer that makes
// no sense says so in error.
std::string written_streams_answer(const WrittenStreams& found);
WrittenStreams written_streams_from_answer(const std::function<std::string(const std::string&)>& reported);
// Reads the open file fd in this process (the reader's child). alive is
// called at least every 0.25 s of reading (and may be empty), between
// packets, so a single read that hangs in the kernel holds it up.
WrittenStreams read_back_descriptor(int fd, const std::function<void()>& alive = {});

// Reads the file at path in this process, as read_back_descriptor does:
// for benchmarks and tests, never for a song's output in the batch.
WrittenStreams read_back_output(const std::string& path, const std::function<void()>& alive = {});

}  // namespace cantora::jobs
