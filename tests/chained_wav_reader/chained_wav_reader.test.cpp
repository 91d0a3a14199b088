/*
 * Exercises a reader that joins several PCM WAV files into one seekable byte stream: a 44-byte
 * header it builds itself, followed by each file's data chunk in order. Helpers assemble
 * little-endian RIFF bytes in memory, and the fixture writes them to a fresh temporary folder,
 * while every open goes through the fixture's FakeEnv, which can be told to refuse reads of a
 * path. parse_wav_header is checked on its own for the layout it finds: data offset, usable data
 * length, and the offset of the data size field. ChainedWavReader::create is checked for the
 * header it builds, its segment table, reads that stop at file and header boundaries, seeking with
 * clamping, and its error texts. The largest cases use sparse files, so sizes near or beyond 4 GiB
 * cost no disk space.
 */
#include "chained_wav_reader/chained_wav_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testkit/fake_env.h"

namespace cw = marrowby::chained_wav_reader;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Appends v low byte first, the order RIFF stores every integer in; 0x01020304 becomes 04 03 02
// 01.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Copies exactly four characters, so an id such as "fmt " must keep its trailing space.
void tag(Bytes& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
}

// The top byte is cast to uint32 before the shift by 24 because a uint8 is otherwise promoted to
// int, where a byte of 0x80 or more would land in the sign bit.
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Builds a 24-byte format chunk for 16-bit PCM (format tag 1) with a 16-byte body; 48000 Hz stereo
// gives a byte rate of 192000 and a block align of 4.
Bytes fmt_chunk(std::uint32_t rate, std::uint16_t channels) {
  Bytes b;
  tag(b, "fmt ");
  put32(b, 16);
  put16(b, 1);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * channels * 2);
  put16(b, channels * 2);
  put16(b, 16);
  return b;
}

// A canonical 44-byte-header PCM file whose payload is `payload`.
Bytes pcm_wav(const Bytes& payload, std::uint32_t rate = 48000) {
  Bytes b;
  tag(b, "RIFF");
  // The RIFF size counts everything after the field itself: "WAVE" (4), the format chunk (24) and
  // the data header (8), hence 36 plus the payload.
  put32(b, static_cast<std::uint32_t>(36 + payload.size()));
  tag(b, "WAVE");
  // Always stereo 16-bit, so frames are 4 bytes; the tests' whole-frame expectations rest on this.
  auto f = fmt_chunk(rate, 2);
  b.insert(b.end(), f.begin(), f.end());
  tag(b, "data");
  put32(b, static_cast<std::uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  // Byte i is seed + 7i modulo 256, so different seeds give different contents and a shifted or
  // misplaced byte shows in a comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

class ChainedWavReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random_device draws name the folder so that separate runs do not share files; TearDown
    // removes it with everything written there.
    dir_ = fs::temp_directory_path() / ("chained-wav-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream closes when `out` leaves scope, so the file is complete before any reader opens it.
  std::string write(const std::string& name, const Bytes& bytes) {
    auto p = dir_ / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

  // Stops at the first read that returns 0 bytes or an error; an error is recorded as a test
  // failure and the bytes returned then stop short.
  static Bytes read_all(cw::ChainedWavReader& r) {
    Bytes out;
    std::uint8_t buf[37];  // odd size to cross boundaries at awkward places
    for (;;) {
      auto n = r.read(buf, sizeof buf);
      EXPECT_TRUE(n.has_value());
      if (!n || *n == 0) break;
      out.insert(out.end(), buf, buf + *n);
    }
    return out;
  }

  fs::path dir_;
  // The door every file is opened and read through; it outlives the readers.
  marrowby::testkit::FakeEnv env_;
};

TEST_F(ChainedWavReaderTest, HeaderScanTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;  // "{path}" is replaced; empty when the scan succeeds
    cw::WavLayout layout;
  };
  // A 3-byte chunk is padded to 4, so the data header starts at 12 + 8 + 4 = 24, its size field at
  // 28 and the data at 32.
  Bytes odd_chunk;
  tag(odd_chunk, "RIFF");
  put32(odd_chunk, 0);
  tag(odd_chunk, "WAVE");
  tag(odd_chunk, "junk");
  put32(odd_chunk, 3);
  odd_chunk.insert(odd_chunk.end(), {1, 2, 3, 0});  // 3 payload bytes and the pad byte
  tag(odd_chunk, "data");
  put32(odd_chunk, 4);
  odd_chunk.insert(odd_chunk.end(), {9, 9, 9, 9});

  Bytes unfinished = pcm_wav(pattern(10, 1));
  // Offsets 40 to 43 hold the data size; 0xFFFFFFFF declares far more than the 10 bytes present,
  // as a header left unfinished would.
  unfinished[40] = unfinished[41] = unfinished[42] = unfinished[43] = 0xFF;

  // Only the 12-byte RIFF header with no chunk at all; its RIFF size of 4 covers just "WAVE".
  Bytes riff_only;
  tag(riff_only, "RIFF");
  put32(riff_only, 4);
  tag(riff_only, "WAVE");

  // RIFX marks big-endian RIFF and RF64 the 64-bit form; both are refused, as is a form type other
  // than WAVE at offset 8 and a data id at offset 36 spelled in upper case.
  Bytes rifx = pcm_wav(pattern(4, 0));
  std::memcpy(rifx.data(), "RIFX", 4);
  Bytes rf64 = pcm_wav(pattern(4, 0));
  std::memcpy(rf64.data(), "RF64", 4);
  Bytes avi = pcm_wav(pattern(4, 0));
  std::memcpy(avi.data() + 8, "AVI ", 4);
  Bytes upper_data = pcm_wav(pattern(4, 0));
  std::memcpy(upper_data.data() + 36, "DATA", 4);
  // A zero-length LIST chunk takes only its 8-byte header, so the data starts at 12 + 8 + 8 = 28.
  Bytes zero_chunk;
  tag(zero_chunk, "RIFF");
  put32(zero_chunk, 0);
  tag(zero_chunk, "WAVE");
  tag(zero_chunk, "LIST");
  put32(zero_chunk, 0);
  tag(zero_chunk, "data");
  put32(zero_chunk, 2);
  zero_chunk.insert(zero_chunk.end(), {5, 6});
  // A format chunk that declares 1000 bytes the file does not hold, so the scan runs out before
  // reaching any data chunk.
  Bytes past_end = riff_only;
  tag(past_end, "fmt ");
  put32(past_end, 1000);

  // The largest format chunk that WAVEFORMATEX can describe, and one byte more.
  auto with_format_of = [&](std::uint32_t size) {
    // Keeps the 16-byte PCM body of fmt_chunk without its 8-byte header, then zero-fills it to
    // `size` rounded up to even for the pad byte.
    Bytes b = riff_only;
    tag(b, "fmt ");
    put32(b, size);
    Bytes payload = fmt_chunk(48000, 2);
    payload.erase(payload.begin(), payload.begin() + 8);
    payload.resize(size + (size & 1), 0);
    b.insert(b.end(), payload.begin(), payload.end());
    tag(b, "data");
    put32(b, 8);
    Bytes samples = pattern(8, 4);
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
  };
  // WAVEFORMATEX is 18 bytes, including a 16-bit count of extra bytes, so its largest form is 18 +
  // 0xFFFF = 65553 bytes.
  const std::uint32_t largest_format = 18 + 0xFFFF;
  // An 8-bit mono file: one byte per frame, so any count is whole frames.
  Bytes mono8 = pcm_wav(pattern(9, 2));
  // Canonical offsets: channels at 22, block align at 32, bits per sample at 34, data size at 40
  // to 43.
  mono8[22] = 1;  // channels
  mono8[32] = 1;  // block align
  mono8[34] = 8;  // bits per sample
  mono8[40] = 0xFF;
  mono8[41] = mono8[42] = mono8[43] = 0xFF;

  // Layouts read {data_offset, data_len, size_field_offset}. For largest_format_chunk that is 12
  // for the RIFF header, 8 for the format header, then 65553 body bytes plus 1 pad byte, then 8
  // for the data header, with the size field 4 bytes before the data.
  std::vector<Case> cases = {
      {"canonical", pcm_wav(pattern(100, 0)), "", {44, 100, 40}},
      {"eleven_bytes", Bytes(11, 'R'), "Invalid WAV header in {path}: file too small", {}},
      {"empty", Bytes{}, "Invalid WAV header in {path}: file too small", {}},
      {"rifx", rifx, "Invalid WAV header in {path}", {}},
      {"rf64", rf64, "Invalid WAV header in {path}", {}},
      {"not_wave", avi, "Invalid WAV header in {path}", {}},
      {"riff_only", riff_only, "No data chunk found in WAV header: {path}", {}},
      {"upper_case_data_is_not_data", upper_data, "No data chunk found in WAV header: {path}", {}},
      {"chunk_runs_past_end", past_end, "No data chunk found in WAV header: {path}", {}},
      {"odd_chunk_is_padded", odd_chunk, "", {32, 4, 28}},
      {"zero_size_chunk", zero_chunk, "", {28, 2, 24}},
      // 10 bytes present of stereo 16-bit frames: two whole frames.
      {"declared_larger_than_file", unfinished, "", {44, 8, 40}},
      {"declared_larger_than_file_in_one_byte_frames", mono8, "", {44, 9, 40}},
      {"largest_format_chunk",
       with_format_of(largest_format),
       "",
       {12 + 8 + largest_format + 1 + 8, 8, 12 + 8 + largest_format + 1 + 4}},
      {"format_chunk_too_large",
       with_format_of(largest_format + 1),
       "Failed to read the WAV format of {path}: its format chunk declares 65554 bytes",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = write(std::string(c.name) + ".wav", c.bytes);
    auto got = cw::parse_wav_header(env_, path);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->data_offset, c.layout.data_offset);
      EXPECT_EQ(got->data_len, c.layout.data_len);
      EXPECT_EQ(got->size_field_offset, c.layout.size_field_offset);
    } else {
      ASSERT_FALSE(got.has_value());
      std::string want = c.error;
      // Each error text holds "{path}" once, replaced by the path the case was written to.
      want.replace(want.find("{path}"), 6, path);
      EXPECT_EQ(got.error(), want);
    }
  }
}

TEST_F(ChainedWavReaderTest, UnopenablePathsNameTheSystemError) {
  // The missing file fails in parse_wav_header with the system's message, while the folder goes
  // through create and is refused as not a regular file.
  auto missing = (dir_ / "missing.wav").string();
  auto r = cw::parse_wav_header(env_, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2) in " + missing);

  auto folder = (dir_ / "folder.wav").string();
  fs::create_directory(folder);
  auto d = cw::ChainedWavReader::create(env_, {folder});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "Not a regular file in " + folder);
}

TEST_F(ChainedWavReaderTest, TwoFilesFormOneStream) {
  Bytes a = pattern(100, 3), b = pattern(200, 111);
  auto first = write("a.wav", pcm_wav(a));
  auto second = write("b.wav", pcm_wav(b, 44100));  // another rate is accepted as is
  auto reader = cw::ChainedWavReader::create(env_, {first, second});
  ASSERT_TRUE(reader) << reader.error();

  // The 44-byte header plus 100 and 200 payload bytes; the RIFF size at offset 4 is 344 − 8 = 336
  // and the data size at offset 40 is 300.
  EXPECT_EQ(reader->byte_length(), 344u);
  EXPECT_TRUE(reader->is_seekable());
  const Bytes& h = reader->header_bytes();
  ASSERT_EQ(h.size(), 44u);
  EXPECT_EQ(get32(h, 4), 336u);
  EXPECT_EQ(get32(h, 40), 300u);
  EXPECT_EQ(get32(h, 24), 48000u) << "the stream keeps the first file's format";

  // Each segment is its file's half-open range in the stream: [44, 144) for the first and [144,
  // 344) for the second.
  ASSERT_EQ(reader->wav_segments().size(), 2u);
  EXPECT_EQ(reader->wav_segments()[0].stream_start, 44u);
  EXPECT_EQ(reader->wav_segments()[0].stream_end, 144u);
  EXPECT_EQ(reader->wav_segments()[1].stream_start, 144u);
  EXPECT_EQ(reader->wav_segments()[1].stream_end, 344u);

  Bytes expected = h;
  expected.insert(expected.end(), a.begin(), a.end());
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(read_all(*reader), expected);

  // A read never spans two files.
  ASSERT_EQ(reader->seek(cw::SeekFrom::start(140)).value(), 140u);
  // At 140 only 4 bytes of the first file remain, so a 10-byte read returns 4 and stops at 144.
  std::uint8_t buf[10];
  auto n = reader->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(0, std::memcmp(buf, a.data() + 96, 4));
  EXPECT_EQ(reader->position(), 144u);
  n = reader->read(buf, sizeof buf);
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(0, std::memcmp(buf, b.data(), 10));

  // Nor from the header into sample data.
  reader->seek(cw::SeekFrom::start(40));
  // From 40 only the header's last 4 bytes remain, and they hold the data size 300.
  n = reader->read(buf, sizeof buf);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(get32(Bytes(buf, buf + 4), 0), 300u);
}

TEST_F(ChainedWavReaderTest, SingleFileKeepsOnlyItsFormatAndItsData) {
  Bytes payload = pattern(6, 50);
  Bytes file;
  tag(file, "RIFF");
  // 999 matches nothing in the file; the expected header below carries a RIFF size computed from
  // what is kept.
  put32(file, 999);
  tag(file, "WAVE");
  tag(file, "LIST");  // metadata before the format chunk is left out
  put32(file, 3);
  file.insert(file.end(), {'a', 'b', 'c', 0});
  auto f = fmt_chunk(22050, 1);
  file.insert(file.end(), f.begin(), f.end());
  tag(file, "fact");  // so is any chunk between the format and the data
  put32(file, 4);
  file.insert(file.end(), {1, 2, 3, 4});
  tag(file, "data");
  put32(file, 6);
  file.insert(file.end(), payload.begin(), payload.end());
  tag(file, "id3 ");  // and one after the data chunk is never part of the stream
  put32(file, 2);
  file.insert(file.end(), {0xAA, 0xBB});

  auto reader = cw::ChainedWavReader::create(env_, {write("one.wav", file)});
  ASSERT_TRUE(reader) << reader.error();
  Bytes want;
  tag(want, "RIFF");
  // 12 + 24 + 8 header bytes plus 6 data bytes make 50, less the 8 bytes of "RIFF" and the size
  // field, giving 42.
  put32(want, 12 + 24 + 8 + 6 - 8);
  tag(want, "WAVE");
  want.insert(want.end(), f.begin(), f.end());
  tag(want, "data");
  put32(want, 6);
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(reader->byte_length(), want.size());
  EXPECT_EQ(reader->header_bytes().size(), 44u);
  EXPECT_EQ(read_all(*reader), want);
}

TEST_F(ChainedWavReaderTest, TruncatedAndEmptyPiecesTileTheStreamInWholeFrames) {
  // 33 bytes of stereo 16-bit frames: a writer stopped one byte into the
  // ninth frame. Passing that byte on would shift every later sample by one
  // byte, which plays as noise.
  Bytes unfinished = pcm_wav(pattern(33, 9));
  // Declares 0xFFFFFFFF bytes while 33 are present; with 4-byte frames only 32 are kept.
  unfinished[40] = unfinished[41] = unfinished[42] = unfinished[43] = 0xFF;
  auto a = write("a.wav", unfinished);
  auto empty = write("empty.wav", pcm_wav({}));
  auto c = write("c.wav", pcm_wav(pattern(12, 200)));
  auto reader = cw::ChainedWavReader::create(env_, {a, empty, c});
  ASSERT_TRUE(reader) << reader.error();
  // 44 + 32 + 0 + 12 = 88 bytes in all, and the data size field is 32 + 12 = 44.
  EXPECT_EQ(reader->byte_length(), 44u + 32 + 0 + 12);
  EXPECT_EQ(get32(reader->header_bytes(), 40), 44u);
  const auto& segs = reader->wav_segments();
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].stream_end, 44u + 32);
  // The empty file still gets a segment, one of zero length, so there is one segment per path.
  EXPECT_EQ(segs[1].stream_start, segs[1].stream_end);
  EXPECT_EQ(segs[2].stream_start, 44u + 32);
  Bytes want = reader->header_bytes();
  Bytes pa = pattern(33, 9), pc = pattern(12, 200);
  want.insert(want.end(), pa.begin(), pa.begin() + 32);
  want.insert(want.end(), pc.begin(), pc.end());
  EXPECT_EQ(read_all(*reader), want);
}

TEST_F(ChainedWavReaderTest, ChunksDeclaringGigabytesStayOutOfTheHeader) {
  // A sparse file of about 43 GB: eleven chunks of almost 4 GiB each between
  // the format chunk and the data. Only the format and the data are read.
  Bytes head;
  tag(head, "RIFF");
  put32(head, 0xFFFFFFFFu);
  tag(head, "WAVE");
  auto f = fmt_chunk(48000, 2);
  head.insert(head.end(), f.begin(), f.end());
  // 0xFFFFFFF0 is even, so no pad byte follows, and each chunk advances the offset by 8 + junk.
  const std::uint32_t junk = 0xFFFFFFF0u;
  const int junk_chunks = 11;
  auto path = write("huge.wav", head);
  Bytes samples = pattern(16, 77);
  {
    // Opening for input and output keeps the existing bytes; seeking past the end before each
    // write leaves holes, which makes the file sparse.
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    std::uint64_t at = head.size();
    for (int i = 0; i < junk_chunks; ++i) {
      Bytes h;
      tag(h, "junk");
      put32(h, junk);
      out.seekp(static_cast<std::streamoff>(at));
      out.write(reinterpret_cast<const char*>(h.data()), 8);
      at += 8 + junk;
    }
    Bytes d;
    tag(d, "data");
    put32(d, static_cast<std::uint32_t>(samples.size()));
    d.insert(d.end(), samples.begin(), samples.end());
    out.seekp(static_cast<std::streamoff>(at));
    out.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    ASSERT_TRUE(out.good());
  }
  // The data chunk ends up at 36 + 11 × 4294967288 = 47244640204, past any 32-bit offset.
  ASSERT_GT(fs::file_size(path), 43'000'000'000u);

  // The same path twice contributes its 16 data bytes twice, giving a header with 32 data bytes
  // and a RIFF size of 44 + 32 − 8 = 68.
  auto reader = cw::ChainedWavReader::create(env_, {path, path});
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->header_bytes().size(), 44u);
  Bytes want;
  tag(want, "RIFF");
  put32(want, 44 + 32 - 8);
  tag(want, "WAVE");
  want.insert(want.end(), f.begin(), f.end());
  tag(want, "data");
  put32(want, 32);
  want.insert(want.end(), samples.begin(), samples.end());
  want.insert(want.end(), samples.begin(), samples.end());
  EXPECT_EQ(read_all(*reader), want);
}

TEST_F(ChainedWavReaderTest, SeekingTable) {
  auto reader = cw::ChainedWavReader::create(env_, {write("a.wav", pcm_wav(pattern(100, 0)))});
  ASSERT_TRUE(reader);
  // One 100-byte payload gives len = 144.
  const std::uint64_t len = reader->byte_length();
  struct Case {
    const char* name;
    std::uint64_t from;
    cw::SeekFrom target;
    std::optional<std::uint64_t> lands;  // none: "Seek before start", position kept
  };
  // Targets past the end land on the end, while targets before 0 fail; INT64_MIN, the most
  // negative offset, must be refused too.
  std::vector<Case> cases = {
      {"start", 7, cw::SeekFrom::start(50), 50},
      {"start_past_end", 0, cw::SeekFrom::start(1000), len},
      {"end_minus", 0, cw::SeekFrom::end(-4), len - 4},
      {"end_plus_10", 0, cw::SeekFrom::end(10), len},
      {"end_before_start", 3, cw::SeekFrom::end(-static_cast<std::int64_t>(len) - 1), std::nullopt},
      {"current_minus_1_at_0", 0, cw::SeekFrom::current(-1), std::nullopt},
      {"current_back_to_0", 20, cw::SeekFrom::current(-20), 0},
      {"current_forward", 20, cw::SeekFrom::current(5), 25},
      {"current_min", 20, cw::SeekFrom::current(INT64_MIN), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case first moves to `from`, so a refused seek can be shown to keep that position.
    reader->seek(cw::SeekFrom::start(c.from));
    auto got = reader->seek(c.target);
    if (c.lands) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.lands);
      EXPECT_EQ(reader->position(), *c.lands);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Seek before start");
      EXPECT_EQ(reader->position(), c.from);
    }
  }
  // Past the end a read returns 0, the same signal read_all takes as end of stream; a zero-length
  // read also returns 0 and leaves the position alone.
  reader->seek(cw::SeekFrom::end(10));
  std::uint8_t buf[4];
  EXPECT_EQ(reader->read(buf, sizeof buf).value(), 0u);
  reader->seek(cw::SeekFrom::start(0));
  EXPECT_EQ(reader->read(buf, 0).value(), 0u);
  EXPECT_EQ(reader->position(), 0u);
}

TEST_F(ChainedWavReaderTest, ConstructionErrors) {
  auto none = cw::ChainedWavReader::create(env_, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No paths provided to ChainedWavReader");

  auto good = write("good.wav", pcm_wav(pattern(8, 0)));
  auto bad = write("bad.wav", Bytes(11, 0));
  // One bad file fails the whole construction, and the error names that file.
  auto r = cw::ChainedWavReader::create(env_, {good, bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid WAV header in " + bad + ": file too small");
}

// Every file is opened and read through the door: what it refuses is the
// reader's I/O error, and a failed read leaves the position where it was.
TEST_F(ChainedWavReaderTest, RefusalsOfTheDoorAreIoErrors) {
  Bytes a = pattern(100, 3), b = pattern(200, 111);
  auto first = write("a.wav", pcm_wav(a));
  auto second = write("b.wav", pcm_wav(b));
  const std::string refused = "Input/output error (os error 5)";

  // create reads every file's header, so the refusal of the second file's reads fails it, with "
  // in " and the path appended.
  env_.fail_reads_of(second, refused);
  auto r = cw::ChainedWavReader::create(env_, {first, second});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refused + " in " + second);
  env_.clear_failures();

  auto reader = cw::ChainedWavReader::create(env_, {first, second});
  ASSERT_TRUE(reader) << reader.error();
  // Failures begin only after construction, so the refusal first meets a read inside the second
  // file.
  env_.fail_reads_of(second, refused);
  std::uint8_t buf[10];
  ASSERT_EQ(reader->seek(cw::SeekFrom::start(140)).value(), 140u);
  ASSERT_EQ(reader->read(buf, sizeof buf).value(), 4u) << "the first file still reads";
  auto n = reader->read(buf, sizeof buf);
  ASSERT_FALSE(n);
  // During a read the error is the system text alone, without a path.
  EXPECT_EQ(n.error(), refused);
  EXPECT_EQ(reader->position(), 144u);
  env_.clear_failures();
  // Once cleared, the same read from 144 returns the second file's first 10 bytes, so the failed
  // read consumed nothing.
  ASSERT_EQ(reader->read(buf, sizeof buf).value(), 10u);
  EXPECT_EQ(0, std::memcmp(buf, b.data(), 10));
}

TEST_F(ChainedWavReaderTest, PayloadsBeyondFourGiBStayReadable) {
  // Sparse files: two pieces of almost 4 GiB each cost no disk space.
  const std::uint32_t declared = 0xFFFFFF00u;
  // Offsets 40 to 43 become 00 FF FF FF, declaring 0xFFFFFF00 bytes, a whole number of 4-byte
  // frames, so nothing is trimmed.
  Bytes head = pcm_wav({});
  head[40] = 0x00;
  head[41] = head[42] = head[43] = 0xFF;
  std::vector<std::string> paths;
  for (const char* name : {"big1.wav", "big2.wav"}) {
    auto p = write(name, head);
    // The file grows through a hole to exactly the declared length, and its last byte is set to
    // the name's fourth character, '1' or '2', to show which file a read reached.
    fs::resize_file(p, 44 + static_cast<std::uintmax_t>(declared));
    {
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(44 + static_cast<std::streamoff>(declared) - 1);
      f.put(name[3]);
    }
    paths.push_back(p);
  }
  auto reader = cw::ChainedWavReader::create(env_, paths);
  ASSERT_TRUE(reader) << reader.error();
  const std::uint64_t total = 44 + 2ull * declared;
  EXPECT_EQ(reader->byte_length(), total);
  // 44 + 2 × 0xFFFFFF00 exceeds 32 bits, so both header size fields are expected at 0xFFFFFFFF
  // while byte_length reports the full 64-bit length.
  EXPECT_EQ(get32(reader->header_bytes(), 4), 0xFFFFFFFFu);
  EXPECT_EQ(get32(reader->header_bytes(), 40), 0xFFFFFFFFu);
  reader->seek(cw::SeekFrom::end(-1));
  std::uint8_t last = 0;
  ASSERT_EQ(reader->read(&last, 1).value(), 1u);
  EXPECT_EQ(last, '2');
  // 44 + declared − 1 is the last data byte of the first file, just before the second segment
  // begins.
  reader->seek(cw::SeekFrom::start(44 + declared - 1));
  ASSERT_EQ(reader->read(&last, 1).value(), 1u);
  EXPECT_EQ(last, '1');
}

}  // namespace
