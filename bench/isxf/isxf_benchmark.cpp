// Writing and reading 1,000,000 mixed elements (unsigned integers, doubles,
// 12-byte strings, 16-byte blobs in turn) over memory with the ISXF writer
// and reader, against msgpack-cxx packing into an sbuffer and unpacking
// (when the benchmark build finds it: KELU_HAVE_MSGPACK). Both readers copy
// every string and blob out into a reused buffer: ours with GetString into one
// stringEx and GetBlob into one caller's array, msgpack's into std::strings.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "data/byteio.h"
#include "isxf/isxfreader.h"
#include "isxf/isxfwriter.h"

#ifdef KELU_HAVE_MSGPACK
#define MSGPACK_NO_BOOST
#include <msgpack.hpp>
#endif

namespace {

using namespace Kelu;

// Each loop below picks an element's kind from i & 3, so the 1,000,000 elements split into 250,000
// of each of the four kinds.
constexpr int kElements = 1000000;
// PutString and pack_str are given a length of 12, so the terminating null is never written.
const char kText[] = "short string";  // 12 bytes
const unsigned char kBlob[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Appends every element to image through CByteIO, in the order the readers expect: i = 4 gives
// kind 0 and the value 4 * 7 + 1 = 29, and i = 6 gives kind 2, the string.
void WriteIsxf(byteEx& image) {
  CByteIO io(&image);
  CISXFWriter<CByteIO> writer(io, MIN_INT64);
  for (int i = 0; i < kElements; ++i) {
    switch (i & 3) {
      case 0: writer.PutUInt32(static_cast<uint32_t>(i) * 7 + 1); break;
      case 1: writer.PutDouble(i * 0.5 + 1); break;
      case 2: writer.PutString(kText, 12); break;
      case 3: writer.PutBlob(kBlob, 16); break;
    }
  }
}

void BM_IsxfWrite(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh image each iteration, so the time includes the buffer growing from empty.
    byteEx image;
    WriteIsxf(image);
    benchmark::DoNotOptimize(image.data());
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_IsxfWriteReserved(benchmark::State& state) {
  for (auto _ : state) {
    byteEx image;
    // This reservation is the only difference from BM_IsxfWrite, so the two rows' gap shows what
    // the growth costs.
    image.reserve(16 << 20);
    WriteIsxf(image);
    benchmark::DoNotOptimize(image.data());
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_IsxfRead(benchmark::State& state) {
  // The image is written once, outside the timed loop; each iteration reads it from the start
  // through a new CByteIO.
  byteEx image;
  WriteIsxf(image);
  stringEx text;
  unsigned char blob[sizeof kBlob];
  for (auto _ : state) {
    CByteIO io(&image);
    CISXFReader<CByteIO> reader(io, MIN_INT64);
    uint64_t sum = 0;
    double dsum = 0;
    for (int i = 0; i < kElements; ++i) {
      // The Get calls must follow the writer's i & 3 order, or each one reads an element of
      // another kind.
      switch (i & 3) {
        case 0: sum += reader.GetUInt32(); break;
        case 1: dsum += reader.GetDouble(); break;
        // Adding sizes and values into sums gives every read a result that is used.
        case 2: reader.GetString(text); sum += text.size(); break;
        case 3: sum += reader.GetBlob(blob, sizeof blob); break;
      }
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(dsum);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}

#ifdef KELU_HAVE_MSGPACK
// Packs the same values in the same order as WriteIsxf, so both formats carry the same content.
void WriteMsgpack(msgpack::sbuffer& buffer) {
  msgpack::packer<msgpack::sbuffer> packer(&buffer);
  for (int i = 0; i < kElements; ++i) {
    switch (i & 3) {
      case 0: packer.pack_uint32(static_cast<uint32_t>(i) * 7 + 1); break;
      case 1: packer.pack_double(i * 0.5 + 1); break;
      case 2: packer.pack_str(12); packer.pack_str_body(kText, 12); break;
      case 3:
        packer.pack_bin(16);
        packer.pack_bin_body(reinterpret_cast<const char*>(kBlob), 16);
        break;
    }
  }
}

void BM_MsgpackWrite(benchmark::State& state) {
  for (auto _ : state) {
    msgpack::sbuffer buffer;
    WriteMsgpack(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_MsgpackRead(benchmark::State& state) {
  msgpack::sbuffer buffer;
  WriteMsgpack(buffer);
  std::string text;
  std::string blob;
  for (auto _ : state) {
    // One zone per iteration holds every object unpacked in it; a new zone starts each iteration
    // empty.
    msgpack::zone zone;
    size_t offset = 0;
    uint64_t sum = 0;
    double dsum = 0;
    for (int i = 0; i < kElements; ++i) {
      // unpack moves offset past the object it decodes, so the next call starts at the following
      // element.
      const msgpack::object object = msgpack::unpack(zone, buffer.data(), buffer.size(), offset);
      switch (i & 3) {
        case 0: sum += object.as<uint32_t>(); break;
        case 1: dsum += object.as<double>(); break;
        case 2: text.assign(object.via.str.ptr, object.via.str.size); sum += text.size(); break;
        case 3: blob.assign(object.via.bin.ptr, object.via.bin.size); sum += blob.size(); break;
      }
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(dsum);
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}

// These rows are registered only when the msgpack header was found at build time.
BENCHMARK(BM_MsgpackWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MsgpackRead)->Unit(benchmark::kMillisecond);
#endif

BENCHMARK(BM_IsxfWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsxfWriteReserved)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IsxfRead)->Unit(benchmark::kMillisecond);

}  // namespace
