/*
 * Opens a media file with libavformat and copies what it finds into plain structs, so that the
 * tests need no FFmpeg types. A failure to open or analyse ends the probe early with a text in
 * error and no streams.
 */
#include "mksample/test_probe.h"

#include "engine/ffmpeg_ptr.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace cantora::mksample::test {

namespace {
// Keeps FFmpeg's chatter out of the test output; errors still show.
const int quiet = [] {
    // The constant exists for this call, which runs during static initialisation. The level
    // applies to the whole process.
    av_log_set_level(AV_LOG_ERROR);
    return 0;
}();
}  // namespace

std::vector<ProbedStream> Probed::media() const
{
    std::vector<ProbedStream> out;
    for (const auto& s : streams)
        if (s.type == "video" || s.type == "audio")
            out.push_back(s);
    return out;
}

Probed probe(const std::string& path)
{
    Probed p;
    AVFormatContext* raw = nullptr;
    // On failure this call frees the context itself, so returning here leaks nothing; afterwards
    // the smart pointer owns it.
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        p.error = "cannot open " + path;
        return p;
    }
    const engine::InputContextPtr ic(raw);
    if (avformat_find_stream_info(ic.get(), nullptr) < 0) {
        p.error = "no stream info in " + path;
        return p;
    }
    p.format = ic->iformat->name;
    // Times count in microseconds, so 530000 becomes 0.53; an unknown time stays 0.
    if (ic->start_time != AV_NOPTS_VALUE)
        p.start_seconds = ic->start_time / double(AV_TIME_BASE);
    if (ic->duration != AV_NOPTS_VALUE)
        p.duration_seconds = ic->duration / double(AV_TIME_BASE);
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream* st = ic->streams[i];
        const AVCodecParameters* par = st->codecpar;
        ProbedStream s;
        // Returns null for an unknown type, which std::string must not be given.
        const char* type = av_get_media_type_string(par->codec_type);
        s.type = type ? type : "unknown";
        s.codec = avcodec_get_name(par->codec_id);
        s.width = par->width;
        s.height = par->height;
        s.sar_num = par->sample_aspect_ratio.num;
        s.sar_den = par->sample_aspect_ratio.den;
        s.rate_num = st->avg_frame_rate.num;
        s.rate_den = st->avg_frame_rate.den;
        s.sample_rate = par->sample_rate;
        s.channels = par->ch_layout.nb_channels;
        p.streams.push_back(s);
    }
    return p;
}

}  // namespace cantora::mksample::test
