/*
 * Drives the external minisign program to make key pairs and signatures for tests. generate makes
 * a private folder with mkdtemp and writes a key pair with no password into it. Every copy of the
 * key shares that folder through a shared_ptr, and the Folder destructor removes the folder with
 * all its files when the last copy goes. sign writes the message into the folder under a fresh
 * numbered name and hands it to sign_file, which runs minisign -S and reads the signature file
 * back. run_tool is the one spawn-and-collect path, and it throws with the tool's combined output
 * on any failure.
 */
#include "testkit/minisign_tool.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "testkit/files.h"
#include "testkit/payload_server.h"

extern char** environ;

namespace marrowby::testkit {

namespace fs = std::filesystem;

struct MinisignKey::Folder {
  fs::path path;
  // mutable so const signing calls can still draw new numbers; one counter names both message and
  // signature files, so no name repeats within a folder.
  mutable int next_file = 0;
  ~Folder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    fs::remove_all(path, ec);
  }
};

std::string run_tool(const std::string& program, const std::vector<std::string>& arguments) {
  std::string command = program;
  for (const auto& a : arguments) command += " " + a;

  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child except as the dup2 copies on stdout and
  // stderr, which dup2 leaves without the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start `" + command + "`: " + std::strerror(spawned));
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal fails as well as one with a non-zero exit; the message shows the raw
  // waitpid status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("`" + command + "` failed (status " + std::to_string(status) + "): " + output);
  return output;
}

MinisignKey MinisignKey::generate() {
  std::string pattern = (fs::temp_directory_path() / "marrowby-minisign-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  MinisignKey key;
  key.folder_ = std::make_shared<Folder>();
  key.folder_->path = pattern;
  run_tool("minisign", {"-G", "-W", "-p", (key.folder_->path / "key.pub").string(), "-s",
                        (key.folder_->path / "key.sec").string()});
  return key;
}

std::string MinisignKey::public_key_file() const {
  auto text = read_file(folder_->path / "key.pub");
  if (!text) throw std::runtime_error("cannot read the public key: " + text.error());
  return *text;
}

std::string MinisignKey::public_key_base64() const { return base64(public_key_file()); }

std::string MinisignKey::key_id() const {
  std::string text = public_key_file();
  std::string first_line = text.substr(0, text.find('\n'));
  // Takes the last space-separated word of the first line, e.g. "... public key ABC" gives "ABC";
  // with no space rfind gives npos, npos + 1 wraps to 0, and the whole line comes back.
  return first_line.substr(first_line.rfind(' ') + 1);
}

std::string MinisignKey::sign(std::string_view bytes, std::string_view trusted_comment, MinisignForm form) const {
  fs::path file = folder_->path / ("message-" + std::to_string(folder_->next_file++));
  if (auto st = write_file(file, bytes); !st) throw std::runtime_error("cannot write " + file.string());
  return sign_file(file, trusted_comment, form);
}

std::string MinisignKey::sign_file(const fs::path& file, std::string_view trusted_comment, MinisignForm form) const {
  fs::path signature = folder_->path / ("signature-" + std::to_string(folder_->next_file++) + ".minisig");
  std::vector<std::string> args = {"-S", "-W",
                                   "-s", (folder_->path / "key.sec").string(),
                                   "-m", file.string(),
                                   "-x", signature.string(),
                                   "-t", std::string(trusted_comment)};
  if (form == MinisignForm::kLegacy) args.push_back("-l");
  run_tool("minisign", args);
  auto text = read_file(signature);
  if (!text) throw std::runtime_error("cannot read the signature: " + text.error());
  return *text;
}

}  // namespace marrowby::testkit
