/*
 * Checks how ReplaceDeliveredComponents handles a delivered "<name>.new" file placed beside an
 * installed file, watching the two hooks it is given. Each case builds a fresh temporary folder
 * and calls the function once, passing the folder with a trailing slash. It then inspects the
 * files and the hook calls that were recorded. The shell component is registered with "install"
 * only when its content changed or it was absent; the helper is never registered. A removable
 * installed file is replaced and its delivery consumed without a prompt.
 */
#include "update/component_replace.h"

#include <gtest/gtest.h>

#include <vector>

#include "update/update_test_support.h"

namespace kv {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;
namespace fs = std::filesystem;

struct Calls {
  std::vector<std::string> registers;
  int prompts = 0;
  ComponentHooks hooks() {
    // The first hook records each registration argument in order and the second counts prompts.
    // Both capture this, so the returned hooks must not outlive the Calls object.
    return {[this](const std::string& v) { registers.push_back(v); }, [this] { ++prompts; }};
  }
};

TEST(ComponentReplace, DeliveredFilesReplaceOnlyWhatDiffers) {
  struct Case {
    const char* what;
    const char* name;
    // Same content leaves the installed file alone and registers nothing, but the ".new" file is
    // still removed.
    const char* installed;  // null: not installed
    const char* delivered;
    const char* result;  // content of the installed file afterwards (null: none)
    std::vector<std::string> registers;
  } cases[] = {
      {"shell, new content", "KorvelShellPick", "v1", "v2", "v2", {"install"}},
      {"shell, same content", "KorvelShellPick", "v1", "v1", "v1", {}},
      {"shell, not installed yet", "KorvelShellPick", nullptr, "v2", "v2", {"install"}},
      {"helper, new content", "KVDX_Helper", "h1", "h2", "h2", {}},
      {"helper, same content", "KVDX_Helper", "h1", "h1", "h1", {}},
      {"helper, not installed yet", "KVDX_Helper", nullptr, "h2", "h2", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.installed) WriteFile(dir / c.name, c.installed);
    WriteFile(dir / (std::string(c.name) + ".new"), c.delivered);
    Calls calls;
    ReplaceDeliveredComponents(dir.path() + "/", calls.hooks());
    EXPECT_EQ(ReadFile(dir / c.name), c.result) << c.what;
    // The delivery is consumed in every case here, whether or not it differed.
    EXPECT_FALSE(fs::exists(dir / (std::string(c.name) + ".new"))) << c.what;
    EXPECT_EQ(calls.registers, c.registers) << c.what;
    EXPECT_EQ(calls.prompts, 0) << c.what;
  }
}

TEST(ComponentReplace, AnInstalledFileThatCannotBeRemovedPromptsAndKeepsTheDelivery) {
  TempDir dir;
  // A folder in the way cannot be unlinked like a file.
  fs::create_directories(dir / "KorvelShellPick/held");
  WriteFile(dir / "KorvelShellPick.new", "v2");
  fs::create_directories(dir / "KVDX_Helper/held");
  WriteFile(dir / "KVDX_Helper.new", "h2");
  Calls calls;
  ReplaceDeliveredComponents(dir.path() + "/", calls.hooks());
  // Two prompts, one for each component whose installed path is a folder and so cannot be removed.
  EXPECT_EQ(calls.prompts, 2);
  // Unregistered, then registered again so the old integration stays.
  EXPECT_EQ(calls.registers, (std::vector<std::string>{"remove", "install"}));
  EXPECT_EQ(ReadFile(dir / "KorvelShellPick.new"), "v2") << "tried again at the next start";
  EXPECT_EQ(ReadFile(dir / "KVDX_Helper.new"), "h2");
}

}  // namespace
}  // namespace kv
