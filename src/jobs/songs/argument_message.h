// The conversion's argument vector, sent down a song's control stream once
// its analysis has been read (song_child.h): the letter 'v', the byte count
// of the rest in decimal, a newline, then each argument ending in a NUL. A
// count first, because a song's name may hold any byte but NUL.
//
// Header only: the test stand-in for the engine speaks it too.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cantora::jobs {

inline constexpr char kArgumentsCommand = 'v';

inline std::string argument_message(const std::vector<std::string>& arguments)
{
    std::string body;
    for (const std::string& argument : arguments)
        body.append(argument).push_back('\0');
    return kArgumentsCommand + std::to_string(body.size()) + '\n' + body;
}

// Collects a message from the bytes after its letter, as they come.
class ArgumentMessageReader {
public:
    // Takes what it needs of bytes; returns how many it took.
    std::size_t take(std::string_view bytes)
    {
        std::size_t used = 0;
        while (!counted_ && used < bytes.size()) {
            const char c = bytes[used++];
            if (c == '\n')
                counted_ = true;
            else if (c >= '0' && c <= '9' && length_ < (std::size_t{1} << 24))
                length_ = length_ * 10 + static_cast<std::size_t>(c - '0');
        }
        const std::size_t wanted = counted_ ? length_ - body_.size() : 0;
        const std::size_t here = std::min(wanted, bytes.size() - used);
        body_.append(bytes.substr(used, here));
        return used + here;
    }
    bool complete() const { return counted_ && body_.size() == length_; }
    std::vector<std::string> arguments() const
    {
        std::vector<std::string> result;
        for (std::size_t start = 0; start < body_.size();) {
            const std::size_t end = body_.find('\0', start);
            result.emplace_back(body_.substr(start, end == std::string::npos ? std::string::npos : end - start));
            start = end == std::string::npos ? body_.size() : end + 1;
        }
        return result;
    }

private:
    bool counted_ = false;
    std::size_t length_ = 0;
    std::string body_;
};

}  // namespace cantora::jobs
