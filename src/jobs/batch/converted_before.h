// Whether a song's output name already holds the song, for a batch asked to
// leave alone the songs converted before.
//
// Since outputs are written under temporary names, the song's own name only
// ever receives a whole, checked conversion; files from older versions, or
// put there by hand, may be anything. So the file is probed like an input,
// by the confined reader (input_probe.h): it must hold MPEG video and audio
// and play at least as long as the song, less kWholeSongShortfall of it.
// The name's look-alike counts too, where a FAT disk refused the name
// (output_files.h). A song whose length is unknown cannot be compared: its
// file never counts. Runs on the batch's worker thread.
#pragma once

#include <QString>

namespace cantora::jobs {

// The share of a song's length its converted file may lack (the muxer's
// last audio frame and picture timings differ from the input's).
inline constexpr double kWholeSongShortfall = 0.02;

bool holds_whole_song(const QString& output_path, double song_seconds);

}  // namespace cantora::jobs
