// Benchmark: what a song's analysis costs. Decodes 30 s from the middle of
// both tracks (mono, 8 kHz) and runs the vocal detector; measures the
// loudness of the whole song through the merge at 44.1 kHz, and once more
// through the gain and limiter (the pass a song with high peaks adds);
// and both as a song's process does them, in one reading; several times,
// printing the median wall and CPU time of each step.
//
//   bench_analysis [--runs N] SONG
#include "jobs/analysis/song_loudness.h"
#include "jobs/analysis/track_excerpt.h"
#include "jobs/analysis/vocal_detector.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Wall and CPU time of each run of one step.
struct Timings {
    std::vector<double> wall, cpu;

    template <typename Step>
    void time(Step step)
    {
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_seconds();
        step();
        wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
        cpu.push_back(cpu_seconds() - cpu_start);
    }
    void print(const char* step) const
    {
        std::printf("%s: wall %.3f s, CPU %.3f s\n", step, median(wall), median(cpu));
    }
};

}  // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    std::string song;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            song = argument;
    }
    if (song.empty()) {
        std::fprintf(stderr, "usage: bench_analysis [--runs N] SONG\n");
        return 2;
    }
    Timings decode, detect, loudness, limited, both;
    cantora::jobs::TrackExcerpt excerpt;
    cantora::jobs::VocalVerdict verdict;
    cantora::jobs::LoudnessPlan plan;
    const std::string merge = "[0:a:0][0:a:1]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";
    for (int run = 0; run < runs; ++run) {
        decode.time([&] {
            excerpt = cantora::jobs::decode_track_excerpt(song, 0, 1, 30.0, cantora::jobs::kVocalAnalysisRate);
        });
        if (!excerpt.error.empty()) {
            std::fprintf(stderr, "bench_analysis: %s\n", excerpt.error.c_str());
            return 1;
        }
        detect.time([&] { verdict = cantora::jobs::detect_vocal_track(excerpt.first, excerpt.second); });
        loudness.time([&] { plan = cantora::jobs::plan_song_loudness(song, merge, 44100, -16); });
        if (!plan.error.empty()) {
            std::fprintf(stderr, "bench_analysis: %s\n", plan.error.c_str());
            return 1;
        }
        limited.time([&] {
            cantora::jobs::measure_song_loudness(song, merge,
                                                 cantora::jobs::loudness_chain(plan.gain_db, true, 44100), 44100);
        });
        both.time([&] {
            cantora::jobs::ExcerptCollector collector(0, 1, 30.0, cantora::jobs::kVocalAnalysisRate);
            cantora::jobs::plan_song_loudness(song, merge, 44100, -16, {}, &collector);
            const cantora::jobs::TrackExcerpt gathered = collector.take();
            cantora::jobs::detect_vocal_track(gathered.first, gathered.second);
        });
    }
    decode.print("decode 30 s of two tracks");
    detect.print("detect");
    std::printf("%s\n", cantora::jobs::describe(verdict).c_str());
    loudness.print("loudness of the whole song");
    limited.print("again through gain and limiter");
    std::printf("%s\n", cantora::jobs::describe(plan, -16).c_str());
    both.print("both in one reading, as a song's process");
    return 0;
}
