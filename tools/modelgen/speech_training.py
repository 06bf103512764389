#!/usr/bin/python3
"""Trains the small Whisper-family speech model on espeak-ng speech and writes its model folder.

  speech_training.py --out DIR [--minutes 20] [--workers 6] [--pilot] [--seed N]

writes DIR/MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, TextDecoder.mlmodelc and
TextDecoderContextPrefill.mlmodelc (the engine's model folder, the feature contracts of whisper_bundles.py)
and DIR/training.json, the record of the run: the settings, the training time and the held-out figures.

The data are made here (speech_corpus.py): windows of up to 30 s holding sentences of one language with
pauses between them, the targets Whisper's token sequences with timestamp tokens (start of transcript,
language, task, then "<|start|> words <|end|>" per sentence; a sentence cut by the window's end leaves only
its start time, so the engine seeks there). Level, noise, leading tails of other speech, early ends of the
audio (the zero padding of a file's last window) vary from window to window.

The engine decodes in two ways, and the model learns both: with the prompt start fed through the decoder
(its cross-attention sees the audio; the language is predicted at the first position), or with the prompt
start's cache taken from the prefill model (computed without the audio; the first timestamp then is
<|0.00|>). Half the windows of every batch go each way.

The vocabulary is the multilingual one (51865 ids); only the few hundred ids the data use, the timestamps
and the special tokens get embedding rows. The bundles keep just those rows: the decoder maps ids to rows
(other ids to a zero row) and scatters its logits back to the whole vocabulary, where every other id scores
-10000 and is never chosen.

Training runs on the CPU with fixed seeds, in data-parallel one-thread worker processes, for a wall-clock
budget: first single sentences for a training-only CTC head on the encoder's states (not exported), which
teaches the encoder to tell the words apart long before the decoder's attention finds them on its own; then
windows of one or two sentences for both heads, then 15 s windows, then whole padded 30 s windows. The
encoder's layers run on 40 ms steps and their self-attention keeps to neighbouring 2 s blocks, so a window's
cost grows with its length, not its square. The record (training.json) holds the wall-clock and processor
time of every run and the held-out figures; --resume continues a kept run, --from-weights only evaluates and
exports one.
"""

import argparse
import io
import json
import math
import os
import pickle
import re
import sys
import time

# The workers run one thread each. The BLAS library behind the linear layers keeps its own pool of a thread
# per core unless told before it loads, and its idle threads spin: six workers then fight over the cores.
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402
import onnx  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F  # noqa: E402
from onnx import helper, numpy_helper  # noqa: E402
from torch import nn  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bundle  # noqa: E402
import speech_corpus as sc  # noqa: E402
import whisper_bundles as wb  # noqa: E402
import whisper_mel  # noqa: E402
import whisper_models as wm  # noqa: E402

DIMS = wm.WhisperDims(n_mels=80, width=128, heads=4, encoder_layers=3, decoder_layers=2, vocab=51865)


def set_dims(width=128, heads=4, encoder_layers=3, decoder_layers=2):
    """The model's size for everything made after (the engine reads the sizes from the bundles)."""
    global DIMS
    DIMS = wm.WhisperDims(n_mels=80, width=width, heads=heads, encoder_layers=encoder_layers,
                          decoder_layers=decoder_layers, vocab=51865)


def dims_of(kept):
    """set_dims' arguments for weights kept by a run (read off the weights' shapes)."""
    def layers(part):
        return 1 + max(int(name.split(".")[1]) for name in kept[part] if name.startswith("blocks."))
    width = kept["encoder"]["conv1.weight"].shape[0]
    heads = kept.get("heads", 4)
    return dict(width=width, heads=heads, encoder_layers=layers("encoder"), decoder_layers=layers("decoder"))
TOKENS = wm.MULTILINGUAL_TOKENS
LANGUAGE_TOKENS = {"en": 50259, "it": 50274}
TIME_STEP = 0.02
TIMESTAMPS = 1501  # <|0.00|> ... <|30.00|>
MAX_TOKENS = 190  # text and timestamps of one window, below the decoder's 224 cache positions
CACHE_POSITIONS = 224
CROSS_OFF_POSITIONS = wm.PREFILL_POSITIONS
CTC_WEIGHT = 0.3
CTC_CHECK_SENTENCES = 30  # held-out sentences the periodic check reads through the connectionist head
ONSET_REACH = 0.3  # seconds either side of a sentence's start that its start time is about
WORD_REACH = 0.25  # seconds either side of a word's guessed place that the alignment heads may look
SPAN_MARGIN = 0.12  # seconds a token's span is widened by (the front end's reach, espeak-ng's leading silence)
LATE_START = 0.3  # seconds: a first sentence starting later is given its own start after a prefilled 0.00
UNUSED_LOGIT = -10000.0  # the logit of every id without a row: never chosen
START_OF_PREVIOUS = 50361  # <|startofprev|>: previous text (a prompt) follows, up to the start of transcript
PREVIOUS_KEPT = 111  # text tokens of a prompt the engine keeps (its last ones)
# The previous-text prompts the transcription service gives the engine when the user sets a language (the
# user's vocabulary prompt, if any, follows after a space). Their tokens get rows of their own.
AUTOMATIC_PROMPTS = {
    "it": "Trascrizione in italiano.",
    "es": "Transcripción en español.",
    "fr": "Transcription en français.",
    "de": "Transkription auf Deutsch.",
    "pt": "Transcrição em português.",
    "ja": "日本語の文字起こし。",
    "zh": "中文转录。",
}
# GPT-2's pre-tokenizer (as the engine's byte-level tokenizer splits text), with Python's classes for
# letters (\p{L}) and numbers (\p{N}).
PIECES = re.compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?[^\W\d_]+| ?\d+| ?[^\s\w]+|\s+(?!\S)|\s+""")


def ts(seconds):
    return TOKENS.time_begin + int(min(1500, max(0, round(seconds / TIME_STEP))))


# --- vocabulary ------------------------------------------------------------------------------------------

class Vocabulary:
    """The ids the model gives rows to, and the map from every id to its row (unused ids to the zero row)."""

    def __init__(self, tokenizer):
        self.words = {lang: {w: tokenizer.encode_piece(" " + w) for w in words} for lang, words in sc.WORDS.items()}
        text_ids = sorted({i for lang in self.words.values() for ids in lang.values() for i in ids})
        special = [TOKENS.end_of_text, TOKENS.start_of_transcript, TOKENS.transcribe, TOKENS.translate,
                   TOKENS.no_timestamps] + sorted(LANGUAGE_TOKENS.values())
        self.tokenizer = tokenizer
        # Rows for prompts only, after the others (a model trained without them keeps its rows in place):
        # the start of previous text, and the tokens of the automatic prompts and of a word list's commas.
        prompt_only = [START_OF_PREVIOUS] + sorted(
            {i for text in list(AUTOMATIC_PROMPTS.values()) + ["uno, due"] for i in self.encode(text)}
            - set(text_ids))
        self.ids = text_ids + special + prompt_only + list(range(TOKENS.time_begin, TOKENS.time_begin + TIMESTAMPS))
        self.row = np.full(DIMS.vocab, len(self.ids), dtype=np.int64)
        self.row[self.ids] = np.arange(len(self.ids))
        self.inverse = {i: tokenizer.inverse.get(i, "") for i in text_ids}
        self.language_rows = {lang: np.array(sorted({int(self.row[i]) for ids in words.values() for i in ids}))
                              for lang, words in self.words.items()}
        self.text_count = len(text_ids)

    def ctc_labels(self, language, words):
        """The training-only connectionist head's labels of a language's words: their tokens' rows + 1, 0
        being the blank."""
        return [int(self.row[i]) + 1 for w in words for i in self.words[language][w]]

    def encode(self, text):
        """The ids the engine's tokenizer gives a text (byte-level BPE over GPT-2's pieces)."""
        return [i for piece in PIECES.findall(text) for i in self.tokenizer.encode_piece(piece)]

    def decode_words(self, ids):
        data = bytearray()
        byte_of = {c: b for b, c in self.tokenizer.byte_map.items()}
        for i in ids:
            data += bytes(byte_of[c] for c in self.inverse.get(i, ""))
        return data.decode("utf-8", errors="replace").split()


# --- model -----------------------------------------------------------------------------------------------

class CompactDecoderWeights(wm.DecoderWeights):
    """Decoder weights with embedding rows for the used ids only (see the module's description)."""

    def __init__(self, dims, vocabulary):
        super().__init__(dims)
        del self.token_embedding
        count = len(vocabulary.ids) - TIMESTAMPS
        self.rows = nn.Parameter(torch.randn(count, dims.width) * 0.02)
        # Timestamp k's row is a learned linear map of the encoder's position k (both count 20 ms steps):
        # neighbouring times start alike, and a time's row starts out pointing at its audio frames.
        self.register_buffer("times", wm.sinusoids(TIMESTAMPS, dims.width))
        self.time_map = nn.Parameter(torch.eye(dims.width) * 0.1)
        self.register_buffer("row_of_id", torch.from_numpy(vocabulary.row.astype(np.int32)))
        self.register_buffer("used_ids", torch.tensor(vocabulary.ids, dtype=torch.long))
        self.register_buffer("zero_row", torch.zeros(1, dims.width))

        # With one more slot past the vocabulary, which receives the zero row's logit and is cut off.
        self.register_buffer("logit_slots", torch.tensor(vocabulary.ids + [dims.vocab], dtype=torch.long), persistent=False)
        self.frozen = None

    def used_rows(self):
        """The rows of vocabulary.ids, in order: text and special tokens, then the timestamps."""
        return torch.cat([self.rows, torch.matmul(self.times, self.time_map)], dim=0)

    def table(self):
        if self.frozen is not None:
            return self.frozen
        return torch.cat([self.used_rows(), self.zero_row], dim=0)

    def freeze(self):
        """The exported graphs read one stored table (used rows, then the zero row) rather than computing it
        from the parameters at every run."""
        self.frozen = nn.Parameter(self.table().detach().clone(), requires_grad=False)

    def embed(self, ids):
        return self.table()[self.row_of_id[ids].long()]

    def logits(self, x):
        every = torch.matmul(self.table(), x.reshape(self.dims.width, 1)).reshape(-1)
        full = torch.full((self.dims.vocab + 1,), UNUSED_LOGIT).scatter(0, self.logit_slots, every)
        return full[:self.dims.vocab].reshape(1, 1, self.dims.vocab)


STRIDE = 2  # 20 ms output frames per encoder state: the layers run at 40 ms steps
FRAMES = wm.N_AUDIO_CTX // STRIDE  # encoder states of a 30 s window
BLOCK = 50  # encoder states (2 s) of one attention block
WINDOW_QUANTUM = whisper_mel.HOP * 2 * STRIDE  # samples per encoder state: window lengths are multiples


SILENT = 0  # phoneme label of a state without speech
IGNORED = -100  # phoneme label of a state whose speech is not known (cross_entropy's ignore_index)


class Phonemes:
    """The phonemes espeak-ng said in the training speech, as labels for the encoder's states: each state is
    labelled with the phoneme sounding at its middle (SILENT where none does). espeak-ng's phoneme names
    are its own per language, so each language's names are kept apart."""

    def __init__(self, utterances):
        names = sorted({f"{u.language}:{name}" for u in utterances for _, name in u.phonemes
                        if not name.startswith("_")})
        self.names = names
        self.index = {name: k + 1 for k, name in enumerate(names)}
        for u in utterances:
            u.phoneme_starts = np.array([t for t, _ in u.phonemes], dtype=np.float32)
            u.phoneme_ids = np.array([SILENT if name.startswith("_") else self.index[f"{u.language}:{name}"]
                                      for _, name in u.phonemes], dtype=np.int64)

    def __len__(self):
        return len(self.names) + 1


def label_phonemes(labels, u, start, length):
    """Labels the states of labels [states] that u's phonemes cover, u's speech placed at `start` seconds
    and stretched to `length` samples (the perturbation's tempo). Speech without known phonemes is
    IGNORED."""
    step = WINDOW_QUANTUM / sc.RATE
    if getattr(u, "phoneme_ids", None) is None:
        first, last = int(math.floor(start / step)), int(math.ceil((start + length / sc.RATE) / step))
        labels[max(0, first):max(0, min(len(labels), last))] = IGNORED
        return
    scale = length / max(1, len(u.audio))
    starts = start + u.phoneme_starts * scale
    ends = np.append(starts[1:], start + length / sc.RATE)
    # State k sounds at (k + 0.5) * step: the states from the first middle past a phoneme's start to the
    # first past its end.
    firsts = np.clip(np.ceil(starts / step - 0.5).astype(np.int64), 0, len(labels))
    lasts = np.clip(np.ceil(ends / step - 0.5).astype(np.int64), 0, len(labels))
    for first, last, label in zip(firsts, lasts, u.phoneme_ids):
        if last > first:
            labels[first:last] = label


def local_attention(a, h):
    """Self-attention of h [B, T, W] where each state sees the states of its own block and of the blocks
    on either side, computed block by block (the cost grows with T, not T squared)."""
    b, t, _ = h.shape
    blocks = -(-t // BLOCK)
    pad = blocks * BLOCK - t

    def split_blocks(x):  # [B, T, W] -> [B, H, n, BLOCK, d]
        x = F.pad(x, (0, 0, 0, pad))
        return a.split(x).reshape(b, a.heads, blocks, BLOCK, -1)

    def neighbourhood(x):  # [B, H, n, BLOCK, d] -> [B, H, n, 3 * BLOCK, d]
        padded = F.pad(x, (0, 0, 0, 0, 1, 1))
        return torch.cat([padded[:, :, :-2], padded[:, :, 1:-1], padded[:, :, 2:]], dim=3)

    q = split_blocks(a.query(h)) * a.scale
    k = neighbourhood(split_blocks(a.key(h))) * a.scale
    v = neighbourhood(split_blocks(a.value(h)))
    frame = (torch.arange(blocks)[:, None] + torch.arange(-1, 2)[None, :]) * BLOCK  # first state of each key block
    frame = frame[:, :, None] + torch.arange(BLOCK)[None, None, :]
    valid = (frame >= 0) & (frame < t)
    mask = torch.where(valid.reshape(blocks, 1, 3 * BLOCK), 0.0, -10000.0)
    weights = torch.softmax(torch.matmul(q, k.transpose(-1, -2)) + mask, dim=-1)
    out = torch.matmul(weights, v).reshape(b, a.heads, blocks * BLOCK, -1)[:, :, :t]
    return a.out(a.merge(out))


def band_mask(frames=FRAMES):
    """The same neighbourhoods as a [T, T] additive mask (0 inside, -10000 outside), for the exported graph."""
    block = torch.arange(frames) // BLOCK
    return torch.where((block[:, None] - block[None, :]).abs() <= 1, 0.0, -10000.0)


def convolve_as_product(conv, x):
    """conv over x [B, N, C] (time before channels) as one matrix product over the unfolded input -> [B, T,
    out]. Training runs the front end this way: the product goes through the same kernels as the linear
    layers (bf16 on the matrix unit under autocast). oneDNN's convolution backward pass gives huge or
    not-a-number gradients for the strided front end in this PyTorch build, and so do its kernels behind a
    channels-first unfolding: the input stays time-major throughout."""
    k, s, p = conv.kernel_size[0], conv.stride[0], conv.padding[0]
    columns = F.pad(x, (0, 0, p, p)).unfold(1, k, s)  # [B, T, C, k]
    b, t, c, _ = columns.shape
    return F.linear(columns.reshape(b, t, c * k), conv.weight.reshape(conv.out_channels, c * k), conv.bias)


def encode_audio(encoder, mel):
    """mel [B, M, N] (N a multiple of 2 * STRIDE, up to 3000) -> [B, N / (2 * STRIDE), W]: the encoder's
    states before they are repeated out to 20 ms frames."""
    x = F.gelu(convolve_as_product(encoder.conv1, mel.transpose(1, 2)))
    x = F.gelu(convolve_as_product(encoder.conv2, x))
    x = x + encoder.positional_embedding[:x.shape[1]]
    for block in encoder.blocks:
        x = x + local_attention(block.attn, block.attn_ln(x))
        x = x + block.mlp(block.mlp_ln(x))
    return encoder.ln_post(x)


class CompactAudioEncoder(wm.AudioEncoder):
    """Whisper's audio encoder with one more strided convolution: its layers run on 80 ms steps (a quarter
    of the arithmetic) with self-attention kept to neighbouring 2 s blocks (see band_mask), and every state
    is repeated over its four 20 ms frames of the output. Attending to a repeated state is attending to the
    state: the decoder's arithmetic is the same as on the compact sequence."""

    def __init__(self, dims, half_io=True):
        super().__init__(dims, half_io)
        # Both convolutions stride by two: the layers run on 40 ms steps, and the front end's arithmetic
        # and memory traffic (the bulk of a step at this width) are halved.
        self.conv1 = nn.Conv1d(dims.n_mels, dims.width, kernel_size=3, stride=2, padding=1)
        # Position k of the compact sequence carries the 20 ms frame 4k's position, which the timestamp rows
        # start from too (CompactDecoderWeights).
        self.register_buffer("positional_embedding", wm.sinusoids(wm.N_AUDIO_CTX, dims.width)[::STRIDE].clone())
        self.register_buffer("band", band_mask())

    def front(self, mel):  # [B, M, N] -> [B, W, N / 4]
        return F.gelu(self.conv2(F.gelu(self.conv1(mel))))

    def forward(self, melspectrogram_features):
        x = self.front(melspectrogram_features.float().squeeze(2))
        x = x.transpose(1, 2) + self.positional_embedding
        for block in self.blocks:
            a = block.attn
            h = block.attn_ln(x)
            out, _ = a.attend(a.split(a.query(h)), a.split(a.key(h)), a.split(a.value(h)), self.band)
            x = x + out
            x = x + block.mlp(block.mlp_ln(x))
        x = self.ln_post(x)  # [1, FRAMES, W]
        width = x.shape[2]
        x = x.unsqueeze(2).expand(1, FRAMES, STRIDE, width).reshape(1, wm.N_AUDIO_CTX, width)
        x = x.transpose(1, 2).unsqueeze(2)
        return x.half() if self.half_io else x


def decode_rows(decoder, rows, audio, cross_on, attention=None):
    """Teacher-forced decoder: rows [B, S] (embedding rows), audio [B, A, W], cross_on [B, S] (0 where the
    position's cross-attention is left out) -> logits [B, S, K] of the ids with rows. A list given as
    `attention` receives every layer's cross-attention weights [B, H, S, A]."""
    b, s = rows.shape
    table = decoder.table()
    x = table[rows] + decoder.positional_embedding[:s]
    causal = torch.full((s, s), -10000.0).triu(1)
    for block in decoder.blocks:
        a = block.attn
        h = block.attn_ln(x)
        out, _ = a.attend(a.split(a.query(h)), a.split(a.key(h)), a.split(a.value(h)), causal)
        x = x + out
        c = block.cross_attn
        h = block.cross_attn_ln(x)
        out, looks = c.attend(c.split(c.query(h)), c.split(c.key(audio)), c.split(c.value(audio)))
        if attention is not None:
            attention.append(looks)
        x = x + out * cross_on[:, :, None]
        x = block.mlp_step(x)
    x = decoder.ln(x)
    return torch.matmul(x, table[:-1].t())


class LogMel(nn.Module):
    """The engine's log-mel (whisper_mel.py) for a batch of windows of any length."""

    def __init__(self):
        super().__init__()
        self.register_buffer("window", torch.from_numpy(whisper_mel.hann_window().astype(np.float32)))
        self.register_buffer("filters", torch.from_numpy(whisper_mel.mel_filters(DIMS.n_mels)))

    def forward(self, audio):  # [B, N] -> [B, M, N / 160]
        spec = torch.stft(audio, whisper_mel.N_FFT, whisper_mel.HOP, window=self.window, center=True,
                          pad_mode="reflect", return_complex=True)
        # The squared magnitude from the real and imaginary parts: the complex abs() takes a square root
        # (slowly) only to square it again.
        parts = torch.view_as_real(spec[..., :-1])
        power = parts[..., 0] ** 2 + parts[..., 1] ** 2
        mel = torch.clamp(torch.matmul(self.filters, power), min=1e-10).log10()
        mel = torch.maximum(mel, mel.amax(dim=(1, 2), keepdim=True) - 8.0)
        return (mel + 4.0) / 4.0


# --- augmentation ----------------------------------------------------------------------------------------

def fast_length(n):
    """The least length >= n whose only prime factors are 2, 3 and 5 (a fast transform length)."""
    best = 1 << int(math.ceil(math.log2(n)))
    power5 = 1
    while power5 < best:
        power35 = power5
        while power35 < best:
            length = power35
            while length < n:
                length *= 2
            best = min(best, length)
            power35 *= 3
        power5 *= 5
    return best


class Augmenter:
    """Cheap variety made on the fly, so a few dozen synthetic voices sound like many more: each sentence
    played a little faster or slower (resampled, which moves its pitch and formants with it), each window
    through a random short room and a random spectral tilt and peak, and each log-mel warped along its mel
    axis (a longer or shorter vocal tract) with a few time and frequency bands masked. With `strength` 0
    every sentence and window passes unchanged."""

    def __init__(self, rng, strength):
        self.rng, self.strength = rng, strength

    def sentence(self, audio):
        audio = np.asarray(audio, dtype=np.float32)
        if self.rng.random() >= 0.7 * self.strength:
            return audio
        factor = float(self.rng.uniform(0.88, 1.12))
        length = max(2, int(round(len(audio) / factor)))
        return np.interp(np.arange(length) * factor, np.arange(len(audio)), audio).astype(np.float32)

    def window(self, audio):
        """A room and an equaliser, through one FFT of the window."""
        rng = self.rng
        if rng.random() >= 0.6 * self.strength:
            return audio
        n = len(audio)
        reverb = rng.random() < 0.4
        taps = int(rng.uniform(0.05, 0.3) * sc.RATE) if reverb else 1
        # In 32-bit floats and at a length of small prime factors just past the room's tail, not the next
        # power of two: the transforms of a 30 s window take a tenth of the time of 64-bit ones at 2^19.
        size = fast_length(n + taps)
        spectrum = torch.fft.rfft(torch.from_numpy(np.asarray(audio, dtype=np.float32)), size)
        if reverb:
            t = np.arange(taps) / sc.RATE
            tail = rng.standard_normal(taps) * np.exp(-t * float(rng.uniform(3.0, 7.0)) / t[-1])
            tail *= float(rng.uniform(0.1, 0.5)) / max(1e-6, np.sqrt((tail ** 2).sum()))
            tail[0] = 1.0
            spectrum *= torch.fft.rfft(torch.from_numpy(tail.astype(np.float32)), size)
        octaves = np.log2((np.fft.rfftfreq(size, 1.0 / sc.RATE) + 100.0) / 1000.0)
        decibels = float(rng.uniform(-4.0, 4.0)) * octaves  # tilt per octave around 1 kHz
        centre, width = float(rng.uniform(np.log2(0.3), np.log2(4.0))), float(rng.uniform(0.3, 1.0))
        decibels += float(rng.uniform(-8.0, 8.0)) * np.exp(-0.5 * ((octaves - centre) / width) ** 2)
        spectrum *= torch.from_numpy((10.0 ** (decibels / 20.0)).astype(np.float32))
        return torch.fft.irfft(spectrum, size)[:n].numpy()

    def mel(self, mel):
        """mel [B, M, N] (log-mel, changed in place where drawn)."""
        rng = self.rng
        if self.strength <= 0:
            return mel
        bins, frames = mel.shape[1], mel.shape[2]
        for b in range(mel.shape[0]):
            if rng.random() < 0.5 * self.strength:
                position = torch.clamp(torch.arange(bins, dtype=torch.float32) * float(rng.uniform(0.9, 1.1)),
                                       max=bins - 1)
                low = position.floor().long()
                high = torch.clamp(low + 1, max=bins - 1)
                share = (position - low)[:, None]
                mel[b] = mel[b, low] * (1 - share) + mel[b, high] * share
            fill = float(mel[b].mean())
            for _ in range(2):
                if rng.random() < 0.5 * self.strength:
                    width = int(rng.integers(1, 9))
                    first = int(rng.integers(0, bins - width))
                    mel[b, first:first + width] = fill
                if rng.random() < 0.5 * self.strength:
                    width = int(rng.integers(1, 11))
                    first = int(rng.integers(0, frames - width))
                    mel[b, :, first:first + width] = fill
        return mel


# --- windows ---------------------------------------------------------------------------------------------

class WindowMaker:
    def __init__(self, utterances, vocabulary, rng, augment=0.0):
        self.by_language = {}
        for u in utterances:
            self.by_language.setdefault(u.language, []).append(u)
        self.vocabulary = vocabulary
        self.rng = rng
        self.augmenter = Augmenter(rng, augment)
        self.silent_share = 0.0
        self.prompt_share = 0.0
        self.corrupt_share = 0.0
        self.dense_share = 0.0
        self.tight_tail_share = 0.0
        self.cut_share = 0.0
        self.english_share = 0.5
        self.word_times = False  # the guide places words at their spoken starts where those are known

    def language(self):
        """The language of the next window or sentence: English with `english_share`. At an even share it
        draws as it always has, so runs without the option take the same data."""
        if self.english_share == 0.5:
            return ["en", "it"][int(self.rng.integers(2))]
        return "en" if self.rng.random() < self.english_share else "it"

    def prompt(self, language):
        """Previous text the way the app gives it to the engine, or None: the service's automatic prompt for
        the language (now and then another language's), a vocabulary prompt (words the user expects,
        comma-separated) alone or after the automatic one, or earlier words of the same language (the text
        of a previous window). The ids are the tokenizer's, the last PREVIOUS_KEPT kept as the engine does."""
        rng = self.rng
        if rng.random() >= self.prompt_share:
            return None
        words = list(sc.WORDS[language])
        vocabulary = ", ".join(words[int(i)] for i in rng.choice(len(words), int(rng.integers(1, 7)), replace=False))
        automatic = AUTOMATIC_PROMPTS.get(language)
        other = AUTOMATIC_PROMPTS[sorted(AUTOMATIC_PROMPTS)[int(rng.integers(len(AUTOMATIC_PROMPTS)))]]
        kind = rng.random()
        if kind < 0.3:
            text = automatic or vocabulary
        elif kind < 0.4:
            text = other
        elif kind < 0.55:
            text = vocabulary
        elif kind < 0.75:
            text = (automatic or other) + " " + vocabulary
        else:
            pool = self.by_language[language]
            text = " ".join(w for _ in range(int(rng.integers(1, 5))) for w in pool[int(rng.integers(len(pool)))].words)
            text = " " + text if rng.random() < 0.7 else text
        return self.vocabulary.encode(text)[-PREVIOUS_KEPT:]

    def audio_of(self, u):
        """The sentence's samples as float32 (the kept speech may be stored in 16 bits), perhaps perturbed."""
        return self.augmenter.sentence(u.audio)

    def spoken_starts(self, u, spoken):
        """Where u's words start in its spoken (perhaps perturbed) samples, in seconds; None where unknown."""
        known = getattr(u, "word_start_times", None)
        if known is None:
            return None
        scale = len(spoken) / max(1, len(u.audio))
        return [s * scale for s in known]

    def tokens_of(self, u):
        return [i for w in u.words for i in self.vocabulary.words[u.language][w]]

    def token_times(self, language, words, start, end, word_starts=None):
        """Where each token of the words, and then their end time, lies between start and end: each word
        from its spoken start (`word_starts`, seconds in the window) to the next one's, or where those are not
        given, a guess: the words share the time by their letters. A word's tokens share its time evenly."""
        if word_starts is not None:
            edges = np.array(list(word_starts) + [end], dtype=np.float64)
        else:
            letters = np.array([len(w) + 1 for w in words], dtype=np.float64)
            edges = start + (end - start) * np.concatenate([[0.0], np.cumsum(letters)]) / letters.sum()
        times = []
        for k, w in enumerate(words):
            count = len(self.vocabulary.words[language][w])
            times += [(edges[k] - WORD_REACH, edges[k + 1] + WORD_REACH)] * count
        return times + [(end - 2 * WORD_REACH, end + WORD_REACH)]

    def said(self, language, words, t, end, first, spans, word_starts=None):
        """The text of words said from t to end seconds, its tokens from position `first` of the window's
        ids on: [start time, tokens, end time]; their spans are added to `spans` (see make). `word_starts`
        (seconds in the window) place the words, when the run asks for their spoken times."""
        spans.append((first, t - ONSET_REACH, t + ONSET_REACH, t - ONSET_REACH, t + ONSET_REACH))
        starts = word_starts if self.word_times else None
        spans += [(first + 1 + k, t, end, near_first, near_last)
                  for k, (near_first, near_last) in enumerate(self.token_times(language, words, t, end, starts))]
        return [ts(t)] + [i for w in words for i in self.vocabulary.words[language][w]] + [ts(end)]

    def cut_sentence(self, pool):
        """A sentence cut inside, as where a window's edge falls in the middle of a sentence, even of a
        word: (u, its speech perhaps perturbed, where its words start there, the cut, k), all times in
        seconds of the speech; the words before k are said before the cut, the others after it (each in
        the part that holds most of it). None where no sentence of a few tries has known word starts."""
        rng = self.rng
        for _ in range(20):
            u = pool[int(rng.integers(len(pool)))]
            if len(u.words) < 2 or getattr(u, "word_start_times", None) is None:
                continue
            spoken = self.audio_of(u)
            starts = self.spoken_starts(u, spoken)
            ends = starts[1:] + [len(spoken) / sc.RATE]
            cut = float(rng.uniform(starts[0] + 0.1, ends[-1] - 0.1))
            j = max(i for i, s in enumerate(starts) if s <= cut)
            k = j + 1 if cut - starts[j] >= 0.5 * (ends[j] - starts[j]) else j
            return u, spoken, starts, cut, k
        return None

    def make(self, seconds):
        """One window: (audio, token ids, language, spans, phoneme labels of its states). A span (position,
        first, last, near_first, near_last) says that the token at `position` of the ids is about the audio
        from `first` to `last` seconds: every word of a sentence and its end time are about the sentence, a
        start time is about the sentence's onset. `near_first` to `near_last` is a narrower guess for the
        alignment heads: a word's share of the sentence by its letters, the end time the sentence's last
        moments."""
        rng = self.rng
        n = int(round(seconds * sc.RATE))
        language = self.language()
        pool = self.by_language[language]
        audio = np.zeros(n, dtype=np.float32)
        labels = np.full(n // WINDOW_QUANTUM, SILENT, dtype=np.int64)
        # Mostly speech within the first second; often seconds of silence first, as when the engine seeks to
        # the end of the last sentence it heard (a model that never met those skips the first sentence).
        lead = rng.random()
        t = float(rng.uniform(0.0, 1.0) if lead < 0.6 else rng.uniform(0.0, 0.1) if lead < 0.75
                  else rng.uniform(1.0, 8.0))
        body = [TOKENS.start_of_transcript, LANGUAGE_TOKENS[language], TOKENS.transcribe]
        text, first_start, spans = [], None, []
        # Now and then the window opens inside a sentence, as the service's fixed windows do: the words after
        # the cut are said, a word's remnant (less than half of it) is not.
        opening = self.cut_sentence(pool) if self.cut_share > 0 and rng.random() < self.cut_share else None
        if opening is not None and len(opening[1]) - int(opening[3] * sc.RATE) < n:  # the rest fits the window
            u, spoken, starts, cut, k = opening
            part = spoken[int(cut * sc.RATE):]
            audio[:len(part)] = part
            label_phonemes(labels, u, -cut, len(spoken))
            end = len(part) / sc.RATE
            if k < len(u.words):
                first_start = max(0.0, starts[k] - cut)
                text += self.said(language, u.words[k:], first_start, end, len(body), spans,
                                  [max(0.0, s - cut) for s in starts[k:]])
            t = end + float(rng.uniform(0.15, 1.2))
        elif rng.random() < 0.2:  # the tail of a sentence the previous window already holds
            tail = self.audio_of(pool[int(rng.integers(len(pool)))])
            k = min(len(tail), int(rng.uniform(0.03, 0.25) * sc.RATE))
            audio[:k] = tail[-k:]
            labels[:-(-k // WINDOW_QUANTUM)] = IGNORED
            # Now and then the next words follow at once, as where a window's edge cuts a sentence in the
            # middle of a word: the remnant says nothing, the words after it are said.
            tight = self.tight_tail_share > 0 and rng.random() < self.tight_tail_share
            t = max(t, k / sc.RATE + float(rng.uniform(0.0, 0.08) if tight else rng.uniform(0.15, 0.6)))
        end_of_audio = n
        stop_early = rng.random() < 0.3
        # Now and then the audio stops inside a sentence and silence follows, as at the end of the service's
        # fixed windows: the words before the cut are said, the segment ends at the cut.
        cut_end = self.cut_share > 0 and rng.random() < self.cut_share
        # Now and then sentences close together, as in read text and the test files: a 30 s window then holds
        # a third more words, and the decoder's late positions are trained as often as they are met.
        dense = self.dense_share > 0 and rng.random() < self.dense_share
        # Now and then no sentence at all: silence and noise, perhaps the end of the last sentence the engine
        # heard, as in the short last window of a file or a live chunk. The only timestamp is the end of the
        # audio, where the engine seeks on (a model that never met an empty window hears a word in it).
        silent = rng.random() < self.silent_share
        if silent:
            end_of_audio = int(rng.uniform(0.5, seconds) * sc.RATE) if rng.random() < 0.6 else n
            text = [ts(end_of_audio / sc.RATE)]
        while not silent:
            closing = self.cut_sentence(pool) if cut_end and rng.random() < 0.5 else None
            cut_end = cut_end and closing is None
            if closing is not None:
                u, spoken, starts, cut, k = closing
                start = int(t * sc.RATE)
                stop = start + int(cut * sc.RATE)
                count = sum(len(self.vocabulary.words[language][w]) for w in u.words[:k])
                if stop <= n and len(text) + count + 3 <= MAX_TOKENS:
                    audio[start:stop] = spoken[:stop - start]
                    label_phonemes(labels, u, t, len(spoken))
                    labels[-(-stop // WINDOW_QUANTUM):] = SILENT
                    if k > 0:
                        first_start = t if first_start is None else first_start
                        text += self.said(language, u.words[:k], t, stop / sc.RATE, len(body) + len(text), spans,
                                          [t + s for s in starts[:k]])
                    if first_start is None:  # nothing said at all: another window
                        return self.make(seconds)
                    end_of_audio = stop
                    break
            u = pool[int(rng.integers(len(pool)))]
            spoken = self.audio_of(u)
            words = self.tokens_of(u)
            start = int(t * sc.RATE)
            length = len(spoken)
            if start + length <= n and len(text) + len(words) + 3 <= MAX_TOKENS:
                audio[start:start + length] = spoken
                label_phonemes(labels, u, start / sc.RATE, length)
                if first_start is None:
                    first_start = t
                end = t + length / sc.RATE
                starts = self.spoken_starts(u, spoken)
                text += self.said(u.language, u.words, t, end, len(body) + len(text), spans,
                                  None if starts is None else [t + s for s in starts])
                if dense:
                    pause = rng.uniform(0.15, 0.5)
                else:
                    pause = rng.uniform(0.15, 1.2) if rng.random() < 0.9 else rng.uniform(1.2, 4.0)
                t += length / sc.RATE + float(pause)
                if stop_early and rng.random() < 0.35:
                    end_of_audio = min(n, int(t * sc.RATE))
                    break
                continue
            if first_start is None:  # not even one whole sentence fits: another window
                return self.make(seconds)
            if start + int(0.3 * sc.RATE) < n and len(text) + 2 <= MAX_TOKENS and rng.random() < 0.7:
                audio[start:n] = spoken[:n - start]
                label_phonemes(labels, u, start / sc.RATE, length)
                spans.append((len(body) + len(text), t - ONSET_REACH, t + ONSET_REACH, t - ONSET_REACH,
                              t + ONSET_REACH))
                text += [ts(t)]
            break
        audio = self.augmenter.window(audio)
        gain = float(np.exp(rng.uniform(np.log(0.05), np.log(0.9)))) / max(1e-6, float(np.abs(audio).max()))
        audio *= gain
        noise = float(np.exp(rng.uniform(np.log(1e-5), np.log(0.02))))
        audio[:end_of_audio] += rng.standard_normal(end_of_audio).astype(np.float32) * noise
        audio[end_of_audio:] = 0.0
        return audio, body + text + [TOKENS.end_of_text], language, spans if not silent else None, labels


def clip_batch(maker, vocabulary, size):
    """Single sentences with a little silence around them, for the encoder's connectionist loss alone:
    audio [B, N] (N a multiple of WINDOW_QUANTUM), the text rows + 1 of each clip and their counts, and the
    phoneme labels of the states [B, N / WINDOW_QUANTUM]."""
    rng = maker.rng
    clips = []
    for _ in range(size):
        pool = maker.by_language[maker.language()]
        u = pool[int(rng.integers(len(pool)))]
        lead = int(rng.uniform(0.0, 0.6) * sc.RATE)
        clips.append((lead, u, maker.audio_of(u)))
    longest = max(lead + len(x) for lead, _, x in clips) + int(0.3 * sc.RATE)
    n = -(-longest // WINDOW_QUANTUM) * WINDOW_QUANTUM
    audio = np.zeros((size, n), dtype=np.float32)
    labels = np.full((size, n // WINDOW_QUANTUM), SILENT, dtype=np.int64)
    text = []
    for b, (lead, u, x) in enumerate(clips):
        label_phonemes(labels[b], u, lead / sc.RATE, len(x))
        x = x * float(np.exp(rng.uniform(np.log(0.05), np.log(0.9)))) / max(1e-6, float(np.abs(x).max()))
        audio[b, lead:lead + len(x)] = x
        audio[b] += rng.standard_normal(n).astype(np.float32) * float(np.exp(rng.uniform(np.log(1e-5), np.log(0.02))))
        text.append(vocabulary.ctc_labels(u.language, u.words))
    targets = torch.tensor([t for row in text for t in row], dtype=torch.long)
    return (torch.from_numpy(audio), targets, torch.tensor([len(row) for row in text], dtype=torch.long),
            torch.from_numpy(labels))


def ctc_greedy(ctc, encoded, vocabulary):
    """Words of the connectionist head's best path over encoded [1, T, W]."""
    best = ctc(encoded)[0].argmax(-1).tolist()
    rows = [r - 1 for i, r in enumerate(best) if r != 0 and (i == 0 or best[i - 1] != r)]
    return vocabulary.decode_words([vocabulary.ids[r] for r in rows])


def guide_of(spans, positions, states):
    """Where each decoder position's cross-attention belongs: inside [S, states] (1 over the encoder states
    of the span of the token the position predicts), near [S, states] (the same for the narrower guess the
    alignment heads are held to) and guided [S] (1 where a span is known)."""
    inside = np.zeros((positions, states), dtype=np.float32)
    near = np.zeros((positions, states), dtype=np.float32)
    guided = np.zeros(positions, dtype=np.float32)
    step = WINDOW_QUANTUM / sc.RATE

    def states_of(first, last):
        return (max(0, int(math.floor((first - SPAN_MARGIN) / step))),
                min(states, int(math.ceil((last + SPAN_MARGIN) / step)) + 1))

    for position, first, last, near_first, near_last in spans:
        j = position - 1  # the decoder position whose output is this token
        lo, hi = states_of(first, last)
        near_lo, near_hi = states_of(near_first, near_last)
        if 0 <= j < positions and lo < hi and near_lo < near_hi:
            inside[j, lo:hi] = 1.0
            near[j, near_lo:near_hi] = 1.0
            guided[j] = 1.0
    return inside, near, guided


def batch(maker, vocabulary, size, seconds):
    """Audio [B, N], input rows [B, S], target rows [B, S], loss weights [B, S], cross-attention gates [B, S],
    the text for the connectionist loss, the cross-attention guide (see guide_of) and the phoneme labels of
    the encoder's states [B, N / WINDOW_QUANTUM]."""
    windows = [maker.make(seconds) for _ in range(size)]
    # On the prefilled road the engine gives the first timestamp as 0.00 whatever the audio holds. Where the
    # first sentence starts later, the model says its start right after (an empty segment, then the
    # sentence at its time), so a chunk that opens on a pause still places its first sentence.
    late = [False] * size
    for b in range(1, size, 2):
        audio, tokens, language, spans, labels = windows[b]
        if spans is not None and (tokens[3] - TOKENS.time_begin) * TIME_STEP >= LATE_START:
            shifted = [(p + 1,) + tuple(rest) for p, *rest in spans]
            windows[b] = (audio, tokens[:3] + [TOKENS.time_begin] + tokens[3:], language, shifted, labels)
            late[b] = True
    # Windows decoded without a prefill may follow previous text: <|startofprev|>, its tokens, then the
    # prompt start, all through the decoder with the audio (the engine never prefills a prompted window).
    prompts = [None if b % 2 == 1 else maker.prompt(windows[b][2]) for b in range(size)]
    # Prompt and window together within the decoder's cache positions; the oldest prompt tokens go first.
    prompts = [None if p is None else [START_OF_PREVIOUS] + p[len(p) - max(0, min(len(p), CACHE_POSITIONS - len(w[1]) - 1)):]
               for p, w in zip(prompts, windows)]
    leads = [len(p) if p else 0 for p in prompts]
    longest = max(len(w[1]) + lead for w, lead in zip(windows, leads)) - 1
    inputs = np.full((size, longest), vocabulary.row[TOKENS.end_of_text], dtype=np.int64)
    targets = inputs.copy()
    weights = np.zeros((size, longest), dtype=np.float32)
    cross = np.ones((size, longest), dtype=np.float32)
    states = len(windows[0][0]) // WINDOW_QUANTUM
    inside = np.zeros((size, longest, states), dtype=np.float32)
    near = np.zeros((size, longest, states), dtype=np.float32)
    guided = np.zeros((size, longest), dtype=np.float32)
    for b, (_, tokens, _, spans, _) in enumerate(windows):
        lead = leads[b]
        inside[b], near[b], guided[b] = guide_of([(p + lead,) + tuple(rest) for p, *rest in spans or []], longest,
                                                 states)
        tokens = (prompts[b] or []) + list(tokens)
        prefilled = b % 2 == 1
        n = len(tokens) - 1
        inputs[b, :n] = vocabulary.row[tokens[:-1]]
        targets[b, :n] = vocabulary.row[tokens[1:]]
        targets[b, :lead] = vocabulary.row[TOKENS.end_of_text]  # ids without a row have no logit either
        weights[b, lead:n] = 1.0  # nothing is learned of the prompt itself
        # The task follows the language too: the engine lets the model say it when no prompt is prefilled
        # (a model that never learned it says a word there and loses the window's first sentence).
        if prefilled:
            # The prompt start comes from the prefill (no audio) and the first timestamp is given as 0.00.
            cross[b, :CROSS_OFF_POSITIONS] = 0.0
            weights[b, :CROSS_OFF_POSITIONS] = 0.0
            if not late[b]:  # the sentence starts at once: the given 0.00 stands for its start
                inputs[b, 3] = vocabulary.row[TOKENS.time_begin]
            if spans is None:  # a silent window starts at its end, never at 0.00: only the other road learns it
                weights[b] = 0.0
        # Teacher forcing never shows the decoder a wrong word of its own, and greedy decoding then says the
        # word before again or loses the next one: a share of the input text tokens (never the targets) are
        # replaced by random tokens of the window's language.
        if maker.corrupt_share > 0:
            language = windows[b][2]
            text = np.array([lead + 3 <= i and t < TOKENS.end_of_text for i, t in enumerate(tokens[:-1])])
            hit = text & (maker.rng.random(n) < maker.corrupt_share)
            if hit.any():
                inputs[b, :n][hit] = maker.rng.choice(vocabulary.language_rows[language], int(hit.sum()))
    audio = torch.from_numpy(np.stack([w[0] for w in windows]))
    # The text alone, for the encoder's connectionist (CTC) loss: row + 1, 0 being the blank.
    text = [[int(vocabulary.row[t]) + 1 for t in w[1] if t < TOKENS.end_of_text] for w in windows]
    ctc_targets = torch.tensor([t for row in text for t in row], dtype=torch.long)
    ctc_lengths = torch.tensor([len(row) for row in text], dtype=torch.long)
    return (audio, torch.from_numpy(inputs), torch.from_numpy(targets), torch.from_numpy(weights),
            torch.from_numpy(cross), ctc_targets, ctc_lengths, torch.from_numpy(inside), torch.from_numpy(near),
            torch.from_numpy(guided), torch.from_numpy(np.stack([w[4] for w in windows])))


# --- held-out evaluation ---------------------------------------------------------------------------------

def held_out_windows(utterances, gap=0.35, lead=0.25, seconds=28.0):
    """Sentences of one language in a row, as the test files hold them: (audio, words, language)."""
    windows = []
    for language in ("en", "it"):
        words, t = [], lead
        pieces = [u for u in utterances if u.language == language]
        chunk = [np.zeros(int(lead * sc.RATE), dtype=np.float32)]
        for u in pieces:
            if t + len(u.audio) / sc.RATE > seconds:
                windows.append((np.concatenate(chunk), words, language))
                chunk, words, t = [np.zeros(int(lead * sc.RATE), dtype=np.float32)], [], lead
            chunk += [u.audio * 0.5, np.zeros(int(gap * sc.RATE), dtype=np.float32)]
            words += u.words
            t += len(u.audio) / sc.RATE + gap
        if words:
            windows.append((np.concatenate(chunk), words, language))
    return windows


def word_errors(reference, hypothesis):
    d = list(range(len(hypothesis) + 1))
    for i, r in enumerate(reference, 1):
        prev, d[0] = d[0], i
        for j, h in enumerate(hypothesis, 1):
            prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (r != h))
    return d[len(hypothesis)]


@torch.no_grad()
def greedy(encoder, decoder, vocabulary, mel_of, audio, samples=whisper_mel.WINDOW_SAMPLES, prompt=None,
           language=None):
    """Language and words of one window: the language from the first position (or the one given), then
    greedy text; after previous text (`prompt`, ids) where one is given."""
    window = np.zeros(samples, dtype=np.float32)
    window[:len(audio)] = audio[:len(window)]
    encoded = encode_audio(encoder, mel_of(torch.from_numpy(window)[None]))
    row = vocabulary.row
    tokens = ([START_OF_PREVIOUS] + list(prompt) if prompt is not None else []) + [TOKENS.start_of_transcript]
    start = len(tokens) - 1
    first = decode_rows(decoder, torch.tensor([row[tokens]]), encoded, torch.ones(1, len(tokens)))[0, -1]
    detected = max(LANGUAGE_TOKENS, key=lambda k: float(first[row[LANGUAGE_TOKENS[k]]]))
    tokens.append(LANGUAGE_TOKENS[language or detected])
    second = decode_rows(decoder, torch.tensor([row[tokens]]), encoded, torch.ones(1, len(tokens)))[0, -1]
    task_right = vocabulary.ids[int(second.argmax())] == TOKENS.transcribe
    tokens.append(TOKENS.transcribe)
    words = []
    for _ in range(MAX_TOKENS):
        logits = decode_rows(decoder, torch.tensor([row[tokens]]), encoded, torch.ones(1, len(tokens)))[0, -1]
        token = vocabulary.ids[int(logits.argmax())]
        if token == TOKENS.end_of_text:
            break
        tokens.append(token)
    text = [t for t in tokens[start + 3:] if t < TOKENS.end_of_text]
    words += vocabulary.decode_words(text)
    return (detected, task_right), words


def held_out_prompt(vocabulary, language):
    """The prompt the service gives with the language set and a vocabulary prompt of three words."""
    words = list(sc.WORDS[language])
    text = ", ".join(words[k] for k in (3, 40, 77))
    automatic = AUTOMATIC_PROMPTS.get(language)
    return vocabulary.encode(automatic + " " + text if automatic else text)


def evaluate(encoder, decoder, vocabulary, mel_of, windows):
    """Per language: the word error rate with the language left to the model, and with it set and the
    service's prompt given (its automatic prompt, then a vocabulary prompt)."""
    encoder.eval()
    decoder.eval()
    figures = {}
    for language in ("en", "it"):
        errors = prompted_errors = total = right = count = tasks_right = 0
        for audio, words, lang in windows:
            if lang != language:
                continue
            (detected, task_right), hypothesis = greedy(encoder, decoder, vocabulary, mel_of, audio)
            errors += word_errors(words, hypothesis)
            _, hypothesis = greedy(encoder, decoder, vocabulary, mel_of, audio,
                                   prompt=held_out_prompt(vocabulary, language), language=language)
            prompted_errors += word_errors(words, hypothesis)
            total += len(words)
            right += detected == language
            tasks_right += task_right
            count += 1
        figures[language] = {"windows": count, "words": total, "wer": round(errors / max(1, total), 4),
                             "werPrompted": round(prompted_errors / max(1, total), 4),
                             "languageRight": right, "taskRight": tasks_right}
    encoder.train()
    decoder.train()
    return figures


# --- export ----------------------------------------------------------------------------------------------

def band_nodes(name, frames):
    """Nodes computing band_mask() into `name`: a constant of T * T floats would weigh megabytes."""
    def const(suffix, value):
        return helper.make_node("Constant", [], [f"{name}_{suffix}"], value=numpy_helper.from_array(
            np.array(value), f"{name}_{suffix}_value"))
    n = lambda suffix: f"{name}_{suffix}"  # noqa: E731
    return [
        const("start", np.int64(0)), const("limit", np.int64(frames)), const("delta", np.int64(1)),
        const("block", np.int64(BLOCK)), const("row_axis", np.array([1], dtype=np.int64)),
        const("column_axis", np.array([0], dtype=np.int64)), const("reach", np.int64(1)),
        const("outside", np.float32(-10000.0)),
        helper.make_node("Range", [n("start"), n("limit"), n("delta")], [n("frames")]),
        helper.make_node("Div", [n("frames"), n("block")], [n("blocks")]),
        helper.make_node("Unsqueeze", [n("blocks"), n("row_axis")], [n("rows")]),
        helper.make_node("Unsqueeze", [n("blocks"), n("column_axis")], [n("columns")]),
        helper.make_node("Sub", [n("rows"), n("columns")], [n("difference")]),
        helper.make_node("Abs", [n("difference")], [n("distance")]),
        helper.make_node("Greater", [n("distance"), n("reach")], [n("far")]),
        helper.make_node("Cast", [n("far")], [n("far_float")], to=onnx.TensorProto.FLOAT),
        helper.make_node("Mul", [n("far_float"), n("outside")], [name]),
    ]


def store_half(model):
    """The encoder's band mask computed by a few nodes instead of stored; the large weights in 16 bits."""
    graph = model.graph
    nodes, keep = [], []
    for init in graph.initializer:
        if init.data_type == onnx.TensorProto.FLOAT and list(init.dims) == [FRAMES, FRAMES]:
            nodes += band_nodes(init.name, FRAMES)
        else:
            keep.append(init)
    del graph.initializer[:]
    graph.initializer.extend(keep)
    existing = list(graph.node)
    del graph.node[:]
    graph.node.extend(nodes + existing)
    return bundle.half_weights(model)


def export(encoder, decoder, out):
    gen = wb.Generator.__new__(wb.Generator)
    gen.dims, gen.variant, gen.folder, gen.references = DIMS, "trained", out, False
    decoder.freeze()
    gen.encoder, gen.decoder = encoder.eval(), decoder.eval()
    original = wb.export

    def export_half(*args, **kwargs):
        return store_half(original(*args, **kwargs))

    wb.export = export_half
    try:
        gen.generate(out, True, ["mel", "encoder", "decoder", "prefill"])
    finally:
        wb.export = original
    for name in ("AudioEncoder", "TextDecoder", "TextDecoderContextPrefill"):
        path = os.path.join(out, f"{name}.mlmodelc", "coremldata.bin")
        with open(path, encoding="utf-8") as f:
            description = json.load(f)
        description["metadata"]["shortDescription"] = description["metadata"]["shortDescription"].replace(
            "(random weights)", "(trained on synthetic speech)")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(description, f, indent=2)
            f.write("\n")


# --- averaging the workers' gradients ---------------------------------------------------------------------

class SharedAverage:
    """The workers' gradients averaged through memory they share (mapped before they are forked) instead
    of over loopback sockets: each worker writes its gradient into its own row, and after a barrier sums its
    own slice of the columns over every row into the result, which all of them read after a second barrier.
    Each slice is summed by one worker, so every worker gets the same bits. The barrier also carries the
    training clock: worker 0 writes its progress beside its gradient, and all read it for their next step.
    A worker that dies leaves the others waiting at the barrier; the parent then stops them and ends the run
    with an error (wait_for_workers), and they end with the parent (end_with_parent)."""

    TIMEOUT = 900.0  # seconds; the checks of worker 0 (greedy decoding, saving the weights) take far less

    def __init__(self, context, workers, size):
        import mmap
        self.workers, self.size = workers, size
        self.chunk = -(-size // workers)
        floats = (workers + 1) * self.chunk * workers + workers + 1
        self.memory = mmap.mmap(-1, floats * 4)  # anonymous and shared: the forked workers see the same pages
        everything = torch.frombuffer(self.memory, dtype=torch.float32)
        span = self.chunk * workers
        self.rows = everything[:workers * span].view(workers, span)
        self.result = everything[workers * span:(workers + 1) * span]
        self.control = everything[(workers + 1) * span:]  # the progress, then a value per worker
        self.barrier = context.Barrier(workers, timeout=self.TIMEOUT)

    def average(self, rank, flat, progress=None):
        """The mean of every worker's `flat` (the same length in all), written over `flat`; with `progress`
        given by worker 0, returns the progress worker 0 gave (every worker gets the same)."""
        n = flat.numel()
        self.rows[rank, :n].copy_(flat)
        if rank == 0 and progress is not None:
            self.control[0] = progress
        self.barrier.wait()
        lo, hi = rank * self.chunk, min(n, (rank + 1) * self.chunk)
        if lo < hi:
            torch.sum(self.rows[:, lo:hi], dim=0, out=self.result[lo:hi])
            self.result[lo:hi] /= self.workers
        shared_progress = float(self.control[0])
        self.barrier.wait()
        flat.copy_(self.result[:n])
        return shared_progress

    def total(self, rank, value):
        """The sum of one value over the workers (every worker gets it)."""
        self.control[1 + rank] = value
        self.barrier.wait()
        out = float(self.control[1:1 + self.workers].double().sum())
        self.barrier.wait()
        return out


def _portable(value, to_numpy):
    """A batch's tensors as arrays (for a pipe) or back."""
    if isinstance(value, dict):
        return {k: _portable(v, to_numpy) for k, v in value.items()}
    if isinstance(value, (tuple, list)):
        return type(value)(_portable(v, to_numpy) for v in value)
    if to_numpy and isinstance(value, torch.Tensor):
        return value.numpy()
    if not to_numpy and isinstance(value, np.ndarray):
        return torch.from_numpy(value)
    return value


class DataAhead:
    """A worker's batches made one step ahead by a process of its own: the worker trains on one batch while
    the next is made, and the making runs on processor time the synchronous workers leave idle while they
    wait for the slowest. The batch for a step is made for the training clock of the step before (a stage's
    change comes one step late). If the maker fails the worker does too; if the worker ends, so does the
    maker."""

    def __init__(self, make_data):
        import multiprocessing
        self.connection, theirs = multiprocessing.Pipe()
        self.process = multiprocessing.get_context("fork").Process(target=self._serve,
                                                                   args=(make_data, theirs, self.connection),
                                                                   daemon=True)
        self.process.start()
        theirs.close()
        self.connection.send(0.0)

    @staticmethod
    def _serve(make_data, connection, workers_end):
        workers_end.close()  # so that the worker's end closing, when it ends in any way, ends this loop
        end_with_parent()
        # Only processor time no worker wants: at the same priority, the makers took the workers' cores during
        # their steps and the slowest worker set every step's pace (single sentences 7.7 steps a second
        # against 9.1 without them).
        try:
            os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
        except (AttributeError, OSError):
            os.nice(19)
        while True:
            try:
                progress = connection.recv()
            except EOFError:
                return
            if progress is None:
                return
            connection.send_bytes(pickle.dumps(_portable(make_data(progress), True), protocol=pickle.HIGHEST_PROTOCOL))

    def next(self, progress):
        """The batch made ahead, and the next one asked for at `progress`."""
        try:
            data = _portable(pickle.loads(self.connection.recv_bytes()), False)
        except EOFError:
            raise RuntimeError(f"the data process ended ({self.process.exitcode})") from None
        self.connection.send(progress)
        return data

    def close(self):
        """Ends the process; returns its processor seconds."""
        import resource
        self.connection.recv_bytes()  # the batch asked for last, which the process waits to hand over
        self.connection.send(None)
        self.process.join()
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        return usage.ru_utime + usage.ru_stime


def end_with_parent():
    """Ends this process when the one that forked it ends (a worker or a data maker left waiting at a
    barrier or a pipe would wait for ever)."""
    import ctypes
    import signal
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def wait_for_workers(processes, queue):
    """The result worker 0 puts in the queue; a worker that ends with an error first ends the run with an
    error (the others are stopped) rather than leaving the parent waiting. The others are stopped, not
    released from the barrier: a worker killed inside the barrier's wait may hold its lock."""
    while True:
        if not queue.empty():
            return queue.get()
        failed = [k for k, p in enumerate(processes) if p.exitcode not in (None, 0)]
        if failed or all(p.exitcode is not None for p in processes):
            for p in processes:
                if p.exitcode is None:
                    p.terminate()
            for p in processes:
                p.join(10)
                if p.exitcode is None:
                    p.kill()
                    p.join()
            codes = ", ".join(f"worker {k}: {p.exitcode}" for k, p in enumerate(processes))
            raise SystemExit(f"training failed ({codes})")
        time.sleep(0.5)


# --- main ------------------------------------------------------------------------------------------------

def run_settings(args):
    """The settings of a run, for its record (kept with every checkpoint too)."""
    return dict(peakLearningRate=args.peak_lr, warmup=args.warmup, finalLearningRateShare=args.final_lr,
                budgetSeconds=args.minutes * 60.0, plannedSteps=args.steps,
                workers=args.workers, threadsPerWorker=args.threads, precision=args.precision, batchSeconds=args.batch_seconds,
                guideWeight=args.guide_weight, wordGuide=args.word_guide, wordGuideAll=args.word_guide_all,
                wordTimes=args.word_times, augment=args.augment,
                augmentFrom=args.augment_from,
                wideFrom=args.wide_from,
                silentWindows=args.silent_windows, corruptInputs=args.corrupt_inputs,
                denseWindows=args.dense_windows, tightTails=args.tight_tails,
                cutSentences=args.cut_sentences, longWindows=args.long_windows, englishShare=args.english_share,
                phonemes=args.phonemes,
                averageFrom=args.average_from, averageEvery=args.average_every, averageLast=args.average_last,
                wideUtterances=args.wide_utterances, prompts=args.prompts,
                averageThrough=args.average_through, dataAhead=args.data_ahead,
                stages={"clips": args.clip_fraction, "short": args.short_fraction, "medium": args.medium_fraction})


def train_worker(rank, args, encoder, decoder, ctc, vocabulary, train, held, queue, shared_average=None, phonemes=None):
    """The training loop of one worker; with several, gradients are averaged after every step (over loopback,
    or through `shared_average`) and worker 0 decides when the time is up."""
    end_with_parent()
    torch.set_num_threads(args.threads)
    torch.set_flush_denormal(True)  # subnormal numbers send the arithmetic through the slow path
    # Products in bf16 (float32 weights, optimizer state, residual stream and losses, as autocast keeps them)
    # run on the processor's matrix unit or bf16 vector products through oneDNN, which must stay enabled for
    # them; the front end's convolutions run as products too (convolve_as_product).
    bf16 = args.precision == "bf16"
    torch.backends.mkldnn.enabled = bf16
    distributed = args.workers > 1 and shared_average is None
    if distributed:
        import torch.distributed as dist
        dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{args.port}", rank=rank,
                                world_size=args.workers)
    rng = np.random.default_rng(args.seed + 1000 * rank)
    mel_of = LogMel()
    maker = WindowMaker(train, vocabulary, rng, args.augment)
    every_voice = maker.by_language
    narrow = WindowMaker(train[:args.narrow_count], vocabulary, rng).by_language
    maker.silent_share = args.silent_windows
    maker.prompt_share = args.prompts
    maker.corrupt_share = args.corrupt_inputs
    maker.dense_share = args.dense_windows
    maker.tight_tail_share = args.tight_tails
    maker.cut_share = args.cut_sentences
    maker.english_share = args.english_share
    maker.word_times = args.word_times
    parameters = list(encoder.parameters()) + list(decoder.parameters()) + list(ctc.parameters())
    if phonemes is not None:
        parameters += list(phonemes.parameters())
    peak = args.peak_lr
    optimizer = torch.optim.AdamW(parameters, lr=peak, weight_decay=0.01, betas=(0.9, 0.98), foreach=True)
    budget = args.minutes * 60.0
    step = windows_seen = skipped = 0
    train_started = time.monotonic()
    log_loss = None
    modules = {"encoder": encoder, "decoder": decoder, "ctc": ctc}
    if phonemes is not None:
        modules["phonemes"] = phonemes
    averaged, averaged_count = None, 0  # the sum of the weights taken for the mean (see --average-from)
    averaged_step = None  # the step whose weights were taken last

    def add_to_mean(total, count):
        """The modules' current weights added to the sum kept for the mean."""
        if total is None:
            total = {part: {name: torch.zeros_like(value, dtype=torch.float64)
                            for name, value in module.state_dict().items() if value.is_floating_point()}
                     for part, module in modules.items()}
        for part, module in modules.items():
            for name, value in module.state_dict().items():
                if name in total[part]:
                    total[part][name] += value.double()
        return total, count + 1

    def make_data(progress):
        """A batch and its log-mel for the stage at `progress`."""
        # Curriculum: single sentences for the encoder's connectionist head alone, then windows holding one
        # or two sentences with timestamps for both heads (the encoder sees only the audio and a little
        # padding), then 15 s windows, then whole padded 30 s windows as the engine feeds them.
        # Easy speech first: the first training sentences (twenty variants at moderate rates and pitches)
        # without perturbation teach an encoder that tells held-out voices' words apart far sooner than the
        # whole variety from the start; the wider voices and the perturbation come later (--wide-from,
        # --augment-from).
        maker.augmenter.strength = args.augment if progress >= args.augment_from else 0.0
        maker.by_language = every_voice if progress >= args.wide_from else narrow
        if progress < args.clip_fraction:
            audio, ctc_targets, ctc_lengths, labels = clip_batch(maker, vocabulary, args.clips)
            with torch.no_grad():
                mel = maker.augmenter.mel(mel_of(audio))
            return {"stage": "clips", "size": audio.shape[0], "mel": mel, "ctc_targets": ctc_targets,
                    "ctc_lengths": ctc_lengths, "phoneme_labels": labels}
        if args.long_windows > 0 and progress < args.medium_fraction and rng.random() < args.long_windows:
            # Whole 30 s windows at a fixed share from the start of the windows: otherwise the decoder meets
            # the late half of a window, and its late positions, only in the last stage (its loss jumps there).
            seconds, ctc_weight = 30.0, 0.2
        elif progress < args.short_fraction:
            seconds, ctc_weight = float(rng.uniform(3.5, 8.0)), 0.5
        elif progress < args.medium_fraction:
            seconds, ctc_weight = 15.0, 0.3
        else:
            seconds, ctc_weight = 30.0, 0.2
        stage = f"{seconds:.0f} s windows"
        size = max(1, int(round(args.batch_seconds / seconds)))
        seconds = round(seconds * sc.RATE / WINDOW_QUANTUM) * WINDOW_QUANTUM / sc.RATE
        audio, *rest, labels = batch(maker, vocabulary, size, seconds)
        with torch.no_grad():
            mel = maker.augmenter.mel(mel_of(audio))
        return {"stage": stage, "size": size, "mel": mel, "batch": rest, "ctc_weight": ctc_weight,
                "phoneme_labels": labels}

    next_clock = 0.0  # through the shared memory: worker 0's clock at the last average
    ahead = DataAhead(make_data) if args.data_ahead else None
    while True:
        # Worker 0's clock, the same in every worker; the stages and the learning rate follow it, or the step
        # count when the run has a planned number of steps (--steps: the same steps in every run of a seed,
        # the clock only ending a run that would overrun its time).
        clock = torch.tensor([(time.monotonic() - train_started) / budget])
        if distributed:
            dist.broadcast(clock, 0)
        clock = next_clock if shared_average is not None else float(clock)
        if clock >= 1.0 or (args.steps and step >= args.steps):
            break
        progress = step / args.steps if args.steps else clock
        cosine = 0.5 * (1 + math.cos(math.pi * progress))
        lr_scale = min(1.0, (step + 1) / args.warmup) * (args.final_lr + (1.0 - args.final_lr) * cosine)
        for group in optimizer.param_groups:
            group["lr"] = peak * lr_scale
        data = ahead.next(progress) if ahead else make_data(progress)
        stage, size = data["stage"], data["size"]
        phoneme_weight = args.phonemes * (1.0 if stage == "clips" else data["ctc_weight"])
        if stage == "clips":
            loss = training_loss(encoder, decoder, ctc, data["mel"], None, None, None, None, data["ctc_targets"],
                                 data["ctc_lengths"], None, None, None, 0.0, False, 1.0, bf16, phonemes,
                                 data["phoneme_labels"], phoneme_weight)
        else:
            (inputs, targets, weights, cross, ctc_targets, ctc_lengths, inside, near, guided) = data["batch"]
            guide_weight = args.guide_weight * max(0.1, 1.0 - progress)
            loss = training_loss(encoder, decoder, ctc, data["mel"], inputs, targets, weights, cross, ctc_targets,
                                 ctc_lengths, inside, near, guided, guide_weight,
                                 2 if args.word_guide_all else int(args.word_guide), data["ctc_weight"],
                                 bf16, phonemes, data["phoneme_labels"], phoneme_weight)
        optimizer.zero_grad()
        loss.backward()
        if distributed or shared_average is not None:
            grads = [p.grad for p in parameters if p.grad is not None]  # the decoder has none on sentences alone
            flat = torch.cat([g.reshape(-1) for g in grads])
            if shared_average is not None:
                next_clock = shared_average.average(rank, flat, (time.monotonic() - train_started) / budget)
            else:
                dist.all_reduce(flat)
                flat /= args.workers
            offset = 0
            for g in grads:
                g.copy_(flat[offset:offset + g.numel()].view_as(g))
                offset += g.numel()
        # A step whose gradient is not finite anywhere (every worker sees the same averaged gradient) is
        # left out rather than spoiling the weights.
        norm = torch.nn.utils.clip_grad_norm_(parameters, 1.0)
        if bool(torch.isfinite(norm)):
            optimizer.step()
        else:
            skipped += 1
        step += 1
        windows_seen += size * args.workers
        if rank == 0 and args.average_from and progress >= args.average_from and step % args.average_every == 0:
            averaged, averaged_count = add_to_mean(averaged, averaged_count)
            averaged_step = step
        if math.isfinite(float(loss)):
            log_loss = float(loss) if log_loss is None else 0.95 * log_loss + 0.05 * float(loss)
        if rank == 0 and step % 10 == 0:
            print(f"step {step} ({clock * budget:.0f} s, {stage}): loss {log_loss:.3f}"
                  f" ({skipped} steps left out)", flush=True)
        if rank == 0 and args.check_every and step % args.check_every == 0:
            # Whether the encoder and the decoder's attention found the words: held-out sentences decoded
            # greedily by both heads.
            encoder.eval()
            with torch.no_grad():
                # The connectionist head's word error over a few dozen held-out sentences: when the encoder
                # leaves the all-blank start, and how well it tells the words apart.
                errors = total = 0
                held_loss = []
                for k, u in enumerate(held[:CTC_CHECK_SENTENCES]):
                    clip = np.zeros(-(-(len(u.audio) + 8000) // WINDOW_QUANTUM) * WINDOW_QUANTUM, dtype=np.float32)
                    clip[4000:4000 + len(u.audio)] = u.audio * 0.5
                    encoded = encode_audio(encoder, mel_of(torch.from_numpy(clip)[None]))
                    heard = ctc_greedy(ctc, encoded, vocabulary)
                    labels = torch.tensor([vocabulary.ctc_labels(u.language, u.words)])
                    held_loss.append(float(F.ctc_loss(
                        F.log_softmax(ctc(encoded), dim=-1).transpose(0, 1), labels,
                        torch.tensor([encoded.shape[1]]), torch.tensor([labels.shape[1]]), zero_infinity=True)))
                    errors += word_errors(u.words, heard)
                    total += len(u.words)
                    if k < 2:
                        print(f"  check: {' '.join(u.words)} | ctc: {' '.join(heard)}", flush=True)
                        if stage != "clips":
                            _, words = greedy(encoder, decoder, vocabulary, mel_of, clip, samples=len(clip))
                            print(f"  decoder: {' '.join(words)}", flush=True)
                print(f"  ctc word error rate {errors / max(1, total):.3f}, loss {np.mean(held_loss):.3f}"
                      f" ({clock * budget:.0f} s)", flush=True)
                if stage != "clips":
                    # A whole held-out window, where a decoder that loses its place drifts.
                    audio, words, _ = held_out_windows(held)[0]
                    (_, task_right), hypothesis = greedy(encoder, decoder, vocabulary, mel_of, audio)
                    print(f"  held-out window: word error rate {word_errors(words, hypothesis) / len(words):.3f}"
                          f", task {'right' if task_right else 'wrong'}", flush=True)
                    if args.prompts > 0:  # an Italian one after the service's prompt
                        audio, words, language = [w for w in held_out_windows(held) if w[2] == "it"][0]
                        _, hypothesis = greedy(encoder, decoder, vocabulary, mel_of, audio,
                                               prompt=held_out_prompt(vocabulary, language), language=language)
                        print(f"  prompted window: word error rate {word_errors(words, hypothesis) / len(words):.3f}",
                              flush=True)
            encoder.train()
            decoder.train()
            if args.keep_weights:  # the latest weights, for a look through the engine while training goes on
                run = {"steps": step, "stepsLeftOut": skipped, "windows": windows_seen,
                       "seconds": time.monotonic() - train_started, "cpuSeconds": time.process_time() * args.workers,
                       "utterances": len(train), "unfinished": True, **run_settings(args)}
                torch.save({**{part: module.state_dict() for part, module in modules.items()},
                            "runs": args.previous_runs + [run], "dataSeconds": args.data_seconds, "heads": DIMS.heads},
                           args.keep_weights)
    shared = {"steps": step, "stepsLeftOut": skipped, "windows": windows_seen, "seconds": time.monotonic() - train_started,
              "cpuSeconds": time.process_time() + (ahead.close() if ahead else 0.0)}
    if rank == 0 and averaged_count and args.average_last and averaged_step != step:
        averaged, averaged_count = add_to_mean(averaged, averaged_count)
    if averaged_count:
        # The mean of the weights of the run's last stretch (taken every --average-every steps) replaces the
        # last weights, which differ from it by the noise of their last steps; the last ones are kept beside.
        if args.keep_weights:
            torch.save({**{part: module.state_dict() for part, module in modules.items()},
                        "runs": args.previous_runs + [{**shared, "cpuSeconds": shared["cpuSeconds"] * args.workers,
                                                        "unfinished": True, **run_settings(args)}],
                        "dataSeconds": args.data_seconds, "heads": DIMS.heads}, last_weights_file(args.keep_weights))
        for part, module in modules.items():
            state = module.state_dict()
            for name, total in averaged[part].items():
                state[name] = (total / averaged_count).to(state[name].dtype)
            module.load_state_dict(state)
        shared["checkpointsAveraged"] = averaged_count
    if distributed:  # the processor time of every worker
        total = torch.tensor([shared["cpuSeconds"]], dtype=torch.float64)
        dist.all_reduce(total)
        shared["cpuSeconds"] = float(total)
    elif shared_average is not None:
        shared["cpuSeconds"] = shared_average.total(rank, shared["cpuSeconds"])
    if distributed:
        dist.destroy_process_group()
    if distributed or shared_average is not None:
        if rank == 0:
            buffer = io.BytesIO()
            torch.save({part: module.state_dict() for part, module in modules.items()}, buffer)
            queue.put((buffer.getvalue(), shared))
    return shared


def training_loss(encoder, decoder, ctc, mel, inputs, targets, weights, cross, ctc_targets, ctc_lengths, inside,
                  near, guided, guide_weight, word_guide, ctc_weight, bf16, phonemes=None, phoneme_labels=None,
                  phoneme_weight=0.0):
    """The loss of one step: the decoder's (see decoder_loss; none for single sentences, where `inputs` is
    None), the encoder's connectionist loss weighted by ctc_weight and, with a phoneme head, its
    cross-entropy against the states' phoneme labels weighted by phoneme_weight."""
    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
        encoded = encode_audio(encoder, mel)
    loss = 0.0
    if inputs is not None:
        loss = decoder_loss(decoder, encoded, inputs, targets, weights, cross, inside, near, guided, guide_weight,
                            word_guide, bf16)
    frames = torch.full((mel.shape[0],), encoded.shape[1], dtype=torch.long)
    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
        ctc_logits = ctc(encoded)
    ctc_log_probs = F.log_softmax(ctc_logits.float(), dim=-1).transpose(0, 1)  # [T, B, text rows + 1]
    loss = loss + ctc_weight * F.ctc_loss(ctc_log_probs, ctc_targets, frames, ctc_lengths, zero_infinity=True)
    if phonemes is not None and phoneme_weight > 0:
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
            phoneme_logits = phonemes(encoded)
        loss = loss + phoneme_weight * F.cross_entropy(phoneme_logits.float().reshape(-1, phoneme_logits.shape[-1]),
                                                       phoneme_labels.reshape(-1), ignore_index=IGNORED)
    return loss


def decoder_loss(decoder, encoded, inputs, targets, weights, cross, inside, near, guided, guide_weight, word_guide,
                 bf16):
    """The teacher-forced cross-entropy of a window batch (see batch), with the cross-attention guide."""
    attention = []
    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=bf16):
        logits = decode_rows(decoder, inputs, encoded, cross, attention)
    logits = logits.float()
    attention = [looks.float() for looks in attention]
    losses = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), targets.reshape(-1), reduction="none")
    loss = (losses * weights.reshape(-1)).sum() / weights.sum()
    if guide_weight > 0:
        # Every cross-attention head is pulled toward the audio of the sentence the next token belongs to (the
        # planned spans), less and less as training goes on: where the words are, not only what they are, so
        # the decoder does not lose its place late in a window.
        # With word_guide 2 every head is held to each word's own part instead.
        where = near if word_guide == 2 else inside
        mass = torch.stack([(looks * where[:, None]).sum(-1) for looks in attention])  # [L, B, H, S]
        if word_guide == 1:
            # The alignment heads, which the engine reads word times from, to each word's own part.
            for layer, head in DIMS.alignment():
                mass[layer, :, head] = (attention[layer][:, head] * near).sum(-1)
        misses = -torch.log(mass.clamp(min=1e-4)).mean(dim=(0, 2))  # [B, S]
        loss = loss + guide_weight * (misses * guided).sum() / guided.sum().clamp(min=1.0)
    return loss


def last_weights_file(path):
    """Where a run that averages its last weights keeps the last ones themselves."""
    stem, extension = os.path.splitext(path)
    return f"{stem}-last{extension}"


def widened(state, decoder):
    """A kept decoder's weights for this vocabulary: rows added since (those for prompts, after the others)
    start small and random, and the id maps are this vocabulary's."""
    state = dict(state)
    kept = state["rows"]
    if kept.shape[0] < decoder.rows.shape[0]:
        rows = decoder.rows.detach().clone()
        rows[:kept.shape[0]] = kept.to(rows.dtype)
        state["rows"] = rows
    for name in ("row_of_id", "used_ids"):
        state[name] = getattr(decoder, name)
    return state


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--minutes", type=float, default=20.0, help="training time budget")
    parser.add_argument("--steps", type=int, default=0,
                        help="planned steps: the stages and the learning rate follow the step count instead of the"
                             " clock, so a seed's runs take the same steps (--minutes still ends an overrun); the"
                             " shares of the time below (stages, --augment-from, --wide-from, --average-from) are"
                             " then shares of these steps")
    # On a processor with a bf16 matrix unit, bf16 makes one worker's step 1.7 times as fast, but eight
    # workers side by side run no faster than in float32 (their step times spread twice as wide, and every
    # step waits for the slowest): float32 stays the default. With bf16 vector products and no matrix unit,
    # eight workers side by side take half float32's time on 30 s windows (bench/ML/speech_step_timing.py).
    parser.add_argument("--precision", choices=("bf16", "float32"), default="float32",
                        help="the training products: bf16 under autocast (float32 weights and losses), or float32")
    parser.add_argument("--threads", type=int, default=1, help="torch threads of each worker")
    parser.add_argument("--workers", type=int, default=6, help="data-parallel training processes")
    parser.add_argument("--batch-seconds", type=float, default=30.0, help="seconds of windows per worker and step")
    parser.add_argument("--check-every", type=int, default=100, help="steps between greedy checks (0: none)")
    parser.add_argument("--port", type=int, default=29517)
    parser.add_argument("--data-ahead", action="store_true",
                        help="each worker's batches made one step ahead by a process of its own")
    # Through shared memory the workers spend 40% less time in the kernel and make 6-18% more steps in 20
    # minutes than over loopback, with the same average within float rounding.
    parser.add_argument("--average-through", choices=("loopback", "memory"), default="memory",
                        help="how the workers' gradients are averaged: shared memory, or gloo over loopback sockets")
    parser.add_argument("--seed", type=int, default=20261212)
    parser.add_argument("--utterances", type=int, default=5000)
    parser.add_argument("--clip-fraction", type=float, default=0.25, help="end of the time on single sentences")
    parser.add_argument("--clips", type=int, default=6, help="sentences per worker and step on single sentences")
    parser.add_argument("--short-fraction", type=float, default=0.5, help="end of the time on short windows")
    parser.add_argument("--medium-fraction", type=float, default=0.75, help="end of the time on 15 s windows")
    parser.add_argument("--keep-weights", help="file receiving the trained weights")
    parser.add_argument("--no-evaluation", action="store_true", help="export without the held-out figures")
    parser.add_argument("--corpus-cache", help="file keeping the synthesized training speech between runs")
    parser.add_argument("--wide-utterances", type=int, default=0,
                        help="more training sentences spoken by every training variant, with wider rates and pitches")
    parser.add_argument("--wide-cache", help="file keeping the wider training speech between runs")
    parser.add_argument("--silent-windows", type=float, default=0.0, help="share of windows without a sentence")
    parser.add_argument("--prompts", type=float, default=0.0,
                        help="share of the windows decoded without a prefill that follow previous text")
    parser.add_argument("--corrupt-inputs", type=float, default=0.0,
                        help="share of the decoder's input text tokens replaced by random ones")
    parser.add_argument("--dense-windows", type=float, default=0.0,
                        help="share of windows whose sentences follow each other closely (0.15-0.5 s pauses)")
    parser.add_argument("--tight-tails", type=float, default=0.0,
                        help="share of the windows opening on an earlier sentence's last moments whose first "
                        "sentence follows them at once (0-0.08 s)")
    parser.add_argument("--cut-sentences", type=float, default=0.0,
                        help="share of the windows that open inside a sentence, and of those that stop inside one "
                             "(word starts from espeak-ng's phoneme times)")
    parser.add_argument("--english-share", type=float, default=0.5,
                        help="share of the windows and sentences in English (the rest in Italian)")
    parser.add_argument("--phonemes", type=float, default=0.0,
                        help="weight of the encoder's phoneme labels (espeak-ng's phoneme times) beside its "
                             "connectionist loss (0: none)")
    parser.add_argument("--long-windows", type=float, default=0.0,
                        help="share of a worker's steps on 30 s windows before the 30 s stage")
    parser.add_argument("--augment", type=float, default=0.0,
                        help="how often sentences, windows and log-mels are perturbed (0: never, 1: often)")
    parser.add_argument("--augment-from", type=float, default=0.0,
                        help="share of the time before which nothing is perturbed")
    parser.add_argument("--wide-from", type=float, default=0.0,
                        help="share of the time before which only the first training sentences (not the wider ones) are used")
    parser.add_argument("--from-weights", help="skip training: weights kept by an earlier run")
    parser.add_argument("--resume", help="train on from weights kept by an earlier run")
    parser.add_argument("--guide-weight", type=float, default=0.5,
                        help="weight of the cross-attention guide toward each token's sentence at the start")
    parser.add_argument("--word-guide", action="store_true",
                        help="hold the alignment heads to each word's guessed place rather than its sentence")
    parser.add_argument("--word-guide-all", action="store_true",
                        help="hold every cross-attention head to each word's place rather than its sentence")
    parser.add_argument("--word-times", action="store_true",
                        help="place the words of the guide at their spoken starts (espeak-ng's phoneme times, "
                             "with --cut-sentences) rather than by their letters")
    parser.add_argument("--peak-lr", type=float, default=1.5e-3)
    parser.add_argument("--warmup", type=int, default=200, help="steps of rising learning rate")
    parser.add_argument("--final-lr", type=float, default=0.05,
                        help="the learning rate at the end of the cosine, as a share of the peak")
    parser.add_argument("--average-from", type=float, default=0.0,
                        help="share of the time after which the weights are averaged into the result (0: the last)")
    parser.add_argument("--average-every", type=int, default=20, help="steps between the weights averaged")
    parser.add_argument("--average-last", action="store_true",
                        help="the last weights join the mean too (when they were not taken on the way)")
    parser.add_argument("--width", type=int, default=128, help="the model's width")
    parser.add_argument("--heads", type=int, default=4, help="attention heads of every layer")
    parser.add_argument("--encoder-layers", type=int, default=3)
    parser.add_argument("--decoder-layers", type=int, default=2)
    parser.add_argument("--pilot", action="store_true", help="a few minutes, few utterances: checks the road")
    args = parser.parse_args(argv)
    if args.steps < 0:
        parser.error("--steps takes a number of steps, or 0 to follow the clock")
    if not 0.0 <= args.english_share <= 1.0:
        parser.error("--english-share takes a share between 0 and 1")
    if args.word_times and args.cut_sentences <= 0:
        parser.error("--word-times needs the words' spoken starts, which --cut-sentences aligns")
    if args.from_weights or args.resume:  # the kept model's size
        kept_dims = dims_of(torch.load(args.from_weights or args.resume))
        args.width, args.heads = kept_dims["width"], kept_dims["heads"]
        args.encoder_layers, args.decoder_layers = kept_dims["encoder_layers"], kept_dims["decoder_layers"]
    set_dims(args.width, args.heads, args.encoder_layers, args.decoder_layers)
    if args.pilot:
        args.utterances = min(args.utterances, 400)
    # One thread until the workers are forked (a used OpenMP pool does not survive a fork).
    torch.set_num_threads(1 if args.workers > 1 else args.threads)
    torch.set_flush_denormal(True)
    torch.manual_seed(args.seed)
    os.makedirs(args.out, exist_ok=True)

    started = time.monotonic()
    vocabulary = Vocabulary(sc.Tokenizer())
    synthesis_threads = max(args.threads, args.workers)
    train = []
    args.narrow_count = None  # the first training sentences, before the wider ones (all of them without those)
    if args.corpus_cache and os.path.exists(args.corpus_cache) and not args.from_weights:
        with open(args.corpus_cache, "rb") as f:
            train = pickle.load(f)
    elif not args.from_weights:
        train = sc.synthesize_all(sc.random_utterances(args.utterances, sc.TRAIN_VARIANTS, args.seed),
                                  synthesis_threads, phonemes=args.phonemes > 0)
        if args.corpus_cache:
            with open(args.corpus_cache, "wb") as f:
                pickle.dump(train, f)
    if args.wide_utterances and not args.from_weights:
        if args.wide_cache and os.path.exists(args.wide_cache):
            with open(args.wide_cache, "rb") as f:
                wide = pickle.load(f)
        else:
            wide = sc.synthesize_all(sc.random_utterances(args.wide_utterances, sc.ALL_TRAIN_VARIANTS, args.seed + 100,
                                                          wide=True), synthesis_threads, phonemes=args.phonemes > 0)
            for u in wide:
                u.audio = u.audio.astype(np.float16)
            if args.wide_cache:
                with open(args.wide_cache, "wb") as f:
                    pickle.dump(wide, f)
        args.narrow_count = len(train)
        train += wide
    held = sc.synthesize_all(sc.random_utterances(8 if args.pilot else 60, sc.HELD_OUT_VARIANTS, args.seed + 1), synthesis_threads)
    for u in train:  # kept in 16 bits (half the memory the forked workers share); read as float32 when used
        u.audio = u.audio.astype(np.float16)
    data_seconds = time.monotonic() - started
    print(f"data: {len(train)} training and {len(held)} held-out utterances in {data_seconds:.0f} s", flush=True)

    encoder = CompactAudioEncoder(DIMS, half_io=True)
    decoder = CompactDecoderWeights(DIMS, vocabulary)
    # A training-only head reading the text off the encoder's frames (not exported): it teaches the encoder
    # to tell the words apart long before the decoder's attention finds them on its own.
    ctc = nn.Linear(DIMS.width, vocabulary.text_count + 1)
    # Another training-only head, with --phonemes: each state's phoneme, where espeak-ng said it (labels for
    # every state from the first step, where the connectionist loss first has to find where the words lie).
    phonemes = None
    if args.phonemes > 0 and not args.from_weights:
        if any(getattr(u, "phonemes", None) is None for u in train):
            raise SystemExit("--phonemes needs speech synthesized with its phoneme times: give --corpus-cache and "
                             "--wide-cache files that do not exist yet")
        inventory = Phonemes(train)
        phonemes = nn.Linear(DIMS.width, len(inventory))
        print(f"phonemes: {len(inventory) - 1} in both languages", flush=True)
    if args.cut_sentences > 0 and not args.from_weights:
        if phonemes is None:
            raise SystemExit("--cut-sentences needs the phoneme times: give --phonemes")
        aligning = time.monotonic()
        sc.word_starts_all(train, sc.word_lexicon(synthesis_threads), synthesis_threads)
        known = sum(getattr(u, "word_start_times", None) is not None for u in train)
        data_seconds += time.monotonic() - aligning
        print(f"word starts: {known} of {len(train)} sentences in {time.monotonic() - aligning:.0f} s", flush=True)
    shared = {}
    runs = []
    if args.from_weights or args.resume:  # weights kept by an earlier run: export again, or train on
        kept = torch.load(args.from_weights or args.resume)
        encoder.load_state_dict(kept["encoder"])
        decoder.load_state_dict(widened(kept["decoder"], decoder))
        if "ctc" in kept:
            ctc.load_state_dict(kept["ctc"])
        if phonemes is not None and "phonemes" in kept and kept["phonemes"]["weight"].shape == phonemes.weight.shape:
            phonemes.load_state_dict(kept["phonemes"])
        runs = kept["runs"]
        data_seconds += kept["dataSeconds"]
    args.previous_runs, args.data_seconds = runs, data_seconds
    if args.from_weights:
        pass
    elif args.workers > 1:
        # Data-parallel workers (one thread each) forked with the utterances; worker 0 holds the result.
        context = torch.multiprocessing.get_context("fork")
        queue = context.SimpleQueue()
        shared_average = None
        if args.average_through == "memory":
            size = sum(p.numel() for module in (encoder, decoder, ctc, phonemes) if module is not None
                       for p in module.parameters())
            shared_average = SharedAverage(context, args.workers, size)
        processes = [context.Process(target=train_worker,
                                     args=(rank, args, encoder, decoder, ctc, vocabulary, train, held, queue,
                                           shared_average, phonemes))
                     for rank in range(args.workers)]
        for process in processes:
            process.start()
        state, shared = wait_for_workers(processes, queue)
        state = torch.load(io.BytesIO(state))
        ctc.load_state_dict(state["ctc"])
        if phonemes is not None:
            phonemes.load_state_dict(state["phonemes"])
        for process in processes:
            process.join()
        encoder.load_state_dict(state["encoder"])
        decoder.load_state_dict(state["decoder"])
    else:
        shared = train_worker(0, args, encoder, decoder, ctc, vocabulary, train, held, None, phonemes=phonemes)
    if not args.from_weights:
        shared.update(utterances=len(train), **run_settings(args))
        runs.append(shared)
    step, windows_seen = sum(r["steps"] for r in runs), sum(r["windows"] for r in runs)
    train_seconds, cpu_seconds = sum(r["seconds"] for r in runs), sum(r["cpuSeconds"] for r in runs)
    if args.keep_weights:
        torch.save({"encoder": encoder.state_dict(), "decoder": decoder.state_dict(), "ctc": ctc.state_dict(),
                    **({"phonemes": phonemes.state_dict()} if phonemes is not None else {}), "runs": runs,
                    "dataSeconds": data_seconds, "heads": DIMS.heads}, args.keep_weights)
    mel_of = LogMel()
    print(f"trained {step} steps ({windows_seen} windows) in {train_seconds:.0f} s", flush=True)

    figures = {} if args.no_evaluation else evaluate(encoder, decoder, vocabulary, mel_of, held_out_windows(held))
    print(f"held-out: {json.dumps(figures)}", flush=True)
    export(encoder, decoder, args.out)
    record = {
        "model": {"mels": DIMS.n_mels, "width": DIMS.width, "heads": DIMS.heads,
                  "encoderLayers": DIMS.encoder_layers, "decoderLayers": DIMS.decoder_layers,
                  "vocabulary": DIMS.vocab, "embeddingRows": len(vocabulary.ids),
                  "encoderStateFrames": STRIDE, "attentionBlockStates": BLOCK,
                  "alignmentHeads": [list(p) for p in DIMS.alignment()]},
        "data": {"languages": sorted(sc.WORDS), "words": {k: len(v) for k, v in sc.WORDS.items()},
                 "trainingUtterances": runs[-1].get("utterances", len(train)) if runs else 0, "trainingVariants": sc.ALL_TRAIN_VARIANTS if args.wide_utterances else sc.TRAIN_VARIANTS,
                 "heldOutVariants": sc.HELD_OUT_VARIANTS, "dataSeconds": round(data_seconds, 1)},
        "training": {"seed": args.seed, "runs": runs, "cpuSeconds": round(cpu_seconds, 1),
                     "steps": step, "windows": windows_seen,
                     "seconds": round(train_seconds, 1), "shortWindowShare": args.short_fraction,
                     "pilot": args.pilot, "torch": torch.__version__},
        "heldOut": figures,
    }
    with open(os.path.join(args.out, "training.json"), "w", encoding="utf-8") as f:
        json.dump(record, f, indent=2)
        f.write("\n")
    print(f"written to {args.out} in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
