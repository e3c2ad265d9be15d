// The configuration store against two peers on one tree of 100,000 values:
// 10,000 keys four levels deep (ten subkeys per key) with ten 32-bit values
// each, so every value sits at depth 5.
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
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

struct Entry {
  std::string path;
  std::string name;
  stringEx pathEx;
  stringEx nameEx;
  uint32_t value;
};

// Tree order: keys in order, the ten values of a key in a row.
const std::vector<Entry>& Sorted() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    out.reserve(100000);
    uint32_t n = 0;
    for (int a = 0; a < kFanOut; ++a)
      for (int b = 0; b < kFanOut; ++b)
        for (int c = 0; c < kFanOut; ++c)
          for (int d = 0; d < kFanOut; ++d) {
            const std::string path = "Level1_" + std::to_string(a) + "\\Key2_" + std::to_string(b) +
                                     "\\Node3_" + std::to_string(c) + "\\Leaf4_" +
                                     std::to_string(d);
            for (int v = 0; v < kValuesPerKey; ++v) {
              const std::string name = "Value_" + std::to_string(v);
              out.push_back(Entry{path, name, stringEx(path.c_str()), stringEx(name.c_str()), n++});
            }
          }
    return out;
  }();
  return entries;
}

// The same entries in one fixed random order.
const std::vector<Entry>& Shuffled() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out = Sorted();
    std::mt19937 random(37);
    std::shuffle(out.begin(), out.end(), random);
    return out;
  }();
  return entries;
}

const std::vector<Entry>& InOrder(const benchmark::State& state) {
  return state.range(0) == 0 ? Sorted() : Shuffled();
}

void Items(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Sorted().size()));
}

std::string ScratchFile(const char* name) { return kelu_bench::ScratchDir() + "/" + name; }

// ------------------------------------------------------------------ store ---

CFakeRegistry NewStore() {
  CFakeRegistry store(CFakeRegistry::closed_t{});
  store.Reset();
  return store;
}

void FillStore(CFakeRegistry& store) {
  const std::vector<Entry>& entries = Sorted();
  for (size_t i = 0; i < entries.size(); i += kValuesPerKey) {
    CFakeRegistry key = store.GainSubkey(entries[i].pathEx);
    for (size_t j = i; j < i + kValuesPerKey; ++j)
      key.WriteValue(entries[j].nameEx, entries[j].value);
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
  Sorted();
  for (auto _ : state) {
    CFakeRegistry store = NewStore();
    FillStore(store);
    benchmark::DoNotOptimize(store);
  }
  Items(state);
}

void BM_StoreWriteByPath(benchmark::State& state) {
  const std::vector<Entry>& entries = InOrder(state);
  for (auto _ : state) {
    CFakeRegistry store = NewStore();
    for (const Entry& e : entries) store.GainSubkey(e.pathEx).WriteValue(e.nameEx, e.value);
    benchmark::DoNotOptimize(store);
  }
  Items(state);
}

void BM_StoreReadByPath(benchmark::State& state) {
  const std::vector<Entry>& entries = InOrder(state);
  CFakeRegistry store = NewStore();
  FillStore(store);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const Entry& e : entries) {
      uint32_t v = 0;
      store.ReadSubkeyValue(e.pathEx, e.nameEx, v, 0u);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  Items(state);
}

void BM_StoreEnumerate(benchmark::State& state) {
  CFakeRegistry store = NewStore();
  FillStore(store);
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
  FillStore(store);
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
    FillStore(store);
    store.Save(image);
  }
  for (auto _ : state) {
    CFakeRegistry loaded(CFakeRegistry::closed_t{});
    loaded.Open(image);
    benchmark::DoNotOptimize(loaded);
  }
  Items(state);
}

void BM_StoreSaveFile(benchmark::State& state) {
  CFakeRegistry store = NewStore();
  FillStore(store);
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
    FillStore(store);
    store.Save(stringEx(file.c_str()), 0);
    store.SetWorkingFile(stringEx());
  }
  for (auto _ : state) {
    CFakeRegistry loaded(CFakeRegistry::closed_t{});
    loaded.Open(file.c_str(), 0);
    loaded.SetWorkingFile(stringEx());
    benchmark::DoNotOptimize(loaded);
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

void FillMap(MapNode& root) {
  const std::vector<Entry>& entries = Sorted();
  for (size_t i = 0; i < entries.size(); i += kValuesPerKey) {
    MapNode* key = MapWalk(root, entries[i].path, true);
    for (size_t j = i; j < i + kValuesPerKey; ++j) key->values[entries[j].name] = entries[j].value;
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

void BM_MapWriteByKey(benchmark::State& state) {
  Sorted();
  for (auto _ : state) {
    MapNode root;
    FillMap(root);
    benchmark::DoNotOptimize(root);
  }
  Items(state);
}

void BM_MapWriteByPath(benchmark::State& state) {
  const std::vector<Entry>& entries = InOrder(state);
  for (auto _ : state) {
    MapNode root;
    for (const Entry& e : entries) MapWalk(root, e.path, true)->values[e.name] = e.value;
    benchmark::DoNotOptimize(root);
  }
  Items(state);
}

void BM_MapReadByPath(benchmark::State& state) {
  const std::vector<Entry>& entries = InOrder(state);
  MapNode root;
  FillMap(root);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const Entry& e : entries) {
      MapNode* key = MapWalk(root, e.path, false);
      if (key == nullptr) continue;
      auto it = key->values.find(e.name);
      sum += it == key->values.end() ? 0 : it->second;
    }
    benchmark::DoNotOptimize(sum);
  }
  Items(state);
}

void BM_MapEnumerate(benchmark::State& state) {
  MapNode root;
  FillMap(root);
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

std::string MapImage() {
  MapNode root;
  FillMap(root);
  std::string image;
  MapCompile(root, image);
  return image;
}

void BM_MapSaveMemory(benchmark::State& state) {
  MapNode root;
  FillMap(root);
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
  const std::string image = MapImage();
  for (auto _ : state) {
    MapNode loaded;
    FlatReader in{image.data(), image.data() + image.size()};
    if (!MapParse(in, loaded, 0)) abort();
    benchmark::DoNotOptimize(loaded);
  }
  Items(state);
}

// To a file: the image written in one go and forced to the device, as the
// store does.
void BM_MapSaveFile(benchmark::State& state) {
  MapNode root;
  FillMap(root);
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
    const std::string image = MapImage();
    FILE* f = fopen(file.c_str(), "wb");
    fwrite(image.data(), 1, image.size(), f);
    fclose(f);
  }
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
  void Fill(const std::vector<Entry>& entries) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES(?, ?, ?)", -1, &insert, nullptr);
    for (const Entry& e : entries) {
      sqlite3_bind_text(insert, 1, e.path.data(), static_cast<int>(e.path.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, e.name.data(), static_cast<int>(e.name.size()), SQLITE_STATIC);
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
  for (auto _ : state) {
    Db db;
    db.Fill(entries);
  }
  Items(state);
}

void BM_SqliteReadByPath(benchmark::State& state) {
  const std::vector<Entry>& entries = InOrder(state);
  Db db;
  db.Fill(Sorted());
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db.db, "SELECT value FROM kv WHERE path = ? AND name = ?", -1, &select,
                     nullptr);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const Entry& e : entries) {
      sqlite3_bind_text(select, 1, e.path.data(), static_cast<int>(e.path.size()), SQLITE_STATIC);
      sqlite3_bind_text(select, 2, e.name.data(), static_cast<int>(e.name.size()), SQLITE_STATIC);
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
  db.Fill(Sorted());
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

void SqliteInsertAll(const char* where) {
  Db db(where);
  db.Fill(Sorted());
}

void SqliteSelectAll(sqlite3* db) {
  sqlite3_stmt* all = nullptr;
  sqlite3_prepare_v2(db, "SELECT path, name, value FROM kv", -1, &all, nullptr);
  std::vector<std::pair<std::pair<std::string, std::string>, uint32_t>> rows;
  rows.reserve(Sorted().size());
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
  for (auto _ : state) SqliteInsertAll(":memory:");
  Items(state);
}

void BM_SqliteSelectAllMemory(benchmark::State& state) {
  Db db;
  db.Fill(Sorted());
  for (auto _ : state) SqliteSelectAll(db.db);
  Items(state);
}

void BM_SqliteInsertAllFile(benchmark::State& state) {
  const std::string file = ScratchFile("kv.sqlite");
  for (auto _ : state) {
    unlink(file.c_str());
    SqliteInsertAll(file.c_str());
  }
  unlink(file.c_str());
  Items(state);
}

void BM_SqliteSelectAllFile(benchmark::State& state) {
  const std::string file = ScratchFile("kv-load.sqlite");
  unlink(file.c_str());
  SqliteInsertAll(file.c_str());
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    SqliteSelectAll(db);
    sqlite3_close(db);
  }
  unlink(file.c_str());
  Items(state);
}

#endif  // KELU_HAVE_SQLITE3

// The rows of one kind side by side: store, map, SQLite.
#define KELU_ORDERS(b) b->ArgName("shuffled")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
#define KELU_ROW(b) b->Unit(benchmark::kMillisecond)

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
