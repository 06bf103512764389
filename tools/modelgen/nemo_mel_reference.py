#!/usr/bin/python3
"""Writes spoken audio (espeak-ng, 16 kHz) and its NeMo-style log-mel features computed by NumPy in double
precision, as the reference of the engine's own front end.

  nemo_mel_reference.py --out DIR

DIR/speech.f32      the audio, raw little-endian float32
DIR/speech.mel.f32  computeFlat of the whole audio with no previous sample: [128, frames], band-major
DIR/speech.tail.mel.f32  computeFlat of the audio after sample 8000, given sample 7999 as the previous one
DIR/filterbank.f32  the 128 x 257 Slaney filterbank (float32 arithmetic, as the engine builds it)
DIR/reference.json  frame counts
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

SAMPLE_RATE = 16000
N_FFT = 512
HOP = 160
WIN = 400
N_MELS = 128
PREEMPH = 0.97
GUARD = 2.0 ** -24
TAIL_START = 8000


def speech(text="Recording a short test of the speech front end, one two three."):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "speech.wav")
        raw = os.path.join(tmp, "speech.f32")
        subprocess.run(["espeak-ng", "-w", wav, text], check=True)
        subprocess.run(["sox", wav, "-r", str(SAMPLE_RATE), "-c", "1", "-e", "floating-point", "-b", "32",
                        "-t", "raw", raw], check=True)
        return np.fromfile(raw, dtype="<f4")


def filterbank():
    f32 = np.float32
    mel_break, log_step, hz_per_mel = f32(15.000001), f32(0.068751775), f32(66.666664)

    def hz_to_mel(f):
        return f / hz_per_mel if f < 1000 else mel_break + f32(np.log(f32(f / f32(1000)))) / log_step

    def mel_to_hz(m):
        return f32(1000) * f32(np.exp(f32((m - mel_break) * log_step))) if m >= mel_break else hz_per_mel * m

    low, high = hz_to_mel(f32(0)), hz_to_mel(f32(8000))
    hz = [mel_to_hz(f32(low + (high - low) * f32(i) / f32(N_MELS + 1))) for i in range(N_MELS + 2)]
    bank = np.zeros((N_MELS, N_FFT // 2 + 1), dtype=np.float32)
    for m in range(N_MELS):
        left, centre, right = hz[m], hz[m + 1], hz[m + 2]
        norm = f32(2) / (right - left)
        for k in range(N_FFT // 2 + 1):
            b = f32(SAMPLE_RATE) * f32(k) / f32(N_FFT)
            if left <= b < centre:
                bank[m, k] = norm * (b - left) / (centre - left)
            elif centre <= b <= right:
                bank[m, k] = norm * (right - b) / (right - centre)
    return bank


def compute_flat(audio, previous, bank):
    x = audio.astype(np.float64)
    n = len(x)
    y = np.empty(n)
    y[0] = x[0] - PREEMPH * previous
    y[1:] = x[1:] - PREEMPH * x[:-1]
    padded = np.zeros(n + N_FFT)
    padded[N_FFT // 2:N_FFT // 2 + n] = y
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(WIN) / (WIN - 1)))
    frames = (n + N_FFT - WIN) // HOP + 1
    offset = (N_FFT - WIN) // 2
    out = np.zeros((N_MELS, frames))
    for t in range(frames):
        frame = np.zeros(N_FFT)
        start = t * HOP + offset
        piece = padded[start:start + WIN]
        frame[offset:offset + len(piece)] = piece * window[:len(piece)]
        power = np.abs(np.fft.rfft(frame)) ** 2
        out[:, t] = np.log(bank.astype(np.float64) @ power + GUARD)
    return out.astype(np.float32)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    audio = speech()
    bank = filterbank()
    whole = compute_flat(audio, 0.0, bank)
    tail = compute_flat(audio[TAIL_START:], float(audio[TAIL_START - 1]), bank)
    audio.astype("<f4").tofile(os.path.join(args.out, "speech.f32"))
    whole.astype("<f4").tofile(os.path.join(args.out, "speech.mel.f32"))
    tail.astype("<f4").tofile(os.path.join(args.out, "speech.tail.mel.f32"))
    bank.astype("<f4").tofile(os.path.join(args.out, "filterbank.f32"))
    with open(os.path.join(args.out, "reference.json"), "w", encoding="utf-8") as f:
        json.dump({"samples": int(len(audio)), "frames": int(whole.shape[1]), "tailStart": TAIL_START,
                   "tailFrames": int(tail.shape[1])}, f, indent=2)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
