// A string rewritten by one left-to-right scan, built beside it. The scan names
// its edits in text order, each a stretch of the source and what takes its
// place; the rewrite appends to out the source's elements between the edits,
// each stretch as one run, and the edits' texts. Every element is copied once,
// so a scan that makes many edits costs time in proportion to the text, where
// splicing each edit into the source would move the whole tail every time.
// The append forms of replacement and of the escape engines write to the
// caller's string; their in-place forms build a new text and let the string
// take it at the end. Private to the string component.
#ifndef KELU_STRING_INTERNAL_TEXT_REWRITE_H_
#define KELU_STRING_INTERNAL_TEXT_REWRITE_H_

#include <cstddef>

namespace Kelu {
namespace internal {

template <class D>
class text_rewrite {
 public:
  using T = typename D::value_type;

  // Rewrites the size elements at data into out, reserving out exactly for
  // its content, size elements, headroom and the terminator: at once, or with
  // lazy (out a string of the caller's own, for an in-place form) at the first
  // edit, so that a scan that edits nothing leaves out alone.
  text_rewrite(const T* data, size_t size, D& out, size_t headroom, bool lazy)
      : data_(data), size_(size), out_(out), headroom_(headroom), started_(!lazy) {
    if (started_) reserve();
  }
  text_rewrite(const text_rewrite&) = delete;
  text_rewrite& operator=(const text_rewrite&) = delete;

  // The source's [pos, end) becomes with, as with is when called (with may be
  // out itself). Requires: the end of the previous edit <= pos <= end <= size.
  void edit(size_t pos, size_t end, const D& with) {
    copy_to(pos);
    if (!with.empty()) out_.append(with);
    done_ = end;
  }
  // The source's [pos, end) goes.
  void drop(size_t pos, size_t end) {
    copy_to(pos);
    done_ = end;
  }
  // Appends what follows the last edit. Returns false, having appended
  // nothing, when the rewrite is lazy and no edit was made.
  bool finish() {
    if (!started_) return false;
    copy_to(size_);
    return true;
  }

 private:
  void reserve() { out_.reserve(out_.size() + size_ + headroom_ + D::TERM); }
  // Appends the source's elements from the end of the last edit up to pos.
  void copy_to(size_t pos) {
    if (!started_) {
      started_ = true;
      reserve();
    }
    if (pos > done_) out_.append(data_ + done_, pos - done_);
    done_ = pos;
  }

  const T* const data_;
  const size_t size_;
  D& out_;
  const size_t headroom_;
  bool started_;
  size_t done_ = 0;  // first source element not yet dealt with
};

// Rewrites s in place: scan(rewrite) reads s, which stays as it is meanwhile,
// and names its edits to rewrite; s then takes the new text, unless no edit
// was made: s is then not written, and shared storage stays shared. When the
// scan or the rewrite throws, s is left as it was.
template <class D, class Scan>
void rewrite_in_place(D& s, size_t headroom, Scan scan) {
  D edited;
  text_rewrite<D> rewrite(s.data(), s.size(), edited, headroom, true);
  scan(rewrite);
  if (rewrite.finish()) s.swap(edited);
}

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_TEXT_REWRITE_H_
