/*
 * Tests downloading one payload file over HTTP into its destination through a .partial file beside
 * it, and the checks built on that: file digests, size and digest verification, joining and
 * checking chunk lists, and fetching package chunks with progress events. The Download fixture
 * extends UpdaterTest, using its server, client, env, scratch and events. SetUp publishes 300000
 * random bytes at one item path, and artifact() describes that item with its true digest, URL and
 * size. Each test shapes the server's answers with faults, then checks the error text, the partial
 * file, the destination and the Range headers the server saw.
 */
#include "payload_updater/download.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>

#include "payload_updater/updater_fixture.h"

namespace marrowby::payload_updater {
namespace {

namespace fs = std::filesystem;

using marrowby::testing::random_bytes;
using marrowby::testing::read_bytes;
using marrowby::testing::write_bytes;
using testing::stderr_of;
using testkit::Fault;

class Download : public testing::UpdaterTest {
 public:
  // Every expected size below derives from this length, 300000 bytes.
  const std::string content = random_bytes(300'000, 7);
  const std::string item_path = "/runtime/stable/files/1.0.0/bin/tool";
  fs::path destination = scratch.root() / "dl" / "tool";
  fs::path partial = scratch.root() / "dl" / "tool.partial";

  void SetUp() override { server.put(item_path, content); }

  // The manifest's view of the item: path bin/tool as named in error texts, the true SHA-256, the
  // server URL and length 300000.
  DownloadArtifact artifact() const {
    return DownloadArtifact{"bin/tool", testkit::sha256_hex(content), server.url(item_path), content.size()};
  }
  Status download() { return download_payload_file(*env, client, artifact(), destination); }
  // The Range header of each request for the item in arrival order; nullopt means the whole body
  // was asked for.
  std::vector<std::optional<std::string>> ranges_asked() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : server.requests_for(item_path)) out.push_back(r.range);
    return out;
  }
  // Uses the error-code overload so a missing parent folder reads as false instead of throwing.
  bool exists(const fs::path& p) const {
    std::error_code ec;
    return fs::exists(p, ec);
  }
};

TEST(PartialPath, IsTheDestinationNameWithPartialAppended) {
  EXPECT_EQ(partial_path_for("/a/b/payload.tar.gz"), fs::path("/a/b/payload.tar.gz.partial"));
  EXPECT_EQ(partial_path_for("/a/b/"), fs::path("/a/b/payload.partial.partial"));
}

// How a partial file left by an earlier call is treated, and what the next
// request asks for.
TEST_F(Download, ResumesOrRestartsFromThePartialFile) {
  struct Case {
    const char* name;
    std::optional<std::string> partial;  // content before the call
    std::vector<std::optional<std::string>> ranges;
  };
  // An empty partial asks for the whole body, not bytes=0-; a 1000-byte one resumes at 1000; one
  // longer than 300000 cannot be a prefix and is removed; one of exactly 300000 bytes is judged by
  // its digest, moved into place if it matches and fetched whole if not.
  const std::vector<Case> cases = {
      {"no partial file", std::nullopt, {std::nullopt}},
      {"an empty one is written from the start", std::string(), {std::nullopt}},
      {"a shorter one resumes", content.substr(0, 1000), {std::string("bytes=1000-")}},
      {"a longer one is deleted", content + "tail", {std::nullopt}},
      // Complete already: no request at all (asking for the bytes after the
      // end would earn a 416 from a conforming server).
      {"a complete one is moved into place", content, {}},
      {"a complete one with other bytes is fetched again", random_bytes(content.size(), 99), {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and files from the previous case are cleared so each case sees only its own.
    server.clear_requests();
    fs::remove_all(destination.parent_path());
    if (c.partial) write_bytes(partial, *c.partial);
    std::string digest;
    // digest receives the SHA-256 hex taken while the file is written.
    auto st = download_payload_file(*env, client, artifact(), destination, &digest);
    ASSERT_TRUE(st.has_value()) << st.error();
    EXPECT_EQ(read_bytes(destination), content);
    EXPECT_FALSE(exists(partial));
    EXPECT_EQ(ranges_asked(), c.ranges);
    // The digest taken on the way covers the whole file, earlier bytes included.
    EXPECT_EQ(digest, testkit::sha256_hex(content));
  }
}

TEST_F(Download, RangeAnsweredWithTheWholeBodyReplacesThePartialFile) {
  // 1000 bytes that are not a prefix of the content; the whole-body answer must replace them
  // rather than be appended after them.
  write_bytes(partial, std::string(1000, 'z'));
  server.add_fault(item_path, Fault::ignore_range());
  std::string digest;
  auto st = download_payload_file(*env, client, artifact(), destination, &digest);
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(read_bytes(destination), content);
  EXPECT_EQ(digest, testkit::sha256_hex(content));  // the replaced bytes are not in it
  // One request, which asked for a range; the full 200 answer was taken without asking again.
  EXPECT_EQ(ranges_asked(), (std::vector<std::optional<std::string>>{std::string("bytes=1000-")}));
}

TEST_F(Download, RangeAnsweredWithAWrongWholeBodyStartsOnceMoreFromZero) {
  write_bytes(partial, content.substr(0, 1000));
  // 200 with 10 bytes too few, then a correct answer.
  server.add_fault(item_path, Fault::wrong_length(content.size() - 10).ignoring_range());
  auto st = download();
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(read_bytes(destination), content);
  // The 299990-byte whole body given for the range is rejected, one request without a range
  // follows, and its right answer completes the call.
  EXPECT_EQ(ranges_asked(), (std::vector<std::optional<std::string>>{std::string("bytes=1000-"), std::nullopt}));

  // When the fresh download is wrong as well, its partial file stays.
  server.clear_requests();
  fs::remove(destination);
  write_bytes(partial, content.substr(0, 1000));
  // The fault now applies to two answers, so the fresh request also gets 299990 bytes, and no
  // third request follows.
  server.add_fault(item_path, Fault::wrong_length(content.size() - 10).ignoring_range(), 2);
  st = download();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Payload file bin/tool size mismatch: expected 300000 bytes, got 299990");
  EXPECT_EQ(ranges_asked().size(), 2u);
  // The fresh body replaced the 1000 bytes, so the partial now holds the 299990 that arrived.
  EXPECT_EQ(fs::file_size(partial), content.size() - 10);
  EXPECT_FALSE(exists(destination));
}

// The reported digest is that of the bytes on disk, wrong ones included,
// whether they came in one answer or after a resume.
TEST_F(Download, TheReportedDigestIsOfTheFileAsWritten) {
  for (bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "fresh");
    fs::remove_all(destination.parent_path());
    if (resumed) write_bytes(partial, content.substr(0, 1000));
    // The body keeps the right length with other bytes, so the download itself succeeds; catching
    // the contents is left to verify_downloaded_artifact.
    server.add_fault(item_path, Fault::wrong_bytes(200'000));
    std::string digest;
    auto st = download_payload_file(*env, client, artifact(), destination, &digest);
    ASSERT_TRUE(st.has_value()) << st.error();
    const std::string written = read_bytes(destination);
    ASSERT_NE(written, content);
    EXPECT_EQ(digest, testkit::sha256_hex(written));
    // The check compares against the manifest digest, so the mismatch text carries both digests.
    EXPECT_EQ(verify_downloaded_artifact(*env, destination, artifact(), digest).error(),
              "Downloaded artifact bin/tool hash mismatch: expected " + artifact().sha256 + ", got " + digest);
  }
}

TEST_F(Download, AWrongLengthWithoutRangeFailsAtOnceAndKeepsThePartialFile) {
  // A 200 with only 100 bytes fails the size check once the body ends, after a single request.
  server.add_fault(item_path, Fault::wrong_length(100));
  auto st = download();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Payload file bin/tool size mismatch: expected 300000 bytes, got 100");
  EXPECT_EQ(ranges_asked().size(), 1u);
  // What arrived stays as a 100-byte partial for the next call.
  EXPECT_EQ(read_bytes(partial), content.substr(0, 100));
}

TEST_F(Download, AWrongAppendedLengthKeepsThePartialForTheNextCall) {
  write_bytes(partial, content.substr(0, 1000));
  // 206 with 5 bytes short of the end: 299995 bytes after appending.
  server.add_fault(item_path, Fault::wrong_length(content.size() - 1000 - 5));
  auto st = download();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Payload file bin/tool size mismatch: expected 300000 bytes, got 299995");
  // 1000 + 298995 = 299995 bytes stay, so the next call asks for bytes=299995- and needs only the
  // last 5.
  EXPECT_EQ(fs::file_size(partial), content.size() - 5);
  // The next call resumes from there and is answered right.
  st = download();
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(ranges_asked(),
            (std::vector<std::optional<std::string>>{std::string("bytes=1000-"), std::string("bytes=299995-")}));
}

// A body that would make the file longer than the manifest says is not read
// on: the call fails at once, and what arrived (which cannot be the file) is
// not kept for a resume. Without that an endless body fills the disk until
// the time-out.
TEST_F(Download, ABodyPastTheManifestsSizeIsNotReadOn) {
  struct Case {
    const char* name;
    std::optional<std::string> partial;
    Fault fault;
  };
  // Were the body read on, the disk would fill until the time-out: a file
  // far past its size refuses further writes, so that the test fails then
  // without filling it.
  env->fail_writes_to(
      [&](const fs::path& p) {
        std::error_code ec;
        // The limit is 4 * 300000 = 1200000 bytes, far beyond the point where the size check must
        // already have stopped the call.
        return p == partial && fs::file_size(p, ec) > 4 * content.size() && !ec;
      },
      "No space left on device (os error 28)");
  // Three times too long is 900000 bytes, under the 1200000 write limit, so 'got more' must come
  // from the size check and not from a refused write.
  const Case cases[] = {
      {"an endless body", std::nullopt, Fault::endless()},
      {"a body three times too long", std::nullopt, Fault::wrong_length(3 * content.size())},
      {"an endless resumed body", content.substr(0, 1000), Fault::endless()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(destination.parent_path());
    server.clear_requests();
    if (c.partial) write_bytes(partial, *c.partial);
    server.add_fault(item_path, c.fault);
    auto st = download();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "Payload file bin/tool size mismatch: expected 300000 bytes, got more");
    // The partial is deleted even in the case where it held a valid 1000-byte prefix before the
    // call.
    EXPECT_FALSE(exists(partial));
    EXPECT_FALSE(exists(destination));
    EXPECT_EQ(ranges_asked().size(), 1u);
  }

  // A range request answered with an endless whole body: the one fresh
  // download follows, and is answered right.
  write_bytes(partial, content.substr(0, 1000));
  server.clear_requests();
  // An endless 200 body answers the range request; it is dropped, and the one request without a
  // range that follows is answered right.
  server.add_fault(item_path, Fault::endless().ignoring_range());
  auto st = download();
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(read_bytes(destination), content);
  EXPECT_EQ(ranges_asked(), (std::vector<std::optional<std::string>>{std::string("bytes=1000-"), std::nullopt}));
}

TEST_F(Download, AnAppendedBodyPastTheSizeIsDroppedAndTheNextCallStartsOver) {
  write_bytes(partial, content.substr(0, 1000));
  // 206 with 5 bytes past the end: 300005 bytes after appending.
  server.add_fault(item_path, Fault::wrong_length(content.size() - 1000 + 5));
  auto st = download();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), "Payload file bin/tool size mismatch: expected 300000 bytes, got more");
  st = download();
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(read_bytes(destination), content);
  EXPECT_EQ(ranges_asked(), (std::vector<std::optional<std::string>>{std::string("bytes=1000-"), std::nullopt}));
}

TEST_F(Download, ACutBodyKeepsWhatArrivedAndTheNextCallFetchesOnlyTheRest) {
  server.add_fault(item_path, Fault::cut_after(120'000));
  std::string err;
  // stderr_of captures what the call prints; an ASSERT inside the lambda ends only the lambda, so
  // err is copied out for the checks after it.
  std::string console = stderr_of([&] {
    auto st = download();
    ASSERT_FALSE(st.has_value());
    err = st.error();
  });
  EXPECT_TRUE(err.starts_with("Failed to read download body for bin/tool: ")) << err;
  // The error ends with the answer's details: status, HTTP version, resume offset and content
  // length.
  EXPECT_TRUE(err.ends_with("; status=200 OK http_version=HTTP/1.1 resume_from=0 content_length=300000")) << err;
  // The same text is printed once to stderr, prefixed with [runtime-update].
  EXPECT_EQ(console, "[runtime-update] " + err + "\n");
  EXPECT_EQ(read_bytes(partial), content.substr(0, 120'000));

  auto st = download();
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(read_bytes(destination), content);
  // Waiting until the server is idle lets it finish recording the second request, bytes sent
  // included, before they are read.
  ASSERT_TRUE(server.wait_until_idle());
  auto served = server.requests_for(item_path);
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[1].range, std::string("bytes=120000-"));
  // Nothing that had arrived was fetched again.
  EXPECT_EQ(served[1].body_bytes_sent, content.size() - 120'000);
}

TEST_F(Download, ACutResumedBodyNamesItsRangeInTheDiagnostics) {
  write_bytes(partial, content.substr(0, 1000));
  server.add_fault(item_path, Fault::cut_after(10));
  std::string err;
  (void)stderr_of([&] { err = download().error(); });
  // content_length is 300000 - 1000 = 299000, and content_range covers bytes 1000 through 299999
  // of 300000.
  EXPECT_TRUE(
      err.ends_with("; status=206 Partial Content http_version=HTTP/1.1 resume_from=1000 "
                    "content_length=299000 content_range=bytes 1000-299999/300000"))
      << err;
  // The 10 bytes that arrived were appended: 1000 + 10 = 1010.
  EXPECT_EQ(fs::file_size(partial), 1010u);
}

// Answers that end the call before anything is written: the partial file
// stays as it was.
TEST_F(Download, FailedAnswersLeaveThePartialFileAlone) {
  struct Case {
    const char* name;
    Fault fault;
    std::string error_start;
  };
  // 416 is refused like any other error status rather than taken as a finished file; all three
  // redirects, to ftp, to a file and to a relative address, end the call.
  const std::vector<Case> cases = {
      {"416", Fault::answer(416), "Failed to download bin/tool: HTTP status 416 Range Not Satisfiable"},
      {"404", Fault::answer(404), "Failed to download bin/tool: HTTP status 404 Not Found"},
      {"503", Fault::answer(503), "Failed to download bin/tool: HTTP status 503 Service Unavailable"},
      {"no answer", Fault::close_at_once(), "Failed to download bin/tool: "},
      {"redirect to ftp", Fault::redirect("ftp://127.0.0.1/x"), "Failed to download bin/tool: "},
      {"redirect to a file", Fault::redirect("file:///etc/passwd"), "Failed to download bin/tool: "},
      {"redirect to plain http", Fault::redirect("/elsewhere"), "Failed to download bin/tool: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 1000-byte partial is rewritten for each case, so each case checks only its own effect on
    // it.
    write_bytes(partial, content.substr(0, 1000));
    server.add_fault(item_path, c.fault);
    auto st = download();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().starts_with(c.error_start)) << st.error();
    EXPECT_EQ(read_bytes(partial), content.substr(0, 1000));
    EXPECT_FALSE(exists(destination));
  }
}

TEST_F(Download, OnlyHttpsOrLoopbackHttpAddressesAreFetched) {
  // The http address is not on loopback, so it is refused like the other schemes.
  for (std::string url : {"file://" + partial.string(), std::string("ftp://127.0.0.1/tool"),
                          std::string("http://payloads.invalid/tool"), std::string("gopher://127.0.0.1/")}) {
    SCOPED_TRACE(url);
    DownloadArtifact a = artifact();
    a.url = url;
    auto st = download_payload_file(*env, client, a, destination);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().starts_with("Failed to download bin/tool: ")) << st.error();
    EXPECT_FALSE(exists(destination));
  }
  // No request reached the server, so the address is judged before any connection is made.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Download, ASlowBodyEndsAtTheWholeRequestTimeOut) {
  // A client whose one-second limit covers the whole request, the body included.
  RuntimeUpdateClient quick{std::chrono::seconds(1)};
  server.add_fault(item_path, Fault::stall_after(1000));
  std::string err;
  (void)stderr_of([&] { err = download_payload_file(*env, quick, artifact(), destination).error(); });
  EXPECT_TRUE(err.starts_with("Failed to read download body for bin/tool: Timeout was reached")) << err;
  // The 1000 bytes received before the time-out stay for a resume.
  EXPECT_EQ(fs::file_size(partial), 1000u);
}

TEST_F(Download, AFileThatCannotBeWrittenIsABodyFailure) {
  env->fail_writes_to(partial, "No space left on device (os error 28)");
  std::string err;
  (void)stderr_of([&] { err = download().error(); });
  // The partial file cannot even be created.
  EXPECT_EQ(err, "Failed to create bin/tool: No space left on device (os error 28)");

  // Failures are cleared before the 10-byte partial is written and armed again after; with a
  // partial present the error text says resume instead of create.
  env->clear_failures();
  write_bytes(partial, content.substr(0, 10));
  env->fail_writes_to(partial, "No space left on device (os error 28)");
  (void)stderr_of([&] { err = download().error(); });
  EXPECT_EQ(err, "Failed to resume bin/tool: No space left on device (os error 28)");
}

TEST(FileSha256, HashesInBlocksAndNamesAFileItCannotOpen) {
  marrowby::testing::ScratchHome scratch;
  testkit::FakeEnv env;
  fs::path empty = scratch.root() / "empty";
  fs::path big = scratch.root() / "big";
  write_bytes(empty, "");
  std::string bytes = random_bytes(100'001, 3);
  write_bytes(big, bytes);
  // The empty file and the 100001-byte file must each hash as their whole contents.
  EXPECT_EQ(file_sha256(env, empty).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(file_sha256(env, big).value(), testkit::sha256_hex(bytes));
  auto missing = file_sha256(env, scratch.root() / "missing");
  ASSERT_FALSE(missing.has_value());
  // The open failure names the path and ends with the OS error number.
  EXPECT_EQ(missing.error(),
            "Failed to open " + (scratch.root() / "missing").string() + ": No such file or directory (os error 2)");
}

TEST(VerifyDownloadedArtifact, ChecksTheLengthFirstThenTheDigestAsTheManifestWritesIt) {
  marrowby::testing::ScratchHome scratch;
  testkit::FakeEnv env;
  fs::path file = scratch.root() / "chunk";
  write_bytes(file, "hello");
  const std::string digest = testkit::sha256_hex("hello");
  std::string upper = digest;
  // Upper-case copies of the digests show that the comparison ignores case while the error echoes
  // the expected digest exactly as given.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other = testkit::sha256_hex("other");
  std::string other_upper = other;
  for (char& c : other_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The fields are path, sha256, url and size; an empty url still verifies.
  EXPECT_TRUE(verify_downloaded_artifact(env, file, {"c/0", digest, "", 5}).has_value());
  EXPECT_TRUE(verify_downloaded_artifact(env, file, {"c/0", upper, "", 5}).has_value());
  EXPECT_EQ(verify_downloaded_artifact(env, file, {"c/0", other_upper, "", 5}).error(),
            "Downloaded artifact c/0 hash mismatch: expected " + other_upper + ", got " + digest);
  // The length decides before any digest is computed.
  env.fail_reads_of(file, "must not be read");
  // Any read of the file now fails, so a size error here shows the length is judged before any
  // digest is taken.
  EXPECT_EQ(verify_downloaded_artifact(env, file, {"c/0", digest, "", 6}).error(),
            "Downloaded artifact c/0 size mismatch: expected 6, got 5");
  // A missing file fails at the stat step and is named by its artifact path.
  EXPECT_TRUE(verify_downloaded_artifact(env, scratch.root() / "none", {"c/1", digest, "", 5})
                  .error()
                  .starts_with("Failed to stat downloaded artifact c/1: "));
}

TEST(AssemblePackageArchive, JoinsTheChunksInOrderAndChecksTheResult) {
  marrowby::testing::ScratchHome scratch;
  testkit::FakeEnv env;
  std::vector<fs::path> chunks;
  std::string whole;
  for (int i = 0; i < 3; ++i) {
    // Chunks of 70000, 70001 and 70002 bytes, 210003 in all.
    std::string part = random_bytes(70'000 + i, 10 + i);
    whole += part;
    chunks.push_back(scratch.root() / ("c" + std::to_string(i)));
    write_bytes(chunks.back(), part);
  }
  fs::path archive = scratch.root() / "a.tar.gz";
  // Stale contents show the archive is rewritten, not appended to.
  write_bytes(archive, "stale content that is replaced");
  auto st = assemble_package_archive(env, chunks, archive, whole.size(), testkit::sha256_hex(whole));
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(read_bytes(archive), whole);

  // The size is checked before the digest: 'ab' is wrong too, but only the size is reported.
  EXPECT_EQ(assemble_package_archive(env, chunks, archive, whole.size() + 1, "ab").error(),
            "Payload archive size mismatch: expected " + std::to_string(whole.size() + 1) + ", got " +
                std::to_string(whole.size()));
  EXPECT_EQ(assemble_package_archive(env, chunks, archive, whole.size(), "ABC").error(),
            "Payload archive hash mismatch: expected ABC, got " + testkit::sha256_hex(whole));
  // No chunks: an empty archive, right only when nothing was expected.
  EXPECT_TRUE(assemble_package_archive(env, {}, archive, 0, testkit::sha256_hex("")).has_value());
  EXPECT_EQ(assemble_package_archive(env, {}, archive, 1, "x").error(),
            "Payload archive size mismatch: expected 1, got 0");
  // The first chunk opens but the second is missing, and the text names the missing chunk's path
  // with the OS error.
  auto missing = assemble_package_archive(env, {chunks[0], scratch.root() / "gone"}, archive, 1, "x");
  EXPECT_EQ(missing.error(),
            "Failed to open chunk " + (scratch.root() / "gone").string() + ": No such file or directory (os error 2)");
}

TEST(VerifyPackageChunks, ChecksTheChunksTogetherAsTheArchive) {
  marrowby::testing::ScratchHome scratch;
  testkit::FakeEnv env;
  std::vector<fs::path> chunks;
  std::string whole;
  for (int i = 0; i < 3; ++i) {
    // Three chunks of about 700000 bytes each, 2100003 in all, checked without writing an archive.
    std::string part = random_bytes(700'000 + i, 20 + i);
    whole += part;
    chunks.push_back(scratch.root() / ("c" + std::to_string(i)));
    write_bytes(chunks.back(), part);
  }
  const std::string gone = (scratch.root() / "gone").string();
  std::string upper = testkit::sha256_hex(whole);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The reordered case keeps the total size, so only the digest of the chunks read in the given
  // order, 1 then 0 then 2, can catch it.
  struct Case {
    std::vector<fs::path> chunks;
    std::uint64_t size;
    std::string sha256;
    std::string error;  // empty: passes
  } cases[] = {
      {chunks, whole.size(), testkit::sha256_hex(whole), ""},
      {chunks, whole.size(), upper, ""},
      {{chunks[1], chunks[0], chunks[2]},
       whole.size(),
       testkit::sha256_hex(whole),
       "Payload archive hash mismatch: expected " + testkit::sha256_hex(whole) + ", got " +
           testkit::sha256_hex(read_bytes(chunks[1]) + read_bytes(chunks[0]) + read_bytes(chunks[2]))},
      {chunks, whole.size() + 1, "ab",
       "Payload archive size mismatch: expected " + std::to_string(whole.size() + 1) + ", got " +
           std::to_string(whole.size())},
      {chunks, whole.size(), "ABC", "Payload archive hash mismatch: expected ABC, got " + testkit::sha256_hex(whole)},
      {{}, 0, testkit::sha256_hex(""), ""},
      {{}, 1, "x", "Payload archive size mismatch: expected 1, got 0"},
      {{chunks[0], gone}, 1, "x", "Failed to open chunk " + gone + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto st = verify_package_chunks(env, c.chunks, c.size, c.sha256);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error();
    } else {
      ASSERT_FALSE(st.has_value()) << c.error;
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

TEST_F(Download, ChunksAreFetchedVerifiedAndAnnouncedOneByOne) {
  const std::string archive_bytes = random_bytes(250'000, 5);
  // 250000 bytes split at 100000 make three chunks, the last one 50000 bytes.
  auto package = server.add_package("1.0.0", "core", "core.tar.gz", archive_bytes, 100'000);
  ASSERT_EQ(package.chunks.size(), 3u);
  fs::path work = scratch.root() / "work";
  std::vector<std::string> downloaded;
  std::vector<fs::path> files;
  for (const auto& c : package.chunks) {
    // Each fetch lands under work/chunks/<package>/<index>.part, adds its relative path to
    // downloaded and announces a progress step through events.
    auto got = fetch_package_chunk(*env, work, testing::to_record(c), client, downloaded, events);
    ASSERT_TRUE(got.has_value()) << got.error();
    files.push_back(*got);
  }
  EXPECT_EQ(files[1], work / "chunks/core/1.part");
  EXPECT_EQ(downloaded, (std::vector<std::string>{"chunks/core/0.part", "chunks/core/1.part", "chunks/core/2.part"}));
  EXPECT_EQ(step_details(),
            (std::vector<std::string>{"Downloading chunks/core/0.part", "Downloading chunks/core/1.part",
                                      "Downloading chunks/core/2.part"}));
  const auto recorded = host->events();
  ASSERT_FALSE(recorded.empty());
  const auto& first = recorded.front().second;
  // The first recorded event is compact JSON with its keys in sorted order.
  EXPECT_EQ(dump_compact(first),
            "{\"detail\":\"Downloading chunks/core/0.part\",\"label\":\"Updating runtime payload\","
            "\"status\":\"active\",\"step\":\"runtime-update-stage\"}");

  // Wrong bytes are caught by the chunk's digest; the announcement comes
  // first all the same, and nothing joins the downloaded list.
  fs::remove_all(work);
  // Only the third chunk's server path answers with wrong bytes, and the work folder was removed
  // so no earlier file is reused.
  server.add_fault(server.chunk_path("1.0.0", "core", 2), Fault::wrong_bytes(5));
  auto bad = fetch_package_chunk(*env, work, testing::to_record(package.chunks[2]), client, downloaded,
                                 shell_events::ShellEvents());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Downloaded artifact chunks/core/2.part hash mismatch: expected " +
                                      package.chunks[2].sha256 + ", got "))
      << bad.error();
  // Still three: the failed chunk is not added.
  EXPECT_EQ(downloaded.size(), 3u);

  auto unsafe = testing::to_record(package.chunks[0]);
  // A '..' step in a chunk path is refused, and the text ends with the path as given.
  unsafe.path = "../escape.part";
  EXPECT_EQ(fetch_package_chunk(*env, work, unsafe, client, downloaded, events).error(),
            "Payload path may not contain '..': ../escape.part");
}

}  // namespace
}  // namespace marrowby::payload_updater
