#pragma once
// The text of an operating-system error, as every I/O failure of the shell
// reports it: the system's description followed by " (os error N)". Only
// text formatting: the file operations themselves go through the door
// (platform/env.h).
#include <string>
#include <system_error>

namespace marrowby {

// The text for an errno value, e.g. "No such file or directory (os error 2)".
std::string io_error_text(int errnum);
// The system's description alone, e.g. "No such file or directory"; safe to
// call from any thread.
std::string os_error_description(int errnum);
// The same for an error code of the system's categories; any other
// category's own message.
std::string io_error_text(const std::error_code& ec);

// Writes `line` and a line break to standard error, the first time this
// process asks for that exact line only (notices that every call would
// otherwise repeat).
void print_once_to_stderr(const std::string& line);

}  // namespace marrowby
