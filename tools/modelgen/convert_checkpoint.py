#!/usr/bin/python3
"""Converts a Whisper checkpoint in the public PyTorch format into the speech engine's model folder.

  convert_checkpoint.py CHECKPOINT.pt --out MODELS_DIR [--name NAME] [--alignment-heads "L,H;L,H"]
                        [--float32-weights] [--references]

CHECKPOINT.pt is a file saved by torch.save holding {"dims": {...}, "model_state_dict": {...}}: the model
dimensions (n_mels, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_vocab, n_text_ctx,
n_text_state, n_text_head, n_text_layer) and the weights under their usual names ("encoder.conv1.weight",
"decoder.blocks.0.cross_attn.query.weight", ...). Every size works: tiny to large, English-only (51864 ids),
multilingual (51865) and large-v3 (51866 ids, 128 mel bins).

Writes MODELS_DIR/NAME/ (NAME by default "openai_whisper-<size>", the catalogue's folder names) holding
MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, TextDecoder.mlmodelc, for multilingual models
TextDecoderContextPrefill.mlmodelc, and the vocabulary files (tokenizer.json, tokenizer_config.json) of the
model's vocabulary. Weights are stored once, as 16-bit floats (the published checkpoints' own precision)
unless --float32-weights: the decoder's token embedding serves as both its input table and its output
projection, and the prefill holds only the prompt-start caches it can be asked for (task x language), not
another copy of the decoder. --references writes PyTorch's outputs beside every bundle (see bundle.py).

Point the engine's model folder at MODELS_DIR/NAME (or put it where downloaded models go:
<download base>/models/<repository>/NAME).
"""

import argparse
import os
import shutil
import sys
import time

import torch
from torch import nn

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bundle  # noqa: E402
import whisper_bundles as wb  # noqa: E402
import whisper_models as wm  # noqa: E402

REPO = os.path.dirname(os.path.dirname(HERE))
VOCABULARIES = os.path.join(REPO, "tests", "data", "whisper")
SIZES = {384: "tiny", 512: "base", 768: "small", 1024: "medium", 1280: "large"}
TOKENS_BY_VOCABULARY = {51864: (wm.ENGLISH_TOKENS, "english"), 51865: (wm.MULTILINGUAL_TOKENS, "multilingual"),
                        51866: (wm.MULTILINGUAL_V3_TOKENS, "multilingual-v3")}
LANGUAGE_COUNT = {51865: 99, 51866: 100}
ComputedPrefill = wm.TextDecoderContextPrefill


class CheckpointError(Exception):
    pass


def read_checkpoint(path):
    try:
        checkpoint = torch.load(path, map_location="cpu")
    except Exception as e:  # noqa: BLE001 - any reading failure is reported the same way
        raise CheckpointError(f"{path}: not a PyTorch checkpoint ({e})") from e
    if not isinstance(checkpoint, dict) or "dims" not in checkpoint or "model_state_dict" not in checkpoint:
        raise CheckpointError(f"{path}: expected a dictionary with \"dims\" and \"model_state_dict\"")
    dims = dict(checkpoint["dims"])
    missing = [k for k in ("n_mels", "n_audio_state", "n_audio_head", "n_audio_layer", "n_vocab", "n_text_state",
                           "n_text_head", "n_text_layer") if k not in dims]
    if missing:
        raise CheckpointError(f"{path}: dims lack {', '.join(missing)}")
    if dims["n_vocab"] not in TOKENS_BY_VOCABULARY:
        raise CheckpointError(f"{path}: unknown vocabulary of {dims['n_vocab']} tokens")
    if dims["n_audio_state"] != dims["n_text_state"] or dims["n_audio_head"] != dims["n_text_head"]:
        raise CheckpointError(f"{path}: encoder and decoder of different widths are not supported")
    if dims.get("n_audio_ctx", wm.N_AUDIO_CTX) != wm.N_AUDIO_CTX or dims.get("n_text_ctx", wm.N_TEXT_CTX) != wm.N_TEXT_CTX:
        raise CheckpointError(f"{path}: contexts other than 1500 audio and 448 text positions are not supported")
    return dims, checkpoint["model_state_dict"]


def whisper_dims(dims, alignment_heads):
    tokens, _ = TOKENS_BY_VOCABULARY[dims["n_vocab"]]
    if not alignment_heads:  # the upper half of the decoder's heads, as the published models do by default
        layers, heads = dims["n_text_layer"], dims["n_text_head"]
        alignment_heads = tuple((l, h) for l in range(layers // 2, layers) for h in range(heads))
    return wm.WhisperDims(n_mels=dims["n_mels"], width=dims["n_audio_state"], heads=dims["n_audio_head"],
                          encoder_layers=dims["n_audio_layer"], decoder_layers=dims["n_text_layer"],
                          vocab=dims["n_vocab"], tokens=tokens, alignment_heads=tuple(alignment_heads))


def default_name(dims):
    size = SIZES.get(dims["n_audio_state"], f"w{dims['n_audio_state']}")
    if size == "large":
        if dims["n_vocab"] == 51866:
            size = "large-v3-v20240930" if dims["n_text_layer"] == 4 else "large-v3"
        else:
            size = "large-v2"
    if dims["n_vocab"] == 51864:
        size += ".en"
    return f"openai_whisper-{size}"


def load_weights(d, state):
    encoder = wm.AudioEncoder(d)
    decoder = wm.DecoderWeights(d)
    parts = {"encoder.": encoder, "decoder.": decoder}
    for prefix, module in parts.items():
        own = {k[len(prefix):]: v.float() for k, v in state.items() if k.startswith(prefix)}
        expected = module.state_dict()
        missing = sorted(set(expected) - set(own))
        unexpected = sorted(set(own) - set(expected))
        if missing or unexpected:
            raise CheckpointError(f"{prefix[:-1]} weights do not match the dimensions: missing {missing[:5]}, "
                                  f"unexpected {unexpected[:5]}")
        for k, v in own.items():
            if tuple(v.shape) != tuple(expected[k].shape):
                raise CheckpointError(f"{prefix}{k}: shape {tuple(v.shape)}, expected {tuple(expected[k].shape)}")
        module.load_state_dict(own)
        module.eval()
    return encoder, decoder


class PrefillTable(nn.Module):
    """The prompt-start caches for every task and language, looked up instead of computed: the prefill model
    then holds no copy of the decoder's weights."""

    def __init__(self, decoder, half_io=True):
        super().__init__()
        d = decoder.dims
        self.half_io = half_io
        self.first_language = d.tokens.english
        self.languages = LANGUAGE_COUNT[d.vocab]
        compute = ComputedPrefill(decoder, half_io=False).eval()
        keys, values = [], []
        with torch.no_grad():
            for task in (0, 1):
                for language in range(self.languages):
                    k, v = compute(torch.tensor([task]), torch.tensor([self.first_language + language]))
                    keys.append(k)
                    values.append(v)
        self.register_buffer("keys", torch.cat(keys, dim=0))  # [2 * languages, E, 1, 3]
        self.register_buffer("values", torch.cat(values, dim=0))

    def forward(self, task, language):
        language_index = torch.clamp(language.long() - self.first_language, 0, self.languages - 1)
        row = torch.clamp(task.long(), 0, 1) * self.languages + language_index
        k, v = self.keys[row], self.values[row]
        if self.half_io:
            return k.half(), v.half()
        return k, v


def convert(checkpoint, out, name=None, alignment_heads=None, float32_weights=False, references=False):
    """Writes the model folder and returns its path."""
    dims, state = read_checkpoint(checkpoint)
    d = whisper_dims(dims, alignment_heads)
    encoder, decoder = load_weights(d, state)
    folder = os.path.join(out, name or default_name(dims))
    os.makedirs(folder, exist_ok=True)

    gen = wb.Generator.__new__(wb.Generator)
    gen.dims, gen.variant, gen.folder, gen.references = d, "converted", folder, references
    gen.encoder, gen.decoder = encoder, decoder
    models = ["mel", "encoder", "decoder"]
    original_export, original_prefill = wb.export, wm.TextDecoderContextPrefill
    multilingual = d.vocab in LANGUAGE_COUNT
    if multilingual:
        models.append("prefill")
        wm.TextDecoderContextPrefill = lambda weights, half_io=True: PrefillTable(weights, half_io)
    if not float32_weights:
        wb.export = lambda *a, **k: bundle.half_weights(original_export(*a, **k))
    try:
        gen.generate(folder, True, models)
    finally:
        wb.export, wm.TextDecoderContextPrefill = original_export, original_prefill
    if not multilingual:
        # English-only models start their prompt without language and task: no prefill.
        shutil.rmtree(os.path.join(folder, "TextDecoderContextPrefill.mlmodelc"), ignore_errors=True)
    vocabulary = os.path.join(VOCABULARIES, TOKENS_BY_VOCABULARY[d.vocab][1])
    for file in ("tokenizer.json", "tokenizer_config.json"):
        shutil.copyfile(os.path.join(vocabulary, file), os.path.join(folder, file))
    return folder


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("checkpoint")
    parser.add_argument("--out", required=True, help="folder receiving the model folder")
    parser.add_argument("--name", help="model folder name (default: openai_whisper-<size>)")
    parser.add_argument("--alignment-heads", help="decoder layer,head pairs for word timestamps: \"3,1;3,4\"")
    parser.add_argument("--float32-weights", action="store_true", help="keep 32-bit float weights")
    parser.add_argument("--references", action="store_true", help="also write PyTorch reference outputs")
    args = parser.parse_args(argv)
    heads = None
    if args.alignment_heads:
        try:
            heads = [tuple(int(x) for x in pair.split(",")) for pair in args.alignment_heads.split(";")]
        except ValueError:
            parser.error("--alignment-heads: expected pairs like \"3,1;3,4\"")
    torch.set_num_threads(max(1, min(4, os.cpu_count() or 1)))
    started = time.monotonic()
    try:
        folder = convert(args.checkpoint, args.out, args.name, heads, args.float32_weights, args.references)
    except CheckpointError as e:
        print(f"convert_checkpoint: {e}", file=sys.stderr)
        return 1
    print(f"converted {args.checkpoint} into {folder} in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
