// Benchmark: what a song's analysis costs. Decodes 30 s from the middle of
// both tracks (mono, 8 kHz) and runs the vocal detector; measures the
// loudness of the whole song through the merge at 44.1 kHz, and once more
// through the gain and limiter (the pass a song with high peaks adds);
// several times, printing the median wall and CPU time of each step.
//
//   bench_analysis [--runs N] SONG
#include "jobs/song_loudness.h"
#include "jobs/track_excerpt.h"
#include "jobs/vocal_detector.h"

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
    std::vector<double> decode_wall, decode_cpu, detect_wall, detect_cpu, loudness_wall, loudness_cpu, limited_wall,
        limited_cpu;
    cantora::jobs::VocalVerdict verdict;
    cantora::jobs::LoudnessPlan plan;
    const std::string merge = "[0:a:0][0:a:1]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";
    for (int run = 0; run < runs; ++run) {
        auto wall = std::chrono::steady_clock::now();
        double cpu = cpu_seconds();
        const cantora::jobs::TrackExcerpt excerpt =
            cantora::jobs::decode_track_excerpt(song, 0, 1, 30.0, cantora::jobs::kVocalAnalysisRate);
        if (!excerpt.error.empty()) {
            std::fprintf(stderr, "bench_analysis: %s\n", excerpt.error.c_str());
            return 1;
        }
        decode_wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
        decode_cpu.push_back(cpu_seconds() - cpu);
        wall = std::chrono::steady_clock::now();
        cpu = cpu_seconds();
        verdict = cantora::jobs::detect_vocal_track(excerpt.first, excerpt.second);
        detect_wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
        detect_cpu.push_back(cpu_seconds() - cpu);

        wall = std::chrono::steady_clock::now();
        cpu = cpu_seconds();
        plan = cantora::jobs::plan_song_loudness(song, merge, 44100, -16);
        if (!plan.error.empty()) {
            std::fprintf(stderr, "bench_analysis: %s\n", plan.error.c_str());
            return 1;
        }
        loudness_wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
        loudness_cpu.push_back(cpu_seconds() - cpu);
        wall = std::chrono::steady_clock::now();
        cpu = cpu_seconds();
        cantora::jobs::measure_song_loudness(song, merge, cantora::jobs::loudness_chain(plan.gain_db, true, 44100),
                                             44100);
        limited_wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count());
        limited_cpu.push_back(cpu_seconds() - cpu);
    }
    std::printf("decode 30 s of two tracks: wall %.3f s, CPU %.3f s\n", median(decode_wall), median(decode_cpu));
    std::printf("detect: wall %.3f s, CPU %.3f s\n", median(detect_wall), median(detect_cpu));
    std::printf("%s\n", cantora::jobs::describe(verdict).c_str());
    std::printf("loudness of the whole song: wall %.3f s, CPU %.3f s\n", median(loudness_wall), median(loudness_cpu));
    std::printf("again through gain and limiter: wall %.3f s, CPU %.3f s\n", median(limited_wall),
                median(limited_cpu));
    std::printf("%s\n", cantora::jobs::describe(plan, -16).c_str());
    return 0;
}
