// Writing to a descriptor that may take less than it is given (a pipe, a
// signal arriving mid-write).
#pragma once

#include <string_view>

namespace cantora::platform {

// Writes every byte, again after EINTR; false when the descriptor refuses
// (the reader gone, the disk full).
bool write_all(int fd, std::string_view bytes);

}  // namespace cantora::platform
