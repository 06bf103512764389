/*
 * Converts tensors from one element type to another. castTensor allocates an output of the target
 * type and shape, then hands off to castInto. castInto copies raw bytes when the types match, and
 * uses the bulk half/float routines in parallel for float16↔float32. Every other pair goes through
 * withSource, which picks a per-element reader for the source type, and a switch on the target
 * type that writes each element serially. Float-to-integer results saturate through convertValue
 * rather than being cast directly.
 */
#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace ml::onnx::kernels {
namespace {

// A bfloat16 value is the upper 16 bits of a float32, so shifting it into the high half gives the
// exact float.
float bf16ToFloat(std::uint16_t v) {
  std::uint32_t bits = static_cast<std::uint32_t>(v) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
std::uint16_t floatToBf16(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  if (std::isnan(f)) return 0x7FC0;
  // Round half to even: adding just under half a unit, plus one when the kept low bit is odd,
  // makes exact ties carry only from an odd result. Values below a tie truncate.
  const std::uint32_t rounding = 0x7FFF + ((bits >> 16) & 1);
  return static_cast<std::uint16_t>((bits + rounding) >> 16);
}

template <class Dst, class Src>
Dst convertValue(Src v) {
  if constexpr (std::is_floating_point_v<Src> && std::is_integral_v<Dst>) {
    // Out-of-range float -> integer is undefined in C++; saturate (NaN -> 0) instead of crashing/trapping.
    if (std::isnan(v)) return 0;
    // Truncating first rounds toward zero, so -2.7 gives -2. The <= and >= tests clamp anything at
    // or beyond a limit, so 300.5 into int8 gives 127.
    const long double x = std::trunc(static_cast<long double>(v));
    if (x <= static_cast<long double>(std::numeric_limits<Dst>::lowest()))
      return std::numeric_limits<Dst>::lowest();
    if (x >= static_cast<long double>(std::numeric_limits<Dst>::max()))
      return std::numeric_limits<Dst>::max();
    return static_cast<Dst>(x);
  } else {
    // Integer-to-integer and integer-to-float conversions are plain casts, so a narrowing integer
    // cast keeps only the low bits the target holds.
    return static_cast<Dst>(v);
  }
}

// Reads element i as the widest matching kind.
template <class Fn>
void withSource(const Tensor& t, Fn&& fn) {
  // fn receives a reader lambda whose return type depends on the source: float for both 16-bit
  // float kinds, 0/1 for bool, and the native type otherwise. fn's body is therefore instantiated
  // once per reader type.
  switch (t.type()) {
    case ElementType::float16: {
      const auto* p = t.data<std::uint16_t>();
      fn([p](std::int64_t i) { return halfToFloat(p[i]); });
      return;
    }
    case ElementType::bfloat16: {
      const auto* p = t.data<std::uint16_t>();
      fn([p](std::int64_t i) { return bf16ToFloat(p[i]); });
      return;
    }
    case ElementType::bool_: {
      const auto* p = t.data<std::uint8_t>();
      // Normalising to 0/1 makes any nonzero byte read as true.
      fn([p](std::int64_t i) { return static_cast<std::uint8_t>(p[i] != 0); });
      return;
    }
    default:
      dispatchNumeric(t.type(), "Cast", [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T* p = t.data<T>();
        fn([p](std::int64_t i) { return p[i]; });
      });
  }
}

}  // namespace

// Precondition: t holds float16 bits. Its storage is read as uint16 without checking its type.
// toFloat16 below likewise requires float32.
Tensor toFloat32(const Tensor& t) {
  Tensor out(ElementType::float32, t.shape());
  halfToFloat(t.data<std::uint16_t>(), out.data<float>(), static_cast<std::size_t>(t.count()));
  return out;
}

Tensor toFloat16(const Tensor& t) {
  Tensor out(ElementType::float16, t.shape());
  floatToHalf(t.data<float>(), out.data<std::uint16_t>(), static_cast<std::size_t>(t.count()));
  return out;
}

Tensor castTensor(const Tensor& t, ElementType to) {
  // A tensor already of the target type is returned as is, with no conversion pass.
  if (t.type() == to) return t;
  Tensor out(to, t.shape());
  castInto(t, out);
  return out;
}

// Precondition: out has the target type and as many elements as t. The same-type memcpy copies
// t.byteSize() bytes into out.
void castInto(const Tensor& t, Tensor& out) {
  const ElementType to = out.type();
  const std::int64_t n = t.count();
  if (t.type() == to) {
    std::memcpy(out.rawData(), t.rawData(), t.byteSize());
    return;
  }
  // Only these two frequent pairs are split over threads by element range; every other pair runs
  // in one serial loop.
  if (t.type() == ElementType::float16 && to == ElementType::float32) {
    parallelForElements(n, [&](std::int64_t s, std::int64_t e) {
      halfToFloat(t.data<std::uint16_t>() + s, out.data<float>() + s, static_cast<std::size_t>(e - s));
    });
    return;
  }
  if (t.type() == ElementType::float32 && to == ElementType::float16) {
    parallelForElements(n, [&](std::int64_t s, std::int64_t e) {
      floatToHalf(t.data<float>() + s, out.data<std::uint16_t>() + s, static_cast<std::size_t>(e - s));
    });
    return;
  }
  withSource(t, [&](auto read) {
    switch (to) {
      case ElementType::float16: {
        auto* o = out.data<std::uint16_t>();
        // Both 16-bit float targets convert through float, so double and large integer sources
        // lose precision before narrowing.
        for (std::int64_t i = 0; i < n; ++i) o[i] = floatToHalf(static_cast<float>(read(i)));
        return;
      }
      case ElementType::bfloat16: {
        auto* o = out.data<std::uint16_t>();
        for (std::int64_t i = 0; i < n; ++i) o[i] = floatToBf16(static_cast<float>(read(i)));
        return;
      }
      case ElementType::bool_: {
        auto* o = out.data<std::uint8_t>();
        for (std::int64_t i = 0; i < n; ++i) o[i] = read(i) != 0;
        return;
      }
      default:
        dispatchNumeric(to, "Cast", [&](auto tag) {
          using D = typename decltype(tag)::type;
          D* o = out.data<D>();
          // Float sources saturate through convertValue, with NaN becoming 0.
          for (std::int64_t i = 0; i < n; ++i) o[i] = convertValue<D>(read(i));
        });
    }
  });
}

}  // namespace ml::onnx::kernels
