"""Model bundles with the streaming Sortformer diarizer's contract, one per preset geometry, in the model
folder layout (DIR/sortformer/SortformerV2.mlmodelc, SortformerNvidiaLowV2.mlmodelc,
SortformerNvidiaHighV2.mlmodelc).

    sortformer_bundles.py --out DIR --kind small|scripted|bench

Contract (all presets): "chunk" [1, M, 128] float32 (M = chunk mel frames: 112, 112, 3048), "chunk_lengths" [1]
int32, "spkcache" [1, 188, 512], "spkcache_lengths" [1] int32, "fifo" [1, F, 512] (F = 40, 188, 40),
"fifo_lengths" [1] int32 -> "speaker_preds" [1, 188 + F + M/8, 4] (probabilities of the valid cache frames,
the valid FIFO frames, then the chunk's M/8 encoder frames, zeros after them), "chunk_pre_encoder_lengths_out"
[1] int32 (ceil(chunk_lengths / 8)), "chunk_pre_encoder_embs_out" [1, M/8, 512] float32.

Kinds:
- small: random weights, one small attention layer over the joined sequence (cache, FIFO, chunk) so every
  input matters; beside the default bundle, SortformerV2.reference/ holds PyTorch's outputs for a first chunk
  and a later chunk with cache and FIFO.
- scripted: probabilities read off the audio. Speaker s talks where a tone of its frequency (scripted.json)
  sounds: the model averages the log-mel value of that tone's band over the encoder frame's eight mel frames
  (mel frames past chunk_lengths count as silence) and gives sigmoid(value + 8). The first four embedding
  values are those band averages, so cache and FIFO frames get their probabilities the same way.
  DIR/scripted.json lists the tones and a planned 30 s timeline; DIR/planned.f32 is its audio.
  DIR/broken/SortformerV2.mlmodelc reports a chunk length larger than its embeddings hold;
  DIR/half/SortformerV2.mlmodelc gives its embeddings as 16-bit floats.
- bench: the real model's sizes with random weights (a pre-encoder projection and 17 attention layers of
  width 512 over the joined sequence), for speed only; no references.
"""

import argparse
import json
import os
import sys

import numpy as np
import onnx
import torch
from onnx import helper, numpy_helper

import bundle
import nemo_mel_reference

PRESETS = {  # bundle name: (chunk mel frames, fifo, cache)
    "SortformerV2": (112, 40, 188),
    "SortformerNvidiaLowV2": (112, 188, 188),
    "SortformerNvidiaHighV2": (3048, 40, 188),
}
MELS = 128
DIMS = 512
SPEAKERS = 4
SUB = 8
F32, I32, I64 = onnx.TensorProto.FLOAT, onnx.TensorProto.INT32, onnx.TensorProto.INT64
SILENCE_LOG = float(np.log(np.float32(5.9604645e-8)))
TONES = [600.0, 1200.0, 2400.0, 4000.0]
RATE = 16000


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, value, hint="c"):
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(value), n))
        return n

    def op(self, kind, inputs, hint=None, outputs=None, **attrs):
        outs = outputs or [self.name(hint or kind.lower())]
        self.nodes.append(helper.make_node(kind, inputs, outs, **attrs))
        return outs[0] if len(outs) == 1 else outs


def common_front(g, mel_frames, scripted, lengths_divisor=SUB):
    """Masked chunk -> per-encoder-frame features, the valid lengths, and the valid cache and FIFO slices."""
    frames = mel_frames // SUB
    length64 = g.op("Cast", ["chunk_lengths"], to=I64)
    arange = g.const(np.arange(mel_frames, dtype=np.int64).reshape(1, mel_frames, 1), "positions")
    valid = g.op("Cast", [g.op("Less", [arange, length64])], to=F32)
    silence = g.const(np.float32(SILENCE_LOG if scripted else 0.0), "pad_value")
    invalid = g.op("Sub", [g.const(np.float32(1.0)), valid])
    masked = g.op("Add", [g.op("Mul", ["chunk", valid]), g.op("Mul", [invalid, silence])])
    lengths_out = g.op("Div", [g.op("Add", ["chunk_lengths", g.const(np.array([lengths_divisor - 1], np.int32))]),
                               g.const(np.array([lengths_divisor], np.int32))], outputs=["chunk_pre_encoder_lengths_out"])
    zero = g.const(np.array([0], np.int64))
    axis1 = g.const(np.array([1], np.int64))
    cache = g.op("Slice", ["spkcache", zero, g.op("Cast", ["spkcache_lengths"], to=I64), axis1])
    fifo = g.op("Slice", ["fifo", zero, g.op("Cast", ["fifo_lengths"], to=I64), axis1])
    return frames, masked, lengths_out, cache, fifo


def finish(g, preds, frames, fifo_len, cache_len):
    """Pads the joined sequence's probabilities with zeros to the fixed output length."""
    total = cache_len + fifo_len + frames
    padded = g.op("Concat", [preds, g.const(np.zeros((1, total, SPEAKERS), np.float32), "zeros")], axis=1)
    g.op("Slice", [padded, g.const(np.array([0], np.int64)), g.const(np.array([total], np.int64)),
                   g.const(np.array([1], np.int64))], outputs=["speaker_preds"])


def io(mel_frames, fifo_len, cache_len, embeddings_type=F32):
    frames = mel_frames // SUB
    inputs = [helper.make_tensor_value_info("chunk", F32, [1, mel_frames, MELS]),
              helper.make_tensor_value_info("chunk_lengths", I32, [1]),
              helper.make_tensor_value_info("spkcache", F32, [1, cache_len, DIMS]),
              helper.make_tensor_value_info("spkcache_lengths", I32, [1]),
              helper.make_tensor_value_info("fifo", F32, [1, fifo_len, DIMS]),
              helper.make_tensor_value_info("fifo_lengths", I32, [1])]
    outputs = [helper.make_tensor_value_info("speaker_preds", F32, [1, cache_len + fifo_len + frames, SPEAKERS]),
               helper.make_tensor_value_info("chunk_pre_encoder_lengths_out", I32, [1]),
               helper.make_tensor_value_info("chunk_pre_encoder_embs_out", embeddings_type, [1, frames, DIMS])]
    return inputs, outputs


def model_of(g, name, mel_frames, fifo_len, cache_len, embeddings_type=F32):
    inputs, outputs = io(mel_frames, fifo_len, cache_len, embeddings_type)
    graph = helper.make_graph(g.nodes, name, inputs, outputs, initializer=g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="tonwick-modelgen")
    model.ir_version = 8
    return model


def attention_layer(g, x, weights, heads):
    """Pre-norm self-attention and feed-forward over x [1, N, d] (N dynamic)."""
    d = weights["wq"].shape[0]
    dh = d // heads

    def norm(v, gamma, beta):
        return g.op("LayerNormalization", [v, g.const(gamma), g.const(beta)], axis=-1, epsilon=1e-5)

    def split(v):
        return g.op("Transpose", [g.op("Reshape", [v, g.const(np.array([1, -1, heads, dh], np.int64))])],
                    perm=[0, 2, 1, 3])

    h = norm(x, weights["n1g"], weights["n1b"])
    q = split(g.op("MatMul", [h, g.const(weights["wq"])]))
    k = split(g.op("MatMul", [h, g.const(weights["wk"])]))
    v = split(g.op("MatMul", [h, g.const(weights["wv"])]))
    scores = g.op("Div", [g.op("MatMul", [q, g.op("Transpose", [k], perm=[0, 1, 3, 2])]),
                          g.const(np.float32(np.sqrt(dh)))])
    context = g.op("MatMul", [g.op("Softmax", [scores], axis=-1), v])
    merged = g.op("Reshape", [g.op("Transpose", [context], perm=[0, 2, 1, 3]), g.const(np.array([1, -1, d], np.int64))])
    x = g.op("Add", [x, g.op("MatMul", [merged, g.const(weights["wo"])])])
    h = norm(x, weights["n2g"], weights["n2b"])
    ff = g.op("MatMul", [g.op("Relu", [g.op("Add", [g.op("MatMul", [h, g.const(weights["w1"])]),
                                                    g.const(weights["b1"])])]), g.const(weights["w2"])])
    return g.op("Add", [x, ff])


def random_layer(rng, d, ffn):
    s = 1.0 / np.sqrt(d)
    f = lambda *shape, scale=s: (rng.standard_normal(shape) * scale).astype(np.float32)  # noqa: E731
    return {"wq": f(d, d), "wk": f(d, d), "wv": f(d, d), "wo": f(d, d), "w1": f(d, ffn), "b1": f(ffn, scale=0.1),
            "w2": f(ffn, d, scale=1.0 / np.sqrt(ffn)), "n1g": np.ones(d, np.float32), "n1b": np.zeros(d, np.float32),
            "n2g": np.ones(d, np.float32), "n2b": np.zeros(d, np.float32)}


def random_model(name, geometry, rng, width, layers, heads, ffn):
    mel_frames, fifo_len, cache_len = geometry
    g = Graph()
    frames, masked, _, cache, fifo = common_front(g, mel_frames, scripted=False)
    w_pre = (rng.standard_normal((SUB * MELS, DIMS)) / np.sqrt(SUB * MELS)).astype(np.float32)
    b_pre = (rng.standard_normal(DIMS) * 0.1).astype(np.float32)
    grouped = g.op("Reshape", [masked, g.const(np.array([1, frames, SUB * MELS], np.int64))])
    g.op("Tanh", [g.op("Add", [g.op("MatMul", [grouped, g.const(w_pre)]), g.const(b_pre)])],
         outputs=["chunk_pre_encoder_embs_out"])
    x = g.op("Concat", [cache, fifo, "chunk_pre_encoder_embs_out"], axis=1)
    w_in = (rng.standard_normal((DIMS, width)) / np.sqrt(DIMS)).astype(np.float32)
    x = g.op("MatMul", [x, g.const(w_in)])
    weights = [random_layer(rng, width, ffn) for _ in range(layers)]
    for w in weights:
        x = attention_layer(g, x, w, heads)
    w_out = (rng.standard_normal((width, SPEAKERS)) / np.sqrt(width) * 2).astype(np.float32)
    preds = g.op("Sigmoid", [g.op("MatMul", [x, g.const(w_out)])])
    finish(g, preds, frames, fifo_len, cache_len)
    params = {"w_pre": w_pre, "b_pre": b_pre, "w_in": w_in, "layers": weights, "w_out": w_out, "heads": heads}
    return model_of(g, name, mel_frames, fifo_len, cache_len), params


def torch_reference(params, chunk, chunk_length, cache, cache_length, fifo, fifo_length):
    """The small model's outputs computed by PyTorch from the same weights, on the valid parts alone."""
    t = lambda a: torch.from_numpy(np.asarray(a, np.float32))  # noqa: E731
    mel_frames = chunk.shape[1]
    frames = mel_frames // SUB
    mask = (torch.arange(mel_frames) < chunk_length).float().reshape(1, mel_frames, 1)
    x = t(chunk) * mask
    embs = torch.tanh(x.reshape(1, frames, SUB * MELS) @ t(params["w_pre"]) + t(params["b_pre"]))
    seq = torch.cat([t(cache)[:, :cache_length], t(fifo)[:, :fifo_length], embs], dim=1) @ t(params["w_in"])
    heads = params["heads"]
    for w in params["layers"]:
        d = w["wq"].shape[0]
        h = torch.nn.functional.layer_norm(seq, (d,), t(w["n1g"]), t(w["n1b"]), 1e-5)
        split = lambda v: v.reshape(1, -1, heads, d // heads).transpose(1, 2)  # noqa: E731
        q, k, v = split(h @ t(w["wq"])), split(h @ t(w["wk"])), split(h @ t(w["wv"]))
        att = torch.softmax(q @ k.transpose(-1, -2) / np.sqrt(d // heads), dim=-1) @ v
        seq = seq + att.transpose(1, 2).reshape(1, -1, d) @ t(w["wo"])
        h = torch.nn.functional.layer_norm(seq, (d,), t(w["n2g"]), t(w["n2b"]), 1e-5)
        seq = seq + torch.relu(h @ t(w["w1"]) + t(w["b1"])) @ t(w["w2"])
    preds = torch.sigmoid(seq @ t(params["w_out"]))
    total = cache.shape[1] + fifo.shape[1] + frames
    out = torch.zeros(1, total, SPEAKERS)
    out[:, :preds.shape[1]] = preds
    lengths = np.array([(chunk_length + SUB - 1) // SUB], np.int32)
    return out.numpy(), lengths, embs.numpy()


def small(out):
    folder = os.path.join(out, "sortformer")
    os.makedirs(folder, exist_ok=True)
    for index, (name, geometry) in enumerate(PRESETS.items()):
        rng = np.random.default_rng(20261212 + index)
        model, params = random_model(name, geometry, rng, width=64, layers=1, heads=4, ffn=128)
        bundle.write_bundle(folder, name, model, metadata={"shortDescription": "Sortformer contract, small random"})
        if name != "SortformerV2":
            continue
        mel_frames, fifo_len, cache_len = geometry
        ref = bundle.ReferenceWriter(folder, name)
        data = np.random.default_rng(7)
        for case, (length, cache_length, fifo_length) in {"first-chunk": (104, 0, 0),
                                                          "with-memory": (112, 150, 31),
                                                          "short-tail": (50, 188, 40)}.items():
            chunk = data.standard_normal((1, mel_frames, MELS)).astype(np.float32)
            chunk[:, length:] = 0
            cache = np.zeros((1, cache_len, DIMS), np.float32)
            cache[:, :cache_length] = data.standard_normal((1, cache_length, DIMS)) * 0.5
            fifo = np.zeros((1, fifo_len, DIMS), np.float32)
            fifo[:, :fifo_length] = data.standard_normal((1, fifo_length, DIMS)) * 0.5
            with torch.no_grad():
                preds, lengths, embs = torch_reference(params, chunk, length, cache, cache_length, fifo, fifo_length)
            ref.add(case, {"chunk": chunk, "chunk_lengths": np.array([length], np.int32), "spkcache": cache,
                           "spkcache_lengths": np.array([cache_length], np.int32), "fifo": fifo,
                           "fifo_lengths": np.array([fifo_length], np.int32)},
                    {"speaker_preds": preds, "chunk_pre_encoder_lengths_out": lengths,
                     "chunk_pre_encoder_embs_out": embs})
        ref.close(reference="pytorch float32")


def tone_bands():
    """The mel band that carries each speaker's tone most strongly."""
    bank = nemo_mel_reference.filterbank()
    return [int(np.argmax(bank[:, int(round(f / (RATE / 512)))])) for f in TONES]


def scripted_model(name, geometry, lengths_divisor=SUB, half_embeddings=False):
    mel_frames, fifo_len, cache_len = geometry
    g = Graph()
    frames, masked, _, cache, fifo = common_front(g, mel_frames, scripted=True, lengths_divisor=lengths_divisor)
    grouped = g.op("ReduceMean", [g.op("Reshape", [masked, g.const(np.array([1, frames, SUB, MELS], np.int64))])],
                   axes=[2], keepdims=0)
    selector = np.zeros((MELS, DIMS), np.float32)
    for s, band in enumerate(tone_bands()):
        selector[band, s] = 1.0
    embeddings = g.op("MatMul", [grouped, g.const(selector)],
                      outputs=["embeddings" if half_embeddings else "chunk_pre_encoder_embs_out"])
    if half_embeddings:
        g.op("Cast", [embeddings], outputs=["chunk_pre_encoder_embs_out"], to=onnx.TensorProto.FLOAT16)
    joined = g.op("Concat", [cache, fifo, embeddings], axis=1)
    values = g.op("Slice", [joined, g.const(np.array([0], np.int64)), g.const(np.array([SPEAKERS], np.int64)),
                            g.const(np.array([2], np.int64))])
    preds = g.op("Sigmoid", [g.op("Add", [values, g.const(np.float32(8.0))])])
    finish(g, preds, frames, fifo_len, cache_len)
    return model_of(g, name, mel_frames, fifo_len, cache_len, onnx.TensorProto.FLOAT16 if half_embeddings else F32)


def planned_timeline(seconds=30.0, seed=11):
    """Turns of four speakers on the 80 ms frame grid, some overlapping, with pauses; frames [start, end)."""
    rng = np.random.default_rng(seed)
    total = int(seconds / 0.08)
    turns, frame = [], 4
    while frame < total - 10:
        speaker = int(rng.integers(0, SPEAKERS))
        length = int(rng.integers(10, 40))
        end = min(frame + length, total - 4)
        turns.append([speaker, frame, end])
        # A pause, or an overlap of the next turn with this one's end.
        frame = end + int(rng.integers(-5, 12))
        frame = max(frame, turns[-1][1] + 3)
    # Turns of one speaker that touch or overlap are one turn.
    merged = []
    for s in range(SPEAKERS):
        own = sorted([t for t in turns if t[0] == s], key=lambda t: t[1])
        for t in own:
            if merged and merged[-1][0] == s and t[1] <= merged[-1][2] + 1:
                merged[-1][2] = max(merged[-1][2], t[2])
            else:
                merged.append(list(t))
    return total, sorted(merged, key=lambda t: (t[1], t[0]))


def scripted(out):
    folder = os.path.join(out, "sortformer")
    os.makedirs(folder, exist_ok=True)
    for name, geometry in PRESETS.items():
        bundle.write_bundle(folder, name, scripted_model(name, geometry),
                            metadata={"shortDescription": "Sortformer contract, probabilities from tones"})
    # A broken bundle that reports its chunk length in mel frames instead of encoder frames.
    broken = os.path.join(out, "broken")
    os.makedirs(broken, exist_ok=True)
    bundle.write_bundle(broken, "SortformerV2", scripted_model("SortformerV2", PRESETS["SortformerV2"], 1),
                        metadata={"shortDescription": "Sortformer contract, chunk length out of range"})
    # The same with its embeddings given as 16-bit floats.
    half = os.path.join(out, "half")
    os.makedirs(half, exist_ok=True)
    bundle.write_bundle(half, "SortformerV2", scripted_model("SortformerV2", PRESETS["SortformerV2"], half_embeddings=True),
                        metadata={"shortDescription": "Sortformer contract, 16-bit embeddings"})
    total, turns = planned_timeline()
    hop = 1280
    audio = np.zeros(total * hop, np.float32)
    t = np.arange(len(audio)) / RATE
    for speaker, start, end in turns:
        audio[start * hop:end * hop] += (0.2 * np.sin(2 * np.pi * TONES[speaker] * t[start * hop:end * hop]))
    audio.astype("<f4").tofile(os.path.join(out, "planned.f32"))
    with open(os.path.join(out, "scripted.json"), "w", encoding="utf-8") as f:
        json.dump({"tones": TONES, "bands": tone_bands(), "frames": total, "samples": len(audio),
                   "turns": turns}, f, indent=1)
        f.write("\n")


def bench(out):
    folder = os.path.join(out, "sortformer")
    os.makedirs(folder, exist_ok=True)
    for index, (name, geometry) in enumerate(PRESETS.items()):
        rng = np.random.default_rng(99 + index)
        model, _ = random_model(name, geometry, rng, width=512, layers=17, heads=8, ffn=2048)
        bundle.write_bundle(folder, name, model, metadata={"shortDescription": "Sortformer contract, real size"})


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--kind", choices=["small", "scripted", "bench"], required=True)
    args = parser.parse_args(argv)
    torch.set_num_threads(2)
    {"small": small, "scripted": scripted, "bench": bench}[args.kind](args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
