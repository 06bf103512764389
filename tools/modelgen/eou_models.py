#!/usr/bin/python3
"""Generates the end-of-utterance recognizer's model folders: a cache-aware streaming encoder, a prediction
network and a joint decision, for every chunk size (160ms, 320ms, 1600ms).

  eou_models.py --out DIR [--real-size]

Every folder holds "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc" and
"vocab.json" (ids 0...1023 "▁t<id>", 1024 "<EOU>", 1025 "<x>", 1026 the blank ""), as the recognizer loads them.

streaming_encoder  "audio_signal" [1, 128, mel frames] (mel-major), "audio_length" [1] Int32, "pre_cache"
                   [1, 128, pre-cache frames], "cache_last_channel" [17, 1, 70, 512], "cache_last_time"
                   [17, 1, 512, 8], "cache_last_channel_len" [1] Int32 -> "encoded_output" [1, D, T] and the
                   four "new_..." caches of the same shapes.
decoder            "targets" [1, 1] Int32, "target_length" [1] Int32, "h_in"/"c_in" [1, 1, 640] -> "decoder"
                   [1, 640, 1], "h_out", "c_out".
joint_decision     "encoder_step" [1, D, 1], "decoder_step" [1, 640, 1] -> "token_id" [1, 1, 1] Int32.

DIR/small/<size>/     random weights (a strided convolution over pre-cache and features, cache summaries
                      mixed in, an LSTM prediction network, a joint with an argmax), with PyTorch's encoder
                      outputs in streaming_encoder.reference/ for one window of random features.
DIR/scripted/<size>/  played-back plans. The encoder counts windows in "cache_last_channel_len" (new = old + 1)
                      and answers window w with plan block min(w, last) of a constant table [W, 256, T]; it also
                      adds 1 to every element of "cache_last_time" and keeps the last pre-cache frames of the
                      features. The prediction network counts emitted tokens in h[0, 0, 0] (blank targets do
                      not count), and the joint answers element min(count, 255) of the frame. plan.json lists
                      each window's frames with their planned emissions. The frame after the valid ones always
                      holds token 999, which a decoder honouring the valid length never emits.
DIR/broken/320ms/     the scripted set whose encoder names its block "encoder_out" (no "encoded_output").
DIR/<size>/           (--real-size, 160ms and 320ms) random weights at the real model's size for the benchmark:
                      17 FastConformer layers of width 512 over the subsampled pre-cache and features
                      (weights stored as 16-bit floats), the same prediction network and joint.
"""

import argparse
import json
import os
import shutil
import sys

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper
from torch import nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle  # noqa: E402
from sonarch_bundles import export  # noqa: E402

OPSET = 17
MELS = 128
HIDDEN = 640
EOU, EXTRA, BLANK = 1024, 1025, 1026
VOCAB = 1027
SLOTS = 256
LAYERS, CHANNEL_CACHE, CACHE_WIDTH, TIME_CACHE = 17, 70, 512, 8
# chunk size: (mel frames, valid output frames, pre-cache frames)
SIZES = {"160ms": (17, 2, 16), "320ms": (64, 4, 9), "1600ms": (320, 20, 9)}
NEVER = 999

# Scripted plans: per window, frames of planned emissions ("E" is the end-of-utterance token; a frame with
# no entry is blank). Token ids are ordinary pieces.
PLAN_START = [
    [[101]],            # one token
    [[102, 103]],       # two tokens on one frame: the third inner step is not run
    [["E"]],            # end of utterance alone: a debounce run opens
    [[104, "E"]],       # a token, then the end of utterance: the open run is cancelled
]
PLAN_WINDOWS = 40       # after the start, every window is an end of utterance alone


def int32(name, shape):
    return bundle.feature(name, "Int32", shape)


def f32(name, shape):
    return bundle.feature(name, "Float32", shape)


def encoder_features(mel_frames, pre, depth, frames, block_name="encoded_output"):
    inputs = [f32("audio_signal", [1, MELS, mel_frames]), int32("audio_length", [1]), f32("pre_cache", [1, MELS, pre]),
              f32("cache_last_channel", [LAYERS, 1, CHANNEL_CACHE, CACHE_WIDTH]),
              f32("cache_last_time", [LAYERS, 1, CACHE_WIDTH, TIME_CACHE]), int32("cache_last_channel_len", [1])]
    outputs = [f32(block_name, [1, depth, frames]), f32("new_pre_cache", [1, MELS, pre]),
               f32("new_cache_last_channel", [LAYERS, 1, CHANNEL_CACHE, CACHE_WIDTH]),
               f32("new_cache_last_time", [LAYERS, 1, CACHE_WIDTH, TIME_CACHE]),
               int32("new_cache_last_channel_len", [1])]
    return inputs, outputs


def decoder_features():
    return ([int32("targets", [1, 1]), int32("target_length", [1]), f32("h_in", [1, 1, HIDDEN]), f32("c_in", [1, 1, HIDDEN])],
            [f32("decoder", [1, HIDDEN, 1]), f32("h_out", [1, 1, HIDDEN]), f32("c_out", [1, 1, HIDDEN])])


def write_vocab(folder):
    vocab = {str(i): "\u2581t%d" % i for i in range(1024)}
    vocab[str(EOU)] = "<EOU>"
    vocab[str(EXTRA)] = "<x>"
    vocab[str(BLANK)] = ""
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)


def graph_model(nodes, name, inputs, outputs, init):
    graph = helper.make_graph(nodes, name, inputs, outputs, init)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tonwick-modelgen")


def value(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


# ---- scripted ----

def plan_table(valid, frames):
    """The [W, 256, T] table and the plan as JSON: windows of frames of emissions, simulated from a fresh state."""
    windows = PLAN_START + [[["E"]]] * PLAN_WINDOWS
    table = np.full((len(windows), SLOTS, frames), float(BLANK), dtype=np.float32)
    table[:, :, frames - 1] = NEVER  # past the valid frames
    count = 0
    described = []
    for w, planned in enumerate(windows):
        window_frames = []
        for t in range(valid):
            emissions = planned[t] if t < len(planned) else []
            ids = [EOU if e == "E" else e for e in emissions]
            for i, token in enumerate(ids):
                table[w, min(count + i, SLOTS - 1), t] = token
                if token == EOU:
                    break
            emitted = [tok for tok in ids[:2] if tok != EOU]
            # Tokens before an end of utterance are emitted; the end stops the window's decoding.
            if EOU in ids[:2]:
                emitted = ids[:ids.index(EOU)]
            count += len(emitted)
            window_frames.append(emissions)
            if EOU in ids[:2]:
                break
        described.append(window_frames)
    return table, described


def scripted_encoder(table, mel_frames, pre, block_name):
    windows, depth, frames = table.shape
    n = helper.make_node
    init = [
        numpy_helper.from_array(table, "plan"),
        numpy_helper.from_array(np.array([0], dtype=np.int32), "first_window"),
        numpy_helper.from_array(np.array([windows - 1], dtype=np.int32), "last_window"),
        numpy_helper.from_array(np.array([1], dtype=np.int32), "one"),
        numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one_f"),
        numpy_helper.from_array(np.array([mel_frames - pre], dtype=np.int64), "pre_start"),
        numpy_helper.from_array(np.array([mel_frames], dtype=np.int64), "pre_end"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "time_axis"),
    ]
    nodes = [
        n("Max", ["cache_last_channel_len", "first_window"], ["at_least_zero"]),
        n("Min", ["at_least_zero", "last_window"], ["window"]),
        n("Gather", ["plan", "window"], [block_name], axis=0),  # [1, 256, T]
        n("Add", ["cache_last_channel_len", "one"], ["new_cache_last_channel_len"]),
        n("Add", ["cache_last_time", "one_f"], ["new_cache_last_time"]),
        n("Identity", ["cache_last_channel"], ["new_cache_last_channel"]),
        n("Slice", ["audio_signal", "pre_start", "pre_end", "time_axis"], ["new_pre_cache"]),
        n("Identity", ["audio_length"], ["audio_length_unused"]),
        n("Identity", ["pre_cache"], ["pre_cache_unused"]),
    ]
    inputs = [value("audio_signal", TensorProto.FLOAT, [1, MELS, mel_frames]), value("audio_length", TensorProto.INT32, [1]),
              value("pre_cache", TensorProto.FLOAT, [1, MELS, pre]),
              value("cache_last_channel", TensorProto.FLOAT, [LAYERS, 1, CHANNEL_CACHE, CACHE_WIDTH]),
              value("cache_last_time", TensorProto.FLOAT, [LAYERS, 1, CACHE_WIDTH, TIME_CACHE]),
              value("cache_last_channel_len", TensorProto.INT32, [1])]
    outputs = [value(block_name, TensorProto.FLOAT, [1, depth, frames]),
               value("new_pre_cache", TensorProto.FLOAT, [1, MELS, pre]),
               value("new_cache_last_channel", TensorProto.FLOAT, [LAYERS, 1, CHANNEL_CACHE, CACHE_WIDTH]),
               value("new_cache_last_time", TensorProto.FLOAT, [LAYERS, 1, CACHE_WIDTH, TIME_CACHE]),
               value("new_cache_last_channel_len", TensorProto.INT32, [1])]
    return graph_model(nodes, "ScriptedStreamingEncoder", inputs, outputs, init)


def counting_decoder():
    one_hot = np.zeros((1, 1, HIDDEN), dtype=np.float32)
    one_hot[0, 0, 0] = 1.0
    n = helper.make_node
    init = [numpy_helper.from_array(one_hot, "first_element"),
            numpy_helper.from_array(np.array(BLANK, dtype=np.int32), "blank"),
            numpy_helper.from_array(np.array([1, HIDDEN, 1], dtype=np.int64), "projection_shape")]
    nodes = [
        n("Equal", ["targets", "blank"], ["is_blank"]),
        n("Not", ["is_blank"], ["not_blank"]),
        n("Cast", ["not_blank"], ["increment"], to=TensorProto.FLOAT),
        n("Mul", ["first_element", "increment"], ["step"]),
        n("Add", ["h_in", "step"], ["h_out"]),
        n("Identity", ["c_in"], ["c_out"]),
        n("Reshape", ["h_out", "projection_shape"], ["decoder"]),
        n("Identity", ["target_length"], ["target_length_unused"]),
    ]
    inputs = [value("targets", TensorProto.INT32, [1, 1]), value("target_length", TensorProto.INT32, [1]),
              value("h_in", TensorProto.FLOAT, [1, 1, HIDDEN]), value("c_in", TensorProto.FLOAT, [1, 1, HIDDEN])]
    outputs = [value("decoder", TensorProto.FLOAT, [1, HIDDEN, 1]), value("h_out", TensorProto.FLOAT, [1, 1, HIDDEN]),
               value("c_out", TensorProto.FLOAT, [1, 1, HIDDEN])]
    return graph_model(nodes, "CountingPredictionNetwork", inputs, outputs, init)


def scripted_joint():
    n = helper.make_node
    init = [numpy_helper.from_array(np.array([SLOTS], dtype=np.int64), "frame_flat"),
            numpy_helper.from_array(np.array([HIDDEN], dtype=np.int64), "decoder_flat"),
            numpy_helper.from_array(np.array([0], dtype=np.int64), "zero"),
            numpy_helper.from_array(np.array([1], dtype=np.int64), "one"),
            numpy_helper.from_array(np.array(0.0, dtype=np.float32), "low"),
            numpy_helper.from_array(np.array(SLOTS - 1, dtype=np.float32), "high"),
            numpy_helper.from_array(np.array([1, 1, 1], dtype=np.int64), "token_shape")]
    nodes = [
        n("Reshape", ["encoder_step", "frame_flat"], ["frame"]),
        n("Reshape", ["decoder_step", "decoder_flat"], ["projection"]),
        n("Slice", ["projection", "zero", "one"], ["count"]),
        n("Clip", ["count", "low", "high"], ["count_clamped"]),
        n("Round", ["count_clamped"], ["count_rounded"]),
        n("Cast", ["count_rounded"], ["k"], to=TensorProto.INT64),
        n("Gather", ["frame", "k"], ["token_value"], axis=0),
        n("Cast", ["token_value"], ["token_int"], to=TensorProto.INT32),
        n("Reshape", ["token_int", "token_shape"], ["token_id"]),
    ]
    inputs = [value("encoder_step", TensorProto.FLOAT, [1, SLOTS, 1]), value("decoder_step", TensorProto.FLOAT, [1, HIDDEN, 1])]
    outputs = [value("token_id", TensorProto.INT32, [1, 1, 1])]
    return graph_model(nodes, "ScriptedJointDecision", inputs, outputs, init)


def write_scripted(folder, size, block_name="encoded_output"):
    mel_frames, valid, pre = SIZES[size]
    os.makedirs(folder, exist_ok=True)
    table, described = plan_table(valid, valid + 1)
    enc_in, enc_out = encoder_features(mel_frames, pre, SLOTS, valid + 1, block_name)
    bundle.write_bundle(folder, "streaming_encoder", scripted_encoder(table, mel_frames, pre, block_name),
                        {"shortDescription": "Plan played back by window"}, inputs=enc_in, outputs=enc_out)
    dec_in, dec_out = decoder_features()
    bundle.write_bundle(folder, "decoder", counting_decoder(), {"shortDescription": "Counting prediction network"},
                        inputs=dec_in, outputs=dec_out)
    bundle.write_bundle(folder, "joint_decision", scripted_joint(), {"shortDescription": "Joint decision from the frame"},
                        inputs=[f32("encoder_step", [1, SLOTS, 1]), f32("decoder_step", [1, HIDDEN, 1])],
                        outputs=[int32("token_id", [1, 1, 1])])
    write_vocab(folder)
    with open(os.path.join(folder, "plan.json"), "w", encoding="utf-8") as f:
        json.dump({"windows": described}, f)


# ---- random weights ----

class CacheAwareEncoder(nn.Module):
    def __init__(self, pre, depth, width):
        super().__init__()
        self.pre = pre
        self.sub = nn.Conv1d(MELS, width, 8, stride=8)
        self.channel_in = nn.Linear(CACHE_WIDTH, width)
        self.time_in = nn.Linear(CACHE_WIDTH, width)
        self.mix = nn.Linear(width, width)
        self.out = nn.Linear(width, depth)
        self.to_cache = nn.Linear(width, CACHE_WIDTH)

    def forward(self, audio_signal, audio_length, pre_cache, cache_last_channel, cache_last_time, cache_last_channel_len):
        x = torch.cat([pre_cache, audio_signal], dim=2)
        h = self.sub(x).transpose(1, 2)  # [1, T, width]
        filled = (cache_last_channel_len.float() / CHANNEL_CACHE).view(1, 1)
        context = self.channel_in(cache_last_channel.mean(dim=(0, 2))) * filled  # [1, width]
        recent = self.time_in(cache_last_time.mean(dim=(0, 3)))
        present = (audio_length > 0).float().view(1, 1, 1)
        h = torch.tanh(self.mix(torch.relu(h + context[:, None, :] + recent[:, None, :]))) * present
        encoded = self.out(h).transpose(1, 2)  # [1, D, T]
        summary = torch.tanh(self.to_cache(h.mean(dim=1)))  # [1, 512]
        new_channel = torch.cat([cache_last_channel[:, :, 1:, :], summary.view(1, 1, 1, CACHE_WIDTH).expand(LAYERS, 1, 1, CACHE_WIDTH)], dim=2)
        new_time = torch.cat([cache_last_time[:, :, :, 1:], summary.view(1, 1, CACHE_WIDTH, 1).expand(LAYERS, 1, CACHE_WIDTH, 1)], dim=3)
        new_len = torch.clamp(cache_last_channel_len + 1, max=CHANNEL_CACHE)
        return encoded, audio_signal[:, :, -self.pre:], new_channel, new_time, new_len


class RealSizeEncoder(CacheAwareEncoder):
    """The cache-aware encoder at the 120M model's size: 17 FastConformer layers of width 512."""

    def __init__(self, pre, depth=512, width=512, layers=LAYERS):
        super().__init__(pre, depth, width)
        from tdt_small import ConformerLayer
        self.layers = nn.ModuleList(ConformerLayer(width, 8) for _ in range(layers))

    def forward(self, audio_signal, audio_length, pre_cache, cache_last_channel, cache_last_time, cache_last_channel_len):
        encoded, new_pre, new_channel, new_time, new_len = super().forward(
            audio_signal, audio_length, pre_cache, cache_last_channel, cache_last_time, cache_last_channel_len)
        x = encoded.transpose(1, 2)
        for layer in self.layers:
            x = layer(x)
        return x.transpose(1, 2), new_pre, new_channel, new_time, new_len


class PredictionNetwork(nn.Module):
    def __init__(self):
        super().__init__()
        self.embedding = nn.Embedding(VOCAB, HIDDEN)
        self.lstm = nn.LSTM(HIDDEN, HIDDEN, num_layers=1, batch_first=True)

    def forward(self, targets, target_length, h_in, c_in):
        out, (h, c) = self.lstm(self.embedding(targets.long()), (h_in, c_in))
        out = out * (target_length > 0).float().view(1, 1, 1)
        return out.transpose(1, 2), h, c


class Joint(nn.Module):
    def __init__(self, depth, width=64):
        super().__init__()
        self.encoder_in = nn.Linear(depth, width)
        self.decoder_in = nn.Linear(HIDDEN, width)
        self.out = nn.Linear(width, VOCAB)

    def forward(self, encoder_step, decoder_step):
        hidden = torch.relu(self.encoder_in(encoder_step.transpose(1, 2)) + self.decoder_in(decoder_step.transpose(1, 2)))
        return self.out(hidden).argmax(dim=-1, keepdim=True).int()  # [1, 1, 1]


def write_random(folder, size, depth, width, references, seed, real_size=False):
    mel_frames, valid, pre = SIZES[size]
    os.makedirs(folder, exist_ok=True)
    torch.manual_seed(seed)
    frames = (pre + mel_frames) // 8
    enc = (RealSizeEncoder(pre) if real_size else CacheAwareEncoder(pre, depth, width)).eval()
    mel = torch.randn(1, MELS, mel_frames)
    args = (mel, torch.tensor([mel_frames], dtype=torch.int32), torch.randn(1, MELS, pre) * 0.1,
            torch.randn(LAYERS, 1, CHANNEL_CACHE, CACHE_WIDTH) * 0.1, torch.randn(LAYERS, 1, CACHE_WIDTH, TIME_CACHE) * 0.1,
            torch.tensor([3], dtype=torch.int32))
    names_in = ["audio_signal", "audio_length", "pre_cache", "cache_last_channel", "cache_last_time", "cache_last_channel_len"]
    names_out = ["encoded_output", "new_pre_cache", "new_cache_last_channel", "new_cache_last_time", "new_cache_last_channel_len"]
    enc_in, enc_out = encoder_features(mel_frames, pre, depth, frames)
    model = export(enc, args, names_in, names_out)
    if real_size:
        model = bundle.half_weights(model)
    bundle.write_bundle(folder, "streaming_encoder", model,
                        {"shortDescription": "Cache-aware streaming encoder (random weights)"}, inputs=enc_in, outputs=enc_out)
    if references:
        ref = bundle.ReferenceWriter(folder, "streaming_encoder")
        with torch.no_grad():
            outs = enc(*args)
        ref.add("window", {k: v.numpy() for k, v in zip(names_in, args)}, {k: v.numpy() for k, v in zip(names_out, outs)})
        ref.close(reference="pytorch float32")
    dec = PredictionNetwork().eval()
    dec_args = (torch.tensor([[BLANK]], dtype=torch.int32), torch.ones(1, dtype=torch.int32), torch.zeros(1, 1, HIDDEN),
                torch.zeros(1, 1, HIDDEN))
    dec_in, dec_out = decoder_features()
    bundle.write_bundle(folder, "decoder", export(dec, dec_args, ["targets", "target_length", "h_in", "c_in"],
                                                  ["decoder", "h_out", "c_out"]),
                        {"shortDescription": "Prediction network (random weights)"}, inputs=dec_in, outputs=dec_out)
    joint = Joint(depth).eval()
    bundle.write_bundle(folder, "joint_decision", export(joint, (torch.randn(1, depth, 1), torch.randn(1, HIDDEN, 1)),
                                                         ["encoder_step", "decoder_step"], ["token_id"]),
                        {"shortDescription": "Joint decision (random weights)"},
                        inputs=[f32("encoder_step", [1, depth, 1]), f32("decoder_step", [1, HIDDEN, 1])],
                        outputs=[int32("token_id", [1, 1, 1])])
    write_vocab(folder)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--real-size", action="store_true", help="only the benchmark's real-width random sets")
    args = parser.parse_args(argv)
    torch.set_num_threads(2)
    if args.real_size:
        for i, size in enumerate(["160ms", "320ms"]):
            write_random(os.path.join(args.out, size), size, 512, 512, False, 40 + i, real_size=True)
        return 0
    for i, size in enumerate(SIZES):
        write_scripted(os.path.join(args.out, "scripted", size), size)
        write_random(os.path.join(args.out, "small", size), size, 64, 32, True, 30 + i)
    broken = os.path.join(args.out, "broken", "320ms")
    if os.path.isdir(broken):
        shutil.rmtree(broken)
    write_scripted(broken, "320ms", block_name="encoder_out")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
