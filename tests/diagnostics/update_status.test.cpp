// The update sections: the shell section's three states, the merged status's
// target choice and six rules, the version ordering, and the runtime
// section's display version and manifest address as read from a real data
// root through the door.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "data_root_fixture.h"
#include "diagnostics/update_status.h"

namespace marrowby::diagnostics {
namespace {

using testing::DataRootTest;
namespace fs = std::filesystem;

// Builds a config holding only the three startup recovery markers: the pending shell version, the
// last shell version auto-attempted and the last payload version auto-attempted; the payload
// marker defaults to absent.
config::AppConfig with_markers(std::optional<std::string> pending, std::optional<std::string> shell_marker,
                               std::optional<std::string> payload_marker = std::nullopt) {
  config::AppConfig cfg;
  cfg.startup_recovery.pending_shell_update_version = std::move(pending);
  cfg.startup_recovery.last_auto_attempted_shell_update_version = std::move(shell_marker);
  cfg.startup_recovery.last_auto_attempted_payload_version = std::move(payload_marker);
  return cfg;
}

TEST(ShellUpdatesSection, StatusFollowsThePendingVersionAndTheAutoAttemptMarker) {
  struct Case {
    const char* label;
    std::optional<std::string> pending;
    std::optional<std::string> marker;
    const char* status;
    std::optional<std::string> detail;
  };
  // Nothing pending is idle whatever the marker says; a pending version equal to the marker is
  // blocked, and any other pending version, with or without a marker, is ready.
  const Case cases[] = {
      {"nothing pending", std::nullopt, "0.3.0", "idle", std::nullopt},
      {"pending equals marker", "0.3.0", "0.3.0", "blocked",
       "Downloaded shell update 0.3.0 was already auto-attempted on startup. Retry startup recovery from "
       "Diagnostics to try it again, or install a fresh shell from the download page."},
      {"pending differs from marker", "0.3.0", "0.2.10", "ready",
       "Shell update 0.3.0 is downloaded and ready for the next restart."},
      {"no marker", "0.3.0", std::nullopt, "ready", "Shell update 0.3.0 is downloaded and ready for the next restart."},
      // Byte for byte: a blank makes them differ.
      {"marker with a blank", "0.3.0", "0.3.0 ", "ready",
       "Shell update 0.3.0 is downloaded and ready for the next restart."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = build_shell_updates_diagnostics(with_markers(c.pending, c.marker));
    EXPECT_EQ(s.status, c.status);
    // The current version is 0.2.9 in every case, whatever the markers hold.
    EXPECT_EQ(s.current_version, "0.2.9");
    EXPECT_EQ(s.pending_version, c.pending);
    EXPECT_EQ(s.detail, c.detail);
  }
}

// Only the status and latest version vary; display version, manifest source and check time are
// fixed so the app section's copies of them can be checked in every case.
RuntimeUpdatesDiagnostics runtime_section(std::string status, std::optional<std::string> latest) {
  RuntimeUpdatesDiagnostics r;
  r.status = std::move(status);
  r.latest_payload_version = std::move(latest);
  r.active_payload_display_version = "1.0.0";
  r.manifest_source = "MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL";
  r.last_checked_unix_seconds = 1234;
  return r;
}

TEST(AppUpdateSection, TargetAndStatusFollowTheFirstRuleThatHolds) {
  struct Case {
    const char* label;
    std::optional<std::string> pending;
    std::optional<std::string> shell_marker;
    std::string runtime_status;
    std::optional<std::string> latest;
    std::optional<std::string> target;
    const char* status;
    const char* detail;
  };
  // Read together the rows give the order: a blocked shell update wins over everything shown, even
  // an update error; otherwise the target is the higher of the ready shell version and, only under
  // runtime status updated, the runtime's latest version, and a candidate that is no version or is
  // older than 0.2.9 is dropped.
  const Case cases[] = {
      {"nothing downloaded", std::nullopt, std::nullopt, "up_to_date", std::nullopt, std::nullopt, "up_to_date",
       "Version 0.2.9 is up to date."},
      {"blocked shell update", "0.3.0", "0.3.0", "up_to_date", std::nullopt, std::nullopt, "attention_needed",
       "A repair update was already tried once. Retry startup recovery to try again."},
      {"ready shell update", "0.3.0", "0.2.10", "up_to_date", std::nullopt, "0.3.0", "ready",
       "Version 0.3.0 is ready. Restart to apply."},
      {"older shell download", "0.2.8", std::nullopt, "up_to_date", std::nullopt, std::nullopt, "up_to_date",
       "Version 0.2.9 is up to date."},
      {"shell newer than runtime", "0.2.11", std::nullopt, "updated", "0.2.10", "0.2.11", "ready",
       "Version 0.2.11 is ready. Restart to apply."},
      {"runtime newer than shell", "0.2.11", std::nullopt, "updated", "0.3.0", "0.3.0", "ready",
       "Version 0.3.0 is ready. Restart to apply."},
      // Same version: the shell's text stays (its " (bundled)" ending shows).
      {"tie keeps the shell's text", "0.3.0 (bundled)", std::nullopt, "updated", "0.3.0", "0.3.0 (bundled)", "ready",
       "Version 0.3.0 (bundled) is ready. Restart to apply."},
      {"candidate text is trimmed", "  0.3.0\n", std::nullopt, "up_to_date", std::nullopt, "0.3.0", "ready",
       "Version 0.3.0 is ready. Restart to apply."},
      {"runtime latest only counts when updated", std::nullopt, std::nullopt, "up_to_date", "0.9.0", std::nullopt,
       "up_to_date", "Version 0.2.9 is up to date."},
      {"non-version candidate is never a target", std::nullopt, std::nullopt, "updated",
       "bundled-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", std::nullopt, "up_to_date",
       "Version 0.2.9 is up to date."},
      {"downloading without a version", std::nullopt, std::nullopt, "in_progress", std::nullopt, std::nullopt,
       "downloading", "Version the latest version is downloading in the background."},
      {"downloading a version", std::nullopt, std::nullopt, "in_progress", "0.4.0", std::nullopt, "downloading",
       "Version 0.4.0 is downloading in the background."},
      {"blocked wins over an update error", "0.3.0", "0.3.0", "error", std::nullopt, std::nullopt, "attention_needed",
       "A repair update was already tried once. Retry startup recovery to try again."},
      {"update error", std::nullopt, std::nullopt, "error", std::nullopt, std::nullopt, "attention_needed",
       "We could not complete the update. The app will keep using 0.2.9."},
      {"updates disabled", std::nullopt, std::nullopt, "disabled", std::nullopt, std::nullopt, "attention_needed",
       "Automatic updates are unavailable on this build."},
      // Status words are compared exactly.
      {"status words are case-sensitive", std::nullopt, std::nullopt, "Disabled", std::nullopt, std::nullopt,
       "up_to_date", "Version 0.2.9 is up to date."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without a target, in_progress becomes downloading, error and disabled become
    // attention_needed, and anything else reads as up to date; the downloading text names the
    // latest version or falls back to a fixed phrase.
    const auto cfg = with_markers(c.pending, c.shell_marker);
    const auto shell = build_shell_updates_diagnostics(cfg);
    const auto runtime = runtime_section(c.runtime_status, c.latest);
    // The first flag is whether the shell auto-attempt marker is set and the second the payload
    // one; the retry test shows they decide whether a retry is offered.
    const auto a = build_app_update_diagnostics(c.shell_marker.has_value(), false, runtime, shell);
    EXPECT_EQ(a.current_version, "0.2.9");
    // Target text is the winning candidate with surrounding white space trimmed and nothing else
    // removed, so '  0.3.0\n' becomes '0.3.0'.
    EXPECT_EQ(a.target_version, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.detail, c.detail);
    // A restart is required exactly when a target exists.
    EXPECT_EQ(a.restart_required, c.target.has_value());
    // Check time, running runtime version and manifest source are copied through from the runtime
    // section unchanged.
    EXPECT_EQ(a.last_checked_unix_seconds, std::optional<std::uint64_t>(1234));
    EXPECT_EQ(a.technical_details.running_shell_version, "0.2.9");
    EXPECT_EQ(a.technical_details.running_runtime_version, std::optional<std::string>("1.0.0"));
    EXPECT_EQ(a.technical_details.runtime_manifest_source,
              std::optional<std::string>("MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL"));
  }
}

TEST(AppUpdateSection, TechnicalDetailsShowDownloadsUntrimmedAndOnlyInTheirReadyStates) {
  // An older shell download is still shown, although it is no target.
  auto shell = build_shell_updates_diagnostics(with_markers("0.2.8", std::nullopt));
  // The runtime status is up_to_date, so its latest 0.5.0 counts as no download and stays out of
  // the details.
  auto a = build_app_update_diagnostics(false, false, runtime_section("up_to_date", "0.5.0"), shell);
  EXPECT_EQ(a.technical_details.downloaded_shell_version, std::optional<std::string>("0.2.8"));
  EXPECT_EQ(a.technical_details.downloaded_runtime_version, std::nullopt);

  shell = build_shell_updates_diagnostics(with_markers("0.3.0", "0.3.0"));
  // With the shell blocked, the runtime's ' 0.3.1 ' goes into the details untrimmed while the
  // target uses the trimmed text.
  a = build_app_update_diagnostics(true, false, runtime_section("updated", " 0.3.1 "), shell);
  EXPECT_EQ(a.technical_details.downloaded_shell_version, std::nullopt);  // blocked, not ready
  EXPECT_EQ(a.technical_details.downloaded_runtime_version, std::optional<std::string>(" 0.3.1 "));
  EXPECT_EQ(a.target_version, std::optional<std::string>("0.3.1"));
}

TEST(AppUpdateSection, RetryIsAvailableWhenEitherMarkerIsSet) {
  const auto shell = build_shell_updates_diagnostics(with_markers("0.3.0", std::nullopt));
  const auto runtime = runtime_section("up_to_date", std::nullopt);
  // A ready shell update alone offers no retry; either marker flag does.
  EXPECT_FALSE(build_app_update_diagnostics(false, false, runtime, shell).retry_startup_recovery_available);
  EXPECT_TRUE(build_app_update_diagnostics(true, false, runtime, shell).retry_startup_recovery_available);
  EXPECT_TRUE(build_app_update_diagnostics(false, true, runtime, shell).retry_startup_recovery_available);
}

TEST(DisplayVersion, CleansTheTextAndOrdersNonVersionsFirstThenByVersionThenText) {
  // Surrounding blanks and every repeated ' (bundled)' ending are removed before parsing.
  auto v = parse_display_version("1.2.0 (bundled) (bundled) ");
  EXPECT_TRUE(v.parsed);
  EXPECT_EQ(v.text, "1.2.0");
  EXPECT_EQ(v.version, (SemVer{1, 2, 0, {}, {}}));

  auto n = parse_display_version("bundled-abc");
  EXPECT_FALSE(n.parsed);
  // Text that is no version leaves parsed false, a default SemVer and the text unchanged.
  EXPECT_EQ(n.version, SemVer{});
  EXPECT_EQ(n.text, "bundled-abc");

  // Each is strictly below the next.
  const char* ascending[] = {
      "",      "a",    "b", "0.0.1", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0", "1.0.0+build.1", "1.0.0+build.2",
      "1.0.1", "2.0.0"};
  // Non-versions sort below every version and among themselves by text, the empty text first; a
  // prerelease sorts below its release, and build metadata orders too, so 1.0.0 < 1.0.0+build.1 <
  // 1.0.0+build.2. Both operators are checked so each pair is tested from both sides.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_LT(parse_display_version(ascending[i]), parse_display_version(ascending[i + 1]));
    EXPECT_GT(parse_display_version(ascending[i + 1]), parse_display_version(ascending[i]));
  }
  // Equality compares the cleaned form, so the blank and the ending make no difference.
  EXPECT_EQ(parse_display_version(" 1.0.0 (bundled)"), parse_display_version("1.0.0"));
  // Leading zeros or a "v" are no semantic version.
  EXPECT_FALSE(parse_display_version("01.0.0").parsed);
  EXPECT_FALSE(parse_display_version("v1.0.0").parsed);
}

// Runs the runtime section against a real data root from the shared fixture.
class RuntimeUpdatesSectionTest : public DataRootTest {};

TEST_F(RuntimeUpdatesSectionTest, WithoutAStateFileItIsDisabledAndShowsTheCompiledManifestAddress) {
  const auto cfg = load_config();
  // No runtime-update-state.json has been written, so the section reports unconfigured and
  // disabled with no active payload.
  const auto r = build_runtime_updates_diagnostics(env_, cfg);
  EXPECT_FALSE(r.configured);
  EXPECT_EQ(r.status, "disabled");
  EXPECT_EQ(r.active_payload_version, std::nullopt);
  EXPECT_EQ(r.active_payload_display_version, std::nullopt);
  ASSERT_TRUE(r.manifest_url.has_value());
  // With nothing overridden a manifest URL is still reported, ending with the platform's manifest
  // file, and its source names the base URL variable.
  EXPECT_TRUE(r.manifest_url->ends_with("/linux-x64/payload-manifest.json")) << *r.manifest_url;
  EXPECT_EQ(r.manifest_source, std::optional<std::string>("MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL"));
}

TEST_F(RuntimeUpdatesSectionTest, ManifestFieldsFollowTheVariables) {
  const auto cfg = load_config();
  // A full URL variable wins: its value is trimmed, no base is reported and the source names that
  // variable.
  env_.set_var("MARROWBY_RUNTIME_UPDATE_MANIFEST_URL", "  https://h.example/m.json ");
  auto r = build_runtime_updates_diagnostics(env_, cfg);
  EXPECT_EQ(r.manifest_url, std::optional<std::string>("https://h.example/m.json"));
  EXPECT_EQ(r.manifest_base_url, std::nullopt);
  EXPECT_EQ(r.manifest_source, std::optional<std::string>("MARROWBY_RUNTIME_UPDATE_MANIFEST_URL"));

  env_.unset_var("MARROWBY_RUNTIME_UPDATE_MANIFEST_URL");
  // A base made only of slashes yields no URL, and no other address takes its place: URL, base and
  // source all come back empty.
  env_.set_var("MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL", "///");
  r = build_runtime_updates_diagnostics(env_, cfg);
  EXPECT_EQ(r.manifest_url, std::nullopt);
  EXPECT_EQ(r.manifest_base_url, std::nullopt);
  EXPECT_EQ(r.manifest_source, std::nullopt);
}

TEST_F(RuntimeUpdatesSectionTest, CopiesTheStoredStateWithoutItsLastError) {
  const auto cfg = load_config();
  install_active_payload("1.2.0");
  // The stored state is copied field by field into the section; last_error is read past but must
  // appear nowhere in the JSON.
  write(home() / "runtime" / "runtime-update-state.json",
        R"({"configured":true,"status":"updated","detail":"d","active_payload_version":"1.2.0",)"
        R"("latest_payload_version":"1.3.0","last_checked_unix_seconds":77,"last_error":"boom"})");
  const auto r = build_runtime_updates_diagnostics(env_, cfg);
  EXPECT_TRUE(r.configured);
  EXPECT_EQ(r.status, "updated");
  EXPECT_EQ(r.detail, std::optional<std::string>("d"));
  EXPECT_EQ(r.active_payload_version, std::optional<std::string>("1.2.0"));
  // A payload without the bundled prefix shows its own version as the display version.
  EXPECT_EQ(r.active_payload_display_version, std::optional<std::string>("1.2.0"));
  EXPECT_EQ(r.latest_payload_version, std::optional<std::string>("1.3.0"));
  EXPECT_EQ(r.last_checked_unix_seconds, std::optional<std::uint64_t>(77));
  EXPECT_EQ(dump_compact(to_json(r)).find("boom"), std::string::npos);
}

TEST_F(RuntimeUpdatesSectionTest, ABundledPayloadShowsTheVersionItsMetadataNames) {
  const auto cfg = load_config();
  // The 'bundled-' prefix marks a payload whose display version comes from its metadata file,
  // followed by ' (bundled)'.
  const std::string id = "bundled-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  install_active_payload(id);
  const fs::path metadata = home() / "runtime" / "payloads" / id / "marrowby-payload-metadata.json";
  struct Case {
    const char* label;
    std::optional<std::string> content;  // none: no file
    const char* display;
  };
  // A readable text version keeps its blanks, giving two spaces before the ending; blank, null,
  // missing, non-text, non-UTF-8 or trailing-character cases and a missing file all fall back to
  // 0.2.9, the version the shell sections report.
  const Case cases[] = {
      {"version with blanks kept", R"({"payload_version":" 1.4.0 "})", " 1.4.0  (bundled)"},
      {"white space after the object", "{\"payload_version\":\"1.4.0\"}\n  ", "1.4.0 (bundled)"},
      {"unknown keys skipped", R"({"other":1,"payload_version":"2.0.0"})", "2.0.0 (bundled)"},
      {"blank version", R"({"payload_version":"   "})", "0.2.9 (bundled)"},
      {"null version", R"({"payload_version":null})", "0.2.9 (bundled)"},
      {"missing version", R"({})", "0.2.9 (bundled)"},
      {"not a text", R"({"payload_version":140})", "0.2.9 (bundled)"},
      {"trailing characters", R"({"payload_version":"1.4.0"}x)", "0.2.9 (bundled)"},
      {"not UTF-8", "{\"payload_version\":\"1.4\xff\"}", "0.2.9 (bundled)"},
      {"no file", std::nullopt, "0.2.9 (bundled)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    // Each case starts with no metadata file; the error code absorbs the failure when none exists.
    fs::remove(metadata, ec);
    if (c.content) write(metadata, *c.content);
    const auto r = build_runtime_updates_diagnostics(env_, cfg);
    // The active payload version stays the folder id in every case; only the display text changes.
    EXPECT_EQ(r.active_payload_version, std::optional<std::string>(id));
    EXPECT_EQ(r.active_payload_display_version, std::optional<std::string>(c.display));
  }
}

TEST_F(RuntimeUpdatesSectionTest, AVersionNamedBundledWithoutTheDashIsShownUnchanged) {
  const auto cfg = load_config();
  install_active_payload("bundled");
  write(home() / "runtime" / "payloads" / "bundled" / "marrowby-payload-metadata.json",
        R"({"payload_version":"9.9.9"})");
  // Without the dash the name is not taken as bundled, so its metadata is ignored and the name is
  // shown as is.
  const auto r = build_runtime_updates_diagnostics(env_, cfg);
  EXPECT_EQ(r.active_payload_display_version, std::optional<std::string>("bundled"));
}

TEST(UpdateSectionsJson, KeysAreWrittenInOrderWithNulls) {
  // A default config gives an idle shell section, and a runtime section with only its status set
  // gives disabled.
  const auto shell = build_shell_updates_diagnostics(config::AppConfig{});
  RuntimeUpdatesDiagnostics runtime;
  runtime.status = "disabled";
  const auto app = build_app_update_diagnostics(false, false, runtime, shell);
  // Every field is written even when empty, as null, in a fixed order, so this pins the exact text
  // the report emits.
  EXPECT_EQ(dump_compact(to_json(runtime)),
            R"({"configured":false,"status":"disabled","active_payload_display_version":null,)"
            R"("active_payload_version":null,"latest_payload_version":null,"detail":null,)"
            R"("last_checked_unix_seconds":null,"manifest_url":null,"manifest_base_url":null,"manifest_source":null})");
  EXPECT_EQ(dump_compact(to_json(shell)),
            R"({"status":"idle","current_version":"0.2.9","pending_version":null,"detail":null})");
  // With the runtime disabled and nothing downloaded the app section needs attention;
  // running_runtime_version is null because the runtime display version was never set.
  EXPECT_EQ(dump_compact(to_json(app)),
            R"({"current_version":"0.2.9","target_version":null,"status":"attention_needed",)"
            R"("detail":"Automatic updates are unavailable on this build.","restart_required":false,)"
            R"("last_checked_unix_seconds":null,"retry_startup_recovery_available":false,)"
            R"("technical_details":{"running_shell_version":"0.2.9","downloaded_shell_version":null,)"
            R"("running_runtime_version":null,"downloaded_runtime_version":null,"runtime_manifest_source":null}})");
}

}  // namespace
}  // namespace marrowby::diagnostics
