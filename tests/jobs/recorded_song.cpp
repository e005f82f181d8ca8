/*
 * Builds audio material for tests that must tell a vocal track from a karaoke track.
 * recorded_songs() cuts band and guitar stems out of installed game songs, has fluidsynth and
 * espeak-ng produce sung, played and spoken parts, and brings those parts to the level of the
 * band. ktv_cases() then combines the parts, through the small sample-processing functions, into
 * labelled pairs of tracks. The cases hold pointers into the song vector and make their audio when
 * called, so that vector must stay alive and unmoved while they are used. Failures travel upwards
 * as empty sample vectors and become a message in recorded_songs().
 */
#include "recorded_song.h"

#include "engine/ffmpeg_ptr.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace cantora::test {

namespace {

namespace fs = std::filesystem;

constexpr char kSongsFolder[] = "/usr/share/games/fretsonfire/data/songs";
constexpr char kSoundfont[] = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
constexpr double kSlot = 2;  // seconds of quiet between songs in one rendering

// swr_free wants the address of a pointer so that it can null it; the by-value parameter supplies
// a local one.
struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

// `seconds` of a sound file from `start` (negative: the middle), mono at
// kRecordedRate. Both stems of a song go through the same steps, so they
// stay aligned to the sample.
Samples decode(const std::string& path, double start, double seconds)
{
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return {};
    engine::InputContextPtr format(raw);
    if (avformat_find_stream_info(format.get(), nullptr) < 0)
        return {};
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (index < 0)
        return {};
    engine::CodecContextPtr decoder(avcodec_alloc_context3(codec));
    const AVStream* stream = format->streams[index];
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream->codecpar) < 0
        || avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return {};
    // The container's duration counts in AV_TIME_BASE units. For a 200 s file and 20 s wanted,
    // start becomes (200 - 20) / 2 = 90. A file shorter than the request would give a negative
    // middle, which the max turns into 0.
    if (start < 0)
        start = std::max(0.0, (format->duration / double(AV_TIME_BASE) - seconds) / 2);
    // Aims a second early and lets the demuxer land at or before that point, so decoding is under
    // way before the first sample that is kept. The surplus is measured from the first frame's
    // timestamp and cut off at the end.
    if (start > 1)
        av_seek_frame(format.get(), -1, static_cast<std::int64_t>((start - 1) * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);

    SwrContext* resampler_raw = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&resampler_raw, &mono, AV_SAMPLE_FMT_FLT, kRecordedRate, &decoder->ch_layout,
                            decoder->sample_fmt, decoder->sample_rate, 0, nullptr) < 0)
        return {};
    std::unique_ptr<SwrContext, ResamplerFreer> resampler(resampler_raw);
    if (swr_init(resampler.get()) < 0)
        return {};

    engine::PacketPtr packet(av_packet_alloc());
    engine::FramePtr frame(av_frame_alloc());
    Samples out;
    double first = -1;  // seconds of the first decoded sample
    // The exact length of a successful result; a file that cannot fill it gives an empty one
    // instead of a short one.
    const std::size_t wanted = static_cast<std::size_t>(seconds * kRecordedRate);
    // Appends one frame to out, resampled. A null input makes the resampler hand over the samples
    // it still holds back.
    const auto take = [&](const AVFrame* input) {
        // An upper bound that counts samples buffered from earlier calls. out grows by it first,
        // as the resize may move the storage the plane pointer refers to, and then shrinks to what
        // was really made.
        const int room = swr_get_out_samples(resampler.get(), input ? input->nb_samples : 0);
        const std::size_t at = out.size();
        out.resize(at + std::max(room, 0));
        std::uint8_t* planes[] = {reinterpret_cast<std::uint8_t*>(out.data() + at)};
        const int made = swr_convert(resampler.get(), planes, room,
                                     input ? const_cast<const std::uint8_t**>(input->extended_data) : nullptr,
                                     input ? input->nb_samples : 0);
        out.resize(at + std::max(made, 0));
    };
    // Counts from the first decoded sample, not from start: with start at 90 s and a first frame
    // at 88.9 s, 1.1 s more than the wanted length must be there before reading can stop.
    const auto enough = [&] {
        return first >= 0 && out.size() >= wanted + static_cast<std::size_t>((start - first) * kRecordedRate);
    };
    bool ended = false;
    while (!ended && !enough()) {
        if (av_read_frame(format.get(), packet.get()) < 0) {
            // A null packet puts the decoder into draining, so the receive loop below still
            // collects the frames it had kept back at the end of the file.
            avcodec_send_packet(decoder.get(), nullptr);
            ended = true;
        } else if (packet->stream_index == index) {
            avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
        } else {
            av_packet_unref(packet.get());
            continue;
        }
        // One packet may yield no frame or several, so the decoder is emptied before the next
        // packet is sent.
        while (avcodec_receive_frame(decoder.get(), frame.get()) >= 0) {
            if (first < 0)
                first = frame->best_effort_timestamp == AV_NOPTS_VALUE
                            ? 0
                            : frame->best_effort_timestamp * av_q2d(stream->time_base);
            take(frame.get());
            av_frame_unref(frame.get());
        }
    }
    take(nullptr);
    // Samples between the first decoded one and start. A frame at 88.9 s with start at 90 s skips
    // 1.1 s; a first frame later than start skips nothing.
    const auto skip = static_cast<std::size_t>(std::max(0.0, (start - std::max(first, 0.0)) * kRecordedRate));
    if (out.size() < skip + wanted)
        return {};
    return Samples(out.begin() + static_cast<std::ptrdiff_t>(skip),
                   out.begin() + static_cast<std::ptrdiff_t>(skip + wanted));
}

// Runs a program found through PATH and waits for it; true only for a normal exit with status 0.
// No shell is involved, so spaces and commas in an argument need no quoting. Taking the strings by
// value gives execvp writable text that outlives the pointers in argv.
bool run(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execvp(argv[0], argv.data());
        // _exit leaves without running the parent's exit handlers or flushing its copied buffers.
        // A program that could not be started thus ends as status 127, which the parent reports as
        // false.
        _exit(127);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A standard MIDI file, one track, 960 ticks a second.
class MidiTrack {
public:
    // Events may be added in any time order, since write() sorts them. Times round to the nearest
    // tick: 0.01 s is 9.6 ticks and becomes 10.
    void at(double seconds, std::initializer_list<std::uint8_t> bytes)
    {
        events_.push_back({static_cast<std::uint32_t>(std::lround(seconds * 960)), order_++, bytes});
    }
    void bend(double seconds, double semitones)  // the default range: two semitones
    {
        // The wheel's centre is 8192 and its 14 bits end at 16383. One semitone up gives 8192 +
        // 4096 = 12288, sent as low seven bits 0 and high seven bits 96; two semitones would give
        // 16384 and are clamped to 16383.
        const int value = std::clamp(8192 + static_cast<int>(std::lround(semitones / 2 * 8192)), 0, 16383);
        at(seconds, {0xE0, static_cast<std::uint8_t>(value & 0x7F), static_cast<std::uint8_t>(value >> 7)});
    }
    void write(const fs::path& path)
    {
        // Deltas are unsigned, so ticks must not go backwards. The stable sort also keeps events
        // of one tick in the order they were added, which puts the program change ahead of a note
        // at time 0.
        std::stable_sort(events_.begin(), events_.end(),
                         [](const Event& x, const Event& y) { return x.tick < y.tick; });
        std::vector<std::uint8_t> body;
        // Tempo 500 000 us a beat with 480 ticks a beat: 960 ticks a second.
        body.insert(body.end(), {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
        std::uint32_t last = 0;
        for (const Event& event : events_) {
            std::uint32_t delta = event.tick - last;
            last = event.tick;
            // Deltas are stored seven bits a byte, highest group first, with the top bit set on
            // all but the last. The loop collects them lowest first and the next one reverses
            // them: 200 gives 0x48, then 0x81, and is written 0x81 0x48. Five groups hold 35 bits,
            // enough for any 32-bit delta.
            std::uint8_t bytes[5];
            int count = 0;
            bytes[count++] = delta & 0x7F;
            while (delta >>= 7)
                bytes[count++] = 0x80 | (delta & 0x7F);
            while (count)
                body.push_back(bytes[--count]);
            body.insert(body.end(), event.bytes.begin(), event.bytes.end());
        }
        body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
        std::ofstream out(path, std::ios::binary);
        // Format 0 with a single track; the last two bytes, 0x01E0, are the 480 ticks a beat that
        // the tempo above relies on. Changing one without the other changes the speed of the tune.
        const std::uint8_t header[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0};
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        const std::uint32_t size = static_cast<std::uint32_t>(body.size());
        // The length comes before the data and in big-endian order, which is why the track is
        // first built whole in memory.
        const std::uint8_t track[] = {'M', 'T', 'r', 'k', std::uint8_t(size >> 24), std::uint8_t(size >> 16),
                                      std::uint8_t(size >> 8), std::uint8_t(size)};
        out.write(reinterpret_cast<const char*>(track), sizeof track);
        out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    }

private:
    struct Event {
        std::uint32_t tick;
        int order;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Event> events_;
    int order_ = 0;
};

// Times in seconds from the start of the song's own slot; pitch is a MIDI note number before any
// transposition.
struct Note {
    double start, length;
    int pitch;
};

// A tune in phrases of three to five seconds with breaths between, in a
// major scale over an octave from a low singing root.
std::vector<Note> tune(std::uint32_t seed, double seconds)
{
    // The generator's sequence is fixed by the C++ standard and is used here through plain
    // remainders, so a seed gives the same tune everywhere. Adding or reordering a draw changes
    // the notes that follow.
    std::mt19937 random(seed);
    const int root = 55 + static_cast<int>(random() % 7);
    constexpr int kScale[] = {0, 2, 4, 5, 7, 9, 11, 12};
    std::vector<Note> notes;
    double t = 0.3;
    int degree = 2;
    while (t < seconds) {
        // A phrase lasts 3 to 4.999 s, but this limits where notes may start: the last one can
        // ring past phrase_end.
        const double phrase_end = std::min(seconds, t + 3 + (random() % 2000) / 1000.0);
        while (t < phrase_end) {
            const double length = 0.3 + (random() % 600) / 1000.0;
            // Moves by at most two steps of the scale and stops at its ends, so pitches stay
            // between root and root + 12.
            degree = std::clamp(degree + static_cast<int>(random() % 5) - 2, 0, 7);
            // The last note is cut at the end of the song, so no note runs into the quiet between
            // slots.
            notes.push_back({t, std::min(length, seconds - t), root + kScale[degree]});
            // Within a phrase the next note starts exactly where this one ends; play() recognises
            // joined notes by that.
            t += length;
        }
        t += 0.6 + (random() % 600) / 1000.0;
    }
    return notes;
}

// Each song's tune in its own slot of the rendering; a singer's pitch
// glides into some notes, wavers (vibrato from a fifth of a second in) and
// jitters; an instrument holds its pitch.
void play(MidiTrack& midi, const std::vector<Note>& notes, double offset, int transpose, bool sung,
          std::uint32_t seed)
{
    // Seeded separately from the tune, so two renderings of the same notes with the same seed get
    // the same glides and wavering. Sung parts need at least one note, as the closing bend reads
    // the last one.
    std::mt19937 random(seed);
    std::normal_distribution<double> jitter(0, 0.04);
    const Note* previous = nullptr;
    for (const Note& note : notes) {
        const double start = offset + note.start;
        const int pitch = note.pitch + transpose;
        midi.at(start, {0x90, static_cast<std::uint8_t>(pitch), static_cast<std::uint8_t>(90 + random() % 20)});
        // Released a little before the next note starts, so that a repeated pitch is struck anew
        // and not ended by the earlier note's release.
        midi.at(start + note.length * 0.95, {0x80, static_cast<std::uint8_t>(pitch), 64});
        if (sung) {
            // Only a note joined to the one before may glide, and then four times in ten. After a
            // breath of at least 0.6 s the comparison fails, and the first note of a song has no
            // previous one.
            const bool glide = previous && previous->start + previous->length > note.start - 0.01 && random() % 10 < 4;
            // Limited to two semitones, the reach of the pitch wheel. Going from pitch 60 to 62
            // gives -2: the new note begins bent down to the old pitch.
            const double from = glide ? std::clamp(double(previous->pitch - note.pitch), -2.0, 2.0) : 0;
            const double rate = 4.8 + (random() % 150) / 100.0, depth = 0.2 + (random() % 30) / 100.0;
            double wander = 0;
            for (double t = 0; t < note.length; t += 0.01) {
                // A random walk pulled back towards zero by a tenth at each 10 ms step, so the
                // pitch drifts smoothly; its spread settles near 0.09 semitones.
                wander = 0.9 * wander + jitter(random);
                double bend = wander;
                // The glide fades in a straight line over the first tenth of a second: from -2,
                // the bend is -1 after 0.05 s.
                if (t < 0.1)
                    bend += from * (1 - t / 0.1);
                // The vibrato grows from nothing at 0.2 s to its full depth at 0.4 s, so it sets
                // in without a jump in pitch.
                if (t > 0.2)
                    bend += depth * std::min(1.0, (t - 0.2) / 0.2) * std::sin(2 * std::numbers::pi * rate * (t - 0.2));
                midi.bend(start + t, bend);
            }
        }
        previous = &note;
    }
    // The wheel keeps its last position until told otherwise; this centres it after the song's
    // last note.
    if (sung)
        midi.bend(offset + notes.back().start + notes.back().length, 0);
}

// The tunes of every song rendered by one patch, one song per slot.
std::vector<Samples> render(const fs::path& folder, const std::string& name, int program,
                            const std::vector<std::vector<Note>>& tunes, double seconds, int transpose, bool sung)
{
    MidiTrack midi;
    // Program numbers count from zero in the General MIDI set, so 73 is the flute and 0 the grand
    // piano.
    midi.at(0, {0xC0, static_cast<std::uint8_t>(program)});
    midi.at(0, {0xB0, 7, 110});
    // With 20 s songs a slot is 22 s, so the third song starts at 44 s. The seed depends on the
    // song alone, so the sung patches waver alike, and the harmony keeps its distance from the
    // voice it accompanies.
    for (std::size_t i = 0; i < tunes.size(); ++i)
        play(midi, tunes[i], double(i) * (seconds + kSlot), transpose, sung, 97 + static_cast<std::uint32_t>(i));
    const fs::path mid = folder / (name + ".mid"), raw = folder / (name + ".raw");
    midi.write(mid);
    // One run covers the tunes of all songs. Reverb and chorus are switched off, which leaves such
    // effects to the functions below, and the raw output has no header to skip.
    if (!run({"fluidsynth", "-n", "-i", "-q", "-R", "0", "-C", "0", "-g", "0.5", "-r",
              std::to_string(kRecordedRate), "-T", "raw", "-O", "float", "-F", raw.string(), kSoundfont,
              mid.string()}))
        return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> stereo(bytes.size() / sizeof(float));
    // Copied as bytes into a float vector, which gives the samples proper alignment; an incomplete
    // float at the end is dropped.
    std::copy_n(bytes.data(), stereo.size() * sizeof(float), reinterpret_cast<char*>(stereo.data()));
    const auto slot = static_cast<std::size_t>((seconds + kSlot) * kRecordedRate);
    const auto length = static_cast<std::size_t>(seconds * kRecordedRate);
    std::vector<Samples> out;
    for (std::size_t i = 0; i < tunes.size(); ++i) {
        Samples song(length, 0.0f);
        for (std::size_t n = 0; n < length; ++n) {
            // Left and right samples alternate, so frame f sits at 2f and 2f + 1. Frames past the
            // end of the rendering keep the zero they were filled with, and each song comes out at
            // full length.
            const std::size_t at = 2 * (i * slot + n);
            if (at + 1 < stereo.size())
                song[n] = 0.5f * (stereo[at] + stereo[at + 1]);
        }
        out.push_back(std::move(song));
    }
    return out;
}

constexpr const char* kLines[] = {
    "the night is long and the road goes on, I hear your voice in the morning light",
    "come back to me, my love, the river runs so far away from home",
    "we were young and the stars were bright, dancing slowly through the summer rain",
    "hold my hand and never let me go, the world is turning round and round",
    "every time I close my eyes I see the city lights and you",
    "sing it loud and sing it clear, the moon is high above the sea",
    "far away the wind is calling, all the flowers fall like snow",
    "tell me why the sky is crying, tell me where the birds have gone",
};

// Lines spoken at a singer's pace, the pauses of their commas and stops
// for breaths.
Samples speak(const fs::path& folder, std::size_t index, double seconds)
{
    const fs::path wav = folder / ("speech" + std::to_string(index) + ".wav");
    std::string text;
    // About seven seconds a line.
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds / 5) + 2; ++i)
        text += std::string(kLines[(index + i) % std::size(kLines)]) + ". ";
    // Odd songs get another voice than even ones, and the pitch setting runs through 35, 40, 45,
    // 50 and 55, so neighbouring songs do not sound alike.
    if (!run({"espeak-ng", "-v", index % 2 ? "en+f3" : "en", "-s", "135", "-p", std::to_string(35 + 5 * (index % 5)),
              "-w", wav.string(), text}))
        return {};
    return decode(wav.string(), 0, seconds);
}

// Moves the RMS level to db, by the same scale as rms_db(). A silent input asks for a huge gain
// but stays silent, as its samples are zero.
Samples normalised(Samples samples, double db)
{
    const double change = db - rms_db(samples);
    return gained(std::move(samples), change);
}

}  // namespace

// Refers to a member of this song, so the result is valid only as long as the song is. A value
// other than Choir or Oohs gives the speech.
const Samples& RecordedSong::voice(Voice which) const
{
    return which == Voice::Choir ? choir : which == Voice::Oohs ? oohs : speech;
}

// The same arrangement for the guide instruments, with the piano as the fallback.
const Samples& RecordedSong::guide(Guide which) const
{
    return which == Guide::Flute ? flute : which == Guide::Saxophone ? saxophone : piano;
}

// error must be empty on entry, since the loop over the songs runs only while it is. On failure it
// holds the reason and the result is empty; songs finished before the failure are dropped too.
std::vector<RecordedSong> recorded_songs(double seconds, std::string& error)
{
    std::vector<fs::path> folders;
    std::error_code failed;
    // The error_code overload makes a missing folder, or a plain file among the sets, count as
    // empty, so a missing installation ends in the message below.
    for (const auto& set : fs::directory_iterator(kSongsFolder, failed))
        for (const auto& song : fs::directory_iterator(set.path(), failed))
            if (fs::exists(song.path() / "song.ogg") && fs::exists(song.path() / "guitar.ogg"))
                folders.push_back(song.path());
    if (folders.empty()) {
        error = std::string("no recorded songs in ") + kSongsFolder + " (fretsonfire-songs-muldjord, -sectoid)";
        return {};
    }
    if (!fs::exists(kSoundfont)) {
        error = std::string("no soundfont ") + kSoundfont + " (fluid-soundfont-gm)";
        return {};
    }
    // Directory order is unspecified, and a song's position picks its tune, its slot, its speaker
    // and later its voices. Sorting keeps these the same from run to run.
    std::sort(folders.begin(), folders.end());

    // mkdtemp replaces the six X characters in place, so it needs a writable string, and
    // afterwards pattern is the real path.
    std::string pattern = (fs::temp_directory_path() / "cantora-recorded-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        error = "cannot make a temporary folder";
        return {};
    }
    const fs::path work = pattern;
    std::vector<std::vector<Note>> tunes;
    for (std::size_t i = 0; i < folders.size(); ++i)
        tunes.push_back(tune(11 + static_cast<std::uint32_t>(i), seconds));
    // Each vector holds one entry per song in the order of folders, or nothing when the rendering
    // failed; the size checks below detect that. The harmony lies four semitones above the voice,
    // the flute and piano an octave above it.
    const auto choir = render(work, "choir", 52, tunes, seconds, 0, true);
    const auto oohs = render(work, "oohs", 53, tunes, seconds, 0, true);
    const auto harmony = render(work, "harmony", 53, tunes, seconds, 4, true);
    const auto flute = render(work, "flute", 73, tunes, seconds, 12, false);
    const auto saxophone = render(work, "saxophone", 65, tunes, seconds, 0, false);
    const auto piano = render(work, "piano", 0, tunes, seconds, 12, false);

    std::vector<RecordedSong> songs;
    for (std::size_t i = 0; i < folders.size() && error.empty(); ++i) {
        RecordedSong song;
        song.name = folders[i].filename().string();
        // Both stems use -1 for the middle, so they line up when their files have the same
        // duration.
        song.band = decode((folders[i] / "song.ogg").string(), -1, seconds);
        song.guitar = decode((folders[i] / "guitar.ogg").string(), -1, seconds);
        song.speech = speak(work, i, seconds);
        if (song.band.empty() || song.guitar.empty())
            error = "cannot read the stems of " + folders[i].string();
        else if (choir.size() != folders.size() || oohs.size() != folders.size() || harmony.size() != folders.size()
                 || flute.size() != folders.size() || saxophone.size() != folders.size()
                 || piano.size() != folders.size())
            error = "cannot render the tunes (fluidsynth)";
        else if (song.speech.empty())
            error = "cannot speak the lines (espeak-ng)";
        if (!error.empty())
            break;
        // Every part at the level of the whole band, so a test's levels read
        // as in a mixing desk.
        const double level = rms_db(sum(song.band, song.guitar));
        song.choir = normalised(choir[i], level);
        song.oohs = normalised(oohs[i], level);
        song.harmony = normalised(harmony[i], level);
        song.flute = normalised(flute[i], level);
        song.saxophone = normalised(saxophone[i], level);
        song.piano = normalised(piano[i], level);
        song.speech = normalised(song.speech, level);
        songs.push_back(std::move(song));
    }
    // Errors after the folder was made leave the loop by break and not by return, so the temporary
    // files are removed on those paths as well.
    fs::remove_all(work, failed);
    if (!error.empty())
        songs.clear();
    return songs;
}

// Level relative to an RMS of 1: a constant 0.5 gives about -6 dB. The small addend keeps the
// logarithm finite, so silence and an empty vector both read -200 dB.
double rms_db(const Samples& samples)
{
    double sum = 0;
    for (const float s : samples)
        sum += double(s) * s;
    return 10 * std::log10(sum / std::max<std::size_t>(1, samples.size()) + 1e-20);
}

// Amplitude scaling, so 6 dB is a factor of about 1.995; nothing is clipped, and samples may go
// beyond 1.
Samples gained(Samples samples, double db)
{
    const auto factor = static_cast<float>(std::pow(10.0, db / 20));
    for (float& s : samples)
        s *= factor;
    return samples;
}

// The result has the length of x: a shorter y leaves the rest of x as it is, and the excess of a
// longer y is ignored.
Samples sum(const Samples& x, const Samples& y)
{
    Samples out = x;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i)
        out[i] += y[i];
    return out;
}

// Keeps the length by dropping the last count samples, so the pair stays equally long. count must
// not be negative; a delay of the whole length or more gives silence.
Samples delayed(const Samples& samples, int count)
{
    Samples out(samples.size(), 0.0f);
    if (static_cast<std::size_t>(count) < samples.size())
        std::copy(samples.begin(), samples.end() - count, out.begin() + count);
    return out;
}

Samples low_shelf(const Samples& samples, double db)
{
    // One pole at about 200 Hz; the low part added or taken at its level.
    const double lift = std::pow(10.0, db / 20) - 1;
    Samples out(samples.size());
    double low = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        low += 0.145 * (samples[i] - low);
        out[i] = static_cast<float>(samples[i] + lift * low);
    }
    return out;
}

// A gentle one-pole low-pass: steady signals pass in full, while the highest frequency the rate
// can carry keeps 0.8 / 1.2, about two thirds of its amplitude.
Samples high_cut(const Samples& samples)
{
    Samples out(samples.size());
    double low = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        low += 0.8 * (samples[i] - low);
        out[i] = static_cast<float>(low);
    }
    return out;
}

Samples compressed(const Samples& samples)
{
    float peak = 0;
    for (const float s : samples)
        peak = std::max(peak, std::abs(s));
    // 20 dB below the loudest sample, so the effect does not depend on the input's level. For
    // silence both threshold and envelope are 0, the comparison fails, and no division by zero
    // takes place.
    const double threshold = peak * 0.1;
    const double attack = 1 - std::exp(-1.0 / (0.01 * kRecordedRate));
    const double release = 1 - std::exp(-1.0 / (0.1 * kRecordedRate));
    Samples out(samples.size());
    double envelope = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double level = std::abs(samples[i]);
        // Follows rises with a time constant of 10 ms and falls with one of 100 ms, so the gain
        // does not follow the single swings of the wave.
        envelope += (level > envelope ? attack : release) * (level - envelope);
        // A ratio of four to one: an envelope 12 dB above the threshold is lowered by 9 dB and
        // ends 3 dB above it.
        const double gain = envelope > threshold ? std::pow(threshold / envelope, 0.75) : 1.0;
        out[i] = static_cast<float>(samples[i] * gain);
    }
    return gained(std::move(out), rms_db(samples) - rms_db(out));
}

Samples reverberated(const Samples& samples)
{
    // Four combs in parallel, two all-passes after: a small hall.
    constexpr int kCombs[] = {239, 269, 293, 317};
    constexpr int kPasses[] = {40, 13};
    Samples wet(samples.size(), 0.0f);
    for (const int length : kCombs) {
        // The comb delays are four times the listed numbers, 956 to 1268 samples. The lengths
        // differ so that the repeats of the four lines do not pile up at the same moments.
        std::vector<double> line(static_cast<std::size_t>(length) * 4, 0.0);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::size_t at = i % line.size();
            // The line is read before it is overwritten, which makes the delay its full length.
            // Feedback of 0.8 must stay below 1, or the repeats would grow instead of dying away.
            const double out = line[at];
            line[at] = samples[i] + 0.8 * out;
            wet[i] += static_cast<float>(out / 4);
        }
    }
    for (const int length : kPasses) {
        std::vector<double> line(static_cast<std::size_t>(length), 0.0);
        for (std::size_t i = 0; i < wet.size(); ++i) {
            const std::size_t at = i % line.size();
            const double delayed_value = line[at];
            // Feedback and feedforward use the same 0.5 with opposite signs. That makes the stage
            // all-pass: it smears the echoes in time and leaves the strength of each frequency
            // alone.
            const double in = wet[i] + 0.5 * delayed_value;
            line[at] = in;
            wet[i] = static_cast<float>(delayed_value - 0.5 * in);
        }
    }
    // The untouched signal with the reverberation 6 dB down; the tail past the last sample is cut,
    // so the length stays the same.
    return sum(samples, gained(std::move(wet), -6));
}

Samples chorused(const Samples& samples)
{
    Samples out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The delay swings between 15 and 25 ms, 0.8 times a second, which bends the pitch of the
        // copy slightly up and down.
        const double delay = (0.02 + 0.005 * std::sin(2 * std::numbers::pi * 0.8 * double(i) / kRecordedRate))
                             * kRecordedRate;
        const double at = double(i) - delay;
        double voice = 0;
        // Until the delay has passed there is nothing to read, and the output is the dry signal at
        // 0.7. After that the position falls between samples: 10.25 takes three quarters of sample
        // 10 and one quarter of sample 11.
        if (at >= 0) {
            const auto whole = static_cast<std::size_t>(at);
            const double part = at - double(whole);
            voice = samples[whole] * (1 - part) + samples[std::min(whole + 1, samples.size() - 1)] * part;
        }
        out[i] = static_cast<float>(0.7 * samples[i] + 0.7 * voice);
    }
    return out;
}

Samples echoed(const Samples& samples)
{
    constexpr std::size_t kDelay = kRecordedRate / 4;
    Samples out = samples;
    // Reads from out and not from samples, so echoes are echoed in turn: 0.35 after a quarter of a
    // second, about 0.12 after half a second. The loop must run forwards for that.
    for (std::size_t i = kDelay; i < out.size(); ++i)
        out[i] += 0.35f * out[i - kDelay];
    return out;
}

// Silences the first half and keeps the length; of an odd count the smaller part is silenced, 2
// samples out of 5.
Samples second_half_only(Samples samples)
{
    std::fill(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2), 0.0f);
    return samples;
}

}  // namespace cantora::test

namespace cantora::test {

const char* name_of(SongKind kind)
{
    // Without a default label the compiler can warn when a new kind has no name here; the return
    // after the switch covers values outside the enumeration.
    switch (kind) {
    case SongKind::Ordinary: return "ordinary";
    case SongKind::Effect: return "effect on one mix";
    case SongKind::InstrumentLevel: return "one instrument's level";
    case SongKind::GuideMelody: return "guide melody";
    case SongKind::Control: return "control";
    }
    return "?";
}

// For each song, 24 variants in both orders and 5 controls make 53 cases. Building the list
// produces no audio; that happens when a case's function is called.
std::vector<KtvCase> ktv_cases(const std::vector<RecordedSong>& songs)
{
    using Karaoke = std::function<Samples(const RecordedSong&)>;
    struct Variant {
        SongKind kind;
        std::string label;
        double voice_db;
        Karaoke karaoke;  // the karaoke track
        std::function<Samples(const RecordedSong&, const Samples&)> vocal;  // the vocal track, from its voice
    };
    const auto mix = [](const RecordedSong& song) { return sum(song.band, song.guitar); };
    const auto with_voice = [mix](const RecordedSong& song, const Samples& voice) { return sum(mix(song), voice); };
    // Turns a change to the samples into a recipe for the karaoke track. The captures are copies
    // because the recipe outlives this call.
    const auto karaoke = [mix](std::function<Samples(Samples)> change) {
        return [mix, change](const RecordedSong& song) { return change(mix(song)); };
    };
    const auto same = [](Samples x) { return x; };
    std::vector<Variant> variants = {
        {SongKind::Ordinary, "plain", 0, karaoke(same), with_voice},
        {SongKind::Ordinary, "voice -15 dB", -15, karaoke(same), with_voice},
        {SongKind::Ordinary, "voice +3 dB", 3, karaoke(same), with_voice},
        {SongKind::Ordinary, "karaoke +6 dB", 0, karaoke([](Samples x) { return gained(std::move(x), 6); }), with_voice},
        {SongKind::Ordinary, "karaoke -6 dB", 0, karaoke([](Samples x) { return gained(std::move(x), -6); }),
         with_voice},
        {SongKind::Ordinary, "karaoke 50 ms late", 0, karaoke([](Samples x) { return delayed(x, 400); }), with_voice},
        {SongKind::Ordinary, "karaoke bass +6 dB", 0, karaoke([](Samples x) { return low_shelf(x, 6); }), with_voice},
        {SongKind::Ordinary, "karaoke treble cut", 0, karaoke([](Samples x) { return high_cut(x); }), with_voice},
        {SongKind::Ordinary, "karaoke compressed", 0, karaoke([](Samples x) { return compressed(x); }), with_voice},
        {SongKind::Ordinary, "backing vocals in both", 0,
         [mix](const RecordedSong& song) { return sum(mix(song), gained(song.harmony, -8)); },
         [mix](const RecordedSong& song, const Samples& voice) {
             return sum(sum(mix(song), gained(song.harmony, -8)), voice);
         }},
        {SongKind::Ordinary, "voice in the second half only", 0, karaoke(same),
         [mix](const RecordedSong& song, const Samples& voice) { return sum(mix(song), second_half_only(voice)); }},
        {SongKind::Effect, "karaoke reverberated", 0, karaoke([](Samples x) { return reverberated(x); }), with_voice},
        {SongKind::Effect, "karaoke chorus", 0, karaoke([](Samples x) { return chorused(x); }), with_voice},
        {SongKind::Effect, "karaoke echo", 0, karaoke([](Samples x) { return echoed(x); }), with_voice},
        {SongKind::Effect, "vocal mix reverberated", 0, karaoke(same),
         [with_voice](const RecordedSong& song, const Samples& voice) {
             return reverberated(with_voice(song, voice));
         }},
    };
    // Only the karaoke track's guitar moves, so the two tracks differ by some guitar as well as by
    // the voice. std::to_string brings its own minus sign, hence the added plus alone.
    for (const double db : {-10.0, -6.0, -3.0, 3.0, 6.0, 10.0})
        variants.push_back({SongKind::InstrumentLevel, "karaoke guitar " + std::string(db > 0 ? "+" : "")
                                                           + std::to_string(int(db)) + " dB",
                            0,
                            [db](const RecordedSong& song) { return sum(song.band, gained(song.guitar, db)); },
                            with_voice});

    std::vector<KtvCase> cases;
    static constexpr Voice kVoices[] = {Voice::Choir, Voice::Oohs, Voice::Speech};
    static constexpr const char* kVoiceNames[] = {"choir", "oohs", "speech"};
    // Both orders of one song's two tracks.
    const auto add = [&cases](const RecordedSong* song, std::size_t voice_index, const Variant& variant) {
        const std::string label = song->name + ", " + kVoiceNames[voice_index] + ", " + variant.label;
        // Captures the variant by value, since the guide variants below are temporaries, but the
        // song by pointer.
        const auto make = [song, variant, voice_index]() {
            const Samples voice = gained(song->voice(kVoices[voice_index]), variant.voice_db);
            return std::pair{variant.vocal(*song, voice), variant.karaoke(*song)};
        };
        cases.push_back({variant.kind, label + " (vocal first)", 1, make});
        // Makes the same two tracks and swaps them, so both cases hold the same audio in opposite
        // order.
        cases.push_back({variant.kind, label + " (vocal second)", 2, [make] {
                             auto [vocal, karaoke] = make();
                             return std::pair{std::move(karaoke), std::move(vocal)};
                         }});
    };
    constexpr Guide kGuides[] = {Guide::Flute, Guide::Saxophone, Guide::Piano};
    constexpr const char* kGuideNames[] = {"flute", "saxophone", "piano"};
    constexpr std::pair<double, double> kGuideLevels[] = {{0, 0}, {0, 3}, {-6, 0}};  // voice, guide
    for (std::size_t s = 0; s < songs.size(); ++s) {
        const RecordedSong* song = &songs[s];
        // The voices take turns instead of being tried in full: variant 0 gets the choir in song
        // 0, the oohs in song 1 and the speech in song 2, so three songs cover each variant with
        // each voice.
        for (std::size_t v = 0; v < variants.size(); ++v)
            add(song, (s + v) % 3, variants[v]);
        // The instrument and the voice turn with the song.
        for (std::size_t g = 0; g < std::size(kGuideLevels); ++g) {
            const auto [voice_db, guide_db] = kGuideLevels[g];
            // Instrument and voice both follow s + g, so their pairing is fixed: flute with oohs,
            // saxophone with speech, piano with choir. What changes from song to song is the level
            // setting a pair meets.
            const Guide guide = kGuides[(s + g) % 3];
            add(song, (s + g + 1) % 3,
                {SongKind::GuideMelody,
                 std::string("karaoke ") + kGuideNames[(s + g) % 3] + " guide, voice " + std::to_string(int(voice_db))
                     + " dB, guide " + std::to_string(int(guide_db)) + " dB",
                 voice_db,
                 [mix, guide, guide_db](const RecordedSong& song) {
                     return sum(mix(song), gained(song.guide(guide), guide_db));
                 },
                 with_voice});
        }

        // The next song, with the last one wrapping round to the first; with two or more songs it
        // is a different one.
        const RecordedSong* other = &songs[(s + 1) % songs.size()];
        const Voice voice = kVoices[s % 3];
        const auto vocal = [song, voice, mix] { return sum(mix(*song), song->voice(voice)); };
        cases.push_back({SongKind::Control, song->name + ", unrelated songs", 0, [vocal, other, mix] {
                             return std::pair{vocal(), mix(*other)};
                         }});
        cases.push_back({SongKind::Control, song->name + ", the same track twice", 0, [vocal] {
                             return std::pair{vocal(), vocal()};
                         }});
        // The silent track has the same length as the sung one, so the pair differs in content and
        // not in duration.
        cases.push_back({SongKind::Control, song->name + ", a silent track", 0, [vocal] {
                             Samples track = vocal();
                             return std::pair{track, Samples(track.size(), 0.0f)};
                         }});
        // The voice is in both tracks at the same level, so the guitar alone sets them apart.
        cases.push_back({SongKind::Control, song->name + ", both sung, guitar -6 dB in one", 0, [vocal, song, voice] {
                             return std::pair{vocal(), sum(sum(song->band, gained(song->guitar, -6)),
                                                           song->voice(voice))};
                         }});
        cases.push_back({SongKind::Control, song->name + ", both sung, one reverberated", 0, [vocal] {
                             return std::pair{vocal(), reverberated(vocal())};
                         }});
    }
    return cases;
}

}  // namespace cantora::test
