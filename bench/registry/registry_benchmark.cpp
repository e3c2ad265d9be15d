// The configuration store against two peers on one tree of 100,000 values
// (10,000 keys four levels deep, ten subkeys per key) or of 1,000,000 values
// (100,000 keys five levels deep), ten 32-bit values per key, so every value
// sits one level below the deepest keys. The last argument of each row is
// the number of values.
//   Store:   CFakeRegistry, paths split on "\", names without regard to case
//   Map:     a tree of std::map nodes with a case-insensitive comparator
//   Sqlite:  an in-memory SQLite table (path, name) -> value, NOCASE keys
// Every peer is given the same values in the same order. The rows:
//   WriteByKey          each key reached once, its ten values written there
//   WriteByPath/N       every value through its full key path
//   ReadByPath/N        every value read back through its full key path
//   Enumerate           every value of the tree visited with its data: the
//                       store through its cursors (EnumSubkey/ObtainSubkey,
//                       EnumValue and the typed read by the name it gave), the
//                       map by iteration, SQLite by one SELECT of all rows;
//                       each hands every name out as a copy and sums the
//                       values and the name lengths
// where N is the order: sorted (keys in tree order, ten values per key in a
// row) or shuffled (one fixed random permutation of the 100,000 values).
// The persistent forms:
//   Store Save/Load     the store's binary image, in memory and through a file
//                       (the file save includes its fsync)
//   Map Save/Load       the map tree in an independent image written and parsed
//                       by hand: per key a 32-bit value count, per value a
//                       length-prefixed name and the 32-bit value, a 32-bit
//                       subkey count, per subkey a length-prefixed name and
//                       its own image, all in the machine's byte order
//   Sqlite InsertAll    a new database of the table, every row inserted in one
//                       transaction; SelectAll: every row read out into a vector
// Memory (the Memory rows, one iteration each): 1,000,000 keys six levels
// deep (ten subkeys per key), each deepest key holding one 32-bit value, built
// in a child process of its own; the row reports the child's peak resident
// memory less what it held before building, per deepest key:
//   Store Inserts       every key made by GainSubkey on its path and its value
//                       written there
//   Store Load          the store's image (read into memory before counting)
//                       loaded with Open (const byteEx&)
//   Map                 a std::map<std::string, std::string> from each key's
//                       full path to its value's four bytes
//   Sqlite              an in-memory table (path, value), NOCASE key, every
//                       row inserted in one transaction
// The load rows report their page faults per iteration ("faults"). The write
// and load rows time the building of the tree; its release follows outside
// the timing, and its time per iteration is the "release_ms" counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/child_peak.h"
#include "common/scratch_dir.h"
#include "registry/registry.h"

#ifdef KELU_HAVE_SQLITE3
#include <sqlite3.h>
#endif

namespace {

using Kelu::CFakeRegistry;
using Kelu::stringEx;

constexpr int kFanOut = 10;
constexpr int kValuesPerKey = 10;
constexpr int kSmall = 100000;
constexpr int kLarge = 1000000;

// One deepest key of a tree.
struct Key {
  std::string path;
  stringEx pathEx;
};

// The ten value names every key holds.
struct Name {
  std::string name;
  stringEx nameEx;
};

// One value: its key, its name and its number.
struct Entry {
  uint32_t key;
  uint32_t name;
  uint32_t value;
};

// The path of deepest key number k of a tree levels deep, built into out.
void KeyPath(std::string& out, uint32_t k, int levels) {
  static const char* const kLevelNames[] = {"Level1_", "Key2_", "Node3_", "Leaf4_", "Twig5_",
                                           "Tip6_"};
  uint32_t digits[8];
  for (int level = levels - 1; level >= 0; --level) {
    digits[level] = k % kFanOut;
    k /= kFanOut;
  }
  out.clear();
  for (int level = 0; level < levels; ++level) {
    if (level != 0) out += '\\';
    out += kLevelNames[level];
    out += static_cast<char>('0' + digits[level]);
  }
}

struct Tree {
  std::vector<Key> keys;
  std::vector<Name> names;
  std::vector<Entry> sorted;    // keys in order, the ten values of a key in a row
  std::vector<Entry> shuffled;  // the same in one fixed random order

  explicit Tree(int values) {
    const uint32_t keyCount = static_cast<uint32_t>(values / kValuesPerKey);
    const int levels = keyCount == 10000 ? 4 : 5;
    keys.resize(keyCount);
    for (uint32_t k = 0; k < keyCount; ++k) {
      KeyPath(keys[k].path, k, levels);
      keys[k].pathEx = stringEx(keys[k].path.c_str());
    }
    for (int v = 0; v < kValuesPerKey; ++v) {
      const std::string name = "Value_" + std::to_string(v);
      names.push_back(Name{name, stringEx(name.c_str())});
    }
    sorted.reserve(static_cast<size_t>(values));
    uint32_t n = 0;
    for (uint32_t k = 0; k < keyCount; ++k)
      for (uint32_t v = 0; v < kValuesPerKey; ++v) sorted.push_back(Entry{k, v, n++});
    shuffled = sorted;
    std::mt19937 random(37);
    std::shuffle(shuffled.begin(), shuffled.end(), random);
  }
  const std::string& Path(const Entry& e) const { return keys[e.key].path; }
  const stringEx& PathEx(const Entry& e) const { return keys[e.key].pathEx; }
  const std::string& NameOf(const Entry& e) const { return names[e.name].name; }
  const stringEx& NameEx(const Entry& e) const { return names[e.name].nameEx; }
};

// The tree of the row's value count (its last argument: the first of a row
// without an order, the second after the order 0 or 1), made once.
const Tree& TreeOf(const benchmark::State& state) {
  const int64_t values = state.range(0) > 1 ? state.range(0) : state.range(1);
  if (values == kLarge) {
    static const Tree large(kLarge);
    return large;
  }
  static const Tree small(kSmall);
  return small;
}

const std::vector<Entry>& InOrder(const benchmark::State& state) {
  const Tree& tree = TreeOf(state);
  return state.range(0) == 0 ? tree.sorted : tree.shuffled;
}

void Items(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(TreeOf(state).sorted.size()));
}

std::string ScratchFile(const char* name) { return kelu_bench::ScratchDir() + "/" + name; }

// A load that frees its tree and loads again gets the freed blocks of up to
// 128 bytes (the map entries of both trees) back from the allocator's
// last-in-first-out fast lists, in the order the release freed them, unless
// the allocator merged those lists in between, which it does when a block
// of 64 KiB or more is freed or one above 1 KiB is asked for. A load from a
// file frees its read buffer each time and so builds its tree in fresh,
// sequential memory; a load from memory frees nothing of that size and builds
// it in scattered blocks: the same map-tree parse measured 28 ms from memory
// against 13 ms from a file. Each load row asks for such a block first, so
// every road starts from merged lists, as a program loading once would. The
// enumeration rows build their tree the same way: built from the blocks the
// rows before them left on those lists, the store's walk of the 1M tree took
// 183 ms, built from merged lists 52 ms, and which of the two a run measured
// depended on the rows run before it. The write rows start every iteration
// the same way (each iteration frees the tree the one before built: the
// store's 100,000 writes by key took 38 ms from those lists, 23 ms from
// merged ones, the map's 13 and 9.5 ms), and so do the read rows before they
// build the tree they read. Every peer of a row is treated alike.
void ConsolidateHeap() {
  void* block = malloc(4096);
  benchmark::DoNotOptimize(block);
  free(block);
}

// The write and load rows time the building of a tree, not its release:
// each iteration ends with the release of what it built and the merge of the
// freed blocks, outside the timing, and the release's own time is reported
// per iteration as the row's "release_ms" counter. Timed, the merge alone
// took a tenth of the store's 100,000-value load.
class UntimedRelease {
 public:
  explicit UntimedRelease(benchmark::State& state) : state_(state), seconds_(0) {
    ConsolidateHeap();
  }
  ~UntimedRelease() {
    if (state_.iterations() != 0) state_.counters["release_ms"] = 1e3 * seconds_ / state_.iterations();
  }
  template <class Release>
  void operator()(Release release) {
    state_.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    release();
    seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ConsolidateHeap();
    state_.ResumeTiming();
  }

 private:
  benchmark::State& state_;
  double seconds_;
};

// Reports the page faults per iteration of a row as its "faults" counter.
class FaultCounter {
 public:
  explicit FaultCounter(benchmark::State& state) : state_(state), start_(Faults()) {}
  ~FaultCounter() {
    if (state_.iterations() != 0)
      state_.counters["faults"] = static_cast<double>(Faults() - start_) / state_.iterations();
  }

 private:
  static int64_t Faults() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
  }
  benchmark::State& state_;
  int64_t start_;
};

// ------------------------------------------------------------------ store ---

// Set once this process has built a store. The store's block pool keeps what
// a freed store leaves for later stores, so a memory row measured in a child
// of such a process would see its tree served from pages already resident.
bool g_storeBuilt = false;

CFakeRegistry NewStore() {
  g_storeBuilt = true;
  CFakeRegistry store(CFakeRegistry::closed_t{});
  store.Reset();
  return store;
}

void FillStore(CFakeRegistry& store, const Tree& tree) {
  const std::vector<Entry>& entries = tree.sorted;
  for (size_t i = 0; i < entries.size(); i += kValuesPerKey) {
    CFakeRegistry key = store.GainSubkey(tree.PathEx(entries[i]));
    for (size_t j = i; j < i + kValuesPerKey; ++j)
      key.WriteValue(tree.NameEx(entries[j]), entries[j].value);
  }
}

// Every value below key, through the cursors: each name as the cursor hands
// it out and its value read by that name; sums values and name lengths. As
// MapVisit, one name string serves the whole walk.
void StoreVisit(CFakeRegistry& key, stringEx& name, uint64_t& sum) {
  CFakeRegistry::EnumCursor values;
  while (key.EnumValue(values, name)) {
    uint32_t value = 0;
    key.ReadValue(name, value);
    sum += value + name.size();
  }
  CFakeRegistry::EnumCursor subkeys;
  while (key.EnumSubkey(subkeys, name)) {
    CFakeRegistry sub = key.ObtainSubkey(name);
    sum += name.size();
    StoreVisit(sub, name, sum);
  }
}

void BM_StoreWriteByKey(benchmark::State& state) {
  const Tree& tree = TreeOf(state);
  UntimedRelease release(state);
  for (auto _ : state) {
    CFakeRegistry store = NewStore();
    FillStore(store, tree);
    benchmark::DoNotOptimize(store);
    release([&store] { store.Close(false); });
  }
  Items(state);
}

void BM_StoreWriteByPath(benchmark::State& state) {
  const Tree& tree = TreeOf(state);
  const std::vector<Entry>& entries = InOrder(state);
  UntimedRelease release(state);
  for (auto _ : state) {
    CFakeRegistry store = NewStore();
    for (const Entry& e : entries)
      store.GainSubkey(tree.PathEx(e)).WriteValue(tree.NameEx(e), e.value);
    benchmark::DoNotOptimize(store);
    release([&store] { store.Close(false); });
  }
  Items(state);
}

void BM_StoreReadByPath(benchmark::State& state) {
  const Tree& tree = TreeOf(state);
  const std::vector<Entry>& entries = InOrder(state);
  ConsolidateHeap();
  CFakeRegistry store = NewStore();
  FillStore(store, tree);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const Entry& e : entries) {
      uint32_t v = 0;
      store.ReadSubkeyValue(tree.PathEx(e), tree.NameEx(e), v, 0u);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  Items(state);
}

void BM_StoreEnumerate(benchmark::State& state) {
  const Tree& tree = TreeOf(state);
  ConsolidateHeap();
  CFakeRegistry store = NewStore();
  FillStore(store, tree);
  for (auto _ : state) {
    uint64_t sum = 0;
    stringEx name;
    StoreVisit(store, name, sum);
    benchmark::DoNotOptimize(sum);
  }
  Items(state);
}

void BM_StoreSaveMemory(benchmark::State& state) {
  CFakeRegistry store = NewStore();
  FillStore(store, TreeOf(state));
  Kelu::byteEx image;
  for (auto _ : state) {
    store.Save(image);
    benchmark::DoNotOptimize(image.data());
  }
  state.counters["bytes"] = static_cast<double>(image.size());
  Items(state);
}

void BM_StoreLoadMemory(benchmark::State& state) {
  Kelu::byteEx image;
  {
    CFakeRegistry store = NewStore();
    FillStore(store, TreeOf(state));
    store.Save(image);
  }
  FaultCounter faults(state);
  UntimedRelease release(state);
  for (auto _ : state) {
    CFakeRegistry loaded(CFakeRegistry::closed_t{});
    loaded.Open(image);
    benchmark::DoNotOptimize(loaded);
    release([&loaded] { loaded.Close(false); });
  }
  Items(state);
}

void BM_StoreSaveFile(benchmark::State& state) {
  CFakeRegistry store = NewStore();
  FillStore(store, TreeOf(state));
  const std::string file = ScratchFile("store.bin");
  for (auto _ : state) store.Save(stringEx(file.c_str()), 0);
  store.SetWorkingFile(stringEx());
  unlink(file.c_str());
  Items(state);
}

void BM_StoreLoadFile(benchmark::State& state) {
  const std::string file = ScratchFile("store-load.bin");
  {
    CFakeRegistry store = NewStore();
    FillStore(store, TreeOf(state));
    store.Save(stringEx(file.c_str()), 0);
    store.SetWorkingFile(stringEx());
  }
  FaultCounter faults(state);
  UntimedRelease release(state);
  for (auto _ : state) {
    CFakeRegistry loaded(CFakeRegistry::closed_t{});
    loaded.Open(file.c_str(), 0);
    loaded.SetWorkingFile(stringEx());
    benchmark::DoNotOptimize(loaded);
    release([&loaded] { loaded.Close(false); });
  }
  unlink(file.c_str());
  Items(state);
}

// -------------------------------------------------------------------- map ---

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

struct MapNode {
  std::map<std::string, uint32_t, CaseLess> values;
  std::map<std::string, std::unique_ptr<MapNode>, CaseLess> subkeys;
};

// The node at path, created on the way when create; null when missing.
MapNode* MapWalk(MapNode& root, const std::string& path, bool create) {
  MapNode* node = &root;
  size_t pos = 0;
  std::string part;
  while (pos <= path.size()) {
    size_t end = path.find('\\', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) {
      part.assign(path, pos, end - pos);
      auto it = node->subkeys.find(part);
      if (it == node->subkeys.end()) {
        if (!create) return nullptr;
        it = node->subkeys.emplace(part, std::unique_ptr<MapNode>(new MapNode())).first;
      }
      node = it->second.get();
    }
    pos = end + 1;
  }
  return node;
}

void FillMap(MapNode& root, const Tree& tree) {
  const std::vector<Entry>& entries = tree.sorted;
  for (size_t i = 0; i < entries.size(); i += kValuesPerKey) {
    MapNode* key = MapWalk(root, tree.Path(entries[i]), true);
    for (size_t j = i; j < i + kValuesPerKey; ++j)
      key->values[tree.NameOf(entries[j])] = entries[j].value;
  }
}

// As StoreVisit: each name is handed out as a copy in the caller's string.
void MapVisit(const MapNode& node, std::string& name, uint64_t& sum) {
  for (const auto& v : node.values) {
    name = v.first;
    sum += v.second + name.size();
  }
  for (const auto& k : node.subkeys) {
    name = k.first;
    sum += name.size();
    MapVisit(*k.second, name, sum);
  }
}

// Frees everything below root.
void ReleaseMap(MapNode& root) {
  root.values.clear();
  root.subkeys.clear();
}

void BM_MapWriteByKey(benchmark::State& state) {
  const Tree& tree = TreeOf(state);
  UntimedRelease release(state);
  for (auto _ : state) {
    MapNode root;
    FillMap(root, tree);
    benchmark::DoNotOptimize(root);
    release([&root] { ReleaseMap(root); });
  }
  Items(state);
}

void BM_MapWriteByPath(benchmark::State& state) {
  const Tree& tree = TreeOf(state);
  const std::vector<Entry>& entries = InOrder(state);
  UntimedRelease release(state);
  for (auto _ : state) {
    MapNode root;
    for (const Entry& e : entries) MapWalk(root, tree.Path(e), true)->values[tree.NameOf(e)] = e.value;
    benchmark::DoNotOptimize(root);
    release([&root] { ReleaseMap(root); });
  }
  Items(state);
}

void BM_MapReadByPath(benchmark::State& state) {
  const Tree& tree = TreeOf(state);
  const std::vector<Entry>& entries = InOrder(state);
  ConsolidateHeap();
  MapNode root;
  FillMap(root, tree);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const Entry& e : entries) {
      MapNode* key = MapWalk(root, tree.Path(e), false);
      if (key == nullptr) continue;
      auto it = key->values.find(tree.NameOf(e));
      sum += it == key->values.end() ? 0 : it->second;
    }
    benchmark::DoNotOptimize(sum);
  }
  Items(state);
}

void BM_MapEnumerate(benchmark::State& state) {
  const Tree& tree = TreeOf(state);
  ConsolidateHeap();
  MapNode root;
  FillMap(root, tree);
  for (auto _ : state) {
    uint64_t sum = 0;
    std::string name;
    MapVisit(root, name, sum);
    benchmark::DoNotOptimize(sum);
  }
  Items(state);
}

// The hand-made image of the map tree.
void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void PutName(std::string& out, const std::string& name) {
  PutU32(out, static_cast<uint32_t>(name.size()));
  out += name;
}

void MapCompile(const MapNode& node, std::string& out) {
  PutU32(out, static_cast<uint32_t>(node.values.size()));
  for (const auto& v : node.values) {
    PutName(out, v.first);
    PutU32(out, v.second);
  }
  PutU32(out, static_cast<uint32_t>(node.subkeys.size()));
  for (const auto& k : node.subkeys) {
    PutName(out, k.first);
    MapCompile(*k.second, out);
  }
}

// Reads with every length checked against the bytes left; false when short.
struct FlatReader {
  const char* p;
  const char* end;
  bool U32(uint32_t& v) {
    if (end - p < 4) return false;
    memcpy(&v, p, 4);
    p += 4;
    return true;
  }
  bool Name(std::string& name) {
    uint32_t n;
    if (!U32(n) || static_cast<size_t>(end - p) < n) return false;
    name.assign(p, n);
    p += n;
    return true;
  }
};

bool MapParse(FlatReader& in, MapNode& node, int depth) {
  if (depth > 256) return false;
  uint32_t values;
  if (!in.U32(values)) return false;
  std::string name;
  for (uint32_t i = 0; i < values; ++i) {
    uint32_t value;
    if (!in.Name(name) || !in.U32(value)) return false;
    node.values.emplace_hint(node.values.end(), std::move(name), value);
  }
  uint32_t subkeys;
  if (!in.U32(subkeys)) return false;
  for (uint32_t i = 0; i < subkeys; ++i) {
    if (!in.Name(name)) return false;
    std::unique_ptr<MapNode> sub(new MapNode());
    if (!MapParse(in, *sub, depth + 1)) return false;
    node.subkeys.emplace_hint(node.subkeys.end(), std::move(name), std::move(sub));
  }
  return true;
}

std::string MapImage(const Tree& tree) {
  MapNode root;
  FillMap(root, tree);
  std::string image;
  MapCompile(root, image);
  return image;
}

void BM_MapSaveMemory(benchmark::State& state) {
  MapNode root;
  FillMap(root, TreeOf(state));
  std::string image;
  for (auto _ : state) {
    image.clear();
    MapCompile(root, image);
    benchmark::DoNotOptimize(image.data());
  }
  state.counters["bytes"] = static_cast<double>(image.size());
  Items(state);
}

void BM_MapLoadMemory(benchmark::State& state) {
  const std::string image = MapImage(TreeOf(state));
  FaultCounter faults(state);
  UntimedRelease release(state);
  for (auto _ : state) {
    MapNode loaded;
    FlatReader in{image.data(), image.data() + image.size()};
    if (!MapParse(in, loaded, 0)) abort();
    benchmark::DoNotOptimize(loaded);
    release([&loaded] { ReleaseMap(loaded); });
  }
  Items(state);
}

// To a file: the image written in one go and forced to the device, as the
// store does.
void BM_MapSaveFile(benchmark::State& state) {
  MapNode root;
  FillMap(root, TreeOf(state));
  const std::string file = ScratchFile("map.bin");
  std::string image;
  for (auto _ : state) {
    image.clear();
    MapCompile(root, image);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) abort();
    fsync(fd);
    close(fd);
  }
  unlink(file.c_str());
  Items(state);
}

void BM_MapLoadFile(benchmark::State& state) {
  const std::string file = ScratchFile("map-load.bin");
  {
    const std::string image = MapImage(TreeOf(state));
    FILE* f = fopen(file.c_str(), "wb");
    fwrite(image.data(), 1, image.size(), f);
    fclose(f);
  }
  FaultCounter faults(state);
  UntimedRelease release(state);
  for (auto _ : state) {
    const int fd = open(file.c_str(), O_RDONLY);
    const off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    std::string image(static_cast<size_t>(size), '\0');
    if (read(fd, &image[0], image.size()) != static_cast<ssize_t>(size)) abort();
    close(fd);
    MapNode loaded;
    FlatReader in{image.data(), image.data() + image.size()};
    if (!MapParse(in, loaded, 0)) abort();
    benchmark::DoNotOptimize(loaded);
    // The read buffer goes within the timing, as the store's own does.
    release([&loaded] { ReleaseMap(loaded); });
  }
  unlink(file.c_str());
  Items(state);
}

// ----------------------------------------------------------------- sqlite ---
#ifdef KELU_HAVE_SQLITE3

struct Db {
  explicit Db(const char* where = ":memory:") {
    sqlite3_open(where, &db);
    sqlite3_exec(db,
                 "CREATE TABLE kv(path TEXT COLLATE NOCASE, name TEXT COLLATE NOCASE, value "
                 "INTEGER, PRIMARY KEY(path, name)) WITHOUT ROWID",
                 nullptr, nullptr, nullptr);
  }
  ~Db() { sqlite3_close(db); }
  void Fill(const Tree& tree, const std::vector<Entry>& entries) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES(?, ?, ?)", -1, &insert, nullptr);
    for (const Entry& e : entries) {
      const std::string& path = tree.Path(e);
      const std::string& name = tree.NameOf(e);
      sqlite3_bind_text(insert, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 3, e.value);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3* db = nullptr;
};

void BM_SqliteWriteByPath(benchmark::State& state) {
  const std::vector<Entry>& entries = InOrder(state);
  UntimedRelease release(state);
  for (auto _ : state) {
    std::unique_ptr<Db> db(new Db());
    db->Fill(TreeOf(state), entries);
    release([&db] { db.reset(); });
  }
  Items(state);
}

void BM_SqliteReadByPath(benchmark::State& state) {
  const Tree& tree = TreeOf(state);
  const std::vector<Entry>& entries = InOrder(state);
  Db db;
  db.Fill(TreeOf(state), TreeOf(state).sorted);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db.db, "SELECT value FROM kv WHERE path = ? AND name = ?", -1, &select,
                     nullptr);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const Entry& e : entries) {
      const std::string& path = tree.Path(e);
      const std::string& name = tree.NameOf(e);
      sqlite3_bind_text(select, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
      sqlite3_bind_text(select, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      if (sqlite3_step(select) == SQLITE_ROW) sum += sqlite3_column_int64(select, 0);
      sqlite3_reset(select);
    }
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(select);
  Items(state);
}

void BM_SqliteEnumerate(benchmark::State& state) {
  Db db;
  db.Fill(TreeOf(state), TreeOf(state).sorted);
  sqlite3_stmt* all = nullptr;
  sqlite3_prepare_v2(db.db, "SELECT path, name, value FROM kv ORDER BY path, name", -1, &all,
                     nullptr);
  for (auto _ : state) {
    uint64_t sum = 0;
    while (sqlite3_step(all) == SQLITE_ROW) {
      sum += static_cast<uint64_t>(sqlite3_column_int64(all, 2)) + sqlite3_column_bytes(all, 1);
    }
    sqlite3_reset(all);
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(all);
  Items(state);
}

void SqliteInsertAll(const char* where, const Tree& tree) {
  Db db(where);
  db.Fill(tree, tree.sorted);
}

void SqliteSelectAll(sqlite3* db, size_t rowCount) {
  sqlite3_stmt* all = nullptr;
  sqlite3_prepare_v2(db, "SELECT path, name, value FROM kv", -1, &all, nullptr);
  std::vector<std::pair<std::pair<std::string, std::string>, uint32_t>> rows;
  rows.reserve(rowCount);
  while (sqlite3_step(all) == SQLITE_ROW) {
    rows.emplace_back(
        std::make_pair(std::string(reinterpret_cast<const char*>(sqlite3_column_text(all, 0))),
                       std::string(reinterpret_cast<const char*>(sqlite3_column_text(all, 1)))),
        static_cast<uint32_t>(sqlite3_column_int64(all, 2)));
  }
  sqlite3_finalize(all);
  benchmark::DoNotOptimize(rows.data());
}

void BM_SqliteInsertAllMemory(benchmark::State& state) {
  for (auto _ : state) SqliteInsertAll(":memory:", TreeOf(state));
  Items(state);
}

void BM_SqliteSelectAllMemory(benchmark::State& state) {
  Db db;
  db.Fill(TreeOf(state), TreeOf(state).sorted);
  for (auto _ : state) SqliteSelectAll(db.db, TreeOf(state).sorted.size());
  Items(state);
}

void BM_SqliteInsertAllFile(benchmark::State& state) {
  const std::string file = ScratchFile("kv.sqlite");
  for (auto _ : state) {
    unlink(file.c_str());
    SqliteInsertAll(file.c_str(), TreeOf(state));
  }
  unlink(file.c_str());
  Items(state);
}

void BM_SqliteSelectAllFile(benchmark::State& state) {
  const std::string file = ScratchFile("kv-load.sqlite");
  unlink(file.c_str());
  SqliteInsertAll(file.c_str(), TreeOf(state));
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    SqliteSelectAll(db, TreeOf(state).sorted.size());
    sqlite3_close(db);
  }
  unlink(file.c_str());
  Items(state);
}

#endif  // KELU_HAVE_SQLITE3

// ----------------------------------------------------------------- memory ---

constexpr uint32_t kMemoryKeys = 1000000;
constexpr int kMemoryLevels = 6;

using kelu_bench::ChildPeak;

void ReportPeak(benchmark::State& state, const std::function<void()>& prepare,
                const std::function<void()>& build) {
  if (g_storeBuilt) {
    state.SkipWithError(
        "a store was built in this process already: the memory rows run first or alone "
        "(--benchmark_filter=BM_Memory)");
    return;
  }
  int64_t grown = -1;
  for (auto _ : state) grown = ChildPeak(prepare, build);
  if (grown < 0) state.SkipWithError("the measuring child failed");
  state.counters["bytes_per_key"] = static_cast<double>(grown) / kMemoryKeys;
  state.counters["MiB"] = static_cast<double>(grown) / (1024.0 * 1024.0);
}

void FillMemoryStore(CFakeRegistry& store) {
  std::string path;
  const stringEx name("Value");
  for (uint32_t k = 0; k < kMemoryKeys; ++k) {
    KeyPath(path, k, kMemoryLevels);
    store.GainSubkey(stringEx(path.c_str())).WriteValue(name, k);
  }
}

void BM_MemoryStoreInserts(benchmark::State& state) {
  ReportPeak(
      state, [] {},
      [] {
        CFakeRegistry store = NewStore();
        FillMemoryStore(store);
        benchmark::DoNotOptimize(store);
      });
}

void BM_MemoryStoreLoad(benchmark::State& state) {
  // The image is made by a child of its own, so that this process's heap
  // holds nothing of the store it was made from.
  const std::string file = ScratchFile("memory-store.bin");
  ChildPeak([] {},
            [&file] {
              CFakeRegistry store = NewStore();
              FillMemoryStore(store);
              store.Save(stringEx(file.c_str()), 0);
              store.SetWorkingFile(stringEx());
            });
  Kelu::byteEx image;
  ReportPeak(
      state,
      [&] {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        image.assign(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      },
      [&image] {
        CFakeRegistry store(CFakeRegistry::closed_t{});
        store.Open(image);
        benchmark::DoNotOptimize(store);
      });
  unlink(file.c_str());
}

void BM_MemoryMap(benchmark::State& state) {
  ReportPeak(
      state, [] {},
      [] {
        std::map<std::string, std::string> map;
        std::string path;
        for (uint32_t k = 0; k < kMemoryKeys; ++k) {
          KeyPath(path, k, kMemoryLevels);
          map.emplace(path, std::string(reinterpret_cast<const char*>(&k), sizeof k));
        }
        benchmark::DoNotOptimize(map);
      });
}

#ifdef KELU_HAVE_SQLITE3
void BM_MemorySqlite(benchmark::State& state) {
  ReportPeak(
      state, [] {},
      [] {
        sqlite3* db = nullptr;
        sqlite3_open(":memory:", &db);
        sqlite3_exec(db,
                     "CREATE TABLE kv(path TEXT COLLATE NOCASE PRIMARY KEY, value INTEGER) "
                     "WITHOUT ROWID",
                     nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO kv VALUES(?, ?)", -1, &insert, nullptr);
        std::string path;
        for (uint32_t k = 0; k < kMemoryKeys; ++k) {
          KeyPath(path, k, kMemoryLevels);
          sqlite3_bind_text(insert, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
          sqlite3_bind_int64(insert, 2, k);
          sqlite3_step(insert);
          sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
      });
}
#endif  // KELU_HAVE_SQLITE3

// The rows of one kind side by side: store, map, SQLite.
#define KELU_ORDERS(b)                                                                           \
  b->ArgNames({"shuffled", "values"})                                                            \
      ->ArgsProduct({{0, 1}, {kSmall, kLarge}})                                                  \
      ->Unit(benchmark::kMillisecond)
#define KELU_ROW(b) b->ArgName("values")->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)
#define KELU_MEMORY(b) b->Iterations(1)->Unit(benchmark::kMillisecond)

// The memory rows first: see g_storeBuilt.
KELU_MEMORY(BENCHMARK(BM_MemoryStoreInserts));
KELU_MEMORY(BENCHMARK(BM_MemoryStoreLoad));
KELU_MEMORY(BENCHMARK(BM_MemoryMap));
#ifdef KELU_HAVE_SQLITE3
KELU_MEMORY(BENCHMARK(BM_MemorySqlite));
#endif

KELU_ROW(BENCHMARK(BM_StoreWriteByKey));
KELU_ROW(BENCHMARK(BM_MapWriteByKey));
KELU_ORDERS(BENCHMARK(BM_StoreWriteByPath));
KELU_ORDERS(BENCHMARK(BM_MapWriteByPath));
#ifdef KELU_HAVE_SQLITE3
KELU_ORDERS(BENCHMARK(BM_SqliteWriteByPath));
#endif
KELU_ORDERS(BENCHMARK(BM_StoreReadByPath));
KELU_ORDERS(BENCHMARK(BM_MapReadByPath));
#ifdef KELU_HAVE_SQLITE3
KELU_ORDERS(BENCHMARK(BM_SqliteReadByPath));
#endif
KELU_ROW(BENCHMARK(BM_StoreEnumerate));
KELU_ROW(BENCHMARK(BM_MapEnumerate));
#ifdef KELU_HAVE_SQLITE3
KELU_ROW(BENCHMARK(BM_SqliteEnumerate));
#endif
KELU_ROW(BENCHMARK(BM_StoreSaveMemory));
KELU_ROW(BENCHMARK(BM_MapSaveMemory));
#ifdef KELU_HAVE_SQLITE3
KELU_ROW(BENCHMARK(BM_SqliteInsertAllMemory));
#endif
KELU_ROW(BENCHMARK(BM_StoreLoadMemory));
KELU_ROW(BENCHMARK(BM_MapLoadMemory));
#ifdef KELU_HAVE_SQLITE3
KELU_ROW(BENCHMARK(BM_SqliteSelectAllMemory));
#endif
KELU_ROW(BENCHMARK(BM_StoreSaveFile));
KELU_ROW(BENCHMARK(BM_MapSaveFile));
#ifdef KELU_HAVE_SQLITE3
KELU_ROW(BENCHMARK(BM_SqliteInsertAllFile));
#endif
KELU_ROW(BENCHMARK(BM_StoreLoadFile));
KELU_ROW(BENCHMARK(BM_MapLoadFile));
#ifdef KELU_HAVE_SQLITE3
KELU_ROW(BENCHMARK(BM_SqliteSelectAllFile));
#endif

}  // namespace
