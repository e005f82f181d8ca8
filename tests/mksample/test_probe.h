// What libavformat finds in a file, for the mksample tests.
#pragma once

#include <string>
#include <vector>

namespace cantora::mksample::test {

struct ProbedStream {
    std::string type;   // "video", "audio", "data", ...
    std::string codec;  // codec name, e.g. "mpeg2video", "mp2"
    int width = 0;
    int height = 0;
    int sar_num = 0;
    int sar_den = 1;
    int rate_num = 0;  // average frame rate
    int rate_den = 1;
    int sample_rate = 0;
    int channels = 0;
};

struct Probed {
    std::string error;  // empty when the file opened and was probed
    std::string format;
    double start_seconds = 0;
    double duration_seconds = 0;
    std::vector<ProbedStream> streams;

    // The streams that are neither data nor attachments (a DVD's navigation
    // packs show up as a data stream).
    std::vector<ProbedStream> media() const;
};

Probed probe(const std::string& path);

}  // namespace cantora::mksample::test
