// What the store keeps never depends on the locale: a process started under
// the C locale, or with no environment at all, writes the same image and the
// same four text forms as one under UTF-8, and reads theirs back byte for
// byte. The library reads the encoding once per process, so each locale runs
// in a child started afresh with that environment. Nor does what the store
// finds: a program that switches to a single-byte locale finds every name
// it stored before, and keeps names apart that only such a locale folds.
#include <ctype.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TextConv/sysconv.h"
#include "common/sanitizer.h"
#include "registry/reg_child_util.h"
#include "registry/reg_test_util.h"
#include "registry/registry.h"
#include "registry/regtext_test_util.h"

extern char** environ;

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;
using Kelu::stringEx;
using reg_test::NewStore;
using reg_test::S;

using reg_test::ReadFile;
using reg_test::WriteFile;

// The folder a parent shares with its children: named after the parent.
std::string SharedDir(pid_t parent) { return "/tmp/kelu-reglocale-" + std::to_string(parent); }

// Names and texts outside ASCII, two names that differ only there, and bytes
// that no encoding reads as text.
CFakeRegistry Sample() {
  CFakeRegistry store = NewStore();
  store.WriteValue("caf\xC3\xA9", stringEx("one"), false);
  store.WriteValue("caf\xC3\xA8", stringEx("two"), false);
  store.WriteValue("bad \xFF\xFE", stringEx("\xC0\xAF \xFF"), false);
  store.WriteValue("path", stringEx("%HOME%/\xC3\xA9t\xC3\xA9"), true);
  store.WriteValue("list", std::vector<stringEx>{S("\xC3\xBC"), S("\xFF"), S("x")});
  CFakeRegistry user = store.GainSubkey("users\\j\xC3\xBCrgen");
  user.WriteValue("\xE2\x82\xAC", stringEx("\xE2\x82\xAC 5"), false);
  user.WriteValue("n", uint32_t(7));
  reg_test::FixStamps(store, 1);
  return store;
}

// Loads an image held in bytes.
void Load(CFakeRegistry& store, const std::string& bytes) {
  store.Open(static_cast<const void*>(bytes.data()), bytes.size());
}

std::string ImageOf(CFakeRegistry store) {
  byteEx image;
  store.Save(image);
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

// Runs this binary's test named test in a child whose environment is env
// (the sanitizers' options added), within a time bound; its exit status and
// output.
int RunChild(const std::string& test, std::vector<std::string> env, std::string& output) {
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (var.find("SAN_OPTIONS=") != std::string::npos) env.push_back(var);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, &filter[0], &disabled[0], nullptr};
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execve(exe, argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  const kelu_test::Stopwatch watch;
  int status = 0;
  bool done = false;
  while (!done) {
    const pid_t got = waitpid(child, &status, WNOHANG);
    if (got == child) {
      done = true;
    } else if (watch.Seconds() > 60 * kelu_test::kSlowdown) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      output = "the child took too long";
      close(fds[0]);
      return -1;
    } else {
      usleep(5000);
    }
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
  close(fds[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The shared folder, removed with everything in it.
struct Folder {
  explicit Folder(const std::string& p) : path(p) { made = mkdir(p.c_str(), 0700) == 0; }
  ~Folder() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
  bool made;
};

TEST(RegLocale, WhatIsStoredIsTheSameBytesInEveryLocale) {
  const Folder folder(SharedDir(getpid()));
  ASSERT_TRUE(folder.made);
  const std::string& dir = folder.path;
  CFakeRegistry sample = Sample();
  const std::string image = ImageOf(sample);
  // The files of a UTF-8 session, for the children to read.
  WriteFile(dir + "/session.bin", image);
  for (const reg_test::Form& form : reg_test::TextForms()) {
    WriteFile(dir + "/session." + form.name, form.exportAll(sample));
  }
  const std::vector<std::vector<std::string>> kEnvironments = {
      {"LC_ALL=C"}, {}, {"LANG=POSIX"}, {"LC_ALL=C", "LANG=C.UTF-8"}};
  for (const std::vector<std::string>& env : kEnvironments) {
    const std::string what = env.empty() ? "no environment" : env[0];
    std::string output;
    const int status = RunChild("RegLocale.DISABLED_InAChild", env, output);
    ASSERT_EQ(0, status) << what << ":\n" << output;
    // The child wrote the same bytes as this UTF-8 process.
    EXPECT_TRUE(image == ReadFile(dir + "/child.bin")) << what;
    for (const reg_test::Form& form : reg_test::TextForms()) {
      EXPECT_TRUE(form.exportAll(sample) == ReadFile(dir + "/child." + form.name))
          << what << ", " << form.name;
    }
    // The session's store, changed in one unrelated value and flushed by
    // the child, keeps every name.
    CFakeRegistry flushed = NewStore();
    Load(flushed, ReadFile(dir + "/flushed.bin"));
    CFakeRegistry expected = Sample();
    expected.WriteValue("other", uint32_t(2));
    EXPECT_TRUE(flushed.IsEqual(expected, true)) << what;
    EXPECT_TRUE(flushed.IsSubkeyExist("users\\j\xC3\xBCrgen")) << what;
  }
}

// Run by the test above in a child started under another locale.
TEST(RegLocale, DISABLED_InAChild) {
  const std::string dir = SharedDir(getppid());
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return;  // not started by the parent
  ASSERT_FALSE(Kelu::IsSysDefaultUTF8()) << Kelu::GetSysDefaultEncName().c_str();
  CFakeRegistry sample = Sample();
  EXPECT_EQ(5u, sample.GetValueCount());
  const std::string image = ImageOf(sample);
  WriteFile(dir + "/child.bin", image);
  CFakeRegistry back = NewStore();
  Load(back, image);
  EXPECT_TRUE(back.IsEqual(sample, true));
  EXPECT_EQ("\xC0\xAF \xFF", reg_test::Text(back, "bad \xFF\xFE"));
  // The session's image and texts read the same here.
  CFakeRegistry session = NewStore();
  Load(session, ReadFile(dir + "/session.bin"));
  EXPECT_TRUE(session.IsEqual(sample, true));
  for (const reg_test::Form& form : reg_test::TextForms()) {
    WriteFile(dir + "/child." + form.name, form.exportAll(sample));
    CFakeRegistry imported = NewStore();
    form.importAll(imported, ReadFile(dir + "/session." + form.name));
    EXPECT_TRUE(imported.IsEqual(sample, true)) << form.name;
  }
  // A program that keeps its settings in the session's file changes one
  // value and flushes.
  const std::string flushed = dir + "/flushed.bin";
  WriteFile(flushed, ReadFile(dir + "/session.bin"));
  CFakeRegistry settings = NewStore();
  settings.Open(stringEx(flushed.c_str()), 0);
  settings.WriteValue("other", uint32_t(2));
  settings.Flush();
}

// The order of names is the one the C and UTF-8 locales gave before (the
// image keeps its entries in that order): each pair of one-byte names, and
// of names with a common head, compares as the locale's case-blind order did.
TEST(RegLocale, TheNameOrderIsTheOneOfTheCAndUtf8Locales) {
  const int status = reg_test::RunChild(60, [] {
    for (const char* locale : {"C", "C.UTF-8"}) {
      if (setlocale(LC_ALL, locale) == nullptr) continue;
      for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
          const char x[] = {'k', static_cast<char>(a)};
          const char y[] = {'k', static_cast<char>(b), 'z'};
          for (size_t yn : {size_t(1), size_t(2), size_t(3)}) {
            const stringEx nx(x, sizeof x);
            const stringEx ny(y, yn);
            if (Kelu::RegNameLess::Compare(nx, ny) != nx.compare_nocase(ny)) {
              fprintf(stderr, "%s: 0x%X against 0x%X (%zu)\n", locale, a, b, yn);
              return 1;
            }
          }
        }
      }
    }
    setlocale(LC_ALL, "C");
    return 0;
  });
  EXPECT_EQ(0, status);
}

// The order of long names is the same byte by byte order, wherever in the
// name the first difference sits and whatever case the common head is
// spelled in: each name of up to 20 bytes against the same name with one
// byte changed and its head in the other case.
TEST(RegLocale, LongNamesCompareByTheirFirstFoldedDifference) {
  // The order itself, one byte at a time.
  const auto reference = [](const std::string& a, const std::string& b) {
    const auto fold = [](char c) {
      return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : static_cast<signed char>(c);
    };
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]) ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
  };
  const char kBytes[] = {'a', 'A', 'z', 'Z', '_', '0', '\x7f', '\x80', '\xc3', '\xff', '\0', '@'};
  const std::string head = "Level1_Key2_Node3_Te";
  for (size_t length = 1; length <= head.size(); ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (char x : kBytes) {
        for (char y : kBytes) {
          std::string a = head.substr(0, length);
          std::string b = a;
          for (size_t i = 0; i < at; ++i) {
            if (b[i] >= 'a' && b[i] <= 'z') b[i] = static_cast<char>(b[i] - ('a' - 'A'));
          }
          a[at] = x;
          b[at] = y;
          for (size_t bn : {length, length - at}) {
            const std::string bb = b.substr(0, bn);
            ASSERT_EQ(reference(a, bb),
                      Kelu::RegNameLess::Compare(stringEx(a.data(), a.size()),
                                                 stringEx(bb.data(), bb.size())))
                << a << " / " << bb;
          }
        }
      }
    }
  }
}

// Names differing only in a byte at or above 0x80, one per such byte.
stringEx HighName(int byte) {
  const char name[] = {'n', static_cast<char>(byte)};
  return stringEx(name, sizeof name);
}

// 0 when every high name of store holds its own value and subkey; else the
// first byte whose name does not.
int FirstLost(CFakeRegistry& store) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    uint32_t value = 0;
    store.ReadValue(HighName(b), value, uint32_t(0));
    uint32_t below = 0;
    if (store.IsSubkeyExist(HighName(b))) {
      store.ReadSubkeyValue(HighName(b), "b", below, uint32_t(0));
    }
    if (value != static_cast<uint32_t>(b) || below != static_cast<uint32_t>(b)) return b;
  }
  return 0;
}

void WriteHighNames(CFakeRegistry& store) {
  for (int b = 0x80; b <= 0xFF; ++b) {
    store.WriteValue(HighName(b), static_cast<uint32_t>(b));
    store.GainSubkey(HighName(b)).WriteValue("b", static_cast<uint32_t>(b));
  }
}

TEST(RegLocale, WhatTheStoreFindsIsTheSameUnderASingleByteLocale) {
  // A Latin-1 locale folds "\xC9" (E acute) to "\xE9" (e acute); built from
  // the system's sources into a folder of this test's own.
  const Folder folder(SharedDir(getpid()) + "-latin1");
  ASSERT_TRUE(folder.made);
  const std::string locpath = folder.path;
  const std::string made = locpath + "/en_US.ISO-8859-1";
  const std::string command =
      "localedef -i en_US -f ISO-8859-1 '" + made + "' >/dev/null 2>&1";
  struct stat st;
  if (std::system(command.c_str()) == -1 || stat((made + "/LC_CTYPE").c_str(), &st) != 0) {
    GTEST_SKIP() << "localedef or the locale sources for en_US/ISO-8859-1 are missing";
  }
  const int status = reg_test::RunChild(60, [&locpath] {
    if (setenv("LOCPATH", locpath.c_str(), 1) != 0) return 3;
    const char* latin1 = "en_US.ISO-8859-1";
    if (setlocale(LC_ALL, latin1) == nullptr || tolower(0xC9) != 0xE9) return 4;
    // A store built under the C locale, then read under Latin-1.
    setlocale(LC_ALL, "C");
    CFakeRegistry built = NewStore();
    WriteHighNames(built);
    byteEx image;
    built.Save(image);
    setlocale(LC_ALL, latin1);
    int lost = FirstLost(built);
    if (lost != 0) {
      fprintf(stderr, "built under C, read under Latin-1: 0x%X lost\n", lost);
      return 10;
    }
    // Built under Latin-1: no two names collapse into one.
    CFakeRegistry fresh = NewStore();
    WriteHighNames(fresh);
    if (fresh.GetValueCount() != 128 || fresh.GetSubkeyCount() != 128) return 11;
    if ((lost = FirstLost(fresh)) != 0) {
      fprintf(stderr, "built under Latin-1: 0x%X lost\n", lost);
      return 12;
    }
    // The image written under C loads whole, and the same, here.
    CFakeRegistry loaded = NewStore();
    loaded.Open(image);
    if (FirstLost(loaded) != 0 || !loaded.IsEqual(built, true) || !fresh.IsEqual(built, true)) {
      return 13;
    }
    // Names only this locale folds are different names.
    CFakeRegistry upper = NewStore();
    CFakeRegistry lower = NewStore();
    upper.WriteValue("\xC9", uint32_t(1));
    lower.WriteValue("\xE9", uint32_t(1));
    if (upper.IsEqual(lower, true)) return 14;
    // ASCII letters still fold.
    CFakeRegistry mixed = NewStore();
    mixed.WriteValue("Name", uint32_t(1));
    mixed.WriteValue("nAME", uint32_t(2));
    if (mixed.GetValueCount() != 1 || !mixed.IsValueExist("NAME")) return 15;
    return 0;
  });
  EXPECT_EQ(0, status);
}

}  // namespace
