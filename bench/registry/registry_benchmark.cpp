// The configuration store against two peers on one tree of 100,000 values:
// 10,000 keys four levels deep (ten subkeys per key) with ten values each, so
// every value sits at depth 5. Each peer writes every value, reads every value
// by its key path and value name, and enumerates every value with its path.
//   store:   CFakeRegistry, paths split on "\", names without regard to case
//   map:     a tree of std::map nodes with a case-insensitive comparator
//   sqlite:  an in-memory SQLite table (path, name) -> value, NOCASE keys
// Then the persistent forms: the store's binary image saved and loaded in
// memory and through a file (the file save includes its fsync), the std::map
// tree written and read with the same elements (one nested image per key,
// CISXFWriter / CISXFReader over memory), and SQLite saving in one
// transaction of inserts and loading with a read of the whole table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/byteio.h"
#include "isxf/isxfreader.h"
#include "isxf/isxfwriter.h"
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

const std::vector<Entry>& Entries() {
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

// ------------------------------------------------------------------ store ---

void FillStore(CFakeRegistry& store) {
  const std::vector<Entry>& entries = Entries();
  for (size_t i = 0; i < entries.size(); i += kValuesPerKey) {
    CFakeRegistry key = store.GainSubkey(entries[i].pathEx);
    for (size_t j = i; j < i + kValuesPerKey; ++j)
      key.WriteValue(entries[j].nameEx, entries[j].value);
  }
}

void BM_StoreWriteAll(benchmark::State& state) {
  Entries();
  for (auto _ : state) {
    CFakeRegistry store;
    store.Reset();
    FillStore(store);
    benchmark::DoNotOptimize(store);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

// Every value through the path form, walking the path for each value.
void BM_StoreWriteAllByPath(benchmark::State& state) {
  for (auto _ : state) {
    CFakeRegistry store;
    store.Reset();
    for (const Entry& e : Entries()) store.GainSubkey(e.pathEx).WriteValue(e.nameEx, e.value);
    benchmark::DoNotOptimize(store);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_StoreReadAllByPath(benchmark::State& state) {
  CFakeRegistry store;
  store.Reset();
  FillStore(store);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const Entry& e : Entries()) {
      uint32_t v = 0;
      store.ReadSubkeyValue(e.pathEx, e.nameEx, v, 0u);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_StoreEnumerateAll(benchmark::State& state) {
  CFakeRegistry store;
  store.Reset();
  FillStore(store);
  for (auto _ : state) {
    CFakeRegistry::ValueList all;
    store.GetAllValues(all, true);
    benchmark::DoNotOptimize(all.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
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
  const std::vector<Entry>& entries = Entries();
  for (size_t i = 0; i < entries.size(); i += kValuesPerKey) {
    MapNode* key = MapWalk(root, entries[i].path, true);
    for (size_t j = i; j < i + kValuesPerKey; ++j) key->values[entries[j].name] = entries[j].value;
  }
}

void MapEnumerate(const MapNode& node, const std::string& prefix,
                  std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& v : node.values) out.emplace_back(prefix, v.first);
  for (const auto& k : node.subkeys) MapEnumerate(*k.second, prefix + k.first + "\\", out);
}

void BM_MapWriteAll(benchmark::State& state) {
  Entries();
  for (auto _ : state) {
    MapNode root;
    FillMap(root);
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_MapWriteAllByPath(benchmark::State& state) {
  for (auto _ : state) {
    MapNode root;
    for (const Entry& e : Entries()) MapWalk(root, e.path, true)->values[e.name] = e.value;
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_MapReadAllByPath(benchmark::State& state) {
  MapNode root;
  FillMap(root);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const Entry& e : Entries()) {
      MapNode* key = MapWalk(root, e.path, false);
      if (key == nullptr) continue;
      auto it = key->values.find(e.name);
      sum += it == key->values.end() ? 0 : it->second;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_MapEnumerateAll(benchmark::State& state) {
  MapNode root;
  FillMap(root);
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> all;
    MapEnumerate(root, std::string(), all);
    benchmark::DoNotOptimize(all.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

BENCHMARK(BM_StoreWriteAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapWriteAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreWriteAllByPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapWriteAllByPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreReadAllByPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapReadAllByPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreEnumerateAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapEnumerateAll)->Unit(benchmark::kMillisecond);

// ----------------------------------------------------------- images ---

std::string ScratchFile(const char* name) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + name;
}

void BM_StoreSaveMemory(benchmark::State& state) {
  CFakeRegistry store;
  store.Reset();
  FillStore(store);
  Kelu::byteEx image;
  for (auto _ : state) {
    store.Save(image);
    benchmark::DoNotOptimize(image.data());
  }
  state.counters["bytes"] = static_cast<double>(image.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_StoreLoadMemory(benchmark::State& state) {
  Kelu::byteEx image;
  {
    CFakeRegistry store;
    store.Reset();
    FillStore(store);
    store.Save(image);
  }
  for (auto _ : state) {
    CFakeRegistry loaded(CFakeRegistry::closed_t{});
    loaded.Open(image);
    benchmark::DoNotOptimize(loaded);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_StoreSaveFile(benchmark::State& state) {
  CFakeRegistry store;
  store.Reset();
  FillStore(store);
  const std::string file = ScratchFile("kelu-bench-store.bin");
  for (auto _ : state) store.Save(stringEx(file.c_str()), 0);
  store.SetWorkingFile(stringEx());
  unlink(file.c_str());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_StoreLoadFile(benchmark::State& state) {
  const std::string file = ScratchFile("kelu-bench-store-load.bin");
  {
    CFakeRegistry store;
    store.Reset();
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
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

// The map tree in the store's element layout: tag, value count, void time
// stamp, (name, type 4, uint32) per value, subkey count, (name, nested
// image) per subkey.
void MapCompile(const MapNode& node, Kelu::CByteIO& out) {
  static const unsigned char kTag[2] = {0x46, 0x52};
  out.Write(kTag, 2);
  Kelu::CISXFWriter<Kelu::CByteIO> writer(out, Kelu::MIN_INT64);
  writer.PutSize(static_cast<uint32_t>(node.values.size()));
  writer.PutVoid();
  for (const auto& v : node.values) {
    writer.PutString(v.first.data(), static_cast<uint32_t>(v.first.size()));
    writer.PutSmallEnum(4);
    writer.PutUInt32(v.second);
  }
  writer.PutSize(static_cast<uint32_t>(node.subkeys.size()));
  Kelu::byteEx work;
  for (const auto& k : node.subkeys) {
    writer.PutString(k.first.data(), static_cast<uint32_t>(k.first.size()));
    work.clear();
    Kelu::CByteIO nested(&work);
    MapCompile(*k.second, nested);
    writer.PutBlob(work);
  }
}

void MapParse(Kelu::CByteIO& in, MapNode& node) {
  unsigned char tag[2];
  in.Read(tag, 2);
  Kelu::CISXFReader<Kelu::CByteIO> reader(in, Kelu::MIN_INT64);
  const uint32_t values = reader.GetSize();
  reader.GetUInt64();
  stringEx view;
  for (uint32_t i = 0; i < values; ++i) {
    reader.GetStringView(view);
    reader.GetSmallEnum();
    node.values.emplace_hint(node.values.end(), std::string(view.data(), view.size()),
                             reader.GetUInt32());
  }
  const uint32_t subkeys = reader.GetSize();
  Kelu::byteEx blob;
  for (uint32_t i = 0; i < subkeys; ++i) {
    reader.GetStringView(view);
    reader.GetBlob(blob);
    std::unique_ptr<MapNode> sub(new MapNode());
    Kelu::CByteIO nested(&blob);
    if (!blob.empty()) MapParse(nested, *sub);
    node.subkeys.emplace_hint(node.subkeys.end(), std::string(view.data(), view.size()),
                              std::move(sub));
  }
}

void BM_MapSaveMemory(benchmark::State& state) {
  MapNode root;
  FillMap(root);
  Kelu::byteEx image;
  for (auto _ : state) {
    image.clear();
    Kelu::CByteIO out(&image);
    MapCompile(root, out);
    benchmark::DoNotOptimize(image.data());
  }
  state.counters["bytes"] = static_cast<double>(image.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_MapLoadMemory(benchmark::State& state) {
  Kelu::byteEx image;
  {
    MapNode root;
    FillMap(root);
    Kelu::CByteIO out(&image);
    MapCompile(root, out);
  }
  for (auto _ : state) {
    MapNode loaded;
    Kelu::CByteIO in(&image);
    MapParse(in, loaded);
    benchmark::DoNotOptimize(loaded);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

// To a file: the image written in one go and forced to the device, as the
// store does.
void BM_MapSaveFile(benchmark::State& state) {
  MapNode root;
  FillMap(root);
  const std::string file = ScratchFile("kelu-bench-map.bin");
  Kelu::byteEx image;
  for (auto _ : state) {
    image.clear();
    Kelu::CByteIO out(&image);
    MapCompile(root, out);
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) abort();
    fsync(fd);
    close(fd);
  }
  unlink(file.c_str());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_MapLoadFile(benchmark::State& state) {
  const std::string file = ScratchFile("kelu-bench-map-load.bin");
  {
    MapNode root;
    FillMap(root);
    Kelu::byteEx image;
    Kelu::CByteIO out(&image);
    MapCompile(root, out);
    FILE* f = fopen(file.c_str(), "wb");
    fwrite(image.data(), 1, image.size(), f);
    fclose(f);
  }
  for (auto _ : state) {
    const int fd = open(file.c_str(), O_RDONLY);
    const off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    Kelu::byteEx image;
    image.reserve(static_cast<size_t>(size));
    image.set_size(static_cast<size_t>(
        read(fd, const_cast<unsigned char*>(image.data()), static_cast<size_t>(size))));
    close(fd);
    MapNode loaded;
    Kelu::CByteIO in(&image);
    MapParse(in, loaded);
    benchmark::DoNotOptimize(loaded);
  }
  unlink(file.c_str());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

BENCHMARK(BM_StoreSaveMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapSaveMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLoadMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapLoadMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreSaveFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapSaveFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreLoadFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapLoadFile)->Unit(benchmark::kMillisecond);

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
  void Fill() {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv VALUES(?, ?, ?)", -1, &insert, nullptr);
    for (const Entry& e : Entries()) {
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

void BM_SqliteWriteAll(benchmark::State& state) {
  for (auto _ : state) {
    Db db;
    db.Fill();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_SqliteReadAllByPath(benchmark::State& state) {
  Db db;
  db.Fill();
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db.db, "SELECT value FROM kv WHERE path = ? AND name = ?", -1, &select,
                     nullptr);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const Entry& e : Entries()) {
      sqlite3_bind_text(select, 1, e.path.data(), static_cast<int>(e.path.size()), SQLITE_STATIC);
      sqlite3_bind_text(select, 2, e.name.data(), static_cast<int>(e.name.size()), SQLITE_STATIC);
      if (sqlite3_step(select) == SQLITE_ROW) sum += sqlite3_column_int64(select, 0);
      sqlite3_reset(select);
    }
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(select);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_SqliteEnumerateAll(benchmark::State& state) {
  Db db;
  db.Fill();
  sqlite3_stmt* all = nullptr;
  sqlite3_prepare_v2(db.db, "SELECT path, name FROM kv ORDER BY path, name", -1, &all, nullptr);
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> out;
    while (sqlite3_step(all) == SQLITE_ROW) {
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(all, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(all, 1)));
    }
    sqlite3_reset(all);
    benchmark::DoNotOptimize(out.data());
  }
  sqlite3_finalize(all);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

// Saving: a new database of the table, every row inserted in one
// transaction; loading: every row of the table read out.
void SqliteSave(const char* where) {
  Db db(where);
  db.Fill();
}

void SqliteLoad(sqlite3* db) {
  sqlite3_stmt* all = nullptr;
  sqlite3_prepare_v2(db, "SELECT path, name, value FROM kv", -1, &all, nullptr);
  std::vector<std::pair<std::pair<std::string, std::string>, uint32_t>> rows;
  rows.reserve(Entries().size());
  while (sqlite3_step(all) == SQLITE_ROW) {
    rows.emplace_back(
        std::make_pair(std::string(reinterpret_cast<const char*>(sqlite3_column_text(all, 0))),
                       std::string(reinterpret_cast<const char*>(sqlite3_column_text(all, 1)))),
        static_cast<uint32_t>(sqlite3_column_int64(all, 2)));
  }
  sqlite3_finalize(all);
  benchmark::DoNotOptimize(rows.data());
}

void BM_SqliteSaveMemory(benchmark::State& state) {
  for (auto _ : state) SqliteSave(":memory:");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_SqliteLoadMemory(benchmark::State& state) {
  Db db;
  db.Fill();
  for (auto _ : state) SqliteLoad(db.db);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_SqliteSaveFile(benchmark::State& state) {
  const std::string file = ScratchFile("kelu-bench.sqlite");
  for (auto _ : state) {
    unlink(file.c_str());
    SqliteSave(file.c_str());
  }
  unlink(file.c_str());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

void BM_SqliteLoadFile(benchmark::State& state) {
  const std::string file = ScratchFile("kelu-bench-load.sqlite");
  unlink(file.c_str());
  SqliteSave(file.c_str());
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    SqliteLoad(db);
    sqlite3_close(db);
  }
  unlink(file.c_str());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Entries().size()));
}

BENCHMARK(BM_SqliteSaveMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteLoadMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteSaveFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteLoadFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteWriteAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteReadAllByPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteEnumerateAll)->Unit(benchmark::kMillisecond);

#endif  // KELU_HAVE_SQLITE3

}  // namespace
