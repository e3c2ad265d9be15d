// Helpers of the text-form tests: a sink that records each write (and can
// fail), a source over a text (that can fail), the bytes of a value, and a
// random store for round trips.
#ifndef KELU_TESTS_REGISTRY_REGTEXT_TEST_UTIL_H_
#define KELU_TESTS_REGISTRY_REGTEXT_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "data/dataobject.h"
#include "registry/reg_test_util.h"
#include "registry/registry.h"
#include "registry/rowcodec.h"

namespace reg_test {

// Keeps every write; throws ioExp 7 on call number failAt (0-based) only.
// With take set, call number n keeps at most take(n) of the bytes it is
// given and returns that count, as a pipe interrupted by a signal or a disk
// nearly full does (0: the sink takes nothing).
class RecordingSink : public Kelu::TDataSink {
 public:
  explicit RecordingSink(size_t failAt = static_cast<size_t>(-1)) : failAt_(failAt) {}
  bool IsOk() override { return true; }
  size_t Write(const void* buffer, size_t length) override {
    const size_t call = calls_++;
    if (call == failAt_) throw Kelu::ioExp(Kelu::stringEx("sink broke"), 7);
    if (take) length = std::min(length, take(call));
    writes.emplace_back(static_cast<const char*>(buffer), length);
    text.append(static_cast<const char*>(buffer), length);
    return length;
  }
  void Flush() override {}

  std::vector<std::string> writes;
  std::string text;
  std::function<size_t(size_t call)> take;

 private:
  size_t failAt_;
  size_t calls_ = 0;
};

// Serves text; throws ioExp 9 when a read reaches offset failAt.
class TextSource : public Kelu::TDataSource {
 public:
  explicit TextSource(std::string text, size_t failAt = static_cast<size_t>(-1))
      : text_(std::move(text)), pos_(0), failAt_(failAt) {}
  bool IsOk() override { return true; }
  bool IsEof() override { return pos_ >= text_.size(); }
  size_t Read(void* buffer, size_t length) override {
    if (pos_ >= failAt_) throw Kelu::ioExp(Kelu::stringEx("source broke"), 9);
    const size_t n = std::min(length, text_.size() - pos_);
    memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    ++reads;
    return n;
  }
  size_t reads = 0;

 private:
  std::string text_;
  size_t pos_;
  size_t failAt_;
};

inline Kelu::stringEx S(const std::string& s) { return Kelu::stringEx(s.data(), s.size()); }

// A literal's bytes, NULs included.
template <size_t N>
std::string Lit(const char (&s)[N]) {
  return std::string(s, N - 1);
}

// The stored type and bytes of a value.
inline std::string Raw(Kelu::CFakeRegistry& key, const std::string& name,
                       Kelu::RegValueType* type) {
  Kelu::byteEx data;
  key.ReadRawValue(S(name), data, *type);
  return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

inline std::string Text(Kelu::CFakeRegistry& key, const std::string& name) {
  Kelu::stringEx out;
  key.ReadValue(S(name), out, false);
  return Str(out);
}

// What random stores are made of. alphabet holds the bytes names, texts and
// items are drawn from; a form that cannot carry some of them (blanks at the
// ends of an INI text) says so through the flags.
struct RandomSpec {
  std::string alphabet;
  bool trimmedTexts = false;  // texts without blanks at either end
  bool emptySetItem = true;   // a set may end with an empty string (lost by CSV/INI)
  int depth = 3;
};

// A store with subkeys to spec.depth levels and one or more values of every
// type from T_STRING to T_BOOL whose texts a form can carry exactly (FLOAT
// values that "%g" prints exactly).
inline Kelu::CFakeRegistry RandomStore(uint32_t seed, const RandomSpec& spec) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto text = [&](size_t maxLen, bool trimmed) {
    std::string s;
    const size_t len = pick(maxLen + 1);
    for (size_t i = 0; i < len; ++i) s += spec.alphabet[pick(spec.alphabet.size())];
    if (trimmed) {
      while (!s.empty() && strchr("\t\n\v\r ", s.back()) != nullptr) s.pop_back();
      while (!s.empty() && (strchr("\t\n\v\r ", s.front()) != nullptr)) s.erase(0, 1);
      for (char& c : s)
        if (c == '\0') c = 'z';
    }
    return s;
  };
  auto name = [&]() {
    std::string n = text(6, spec.trimmedTexts);
    for (char& c : n)
      if (c == '\\') c = '/';
    return n;
  };
  Kelu::CFakeRegistry root = NewStore();
  std::vector<std::pair<Kelu::CFakeRegistry, int>> keys{{root, 0}};
  for (size_t k = 0; k < keys.size() && keys.size() < 12; ++k) {
    Kelu::CFakeRegistry key = keys[k].first;
    const int level = keys[k].second;
    const size_t values = pick(6);
    for (size_t v = 0; v < values; ++v) {
      const Kelu::stringEx vn = S(name());
      switch (pick(8)) {
        case 0:
          key.WriteValue(vn, S(text(12, spec.trimmedTexts)), false);
          break;
        case 1:
          key.WriteValue(vn, S(text(12, spec.trimmedTexts)), true);
          break;
        case 2: {
          std::string b = text(5, false);
          key.WriteValue(vn,
                         Kelu::byteEx(reinterpret_cast<const unsigned char*>(b.data()), b.size()));
          break;
        }
        case 3:
          key.WriteValue(vn, static_cast<uint32_t>(rng()));
          break;
        case 4:
          key.WriteValue(vn, (static_cast<uint64_t>(rng()) << 32) | rng());
          break;
        case 5:
          key.WriteValue(vn, static_cast<double>(static_cast<int>(pick(2000)) - 1000) / 8);
          break;
        case 6:
          key.WriteValue(vn, pick(2) == 0);
          break;
        default: {
          std::vector<Kelu::stringEx> items;
          const size_t n = pick(4);
          for (size_t i = 0; i < n; ++i) items.push_back(S(text(6, spec.trimmedTexts)));
          while (!spec.emptySetItem && !items.empty() && items.back().empty()) items.pop_back();
          key.WriteValue(vn, items);
          break;
        }
      }
    }
    if (level < spec.depth) {
      const size_t subkeys = pick(3);
      for (size_t s = 0; s < subkeys; ++s) {
        std::string sn = name();
        if (sn.empty()) sn = "k";
        keys.emplace_back(key.GainSubkey(S(sn)), level + 1);
      }
    }
  }
  return root;
}

// One text form: its name, an export of a whole tree into a sink (a row
// form's writer closed at the end, also when the export fails) and an import
// with overwrite.
struct Form {
  const char* name;
  std::function<void(Kelu::CFakeRegistry&, Kelu::TDataSink&)> exportTo;
  std::function<void(Kelu::CFakeRegistry&, const std::string&)> importAll;

  std::string exportAll(Kelu::CFakeRegistry& key) const {
    RecordingSink sink;
    exportTo(key, sink);
    return sink.text;
  }
};

// The four text forms, each through memory.
inline const std::vector<Form>& TextForms() {
  static const std::vector<Form> kForms = {
      {"xml", [](Kelu::CFakeRegistry& key, Kelu::TDataSink& sink) { key.ExportXml(sink, true); },
       [](Kelu::CFakeRegistry& key, const std::string& text) {
         key.ImportXml(S(text), true, true);
       }},
      {"ini",
       [](Kelu::CFakeRegistry& key, Kelu::TDataSink& sink) { key.ExportIni(sink, true, "\n"); },
       [](Kelu::CFakeRegistry& key, const std::string& text) {
         TextSource source(text);
         key.ImportIni(source, true, true, "\n");
       }},
      {"csv",
       [](Kelu::CFakeRegistry& key, Kelu::TDataSink& sink) {
         Kelu::CCsvWriter writer(0);
         writer.Open(Kelu::CSharedHandle<Kelu::TDataSink>::Borrow(&sink), ',', '"',
                     Kelu::stringEx("\n"), 512);
         key.ExportCsv(writer, true);
       },
       [](Kelu::CFakeRegistry& key, const std::string& text) {
         TextSource source(text);
         Kelu::CCsvParser reader;
         reader.Open(Kelu::CSharedHandle<Kelu::TDataSource>::Borrow(&source), ',', '"',
                     Kelu::stringEx("\n"), 512);
         key.ImportCsv(reader, true, true);
       }},
      {"json",
       [](Kelu::CFakeRegistry& key, Kelu::TDataSink& sink) {
         Kelu::CJsonWriter writer;
         writer.Open(Kelu::CSharedHandle<Kelu::TDataSink>::Borrow(&sink), true, 512,
                     Kelu::stringEx("\n"));
         key.ExportJson(writer, true);
       },
       [](Kelu::CFakeRegistry& key, const std::string& text) {
         TextSource source(text);
         Kelu::CJsonParser reader;
         reader.Open(Kelu::CSharedHandle<Kelu::TDataSource>::Borrow(&source), 512);
         key.ImportJson(reader, true, true);
       }},
  };
  return kForms;
}

}  // namespace reg_test

#endif  // KELU_TESTS_REGISTRY_REGTEXT_TEST_UTIL_H_
