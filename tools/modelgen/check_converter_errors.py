#!/usr/bin/python3
"""Checks that convert_checkpoint.py refuses files it cannot convert with a message naming the fault, and
writes nothing for them (CTest modelgen.converter_errors)."""

import os
import sys
import tempfile

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import convert_checkpoint  # noqa: E402
import converted_bundles  # noqa: E402

DIMS = {"n_mels": 80, "n_vocab": 51865, "n_audio_ctx": 1500, "n_audio_state": 384, "n_audio_head": 6,
        "n_audio_layer": 4, "n_text_ctx": 448, "n_text_state": 384, "n_text_head": 6, "n_text_layer": 4}


def main():
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        good = os.path.join(tmp, "tiny.pt")
        converted_bundles.save_checkpoint(good, "tiny", 1)
        state = torch.load(good)["model_state_dict"]
        truncated = dict(state)
        del truncated["decoder.ln.weight"]
        reshaped = dict(state)
        reshaped["encoder.conv1.weight"] = torch.zeros(384, 80, 5)

        def saved(name, value):
            path = os.path.join(tmp, name)
            if isinstance(value, bytes):
                with open(path, "wb") as f:
                    f.write(value)
            else:
                torch.save(value, path)
            return path

        cases = [
            ("not a checkpoint", saved("text.pt", b"hello"), "not a PyTorch checkpoint"),
            ("no dimensions", saved("bare.pt", {"model_state_dict": state}), "\"dims\" and \"model_state_dict\""),
            ("dimensions lacking a key", saved("dims.pt", {"dims": {k: v for k, v in DIMS.items() if k != "n_mels"},
                                                         "model_state_dict": state}), "dims lack n_mels"),
            ("unknown vocabulary", saved("vocab.pt", {"dims": dict(DIMS, n_vocab=50000), "model_state_dict": state}),
             "unknown vocabulary of 50000 tokens"),
            ("missing weight", saved("missing.pt", {"dims": DIMS, "model_state_dict": truncated}), "missing ['ln.weight']"),
            ("wrong shape", saved("shape.pt", {"dims": DIMS, "model_state_dict": reshaped}),
             "encoder.conv1.weight: shape (384, 80, 5), expected (384, 80, 3)"),
        ]
        out = os.path.join(tmp, "models")
        for label, path, expected in cases:
            try:
                convert_checkpoint.convert(path, out)
                failures.append(f"{label}: converted")
            except convert_checkpoint.CheckpointError as e:
                if expected not in str(e):
                    failures.append(f"{label}: message \"{e}\" lacks \"{expected}\"")
        if os.path.isdir(out) and os.listdir(out):
            failures.append(f"refused checkpoints left {os.listdir(out)}")
    for failure in failures:
        print(failure)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
