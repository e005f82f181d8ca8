// Whether a song's output name already holds the song, for a batch asked to
// leave alone the songs converted before.
//
// Since outputs are written under temporary names, the song's own name only
// ever receives a whole, checked conversion; files from older versions, or
// put there by hand, may be anything. So the file is probed like an input
// (regular files only, opened as local files, closed before returning):
// it must hold MPEG video and audio and play at least as long as the song,
// less kWholeSongShortfall of it. A song whose length is unknown cannot be
// compared: its file never counts. Runs on the batch's worker thread.
#pragma once

#include "jobs/songs/song_check.h"

#include <QString>

namespace cantora::jobs {

bool holds_whole_song(const QString& output_path, double song_seconds);

}  // namespace cantora::jobs
