#include "jobs/tasks/input_probe.h"

#include <gtest/gtest.h>

namespace cantora::jobs {
namespace {

struct AspectCase {
    int width;
    int height;
    int sar_num;
    int sar_den;
    const char* text;
    const char* label;
};

// The display aspect is formatted after rounding to float and only the exact
// texts "1.33" and "1.78" get a name; near misses such as the VCD PAL
// aspect are "Other".
TEST(AspectLabel, FollowsTheFormattedRatio)
{
    const AspectCase cases[] = {
        {720, 576, 16, 15, "1.33", "4:3"},
        {720, 576, 64, 45, "1.78", "16:9"},
        {720, 480, 8, 9, "1.33", "4:3"},
        {720, 480, 32, 27, "1.78", "16:9"},
        {352, 288, 1, 1, "1.22", "Other"},
        {352, 288, 59, 54, "1.34", "Other"},
        {352, 240, 10, 11, "1.33", "4:3"},
        {720, 576, 0, 1, "0.00", "Other"},
        {352, 240, 0, 1, "0.00", "Other"},
        // Values the library may leave in a broken header must not divide by zero.
        {720, 576, 0, 0, "0.00", "Other"},
        {720, 0, 1, 1, "0.00", "Other"},
    };
    for (const AspectCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.sar_num << "/" << c.sar_den);
        const QString text = aspect_ratio_text(c.sar_num, c.sar_den, c.width, c.height);
        EXPECT_EQ(text.toStdString(), c.text);
        EXPECT_EQ(aspect_label(text).toStdString(), c.label);
    }
}

}  // namespace
}  // namespace cantora::jobs
