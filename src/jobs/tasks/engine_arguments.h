// The engine's argument vector for one task and the user's choices, and its
// narrow (UTF-8) form for run_engine.
//
// The vector selects the disc preset ("-target"), forces MP2 audio at 320k
// (224k on a VCD, whose multiplex holds no more beside its picture) and
// 44100 Hz (a lone track that is not stereo made stereo), or copies the
// audio when the tracks are kept (on a VCD, a lone track that is not MP2 at
// 44100 Hz is coded to it instead, and two or more tracks are all coded to
// MP2 sharing those 224k: "-c:a mp2 -b:a 112k" for two, "-b:a 64k" for three
// or more), sets the display aspect, and maps the
// audio: through a filtergraph that puts track 1 and track 2 on the left and
// right channels when the input has two or more audio tracks (padding a
// track that stops early with silence; when a merged track starts more than
// an audio frame after the song, the earliest of the picture and the two
// tracks, each is first placed by its timestamps from the song's start,
// silence filling the front and any gap), else as "0:a". With the task's
// loudness gain found, the gain (and limiter) follow the audio, and kept
// tracks are coded as the disc preset says instead of copied. Tracks are
// numbered by stream id (ConversionTask::audio_tracks). The output is the
// task's output name in the output folder. Path arguments are local files: an absolute path
// as it is, anything else behind the "file:" protocol prefix.
#pragma once

#include "jobs/tasks/conversion_task.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cantora::jobs {

enum class TrackMapping : std::int32_t {
    Track1LeftTrack2Right = 0,
    Track1RightTrack2Left = 1,
    KeepTracks = 2,
    // The track that carries the singer on this side, found per song
    // (ConversionTask::vocal_on_track2); track 1 there when unsure.
    VocalLeft = 3,
    VocalRight = 4,
};

// Whether a song needs its vocal track found before its vector is built.
bool finds_vocal_track(TrackMapping mapping);

struct ConversionSettings {
    std::int32_t video_standard = 0;  // 0 Pal, else Ntsc
    std::int32_t encoding_type = 0;   // 0 VCD, else DVD
    std::int32_t aspect_choice = 0;   // 1 16:9, else 4:3
    TrackMapping track_mapping = TrackMapping::Track1LeftTrack2Right;
    QString output_folder;            // ends with '/'
    // Every song brought to this integrated loudness (LUFS), measured per
    // song before converting (ConversionTask::loudness); none: as they are.
    std::optional<double> loudness_target;
    // Leave alone a song whose output name already holds a whole song.
    bool skip_existing = false;
};

inline constexpr double kDialogLoudnessTarget = -16;

// The sample rate of the task's audio output: the vector's -ar, or the
// disc preset's for kept tracks.
int output_audio_rate(const ConversionSettings& settings);

// The audio part of the task's vector before any gain, for measuring it:
// two merged tracks as one output "aout" (track 1 on its first channel),
// else each output track as "t0", "t1", ... with the channels it will have.
QString loudness_measurement_graph(const ConversionSettings& settings, const ConversionTask& task);

// The first element is the program name.
using EngineArguments = QStringList;

// One EngineArguments per task, at the task's position.
using TaskArgumentList = std::vector<EngineArguments>;

// The output folder from the text the user typed: trimmed at both ends, a
// leading "~" standing for the home folder, and ending with '/'; nullopt
// when nothing is left after trimming.
std::optional<QString> output_folder_from_text(const QString& text);

// Where the task's output goes: output_folder followed by file_name.
QString output_path(const ConversionTask& task, const ConversionSettings& settings);

EngineArguments build_engine_arguments(const ConversionSettings& settings, const ConversionTask& task);

// How many audio streams the task's output holds: the kept tracks, else one.
int output_audio_stream_count(const ConversionSettings& settings, const ConversionTask& task);

// The same vector writing to path instead (the last argument).
EngineArguments with_output_path(EngineArguments arguments, const QString& path);

// The same vector with its decoders and encoders on one thread each, for
// songs converting side by side: MPEG-1/2 gains little from threads within
// a song, and a song per core wastes nothing on handing work over.
EngineArguments with_one_thread(const EngineArguments& arguments);
EngineArguments build_engine_arguments(const ConversionSettings& settings, const TaskList& tasks,
                                       std::size_t position);

// Appends the arguments of every task, Done ones included, in list order.
// Returns the number of tasks.
int build_all_arguments(const ConversionSettings& settings, const TaskList& tasks, TaskArgumentList& arguments);

// Owns the narrow strings and the pointer array for one run_engine call.
// argv() has argc() entries followed by a null pointer.
class NarrowArguments {
public:
    NarrowArguments() = default;
    NarrowArguments(const NarrowArguments&) = delete;
    NarrowArguments& operator=(const NarrowArguments&) = delete;
    NarrowArguments(NarrowArguments&&) = default;
    NarrowArguments& operator=(NarrowArguments&&) = default;

    int argc() const { return static_cast<int>(strings_.size()); }
    char** argv() { return pointers_.data(); }
    const std::vector<std::string>& strings() const { return strings_; }

private:
    friend NarrowArguments to_narrow_arguments(EngineArguments arguments);
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// Consumes the list. A character with no UTF-8 form (an unpaired surrogate)
// becomes U+FFFD.
NarrowArguments to_narrow_arguments(EngineArguments arguments);

}  // namespace cantora::jobs
