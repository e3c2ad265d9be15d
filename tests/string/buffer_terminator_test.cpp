// The text classes keep a zero element behind the content of every string
// that owns its storage, whatever storage routine made it: c_str() of an owned
// text must be readable as a C string of exactly size() elements. The byte
// class keeps no terminator, but its content must still lie inside its block.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "string/bytex.h"
#include "string/stringex.h"

namespace {

using Kelu::byteEx;
using Kelu::stringEx;
using Kelu::wstringEx;

template <class D>
using Elem = typename D::value_type;

// 63 elements: one short of a multiple of 32 bytes for both element widths,
// so that rounding a copy of the whole content up leaves no slot spare.
const size_t kLong = 63;

template <class D>
const Elem<D>* LongLiteral() {
  static const std::basic_string<Elem<D>> text(kLong, Elem<D>('q'));
  return text.c_str();
}

// A starting string, and whatever must outlive the member under test.
template <class D>
struct Start {
  const char* name;
  std::function<D(std::vector<D>& keep)> make;
};

template <class D>
std::vector<Start<D>> Starts() {
  const Elem<D> q('q');
  return {
      {"private", [=](std::vector<D>&) { return D(kLong, q); }},
      {"shared",
       [=](std::vector<D>& keep) {
         keep.push_back(D(kLong, q));
         return keep.back();
       }},
      {"view of a whole literal", [](std::vector<D>&) { return D(D::ATTACH, LongLiteral<D>()); }},
      {"view of part of a text",
       [=](std::vector<D>& keep) {
         keep.push_back(D(kLong, q));
         return D(D::ATTACH, keep.back(), 0, 20);
       }},
      {"empty", [](std::vector<D>&) { return D(); }},
  };
}

template <class D>
struct Member {
  const char* name;
  std::function<void(D&)> op;
};

// The members that make storage private or size it. A view they leave a view
// (shrink_to_fit) is not the concern here.
template <class D>
std::vector<Member<D>> Members() {
  return {
      {"reserve(0)", [](D& s) { s.reserve(0); }},
      {"reserve(1)", [](D& s) { s.reserve(1); }},
      {"reserve(10)", [](D& s) { s.reserve(10); }},
      {"reserve(size)", [](D& s) { s.reserve(s.size()); }},
      {"reserve_length(0)", [](D& s) { s.reserve_length(0); }},
      {"grow(1)", [](D& s) { s.grow(1); }},
      {"grow(size)", [](D& s) { s.grow(s.size()); }},
      {"grow_length(0)", [](D& s) { s.grow_length(0); }},
      {"reserve_discard(0)", [](D& s) { s.reserve_discard(0); }},
      {"reserve_discard(10)", [](D& s) { s.reserve_discard(10); }},
      {"reserve_discard(size)", [](D& s) { s.reserve_discard(s.size()); }},
      {"reserve_discard(200)", [](D& s) { s.reserve_discard(200); }},
      {"reallocate_elements(0)", [](D& s) { s.reallocate_elements(0); }},
      {"reallocate_elements(10)", [](D& s) { s.reallocate_elements(10); }},
      {"reallocate_elements(size)", [](D& s) { s.reallocate_elements(s.size()); }},
      {"make_unique", [](D& s) { s.make_unique(); }},
      {"make_owned", [](D& s) { s.make_owned(); }},
      {"set_length(10)", [](D& s) { s.set_length(s.size() < 10 ? s.size() : 10); }},
      {"shrink_to_fit", [](D& s) { s.shrink_to_fit(); }},
      {"erase(0, 1)", [](D& s) { s.erase(0, 1); }},
      {"resize(10)", [](D& s) { s.resize(10, Elem<D>('q')); }},
  };
}

template <class D>
void ExpectEveryOwnedTextTerminated() {
  for (const Start<D>& start : Starts<D>()) {
    for (const Member<D>& m : Members<D>()) {
      std::vector<D> keep;
      D s = start.make(keep);
      m.op(s);
      const std::string where = std::string(m.name) + " on " + start.name;
      if (s.data() == nullptr) {
        EXPECT_EQ(0u, s.size()) << where;
        EXPECT_EQ(0u, D::length_of(s.c_str())) << where;
        continue;
      }
      if (s.is_view()) continue;
      EXPECT_LT(s.size(), s.capacity()) << where;
      EXPECT_TRUE(s.is_terminated()) << where;
      // (A C-string reader would run past the block of an unterminated text.)
      if (s.is_terminated()) {
        EXPECT_EQ(s.size(), D::length_of(s.c_str())) << where;
      }
      for (const D& other : keep) {
        EXPECT_EQ(D(kLong, Elem<D>('q')), other) << where << " (other holder)";
      }
    }
  }
}

TEST(BufferTerminator, EveryStorageMemberLeavesAnOwnedNarrowTextTerminated) {
  ExpectEveryOwnedTextTerminated<stringEx>();
}

TEST(BufferTerminator, EveryStorageMemberLeavesAnOwnedWideTextTerminated) {
  ExpectEveryOwnedTextTerminated<wstringEx>();
}

TEST(BufferTerminator, ByteContentStaysInsideItsBlock) {
  for (const Start<byteEx>& start : Starts<byteEx>()) {
    for (const Member<byteEx>& m : Members<byteEx>()) {
      std::vector<byteEx> keep;
      byteEx s = start.make(keep);
      m.op(s);
      EXPECT_LE(s.size(), s.capacity()) << m.name << " on " << start.name;
    }
  }
}

TEST(BufferTerminator, AnEmptyTextGetsItsTerminatorWithItsFirstStorage) {
  stringEx reserved;
  reserved.reserve(40);
  EXPECT_TRUE(reserved.is_terminated());
  EXPECT_STREQ("", reserved.c_str());
  wstringEx grown;
  grown.grow(6);
  EXPECT_TRUE(grown.is_terminated());
  EXPECT_STREQ(L"", grown.c_str());
}

// Storage taken without the old content leaves the string empty, not a size
// over elements nobody wrote.
TEST(BufferTerminator, ReserveDiscardWithoutTheOldContentLeavesTheStringEmpty) {
  stringEx shared("hello");
  const stringEx other = shared;
  shared.reserve_discard(3);
  EXPECT_EQ(0u, shared.size());
  EXPECT_EQ(3u, shared.capacity());
  EXPECT_STREQ("", shared.c_str());
  EXPECT_STREQ("hello", other.c_str());

  stringEx alone("hello");
  alone.reserve_discard(100);
  EXPECT_EQ(0u, alone.size());
  EXPECT_EQ(100u, alone.capacity());
  EXPECT_STREQ("", alone.c_str());

  byteEx bytes(50, 'q');
  const byteEx bother = bytes;
  bytes.reserve_discard(10);
  EXPECT_EQ(0u, bytes.size());
  EXPECT_EQ(10u, bytes.capacity());
}

TEST(BufferTerminator, ReallocatingATextBelowItsContentKeepsWhatFitsBeforeTheTerminator) {
  stringEx alone("hello world");
  alone.reallocate_elements(6);
  EXPECT_EQ(6u, alone.capacity());
  EXPECT_STREQ("hello", alone.c_str());
  EXPECT_EQ(5u, alone.size());

  stringEx shared("hello world");
  const stringEx other = shared;
  shared.reallocate_elements(6);
  EXPECT_STREQ("hello", shared.c_str());
  EXPECT_STREQ("hello world", other.c_str());

  byteEx bytes(reinterpret_cast<const unsigned char*>("hello world"), 11);
  bytes.reallocate_elements(6);
  EXPECT_EQ(6u, bytes.size());
}

// A view of a string's own storage assigned back to it, by copy or by move:
// the string keeps its storage and takes the view's elements, ending where
// the view ends; nothing it reads has been freed (ASan).
template <class D>
void ExpectOwnViewsTaken() {
  const std::string ascii = "hello world";
  const std::basic_string<Elem<D>> text(ascii.begin(), ascii.end());
  const struct {
    size_t pos, n;
  } views[] = {{0, 5}, {6, 5}, {3, 8}, {0, 11}, {11, 0}};
  for (const auto& v : views) {
    const std::basic_string<Elem<D>> want = text.substr(v.pos, v.n);
    D copied(text.c_str(), text.size());
    const D view = copied.substr_view(v.pos, v.n);
    copied = view;
    D moved(text.c_str(), text.size());
    moved = moved.substr_view(v.pos, v.n);
    for (const D* s : {&copied, &moved}) {
      EXPECT_EQ(want, std::basic_string<Elem<D>>(s->data(), s->size())) << v.pos << "," << v.n;
      EXPECT_FALSE(s->is_view());
      if (D::TERM != 0) {
        EXPECT_TRUE(s->is_terminated()) << v.pos << "," << v.n;
      }
    }
  }
  // Shared storage stays alive through its other holder.
  D shared(text.c_str(), text.size());
  const D holder = shared;
  shared = shared.substr_view(6, 5);
  EXPECT_EQ(text.substr(6, 5), std::basic_string<Elem<D>>(shared.data(), shared.size()));
  EXPECT_EQ(D(text.c_str(), text.size()), holder);
}

TEST(BufferTerminator, AssigningAViewOfItsOwnStorageTakesTheViewsElements) {
  ExpectOwnViewsTaken<stringEx>();
  ExpectOwnViewsTaken<wstringEx>();
  ExpectOwnViewsTaken<byteEx>();
}

}  // namespace
