// Benchmark: what reading a written song back costs (read_back_output), the
// check a song's process makes before the song may take its name. Reads the
// file several times (it is in the page cache after the first, as a file
// just written is) and prints the median wall and CPU time and what it found.
// bench/output_check.sh sets it against the conversion that wrote the file.
//
//   bench_output_check [--runs N] FILE
#include "jobs/songs/output_check.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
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
    int runs = 7;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            file = argument;
    }
    if (file.empty()) {
        std::fprintf(stderr, "usage: bench_output_check [--runs N] FILE\n");
        return 2;
    }
    std::vector<double> wall, cpu;
    cantora::jobs::WrittenStreams found;
    int alive_calls = 0;
    for (int run = 0; run < runs; ++run) {
        const auto wall_start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_seconds();
        found = cantora::jobs::read_back_output(file, [&] { ++alive_calls; });
        wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count());
        cpu.push_back(cpu_seconds() - cpu_start);
    }
    if (!found.error.empty()) {
        std::fprintf(stderr, "bench_output_check: %s: %s\n", file.c_str(), found.error.c_str());
        return 1;
    }
    std::printf("read back: wall %.4f s, CPU %.4f s (median of %d)\n", median(wall), median(cpu), runs);
    std::printf("found: %" PRId64 " bytes, %d video, %d audio, %" PRId64 " pictures, %.2f s; alive called %d times\n",
                found.bytes, found.video_streams, found.audio_streams, found.pictures, found.seconds, alive_calls);
    return 0;
}
