#!/usr/bin/python3
"""The offline diarizer's four model bundles and its PLDA parameter file.

  diarization_models.py train --weights FILE [--threads 4] [--minutes 4]
      trains the small working networks on synthetic espeak-ng speech (diarization_speech.py; training
      voices only) and saves their weights and the PLDA parameters to FILE (a torch file kept in the
      repository, data/diarization-small.pt, with the training record beside it as a .txt).
  diarization_models.py export --weights FILE --out DIR
      writes the small working bundles from those weights.
  diarization_models.py random --out DIR
      writes bundles of the real networks' sizes with random weights (for speed measurements).

Each writes DIR/speaker-diarization-coreml/ holding:
  Segmentation.mlmodelc  "audio" [n, 1, 160000] -> "segments" [n, F, 7] powerset log-probabilities
  FBank.mlmodelc         "audio" [1, 1, 160000] -> "fbank_features" [1, 998, 80] log-mel filter bank
  Embedding.mlmodelc     "fbank_features" [1, 998, 80], "weights" [1, F] -> "embedding" [1, 256]
  PldaRho.mlmodelc       "embeddings" [n, 256] (n = 1..32) -> "rho" [n, 128]
  plda-parameters.json   {"tensors": {"psi": {"data_base64": <128 little-endian float32>}}}
The powerset classes are: none, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}.
"""

import argparse
import base64
import io
import itertools
import json
import math
import os
import sys
import time

import numpy as np
import onnx
import torch
from torch import nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bundle  # noqa: E402
import diarization_speech as speech  # noqa: E402

OPSET = 17
WINDOW = 160000
FBANK_FRAMES = 998
FBANK_BINS = 80
EMBEDDING = 256
RHO = 128
CLASSES = 7
POWERSET = [(), (0,), (1,), (2,), (0, 1), (0, 2), (1, 2)]
# Cosine similarity below which two seeds of a window count as two voices (chosen on the development
# recordings, never on the held-out ones).
SPEAKER_THRESHOLD = 0.3
REPO_FOLDER = "speaker-diarization-coreml"  # the model repository's folder name, as the downloader keeps it


def mel_matrix(n_fft, bins, sample_rate=16000, low=20.0, high=7600.0):
    """Triangular filters on the mel scale over the rfft bins, [n_fft // 2 + 1, bins]."""
    def mel(f):
        return 1127.0 * np.log(1.0 + f / 700.0)

    def hz(m):
        return 700.0 * (np.exp(m / 1127.0) - 1.0)

    freqs = np.arange(n_fft // 2 + 1) * sample_rate / n_fft
    edges = hz(np.linspace(mel(low), mel(high), bins + 2))
    matrix = np.zeros((len(freqs), bins), dtype=np.float32)
    for b in range(bins):
        lo, centre, hi = edges[b], edges[b + 1], edges[b + 2]
        rise = (freqs - lo) / (centre - lo)
        fall = (hi - freqs) / (hi - centre)
        matrix[:, b] = np.maximum(0.0, np.minimum(rise, fall))
    return matrix


class LogMel(nn.Module):
    """Log-mel energies as fixed operators: a Hann-windowed Fourier convolution, power, mel matrix, log."""

    def __init__(self, n_fft, hop, bins, pad_right=0):
        super().__init__()
        n = torch.arange(n_fft, dtype=torch.float64)
        k = torch.arange(n_fft // 2 + 1, dtype=torch.float64)[:, None]
        window = 0.5 - 0.5 * torch.cos(2 * math.pi * n / n_fft)
        angle = 2 * math.pi * k * n / n_fft
        basis = torch.cat([torch.cos(angle) * window, -torch.sin(angle) * window])[:, None, :]
        self.register_buffer("fourier", basis.float())
        self.register_buffer("mel", torch.from_numpy(mel_matrix(n_fft, bins)))
        self.hop, self.half, self.pad_right = hop, n_fft // 2 + 1, pad_right

    def fast(self, audio):
        """The same values through the FFT (training only; the export uses the convolution)."""
        n_fft = (self.half - 1) * 2
        window = torch.hann_window(n_fft, periodic=True)
        spectrum = torch.stft(audio[:, 0] * 32768.0, n_fft, self.hop, window=window, center=False,
                              return_complex=True)
        power = (spectrum.real ** 2 + spectrum.imag ** 2).transpose(1, 2)
        return torch.log(torch.matmul(power, self.mel) + 1.0)

    def forward(self, audio):  # [n, 1, samples] -> [n, frames, bins]
        if self.pad_right:
            audio = F.pad(audio, (0, self.pad_right))
        spectrum = F.conv1d(audio * 32768.0, self.fourier, stride=self.hop)
        re, im = spectrum[:, :self.half], spectrum[:, self.half:]
        power = (re * re + im * im).transpose(1, 2)
        return torch.log(torch.matmul(power, self.mel) + 1.0)


class FBank(nn.Module):
    """80-bin log-mel filter bank, 25 ms frames every 10 ms (998 frames per 10-second window)."""

    def __init__(self):
        super().__init__()
        self.logmel = LogMel(400, 160, FBANK_BINS)

    def forward(self, audio):
        return self.logmel(audio)


def normalise_gain(bank):
    """Removes the window's loudness (one value over all frames and bins) and keeps the spectral shape,
    which carries much of a voice's identity."""
    return bank - bank.mean(dim=(1, 2), keepdim=True)


class SelfAttention(nn.Module):
    """One pre-norm transformer block: multi-head self-attention over the frames and a feed-forward layer."""

    def __init__(self, width, heads, hidden):
        super().__init__()
        self.norm1, self.norm2 = nn.LayerNorm(width), nn.LayerNorm(width)
        self.qkv, self.proj = nn.Linear(width, 3 * width), nn.Linear(width, width)
        self.ff = nn.Sequential(nn.Linear(width, hidden), nn.ReLU(), nn.Linear(hidden, width))
        self.heads = heads

    def forward(self, x):  # [n, frames, width]
        n, t, w = x.shape
        q, k, v = self.qkv(self.norm1(x)).reshape(n, t, 3, self.heads, w // self.heads).permute(2, 0, 3, 1, 4)
        attention = torch.softmax(torch.matmul(q, k.transpose(2, 3)) / math.sqrt(w // self.heads), dim=-1)
        y = torch.matmul(attention, v).transpose(1, 2).reshape(n, t, w)
        x = x + self.proj(y)
        return x + self.ff(self.norm2(x))


class SmallSegmentation(nn.Module):
    """The 80-bin filter bank and the speaker embedding's convolutions (trained first, as a speaker
    classifier, then frozen) give speaker-discriminative features for 250 frames of 40 ms; two self-attention
    blocks group the frames of each voice and a linear layer scores the powerset classes."""

    FRAMES = 250

    def __init__(self, embedding=None, width=96):
        super().__init__()
        self.fbank = FBank()
        self.speaker = (embedding or SmallEmbedding(250)).conv
        self.inputs = nn.Linear(self.speaker[-2].out_channels + 1, width)
        self.blocks = nn.Sequential(SelfAttention(width, 4, 2 * width), SelfAttention(width, 4, 2 * width))
        self.head = nn.Sequential(nn.LayerNorm(width), nn.Linear(width, CLASSES))

    def frame_features(self, bank, valid=None):  # [n, 998, 80] -> [n, 250, channels + 1]
        """`valid` ([n, 998], 1 or 0) limits the loudness normalisation to the frames that hold audio, so
        zeros padding a window do not make the rest look loud."""
        loudness = bank.mean(dim=2)  # [n, 998]
        if valid is None:
            level = loudness.mean(dim=1)
        else:
            level = (loudness * valid).sum(dim=1) / torch.clamp(valid.sum(dim=1), min=1.0)
        x = self.speaker((bank - level[:, None, None]).transpose(1, 2)).transpose(1, 2)
        energy = F.avg_pool1d(F.pad(loudness[:, None, :] - level[:, None, None], (0, 2)), 4, 4).transpose(1, 2)
        if valid is None:
            return torch.cat([x, energy - energy.mean(dim=1, keepdim=True)], dim=2)
        frames = F.avg_pool1d(F.pad(valid[:, None, :], (0, 2)), 4, 4).transpose(1, 2)  # [n, 250, 1]
        energy_level = (energy * frames).sum(dim=1, keepdim=True) / torch.clamp(frames.sum(dim=1, keepdim=True), min=1.0)
        return torch.cat([x, energy - energy_level], dim=2)

    def from_frame_features(self, x):
        return F.log_softmax(self.head(self.blocks(self.inputs(x))), dim=-1)

    def forward(self, audio):
        return self.from_frame_features(self.frame_features(self.fbank(audio)))


class ClusteredSegmentation(nn.Module):
    """Segmentation in which the trained network only decides where speech is; which local speaker talks
    is decided by hand-set operators: the frames' speaker features (the constructed embedding's statistics
    over a sliding second in its discriminant coordinates, or else the trained embedding's convolutions) are
    grouped within the window around up to three seeds (the most central speech
    frame, the speech frame least like it, the one least like both), a seed counting as a new voice only
    when its cosine similarity to the others stays below `threshold`, and two rounds of soft k-means refine
    the groups. Overlap classes are not produced."""

    def __init__(self, network, embedding, mean, projection, threshold=0.5, sharpness=20.0, context=25,
                 statistics=None):
        super().__init__()
        self.network, self.out = network, embedding.out
        self.register_buffer("mean", torch.as_tensor(mean, dtype=torch.float32))
        self.register_buffer("projection", torch.as_tensor(projection, dtype=torch.float32))
        self.threshold, self.sharpness, self.context = threshold, sharpness, context
        self.statistics = None
        if statistics is not None:  # a StatisticsEmbedding: its statistics and projection group the frames
            self.statistics = statistics.statistics
            self.register_buffer("statistics_mean", statistics.mean.clone())
            self.register_buffer("statistics_projection", statistics.projection.clone())

    def forward(self, audio):
        bank = self.network.fbank(audio)
        # Digital silence (the zeros that pad the last windows past the end of the audio) is never speech
        # and takes no part in the window's loudness.
        valid = (bank.mean(dim=2) > 0.5).float()  # [n, 998]
        features = self.network.frame_features(bank, valid)  # [n, 250, 129]
        speech = 1.0 - torch.exp(self.network.from_frame_features(features)[..., 0])  # [n, 250]
        speech = speech * (F.avg_pool1d(F.pad(valid[:, None, :], (0, 2)), 4, 4)[:, 0] > 0.5).float()
        mask = (speech > 0.5).float()
        if self.statistics is not None:
            # The speaker embedding's own spectral statistics over the speech of a sliding second, in its
            # discriminant coordinates.
            weights = mask[:, :, None].expand(-1, -1, 4).reshape(mask.shape[0], 1, -1)[..., :FBANK_FRAMES]
            local = self.statistics.sliding(bank, weights, 4 * self.context) - self.statistics_mean
            local = torch.matmul(local, self.statistics_projection)
        else:
            # A speaker embedding of every frame's neighbourhood: the embedding's own statistics pooling and
            # output layer over a sliding second.
            x = features[..., :-1].transpose(1, 2)
            half = self.context // 2
            mean = F.avg_pool1d(x, self.context, 1, half, count_include_pad=False)
            var = F.avg_pool1d(x * x, self.context, 1, half, count_include_pad=False) - mean * mean
            local = lda_coordinates(self.out(torch.cat([mean, torch.sqrt(torch.clamp(var, min=1e-6))], dim=1).transpose(1, 2)),
                                    self.mean, self.projection)
        g = local / torch.sqrt((local * local).sum(dim=2, keepdim=True) + 1e-9)
        sim = torch.matmul(g, g.transpose(1, 2))  # [n, 250, 250]
        frames = sim.shape[1]
        penalty = (1.0 - mask) * 1e4

        def row(index):
            return torch.gather(sim, 1, index[:, None, None].expand(-1, 1, frames))[:, 0]  # [n, 250]

        def at(values, index):
            return torch.gather(values, 1, index[:, None])[:, 0]

        i1 = torch.argmax((sim * mask[:, None, :]).sum(dim=2) - penalty, dim=1)
        s1 = row(i1)
        i2 = torch.argmax(mask * (1.0 - s1) - penalty, dim=1)
        s2 = row(i2)
        i3 = torch.argmax(mask * (1.0 - torch.maximum(s1, s2)) - penalty, dim=1)
        s3 = row(i3)
        on2 = (at(s1, i2) < self.threshold).float()
        on3 = on2 * (at(s1, i3) < self.threshold).float() * (at(s2, i3) < self.threshold).float()
        active = torch.stack([torch.ones_like(on2), on2, on3], dim=1)[:, None, :]  # [n, 1, 3]
        blocked = (1.0 - active) * 1e4
        logits = torch.stack([s1, s2, s3], dim=2) * self.sharpness - blocked
        for _ in range(2):
            weights = torch.softmax(logits, dim=2) * mask[..., None]
            centres = torch.matmul(weights.transpose(1, 2), g)  # [n, 3, channels]
            centres = centres / torch.sqrt((centres * centres).sum(dim=2, keepdim=True) + 1e-9)
            logits = torch.matmul(g, centres.transpose(1, 2)) * self.sharpness - blocked
        share = torch.softmax(logits, dim=2)  # [n, 250, 3]
        # A voice the window does not hold gets probability 0 exactly (log-probability -inf), so it yields
        # no embedding downstream rather than a faint mixture of the others.
        probabilities = torch.cat([(1.0 - speech)[..., None], speech[..., None] * share * active,
                                   torch.zeros_like(share)], dim=2)
        return torch.log(probabilities)


def interpolation_matrix(n_in, n_out):
    """[n_in, n_out] linear resampling with aligned sample centres (edge values held)."""
    matrix = np.zeros((n_in, n_out), dtype=np.float32)
    scale = n_out / n_in
    for i in range(n_out):
        x = min(max((i + 0.5) / scale - 0.5, 0.0), n_in - 1)
        lower = int(math.floor(x))
        upper = min(n_in - 1, lower + 1)
        w = x - lower
        matrix[lower, i] += 1 - w
        matrix[upper, i] += w
    return matrix


class SmallEmbedding(nn.Module):
    """Per-window mean normalisation of the filter bank, three strided convolutions, statistics pooling
    weighted by the speaker's frame weights (mean and standard deviation) and a linear layer to 256."""

    def __init__(self, weight_frames, channels=128):
        super().__init__()
        self.conv = nn.Sequential(
            nn.Conv1d(FBANK_BINS, channels, 5, stride=2, padding=2), nn.ReLU(),
            nn.Conv1d(channels, channels, 3, stride=2, padding=1), nn.ReLU(),
            nn.Conv1d(channels, channels, 3, padding=1), nn.ReLU())
        self.register_buffer("resample", torch.from_numpy(interpolation_matrix(weight_frames, 250)))
        self.out = nn.Linear(2 * channels, EMBEDDING)

    def pool(self, x, w):  # x [n, channels, frames], w [n, 1, frames]
        total = w.sum(dim=2) + 1e-6
        mean = (x * w).sum(dim=2) / total
        var = (x * x * w).sum(dim=2) / total - mean * mean
        std = torch.sqrt(torch.clamp(var, min=1e-6))
        return self.out(torch.cat([mean, std], dim=1))

    def forward(self, fbank_features, weights):
        x = self.conv(normalise_gain(fbank_features).transpose(1, 2))  # [n, channels, 250]
        return self.pool(x, torch.matmul(weights, self.resample)[:, None, :])

    def crops(self, fbank_crops):
        """Training on single-speaker crops [n, frames, 80] (a multiple of 4 frames), every frame weighted."""
        x = self.conv(normalise_gain(fbank_crops).transpose(1, 2))
        return self.pool(x, torch.ones(x.shape[0], 1, x.shape[2]))


def lda_coordinates(embedding, mean, projection):
    """Centred, length-normalised and projected on the trained discriminant directions (within-speaker
    covariance made the identity): coordinates in which the cosine similarity of two voices says how alike
    they are."""
    x = embedding - mean
    x = x / torch.sqrt((x * x).sum(dim=-1, keepdim=True) + 1e-12) * math.sqrt(EMBEDDING)
    return torch.matmul(x, projection)


def isometry(rows, columns, seed=1406):
    """A fixed [rows, columns] matrix with orthonormal rows: lengths and angles are kept."""
    generator = torch.Generator().manual_seed(seed)
    q, _ = torch.linalg.qr(torch.randn(columns, rows, generator=generator, dtype=torch.float64))
    return q.T.float().contiguous()


class DiscriminantEmbedding(nn.Module):
    """The embedding network's output in its discriminant coordinates (128 of them), carried isometrically
    in the 256 values of the contract."""

    def __init__(self, embedding, mean, projection):
        super().__init__()
        self.embedding = embedding
        self.register_buffer("mean", torch.as_tensor(mean, dtype=torch.float32))
        self.register_buffer("projection", torch.as_tensor(projection, dtype=torch.float32))
        self.register_buffer("lift", isometry(RHO, EMBEDDING))

    def forward(self, fbank_features, weights):
        coordinates = lda_coordinates(self.embedding(fbank_features, weights), self.mean, self.projection)
        return torch.matmul(coordinates, self.lift)


class SpectralStatistics(nn.Module):
    """Statistics of a voice's long-term spectrum under its frame weights: of the filter bank with the
    window's loudness removed, the mean (its own average removed too), the standard deviation and the mean
    absolute change from frame to frame over all weighted frames, and the mean and standard deviation over
    the louder half of them (the voiced sounds, which carry the formants and the pitch's harmonics)."""

    SIZE = 5 * FBANK_BINS

    def __init__(self, weight_frames):
        super().__init__()
        self.register_buffer("resample", torch.from_numpy(interpolation_matrix(weight_frames, FBANK_FRAMES)))

    @staticmethod
    def moments(x, w):  # x [n, frames, bins], w [n, frames, 1]
        total = w.sum(dim=1) + 1e-6
        mean = (x * w).sum(dim=1) / total
        var = ((x - mean[:, None, :]) ** 2 * w).sum(dim=1) / total
        return mean, torch.sqrt(var + 1e-6)

    @staticmethod
    def sliding(fbank_features, weights, width):
        """The same statistics over every `width` frames of the weighted frames ([n, 1, 998]), every 4
        frames: [n, 250, SIZE]."""
        x = normalise_gain(fbank_features).transpose(1, 2)  # [n, 80, 998]

        def pool(values):
            return F.avg_pool1d(values, width, 4, width // 2, count_include_pad=True)

        def moments(w):
            total = pool(w) + 1e-6
            mean = pool(x * w) / total
            return mean, torch.sqrt(torch.clamp(pool(x * x * w) / total - mean * mean, min=0.0) + 1e-6), total

        mean, std, total = moments(weights)
        change = pool(F.pad((x[:, :, 1:] - x[:, :, :-1]).abs(), (1, 0)) * weights) / total
        loudness = x.mean(dim=1, keepdim=True)  # [n, 1, 998]
        level = F.avg_pool1d(loudness * weights, width + 1, 1, width // 2, count_include_pad=True) / (
            F.avg_pool1d(weights, width + 1, 1, width // 2, count_include_pad=True) + 1e-6)
        loud_mean, loud_std, _ = moments(weights * (loudness > level).float())
        frames = SmallSegmentation.FRAMES
        return torch.cat([mean - mean.mean(dim=1, keepdim=True), std, change,
                          loud_mean - loud_mean.mean(dim=1, keepdim=True), loud_std], dim=1)[..., :frames].transpose(1, 2)

    def forward(self, fbank_features, weights):  # [n, 998, 80], [n, W] -> [n, SIZE]
        x = normalise_gain(fbank_features)
        w = torch.matmul(weights, self.resample)[..., None]  # [n, 998, 1]
        mean, std = self.moments(x, w)
        change = ((x[:, 1:] - x[:, :-1]).abs() * w[:, 1:]).sum(dim=1) / (w.sum(dim=1) + 1e-6)
        loudness = x.mean(dim=2, keepdim=True)  # [n, 998, 1]
        level = (loudness * w).sum(dim=1, keepdim=True) / (w.sum(dim=1, keepdim=True) + 1e-6)
        loud_mean, loud_std = self.moments(x, w * (loudness > level).float())
        return torch.cat([mean - mean.mean(dim=1, keepdim=True), std, change,
                          loud_mean - loud_mean.mean(dim=1, keepdim=True), loud_std], dim=1)


class StatisticsEmbedding(nn.Module):
    """A constructed speaker embedding: the spectral statistics projected on the discriminant directions of
    the training voices (an LDA, within-speaker covariance made the identity), up to 128 coordinates,
    carried isometrically in the 256 values of the contract as DiscriminantEmbedding's are."""

    def __init__(self, weight_frames, mean, projection):
        super().__init__()
        self.statistics = SpectralStatistics(weight_frames)
        self.register_buffer("mean", torch.as_tensor(mean, dtype=torch.float32))
        self.register_buffer("projection", torch.as_tensor(projection, dtype=torch.float32))  # [SIZE, RHO]
        self.register_buffer("lift", isometry(RHO, EMBEDDING))

    def forward(self, fbank_features, weights):
        coordinates = torch.matmul(self.statistics(fbank_features, weights) - self.mean, self.projection)
        return torch.matmul(coordinates, self.lift)


class DiscriminantPldaRho(nn.Module):
    """PLDA features of embeddings made by DiscriminantEmbedding: back to the discriminant coordinates,
    centred on the training voices and length-normalised."""

    def __init__(self, mean2, plda_mean=None, plda_transform=None):
        super().__init__()
        self.register_buffer("lift", isometry(RHO, EMBEDDING))
        self.register_buffer("mean2", torch.as_tensor(mean2, dtype=torch.float32))
        self.register_buffer("plda_mean", torch.zeros(RHO) if plda_mean is None else torch.as_tensor(plda_mean).float())
        self.register_buffer("plda_transform",
                             torch.eye(RHO) if plda_transform is None else torch.as_tensor(plda_transform).float())

    def normalised(self, embeddings):
        y = torch.matmul(embeddings, self.lift.T) - self.mean2
        return y / torch.sqrt((y * y).sum(dim=1, keepdim=True) + 1e-12) * math.sqrt(RHO)

    def forward(self, embeddings):
        # The PLDA transform makes the within-speaker covariance the identity and the between-speaker one
        # diagonal (psi), as the variational-Bayes clustering assumes.
        return torch.matmul(self.normalised(embeddings) - self.plda_mean, self.plda_transform)


class PldaRho(nn.Module):
    """Centring, length normalisation, the trained LDA projection (within-speaker covariance made the
    identity) and a second length normalisation."""

    def __init__(self, mean, projection, mean2):
        super().__init__()
        self.register_buffer("mean", torch.as_tensor(mean, dtype=torch.float32))
        self.register_buffer("projection", torch.as_tensor(projection, dtype=torch.float32))
        self.register_buffer("mean2", torch.as_tensor(mean2, dtype=torch.float32))

    def forward(self, embeddings):
        x = embeddings - self.mean
        x = x / torch.sqrt((x * x).sum(dim=1, keepdim=True) + 1e-12) * math.sqrt(EMBEDDING)
        y = torch.matmul(x, self.projection) - self.mean2
        return y / torch.sqrt((y * y).sum(dim=1, keepdim=True) + 1e-12) * math.sqrt(RHO)


# ----------------------------------------------------------------------------------------------- training


def frame_labels(turns, frames, local_of):
    """[frames, 3] activity of the local speakers from turns [(start s, end s, speaker)]."""
    labels = np.zeros((frames, 3), dtype=np.float32)
    frame = 10.0 / frames
    for start, end, speaker in turns:
        a, b = int(round(start / frame)), int(round(end / frame))
        labels[max(0, a):min(frames, b), local_of[speaker]] = 1.0
    return labels


def training_window(pools, speaker_count, rng):
    """A 10-second window: 1-3 speakers from the pools taking turns with some overlap, a random offset
    into a longer dialogue so turns are cut at the window's edges."""
    if speaker_count == 0:  # a window without speech: noise, or digital silence
        noise = rng.normal(0, rng.choice([0.0, 0.001, 0.003]), WINDOW).astype(np.float32)
        return noise, [], {}, []
    ids = list(rng.choice(len(pools), size=speaker_count, replace=False))
    audio, turns = speech.dialogue(pools, ids, 16.0, rng, overlap_rate=0.25, gain_range=(0.3, 1.0))
    offset = rng.uniform(0.0, 6.0)
    start = int(offset * speech.SAMPLE_RATE)
    window = audio[start:start + WINDOW]
    window = window * rng.uniform(0.3, 1.5) + rng.normal(0, rng.uniform(0.0005, 0.005), WINDOW).astype(np.float32)
    local = [(s - offset, e - offset, k) for s, e, k in turns if e > offset and s < offset + 10.0]
    present = sorted({k for _, _, k in local})
    local_of = {k: i for i, k in enumerate(present)}
    return window.astype(np.float32), local, local_of, [ids[k] for k in present]


def powerset_targets(labels):
    """Per permutation of the 3 local slots, the powerset class of every frame: [6, frames]."""
    targets = []
    for perm in itertools.permutations(range(3)):
        permuted = labels[:, list(perm)]
        classes = np.zeros(len(labels), dtype=np.int64)
        for c, members in enumerate(POWERSET):
            mask = np.ones(len(labels), dtype=bool)
            for s in range(3):
                mask &= permuted[:, s] == (1.0 if s in members else 0.0)
            classes[mask] = c
        # Three simultaneous speakers have no class: take the pair of the first two.
        classes[permuted.sum(axis=1) >= 3] = 4
        targets.append(classes)
    return np.stack(targets)


def train_embedding(pools, budget, rng):
    """A speaker classifier (additive-margin softmax) over the training voices. The embedding's receptive
    field is a quarter of a second, so single-speaker crops of the utterances train it as well as weighted
    windows would, at a fraction of the cost: the filter banks of every utterance are computed once."""
    torch.manual_seed(1405)
    fbank = FBank()
    emb = SmallEmbedding(SmallSegmentation.FRAMES)
    classifier = nn.Parameter(torch.randn(len(pools), EMBEDDING) * 0.01)
    optimiser = torch.optim.Adam(list(emb.parameters()) + [classifier], lr=2e-3)
    with torch.no_grad():
        banks = [[fbank.logmel.fast(torch.from_numpy(u)[None, None])[0] for u in pool] for pool in pools]
    owners = [(k, i) for k, bank in enumerate(banks) for i in range(len(bank))]
    started, step, average = time.time(), 0, None
    while time.time() - started < budget:
        length = int(rng.integers(25, 76)) * 4  # 1 to 3 seconds
        crops, classes = [], []
        for j in rng.integers(len(owners), size=128):
            k, i = owners[j]
            bank = banks[k][i]
            if bank.shape[0] < length:
                bank = torch.cat([bank] * (length // bank.shape[0] + 1))
            offset = int(rng.integers(0, bank.shape[0] - length + 1))
            crops.append(bank[offset:offset + length] + float(rng.normal(0, 1.0)))  # loudness varies
            classes.append(k)
        cosine = F.normalize(emb.crops(torch.stack(crops))) @ F.normalize(classifier).T
        target = torch.tensor(classes)
        margin = torch.zeros_like(cosine).scatter_(1, target[:, None], 0.2)
        loss = F.cross_entropy(30.0 * (cosine - margin), target)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        average = loss.item() if average is None else 0.95 * average + 0.05 * loss.item()
        step += 1
        if step % 50 == 0:
            print(f"embedding step {step} {time.time() - started:.0f}s loss {average:.3f}", flush=True)
    return emb.eval(), step, average


def padded(window, turns, rng):
    """The window cut short with zeros after the cut, as the last windows of a recording are."""
    cut = rng.uniform(2.0, 9.5)
    window = window.copy()
    window[int(cut * speech.SAMPLE_RATE):] = 0.0
    return window, [(s, min(e, cut), k) for s, e, k in turns if s < cut]


def train_segmentation(pools, emb, budget, rng, seg=None):
    """Powerset cross-entropy under the best permutation of the local slots, on top of the frozen speaker
    features of the embedding."""
    torch.manual_seed(1401)
    seg = seg or SmallSegmentation(emb)
    seg.train()
    for parameter in seg.speaker.parameters():
        parameter.requires_grad_(False)
    trained = [p for name, p in seg.named_parameters() if not name.startswith("speaker.")]
    optimiser = torch.optim.Adam(trained, lr=1e-3)
    started, step, average = time.time(), 0, None
    while time.time() - started < budget:
        batch = [training_window(pools, int(rng.choice([0, 1, 2, 2, 3, 3, 3])), rng) for _ in range(16)]
        batch = [(*padded(b[0], b[1], rng), *b[2:]) if rng.uniform() < 0.3 else b for b in batch]
        audio = torch.from_numpy(np.stack([b[0] for b in batch])[:, None, :])
        labels = [frame_labels(b[1], SmallSegmentation.FRAMES, b[2]) for b in batch]
        targets = torch.from_numpy(np.stack([powerset_targets(lab) for lab in labels]))  # [B, 6, F]
        with torch.no_grad():
            bank = seg.fbank.logmel.fast(audio)
            features = seg.frame_features(bank, (bank.mean(dim=2) > 0.5).float())
        log_probs = seg.from_frame_features(features).transpose(1, 2)  # [B, 7, F]
        losses = torch.stack([F.nll_loss(log_probs, targets[:, p], reduction="none").mean(dim=1) for p in range(6)],
                             dim=1)
        loss = losses.min(dim=1).values.mean()
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        average = loss.item() if average is None else 0.95 * average + 0.05 * loss.item()
        step += 1
        if step % 50 == 0:
            print(f"segmentation step {step} {time.time() - started:.0f}s loss {average:.3f}", flush=True)
    return seg.eval(), step, average


def train(weights_path, threads, minutes):
    torch.set_num_threads(1)  # on a shared machine one thread runs far faster than several fighting for cores
    started = time.time()
    rng = np.random.default_rng(1402)
    train_variants, _ = speech.split_variants()
    speakers = speech.make_speakers(train_variants, 500, rng)
    pools = speech.utterance_pools(speakers, 4, rng, workers=threads)
    synth_seconds = time.time() - started
    print(f"synthesised {sum(len(p) for p in pools)} utterances of {len(speakers)} speakers "
          f"in {synth_seconds:.1f} s", flush=True)
    budget = minutes * 60.0
    emb, emb_steps, emb_loss_avg = train_embedding(pools, 0.4 * budget, rng)
    seg, seg_steps, seg_loss_avg = train_segmentation(pools, emb, 0.6 * budget, rng)
    train_seconds = time.time() - started - synth_seconds
    step = f"embedding {emb_steps}, segmentation {seg_steps}"
    fbank = FBank()

    # PLDA: LDA on embeddings of the training speakers, within-speaker covariance whitened.
    emb.eval()
    vectors, owners = [], []
    with torch.no_grad():
        for _ in range(30):
            batch = [training_window(pools, 2, rng) for _ in range(16)]
            audio = torch.from_numpy(np.stack([b[0] for b in batch])[:, None, :])
            bank = fbank.logmel.fast(audio)
            for i, (_, turns, local_of, global_ids) in enumerate(batch):
                lab = frame_labels(turns, SmallSegmentation.FRAMES, local_of)
                for slot, gid in enumerate(global_ids):
                    w = lab[:, slot] * (lab.sum(axis=1) == 1)
                    if w.sum() < 12:
                        continue
                    vectors.append(emb(bank[i:i + 1], torch.from_numpy(w[None])).numpy()[0])
                    owners.append(gid)
    x = np.array(vectors, dtype=np.float64)
    owners = np.array(owners)
    mean = x.mean(axis=0)
    xc = x - mean
    xc = xc / np.linalg.norm(xc, axis=1, keepdims=True) * math.sqrt(EMBEDDING)
    ids = np.unique(owners)
    centres = np.stack([xc[owners == k].mean(axis=0) for k in ids])
    within = sum(((xc[owners == k] - centres[i]).T @ (xc[owners == k] - centres[i])) for i, k in enumerate(ids))
    within = within / len(xc) + 1e-3 * np.eye(EMBEDDING)
    between = np.cov((centres - xc.mean(axis=0)).T, bias=True) + 1e-6 * np.eye(EMBEDDING)
    # Whiten the within-speaker covariance, then diagonalise the between-speaker one.
    evals, evecs = np.linalg.eigh(within)
    whiten = evecs / np.sqrt(evals)
    b = whiten.T @ between @ whiten
    bvals, bvecs = np.linalg.eigh(b)
    order = np.argsort(bvals)[::-1][:RHO]
    projection = whiten @ bvecs[:, order]
    y = xc @ projection
    mean2 = y.mean(axis=0)
    psi = bvals[order]
    elapsed = time.time() - started
    def trained_only(module):
        return {k: v for k, v in module.state_dict().items()
                if not any(fixed in k for fixed in ("fourier", ".mel", "resample")) and not k.startswith("speaker.")}

    torch.save({"segmentation": trained_only(seg), "embedding": trained_only(emb),
                "plda_mean": torch.from_numpy(mean.astype(np.float32)),
                "plda_projection": torch.from_numpy(projection.astype(np.float32)),
                "plda_mean2": torch.from_numpy(mean2.astype(np.float32)),
                "psi": torch.from_numpy(psi.astype(np.float32))}, weights_path)
    record = os.path.splitext(weights_path)[0] + ".txt"
    with open(record, "w", encoding="utf-8") as f:
        f.write(f"Trained by tools/modelgen/diarization_models.py train --threads {threads} --minutes {minutes}\n"
                f"speakers: {len(speakers)} training voices (espeak-ng variants {len(train_variants)}, "
                f"held-out variants excluded)\n"
                f"synthesis: {synth_seconds:.1f} s; training steps: {step} in {train_seconds:.1f} s; "
                f"PLDA from {len(x)} embeddings; total {elapsed:.1f} s (one torch thread, {threads} espeak-ng processes)\n"
                f"final running losses: segmentation {seg_loss_avg:.4f}, embedding {emb_loss_avg:.4f}\n"
                f"psi (largest, smallest): {psi[0]:.3f}, {psi[-1]:.5f}\n")
    print(open(record).read())


# ------------------------------------------------------------------------------------------------- export


def retrain_segmentation(weights_path, threads, minutes):
    """Continues the segmentation's training from the stored weights (the embedding stays as it is)."""
    torch.set_num_threads(1)
    started = time.time()
    state = torch.load(weights_path)
    emb = SmallEmbedding(SmallSegmentation.FRAMES)
    emb.load_state_dict(state["embedding"], strict=False)
    seg = SmallSegmentation(emb)
    seg.load_state_dict(state["segmentation"], strict=False)
    rng = np.random.default_rng(1408)
    train_variants, _ = speech.split_variants()
    pools = speech.utterance_pools(speech.make_speakers(train_variants, 300, rng), 4, rng, workers=threads)
    seg, steps, loss = train_segmentation(pools, emb.eval(), minutes * 60.0, rng, seg)
    state["segmentation"] = {k: v for k, v in seg.state_dict().items()
                             if not any(fixed in k for fixed in ("fourier", ".mel")) and not k.startswith("speaker.")}
    torch.save(state, weights_path)
    record = os.path.splitext(weights_path)[0] + ".txt"
    with open(record, "a", encoding="utf-8") as f:
        f.write(f"Segmentation trained further by retrain-segmentation (windows cut short with zeros too): {steps} "
                f"steps, loss {loss:.4f}, {time.time() - started:.1f} s in all\n")
    print(open(record).read())


def fit_plda(weights_path, threads):
    """Fits the PLDA model in the space of the exported features (after length normalisation), on
    embeddings of training voices, and stores its mean, transform and psi with the weights."""
    torch.set_num_threads(1)
    started = time.time()
    state = torch.load(weights_path)
    emb = SmallEmbedding(SmallSegmentation.FRAMES)
    emb.load_state_dict(state["embedding"], strict=False)
    embedding = DiscriminantEmbedding(emb.eval(), state["plda_mean"], state["plda_projection"]).eval()
    normaliser = DiscriminantPldaRho(state["plda_mean2"]).eval()
    rng = np.random.default_rng(1407)
    train_variants, _ = speech.split_variants()
    pools = speech.utterance_pools(speech.make_speakers(train_variants, 150, rng), 4, rng, workers=threads)
    fbank = FBank()
    vectors, owners = [], []
    with torch.no_grad():
        for _ in range(40):
            batch = [training_window(pools, 2, rng) for _ in range(16)]
            bank = fbank.logmel.fast(torch.from_numpy(np.stack([b[0] for b in batch])[:, None, :]))
            for i, (_, turns, local_of, global_ids) in enumerate(batch):
                lab = frame_labels(turns, SmallSegmentation.FRAMES, local_of)
                for slot, gid in enumerate(global_ids):
                    w = lab[:, slot] * (lab.sum(axis=1) == 1)
                    if w.sum() < 12:
                        continue
                    e = embedding(bank[i:i + 1], torch.from_numpy(w[None]))
                    vectors.append(normaliser.normalised(e).numpy()[0])
                    owners.append(gid)
    x = np.array(vectors, dtype=np.float64)
    owners = np.array(owners)
    mean = x.mean(axis=0)
    ids = [k for k in np.unique(owners) if (owners == k).sum() >= 2]
    centres = np.stack([x[owners == k].mean(axis=0) for k in ids])
    within = sum((x[owners == k] - c).T @ (x[owners == k] - c) for k, c in zip(ids, centres))
    within = within / sum((owners == k).sum() for k in ids) + 1e-6 * np.eye(RHO)
    between = np.cov((centres - mean).T, bias=True)
    evals, evecs = np.linalg.eigh(within)
    whiten = evecs / np.sqrt(evals)
    psi, rotation = np.linalg.eigh(whiten.T @ between @ whiten)
    order = np.argsort(psi)[::-1]
    state["vbx_mean"] = torch.from_numpy(mean.astype(np.float32))
    state["vbx_transform"] = torch.from_numpy((whiten @ rotation[:, order]).astype(np.float32))
    state["psi"] = torch.from_numpy(np.maximum(psi[order], 1e-6).astype(np.float32))
    torch.save(state, weights_path)
    record = os.path.splitext(weights_path)[0] + ".txt"
    with open(record, "a", encoding="utf-8") as f:
        f.write(f"PLDA refitted on the exported features by fit-plda: {len(x)} embeddings of {len(ids)} voices "
                f"in {time.time() - started:.1f} s; psi (largest, smallest): {psi[order][0]:.3f}, "
                f"{psi[order][-1]:.5f}\n")
    print(open(record).read())


def speaker_windows(pools, batches, rng, fbank, speakers=2):
    """Training windows of `speakers` voices, 16 at a time: yields the filter bank of each window ([1, 998,
    80]), the frame weights of one of its voices where it speaks alone ([1, 250]) and that voice's index."""
    for _ in range(batches):
        batch = [training_window(pools, speakers, rng) for _ in range(16)]
        bank = fbank.logmel.fast(torch.from_numpy(np.stack([b[0] for b in batch])[:, None, :]))
        for i, (_, turns, local_of, global_ids) in enumerate(batch):
            lab = frame_labels(turns, SmallSegmentation.FRAMES, local_of)
            for slot, gid in enumerate(global_ids):
                w = lab[:, slot] * (lab.sum(axis=1) == 1)
                if w.sum() >= 12:
                    yield bank[i:i + 1], torch.from_numpy(w[None]), gid


def discriminant_directions(x, owners, dims, regularisation=1e-3):
    """LDA: the mean and the `dims` directions ([features, dims]) in which the within-speaker covariance is
    the identity and the between-speaker variance (returned too) largest."""
    mean = x.mean(axis=0)
    xc = x - mean
    ids = [k for k in np.unique(owners) if (owners == k).sum() >= 2]
    centres = np.stack([xc[owners == k].mean(axis=0) for k in ids])
    within = sum((xc[owners == k] - c).T @ (xc[owners == k] - c) for k, c in zip(ids, centres))
    within = within / sum((owners == k).sum() for k in ids)
    within += regularisation * np.trace(within) / len(within) * np.eye(len(within))
    between = np.cov(centres.T, bias=True)
    evals, evecs = np.linalg.eigh(within)
    whiten = evecs / np.sqrt(evals)
    variance, rotation = np.linalg.eigh(whiten.T @ between @ whiten)
    order = np.argsort(variance)[::-1][:dims]
    return mean, whiten @ rotation[:, order], variance[order]


def fit_statistics(weights_path, threads, dims, voices=600, batches=240):
    """Fits the constructed speaker embedding (StatisticsEmbedding) and its PLDA on windows of training voices,
    leaving out the development variants, and stores them with the weights under "statistics"."""
    torch.set_num_threads(1)  # small operators: more threads only wait for each other on a shared machine
    started = time.time()
    state = torch.load(weights_path)
    rng = np.random.default_rng(1410)
    train_variants, _ = speech.split_variants()
    development = set(speech.development_variants(train_variants))
    fitting = [v for v in train_variants if v not in development]
    pools = speech.utterance_pools(speech.make_speakers(fitting, voices, rng), 4, rng, workers=threads)
    fbank = FBank()
    statistics = SpectralStatistics(SmallSegmentation.FRAMES)
    rows, owners = [], []
    with torch.no_grad():
        for speakers in (2, 3):
            for bank, w, gid in speaker_windows(pools, batches // 2, rng, fbank, speakers):
                rows.append(statistics(bank, w).numpy()[0])
                owners.append(gid)
    x = np.array(rows, dtype=np.float64)
    owners = np.array(owners)
    mean, directions, variance = discriminant_directions(x, owners, dims)
    projection = np.zeros((SpectralStatistics.SIZE, RHO))
    projection[:, :dims] = directions
    # The PLDA in the coordinates the exported PldaRho sees: centred on the training voices and length-normalised.
    coordinates = (x - mean) @ projection
    mean2 = coordinates.mean(axis=0)
    y = coordinates - mean2
    y = y / np.linalg.norm(y, axis=1, keepdims=True) * math.sqrt(RHO)
    plda_mean, plda_directions, psi = discriminant_directions(y[:, :dims], owners, dims, regularisation=1e-6)
    transform = np.zeros((RHO, RHO))
    transform[:dims, :dims] = plda_directions
    full_mean = np.zeros(RHO)
    full_mean[:dims] = plda_mean
    full_psi = np.full(RHO, 1e-6)
    full_psi[:dims] = np.maximum(psi, 1e-6)
    state["statistics"] = {name: torch.from_numpy(np.asarray(value, dtype=np.float32)) for name, value in
                           [("mean", mean), ("projection", projection), ("mean2", mean2), ("plda_mean", full_mean),
                            ("plda_transform", transform), ("psi", full_psi)]}
    torch.save(state, weights_path)
    record = os.path.splitext(weights_path)[0] + ".txt"
    with open(record, "a", encoding="utf-8") as f:
        f.write(f"Speaker embedding constructed by fit-statistics --dims {dims}: spectral statistics of {len(x)} "
                f"windows of {voices} training voices (development variants left out), LDA to {dims} coordinates "
                f"(between-speaker variance largest {variance[0]:.2f}, last {variance[-1]:.3f}), PLDA psi largest "
                f"{psi[0]:.3f}; {time.time() - started:.1f} s (one torch thread, {threads} espeak-ng processes)\n")
    print(open(record).read())


def statistics_models(state, weight_frames):
    """The constructed speaker embedding pooled under `weight_frames` frame weights, and its PldaRho."""
    fitted = state["statistics"]
    embedding = StatisticsEmbedding(weight_frames, fitted["mean"], fitted["projection"])
    return embedding.eval(), DiscriminantPldaRho(fitted["mean2"], fitted["plda_mean"], fitted["plda_transform"])


def export(module, args, input_names, output_names, dynamic_axes=None):
    buffer = io.BytesIO()
    with torch.no_grad():
        torch.onnx.export(module, args, buffer, input_names=input_names, output_names=output_names,
                          opset_version=OPSET, do_constant_folding=True, dynamic_axes=dynamic_axes)
    model = onnx.load_from_string(buffer.getvalue())
    model.producer_name = "tonwick-modelgen"
    return model


def write_set(folder, kind, seg, emb, plda, psi, seg_frames, weight_frames):
    os.makedirs(folder, exist_ok=True)
    audio = torch.zeros(1, 1, WINDOW)
    model = export(seg.eval(), (audio,), ["audio"], ["segments"],
                   {"audio": {0: "batch"}, "segments": {0: "batch"}})
    bundle.write_bundle(folder, "Segmentation", model,
                        metadata={"shortDescription": f"Powerset speaker segmentation ({kind})",
                                  "classes": CLASSES, "frames": seg_frames},
                        inputs=[dict(bundle.feature("audio", "Float32", [1, 1, WINDOW]),
                                     shapeConstraint={"type": "range", "ranges": [[1, 32], [1, 1], [WINDOW] * 2]})],
                        outputs=[bundle.feature("segments", "Float32", [1, seg_frames, CLASSES])])
    model = export(FBank().eval(), (audio,), ["audio"], ["fbank_features"])
    bundle.write_bundle(folder, "FBank", model,
                        metadata={"shortDescription": "80-bin log-mel filter bank, 25 ms frames every 10 ms"},
                        inputs=[bundle.feature("audio", "Float32", [1, 1, WINDOW])],
                        outputs=[bundle.feature("fbank_features", "Float32", [1, FBANK_FRAMES, FBANK_BINS])])
    model = export(emb.eval(), (torch.zeros(1, FBANK_FRAMES, FBANK_BINS), torch.ones(1, weight_frames)),
                   ["fbank_features", "weights"], ["embedding"])
    bundle.write_bundle(folder, "Embedding", model,
                        metadata={"shortDescription": f"Speaker embedding with weighted statistics pooling ({kind})"},
                        inputs=[bundle.feature("fbank_features", "Float32", [1, FBANK_FRAMES, FBANK_BINS]),
                                bundle.feature("weights", "Float32", [1, weight_frames])],
                        outputs=[bundle.feature("embedding", "Float32", [1, EMBEDDING])])
    model = export(plda.eval(), (torch.zeros(2, EMBEDDING),), ["embeddings"], ["rho"],
                   {"embeddings": {0: "batch"}, "rho": {0: "batch"}})
    bundle.write_bundle(folder, "PldaRho", model, metadata={"shortDescription": f"PLDA projection ({kind})"},
                        inputs=[dict(bundle.feature("embeddings", "Float32", [1, EMBEDDING]),
                                     shapeConstraint={"type": "range", "ranges": [[1, 32], [EMBEDDING] * 2]})],
                        outputs=[bundle.feature("rho", "Float32", [1, RHO])])
    data = np.asarray(psi, dtype="<f4").tobytes()
    with open(os.path.join(folder, "plda-parameters.json"), "w", encoding="utf-8") as f:
        json.dump({"tensors": {"psi": {"shape": [RHO], "dtype": "float32",
                                       "data_base64": base64.b64encode(data).decode("ascii")}}}, f)
        f.write("\n")


def export_small(weights_path, out):
    state = torch.load(weights_path)
    emb = SmallEmbedding(SmallSegmentation.FRAMES)
    emb.load_state_dict(state["embedding"], strict=False)
    network = SmallSegmentation(emb)
    network.load_state_dict(state["segmentation"], strict=False)
    centred, plda = statistics_models(state, SmallSegmentation.FRAMES)
    seg = ClusteredSegmentation(network.eval(), emb.eval(), state["plda_mean"], state["plda_projection"],
                                SPEAKER_THRESHOLD, statistics=centred)
    write_set(os.path.join(out, REPO_FOLDER), "small, trained on synthetic speech", seg, centred, plda,
              state["statistics"]["psi"].numpy(), SmallSegmentation.FRAMES, SmallSegmentation.FRAMES)


class BasicBlock(nn.Module):
    def __init__(self, cin, cout, stride):
        super().__init__()
        self.conv1 = nn.Conv2d(cin, cout, 3, stride, 1, bias=False)
        self.bn1 = nn.BatchNorm2d(cout)
        self.conv2 = nn.Conv2d(cout, cout, 3, 1, 1, bias=False)
        self.bn2 = nn.BatchNorm2d(cout)
        self.short = (nn.Sequential(nn.Conv2d(cin, cout, 1, stride, bias=False), nn.BatchNorm2d(cout))
                      if stride != 1 or cin != cout else nn.Identity())

    def forward(self, x):
        y = F.relu(self.bn1(self.conv1(x)))
        return F.relu(self.bn2(self.conv2(y)) + self.short(x))


class ResNetEmbedding(nn.Module):
    """ResNet34 speaker embedding (blocks 3, 4, 6, 3; widths 32 to 256) with weighted statistics pooling."""

    def __init__(self, weight_frames):
        super().__init__()
        self.stem = nn.Sequential(nn.Conv2d(1, 32, 3, 1, 1, bias=False), nn.BatchNorm2d(32), nn.ReLU())
        layers, cin = [], 32
        for cout, blocks, stride in [(32, 3, 1), (64, 4, 2), (128, 6, 2), (256, 3, 2)]:
            for i in range(blocks):
                layers.append(BasicBlock(cin, cout, stride if i == 0 else 1))
                cin = cout
        self.layers = nn.Sequential(*layers)
        self.register_buffer("resample", torch.from_numpy(interpolation_matrix(weight_frames, 125)))
        self.out = nn.Linear(2 * 256 * 10, EMBEDDING)

    def forward(self, fbank_features, weights):
        x = fbank_features - fbank_features.mean(dim=1, keepdim=True)
        x = self.layers(self.stem(x.transpose(1, 2)[:, None]))  # [n, 256, 10, 125]
        x = x.reshape(x.shape[0], 256 * 10, x.shape[3])
        w = torch.matmul(weights, self.resample)[:, None, :]
        total = w.sum(dim=2) + 1e-6
        mean = (x * w).sum(dim=2) / total
        var = (x * x * w).sum(dim=2) / total - mean * mean
        return self.out(torch.cat([mean, torch.sqrt(torch.clamp(var, min=1e-6))], dim=1))


def export_random(out):
    torch.manual_seed(1403)
    import sonarch_bundles
    seg = sonarch_bundles.SegmentationNet()
    emb = ResNetEmbedding(589)
    rng = np.random.default_rng(1404)
    projection = rng.normal(0, 1.0 / math.sqrt(EMBEDDING), (EMBEDDING, RHO))
    plda = PldaRho(np.zeros(EMBEDDING), projection, np.zeros(RHO))
    psi = np.sort(rng.uniform(0.5, 50.0, RHO))[::-1]
    write_set(os.path.join(out, REPO_FOLDER), "real size, random weights", seg, emb, plda, psi, 589, 589)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("train")
    p.add_argument("--weights", required=True)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--minutes", type=float, default=4.0)
    p = sub.add_parser("retrain-segmentation")
    p.add_argument("--weights", required=True)
    p.add_argument("--threads", type=int, default=4)
    p.add_argument("--minutes", type=float, default=4.0)
    p = sub.add_parser("fit-plda")
    p.add_argument("--weights", required=True)
    p.add_argument("--threads", type=int, default=4)
    p = sub.add_parser("fit-statistics")
    p.add_argument("--weights", required=True)
    p.add_argument("--threads", type=int, default=3)
    p.add_argument("--dims", type=int, default=64)
    p = sub.add_parser("export")
    p.add_argument("--weights", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("random")
    p.add_argument("--out", required=True)
    args = parser.parse_args()
    if args.command == "train":
        train(args.weights, args.threads, args.minutes)
    elif args.command == "retrain-segmentation":
        retrain_segmentation(args.weights, args.threads, args.minutes)
    elif args.command == "fit-plda":
        fit_plda(args.weights, args.threads)
    elif args.command == "fit-statistics":
        fit_statistics(args.weights, args.threads, args.dims)
    elif args.command == "export":
        export_small(args.weights, args.out)
    else:
        export_random(args.out)


if __name__ == "__main__":
    sys.exit(main())
