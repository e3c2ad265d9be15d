// The text families against straightforward loops over std::string_view and
// std::string: splitting and field access, replacing every occurrence,
// trimming, and JSON escaping, on texts of 64 B, 4 KiB and 256 KiB.
#include <benchmark/benchmark.h>

#include <experimental/string_view>
#include <string>
#include <utility>
#include <vector>

#include "string/stringex.h"

namespace {

using Kelu::RangeList;
using Kelu::stringEx;
using std_view = std::experimental::string_view;

void Sizes(benchmark::internal::Benchmark* b) {
  // The largest size is 256 << 10 = 262144 bytes, 256 KiB.
  for (int64_t size : {64, 4096, 256 << 10}) b->Arg(size);
}

// Comma-separated fields of 1 to 12 letters, about size bytes.
std::string Csv(size_t size) {
  std::string s;
  // Fields are added until the size is reached, so the text can overrun size by up to one field
  // and its comma.
  for (size_t i = 0; s.size() < size; ++i) {
    if (i != 0) s += ',';
    // The field length is 1 + (i * 7) % 12, which runs 1, 8, 3, 10, ... within 1..12. The letter
    // advances with i.
    s.append(1 + i * 7 % 12, static_cast<char>('a' + i % 26));
  }
  return s;
}

// Prose-like text: words and spaces, some quotes, backslashes and line feeds.
std::string Prose(size_t size) {
  static const char kWords[] = "the \"quick\" brown fox\\jumps over\nthe lazy dog; ";
  std::string s;
  while (s.size() < size) s += kWords;
  // resize cuts the repeated sentence to exactly size bytes, possibly in the middle of a word.
  s.resize(size);
  return s;
}

void SetBytes(benchmark::State& state, size_t size) {
  // The byte rate uses the size passed in, which each benchmark picks to match the bytes it
  // actually scans.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// ---------------------------------------------------------------------------
// Splitting

void BM_Split_stringEx(benchmark::State& state) {
  const std::string t = Csv(state.range(0));
  const stringEx s(t.data(), t.size());
  const stringEx comma(",");
  // fields is declared outside the loop and filled by split on every iteration.
  RangeList fields;
  for (auto _ : state) {
    s.split(fields, comma);
    benchmark::DoNotOptimize(fields.data());
  }
  SetBytes(state, t.size());
}

void BM_Split_string_view(benchmark::State& state) {
  const std::string t = Csv(state.range(0));
  const std_view s(t);
  // Each field is recorded as a pair of (start, length).
  std::vector<std::pair<size_t, size_t>> fields;
  for (auto _ : state) {
    fields.clear();
    size_t start = 0;
    // Each comma closes the field that begins at start; start then moves just past that comma.
    for (size_t f; (f = s.find(',', start)) != std_view::npos; start = f + 1) {
      fields.emplace_back(start, f - start);
    }
    // The text after the last comma, or the whole text when there is none, is the final field.
    fields.emplace_back(start, s.size() - start);
    benchmark::DoNotOptimize(fields.data());
  }
  SetBytes(state, t.size());
}

// The field in the middle of the text.
void BM_GetFieldView_stringEx(benchmark::State& state) {
  const std::string t = Csv(state.range(0));
  const stringEx s(t.data(), t.size());
  const stringEx comma(",");
  // n is half the field count, which picks a field near the middle of the text.
  const size_t n = s.count_fields(comma) / 2;
  for (auto _ : state) {
    stringEx field = s.get_field_view(comma, n);
    benchmark::DoNotOptimize(field.data());
  }
  // Only about half the text is counted, as the scan stops near the middle.
  SetBytes(state, t.size() / 2);
}

void BM_GetFieldView_string_view(benchmark::State& state) {
  const std::string t = Csv(state.range(0));
  const std_view s(t);
  // The field count is one more than the number of commas.
  size_t fields = 1;
  for (char c : t) fields += c == ',';
  const size_t n = fields / 2;
  for (auto _ : state) {
    size_t start = 0;
    // Skipping n commas puts start at field n, counting from zero. For "a,bb,ccc", n = 1 gives
    // start = 2, end = 4, and the field "bb".
    for (size_t k = 0; k < n; ++k) start = s.find(',', start) + 1;
    const size_t end = s.find(',', start);
    // When no comma follows, the field runs to the end of the text.
    std_view field = s.substr(start, end == std_view::npos ? std_view::npos : end - start);
    benchmark::DoNotOptimize(field.data());
  }
  SetBytes(state, t.size() / 2);
}

// ---------------------------------------------------------------------------
// Replacing every occurrence of a word by a longer one

void BM_ReplaceAll_stringEx(benchmark::State& state) {
  const std::string t = Prose(state.range(0));
  const stringEx s(t.data(), t.size());
  // "the" becomes the longer "THOSE", so the output is longer than the input.
  const stringEx what("the"), with("THOSE");
  stringEx out;
  for (auto _ : state) {
    out.clear();
    s.replace_append_to(out, what, with, 0);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, t.size());
}

void BM_ReplaceAll_string_view(benchmark::State& state) {
  const std::string t = Prose(state.range(0));
  const std_view s(t);
  const std_view what("the"), with("THOSE");
  std::string out;
  for (auto _ : state) {
    out.clear();
    size_t done = 0;
    // Matches do not overlap: the next search resumes right after each match.
    for (size_t m; (m = s.find(what, done)) != std_view::npos; done = m + what.size()) {
      out.append(s.data() + done, m - done);
      out.append(with.data(), with.size());
    }
    // The text after the last match, or the whole text when nothing matched, is copied as is.
    out.append(s.data() + done, s.size() - done);
    benchmark::DoNotOptimize(&out[0]);
  }
  SetBytes(state, t.size());
}

// In place with a replacement of the same length (the path separator case).
void BM_ReplaceAllInPlace_stringEx(benchmark::State& state) {
  std::string t = Prose(state.range(0));
  stringEx s(t.data(), t.size());
  const stringEx a(" "), b("_");
  for (auto _ : state) {
    // Prose has no '_', so the second pass exactly undoes the first and each iteration starts on
    // the same text.
    s.replace(a, b, 0, true);
    s.replace(b, a, 0, true);
    benchmark::DoNotOptimize(s.data());
  }
  // Two passes over the text make twice its size in bytes.
  SetBytes(state, 2 * t.size());
}

void BM_ReplaceAllInPlace_string(benchmark::State& state) {
  std::string s = Prose(state.range(0));
  for (auto _ : state) {
    // m is advanced past each changed character, so the next find resumes right after it.
    for (size_t m = 0; (m = s.find(' ', m)) != std::string::npos; ++m) s[m] = '_';
    for (size_t m = 0; (m = s.find('_', m)) != std::string::npos; ++m) s[m] = ' ';
    benchmark::DoNotOptimize(&s[0]);
  }
  SetBytes(state, 2 * s.size());
}

// ---------------------------------------------------------------------------
// Trimming whitespace from both ends of a padded text

std::string Padded(size_t size) {
  // The result is one byte longer than size. For size 64: 8 spaces and a tab, 46 bytes of prose,
  // then CR, LF and 8 spaces, 65 bytes in all.
  const size_t pad = size / 8;
  return std::string(pad, ' ') + "\t" + Prose(size - 2 * pad - 2) + "\r\n" + std::string(pad, ' ');
}

void BM_Trim_stringEx(benchmark::State& state) {
  const std::string t = Padded(state.range(0));
  const stringEx s(t.data(), t.size());
  for (auto _ : state) {
    // Trimming returns views, so only the bounds are computed and nothing is copied.
    stringEx trimmed = s.trim_right_view().trim_left_view();
    benchmark::DoNotOptimize(trimmed.data());
  }
  // The padding at both ends, 2 * size / 8, is about a quarter of the text.
  SetBytes(state, t.size() / 4);
}

void BM_Trim_string_view(benchmark::State& state) {
  const std::string t = Padded(state.range(0));
  const std_view s(t.data(), t.size());
  // The set holds NUL, tab, LF, VT, CR and space. Brace initialisation leaves no terminator, so
  // sizeof gives 6.
  static const char kSpace[] = {'\0', '\t', '\n', '\v', '\r', ' '};
  // The explicit length is needed because '\0' is one of the characters; a C-string constructor
  // would stop at it.
  const std_view space(kSpace, sizeof kSpace);
  for (auto _ : state) {
    const size_t last = s.find_last_not_of(space);
    // npos means the text is all whitespace, which gives an empty view.
    std_view trimmed = last == std_view::npos ? std_view() : s.substr(0, last + 1);
    const size_t first = trimmed.find_first_not_of(space);
    trimmed = first == std_view::npos ? std_view() : trimmed.substr(first);
    benchmark::DoNotOptimize(trimmed.data());
  }
  SetBytes(state, t.size() / 4);
}

// ---------------------------------------------------------------------------
// JSON escaping

void BM_JsonEscape_stringEx(benchmark::State& state) {
  const std::string t = Prose(state.range(0));
  const stringEx s(t.data(), t.size());
  stringEx out;
  for (auto _ : state) {
    out.clear();
    s.json_escape_append_to(out);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state, t.size());
}

void BM_JsonEscape_string(benchmark::State& state) {
  const std::string s = Prose(state.range(0));
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (auto _ : state) {
    out.clear();
    // The reserve is an estimate of an eighth more for escapes; further growth is still possible.
    out.reserve(s.size() + s.size() / 8 + 1);
    for (char c : s) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            // Every other byte, including those of 0x80 and above, is copied unchanged.
            out += c;
          }
      }
    }
    benchmark::DoNotOptimize(&out[0]);
  }
  SetBytes(state, s.size());
}

BENCHMARK(BM_Split_stringEx)->Apply(Sizes);
BENCHMARK(BM_Split_string_view)->Apply(Sizes);
BENCHMARK(BM_GetFieldView_stringEx)->Apply(Sizes);
BENCHMARK(BM_GetFieldView_string_view)->Apply(Sizes);
BENCHMARK(BM_ReplaceAll_stringEx)->Apply(Sizes);
BENCHMARK(BM_ReplaceAll_string_view)->Apply(Sizes);
BENCHMARK(BM_ReplaceAllInPlace_stringEx)->Apply(Sizes);
BENCHMARK(BM_ReplaceAllInPlace_string)->Apply(Sizes);
BENCHMARK(BM_Trim_stringEx)->Apply(Sizes);
BENCHMARK(BM_Trim_string_view)->Apply(Sizes);
BENCHMARK(BM_JsonEscape_stringEx)->Apply(Sizes);
BENCHMARK(BM_JsonEscape_string)->Apply(Sizes);

}  // namespace
