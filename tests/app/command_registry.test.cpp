// The one command registry (each module's declarations, gathered by
// build_command_table) against the two lists that follow from it: the main
// window's grant list and the page's bridge allowlist for the framed web UI.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app_context/permissions.h"
#include "framework/command.h"
#include "testkit/files.h"

using namespace marrowby;

namespace {

using testkit::read_file;

using Names = std::set<std::string>;

constexpr framework::CommandAccess kFramed = framework::CommandAccess::kFramedWebUi;

Names registered() {
  Names out;
  app::build_command_table().for_each_name([&](const std::string& name) { out.insert(name); });
  return out;
}

Names minus(const Names& a, const Names& b) {
  Names out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// The quoted names of `BRIDGE_ALLOWLIST = new Set([ ... ])` in bridge.js.
Names bridge_allowlist() {
  const std::string path = std::string(MARROWBY_FRONTEND_SOURCE_DIR) + "/bridge.js";
  auto text = read_file(path);
  if (!text) {
    ADD_FAILURE() << "cannot read " << path << ": " << text.error();
    return {};
  }
  const std::string opening = "BRIDGE_ALLOWLIST = new Set([";
  const auto start = text->find(opening);
  const auto end = start == std::string::npos ? std::string::npos : text->find("])", start);
  if (end == std::string::npos) {
    ADD_FAILURE() << path << " no longer declares " << opening << " ... ])";
    return {};
  }
  Names out;
  const std::string list = text->substr(start + opening.size(), end - start - opening.size());
  for (std::size_t at = list.find('\''); at != std::string::npos; at = list.find('\'', at)) {
    const auto close = list.find('\'', at + 1);
    if (close == std::string::npos) break;
    out.insert(list.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  return out;
}

// Walks the main window's grant list: a granted name the table lacks would
// reach the page as an unknown command.
TEST(CommandRegistry, EveryHandlerIsGrantedAndEveryGrantedCommandHasAHandler) {
  const Names handlers = registered();
  Names granted;
  for (auto name : app_context::application_commands()) granted.insert(std::string(name));

  EXPECT_EQ(minus(handlers, granted), Names{}) << "commands with a handler but no grant";
  EXPECT_EQ(minus(granted, handlers), Names{}) << "granted commands without a handler";
}

TEST(CommandRegistry, TheBridgeAllowlistIsExactlyTheCommandsTheFramedWebUiMayCall) {
  const auto table = app::build_command_table();
  Names framed;
  for (const auto& name : table.names_with(kFramed)) framed.insert(name);

  EXPECT_EQ(bridge_allowlist(), framed);
  EXPECT_EQ(framed.size(), 14u);
  // Each of them is a granted command: the page makes the call itself.
  for (auto name : framed) {
    const auto commands = app_context::application_commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), name), commands.end()) << name;
  }
}

}  // namespace
