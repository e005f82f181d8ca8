// Reading a written song back: what the program stream in the file holds,
// found with the media library from its packets alone (no decoding, no
// stream-information pass), so a song's file is checked before it takes the
// song's name.
//
// The file is opened as a local file only (open_local_input) and must read
// as an MPEG program stream; the demuxer creates each stream as its first
// packet comes and its parser delimits whole pictures. Everything is released
// before the call returns. Any thread; calls are independent.
#pragma once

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

// Reads the file at path (a local file only: open it with open_local_input of jobs/base/local_input.h, which
// whitelists the file protocol). alive is called at least every 0.25 s of reading (and may be empty), so a
// caller can show it is still working on a slow disk.
//
// path may be "/proc/self/fd/N" for a file the caller holds open as
// descriptor N: it is opened anew through that name and read from its start,
// and the caller's descriptor (its offset included) is left as it was.
// alive is called between packets, so a single read that hangs in the
// kernel holds it up.
WrittenStreams read_back_output(const std::string& path, const std::function<void()>& alive = {});

}  // namespace cantora::jobs
