// The information listings and the version texts, built from the linked libraries.
#include "engine/options/listings.h"
#include "engine/options/logging.h"

#include "support/files.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <sstream>
#include <string>
#include <vector>

namespace cantora::engine {
namespace {

using test::lines_of;
using Handler = int (*)(FileOptions*, const char*, const char*);

// Runs one listing handler with standard output redirected and returns the text it printed.
// Without a result pointer a non-zero return code fails the calling test, so most callers check
// success without saying so; with one, the code goes to the caller, who can then expect a failure.
std::string captured(Handler handler, const char* arg = nullptr, int* result = nullptr)
{
    ::testing::internal::CaptureStdout();
    const int ret = handler(nullptr, "key", arg);
    // Text still held in the stdio buffer has to reach the redirected descriptor while the capture
    // is active.
    std::fflush(stdout);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The version texts install the standard-output sink for the process.
    av_log_set_callback(av_log_default_callback);
    if (result)
        *result = ret;
    else
        EXPECT_EQ(ret, 0);
    return out;
}

// Compares whole lines, trailing blanks included, so a match also proves the column padding: "s16
// 16 " would not equal the same row without its last blank.
bool has_line(const std::string& text, const std::string& line)
{
    for (const std::string& l : lines_of(text))
        if (l == line)
            return true;
    return false;
}

TEST(Listings, FormatsAreSortedAndMergeReaderAndWriter)
{
    const std::string out = captured(show_formats);
    // rfind with start position 0 can only match at the very beginning, which makes it a prefix
    // test.
    ASSERT_EQ(out.rfind("File formats:\n D. = Demuxing supported\n .E = Muxing supported\n --\n", 0), 0u);
    EXPECT_NE(out.find("\n DE mpeg            "), std::string::npos);
    // mpeg has both a reader and a writer and must come out as one DE line, while dvd exists only
    // as a muxer and leaves the D column blank.
    EXPECT_NE(out.find("\n  E dvd             "), std::string::npos);

    std::vector<std::string> names;
    const auto lines = lines_of(out);
    // Skips the four heading lines. A name starts at column 4 and ends at the next blank: in " DE
    // mpeg            " that blank is at 8, so 8 - 4 = 4 characters are taken.
    for (std::size_t i = 4; i < lines.size(); ++i)
        names.push_back(lines[i].substr(4, lines[i].find(' ', 4) - 4));
    // Without this the order check below would pass on an almost empty listing.
    ASSERT_GT(names.size(), 100u);
    // Strict less-than also catches duplicates, because equal neighbours fail just as misplaced
    // ones do.
    for (std::size_t i = 1; i < names.size(); ++i)
        EXPECT_LT(names[i - 1], names[i]) << "ascending and one line per name";
}

TEST(Listings, CodecsDecodersEncoders)
{
    const std::string codecs = captured(show_codecs);
    EXPECT_EQ(codecs.rfind("Codecs:\n D..... = Decoding supported\n", 0), 0u);
    EXPECT_NE(codecs.find("\n DEV.L. mpeg2video           MPEG-2 video"), std::string::npos);
    // The search text stops after "mp2fixed" so that further encoders in a library build do not
    // matter. The lists in brackets name the implementations of the codec.
    EXPECT_NE(codecs.find("\n DEAIL. mp2                  MP2 (MPEG audio layer 2) (decoders: mp2 mp2float ) (encoders: mp2 mp2fixed"),
              std::string::npos);
    EXPECT_EQ(codecs.find("_deprecated"), std::string::npos);

    const std::string decoders = captured(show_decoders);
    EXPECT_EQ(decoders.rfind("Decoders:\n V..... = Video\n", 0), 0u);
    // The "(codec mp2)" suffix appears because the decoder's name differs from its codec's. The
    // encoder rows below end right after the description, which the newline in their search text
    // proves.
    EXPECT_NE(decoders.find(" mp2float             MP2 (MPEG audio layer 2) (codec mp2)\n"), std::string::npos);

    const std::string encoders = captured(show_encoders);
    EXPECT_EQ(encoders.rfind("Encoders:\n", 0), 0u);
    EXPECT_NE(encoders.find(" mpeg2video           MPEG-2 video\n"), std::string::npos);
    EXPECT_NE(encoders.find(" ac3                  ATSC A/52A (AC-3)\n"), std::string::npos);
}

TEST(Listings, FiltersShowTheirPads)
{
    const std::string out = captured(show_filters);
    EXPECT_EQ(out.rfind("Filters:\n  T.. = Timeline support\n", 0), 0u);
    std::string amerge, nullsrc, anullsink;
    for (const std::string& line : lines_of(out)) {
        // Requiring the hit at position 4, right after the flag columns, accepts the name column
        // only and not a mention in a description.
        if (line.find(" amerge ") == 4)
            amerge = line;
        if (line.find(" nullsrc ") == 4)
            nullsrc = line;
        if (line.find(" anullsink ") == 4)
            anullsink = line;
    }
    // 29 characters cover a blank, the name padded to 16, a blank, the pads padded to 10 and a
    // blank. N stands for a variable number of inputs and | for a side without pads. A filter that
    // was not listed leaves its string empty, and substr(4, 29) then throws, which fails the test.
    EXPECT_EQ(amerge.substr(4, 29), " amerge           N->A       ") << amerge;
    EXPECT_EQ(nullsrc.substr(4, 29), " nullsrc          |->V       ") << nullsrc;
    EXPECT_EQ(anullsink.substr(4, 29), " anullsink        A->|       ") << anullsink;
}

TEST(Listings, SmallTables)
{
    const std::string pix = captured(show_pix_fmts);
    // 12 bits per pixel follow from 4:2:0 subsampling: 8 for luma plus 8/4 for each of the two
    // chroma planes.
    EXPECT_TRUE(has_line(pix, "IO... yuv420p                3            12")) << pix.substr(0, 800);
    EXPECT_TRUE(has_line(pix, "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL"));

    const std::string layouts = captured(show_layouts);
    EXPECT_TRUE(has_line(layouts, "FL             front left"));
    EXPECT_TRUE(has_line(layouts, "LFE2           low frequency 2"));
    EXPECT_FALSE(has_line(layouts, "USR18          user 18")) << "bits without a name are left out";
    EXPECT_TRUE(has_line(layouts, "stereo         FL+FR"));
    EXPECT_TRUE(has_line(layouts, "5.1(side)      FL+FR+FC+LFE+SL+SR"));

    const std::string samples = captured(show_sample_fmts);
    EXPECT_TRUE(has_line(samples, "name   depth"));
    EXPECT_TRUE(has_line(samples, "s16      16 "));
    EXPECT_TRUE(has_line(samples, "s64p     64 ")) << samples;

    const std::string colors = captured(show_colors);
    EXPECT_TRUE(has_line(colors, "name                             #RRGGBB"));
    EXPECT_TRUE(has_line(colors, "AliceBlue                        #f0f8ff"));

    const std::string bsfs = captured(show_bsfs);
    EXPECT_EQ(bsfs.rfind("Bitstream filters:\n", 0), 0u);
    EXPECT_TRUE(has_line(bsfs, "mpeg2_metadata"));

    const std::string protocols = captured(show_protocols);
    EXPECT_EQ(protocols.rfind("Supported file protocols:\nInput:\n", 0), 0u);
    const auto output = protocols.find("Output:\n");
    // The heading's position splits the text in two, and substr with npos would throw. The file
    // protocol has to appear in both halves, as it can be read and written.
    ASSERT_NE(output, std::string::npos);
    EXPECT_NE(protocols.substr(0, output).find("\n  file\n"), std::string::npos);
    EXPECT_NE(protocols.substr(output).find("\n  file\n"), std::string::npos);
}

TEST(Listings, SourcesAndSinks)
{
    const char* hint = "\nDevice name is not provided.\nYou can pass devicename[,opt1=val1[,opt2=val2...]] "
                       "as an argument.\n\n";
    EXPECT_EQ(captured(show_sources), hint);
    EXPECT_EQ(captured(show_sinks), hint);

    test::LogCapture capture;
    const int level = av_log_get_level();
    // An unknown device by itself is no error: nothing is printed and captured() still insists on
    // a return of 0.
    EXPECT_EQ(captured(show_sources, "no_such_device"), "");
    EXPECT_EQ(av_log_get_level(), level) << "the level comes back";

    int result = 0;
    // "novalue" has no '=', so the option part after the comma cannot be read as a key and value
    // pair.
    captured(show_sinks, "no_such_device,novalue", &result);
    EXPECT_LT(result, 0) << "options that cannot be read fail the option";
    EXPECT_EQ(av_log_get_level(), level);
}

TEST(VersionTexts, NameThisProgramAndTheLinkedLibraries)
{
    const std::string version = captured(show_version);
    EXPECT_EQ(version.rfind("cantora-engine version 1.0 Copyright (c) the Cantora developers; free software, GNU "
                            "GPL-2.0-or-later\nbuilt with ",
                            0),
              0u)
        << version;
    EXPECT_NE(version.find("\nconfiguration: --prefix="), std::string::npos);
    // Only the major versions are pinned, so minor updates of the libraries pass and a new major
    // version fails here.
    EXPECT_NE(version.find("\nlibavcodec     59."), std::string::npos);
    EXPECT_NE(version.find("\nlibswresample   4."), std::string::npos);
    // Equal first and last positions mean a single occurrence; the prefix check above has already
    // ruled out that there is none.
    EXPECT_EQ(version.find(" version "), version.rfind(" version ")) << "one program, ours, names its version";

    const std::string buildconf = captured(show_buildconf);
    EXPECT_EQ(buildconf.rfind("\n  configuration:\n    --prefix=", 0), 0u) << buildconf;
    // Each switch is indented by four blanks, so its own " --" begins at index 3. Searching from 4
    // skips it, and a hit means a second switch on the line.
    for (const std::string& line : lines_of(buildconf))
        EXPECT_EQ(line.find(" --", 4), std::string::npos) << "one switch per line: " << line;

    const std::string license = captured(show_license);
    EXPECT_EQ(license.rfind("cantora-engine is the transcoding engine of Cantora.\nCantora is free software under the "
                            "GNU GPL, version 2 or later, with NO WARRANTY.\n",
                            0),
              0u)
        << license;
}

}  // namespace
}  // namespace cantora::engine
