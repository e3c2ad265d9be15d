// Counts no string can hold: every member that takes a count throws
// std::bad_alloc and leaves the string (and the other holders of its storage)
// as it was; positions checked by at() throw std::out_of_range.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "string/bytex.h"
#include "string/stringex.h"
#include "string_test_util.h"

namespace {

using Kelu::byteEx;
using Kelu::stringEx;
using Kelu::wstringEx;

template <class D>
using Elem = typename D::value_type;

// Three elements "xyz" of the class's element type, followed by a zero.
template <class T>
const T* Xyz() {
  static const T text[] = {T('x'), T('y'), T('z'), T()};
  return text;
}

template <class D>
std::basic_string<Elem<D>> Content(const D& s) {
  return std::basic_string<Elem<D>>(s.data(), s.size());
}

// Counts at and around the limits, and values whose sums with a small size
// or a terminator wrap.
template <class D>
std::vector<size_t> HugeCounts() {
  const size_t m = D::max_size();
  return {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 2, m + 1, m, m - 1, m - 3,
          SIZE_MAX / 4 * 3, SIZE_MAX / 2 + 1};
}

template <class D>
struct SizeCase {
  const char* name;
  std::function<void(D&, size_t)> op;
};

// The count-taking members every string class has.
template <class D>
std::vector<SizeCase<D>> BufferCases() {
  using T = Elem<D>;
  const T ch = T('q');
  return {
      {"count constructor", [=](D&, size_t n) { D t(n, ch); }},
      {"counted text constructor", [](D&, size_t n) { D t(Xyz<T>(), n); }},
      {"assign(n, ch)", [=](D& s, size_t n) { s.assign(n, ch); }},
      {"assign(s, n)", [](D& s, size_t n) { s.assign(Xyz<T>(), n); }},
      {"append(n, ch)", [=](D& s, size_t n) { s.append(n, ch); }},
      {"append(s, n)", [](D& s, size_t n) { s.append(Xyz<T>(), n); }},
      {"insert(pos, n, ch)", [=](D& s, size_t n) { s.insert(1, n, ch); }},
      {"insert(pos, s, n)", [](D& s, size_t n) { s.insert(1, Xyz<T>(), n); }},
      {"insert(iterator, n, ch)",
       [=](D& s, size_t n) { s.insert(static_cast<const D&>(s).begin() + 1, n, ch); }},
      {"replace(pos, cut, n, ch)", [=](D& s, size_t n) { s.replace(1, 1, n, ch); }},
      {"replace(pos, cut, s, n)", [](D& s, size_t n) { s.replace(1, 1, Xyz<T>(), n); }},
      {"replace(first, last, n, ch)",
       [=](D& s, size_t n) {
         const D& c = s;
         s.replace(c.begin(), c.begin() + 1, n, ch);
       }},
      {"resize(n)", [](D& s, size_t n) { s.resize(n); }},
      {"resize(n, ch)", [=](D& s, size_t n) { s.resize(n, ch); }},
      {"set_length", [](D& s, size_t n) { s.set_length(n); }},
      {"grow", [](D& s, size_t n) { s.grow(n); }},
      {"reserve", [](D& s, size_t n) { s.reserve(n); }},
      {"reserve_discard", [](D& s, size_t n) { s.reserve_discard(n); }},
      {"grow_length", [](D& s, size_t n) { s.grow_length(n); }},
      {"reserve_length", [](D& s, size_t n) { s.reserve_length(n); }},
      {"reallocate_elements", [](D& s, size_t n) { s.reallocate_elements(n); }},
      {"allocate_elements", [](D&, size_t n) { D::allocate_elements(n); }},
  };
}

// Runs every case with every huge count on a string held alone (with room to
// spare) and on a string whose storage another holds.
// (resize may have given a shared string its private copy before it fails.)
template <class D>
void ExpectEveryHugeCountRefused(const std::vector<SizeCase<D>>& cases) {
  const std::basic_string<Elem<D>> xyz(Xyz<Elem<D>>(), 3);
  const D start(Xyz<Elem<D>>(), 3);
  for (const SizeCase<D>& c : cases) {
    for (size_t n : HugeCounts<D>()) {
      D alone(start);
      alone.reserve(40);
      EXPECT_THROW(c.op(alone, n), std::bad_alloc) << c.name << " " << n << " (alone)";
      EXPECT_EQ(xyz, Content(alone)) << c.name << " " << n;
      EXPECT_EQ(40u, alone.capacity()) << c.name << " " << n;
      if (D::TERM != 0) {
        EXPECT_EQ(Elem<D>(), alone.data()[3]) << c.name << " " << n;
      }

      D shared(start);
      EXPECT_THROW(c.op(shared, n), std::bad_alloc) << c.name << " " << n << " (shared)";
      EXPECT_EQ(xyz, Content(shared)) << c.name << " " << n;
      EXPECT_EQ(xyz, Content(start)) << c.name << " " << n;
    }
  }
  EXPECT_EQ(1, start.use_count());
}

TEST(BufferSizes, EveryCountTakingMemberRefusesHugeCountsNarrow) {
  ExpectEveryHugeCountRefused(BufferCases<stringEx>());
}

TEST(BufferSizes, EveryCountTakingMemberRefusesHugeCountsWide) {
  ExpectEveryHugeCountRefused(BufferCases<wstringEx>());
}

// The limit of the formatting members bounds the text without being reserved:
// a huge limit is refused only when the string's size and it pass max_size();
// below that a short text is formatted into a small storage.
template <class D>
void ExpectHugeFormatLimitsBoundTheText() {
  using T = Elem<D>;
  static const T kFormat[] = {T('%'), T('d'), T()};
  const std::basic_string<T> xyz(Xyz<T>(), 3);
  const std::basic_string<T> text42 = {T('4'), T('2')};
  const D start(Xyz<T>(), 3);
  for (size_t n : HugeCounts<D>()) {
    for (bool append : {false, true}) {
      D s(start);
      const bool fits = n <= D::max_size() - (append ? 3 : 0);
      if (!fits) {
        EXPECT_THROW(append ? s.append_format(n, kFormat, 42) : s.format(n, kFormat, 42),
                     std::bad_alloc)
            << n;
        EXPECT_EQ(xyz, Content(s)) << n;
        continue;
      }
      append ? s.append_format(n, kFormat, 42) : s.format(n, kFormat, 42);
      EXPECT_EQ(append ? xyz + text42 : text42, Content(s)) << n;
      EXPECT_LT(s.capacity(), 1024u) << n;
      EXPECT_EQ(xyz, Content(start)) << n;
    }
  }
}

TEST(BufferSizes, HugeFormatLimitsBoundTheTextWithoutBeingReserved) {
  ExpectHugeFormatLimitsBoundTheText<stringEx>();
  ExpectHugeFormatLimitsBoundTheText<wstringEx>();
}

TEST(BufferSizes, EveryCountTakingMemberRefusesHugeCountsBytes) {
  ExpectEveryHugeCountRefused(BufferCases<byteEx>());
}

TEST(BufferSizes, ResizeToANotFoundPositionThrows) {
  stringEx s("abc");
  EXPECT_THROW(s.resize(s.find('x')), std::bad_alloc);
  EXPECT_EQ("abc", kelu_test::Str(s));
  EXPECT_TRUE(kelu_test::Terminated(s));
  wstringEx w(L"abc");
  EXPECT_THROW(w.resize(w.find(L'x')), std::bad_alloc);
  EXPECT_EQ(L"abc", kelu_test::WStr(w));
}

TEST(BufferSizes, CountsThatAreClampedStillWork) {
  stringEx s("abcdef");
  const stringEx other("uvw");
  s.append(other, 1, SIZE_MAX);
  s.insert(0, other, 2, SIZE_MAX);
  s.replace(1, SIZE_MAX, other, 0, SIZE_MAX);
  EXPECT_EQ("wuvw", kelu_test::Str(s));
  EXPECT_EQ("vw", kelu_test::Str(other.substr(1, SIZE_MAX)));
  s.erase(2, SIZE_MAX);
  EXPECT_EQ("wu", kelu_test::Str(s));
  s.assign(other, 1, SIZE_MAX);
  EXPECT_EQ("vw", kelu_test::Str(s));
  EXPECT_THROW(s.at(SIZE_MAX), std::out_of_range);
  EXPECT_THROW(static_cast<const stringEx&>(s).at(2), std::out_of_range);
}

}  // namespace
