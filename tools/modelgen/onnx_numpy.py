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


def _lstm(x, w, r, b, initial_h, initial_c, a):
    """ONNX LSTM (gates i, o, f, c; layout 0; no peepholes), each direction in float64."""
    directions = w.shape[0]
    hidden = a["hidden_size"]
    batch = x.shape[1]
    ys, hs, cs = [], [], []
    for d in range(directions):
        bias = (b[d, :4 * hidden] + b[d, 4 * hidden:]) if b is not None else np.zeros(4 * hidden)
        h = initial_h[d].astype(np.float64) if initial_h is not None else np.zeros((batch, hidden))
        c = initial_c[d].astype(np.float64) if initial_c is not None else np.zeros((batch, hidden))
        steps = range(x.shape[0]) if (d == 0 and a.get("direction", b"forward") != b"reverse") else \
            range(x.shape[0] - 1, -1, -1)
        out = [None] * x.shape[0]
        for t in steps:
            g = x[t].astype(np.float64) @ w[d].T.astype(np.float64) + h @ r[d].T.astype(np.float64) + bias
            i, o, f, cc = (g[:, k * hidden:(k + 1) * hidden] for k in range(4))
            sig = lambda v: 1 / (1 + np.exp(-v))
            c = sig(f) * c + sig(i) * np.tanh(cc)
            h = sig(o) * np.tanh(c)
            out[t] = h
        ys.append(np.stack(out))
        hs.append(h)
        cs.append(c)
    dtype = x.dtype
    return (np.stack(ys, axis=1).astype(dtype), np.stack(hs).astype(dtype), np.stack(cs).astype(dtype))


def run(model, feeds):
    """Runs the graph on a dict of NumPy arrays; returns the graph outputs by name (float math in float64
    where it matters, so the result is a reference of its own)."""
    return _run_graph(model.graph, dict(feeds), _opset(model))


def _opset(model):
    return next((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), 1)


def _run_graph(graph, values, opset):
    """Runs a graph whose inputs (and the values of enclosing graphs it reads) are in `values`."""
    values = dict(values)
    values.update({t.name: numpy_helper.to_array(t) for t in graph.initializer})
    for node in graph.node:
        a = {x.name: helper.get_attribute_value(x) for x in node.attribute}
        x = [values[i] if i else None for i in node.input]
        op = node.op_type
        if op == "If":
            branch = a["then_branch"] if bool(np.asarray(x[0]).reshape(-1)[0]) else a["else_branch"]
            results = _run_graph(branch, values, opset)
            y = tuple(results[o.name] for o in branch.output)
        elif op == "Equal":
            y = np.equal(x[0], x[1])
        elif op == "Not":
            y = np.logical_not(x[0])
        elif op == "Neg":
            y = -x[0]
        elif op == "Size":
            y = np.array(x[0].size, dtype=np.int64)
        elif op == "ConstantOfShape":
            value = numpy_helper.to_array(a["value"]) if "value" in a else np.zeros(1, np.float32)
            y = np.full([int(v) for v in x[0]], value.reshape(-1)[0], dtype=value.dtype)
        elif op == "Pad":
            pads = [int(v) for v in (x[1] if len(x) > 1 else a["pads"])]
            rank = x[0].ndim
            mode = a.get("mode", b"constant").decode()
            widths = [(pads[i], pads[i + rank]) for i in range(rank)]
            if mode == "constant":
                fill = x[2].reshape(-1)[0] if len(x) > 2 and x[2] is not None else 0
                y = np.pad(x[0], widths, mode="constant", constant_values=fill)
            else:
                y = np.pad(x[0], widths, mode={"reflect": "reflect", "edge": "edge", "wrap": "wrap"}[mode])
        elif op == "Split":
            axis = a.get("axis", 0)
            sizes = a.get("split") if "split" in a else (list(x[1]) if len(x) > 1 and x[1] is not None else None)
            if sizes is None:
                sizes = [x[0].shape[axis] // len(node.output)] * len(node.output)
            y = tuple(np.split(x[0], np.cumsum(sizes)[:-1], axis=axis))
        elif op == "LSTM":
            y = _lstm(x[0], x[1], x[2], x[3] if len(x) > 3 else None, x[5] if len(x) > 5 else None,
                      x[6] if len(x) > 6 else None, a)
        elif op == "Squeeze" and "axes" in a:
            y = np.squeeze(x[0], axis=tuple(a["axes"]))
        elif op == "Unsqueeze" and "axes" in a:
            y = x[0]
            for ax in sorted(int(v) % (x[0].ndim + len(a["axes"])) for v in a["axes"]):
                y = np.expand_dims(y, ax)
        elif op == "Constant":
            y = numpy_helper.to_array(a["value"])
        elif op == "Identity":
            y = x[0]
        elif op == "Cast":
            y = x[0].astype(_NUMPY_TYPES[a["to"]])
        elif op in ("Add", "Sub", "Mul", "Div", "Pow", "Max"):
            if op == "Pow" and np.issubdtype(x[0].dtype, np.floating):
                x = [x[0], np.asarray(x[1], dtype=np.float64)]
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
            y = np.array(x[0].shape, dtype=np.int64)[a.get("start", 0):a.get("end", x[0].ndim)]
        elif op == "Where":
            y = np.where(x[0], x[1], x[2])
        else:
            raise NotImplementedError(f"onnx_numpy: no {op}")
        outs = y if isinstance(y, tuple) else (y,)
        for name, value in zip(node.output, outs):
            values[name] = np.asarray(value)
    return {o.name: values[o.name] for o in graph.output}
