// How often this process had the media library open or probe a file: every
// test program is linked with those calls wrapped (CMakeLists.txt), so a
// test can tell that the batch or the window read no song themselves.
#pragma once

namespace cantora::test {

int library_reads();

}  // namespace cantora::test
