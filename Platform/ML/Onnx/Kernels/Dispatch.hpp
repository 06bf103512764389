#pragma once
// Calling a generic lambda with the C++ type of an element type.

#include <cstdint>
#include <string>

#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx::kernels {

template <class T>
struct TypeTag {
  using type = T;
};

// float, double and every integer type (bool as uint8 is NOT included: see dispatchWithBool).
template <class Fn>
void dispatchNumeric(ElementType t, std::string_view what, Fn&& fn) {
  switch (t) {
    case ElementType::float32:
      fn(TypeTag<float>{});
      return;
    case ElementType::float64:
      fn(TypeTag<double>{});
      return;
    case ElementType::int32:
      fn(TypeTag<std::int32_t>{});
      return;
    case ElementType::int64:
      fn(TypeTag<std::int64_t>{});
      return;
    case ElementType::int8:
      fn(TypeTag<std::int8_t>{});
      return;
    case ElementType::uint8:
      fn(TypeTag<std::uint8_t>{});
      return;
    case ElementType::int16:
      fn(TypeTag<std::int16_t>{});
      return;
    case ElementType::uint16:
      fn(TypeTag<std::uint16_t>{});
      return;
    case ElementType::uint32:
      fn(TypeTag<std::uint32_t>{});
      return;
    case ElementType::uint64:
      fn(TypeTag<std::uint64_t>{});
      return;
    default:
      throw UnsupportedError(std::string(what) + ": type " + elementTypeName(t));
  }
}

template <class Fn>
void dispatchFloat(ElementType t, std::string_view what, Fn&& fn) {
  switch (t) {
    case ElementType::float32:
      fn(TypeTag<float>{});
      return;
    case ElementType::float64:
      fn(TypeTag<double>{});
      return;
    default:
      throw UnsupportedError(std::string(what) + ": type " + elementTypeName(t));
  }
}

// Any fixed-size type by its storage (for data movement: copy, gather, transpose...).
template <class Fn>
void dispatchBySize(ElementType t, std::string_view what, Fn&& fn) {
  switch (elementByteSize(t)) {
    case 1:
      fn(TypeTag<std::uint8_t>{});
      return;
    case 2:
      fn(TypeTag<std::uint16_t>{});
      return;
    case 4:
      fn(TypeTag<std::uint32_t>{});
      return;
    case 8:
      fn(TypeTag<std::uint64_t>{});
      return;
    default:
      throw UnsupportedError(std::string(what) + ": type " + elementTypeName(t));
  }
}

inline bool isFloat16(ElementType t) {
  return t == ElementType::float16;
}

// float16 -> float32 copy, and back.
Tensor toFloat32(const Tensor& t);
Tensor toFloat16(const Tensor& t);
// Any type to any type (values converted like static_cast; float -> integer truncates; to bool is != 0).
Tensor castTensor(const Tensor& t, ElementType to);
// The same into an existing tensor of the target type and the same shape.
void castInto(const Tensor& t, Tensor& out);

}  // namespace ml::onnx::kernels
