#include "issue_reporting_sentry/commands.h"

#include <gtest/gtest.h>

#include <optional>

#include "config/config_store.h"
#include "framework/headless_host.h"
#include "issue_reporting/builders.h"
#include "issue_reporting/recent_events.h"
#include "issue_reporting_sentry/envelope.h"
#include "test_env.h"
#include "testkit/files.h"

namespace marrowby::issue_reporting_sentry {

using testkit::create_folders;
using testkit::read_file;
using testkit::write_file;

namespace {

class Consent : public testing_env::DataRootTest {
 protected:
  void SetUp() override {
    DataRootTest::SetUp();
    register_issue_reporting_commands(table_);
    app_.emplace(std::make_shared<framework::HeadlessHost>(shared_env()), std::make_shared<framework::StateMap>());
  }
  Result<OrderedJson> invoke(const std::string& name, OrderedJson args = OrderedJson::object()) {
    const framework::CommandFn* fn = table_.find(name);
    EXPECT_NE(fn, nullptr) << name;
    if (!fn) return fail("no command " + name);
    return (*fn)(framework::Args(name, std::move(args)), *app_);
  }
  std::string answer(const std::string& name, OrderedJson args = OrderedJson::object()) {
    auto r = invoke(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? dump_compact(*r) : "<error>";
  }
  std::filesystem::path config_file() { return data_root() / "desktop-config.json"; }

  framework::CommandTable table_;
  std::optional<framework::AppHandle> app_;
};

const char* kAllCommands[] = {"get_issue_reporting_consent",
                              "set_issue_reporting_consent",
                              "get_issue_reporting_prompt_state",
                              "has_seen_consent_prompt",
                              "mark_consent_prompt_shown",
                              "get_issue_reporting_status",
                              "get_last_event_id"};

TEST_F(Consent, NewInstallation) {
  EXPECT_EQ(table_.size(), 8u);
  EXPECT_EQ(answer("get_issue_reporting_consent"), "false");
  EXPECT_EQ(answer("has_seen_consent_prompt"), "false");
  EXPECT_EQ(answer("get_issue_reporting_prompt_state"), R"({"consent_enabled":false,"prompt_completed":false})");
  EXPECT_EQ(
      answer("get_issue_reporting_status"),
      R"({"consent_enabled":false,"reporter_active":false,"status":"consent_disabled","message":"Optional issue reporting is disabled by user consent."})");
  EXPECT_EQ(answer("get_last_event_id"), "null");
}

TEST_F(Consent, DecliningStillCompletesThePrompt) {
  EXPECT_EQ(answer("set_issue_reporting_consent", {{"enabled", false}}), "false");
  EXPECT_EQ(answer("get_issue_reporting_prompt_state"), R"({"consent_enabled":false,"prompt_completed":true})");
  EXPECT_EQ(answer("has_seen_consent_prompt"), "true");
}

TEST_F(Consent, AcceptingMakesReportingActiveUnlessTheAddressIsBlank) {
  env().set_var("MARROWBY_SENTRY_DSN", "https://key@host.quillmark.app/42");
  EXPECT_EQ(answer("set_issue_reporting_consent", {{"enabled", true}}), "true");
  EXPECT_EQ(answer("get_issue_reporting_consent"), "true");
  EXPECT_EQ(
      answer("get_issue_reporting_status"),
      R"({"consent_enabled":true,"reporter_active":true,"status":"active","message":"Remote issue reporting is active. Environment: production.","environment":"production"})");
  env().set_var("MARROWBY_SENTRY_DSN", " ");
  EXPECT_EQ(
      answer("get_issue_reporting_status"),
      R"({"consent_enabled":true,"reporter_active":false,"status":"not_configured","message":"Remote issue reporting is not configured: invalid Sentry DSN."})");
  auto stored = config::ConfigStore(env(), data_root()).load().value();
  EXPECT_TRUE(stored.issue_reporting_opt_in);
  EXPECT_TRUE(stored.issue_reporting_prompt_shown);
}

TEST_F(Consent, MarkingThePromptLeavesConsentAlone) {
  ASSERT_TRUE(invoke("set_issue_reporting_consent", {{"enabled", true}}));
  EXPECT_EQ(answer("mark_consent_prompt_shown"), "null");
  EXPECT_EQ(answer("get_issue_reporting_prompt_state"), R"({"consent_enabled":true,"prompt_completed":true})");
  // Always saved: a file removed in between is written again.
  std::filesystem::remove(config_file());
  EXPECT_EQ(answer("mark_consent_prompt_shown"), "null");
  EXPECT_TRUE(std::filesystem::exists(config_file()));
  EXPECT_EQ(answer("get_issue_reporting_prompt_state"), R"({"consent_enabled":false,"prompt_completed":true})");
}

TEST_F(Consent, WrongArgumentIsRejectedBeforeAnythingIsTouched) {
  for (OrderedJson args : {OrderedJson{{"enabled", "yes"}}, OrderedJson::object(), OrderedJson{{"enabled", 1}}}) {
    auto r = invoke("set_issue_reporting_consent", args);
    ASSERT_FALSE(r) << dump_compact(args);
    EXPECT_TRUE(r.error().starts_with("invalid args `enabled` for command `set_issue_reporting_consent`: "))
        << r.error();
  }
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(Consent, LastEventId) {
  auto cfg = config();
  auto crash = [&](std::uint64_t t, const std::string& service) {
    return testing_env::service_exit_event(env(), cfg, service, t);
  };
  issue_reporting::append_recent_event(env(), cfg, crash(1700000800, "web"));
  EXPECT_EQ(answer("get_last_event_id"), "\"" + issue_event_id(crash(1700000800, "web")) + "\"");

  // A second, different event in the same second gets its own identifier.
  issue_reporting::append_recent_event(env(), cfg, crash(1700000800, "analysis"));
  std::string second = answer("get_last_event_id");
  EXPECT_EQ(second, "\"" + sha256_hex32("1700000800:service_failure:0.2.9:1") + "\"");

  // A damaged newest line: the newest line that decodes answers.
  ASSERT_TRUE(env().append_file(issue_reporting::recent_events_path(cfg), "{\"t_unix_seconds\":\n"));
  EXPECT_EQ(answer("get_last_event_id"), second);

  // A log that cannot be read holds no event.
  env().fail_reads_of(issue_reporting::recent_events_path(cfg), "Permission denied (os error 13)");
  EXPECT_EQ(answer("get_last_event_id"), "null");
}

TEST_F(Consent, UnreadableConfigurationFailsEveryCommand) {
  ASSERT_TRUE(create_folders(data_root()));
  const std::string bad = "{\"issue_reporting_opt_in\": \xFF}";
  ASSERT_TRUE(write_file(config_file(), bad));
  for (const char* name : kAllCommands) {
    OrderedJson args = OrderedJson::object();
    if (std::string(name) == "set_issue_reporting_consent") args["enabled"] = true;
    auto r = invoke(name, args);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "stream did not contain valid UTF-8") << name;
  }
  EXPECT_EQ(read_file(config_file()).value(), bad);
}

TEST_F(Consent, UnparsableConfigurationReadsAsDefaultsAndIsReplacedOnSave) {
  ASSERT_TRUE(create_folders(data_root()));
  ASSERT_TRUE(write_file(config_file(), "{ not json"));
  EXPECT_EQ(answer("get_issue_reporting_consent"), "false");
  EXPECT_EQ(answer("get_issue_reporting_prompt_state"), R"({"consent_enabled":false,"prompt_completed":false})");
  EXPECT_EQ(read_file(config_file()).value(), "{ not json");
  EXPECT_EQ(answer("set_issue_reporting_consent", {{"enabled", true}}), "true");
  auto stored = config::parse_app_config(read_file(config_file()).value());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->issue_reporting_opt_in);
  EXPECT_TRUE(stored->issue_reporting_prompt_shown);
  EXPECT_EQ(stored->analysis_port, 8781);
}

}  // namespace
}  // namespace marrowby::issue_reporting_sentry
