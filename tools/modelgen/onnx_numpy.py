"""A small, slow ONNX interpreter in NumPy for the operators our generated models use.

It checks an exported graph against the PyTorch module it came from, independently of the C++ runtime, so a
fault of the export (or of the generator) is told apart from a fault of the runtime.
"""

import math

import numpy as np
from onnx import helper, numpy_helper, TensorProto

_ERF = np.vectorize(math.erf, otypes=[np.float64])

_NUMPY_TYPES = {
    TensorProto.FLOAT: np.float32, TensorProto.FLOAT16: np.float16, TensorProto.DOUBLE: np.float64,
    TensorProto.INT32: np.int32, TensorProto.INT64: np.int64, TensorProto.BOOL: np.bool_,
}


def _conv(x, w, b, a):
    spatial = x.ndim - 2
    strides = a.get("strides", [1] * spatial)
    dilations = a.get("dilations", [1] * spatial)
    pads = a.get("pads", [0] * (2 * spatial))
    group = a.get("group", 1)
    x = np.pad(x, [(0, 0), (0, 0)] + [(pads[i], pads[i + spatial]) for i in range(spatial)])
    n, c = x.shape[:2]
    m, cg = w.shape[:2]
    kernel = w.shape[2:]
    out_size = [(x.shape[2 + i] - dilations[i] * (kernel[i] - 1) - 1) // strides[i] + 1 for i in range(spatial)]
    y = np.zeros((n, m, *out_size), dtype=np.float64)
    mg = m // group
    for g in range(group):
        xs = x[:, g * cg:(g + 1) * cg]
        ws = w[g * mg:(g + 1) * mg]
        for idx in np.ndindex(*kernel):
            sl = tuple(slice(idx[i] * dilations[i], idx[i] * dilations[i] + strides[i] * (out_size[i] - 1) + 1,
                             strides[i]) for i in range(spatial))
            patch = xs[(slice(None), slice(None)) + sl]  # [n, cg, *out]
            y[:, g * mg:(g + 1) * mg] += np.einsum("nc...,mc->nm...", patch, ws[(slice(None), slice(None)) + idx])
    if b is not None:
        y += b.reshape((1, -1) + (1,) * spatial)
    return y


def _slice(x, starts, ends, axes=None, steps=None):
    axes = list(range(len(starts))) if axes is None else [int(a) % x.ndim for a in axes]
    steps = [1] * len(starts) if steps is None else steps
    index = [slice(None)] * x.ndim
    for s, e, ax, st in zip(starts, ends, axes, steps):
        index[ax] = slice(int(s), int(e), int(st))
    return x[tuple(index)]


def run(model, feeds):
    """Runs the graph on a dict of NumPy arrays; returns the graph outputs by name (float math in float64
    where it matters, so the result is a reference of its own)."""
    values = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    values.update(feeds)
    for node in model.graph.node:
        a = {x.name: helper.get_attribute_value(x) for x in node.attribute}
        x = [values[i] if i else None for i in node.input]
        op = node.op_type
        if op == "Constant":
            y = numpy_helper.to_array(a["value"])
        elif op == "Identity":
            y = x[0]
        elif op == "Cast":
            y = x[0].astype(_NUMPY_TYPES[a["to"]])
        elif op in ("Add", "Sub", "Mul", "Div", "Pow", "Max"):
            f = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.divide, "Pow": np.power,
                 "Max": np.maximum}[op]
            y = f(x[0], x[1])
            if op == "Div" and np.issubdtype(x[0].dtype, np.integer):
                y = x[0] // x[1]
            y = y.astype(x[0].dtype)
        elif op == "Erf":
            y = _ERF(x[0]).astype(x[0].dtype)
        elif op == "Log":
            y = np.log(x[0])
        elif op == "Sqrt":
            y = np.sqrt(x[0])
        elif op == "Tanh":
            y = np.tanh(x[0])
        elif op == "Sigmoid":
            y = (1 / (1 + np.exp(-x[0].astype(np.float64)))).astype(x[0].dtype)
        elif op == "Relu":
            y = np.maximum(x[0], 0)
        elif op == "MatMul":
            y = np.matmul(x[0].astype(np.float64), x[1].astype(np.float64)).astype(x[0].dtype)
        elif op == "Gemm":
            A = x[0].T if a.get("transA", 0) else x[0]
            B = x[1].T if a.get("transB", 0) else x[1]
            y = a.get("alpha", 1.0) * (A.astype(np.float64) @ B)
            if len(x) > 2 and x[2] is not None:
                y = y + a.get("beta", 1.0) * x[2]
            y = y.astype(x[0].dtype)
        elif op == "Transpose":
            y = np.transpose(x[0], a.get("perm"))
        elif op == "Reshape":
            shape = [int(s) if s != 0 else x[0].shape[i] for i, s in enumerate(x[1])]
            y = x[0].reshape(shape)
        elif op == "Squeeze":
            y = np.squeeze(x[0], axis=tuple(int(v) for v in x[1])) if len(x) > 1 else np.squeeze(x[0])
        elif op == "Unsqueeze":
            y = x[0]
            for ax in sorted(int(v) % (x[0].ndim + len(x[1])) for v in x[1]):
                y = np.expand_dims(y, ax)
        elif op == "Concat":
            y = np.concatenate(x, axis=a["axis"])
        elif op == "Gather":
            y = np.take(x[0], x[1].astype(np.int64), axis=a.get("axis", 0))
        elif op == "Slice":
            y = _slice(x[0], x[1], x[2], x[3] if len(x) > 3 else None, x[4] if len(x) > 4 else None)
        elif op == "Softmax":
            z = x[0].astype(np.float64)
            z = np.exp(z - z.max(axis=a.get("axis", -1), keepdims=True))
            y = (z / z.sum(axis=a.get("axis", -1), keepdims=True)).astype(x[0].dtype)
        elif op == "LogSoftmax":
            z = x[0].astype(np.float64)
            z = z - z.max(axis=a.get("axis", -1), keepdims=True)
            y = (z - np.log(np.exp(z).sum(axis=a.get("axis", -1), keepdims=True))).astype(x[0].dtype)
        elif op == "LayerNormalization":
            axis = a.get("axis", -1)
            axes = tuple(range(axis % x[0].ndim, x[0].ndim))
            z = x[0].astype(np.float64)
            mean = z.mean(axis=axes, keepdims=True)
            var = ((z - mean) ** 2).mean(axis=axes, keepdims=True)
            y = (z - mean) / np.sqrt(var + a.get("epsilon", 1e-5)) * x[1]
            if len(x) > 2 and x[2] is not None:
                y = y + x[2]
            y = y.astype(x[0].dtype)
        elif op in ("ReduceMean", "ReduceMax", "ReduceSum"):
            axes = a.get("axes")
            if axes is None and len(x) > 1 and x[1] is not None:
                axes = list(x[1])
            f = {"ReduceMean": np.mean, "ReduceMax": np.max, "ReduceSum": np.sum}[op]
            y = f(x[0], axis=None if axes is None else tuple(axes), keepdims=bool(a.get("keepdims", 1)))
            y = np.asarray(y).astype(x[0].dtype)
        elif op == "Conv":
            y = _conv(x[0].astype(np.float64), x[1], x[2] if len(x) > 2 else None, a).astype(x[0].dtype)
        elif op == "Shape":
            y = np.array(x[0].shape, dtype=np.int64)
        elif op == "Where":
            y = np.where(x[0], x[1], x[2])
        else:
            raise NotImplementedError(f"onnx_numpy: no {op}")
        outs = y if isinstance(y, tuple) else (y,)
        for name, value in zip(node.output, outs):
            values[name] = np.asarray(value)
    return {o.name: values[o.name] for o in model.graph.output}
