// The engine's side of a song slot: cantora-engine started by the batch for
// one song (song_process.h starts it).
//
// The batch sets CANTORA_CONTROL_FD to a descriptor on which it sends one
// letter per command: "p" pause, "r" resume, "s" stop (the song ends with a
// valid shorter file). The song's output is a file the batch created and
// handed over as descriptor 5 (CANTORA_OUTPUT_FD set, the output argument
// "/proc/self/fd/5"), so no name in the folder is ever opened by the child.
// When the engine returns 0 the child flushes that file and reports on
// descriptor 3 how the input's reading ended (song_check.h), sending
// "alive=1" lines while it works; the batch has the file read back by its
// reader and decides what it becomes. The end of the control stream means the
// batch is gone (the program closed or was killed): the run stops as for
// "s" and the child ends, leaving its file under its temporary name (it
// holds no right on a folder); the next batch's clean-up removes it.
// The run's log goes down standard error one framed line at a time
// (engine_log_capture.h), so the batch keeps it even when the run crashes.
//
// With CANTORA_ANALYSE set the child analyses first (the
// request's words, separated by a space; song_analysis.h builds them):
// "vocal:X,Y" which of the audio tracks X and Y (the demuxer's order) of the
// input after "-i" carries the singer, from 30 s of the middle of the song;
// "loudness:TARGET" the gain that brings the song to TARGET LUFS, measured
// through the graph after "-filter_complex" at the rate after "-ar"
// (song_loudness.h); both from one reading of the song when both are asked.
// It logs each finding with its figures and reports the answers on
// descriptor 3 as "key=value" lines (the keys of song_analysis.h), ending
// with "analysed=1" and a progress block's end; a song it cannot decode
// fails with the reason in its log. A crash fails that song only. When the
// batch gave it an output descriptor, the child then waits for the
// conversion's vector on its control stream (argument_message.h) and
// converts as above, in the same process; a Stop, or the batch going, before
// the vector comes ends it with status 0 and nothing converted.
#pragma once

#include <functional>
#include <optional>

namespace cantora::jobs {

inline constexpr char kControlFdVariable[] = "CANTORA_CONTROL_FD";
inline constexpr char kAnalyseVariable[] = "CANTORA_ANALYSE";
inline constexpr char kOutputFdVariable[] = "CANTORA_OUTPUT_FD";
inline constexpr int kReportDescriptor = 3;
inline constexpr int kOutputDescriptor = 5;
inline constexpr char kPauseCommand = 'p';
inline constexpr char kResumeCommand = 'r';
inline constexpr char kStopCommand = 's';

// The exit status of cantora-engine for a run_engine status: 0, -status for
// -1..-255, 255 for anything else; and back.
int engine_exit_status(int engine_status);
int engine_status_from_exit(int exit_status);

// Runs the engine as a song of a batch when CANTORA_CONTROL_FD is set, and
// returns its run_engine status; nothing otherwise.
std::optional<int> run_engine_as_song(int argc, char** argv);

// For a test's program only: hook runs in the song's process right after it
// has confined itself, before it opens its song.
void set_after_confinement(std::function<void()> hook);

}  // namespace cantora::jobs
