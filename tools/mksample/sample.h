// Synthetic KTV program streams for tests, benchmarks and the demo.
//
// Everything is written with the FFmpeg library API. The same spec always
// gives the same bytes. A video stream shows a moving picture so encoders do
// real work; every audio channel carries a sine tone of its own frequency, so
// a test can tell which track ended up on which channel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cantora::mksample {

struct Rational {
    int num = 0;
    int den = 1;
};

struct VideoSpec {
    std::string codec = "mpeg2video";  // mpeg2video, mpeg1video, mpeg4, h264 (when an encoder exists)
    int width = 720;
    int height = 576;
    Rational frame_rate{25, 1};
    Rational sample_aspect{64, 45};
};

struct AudioTrackSpec {
    std::string codec = "mp2";  // mp2 or ac3
    int sample_rate = 48000;
    int channels = 2;            // 1, 2 or 6
    std::vector<double> tones_hz;  // one per channel; missing ones get distinct defaults
    double start_seconds = 0.0;     // the track begins this much after the others
    double duration_seconds = 0.0;  // how long it lasts; 0: to the end of the sample
    // When set, the sound instead of the tones: sample n (from the track's
    // start) of channel c at rate Hz, within -1 .. 1. It must give the same
    // value for the same arguments, or the same spec gives other bytes.
    std::function<double(int channel, std::int64_t n, int rate)> signal{};
};

struct SampleSpec {
    std::vector<VideoSpec> videos{VideoSpec{}};  // empty: no video; two: two video streams
    std::vector<AudioTrackSpec> audio;
    std::string format = "dvd";                  // dvd, vob, mpeg, vcd (a container short name)
    double duration_seconds = 2.0;
    double start_offset_seconds = 0.0;           // timestamps begin this late
};

// Writes the sample to path. Returns an empty string on success, else a
// message saying what failed (a partly written file is removed).
//
// Streams are written in this order: the videos in spec order, then the audio
// tracks in spec order, and a demuxer finds them in that order too.
// Codecs are looked up by codec name ("h264" uses libx264 when it exists) or
// by encoder name. Video is YUV 4:2:0 at about half a bit per pixel (5.2
// Mbit/s for 720x576 at 25 fps, at most 8 Mbit/s; mpeg1video in "vcd" a
// constant 1.15 Mbit/s), GOP 12 at 25 fps and 15 otherwise, two B-frames for
// mpeg1video/mpeg2video, one encoder thread. "dvd" and "vcd" use the mux
// rates of those standards (10.08 and 1.4112 Mbit/s; a VCD file is padded to
// its constant rate) when the streams fit in them. MPEG-2 can only store the display aspect ratios 1:1,
// 4:3, 16:9 and 2.21:1, so a sample aspect that gives none of those comes back
// rounded; 720x576 with 64:45 (16:9) or 16:15 (4:3) and 720x480 with 32:27 or
// 8:9 come back as given.
//
// Audio channels take FFmpeg's default layout for their count: mono, stereo,
// and 5.1 (FL FR FC LFE SL SR) for 6. Bit rates: mp2 224 kbit/s stereo and
// 128 mono (128 and 64 below 32000 Hz), ac3 192 stereo, 96 mono, 448 for 5.1
// at 48000 Hz and 320 below. mp2 takes 1 or 2 channels at 16000 to 48000 Hz,
// ac3 up to 6 channels at 32000, 44100 or 48000 Hz.
//
// Format "dvd" also writes DVD navigation packs; libavformat's demuxer shows
// them as a data stream (codec dvd_nav_packet) ahead of the others, as it
// does for a real disc's VOB. "vob", "mpeg" and "vcd" have none.
//
// Timestamps: the earliest decode timestamp of a sample is 0.5 s (the usual
// preload of libavformat's MPEG muxers) plus start_offset_seconds, so a
// sample probes with a start time of about 0.53 s plus the offset, in every
// format (the clock reference still starts at 0: the first picture is due
// start_offset_seconds later than usual). The offset can be 0 to 1000 s.
std::string write_sample(const SampleSpec& spec, const std::string& path);

// The tone every channel gets when AudioTrackSpec::tones_hz names none,
// for track t (0-based, among the audio tracks) and channel c (0-based):
//   300 + 200 * (8 * t + c) Hz
// so track 0 gets 300, 500, 700, ... and track 1 gets 1900, 2100, 2300, ...;
// the low-frequency channel of a 6-channel (5.1) track, channel 3, gets
// 100 + 20 * t Hz instead, since AC-3 keeps only the lowest few hundred Hz
// there. A tone must be below 45 % of the sample rate or write_sample
// refuses it; to be found again after coding it should stay below a quarter
// of the sample rate (MP2 drops the higher bands, AC-3 couples the highest
// frequencies of the channels), which the defaults do for four tracks at
// 32000 Hz and more, and for three stereo tracks at 16000 Hz.
double default_tone_hz(int track, int channel, int channels);

// The tones the channels of track t carry: tones_hz, completed by the
// defaults above (one entry per channel).
std::vector<double> track_tones(const AudioTrackSpec& track, int track_index);

}  // namespace cantora::mksample
