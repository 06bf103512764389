#!/usr/bin/python3
"""Generates a model that runs the convolution, pooling, normalisation, padding and recurrent layers in the
configurations PyTorch exports for the engines' networks (grouped and dilated convolutions, depthwise
convolutions with batch norm as in conformer blocks, strided 2D subsampling, transposed convolutions, ceil-mode
and padded pooling, reflect and replicate padding, a bidirectional LSTM over a batch), with PyTorch
references.

  operator_bundles.py --out DIR

writes DIR/operators/LayerZoo.mlmodelc and LayerZoo.reference/ (input "signal" [2, 4, 64] float32; one
output per branch), and DIR/operators/ConformerBlock.mlmodelc with its references: convolution subsampling,
relative-position attention, the convolution module and a feed-forward step at toy size ("features"
[1, 16, 64] -> "encoded" [1, 16, 32]), and DIR/operators/RecurrentResize.mlmodelc (GRU, RNN and Resize
layers over the same "signal").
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


def randomize_norm(norm):
    with torch.no_grad():
        norm.weight.uniform_(0.5, 1.5)
        norm.bias.uniform_(-0.5, 0.5)
        if getattr(norm, "running_mean", None) is not None:
            norm.running_mean.uniform_(-0.5, 0.5)
            norm.running_var.uniform_(0.5, 2.0)
    return norm


class LayerZoo(nn.Module):
    def __init__(self):
        super().__init__()
        self.grouped = nn.Conv1d(4, 8, 5, dilation=2, padding=4, groups=2)
        self.depthwise = nn.Conv1d(4, 4, 9, padding=4, groups=4)
        self.depthwise_norm = randomize_norm(nn.BatchNorm1d(4))
        self.multiplier = nn.Conv1d(4, 8, 3, stride=2, padding=1, groups=4)  # depthwise with two filters each
        self.strided = nn.Conv1d(4, 6, 4, stride=3, bias=False)
        self.transposed = nn.ConvTranspose1d(4, 6, 4, stride=2, padding=1)
        self.subsample = nn.Conv2d(1, 4, 3, stride=2, padding=1)
        self.subsample_norm = randomize_norm(nn.BatchNorm2d(4))
        self.depthwise2d = nn.Conv2d(4, 4, 3, padding=2, dilation=2, groups=4)
        self.instance = randomize_norm(nn.InstanceNorm2d(4, affine=True))
        self.transposed2d = nn.ConvTranspose2d(4, 2, 3, stride=2, padding=1, output_padding=1)
        self.lstm = nn.LSTM(4, 5, bidirectional=True, batch_first=True)
        self.lstm_batch = nn.LSTM(4, 6, num_layers=2, bidirectional=True)  # eight sequences at once
        # The exporter folds a batch norm into the convolution before it; one after an activation stays.
        self.activation_norm = randomize_norm(nn.BatchNorm1d(4))

    def forward(self, signal):
        grouped = self.grouped(signal)
        conformer = self.activation_norm(F.silu(self.depthwise_norm(self.depthwise(signal))))
        multiplier = self.multiplier(signal)
        strided = self.strided(signal)
        transposed = self.transposed(signal)
        pooled = torch.cat([F.max_pool1d(signal, 3, stride=2, padding=1),
                            F.avg_pool1d(signal, 3, stride=2, ceil_mode=True, count_include_pad=False),
                            F.avg_pool1d(signal, 3, stride=2, padding=1)], dim=1)
        padded = torch.cat([F.pad(signal, (3, 2), mode="reflect"), F.pad(signal, (1, 4), mode="replicate"),
                            F.pad(signal, (2, 3), value=0.5)], dim=1)
        image = signal.reshape(2, 1, 16, 16)
        x = F.relu(self.subsample_norm(self.subsample(image)))  # [2, 4, 8, 8]
        x = self.instance(self.depthwise2d(x))
        image_out = torch.cat([F.max_pool2d(x, 2).flatten(1), F.adaptive_avg_pool2d(x, 1).flatten(1)], dim=1)
        upsampled = self.transposed2d(x)
        recurrent, _ = self.lstm(signal.transpose(1, 2))
        many, (last_h, last_c) = self.lstm_batch(signal.reshape(16, 8, 4))  # [seq 16, batch 8, 4]
        return (grouped, conformer, multiplier, strided, transposed, pooled, padded, image_out, upsampled, recurrent,
                many, last_h, last_c)


class RecurrentResize(nn.Module):
    """GRU and RNN layers (as the exporter writes them: GRU with linear_before_reset) and interpolation in the
    modes exports use (nearest, bilinear, bicubic with aligned corners, linear downsampling)."""

    def __init__(self):
        super().__init__()
        self.gru = nn.GRU(4, 5, bidirectional=True, batch_first=True)
        self.gru_stack = nn.GRU(4, 3, num_layers=2)
        self.rnn = nn.RNN(4, 6, bidirectional=True)
        self.rnn_relu = nn.RNN(4, 3, nonlinearity="relu", batch_first=True)

    def forward(self, signal):  # [2, 4, 64]
        sequence = signal.transpose(1, 2)  # [2, 64, 4]
        gru, gru_h = self.gru(sequence)
        stacked, _ = self.gru_stack(signal.permute(2, 0, 1))
        rnn, rnn_h = self.rnn(signal.permute(2, 0, 1))
        relu, _ = self.rnn_relu(sequence)
        image = signal.reshape(2, 4, 8, 8)
        resized = torch.cat([F.interpolate(image, scale_factor=2, mode="nearest").flatten(1),
                             F.interpolate(image, size=(13, 11), mode="bilinear", align_corners=False).flatten(1),
                             F.interpolate(image, size=(5, 6), mode="bicubic", align_corners=True).flatten(1),
                             F.interpolate(signal, size=24, mode="linear", align_corners=False).flatten(1)], dim=1)
        return gru, gru_h, stacked, rnn, rnn_h, relu, resized


RECURRENT_OUTPUTS = ["gru", "gru_h", "gru_stack", "rnn", "rnn_h", "rnn_relu", "resized"]


class ConformerBlock(nn.Module):
    """A FastConformer-style stack at toy size: 2D convolution subsampling (x4 in time), a relative-position
    self-attention with the pad-and-reshape shift, a convolution module (pointwise, GLU, depthwise, batch
    norm, SiLU, pointwise) and a feed-forward half-step, each with layer norms and residuals."""

    def __init__(self, mels=16, width=32, heads=4):
        super().__init__()
        self.heads, self.width = heads, width
        self.subsample = nn.Sequential(nn.Conv2d(1, 8, 3, stride=2, padding=1), nn.ReLU(),
                                       nn.Conv2d(8, 8, 3, stride=2, padding=1, groups=8), nn.Conv2d(8, 8, 1), nn.ReLU())
        self.project = nn.Linear(8 * (mels // 4), width)
        self.ff_norm = nn.LayerNorm(width)
        self.ff = nn.Sequential(nn.Linear(width, 4 * width), nn.SiLU(), nn.Linear(4 * width, width))
        self.att_norm = nn.LayerNorm(width)
        self.qkv = nn.Linear(width, 3 * width)
        self.pos = nn.Linear(width, width, bias=False)
        self.bias_u = nn.Parameter(torch.randn(heads, width // heads) * 0.1)
        self.bias_v = nn.Parameter(torch.randn(heads, width // heads) * 0.1)
        self.att_out = nn.Linear(width, width)
        self.conv_norm = nn.LayerNorm(width)
        self.pointwise1 = nn.Conv1d(width, 2 * width, 1)
        self.depthwise = nn.Conv1d(width, width, 9, padding=4, groups=width)
        self.conv_bn = randomize_norm(nn.BatchNorm1d(width))
        self.pointwise2 = nn.Conv1d(width, width, 1)
        self.out_norm = nn.LayerNorm(width)

    @staticmethod
    def rel_shift(x):  # [b, h, t, 2t - 1] -> [b, h, t, t]
        b, h, t, p = x.shape
        x = F.pad(x, (1, 0))
        x = x.view(b, h, p + 1, t)[:, :, 1:].reshape(b, h, t, p)
        return x[..., : (p + 1) // 2]

    def forward(self, features):  # [1, mels, frames]
        x = self.subsample(features.unsqueeze(1))  # [1, 8, mels/4, frames/4]
        b, c, f, t = x.shape
        x = self.project(x.permute(0, 3, 1, 2).reshape(b, t, c * f))  # [1, t, width]
        x = x + 0.5 * self.ff(self.ff_norm(x))
        # Relative-position attention over sinusoidal positions t-1 ... -(t-1).
        h = self.att_norm(x)
        q, k, v = self.qkv(h).chunk(3, dim=-1)
        d = self.width // self.heads
        split = lambda y: y.view(b, -1, self.heads, d).transpose(1, 2)  # noqa: E731
        positions = torch.arange(t - 1, -t, -1, dtype=torch.float32)[:, None]
        freqs = torch.exp(torch.arange(0, self.width, 2, dtype=torch.float32) * (-math.log(10000.0) / self.width))
        table = torch.cat([torch.sin(positions * freqs), torch.cos(positions * freqs)], dim=1)  # [2t-1, width]
        p = split(self.pos(table)[None])
        q = split(q)
        content = torch.matmul(q + self.bias_u[:, None, :], split(k).transpose(-1, -2))
        position = self.rel_shift(torch.matmul(q + self.bias_v[:, None, :], p.transpose(-1, -2)))
        weights = torch.softmax((content + position) / math.sqrt(d), dim=-1)
        attended = torch.matmul(weights, split(v)).transpose(1, 2).reshape(b, t, self.width)
        x = x + self.att_out(attended)
        # Convolution module.
        y = self.conv_norm(x).transpose(1, 2)
        y = F.glu(self.pointwise1(y), dim=1)
        y = self.pointwise2(F.silu(self.conv_bn(self.depthwise(y))))
        x = x + y.transpose(1, 2)
        return self.out_norm(x)


OUTPUTS = ["grouped", "conformer", "multiplier", "strided", "transposed", "pooled", "padded", "image", "upsampled",
           "recurrent", "recurrent_batch", "recurrent_hidden", "recurrent_cell"]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=20240613)
    parser.add_argument("--stamp")
    args = parser.parse_args(argv)
    torch.manual_seed(args.seed)
    net = LayerZoo().eval()
    signal = torch.randn(2, 4, 64)
    buffer = io.BytesIO()
    with torch.no_grad():
        torch.onnx.export(net, (signal,), buffer, input_names=["signal"], output_names=OUTPUTS, opset_version=17,
                          do_constant_folding=True)
        outputs = net(signal)
    model = onnx.load_from_string(buffer.getvalue())
    model.producer_name = "tonwick-modelgen"
    folder = os.path.join(args.out, "operators")
    os.makedirs(folder, exist_ok=True)
    bundle.write_bundle(folder, "LayerZoo", model, metadata={"shortDescription": "Layer configurations check"},
                        inputs=[bundle.feature("signal", "Float32", list(signal.shape))],
                        outputs=[bundle.feature(n, "Float32", list(o.shape)) for n, o in zip(OUTPUTS, outputs)])
    ref = bundle.ReferenceWriter(folder, "LayerZoo")
    ref.add("random", {"signal": signal.numpy()}, {n: o.numpy().astype(np.float32) for n, o in zip(OUTPUTS, outputs)})
    ref.close(reference="pytorch float32")

    recurrent = RecurrentResize().eval()
    buffer = io.BytesIO()
    with torch.no_grad():
        torch.onnx.export(recurrent, (signal,), buffer, input_names=["signal"], output_names=RECURRENT_OUTPUTS,
                          opset_version=17, do_constant_folding=True)
        outputs = recurrent(signal)
    model = onnx.load_from_string(buffer.getvalue())
    model.producer_name = "tonwick-modelgen"
    bundle.write_bundle(folder, "RecurrentResize", model, metadata={"shortDescription": "GRU, RNN and Resize check"},
                        inputs=[bundle.feature("signal", "Float32", list(signal.shape))],
                        outputs=[bundle.feature(n, "Float32", list(o.shape)) for n, o in zip(RECURRENT_OUTPUTS, outputs)])
    ref = bundle.ReferenceWriter(folder, "RecurrentResize")
    ref.add("random", {"signal": signal.numpy()},
            {n: o.numpy().astype(np.float32) for n, o in zip(RECURRENT_OUTPUTS, outputs)})
    ref.close(reference="pytorch float32")

    conformer = ConformerBlock().eval()
    features = torch.randn(1, 16, 64)
    buffer = io.BytesIO()
    with torch.no_grad():
        torch.onnx.export(conformer, (features,), buffer, input_names=["features"], output_names=["encoded"],
                          opset_version=17, do_constant_folding=True)
        encoded = conformer(features)
    model = onnx.load_from_string(buffer.getvalue())
    model.producer_name = "tonwick-modelgen"
    bundle.write_bundle(folder, "ConformerBlock", model, metadata={"shortDescription": "Conformer layers check"},
                        inputs=[bundle.feature("features", "Float32", list(features.shape))],
                        outputs=[bundle.feature("encoded", "Float32", list(encoded.shape))])
    ref = bundle.ReferenceWriter(folder, "ConformerBlock")
    ref.add("random", {"features": features.numpy()}, {"encoded": encoded.numpy()})
    ref.close(reference="pytorch float32")
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
