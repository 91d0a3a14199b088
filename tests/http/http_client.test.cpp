/*
 * Exercises the HTTP client against local recording test servers. send returns whole answers,
 * stream and stream_checked hand the body to callbacks and, for stream_checked, give typed
 * failures, and download_to_file resumes into a partial file. Each test starts an HttpTestServer
 * whose handler turns every recorded request into a TestResponse, then checks both the client's
 * result and what the server recorded. Any HTTP status comes back as an answer; only transport
 * failures, size limits, receiver aborts and refused addresses are errors. DownloadTest adds a
 * per-test directory, a fixed 20000-byte content and a handler that honours byte ranges.
 */
#include "http/http_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "testkit/fake_env.h"
#include "testkit/files.h"
#include "testkit/http_test_server.h"

namespace marrowby::http {

using testkit::read_file;
using testkit::write_file;

namespace {

using testkit::HttpTestServer;
using testkit::RecordedRequest;
using testkit::TestResponse;

using namespace std::chrono_literals;

TEST(HttpClient, GetSendsHeadersAndAnswersStatusHeadersAndBody) {
  // The server looks up "x-probe" in lowercase while the client sent "X-Probe", and the client
  // reads "X-ECHO" back, so header names match without regard to case on both sides.
  HttpTestServer server([](const RecordedRequest& r) {
    auto resp = TestResponse::json(200, R"({"ok":true})");
    resp.headers.emplace_back("X-Echo", r.header("x-probe").value_or("none"));
    return resp;
  });
  // The query stays part of the URL; the server reports path and query apart, which the last two
  // checks rely on.
  auto r = send(Request::get(server.url("/health?x=1")).header("X-Probe", "abc").timeouts(350ms, 350ms));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->header("X-ECHO"), "abc");
  ASSERT_EQ(server.request_count(), 1u);
  auto req = server.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/health");
  EXPECT_EQ(req.query, "x=1");
}

TEST(HttpClient, PostSendsTheWholeBodyWithItsContentTypeAndNoExpect) {
  HttpTestServer server([](const RecordedRequest&) { return TestResponse::text(200, "fine"); });
  // Two megabytes plus seven of pseudo-random bytes, zeros included, from a fixed seed so every
  // run sends the same body; a body cut at a zero byte or a buffer boundary would fail the
  // comparison.
  std::string body(2 * 1024 * 1024 + 7, '\0');
  std::mt19937 rng(7);
  for (auto& ch : body) ch = static_cast<char>(rng());
  auto r = send(Request::post(server.url("/api/1/envelope/"), body, "application/x-sentry-envelope"));
  ASSERT_TRUE(r) << r.error();
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.header("Content-Type"), "application/x-sentry-envelope");
  // No Expect header is sent, even for a body this large, so the upload does not wait on a
  // 100-continue reply.
  EXPECT_FALSE(req.header("Expect").has_value());
}

TEST(HttpClient, ErrorStatusesAreAnswersNotErrors) {
  // A 204 with an empty body, client errors and server errors all come back as answers; success()
  // is true only below 300.
  for (int status : {204, 404, 416, 500, 503}) {
    HttpTestServer server(
        [status](const RecordedRequest&) { return TestResponse::text(status, status == 204 ? "" : "no"); });
    auto r = send(Request::get(server.url("/x")));
    ASSERT_TRUE(r) << status << ": " << r.error();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->success(), status < 300);
  }
}

TEST(HttpClient, HeadAndDeleteUseTheirMethods) {
  // The handler answers with Content-Length 0 so that the HEAD reply, which has no body, is
  // complete.
  HttpTestServer server([](const RecordedRequest&) {
    TestResponse r;
    r.headers.emplace_back("Content-Length", "0");
    return r;
  });
  // The method is a plain field, so a GET request can be turned into HEAD or DELETE before
  // sending.
  Request head = Request::get(server.url("/h"));
  head.method = "HEAD";
  ASSERT_TRUE(send(head));
  Request del = Request::get(server.url("/d"));
  del.method = "DELETE";
  ASSERT_TRUE(send(del));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].method, "DELETE");
}

TEST(HttpClient, TransportFailuresAreErrorTextsWithoutTheUrl) {
  struct Case {
    const char* name;
    TestResponse response;
    Request request;
  };
  HttpTestServer server;
  TestResponse slow;
  slow.delay = 5s;
  TestResponse hang_up;
  hang_up.close_without_response = true;
  TestResponse cut;
  cut.body = std::string(1000, 'x');
  cut.cut_body_after = 10;

  // The query holds a marker text that must not appear in any error text.
  const std::string secret_url = server.url("/x?token=SECRETVALUE");
  std::vector<Case> cases = {
      {"total time-out", slow, Request::get(secret_url).timeouts(1s, 200ms)},
      {"closed without answer", hang_up, Request::get(secret_url)},
      {"body cut short", cut, Request::get(secret_url)},
  };
  // One server serves every case; only its handler is swapped before each request.
  for (auto& c : cases) {
    server.set_handler([resp = c.response](const RecordedRequest&) { return resp; });
    auto r = send(c.request);
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(r.error().empty()) << c.name;
    EXPECT_EQ(r.error().find("SECRETVALUE"), std::string::npos) << c.name << ": " << r.error();
  }
  {
    server.set_handler([slow](const RecordedRequest&) { return slow; });
    auto r = send(Request::get(secret_url).timeouts(1s, 200ms));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("Timeout"), std::string::npos) << r.error();
  }
}

TEST(HttpClient, RefusedConnectionIsAnError) {
  std::string url;
  {
    // The server is destroyed before the request, so its port is closed and the connection is
    // refused.
    HttpTestServer gone;
    url = gone.url("/health");
  }
  auto r = send(Request::get(url).timeouts(350ms, 350ms));
  ASSERT_FALSE(r);
  // "onnect" matches both "Connect" and "connect" in the error text.
  EXPECT_NE(r.error().find("onnect"), std::string::npos) << r.error();
}

TEST(HttpClient, OnlyHttpAndHttpsAreFetched) {
  auto dir = std::filesystem::temp_directory_path() / ("http-proto-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(write_file(dir / "local.txt", "local secret"));
  for (std::string url : {"file://" + (dir / "local.txt").string(), std::string("ftp://127.0.0.1:1/x"),
                          std::string("gopher://127.0.0.1:1/")}) {
    auto r = send(Request::get(url));
    ASSERT_FALSE(r) << url;
  }
  std::filesystem::remove_all(dir);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  HttpTestServer server([](const RecordedRequest& r) {
    if (r.path == "/old") {
      TestResponse moved = TestResponse::text(302, "moved away");
      moved.headers.emplace_back("Location", "/new");
      return moved;
    }
    return TestResponse::text(200, "arrived");
  });
  // By default a 302 comes back as the answer, Location included.
  auto plain = send(Request::get(server.url("/old")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->header("Location"), "/new");

  Request follow = Request::get(server.url("/old"));
  follow.follow_redirects = true;
  // When following, the answer is the final one: no Location, and effective_url names where it
  // ended.
  auto followed = send(follow);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_FALSE(followed->header("Location").has_value());
  EXPECT_EQ(followed->effective_url, server.url("/new"));
}

// The proxy comes from the process environment, which libcurl reads itself:
// the requests run in a child process (a death test re-executed with its own
// servers) whose environment names a proxy, so this process keeps its own.
TEST(HttpClient, LoopbackRequestsBypassTheProxy) {
  // In the child both spellings of the proxy variable point at the proxy server and both bypass
  // lists are cleared, so only the client's own treatment of loopback keeps the requests direct.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HttpTestServer proxy([](const RecordedRequest&) { return TestResponse::text(502, "via proxy"); });
  HttpTestServer target([](const RecordedRequest&) { return TestResponse::text(200, "direct"); });
  EXPECT_EXIT(
      {
        ::setenv("http_proxy", proxy.base_url().c_str(), 1);
        ::setenv("HTTP_PROXY", proxy.base_url().c_str(), 1);
        ::unsetenv("no_proxy");
        ::unsetenv("NO_PROXY");
        auto direct = send(Request::get(target.url("/ping")));
        auto named = send(Request::get("http://localhost:" + std::to_string(target.port()) + "/ping"));
        bool ok = direct && direct->body == "direct" &&
                  (!named || named->body == "direct") &&  // "localhost" may resolve to ::1 first
                  proxy.request_count() == 0;
        if (!ok) std::fprintf(stderr, "%s\n", direct ? direct->body.c_str() : direct.error().c_str());
        // exit() skips the servers' destructors: their threads are joined here.
        target.stop();
        proxy.stop();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpClient, BodyLimitAndReceiverAbortAreErrors) {
  HttpTestServer server([](const RecordedRequest&) { return TestResponse::text(200, std::string(5000, 'b')); });
  Request limited = Request::get(server.url("/big"));
  // The 5000-byte body passes the 4096-byte limit, and the error names the limit.
  limited.max_body_bytes = 4096;
  auto r = send(limited);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "response body exceeds 4096 bytes");

  StreamCallbacks cb;
  // An on_data that returns false stops the transfer with a fixed text.
  cb.on_data = [](std::string_view) { return false; };
  auto s = stream(Request::get(server.url("/big")), cb);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "aborted by the receiver");

  StreamCallbacks refuse;
  std::string why = "not wanted";
  refuse.abort_reason = &why;
  // on_start answers false for status 200, which stops the stream, and the text held by
  // abort_reason becomes the error.
  refuse.on_start = [](long status, const Headers&) { return status != 200; };
  auto t = stream(Request::get(server.url("/big")), refuse);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "not wanted");
}

// The updater's rule: https anywhere, plain http only to this machine,
// redirects only to https; what breaks it fails before a request is sent.
TEST(HttpClient, TheHttpsRuleRefusesOtherAddressesAndRedirectsAway) {
  HttpTestServer server([](const RecordedRequest& r) {
    if (r.path == "/to-http") {
      TestResponse moved = TestResponse::text(302, "");
      moved.headers.emplace_back("Location", "/new");  // plain http, even on loopback
      return moved;
    }
    if (r.path == "/to-file") {
      TestResponse moved = TestResponse::text(302, "");
      moved.headers.emplace_back("Location", "file:///etc/passwd");
      return moved;
    }
    return TestResponse::text(200, "arrived");
  });
  struct Case {
    std::string url;
    std::string error_start;
  };
  // Each URL here breaks the rule by itself, so it is refused with kRefusedAddress before any
  // connection is made.
  const Case refused_before_sending[] = {
      {"http://payloads.invalid/x", "plain http is only fetched from this machine"},
      {"ftp://127.0.0.1:1/x", "only https addresses are fetched, not ftp"},
      {"file:///etc/passwd", "only https addresses are fetched, not file"},
      {"not a url", "the address cannot be read as a URL"},
  };
  for (const auto& c : refused_before_sending) {
    SCOPED_TRACE(c.url);
    Request request = Request::get(c.url);
    request.address_rule = AddressRule::kHttpsOrLoopbackHttp;
    auto r = stream_checked(request, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::kRefusedAddress);
    EXPECT_TRUE(r.error().text.starts_with(c.error_start)) << r.error().text;
  }
  // Both paths redirect: one to plain http on the same loopback server, one to a file URL, and
  // both are refused once the Location is seen.
  for (const char* path : {"/to-http", "/to-file"}) {
    SCOPED_TRACE(path);
    Request request = Request::get(server.url(path));
    request.address_rule = AddressRule::kHttpsOrLoopbackHttp;
    request.follow_redirects = true;
    auto r = stream_checked(request, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::kRefusedAddress);
    EXPECT_TRUE(r.error().text.starts_with("redirects are followed only to https addresses: ")) << r.error().text;
  }
  // The server saw only the two redirecting requests: nothing from the first table and no request
  // after either redirect.
  EXPECT_EQ(server.request_count(), 2u);  // the two redirects, nothing after them

  // Plain http to this machine passes the rule without redirects.
  Request loopback = Request::get(server.url("/plain"));
  loopback.address_rule = AddressRule::kHttpsOrLoopbackHttp;
  auto fetched = send(loopback);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->body, "arrived");
}

TEST(HttpClient, FailuresCarryTheKindCallersActOn) {
  HttpTestServer server([](const RecordedRequest& r) {
    TestResponse slow = TestResponse::text(200, "late");
    if (r.path == "/slow") slow.delay = 5s;
    return slow;
  });
  // The "/slow" handler waits five seconds, past both one-second time-outs, so the failure is
  // kTimeout.
  auto timed_out = stream_checked(Request::get(server.url("/slow")).timeouts(1s, 1s), {});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, FailureKind::kTimeout);
  EXPECT_TRUE(timed_out.error().text.starts_with("Timeout was reached")) << timed_out.error().text;

  StreamCallbacks refuse;
  refuse.on_data = [](std::string_view) { return false; };
  // "/fast" answers at once; the receiver refusing the data gives kAborted.
  auto aborted = stream_checked(Request::get(server.url("/fast")), refuse);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, FailureKind::kAborted);

  // The port is read before stop, since the URL must point at the server after it has closed.
  const std::string closed_port = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  server.stop();
  auto unreachable = stream_checked(Request::get(closed_port), {});
  ASSERT_FALSE(unreachable);
  // A refused connection falls under kOther, neither time-out nor abort.
  EXPECT_EQ(unreachable.error().kind, FailureKind::kOther);
}

// on_head sees the final answer (after followed redirects) once its headers
// are complete: also without a body, and before a body that is then cut.
TEST(HttpClient, OnHeadSeesTheFinalAnswerBeforeAnyBody) {
  HttpTestServer server([](const RecordedRequest& r) {
    if (r.path == "/old") {
      TestResponse moved = TestResponse::text(302, "moved");
      moved.headers.emplace_back("Location", "/empty");
      return moved;
    }
    if (r.path == "/cut") {
      TestResponse cut = TestResponse::text(200, std::string(1000, 'c'));
      cut.cut_body_after = 0;
      return cut;
    }
    return TestResponse::text(204, "");
  });
  struct Case {
    const char* path;
    long status;
    bool succeeds;
  };
  // "/old" redirects to "/empty", which the last branch answers with 204, so on_head sees only
  // 204, never the 302. "/cut" sends its head and then no body bytes, so on_head is called but the
  // request fails.
  for (const Case& c : {Case{"/old", 204, true}, Case{"/cut", 200, false}}) {
    SCOPED_TRACE(c.path);
    std::vector<long> heads;
    std::string version;
    std::size_t body_seen_at_head = 0;
    std::size_t body = 0;
    StreamCallbacks cb;
    cb.on_head = [&](const ResponseHead& head) {
      heads.push_back(head.status);
      version = head.http_version;
      body_seen_at_head = body;
      return true;
    };
    cb.on_data = [&](std::string_view piece) {
      body += piece.size();
      return true;
    };
    Request request = Request::get(server.url(c.path));
    request.follow_redirects = true;
    auto r = stream_checked(request, cb);
    EXPECT_EQ(r.has_value(), c.succeeds);
    EXPECT_EQ(heads, std::vector<long>{c.status});
    EXPECT_EQ(version, "HTTP/1.1");
    // The body counter was still zero when on_head ran in both cases.
    EXPECT_EQ(body_seen_at_head, 0u);
  }
}

TEST(HttpClient, LoopbackUrlRecognition) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8781/health", true},
      {"http://localhost/", true},
      {"http://LOCALHOST:3001", true},
      {"http://[::1]:80/", true},
      {"https://example.invalid/", false},
      {"http://127.0.0.2/", false},
      {"not a url", false},
      {"http://localhost.example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

// A server that honours "Range: bytes=N-" over a fixed content.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name in the directory name keep parallel runs and tests apart; it is
    // emptied first in case an earlier run left files behind.
    dir_ = std::filesystem::temp_directory_path() / ("http-download-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // 20000 bytes of a to z repeating, so any misplaced offset shows in the content.
    for (int i = 0; i < 20000; ++i) content_ += static_cast<char>('a' + i % 26);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Answers the whole content with 200 when there is no Range header or ranges are switched off.
  // Otherwise substr(6) skips "bytes=" and stoul stops at the dash: "bytes=7000-" gives 7000,
  // which is answered with 206, the bytes from 7000 on and "bytes 7000-19999/20000"; an offset at
  // or past the end gets 416.
  TestResponse ranged(const RecordedRequest& r) const {
    auto range = r.header("Range");
    if (!range || !honour_ranges_) return TestResponse::text(200, content_, "application/octet-stream");
    std::size_t from = std::stoul(range->substr(6));
    if (from >= content_.size()) return TestResponse::text(416, "");
    TestResponse resp = TestResponse::text(206, content_.substr(from), "application/octet-stream");
    resp.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                   std::to_string(content_.size() - 1) + "/" +
                                                   std::to_string(content_.size()));
    return resp;
  }

  // A missing file reads as "<missing>", so comparisons fail with a visible value.
  std::string read(const std::filesystem::path& p) { return read_file(p).value_or("<missing>"); }

  testkit::FakeEnv env_;
  std::filesystem::path dir_;
  std::string content_;
  // When false, every request gets the full 200 answer, Range or not.
  bool honour_ranges_ = true;
};

TEST_F(DownloadTest, FreshDownloadWritesTheWholeBody) {
  HttpTestServer server([this](const RecordedRequest& r) { return ranged(r); });
  auto target = dir_ / "file.part";
  // The stale text must be replaced, not appended to, since no offset is given.
  ASSERT_TRUE(write_file(target, "stale content that must go"));
  auto r = download_to_file(env_, Request::get(server.url("/f")), target);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->response.status, 200);
  EXPECT_FALSE(r->resumed);
  EXPECT_EQ(r->bytes_written, content_.size());
  EXPECT_EQ(read(target), content_);
  EXPECT_FALSE(server.requests()[0].header("Range").has_value());
}

TEST_F(DownloadTest, InterruptedDownloadResumesFromThePartialFile) {
  HttpTestServer server([this](const RecordedRequest& r) {
    TestResponse resp = ranged(r);
    // Only the first request, the one without a Range header, is cut after 7000 bytes; that failed
    // download leaves exactly those bytes in the file.
    if (!r.header("Range")) resp.cut_body_after = 7000;
    return resp;
  });
  auto target = dir_ / "file.part";
  auto first = download_to_file(env_, Request::get(server.url("/f")), target);
  ASSERT_FALSE(first);
  auto have = std::filesystem::file_size(target);
  EXPECT_EQ(have, 7000u);

  // Resuming from 7000 sends "bytes=7000-" and writes the remaining 13000 bytes after the kept
  // ones.
  auto second = download_to_file(env_, Request::get(server.url("/f")), target, have);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->response.status, 206);
  EXPECT_TRUE(second->resumed);
  EXPECT_EQ(second->bytes_written, content_.size() - 7000);
  EXPECT_EQ(read(target), content_);
  EXPECT_EQ(server.requests().back().header("Range"), "bytes=7000-");
}

TEST_F(DownloadTest, ServerThatIgnoresTheRangeReplacesTheFile) {
  honour_ranges_ = false;
  HttpTestServer server([this](const RecordedRequest& r) { return ranged(r); });
  auto target = dir_ / "file.part";
  ASSERT_TRUE(write_file(target, content_.substr(0, 500)));
  // The server ignores the range and sends 200 with everything, so the 500 kept bytes are
  // overwritten and resumed stays false.
  auto r = download_to_file(env_, Request::get(server.url("/f")), target, 500);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->resumed);
  EXPECT_EQ(read(target), content_);
}

TEST_F(DownloadTest, ResumeCutsBytesBeyondTheOffset) {
  HttpTestServer server([this](const RecordedRequest& r) { return ranged(r); });
  auto target = dir_ / "file.part";
  // The file holds 307 bytes; resuming at 300 must drop the seven bytes past the offset before
  // appending.
  ASSERT_TRUE(write_file(target, content_.substr(0, 300) + "garbage"));
  auto r = download_to_file(env_, Request::get(server.url("/f")), target, 300);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(target), content_);
}

// The cut goes through the door, which refuses it here: the file keeps all
// its bytes and the answer names the cut.
TEST_F(DownloadTest, AResumeThatCannotCutLeavesThePartialFile) {
  HttpTestServer server([this](const RecordedRequest& r) { return ranged(r); });
  auto target = dir_ / "file.part";
  const std::string partial = content_.substr(0, 300) + "garbage";
  ASSERT_TRUE(write_file(target, partial));
  const std::string full = "No space left on device (os error 28)";
  // Writes to the target fail with this text, so the truncation fails, the error carries path and
  // text, and the 307 bytes stay.
  env_.fail_writes_to(target, full);
  auto r = download_to_file(env_, Request::get(server.url("/f")), target, 300);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Failed to truncate " + target.string() + ": " + full), std::string::npos) << r.error();
  EXPECT_EQ(read(target), partial);
}

TEST_F(DownloadTest, ErrorStatusAndBadRangesLeaveTheFileAlone) {
  auto target = dir_ / "file.part";
  const std::string partial = content_.substr(0, 100);
  {
    HttpTestServer server([](const RecordedRequest&) { return TestResponse::text(404, "no such payload"); });
    ASSERT_TRUE(write_file(target, partial));
    // A 404 is an answer: its body is returned in memory, nothing is written and the 100 kept
    // bytes stay.
    auto r = download_to_file(env_, Request::get(server.url("/f")), target, 100);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->response.status, 404);
    EXPECT_EQ(r->response.body, "no such payload");
    EXPECT_EQ(r->bytes_written, 0u);
    EXPECT_EQ(read(target), partial);
  }
  {
    // Asked to resume at 100, this server starts at 50; the mismatch is an error that quotes the
    // Content-Range, and the file is left as it was.
    HttpTestServer server([this](const RecordedRequest&) {
      TestResponse resp = TestResponse::text(206, content_.substr(50));
      resp.headers.emplace_back("Content-Range", "bytes 50-19999/20000");
      return resp;
    });
    auto r = download_to_file(env_, Request::get(server.url("/f")), target, 100);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("bytes 50-19999/20000"), std::string::npos) << r.error();
    EXPECT_EQ(read(target), partial);
  }
  {
    HttpTestServer server([this](const RecordedRequest& r) { return ranged(r); });
    // The file holds 100 bytes, fewer than the offset of 5000, so the call fails before touching
    // the file.
    auto r = download_to_file(env_, Request::get(server.url("/f")), target, 5000);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("fewer than the resume offset"), std::string::npos) << r.error();
    EXPECT_EQ(read(target), partial);
  }
}

TEST_F(DownloadTest, UnwritableTargetIsAnError) {
  HttpTestServer server([this](const RecordedRequest& r) { return ranged(r); });
  // The parent folder does not exist, so opening the target fails and the error starts with
  // "Failed to open ".
  auto r = download_to_file(env_, Request::get(server.url("/f")), dir_ / "missing-folder" / "file.part");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to open ")) << r.error();
}

}  // namespace
}  // namespace marrowby::http
