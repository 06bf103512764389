#!/usr/bin/python3
"""Runs every generated bundle below a folder through the NumPy interpreter on its reference inputs and
compares with the stored reference outputs.

  check_references.py DIR [DIR ...]

Exits non-zero when an output is off by more than its tolerance: relative to the largest reference magnitude,
1e-4 for 32-bit float outputs and 2e-3 for 16-bit float ones (the half-precision step alone is ~5e-4).
"""

import json
import os
import sys

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import onnx_numpy  # noqa: E402

NUMPY = {"Float16": np.float16, "Float32": np.float32, "Float64": np.float64, "Int32": np.int32}
TOLERANCE = {"Float32": 1e-4, "Float64": 1e-4, "Float16": 2e-3, "Int32": 0}


def load(folder, entry):
    return np.fromfile(os.path.join(folder, entry["file"]), dtype=NUMPY[entry["dataType"]]).reshape(entry["shape"])


def check_bundle(reference_dir):
    with open(os.path.join(reference_dir, "reference.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    bundle_dir = os.path.join(os.path.dirname(reference_dir), manifest["model"])
    model = onnx.load(os.path.join(bundle_dir, "model.onnx"))
    graph_inputs = {i.name: onnx_numpy._NUMPY_TYPES[i.type.tensor_type.elem_type] for i in model.graph.input}
    ok = True
    for case in manifest["cases"]:
        feeds = {k: load(reference_dir, v).astype(graph_inputs[k]) for k, v in case["inputs"].items()}
        got = onnx_numpy.run(model, feeds)
        for name, entry in case["outputs"].items():
            want = load(reference_dir, entry).astype(np.float64)
            have = got[name].astype(np.float64).reshape(want.shape)
            scale = max(float(np.max(np.abs(want))), 1e-30)
            err = float(np.max(np.abs(have - want))) / scale
            kind = str(got[name].dtype)
            tol = TOLERANCE["Float16" if kind == "float16" else "Float32"]
            status = "ok" if err <= tol else "FAIL"
            ok &= err <= tol
            print(f"{status} {manifest['model']} {case['name']} {name}: relative error {err:.2e} ({kind})")
    return ok


def main(argv):
    ok = True
    for root in argv:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            if "reference.json" in filenames:
                ok &= check_bundle(dirpath)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
