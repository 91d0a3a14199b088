#include "shell_events/shell_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/headless_host.h"
#include "testkit/fake_env.h"
#include "testkit/files.h"

namespace marrowby::shell_events {

using testkit::read_file;

namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture for each test, so host->events() starts empty and holds only what
// that test sent.
struct ShellEventsTest : ::testing::Test {
  std::shared_ptr<framework::HeadlessHost> host =
      std::make_shared<framework::HeadlessHost>(std::make_shared<testkit::FakeEnv>());
  // The handle the emitter sends through; an emitter built from it, or from its address, reaches
  // this host.
  framework::AppHandle app{host, std::make_shared<framework::StateMap>()};
};

// Each emitter call, the event it sends and the payload as the page gets it.
TEST_F(ShellEventsTest, EachCallSendsItsEventWithItsPayload) {
  // Payloads are compared as compact JSON text, so the key order of each payload is pinned along
  // with its values.
  struct Case {
    std::function<void(const ShellEvents&)> send;
    std::string_view event;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {[](const ShellEvents& e) { e.startup_step("services", "active", "Starting services", std::nullopt); },
       kStartupStepEvent, R"({"detail":null,"label":"Starting services","status":"active","step":"services"})"},
      {[](const ShellEvents& e) {
         // The struct overload carries a detail string through as a string, where the call above
         // with std::nullopt sends null.
         e.startup_step(StartupStepPayload{"runtime-update-stage", "done", "Updating runtime payload",
                                           "Runtime payload 1.4.0 ready"});
       },
       kStartupStepEvent,
       R"({"detail":"Runtime payload 1.4.0 ready","label":"Updating runtime payload","status":"done","step":"runtime-update-stage"})"},
      {[](const ShellEvents& e) { e.extraction_step("extracting-payload", "active"); }, kStartupStepEvent,
       R"({"step":"extracting-payload","status":"active"})"},
      {[](const ShellEvents& e) {
         // The four flags come out as analysis, control_plane, web, all_healthy, in that key order
         // rather than sorted.
         e.health_update(HealthUpdate{true, false, true, false});
       },
       kHealthUpdateEvent, R"({"analysis":true,"control_plane":false,"web":true,"all_healthy":false})"},
      {[](const ShellEvents& e) {
         // An exit code is sent as a JSON number.
         e.service_exited(ServiceExitedPayload{"control-plane", 137, true});
       },
       kServiceExitedEvent, R"({"service":"control-plane","exit_code":137,"was_busy":true})"},
      {[](const ShellEvents& e) {
         // A missing exit code keeps the key with a null value.
         e.service_exited(ServiceExitedPayload{"web", std::nullopt, false});
       },
       kServiceExitedEvent, R"({"service":"web","exit_code":null,"was_busy":false})"},
      {[](const ShellEvents& e) { e.shutdown_progress("Stopping analysis \"busy\"..."); }, kShutdownProgressEvent,
       R"("Stopping analysis \"busy\"...")"},
      {[](const ShellEvents& e) { e.open_diagnostics(); }, kOpenDiagnosticsEvent, "null"},
      {[](const ShellEvents& e) { e.open_help(); }, kOpenHelpEvent, "null"},
  };
  // All calls go through one emitter, so the host's list must follow case order one for one.
  const ShellEvents events(app);
  for (const auto& c : cases) c.send(events);

  // Each recorded entry pairs the event name with its payload; dump_compact renders the payload as
  // the text the cases hold.
  auto seen = host->events();
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i].first, std::string(cases[i].event)) << i;
    EXPECT_EQ(dump_compact(seen[i].second), cases[i].payload) << i;
  }
}

TEST_F(ShellEventsTest, ReachesTheListenerInCallOrderFromAnyCopy) {
  std::vector<std::string> heard;
  host->on_event([&](const std::string& event, const OrderedJson&) { heard.push_back(event); });
  // Built from the handle's address, where the first test passed the handle itself.
  const ShellEvents events(&app);
  // The copy must reach the same listener, interleaved with the original in call order.
  const ShellEvents copy = events;
  events.open_help();
  copy.health_update(HealthUpdate{});
  events.shutdown_progress("done");
  EXPECT_EQ(heard, (std::vector<std::string>{"marrowby://open-help", "marrowby://health-update",
                                             "marrowby://shutdown-progress"}));
}

TEST_F(ShellEventsTest, WithoutAnApplicationNothingIsSent) {
  // A default-built emitter and one given a null pointer both drop every call without touching the
  // host.
  for (const ShellEvents& silent : {ShellEvents(), ShellEvents(nullptr)}) {
    silent.startup_step("services", "active", "Starting services", std::nullopt);
    silent.extraction_step("extracting-payload", "done");
    silent.health_update(HealthUpdate{});
    silent.service_exited(ServiceExitedPayload{});
    silent.shutdown_progress("x");
    silent.open_diagnostics();
    silent.open_help();
  }
  EXPECT_TRUE(host->events().empty());
}

// A page that cannot take the event does not become the sender's problem.
TEST_F(ShellEventsTest, AFailedDeliveryNeverReachesTheCaller) {
  // The listener throws on every event; the host still records both sends, and the throw stays
  // inside the emitter.
  host->on_event([](const std::string&, const OrderedJson&) { throw std::runtime_error("window gone"); });
  const ShellEvents events(app);
  EXPECT_NO_THROW(events.startup_step("healthy", "done", "Warming up", std::nullopt));
  EXPECT_NO_THROW(events.open_diagnostics());
  EXPECT_EQ(host->events().size(), 2u);
}

// ---- The page's copies of the names ---------------------------------------

struct PageSources {
  // Keyed by bare file name; std::map makes later scans go through the files in name order.
  std::map<std::string, std::string> files;  // name -> text
};

// directory_iterator does not recurse, so only .js files directly in the folder are read. A file
// that cannot be read fails the test while the others are still collected.
PageSources read_page_sources() {
  PageSources out;
  for (const auto& entry : fs::directory_iterator(MARROWBY_FRONTEND_SOURCE_DIR)) {
    if (entry.path().extension() != ".js") continue;
    auto text = read_file(entry.path());
    EXPECT_TRUE(text) << entry.path() << ": " << text.error();
    if (text) out.files[entry.path().filename().string()] = *text;
  }
  return out;
}

// Every quoted 'marrowby://…' text of the page, whatever the quote.
std::set<std::string> event_literals(const std::string& text) {
  // The opening and closing quotes need not be the same kind, and the name must run up to a quote
  // with no whitespace in it.
  static const std::regex literal(R"(['"`](marrowby://[^'"`\s]*)['"`])");
  std::set<std::string> out;
  // Group 1 is the name without quotes; the set keeps each name once per file.
  for (std::sregex_iterator it(text.begin(), text.end(), literal), end; it != end; ++it) out.insert((*it)[1]);
  return out;
}

// The events the page subscribes to: listen(<literal>, …) or listen(NAME, …)
// where NAME is a constant bound to an event literal in any of the files.
std::set<std::string> listened_events(const PageSources& sources) {
  // Matches const, let or var NAME bound to a quoted event name; group 1 is the constant, group 2
  // the event name.
  static const std::regex binding(R"((?:const|let|var)\s+([A-Za-z_$][\w$]*)\s*=\s*['"`](marrowby://[^'"`\s]*)['"`])");
  // Matches listen( followed by a quoted name (group 1) or an identifier (group 2), then a comma.
  // The \b lets config.listen( match, but not a listen( preceded by a word character.
  static const std::regex call(R"(\blisten\(\s*(?:['"`](marrowby://[^'"`\s]*)['"`]|([A-Za-z_$][\w$]*))\s*,)");
  // Bindings from every file are gathered first, so a listen in one file can use a constant bound
  // in another. A constant bound twice keeps the last binding met in file-name order.
  std::map<std::string, std::string> constants;
  for (const auto& [_, text] : sources.files) {
    for (std::sregex_iterator it(text.begin(), text.end(), binding), end; it != end; ++it)
      constants[(*it)[1]] = (*it)[2];
  }
  std::set<std::string> out;
  for (const auto& [_, text] : sources.files) {
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      // A quoted name counts as is; an identifier counts only if some file bound it, so
      // listen(UNKNOWN, x) adds nothing.
      if ((*it)[1].matched) {
        out.insert((*it)[1]);
      } else if (auto found = constants.find((*it)[2]); found != constants.end()) {
        out.insert(found->second);
      }
    }
  }
  return out;
}

TEST(PageEventNames, EveryNameThePageUsesIsOneTheShellSends) {
  PageSources sources = read_page_sources();
  ASSERT_FALSE(sources.files.empty());
  std::set<std::string> known(kShellEventNames.begin(), kShellEventNames.end());
  // Counts every literal across all files, so a pattern that stops matching the sources fails the
  // test instead of passing with nothing checked.
  std::size_t found = 0;
  for (const auto& [file, text] : sources.files) {
    for (const std::string& name : event_literals(text)) {
      ++found;
      EXPECT_TRUE(known.count(name)) << file << " uses " << name << ", which the shell never sends";
    }
  }
  EXPECT_GT(found, 0u) << "no event names found in the page: the pattern no longer matches its sources";
}

TEST(PageEventNames, ThePageListensToTheEventsItMust) {
  std::set<std::string> listened = listened_events(read_page_sources());
  // Only these three subscriptions are required; the page may listen to other shell events or not.
  for (std::string_view required : {kStartupStepEvent, kHealthUpdateEvent, kOpenDiagnosticsEvent}) {
    EXPECT_TRUE(listened.count(std::string(required))) << "the page does not listen to " << required;
  }
}

// The pattern itself, on texts written the ways the page writes them.
TEST(PageEventNames, TheScanFindsLiteralsAndConstants) {
  PageSources sources;
  // The export prefix still matches because the binding pattern searches within the line. The
  // emitLater name is a literal but not a subscription.
  sources.files["a.js"] =
      "export const STEP = 'marrowby://startup-step';\n"
      "owner.track(config.listen(STEP, onStep));\n"
      "listen(\"marrowby://open-help\", () => {});\n"
      "listen(`marrowby://health-update`, h);\n"
      "emitLater('marrowby://not-listened');\n"
      "listen(UNKNOWN, x);\n";
  EXPECT_EQ(listened_events(sources),
            (std::set<std::string>{"marrowby://startup-step", "marrowby://open-help", "marrowby://health-update"}));
  EXPECT_EQ(event_literals(sources.files["a.js"]),
            (std::set<std::string>{"marrowby://startup-step", "marrowby://open-help", "marrowby://health-update",
                                   "marrowby://not-listened"}));
}

}  // namespace
}  // namespace marrowby::shell_events
