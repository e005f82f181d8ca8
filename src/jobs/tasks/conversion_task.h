// The record of one accepted input file and the ordered list of them.
//
// A task's position in the TaskList is its identity: argument lists and the
// batch runner address tasks by position. The list belongs to the UI thread;
// a worker must not read or change it while the UI thread may append to it
// (a growing vector moves its elements), so the batch runner reaches it only
// through synchronous calls into the UI thread.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace cantora::jobs {

// Failed: the engine run returned a failure, or the task could not run.
// CutShort: a Stop ended the run early; the shorter file is kept. The next
// Start converts both again like a Preparing task.
// Skipped: asked to skip songs converted before, and its output name already
// holds a whole song; left alone. The next Start looks again, like a
// Preparing task.
enum class TaskStatus : std::int32_t { Preparing = 0, Processing = 1, Done = 2, Failed = 3, CutShort = 4, Skipped = 5 };

// One audio track of an input, as the operator numbers them.
struct AudioTrack {
    std::int32_t audio_index = 0;  // among the input's audio streams in the demuxer's order ("0:a:N")
    std::int32_t stream_id = 0;    // the container's id; tracks are numbered in its order
    std::int32_t channels = 0;     // 0: unknown
    std::int32_t sample_rate = 0;  // 0: unknown
    bool mp2 = false;              // MPEG-1 Layer II, the only audio a VCD may carry
    bool ends_early = false;       // its last sound comes well before the end of the song
    // When its first sound plays, in seconds on the file's clock (the
    // stream's start); one whose start the probe cannot tell is taken to
    // start with the song.
    double start_seconds = 0;
};

// The gain that evens a song's loudness, as its analysis found it.
struct LoudnessGain {
    double gain_db = 0;  // for every track
    bool limit = false;  // peaks held below -1 dBTP
};

struct ConversionTask {
    QString path;          // absolute local path, as the user picked it (round-tripped through UTF-8)
    QString file_name;     // what follows the last '/' of path; the whole path when it has none
    QString output_name;   // the output's name in the output folder, distinct within the task list
    QString aspect_label;  // "4:3", "16:9" or "其它" (Other)
    TaskStatus status = TaskStatus::Preparing;
    std::int32_t video_stream_count = 0;
    std::int32_t audio_stream_count = 0;
    std::int32_t video_stream_index = -1;  // the last video stream, in the input's own order
    std::vector<AudioTrack> audio_tracks;  // in track order: by stream id
    double duration_seconds = 0;           // of the whole song; 0: unknown
    double video_start_seconds = 0;        // the earliest picture's start, on the file's clock like AudioTrack's
    // Found before converting when the mapping puts the singer on a side:
    // the singer is on track 2 ("vocal=second"); what the analysis said
    // ("first", "second", "unknown"; empty before it ran), and its line with
    // the figures ("vocal: track 2 (pr 23.1, ...)"; empty when not told).
    bool vocal_on_track2 = false;
    QString vocal_verdict;
    QString vocal_finding;
    // The operator's word for this song alone: its first two tracks change
    // places, whatever the mapping or the analysis said.
    bool swap_tracks = false;
    // Found before converting when loudness is evened; none before that.
    std::optional<LoudnessGain> loudness;
    // Set by the batch runner when the task ends: why it failed, or how far a
    // cut-short run got and where its file is (empty when it converted), and
    // the engine's log of that run.
    QString failure_reason;
    QString engine_log;
    // The cut-short file a Stop of this window or batch left of the song;
    // it goes once the song converts completely. Empty when none.
    QString cut_short_output;
    // While songs convert side by side, a running task's percent, shown after
    // its status text; -1 otherwise.
    std::int32_t percent = -1;
    // Set by the batch runner: a running task whose song is being analysed
    // before it converts, and how long the task's last turn in a batch took
    // (analysis, conversion, or the look that skipped it); none before one
    // ended or when a Stop left it.
    bool analysing = false;
    std::optional<double> seconds_taken;
};

using TaskList = std::vector<ConversionTask>;

// The status text of a running task while the batch is paused.
QString paused_status_text();

// The status text of a running task while its song is being analysed.
QString analysing_status_text();

// The name for a new task's output: its file name, or, when a task of the
// list already writes that name (compared without case, as a FAT or NTFS
// disk does), the first free "name (2).ext", "name (3).ext", ...
QString unique_output_name(const TaskList& tasks, const QString& file_name);

// A name (or path) beside file_name: "stem<suffix>.ext", the suffix before
// the extension of the last name.
QString name_with_suffix(const QString& file_name, const QString& suffix);

// "准备中", "处理中", "已完成", "失败", "已中断", "已跳过" (in the chosen
// language); an empty text for any other value.
QString task_status_text(TaskStatus status);

// The part of a path after its last '/', or the whole path.
QString file_name_of(const QString& path);

}  // namespace cantora::jobs
