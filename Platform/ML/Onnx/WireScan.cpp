/*
 * Rebuilds an ONNX ModelProto's wire bytes from a file descriptor, leaving out each graph
 * initializer's raw_data and recording where that data lies in the file. Reader serves buffered
 * pread reads at a tracked file position. Stripper walks the fields, copying each one verbatim
 * except along the path model.graph, graph.initializer, tensor.raw_data. Dropping raw_data shrinks
 * the enclosing messages, so each body it descends into is built in its own string first and then
 * written with its new length. Each initializer gets an entry pushed before its body is walked, so
 * the raw_data found inside fills the last entry.
 */
#include "Platform/ML/Onnx/WireScan.hpp"

#include <unistd.h>

#include <stdexcept>

namespace ml::onnx {
namespace {

// Buffered positional reads of a file descriptor.
class Reader {
 public:
  Reader(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  std::int64_t position() const { return pos_; }
  // A read outside the buffered window, for example after skip() jumped past it, refills from the
  // current position.
  std::uint8_t byte() {
    if (pos_ >= size_) throw std::runtime_error("unexpected end of data");
    if (pos_ < bufStart_ || pos_ >= bufStart_ + static_cast<std::int64_t>(buf_.size())) fill();
    return static_cast<std::uint8_t>(buf_[static_cast<std::size_t>(pos_++ - bufStart_)]);
  }
  // `copy` receives the exact encoded bytes, so a tag or varint field can be written out
  // unchanged.
  std::uint64_t varint(std::string* copy = nullptr) {
    std::uint64_t v = 0;
    // Accepts at most ten bytes; an eleventh continuation byte throws.
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = byte();
      if (copy) copy->push_back(static_cast<char>(b));
      v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    throw std::runtime_error("malformed varint");
  }
  void copy(std::int64_t n, std::string& out) {
    if (n < 0 || pos_ + n > size_) throw std::runtime_error("field runs past the end of the data");
    while (n > 0) {
      if (pos_ < bufStart_ || pos_ >= bufStart_ + static_cast<std::int64_t>(buf_.size())) fill();
      const std::int64_t avail = bufStart_ + static_cast<std::int64_t>(buf_.size()) - pos_;
      const std::int64_t take = std::min(avail, n);
      out.append(buf_.data() + (pos_ - bufStart_), static_cast<std::size_t>(take));
      pos_ += take;
      n -= take;
    }
  }
  // Only moves the position, so skipped payloads such as raw_data are never read from the file.
  void skip(std::int64_t n) {
    if (n < 0 || pos_ + n > size_) throw std::runtime_error("field runs past the end of the data");
    pos_ += n;
  }

 private:
  void fill() {
    // Reads up to 64 KiB from the current position, fewer near the end; pread leaves the
    // descriptor's own offset untouched.
    const std::int64_t want = std::min<std::int64_t>(1 << 16, size_ - pos_);
    buf_.resize(static_cast<std::size_t>(want));
    std::int64_t got = 0;
    while (got < want) {
      const ssize_t r = ::pread(fd_, buf_.data() + got, static_cast<std::size_t>(want - got), pos_ + got);
      if (r <= 0) throw std::runtime_error("the file cannot be read");
      got += r;
    }
    bufStart_ = pos_;
  }
  int fd_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
  std::int64_t bufStart_ = 0;
  std::string buf_;
};

// Example: 300 is written as 0xAC then 0x02, low seven bits first with the high bit marking that
// more bytes follow.
void appendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

enum class Level { model, graph, tensor };

class Stripper {
 public:
  Stripper(Reader& r, std::vector<RawDataLocation>& locations) : r_(r), locations_(locations) {}

  // Copies the fields of a message ending at `end` into `out`, descending where weights can hide.
  void message(std::int64_t end, Level level, std::string& out) {
    while (r_.position() < end) {
      std::string tagBytes;
      const std::uint64_t tag = r_.varint(&tagBytes);
      // Example: the tag byte 0x3A gives field 7 and wire type 2, which is ModelProto.graph.
      const std::uint64_t field = tag >> 3;
      const int wire = static_cast<int>(tag & 7);
      if (field == 0) throw std::runtime_error("invalid field number 0");
      if (wire == 2) {
        const auto length = static_cast<std::int64_t>(r_.varint());
        // A length above the int64 range becomes negative here and is rejected.
        if (length < 0 || r_.position() + length > end)
          throw std::runtime_error("field runs past its message");
        const std::int64_t bodyEnd = r_.position() + length;
        if (level == Level::model && field == 7) {  // ModelProto.graph
          nested(bodyEnd, Level::graph, tagBytes, out);
        } else if (level == Level::graph && field == 5) {  // GraphProto.initializer
          // Pushed before the body is walked, so an initializer without raw_data keeps the offset
          // -1.
          locations_.push_back({});
          nested(bodyEnd, Level::tensor, tagBytes, out);
        } else if (level == Level::tensor && field == 9) {  // TensorProto.raw_data: recorded, not copied
          // Reader positions count from the start of the file, so this offset points at the
          // payload itself.
          locations_.back() = {r_.position(), length};
          r_.skip(length);
        } else {
          out += tagBytes;
          appendVarint(out, static_cast<std::uint64_t>(length));
          r_.copy(length, out);
        }
      } else {
        out += tagBytes;
        switch (wire) {
          case 0:
            r_.varint(&out);
            break;
          case 1:
            r_.copy(8, out);
            break;
          case 5:
            r_.copy(4, out);
            break;
          default:
            throw std::runtime_error("unsupported wire type " + std::to_string(wire));
        }
      }
    }
    // Varint and fixed-width fields are not checked against `end` as they are read, so an overrun
    // is caught here.
    if (r_.position() != end) throw std::runtime_error("message runs past its end");
  }

 private:
  void nested(std::int64_t end, Level level, const std::string& tagBytes, std::string& out) {
    std::string body;
    message(end, level, body);
    out += tagBytes;
    appendVarint(out, body.size());
    out += body;
  }
  Reader& r_;
  std::vector<RawDataLocation>& locations_;
};

}  // namespace

StrippedModel stripInitializerData(int fd, std::int64_t fileSize) {
  StrippedModel model;
  Reader reader(fd, fileSize);
  Stripper stripper(reader, model.initializerData);
  // The whole file is parsed as one ModelProto that ends at fileSize.
  stripper.message(fileSize, Level::model, model.bytes);
  return model;
}

}  // namespace ml::onnx
