/*
 * Compresses and inflates whole buffers in one call each, using raw streams without a zlib
 * wrapper. Every zlib stream is ended on every path before an error is thrown, so nothing leaks.
 */
#include "Platform/Foundation/Deflate.hpp"

#include <zlib.h>

#include <climits>
#include <string>

namespace foundation {

namespace {
// Raw streams: negative window bits leave out the zlib wrapper.
constexpr int rawWindowBits = -15;
}  // namespace

std::vector<std::uint8_t> Deflate::compress(std::span<const std::uint8_t> bytes) {
  // zlib counts input in uInt, so larger spans cannot be described to it.
  if (bytes.size() > UINT_MAX) throw DeflateError("Input too large to compress");
  z_stream stream{};
  int rc = deflateInit2(&stream, level, Z_DEFLATED, rawWindowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) throw DeflateError("deflateInit2 failed: " + std::to_string(rc));
  // deflateBound is the worst-case output size, so a single Z_FINISH call can finish the stream.
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 16);
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&stream, Z_FINISH);
  // total_out is read before deflateEnd releases the stream.
  std::size_t produced = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw DeflateError("deflate failed: " + std::to_string(rc));
  out.resize(produced);
  return out;
}

std::vector<std::uint8_t> Deflate::decompress(std::span<const std::uint8_t> compressed) {
  if (compressed.size() > UINT_MAX) throw DeflateError("Input too large to decompress");
  z_stream stream{};
  int rc = inflateInit2(&stream, rawWindowBits);
  if (rc != Z_OK) throw DeflateError("inflateInit2 failed: " + std::to_string(rc));
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::vector<std::uint8_t> out;
  // Output grows in 16 KiB chunks, since the inflated size is not known in advance.
  std::uint8_t buffer[16384];
  do {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&stream);
      throw DeflateError("Corrupt DEFLATE data");
    }
    out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    // The call returned Z_OK with the input used up and room still left, so the stream needs bytes
    // that do not exist.
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      inflateEnd(&stream);
      throw DeflateError("Truncated DEFLATE data");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

}  // namespace foundation
