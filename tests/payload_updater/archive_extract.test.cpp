/*
 * Tests extraction of gzip-compressed tar payloads into a staging folder, from one archive file
 * and from an ordered list of chunk files that together make one archive. The
 * ExtractPayloadArchive fixture gives each test a scratch root, a FakeEnv that extraction does its
 * file work through, an archive path and an existing destination. Its extract helper writes
 * entries with the archive builder and runs extract_payload_archive. The tests pin exact error
 * texts for refused paths, entry types, unreadable input and refused writes. They also check the
 * file modes and times that result, and which descriptors survive exec. Hand-made tar blocks cover
 * header types the builder does not write.
 */
#include "payload_updater/archive_extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "payload_updater/archive_builder.h"
#include "testkit/fake_env.h"
#include "testkit/payload_server.h"

namespace marrowby::payload_updater {
namespace {

using marrowby::testing::TarEntry;
namespace fs = std::filesystem;

// archive and dest are built from scratch.root(), so scratch must stay declared above them,
// because members are initialized in declaration order.
class ExtractPayloadArchive : public ::testing::Test {
 protected:
  marrowby::testing::ScratchHome scratch;
  testkit::FakeEnv env;
  fs::path archive = scratch.root() / "package.tar.gz";
  fs::path dest = scratch.root() / "staging";

  // Extraction always gets a destination that already exists; tests that need it empty again
  // remove and recreate it themselves.
  void SetUp() override { fs::create_directories(dest); }

  // Each call rewrites the same archive path, so a second call in one test replaces the archive
  // but keeps whatever the first extraction left in dest.
  Status extract(const std::vector<TarEntry>& entries) {
    marrowby::testing::write_tar_gz(archive, entries);
    return extract_payload_archive(env, archive, dest);
  }
};

TEST_F(ExtractPayloadArchive, WritesFilesAndFoldersInArchiveOrder) {
  // 9 << 20 is 9 MiB of random bytes, which fill 18432 tar data blocks of 512 bytes.
  std::string big = marrowby::testing::random_bytes(9 << 20);
  // The entries cover a nested file whose folders are not listed, a backslash separator, a './'
  // step, a path given twice, a setuid mode 04755, and a folder and files with world-writable
  // modes; the checks below show how each comes out.
  auto st = extract(
      {TarEntry::file("deep/er/file.txt", "one"), TarEntry::dir("empty"), TarEntry::file("win\\style.txt", "two"),
       TarEntry::file("a/./b", "three"), TarEntry::file("dup", "first"), TarEntry::file("dup", "second"),
       TarEntry::file("bin/tool", "#!/bin/sh\n", 04755), TarEntry::file("big.bin", big), TarEntry::dir("open", 0777),
       TarEntry::file("open/run.sh", "#!/bin/sh\n", 0777), TarEntry::file("open/notes", "n", 0666)});
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(marrowby::testing::read_bytes(dest / "deep/er/file.txt"), "one");
  EXPECT_TRUE(fs::is_directory(dest / "empty"));
  // The backslash is read as a folder separator, so the file lands in a subfolder named win.
  EXPECT_EQ(marrowby::testing::read_bytes(dest / "win/style.txt"), "two");
  EXPECT_EQ(marrowby::testing::read_bytes(dest / "a/b"), "three");
  // Duplicate paths are written in archive order, so the later entry's contents replace the
  // earlier one's.
  EXPECT_EQ(marrowby::testing::read_bytes(dest / "dup"), "second");
  EXPECT_EQ(marrowby::testing::read_bytes(dest / "big.bin"), big);

  // Execute bits survive; setuid and write access for group and others never do.
  auto mode = [&](const char* relative) { return fs::status(dest / relative).permissions() & fs::perms::mask; };
  // 04755 drops the setuid bit and keeps 0755; 0777 and 0666 drop group and other write, which
  // gives 0755 and 0644, and the folder 'open' follows the same rule as files.
  EXPECT_EQ(mode("bin/tool"), fs::perms(0755));
  EXPECT_EQ(mode("open"), fs::perms(0755));
  EXPECT_EQ(mode("open/run.sh"), fs::perms(0755));
  EXPECT_EQ(mode("open/notes"), fs::perms(0644));
  // file_clock is converted to system time before whole seconds are counted; the expected
  // 1767225600 is the same value tar_header below writes into its time field, not the time of
  // extraction.
  auto written = std::chrono::file_clock::to_sys(fs::last_write_time(dest / "deep/er/file.txt"));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count(), 1767225600);
}

// The archive cut into chunks at odd places (one of them empty, one cutting
// the gzip header) unpacks as the whole file does, and every file's digest
// is that of what lies on disk, the last of a duplicated path winning.
TEST_F(ExtractPayloadArchive, ChunksUnpackAsTheWholeArchiveAndReportWhatWasWritten) {
  // Most of the compressed archive is this incompressible file, so the later cuts fall inside its
  // contents.
  std::string big = marrowby::testing::random_bytes(5 << 20, 3);
  const std::vector<TarEntry> entries = {TarEntry::file("deep/er/file.txt", "one"), TarEntry::dir("empty"),
                                         TarEntry::file("a/./b", "three"),          TarEntry::file("dup", "first"),
                                         TarEntry::file("dup", "second"),           TarEntry::file("big.bin", big)};
  const std::string whole = marrowby::testing::gzip_bytes(marrowby::testing::tar_bytes(entries));
  std::vector<fs::path> chunks;
  // Chunk i covers cuts[i] to cuts[i+1], which gives five chunks: 0..0 (empty), 0..5 (five bytes,
  // inside the ten-byte gzip header), 5..70001, 70001..half and half..end.
  const std::size_t cuts[] = {0, 0, 5, 70'001, whole.size() / 2, whole.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    chunks.push_back(scratch.root() / ("chunk-" + std::to_string(i)));
    marrowby::testing::write_bytes(chunks.back(), std::string_view(whole).substr(cuts[i], cuts[i + 1] - cuts[i]));
  }
  // Filled with one entry per written file, keyed by the normalized full path, with the SHA-256
  // hex of the file's final contents as the value.
  WrittenDigests written;
  auto st = extract_package_chunks(env, chunks, archive, dest, &written);
  ASSERT_TRUE(st.has_value()) << st.error().text;
  EXPECT_EQ(marrowby::testing::read_bytes(dest / "big.bin"), big);
  EXPECT_EQ(marrowby::testing::read_bytes(dest / "a/b"), "three");
  EXPECT_EQ(marrowby::testing::read_bytes(dest / "dup"), "second");
  // Four keys: the folder 'empty' gets no digest, and 'dup' appears once, with the digest of
  // 'second' that lies on disk.
  EXPECT_EQ(written.size(), 4u);
  for (const char* relative : {"deep/er/file.txt", "a/b", "dup", "big.bin"}) {
    // Keys are normalized full path strings, so the entry a/./b is looked up as dest/a/b.
    fs::path target = (dest / relative).lexically_normal();
    ASSERT_TRUE(written.contains(target.string())) << relative;
    EXPECT_EQ(written[target.string()], testkit::file_sha256_hex(target)) << relative;
  }

  // A chunk gone midway: the entry being read names it.
  fs::remove(chunks[4]);
  // dest is emptied and recreated so the second run cannot pass on files left by the first.
  fs::remove_all(dest);
  fs::create_directories(dest);
  // The written map is optional; no pointer is passed here.
  auto cut = extract_package_chunks(env, chunks, archive, dest);
  ASSERT_FALSE(cut.has_value());
  // The text carries the chunk's full path followed by the system's reason.
  EXPECT_NE(cut.error().text.find("Failed to open chunk " + chunks[4].string() + ": No such file or directory"),
            std::string::npos)
      << cut.error().text;
}

// One refused archive: a name used as the test suffix, the entries to pack, and the whole error
// text expected.
struct RefusalCase {
  const char* name;
  std::vector<TarEntry> entries;
  std::string error;
};

class ExtractPayloadArchiveRefusals : public ExtractPayloadArchive,
                                      public ::testing::WithParamInterface<RefusalCase> {};

// The whole text must match, so each case pins the rule or type text together with any entry name
// in it.
TEST_P(ExtractPayloadArchiveRefusals, EndsWithTheRuleOrTypeText) {
  auto st = extract(GetParam().entries);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), GetParam().error);
}

// './' normalizes to an empty path and is refused before x is reached; the hard link is named by
// its own path l, not its target; the last lambda turns each case's name into the test's name
// suffix instead of an index.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractPayloadArchiveRefusals,
    ::testing::Values(
        RefusalCase{"TopFolderEntry", {TarEntry::dir("./"), TarEntry::file("x", "x")}, "Payload path may not be empty"},
        RefusalCase{"ParentStep", {TarEntry::file("a/../b", "x")}, "Payload path may not contain '..'"},
        RefusalCase{"AbsolutePath", {TarEntry::file("/etc/x", "x")}, "Payload path must be relative"},
        RefusalCase{"HardLink",
                    {TarEntry::file("a", "x"), TarEntry::hardlink("l", "a")},
                    "Unsupported entry type in payload archive l: Link"},
        RefusalCase{"Fifo", {TarEntry::fifo("pipe")}, "Unsupported entry type in payload archive pipe: Fifo"},
        RefusalCase{
            "CharDevice", {TarEntry::char_device("tty")}, "Unsupported entry type in payload archive tty: Char"},
        RefusalCase{"NotUtf8Path",
                    {TarEntry::file("bad\xff", "x")},
                    "Failed to decode archive entry path: the path is not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExtractPayloadArchive, SymlinkEntryClearsItsPlaceAndIsRefused) {
  // The folder with content is made ahead of time so the second extraction shows a symlink entry
  // clearing a non-empty folder from its place.
  fs::create_directories(dest / "dir" / "inner");
  // The symlink reuses the path of the file before it; the refusal stops extraction, so the later
  // 'keep' entry is never written.
  auto st =
      extract({TarEntry::file("target", "x"), TarEntry::symlink("target", "elsewhere"), TarEntry::file("keep", "y")});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Runtime payload archives with symlink entries are unsupported on this platform");
  EXPECT_EQ(st.error().size(), 78u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "target")));  // the earlier file is gone, no link made
  EXPECT_FALSE(fs::exists(dest / "keep"));

  // dest still holds dir/inner from before, since extract rewrites only the archive.
  auto over_folder = extract({TarEntry::symlink("dir", "x")});
  EXPECT_EQ(over_folder.error(), "Runtime payload archives with symlink entries are unsupported on this platform");
  // symlink_status is used so that neither a folder nor a dangling link at that path counts as
  // present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "dir")));
}

TEST_F(ExtractPayloadArchive, CorruptContentsAndCorruptHeadersGiveDifferentTexts) {
  // A stream cut inside a file's contents fails that entry (the retried kind).
  std::string tar = marrowby::testing::tar_bytes(
      {TarEntry::file("small", "ok"), TarEntry::file("big.bin", marrowby::testing::random_bytes(1 << 20))});
  // 512 * 3 is the first header, the one data block holding 'ok', and big.bin's header; 300000
  // more bytes end the stream inside big.bin's 1 MiB of contents. The cut tar is then gzipped
  // whole, so only the tar layer is short.
  marrowby::testing::write_bytes(archive, marrowby::testing::gzip_bytes(tar.substr(0, 512 * 3 + 300000)));
  auto cut = extract_payload_archive(env, archive, dest);
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().starts_with("Failed to extract archive entry big.bin: ")) << cut.error();

  // A damaged header is a failure to read the next entry (not retried).
  tar[512 * 2 + 148] ^= 0x55;  // the second header's checksum
  marrowby::testing::write_bytes(archive, marrowby::testing::gzip_bytes(tar));
  auto bad = extract_payload_archive(env, archive, dest);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Failed to read archive entry: ")) << bad.error();
}

TEST_F(ExtractPayloadArchive, ArchiveThatCannotBeOpenedOrIsNotGzip) {
  // The path does not exist, so the text names it and ends with the system's reason.
  auto missing = extract_payload_archive(env, scratch.root() / "nope.tar.gz", dest);
  EXPECT_TRUE(missing.error().starts_with("Failed to open payload archive " +
                                          (scratch.root() / "nope.tar.gz").string() + ": No such file or directory"))
      << missing.error();

  // Plain tar without gzip framing opens but fails on reading, and no entry reaches the
  // destination.
  marrowby::testing::write_bytes(archive, marrowby::testing::tar_bytes({TarEntry::file("a", "x")}));
  auto plain = extract_payload_archive(env, archive, dest);
  EXPECT_TRUE(plain.error().starts_with("Failed to read payload archive " + archive.string() + ": ")) << plain.error();
  EXPECT_FALSE(fs::exists(dest / "a"));
}

// Commands that start programs run beside an extraction: neither the archive
// nor a file being written may leak into them.
TEST_F(ExtractPayloadArchive, ArchiveAndFilesBeingWrittenAreClosedOnExec) {
  // 12 MiB, so that holding the archive read at 7 MiB leaves big.bin open with contents still to
  // come.
  std::string content = marrowby::testing::random_bytes(12 << 20);
  marrowby::testing::write_tar_gz(archive, {TarEntry::file("big.bin", content)});
  // Far enough into the contents that the file is open and being written.
  marrowby::testing::HeldReadEnv held(archive, 7 << 20);
  Status st;
  // Extraction runs on its own thread through the held environment; st is read only after join,
  // which orders the thread's write before the checks.
  std::thread extraction([&] { st = extract_payload_archive(held, archive, dest); });
  // The descriptor lists are taken while the read is blocked, before release. reached is asserted
  // only after join, because an ASSERT returning while the thread is still joinable would end the
  // process.
  const bool reached = held.wait_until_held();
  auto on_archive = marrowby::testing::descriptors_open_on(archive);
  auto on_file = marrowby::testing::wait_for_descriptors_on(dest / "big.bin", 1);
  held.release();
  extraction.join();
  ASSERT_TRUE(reached);
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(marrowby::testing::read_bytes(dest / "big.bin"), content);

  // Exactly one descriptor each, the extraction's own, and each must carry close-on-exec so a
  // program started meanwhile does not inherit it.
  ASSERT_EQ(on_archive.size(), 1u);
  ASSERT_EQ(on_file.size(), 1u);
  EXPECT_TRUE(on_archive[0].close_on_exec);
  EXPECT_TRUE(on_file[0].close_on_exec);
}

// A write the disk refuses ends the extraction with the entry's text, the one
// the updater tries once more; a folder that cannot be made has its own.
TEST_F(ExtractPayloadArchive, RefusedWritesNameTheEntry) {
  // Only writes to big.bin fail, with an OS-style reason that must reach the caller unchanged
  // after the entry name.
  env.fail_writes_to(dest / "data" / "big.bin", "No space left on device (os error 28)");
  auto full = extract(
      {TarEntry::file("data/small", "ok"), TarEntry::file("data/big.bin", marrowby::testing::random_bytes(1 << 20))});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), "Failed to extract archive entry data/big.bin: No space left on device (os error 28)");
  // Entries before the failing one stay on disk; the failure does not undo them.
  EXPECT_EQ(marrowby::testing::read_bytes(dest / "data" / "small"), "ok");
}

TEST_F(ExtractPayloadArchive, FileWhoseParentIsAFileFailsOnTheParent) {
  // 'a' is written as a file, so making 'a' a folder for 'a/b' fails, and the text names the full
  // parent path.
  auto st = extract({TarEntry::file("a", "x"), TarEntry::file("a/b", "y")});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().starts_with("Failed to create archive parent " + (dest / "a").string() + ": ")) << st.error();
}

// Hand-made tar blocks, for the header types the archive builder does not
// write. GNU magic, like the builder's archives.
std::string tar_header(std::string_view name, char type_flag, std::size_t size) {
  // One zero-filled 512-byte block, so unset fields read as empty. Numeric fields are octal text
  // ending in NUL: mode 0644, uid and gid 0, the size and the time.
  std::string h(512, '\0');
  name.copy(h.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(&h[100], 8, "%07o", 0644u);
  std::snprintf(&h[108], 8, "%07o", 0u);
  std::snprintf(&h[116], 8, "%07o", 0u);
  // The size takes 11 octal digits plus NUL in its 12-byte field, so a 1-byte file reads
  // 00000000001.
  std::snprintf(&h[124], 12, "%011zo", size);
  std::snprintf(&h[136], 12, "%011o", 1767225600u);
  h[156] = type_flag;
  // GNU magic: 'ustar' and two spaces, with the literal's NUL as the eighth byte, spanning the
  // magic and version fields.
  std::memcpy(&h[257], "ustar  ", 8);
  // Offsets 386 and 398 are the first sparse region's start and length, and 483 the real size.
  if (type_flag == 'S') {
    // One data region covering the whole file, and its real size.
    std::snprintf(&h[386], 12, "%011o", 0u);
    std::snprintf(&h[398], 12, "%011zo", size);
    std::snprintf(&h[483], 12, "%011zo", size);
  }
  // The checksum is the byte sum of the header with its own 8-byte field taken as spaces, which is
  // how tar readers check it. It is written as six octal digits, the NUL from snprintf, and a
  // space at 155.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(&h[148], 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

std::string tar_record(std::string_view name, char type_flag, std::string data) {
  std::string out = tar_header(name, type_flag, data.size());
  // Contents are zero-padded to whole 512-byte blocks: 1 or 4 bytes become 512, and an empty body
  // stays empty.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return out + data;
}

// Two zero blocks end the archive.
std::string tar_end() { return std::string(1024, '\0'); }

// Every header type other than a file, a folder or a symbolic link is
// refused under its own type name, also those the tar reader would apply
// silently or read as a plain file; pax extended headers and GNU long names
// still apply to the entry after them.
TEST_F(ExtractPayloadArchive, HeaderTypesAreJudgedByTheirOwnFlag) {
  // An empty error means the case must extract; written names a file that must then hold 'pax'.
  struct Case {
    const char* name;
    std::string tar;
    std::string error;  // empty: extracts
    const char* written = nullptr;
  };
  const std::string file = tar_record("plain.txt", '0', "x");
  // A pax record's leading number is its own byte length, newline included: '17 comment=hello\n'
  // is 17 bytes and '26 path=deep/pax-name.txt\n' is 26. 'Z' is byte 90, the number shown in its
  // type name. The L record's data, 120 'n's and a NUL, becomes the path of the header after it.
  const Case cases[] = {
      {"pax global header", tar_record("pax_global_header", 'g', "17 comment=hello\n") + file + tar_end(),
       "Unsupported entry type in payload archive pax_global_header: XGlobalHeader"},
      {"contiguous file", tar_record("fast.bin", '7', "data") + tar_end(),
       "Unsupported entry type in payload archive fast.bin: Continuous"},
      {"GNU sparse file", tar_record("holes.bin", 'S', "data") + tar_end(),
       "Unsupported entry type in payload archive holes.bin: GNUSparse"},
      {"unknown type", tar_record("odd", 'Z', "data") + tar_end(),
       "Unsupported entry type in payload archive odd: __Nonexhaustive(90)"},
      {"a refusal after a long name names the long path",
       tar_record("././@LongLink", 'L', std::string(120, 'n') + '\0') + tar_record("short", '7', "d") + tar_end(),
       "Unsupported entry type in payload archive " + std::string(120, 'n') + ": Continuous"},
      {"pax extended header",
       tar_record("PaxHeader/short", 'x', "26 path=deep/pax-name.txt\n") + tar_record("short", '0', "pax") + tar_end(),
       "", "deep/pax-name.txt"},
      {"GNU long name",
       tar_record("././@LongLink", 'L', "long/" + std::string(110, 'l') + '\0') + tar_record("short", '0', "long") +
           tar_end(),
       "", nullptr},
  };
  // Each case gzips its hand-made tar bytes directly, without the archive builder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dest is cleared for each case, so only the last case's output is left after the loop.
    fs::remove_all(dest);
    fs::create_directories(dest);
    marrowby::testing::write_bytes(archive, marrowby::testing::gzip_bytes(c.tar));
    auto st = extract_payload_archive(env, archive, dest);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error(), c.error);
    }
    if (c.written) {
      EXPECT_EQ(marrowby::testing::read_bytes(dest / c.written), "pax");
    }
  }
  // The GNU long name case is last, so its file, 'long/' and 110 'l's (beyond the 100-byte name
  // field), is checked here rather than through written.
  EXPECT_EQ(marrowby::testing::read_bytes(dest / "long" / std::string(110, 'l')), "long");
}

// Flags without a name give __Nonexhaustive with the byte as an unsigned decimal, so 0xff shows as
// 255 rather than -1; 'V' is 86.
TEST(TarTypeName, NamesEveryRefusedFlag) {
  const std::pair<char, const char*> cases[] = {
      {'1', "Link"},
      {'3', "Char"},
      {'4', "Block"},
      {'6', "Fifo"},
      {'7', "Continuous"},
      {'L', "GNULongName"},
      {'K', "GNULongLink"},
      {'S', "GNUSparse"},
      {'g', "XGlobalHeader"},
      {'x', "XHeader"},
      {'V', "__Nonexhaustive(86)"},
      {static_cast<char>(0xff), "__Nonexhaustive(255)"},
  };
  for (const auto& [flag, name] : cases) EXPECT_EQ(tar_type_name(flag), name) << flag;
}

}  // namespace
}  // namespace marrowby::payload_updater
