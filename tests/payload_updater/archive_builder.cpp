/*
 * Builds test archives in memory with libarchive and offers the file, scratch-folder and
 * descriptor helpers the payload tests use. tar_bytes writes GNU tar entries into a buffer sized
 * in advance; gzip_bytes wraps any bytes in one gzip stream through the raw format; write_tar_gz
 * chains the two into a file. HeldReadEnv wraps reads of one path so a reader stops at a chosen
 * offset until release(), and descriptors_open_on lists this process's descriptors through
 * /proc/self/fd. ScratchHome makes and removes a folder with its own data root.
 */
#include "payload_updater/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace marrowby::testing {
namespace {

// Only results below ARCHIVE_WARN, that is failures, throw; warnings pass. libarchive may have no
// error text, hence the "?".
void check(struct archive* a, int rc, const char* what) {
  if (rc < ARCHIVE_WARN) {
    throw std::runtime_error(std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "?"));
  }
}

// Owns the archive handle and the memory it writes into; used counts the bytes written so far, and
// the memory writer fails once output would pass the buffer's end, so callers size it up front.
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
  // Links, fifos and devices get fixed modes.
  return TarEntry{std::move(path), Kind::Symlink, {}, std::move(target), 0777};
}
TarEntry TarEntry::hardlink(std::string path, std::string target) {
  return TarEntry{std::move(path), Kind::HardLink, {}, std::move(target), 0644};
}
TarEntry TarEntry::fifo(std::string path) { return TarEntry{std::move(path), Kind::Fifo, {}, {}, 0644}; }
TarEntry TarEntry::char_device(std::string path) { return TarEntry{std::move(path), Kind::CharDevice, {}, {}, 0644}; }

std::string tar_bytes(const std::vector<TarEntry>& entries) {
  // 64 KiB of slack plus, per entry, its data, 4096 bytes for headers and padding, and twice each
  // name for long-name records. One 100-byte file named "a": 65536 + 100 + 4096 + 2 = 69734.
  std::size_t capacity = 64 << 10;
  for (const auto& e : entries) capacity += e.data.size() + 4096 + e.path.size() * 2 + e.link.size() * 2;
  Writer w(capacity);
  check(w.a, archive_write_set_format_gnutar(w.a), "format");
  // Without this the writer pads the last block to the full block size; with 1 the output ends at
  // the archive's last record.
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
        // A hard link is stored as a regular entry carrying the linked name; it gets no data,
        // since only File entries write any.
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
    // Empty files have a header only.
    if (e.kind == TarEntry::Kind::File && !e.data.empty()) {
      // A negative count is turned into a fatal check so it throws with libarchive's message.
      if (archive_write_data(w.a, e.data.data(), e.data.size()) < 0) check(w.a, ARCHIVE_FATAL, "data");
    }
    archive_entry_free(ae);
  }
  check(w.a, archive_write_close(w.a), "close");
  // Only the bytes written leave the buffer.
  return std::string(w.buffer.data(), w.used);
}

std::string gzip_bytes(std::string_view bytes) {
  // Room for input that does not compress: input plus 1/64 of it plus 64 KiB; 1 MiB of input gives
  // 1048576 + 16384 + 65536.
  Writer w(bytes.size() + bytes.size() / 64 + (64 << 10));
  check(w.a, archive_write_add_filter_gzip(w.a), "gzip");
  // The raw format writes the one entry's bytes with no headers, so the output is a bare gzip
  // stream.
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
  // Unlike the maintenance fixture's helper, a failed write throws.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fixed seed gives the same bytes for the same n; each 64-bit draw fills 8 bytes, lowest byte
// first, and the last draw is cut short, so n = 10 takes two draws and uses 2 bytes of the second.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

class HeldReadEnv::HeldFile final : public platform::ReadableFile {
 public:
  HeldFile(HeldReadEnv& owner, std::unique_ptr<platform::ReadableFile> file) : owner_(owner), file_(std::move(file)) {}

  Result<std::size_t> read(char* buffer, std::size_t capacity) override {
    // At or past the offset the read marks the file held, wakes wait_until_held, and blocks until
    // release(); only then does it read on.
    if (position_ >= owner_.hold_at_) {
      std::unique_lock lock(owner_.mutex_);
      owner_.held_ = true;
      owner_.changed_.notify_all();
      owner_.changed_.wait(lock, [&] { return owner_.released_; });
    } else {
      // Before the offset a read is capped to end exactly there: hold_at 100, position 90 and
      // capacity 4096 read at most 10 bytes, so the next read blocks.
      capacity = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, owner_.hold_at_ - position_));
    }
    auto n = file_->read(buffer, capacity);
    // The position follows the bytes actually read; a seek sets it, so seeking back below the
    // offset lets reads go on until they reach it again.
    if (n) position_ += *n;
    return n;
  }
  Status seek(std::uint64_t offset) override {
    auto st = file_->seek(offset);
    if (st) position_ = offset;
    return st;
  }
  Result<std::uint64_t> size() const override { return file_->size(); }

 private:
  HeldReadEnv& owner_;
  std::unique_ptr<platform::ReadableFile> file_;
  std::uint64_t position_ = 0;
};

HeldReadEnv::HeldReadEnv(fs::path held_file, std::uint64_t hold_at)
    : held_file_(std::move(held_file)), hold_at_(hold_at) {}

// Releasing on destruction keeps a blocked reader from waiting on a dead object's condition.
HeldReadEnv::~HeldReadEnv() { release(); }

bool HeldReadEnv::wait_until_held() {
  std::unique_lock lock(mutex_);
  // Answers false when 30 s pass without a reader reaching the offset.
  return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_; });
}

void HeldReadEnv::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

Result<std::unique_ptr<platform::ReadableFile>> HeldReadEnv::open_for_reading(const fs::path& path, bool follow_link) {
  auto file = FakeEnv::open_for_reading(path, follow_link);
  // Only an exact path match with the held file is wrapped; failed opens and other files come back
  // as FakeEnv gave them.
  if (!file || path != held_file_) return file;
  return std::unique_ptr<platform::ReadableFile>(std::make_unique<HeldFile>(*this, std::move(*file)));
}

std::vector<OpenDescriptor> descriptors_open_on(const fs::path& path) {
  std::vector<OpenDescriptor> out;
  std::error_code ec;
  // If /proc/self/fd cannot be listed, the answer is empty. The listing's own descriptor points
  // elsewhere and is skipped.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    fs::path target = fs::read_symlink(entry.path(), link_ec);
    if (link_ec || target != path) continue;
    // Each entry's name is the descriptor number.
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
    // At the deadline the descriptors found so far are answered even if fewer than `count`, so
    // callers check the size.
    if (open.size() >= count || std::chrono::steady_clock::now() > deadline) return open;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ScratchHome::ScratchHome() {
  std::random_device rd;
  // Two random_device values make the folder name; create_directories also makes the data folder
  // the environment points at.
  root_ = fs::temp_directory_path() / ("marrowby-payload-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(root_ / "data");
}

platform::Environment ScratchHome::environment() const {
  // Only HOME and XDG_DATA_HOME are set.
  return {{"HOME", root_.string()}, {"XDG_DATA_HOME", (root_ / "data").string()}};
}

ScratchHome::~ScratchHome() {
  std::error_code ec;
  // Owner permissions are added back so folders a test made unreadable can be removed; errors are
  // ignored so the destructor never throws.
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root_, ec);
}

}  // namespace marrowby::testing
