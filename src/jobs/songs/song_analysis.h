// What a song needs found before its vector can be built, asked of the
// song's cantora-engine process (song_child.h): which track carries the
// singer, and the gain that evens its loudness. Used alike by the batch
// runner, whose song process then converts, and by cantora-batch's dry run.
#pragma once

#include "jobs/songs/song_process.h"
#include "jobs/tasks/conversion_task.h"
#include "jobs/tasks/engine_arguments.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace cantora::jobs {

// The keys an analysis reports on its progress stream.
inline constexpr char kVocalKey[] = "vocal";                       // first, second, unknown
inline constexpr char kVocalFindingKey[] = "vocal_finding";        // describe(VocalVerdict)
inline constexpr char kGainKey[] = "loudness_gain";                // dB
inline constexpr char kLimitKey[] = "loudness_limit";              // 0 or 1
inline constexpr char kLoudnessFindingKey[] = "loudness_finding";  // describe(LoudnessPlan)
inline constexpr char kAnalysedKey[] = "analysed";                 // 1 once the findings are all told

struct AnalysisRequest {
    std::vector<std::string> arguments;    // for SongProcess, the program name first
    std::vector<std::string> environment;  // CANTORA_ANALYSE
    bool finds_vocal = false;
    bool evens_loudness = false;
};

// Nothing when the song needs nothing found: a mapping that does not look
// for the singer (or a song without two tracks) and no loudness target.
std::optional<AnalysisRequest> analysis_request(const ConversionSettings& settings, const ConversionTask& task);

struct AnalysisResult {
    std::optional<QString> failure;  // why the song cannot be converted
    QString log;                     // of the song's process so far
    std::vector<std::string> findings;  // one line each: the singer's track, the loudness
    QString vocal_verdict;           // "first", "second", "unknown"; empty when not asked
    QString vocal_finding;           // its line with the figures; empty when not asked or not told
    std::optional<LoudnessGain> loudness;

    bool undecided() const { return vocal_verdict == QLatin1String("unknown"); }
};

// What the ended process found.
AnalysisResult read_analysis(const AnalysisRequest& request, const SongProcess& process, const ProcessEnd& end);
// What a process still running has found, once it reported kAnalysedKey.
AnalysisResult read_findings(const AnalysisRequest& request, const SongProcess& process);

// The answers into the task; its vector must be built again after.
void apply_analysis(const AnalysisResult& result, ConversionTask& task);

// The track (1 or 2) the analysis found the singer on; 0 when it was not
// asked or could not tell.
int singer_track(const ConversionTask& task);

// "Singer: track 2" for a song whose singer's track was found; empty otherwise.
QString singer_track_text(const ConversionTask& task);

// What became of a song whose singer's track was not found: the vector puts
// its track 1 on the side chosen for the singer, track 2 when the operator
// swapped its tracks.
int track_on_singer_side_when_undecided(const ConversionTask& task);
QString undecided_singer_text(int track = 1);

// Why a song's process ended without a status of its own.
QString describe_process_death(int signal_number);

}  // namespace cantora::jobs
