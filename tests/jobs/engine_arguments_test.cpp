/*
 * Pins down the exact command line built for the conversion engine from the settings and what is
 * known about a song's tracks. The helpers make a song, settings and track lists; the tests vary
 * one aspect at a time and compare either the whole argument list, the audio part of it, or just
 * the filter graph. Further tests cover the list built for several tasks, the output folder typed
 * by the operator, and the conversion to UTF-8 strings for a C-style argv.
 */
#include "jobs/base/narrow_text.h"
#include "jobs/tasks/engine_arguments.h"

#include <QDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace cantora::jobs {
namespace {

// audio_tracks stays empty here, so a task straight from this helper describes its audio by the
// stream count alone. Tests that depend on channels, rates or start times fill the list themselves
// and must keep the count in step with it.
ConversionTask song01(int audio_streams, TaskStatus status = TaskStatus::Preparing)
{
    ConversionTask task;
    task.path = "/ktv/song01.mpg";
    task.file_name = "song01.mpg";
    task.aspect_label = "16:9";
    task.status = status;
    task.video_stream_count = 1;
    task.audio_stream_count = audio_streams;
    task.video_stream_index = 0;
    return task;
}

// The first three choices are plain integers so that a test can pass values outside the known
// ones. As the vectors below show, standard 0 is PAL and 1 NTSC, type 0 is VCD and 1 DVD, aspect 0
// is 4:3 and 1 is 16:9.
ConversionSettings settings_for(int standard, int type, int aspect, TrackMapping mapping)
{
    ConversionSettings settings;
    settings.video_standard = standard;
    settings.encoding_type = type;
    settings.aspect_choice = aspect;
    settings.track_mapping = mapping;
    // The folder ends with a slash because the expected output is folder and file name joined
    // directly: "/out/" and "song01.mpg" give "/out/song01.mpg".
    settings.output_folder = "/out/";
    return settings;
}

// Tracks as the probe lists them: in track order, numbered by audio_index.
std::vector<AudioTrack> tracks_with_channels(const std::vector<std::int32_t>& channels)
{
    std::vector<AudioTrack> tracks;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        AudioTrack track;
        track.audio_index = static_cast<std::int32_t>(i);
        // Stream ids rise with the position, so track order and id order agree: the first track
        // gets 0x1c0, the second 0x1c1.
        track.stream_id = 0x1c0 + static_cast<std::int32_t>(i);
        track.channels = channels[i];
        tracks.push_back(track);
    }
    return tracks;
}

// The expected list is the complete one, from the program name to the output path, so an added,
// dropped or moved argument fails the case.
struct VectorCase {
    const char* name;
    ConversionSettings settings;
    int audio_streams;
    QStringList expected;
};

// amerge joins two stereo inputs into four channels: c0 and c1 from the first, c2 and c3 from the
// second. pan then mixes each pair down to one side, so the first input ends up on the left and
// the second on the right. The "<" scales the gains to a total of one, which keeps the sum from
// clipping.
const QString merge_0_1 = "[0:a:0][0:a:1]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";
// The pan part is the same as above; naming track 2 first is what puts it on the left.
const QString merge_1_0 = "[0:a:1][0:a:0]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";

// These songs have no track details, so the results follow from the settings and the stream count.
// A merge needs two streams or more; with one or none the audio is mapped as "0:a". Coded audio
// gets 224k on a VCD and 320k on a DVD, except that kept tracks on a VCD divide the rate, which
// gives 64k for three.
TEST(BuildEngineArguments, MatchesTheWorkedVectors)
{
    const VectorCase cases[] = {
        {"pal dvd 16:9, track 1 left, two tracks",
         settings_for(0, 1, 1, TrackMapping::Track1LeftTrack2Right), 2,
         {"cantora-engine", "-i", "/ktv/song01.mpg", "-y", "-target", "pal-dvd", "-c:a", "mp2", "-b:a", "320k", "-ar",
          "44100", "-aspect", "16:9", "-filter_complex", merge_0_1, "-map", "[aout]", "-map", "0:v",
          "/out/song01.mpg"}},
        {"ntsc vcd 4:3, track 1 right, two tracks",
         settings_for(1, 0, 0, TrackMapping::Track1RightTrack2Left), 2,
         {"cantora-engine", "-i", "/ktv/song01.mpg", "-y", "-target", "ntsc-vcd", "-c:a", "mp2", "-b:a", "224k", "-ar",
          "44100", "-aspect", "4:3", "-filter_complex", merge_1_0, "-map", "[aout]", "-map", "0:v",
          "/out/song01.mpg"}},
        {"pal vcd 4:3, track 1 left, one track", settings_for(0, 0, 0, TrackMapping::Track1LeftTrack2Right), 1,
         {"cantora-engine", "-i", "/ktv/song01.mpg", "-y", "-target", "pal-vcd", "-c:a", "mp2", "-b:a", "224k", "-ar",
          "44100", "-aspect", "4:3", "-map", "0:a", "-map", "0:v", "/out/song01.mpg"}},
        {"ntsc dvd 16:9, keep tracks, two tracks", settings_for(1, 1, 1, TrackMapping::KeepTracks), 2,
         {"cantora-engine", "-i", "/ktv/song01.mpg", "-y", "-target", "ntsc-dvd", "-c:a", "copy", "-aspect", "16:9",
          "-map", "0:a", "-map", "0:v", "/out/song01.mpg"}},
        // The audio mapping depends only on the track count and the choice.
        {"track 1 right, one track", settings_for(0, 1, 0, TrackMapping::Track1RightTrack2Left), 1,
         {"cantora-engine", "-i", "/ktv/song01.mpg", "-y", "-target", "pal-dvd", "-c:a", "mp2", "-b:a", "320k", "-ar",
          "44100", "-aspect", "4:3", "-map", "0:a", "-map", "0:v", "/out/song01.mpg"}},
        {"track 1 left, no audio", settings_for(0, 1, 0, TrackMapping::Track1LeftTrack2Right), 0,
         {"cantora-engine", "-i", "/ktv/song01.mpg", "-y", "-target", "pal-dvd", "-c:a", "mp2", "-b:a", "320k", "-ar",
          "44100", "-aspect", "4:3", "-map", "0:a", "-map", "0:v", "/out/song01.mpg"}},
        {"track 1 left, three tracks use the first two", settings_for(0, 1, 1, TrackMapping::Track1LeftTrack2Right),
         3,
         {"cantora-engine", "-i", "/ktv/song01.mpg", "-y", "-target", "pal-dvd", "-c:a", "mp2", "-b:a", "320k", "-ar",
          "44100", "-aspect", "16:9", "-filter_complex", merge_0_1, "-map", "[aout]", "-map", "0:v",
          "/out/song01.mpg"}},
        {"keep tracks, three tracks", settings_for(0, 0, 0, TrackMapping::KeepTracks), 3,
         {"cantora-engine", "-i", "/ktv/song01.mpg", "-y", "-target", "pal-vcd", "-c:a", "mp2", "-b:a", "64k",
          "-aspect", "4:3",
          "-map", "0:a", "-map", "0:v", "/out/song01.mpg"}},
        // Any value other than the named ones picks Ntsc, DVD and 4:3.
        {"other values", settings_for(5, -1, 2, TrackMapping::KeepTracks), 1,
         {"cantora-engine", "-i", "/ktv/song01.mpg", "-y", "-target", "ntsc-dvd", "-c:a", "copy", "-aspect", "4:3",
          "-map", "0:a", "-map", "0:v", "/out/song01.mpg"}},
    };
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // This goes through the overload that takes a list and a position; most later tests pass
        // the task itself.
        const TaskList tasks{song01(c.audio_streams)};
        EXPECT_EQ(build_engine_arguments(c.settings, tasks, 0), c.expected);
    }
}

// Only two stereo tracks (or tracks whose layout the probe could not tell)
// take the merge as it stands; other tracks are made stereo first.
TEST(BuildEngineArguments, MakesTracksStereoBeforeMergingWhenTheyAreNot)
{
    // The labels [first] and [second] stand for the order of the merge inputs, not for track
    // numbers. In the 1_0 graph below, track 2 feeds [first]. Both inputs are converted even when
    // one of them is stereo already, as the {6, 2} case shows.
    const QString stereo_first_0_1 = "[0:a:0]aformat=channel_layouts=stereo[first];"
                                     "[0:a:1]aformat=channel_layouts=stereo[second];"
                                     "[first][second]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";
    const QString stereo_first_1_0 = "[0:a:1]aformat=channel_layouts=stereo[first];"
                                     "[0:a:0]aformat=channel_layouts=stereo[second];"
                                     "[first][second]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";
    // A channel count of 0 stands for a layout that is not known and is merged like stereo, so {2,
    // 0} expects the plain graph. An empty list is treated the same way.
    const struct {
        std::vector<std::int32_t> channels;
        TrackMapping mapping;
        QString graph;
    } cases[] = {
        {{2, 2}, TrackMapping::Track1LeftTrack2Right, merge_0_1},
        {{}, TrackMapping::Track1LeftTrack2Right, merge_0_1},
        {{2, 0}, TrackMapping::Track1RightTrack2Left, merge_1_0},
        {{2, 2, 6}, TrackMapping::Track1LeftTrack2Right, merge_0_1},  // a third track is not merged
        {{6, 2}, TrackMapping::Track1LeftTrack2Right, stereo_first_0_1},
        {{2, 1}, TrackMapping::Track1LeftTrack2Right, stereo_first_0_1},
        {{1, 1}, TrackMapping::Track1RightTrack2Left, stereo_first_1_0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.graph.toStdString() + " for " + std::to_string(c.channels.size()) + " tracks");
        // The empty channel list still has to be a song with two audio streams, or no merge would
        // be built: max(2, 0) gives 2, while {2, 2, 6} gives 3.
        ConversionTask task = song01(std::max(2, static_cast<int>(c.channels.size())));
        task.audio_tracks = tracks_with_channels(c.channels);
        const EngineArguments arguments = build_engine_arguments(settings_for(0, 1, 1, c.mapping), task);
        const qsizetype at = arguments.indexOf("-filter_complex");
        // A missing option gives -1, and the next line would then compare the program name at
        // index 0 with the graph. Stopping here gives a clearer failure.
        ASSERT_GE(at, 0);
        EXPECT_EQ(arguments.at(at + 1), c.graph);
    }
}

// What the probe found out about the tracks changes the vector only where
// the song would otherwise come out wrong.
TEST(BuildEngineArguments, FollowsTheTracksTheProbeFound)
{
    // stream_id is left at its default, so in these cases the position in the list says which
    // track is track 1, and audio_index says which input stream it is read from. The two differ in
    // the cases that list index 1 before index 0: there "[0:a:1]" or "0:a:1" must come first.
    const auto track = [](int audio_index, int channels, int rate, bool mp2, bool ends_early = false) {
        AudioTrack t;
        t.audio_index = audio_index;
        t.channels = channels;
        t.sample_rate = rate;
        t.mp2 = mp2;
        t.ends_early = ends_early;
        return t;
    };
    // For kept tracks on a VCD the expected rate depends on how many there are: two get 112k each,
    // 224k together, and three get 64k each, 192k together. A lone track can be copied, but only
    // as MP2 at 44.1 kHz; at 48 kHz "-c:a:0 mp2" overrides the general copy for that stream. A DVD
    // copies its kept tracks whatever their format. In the merge cases a track that needs no
    // filter goes into amerge directly, without a label.
    const struct {
        const char* name;
        ConversionSettings settings;
        std::vector<AudioTrack> tracks;
        QStringList expected_tail;  // from "-c:a" up to the output
    } cases[] = {
        {"a track that stops early is padded to the song's length",
         settings_for(0, 1, 1, TrackMapping::Track1LeftTrack2Right),
         {track(0, 2, 48000, true), track(1, 2, 48000, true, true)},
         {"-c:a", "mp2", "-b:a", "320k", "-ar", "44100", "-aspect", "16:9", "-filter_complex",
          "[0:a:1]apad=whole_dur=30.000[second];[0:a:0][second]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]",
          "-map", "[aout]", "-map", "0:v"}},
        {"padding follows making stereo", settings_for(0, 1, 1, TrackMapping::Track1RightTrack2Left),
         {track(0, 1, 48000, true, true), track(1, 2, 48000, true)},
         {"-c:a", "mp2", "-b:a", "320k", "-ar", "44100", "-aspect", "16:9", "-filter_complex",
          "[0:a:1]aformat=channel_layouts=stereo[first];"
          "[0:a:0]aformat=channel_layouts=stereo,apad=whole_dur=30.000[second];"
          "[first][second]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]",
          "-map", "[aout]", "-map", "0:v"}},
        {"track 1 is the lower stream id, wherever the demuxer found it",
         settings_for(0, 1, 1, TrackMapping::Track1LeftTrack2Right),
         {track(1, 2, 48000, true), track(0, 2, 48000, true)},
         {"-c:a", "mp2", "-b:a", "320k", "-ar", "44100", "-aspect", "16:9", "-filter_complex", merge_1_0, "-map",
          "[aout]", "-map", "0:v"}},
        {"a lone mono track is made stereo", settings_for(0, 1, 0, TrackMapping::Track1LeftTrack2Right),
         {track(0, 1, 48000, true)},
         {"-c:a", "mp2", "-b:a", "320k", "-ar", "44100", "-ac", "2", "-aspect", "4:3", "-map", "0:a", "-map",
          "0:v"}},
        {"a lone kept track on a VCD is copied when it is 44.1 kHz MP2",
         settings_for(0, 0, 0, TrackMapping::KeepTracks), {track(0, 2, 44100, true)},
         {"-c:a", "copy", "-aspect", "4:3", "-map", "0:a", "-map", "0:v"}},
        {"a lone kept track on a VCD of another rate is coded to MP2",
         settings_for(0, 0, 0, TrackMapping::KeepTracks), {track(0, 2, 48000, true)},
         {"-c:a", "copy", "-c:a:0", "mp2", "-aspect", "4:3", "-map", "0:a", "-map", "0:v"}},
        {"two kept tracks on a VCD share its audio rate, even when they could be copied",
         settings_for(0, 0, 0, TrackMapping::KeepTracks), {track(0, 2, 44100, true), track(1, 2, 44100, true)},
         {"-c:a", "mp2", "-b:a", "112k", "-aspect", "4:3", "-map", "0:a", "-map", "0:v"}},
        {"three kept tracks on a VCD share it too", settings_for(0, 0, 0, TrackMapping::KeepTracks),
         {track(0, 6, 48000, false), track(1, 2, 44100, true), track(2, 2, 48000, true)},
         {"-c:a", "mp2", "-b:a", "64k", "-aspect", "4:3", "-map", "0:a", "-map", "0:v"}},
        {"kept tracks on a DVD are all copied", settings_for(0, 1, 0, TrackMapping::KeepTracks),
         {track(0, 6, 48000, false), track(1, 2, 44100, true)},
         {"-c:a", "copy", "-aspect", "4:3", "-map", "0:a", "-map", "0:v"}},
        {"kept tracks go out in track order", settings_for(0, 1, 0, TrackMapping::KeepTracks),
         {track(1, 2, 48000, true), track(0, 2, 48000, true)},
         {"-c:a", "copy", "-aspect", "4:3", "-map", "0:a:1", "-map", "0:a:0", "-map", "0:v"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConversionTask task = song01(static_cast<int>(c.tracks.size()));
        task.audio_tracks = c.tracks;
        // This length shows up in the graphs as "whole_dur=30.000", written with three decimals;
        // changing it means changing those strings too.
        task.duration_seconds = 30.0;
        const EngineArguments arguments = build_engine_arguments(c.settings, task);
        const qsizetype from = arguments.indexOf("-c:a");
        ASSERT_GE(from, 0);
        // The last argument is the output path, which the subtraction of one leaves out. In a list
        // of 21 with "-c:a" at index 6, mid(6, 14) covers indexes 6 to 19.
        EXPECT_EQ(arguments.mid(from, arguments.size() - from - 1), c.expected_tail);
    }
}

// Merged tracks that do not start with the song (the earliest of the picture
// and the two tracks) are placed by their timestamps first; tracks starting
// within an audio frame of it keep the merge as it is.
TEST(BuildEngineArguments, PlacesMergedTracksThatStartLateByTheirTimestamps)
{
    // aresample with first_pts=0 fills a late start with silence from time zero, and async=1 keeps
    // the samples in line with their timestamps afterwards; min_hard_comp is the smallest gap, in
    // seconds, that is filled or cut. Making the track stereo comes after that.
    const QString place = "aresample=async=1:min_hard_comp=0.02:first_pts=0,aformat=channel_layouts=stereo";
    // Both tracks go through the placing even when only one is late.
    const QString placed_0_1 = "[0:a:0]" + place + "[first];[0:a:1]" + place
                               + "[second];[first][second]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]";
    // Lateness counts from the smallest of the three start times. With the picture at 2.0 and the
    // tracks at 0.5 and 1.0, the song starts at 0.5 and track 2 is half a second late, so the
    // tracks are placed. With 0.50, 0.52 and 0.5 the gap is 0.02 s, less than an MP2 frame of 1152
    // samples, which lasts 0.024 s at 48 kHz, and the plain merge stays.
    const struct {
        const char* name;
        double video, track1, track2;
        bool track2_ends_early;
        QString graph;
    } cases[] = {
        {"all together", 0.5, 0.5, 0.5, false, merge_0_1},
        {"within a frame", 0.50, 0.52, 0.5, false, merge_0_1},
        {"both tracks a little after the picture", 0.50, 0.52, 0.52, false, merge_0_1},
        {"track 2 a second late", 0.5, 0.5, 1.5, false, placed_0_1},
        {"track 1 half a second late", 0.5, 1.0, 0.5, false, placed_0_1},
        {"both tracks after the picture", 0.5, 1.5, 1.5, false, placed_0_1},
        {"the picture after track 1, track 2 late", 2.0, 0.5, 1.0, false, placed_0_1},
        {"placed, then padded", 0.5, 0.5, 1.5, true,
         "[0:a:0]" + place + "[first];[0:a:1]" + place
             + ",apad=whole_dur=30.000[second];[first][second]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConversionTask task = song01(2);
        // Two stereo tracks would take the plain merge, so a different graph in this test comes
        // from the start times or the padding.
        task.audio_tracks = tracks_with_channels({2, 2});
        task.duration_seconds = 30.0;
        task.video_start_seconds = c.video;
        task.audio_tracks[0].start_seconds = c.track1;
        task.audio_tracks[1].start_seconds = c.track2;
        task.audio_tracks[1].ends_early = c.track2_ends_early;
        const EngineArguments arguments =
            build_engine_arguments(settings_for(0, 1, 1, TrackMapping::Track1LeftTrack2Right), task);
        const qsizetype at = arguments.indexOf("-filter_complex");
        ASSERT_GE(at, 0);
        EXPECT_EQ(arguments.at(at + 1), c.graph);
        // The song is measured as it will be merged.
        EXPECT_EQ(loudness_measurement_graph(settings_for(0, 1, 1, TrackMapping::Track1LeftTrack2Right), task),
                  c.graph);
    }
}

// Which track goes left: the mapping, the analysis's verdict, then the
// operator's swap for the song, each turning the one before.
TEST(BuildEngineArguments, PutsTheTracksWhereMappingVerdictAndSwapSay)
{
    // Each turn exchanges left and right, so two of them cancel out. VocalLeft starts with track 1
    // on the left; a vocal on track 2 turns that to merge_1_0, and the swap turns it back to
    // merge_0_1. VocalRight starts from merge_1_0 and goes through the same turns.
    const struct {
        TrackMapping mapping;
        bool vocal_on_track2;
        bool swap;
        const QString& merge;
    } cases[] = {
        {TrackMapping::Track1LeftTrack2Right, false, false, merge_0_1},
        {TrackMapping::Track1LeftTrack2Right, false, true, merge_1_0},
        {TrackMapping::Track1RightTrack2Left, false, true, merge_0_1},
        {TrackMapping::VocalLeft, false, false, merge_0_1},
        {TrackMapping::VocalLeft, true, false, merge_1_0},
        {TrackMapping::VocalLeft, true, true, merge_0_1},
        {TrackMapping::VocalRight, false, false, merge_1_0},
        {TrackMapping::VocalRight, true, false, merge_0_1},
        {TrackMapping::VocalRight, false, true, merge_0_1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mapping " << static_cast<int>(c.mapping) << ", vocal on track 2 "
                                        << c.vocal_on_track2 << ", swapped " << c.swap);
        ConversionTask task = song01(2);
        task.audio_tracks = tracks_with_channels({2, 2});
        task.vocal_on_track2 = c.vocal_on_track2;
        task.swap_tracks = c.swap;
        const EngineArguments arguments = build_engine_arguments(settings_for(0, 1, 0, c.mapping), task);
        const qsizetype at = arguments.indexOf("-filter_complex");
        ASSERT_GE(at, 0);
        EXPECT_EQ(arguments[at + 1], c.merge);
    }

    // Kept tracks change places, coded to share a VCD's audio rate.
    ConversionTask task = song01(3);
    task.audio_tracks = tracks_with_channels({2, 2, 2});
    // The first track could be copied to a VCD if it were alone. With three tracks it is coded at
    // 64k like the others, and the swap must not change that.
    task.audio_tracks[0].mp2 = true;
    task.audio_tracks[0].sample_rate = 44100;
    task.swap_tracks = true;
    const EngineArguments arguments = build_engine_arguments(settings_for(0, 0, 0, TrackMapping::KeepTracks), task);
    const qsizetype from = arguments.indexOf("-c:a");
    // The swap exchanges the first two tracks and leaves the third in its place, hence the order
    // 1, 0, 2.
    EXPECT_EQ(arguments.mid(from, arguments.size() - from - 1),
              QStringList({"-c:a", "mp2", "-b:a", "64k", "-aspect", "4:3", "-map", "0:a:1",
                           "-map", "0:a:0", "-map", "0:a:2", "-map", "0:v"}));
}

// A path the engine could take for another protocol is passed as a file.
TEST(BuildEngineArguments, KeepsRelativePathsLocal)
{
    // The engine reads a name such as "concat:..." as a protocol with its own syntax. The "file:"
    // prefix makes the rest a plain file name, colon and bar included. The absolute paths in the
    // other tests start with a slash and are passed unchanged.
    ConversionTask task = song01(1);
    task.path = "concat:a.mpg|b.mpg";
    task.file_name = task.path;
    ConversionSettings settings = settings_for(0, 0, 0, TrackMapping::KeepTracks);
    // A relative folder gives a relative output path, which needs the prefix as well.
    settings.output_folder = "out/";
    const EngineArguments arguments = build_engine_arguments(settings, task);
    // Index 2 is the value of "-i", after the program name and the option itself.
    EXPECT_EQ(arguments.at(2).toStdString(), "file:concat:a.mpg|b.mpg");
    EXPECT_EQ(arguments.back().toStdString(), "file:out/concat:a.mpg|b.mpg");
}

// Done tasks keep their place, so list positions and argument positions agree.
TEST(BuildAllArguments, BuildsOneListPerTaskDoneOnesIncluded)
{
    TaskList tasks{song01(2, TaskStatus::Done), song01(1), song01(2, TaskStatus::Done)};
    // Its own name sets the middle task apart from its neighbours, so a list stored at the wrong
    // position is noticed.
    tasks[1].path = "/ktv/song02.mpg";
    tasks[1].file_name = "song02.mpg";
    const ConversionSettings settings = settings_for(0, 1, 1, TrackMapping::Track1LeftTrack2Right);

    TaskArgumentList lists;
    // The return value counts the lists built, and the two tasks already done are part of the
    // three.
    EXPECT_EQ(build_all_arguments(settings, tasks, lists), 3);
    ASSERT_EQ(lists.size(), 3u);
    for (std::size_t i = 0; i < tasks.size(); ++i)
        EXPECT_EQ(lists[i], build_engine_arguments(settings, tasks, i)) << i;
    EXPECT_EQ(lists[1].back().toStdString(), "/out/song02.mpg");
}

TEST(OutputFolderFromText, TrimsExpandsHomeAndEndsWithASlash)
{
    // Spaces and tabs around the text go first, then a leading "~" is expanded, but only when it
    // stands alone or is followed by a slash. "~other" is therefore an ordinary folder name, and
    // so is a "~" further along in "/a/~". A slash is added only where there is none, so "/" stays
    // as it is.
    const std::pair<QString, QString> cases[] = {
        {"/out", "/out/"},
        {"/out/", "/out/"},
        {"  /out/歌曲 \t", "/out/歌曲/"},
        {"/", "/"},
        {"~", QDir::homePath() + "/"},
        {" ~/歌曲", QDir::homePath() + "/歌曲/"},
        {"/a/~", "/a/~/"},
        {"~other", "~other/"},
    };
    // value_or turns a refused text into "none", so it fails as a readable mismatch instead of
    // reading an empty optional.
    for (const auto& [text, folder] : cases)
        EXPECT_EQ(output_folder_from_text(text).value_or("none"), folder) << text.toStdString();
    // Text that is blank after trimming gives no folder at all, rather than "/", which would mean
    // the root.
    EXPECT_FALSE(output_folder_from_text(" \t "));
    EXPECT_FALSE(output_folder_from_text(""));
}

TEST(ToNarrowArguments, GivesRunEngineUtf8Strings)
{
    ConversionTask task = song01(2);
    // The name mixes Chinese characters, a space and brackets; it must arrive as one argument,
    // with no quoting or splitting.
    task.path = QString::fromUtf8("/ktv/月亮代表我的心 (现场).mpg");
    task.file_name = file_name_of(task.path);
    const EngineArguments wide = build_engine_arguments(settings_for(0, 1, 1, TrackMapping::Track1LeftTrack2Right), task);

    NarrowArguments narrow = to_narrow_arguments(wide);
    NarrowArguments moved = std::move(narrow);  // the pointers must survive a move
    // The merged form has 21 arguments, which puts the output path at index 20.
    ASSERT_EQ(moved.argc(), 21);
    char** argv = moved.argv();
    // A C-style argv ends with a null pointer that argc does not count.
    EXPECT_EQ(argv[moved.argc()], nullptr);
    for (int i = 0; i < moved.argc(); ++i)
        EXPECT_STREQ(argv[i], wide[i].toUtf8().constData()) << i;
    EXPECT_STREQ(argv[2], "/ktv/月亮代表我的心 (现场).mpg");
    EXPECT_STREQ(argv[20], "/out/月亮代表我的心 (现场).mpg");
}

TEST(NarrowText, RefusesTextWithoutAUtf8Form)
{
    QString lone;
    // 0xD800 is the first half of a surrogate pair. Without its second half it stands for no
    // character and has no UTF-8 encoding, so the whole text is refused, including the valid "a"
    // before it.
    lone.append(QChar(0xD800));
    EXPECT_FALSE(to_narrow(QStringLiteral("a") + lone));
    EXPECT_EQ(to_narrow(QString::fromUtf8("歌 (1)")).value_or(""), "歌 (1)");
    EXPECT_TRUE(round_trips("歌 (1).mpg"));
    // The byte 0xFF does not occur in UTF-8, so this name cannot come back unchanged after being
    // decoded and encoded again.
    EXPECT_FALSE(round_trips("song\xff.mpg"));
}

}  // namespace
}  // namespace cantora::jobs
