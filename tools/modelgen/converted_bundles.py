#!/usr/bin/python3
"""Checkpoints in the public PyTorch Whisper format, saved from random-weight models of every size, converted by
convert_checkpoint.py with PyTorch's outputs beside every bundle, so the runtime can be checked against them.

  converted_bundles.py --out DIR [--sizes NAME...]

writes DIR/<folder>/ (the converter's model folders, e.g. "openai_whisper-tiny") for the sizes below. Each
size has its real width, heads, mel bins and vocabulary; tiny and tiny.en also their real depth, the larger
ones one encoder layer and one decoder layer (their depth changes nothing in the converter's path, and keeps
the test fast). The checkpoints hold 16-bit weights, as the published ones do.
"""

import argparse
import os
import sys
import tempfile

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import convert_checkpoint  # noqa: E402
import whisper_models as wm  # noqa: E402

# name: n_mels, width, heads, encoder layers, decoder layers, vocabulary. The test set keeps the shapes that
# differ in kind (multilingual and English-only, 80 and 128 mel bins, the largest width); the sizes between
# convert by the same code (their generation would add ~800 MB and minutes to every build).
SIZES = {
    "tiny": (80, 384, 6, 4, 4, 51865),
    "tiny.en": (80, 384, 6, 4, 4, 51864),
    "large-v3": (128, 1280, 20, 1, 1, 51866),
}


def save_checkpoint(path, size, seed):
    n_mels, width, heads, encoder_layers, decoder_layers, vocab = SIZES[size]
    tokens = convert_checkpoint.TOKENS_BY_VOCABULARY[vocab][0]
    dims = wm.WhisperDims(n_mels=n_mels, width=width, heads=heads, encoder_layers=encoder_layers,
                          decoder_layers=decoder_layers, vocab=vocab, tokens=tokens)
    encoder, decoder = wm.build(dims, seed)
    state = {f"encoder.{k}": v.half() for k, v in encoder.state_dict().items()}
    state.update({f"decoder.{k}": v.half() for k, v in decoder.state_dict().items()})
    torch.save({"dims": {"n_mels": n_mels, "n_vocab": vocab, "n_audio_ctx": wm.N_AUDIO_CTX, "n_audio_state": width,
                         "n_audio_head": heads, "n_audio_layer": encoder_layers, "n_text_ctx": wm.N_TEXT_CTX,
                         "n_text_state": width, "n_text_head": heads, "n_text_layer": decoder_layers},
                "model_state_dict": state}, path)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--sizes", nargs="+", choices=sorted(SIZES), default=list(SIZES))
    parser.add_argument("--seed", type=int, default=20240917)
    args = parser.parse_args(argv)
    torch.set_num_threads(max(1, min(4, os.cpu_count() or 1)))
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for size in args.sizes:
            checkpoint = os.path.join(tmp, f"{size}.pt")
            save_checkpoint(checkpoint, size, args.seed)
            folder = convert_checkpoint.convert(checkpoint, args.out, references=True)
            os.remove(checkpoint)
            print(f"converted {size} into {folder}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
