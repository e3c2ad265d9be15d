// Loading counts what it builds: an image or a text import whose store would
// take more memory than one load may build is refused with regExp, also
// under an address-space limit that the store would otherwise exhaust.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/sanitizer.h"
#include "data/dataobject.h"
#include "registry/reg_child_util.h"
#include "registry/reg_test_util.h"
#include "registry/regimage.h"
#include "registry/registry.h"
#include "registry/regtext_test_util.h"
#include "registry/rowcodec.h"

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;
using Kelu::stringEx;
using reg_test::CatchReg;

void PutU32(byteEx& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// Appends the five-letter name number i (distinct in any letter case) as
// an image text: 10 bytes.
void PutName(byteEx& image, uint32_t i) {
  static const char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  image.push_back(0x0A);
  PutU32(image, 5);
  for (int k = 0; k < 5; ++k, i /= 36) image.push_back(static_cast<unsigned char>(kLetters[i % 36]));
}

// The image of a key with count empty subkeys (11 image bytes each) or, with
// values, count values of type T_NONE (12 bytes each).
byteEx WideImage(uint32_t count, bool values) {
  byteEx image;
  image.reserve(16 + size_t{count} * 12);
  image.push_back(0x46);
  image.push_back(0x52);
  image.push_back(0x84);
  PutU32(image, values ? count : 0);
  image.push_back(0x00);  // time stamp 0
  for (uint32_t i = 0; values && i < count; ++i) {
    PutName(image, i);
    image.push_back(0x8A);  // T_NONE: no payload
    image.push_back(0x00);
  }
  image.push_back(0x84);
  PutU32(image, values ? 0 : count);
  for (uint32_t i = 0; !values && i < count; ++i) {
    PutName(image, i);
    image.push_back(0x00);  // an empty subkey
  }
  return image;
}

// Sets the load limit for a scope.
class ScopedLoadLimit {
 public:
  explicit ScopedLoadLimit(int64_t limit) : saved_(Kelu::RegLoadLimit.exchange(limit)) {}
  ~ScopedLoadLimit() { Kelu::RegLoadLimit.store(saved_); }
  ScopedLoadLimit(const ScopedLoadLimit&) = delete;
  ScopedLoadLimit& operator=(const ScopedLoadLimit&) = delete;

 private:
  int64_t saved_;
};

TEST(RegLoadLimit, AStorePastTheLimitIsRefusedFromMemoryAndFromFiles) {
  EXPECT_EQ(Kelu::REG_DEFAULT_LOAD_LIMIT, Kelu::RegLoadLimit.load());
  // 50,000 keys: about half a megabyte of image, many megabytes of store.
  const byteEx keys = WideImage(50000, false);
  const byteEx values = WideImage(50000, true);
  char path[] = "/tmp/kelu-regload-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_NE(-1, fd);
  ASSERT_EQ(static_cast<ssize_t>(keys.size()), write(fd, keys.data(), keys.size()));
  close(fd);
  {
    ScopedLoadLimit limit(1 << 20);
    for (const byteEx* image : {&keys, &values}) {
      CFakeRegistry store = reg_test::NewStore();
      const reg_test::Failure f = CatchReg([&] { store.Open(*image); });
      EXPECT_EQ(4, f.code);
      EXPECT_EQ(0u, f.message.find("RegParse - io failed when trying parsing fake registry\n@ "))
          << f.message;
      EXPECT_NE(std::string::npos, f.message.find("1048576")) << f.message;
      // Refused before it built much more than the limit allows.
      EXPECT_LT(store.GetSubkeyCount() + store.GetValueCount(), 50000u);
    }
    CFakeRegistry fromFile = reg_test::NewStore();
    EXPECT_EQ(4, CatchReg([&] { fromFile.Open(stringEx(path), 0); }).code);
    // The count starts again at every load.
    CFakeRegistry small = reg_test::NewStore();
    for (int i = 0; i < 3; ++i) small.Open(WideImage(1000, true));
    EXPECT_EQ(1000u, small.GetValueCount());
  }
  // Under the default limit the same images load whole.
  CFakeRegistry store = reg_test::NewStore();
  store.Open(keys);
  EXPECT_EQ(50000u, store.GetSubkeyCount());
  store.Open(stringEx(path), 0);
  EXPECT_EQ(50000u, store.GetSubkeyCount());
  store.Close(false);
  unlink(path);
}

// Every text form counts what its import builds, as an image does: a store
// past the limit is refused with regExp 4, one within it is imported whole.
TEST(RegLoadLimit, TextImportsCountAgainstTheLimit) {
  CFakeRegistry store = reg_test::NewStore();
  for (uint32_t i = 0; i < 4000; ++i) {
    store.GainSubkey(stringEx(("key" + std::to_string(i)).c_str())).WriteValue("v", i);
  }
  using Kelu::CSharedHandle;
  using Kelu::TDataSink;
  using Kelu::TDataSource;
  struct Form {
    const char* name;
    std::function<std::string(CFakeRegistry&)> exportText;
    std::function<void(CFakeRegistry&, const std::string&)> importText;
  };
  const Form kForms[] = {
      {"xml",
       [](CFakeRegistry& key) {
         reg_test::RecordingSink sink;
         key.ExportXml(sink, true);
         return sink.text;
       },
       [](CFakeRegistry& key, const std::string& text) {
         key.ImportXml(reg_test::S(text), true, true);
       }},
      {"ini",
       [](CFakeRegistry& key) {
         reg_test::RecordingSink sink;
         key.ExportIni(sink, true, "\n");
         return sink.text;
       },
       [](CFakeRegistry& key, const std::string& text) {
         reg_test::TextSource source(text);
         key.ImportIni(source, true, true, "\n");
       }},
      {"csv",
       [](CFakeRegistry& key) {
         reg_test::RecordingSink sink;
         Kelu::CCsvWriter writer;
         writer.Open(CSharedHandle<TDataSink>::Borrow(&sink), ',', '"', stringEx("\n"), 4096);
         key.ExportCsv(writer, true);
         writer.Close();
         return sink.text;
       },
       [](CFakeRegistry& key, const std::string& text) {
         reg_test::TextSource source(text);
         Kelu::CCsvParser reader;
         reader.Open(CSharedHandle<TDataSource>::Borrow(&source), ',', '"', stringEx("\n"), 4096);
         key.ImportCsv(reader, true, true);
       }},
      {"json",
       [](CFakeRegistry& key) {
         reg_test::RecordingSink sink;
         Kelu::CJsonWriter writer;
         writer.Open(CSharedHandle<TDataSink>::Borrow(&sink), true, 4096, stringEx("\n"));
         key.ExportJson(writer, true);
         writer.Close();
         return sink.text;
       },
       [](CFakeRegistry& key, const std::string& text) {
         reg_test::TextSource source(text);
         Kelu::CJsonParser reader;
         reader.Open(CSharedHandle<TDataSource>::Borrow(&source), 4096);
         key.ImportJson(reader, true, true);
       }},
  };
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.name);
    const std::string text = form.exportText(store);
    {
      ScopedLoadLimit limit(256 << 10);
      CFakeRegistry into = reg_test::NewStore();
      const reg_test::Failure f = CatchReg([&] { form.importText(into, text); });
      EXPECT_EQ(4, f.code) << f.message;
      EXPECT_NE(std::string::npos, f.message.find("store too large for one load")) << f.message;
      EXPECT_NE(std::string::npos, f.message.find("262144")) << f.message;
      EXPECT_LT(into.GetSubkeyCount(), 4000u);
    }
    CFakeRegistry into = reg_test::NewStore();
    form.importText(into, text);
    EXPECT_TRUE(into.IsEqual(store, true));
  }
  // Each key counts once, however deep: a chain of 200 keys, each path in
  // the text naming all above it, imports within what its own keys take.
  CFakeRegistry deep = reg_test::NewStore();
  stringEx path("k");
  for (uint32_t i = 0; i < 200; ++i, path += "\\k") deep.GainSubkey(path).WriteValue("v", i);
  for (const Form& form : kForms) {
    SCOPED_TRACE(std::string("deep ") + form.name);
    const std::string text = form.exportText(deep);
    ScopedLoadLimit limit(1 << 20);
    CFakeRegistry into = reg_test::NewStore();
    const reg_test::Failure f = CatchReg([&] { form.importText(into, text); });
    EXPECT_EQ(0, f.code) << f.message;
    EXPECT_TRUE(into.IsEqual(deep, true));
  }
}

// A load, made before the address space is limited.
typedef std::function<void(CFakeRegistry&)> Load;

// Runs the load prepare makes in a forked child with room bytes of address
// space left and the load limit set to limit: 0 when the load fails with
// regExp 4 whose text holds what, and the child then, its store gone, loads
// a small image; else the number of the step that went wrong.
int LoadFailsInAChild(const std::function<Load()>& prepare, size_t room, int64_t limit,
                      const char* what) {
  return reg_test::RunChild(60, [&] {
    const Load load = prepare();
    CFakeRegistry store = reg_test::NewStore();
    if (!reg_test::LeaveAddressSpace(room)) return 3;
    Kelu::RegLoadLimit.store(limit);
    const reg_test::Failure f = CatchReg([&] { load(store); });
    if (f.code != 4) return 4;
    if (f.message.find(what) == std::string::npos) return 6;
    // What was built goes with the store, and there is room again.
    store.Close(false);
    CFakeRegistry again = reg_test::NewStore();
    again.Open(WideImage(1000, true));
    return again.GetValueCount() == 1000 ? 0 : 5;
  });
}

#ifndef KELU_TEST_SANITIZED
// A file whose image holds one value of type with a payload of length
// bytes, all 0 and not written (a sparse file): a blob of length zeros, or a
// string set of length empty items.
std::string SparseImageFile(const std::string& path, uint8_t type, uint32_t length) {
  byteEx head;
  head.push_back(0x46);
  head.push_back(0x52);
  head.push_back(0x84);
  PutU32(head, 1);
  head.push_back(0x00);  // time stamp 0
  head.push_back(0x0A);  // the value's name "v"
  PutU32(head, 1);
  head.push_back('v');
  head.push_back(0x8A);
  head.push_back(type);
  head.push_back(0x0C);  // the payload's blob
  PutU32(head, length);
  byteEx tail;
  tail.push_back(0x84);  // no subkeys
  PutU32(tail, 0);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || pwrite(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) ||
      pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size()) + length) !=
          static_cast<ssize_t>(tail.size())) {
    ADD_FAILURE() << "cannot write " << path;
  }
  close(fd);
  return path;
}

// A source of size bytes, all 'x', made as they are read.
class EndlessLine : public Kelu::TDataSource {
 public:
  explicit EndlessLine(size_t size) : left_(size) {}
  bool IsOk() override { return true; }
  bool IsEof() override { return left_ == 0; }
  size_t Read(void* buffer, size_t length) override {
    const size_t n = length < left_ ? length : left_;
    memset(buffer, 'x', n);
    left_ -= n;
    return n;
  }

 private:
  size_t left_;
};

// Values counted before they are made: a blob of 100 MB and a string set of
// 8 MB of empty items (32 MB as a list), from a file and from memory, and an
// XML text of half a million keys are refused by a limit of 16 MiB with 32 MiB of
// address space left, an INI line of 50 MB by one of 4 MiB; with the default
// limit, the allocation that fails is regExp 4 too. The process goes on in
// each case.
TEST(RegLoadLimit, LoadsPastTheLimitAreRefusedBeforeTheyTakeTheMemory) {
  reg_test::TempDir dir;
  const std::string blob = SparseImageFile(dir / "blob.bin", Kelu::T_BLOB, 100u << 20);
  const std::string set = SparseImageFile(dir / "set.bin", Kelu::T_STRING_SET, 8u << 20);
  // Made before the address space is limited: the load of a case.
  const auto fromFile = [](const std::string& file) {
    return [file]() -> Load {
      return [file](CFakeRegistry& store) { store.Open(stringEx(file.c_str()), 0); };
    };
  };
  const auto inMemory = [](const std::string& file) {
    return [file]() -> Load {
      const int fd = open(file.c_str(), O_RDONLY);
      const size_t size = static_cast<size_t>(lseek(fd, 0, SEEK_END));
      const void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      close(fd);
      return [mapped, size](CFakeRegistry& store) { store.Open(mapped, size); };
    };
  };
  struct Case {
    const char* what;
    std::function<Load()> prepare;
    int64_t limit;
  };
  const Case kCases[] = {
      {"blob from a file", fromFile(blob), 16 << 20},
      {"blob in memory", inMemory(blob), 16 << 20},
      {"string set from a file", fromFile(set), 16 << 20},
      {"string set in memory", inMemory(set), 16 << 20},
      {"blob from a file, default limit", fromFile(blob), Kelu::REG_DEFAULT_LOAD_LIMIT},
      {"xml of half a million keys",
       [] {
         stringEx text("<CConfig>");
         text.reserve(9u << 20);
         char key[32];
         for (int i = 0; i < 500000; ++i) {
           text.append(key, static_cast<size_t>(snprintf(key, sizeof key, "<key path=\"%d\"/>", i)));
         }
         text.append("</CConfig>");
         return Load([text](CFakeRegistry& store) { store.ImportXml(text, true, true); });
       },
       16 << 20},
      {"ini line of 50 MB",
       [] {
         return Load([](CFakeRegistry& store) {
           EndlessLine source(50u << 20);
           store.ImportIni(source, true, true, "\n");
         });
       },
       4 << 20},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(0, LoadFailsInAChild(c.prepare, 32u << 20, c.limit, "")) << c.what;
  }
}

// A store that needs about 450 MiB, loaded with 256 MiB of address space
// left: regExp, and the process goes on. (The sanitizers reserve address
// space that no such limit leaves room for.)
TEST(RegLoadLimit, ALoadUnderAnAddressSpaceLimitEndsInRegExp) {
  const byteEx image = WideImage(1u << 20, false);
  const auto prepare = [&image] {
    return Load([&image](CFakeRegistry& store) { store.Open(image); });
  };
  EXPECT_EQ(0, LoadFailsInAChild(prepare, 256u << 20, 64 << 20, ""));
}
#endif

// The image of a key with count values of type T_DWORD (17 image bytes each).
byteEx DwordImage(uint32_t count) {
  byteEx image;
  image.reserve(16 + size_t{count} * 17);
  image.push_back(0x46);
  image.push_back(0x52);
  image.push_back(0x84);
  PutU32(image, count);
  image.push_back(0x00);  // time stamp 0
  for (uint32_t i = 0; i < count; ++i) {
    PutName(image, i);
    image.push_back(0x8A);
    image.push_back(Kelu::T_DWORD);
    image.push_back(0x03);
    PutU32(image, i + 1);
  }
  image.push_back(0x84);
  PutU32(image, 0);
  return image;
}

// The image of a key with outer subkeys, each holding inner empty subkeys.
byteEx NestedImage(uint32_t outer, uint32_t inner) {
  const byteEx child = WideImage(inner, false);
  byteEx image;
  image.reserve(16 + size_t{outer} * (15 + child.size()));
  for (unsigned char b : {0x46, 0x52, 0x84, 0, 0, 0, 0, 0, 0x84}) image.push_back(b);
  PutU32(image, outer);
  for (uint32_t i = 0; i < outer; ++i) {
    PutName(image, i);
    image.push_back(0x0C);  // the subkey's image as a blob
    PutU32(image, static_cast<uint32_t>(child.size()));
    image.append(child);
  }
  return image;
}

// Memory that runs out in a load, in the store's block pool or anywhere else
// (the lists an XML text is read into first), fails it with regExp 4 under
// the default load limit, and the process goes on: images of sibling keys,
// of the values of one key and of keys nested in keys, and two text imports,
// each in a child with 8 MiB of address space left. Run in a fresh process,
// whose heap and pool hold no memory that earlier tests freed.
TEST(FreshProcess, DISABLED_MemoryThatRunsOutInALoadIsRegExp4) {
  struct Case {
    const char* what;
    std::function<Load()> prepare;  // run before the address space is limited
  };
  const auto image = [](std::function<byteEx()> make) {
    return [make]() -> Load {
      const byteEx bytes = make();
      return [bytes](CFakeRegistry& store) { store.Open(bytes); };
    };
  };
  const Case kCases[] = {
      {"100,000 sibling keys", image([] { return WideImage(100000, false); })},
      {"100,000 values of one key", image([] { return DwordImage(100000); })},
      {"100 keys of 1,000 keys each", image([] { return NestedImage(100, 1000); })},
      {"an XML key of 200,000 values",
       [] {
         stringEx text("<CConfig><key path=\"\">");
         char value[64];
         for (int i = 0; i < 200000; ++i) {
           text.append(value,
                       static_cast<size_t>(snprintf(
                           value, sizeof value, "<value name=\"%d\" type=\"DWORD\">1</value>", i)));
         }
         text.append("</key></CConfig>");
         return Load([text](CFakeRegistry& store) { store.ImportXml(text, true, true); });
       }},
      {"an INI text of 100,000 sections",
       [] {
         std::string text;
         text.reserve(2u << 20);
         for (int i = 0; i < 100000; ++i) text += "[k" + std::to_string(i) + "]\n";
         return Load([text](CFakeRegistry& store) {
           reg_test::TextSource source(text);
           store.ImportIni(source, true, true, "\n");
         });
       }},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(0, LoadFailsInAChild(c.prepare, 8u << 20, Kelu::REG_DEFAULT_LOAD_LIMIT,
                                   "not enough memory for the"))
        << c.what;
  }
}

TEST(RegLoadLimit, MemoryThatRunsOutInALoadIsRegExp4) {
  if (kelu_test::kSanitized) {
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit here leaves";
  }
  EXPECT_EQ(0, kelu_test::RunFreshTest("MemoryThatRunsOutInALoadIsRegExp4", {}, {}, 120));
}

}  // namespace
