#pragma once
// Vector math for the hot kernels: exp, erf, tanh, sigmoid, GELU, softmax rows, layer-norm rows, with the
// bulk forms compiled for AVX-512, AVX2/FMA and a portable baseline and picked at run time.
// The approximations keep float32 error within a few ulp (exp, tanh) or ~1e-7 absolute (erf).

#include <cstddef>
#include <cstdint>

namespace ml::onnx::kernels {

// Whether the AVX-512 forms are the ones in use (the processor has them and TONWICK_ML_KERNELS does not cap
// them).
bool avx512KernelsEnabled();

// The instruction-set level the kernels use: the widest the processor has, capped by TONWICK_ML_KERNELS
// (portable|avx2).
enum class KernelLevel { portable, avx2, avx512 };
KernelLevel kernelLevel();
// Whether the processor itself has the instructions of a level (whatever the cap says).
bool processorHasLevel(KernelLevel level);

// Bulk element-wise forms (out may equal in).
void expArray(const float* in, float* out, std::size_t n);
void erfArray(const float* in, float* out, std::size_t n);
void tanhArray(const float* in, float* out, std::size_t n);
void sigmoidArray(const float* in, float* out, std::size_t n);
// out[i] = a[i] * sigmoid(b[i]) (out may equal a or b; a == b is SiLU). Each element's result does not
// depend on n or on where the array starts, so split work matches the whole.
void mulSigmoidArrays(const float* a, const float* b, float* out, std::size_t n);
// max(x, 0), NaN to 0.
void reluArray(const float* in, float* out, std::size_t n);
// x * 0.5 * (1 + erf(x / sqrt 2)).
void geluArray(const float* in, float* out, std::size_t n);
// x * 0.5 * (1 + tanh(sqrt(2/pi) * (x + 0.044715 x^3))).
void geluTanhArray(const float* in, float* out, std::size_t n);

// out[i] = in[i] + bias[i] over n (vector helpers for epilogues).
void addArrays(const float* a, const float* b, float* out, std::size_t n);

// Softmax of one row in place: exp(x - max) / sum. Rows with -inf everywhere become 0 (not NaN); a NaN
// anywhere makes the whole row NaN.
void softmaxRow(float* row, std::size_t n);
// The unnormalised half of a softmax, for kernels that scale later: row[i] = exp(row[i] + mask[i] - max)
// (mask may be null) and returns the sum of the row (0 when every entry is -inf, NaN when one is NaN).
float softmaxExpRow(float* row, const float* mask, std::size_t n);

// Log-softmax of one row in place.
void logSoftmaxRow(float* row, std::size_t n);

// Layer normalisation of one row: (x - mean) / sqrt(var + eps) * scale + bias (scale/bias may be null).
// Also returns mean and inverse standard deviation when the pointers are not null.
void layerNormRow(const float* in, float* out, std::size_t n, const float* scale, const float* bias,
                  float epsilon, float* meanOut, float* invStdOut);

// Dot product and sum.
float dot(const float* a, const float* b, std::size_t n);
float sum(const float* a, std::size_t n);
float maxValue(const float* a, std::size_t n);

}  // namespace ml::onnx::kernels
