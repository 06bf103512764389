#!/usr/bin/python3
"""Generates a transducer model set with random weights, and PyTorch references.

  tdt_small.py --out DIR [--no-references] [--size small|real] [--float32-weights]

--size small (the default) is the test size. --size real has the 0.6-billion-parameter geometry (1024-wide
FastConformer of 24 layers, 8 heads, 256 subsampling channels, a joint of width 640), for speed and memory
measurements only: no references, and every large weight stored as float16 (widened by a Cast, which the
runtime keeps in half precision for products; --float32-weights keeps them in float32, twice the size, to
compare); the encoder's weights lie in one external data file.

DIR/parakeet-tdt-0.6b-v2-coreml/ holds the four bundles and "parakeet_vocab.json" (1024 pieces; the blank
is id 1024, as in the v2 models), laid out as the recognizer's model folder (the folder name is the hub's).

Preprocessor  "audio_signal" [1, N] float32, "audio_length" [1] Int32 -> "mel" [1, 128, N/160 + 1],
              "mel_length" [1] Int32: pre-emphasis, 400-sample Hann windows every 160 samples centred in
              512-point frames (a Fourier basis as a strided convolution), power, 128 Slaney mel bands, log
              with a guard of 2^-24; frames past mel_length are zero.
Encoder       "mel", "mel_length" -> "encoder" [1, 1024, T], "encoder_length" [1] Int32: subsampling by 8
              (a convolution and two depthwise-separable ones of stride 2), FastConformer layers (half-step
              feed-forward, self-attention with relative positions, convolution module with a depthwise
              convolution, half-step feed-forward), projection to 1024.
Decoder       "targets" [1, 1] Int32, "target_length" [1] Int32, "h_in"/"c_in" [2, 1, 640] -> "decoder"
              [1, 640, 1], "h_out"/"c_out": an embedding and a two-layer LSTM of width 640.
JointDecision "encoder_step" [1, 1024, 1], "decoder_step" [1, 640, 1] -> "token_id", "token_prob", "duration"
              [1, 1, 1]: the joint network with its token and duration heads, decided by argmax.
"""

import argparse
import json
import math
import os
import sys
import tempfile

import numpy as np
import onnx
import torch
from torch import nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle  # noqa: E402
import nemo_mel_reference  # noqa: E402
from sonarch_bundles import export  # noqa: E402

OPSET = 17
FOLDER = "parakeet-tdt-0.6b-v2-coreml"
VOCAB = 1024
BLANK = VOCAB
DURATIONS = 5
ENCODER_WIDTH = 1024
PREDICTION_WIDTH = 640
BLOCK = 240000
N_FFT, HOP, WIN, N_MELS = 512, 160, 400, 128


class Preprocessor(nn.Module):
    def __init__(self):
        super().__init__()
        window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(WIN) / (WIN - 1)))
        frame_window = np.zeros(N_FFT)
        offset = (N_FFT - WIN) // 2
        frame_window[offset:offset + WIN] = window
        k = np.arange(N_FFT // 2 + 1)[:, None]
        j = np.arange(N_FFT)[None, :]
        real = np.cos(2 * np.pi * k * j / N_FFT) * frame_window
        imag = -np.sin(2 * np.pi * k * j / N_FFT) * frame_window
        basis = np.concatenate([real, imag])[:, None, :].astype(np.float32)
        self.register_buffer("basis", torch.from_numpy(basis))
        self.register_buffer("filterbank", torch.from_numpy(nemo_mel_reference.filterbank()))

    def forward(self, audio_signal, audio_length):
        x = torch.cat([audio_signal[:, :1], audio_signal[:, 1:] - 0.97 * audio_signal[:, :-1]], dim=1)
        x = F.pad(x.unsqueeze(1), (N_FFT // 2, N_FFT // 2))
        spectrum = F.conv1d(x, self.basis, stride=HOP)
        bins = N_FFT // 2 + 1
        power = spectrum[:, :bins] ** 2 + spectrum[:, bins:] ** 2
        mel = torch.log(torch.matmul(self.filterbank, power) + 2.0 ** -24)
        mel_length = torch.div(audio_length.long(), HOP, rounding_mode="floor") + 1
        frames = torch.arange(mel.shape[2]).unsqueeze(0)
        valid = (frames < mel_length.unsqueeze(1)).unsqueeze(1)
        return torch.where(valid, mel, torch.zeros_like(mel)), mel_length.int()


def relative_positions(d, max_len):
    """Sinusoids for the relative positions max_len - 1 ... -(max_len - 1)."""
    positions = torch.arange(max_len - 1, -max_len, -1.0).unsqueeze(1)
    div = torch.exp(torch.arange(0, d, 2).float() * (-math.log(10000.0) / d))
    table = torch.zeros(2 * max_len - 1, d)
    table[:, 0::2] = torch.sin(positions * div)
    table[:, 1::2] = torch.cos(positions * div)
    return table


class RelativeAttention(nn.Module):
    def __init__(self, d, heads, max_len=512, shared_table=False):
        super().__init__()
        self.h, self.dk = heads, d // heads
        self.q, self.k, self.v, self.o = (nn.Linear(d, d) for _ in range(4))
        self.pos = nn.Linear(d, d, bias=False)
        self.bias_u = nn.Parameter(torch.randn(heads, self.dk) * 0.1)
        self.bias_v = nn.Parameter(torch.randn(heads, self.dk) * 0.1)
        if not shared_table:  # else the encoder passes one table's slice to every layer
            self.register_buffer("table", relative_positions(d, max_len))
        self.max_len = max_len

    def forward(self, x, pe=None):
        t = x.shape[1]
        if pe is None:
            centre = self.max_len - 1
            pe = self.table[centre - t + 1:centre + t]  # positions t-1 ... -(t-1)
        q = self.q(x).view(1, t, self.h, self.dk)
        k = self.k(x).view(1, t, self.h, self.dk).transpose(1, 2)
        v = self.v(x).view(1, t, self.h, self.dk).transpose(1, 2)
        p = self.pos(pe).view(1, -1, self.h, self.dk).transpose(1, 2)
        content = torch.matmul((q + self.bias_u).transpose(1, 2), k.transpose(-2, -1))
        position = torch.matmul((q + self.bias_v).transpose(1, 2), p.transpose(-2, -1))  # [1, h, t, 2t-1]
        position = F.pad(position, (1, 0)).view(1, self.h, 2 * t, t)[:, :, 1:].reshape(1, self.h, t, 2 * t - 1)
        position = position[:, :, :, :t]
        weights = torch.softmax((content + position) / math.sqrt(self.dk), dim=-1)
        out = torch.matmul(weights, v).transpose(1, 2).reshape(1, t, self.h * self.dk)
        return self.o(out)


class ConformerLayer(nn.Module):
    """With pointwise_linear the convolution module's pointwise convolutions are the equal linear layers
    over the time-major sequence (products whose weights the runtime can keep in half precision)."""

    def __init__(self, d, heads, kernel=9, pointwise_linear=False, shared_table=False):
        super().__init__()
        self.ff1 = nn.Sequential(nn.LayerNorm(d), nn.Linear(d, 4 * d), nn.SiLU(), nn.Linear(4 * d, d))
        self.attn_norm = nn.LayerNorm(d)
        self.attn = RelativeAttention(d, heads, shared_table=shared_table)
        self.conv_norm = nn.LayerNorm(d)
        self.pointwise_linear = pointwise_linear
        pointwise = nn.Linear if pointwise_linear else (lambda i, o: nn.Conv1d(i, o, 1))
        self.pointwise1 = pointwise(d, 2 * d)
        self.depthwise = nn.Conv1d(d, d, kernel, padding=kernel // 2, groups=d)
        self.batch_norm = nn.BatchNorm1d(d)
        self.pointwise2 = pointwise(d, d)
        self.ff2 = nn.Sequential(nn.LayerNorm(d), nn.Linear(d, 4 * d), nn.SiLU(), nn.Linear(4 * d, d))
        self.out_norm = nn.LayerNorm(d)

    def forward(self, x, pe=None):
        x = x + 0.5 * self.ff1(x)
        x = x + self.attn(self.attn_norm(x), pe)
        if self.pointwise_linear:
            c = F.glu(self.pointwise1(self.conv_norm(x)), dim=2).transpose(1, 2)
            c = F.silu(self.batch_norm(self.depthwise(c))).transpose(1, 2)
            x = x + self.pointwise2(c)
        else:
            c = self.conv_norm(x).transpose(1, 2)
            c = F.glu(self.pointwise1(c), dim=1)
            c = self.pointwise2(F.silu(self.batch_norm(self.depthwise(c))))
            x = x + c.transpose(1, 2)
        x = x + 0.5 * self.ff2(x)
        return self.out_norm(x)


class Encoder(nn.Module):
    def __init__(self, d=64, channels=16, layers=2, heads=4, real=False):
        super().__init__()
        self.sub = nn.Sequential(
            nn.Conv2d(1, channels, 3, stride=2, padding=1), nn.ReLU(),
            nn.Conv2d(channels, channels, 3, stride=2, padding=1, groups=channels), nn.Conv2d(channels, channels, 1),
            nn.ReLU(),
            nn.Conv2d(channels, channels, 3, stride=2, padding=1, groups=channels), nn.Conv2d(channels, channels, 1),
            nn.ReLU())
        self.sub_out = nn.Linear(channels * (N_MELS // 8), d)
        # The real geometry shares one position table among its layers and is as wide as its output.
        self.layers = nn.ModuleList(ConformerLayer(d, heads, pointwise_linear=real, shared_table=real)
                                    for _ in range(layers))
        self.project = nn.Identity() if real else nn.Linear(d, ENCODER_WIDTH)
        if real:
            self.max_len = 512
            self.register_buffer("table", relative_positions(d, self.max_len))
        self.real = real

    def forward(self, mel, mel_length):
        x = self.sub(mel.transpose(1, 2).unsqueeze(1))  # [1, C, T/8, 16]
        x = self.sub_out(x.permute(0, 2, 1, 3).flatten(2))
        pe = None
        if self.real:
            t, centre = x.shape[1], self.max_len - 1
            pe = self.table[centre - t + 1:centre + t]
        for layer in self.layers:
            x = layer(x, pe)
        length = mel_length.long()
        for _ in range(3):
            length = torch.div(length - 1, 2, rounding_mode="floor") + 1
        return self.project(x).transpose(1, 2), length.int()


class Decoder(nn.Module):
    def __init__(self):
        super().__init__()
        self.embedding = nn.Embedding(VOCAB + 1, PREDICTION_WIDTH)
        self.lstm = nn.LSTM(PREDICTION_WIDTH, PREDICTION_WIDTH, num_layers=2, batch_first=True)

    def forward(self, targets, target_length, h_in, c_in):
        out, (h, c) = self.lstm(self.embedding(targets.long()), (h_in, c_in))
        # A zero target length would mean no step; the models always get 1.
        out = out * (target_length > 0).float().view(1, 1, 1)
        return out.transpose(1, 2), h, c


class Joint(nn.Module):
    def __init__(self, width=64):
        super().__init__()
        self.encoder_in = nn.Linear(ENCODER_WIDTH, width)
        self.decoder_in = nn.Linear(PREDICTION_WIDTH, width)
        self.out = nn.Linear(width, VOCAB + 1 + DURATIONS)

    def forward(self, encoder_step, decoder_step):
        hidden = torch.relu(self.encoder_in(encoder_step.transpose(1, 2)) + self.decoder_in(decoder_step.transpose(1, 2)))
        logits = self.out(hidden)  # [1, 1, V + 1 + D]
        token_logits, duration_logits = logits[..., :VOCAB + 1], logits[..., VOCAB + 1:]
        probabilities = torch.softmax(token_logits, dim=-1)
        token_prob, token_id = probabilities.max(dim=-1, keepdim=True)
        duration = duration_logits.argmax(dim=-1, keepdim=True)
        return token_id.int(), token_prob, duration.int()


def greedy_tdt(encoded, frames, dec, joint, max_symbols=10, max_tokens=150):
    """Greedy token-and-duration decoding of one block from a fresh state, as the recognizer does it."""
    bins = list(range(DURATIONS))
    one = torch.ones(1, dtype=torch.int32)
    h = torch.zeros(2, 1, PREDICTION_WIDTH)
    c = torch.zeros(2, 1, PREDICTION_WIDTH)
    projection, h, c = dec(torch.tensor([[BLANK]], dtype=torch.int32), one, h, c)
    n, last = frames, frames - 1
    t, last_frame, repeats, emitted = 0, -1, 0, 0
    tokens, stamps = [], []

    margins = []

    def decide(frame):
        step = encoded[:, :, min(frame, last):min(frame, last) + 1]
        token_id, _, duration = joint(step, projection)
        # How clearly each choice wins, so that rounding differences of another runtime cannot flip it.
        logits = joint.out(torch.relu(joint.encoder_in(step.transpose(1, 2)) + joint.decoder_in(projection.transpose(1, 2))))
        for part in (logits[0, 0, :VOCAB + 1], logits[0, 0, VOCAB + 1:]):
            top = torch.topk(part, 2).values
            margins.append(float(top[0] - top[1]))
        return int(token_id), bins[int(duration)]

    while t < n:
        label, d = decide(t)
        if label == BLANK:
            skip = d if d else 1
        elif d:
            skip = d
        else:
            skip = 1 if (t == last_frame and repeats > 0) else 0
        at = t
        t += skip
        while t < n and label == BLANK:
            at = t
            label, d = decide(t)
            t = at + (1 if (label == BLANK and d == 0) else d)
        if t >= n or label == BLANK:
            break
        emitted += 1
        if emitted > max_tokens:
            break
        tokens.append(label)
        stamps.append(at)
        projection, h, c = dec(torch.tensor([[label]], dtype=torch.int32), one, h, c)
        if at == last_frame:
            repeats += 1
        else:
            last_frame, repeats = at, 1
        if repeats >= max_symbols:
            t, repeats, last_frame = min(t + 1, last), 0, -1
    if min(margins) < 1e-3:
        raise RuntimeError(f"a decision of the reference decoding is too close to call ({min(margins)})")
    return tokens, stamps


def write_transcription(folder, speech, pre, enc, dec, joint):
    """The tokens and frames the whole chain should decide for the spoken block (transcription.json)."""
    frame = 1280
    length = -(-len(speech) // frame) * frame
    audio = np.zeros((1, BLOCK), dtype=np.float32)
    audio[0, :len(speech)] = speech
    with torch.no_grad():
        mel, mel_length = pre(torch.from_numpy(audio), torch.tensor([length], dtype=torch.int32))
        encoded, encoded_length = enc(mel, mel_length)
        frames = min(length // frame, int(encoded_length[0]))
        tokens, stamps = greedy_tdt(encoded, frames, dec, joint)
    with open(os.path.join(folder, "transcription.json"), "w", encoding="utf-8") as f:
        json.dump({"samples": int(len(speech)), "tokens": tokens, "frames": stamps}, f)
        f.write("\n")


def export_large(module, args, input_names, output_names, dynamic_axes):
    """export() for a module past protobuf's 2 GB: through a file whose weights lie beside it."""
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "model.onnx")
        with torch.no_grad():
            torch.onnx.export(module, args, path, input_names=input_names, output_names=output_names,
                              opset_version=OPSET, do_constant_folding=True, dynamic_axes=dynamic_axes)
        model = onnx.load(path)  # the external weights are read in
    model.producer_name = "tonwick-modelgen"
    return model


def int32_feature(name, shape):
    return bundle.feature(name, "Int32", shape)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--no-references", action="store_true")
    parser.add_argument("--seed", type=int, default=20261212)
    parser.add_argument("--size", choices=["small", "real"], default="small")
    parser.add_argument("--float32-weights", action="store_true")
    args = parser.parse_args(argv)
    torch.set_num_threads(max(1, min(3, os.cpu_count() or 1)))
    torch.manual_seed(args.seed)
    folder = os.path.join(args.out, FOLDER)
    os.makedirs(folder, exist_ok=True)
    real = args.size == "real"
    references = not args.no_references and not real
    # The real geometry's weights are stored in float16.
    store = bundle.half_weights if real and not args.float32_weights else (lambda model: model)

    speech = nemo_mel_reference.speech()
    audio = np.zeros((1, BLOCK), dtype=np.float32)
    audio[0, :len(speech)] = speech[:BLOCK]
    length = np.array([len(speech)], dtype=np.int32)

    pre = Preprocessor().eval()
    frames = BLOCK // HOP + 1
    model = export(pre, (torch.from_numpy(audio), torch.from_numpy(length)), ["audio_signal", "audio_length"],
                   ["mel", "mel_length"], {"audio_signal": {1: "samples"}, "mel": {2: "frames"}})
    bundle.write_bundle(folder, "Preprocessor", model, {"shortDescription": "Log-mel front end"},
                        inputs=[bundle.feature("audio_signal", "Float32", [1, BLOCK]), int32_feature("audio_length", [1])],
                        outputs=[bundle.feature("mel", "Float32", [1, N_MELS, frames]), int32_feature("mel_length", [1])])
    with torch.no_grad():
        mel, mel_length = pre(torch.from_numpy(audio), torch.from_numpy(length))

    enc = (Encoder(d=ENCODER_WIDTH, channels=256, layers=24, heads=8, real=True) if real else Encoder()).eval()
    with torch.no_grad():
        for m in enc.modules():
            if isinstance(m, nn.BatchNorm1d):
                m.running_mean.uniform_(-0.1, 0.1)
                m.running_var.uniform_(0.5, 1.5)
    steps = (frames - 1) // 8 + 1
    model = (export_large if real else export)(enc, (mel, mel_length), ["mel", "mel_length"],
                                              ["encoder", "encoder_length"],
                                              {"mel": {2: "frames"}, "encoder": {2: "steps"}})
    bundle.write_bundle(folder, "Encoder", store(model), {"shortDescription": "FastConformer encoder (random weights)"},
                        inputs=[bundle.feature("mel", "Float32", [1, N_MELS, frames]), int32_feature("mel_length", [1])],
                        outputs=[bundle.feature("encoder", "Float32", [1, ENCODER_WIDTH, steps]),
                                 int32_feature("encoder_length", [1])],
                        external_data=real)
    del model
    with torch.no_grad():
        encoded, encoded_length = enc(mel, mel_length)
    if real:
        del enc

    dec = Decoder().eval()
    targets = np.array([[BLANK]], dtype=np.int32)
    one = np.array([1], dtype=np.int32)
    zeros = np.zeros((2, 1, PREDICTION_WIDTH), dtype=np.float32)
    model = export(dec, (torch.from_numpy(targets), torch.from_numpy(one), torch.from_numpy(zeros), torch.from_numpy(zeros)),
                   ["targets", "target_length", "h_in", "c_in"], ["decoder", "h_out", "c_out"])
    bundle.write_bundle(folder, "Decoder", store(model), {"shortDescription": "Prediction network (random weights)"},
                        inputs=[int32_feature("targets", [1, 1]), int32_feature("target_length", [1]),
                                bundle.feature("h_in", "Float32", [2, 1, PREDICTION_WIDTH]),
                                bundle.feature("c_in", "Float32", [2, 1, PREDICTION_WIDTH])])

    joint = (Joint(width=PREDICTION_WIDTH) if real else Joint()).eval()
    enc_step = encoded[:, :, :1].numpy().copy()
    dec_step = np.random.default_rng(3).standard_normal((1, PREDICTION_WIDTH, 1)).astype(np.float32)
    model = export(joint, (torch.from_numpy(enc_step), torch.from_numpy(dec_step)), ["encoder_step", "decoder_step"],
                   ["token_id", "token_prob", "duration"])
    bundle.write_bundle(folder, "JointDecision", store(model), {"shortDescription": "Joint decision (random weights)"},
                        outputs=[int32_feature("token_id", [1, 1, 1]), bundle.feature("token_prob", "Float32", [1, 1, 1]),
                                 int32_feature("duration", [1, 1, 1])])

    rng = np.random.default_rng(11)
    pieces = {}
    for i in range(VOCAB):
        letters = "".join(chr(ord("a") + int(c)) for c in rng.integers(0, 26, size=1 + i % 3))
        pieces[str(i)] = ("\u2581" + letters) if i % 4 == 0 else letters
    with open(os.path.join(folder, "parakeet_vocab.json"), "w", encoding="utf-8") as f:
        json.dump(pieces, f, ensure_ascii=False)

    if references:
        ref = bundle.ReferenceWriter(folder, "Preprocessor")
        ref.add("speech", {"audio_signal": audio, "audio_length": length.astype(np.int32)},
                {"mel": mel.numpy(), "mel_length": mel_length.numpy().astype(np.int32)})
        ref.close(reference="pytorch float32")
        ref = bundle.ReferenceWriter(folder, "Encoder")
        ref.add("speech", {"mel": mel.numpy(), "mel_length": mel_length.numpy().astype(np.int32)},
                {"encoder": encoded.numpy(), "encoder_length": encoded_length.numpy().astype(np.int32)})
        ref.close(reference="pytorch float32")
        ref = bundle.ReferenceWriter(folder, "Decoder")
        with torch.no_grad():
            h = torch.from_numpy(zeros)
            c = torch.from_numpy(zeros)
            for i, token in enumerate([BLANK, 17, 300]):
                t = np.array([[token]], dtype=np.int32)
                out, nh, nc = dec(torch.from_numpy(t), torch.from_numpy(one), h, c)
                ref.add(f"step{i}", {"targets": t.astype(np.int32), "target_length": one.astype(np.int32),
                                     "h_in": h.numpy(), "c_in": c.numpy()},
                        {"decoder": out.numpy(), "h_out": nh.numpy(), "c_out": nc.numpy()})
                h, c = nh, nc
        ref.close(reference="pytorch float32", sequence=True)
        ref = bundle.ReferenceWriter(folder, "JointDecision")
        with torch.no_grad():
            for i in range(4):
                e = encoded[:, :, i * 7:i * 7 + 1].numpy().copy()
                d = rng.standard_normal((1, PREDICTION_WIDTH, 1)).astype(np.float32)
                token_id, token_prob, duration = joint(torch.from_numpy(e), torch.from_numpy(d))
                ref.add(f"frame{i}", {"encoder_step": e, "decoder_step": d},
                        {"token_id": token_id.numpy(), "token_prob": token_prob.numpy(), "duration": duration.numpy()})
        ref.close(reference="pytorch float32")
        write_transcription(folder, speech, pre, enc, dec, joint)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
