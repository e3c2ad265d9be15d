// One reading of ".." for every operation that takes a name: on the text,
// as CDir::ConvToFullPath reads it. With d/lnk a link to ../e/x, the name
// d/lnk/../f is d/f for every operation, never e/f (where the system, going
// through the link, would take it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "dir/dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/sysfile.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;
using kelu_test::Exists;
using kelu_test::IsLink;
using kelu_test::ModeOf;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::Str;
using kelu_test::TempDir;
using kelu_test::WriteText;

// d and e, each holding the file f (its own text, mode 0640 in d and 0604 in
// e) and the directory sub holding g; e/x a directory, d/lnk -> ../e/x; out
// for what the operations make.
void Lay(const std::string& root) {
  // The empty entry makes the root itself, and each parent comes before its child (/e before /e/x,
  // /d before /d/sub), because mkdir makes one level and fails on a name that already exists; so
  // Lay needs a root that does not exist yet.
  for (const char* dir : {"", "/d", "/e", "/e/x", "/d/sub", "/e/sub", "/out"}) {
    ASSERT_EQ(0, mkdir((root + dir).c_str(), 0755)) << dir;
  }
  for (const char* side : {"d", "e"}) {
    ASSERT_TRUE(WriteText(root + "/" + side + "/f", std::string(side) + "'s"));
    ASSERT_TRUE(WriteText(root + "/" + side + "/sub/g", std::string(side) + "'s g"));
  }
  // The two copies of f get different modes, so a mode read through d/lnk/../f shows which f was
  // reached: 0640 for d/f, 0604 for e/f.
  ASSERT_EQ(0, chmod((root + "/d/f").c_str(), 0640));
  ASSERT_EQ(0, chmod((root + "/e/f").c_str(), 0604));
  // The link text is relative, so it resolves from d: d/lnk leads to e/x, and the system's own
  // walk of d/lnk/.. would land in e.
  ASSERT_EQ(0, symlink("../e/x", (root + "/d/lnk").c_str()));
}

TEST(DirDotDot, DotDotIsReadOnTheTextByEveryOperation) {
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  struct Case {
    const char* what;
    // r: the layout's root; at(r, "f") is r + "/d/lnk/../f".
    std::function<void(const std::string& r)> call;
    std::function<void(const std::string& r)> check;
  };
  // Reading ".." on the text drops "lnk/..", so at(r, "f") must end up at r/d/f; through the link
  // it would be r/e/f.
  const auto at = [](const std::string& r, const char* name) { return S(r + "/d/lnk/../" + name); };
  // The d entry must be gone and the e entry, which the link's reading would have taken, must
  // still be there.
  const auto gone = [](const char* name) {
    return [name](const std::string& r) {
      EXPECT_FALSE(Exists(r + "/d/" + name));
      EXPECT_TRUE(Exists(r + "/e/" + name));
    };
  };
  // The entry made under out must hold text, which is d's content for f, and e/f must keep its own
  // text.
  const auto taken = [](const char* made, const char* text) {
    return [made, text](const std::string& r) {
      EXPECT_EQ(text, ReadText(r + "/out/" + made));
      EXPECT_EQ("e's", ReadText(r + "/e/f"));
    };
  };
  const auto madeInD = [](const char* name) {
    return [name](const std::string& r) {
      // A link also counts as made, so an entry that Exists does not report, such as a link whose
      // target does not resolve, is still found.
      EXPECT_TRUE(Exists(r + "/d/" + name) || IsLink(r + "/d/" + name));
      EXPECT_FALSE(Exists(r + "/e/" + name) || IsLink(r + "/e/" + name));
    };
  };
  const Case kCases[] = {
      {"RemoveFile", [&](const std::string& r) { CDir::RemoveFile(at(r, "f")); }, gone("f")},
      {"ForceRemoveFile", [&](const std::string& r) { CDir::ForceRemoveFile(at(r, "f"), false); },
       gone("f")},
      {"TransferFile",
       [&](const std::string& r) {
         CDir::TransferFile(at(r, "f"), S(r + "/out/m"), false, false, true);
       },
       taken("m", "d's")},
      {"TransferFile to",
       [&](const std::string& r) {
         // Here the name through the link is the destination; with the first flag set (overwrite),
         // d/f takes g's text and e/f keeps "e's".
         CDir::TransferFile(S(r + "/d/sub/g"), at(r, "f"), true, false, true);
       },
       [](const std::string& r) {
         EXPECT_EQ("d's g", ReadText(r + "/d/f"));
         EXPECT_EQ("e's", ReadText(r + "/e/f"));
       }},
      {"ForceTransferFile",
       [&](const std::string& r) {
         CDir::ForceTransferFile(at(r, "f"), S(r + "/out/m"), false, false, false, true);
       },
       taken("m", "d's")},
      {"DuplicateFile",
       [&](const std::string& r) {
         CDir::DuplicateFile(at(r, "f"), S(r + "/out/c"), false, false);
       },
       taken("c", "d's")},
      {"ReadFile",
       [&](const std::string& r) {
         stringEx text;
         CDir::ReadFile(at(r, "f"), text);
         // The text read is written to out/read, so the shared taken check can compare it with d's
         // content.
         ASSERT_TRUE(WriteText(r + "/out/read", Str(text)));
       },
       taken("read", "d's")},
      {"WriteFile",
       [&](const std::string& r) { CDir::WriteFile(at(r, "f"), S("new"), false, false); },
       [](const std::string& r) {
         EXPECT_EQ("new", ReadText(r + "/d/f"));
         EXPECT_EQ("e's", ReadText(r + "/e/f"));
       }},
      {"GetAttributes",
       [&](const std::string& r) { EXPECT_EQ(0640, CDir::GetAttributes(at(r, "f")) & 0777); },
       [](const std::string&) {}},
      {"SetAttributes", [&](const std::string& r) { CDir::SetAttributes(at(r, "f"), 0600); },
       [](const std::string& r) {
         EXPECT_EQ(0600, ModeOf(r + "/d/f"));
         EXPECT_EQ(0604, ModeOf(r + "/e/f"));
       }},
      {"IsFileExist and IsDirExist",
       [&](const std::string& r) {
         // Removing e/f and renaming e/sub to e/gone makes each answer tell the two readings
         // apart: the text reading finds d/f and d/sub and has no d/gone, while the link's reading
         // would find no f, no sub and a gone.
         ASSERT_EQ(0, unlink((r + "/e/f").c_str()));
         ASSERT_EQ(0, rename((r + "/e/sub").c_str(), (r + "/e/gone").c_str()));
         EXPECT_TRUE(CDir::IsFileExist(at(r, "f")));
         EXPECT_TRUE(CDir::IsDirExist(at(r, "sub")));
         EXPECT_FALSE(CDir::IsDirExist(at(r, "gone")));
       },
       [](const std::string&) {}},
      {"MakeDir", [&](const std::string& r) { CDir::MakeDir(at(r, "new/deeper"), true); },
       madeInD("new/deeper")},
      {"MakeHardLink", [&](const std::string& r) { CDir::MakeHardLink(at(r, "hard"), at(r, "f")); },
       [](const std::string& r) {
         EXPECT_EQ("d's", ReadText(r + "/d/hard"));
         EXPECT_FALSE(Exists(r + "/e/hard"));
       }},
      {"MakeSymbolicLink",
       [&](const std::string& r) {
         // The link text "f" is relative; the link must be placed in d, beside d/f.
         CDir::MakeSymbolicLink(at(r, "soft"), S("f"), stringEx(), stringEx(), stringEx());
       },
       madeInD("soft")},
      {"RemoveDir", [&](const std::string& r) { CDir::RemoveDir(at(r, "sub"), true, true); },
       gone("sub")},
      {"DuplicateDir",
       [&](const std::string& r) {
         CDir::DuplicateDir(at(r, "sub"), S(r + "/out/c"), false, true, true, false);
       },
       taken("c/g", "d's g")},
      {"TransferDir",
       [&](const std::string& r) { CDir::TransferDir(at(r, "sub"), S(r + "/out/m"), false); },
       taken("m/g", "d's g")},
      {"BackupFile and RestoreFile",
       [&](const std::string& r) {
         // The backup store is out; the backup taken through the link must hold d's text, d/f is
         // then changed, and RestoreFile through the same name must bring back "d's", leaving e/f
         // alone.
         CDir held;
         held.Open(S(r + "/out"), false, false);
         held.BackupFile(at(r, "f"), 1, false);
         const std::vector<stringEx> backups = held.__ListBackups(S("f"));
         ASSERT_EQ(1u, backups.size());
         EXPECT_EQ("d's", ReadText(Str(backups[0])));
         ASSERT_TRUE(WriteText(r + "/d/f", "changed"));
         EXPECT_TRUE(held.RestoreFile(at(r, "f")));
       },
       [](const std::string& r) {
         EXPECT_EQ("d's", ReadText(r + "/d/f"));
         EXPECT_EQ("e's", ReadText(r + "/e/f"));
       }},
  };
  // Each case gets its own root (tmp/0, tmp/1, …), since Lay fails on an existing directory and
  // the cases change the tree.
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string r = tmp / std::to_string(round++);
    Lay(r);
    // A thrown klExp is recorded with its message and the case's check is skipped, so one failing
    // operation does not stop the other cases.
    try {
      c.call(r);
    } catch (const Kelu::klExp& e) {
      ADD_FAILURE() << Str(e.message);
      continue;
    }
    c.check(r);
    // What the link leads to is never changed.
    EXPECT_TRUE(IsLink(r + "/d/lnk"));
    // The IsFileExist case renames e/sub away, so g is checked only where sub is still in e.
    if (Exists(r + "/e/sub")) {
      EXPECT_EQ("e's g", ReadText(r + "/e/sub/g"));
    }
  }
}

}  // namespace
