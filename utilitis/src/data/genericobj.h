// The generic data objects: a seekable source, sink and synth over a back end
// held by value, each interface operation mapped one to one onto the back
// end's operation of the same name, with no buffering of their own. Two back
// ends exist: CByteIO (a memory cursor; data/byteio.h) and CSysFile (a system
// file, whose copies share its descriptor and position; every Read and Write
// is one system call and a short count is returned as it is).
//
// Failures: the memory objects throw only std::bad_alloc (writes); the file
// objects let the file's sysfileExp pass unchanged.
//
// Thread-safety: one object is used by one thread at a time; objects made
// from copies of one CSysFile share its position and must not be used from
// different threads.
//
//   CGenericSeekableSink<CSysFile> sink(file);
//   sink.Write(data, size);   // one write(2)
#ifndef KELU_DATA_GENERICOBJ_H_
#define KELU_DATA_GENERICOBJ_H_

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "data/byteio.h"
#include "data/dataobject.h"
#include "file/sysfile.h"

namespace Kelu {

namespace data_internal {

// The two operations the back ends name differently.
inline bool BackEndIsOk(const CByteIO& io) KL_NOTHROW { return io.IsOk(); }
inline bool BackEndIsOk(const CSysFile& file) KL_NOTHROW { return file.GetDescriptor() != -1; }
inline bool BackEndIsEof(const CByteIO& io) KL_NOTHROW { return io.IsEof(); }
// Asks the size, then the position; position >= size (signed).
bool BackEndIsEof(const CSysFile& file) KL_THROWS(sysfileExp);

template <class T>
struct IsDataBackEnd
    : std::integral_constant<bool, std::is_same<T, CByteIO>::value ||
                                       std::is_same<T, CSysFile>::value> {};

}  // namespace data_internal

namespace data_internal {

// What the three generic objects share: the back end held by value, IsOk,
// the type code and the five seek operations, each the back end's own.
template <class Base, class T>
class GenericSeekable : public Base {
  static_assert(IsDataBackEnd<T>::value, "back ends: CByteIO, CSysFile");

 public:
  bool IsOk() override { return BackEndIsOk(_io); }
  int GetTypeCode() override { return DATA_TYPE_GENERIC; }
  void SeekBegin(const int64_t& offset) override { _io.SeekBegin(offset); }
  void SeekCurrent(const int64_t& offset) override { _io.SeekCurrent(offset); }
  void SeekEnd(const int64_t& offset) override { _io.SeekEnd(offset); }
  int64_t GetCurrentPos() override { return _io.GetCurrentPos(); }
  int64_t GetSize() override { return _io.GetSize(); }

  // The back end itself.
  T& GetIO() KL_NOTHROW { return _io; }
  const T& GetIO() const KL_NOTHROW { return _io; }

 protected:
  // Copies io (a CSysFile copy shares the descriptor).
  explicit GenericSeekable(const T& io) : _io(io) {}

  T _io;
};

}  // namespace data_internal

// A seekable source over T (CByteIO or CSysFile). Type code 1.
template <class T>
class CGenericSeekableSource : public data_internal::GenericSeekable<TSeekableSource, T> {
  using Base = data_internal::GenericSeekable<TSeekableSource, T>;

 public:
  explicit CGenericSeekableSource(const T& io) : Base(io) {}

  const char* GetTypeName() override { return "Generic Seekable Data Source"; }
  bool IsEof() override { return data_internal::BackEndIsEof(this->_io); }
  size_t Read(void* buffer, size_t length) override {
    return static_cast<size_t>(this->_io.Read(buffer, length));
  }
};

// A seekable sink over T. Type code 1; Flush forces a file to the device.
template <class T>
class CGenericSeekableSink : public data_internal::GenericSeekable<TSeekableSink, T> {
  using Base = data_internal::GenericSeekable<TSeekableSink, T>;

 public:
  explicit CGenericSeekableSink(const T& io) : Base(io) {}

  const char* GetTypeName() override { return "Generic Seekable Data Sink"; }
  size_t Write(const void* buffer, size_t length) override {
    return static_cast<size_t>(this->_io.Write(buffer, length));
  }
  void Flush() override { this->_io.Flush(); }
};

// A seekable source and sink over one T: a write moves the position the next
// read starts from. Type code 1.
template <class T>
class CGenericSeekableSynth : public data_internal::GenericSeekable<TSeekableSynth, T> {
  using Base = data_internal::GenericSeekable<TSeekableSynth, T>;

 public:
  explicit CGenericSeekableSynth(const T& io) : Base(io) {}

  const char* GetTypeName() override { return "Generic Seekable Data Synth"; }
  bool IsEof() override { return data_internal::BackEndIsEof(this->_io); }
  size_t Read(void* buffer, size_t length) override {
    return static_cast<size_t>(this->_io.Read(buffer, length));
  }
  size_t Write(const void* buffer, size_t length) override {
    return static_cast<size_t>(this->_io.Write(buffer, length));
  }
  void Flush() override { this->_io.Flush(); }
};

// The file instances are compiled once, in data/genericobj.cpp.
extern template class CGenericSeekableSource<CSysFile>;
extern template class CGenericSeekableSink<CSysFile>;
extern template class CGenericSeekableSynth<CSysFile>;

}  // namespace Kelu

#endif  // KELU_DATA_GENERICOBJ_H_
