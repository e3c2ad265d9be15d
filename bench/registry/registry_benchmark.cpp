// The configuration store against two peers on one tree of 100,000 values:
// 10,000 keys four levels deep (ten subkeys per key) with ten values each, so
// every value sits at depth 5. Each peer writes every value, reads every value
// by its key path and value name, and enumerates every value with its path.
//   store:   CFakeRegistry, paths split on "\", names without regard to case
//   map:     a tree of std::map nodes with a case-insensitive comparator
//   sqlite:  an in-memory SQLite table (path, name) -> value, NOCASE keys
#include <benchmark/benchmark.h>
#include <strings.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// ----------------------------------------------------------------- sqlite ---
#ifdef KELU_HAVE_SQLITE3

struct Db {
  Db() {
    sqlite3_open(":memory:", &db);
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

BENCHMARK(BM_SqliteWriteAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteReadAllByPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteEnumerateAll)->Unit(benchmark::kMillisecond);

#endif  // KELU_HAVE_SQLITE3

}  // namespace
