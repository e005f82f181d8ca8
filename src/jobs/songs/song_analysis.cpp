/*
 * Turns settings and a task into a question for the song's engine process, and the values it
 * reports into fields of the task. analysis_request builds the arguments and environment;
 * read_findings takes the reported values, called directly while the process still runs or through
 * read_analysis once it has ended. apply_analysis then stores them in the task, where singer_track
 * and singer_track_text read the verdict, so they tell nothing new before it has run.
 */
#include "jobs/songs/song_analysis.h"

#include "jobs/base/error_texts.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/translation.h"
#include "jobs/songs/confinement.h"
#include "jobs/songs/song_child.h"

#include <cstring>

namespace cantora::jobs {

std::optional<AnalysisRequest> analysis_request(const ConversionSettings& settings, const ConversionTask& task)
{
    AnalysisRequest request;
    // Two tracks are required because audio_tracks[0] and [1] are indexed below without a further
    // check.
    request.finds_vocal = finds_vocal_track(settings.track_mapping) && task.audio_tracks.size() >= 2;
    request.evens_loudness = settings.loudness_target.has_value();
    if (!request.finds_vocal && !request.evens_loudness)
        return std::nullopt;
    request.arguments = {"cantora-engine", "-i", narrow_or_empty(task.path)};
    std::string asked;
    if (request.finds_vocal)
        asked = "vocal:" + std::to_string(task.audio_tracks[0].audio_index) + ","
                + std::to_string(task.audio_tracks[1].audio_index);
    if (request.evens_loudness) {
        // Words are parted by one space, which the child's analysis_asked splits on: audio indexes
        // 1 and 2 with a target give "vocal:1,2 loudness:" and the number.
        asked += std::string(asked.empty() ? "" : " ") + "loudness:" + decimal_text(*settings.loudness_target, 2);
        // analyse_song refuses a loudness target without both a graph and a rate; the singer's
        // search alone needs just "-i".
        request.arguments.insert(request.arguments.end(),
                                 {"-filter_complex", narrow_or_empty(loudness_measurement_graph(settings, task)),
                                  "-ar", std::to_string(output_audio_rate(settings))});
    }
    request.environment = {std::string(kAnalyseVariable) + "=" + asked};
    return request;
}

AnalysisResult read_analysis(const AnalysisRequest& request, const SongProcess& process, const ProcessEnd& end)
{
    if (!end.signalled && end.exit_status == 0)
        return read_findings(request, process);
    AnalysisResult result;
    result.log = from_narrow(process.log().text());
    // A signal is told first, then a failure song_limit_failure recognises, and the log's telling
    // error only when it finds none. Exit status 2 is handed on as -2.
    result.failure = end.signalled ? describe_process_death(end.signal_number)
                                   : song_limit_failure(engine_status_from_exit(end.exit_status), process.log())
                                         .value_or(Text::tr("the song could not be analysed: %1")
                                                       .arg(error_line_text(process.log().telling_error())));
    return result;
}

AnalysisResult read_findings(const AnalysisRequest& request, const SongProcess& process)
{
    AnalysisResult result;
    result.log = from_narrow(process.log().text());
    for (const char* key : {kVocalFindingKey, kLoudnessFindingKey})
        if (std::string finding = process.reported(key); !finding.empty())
            result.findings.push_back(std::move(finding));
    if (request.finds_vocal) {
        const QString verdict = from_narrow(process.reported(kVocalKey));
        // A missing or unexpected word becomes "unknown", so the verdict is never empty once the
        // singer was asked for; apply_analysis relies on that.
        result.vocal_verdict = verdict == QLatin1String("first") || verdict == QLatin1String("second")
                                   ? verdict
                                   : QStringLiteral("unknown");
        result.vocal_finding = from_narrow(process.reported(kVocalFindingKey));
    }
    if (request.evens_loudness) {
        const std::optional<double> gain = number_value<double>(process.reported(kGainKey));
        // A gain missing or not a number fails the song, even when the singer's track was found.
        if (!gain) {
            result.failure = Text::tr("the song's loudness could not be measured");
            return result;
        }
        result.loudness = LoudnessGain{*gain, process.reported(kLimitKey) == "1"};
    }
    return result;
}

void apply_analysis(const AnalysisResult& result, ConversionTask& task)
{
    // An empty verdict means not asked, and leaves the task's earlier one alone. The loudness
    // below is overwritten each time, so a result without a gain clears it.
    if (!result.vocal_verdict.isEmpty()) {
        task.vocal_verdict = result.vocal_verdict;
        task.vocal_on_track2 = result.vocal_verdict == QLatin1String("second");
        task.vocal_finding = result.vocal_finding;
    }
    task.loudness = result.loudness;
}

int singer_track(const ConversionTask& task)
{
    if (task.vocal_verdict == QLatin1String("first"))
        return 1;
    if (task.vocal_verdict == QLatin1String("second"))
        return 2;
    return 0;
}

QString singer_track_text(const ConversionTask& task)
{
    const int track = singer_track(task);
    return track ? Text::tr("Singer: track %1").arg(track) : QString();
}

int track_on_singer_side_when_undecided(const ConversionTask& task) { return task.swap_tracks ? 2 : 1; }

QString undecided_singer_text(int track)
{
    return Text::tr("Singer's track not found, track %1 on the side chosen for the singer").arg(track);
}

QString describe_process_death(int signal_number)
{
    // strsignal may reuse its buffer at the next call; fromUtf8 copies the text at once.
    return Text::tr("the conversion program ended unexpectedly (signal %1: %2)")
        .arg(signal_number)
        .arg(QString::fromUtf8(strsignal(signal_number)));
}

}  // namespace cantora::jobs
