#!/usr/bin/python3
"""Generates scripted transducer bundles that play back a plan written into the encoder output.

  tdt_scripted.py --out DIR

The prediction network counts: "h_out" is "h_in" with element [0, 0, 0] raised by one for every target that
is not the blank (8192), "c_out" is "c_in", and the projection "decoder" is the first layer of "h_out" (so
its element 0 is the number of tokens the network has been fed since its state was zero). The joint reads
that count k from "decoder_step" and answers from the encoder frame it is given: "token_id" = element k,
"token_prob" = element 256 + k, "duration" (a duration-class index) = element 512 + k (k clamped to 0..255).
A test thus plans, frame by frame and count by count, which token, probability and duration the joint
decides.

DIR/Decoder.mlmodelc            "targets" [1,1] int32, "target_length" [1] int32, "h_in"/"c_in" [2,1,640]
                                -> "decoder" [1,640,1], "h_out", "c_out" [2,1,640]
DIR/DecoderTransposed.mlmodelc  the same with "decoder" [1,1,640]
DIR/JointDecision.mlmodelc      "encoder_step" [1,1024,1], "decoder_step" [1,640,1]
                                -> "token_id" [1,1,1] int32, "token_prob" [1,1,1] float, "duration" [1,1,1] int32
DIR/JointDecisionWide.mlmodelc  the same with a "token_id" of two elements [1,1,2]
"""

import argparse
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle  # noqa: E402

OPSET = 17
BLANK = 8192
HIDDEN = 640
ENCODER = 1024
SLOTS = 256


def decoder_model(transposed):
    one_hot = np.zeros((2, 1, HIDDEN), dtype=np.float32)
    one_hot[0, 0, 0] = 1.0
    init = [
        numpy_helper.from_array(one_hot, "first_element"),
        numpy_helper.from_array(np.array(BLANK, dtype=np.int32), "blank"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
        numpy_helper.from_array(np.array([1, 1, HIDDEN] if transposed else [1, HIDDEN, 1], dtype=np.int64),
                                "projection_shape"),
    ]
    n = helper.make_node
    nodes = [
        n("Equal", ["targets", "blank"], ["is_blank"]),
        n("Not", ["is_blank"], ["not_blank"]),
        n("Cast", ["not_blank"], ["increment"], to=TensorProto.FLOAT),
        n("Mul", ["first_element", "increment"], ["step"]),  # [2,1,640] * [1,1] broadcast
        n("Add", ["h_in", "step"], ["h_out"]),
        n("Identity", ["c_in"], ["c_out"]),
        n("Slice", ["h_out", "zero", "one", "zero"], ["first_layer"]),
        n("Reshape", ["first_layer", "projection_shape"], ["decoder"]),
    ]
    inputs = [
        helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
        helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
        helper.make_tensor_value_info("h_in", TensorProto.FLOAT, [2, 1, HIDDEN]),
        helper.make_tensor_value_info("c_in", TensorProto.FLOAT, [2, 1, HIDDEN]),
    ]
    # target_length is part of the contract; the count does not need it.
    nodes.append(n("Identity", ["target_length"], ["target_length_unused"]))
    outputs = [
        helper.make_tensor_value_info("decoder", TensorProto.FLOAT, [1, 1, HIDDEN] if transposed else [1, HIDDEN, 1]),
        helper.make_tensor_value_info("h_out", TensorProto.FLOAT, [2, 1, HIDDEN]),
        helper.make_tensor_value_info("c_out", TensorProto.FLOAT, [2, 1, HIDDEN]),
    ]
    graph = helper.make_graph(nodes, "ScriptedPredictionNetwork", inputs, outputs, init)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tonwick-modelgen")


def joint_model(wide):
    init = [
        numpy_helper.from_array(np.array([ENCODER], dtype=np.int64), "encoder_flat"),
        numpy_helper.from_array(np.array([HIDDEN], dtype=np.int64), "decoder_flat"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
        numpy_helper.from_array(np.array(0.0, dtype=np.float32), "low"),
        numpy_helper.from_array(np.array(SLOTS - 1, dtype=np.float32), "high"),
        numpy_helper.from_array(np.array([0, SLOTS, 2 * SLOTS], dtype=np.int64), "field_offsets"),
        numpy_helper.from_array(np.array([0, 0] if wide else [0], dtype=np.int64), "token_pick"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "prob_pick"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "duration_pick"),
        numpy_helper.from_array(np.array([1, 1, 2] if wide else [1, 1, 1], dtype=np.int64), "token_shape"),
        numpy_helper.from_array(np.array([1, 1, 1], dtype=np.int64), "scalar_shape"),
    ]
    n = helper.make_node
    nodes = [
        n("Reshape", ["encoder_step", "encoder_flat"], ["frame"]),
        n("Reshape", ["decoder_step", "decoder_flat"], ["projection"]),
        n("Slice", ["projection", "zero", "one"], ["count"]),
        n("Clip", ["count", "low", "high"], ["count_clamped"]),
        n("Round", ["count_clamped"], ["count_rounded"]),
        n("Cast", ["count_rounded"], ["k"], to=TensorProto.INT64),
        n("Add", ["field_offsets", "k"], ["indices"]),
        n("Gather", ["frame", "indices"], ["fields"], axis=0),
        n("Gather", ["fields", "token_pick"], ["token_value"], axis=0),
        n("Gather", ["fields", "prob_pick"], ["prob_value"], axis=0),
        n("Gather", ["fields", "duration_pick"], ["duration_value"], axis=0),
        n("Cast", ["token_value"], ["token_int"], to=TensorProto.INT32),
        n("Cast", ["duration_value"], ["duration_int"], to=TensorProto.INT32),
        n("Reshape", ["token_int", "token_shape"], ["token_id"]),
        n("Reshape", ["prob_value", "scalar_shape"], ["token_prob"]),
        n("Reshape", ["duration_int", "scalar_shape"], ["duration"]),
    ]
    inputs = [
        helper.make_tensor_value_info("encoder_step", TensorProto.FLOAT, [1, ENCODER, 1]),
        helper.make_tensor_value_info("decoder_step", TensorProto.FLOAT, [1, HIDDEN, 1]),
    ]
    outputs = [
        helper.make_tensor_value_info("token_id", TensorProto.INT32, [1, 1, 2] if wide else [1, 1, 1]),
        helper.make_tensor_value_info("token_prob", TensorProto.FLOAT, [1, 1, 1]),
        helper.make_tensor_value_info("duration", TensorProto.INT32, [1, 1, 1]),
    ]
    graph = helper.make_graph(nodes, "ScriptedJointDecision", inputs, outputs, init)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tonwick-modelgen")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    bundle.write_bundle(args.out, "Decoder", decoder_model(False), {"shortDescription": "Counting prediction network"})
    bundle.write_bundle(args.out, "DecoderTransposed", decoder_model(True),
                        {"shortDescription": "Counting prediction network, projection [1, 1, 640]"})
    bundle.write_bundle(args.out, "JointDecision", joint_model(False),
                        {"shortDescription": "Joint decision played back from the encoder frame"})
    bundle.write_bundle(args.out, "JointDecisionWide", joint_model(True),
                        {"shortDescription": "Joint decision with a two-element token id"})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
