// release_server: the release server stand-in as a program of its own, for
// tests that drive the shell from outside (the end-to-end tests).
//
//   release_server --archive FILE --version V [--notes TEXT]
//                  [--no-update | --bad-json | --wrong-signature]
//                  [--truncate BYTES] [--slow PIECE_BYTES:PAUSE_MS]
//
// Makes a minisign key pair with the `minisign` program, signs FILE with it
// (the trusted comment names the file and the version) and offers it as
// release V. --wrong-signature signs it with another key instead; --no-update
// and --bad-json offer what they say. Once it listens it prints one line of
// JSON to standard output:
//   {"endpoint":"...","public_key":"...","archive_url":"..."}
// (the updater's endpoint template and `pubkey` settings for this server),
// then serves until its standard input closes or it receives SIGTERM or
// SIGINT, and prints the requests it answered to standard error.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "testkit/minisign_tool.h"
#include "testkit/release_server.h"

namespace {

using marrowby::testkit::MinisignKey;
using marrowby::testkit::Release;
using marrowby::testkit::ReleaseServer;

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "release_server: " << why << "\n"
            << "usage: release_server --archive FILE --version V [--notes TEXT] "
               "[--no-update | --bad-json | --wrong-signature] [--truncate BYTES] [--slow PIECE_BYTES:PAUSE_MS]\n";
  std::exit(2);
}

std::uint64_t number(const std::string& text, const char* what) {
  try {
    std::size_t used = 0;
    auto n = std::stoull(text, &used);
    if (used == text.size()) return n;
  } catch (const std::exception&) {
  }
  usage(std::string("not a number for ") + what + ": " + text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string archive, version, notes = "Bug fixes and improvements.", offer = "release", slow;
  std::optional<std::uint64_t> truncate;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--archive") {
      archive = value();
    } else if (a == "--version") {
      version = value();
    } else if (a == "--notes") {
      notes = value();
    } else if (a == "--no-update" || a == "--bad-json" || a == "--wrong-signature") {
      offer = a.substr(2);
    } else if (a == "--truncate") {
      truncate = number(value(), "--truncate");
    } else if (a == "--slow") {
      slow = value();
    } else {
      usage("unknown argument " + a);
    }
  }
  if (archive.empty() || version.empty()) usage("--archive and --version are required");

  // SIGTERM and SIGINT are taken by a thread of their own, so the server's
  // threads never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    MinisignKey key = MinisignKey::generate();
    ReleaseServer server;
    Release release;
    release.version = version;
    release.notes = notes;
    release.archive_file = archive;
    std::string comment = "file:marrowby-desktop-" + version + ".tar.gz version:" + version;
    release.signature = offer == "wrong-signature" ? MinisignKey::generate().sign_file(archive, comment)
                                                   : key.sign_file(archive, comment);
    if (offer == "no-update") {
      server.offer_no_update();
    } else if (offer == "bad-json") {
      server.offer_body("{\"version\": \"" + version + "\", \"platforms\": ");
    } else {
      server.offer(release);
    }
    if (truncate) server.truncate_archive(version, *truncate);
    if (!slow.empty()) {
      auto colon = slow.find(':');
      if (colon == std::string::npos) usage("--slow takes PIECE_BYTES:PAUSE_MS");
      server.slow_archive(version, number(slow.substr(0, colon), "--slow"),
                          std::chrono::milliseconds(number(slow.substr(colon + 1), "--slow")));
    }

    nlohmann::ordered_json info = {{"endpoint", server.endpoint_template()},
                                   {"public_key", key.public_key_base64()},
                                   {"archive_url", server.archive_url(version)}};
    std::cout << info.dump() << std::endl;

    std::thread stdin_watch([&stop_signals] {
      std::string ignored;
      while (std::getline(std::cin, ignored)) {
      }
      kill(getpid(), SIGTERM);
    });
    stdin_watch.detach();
    int received = 0;
    sigwait(&stop_signals, &received);

    server.server().stop();
    for (const auto& r : server.server().requests())
      std::cerr << r.method << " " << r.path << " -> " << r.status << " (" << r.body_bytes_sent << " bytes)\n";
  } catch (const std::exception& e) {
    std::cerr << "release_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
