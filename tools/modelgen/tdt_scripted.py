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

DIR/set/parakeet-tdt-0.6b-v2-coreml/ is a whole model set in the recognizer's model folder layout (the folder
name is the hub's) whose tokens are written into the audio itself, for long recordings with known answers:
every encoder frame (1280 samples) carries a code c as the level -c/2048 of the sample in its middle (sample
640 of the frame); c = 0 is the blank, c = 1..1024 the token c - 1, decided with probability 0.75 and a
duration of one frame. "Preprocessor" picks those samples ("mel" [1, 1, N/1280], "mel_length" as the real
front end counts it), "Encoder" spreads each code over the four 256-element fields the joint reads
("encoder" [1, 1024, T], "encoder_length" as the real encoder counts it); "Decoder" and "JointDecision" are
the ones above; the vocabulary names token i "w<i>", every fourth one starting a word.
"""

import argparse
import json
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


def scripted_preprocessor():
    init = [numpy_helper.from_array(np.array([640], dtype=np.int64), "middle"),
            numpy_helper.from_array(np.array([2**62], dtype=np.int64), "end"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "time_axis"),
            numpy_helper.from_array(np.array([1280], dtype=np.int64), "frame"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "row_axis"),
            numpy_helper.from_array(np.array(160, dtype=np.int32), "hop"),
            numpy_helper.from_array(np.array(1, dtype=np.int32), "one")]
    n = helper.make_node
    nodes = [n("Slice", ["audio_signal", "middle", "end", "time_axis", "frame"], ["levels"]),
             n("Unsqueeze", ["levels", "row_axis"], ["mel"]),
             n("Div", ["audio_length", "hop"], ["hops"]),
             n("Add", ["hops", "one"], ["mel_length"])]
    inputs = [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, "samples"]),
              helper.make_tensor_value_info("audio_length", TensorProto.INT32, [1])]
    outputs = [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, 1, "frames"]),
               helper.make_tensor_value_info("mel_length", TensorProto.INT32, [1])]
    graph = helper.make_graph(nodes, "ScriptedFrontEnd", inputs, outputs, init)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tonwick-modelgen")


def scripted_encoder():
    init = [numpy_helper.from_array(np.array(-2048.0, dtype=np.float32), "scale"),
            numpy_helper.from_array(np.array(0.5, dtype=np.float32), "half"),
            numpy_helper.from_array(np.array(1.0, dtype=np.float32), "unit"),
            numpy_helper.from_array(np.array(1024.0, dtype=np.float32), "blank"),
            numpy_helper.from_array(np.array(0.0, dtype=np.float32), "nothing"),
            numpy_helper.from_array(np.array(0.75, dtype=np.float32), "probability"),
            numpy_helper.from_array(np.array([2], dtype=np.int64), "slot_axis"),
            numpy_helper.from_array(np.array([1, 4, SLOTS, 1], dtype=np.int64), "spread"),
            numpy_helper.from_array(np.array([1, ENCODER, -1], dtype=np.int64), "frames_shape"),
            numpy_helper.from_array(np.array(1, dtype=np.int32), "one"),
            numpy_helper.from_array(np.array(2, dtype=np.int32), "two")]
    n = helper.make_node
    nodes = [n("Mul", ["mel", "scale"], ["scaled"]),
             n("Round", ["scaled"], ["code"]),
             n("Less", ["code", "half"], ["silent"]),
             n("Sub", ["code", "unit"], ["token"]),
             n("Where", ["silent", "blank", "token"], ["token_field"]),
             n("Mul", ["code", "nothing"], ["zero_field"]),
             n("Add", ["zero_field", "probability"], ["prob_field"]),
             n("Add", ["zero_field", "unit"], ["duration_field"]),  # duration class 1: one frame
             n("Concat", ["token_field", "prob_field", "duration_field", "zero_field"], ["fields"], axis=1),
             n("Unsqueeze", ["fields", "slot_axis"], ["fields4"]),
             n("Expand", ["fields4", "spread"], ["spread_fields"]),
             n("Reshape", ["spread_fields", "frames_shape"], ["encoder"])]
    length = "mel_length"
    for i in range(3):  # (n - 1) / 2 + 1, three times: the subsampling's frame count
        nodes += [n("Sub", [length, "one"], [f"less{i}"]), n("Div", [f"less{i}", "two"], [f"halved{i}"]),
                  n("Add", [f"halved{i}", "one"], [f"length{i}"])]
        length = f"length{i}"
    nodes.append(n("Identity", [length], ["encoder_length"]))
    inputs = [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, 1, "frames"]),
              helper.make_tensor_value_info("mel_length", TensorProto.INT32, [1])]
    outputs = [helper.make_tensor_value_info("encoder", TensorProto.FLOAT, [1, ENCODER, "frames"]),
               helper.make_tensor_value_info("encoder_length", TensorProto.INT32, [1])]
    graph = helper.make_graph(nodes, "ScriptedEncoder", inputs, outputs, init)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tonwick-modelgen")


def write_model_set(out):
    folder = os.path.join(out, "set", "parakeet-tdt-0.6b-v2-coreml")
    os.makedirs(folder, exist_ok=True)
    bundle.write_bundle(folder, "Preprocessor", scripted_preprocessor(),
                        {"shortDescription": "Front end picking the code of every encoder frame"})
    bundle.write_bundle(folder, "Encoder", scripted_encoder(),
                        {"shortDescription": "Encoder spreading each frame's code for the joint"})
    bundle.write_bundle(folder, "Decoder", decoder_model(False), {"shortDescription": "Counting prediction network"})
    bundle.write_bundle(folder, "JointDecision", joint_model(False),
                        {"shortDescription": "Joint decision played back from the encoder frame"})
    pieces = {str(i): ("\u2581" if i % 4 == 0 else "") + f"w{i}" for i in range(1024)}
    with open(os.path.join(folder, "parakeet_vocab.json"), "w", encoding="utf-8") as f:
        json.dump(pieces, f, ensure_ascii=False)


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
    write_model_set(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
