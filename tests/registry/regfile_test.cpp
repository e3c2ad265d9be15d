// Loading and saving a store: files by name (offsets, locks, what a failure
// leaves behind), open files, data sources and sinks, memory cursors and the
// configuration files of the user and the system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "data/byteio.h"
#include "data/byteorder.h"
#include "data/genericobj.h"
#include "data/memobj.h"
#include "dir/dir.h"
#include "file/pipe.h"
#include "file/sysfile.h"
#include "registry/reg_test_util.h"
#include "registry/regimage.h"
#include "registry/registry.h"

namespace {

using Kelu::byteEx;
using Kelu::CByteIO;
using Kelu::CFakeRegistry;
using Kelu::CSysFile;
using Kelu::stringEx;
using reg_test::CatchReg;
using reg_test::CollectStamps;
using reg_test::NewStore;
using reg_test::SetStamp;
using reg_test::Str;

using reg_test::ReadFile;
using reg_test::TempDir;
using reg_test::WriteFile;

std::string AsString(const byteEx& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// Two levels of keys with a few values.
CFakeRegistry SampleStore() {
  CFakeRegistry store = NewStore();
  store.WriteValue("top", uint32_t(1));
  store.GainSubkey("a\\b").WriteValue("text", stringEx("deep"), false);
  store.GainSubkey("a").WriteValue("list", std::vector<stringEx>{stringEx("x"), stringEx("y")});
  store.GainSubkey("c");
  return store;
}

std::string ImageOf(CFakeRegistry store) {
  byteEx image;
  store.Save(image);
  return AsString(image);
}

// A source that is not seekable and hands out one byte per Read.
class TrickleSource : public Kelu::TDataSource {
 public:
  explicit TrickleSource(const std::string& bytes) : bytes_(bytes), pos_(0) {}
  bool IsOk() override { return true; }
  bool IsEof() override { return pos_ >= bytes_.size(); }
  size_t Read(void* buffer, size_t length) override {
    if (length == 0 || pos_ >= bytes_.size()) return 0;
    static_cast<char*>(buffer)[0] = bytes_[pos_++];
    return 1;
  }
  size_t pos_read() const { return pos_; }

 private:
  std::string bytes_;
  size_t pos_;
};

TEST(RegFile, SaveByNameMakesFoldersBindsAndLoadsBack) {
  TempDir dir;
  const std::string file = dir / "new/deeper/store.bin";
  CFakeRegistry empty = NewStore();
  SetStamp(empty, 0);
  empty.Save(stringEx(file.c_str()), 0);
  EXPECT_EQ(std::string("\x46\x52\x84\0\0\0\0\0\x84\0\0\0\0", 13), ReadFile(file));
  EXPECT_EQ(file, Str(empty.GetWorkingFile()));

  CFakeRegistry store = SampleStore();
  store.Save(stringEx(file.c_str()), 0);
  EXPECT_FALSE(store.HasChanged(true));
  CFakeRegistry back = NewStore();
  back.Open(file.c_str(), 0);
  EXPECT_TRUE(back.IsEqual(store, true));
  EXPECT_EQ(file, Str(back.GetWorkingFile()));
  EXPECT_FALSE(back.HasChanged(true));

  // A relative name is bound as its full path.
  const std::string cwd = Str(Kelu::CDir::GetPwd());
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  CFakeRegistry relative = NewStore();
  relative.Open("new/deeper/store.bin", 0);
  EXPECT_EQ(file, Str(relative.GetWorkingFile()));
  ASSERT_EQ(0, chdir(cwd.c_str()));
}

// A key shared by two stores with files of their own (Insert shares nodes)
// is written by each of them, whichever saves first: a save clears the
// change for its own tree only, and HasChanged answers per tree.
TEST(RegFile, ASharedKeyIsWrittenByEveryStoreThatHoldsIt) {
  TempDir dir;
  const stringEx userFile((dir / "user.bin").c_str());
  const stringEx systemFile((dir / "system.bin").c_str());
  const auto levelIn = [](const stringEx& file, const char* path) {
    CFakeRegistry loaded = NewStore();
    loaded.Open(file, 0);
    loaded.SetWorkingFile(stringEx());
    uint32_t level = 0;
    loaded.ReadSubkeyValue(path, "level", level, uint32_t(0));
    return level;
  };
  CFakeRegistry common = NewStore();
  common.WriteValue("level", uint32_t(1));
  CFakeRegistry deep = common.GainSubkey("deep");
  deep.WriteValue("level", uint32_t(1));
  CFakeRegistry user = NewStore();
  user.Open(userFile, 0);
  user.Insert("common", common);
  CFakeRegistry system = NewStore();
  system.Open(systemFile, 0);
  system.Insert("settings\\common", common);
  user.Flush();
  system.Flush();
  EXPECT_FALSE(user.HasChanged(true));
  EXPECT_FALSE(system.HasChanged(true));
  // One change of the shared key, one of a key below it: each store writes
  // both, the first saver and the second, and the release writes them too.
  struct Step {
    CFakeRegistry* key;
    bool userFirst;
    bool release;
  };
  uint32_t level = 1;
  for (const Step& step :
       {Step{&common, true, false}, Step{&deep, false, false}, Step{&common, false, true}}) {
    step.key->WriteValue("level", ++level);
    EXPECT_TRUE(user.HasChanged(true));
    EXPECT_TRUE(system.HasChanged(true));
    CFakeRegistry& first = step.userFirst ? user : system;
    CFakeRegistry& second = step.userFirst ? system : user;
    first.Flush();
    EXPECT_FALSE(first.HasChanged(true));
    EXPECT_TRUE(second.HasChanged(true));
    if (step.release) {
      second.Close(true);
    } else {
      second.Flush();
      EXPECT_FALSE(second.HasChanged(true));
      EXPECT_FALSE(first.HasChanged(true));
    }
    const char* below = step.key == &deep ? "\\deep" : "";
    EXPECT_EQ(level, levelIn(userFile, (std::string("common") + below).c_str()));
    EXPECT_EQ(level, levelIn(systemFile, (std::string("settings\\common") + below).c_str()));
  }
}

TEST(RegFile, EveryFormRoundTripsValuesSubkeysAndStamps) {
  TempDir dir;
  const std::string file = dir / "forms.bin";
  CFakeRegistry store = SampleStore();
  store.GainSubkey("a\\b\\c\\d\\e").WriteValue("deepest", 0.25);
  // A float keeps every bit: -0.0, NaNs with their sign and payload, the
  // smallest subnormals.
  store.WriteValue("negative zero", -0.0);
  const uint64_t kFloatBits[] = {0x8000000000000000ull, 0x7FF8000000000001ull,
                                 0xFFF8000000000000ull, 0x7FF0000000000001ull,
                                 0x0000000000000001ull, 0x8000000000000001ull};
  for (size_t i = 0; i < sizeof kFloatBits / sizeof kFloatBits[0]; ++i) {
    unsigned char bytes[8];
    Kelu::StoreLittleEndian(bytes, kFloatBits[i]);
    store.GainSubkey("floats").WriteRawValue(stringEx(std::to_string(i).c_str()), bytes, 8,
                                            Kelu::T_FLOAT8);
  }
  int64_t stamp = 7;
  std::vector<stringEx> keys;
  store.GetAllSubkeys(keys, true);
  SetStamp(store, stamp);
  for (const stringEx& key : keys) {
    CFakeRegistry k = store.ObtainSubkey(key);
    SetStamp(k, ++stamp);
  }
  std::vector<int64_t> want;
  CollectStamps(store, want);

  struct Form {
    const char* what;
    std::function<void(CFakeRegistry&, CFakeRegistry&)> saveThenLoad;
  };
  const Form kForms[] = {
      {"file by name",
       [&](CFakeRegistry& from, CFakeRegistry& to) {
         from.Save(stringEx(file.c_str()), 0);
         to.Open(file.c_str(), 0);
         to.SetWorkingFile(stringEx());
       }},
      {"open file",
       [&](CFakeRegistry& from, CFakeRegistry& to) {
         CSysFile f;
         f.Open(stringEx(file.c_str()), Kelu::FILE_ACCESS_READWRITE, Kelu::FILE_CREATE_ALWAYS,
                Kelu::FILE_SHARE_NONE, 0644, 0);
         from.Save(f);
         f.SeekBegin(0);
         to.Open(f);
       }},
      {"sink and source",
       [&](CFakeRegistry& from, CFakeRegistry& to) {
         Kelu::CMemSink sink;
         from.Save(sink);
         byteEx bytes;
         sink.GetBuffer(bytes);
         Kelu::CMemSource source(bytes);
         to.Open(source, INT64_MIN);
       }},
      {"memory",
       [&](CFakeRegistry& from, CFakeRegistry& to) {
         byteEx image;
         from.Save(image);
         to.Open(image);
       }},
      {"cursor",
       [&](CFakeRegistry& from, CFakeRegistry& to) {
         byteEx image(3, 'x');
         CByteIO out(&image, 3);
         from.Save(out);
         CByteIO in(&image, 3);
         to.Open(in);
       }},
  };
  for (const Form& form : kForms) {
    CFakeRegistry back = NewStore();
    form.saveThenLoad(store, back);
    EXPECT_TRUE(back.IsEqual(store, true)) << form.what;
    std::vector<int64_t> got;
    CollectStamps(back, got);
    EXPECT_EQ(want, got) << form.what;
    EXPECT_FALSE(back.HasChanged(true)) << form.what;
  }
}

TEST(RegFile, OffsetsOnSaveAndLoad) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  CFakeRegistry store = SampleStore();
  const std::string image = ImageOf(store);

  // A positive offset writes after that many zero bytes and binds nothing.
  store.SetWorkingFile(stringEx(file.c_str()));
  store.Save(stringEx(file.c_str()), 100);
  EXPECT_EQ(std::string(100, '\0') + image, ReadFile(file));
  EXPECT_FALSE(store.HasWorkingFile());

  struct Case {
    int64_t offset;
    bool loads;  // the whole store, else an empty one
  };
  WriteFile(file, std::string(100, 'j') + image);
  const int64_t size = static_cast<int64_t>(100 + image.size());
  const Case kCases[] = {
      {100, true},
      {-static_cast<int64_t>(image.size()), true},
      {size, false},      // at the end: nothing to read
      {size + 7, false},  // past the end
  };
  for (const Case& c : kCases) {
    CFakeRegistry back = NewStore();
    back.Open(file.c_str(), c.offset);
    EXPECT_EQ(c.loads, back.IsEqual(store, true)) << c.offset;
    EXPECT_EQ(!c.loads, back.IsEmpty()) << c.offset;
    EXPECT_FALSE(back.HasWorkingFile()) << c.offset;
  }
  // A tail longer than the file fails in the seek.
  CFakeRegistry back = NewStore();
  const reg_test::Failure f = CatchReg([&] { back.Open(file.c_str(), -(size + 1)); });
  EXPECT_EQ(4, f.code);
  EXPECT_EQ(
      0u, f.message.find("CFakeRegistry::Open - failed open file\n  file name = " + file + "\n@ "))
      << f.message;

  // An image followed by other bytes loads from offset 0; nothing is cut.
  WriteFile(file, image + "trailing bytes");
  back.Open(file.c_str(), 0);
  EXPECT_TRUE(back.IsEqual(store, true));
  EXPECT_EQ(image + "trailing bytes", ReadFile(file));
}

TEST(RegFile, LoadingNeverTruncatesAndAFailedLoadIsNotBound) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const std::string image = ImageOf(SampleStore());
  const std::string cut = image.substr(0, image.size() - 3);
  WriteFile(file, cut);
  {
    CFakeRegistry store = NewStore();
    const reg_test::Failure f = CatchReg([&] { store.Open(file.c_str(), 0); });
    EXPECT_EQ(4, f.code);
    EXPECT_EQ(0u, f.message.find("RegParse - io failed when trying parsing fake registry\n@ "));
    EXPECT_FALSE(store.HasWorkingFile());
    EXPECT_EQ(1u, store.GetValueCount());  // what was read completely stays
    store.WriteValue("new", true);
  }  // released changed: without a working file nothing is written
  EXPECT_EQ(cut, ReadFile(file));
}

TEST(RegFile, MissingFileAndFolderAreMadeEmptyAndWrittenOnRelease) {
  TempDir dir;
  const std::string file = dir / "sub/dir/cfg.bin";
  {
    CFakeRegistry store = NewStore();
    store.Open(file.c_str(), 0);
    EXPECT_TRUE(store.IsEmpty());
    EXPECT_EQ(file, Str(store.GetWorkingFile()));
    EXPECT_TRUE(Exists(file));
    EXPECT_EQ("", ReadFile(file));
    store.GainSubkey("k").WriteValue("v", uint64_t(5));
  }  // the last handle saves the change
  CFakeRegistry back = NewStore();
  back.Open(file.c_str(), 0);
  uint64_t v = 0;
  back.ObtainSubkey("k").ReadValue("v", v);
  EXPECT_EQ(5u, v);
  back.Close(true);  // unchanged: the file is not written again
}

TEST(RegFile, EmptyNameFailsOnAFreshNode) {
  CFakeRegistry store = SampleStore();
  CFakeRegistry other = store;
  const reg_test::Failure f = CatchReg([&] { store.Open(stringEx(), 0); });
  EXPECT_EQ(4, f.code);
  EXPECT_EQ(0u, f.message.find("CFakeRegistry::Open - failed open file\n  file name = \n@ "))
      << f.message;
  EXPECT_TRUE(store.IsOpen());
  EXPECT_TRUE(store.IsEmpty());
  EXPECT_FALSE(other.IsEmpty());  // the other handle keeps the old node
}

// Only a regular file is a store file: a FIFO (with or without a peer), a
// directory or a device fails at once with the open texts, and loading leaves
// the handle on an empty node of its own, as any failed load does.
TEST(RegFile, NonRegularFilesFailAtOnce) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // A peer that holds the FIFO open for writing and reading, so neither kind
  // of open would wait for one.
  const int peer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(peer, 0);
  for (const std::string& path : {fifo, dir.path(), std::string("/dev/null")}) {
    for (bool withPeer : {true, false}) {
      if (!withPeer && path != fifo) continue;
      if (!withPeer) close(peer);
      CFakeRegistry store = SampleStore();
      reg_test::Failure f = CatchReg([&] { store.Open(stringEx(path.c_str()), 0); });
      EXPECT_EQ(4, f.code) << path;
      EXPECT_EQ(0u, f.message.find("CFakeRegistry::Open - failed open file\n  file name = " +
                                   path + "\n@ "))
          << f.message;
      EXPECT_TRUE(store.IsEmpty());
      EXPECT_FALSE(store.HasWorkingFile());

      CFakeRegistry saved = SampleStore();
      f = CatchReg([&] { saved.Save(stringEx(path.c_str()), 0); });
      EXPECT_EQ(5, f.code) << path;
      EXPECT_EQ(0u, f.message.find("CFakeRegistry::Save - failed open file\n  file name = " +
                                   path + "\n@ "))
          << f.message;
      EXPECT_TRUE(saved.HasChanged(true));
    }
  }
  // The refusal names what the file is.
  const int reopened = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(reopened, 0);
  CFakeRegistry store = NewStore();
  const reg_test::Failure f = CatchReg([&] { store.Open(stringEx(fifo.c_str()), 0); });
  EXPECT_NE(std::string::npos, f.message.find("not a regular file")) << f.message;
  EXPECT_NE(std::string::npos, f.message.find("fifo")) << f.message;
  close(reopened);
}

// A file name is made absolute and normal before it is opened, as the working
// file is: ".." after a symbolic link goes back up the name, not the link's
// target, so a store is loaded from and flushed to the same file.
TEST(RegFile, LoadAndFlushUseTheSameNormalName) {
  TempDir dir;
  ASSERT_EQ(0, mkdir((dir / "real").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir / "real/inner").c_str(), 0700));
  ASSERT_EQ(0, symlink((dir / "real/inner").c_str(), (dir / "link").c_str()));
  const std::string named = dir / "store.bin";       // "link/.." read as a name
  const std::string behind = dir / "real/store.bin";  // "link/.." followed
  WriteFile(named, ImageOf(SampleStore()));
  CFakeRegistry other = NewStore();
  other.WriteValue("elsewhere", true);
  const std::string otherImage = ImageOf(other);
  WriteFile(behind, otherImage);

  CFakeRegistry store = NewStore();
  store.Open(stringEx((dir / "link/../store.bin").c_str()), 0);
  EXPECT_EQ(named, Str(store.GetWorkingFile()));
  EXPECT_TRUE(store.IsEqual(SampleStore(), true));
  store.WriteValue("added", uint32_t(2));
  store.Flush();
  CFakeRegistry reloaded = NewStore();
  reloaded.Open(stringEx(named.c_str()), 0);
  EXPECT_TRUE(reloaded.IsValueExist("added"));
  EXPECT_EQ(otherImage, ReadFile(behind));

  CFakeRegistry saved = SampleStore();
  saved.WriteValue("saved", true);
  saved.Save(stringEx((dir / "link/../saved.bin").c_str()), 0);
  EXPECT_TRUE(Exists(dir / "saved.bin"));
  EXPECT_FALSE(Exists(dir / "real/saved.bin"));
}

TEST(RegFile, LocksFailAtOnceAndAFailedSaveKeepsTheFile) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const std::string old = ImageOf(SampleStore());
  WriteFile(file, old);

  // A save holding the exclusive lock: a load fails at once.
  {
    CSysFile saving;
    saving.Open(stringEx(file.c_str()), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_OPEN_EXISTING,
                Kelu::FILE_SHARE_EXCLUSIVE, 0644, 0);
    CFakeRegistry store = NewStore();
    const reg_test::Failure f = CatchReg([&] { store.Open(file.c_str(), 0); });
    EXPECT_EQ(4, f.code);
    EXPECT_EQ(0u, f.message.find("CFakeRegistry::Open - failed open file\n  file name = " + file))
        << f.message;
    EXPECT_FALSE(store.HasWorkingFile());
  }
  // A reader holding a shared lock: loads go side by side, a save fails.
  CSysFile reading;
  reading.Open(stringEx(file.c_str()), Kelu::FILE_ACCESS_READ, Kelu::FILE_OPEN_EXISTING,
               Kelu::FILE_SHARE_SHARED, 0644, 0);
  CFakeRegistry loaded = NewStore();
  loaded.Open(file.c_str(), 0);
  EXPECT_FALSE(loaded.IsEmpty());

  CFakeRegistry bad = NewStore();
  bad.WriteRawValue("odd", "x", 1, static_cast<Kelu::RegValueType>(12));
  CFakeRegistry big = NewStore();
  big.WriteValue("blob", byteEx(4096, 'b'));
  big.SetQuota(100);
  CFakeRegistry fine = SampleStore();
  struct Case {
    const char* what;
    CFakeRegistry* store;
    int32_t offset;
    int code;
    const char* start;
  };
  const Case kCases[] = {
      {"lock held by a reader", &fine, 0, 5, "CFakeRegistry::Save - failed open file\n"},
      {"bad type", &bad, 0, 3, "RegCompileValues - invalid type : 12"},
      {"quota", &big, 0, 5, "RegCompile - io failed when trying compile fake registry@ "},
      {"negative offset", &fine, -5, 5, "CFakeRegistry::Save - failed open file\n  file name = "},
  };
  // Only a subkey changed: a save refused by the lock keeps that mark, so a
  // later flush still writes it.
  CFakeRegistry marked = SampleStore();
  marked.SetWorkingFile(stringEx(file.c_str()));
  marked.ResetChangeFlag(false, true);
  marked.GainSubkey("a\\b").WriteValue("late", true);
  for (const Case& c : kCases) {
    // The reader goes after the first case; the others fail on their own.
    if (&c == &kCases[1]) {
      EXPECT_EQ(5, CatchReg([&] { marked.Flush(); }).code);
      EXPECT_TRUE(marked.HasChanged(true));
      reading.Close();
    }
    const reg_test::Failure f = CatchReg([&] { c.store->Save(stringEx(file.c_str()), c.offset); });
    EXPECT_EQ(c.code, f.code) << c.what;
    EXPECT_EQ(0u, f.message.find(c.start)) << c.what << ": " << f.message;
    EXPECT_EQ(old, ReadFile(file)) << c.what;
    EXPECT_TRUE(c.store->HasChanged(false)) << c.what;
  }
  marked.Flush();
  CFakeRegistry reread = NewStore();
  reread.Open(file.c_str(), 0);
  EXPECT_TRUE(reread.ObtainSubkey("a\\b").IsValueExist("late"));
  reread.SetWorkingFile(stringEx());
}

TEST(RegFile, OpenFileFormsKeepPositionAndTail) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  WriteFile(file, std::string(5000, 'o'));  // an older, longer content
  CFakeRegistry store = SampleStore();
  CSysFile open;
  open.Open(stringEx(file.c_str()), Kelu::FILE_ACCESS_READWRITE, Kelu::FILE_OPEN_EXISTING,
            Kelu::FILE_SHARE_NONE, 0644, 0);
  store.SetWorkingFile(stringEx(file.c_str()));
  store.Save(open);
  EXPECT_FALSE(store.HasChanged(true));
  EXPECT_FALSE(store.HasWorkingFile());
  const int64_t end = open.GetCurrentPos();
  const std::string bytes = ReadFile(file);
  EXPECT_EQ(5000u, bytes.size());
  EXPECT_EQ(ImageOf(store), bytes.substr(0, static_cast<size_t>(end)));
  EXPECT_EQ(std::string(5000 - static_cast<size_t>(end), 'o'),
            bytes.substr(static_cast<size_t>(end)));

  open.SeekBegin(0);
  CFakeRegistry back = NewStore();
  back.Open(open);
  EXPECT_TRUE(back.IsEqual(store, true));
  EXPECT_EQ(end, open.GetCurrentPos());  // right after the image
  EXPECT_FALSE(back.HasWorkingFile());
}

TEST(RegFile, SinksSourcesAndCursors) {
  CFakeRegistry store = SampleStore();
  const std::string image = ImageOf(store);

  Kelu::CMemSink sink;
  store.Save(sink);
  byteEx written;
  sink.GetBuffer(written);
  EXPECT_EQ(image, AsString(written));

  struct Case {
    const char* what;
    int64_t size;  // 1: the form without a size
    bool loads;
  };
  const Case kCases[] = {
      {"seekable, its own size", 1, true},
      {"unlimited", INT64_MIN, true},
      {"exact size", static_cast<int64_t>(image.size()), true},
      {"size 0", 0, false},
      {"negative size", -4, false},
  };
  for (const Case& c : kCases) {
    Kelu::CMemSource source(written);
    CFakeRegistry back = NewStore();
    if (c.size == 1) {
      back.Open(source);
    } else {
      back.Open(source, c.size);
    }
    EXPECT_EQ(c.loads, back.IsEqual(store, true)) << c.what;
    EXPECT_EQ(!c.loads, back.IsEmpty()) << c.what;
  }
  // Too small a size fails; a source that is not seekable is read up to its end.
  Kelu::CMemSource shortSource(written);
  CFakeRegistry back = NewStore();
  EXPECT_EQ(4, CatchReg([&] { back.Open(shortSource, 10); }).code);
  TrickleSource trickle(image + "more");
  back.Open(trickle);
  EXPECT_TRUE(back.IsEqual(store, true));
  EXPECT_EQ(image.size(), trickle.pos_read());
  TrickleSource atEnd("");
  back.Open(atEnd);
  EXPECT_TRUE(back.IsEmpty());

  // Two images one after the other in one buffer, read by one cursor.
  byteEx both;
  CByteIO out(&both);
  CFakeRegistry second = NewStore();
  second.WriteValue("only", true);
  store.Save(out);
  second.Save(out);
  CByteIO in(&both);
  CFakeRegistry first = NewStore();
  first.Open(in);
  EXPECT_EQ(image.size(), in.GetPosition());
  back.Open(in);
  EXPECT_TRUE(first.IsEqual(store, true));
  EXPECT_TRUE(back.IsEqual(second, true));
  EXPECT_EQ(both.size(), in.GetPosition());
  back.Open(in);  // at the end: an empty store
  EXPECT_TRUE(back.IsEmpty());
}

// A pipe has nothing to force to a device (fsync refuses it with EINVAL): a
// save into one succeeds once every byte is in it, as the save into a sink
// over the pipe's end and the save into the end itself.
TEST(RegFile, SavesIntoAPipeSucceedOnceEveryByteIsIn) {
  CFakeRegistry store = SampleStore();
  const std::string image = ImageOf(store);
  struct Case {
    const char* what;
    std::function<void(Kelu::CPipe&)> save;
  };
  const Case kCases[] = {
      {"sink",
       [&](Kelu::CPipe& end) {
         Kelu::CGenericSeekableSink<CSysFile> sink(end);
         store.Save(sink);
       }},
      {"open file", [&](Kelu::CPipe& end) { store.Save(end); }},
  };
  for (const Case& c : kCases) {
    Kelu::CPipe in, out;
    Kelu::CPipe::CreatePair(in, out, 0, false);
    const reg_test::Failure f = CatchReg([&] { c.save(out); });
    EXPECT_FALSE(f.thrown) << c.what << ": " << f.message;
    out.Close();
    std::string got(image.size() + 1, '\0');
    got.resize(in.Read(&got[0], got.size(), true));
    EXPECT_TRUE(image == got) << c.what;
  }
}

TEST(RegFile, OpenGivesClosedAndSharedHandlesANewNode) {
  CFakeRegistry store = SampleStore();
  const std::string image = ImageOf(store);
  CFakeRegistry closed = NewStore();
  closed.Close(false);
  closed.Open(static_cast<const void*>(image.data()), image.size());
  EXPECT_TRUE(closed.IsEqual(store, true));

  CFakeRegistry shared = store;
  shared.Open(byteEx());
  EXPECT_TRUE(shared.IsEmpty());
  EXPECT_FALSE(store.IsEmpty());
  // A copy of the default store gets a node of its own.
  CFakeRegistry fromDefault;
  fromDefault.Open(static_cast<const void*>(image.data()), image.size());
  EXPECT_TRUE(CFakeRegistry().IsEmpty());
}

TEST(RegFile, HomeAndSystemConfigFiles) {
  TempDir dir;
  const char* oldHome = getenv("HOME");
  const std::string saved = oldHome != nullptr ? oldHome : "";
  setenv("HOME", dir.path().c_str(), 1);
  WriteFile(dir / "a.cfg", ImageOf(SampleStore()));
  CFakeRegistry store = NewStore();
  store.OpenHomeConfig("a.cfg");
  EXPECT_TRUE(store.IsEqual(SampleStore(), true));
  EXPECT_EQ(dir / "a.cfg", Str(store.GetWorkingFile()));
  if (oldHome != nullptr) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  // The system folder: an existing file there that holds no image.
  if (Exists("/etc/passwd")) {
    CFakeRegistry sys = NewStore();
    EXPECT_EQ(3, CatchReg([&] { sys.OpenSysConfig("passwd"); }).code);
    EXPECT_FALSE(sys.HasWorkingFile());
  }
}

}  // namespace
