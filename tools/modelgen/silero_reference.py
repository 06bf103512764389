"""Reference speech probabilities of the public Silero VAD ONNX files, computed with onnx_numpy.py (our NumPy
interpreter, float64 inside), for the runtime's tests of published files.

    /usr/bin/python3 tools/modelgen/silero_reference.py OUT.json AUDIO.wav MODEL.onnx[=LABEL] ...

The audio (16 kHz mono, 16-bit) goes through each model in windows of 512 samples, as the models are used:
files with one "state" input see the last 64 samples of the previous window before each window (576 in all)
and carry "stateN" over; the older files with "h" and "c" carry those and see the window alone.
"""

import hashlib
import json
import sys
import wave

import numpy as np
import onnx

import onnx_numpy

WINDOW = 512
CONTEXT = 64
RATE = 16000


def read_audio(path):
    with wave.open(path, "rb") as w:
        if w.getframerate() != RATE or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise SystemExit(f"{path}: expected 16 kHz mono 16-bit")
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return samples.astype(np.float32) / 32768.0


def probabilities(model, audio):
    names = [i.name for i in model.graph.input]
    windows = len(audio) // WINDOW
    out = []
    if "state" in names:
        state = np.zeros((2, 1, 128), np.float32)
        context = np.zeros(CONTEXT, np.float32)
        for k in range(windows):
            chunk = audio[k * WINDOW:(k + 1) * WINDOW]
            feeds = {"input": np.concatenate([context, chunk])[None, :], "state": state}
            if "sr" in names:
                feeds["sr"] = np.array(RATE, np.int64)
            result = onnx_numpy.run(model, feeds)
            out.append(float(result["output"].reshape(-1)[0]))
            state = result["stateN"].astype(np.float32)
            context = chunk[-CONTEXT:]
    else:
        h = np.zeros((2, 1, 64), np.float32)
        c = np.zeros((2, 1, 64), np.float32)
        for k in range(windows):
            feeds = {"input": audio[k * WINDOW:(k + 1) * WINDOW][None, :], "sr": np.array(RATE, np.int64),
                     "h": h, "c": c}
            result = onnx_numpy.run(model, feeds)
            out.append(float(result["output"].reshape(-1)[0]))
            h, c = result["hn"].astype(np.float32), result["cn"].astype(np.float32)
    return out


def main():
    target, audio_path, models = sys.argv[1], sys.argv[2], sys.argv[3:]
    audio = read_audio(audio_path)
    files = {}
    for entry in models:
        path, _, label = entry.partition("=")
        data = open(path, "rb").read()
        model = onnx.load_from_string(data)
        files[label or path.rsplit("/", 1)[-1]] = {
            "sha256": hashlib.sha256(data).hexdigest(),
            "probabilities": [round(p, 7) for p in probabilities(model, audio)],
        }
        print(entry, "done", file=sys.stderr)
    with open(target, "w") as f:
        json.dump({"window": WINDOW, "context": CONTEXT, "rate": RATE, "files": files}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
