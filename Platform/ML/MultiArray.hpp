#pragma once
// A multi-dimensional array of numbers, the currency of every model call.
//
// Shape and strides are counted in elements. Strides may be padded (larger than the dense ones) but never
// negative. Storage is shared: copies of a MultiArray and views made from it address the same memory, which
// lives until the last of them goes away. Fresh arrays are 64-byte aligned and zero-filled; arrays may also
// wrap caller memory, with a deleter run when the last user lets go (or none, when the caller keeps it).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/DataType.hpp"

namespace ml {

class MultiArrayError : public std::runtime_error {
 public:
  enum class Case { invalidShape, invalidStrides, allocationFailed, outOfBounds, typeMismatch, readOnly };
  MultiArrayError(Case c, const std::string& message) : std::runtime_error(message), case_(c) {}
  Case errorCase() const { return case_; }

 private:
  Case case_;
};

// Dense row-major strides for a shape (the last dimension has stride 1).
std::vector<std::int64_t> denseStrides(std::span<const std::int64_t> shape);

class MultiArray {
 public:
  static constexpr std::size_t alignment = 64;

  // An empty array: no storage, shape [], count 0. isEmpty() tells it apart.
  MultiArray() = default;
  // A new zero-filled, 64-byte aligned, dense array. Throws MultiArrayError for a negative dimension or when
  // the memory cannot be had.
  MultiArray(std::vector<std::int64_t> shape, DataType dataType);
  // A new dense array with every element set to initialValue (converted to the element type).
  MultiArray(std::vector<std::int64_t> shape, DataType dataType, double initialValue);
  // A new zero-filled array with the given (possibly padded) strides; the allocation covers them.
  static MultiArray withStrides(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
                                DataType dataType);
  // Wraps caller memory. The deleter (may be empty) runs once with `data` when the last user goes away.
  // Strides empty = dense. The memory must hold every element the shape and strides address.
  static MultiArray wrap(void* data, std::vector<std::int64_t> shape, DataType dataType,
                         std::vector<std::int64_t> strides = {}, std::function<void(void*)> deleter = {});

  // A view sharing this array's storage: starts `elementOffset` elements after this array's first element,
  // with its own shape and strides (empty = dense). Throws outOfBounds when it would reach beyond the
  // storage.
  MultiArray view(std::int64_t elementOffset, std::vector<std::int64_t> shape,
                  std::vector<std::int64_t> strides = {}) const;

  bool isEmpty() const { return storage_ == nullptr; }
  DataType dataType() const { return dataType_; }
  const std::vector<std::int64_t>& shape() const { return shape_; }
  const std::vector<std::int64_t>& strides() const { return strides_; }
  std::size_t rank() const { return shape_.size(); }
  // Number of elements (product of the shape; 1 for a scalar shape [], 0 for an empty array).
  std::int64_t count() const { return count_; }
  // True when the strides are the dense row-major ones.
  bool isContiguous() const;
  // Bytes from the first element to one past the furthest addressed element.
  std::size_t byteExtent() const;

  // Address of the first element.
  void* data() const { return data_; }
  template <class T>
  T* dataAs() const {
    return static_cast<T*>(data_);
  }

  // True when both arrays address the same storage block.
  bool sharesStorage(const MultiArray& other) const { return storage_ && storage_ == other.storage_; }

  // Declares that the values in this array's storage (every view of it) no longer change: set, setLinear,
  // fill and copyFrom into it then throw a readOnly MultiArrayError, and writing through data() breaks the
  // promise. A model that keeps results for repeated inputs (ModelConfiguration::memoizesRepeatedInputs)
  // then knows such an input, given again, by its memory instead of comparing every value: an encoder
  // output handed to every step of a decoder, say. It holds the storage meanwhile.
  void makeReadOnly() const;
  bool isReadOnly() const { return storage_ && storage_->readOnly.load(std::memory_order_acquire); }
  // True when the memory lives exactly as long as the storage: allocated here, or wrapped with a deleter
  // (caller memory wrapped without one may be freed and reused while a holder still points at it).
  bool managesMemory() const { return storage_ && storage_->deleter; }

  // Element access as a number. A multi-index addresses through the strides; a linear index counts elements
  // in row-major logical order (so it works on padded and strided arrays too). Bounds are checked.
  double get(std::span<const std::int64_t> index) const;
  double get(std::initializer_list<std::int64_t> index) const {
    return get(std::span(index.begin(), index.size()));
  }
  void set(std::span<const std::int64_t> index, double value) const;
  void set(std::initializer_list<std::int64_t> index, double value) const {
    set(std::span(index.begin(), index.size()), value);
  }
  double getLinear(std::int64_t linearIndex) const;
  void setLinear(std::int64_t linearIndex, double value) const;
  // Offset in elements (from data()) of a logical row-major index.
  std::int64_t elementOffsetOfLinear(std::int64_t linearIndex) const;

  // Sets every element to the value.
  void fill(double value) const;
  // Copies every element from `source` (same shape; any types, any strides; values converted).
  void copyFrom(const MultiArray& source) const;
  // A new dense array with the same shape and values (optionally converted to another type).
  MultiArray clone() const;
  MultiArray converted(DataType type) const;
  // The values as float, row-major.
  std::vector<float> toFloatVector() const;

  // "1x640x1".
  std::string shapeText() const;
  // "Float32 1x640x1".
  std::string description() const;

 private:
  struct Storage {
    void* base = nullptr;
    std::size_t bytes = 0;  // capacity; SIZE_MAX when unknown (caller memory)
    std::function<void(void*)> deleter;
    std::atomic<bool> readOnly{false};
    ~Storage();
  };
  static void checkGeometry(const std::vector<std::int64_t>& shape, std::vector<std::int64_t>& strides);
  static std::int64_t countOf(const std::vector<std::int64_t>& shape);
  double readAt(std::int64_t elementOffset) const;
  void writeAt(std::int64_t elementOffset, double value) const;
  void requireWritable() const;
  std::int64_t offsetOf(std::span<const std::int64_t> index) const;

  std::shared_ptr<Storage> storage_;
  void* data_ = nullptr;
  DataType dataType_ = DataType::Float32;
  std::vector<std::int64_t> shape_;
  std::vector<std::int64_t> strides_;
  std::int64_t count_ = 0;
};

}  // namespace ml
