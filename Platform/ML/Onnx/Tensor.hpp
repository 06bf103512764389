#pragma once
// The executor's tensor: a dense row-major block of one ONNX element type, sharing its buffer (views by
// reshape alias it). Tensors are immutable once a kernel has produced them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace ml::onnx {

// Values are ONNX TensorProto.DataType codes.
enum class ElementType : std::int32_t {
  undefined = 0,
  float32 = 1,
  uint8 = 2,
  int8 = 3,
  uint16 = 4,
  int16 = 5,
  int32 = 6,
  int64 = 7,
  string = 8,
  bool_ = 9,
  float16 = 10,
  float64 = 11,
  uint32 = 12,
  uint64 = 13,
  bfloat16 = 16,
};

std::size_t elementByteSize(ElementType type);  // 0 for undefined/string
std::string elementTypeName(ElementType type);  // "float", "float16", "int64", ...

using Shape = std::vector<std::int64_t>;
std::int64_t shapeCount(std::span<const std::int64_t> shape);
std::string shapeString(std::span<const std::int64_t> shape);  // "[1, 80, 3000]"

// An error raised while running or preparing a node; the executor adds the model and node names.
class KernelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A raw aligned block. Its memory may come from a pool (returned there on destruction) or be owned by
// something else (a protobuf string moved out of a parsed model, a caller's array).
class Buffer {
 public:
  static std::shared_ptr<Buffer> allocate(std::size_t bytes);  // 64-byte aligned, uninitialised
  // Memory of an owner's (kept alive by `owner`). `unchanging`: the owner promises its values never change
  // while the buffer lives, so the same memory seen again holds the same values.
  static std::shared_ptr<Buffer> adopt(void* data, std::size_t bytes, std::shared_ptr<void> owner,
                                       bool unchanging = false);
  void* data() const { return data_; }
  std::size_t bytes() const { return bytes_; }
  bool unchanging() const { return unchanging_; }
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Hook for pooled allocation (set by the executor's per-run arena).
  struct Recycler {
    virtual ~Recycler() = default;
    virtual void recycle(void* data, std::size_t capacity) = 0;
  };
  static std::shared_ptr<Buffer> fromPool(void* data, std::size_t bytes, std::size_t capacity,
                                          std::shared_ptr<Recycler> recycler);

 private:
  Buffer() = default;
  void* data_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t capacity_ = 0;
  bool ownsMemory_ = false;
  bool unchanging_ = false;
  std::shared_ptr<void> owner_;
  std::shared_ptr<Recycler> recycler_;
};

class Tensor {
 public:
  Tensor() = default;
  // A new tensor with uninitialised contents.
  Tensor(ElementType type, Shape shape);
  // A tensor over an existing buffer (from `byteOffset`).
  Tensor(ElementType type, Shape shape, std::shared_ptr<Buffer> buffer, std::size_t byteOffset = 0);
  static Tensor zeros(ElementType type, Shape shape);
  // The type and shape of a value whose contents are gone (a constant a kernel holds in a form of its own):
  // rawData() is null.
  static Tensor withoutData(ElementType type, Shape shape);
  template <class T>
  static Tensor scalar(ElementType type, T value) {
    Tensor t(type, {});
    *t.data<T>() = value;
    return t;
  }

  bool isNull() const { return buffer_ == nullptr && type_ == ElementType::undefined; }
  ElementType type() const { return type_; }
  const Shape& shape() const { return shape_; }
  std::size_t rank() const { return shape_.size(); }
  std::int64_t dim(std::size_t i) const { return shape_[i]; }
  std::int64_t count() const { return count_; }
  std::size_t byteSize() const { return static_cast<std::size_t>(count_) * elementByteSize(type_); }

  void* rawData() const { return data_; }
  template <class T>
  T* data() const {
    return static_cast<T*>(data_);
  }
  template <class T>
  std::span<T> span() const {
    return {static_cast<T*>(data_), static_cast<std::size_t>(count_)};
  }

  // The same data under another shape with the same count (no copy).
  Tensor reshaped(Shape shape) const;
  // A deep copy.
  Tensor clone() const;
  const std::shared_ptr<Buffer>& buffer() const { return buffer_; }
  // True when nothing but this tensor (and its copies in the caller's hands) holds the buffer.
  long bufferUseCount() const { return buffer_.use_count(); }

  // Element i (row-major) read as double/int64 whatever the element type (for shape-like inputs).
  double valueAsDouble(std::int64_t i) const;
  std::int64_t valueAsInt64(std::int64_t i) const;
  // All elements as int64 (for shape, axes, indices inputs).
  std::vector<std::int64_t> toInt64Vector() const;

 private:
  ElementType type_ = ElementType::undefined;
  Shape shape_;
  std::int64_t count_ = 0;
  std::shared_ptr<Buffer> buffer_;
  void* data_ = nullptr;
};

}  // namespace ml::onnx
