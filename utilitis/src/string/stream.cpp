/*
 * Implements the text classes' stream operators through three shared templates: insert pads and
 * writes straight to the stream buffer, extract reads one word ended by whitespace, and read_line
 * reads up to a delimiter. Each one builds a sentry first, gathers eofbit, failbit or badbit in a
 * local state and applies it once at the end. Any exception other than a forced unwind becomes
 * badbit. The 64-bit inserter formats with NumberToString and then goes through the narrow string
 * inserter.
 */
#include "string/stream.h"

#include <cxxabi.h>

#include <locale>

#include "string/numbers.h"

namespace Kelu {
namespace {

template <class C>
KL_CATCHES_FORCED_UNWIND std::basic_ostream<C>& insert(std::basic_ostream<C>& os, const C* text,
                                                       size_t size) {
  using traits = std::char_traits<C>;
  const std::streamsize width = os.width();
  // The fill count: a width of 5 and a text of 2 elements give 3. A text as long as the width or
  // longer, or a width of 0 or less, gives 0.
  const size_t pad =
      width > 0 && size < static_cast<size_t>(width) ? static_cast<size_t>(width) - size : 0;
  typename std::basic_ostream<C>::sentry ok(os);
  // When the sentry fails, badbit is set and the function returns with the width not reset.
  if (!ok) {
    os.setstate(std::ios_base::badbit);
    return os;
  }
  std::ios_base::iostate state = std::ios_base::goodbit;
  try {
    std::basic_streambuf<C>* buf = os.rdbuf();
    const C fill = os.fill();
    const bool left = (os.flags() & std::ios_base::adjustfield) == std::ios_base::left;
    auto put = [&](C ch) { return !traits::eq_int_type(buf->sputc(ch), traits::eof()); };
    auto pad_out = [&] {
      for (size_t k = 0; k < pad; ++k) {
        if (!put(fill)) return false;
      }
      return true;
    };
    // Any adjustment other than left pads first: width 5, fill ' ' and "ab" write "   ab". With
    // left the text comes first and the padding after it. Each loop stops at the first write that
    // sputc reports as eof.
    bool written = left || pad_out();
    for (size_t k = 0; written && k < size; ++k) written = put(text[k]);
    if (written && left) written = pad_out();
    if (!written) state |= std::ios_base::badbit;
    os.width(0);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    os.setstate(std::ios_base::badbit);  // throws when the mask asks for it
  }
  os.setstate(state);
  return os;
}

template <class C, class S>
KL_CATCHES_FORCED_UNWIND std::basic_istream<C>& extract(std::basic_istream<C>& is, S& s) {
  using traits = std::char_traits<C>;
  typename std::basic_istream<C>::sentry ok(is);
  if (!ok) {
    is.width(0);
    is.setstate(std::ios_base::failbit);
    return is;
  }
  std::ios_base::iostate state = std::ios_base::goodbit;
  size_t stored = 0;
  try {
    // s is cleared only after the sentry succeeds, so a stream that cannot be read leaves s
    // unchanged.
    s.clear();
    const std::ctype<C>& ctype = std::use_facet<std::ctype<C>>(is.getloc());
    const std::streamsize width = is.width();
    // A width of 3 over "hello" stores "hel" and leaves "lo" in the stream; a width of 0 lets the
    // read run up to max_size().
    const size_t limit = width > 0 && static_cast<size_t>(width) < S::max_size()
                             ? static_cast<size_t>(width)
                             : S::max_size();
    std::basic_streambuf<C>* buf = is.rdbuf();
    for (typename traits::int_type c = buf->sgetc();; c = buf->sgetc()) {
      if (traits::eq_int_type(c, traits::eof())) {
        state |= std::ios_base::eofbit;
        break;
      }
      const C ch = traits::to_char_type(c);
      if (ctype.is(std::ctype_base::space, ch)) break;
      s.push_back(ch);
      // An element is consumed only after it is stored; a whitespace element is only peeked, so it
      // stays in the stream.
      buf->sbumpc();
      if (++stored == limit) break;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    is.setstate(std::ios_base::badbit);
  }
  is.width(0);
  if (stored == 0) state |= std::ios_base::failbit;
  is.setstate(state);
  return is;
}

template <class C, class S>
KL_CATCHES_FORCED_UNWIND std::basic_istream<C>& read_line(std::basic_istream<C>& is, S& s,
                                                          C delim) {
  using traits = std::char_traits<C>;
  // Passing true turns off whitespace skipping, so leading whitespace belongs to the line.
  typename std::basic_istream<C>::sentry ok(is, true);
  if (!ok) {
    is.setstate(std::ios_base::failbit);
    return is;
  }
  std::ios_base::iostate state = std::ios_base::goodbit;
  bool taken = false;
  try {
    s.clear();
    std::basic_streambuf<C>* buf = is.rdbuf();
    const typename traits::int_type end_of_line = traits::to_int_type(delim);
    for (typename traits::int_type c = buf->sgetc();; c = buf->sgetc()) {
      if (traits::eq_int_type(c, traits::eof())) {
        state |= std::ios_base::eofbit;
        break;
      }
      if (traits::eq_int_type(c, end_of_line)) {
        buf->sbumpc();
        // A delimiter counts as taken, so an empty line such as the first one of "\nabc" succeeds
        // with s empty.
        taken = true;
        break;
      }
      // At max_size() the next element stays unread and failbit is set.
      if (s.size() >= S::max_size()) {
        state |= std::ios_base::failbit;
        break;
      }
      s.push_back(traits::to_char_type(c));
      buf->sbumpc();
      taken = true;
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    is.setstate(std::ios_base::badbit);
  }
  if (!taken) state |= std::ios_base::failbit;
  is.setstate(state);
  return is;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const stringEx& s) {
  return insert(os, s.data(), s.size());
}

std::wostream& operator<<(std::wostream& os, const wstringEx& s) {
  return insert(os, s.data(), s.size());
}

std::istream& operator>>(std::istream& is, stringEx& s) { return extract(is, s); }

std::wistream& operator>>(std::wistream& is, wstringEx& s) { return extract(is, s); }

std::istream& getline(std::istream& is, stringEx& s, char delim) { return read_line(is, s, delim); }

std::wistream& getline(std::wistream& is, wstringEx& s, wchar_t delim) {
  return read_line(is, s, delim);
}

template <class I>
typename std::enable_if<std::is_same<I, int64_t>::value || std::is_same<I, uint64_t>::value,
                        std::ostream&>::type
operator<<(std::ostream& os, const I& value) {
  const std::ios_base::fmtflags base = os.flags() & std::ios_base::basefield;
  // Only a basefield of exactly hex or exactly oct picks 16 or 8; no base flag, dec, or hex and
  // oct together give 10.
  const int radix = base == std::ios_base::hex ? 16 : base == std::ios_base::oct ? 8 : 10;
  typename std::ostream::sentry ok(os);
  if (!ok) return os;
  return Kelu::operator<<(os, NumberToString(value, radix));
}

// These definitions back the header's extern template declarations, so other units link to them.
template std::ostream& operator<< <int64_t>(std::ostream&, const int64_t&);
template std::ostream& operator<< <uint64_t>(std::ostream&, const uint64_t&);

}  // namespace Kelu
