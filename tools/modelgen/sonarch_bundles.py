#!/usr/bin/python3
"""Generates the audio-ML engine's recurrent test models with small random weights and PyTorch references.

  sonarch_bundles.py --out DIR [--models segmentation vad] [--no-references]

DIR/segmentation/Segmentation.mlmodelc — a powerset speaker-segmentation network: a convolutional front end
  on the raw waveform (a wide strided filter bank, then two narrower convolutions, each followed by max
  pooling, instance normalisation and leaky ReLU), four bidirectional LSTM layers, two linear layers and a
  log-softmax over the 7 powerset classes.
  "audio" [n, 1, 160000] float32 (n = 1..32 windows of 10 s) -> "segments" [n, 589, 7] float32.
DIR/vad/silero-vad-unified-256ms-v6.0.0.mlmodelc — a recurrent voice-activity network: a magnitude spectrum
  by a fixed Fourier convolution, a convolutional encoder, one LSTM step carrying the caller's state, and a
  sigmoid speech probability.
  "audio_input" [1, 4160], "hidden_state" [1, 128], "cell_state" [1, 128]
  -> "vad_output" [1, 1], "new_hidden_state" [1, 128], "new_cell_state" [1, 128] (all float32).

Each bundle has a <Name>.reference/ folder beside it (see bundle.py).
"""

import argparse
import io
import math
import os
import sys

import numpy as np
import onnx
import torch
from torch import nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle  # noqa: E402

OPSET = 17

SEGMENTATION_SAMPLES = 160000
SEGMENTATION_CLASSES = 7
VAD_CONTEXT = 64
VAD_CHUNK = 4096
VAD_STATE = 128


class SegmentationNet(nn.Module):
    def __init__(self, lstm_layers=4, hidden=128):
        super().__init__()
        self.front = nn.ModuleList([nn.Conv1d(1, 80, 251, stride=10), nn.Conv1d(80, 60, 5), nn.Conv1d(60, 60, 5)])
        self.norms = nn.ModuleList([nn.InstanceNorm1d(c, affine=True) for c in (80, 60, 60)])
        self.input_norm = nn.InstanceNorm1d(1, affine=True)
        self.lstm = nn.LSTM(60, hidden, num_layers=lstm_layers, bidirectional=True, batch_first=True)
        self.linear = nn.Sequential(nn.Linear(2 * hidden, 128), nn.LeakyReLU(), nn.Linear(128, 128), nn.LeakyReLU())
        self.classifier = nn.Linear(128, SEGMENTATION_CLASSES)
        with torch.no_grad():  # non-trivial normalisation parameters
            for norm in [self.input_norm, *self.norms]:
                norm.weight.uniform_(0.5, 1.5)
                norm.bias.uniform_(-0.2, 0.2)

    def forward(self, audio):
        x = self.input_norm(audio)
        for i, (conv, norm) in enumerate(zip(self.front, self.norms)):
            x = conv(x)
            if i == 0:
                x = torch.abs(x)
            x = F.leaky_relu(norm(F.max_pool1d(x, 3)))
        x, _ = self.lstm(x.transpose(1, 2))  # [n, frames, 2 * hidden]
        return F.log_softmax(self.classifier(self.linear(x)), dim=-1)


class VadNet(nn.Module):
    """Magnitude spectrum (256-point frames every 128 samples, as a fixed convolution), four convolutions
    with ReLU, the time average, one LSTM step and a sigmoid."""

    def __init__(self):
        super().__init__()
        n_fft, bins = 256, 129
        n = torch.arange(n_fft, dtype=torch.float64)
        k = torch.arange(bins, dtype=torch.float64)[:, None]
        window = 0.5 - 0.5 * torch.cos(2 * math.pi * n / n_fft)
        angle = 2 * math.pi * k * n / n_fft
        basis = torch.cat([torch.cos(angle) * window, -torch.sin(angle) * window])[:, None, :]
        self.register_buffer("fourier", basis.float())  # [258, 1, 256]
        self.encoder = nn.Sequential(
            nn.Conv1d(bins, 128, 3, padding=1), nn.ReLU(),
            nn.Conv1d(128, 64, 3, stride=2, padding=1), nn.ReLU(),
            nn.Conv1d(64, 64, 3, stride=2, padding=1), nn.ReLU(),
            nn.Conv1d(64, 128, 3, padding=1), nn.ReLU())
        self.lstm = nn.LSTM(128, VAD_STATE, batch_first=True)
        self.decoder = nn.Conv1d(VAD_STATE, 1, 1)

    def forward(self, audio_input, hidden_state, cell_state):
        x = F.pad(audio_input[:, None, :], (0, 64), mode="reflect")
        spectrum = F.conv1d(x, self.fourier, stride=128)  # [1, 258, frames]
        re, im = spectrum[:, :129], spectrum[:, 129:]
        magnitude = torch.sqrt(re * re + im * im + 1e-9)
        features = self.encoder(magnitude).mean(dim=2)  # [1, 128]
        out, (h, c) = self.lstm(features[:, None, :], (hidden_state[None], cell_state[None]))
        probability = torch.sigmoid(self.decoder(F.relu(out.transpose(1, 2))))  # [1, 1, 1]
        return probability.reshape(1, 1), h[0], c[0]


def export(module, args, input_names, output_names, dynamic_axes=None):
    buffer = io.BytesIO()
    with torch.no_grad():
        torch.onnx.export(module, args, buffer, input_names=input_names, output_names=output_names,
                          opset_version=OPSET, do_constant_folding=True, dynamic_axes=dynamic_axes)
    model = onnx.load_from_string(buffer.getvalue())
    model.producer_name = "tonwick-modelgen"
    onnx.checker.check_model(model)
    return model


def speechlike(samples, seed):
    """Noise bursts shaped by a slow envelope, with a few tones: enough structure for every layer to see
    varied values."""
    rng = np.random.default_rng(seed)
    t = np.arange(samples) / 16000.0
    envelope = 0.5 + 0.5 * np.sin(2 * np.pi * 0.7 * t + rng.uniform(0, 6))
    audio = 0.05 * rng.standard_normal(samples) * envelope + 0.05 * np.sin(2 * np.pi * rng.uniform(100, 400) * t)
    return audio.astype(np.float32)


def segmentation(out, references, seed):
    torch.manual_seed(seed)
    net = SegmentationNet().eval()
    audio = np.stack([speechlike(SEGMENTATION_SAMPLES, seed + i)[None] for i in range(2)])  # [2, 1, 160000]
    model = export(net, (torch.from_numpy(audio),), ["audio"], ["segments"],
                   dynamic_axes={"audio": {0: "batch"}, "segments": {0: "batch"}})
    folder = os.path.join(out, "segmentation")
    os.makedirs(folder, exist_ok=True)
    frames = 589
    bundle.write_bundle(
        folder, "Segmentation", model,
        metadata={"shortDescription": "Powerset speaker segmentation (random weights)",
                  "classes": SEGMENTATION_CLASSES, "frames": frames},
        inputs=[dict(bundle.feature("audio", "Float32", [1, 1, SEGMENTATION_SAMPLES]),
                     shapeConstraint={"type": "range", "ranges": [[1, 32], [1, 1], [SEGMENTATION_SAMPLES] * 2]})],
        outputs=[bundle.feature("segments", "Float32", [1, frames, SEGMENTATION_CLASSES])])
    if references:
        ref = bundle.ReferenceWriter(folder, "Segmentation")
        with torch.no_grad():
            for name, batch in [("one-window", audio[:1]), ("two-windows", audio)]:
                segments = net(torch.from_numpy(batch)).numpy()
                assert segments.shape == (len(batch), frames, SEGMENTATION_CLASSES), segments.shape
                ref.add(name, {"audio": batch}, {"segments": segments})
        ref.close(reference="pytorch float32")


def vad(out, references, seed):
    torch.manual_seed(seed)
    net = VadNet().eval()
    name = "silero-vad-unified-256ms-v6.0.0"
    audio = speechlike(VAD_CONTEXT + 3 * VAD_CHUNK, seed)
    h = np.zeros((1, VAD_STATE), dtype=np.float32)
    c = np.zeros((1, VAD_STATE), dtype=np.float32)
    first = audio[None, :VAD_CONTEXT + VAD_CHUNK]
    model = export(net, (torch.from_numpy(first), torch.from_numpy(h), torch.from_numpy(c)),
                   ["audio_input", "hidden_state", "cell_state"], ["vad_output", "new_hidden_state", "new_cell_state"])
    folder = os.path.join(out, "vad")
    os.makedirs(folder, exist_ok=True)
    bundle.write_bundle(folder, name, model,
                        metadata={"shortDescription": "Recurrent voice-activity detector (random weights)",
                                  "chunkSamples": VAD_CHUNK, "contextSamples": VAD_CONTEXT})
    if references:
        # Three chunks in a row, each starting from the state the previous one returned.
        ref = bundle.ReferenceWriter(folder, name)
        with torch.no_grad():
            for i in range(3):
                chunk = audio[None, i * VAD_CHUNK:i * VAD_CHUNK + VAD_CONTEXT + VAD_CHUNK]
                p, nh, nc = (t.numpy() for t in net(torch.from_numpy(chunk), torch.from_numpy(h), torch.from_numpy(c)))
                ref.add(f"chunk{i}", {"audio_input": chunk, "hidden_state": h, "cell_state": c},
                        {"vad_output": p, "new_hidden_state": nh, "new_cell_state": nc})
                h, c = nh, nc
        ref.close(reference="pytorch float32", sequence=True)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--models", nargs="+", choices=["segmentation", "vad"], default=["segmentation", "vad"])
    parser.add_argument("--no-references", action="store_true")
    parser.add_argument("--seed", type=int, default=20240612)
    parser.add_argument("--stamp")
    args = parser.parse_args(argv)
    torch.set_num_threads(max(1, min(4, os.cpu_count() or 1)))
    if "segmentation" in args.models:
        segmentation(args.out, not args.no_references, args.seed)
    if "vad" in args.models:
        vad(args.out, not args.no_references, args.seed + 1)
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
