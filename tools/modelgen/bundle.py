"""Writing compiled model bundles and the reference data that goes with them.

A bundle is a folder <Name>.mlmodelc holding model.onnx and coremldata.bin (the JSON model description the
runtime reads: every input and output with its data type and shape, plus metadata).

Reference data sits beside the bundle in <Name>.reference/: reference.json lists cases, each a set of named
inputs and the outputs PyTorch computed for them; every array is a raw little-endian file named in the list
together with its data type and shape:

  {"model": "AudioEncoder.mlmodelc",
   "cases": [{"name": "speech",
              "inputs":  {"melspectrogram_features": {"file": "speech.in.melspectrogram_features.bin",
                                                      "dataType": "Float16", "shape": [1, 80, 1, 3000]}},
              "outputs": {"encoder_output_embeds": {...}}}]}

Outputs are stored as 32-bit floats straight from PyTorch's arithmetic (before any conversion to 16-bit
floats that the model itself does at its boundary), so a test can see how close the runtime comes.
"""

import json
import os
import shutil

import numpy as np
import onnx
from onnx import helper, numpy_helper

DATA_TYPES = {
    np.dtype(np.float16): "Float16",
    np.dtype(np.float32): "Float32",
    np.dtype(np.float64): "Float64",
    np.dtype(np.int32): "Int32",
}

ONNX_TYPES = {
    onnx.TensorProto.FLOAT16: "Float16",
    onnx.TensorProto.FLOAT: "Float32",
    onnx.TensorProto.DOUBLE: "Float64",
    onnx.TensorProto.INT32: "Int32",
}


def feature(name, data_type, shape, description=None, optional=False):
    entry = {"name": name, "kind": "multiArray", "dataType": data_type, "shape": list(shape)}
    if optional:
        entry["optional"] = True
    if description:
        entry["description"] = description
    return entry


def features_from_graph(model):
    """Inputs and outputs described from the graph's own declared types and (static) shapes."""
    def describe(values):
        result = []
        for v in values:
            t = v.type.tensor_type
            shape = [d.dim_value if d.HasField("dim_value") else 1 for d in t.shape.dim]
            result.append(feature(v.name, ONNX_TYPES[t.elem_type], shape))
        return result
    initializers = {i.name for i in model.graph.initializer}
    inputs = [i for i in model.graph.input if i.name not in initializers]
    return describe(inputs), describe(model.graph.output)


def half_weights(model, smallest=1024):
    """The model with its 32-bit float initializers of at least `smallest` elements stored as 16-bit floats,
    each widened back by a Cast at the start of the graph: half the size on disk, the same arithmetic."""
    graph = model.graph
    casts, keep = [], []
    for init in graph.initializer:
        if init.data_type != onnx.TensorProto.FLOAT or np.prod(init.dims) < smallest:
            keep.append(init)
            continue
        half = numpy_helper.from_array(numpy_helper.to_array(init).astype(np.float16), init.name + "_f16")
        keep.append(half)
        casts.append(helper.make_node("Cast", [half.name], [init.name], to=onnx.TensorProto.FLOAT))
    del graph.initializer[:]
    graph.initializer.extend(keep)
    nodes = list(graph.node)
    del graph.node[:]
    graph.node.extend(casts + nodes)
    onnx.checker.check_model(model)
    return model


def write_bundle(folder, name, model, metadata=None, inputs=None, outputs=None, external_data=False):
    """Writes <folder>/<name>.mlmodelc and returns its path. Inputs and outputs default to the graph's. With
    external_data the weights go into one file beside the graph, "weights.bin"."""
    if not external_data:
        onnx.checker.check_model(model)
    graph_inputs, graph_outputs = features_from_graph(model)
    description = {
        "formatVersion": 1,
        "name": name,
        "metadata": {
            "author": "tonwick-modelgen",
            "shortDescription": metadata.pop("shortDescription", "") if metadata else "",
            "version": "1",
            "userDefined": {k: str(v) for k, v in (metadata or {}).items()},
        },
        "inputs": inputs if inputs is not None else graph_inputs,
        "outputs": outputs if outputs is not None else graph_outputs,
    }
    bundle = os.path.join(folder, f"{name}.mlmodelc")
    if os.path.isdir(bundle):
        shutil.rmtree(bundle)
    os.makedirs(bundle)
    if external_data:
        onnx.save(model, os.path.join(bundle, "model.onnx"), save_as_external_data=True,
                  all_tensors_to_one_file=True, location="weights.bin", size_threshold=1024)
        onnx.checker.check_model(os.path.join(bundle, "model.onnx"))
    else:
        onnx.save(model, os.path.join(bundle, "model.onnx"))
    with open(os.path.join(bundle, "coremldata.bin"), "w", encoding="utf-8") as f:
        json.dump(description, f, indent=2)
        f.write("\n")
    return bundle


class ReferenceWriter:
    """Collects cases for one model and writes them into <folder>/<name>.reference/."""

    def __init__(self, folder, name):
        self.name = name
        self.dir = os.path.join(folder, f"{name}.reference")
        if os.path.isdir(self.dir):
            shutil.rmtree(self.dir)
        os.makedirs(self.dir)
        self.cases = []

    def _array(self, case, side, key, value):
        value = np.ascontiguousarray(value)
        if value.dtype not in DATA_TYPES:
            raise ValueError(f"{key}: unsupported reference type {value.dtype}")
        file = f"{case}.{side}.{key}.bin"
        value.astype(value.dtype.newbyteorder("<")).tofile(os.path.join(self.dir, file))
        return {"file": file, "dataType": DATA_TYPES[value.dtype], "shape": list(value.shape)}

    def add(self, case, inputs, outputs, extra=None):
        entry = {
            "name": case,
            "inputs": {k: self._array(case, "in", k, v) for k, v in inputs.items()},
            "outputs": {k: self._array(case, "out", k, v) for k, v in outputs.items()},
        }
        if extra:
            entry.update(extra)
        self.cases.append(entry)

    def close(self, **fields):
        manifest = {"model": f"{self.name}.mlmodelc", **fields, "cases": self.cases}
        with open(os.path.join(self.dir, "reference.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f, indent=2)
            f.write("\n")
