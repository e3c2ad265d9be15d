/*
 * Pins down what writes and whole-key edits do to a store: the exact bytes each typed writer
 * keeps, case-insensitive overwrites, and names and data copied out of callers' memory and shared
 * between keys. It also covers the change flag and time stamp each edit sets, edits that repoint a
 * subkey entry reaching the file on the next Flush, and how quota, working file, Export and
 * Replace behave. It closes with two threads editing two stores in opposite directions, and with
 * each recursive walk refusing a key tree that contains itself.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;
using Kelu::RegValueType;
using Kelu::stringEx;
using reg_test::CatchReg;
using reg_test::NewStore;
using reg_test::Stamp;
using reg_test::Str;

// Reads a value's raw bytes, hands its stored type back through type, and returns the bytes as a
// vector so cases can compare them with EXPECT_EQ.
std::vector<unsigned char> Bytes(CFakeRegistry& key, const char* name, RegValueType* type) {
  byteEx data;
  key.ReadRawValue(name, data, *type);
  return std::vector<unsigned char>(data.data(), data.data() + data.size());
}

TEST(RegWrite, TypedWritersStoreExactBytes) {
  CFakeRegistry store = NewStore();
  const double d = 1.5;
  store.WriteValue("dw", uint32_t(1));
  store.WriteValue("qw", uint64_t(0x0102030405060708ull));
  store.WriteValue("f8", d);
  store.WriteValue("yes", true);
  store.WriteValue("no", false);
  store.WriteValue("s", stringEx("text"), false);
  store.WriteValue("e", stringEx("$HOME"), true);
  store.WriteValue("empty", stringEx(), false);
  store.WriteValue("blob", byteEx(reinterpret_cast<const unsigned char*>("\x00\x01"), 2));
  store.WriteValue("set", std::vector<stringEx>{stringEx("ab")});
  // Each case names a value written above, with the type it must carry and its bytes. 1.5 as a
  // double is 0x3FF8000000000000, hence six zeros then F8 3F. Strings carry no terminator, the
  // expandable string keeps $HOME unexpanded, and the empty string has no bytes.
  struct Case {
    const char* name;
    RegValueType type;
    std::vector<unsigned char> bytes;
  };
  // Numbers least significant byte first, on every host.
  const Case kCases[] = {
      {"dw", Kelu::T_DWORD, {1, 0, 0, 0}},
      {"qw", Kelu::T_QWORD, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"f8", Kelu::T_FLOAT8, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {"yes", Kelu::T_BOOL, {1}},
      {"no", Kelu::T_BOOL, {0}},
      {"s", Kelu::T_STRING, {'t', 'e', 'x', 't'}},
      {"e", Kelu::T_EXP_STR, {'$', 'H', 'O', 'M', 'E'}},
      {"empty", Kelu::T_STRING, {}},
      {"blob", Kelu::T_BLOB, {0, 1}},
      {"set", Kelu::T_STRING_SET, {1, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}},
  };
  for (const Case& c : kCases) {
    RegValueType type = Kelu::T_NONE;
    EXPECT_EQ(c.bytes, Bytes(store, c.name, &type)) << c.name;
    EXPECT_EQ(c.type, type) << c.name;
  }
}

TEST(RegWrite, OverwriteKeepsFirstSpellingAndTakesNewTypeAndBytes) {
  CFakeRegistry store = NewStore();
  // Three spellings of one name and three types land on a single value, since names compare
  // without regard to case. The first spelling stays, while the last write's type wins, even the
  // unknown code 42, along with its bytes.
  store.WriteValue("Path", uint32_t(1));
  store.WriteValue("PATH", stringEx("x"), false);
  store.WriteRawValue("path", "\x01\x02\x03", 3, static_cast<RegValueType>(42));
  EXPECT_EQ(1u, store.GetValueCount());
  stringEx name;
  store.stValueName(0, name);
  EXPECT_EQ("Path", Str(name));
  RegValueType type;
  EXPECT_EQ((std::vector<unsigned char>{1, 2, 3}), Bytes(store, "pAtH", &type));
  EXPECT_EQ(42, type);
}

TEST(RegWrite, StoredNamesAndDataNeverViewCallersMemory) {
  CFakeRegistry store = NewStore();
  {
    char name[] = "viewname";
    unsigned char data[] = {9, 9};
    // ATTACH makes name and data views of the local arrays. Once those are overwritten, the stored
    // name, subkey name and bytes must still be the originals, so the writes copied them.
    store.WriteRawValue(stringEx(stringEx::ATTACH, name), byteEx(byteEx::ATTACH, data, 2),
                        Kelu::T_BLOB);
    store.GainSubkey(stringEx(stringEx::ATTACH, name));
    memset(name, 'z', sizeof name - 1);
    memset(data, 0, sizeof data);
  }
  RegValueType type;
  EXPECT_EQ((std::vector<unsigned char>{9, 9}), Bytes(store, "viewname", &type));
  EXPECT_TRUE(store.IsSubkeyExist("viewname"));
}

// A name written under many keys is held once, whatever storage the caller
// passed it in; each key keeps the spelling it was given, and neither the
// caller's later change of its own text nor more names than the table of
// shared names holds change what is stored.
TEST(RegWrite, NamesWrittenAgainAreSharedAndKeepTheirSpelling) {
  CFakeRegistry store = NewStore();
  CFakeRegistry a = store.GainSubkey("a\\leaf");
  CFakeRegistry b = store.GainSubkey("b\\leaf");
  CFakeRegistry c = store.GainSubkey("c\\LEAF");
  stringEx mine("Port");
  char view[] = "Port";
  a.WriteValue(mine, uint32_t(1));
  b.WriteValue(stringEx(stringEx::ATTACH, view), uint32_t(2));
  c.WriteValue("PORT", uint32_t(3));
  mine[0] = 'X';
  memset(view, 'z', 4);
  // Reads the name of the first value in a key's node, the stored copy rather than the caller's.
  const auto first = [](CFakeRegistry& key) { return key.__GetNode()->Values.begin()->first; };
  EXPECT_EQ("Port", Str(first(a)));
  EXPECT_EQ("Port", Str(first(b)));
  EXPECT_EQ("PORT", Str(first(c)));
  // Same pointer: a and b hold one shared copy of Port, though a's came from a stringEx later
  // changed to Xort and b's from a view later overwritten.
  EXPECT_EQ(first(a).data(), first(b).data());
  const auto leaf = [&](const char* parent) {
    return store.ObtainSubkey(parent).__GetNode()->Subkeys.begin()->first;
  };
  // Subkey names are shared the same way, and LEAF under c keeps its upper-case spelling.
  EXPECT_EQ(leaf("a").data(), leaf("b").data());
  EXPECT_EQ("LEAF", Str(leaf("c")));

  CFakeRegistry many = store.GainSubkey("many");
  // Writes 2000 distinct names, then reads every seventh back spelled with N. The earlier Port
  // under a must still read 1.
  for (uint32_t i = 0; i < 2000; ++i) many.WriteValue(stringEx(("n" + std::to_string(i)).c_str()), i);
  for (uint32_t i = 0; i < 2000; i += 7) {
    uint32_t value = 0;
    many.ReadValue(stringEx(("N" + std::to_string(i)).c_str()), value);
    EXPECT_EQ(i, value);
  }
  uint32_t value = 0;
  a.ReadValue("port", value);
  EXPECT_EQ(1u, value);
}

// Short data (numbers, flags) is kept in the value itself: what a read hands
// out, and every copy into another key, stands on its own once the value is
// overwritten or its key is gone.
TEST(RegWrite, ShortDataOutlivesTheValueItCameFrom) {
  CFakeRegistry target = NewStore();
  Kelu::byteEx raw;
  RegValueType type;
  {
    CFakeRegistry source = NewStore();
    source.WriteValue("d", uint32_t(0xA1B2C3D4));
    source.WriteValue("q", uint64_t(0x1122334455667788ull));
    source.WriteRawValue("s", "abc", 3, Kelu::T_BLOB);
    // Takes q's bytes before source is overwritten and cleared; the raw copy must still hold
    // 0x1122334455667788, least significant byte first, afterwards.
    source.ReadRawValue("q", raw, type);
    // Export, Import and Replace each copy source's values. After q is rewritten and source
    // cleared, all three still agree, so none of them kept data tied to source's values.
    CFakeRegistry exported = source.Export(false);
    target.Import(source, false, true);
    CFakeRegistry replaced = NewStore();
    replaced.Replace(source, false);
    source.WriteValue("q", uint64_t(5));
    source.Clear();
    EXPECT_TRUE(exported.IsEqual(target, false));
    EXPECT_TRUE(replaced.IsEqual(target, false));
  }
  EXPECT_EQ((std::vector<unsigned char>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}),
            std::vector<unsigned char>(raw.data(), raw.data() + raw.size()));
  uint32_t dword = 0;
  target.ReadValue("d", dword);
  EXPECT_EQ(0xA1B2C3D4u, dword);
  EXPECT_EQ((std::vector<unsigned char>{'a', 'b', 'c'}), Bytes(target, "s", &type));
  target.WriteValue("d", uint32_t(1));  // overwriting in place
  target.ReadValue("d", dword);
  EXPECT_EQ(1u, dword);
}

// The Changed/TimeStamp effect of each operation on a key prepared with one
// value and one subkey, its flag cleared and its stamp set to 0.
TEST(RegWrite, ChangedAndTimeStampTable) {
  struct Case {
    const char* what;
    std::function<void(CFakeRegistry&, CFakeRegistry&)> op;
    bool marks;
  };
  // marks says whether the operation must set both the change flag and a non-zero stamp. Removing
  // a missing value, setting quota or working file, and Export mark nothing, while a raw write of
  // an empty T_NONE value still does.
  const Case kCases[] = {
      {"write", [](CFakeRegistry& k, CFakeRegistry&) { k.WriteValue("v", true); }, true},
      {"raw write",
       [](CFakeRegistry& k, CFakeRegistry&) { k.WriteRawValue("n", "", 0, Kelu::T_NONE); }, true},
      {"clear", [](CFakeRegistry& k, CFakeRegistry&) { k.Clear(); }, true},
      {"clear subkeys", [](CFakeRegistry& k, CFakeRegistry&) { k.ClearSubkeys(); }, true},
      {"set quota", [](CFakeRegistry& k, CFakeRegistry&) { k.SetQuota(10); }, false},
      {"set working file", [](CFakeRegistry& k, CFakeRegistry&) { k.SetWorkingFile(""); }, false},
      {"export", [](CFakeRegistry& k, CFakeRegistry&) { k.Export(true); }, false},
      {"insert new", [](CFakeRegistry& k, CFakeRegistry& o) { k.Insert("new", o); }, true},
      {"insert existing", [](CFakeRegistry& k, CFakeRegistry& o) { k.Insert("sub", o); }, true},
      {"replace", [](CFakeRegistry& k, CFakeRegistry& o) { k.Replace(o, false); }, true},
      {"remove value", [](CFakeRegistry& k, CFakeRegistry&) { k.RemoveValue("x"); }, true},
      {"remove missing", [](CFakeRegistry& k, CFakeRegistry&) { k.RemoveValue("zz"); }, false},
  };
  for (const Case& c : kCases) {
    CFakeRegistry key = NewStore();
    key.WriteValue("x", true);
    key.GainSubkey("sub");
    // Starts each case from a known state, with the flag cleared and the stamp at 0, so the
    // operation's own mark can be seen.
    key.ResetChangeFlag(false, true);
    reg_test::SetStamp(key, 0);
    CFakeRegistry other = NewStore();
    c.op(key, other);
    EXPECT_EQ(c.marks, key.HasChanged(false)) << c.what;
    EXPECT_EQ(c.marks, Stamp(key) != 0) << c.what;
  }
  // Emptying an empty key marks nothing.
  CFakeRegistry empty = NewStore();
  // An empty key with stamp 0: Clear and ClearSubkeys have nothing to remove, so neither the flag
  // nor the stamp moves.
  reg_test::SetStamp(empty, 0);
  empty.Clear();
  empty.ClearSubkeys();
  EXPECT_FALSE(empty.HasChanged(false));
  EXPECT_EQ(0, Stamp(empty));
}

// Every edit that gives a key's entry another node (or makes an entry) marks
// the key holding the entry, so the next Flush writes it: the file, loaded
// again, shows the edit.
TEST(RegWrite, EditsThatRepointAnEntryAreWrittenByTheNextFlush) {
  reg_test::TempDir dir;
  const stringEx file((dir / "a.bin").c_str());
  struct Case {
    const char* what;
    std::function<void(CFakeRegistry& store)> edit;
    const char* key;    // a key the reloaded file holds
    const char* value;  // a value of it to read, or nullptr
    uint32_t port;      // that value
    const char* gone;   // a key the reloaded file no longer holds, or nullptr
  };
  const Case kCases[] = {
      {"insert over a key",
       [](CFakeRegistry& store) {
         // defaults' own flag is cleared so that only the Insert itself can mark the store. net
         // then takes this node, with port 8080 and no proxy.
         CFakeRegistry defaults = NewStore();
         defaults.WriteValue("port", uint32_t(8080));
         defaults.ResetChangeFlag(false, true);
         store.Insert("net", defaults);
       },
       "net", "port", 8080, "net\\proxy"},
      {"closed handle over a key",
       [](CFakeRegistry& store) {
         // A closed handle inserted over net leaves a net key with no proxy below it in the
         // reloaded file.
         CFakeRegistry closed = NewStore();
         closed.Close(false);
         store.Insert("net", closed);
       },
       "net", nullptr, 0, "net\\proxy"},
      {"move over an ancestor",
       [](CFakeRegistry& store) {
         // Detaching net\proxy and inserting it as net puts proxy's port 3128 at net, and proxy
         // itself disappears with the old net.
         CFakeRegistry proxy = store.DetachSubkey("net\\proxy");
         store.Insert("net", proxy);
       },
       "net", "port", 3128, "net\\proxy"},
      {"import of empty keys",
       [](CFakeRegistry& store) {
         // other holds only empty keys with cleared flags, yet importing them must still mark the
         // store so the new keys reach the file.
         CFakeRegistry other = NewStore();
         other.GainSubkey("fresh\\inner");
         other.GainSubkey("net\\proxy\\deeper");
         other.ResetChangeFlag(false, true);
         store.Import(other, true, false);
       },
       "net\\proxy\\deeper", nullptr, 0, nullptr},
      {"replace with subkeys",
       [](CFakeRegistry& store) {
         CFakeRegistry other = NewStore();
         other.GainSubkey("only");
         other.ResetChangeFlag(false, true);
         // Replacing with subkeys swaps net's children for other's only, dropping proxy.
         store.ObtainSubkey("net").Replace(other, true);
       },
       "net\\only", nullptr, 0, "net\\proxy"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    {
      // Each case starts from a freshly saved file where net holds port 80 and net\proxy holds
      // port 3128, so an earlier case's edit cannot carry over.
      CFakeRegistry image = NewStore();
      image.GainSubkey("net").WriteValue("port", uint32_t(80));
      image.GainSubkey("net\\proxy").WriteValue("port", uint32_t(3128));
      image.Save(file, 0);
    }
    CFakeRegistry store = NewStore();
    store.Open(file, 0);
    c.edit(store);
    // The edit must show in the recursive flag before Flush and be gone after it.
    EXPECT_TRUE(store.HasChanged(true));
    store.Flush();
    EXPECT_FALSE(store.HasChanged(true));
    CFakeRegistry loaded = NewStore();
    loaded.Open(file, 0);
    loaded.SetWorkingFile(stringEx());
    EXPECT_TRUE(loaded.IsSubkeyExist(c.key));
    if (c.value != nullptr) {
      uint32_t port = 0;
      loaded.ReadSubkeyValue(c.key, c.value, port, uint32_t(0));
      EXPECT_EQ(c.port, port);
    }
    if (c.gone != nullptr) {
      EXPECT_FALSE(loaded.IsSubkeyExist(c.gone));
    }
    EXPECT_TRUE(loaded.IsEqual(store, true));
    store.SetWorkingFile(stringEx());
  }
}

TEST(RegWrite, QuotaAndWorkingFile) {
  CFakeRegistry store = NewStore();
  EXPECT_EQ(Kelu::REG_DEFAULT_QUOTA, store.GetQuota());
  // A negative quota is ignored and the previous 100 kept, while 0 is accepted. A new subkey
  // starts with the default quota rather than its parent's.
  store.SetQuota(100);
  store.SetQuota(-1);
  EXPECT_EQ(100, store.GetQuota());
  store.SetQuota(0);
  EXPECT_EQ(0, store.GetQuota());
  EXPECT_EQ(Kelu::REG_DEFAULT_QUOTA, store.GainSubkey("s").GetQuota());

  EXPECT_FALSE(store.HasWorkingFile());
  EXPECT_EQ("", Str(store.GetWorkingFile()));
  // A relative working file is stored as an absolute path ending in the given relative part; the
  // empty string clears it.
  store.SetWorkingFile("rel/store.bin");
  const std::string full = Str(store.GetWorkingFile());
  EXPECT_EQ('/', full[0]) << full;
  EXPECT_NE(std::string::npos, full.find("/rel/store.bin")) << full;
  store.SetWorkingFile("");
  EXPECT_FALSE(store.HasWorkingFile());
  // Setting a quota or a file on the default store gives the handle its own node.
  CFakeRegistry dflt;
  // A default-constructed handle is on the shared default node. Setting a quota moves only this
  // handle to a node of its own and leaves DEFAULT's quota as it was.
  dflt.SetQuota(7);
  EXPECT_NE(CFakeRegistry::DEFAULT.__GetNode(), dflt.__GetNode());
  EXPECT_EQ(Kelu::REG_DEFAULT_QUOTA, CFakeRegistry::DEFAULT.GetQuota());
}

TEST(RegWrite, ExportMakesADetachedCopy) {
  CFakeRegistry store = NewStore();
  store.WriteValue("v", uint32_t(1));
  store.GainSubkey("a\\b").WriteValue("w", true);
  store.SetQuota(1234);
  store.SetWorkingFile("somefile");
  store.ResetChangeFlag(false, true);
  const int64_t stamp = Stamp(store);

  // A shallow export copies values, stamp and quota but no subkeys and no working file, and it
  // comes out marked changed. Writing to it leaves store's v at 1.
  CFakeRegistry flat = store.Export(false);
  EXPECT_EQ(1u, flat.GetValueCount());
  EXPECT_EQ(0u, flat.GetSubkeyCount());
  EXPECT_EQ(stamp, Stamp(flat));
  EXPECT_EQ(1234, flat.GetQuota());
  EXPECT_FALSE(flat.HasWorkingFile());
  EXPECT_TRUE(flat.HasChanged(false));
  flat.WriteValue("v", uint32_t(2));
  uint32_t u = 0;
  store.ReadValue("v", u);
  EXPECT_EQ(1u, u);

  // A deep export gives every subkey a node of its own, also marked changed, so editing a\b in the
  // copy makes the two trees differ.
  CFakeRegistry deep = store.Export(true);
  EXPECT_TRUE(deep.IsEqual(store, true));
  EXPECT_TRUE(deep.ObtainSubkey("a\\b").HasChanged(false));
  EXPECT_NE(store.ObtainSubkey("a").__GetNode(), deep.ObtainSubkey("a").__GetNode());
  deep.ObtainSubkey("a\\b").WriteValue("w", false);
  EXPECT_FALSE(deep.IsEqual(store, true));
}

TEST(RegWrite, ReplaceTakesValuesAndOptionallySharesSubkeys) {
  CFakeRegistry store = NewStore();
  store.WriteValue("old", true);
  store.GainSubkey("mine");
  store.SetWorkingFile("keep.bin");
  CFakeRegistry other = NewStore();
  other.WriteValue("new", uint32_t(1));
  CFakeRegistry theirs = other.GainSubkey("theirs");
  other.SetQuota(55);

  // Without subkeys, Replace swaps in other's values and quota, keeps store's own subkeys, and
  // keeps its working file.
  store.Replace(other, false);
  EXPECT_FALSE(store.IsValueExist("old"));
  EXPECT_TRUE(store.IsValueExist("new"));
  EXPECT_TRUE(store.IsSubkeyExist("mine"));
  EXPECT_FALSE(store.IsSubkeyExist("theirs"));
  EXPECT_EQ(55, store.GetQuota());
  EXPECT_TRUE(store.HasWorkingFile());

  // With subkeys, store's entry now holds the very node theirs points at rather than a copy.
  store.Replace(other, true);
  EXPECT_FALSE(store.IsSubkeyExist("mine"));
  EXPECT_EQ(theirs.__GetNode(), store.ObtainSubkey("theirs").__GetNode());

  store.ResetChangeFlag(false, false);
  // Replacing a key with a handle on its own node marks nothing.
  store.Replace(CFakeRegistry(store), true);
  EXPECT_FALSE(store.HasChanged(false));
  CFakeRegistry closed = NewStore();
  closed.Close(false);
  const reg_test::Failure f = CatchReg([&] { store.Replace(closed, true); });
  EXPECT_EQ(2, f.code);
  EXPECT_EQ("CFakeRegistry::Replace - invalid argument", f.message);
}

TEST(RegWrite, OppositeReplacementsAndInsertionsDoNotDeadlock) {
  CFakeRegistry a = NewStore();
  CFakeRegistry b = NewStore();
  a.WriteValue("a", true);
  b.WriteValue("b", true);
  // Each thread gets its own handle copies and edits in the opposite direction, x from y, 2000
  // times. The test passes by finishing, so a deadlock shows up as a hang.
  auto run = [](CFakeRegistry x, CFakeRegistry y) {
    for (int i = 0; i < 2000; ++i) {
      x.Replace(y, false);
      x.Insert("peer", y);
      x.ClearSubkeys();
    }
  };
  std::thread t1([&] { run(a, b); });
  std::thread t2([&] { run(b, a); });
  t1.join();
  t2.join();
  SUCCEED();
}

TEST(RegWrite, RecursiveWalksRefuseACycle) {
  CFakeRegistry store = NewStore();
  CFakeRegistry child = store.GainSubkey("a");
  child.Insert("loop", store);  // store -> a -> loop == store
  // A second store with the same loop, so the recursive IsEqual meets a cycle on both sides.
  CFakeRegistry twin = NewStore();
  CFakeRegistry twinChild = twin.GainSubkey("a");
  twinChild.Insert("loop", twin);
  struct Case {
    const char* op;
    std::function<void()> run;
  };
  std::vector<stringEx> keys;
  CFakeRegistry::ValueList values;
  const Case kCases[] = {
      {"Export", [&] { store.Export(true); }},
      {"HasChanged",
       [&] {
         // Clears the flags along the loop so that HasChanged(true) finds no changed key at the
         // top and has to walk down into the cycle.
         store.ResetChangeFlag(false, false);
         child.ResetChangeFlag(false, false);
         store.HasChanged(true);
       }},
      {"ResetChangeFlag", [&] { store.ResetChangeFlag(true, true); }},
      {"GetAllSubkeys", [&] { store.GetAllSubkeys(keys, true); }},
      {"FindSubkeys", [&] { store.FindSubkeys(keys, "", true, false, false); }},
      {"FindSubkeysWildCard", [&] { store.FindSubkeysWildCard(keys, "*", true, false); }},
      {"GetAllValues", [&] { store.GetAllValues(values, true); }},
      {"FindValues", [&] { store.FindValues(values, "", -1, true, false, false); }},
      {"FindValuesWildCard", [&] { store.FindValuesWildCard(values, "*", -1, true, false); }},
      {"IsEqual", [&] { store.IsEqual(twin, true); }},
  };
  for (const Case& c : kCases) {
    const reg_test::Failure f = CatchReg(c.run);
    // Each recursive walk fails with code 21 and a message naming its own operation before the
    // newline.
    EXPECT_EQ(21, f.code) << c.op;
    EXPECT_EQ(0u, f.message.find(std::string("CFakeRegistry::") + c.op + " - circular reference\n"))
        << f.message;
  }
  // Non-recursive forms still work, and the cycle can be broken.
  EXPECT_NO_THROW(store.Export(false));
  EXPECT_NO_THROW(store.IsEqual(twin, false));
  // Clearing a's subkeys removes the loop entry in each store, after which the deep export
  // succeeds.
  child.ClearSubkeys();
  twinChild.ClearSubkeys();
  EXPECT_NO_THROW(store.Export(true));
}

}  // namespace
