/*
 * Runs apply_target_preset on an option group and compares the stream options, muxer settings and
 * codec and format dictionaries it leaves with literal expected values. A table covers names that
 * carry their own norm; other tests register fabricated inputs in the shared engine state, because
 * a name without a prefix takes its norm from them. The return value separates the outcomes: 0 for
 * success, -1 when no norm is found, AVERROR(EINVAL) for an unknown name. The last tests pin down
 * precedence: dictionary entries already in the group survive, while list-style options follow the
 * order in which they are applied.
 */
#include "engine/files/target_preset.h"
#include "output_fixture.h"

#include <cmath>

namespace cantora::test::outputs {
namespace {

using engine::apply_target_preset;

// The value the per-stream lookup would give a stream of this type (the last
// entry that is either unspecific or for the type).
std::string last_for(const engine::StreamOptionList& list, const char* type)
{
    // The scan runs to the end without stopping at a match, so a later entry overrides an earlier
    // one. No match gives "", which is how the table writes an unset option.
    std::string found;
    for (const auto& v : list)
        if (v.specifier.empty() || v.specifier == type)
            found = v.str;
    return found;
}

// Unlike last_for, this ignores specifiers and takes the newest entry. An empty list gives -1, the
// same mark the table uses for unset channels.
int last_int(const engine::StreamOptionList& list)
{
    return list.empty() ? -1 : list.back().i;
}

// A missing key and an empty value both come back as "", so tests that must prove a key is absent
// call value() and compare with nullptr instead.
std::string dict_value(const engine::Dictionary& d, const char* key)
{
    const char* v = d.value(key);
    return v ? v : "";
}

// An input that only says its video frame rate, enough for the norm guess.
void add_rate_only_input(AVRational rate, AVMediaType type = AVMEDIA_TYPE_VIDEO)
{
    // Each call appends to the global input list, so the order of calls is the order in which the
    // guess meets the inputs.
    engine::EngineState& s = engine::engine_state();
    AVFormatContext* ic = avformat_alloc_context();
    AVStream* st = avformat_new_stream(ic, nullptr);
    st->codecpar->codec_type = type;
    // Both rate fields get the same value, so the result does not depend on which of them the
    // guess reads.
    st->avg_frame_rate = rate;
    st->r_frame_rate = rate;
    auto file = std::make_unique<engine::InputFileState>();
    // The file state takes ownership of the context, which in turn owns the stream, and the global
    // list then owns the file state; nothing is freed here.
    file->ctx.reset(ic);
    s.input_files.push_back(std::move(file));
}

// One expected result per target name. The numbers are kept as strings because they are compared
// as text with what the preset stores: "1150000" would not match "1150k".
struct PresetCase {
    const char* target;
    const char* video_codec;  // "" when the preset sets none
    const char* audio_codec;
    const char* format;
    const char* size;
    const char* rate;
    const char* pix_fmt;
    int sample_rate;
    // In the SVCD and DVD rows -1 asserts that the preset leaves the channel count open, since
    // last_int returns -1 for an empty list.
    int channels;  // -1: not set
    // codec and muxer defaults ("" where the preset has none)
    const char* gop;
    const char* bitrate;
    const char* maxrate;
    // "0" and "" differ here: SVCD and DVD expect an entry that says 0, while the DV rows expect
    // none.
    const char* minrate;
    const char* bufsize;
    const char* audio_bitrate;
    const char* packetsize;
    const char* muxrate;
    float muxpreload;
};

class TargetPresetTable : public OutputTest, public ::testing::WithParamInterface<PresetCase> {};

TEST_P(TargetPresetTable, WritesTheDiscSettings)
{
    const PresetCase& c = GetParam();
    OutputGroup g;
    LogCapture log;
    // A refused preset stops the case here, so it is reported once with its log and not as a long
    // run of mismatched fields.
    ASSERT_EQ(apply_target_preset(&g.o, "target", c.target), 0) << log.text();

    EXPECT_EQ(last_for(g.o.codec, "v"), c.video_codec);
    EXPECT_EQ(last_for(g.o.codec, "a"), c.audio_codec);
    EXPECT_EQ(g.o.f, c.format);
    EXPECT_EQ(last_for(g.o.s, "v"), c.size);
    EXPECT_EQ(last_for(g.o.r, "v"), c.rate);
    EXPECT_EQ(last_for(g.o.pix_fmt, "v"), c.pix_fmt);
    EXPECT_EQ(last_int(g.o.ar), c.sample_rate);
    EXPECT_EQ(last_int(g.o.ac), c.channels);
    EXPECT_FLOAT_EQ(g.o.muxpreload, c.muxpreload);

    // The keys include the stream specifier where the preset writes one, so "b:v" and "b:a" are
    // separate entries. Packet size and mux rate are muxer settings and are looked up in
    // format_opts.
    EXPECT_EQ(dict_value(g.group.codec_opts, "g"), c.gop);
    EXPECT_EQ(dict_value(g.group.codec_opts, "b:v"), c.bitrate);
    EXPECT_EQ(dict_value(g.group.codec_opts, "maxrate:v"), c.maxrate);
    EXPECT_EQ(dict_value(g.group.codec_opts, "minrate:v"), c.minrate);
    EXPECT_EQ(dict_value(g.group.codec_opts, "bufsize:v"), c.bufsize);
    EXPECT_EQ(dict_value(g.group.codec_opts, "b:a"), c.audio_bitrate);
    EXPECT_EQ(dict_value(g.group.format_opts, "packetsize"), c.packetsize);
    EXPECT_EQ(dict_value(g.group.format_opts, "muxrate"), c.muxrate);
    // No preset sets an aspect ratio.
    EXPECT_TRUE(g.o.aspect.empty());
}

// The norm shows in the size, the rate and the group length, 15 for PAL and 18 for the other two.
// In the VCD and DVD rows, film differs from NTSC only in its rate of 24000/1001.
INSTANTIATE_TEST_SUITE_P(
    Presets, TargetPresetTable,
    ::testing::Values(
        PresetCase{"pal-vcd", "mpeg1video", "mp2", "vcd", "352x288", "25", "", 44100, 2, "15", "1150000", "1150000",
                   "1150000", "327680", "224000", "2324", "1411200", 0.44f},
        PresetCase{"ntsc-vcd", "mpeg1video", "mp2", "vcd", "352x240", "30000/1001", "", 44100, 2, "18", "1150000",
                   "1150000", "1150000", "327680", "224000", "2324", "1411200", 0.44f},
        PresetCase{"film-vcd", "mpeg1video", "mp2", "vcd", "352x240", "24000/1001", "", 44100, 2, "18", "1150000",
                   "1150000", "1150000", "327680", "224000", "2324", "1411200", 0.44f},
        PresetCase{"pal-svcd", "mpeg2video", "mp2", "svcd", "480x576", "25", "yuv420p", 44100, -1, "15", "2040000",
                   "2516000", "0", "1835008", "224000", "2324", "", 0.0f},
        PresetCase{"ntsc-svcd", "mpeg2video", "mp2", "svcd", "480x480", "30000/1001", "yuv420p", 44100, -1, "18",
                   "2040000", "2516000", "0", "1835008", "224000", "2324", "", 0.0f},
        PresetCase{"pal-dvd", "mpeg2video", "ac3", "dvd", "720x576", "25", "yuv420p", 48000, -1, "15", "6000000",
                   "9000000", "0", "1835008", "448000", "2048", "10080000", 0.0f},
        PresetCase{"ntsc-dvd", "mpeg2video", "ac3", "dvd", "720x480", "30000/1001", "yuv420p", 48000, -1, "18",
                   "6000000", "9000000", "0", "1835008", "448000", "2048", "10080000", 0.0f},
        PresetCase{"film-dvd", "mpeg2video", "ac3", "dvd", "720x480", "24000/1001", "yuv420p", 48000, -1, "18",
                   "6000000", "9000000", "0", "1835008", "448000", "2048", "10080000", 0.0f},
        PresetCase{"pal-dv", "", "", "dv", "720x576", "25", "yuv420p", 48000, 2, "", "", "", "", "", "", "", "", 0.0f},
        PresetCase{"ntsc-dv", "", "", "dv", "720x480", "30000/1001", "yuv411p", 48000, 2, "", "", "", "", "", "", "",
                   "", 0.0f},
        PresetCase{"pal-dv50", "", "", "dv", "720x576", "25", "yuv422p", 48000, 2, "", "", "", "", "", "", "", "",
                   0.0f},
        // Any other name beginning with "dv" is DV too.
        PresetCase{"film-dvcam", "", "", "dv", "720x480", "24000/1001", "yuv411p", 48000, 2, "", "", "", "", "", "",
                   "", "", 0.0f}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so
        // "pal-vcd" becomes "pal_vcd". The names must also be unique, so a target may stand in the
        // table once.
        std::string name = info.param.target;
        for (char& ch : name)
            if (ch == '-')
                ch = '_';
        return name;
    });

// The lookup is in the group's own dictionary; a later test checks that the entry reaches neither
// the pending options nor another group.
TEST_F(OutputTest, SvcdReservesTheScanOffset)
{
    OutputGroup g;
    ASSERT_EQ(apply_target_preset(&g.o, "target", "pal-svcd"), 0);
    EXPECT_EQ(dict_value(g.group.codec_opts, "scan_offset"), "1");
}

// A null `assumed` selects the failure branch of the test, and `size` is then not read.
struct NormGuess {
    AVRational rate;
    const char* assumed;  // null: no norm
    const char* size;
};

TEST_F(OutputTest, NormIsGuessedFromTheFirstVideoThatGivesOne)
{
    // 1/25 s frames mean PAL, 1001/30000 and 1001/24000 NTSC; 1/50 decides
    // nothing, nor does a stream of no known rate.
    const NormGuess cases[] = {
        {{25, 1}, "PAL", "352x288"},
        {{30000, 1001}, "NTSC", "352x240"},
        {{24000, 1001}, "NTSC", "352x240"},
        {{50, 1}, nullptr, nullptr},
        {{0, 0}, nullptr, nullptr},
    };
    for (const NormGuess& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate.num) + "/" + std::to_string(c.rate.den));
        // Inputs would otherwise pile up across the cases: the 50/1 case would still find the 25/1
        // input of the first one and be taken for PAL.
        clear_engine_lists();
        add_rate_only_input(c.rate);
        OutputGroup g;
        LogCapture log;
        const int r = apply_target_preset(&g.o, "target", "vcd");
        if (c.assumed) {
            EXPECT_EQ(r, 0);
            EXPECT_TRUE(log.has(AV_LOG_INFO, std::string("Assuming ") + c.assumed + " for target.\n"));
            // The size proves that the logged norm was really used: a VCD is 288 lines high for
            // PAL and 240 for NTSC.
            EXPECT_EQ(last_for(g.o.s, "v"), c.size);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(log.has(AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n"));
            EXPECT_TRUE(log.has(AV_LOG_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n"));
            EXPECT_TRUE(log.has(AV_LOG_FATAL, "or set a framerate with \"-r xxx\".\n"));
            EXPECT_TRUE(g.o.codec.empty()) << "nothing may be applied";
        }
    }
}

TEST_F(OutputTest, NormGuessSkipsAudioAndUndecidedStreams)
{
    // Each input tests one rule. The audio stream must not count despite its PAL rate, 50/1
    // decides nothing, 30000/1001 settles on NTSC, and the last 25/1 comes too late. Taking the
    // first or the last input would give PAL and 720x576.
    add_rate_only_input({25, 1}, AVMEDIA_TYPE_AUDIO);
    add_rate_only_input({50, 1});
    add_rate_only_input({30000, 1001});
    add_rate_only_input({25, 1});
    OutputGroup g;
    LogCapture log;
    ASSERT_EQ(apply_target_preset(&g.o, "target", "dvd"), 0);
    EXPECT_TRUE(log.has(AV_LOG_INFO, "Assuming NTSC for target.\n"));
    EXPECT_EQ(last_for(g.o.s, "v"), "720x480");
}

TEST_F(OutputTest, TargetWithoutNormAndWithoutInputsFails)
{
    // This needs an empty input list at the start, as an input left behind by another test could
    // supply a norm.
    OutputGroup g;
    LogCapture log;
    EXPECT_EQ(apply_target_preset(&g.o, "target", "vcd"), -1);
    EXPECT_TRUE(log.has(AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n"));
}

TEST_F(OutputTest, UnknownTargetsAreRefusedBeforeAnythingIsApplied)
{
    // A PAL input lets names without a prefix get a norm; without it "cd" could fail with -1 for
    // want of a norm and not for its name.
    add_rate_only_input({25, 1});
    struct {
        const char* value;
        // The name as the message reports it, after a recognised prefix is cut off: "pal-foo" is
        // reported as "foo".
        const char* named;
    } cases[] = {
        {"pal-foo", "foo"},
        {"cd", "cd"},
        // Prefixes are case-sensitive: the norm is guessed and the whole value is the name.
        {"PAL-vcd", "PAL-vcd"},
        {"NTSC-dvd", "NTSC-dvd"},
        {"d", "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        OutputGroup g;
        LogCapture log;
        EXPECT_EQ(apply_target_preset(&g.o, "target", c.value), AVERROR(EINVAL));
        EXPECT_TRUE(log.has(AV_LOG_ERROR, std::string("Unknown target: ") + c.named + "\n"));
        // A refusal must leave the group untouched, so a list, a plain string and a dictionary are
        // each checked for leftovers.
        EXPECT_TRUE(g.o.codec.empty());
        EXPECT_TRUE(g.o.f.empty());
        EXPECT_TRUE(g.group.codec_opts.empty());
    }
}

TEST_F(OutputTest, PresetDefaultsNeverReplaceTheGroupsOwnOptions)
{
    OutputGroup g;
    // Options that stood in the group (before or after -target on the command
    // line: the splitting files them before any option is applied).
    g.group.codec_opts.set("b:v", "2000000");
    g.group.codec_opts.set("g", "12");
    g.group.format_opts.set("packetsize", "4096");
    ASSERT_EQ(apply_target_preset(&g.o, "target", "pal-dvd"), 0);
    EXPECT_EQ(dict_value(g.group.codec_opts, "b:v"), "2000000");
    EXPECT_EQ(dict_value(g.group.codec_opts, "g"), "12");
    EXPECT_EQ(dict_value(g.group.format_opts, "packetsize"), "4096");
    // Defaults are filled in key by key: the group had no maxrate:v, so the preset's value arrives
    // although its b:v was held back.
    EXPECT_EQ(dict_value(g.group.codec_opts, "maxrate:v"), "9000000");
    // A key with another specifier is another key.
    g.group.codec_opts.set("b:v:0", "3000000");
    // The second run meets both bit rate keys. "b:v:0" stays as set, and "b:v" still holds the
    // group's 2000000 and not the preset's 6000000.
    ASSERT_EQ(apply_target_preset(&g.o, "target", "pal-dvd"), 0);
    EXPECT_EQ(dict_value(g.group.codec_opts, "b:v:0"), "3000000");
    EXPECT_EQ(dict_value(g.group.codec_opts, "b:v"), "2000000");
}

// List-style options work the other way round from the dictionaries above: the preset adds its
// entry like any option, and the last match counts.
TEST_F(OutputTest, OptionLikeSettingsLoseToLaterOptionsAndWinOverEarlierOnes)
{
    OutputGroup g;
    ASSERT_GE(g.apply("c:a", "copy"), 0);     // before -target: overridden
    ASSERT_EQ(apply_target_preset(&g.o, "target", "pal-dvd"), 0);
    EXPECT_EQ(last_for(g.o.codec, "a"), "ac3");
    ASSERT_GE(g.apply("c:a", "mp2"), 0);      // after: wins
    ASSERT_GE(g.apply("ar", "44100"), 0);
    ASSERT_GE(g.apply("f", "mpeg"), 0);
    EXPECT_EQ(last_for(g.o.codec, "a"), "mp2");
    EXPECT_EQ(last_int(g.o.ar), 44100);
    EXPECT_EQ(g.o.f, "mpeg");

    // The VCD preset first sets muxpreload to 0.44, so the 0 that follows has a value to override
    // and the check cannot pass on an untouched default.
    ASSERT_EQ(apply_target_preset(&g.o, "target", "pal-vcd"), 0);
    ASSERT_GE(g.apply("muxpreload", "0"), 0);
    EXPECT_EQ(g.o.muxpreload, 0.0f);
}

TEST_F(OutputTest, PresetLeavesOtherPendingLibraryOptionsAlone)
{
    engine::PendingLibraryOptions& pending = engine::pending_library_options();
    // An unrelated entry in the process-wide pending options; the preset must neither consume it
    // nor carry it into the group.
    pending.codec_opts.set("trellis", "1");
    OutputGroup g;
    ASSERT_EQ(apply_target_preset(&g.o, "target", "pal-svcd"), 0);
    EXPECT_EQ(dict_value(pending.codec_opts, "trellis"), "1");
    EXPECT_EQ(pending.codec_opts.value("scan_offset"), nullptr);
    EXPECT_EQ(g.group.codec_opts.value("trellis"), nullptr);

    // A DVD preset in a later group does not inherit the SVCD scan offset.
    OutputGroup later;
    ASSERT_EQ(apply_target_preset(&later.o, "target", "pal-dvd"), 0);
    EXPECT_EQ(later.group.codec_opts.value("scan_offset"), nullptr);
    // Pending options outlive both groups, so the entry is removed here to keep it from later
    // tests.
    pending.codec_opts.clear();
}

}  // namespace
}  // namespace cantora::test::outputs
