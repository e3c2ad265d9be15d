// Hard links, symbolic links and shortcut scripts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dir/dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"

namespace {

using Kelu::CDir;
using kelu_test::CatchDirExp;
using kelu_test::Exists;
using kelu_test::IsLink;
using kelu_test::LinkTarget;
using kelu_test::ModeOf;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::TempDir;
using kelu_test::Thrown;
using kelu_test::WriteText;

// Fixture that gives each test its own temporary directory; SetUp stops the test when TempDir
// reports an empty path, so no later step builds paths below it.
class DirLinks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  TempDir tmp_;
};

// The umask can only be read by setting it, so it is swapped for 0 and put straight back; the
// result predicts a created file's mode, e.g. 0755 & ~022 = 0755 and 0755 & ~027 = 0750.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// MakeHardLink takes the new name first and the existing file second; equal inode numbers prove
// the new name is a second name for the same file, not a copy.
TEST_F(DirLinks, HardLinkNamesTheSameFileAndPinsSymbolicLinks) {
  const std::string old = tmp_ / "old";
  ASSERT_TRUE(WriteText(old, "data"));
  CDir::MakeHardLink(S(tmp_ / "new"), S(old));
  struct stat a, b;
  ASSERT_EQ(0, stat(old.c_str(), &a));
  ASSERT_EQ(0, stat((tmp_ / "new").c_str(), &b));
  EXPECT_EQ(a.st_ino, b.st_ino);

  // A symbolic link is linked itself, not the file it names.
  ASSERT_EQ(0, symlink("old", (tmp_ / "sym").c_str()));
  // Hard-linking a symbolic link must give another symbolic link that stores the same text "old";
  // if the call followed the link, sym2 would be a regular file and IsLink would fail.
  CDir::MakeHardLink(S(tmp_ / "sym2"), S(tmp_ / "sym"));
  EXPECT_TRUE(IsLink(tmp_ / "sym2"));
  EXPECT_EQ("old", LinkTarget(tmp_ / "sym2"));
}

TEST_F(DirLinks, HardLinkFailures) {
  // An empty new path is rejected with code 24 and no path details.
  Thrown t = CatchDirExp([] { CDir::MakeHardLink(S(""), S("/x")); });
  EXPECT_EQ(24, t.code);
  EXPECT_EQ("CDir::MakeHardLink - nothing to make", t.message);

  ASSERT_TRUE(WriteText(tmp_ / "a", "1"));
  ASSERT_TRUE(WriteText(tmp_ / "b", "2"));
  // Linking onto a name that already exists fails rather than replacing it, and the message lists
  // both paths and the system error.
  t = CatchDirExp([&] { CDir::MakeHardLink(S(tmp_ / "b"), S(tmp_ / "a")); });
  EXPECT_EQ(24, t.code);
  EXPECT_EQ("CDir::MakeHardLink - failed create hard link\n  old path     = " + (tmp_ / "a") +
                "\n  new path     = " + (tmp_ / "b") +
                "\n  error number = 17\n  error desc   = the new path already exists",
            t.message);
  // b keeps its own contents, so the failed call did not overwrite it.
  EXPECT_EQ("2", ReadText(tmp_ / "b"));
}

TEST_F(DirLinks, PlainShortcutIsASymbolicLink) {
  // With empty arguments and folder, a real symbolic link is made: backslashes in the target
  // become slashes and the description plays no part.
  CDir::MakeSymbolicLink(S(tmp_ / "link"), S("rel\\target"), S(""), S("ignored"), S(""));
  EXPECT_TRUE(IsLink(tmp_ / "link"));
  EXPECT_EQ("rel/target", LinkTarget(tmp_ / "link"));

  // A second call on the same name throws code 23 instead of replacing the existing link.
  Thrown t = CatchDirExp(
      [&] { CDir::MakeSymbolicLink(S(tmp_ / "link"), S("/other"), S(""), S(""), S("")); });
  EXPECT_EQ(23, t.code);
  EXPECT_EQ("CDir::MakeSymbolicLink - failed create symbolic link\n  old path     = /other\n"
            "  new path     = " + (tmp_ / "link") +
                "\n  error number = 17\n  error desc   = shortcut file already exists",
            t.message);
  t = CatchDirExp([] { CDir::MakeSymbolicLink(S(""), S("/t"), S(""), S(""), S("")); });
  EXPECT_EQ("CDir::MakeSymbolicLink - nothing to make", t.message);
}

// When arguments or a folder are given, a shell script is written instead of a link. There is one
// comment line per description line, and an empty description still gives "# ". The folder gets a
// cd with slashes for backslashes, exiting on failure. The target and the whole argument string
// are each single-quoted, with an embedded quote written as '\'', and "$@" passes on the script's
// own arguments.
TEST_F(DirLinks, ShortcutScriptText) {
  const struct {
    const char* arguments;
    const char* description;
    const char* folder;
    const char* text;
  } cases[] = {
      {"-v", "", "", "#!/bin/sh\n# \n'/bin/t' '-v' \"$@\"\n"},
      {"", "first\nsecond", "w", "#!/bin/sh\n# first\n# second\ncd 'w' || exit 1\n'/bin/t' \"$@\"\n"},
      {"it's", "", "a\\b", "#!/bin/sh\n# \ncd 'a/b' || exit 1\n'/bin/t' 'it'\\''s' \"$@\"\n"},
  };
  // n gives each case its own file name: s0, s1, s2.
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = tmp_ / ("s" + std::to_string(n++));
    CDir::MakeSymbolicLink(S(path), S("/bin/t"), S(c.arguments), S(c.description), S(c.folder));
    EXPECT_EQ(c.text, ReadText(path));
    // The script is a regular file, not a link.
    EXPECT_FALSE(IsLink(path));
    // Scripts get mode 0755 less the umask; masking with 07777 drops the file-type bits before
    // comparing.
    EXPECT_EQ(0755 & ~CurrentUmask(), ModeOf(path) & 07777);
  }
}

// The folder name holds quotes and a command separator, and the argument string holds a command
// substitution. The target writes its working directory and each argument to "$0.out". The
// expected output therefore proves the folder was entered, the argument string arrived as one
// literal argument, and "extra" was passed through.
TEST_F(DirLinks, ScriptRunsTheTargetInAHostileFolderName) {
  const std::string hostile = "\"; touch pwned; \"";
  const std::string folder = tmp_ / hostile;
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  const std::string target = tmp_ / "show 'args'";
  ASSERT_TRUE(WriteText(target, "#!/bin/sh\npwd > \"$0.out\"\nfor a; do echo \"[$a]\"; done >> \"$0.out\"\n"));
  ASSERT_EQ(0, chmod(target.c_str(), 0700));
  const std::string script = tmp_ / "run";
  CDir::MakeSymbolicLink(S(script), S(target), S("$(touch pwned) x"), S("d"), S(folder));
  // The script is run from tmp_, so a file made by a stray touch would land in tmp_ or the folder,
  // and both are checked below.
  ASSERT_EQ(0, system(("cd '" + tmp_.path() + "' && '" + script + "' extra").c_str()));
  EXPECT_EQ(folder + "\n[$(touch pwned) x]\n[extra]\n", ReadText(target + ".out"));
  EXPECT_FALSE(Exists(tmp_ / "pwned"));
  EXPECT_FALSE(Exists(folder + "/pwned"));

  // A missing folder stops the script before the target runs.
  const std::string stop = tmp_ / "stop";
  // The folder does not exist, so the script's cd fails and "|| exit 1" ends it with a nonzero
  // status.
  CDir::MakeSymbolicLink(S(stop), S(target), S(""), S(""), S(tmp_ / "missing"));
  // The previous run's output is removed first, so its reappearance would show the target ran.
  ASSERT_EQ(0, unlink((target + ".out").c_str()));
  EXPECT_NE(0, system(("'" + stop + "' 2>/dev/null").c_str()));
  EXPECT_FALSE(Exists(target + ".out"));
}

// trap is a symbolic link to victim. Script creation must fail on an existing name, whether it is
// a link or a regular file. Only the message's fixed prefix up to "@ " is compared, since the
// cause after it comes from the system.
TEST_F(DirLinks, ScriptNeverReplacesOrFollowsAnExistingName) {
  const std::string victim = tmp_ / "victim";
  ASSERT_TRUE(WriteText(victim, "keep"));
  ASSERT_EQ(0, symlink(victim.c_str(), (tmp_ / "trap").c_str()));
  for (const char* name : {"trap", "victim"}) {
    Thrown t = CatchDirExp(
        [&] { CDir::MakeSymbolicLink(S(tmp_ / name), S("/bin/t"), S("-x"), S(""), S("")); });
    EXPECT_EQ(23, t.code);
    EXPECT_EQ(0u, t.message.find("CDir::MakeSymbolicLink - failed create shell script\n"
                                 "  old path     = /bin/t\n  new path     = " +
                                 (tmp_ / name) + "\n  arguments    = -x\n  work folder  = \n@ "))
        << t.message;
  }
  // victim keeps its text after both attempts, so nothing was written through the link.
  EXPECT_EQ("keep", ReadText(victim));
}

}  // namespace
