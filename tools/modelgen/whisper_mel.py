#!/usr/bin/python3
"""Whisper's log-mel spectrogram as an ONNX model bundle, with a NumPy reference of the same computation.

The model maps one window of 16 kHz samples ("audio", [480000] float32) to the log-mel features the audio
encoder expects ("melspectrogram_features", [1, n_mels, 1, 3000]):

  reflect-pad 200 samples on each side, frames of 400 samples every 160 (periodic Hann window), power
  spectrum of the 201 bins, the mel filter bank, log10 clamped at 1e-10, then everything below (max - 8)
  lifted to max - 8, and (x + 4) / 4. The last STFT frame is dropped, leaving 3000 frames.

The STFT is written as plain tensor algebra so the runtime needs no spectral operator: the padded signal is
cut into blocks of 80 samples (the greatest common divisor of the hop and the frame length), frame t is
blocks 2t .. 2t+4 side by side, and one MatMul with the windowed cos/-sin matrix gives the real and
imaginary parts. Squaring them and one more MatMul with the filter bank stacked twice gives re^2 + im^2
through the mel filters in a single step.

Usage:
  whisper_mel.py --out DIR [--mels 80 128] [--reference-speech] [--check]

For every bin count it writes DIR/mel<N>/MelSpectrogram.mlmodelc (model.onnx + coremldata.bin) and, with
--reference-speech, a speech window made with espeak-ng and the reference features next to it:
DIR/mel<N>/reference_audio.f32 and DIR/mel<N>/reference_mel.f32 (raw little-endian float32).
--check runs the exported graph through a small NumPy interpreter and compares it with the reference.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SAMPLE_RATE = 16000
N_FFT = 400
HOP = 160
WINDOW_SAMPLES = 480000
N_FRAMES = WINDOW_SAMPLES // HOP  # 3000 (the STFT's 3001st frame is dropped)
PAD = N_FFT // 2
BLOCK = 80  # gcd(HOP, N_FFT)
OPSET = 17

HERE = os.path.dirname(os.path.abspath(__file__))
FILTERS = os.path.join(HERE, "data", "mel_filters.npz")


def mel_filters(n_mels):
    with np.load(FILTERS) as data:
        return data[f"mel_{n_mels}"].astype(np.float32)


def hann_window():
    n = np.arange(N_FFT, dtype=np.float64)
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * n / N_FFT)  # periodic


def reference_log_mel(audio, n_mels):
    """Independent reference: NumPy's FFT in double precision."""
    audio = np.asarray(audio, dtype=np.float64)
    padded = np.pad(audio, PAD, mode="reflect")
    n_frames = 1 + (len(padded) - N_FFT) // HOP
    frames = np.lib.stride_tricks.sliding_window_view(padded, N_FFT)[::HOP][:n_frames]
    spectrum = np.fft.rfft(frames * hann_window(), axis=1)
    power = np.abs(spectrum[:-1]) ** 2  # [3000, 201]
    mel = mel_filters(n_mels).astype(np.float64) @ power.T  # [n_mels, 3000]
    log_spec = np.log10(np.maximum(mel, 1e-10))
    log_spec = np.maximum(log_spec, log_spec.max() - 8.0)
    return ((log_spec + 4.0) / 4.0).astype(np.float32)


def build_graph(n_mels, output_dtype):
    window = hann_window()
    k = np.arange(N_FFT // 2 + 1, dtype=np.float64)
    n = np.arange(N_FFT, dtype=np.float64)[:, None]
    angle = 2.0 * np.pi * n * k[None, :] / N_FFT
    dft = np.concatenate([window[:, None] * np.cos(angle), -window[:, None] * np.sin(angle)], axis=1)
    filters = mel_filters(n_mels).T  # [201, n_mels]
    stacked_filters = np.concatenate([filters, filters], axis=0)  # [402, n_mels]

    left_index = np.arange(PAD, 0, -1, dtype=np.int64)  # x[200], ..., x[1]
    right_index = np.arange(WINDOW_SAMPLES - 2, WINDOW_SAMPLES - 2 - PAD, -1, dtype=np.int64)

    def const(name, value):
        return numpy_helper.from_array(np.asarray(value), name)

    blocks_total = (WINDOW_SAMPLES + 2 * PAD) // BLOCK  # 6005
    initializers = [
        const("left_index", left_index),
        const("right_index", right_index),
        const("block_shape", np.array([blocks_total, BLOCK], dtype=np.int64)),
        const("dft", dft.astype(np.float32)),
        const("mel_filters", stacked_filters.astype(np.float32)),
        const("log_floor", np.array(1e-10, dtype=np.float32)),
        const("inv_ln10", np.array(1.0 / np.log(10.0), dtype=np.float32)),
        const("dynamic_range", np.array(8.0, dtype=np.float32)),
        const("offset", np.array(4.0, dtype=np.float32)),
        const("scale", np.array(0.25, dtype=np.float32)),
        const("output_shape", np.array([1, n_mels, 1, N_FRAMES], dtype=np.int64)),
        const("slice_axes", np.array([0], dtype=np.int64)),
        const("slice_steps", np.array([2], dtype=np.int64)),
    ]
    nodes = [
        helper.make_node("Gather", ["audio", "left_index"], ["left_pad"], axis=0),
        helper.make_node("Gather", ["audio", "right_index"], ["right_pad"], axis=0),
        helper.make_node("Concat", ["left_pad", "audio", "right_pad"], ["padded"], axis=0),
        helper.make_node("Reshape", ["padded", "block_shape"], ["blocks"]),
    ]
    parts = []
    for i in range(N_FFT // BLOCK):
        initializers.append(const(f"start_{i}", np.array([i], dtype=np.int64)))
        initializers.append(const(f"end_{i}", np.array([i + 2 * N_FRAMES - 1], dtype=np.int64)))
        nodes.append(helper.make_node(
            "Slice", ["blocks", f"start_{i}", f"end_{i}", "slice_axes", "slice_steps"], [f"part_{i}"]))
        parts.append(f"part_{i}")
    nodes += [
        helper.make_node("Concat", parts, ["frames"], axis=1),  # [3000, 400]
        helper.make_node("MatMul", ["frames", "dft"], ["spectrum"]),  # [3000, 402]
        helper.make_node("Mul", ["spectrum", "spectrum"], ["squared"]),
        helper.make_node("MatMul", ["squared", "mel_filters"], ["mel"]),  # [3000, n_mels]
        helper.make_node("Max", ["mel", "log_floor"], ["mel_clamped"]),
        helper.make_node("Log", ["mel_clamped"], ["mel_ln"]),
        helper.make_node("Mul", ["mel_ln", "inv_ln10"], ["mel_log10"]),
        helper.make_node("ReduceMax", ["mel_log10"], ["log_max"], keepdims=0),
        helper.make_node("Sub", ["log_max", "dynamic_range"], ["log_min"]),
        helper.make_node("Max", ["mel_log10", "log_min"], ["log_spec"]),
        helper.make_node("Add", ["log_spec", "offset"], ["shifted"]),
        helper.make_node("Mul", ["shifted", "scale"], ["scaled"]),
        helper.make_node("Transpose", ["scaled"], ["bins_by_frames"], perm=[1, 0]),
    ]
    out_name = "melspectrogram_features"
    if output_dtype == "float16":
        nodes.append(helper.make_node("Reshape", ["bins_by_frames", "output_shape"], ["features32"]))
        nodes.append(helper.make_node("Cast", ["features32"], [out_name], to=TensorProto.FLOAT16))
        elem = TensorProto.FLOAT16
    else:
        nodes.append(helper.make_node("Reshape", ["bins_by_frames", "output_shape"], [out_name]))
        elem = TensorProto.FLOAT
    graph = helper.make_graph(
        nodes, f"whisper_log_mel_{n_mels}",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [WINDOW_SAMPLES])],
        [helper.make_tensor_value_info(out_name, elem, [1, n_mels, 1, N_FRAMES])],
        initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="tonwick-modelgen")
    onnx.checker.check_model(model)
    return model


def run_graph(model, audio):
    """A small NumPy interpreter for exactly the operators build_graph uses."""
    values = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    values["audio"] = np.asarray(audio, dtype=np.float32)
    for node in model.graph.node:
        a = {x.name: helper.get_attribute_value(x) for x in node.attribute}
        x = [values[i] for i in node.input]
        op = node.op_type
        if op == "Gather":
            y = np.take(x[0], x[1], axis=a.get("axis", 0))
        elif op == "Concat":
            y = np.concatenate(x, axis=a["axis"])
        elif op == "Reshape":
            y = x[0].reshape(x[1])
        elif op == "Slice":
            y = x[0][int(x[1][0]):int(x[2][0]):int(x[4][0])]
        elif op == "MatMul":
            y = np.matmul(x[0], x[1])
        elif op == "Mul":
            y = x[0] * x[1]
        elif op == "Add":
            y = x[0] + x[1]
        elif op == "Sub":
            y = x[0] - x[1]
        elif op == "Max":
            y = np.maximum(x[0], x[1])
        elif op == "Log":
            y = np.log(x[0])
        elif op == "ReduceMax":
            y = np.max(x[0])
        elif op == "Transpose":
            y = np.transpose(x[0], a["perm"])
        elif op == "Cast":
            y = x[0].astype(np.float16)
        else:
            raise RuntimeError(f"no interpreter for {op}")
        values[node.output[0]] = np.asarray(y).astype(x[0].dtype if op != "Cast" else np.float16)
    return values[model.graph.output[0].name]


def speech_window(seed_text="Recording a short test of the speech front end, one two three."):
    """A 30 s window holding espeak-ng speech at 16 kHz (zero padded), plus quiet noise so no frame is
    digitally silent."""
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "speech.wav")
        raw = os.path.join(tmp, "speech.f32")
        subprocess.run(["espeak-ng", "-w", wav, seed_text], check=True)
        subprocess.run(["sox", wav, "-r", str(SAMPLE_RATE), "-c", "1", "-e", "floating-point", "-b", "32",
                        "-t", "raw", raw], check=True)
        speech = np.fromfile(raw, dtype="<f4")
    audio = np.zeros(WINDOW_SAMPLES, dtype=np.float32)
    audio[:len(speech)] = speech[:WINDOW_SAMPLES]
    rng = np.random.default_rng(7)
    audio[len(speech):] = (rng.standard_normal(WINDOW_SAMPLES - len(speech)) * 1e-4).astype(np.float32)
    return audio


def description(n_mels, output_dtype):
    """The bundle's model description (coremldata.bin), per BUNDLE_FORMAT.md."""
    data_type = {"float32": "Float32", "float16": "Float16"}[output_dtype]
    return {
        "formatVersion": 1,
        "name": "MelSpectrogram",
        "metadata": {
            "author": "tonwick-modelgen",
            "shortDescription": "Whisper log-mel spectrogram of one 30 s window",
            "version": "1",
            "userDefined": {"nMels": str(n_mels), "nFFT": str(N_FFT), "hopLength": str(HOP),
                            "sampleRate": str(SAMPLE_RATE)},
        },
        "inputs": [{"name": "audio", "kind": "multiArray", "dataType": "Float32", "shape": [WINDOW_SAMPLES]}],
        "outputs": [{"name": "melspectrogram_features", "kind": "multiArray", "dataType": data_type,
                     "shape": [1, n_mels, 1, N_FRAMES]}],
    }


def write_bundle(folder, model, n_mels, output_dtype):
    bundle = os.path.join(folder, "MelSpectrogram.mlmodelc")
    if os.path.isdir(bundle):
        shutil.rmtree(bundle)
    os.makedirs(bundle)
    onnx.save(model, os.path.join(bundle, "model.onnx"))
    with open(os.path.join(bundle, "coremldata.bin"), "w", encoding="utf-8") as f:
        json.dump(description(n_mels, output_dtype), f, indent=2)
    return bundle


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--mels", type=int, nargs="+", default=[80, 128])
    parser.add_argument("--output-dtype", choices=["float32", "float16"], default="float32")
    parser.add_argument("--reference-speech", action="store_true")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args(argv)

    audio = speech_window() if (args.reference_speech or args.check) else None
    for n_mels in args.mels:
        folder = os.path.join(args.out, f"mel{n_mels}")
        os.makedirs(folder, exist_ok=True)
        model = build_graph(n_mels, args.output_dtype)
        write_bundle(folder, model, n_mels, args.output_dtype)
        if audio is None:
            continue
        reference = reference_log_mel(audio, n_mels)
        if args.reference_speech:
            audio.astype("<f4").tofile(os.path.join(folder, "reference_audio.f32"))
            reference.astype("<f4").tofile(os.path.join(folder, "reference_mel.f32"))
        if args.check:
            got = run_graph(model, audio).astype(np.float32).reshape(n_mels, N_FRAMES)
            err = float(np.max(np.abs(got - reference)))
            tolerance = 1e-4 if args.output_dtype == "float32" else 2e-3
            print(f"mel{n_mels}: largest difference from the reference {err:.3g}")
            if err > tolerance:
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
