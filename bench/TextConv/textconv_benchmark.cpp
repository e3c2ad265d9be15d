// UTF-8 to wide text and back on 1 MiB of mixed text: the library's
// conversion functions (through the thread's libiconv converter) against
// iconv called directly and the C library's mbsrtowcs / wcsrtombs.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "TextConv/convfuncs.h"
#include "string/stringex.h"

namespace {

// 1 MiB of UTF-8: ASCII words, accented Latin, Cyrillic, CJK and emoji.
const std::string& MixedUtf8() {
  // Built once on first call; the lambda runs only then, so every row after the first reuses the
  // same bytes.
  static const std::string text = [] {
    const char* const kPieces[] = {
        "plain ascii words and numbers 12345, ",
        // One piece; the u with umlaut is written in octal, since a hexadecimal
        // escape would take the "be" after it for more digits.
        "caf\303\251 na\303\257ve \303\274ber, ",
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ",
        "\xF0\x9F\x98\x80 ",
    };
    std::string s;
    // Appends the five pieces in turn until the text holds at least 1 MiB, so the last piece may
    // run past the limit and is cut below.
    for (size_t i = 0; s.size() < (1u << 20); ++i) s += kPieces[i % 5];
    // Cut at a character boundary.
    size_t end = 1u << 20;
    while ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    // After the loop back, end is the first byte at or before 1 MiB that is not a continuation
    // byte (10xxxxxx), so dropping from it keeps only whole characters.
    s.resize(end);
    return s;
  }();
  return text;
}

const std::wstring& MixedWide() {
  static const std::wstring text = [] {
    // mbsrtowcs decodes by the LC_CTYPE locale; without a UTF-8 locale the multibyte pieces would
    // not be read as UTF-8.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    const std::string& utf8 = MixedUtf8();
    // A UTF-8 character takes at least one byte, so the byte count is room enough for the wide
    // characters.
    std::wstring w(utf8.size(), L'\0');
    std::mbstate_t st{};
    const char* src = utf8.c_str();
    // mbsrtowcs returns how many wide characters it stored; the string is cut down to that count.
    w.resize(std::mbsrtowcs(&w[0], &src, w.size(), &st));
    return w;
  }();
  return text;
}

void SetBytes(benchmark::State& state) {
  // Each row, in both directions, reports the UTF-8 byte count, so the bytes-per-second figures of
  // all rows compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MixedUtf8().size()));
}

// ---------------------------------------------------------------------------
// UTF-8 to wide
// ---------------------------------------------------------------------------

void BM_Library_UTF8StrToWStr(benchmark::State& state) {
  // The input is copied into the library's string type once, outside the timed loop, so only the
  // conversion and its result's allocation are timed.
  const Kelu::stringEx in(MixedUtf8().data(), MixedUtf8().size());
  for (auto _ : state) {
    Kelu::wstringEx out = Kelu::UTF8StrToWStr(in);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}
BENCHMARK(BM_Library_UTF8StrToWStr);

void BM_Iconv_Utf8ToWide(benchmark::State& state) {
  const std::string& in = MixedUtf8();
  // The converter is opened once and closed after the loop, so iconv_open is not timed.
  iconv_t cd = iconv_open("UCS-4LE", "UTF-8");
  for (auto _ : state) {
    // Allocated inside the loop so this row, like the library row, pays for one result buffer per
    // conversion.
    std::unique_ptr<wchar_t[]> out(new wchar_t[in.size()]);
    // iconv takes non-const char pointers and advances src and dst while it lowers left and room.
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char* dst = reinterpret_cast<char*>(out.get());
    // Room is given in bytes: one wide character per input byte, e.g. 1 MiB of input gives 4 MiB
    // when wchar_t is 4 bytes.
    size_t room = in.size() * sizeof(wchar_t);
    iconv(cd, &src, &left, &dst, &room);
    benchmark::DoNotOptimize(out.get());
  }
  iconv_close(cd);
  SetBytes(state);
}
BENCHMARK(BM_Iconv_Utf8ToWide);

void BM_Mbsrtowcs(benchmark::State& state) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  const std::string& in = MixedUtf8();
  for (auto _ : state) {
    // One more slot than the byte count, for the terminating null that mbsrtowcs stores when it
    // reaches the end of c_str().
    std::unique_ptr<wchar_t[]> out(new wchar_t[in.size() + 1]);
    std::mbstate_t st{};
    const char* src = in.c_str();
    benchmark::DoNotOptimize(std::mbsrtowcs(out.get(), &src, in.size() + 1, &st));
  }
  SetBytes(state);
}
BENCHMARK(BM_Mbsrtowcs);

// ---------------------------------------------------------------------------
// Wide to UTF-8
// ---------------------------------------------------------------------------

void BM_Library_WStrToUTF8Str(benchmark::State& state) {
  // MixedWide is built before the loop, so its decoding is never timed.
  const Kelu::wstringEx in(MixedWide().data(), MixedWide().size());
  for (auto _ : state) {
    Kelu::stringEx out = Kelu::WStrToUTF8Str(in);
    benchmark::DoNotOptimize(out.data());
  }
  SetBytes(state);
}
BENCHMARK(BM_Library_WStrToUTF8Str);

void BM_Iconv_WideToUtf8(benchmark::State& state) {
  const std::wstring& in = MixedWide();
  iconv_t cd = iconv_open("UTF-8", "UCS-4LE");
  for (auto _ : state) {
    // A code point takes at most four UTF-8 bytes, so four bytes per wide character always fit.
    std::unique_ptr<char[]> out(new char[in.size() * 4]);
    char* src = reinterpret_cast<char*>(const_cast<wchar_t*>(in.data()));
    size_t left = in.size() * sizeof(wchar_t);
    char* dst = out.get();
    size_t room = in.size() * 4;
    iconv(cd, &src, &left, &dst, &room);
    benchmark::DoNotOptimize(out.get());
  }
  iconv_close(cd);
  SetBytes(state);
}
BENCHMARK(BM_Iconv_WideToUtf8);

void BM_Wcsrtombs(benchmark::State& state) {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  const std::wstring& in = MixedWide();
  for (auto _ : state) {
    // Four bytes per wide character plus one for the terminating null that wcsrtombs stores.
    std::unique_ptr<char[]> out(new char[in.size() * 4 + 1]);
    std::mbstate_t st{};
    const wchar_t* src = in.c_str();
    benchmark::DoNotOptimize(std::wcsrtombs(out.get(), &src, in.size() * 4 + 1, &st));
  }
  SetBytes(state);
}
BENCHMARK(BM_Wcsrtombs);

}  // namespace
