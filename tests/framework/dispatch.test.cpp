// Command dispatch and the gate in front of it: exact name matching, the
// rejection texts, argument decoding, and calls that never answer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/headless_host.h"
#include "framework/invoke.h"
#include "testkit/fake_env.h"

using namespace marrowby;
using namespace marrowby::framework;

namespace {

// Collects the one answer of a call.
struct Answer {
  std::mutex m;
  std::condition_variable cv;
  // Set under the mutex together with value, so wait() can tell a call abandoned with nullopt
  // apart from one that has not answered yet.
  bool done = false;
  std::optional<Result<OrderedJson>> value;

  // The callback captures this, so the Answer must outlive the call; a second invocation fails the
  // test.
  ReplyFn fn() {
    return [this](std::optional<Result<OrderedJson>> v) {
      std::lock_guard lock(m);
      EXPECT_FALSE(done) << "answered twice";
      value = std::move(v);
      done = true;
      cv.notify_all();
    };
  }
  // Blocks until the callback has run once, then returns what it stored, which stays nullopt when
  // the call was abandoned.
  std::optional<Result<OrderedJson>> wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return value;
  }
};

// A grant naming only the "main" window; its other fields keep their defaults.
GrantEntry main_window_grant() {
  GrantEntry e;
  e.windows = {"main"};
  return e;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counts runs so tests can show that an unknown or refused name never executed this handler.
    table.add("get_startup_info", [this](const Args&, const AppHandle&) -> Result<OrderedJson> {
      ++runs;
      return OrderedJson{{"ok", true}};
    });
    table.add("set_issue_reporting_consent", [](const Args& args, const AppHandle&) -> Result<OrderedJson> {
      // A missing or non-boolean key comes back as an error, and the handler forwards its text
      // unchanged, so the tests see the decoder's own message.
      auto enabled = args.boolean("enabled");
      if (!enabled) return fail(enabled.error());
      return OrderedJson(*enabled);
    });
    table.add("audio_seek", [](const Args& args, const AppHandle&) -> Result<OrderedJson> {
      auto pos = args.number("positionSeconds");
      if (!pos) return fail(pos.error());
      return OrderedJson(nullptr);
    });
    table.add("failing",
              [](const Args&, const AppHandle&) -> Result<OrderedJson> { return fail(std::string("disk full")); });
    // Throws instead of returning a failure, to check that dispatch turns the exception's message
    // into the error text.
    table.add("throwing",
              [](const Args&, const AppHandle&) -> Result<OrderedJson> { throw std::runtime_error("boom"); });
    // After request_restart the dispatcher abandons the call instead of answering it, as the
    // restart test shows.
    table.add("restart_app", [](const Args&, const AppHandle& app) -> Result<OrderedJson> {
      app.request_restart();
      return OrderedJson(nullptr);
    });
  }

  // Dispatches from window "main" with the origin flag set and blocks until answered; EXPECT_TRUE
  // fails the test if dispatch refused to start the call.
  std::optional<Result<OrderedJson>> call(const std::string& name, OrderedJson args = OrderedJson::object()) {
    Answer a;
    bool started = dispatch_command(table, Invocation{name, std::move(args), {"main", true}}, app, a.fn());
    EXPECT_TRUE(started) << name;
    return a.wait();
  }

  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>(std::make_shared<testkit::FakeEnv>());
  AppHandle app{host, std::make_shared<StateMap>()};
  CommandTable table;
  // Atomic because the counted handler runs on a host worker thread while the test thread reads
  // it.
  std::atomic<int> runs{0};
};

TEST_F(DispatchTest, NamesMatchExactlyAndUnknownNamesStartNothing) {
  // Changed case, surrounding spaces, a prefix and the empty name all differ from the registered
  // name, so none may start a task.
  for (const char* name :
       {"Get_startup_info", "get_startup_info ", " get_startup_info", "", "get_startup", "GET_STARTUP_INFO"}) {
    Answer a;
    EXPECT_FALSE(dispatch_command(table, Invocation{name, OrderedJson::object(), {"main", true}}, app, a.fn()))
        << "'" << name << "'";
  }
  // Waiting for the host to go idle lets any task started by mistake finish first, so the zero
  // count proves nothing ran.
  host->wait_idle();
  EXPECT_EQ(runs, 0);
  auto answer = call("get_startup_info");
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, (OrderedJson{{"ok", true}}));
  EXPECT_EQ(runs, 1);
}

TEST_F(DispatchTest, ArgumentsAreDecodedByCamelCaseKeyWithTheRejectionTexts) {
  struct Case {
    std::string command;
    OrderedJson args;
    std::optional<std::string> error;  // none: accepted
  };
  // Only "positionSeconds" is looked up, so the snake_case key counts as missing; extra keys are
  // ignored, an array in place of an object also counts as missing the key, and each message names
  // key, command and cause.
  const Case cases[] = {
      {"audio_seek",
       {{"position_seconds", 1}},
       "invalid args `positionSeconds` for command `audio_seek`: command audio_seek missing required key "
       "positionSeconds"},
      {"audio_seek", {{"positionSeconds", 1.5}, {"extra", 2}}, std::nullopt},
      {"set_issue_reporting_consent",
       {{"enabled", "yes"}},
       "invalid args `enabled` for command `set_issue_reporting_consent`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"set_issue_reporting_consent", OrderedJson::array(),
       "invalid args `enabled` for command `set_issue_reporting_consent`: command set_issue_reporting_consent missing "
       "required key enabled"},
      {"get_startup_info", {{"anything", "ignored"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer.has_value()) << c.command;
    if (c.error) {
      ASSERT_FALSE(*answer) << c.command << " " << c.args.dump();
      EXPECT_EQ(answer->error(), *c.error);
    } else {
      EXPECT_TRUE(*answer) << c.command << " " << c.args.dump() << ": " << answer->error();
    }
  }
}

// Arguments that a caller read without the nesting limit (or built itself)
// are moved to the command and read in place: copying or re-encoding a value
// this deep would recurse once per level and overflow the worker's stack.
TEST_F(DispatchTest, DeepArgumentValuesReachTheCommandWithoutBeingCopied) {
  constexpr std::size_t kLevels = 200000;
  table.add("log_browser_event", [](const Args& args, const AppHandle&) -> Result<OrderedJson> {
    auto level = args.text("level");
    if (!level) return fail(level.error());
    auto message = args.text("message");
    if (!message) return fail(message.error());
    return OrderedJson(nullptr);
  });
  OrderedJson args = {{"level", "info"}};
  args["message"] = OrderedJson::parse(std::string(kLevels, '[') + std::string(kLevels, ']'));
  // The tree is moved in; the handler's text lookup of "message" fails with a type error, so the
  // deep value is inspected and reported without copying or crashing.
  auto answer = call("log_browser_event", std::move(args));
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(),
            "invalid args `message` for command `log_browser_event`: invalid type: sequence, expected a string");
}

TEST_F(DispatchTest, FailuresAndExceptionsAnswerOnceAsErrorTexts) {
  auto failed = call("failing");
  // A returned failure and a thrown exception both arrive as one error answer whose text is the
  // failure's text or the exception's message.
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error(), "disk full");
  auto thrown = call("throwing");
  ASSERT_TRUE(thrown && !*thrown);
  EXPECT_EQ(thrown->error(), "boom");
}

TEST_F(DispatchTest, ARestartCallIsAbandonedAndNeverAnswers) {
  auto answer = call("restart_app");
  // The callback received nullopt, so wait() returned because the call was abandoned, not because
  // it was answered.
  EXPECT_FALSE(answer.has_value());
  EXPECT_TRUE(host->restart_requested());
  // The next call on the same worker answers normally again.
  auto next = call("get_startup_info");
  ASSERT_TRUE(next && *next);
}

TEST_F(DispatchTest, CallsRunAsIndependentTasks) {
  // Two calls of one command that each wait for the other can only finish
  // when they run at the same time.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  // Each handler waits under the shared mutex until both have arrived; if calls ran one after the
  // other, the first would block forever and the test would hang.
  table.add("rendezvous", [&](const Args&, const AppHandle&) -> Result<OrderedJson> {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return arrived == 2; });
    return OrderedJson(arrived);
  });
  Answer a, b;
  ASSERT_TRUE(dispatch_command(table, Invocation{"rendezvous", OrderedJson::object(), {"main", true}}, app, a.fn()));
  ASSERT_TRUE(dispatch_command(table, Invocation{"rendezvous", OrderedJson::object(), {"main", true}}, app, b.fn()));
  // Both answers are 2, the count after both handlers arrived.
  EXPECT_EQ(**a.wait(), 2);
  EXPECT_EQ(**b.wait(), 2);
}

// The command line's way: the command runs on the caller's thread and has
// answered when the call returns; an unknown name runs nothing.
TEST_F(DispatchTest, RunHereAnswersOnTheCallingThreadBeforeReturning) {
  // Compared with this thread's id after the loop, showing that the command ran on the caller's
  // thread and not on a worker.
  std::thread::id ran_on;
  table.add("where", [&](const Args&, const AppHandle&) -> Result<OrderedJson> {
    ran_on = std::this_thread::get_id();
    return OrderedJson("here");
  });
  struct Case {
    std::string command;
    std::optional<Result<OrderedJson>> answer;  // none: abandoned
  };
  // The abandoned restart still invokes the callback exactly once, with nullopt, as the answers
  // count of one checks.
  const Case cases[] = {
      {"where", OrderedJson("here")},
      {"failing", fail(std::string("disk full"))},
      {"throwing", fail(std::string("boom"))},
      {"restart_app", std::nullopt},
  };
  for (const auto& c : cases) {
    int answers = 0;
    std::optional<Result<OrderedJson>> got;
    ASSERT_TRUE(run_command_here(table, Invocation{c.command, OrderedJson::object(), {"", true}}, app,
                                 [&](std::optional<Result<OrderedJson>> a) {
                                   ++answers;
                                   got = std::move(a);
                                 }))
        << c.command;
    EXPECT_EQ(answers, 1) << c.command;
    EXPECT_EQ(got, c.answer) << c.command;
  }
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // A name differing only in case returns false, and the callback must not be called.
  EXPECT_FALSE(run_command_here(table, Invocation{"Where", OrderedJson::object(), {"", true}}, app,
                                [](std::optional<Result<OrderedJson>>) { ADD_FAILURE() << "answered"; }));
  // A zero thread count shows that no call on this path started a host worker.
  EXPECT_EQ(host->thread_count(), 0u);
}

class RouterTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    // Window operations sit in a second table that the router consults alongside the command
    // table.
    ops.add("window:inner_size", [](const Args&, const AppHandle&) -> Result<OrderedJson> {
      return OrderedJson{{"width", 1440}, {"height", 900}};
    });
    ops.add("window:set_size", [this](const Args&, const AppHandle&) -> Result<OrderedJson> {
      ++setter_runs;
      return OrderedJson(nullptr);
    });
    // The grants cover two registered commands, one window operation and one name registered
    // nowhere; set_issue_reporting_consent and window:set_size are registered but not granted.
    capability.allowed["get_startup_info"] = {main_window_grant()};
    capability.allowed["restart_app"] = {main_window_grant()};
    capability.allowed["window:inner_size"] = {main_window_grant()};
    capability.allowed["unregistered_but_granted"] = {main_window_grant()};
  }
  Result<OrderedJson> route(const std::string& name, CallOrigin origin) {
    // make_shared copies the fixture's tables and capability, so each route call uses a fresh
    // router over the fixture's current contents.
    CommandRouter router(std::make_shared<CommandTable>(table), std::make_shared<CommandTable>(ops),
                         std::make_shared<ResolvedCapability>(capability));
    Answer a;
    router.route(Invocation{name, OrderedJson::object(), std::move(origin)}, app, a.fn());
    auto v = a.wait();
    EXPECT_TRUE(v.has_value());
    // An abandoned call has already failed the EXPECT above and is turned into a "no answer"
    // error.
    return v.value_or(fail(std::string("no answer")));
  }
  CommandTable ops;
  ResolvedCapability capability;
  std::atomic<int> setter_runs{0};
};

TEST_F(RouterTest, RefusalTextsDependOnOriginGrantAndHandler) {
  struct Case {
    std::string name;
    CallOrigin origin;
    std::optional<std::string> error;
  };
  const CallOrigin page{"main", true};
  // For the page origin, a name with no handler in either table is "not found" whether granted or
  // not, and a registered but ungranted name is "not allowed by ACL"; an origin without the flag
  // or an ungranted window is refused before the handler lookup.
  const Case cases[] = {
      {"get_startup_info", page, std::nullopt},
      {"window:inner_size", page, std::nullopt},
      {"nope", page, "Command nope not found"},
      {"unregistered_but_granted", page, "Command unregistered_but_granted not found"},
      {"set_issue_reporting_consent", page, "Command set_issue_reporting_consent not allowed by ACL"},
      {"window:set_size", page, "Command window:set_size not allowed by ACL"},
      {"window:close", page, "Command window:close not found"},
      // Not the application's own page (a frame, or no secret): everything is
      // refused, known or not.
      {"get_startup_info", {"main", false}, "Command get_startup_info not allowed by ACL"},
      {"nope", {"main", false}, "Command nope not allowed by ACL"},
      // Another window is not granted.
      {"get_startup_info", {"settings", true}, "Command get_startup_info not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto answer = route(c.name, c.origin);
    if (c.error) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      EXPECT_TRUE(answer) << c.name << ": " << answer.error();
    }
  }
  // The refused window:set_size never reached its handler.
  EXPECT_EQ(setter_runs, 0);
}

TEST(CommandTable, EachCommandCarriesTheAccessItWasDeclaredWith) {
  CommandTable table;
  auto none = [](const Args&, const AppHandle&) -> Result<OrderedJson> { return OrderedJson(nullptr); };
  table.add("get_startup_info", none);
  table.add("audio_play", none, CommandAccess::kFramedWebUi);
  table.add("audio_pause", none, CommandAccess::kFramedWebUi);
  table.add("start_services", none, CommandAccess::kAppPage);
  // Declared again: the second declaration replaces the first, access too.
  table.add("audio_pause", none);

  // add without an access argument declares kAppPage.
  EXPECT_EQ(table.access("get_startup_info"), CommandAccess::kAppPage);
  EXPECT_EQ(table.access("audio_play"), CommandAccess::kFramedWebUi);
  EXPECT_EQ(table.access("audio_pause"), CommandAccess::kAppPage);
  EXPECT_EQ(table.access("Audio_play"), std::nullopt);
  EXPECT_EQ(table.names_with(CommandAccess::kFramedWebUi), std::vector<std::string>{"audio_play"});
  // The names come back alphabetically, not in the order they were added.
  EXPECT_EQ(table.names_with(CommandAccess::kAppPage),
            (std::vector<std::string>{"audio_pause", "get_startup_info", "start_services"}));
  EXPECT_NE(table.find("audio_play"), nullptr);
  // Adding audio_pause again replaced its entry instead of creating one, so four names remain.
  EXPECT_EQ(table.size(), 4u);
}

TEST(EncodeReply, CarriesTheValueOrTheErrorText) {
  EXPECT_EQ(encode_reply(OrderedJson(nullptr)), R"({"ok":null})");
  // Object keys keep insertion order ("b" before "a"); success is wrapped under "ok", failure
  // under "err".
  EXPECT_EQ(encode_reply(OrderedJson{{"b", 1}, {"a", 2}}), R"({"ok":{"b":1,"a":2}})");
  EXPECT_EQ(encode_reply(fail(std::string("Command nope not found"))), R"({"err":"Command nope not found"})");
}

}  // namespace
