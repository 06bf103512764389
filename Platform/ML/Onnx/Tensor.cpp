/*
 * Provides element type sizes and names, shape arithmetic, and storage for Buffer and Tensor. A
 * Buffer holds raw bytes that are either freshly allocated, adopted from an owner kept alive
 * through shared_ptr, or taken from a pool and handed back to its recycler on destruction. A
 * Tensor is a type, a shape and a pointer at some byte offset into a shared Buffer. Copies and
 * reshapes share that storage, while clone copies the bytes. Shape products are checked for
 * negative dimensions and int64 overflow before anything is allocated.
 */
#include "Platform/ML/Onnx/Tensor.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "Platform/Foundation/SystemInfo.hpp"
#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/LargePages.hpp"

namespace ml::onnx {

// Bytes per element. Types without a fixed size, such as string, give 0, which Tensor's allocating
// constructor rejects.
std::size_t elementByteSize(ElementType type) {
  switch (type) {
    case ElementType::float32:
      return 4;
    case ElementType::uint8:
      return 1;
    case ElementType::int8:
      return 1;
    case ElementType::uint16:
      return 2;
    case ElementType::int16:
      return 2;
    case ElementType::int32:
      return 4;
    case ElementType::int64:
      return 8;
    case ElementType::bool_:
      return 1;
    case ElementType::float16:
      return 2;
    case ElementType::float64:
      return 8;
    case ElementType::uint32:
      return 4;
    case ElementType::uint64:
      return 8;
    case ElementType::bfloat16:
      return 2;
    default:
      return 0;
  }
}

std::string elementTypeName(ElementType type) {
  switch (type) {
    case ElementType::float32:
      return "float";
    case ElementType::uint8:
      return "uint8";
    case ElementType::int8:
      return "int8";
    case ElementType::uint16:
      return "uint16";
    case ElementType::int16:
      return "int16";
    case ElementType::int32:
      return "int32";
    case ElementType::int64:
      return "int64";
    case ElementType::string:
      return "string";
    case ElementType::bool_:
      return "bool";
    case ElementType::float16:
      return "float16";
    case ElementType::float64:
      return "double";
    case ElementType::uint32:
      return "uint32";
    case ElementType::uint64:
      return "uint64";
    case ElementType::bfloat16:
      return "bfloat16";
    default:
      // An unknown type shows its numeric code.
      return "undefined(" + std::to_string(static_cast<int>(type)) + ")";
  }
}

// The element count: an empty shape (a scalar) gives 1, and any zero dimension gives 0. Overflow
// is tested by division before each multiplication.
std::int64_t shapeCount(std::span<const std::int64_t> shape) {
  std::int64_t n = 1;
  for (auto d : shape) {
    if (d < 0) throw KernelError("negative dimension in shape " + shapeString(shape));
    if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / d)
      throw KernelError("shape " + shapeString(shape) + " is too large");
    n *= d;
  }
  return n;
}

std::string shapeString(std::span<const std::int64_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

std::shared_ptr<Buffer> Buffer::allocate(std::size_t bytes) {
  // More than the machine's memory: refused before the rounding below could wrap around.
  static const std::uint64_t physicalMemory = foundation::SystemInfo::physicalMemoryBytes();
  // A reported physical memory size of 0 is taken as unknown, and the check is skipped.
  if (physicalMemory != 0 && bytes > physicalMemory) throw std::bad_alloc();
  auto b = std::shared_ptr<Buffer>(new Buffer());
  // The capacity rounds up to a multiple of 64 with a minimum of 64, so even a zero-byte buffer
  // gets storage; 100 bytes gives 128. bytes_ keeps the requested size.
  const std::size_t rounded = std::max<std::size_t>(64, (bytes + 63) / 64 * 64);
  b->data_ = allocateLarge(rounded, 64);
  if (!b->data_) throw std::bad_alloc();
  b->bytes_ = bytes;
  b->capacity_ = rounded;
  b->ownsMemory_ = true;
  return b;
}

// The Buffer never frees adopted memory; owner keeps that memory alive until the last reference to
// the Buffer drops.
std::shared_ptr<Buffer> Buffer::adopt(void* data, std::size_t bytes, std::shared_ptr<void> owner,
                                      bool unchanging) {
  struct Adopted : Buffer {};
  std::shared_ptr<Buffer> b = std::make_shared<Adopted>();
  b->data_ = data;
  b->bytes_ = bytes;
  b->owner_ = std::move(owner);
  b->unchanging_ = unchanging;
  return b;
}

std::shared_ptr<Buffer> Buffer::fromPool(void* data, std::size_t bytes, std::size_t capacity,
                                         std::shared_ptr<Recycler> recycler) {
  // One allocation for the block's record and its count (this runs for every pooled tensor of a run).
  struct Pooled : Buffer {};
  std::shared_ptr<Buffer> b = std::make_shared<Pooled>();
  b->data_ = data;
  b->bytes_ = bytes;
  b->capacity_ = capacity;
  b->recycler_ = std::move(recycler);
  return b;
}

// A pooled block goes back to its recycler with its full capacity, and an allocated block is
// released. An adopted block is only left to its owner.
Buffer::~Buffer() {
  if (recycler_)
    recycler_->recycle(data_, capacity_);
  else if (ownsMemory_)
    releaseLarge(data_);
}

Tensor::Tensor(ElementType type, Shape shape) : type_(type), shape_(std::move(shape)) {
  count_ = shapeCount(shape_);
  const std::size_t es = elementByteSize(type_);
  if (es == 0) throw KernelError("unsupported element type " + elementTypeName(type_));
  // count * es must fit in int64; this is tested by division so that it cannot wrap.
  if (static_cast<std::uint64_t>(count_) > std::numeric_limits<std::int64_t>::max() / es)
    throw KernelError("shape " + shapeString(shape_) + " is too large");
  buffer_ = Buffer::allocate(static_cast<std::size_t>(count_) * es);
  data_ = buffer_->data();
}

Tensor::Tensor(ElementType type, Shape shape, std::shared_ptr<Buffer> buffer, std::size_t byteOffset)
    : type_(type), shape_(std::move(shape)), buffer_(std::move(buffer)) {
  count_ = shapeCount(shape_);
  if (!buffer_) throw KernelError("tensor without a buffer");
  // The element count is checked against the buffer by division so that an absurd shape cannot wrap around.
  const std::size_t es = elementByteSize(type_);
  // The offset is checked first so that the subtraction cannot underflow. A type with element size
  // 0 skips the size check.
  if (byteOffset > buffer_->bytes() ||
      (es != 0 && static_cast<std::size_t>(count_) > (buffer_->bytes() - byteOffset) / es))
    throw KernelError("tensor of shape " + shapeString(shape_) + " does not fit its buffer");
  data_ = static_cast<char*>(buffer_->data()) + byteOffset;
}

// A tensor with a type and shape but no buffer; its data stays null.
Tensor Tensor::withoutData(ElementType type, Shape shape) {
  Tensor t;
  t.type_ = type;
  t.count_ = shapeCount(shape);
  t.shape_ = std::move(shape);
  return t;
}

Tensor Tensor::zeros(ElementType type, Shape shape) {
  Tensor t(type, std::move(shape));
  if (t.byteSize()) std::memset(t.rawData(), 0, t.byteSize());
  return t;
}

// The result shares the buffer; only the shape changes, and its element count must match.
Tensor Tensor::reshaped(Shape shape) const {
  if (shapeCount(shape) != count_)
    throw KernelError("cannot reshape " + shapeString(shape_) + " to " + shapeString(shape));
  Tensor t = *this;
  t.shape_ = std::move(shape);
  return t;
}

// A deep copy into a freshly allocated buffer.
Tensor Tensor::clone() const {
  Tensor t(type_, shape_);
  if (byteSize()) std::memcpy(t.rawData(), data_, byteSize());
  return t;
}

double Tensor::valueAsDouble(std::int64_t i) const {
  switch (type_) {
    case ElementType::float32:
      return data<float>()[i];
    case ElementType::float64:
      return data<double>()[i];
    case ElementType::float16:
      return halfToFloat(data<std::uint16_t>()[i]);
    case ElementType::int8:
      return data<std::int8_t>()[i];
    case ElementType::uint8:
      return data<std::uint8_t>()[i];
    case ElementType::int16:
      return data<std::int16_t>()[i];
    case ElementType::uint16:
      return data<std::uint16_t>()[i];
    case ElementType::int32:
      return data<std::int32_t>()[i];
    case ElementType::uint32:
      return data<std::uint32_t>()[i];
    case ElementType::int64:
      return static_cast<double>(data<std::int64_t>()[i]);
    case ElementType::uint64:
      return static_cast<double>(data<std::uint64_t>()[i]);
    case ElementType::bool_:
      return data<std::uint8_t>()[i] ? 1.0 : 0.0;
    case ElementType::bfloat16: {
      // A bfloat16 value is the upper 16 bits of a float32, so it is shifted into place and the
      // bits are reinterpreted.
      const std::uint32_t bits = static_cast<std::uint32_t>(data<std::uint16_t>()[i]) << 16;
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return f;
    }
    default:
      throw KernelError("cannot read elements of type " + elementTypeName(type_));
  }
}

// Integer types are read directly, so values beyond 2^53 do not lose precision through double.
// Every other type goes through valueAsDouble and is truncated toward zero.
std::int64_t Tensor::valueAsInt64(std::int64_t i) const {
  switch (type_) {
    case ElementType::int64:
      return data<std::int64_t>()[i];
    case ElementType::int32:
      return data<std::int32_t>()[i];
    case ElementType::uint64:
      return static_cast<std::int64_t>(data<std::uint64_t>()[i]);
    default:
      return static_cast<std::int64_t>(valueAsDouble(i));
  }
}

// Reads every element as int64; constInts uses it for shape, axis and pad inputs.
std::vector<std::int64_t> Tensor::toInt64Vector() const {
  std::vector<std::int64_t> v(static_cast<std::size_t>(count_));
  for (std::int64_t i = 0; i < count_; ++i) v[static_cast<std::size_t>(i)] = valueAsInt64(i);
  return v;
}

}  // namespace ml::onnx
