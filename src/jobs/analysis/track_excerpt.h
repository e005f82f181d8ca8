// Two audio tracks of a song, decoded side by side for analysis: which one
// carries the singer.
#pragma once

#include "engine/ffmpeg_ptr.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

struct SwrContext;

namespace cantora::jobs {

struct TrackExcerpt {
    std::vector<float> first;   // mono, at the rate asked for
    std::vector<float> second;  // the same span of time as first
    std::string error;          // why nothing could be decoded; empty otherwise
};

// Decodes up to seconds from the middle of the song (the whole song when it
// is shorter) of the tracks at the given audio indexes (the demuxer's order,
// "0:a:N"), in one demuxing pass, each down-mixed to mono float at rate Hz,
// both cut to start at the same moment and to the same length.
TrackExcerpt decode_track_excerpt(const std::string& narrow_path, int first_audio, int second_audio, double seconds,
                                  int rate);

// Gathers the excerpt of decode_track_excerpt from frames decoded elsewhere:
// a pass over the whole song that measures its loudness gives the singer's
// excerpt from the same frames.
class ExcerptCollector {
public:
    ExcerptCollector(int first_audio, int second_audio, double seconds, int rate);
    // Another for the same tracks, excerpt and rate: for a part of the song
    // read elsewhere at the same time.
    std::unique_ptr<ExcerptCollector> for_the_same_tracks() const;
    ~ExcerptCollector();
    ExcerptCollector(const ExcerptCollector&) = delete;
    ExcerptCollector& operator=(const ExcerptCollector&) = delete;

    // Finds the two tracks in the opened song and where the excerpt starts;
    // an error in words, or empty.
    std::string prepare(const AVFormatContext& input);
    // The stream indexes of the two tracks, once prepared.
    std::array<int, 2> stream_indexes() const;
    bool wants(int stream_index) const;
    bool finished() const;
    // Where the excerpt starts in the song (s), once prepared.
    double start_seconds() const;
    // A frame of a track decoded with time_base; a negative library code on
    // failure.
    int add(int stream_index, AVRational time_base, AVFrame* frame);
    // What later gathered, from the cut (s) on, after what this one
    // gathered before it: one excerpt, as a reading of the whole would give.
    // later was fed from a little before the cut.
    void append(const ExcerptCollector& later, double cut);
    // Both tracks, from the same moment, the same length.
    TrackExcerpt take();

private:
    struct Track;
    std::array<int, 2> audio_;
    double seconds_;
    int rate_;
    double from_ = 0;
    std::array<std::unique_ptr<Track>, 2> tracks_;
};

// The song opened and probed for its streams; an error in words, or empty.
std::string open_song(const std::string& narrow_path, engine::InputContextPtr& input);

// Where the opened song starts on its clock, and how long it lasts (0 when
// unknown), in seconds.
double song_start_seconds(const AVFormatContext& input);
double song_length_seconds(const AVFormatContext& input);

// The stream indexes of the song's audio streams, in the demuxer's order:
// audio index N ("0:a:N") is element N.
std::vector<int> audio_stream_indexes(const AVFormatContext& input);

// A decoder for the stream, opened; an error in words, or empty.
std::string open_audio_decoder(const AVFormatContext& input, int stream_index, engine::CodecContextPtr& decoder);

}  // namespace cantora::jobs
