// The fuzz inputs for what the batch reads from strangers, run exactly as
// the targets in fuzz/ run them, so that an input that once broke something
// replays as an ordinary test (tests/engine/fuzz_regression_test.cpp).
//
// song_streams: what a song's process, taken over by its song, could send.
// The first byte gives the size of the pieces the streams arrive in, the
// next two (little-endian) the length of the progress stream, which comes
// first; the rest is the log stream. Both are read as the batch reads them (ProgressStreamReader,
// FramedLogReader into an EngineLog), then every value and line is taken
// as the batch takes it and shown as it shows it.
//
// song_list: the bytes are a --from song list: read as cantora-batch reads
// it, its songs named and shared out over shards, each path and name shown.
//
// Each returns 0 when the input ran through, -1 when it was skipped, and
// kFuzzFault after saying on standard error which promise was broken (text
// shown with a control left in it, a list line that should have been
// dropped, two songs given one name, a reader that kept more than its
// bound); the targets abort on it. Memory and undefined behaviour faults
// show as sanitizer reports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cantora::test {

inline constexpr int kFuzzFault = 1;

int run_song_streams_input(const std::uint8_t* data, std::size_t size);
int run_song_list_input(const std::uint8_t* data, std::size_t size);

}  // namespace cantora::test
