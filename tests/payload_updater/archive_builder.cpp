#include "payload_updater/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <random>
#include <sstream>
#include <stdexcept>

namespace marrowby::testing {
namespace {

void check(struct archive* a, int rc, const char* what) {
  if (rc < ARCHIVE_WARN) {
    throw std::runtime_error(std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "?"));
  }
}

struct Writer {
  explicit Writer(std::size_t capacity) : buffer(capacity) {}
  struct archive* a = archive_write_new();
  std::vector<char> buffer;
  std::size_t used = 0;
  ~Writer() { archive_write_free(a); }
};

}  // namespace

TarEntry TarEntry::file(std::string path, std::string data, unsigned mode) {
  return TarEntry{std::move(path), Kind::File, std::move(data), {}, mode};
}
TarEntry TarEntry::dir(std::string path, unsigned mode) { return TarEntry{std::move(path), Kind::Dir, {}, {}, mode}; }
TarEntry TarEntry::symlink(std::string path, std::string target) {
  return TarEntry{std::move(path), Kind::Symlink, {}, std::move(target), 0777};
}
TarEntry TarEntry::hardlink(std::string path, std::string target) {
  return TarEntry{std::move(path), Kind::HardLink, {}, std::move(target), 0644};
}
TarEntry TarEntry::fifo(std::string path) { return TarEntry{std::move(path), Kind::Fifo, {}, {}, 0644}; }
TarEntry TarEntry::char_device(std::string path) { return TarEntry{std::move(path), Kind::CharDevice, {}, {}, 0644}; }

std::string tar_bytes(const std::vector<TarEntry>& entries) {
  std::size_t capacity = 64 << 10;
  for (const auto& e : entries) capacity += e.data.size() + 4096 + e.path.size() * 2 + e.link.size() * 2;
  Writer w(capacity);
  check(w.a, archive_write_set_format_gnutar(w.a), "format");
  archive_write_set_bytes_in_last_block(w.a, 1);
  check(w.a, archive_write_open_memory(w.a, w.buffer.data(), w.buffer.size(), &w.used), "open");
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_copy_pathname(ae, e.path.c_str());
    archive_entry_set_perm(ae, e.mode);
    archive_entry_set_mtime(ae, e.mtime, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::Dir: archive_entry_set_filetype(ae, AE_IFDIR); break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_copy_symlink(ae, e.link.c_str());
        break;
      case TarEntry::Kind::HardLink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_copy_hardlink(ae, e.link.c_str());
        break;
      case TarEntry::Kind::Fifo: archive_entry_set_filetype(ae, AE_IFIFO); break;
      case TarEntry::Kind::CharDevice:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, 0x0103);
        break;
    }
    check(w.a, archive_write_header(w.a, ae), "header");
    if (e.kind == TarEntry::Kind::File && !e.data.empty()) {
      if (archive_write_data(w.a, e.data.data(), e.data.size()) < 0) check(w.a, ARCHIVE_FATAL, "data");
    }
    archive_entry_free(ae);
  }
  check(w.a, archive_write_close(w.a), "close");
  return std::string(w.buffer.data(), w.used);
}

std::string gzip_bytes(std::string_view bytes) {
  Writer w(bytes.size() + bytes.size() / 64 + (64 << 10));
  check(w.a, archive_write_add_filter_gzip(w.a), "gzip");
  check(w.a, archive_write_set_format_raw(w.a), "raw");
  archive_write_set_bytes_in_last_block(w.a, 1);
  check(w.a, archive_write_open_memory(w.a, w.buffer.data(), w.buffer.size(), &w.used), "open");
  struct archive_entry* ae = archive_entry_new();
  archive_entry_set_filetype(ae, AE_IFREG);
  archive_entry_set_size(ae, static_cast<la_int64_t>(bytes.size()));
  check(w.a, archive_write_header(w.a, ae), "header");
  if (!bytes.empty() && archive_write_data(w.a, bytes.data(), bytes.size()) < 0) check(w.a, ARCHIVE_FATAL, "data");
  archive_entry_free(ae);
  check(w.a, archive_write_close(w.a), "close");
  return std::string(w.buffer.data(), w.used);
}

void write_tar_gz(const fs::path& path, const std::vector<TarEntry>& entries) {
  write_bytes(path, gzip_bytes(tar_bytes(entries)));
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

ArchivePipe::ArchivePipe(fs::path path) : path_(std::move(path)) {
  fs::create_directories(path_.parent_path());
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot make the pipe " + path_.string() + ": " + std::strerror(errno));
  }
}

ArchivePipe::~ArchivePipe() { close(); }

void ArchivePipe::open_for_writing() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open the pipe " + path_.string() + ": " + std::strerror(errno));
}

void ArchivePipe::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("cannot write to the pipe: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ArchivePipe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<OpenDescriptor> descriptors_open_on(const fs::path& path) {
  std::vector<OpenDescriptor> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    fs::path target = fs::read_symlink(entry.path(), link_ec);
    if (link_ec || target != path) continue;
    int fd = std::stoi(entry.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // closed meanwhile
    out.push_back(OpenDescriptor{fd, (flags & FD_CLOEXEC) != 0});
  }
  return out;
}

std::vector<OpenDescriptor> wait_for_descriptors_on(const fs::path& path, std::size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto open = descriptors_open_on(path);
    if (open.size() >= count || std::chrono::steady_clock::now() > deadline) return open;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ScratchHome::ScratchHome() {
  std::random_device rd;
  root_ = fs::temp_directory_path() / ("marrowby-payload-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(root_ / "data");
  for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
}

ScratchHome::~ScratchHome() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

}  // namespace marrowby::testing
