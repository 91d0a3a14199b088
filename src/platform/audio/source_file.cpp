#include "platform/audio/source_file.h"

#include <utility>

namespace marrowby::platform {

Result<SourceFile> SourceFile::open(Env& env, const std::filesystem::path& path, Links links) {
  if (path.native().find('\0') != std::string::npos) return fail(kNulInPathText);
  const bool follow = links == Links::kFollow;
  // Looked at before opening: opening a device can already have effects.
  auto info = follow ? env.target_info(path) : env.file_info(path);
  if (!info) return fail(info.error());
  switch (info->type) {
    case FileType::kFile:
    case FileType::kNone:  // the open answers the system's text for what is missing
    case FileType::kLink:  // (kRefuse only) the open refuses it with the system's text
      break;
    case FileType::kFolder:
    case FileType::kOther: return fail(kNotRegularFileText);
  }
  auto file = env.open_for_reading(path, follow);
  if (!file) return fail(file.error());
  return SourceFile(std::move(*file));
}

Result<std::uint64_t> SourceFile::size() const { return file_->size(); }

Result<std::size_t> SourceFile::read_at(std::uint64_t offset, void* buf, std::size_t len) {
  if (len == 0) return std::size_t{0};
  if (position_ != offset) {
    position_.reset();
    if (auto st = file_->seek(offset); !st) return fail(st.error());
  }
  auto n = file_->read(static_cast<char*>(buf), len);
  if (!n) {
    position_.reset();
    return n;
  }
  position_ = offset + *n;
  return n;
}

Status SourceFile::read_exact_at(std::uint64_t offset, void* buf, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    auto n = read_at(offset + done, static_cast<char*>(buf) + done, len - done);
    if (!n) return fail(n.error());
    if (*n == 0) return fail("failed to fill whole buffer");
    done += *n;
  }
  return ok();
}

}  // namespace marrowby::platform
