// Songs as a real library holds them, each run through the probe and a real
// batch: same names in different folders, files an earlier batch left,
// tracks of different lengths, kept AC-3 tracks on a VCD, a lone mono track,
// a file without sound and tracks whose first packets come out of order.
// Each row checks that the song comes out right, or that the operator is
// told why, and that nothing the operator had is lost.
#include "batch_harness.h"
#include "sample_media.h"
#include "support/temp_dir.h"

#include "engine/ffmpeg_ptr.h"
#include "jobs/base/narrow_text.h"
#include "mksample/tone.h"
#include "platform/conversion_control.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cantora::test {
namespace {

namespace fs = std::filesystem;

// The two tones lie 560 Hz apart, far beyond the 15 Hz that expect_channels allows, so a swapped
// or doubled track cannot pass for the right one.
constexpr double kTrack1Hz = 440;
constexpr double kTrack2Hz = 1000;

// Every channel of the track gets the same tone, so the tone names the track whichever of its
// channels the conversion takes. For example track("mp2", 2, 440) gives tones_hz {440, 440}, and a
// mono track gets a single entry.
mksample::AudioTrackSpec track(const char* codec, int channels, double hz, int rate = 48000)
{
    mksample::AudioTrackSpec spec;
    spec.codec = codec;
    spec.channels = channels;
    spec.sample_rate = rate;
    spec.tones_hz.assign(static_cast<std::size_t>(channels), hz);
    return spec;
}

// A PAL DVD song whose two stereo tracks carry one tone each.
mksample::SampleSpec song(double seconds)
{
    mksample::SampleSpec spec = pal_dvd_song();
    // Replaces whatever audio the stock song has. Rows change these entries by index, as audio[0]
    // and audio[1], so both have to be there, in this order.
    spec.audio = {track("mp2", 2, kTrack1Hz), track("mp2", 2, kTrack2Hz)};
    spec.duration_seconds = seconds;
    return spec;
}

// The state of one row's run, built afresh for each test. The order of the fields matters: members
// are destroyed last to first, so helper is joined while dir and hooks still exist. A new field
// belongs above helper.
struct Library {
    TempDir dir;
    std::vector<std::string> songs;             // added in this order
    jobs::ConversionSettings settings;          // PAL, VCD, 4:3, track 1 left
    std::map<std::string, std::string> earlier;  // output name -> what an earlier batch left there
    BatchHooks hooks;
    std::jthread helper;  // acts while a song is converted; stopped and joined first

    // With an empty name this gives the output folder itself, with its trailing slash.
    std::string out(const std::string& name) const { return dir.file("out/" + name); }
    // The name may hold folders, which are created under "songs/". A failed write returns from
    // this function only and leaves the song out of the list, so the test body has to look for a
    // fatal failure after arranging.
    void add(const std::string& name, const mksample::SampleSpec& spec)
    {
        const std::string path = dir.file("songs/" + name);
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(write_song(spec, path));
        songs.push_back(path);
    }
};

// One case of the table. arrange runs before the output folder exists, so files that must already
// be there go into earlier and not straight to disk; verify runs after the batch has ended.
struct Row {
    const char* name;
    std::function<void(Library&)> arrange;
    std::function<void(const Library&, const BatchRun&)> verify;
};

// Serves as the trace around a row's checks, so a failed check also shows each task's status,
// failure reason and engine log.
std::string describe(const BatchRun& run)
{
    std::string text;
    for (std::size_t i = 0; i < run.outcomes.size(); ++i)
        text += "task " + std::to_string(i) + ": status " + std::to_string(run.outcomes[i].engine_status) + ", '"
                + run.outcomes[i].failure_reason.toStdString() + "'\n" + run.outcomes[i].engine_log.toStdString();
    return text;
}

// The tone on each channel of the output's first audio stream, over
// seconds of sound after skip.
std::vector<double> tones(const std::string& output, double skip, double seconds = 0.8)
{
    const mksample::ChannelTones found = mksample::dominant_frequencies(output, 0, seconds, skip);
    // An ASSERT cannot be used in a function that returns a value, so an error is recorded here
    // and the caller goes on with whatever was found.
    EXPECT_EQ(found.error, "");
    return found.dominant_hz;
}

// An expected 0 stands for a silent channel: anything measured up to 15 Hz passes.
void expect_channels(const std::vector<double>& found, double left, double right)
{
    // Guards the two index reads below. It returns from this helper only, so the row's later
    // checks still run.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_NEAR(found[0], left, 15);
    EXPECT_NEAR(found[1], right, 15);
}

struct AudioStreamInfo {
    std::string codec;
    int sample_rate = 0;
    int channels = 0;
};

// A file that cannot be opened or read gives an empty list, which then fails the caller's check of
// the stream count.
std::vector<AudioStreamInfo> audio_streams_of(const std::string& path)
{
    std::vector<AudioStreamInfo> streams;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return streams;
    // Takes ownership only after a successful open, because avformat_open_input frees the context
    // itself when it fails. From here each return closes the input.
    engine::InputContextPtr input(raw);
    if (avformat_find_stream_info(input.get(), nullptr) < 0)
        return streams;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecParameters* parameters = input->streams[i]->codecpar;
        if (parameters->codec_type == AVMEDIA_TYPE_AUDIO)
            streams.push_back({avcodec_get_name(parameters->codec_id), parameters->sample_rate,
                               parameters->ch_layout.nb_channels});
    }
    return streams;
}

// vcdimager's exit status and everything it said.
std::pair<int, std::string> vcdimager(const TempDir& dir, const std::string& mpeg)
{
    // The command changes into the temporary folder first, so vcd.cue and vcd.bin land there and
    // not in the folder the tests run from. The paths are wrapped in single quotes, so they may
    // hold spaces but no single quote.
    const std::string log = dir.file("vcdimager.log");
    const int status = std::system(("cd '" + dir.path().string() + "' && vcdimager -t vcd2 -c vcd.cue -b vcd.bin '"
                                    + mpeg + "' >'" + log + "' 2>&1")
                                       .c_str());
    // std::system returns a wait status, not an exit code, so it has to be unpacked. A shell that
    // did not exit normally gives -1, which no exit code can equal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(log)};
}

// Built once, on the first call. The arrange and verify functions capture nothing, so rows share
// no state and can run alone or in any order.
const std::vector<Row>& rows()
{
    static const std::vector<Row> table{
        {"SameNameInTwoFoldersGivesTwoOutputs",
         [](Library& l) {
             mksample::SampleSpec second = song(1.0);
             // Marks the second song. If both went to one output, or the two names were swapped, a
             // left channel would read 440 where 660 is expected, or the other way round.
             second.audio[0].tones_hz = {660, 660};
             l.add("disc1/MPEGAV/AVSEQ01.DAT", song(1.0));
             l.add("disc2/MPEGAV/AVSEQ01.DAT", second);
         },
         [](const Library& l, const BatchRun& run) {
             ASSERT_EQ(run.tasks.size(), 2u);
             EXPECT_TRUE(run.outcomes[0].succeeded() && run.outcomes[1].succeeded());
             EXPECT_EQ(run.tasks[1].output_name.toStdString(), "AVSEQ01 (2).DAT");
             expect_channels(tones(l.out("AVSEQ01.DAT"), 0.2), kTrack1Hz, kTrack2Hz);
             expect_channels(tones(l.out("AVSEQ01 (2).DAT"), 0.2), 660, kTrack2Hz);
         }},
        {"FailingSongKeepsTheEarlierFile",
         [](Library& l) {
             l.add("song.mpg", song(1.0));
             l.earlier["song.mpg"] = "yesterday's good conversion";
             // The source is deleted only when the song starts, so the probe still accepts it and
             // the failure falls within the conversion. verify relies on this when it expects one
             // task.
             l.hooks.started = [path = l.songs[0]](std::size_t) { fs::remove(path); };
         },
         [](const Library& l, const BatchRun& run) {
             ASSERT_EQ(run.tasks.size(), 1u);
             EXPECT_EQ(run.tasks[0].status, jobs::TaskStatus::Failed);
             EXPECT_EQ(read_file(l.out("song.mpg")), "yesterday's good conversion");
         }},
        {"StoppedSongIsCutShortBesideTheEarlierFile",
         [](Library& l) {
             l.add("song.mpg", song(4.0));
             l.earlier["song.mpg"] = "yesterday's good conversion";
             // Stop, as the button does, once a part of the song is written.
             l.hooks.started = [&l, folder = l.out("")](std::size_t) {
                 // The watching is done on a thread of its own so that the hook returns at once.
                 // The thread gets its own copy of the folder, while the hook refers to the
                 // Library, which must therefore stay in place until the batch ends.
                 l.helper = std::jthread([folder](std::stop_token stop) {
                     const auto written = [&folder] {
                         // A part file may vanish between being listed and being measured. This
                         // overload then sets the error code instead of throwing, but returns the
                         // largest possible number, which would pass the size test; hence the
                         // check of missing as well.
                         std::error_code missing;
                         for (const std::string& part : test::temporary_outputs(folder))
                             if (fs::file_size(part, missing) >= 150000 && !missing)
                                 return true;
                         return false;
                     };
                     // Destroying the Library requests a stop, which ends this loop even if the
                     // song never grows large enough; otherwise the join would hang.
                     while (!stop.stop_requested() && !written())
                         std::this_thread::sleep_for(std::chrono::milliseconds(2));
                     // The loop also ends when the test is over. Storing Stopped then would touch
                     // the shared run state after the batch it was meant for.
                     if (!stop.stop_requested())
                         platform::conversion_control().run_state.store(platform::RunState::Stopped);
                 });
             };
         },
         [](const Library& l, const BatchRun& run) {
             ASSERT_EQ(run.tasks.size(), 1u);
             EXPECT_EQ(run.tasks[0].status, jobs::TaskStatus::CutShort);
             EXPECT_FALSE(run.outcomes[0].succeeded());
             // "stopped after " is exactly 14 characters long. The time that follows varies from
             // run to run, so only the fixed words are compared, and below only the start of the 4
             // second total.
             EXPECT_EQ(run.tasks[0].failure_reason.left(14).toStdString(), "stopped after ");
             EXPECT_TRUE(run.tasks[0].failure_reason.contains(" of 4.")) << run.tasks[0].failure_reason.toStdString();
             EXPECT_EQ(read_file(l.out("song.mpg")), "yesterday's good conversion");
             const std::string kept = l.out("song (cut short).mpg");
             EXPECT_EQ(run.outcomes[0].output_path.toStdString(), kept);
             EXPECT_TRUE(valid_disc_output(kept, 1));
             // The whole song lasts 4 seconds, so less than 3.5 seconds of video shows that the
             // kept file really is a part of it.
             EXPECT_LT(decode_output(kept).video_seconds, 3.5);
         }},
        {"TrackEndingEarlyIsPaddedAndTheOtherPlaysToTheEnd",
         [](Library& l) {
             mksample::SampleSpec spec = song(6.0);
             // Track 2 stops at 4 of 6 seconds. The first tone check below covers 1.0 to 1.8
             // seconds, where both tracks play, and the second 5.0 to 5.8, where only track 1 has
             // sound left.
             spec.audio[1].duration_seconds = 4.0;
             l.add("song.mpg", spec);
         },
         [](const Library& l, const BatchRun& run) {
             ASSERT_EQ(run.tasks.size(), 1u);
             ASSERT_TRUE(run.outcomes[0].succeeded());
             ASSERT_EQ(run.tasks[0].audio_tracks.size(), 2u);
             EXPECT_FALSE(run.tasks[0].audio_tracks[0].ends_early);
             EXPECT_TRUE(run.tasks[0].audio_tracks[1].ends_early);
             const DecodedOutput decoded = decode_output(l.out("song.mpg"));
             ASSERT_GT(decoded.sample_rate, 0);
             // Sound may fall at most 0.2 seconds short of the picture, so the early end of track
             // 2 must not shorten the stream.
             EXPECT_GE(static_cast<double>(decoded.audio_samples) / decoded.sample_rate, decoded.video_seconds - 0.2);
             expect_channels(tones(l.out("song.mpg"), 1.0), kTrack1Hz, kTrack2Hz);
             expect_channels(tones(l.out("song.mpg"), 5.0), kTrack1Hz, 0);  // track 2 fell silent, track 1 did not
         }},
        {"KeptTracksOnAVcdAreMp2At44100",
         [](Library& l) {
             mksample::SampleSpec spec = song(2.0);
             // One track is AC-3 and both are at 48000 Hz, so neither already has the codec and
             // rate expected of the output.
             spec.audio = {track("ac3", 2, kTrack1Hz), track("mp2", 2, kTrack2Hz)};
             l.add("song.mpg", spec);
             l.settings.track_mapping = jobs::TrackMapping::KeepTracks;
         },
         [](const Library& l, const BatchRun& run) {
             ASSERT_EQ(run.tasks.size(), 1u);
             ASSERT_TRUE(run.outcomes[0].succeeded());
             const std::vector<AudioStreamInfo> streams = audio_streams_of(l.out("song.mpg"));
             ASSERT_EQ(streams.size(), 2u);
             for (const AudioStreamInfo& stream : streams) {
                 EXPECT_EQ(stream.codec, "mp2");
                 EXPECT_EQ(stream.sample_rate, 44100);
                 EXPECT_EQ(stream.channels, 2);
             }
             // Where vcdimager is not installed the row ends here, with the stream checks above
             // already made.
             if (std::system("command -v vcdimager >/dev/null 2>&1") != 0)
                 return;
             const auto [status, said] = vcdimager(l.dir, l.out("song.mpg"));
             EXPECT_EQ(status, 0) << said;
             // Exit status 0 does not rule out complaints, so the text is searched too. Leaving
             // off the first letter matches both "Error" and "error".
             EXPECT_EQ(said.find("rror"), std::string::npos) << said;
             EXPECT_EQ(said.find("48000"), std::string::npos) << said;
             EXPECT_EQ(said.find("sampl"), std::string::npos) << said;
             EXPECT_EQ(said.find("private"), std::string::npos) << said;  // what it says of AC-3
             EXPECT_EQ(said.find("invalid"), std::string::npos) << said;
         }},
        {"LoneMonoTrackOnADvdBecomesStereo",
         [](Library& l) {
             mksample::SampleSpec spec = song(1.0);
             spec.audio = {track("mp2", 1, kTrack1Hz)};
             l.add("song.mpg", spec);
             l.settings.encoding_type = 1;
         },
         [](const Library& l, const BatchRun& run) {
             ASSERT_EQ(run.tasks.size(), 1u);
             ASSERT_TRUE(run.outcomes[0].succeeded()) << describe(run);
             const std::vector<AudioStreamInfo> streams = audio_streams_of(l.out("song.mpg"));
             ASSERT_EQ(streams.size(), 1u);
             EXPECT_EQ(streams[0].codec, "mp2");
             EXPECT_EQ(streams[0].channels, 2);
             // Both channels must carry the tone of the one mono track; a silent right channel
             // would fail here.
             expect_channels(tones(l.out("song.mpg"), 0.2), kTrack1Hz, kTrack1Hz);
         }},
        {"SongWithoutSoundIsRefusedAtAdd",
         [](Library& l) {
             mksample::SampleSpec spec = song(1.0);
             spec.audio.clear();
             l.add("silent.mpg", spec);
         },
         [](const Library&, const BatchRun& run) {
             // A refused song still leaves a probe result but no task, so this row must not index
             // tasks or outcomes.
             ASSERT_EQ(run.probes.size(), 1u);
             EXPECT_EQ(run.probes[0].reason().toStdString(), "no audio track");
             EXPECT_TRUE(run.tasks.empty());
         }},
        {"TrackOneIsTheLowestStreamIdWhicheverStartsFirst",
         [](Library& l) {
             mksample::SampleSpec spec = song(2.0);
             spec.audio[0].start_seconds = 0.4;  // so 0xC1's first packet comes first
             l.add("song.mpg", spec);
         },
         [](const Library& l, const BatchRun& run) {
             ASSERT_EQ(run.tasks.size(), 1u);
             ASSERT_TRUE(run.outcomes[0].succeeded()) << describe(run);
             const std::vector<jobs::AudioTrack>& tracks = run.tasks[0].audio_tracks;
             ASSERT_EQ(tracks.size(), 2u);
             EXPECT_LT(tracks[0].stream_id, tracks[1].stream_id);
             // Checks the fixture rather than the conversion: if the file listed 0xC1 second, the
             // order by stream id would hold without any sorting and the row would prove nothing.
             EXPECT_EQ(tracks[0].audio_index, 1) << "the fixture should list 0xC1 first";
             // Skipping 1.0 second passes the late start of track 1 at 0.4, so both tones are
             // present in the stretch measured.
             expect_channels(tones(l.out("song.mpg"), 1.0), kTrack1Hz, kTrack2Hz);
         }},
    };
    return table;
}

// GoogleTest finds this by argument lookup and prints the row's name instead of its raw bytes. It
// has to stay in the namespace of Row.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class LibrarySong : public ::testing::TestWithParam<Row> {};

TEST_P(LibrarySong, ComesOutRightOrSaysWhyAndLosesNothing)
{
    const Row& row = GetParam();
    Library library;
    row.arrange(library);
    // A failed ASSERT inside add does not leave this function, so without this check the batch
    // would run with songs missing.
    if (::testing::Test::HasFatalFailure())
        return;
    fs::create_directories(library.dir.file("out"));
    for (const auto& [name, bytes] : library.earlier)
        write_file(library.out(name), bytes);
    library.settings.output_folder = jobs::from_narrow(library.dir.file("out") + "/");

    const BatchRun run = run_batch_in_process(library.songs, library.settings, library.hooks);
    // Has to come before verify, which reads the outcomes by index.
    ASSERT_TRUE(run.ended) << "the batch did not end";
    SCOPED_TRACE(describe(run));
    row.verify(library, run);
    // Runs for each row whose batch ended, even when an ASSERT in verify failed, since that
    // returns from the row's function only.
    for (const auto& entry : fs::directory_iterator(library.dir.file("out")))
        EXPECT_NE(entry.path().extension(), ".part") << "a temporary file was left: " << entry.path();
}

// The row names become part of the test names, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, LibrarySong, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cantora::test
