/*
 * Implements MultiArray, a typed n-dimensional array over shared Storage whose elements are
 * Float16, Float32, Float64 or Int32, placed by per-dimension strides counted in elements.
 * withStrides allocates zeroed, aligned memory it owns. wrap adopts caller memory of unknown size
 * with an optional deleter. view makes further arrays over the same Storage, checked against its
 * capacity. Every element read and write goes through readAt and writeAt, which convert to and
 * from double; the index-based accessors first turn a multi-index or a row-major linear index into
 * an element offset. The read-only flag lives in the shared Storage, so it covers every array over
 * that memory.
 */
#include "Platform/ML/MultiArray.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Platform/Foundation/SystemInfo.hpp"
#include "Platform/ML/Half.hpp"

namespace ml {
namespace {

// Marks wrapped caller memory whose byte size is not known; view then bounds itself by the
// source's own extent.
constexpr std::size_t unknownCapacity = std::numeric_limits<std::size_t>::max();

// Elements from the first to one past the furthest addressed element (0 for an array with no elements).
std::int64_t extentElements(const std::vector<std::int64_t>& shape,
                            const std::vector<std::int64_t>& strides) {
  // Shape [2,3] with strides [4,1] gives 1 + 1*4 + 2*1 = 7 elements, although only 6 are
  // addressed. A rank-0 shape gives 1.
  std::int64_t extent = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 0) return 0;
    extent += (shape[i] - 1) * strides[i];
  }
  return extent;
}

// Calls fn(offset) for every element in row-major logical order.
template <class Fn>
void forEachOffset(const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides,
                   Fn&& fn) {
  const std::size_t rank = shape.size();
  // A zero dimension means there are no elements, so nothing is visited. A rank-0 array has one
  // element, at offset 0.
  for (auto d : shape)
    if (d == 0) return;
  if (rank == 0) {
    fn(std::int64_t{0});
    return;
  }
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t offset = 0;
  const std::int64_t inner = shape[rank - 1], innerStride = strides[rank - 1];
  // The innermost dimension runs as a tight loop. An odometer over the outer dimensions then adds
  // one stride; when a dimension wraps, it subtracts the stride*shape it added and carries
  // outward. Shape [2,3] with strides [3,1] visits 0,1,2 then 3,4,5. After the last row, d reaches
  // 0 and the function returns.
  while (true) {
    for (std::int64_t i = 0; i < inner; ++i) fn(offset + i * innerStride);
    std::size_t d = rank - 1;
    while (true) {
      if (d == 0) return;
      --d;
      offset += strides[d];
      if (++index[d] < shape[d]) break;
      // By now index[d] equals shape[d] and strides[d] has been added shape[d] times, so this
      // brings offset back to index 0 in that dimension.
      offset -= strides[d] * shape[d];
      index[d] = 0;
    }
  }
}

}  // namespace

// Shape [2,3,4] gives [12,4,1]. A zero dimension is taken as 1, so the other strides stay
// distinct: [0,3] gives [3,1].
std::vector<std::int64_t> denseStrides(std::span<const std::int64_t> shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  std::int64_t s = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    strides[i] = s;
    // Wrapping (not undefined) for absurd shapes, which the element count refuses anyway.
    s = static_cast<std::int64_t>(static_cast<std::uint64_t>(s) *
                                  static_cast<std::uint64_t>(std::max<std::int64_t>(shape[i], 1)));
  }
  return strides;
}

// Wrapped memory with no deleter is left to its owner. Owned memory is freed by the deleter that
// withStrides sets.
MultiArray::Storage::~Storage() {
  if (deleter) deleter(base);
}

// Empty strides mean dense row-major and are filled in place. Explicit strides need one per
// dimension and none negative. Zero strides pass, so one element may repeat along a dimension.
void MultiArray::checkGeometry(const std::vector<std::int64_t>& shape, std::vector<std::int64_t>& strides) {
  for (auto d : shape)
    if (d < 0)
      throw MultiArrayError(MultiArrayError::Case::invalidShape,
                            "Invalid array shape " + shapeListText(shape) + ": a dimension is negative.");
  if (strides.empty()) {
    strides = denseStrides(shape);
    return;
  }
  if (strides.size() != shape.size())
    throw MultiArrayError(
        MultiArrayError::Case::invalidStrides,
        "Invalid array strides " + shapeListText(strides) + " for shape " + shapeListText(shape) + ".");
  for (auto s : strides)
    if (s < 0)
      throw MultiArrayError(MultiArrayError::Case::invalidStrides,
                            "Invalid array strides " + shapeListText(strides) + ": a stride is negative.");
}

// Overflow is checked before each multiplication. A zero dimension makes the count 0 with no
// error, and a rank-0 shape counts 1.
std::int64_t MultiArray::countOf(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (auto d : shape) {
    if (d != 0 && n > std::numeric_limits<std::int64_t>::max() / d)
      throw MultiArrayError(MultiArrayError::Case::invalidShape,
                            "Invalid array shape " + shapeListText(shape) + ": too many elements.");
    n *= d;
  }
  return n;
}

MultiArray::MultiArray(std::vector<std::int64_t> shape, DataType dataType)
    : MultiArray(withStrides(std::move(shape), {}, dataType)) {}

MultiArray::MultiArray(std::vector<std::int64_t> shape, DataType dataType, double initialValue)
    : MultiArray(std::move(shape), dataType) {
  // A zero value needs no fill because withStrides already zeroes the memory.
  if (initialValue != 0.0) fill(initialValue);
}

MultiArray MultiArray::withStrides(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
                                   DataType dataType) {
  checkGeometry(shape, strides);
  MultiArray array;
  array.count_ = countOf(shape);
  const std::int64_t extent = extentElements(shape, strides);
  const std::size_t es = elementSize(dataType);
  // Beyond the machine's memory the allocation could only be overcommitted and fail when touched.
  static const std::uint64_t physicalMemory = foundation::SystemInfo::physicalMemoryBytes();
  // The limit is half of size_t's range, which leaves room for the rounding below. A
  // physicalMemory of 0 turns off the second check.
  if (static_cast<std::uint64_t>(extent) > (std::numeric_limits<std::size_t>::max() / 2) / es ||
      (physicalMemory != 0 && static_cast<std::uint64_t>(extent) * es > physicalMemory))
    throw MultiArrayError(MultiArrayError::Case::allocationFailed,
                          "Failed to allocate an array of shape " + shapeListText(shape) + ".");
  std::size_t bytes = static_cast<std::size_t>(extent) * es;
  // The byte count is rounded up to a multiple of alignment, as aligned_alloc needs, and is never
  // below one alignment unit. So an array with no elements still gets a block and a non-null data
  // pointer.
  std::size_t rounded = std::max<std::size_t>(alignment, (bytes + alignment - 1) / alignment * alignment);
  void* memory = std::aligned_alloc(alignment, rounded);
  if (!memory)
    throw MultiArrayError(MultiArrayError::Case::allocationFailed,
                          "Failed to allocate an array of shape " + shapeListText(shape) + ".");
  // The whole rounded block is zeroed, padding included, so a new array reads 0 in every type.
  std::memset(memory, 0, rounded);
  array.storage_ = std::make_shared<Storage>();
  array.storage_->base = memory;
  array.storage_->bytes = rounded;
  array.storage_->deleter = [](void* p) { std::free(p); };
  array.data_ = memory;
  array.dataType_ = dataType;
  array.shape_ = std::move(shape);
  array.strides_ = std::move(strides);
  return array;
}

// Capacity is recorded as unknown, so views are bounded by this array's own extent rather than by
// a byte size. Null data is accepted only when there are no elements. The deleter, if any, runs
// when the last array sharing this Storage goes away.
MultiArray MultiArray::wrap(void* data, std::vector<std::int64_t> shape, DataType dataType,
                            std::vector<std::int64_t> strides, std::function<void(void*)> deleter) {
  checkGeometry(shape, strides);
  MultiArray array;
  array.count_ = countOf(shape);
  if (!data && array.count_ > 0)
    throw MultiArrayError(MultiArrayError::Case::allocationFailed, "Cannot make an array over no memory.");
  array.storage_ = std::make_shared<Storage>();
  array.storage_->base = data;
  array.storage_->bytes = unknownCapacity;
  array.storage_->deleter = std::move(deleter);
  array.data_ = data;
  array.dataType_ = dataType;
  array.shape_ = std::move(shape);
  array.strides_ = std::move(strides);
  return array;
}

MultiArray MultiArray::view(std::int64_t elementOffset, std::vector<std::int64_t> shape,
                            std::vector<std::int64_t> strides) const {
  // A default-constructed array has no storage.
  if (!storage_) throw MultiArrayError(MultiArrayError::Case::outOfBounds, "Cannot view an empty array.");
  checkGeometry(shape, strides);
  const std::int64_t count = countOf(shape);
  const std::size_t es = elementSize(dataType_);
  // start is the byte offset of this array's data inside its Storage, so capacity is measured from
  // where this array begins.
  const auto start = static_cast<char*>(data_) - static_cast<char*>(storage_->base);
  if (elementOffset < 0)
    throw MultiArrayError(MultiArrayError::Case::outOfBounds,
                          "An array view cannot start before its source.");
  const std::int64_t extent = extentElements(shape, strides);
  // For 64 owned bytes of Float32 with start 16, 12 elements remain. Shape [3] with strides [4]
  // has extent 9, so it fits at offset 3 (12) but throws at offset 4 (13).
  if (storage_->bytes != unknownCapacity) {
    const std::int64_t capacityElements =
        (static_cast<std::int64_t>(storage_->bytes) - start) / static_cast<std::int64_t>(es);
    if (count > 0 && elementOffset + extent > capacityElements)
      throw MultiArrayError(MultiArrayError::Case::outOfBounds,
                            "An array view of shape " + shapeListText(shape) + " at offset " +
                                std::to_string(elementOffset) + " reaches beyond its source " +
                                description() + ".");
  } else if (count > 0 && elementOffset + extent > extentElements(shape_, strides_)) {
    // Caller memory of unknown size: stay inside what the source itself addresses.
    throw MultiArrayError(MultiArrayError::Case::outOfBounds,
                          "An array view of shape " + shapeListText(shape) + " at offset " +
                              std::to_string(elementOffset) + " reaches beyond its source " + description() +
                              ".");
  }
  // The view shares storage_, which keeps the memory alive and shares the read-only flag.
  MultiArray v;
  v.storage_ = storage_;
  v.data_ = static_cast<char*>(data_) + elementOffset * static_cast<std::int64_t>(es);
  v.dataType_ = dataType_;
  v.shape_ = std::move(shape);
  v.strides_ = std::move(strides);
  v.count_ = count;
  return v;
}

// Zero-stride or padded layouts are not contiguous. Because denseStrides treats a zero dimension
// as 1, comparing strides stays exact for empty shapes too.
bool MultiArray::isContiguous() const {
  return strides_ == denseStrides(shape_);
}

// Counts bytes from the first element to one past the furthest one, including gaps between strided
// rows.
std::size_t MultiArray::byteExtent() const {
  return static_cast<std::size_t>(extentElements(shape_, strides_)) * elementSize(dataType_);
}

double MultiArray::readAt(std::int64_t o) const {
  // o is an element offset already scaled by strides, not a logical index. A type outside the enum
  // reads 0.
  switch (dataType_) {
    case DataType::Float16:
      return halfToFloat(static_cast<const std::uint16_t*>(data_)[o]);
    case DataType::Float32:
      return static_cast<const float*>(data_)[o];
    case DataType::Float64:
      return static_cast<const double*>(data_)[o];
    case DataType::Int32:
      return static_cast<const std::int32_t*>(data_)[o];
  }
  return 0;
}

void MultiArray::writeAt(std::int64_t o, double value) const {
  switch (dataType_) {
    case DataType::Float16:
      static_cast<std::uint16_t*>(data_)[o] = floatToHalf(static_cast<float>(value));
      break;
    case DataType::Float32:
      static_cast<float*>(data_)[o] = static_cast<float>(value);
      break;
    case DataType::Float64:
      static_cast<double*>(data_)[o] = value;
      break;
    // So 3.9 gives 3, -3.9 gives -3, 1e10 gives 2147483647 and NaN gives 0.
    case DataType::Int32: {
      // Saturate instead of the undefined behaviour of an out-of-range conversion.
      double v = std::isnan(value) ? 0.0 : std::trunc(value);
      v = std::clamp(v, -2147483648.0, 2147483647.0);
      static_cast<std::int32_t*>(data_)[o] = static_cast<std::int32_t>(v);
      break;
    }
  }
}

std::int64_t MultiArray::offsetOf(std::span<const std::int64_t> index) const {
  if (index.size() != shape_.size())
    throw MultiArrayError(MultiArrayError::Case::outOfBounds, "Index of " + std::to_string(index.size()) +
                                                                  " components for an array of rank " +
                                                                  std::to_string(shape_.size()) + ".");
  // Shape [2,3] with strides [3,1] and index [1,2] gives offset 5. Each component is
  // bounds-checked against its dimension.
  std::int64_t offset = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i] < 0 || index[i] >= shape_[i])
      throw MultiArrayError(
          MultiArrayError::Case::outOfBounds,
          "Index " + shapeListText(index) + " is outside the array's shape " + shapeListText(shape_) + ".");
    offset += index[i] * strides_[i];
  }
  return offset;
}

std::int64_t MultiArray::elementOffsetOfLinear(std::int64_t linear) const {
  if (linear < 0 || linear >= count_)
    throw MultiArrayError(MultiArrayError::Case::outOfBounds, "Index " + std::to_string(linear) +
                                                                  " is outside an array of " +
                                                                  std::to_string(count_) + " elements.");
  // Peels the linear index from the last dimension, so it works for any strides. Shape [2,3] with
  // strides [1,2] and linear 4 gives index [1,1], so the offset is 1*1 + 1*2 = 3.
  std::int64_t offset = 0;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    offset += (linear % shape_[i]) * strides_[i];
    linear /= shape_[i];
  }
  return offset;
}

void MultiArray::makeReadOnly() const {
  // Setting the flag on the shared Storage makes every array over that memory read-only. An array
  // without storage is left as it is.
  if (storage_) storage_->readOnly.store(true, std::memory_order_release);
}

void MultiArray::requireWritable() const {
  // Only writers call this; reads are never blocked.
  if (isReadOnly())
    throw MultiArrayError(MultiArrayError::Case::readOnly,
                          "Cannot write into the read-only array " + description() + ".");
}

double MultiArray::get(std::span<const std::int64_t> index) const {
  return readAt(offsetOf(index));
}
void MultiArray::set(std::span<const std::int64_t> index, double value) const {
  requireWritable();
  writeAt(offsetOf(index), value);
}
double MultiArray::getLinear(std::int64_t i) const {
  return readAt(elementOffsetOfLinear(i));
}
void MultiArray::setLinear(std::int64_t i, double value) const {
  requireWritable();
  writeAt(elementOffsetOfLinear(i), value);
}

void MultiArray::fill(double value) const {
  // An empty array returns before the writability check, so filling an empty read-only array does
  // nothing.
  if (isEmpty()) return;
  requireWritable();
  forEachOffset(shape_, strides_, [&](std::int64_t o) { writeAt(o, value); });
}

void MultiArray::copyFrom(const MultiArray& source) const {
  requireWritable();
  // Shapes must match exactly. Element types may differ and are converted.
  if (source.shape_ != shape_)
    throw MultiArrayError(MultiArrayError::Case::invalidShape,
                          "Cannot copy an array of shape " + shapeListText(source.shape_) +
                              " into one of shape " + shapeListText(shape_) + ".");
  if (count_ == 0) return;
  // memmove rather than memcpy keeps this fast path correct when the two arrays overlap.
  if (source.dataType_ == dataType_ && isContiguous() && source.isContiguous()) {
    std::memmove(data_, source.data_, static_cast<std::size_t>(count_) * elementSize(dataType_));
    return;
  }
  // Dense half/float pairs use the bulk converters. Any other pair of types falls through to the
  // general path.
  if (isContiguous() && source.isContiguous()) {
    if (source.dataType_ == DataType::Float16 && dataType_ == DataType::Float32)
      return halfToFloat(source.dataAs<const std::uint16_t>(), dataAs<float>(),
                         static_cast<std::size_t>(count_));
    if (source.dataType_ == DataType::Float32 && dataType_ == DataType::Float16)
      return floatToHalf(source.dataAs<const float>(), dataAs<std::uint16_t>(),
                         static_cast<std::size_t>(count_));
  }
  // General case: gather the source in logical order, then scatter. Goes through a buffer so that a
  // destination overlapping its source is still copied correctly.
  std::vector<double> values;
  // The buffer holds each value as a double, which holds every Float16, Float32 and Int32 value
  // exactly.
  values.reserve(static_cast<std::size_t>(count_));
  forEachOffset(source.shape_, source.strides_, [&](std::int64_t o) { values.push_back(source.readAt(o)); });
  std::size_t k = 0;
  forEachOffset(shape_, strides_, [&](std::int64_t o) { writeAt(o, values[k++]); });
}

MultiArray MultiArray::clone() const {
  // The result always gets fresh, dense, owned memory, whatever the source's strides.
  return converted(dataType_);
}

MultiArray MultiArray::converted(DataType type) const {
  // An empty array converts to a default-constructed one with no storage.
  if (isEmpty()) return {};
  MultiArray result(shape_, type);
  result.copyFrom(*this);
  return result;
}

std::vector<float> MultiArray::toFloatVector() const {
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(count_));
  if (isEmpty()) return values;
  // Dense Float32 is copied in one step. Otherwise elements are read in logical order and narrowed
  // to float, so Float64 values lose precision.
  if (dataType_ == DataType::Float32 && isContiguous()) return {dataAs<float>(), dataAs<float>() + count_};
  forEachOffset(shape_, strides_, [&](std::int64_t o) { values.push_back(static_cast<float>(readAt(o))); });
  return values;
}

std::string MultiArray::shapeText() const {
  return ml::shapeText(shape_);
}

std::string MultiArray::description() const {
  // A rank-0 array is described by its type name followed by "scalar".
  return std::string(dataTypeName(dataType_)) + " " + (shape_.empty() ? std::string("scalar") : shapeText());
}

}  // namespace ml
