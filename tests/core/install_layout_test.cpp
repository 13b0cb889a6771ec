/*
 * Tests how the install layout picks the program and data directories from an install marker, a
 * writability flag and environment variables, how it creates the state directory on disk, and how
 * desktop entries are quoted, rendered and switched on and off for autostart. ResolveInstallLayout
 * is fed a fake environment built by Env, while DetectInstallLayout and the autostart calls work
 * on temporary directories made and removed with shell commands.
 */
#include "core/install_layout.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "core/desktop_entry.h"

namespace kv {
namespace {

// The map is moved into the reader, so the returned pointers stay valid as long as the reader
// lives; an unset name yields null.
EnvReader Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(InstallLayout, WhereTheLogAndPlaylistGo) {
  struct Case {
    bool marker, writable;
    std::map<std::string, std::string> env;
    bool system;
    const char* data_dir;
  } cases[] = {
      // A per-user installation keeps its files beside the program.
      {false, true, {{"HOME", "/home/u"}}, false, "/opt/kv/"},
      // The package's marker wins even for root, who can write anywhere.
      {true, true, {{"HOME", "/root"}}, true, "/root/.local/state/KorvelPcSender/"},
      {false, false, {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/s"}}, true, "/s/KorvelPcSender/"},
      {false, false, {{"HOME", "/home/u/"}, {"XDG_STATE_HOME", "/s/"}}, true, "/s/KorvelPcSender/"},
      // A relative XDG_STATE_HOME is invalid and ignored.
      {false, false, {{"HOME", "/home/u"}, {"XDG_STATE_HOME", "rel"}}, true,
       "/home/u/.local/state/KorvelPcSender/"},
      {false, false, {{"XDG_STATE_HOME", ""}}, true, ""},
      {false, false, {}, true, ""},
  };
  // A system installation is one with the marker or an unwritable program directory; only then are
  // updates refused and the data put under XDG_STATE_HOME, or under HOME's .local/state without a
  // valid one, and nowhere when HOME is missing too.
  for (const Case& c : cases) {
    InstallLayout l = ResolveInstallLayout("/opt/kv", c.marker, c.writable, Env(c.env));
    // The program directory always gets a trailing slash.
    EXPECT_EQ(l.program_dir, "/opt/kv/");
    EXPECT_EQ(l.system_install, c.system) << c.data_dir;
    EXPECT_EQ(l.updates_allowed(), !c.system);
    EXPECT_EQ(l.data_dir, c.data_dir);
  }
}

TEST(InstallLayout, DetectsTheMarkerAndMakesAPrivateStateDirectory) {
  std::string tmp = ::testing::TempDir() + "kv_layout_" + std::to_string(getpid());
  std::string prog = tmp + "/prog", state = tmp + "/state";
  ASSERT_EQ(system(("rm -rf '" + tmp + "' && mkdir -p '" + prog + "'").c_str()), 0);
  // DetectInstallLayout reads the real environment, so the state directory is pointed into the
  // temporary tree; it is unset at the end so later tests do not see it.
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  EXPECT_FALSE(DetectInstallLayout(prog).system_install);
  // The marker is a file named system-install in the program directory.
  ASSERT_EQ(system(("touch '" + prog + "/system-install'").c_str()), 0);
  InstallLayout l = DetectInstallLayout(prog + "/");
  EXPECT_TRUE(l.system_install);
  EXPECT_EQ(l.data_dir, state + "/KorvelPcSender/");
  struct stat st {};
  ASSERT_EQ(stat(l.data_dir.c_str(), &st), 0);
  // The state directory is created readable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  unsetenv("XDG_STATE_HOME");
  ASSERT_EQ(system(("rm -rf '" + tmp + "'").c_str()), 0);
}

TEST(DesktopEntry, ExecArgumentsAreQuotedAndEscaped) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/lib/KorvelPcSender/KorvelPcSender", "\"/usr/lib/KorvelPcSender/KorvelPcSender\""},
      {"/home/a b/x", "\"/home/a b/x\""},
      {"/h/50%/x", "\"/h/50%%/x\""},
      {"/h/$HOME`x`", "\"/h/\\\\$HOME\\\\`x\\\\`\""},
      {"/h/\"q\"", "\"/h/\\\\\"q\\\\\"\""},
      {"/h/back\\slash", "\"/h/back\\\\\\\\slash\""},
  };
  // A path is wrapped in double quotes; % is doubled, and $, backquote, double quote and backslash
  // are each prefixed by a doubled backslash, so a backslash becomes four; a newline makes quoting
  // fail and a tab makes rendering fail.
  for (const Case& c : cases) EXPECT_EQ(QuoteExecArgument(c.in).value_or("?"), c.out) << c.in;
  EXPECT_FALSE(QuoteExecArgument("/h/new\nline"));
  EXPECT_FALSE(RenderDesktopEntry("Exec=@KV_EXEC@\n", "/h/tab\there", "p"));
  // Every @KV_EXEC@ becomes the quoted directory plus program name, and @KV_PATH@ the unquoted
  // directory with a trailing slash.
  EXPECT_EQ(RenderDesktopEntry("Exec=@KV_EXEC@ --x\nPath=@KV_PATH@\nExec2=@KV_EXEC@\n", "/a b", "P")
                .value_or("?"),
            "Exec=\"/a b/P\" --x\nPath=/a b/\nExec2=\"/a b/P\"\n");
}

TEST(DesktopEntry, AutostartSwitchesOnAndOff) {
  // The entry goes under XDG_CONFIG_HOME if set, else under HOME/.config, and is empty without
  // either; SetAutostart returns an empty string on success and a message otherwise, so an empty
  // entry path fails.
  EXPECT_EQ(AutostartEntryPath(Env({{"HOME", "/home/u"}})),
            "/home/u/.config/autostart/KorvelPcSender.desktop");
  EXPECT_EQ(AutostartEntryPath(Env({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/c"}})),
            "/c/autostart/KorvelPcSender.desktop");
  EXPECT_EQ(AutostartEntryPath(Env({})), "");
  EXPECT_NE(SetAutostart(true, "", "/x", "P"), "");

  std::string tmp = ::testing::TempDir() + "kv_autostart_" + std::to_string(getpid());
  std::string prog = tmp + "/prog", entry = tmp + "/config/autostart/KorvelPcSender.desktop";
  ASSERT_EQ(system(("rm -rf '" + tmp + "' && mkdir -p '" + prog + "'").c_str()), 0);
  // Without the template nothing is written.
  EXPECT_NE(SetAutostart(true, entry, prog, "KorvelPcSender"), "");
  EXPECT_FALSE(AutostartEnabled(entry));
  // The template is read from the program directory under the name kDesktopTemplate.
  ASSERT_EQ(system(("printf '[Desktop Entry]\\nExec=@KV_EXEC@\\n' >'" + prog + "/" +
                    kDesktopTemplate + "'").c_str()),
            0);
  EXPECT_EQ(SetAutostart(true, entry, prog, "KorvelPcSender"), "");
  EXPECT_TRUE(AutostartEnabled(entry));
  // -x matches the whole line: the program path in double quotes.
  EXPECT_EQ(system(("grep -qx 'Exec=\"" + prog + "/KorvelPcSender\"' '" + entry + "'").c_str()), 0);
  // An entry the desktop's settings switched off counts as off.
  ASSERT_EQ(system(("echo Hidden=true >>'" + entry + "'").c_str()), 0);
  EXPECT_FALSE(AutostartEnabled(entry));
  // Switching off a hidden entry still reports success.
  EXPECT_EQ(SetAutostart(false, entry, prog, "KorvelPcSender"), "");
  EXPECT_FALSE(AutostartEnabled(entry));
  EXPECT_EQ(SetAutostart(false, entry, prog, "KorvelPcSender"), "");  // already off
  ASSERT_EQ(system(("rm -rf '" + tmp + "'").c_str()), 0);
}

}  // namespace
}  // namespace kv
