#!/usr/bin/python3
"""Generates a scripted transducer model set whose tokens are written into the audio itself.

  tdt_streaming_scripted.py --out DIR

DIR/parakeet-tdt-0.6b-v2-coreml/ holds the four bundles and "parakeet_vocab.json" in the recognizer's model
folder layout (the folder name is the hub's), so that whole chains (front end, encoder, prediction and joint
networks) run with known answers:

Preprocessor  "audio_signal" [1, N] float32, "audio_length" [1] Int32 -> "mel" [1, 1, ceil(N / 1280)]: the
              first sample of every 1280-sample encoder frame; "mel_length" = "audio_length".
Encoder       "mel", "mel_length" -> "encoder" [1, 1024, T], "encoder_length" [1] Int32 = T. A frame whose
              sample v gives k = round(2048 v) > 0 asks the joint for token k with probability 0.95 and
              duration class 1, whatever the prediction network's count; k = 0 asks for the blank (1024).
Decoder,      the counting prediction network and the played-back joint decision of tdt_scripted.py with
JointDecision the blank of the v2 models (1024).

A test writes token k as a run of the value k / 2048 over one encoder frame's length that starts a quarter
of a frame past a frame boundary: every window, whichever half-frame grid it samples on, sees it exactly once
and far from its edges (so resampled audio keeps it too).
"""

import argparse
import json
import os
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle  # noqa: E402
import tdt_scripted  # noqa: E402

OPSET = 17
FOLDER = "parakeet-tdt-0.6b-v2-coreml"
FRAME = 1280
BLANK = 1024
SLOTS = 256
PROBABILITY = 0.95
# Pieces of ids 1...1023: "▁w<id>" (a word each), so a text shows every token.
VOCAB = 1024


def model(nodes, name, inputs, outputs, init):
    graph = helper.make_graph(nodes, name, inputs, outputs, init)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tonwick-modelgen")


def preprocessor():
    n = helper.make_node
    init = [
        numpy_helper.from_array(np.array([0], dtype=np.int64), "start"),
        numpy_helper.from_array(np.array([np.iinfo(np.int64).max], dtype=np.int64), "end"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axis"),
        numpy_helper.from_array(np.array([FRAME], dtype=np.int64), "step"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "unsqueeze_axis"),
    ]
    nodes = [
        n("Slice", ["audio_signal", "start", "end", "axis", "step"], ["firsts"]),
        n("Unsqueeze", ["firsts", "unsqueeze_axis"], ["mel"]),
        n("Identity", ["audio_length"], ["mel_length"]),
    ]
    inputs = [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, "samples"]),
              helper.make_tensor_value_info("audio_length", TensorProto.INT32, [1])]
    outputs = [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, 1, "frames"]),
               helper.make_tensor_value_info("mel_length", TensorProto.INT32, [1])]
    return model(nodes, "ScriptedFrontEnd", inputs, outputs, init)


def encoder():
    n = helper.make_node
    column = np.ones((1, SLOTS, 1), dtype=np.float32)
    init = [
        numpy_helper.from_array(np.array(2048.0, dtype=np.float32), "scale"),
        numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
        numpy_helper.from_array(np.array(float(BLANK), dtype=np.float32), "blank"),
        numpy_helper.from_array(column, "ones"),
        numpy_helper.from_array(column * 0.0, "zeros"),
        numpy_helper.from_array(column * PROBABILITY, "probability"),
        numpy_helper.from_array(column * 1.0, "duration_class"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "time_axis"),
    ]
    nodes = [
        n("Mul", ["mel", "scale"], ["scaled"]),
        n("Round", ["scaled"], ["rounded"]),
        n("Equal", ["rounded", "zero"], ["silent"]),
        n("Where", ["silent", "blank", "rounded"], ["token"]),  # [1, 1, T]
        n("Mul", ["token", "ones"], ["token_rows"]),  # [1, 256, T]
        n("Mul", ["token", "zeros"], ["zero_rows"]),
        n("Add", ["zero_rows", "probability"], ["probability_rows"]),
        n("Add", ["zero_rows", "duration_class"], ["duration_rows"]),
        n("Concat", ["token_rows", "probability_rows", "duration_rows", "zero_rows"], ["encoder"], axis=1),
        n("Shape", ["mel"], ["mel_shape"]),
        n("Gather", ["mel_shape", "time_axis"], ["frames"], axis=0),
        n("Cast", ["frames"], ["encoder_length"], to=TensorProto.INT32),
        n("Identity", ["mel_length"], ["mel_length_unused"]),
    ]
    inputs = [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, 1, "frames"]),
              helper.make_tensor_value_info("mel_length", TensorProto.INT32, [1])]
    outputs = [helper.make_tensor_value_info("encoder", TensorProto.FLOAT, [1, 4 * SLOTS, "frames"]),
               helper.make_tensor_value_info("encoder_length", TensorProto.INT32, [1])]
    return model(nodes, "ScriptedEncoder", inputs, outputs, init)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    folder = os.path.join(args.out, FOLDER)
    os.makedirs(folder, exist_ok=True)
    int32 = "Int32"
    bundle.write_bundle(folder, "Preprocessor", preprocessor(), {"shortDescription": "Frame sampler"},
                        inputs=[bundle.feature("audio_signal", "Float32", [1, 240000]),
                                bundle.feature("audio_length", int32, [1])],
                        outputs=[bundle.feature("mel", "Float32", [1, 1, 188]),
                                 bundle.feature("mel_length", int32, [1])])
    bundle.write_bundle(folder, "Encoder", encoder(), {"shortDescription": "Token plan from the frame samples"},
                        inputs=[bundle.feature("mel", "Float32", [1, 1, 188]), bundle.feature("mel_length", int32, [1])],
                        outputs=[bundle.feature("encoder", "Float32", [1, 4 * SLOTS, 188]),
                                 bundle.feature("encoder_length", int32, [1])])
    tdt_scripted.BLANK = BLANK
    bundle.write_bundle(folder, "Decoder", tdt_scripted.decoder_model(False), {"shortDescription": "Counting prediction network"})
    bundle.write_bundle(folder, "JointDecision", tdt_scripted.joint_model(False),
                        {"shortDescription": "Joint decision played back from the encoder frame"})
    vocab = {str(i): "\u2581w%d" % i for i in range(VOCAB)}
    with open(os.path.join(folder, "parakeet_vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
