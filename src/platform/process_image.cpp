/*
 * Reads the process's own argument list from /proc/self/cmdline and replaces the process image
 * with execve, passing the current environment through unchanged. reexec_current_process hands
 * /proc/self/exe to reexec_process.
 */
#include "platform/process_image.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "support/io.h"

extern char** environ;

namespace marrowby::platform {

std::vector<std::string> current_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  // The whole file is read at once and split at each NUL, so "a\0b\0" gives "a" and "b", and a
  // final piece without a NUL is still taken.
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Status reexec_current_process(const std::vector<std::string>& arguments) {
  return reexec_process("/proc/self/exe", arguments);
}

Status reexec_process(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  // With no arguments a fixed argv[0] is supplied, so the new image never starts with an empty
  // argv.
  if (argv.empty()) argv.push_back(const_cast<char*>("marrowby"));
  argv.push_back(nullptr);
  execve(executable.c_str(), argv.data(), environ);
  // execve returns only when it fails, so errno here holds the cause.
  return fail(failed_to("restart the application", os_error_description(errno)));
}

}  // namespace marrowby::platform
