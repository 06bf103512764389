#!/usr/bin/python3
"""Generates a Whisper model folder with small random weights, plus PyTorch reference data for each model.

  whisper_bundles.py --out DIR --variant test [--float32] [--half-weights [--half-features]] [--no-references]
                     [--seed N]

writes DIR/<variant>/ with MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, TextDecoder.mlmodelc and
TextDecoderContextPrefill.mlmodelc (the engine's model folder), each with a <Name>.reference/ folder beside it
(see bundle.py). With --float32 the same weights are also written with 32-bit float features into
DIR/<variant>/float32/, so the runtime's arithmetic can be checked tightly. With --half-weights the weights,
rounded to float16, are written last into DIR/<variant>/half-weights/ (32-bit float features) the way
half-precision exports store them: every weight of the products (and the tied token embedding) as a float16
initializer widened by a Cast; the references come from PyTorch on the same rounded weights. With
--half-features that variant has 16-bit float features as well, as converted checkpoints have (the weights and
the features of a model then match what the engine runs in practice). Variants: see
whisper_models.VARIANTS ("test", "test-en" and "test-v3" are small; "tiny" and "base" have the real sizes).

The references: one synthetic 30 s window (tones, a glide and noise) through the log-mel (NumPy, double
precision), the encoder on those features, the prefill for two task/language pairs, and a decoder run of a few
steps after the prefill, each step's inputs being the caches and masks the engine would hold at that point.
"""

import argparse
import io
import os
import sys
import time

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bundle  # noqa: E402
import whisper_mel  # noqa: E402
import whisper_models as wm  # noqa: E402

OPSET = 17
PADDING_MASKED = -10000.0
# Text tokens decoded after the prompt in the reference run (ordinary ids of every Whisper vocabulary).
REFERENCE_TEXT_TOKENS = [440, 1029, 11, 2159, 13]


# Set while the half-weights variant is written: exported weights are then stored in float16.
HALF_WEIGHTS = False


def store_weights_in_half(model):
    """Every float32 matrix read only by MatMul and Gather (the weights of the products, the token embedding)
    becomes a float16 initializer widened by a Cast, as half-precision exports store their weights."""
    readers = {}
    for node in model.graph.node:
        for name in node.input:
            readers.setdefault(name, []).append(node.op_type)
    initializers, casts = [], []
    for init in model.graph.initializer:
        ops = readers.get(init.name, [])
        if init.data_type == TensorProto.FLOAT and len(init.dims) == 2 and ops and \
                all(op in ("MatMul", "Gather") for op in ops) and "MatMul" in ops:
            half = numpy_helper.from_array(numpy_helper.to_array(init).astype(np.float16), init.name + ".half")
            initializers.append(half)
            casts.append(helper.make_node("Cast", [half.name], [init.name], to=TensorProto.FLOAT))
        else:
            initializers.append(init)
    del model.graph.initializer[:]
    model.graph.initializer.extend(initializers)
    nodes = casts + list(model.graph.node)
    del model.graph.node[:]
    model.graph.node.extend(nodes)


def export(module, args, input_names, output_names):
    buffer = io.BytesIO()
    with torch.no_grad():
        torch.onnx.export(module, args, buffer, input_names=input_names, output_names=output_names,
                          opset_version=OPSET, do_constant_folding=True)
    model = onnx.load_from_string(buffer.getvalue())
    model.producer_name = "tonwick-modelgen"
    if HALF_WEIGHTS:
        store_weights_in_half(model)
    onnx.checker.check_model(model)
    return model


def reference_window(seed=3):
    """A deterministic 30 s window: a few steady tones, a rising glide and quiet noise."""
    t = np.arange(whisper_mel.WINDOW_SAMPLES, dtype=np.float64) / whisper_mel.SAMPLE_RATE
    audio = 0.1 * np.sin(2 * np.pi * 220.0 * t) + 0.05 * np.sin(2 * np.pi * 1375.0 * t)
    audio += 0.05 * np.sin(2 * np.pi * (300.0 * t + 50.0 * t * t))  # 300 Hz rising by 100 Hz/s
    audio *= (t < 20.0)  # the last 10 s hold only the noise, like a padded window
    audio += np.random.default_rng(seed).standard_normal(audio.shape) * 1e-3
    return audio.astype(np.float32)


def as_float(x):
    return x.detach().numpy().astype(np.float32)


def float_type(half):
    return "Float16" if half else "Float32"


class Generator:
    def __init__(self, variant, out, seed, references):
        self.dims = wm.VARIANTS[variant]
        self.variant = variant
        self.folder = os.path.join(out, variant)
        self.references = references
        self.encoder, self.decoder = wm.build(self.dims, seed)
        os.makedirs(self.folder, exist_ok=True)

    # --- mel spectrogram -------------------------------------------------------------------------------

    def mel(self, folder, half):
        d = self.dims
        dtype = "float16" if half else "float32"
        model = whisper_mel.build_graph(d.n_mels, dtype)
        bundle.write_bundle(folder, "MelSpectrogram", model,
                            metadata={"shortDescription": "Whisper log-mel spectrogram of one 30 s window",
                                      "nMels": d.n_mels, "nFFT": whisper_mel.N_FFT,
                                      "hopLength": whisper_mel.HOP, "sampleRate": whisper_mel.SAMPLE_RATE},
                            inputs=[bundle.feature("audio", "Float32", [whisper_mel.WINDOW_SAMPLES])],
                            outputs=[bundle.feature("melspectrogram_features", float_type(half),
                                                    [1, d.n_mels, 1, wm.N_MEL_FRAMES])])
        audio = reference_window()
        features = whisper_mel.reference_log_mel(audio, d.n_mels).reshape(1, d.n_mels, 1, wm.N_MEL_FRAMES)
        if self.references:
            ref = bundle.ReferenceWriter(folder, "MelSpectrogram")
            ref.add("tones", {"audio": audio}, {"melspectrogram_features": features})
            ref.close(reference="numpy float64 FFT")
        return features

    # --- audio encoder ---------------------------------------------------------------------------------

    def audio_encoder(self, folder, half, features):
        d = self.dims
        self.encoder.half_io = half
        io_type = np.float16 if half else np.float32
        example = torch.from_numpy(features.astype(io_type))
        model = export(self.encoder, (example,), ["melspectrogram_features"], ["encoder_output_embeds"])
        bundle.write_bundle(folder, "AudioEncoder", model,
                            metadata={"shortDescription": "Whisper audio encoder (random weights)",
                                      "layers": d.encoder_layers, "width": d.width, "heads": d.heads},
                            inputs=[bundle.feature("melspectrogram_features", float_type(half),
                                                   [1, d.n_mels, 1, wm.N_MEL_FRAMES])],
                            outputs=[bundle.feature("encoder_output_embeds", float_type(half),
                                                    [1, d.width, 1, wm.N_AUDIO_CTX])])
        if not self.references:
            return None
        self.encoder.half_io = False
        with torch.no_grad():
            embeds = as_float(self.encoder(example))
        ref = bundle.ReferenceWriter(folder, "AudioEncoder")
        ref.add("tones", {"melspectrogram_features": features.astype(io_type)}, {"encoder_output_embeds": embeds})
        ref.close(reference="pytorch float32")
        return embeds

    # --- prefill ---------------------------------------------------------------------------------------

    def prefill(self, folder, half, write=True):
        d = self.dims
        e = d.width * d.decoder_layers
        module = wm.TextDecoderContextPrefill(self.decoder, half_io=half).eval()
        if not write:  # only the cache contents, for the decoder's reference run
            module.half_io = False
            with torch.no_grad():
                k, v = module(torch.tensor([0], dtype=torch.int32), torch.tensor([d.tokens.english], dtype=torch.int32))
            return as_float(k), as_float(v)
        task = torch.tensor([0], dtype=torch.int32)
        language = torch.tensor([d.tokens.english], dtype=torch.int32)
        model = export(module, (task, language), ["task", "language"], ["key_cache_prefill", "value_cache_prefill"])
        shape = [1, e, 1, wm.PREFILL_POSITIONS]
        bundle.write_bundle(folder, "TextDecoderContextPrefill", model,
                            metadata={"shortDescription": "Self-attention cache of the prompt start"},
                            inputs=[bundle.feature("task", "Int32", [1]), bundle.feature("language", "Int32", [1])],
                            outputs=[bundle.feature("key_cache_prefill", float_type(half), shape),
                                     bundle.feature("value_cache_prefill", float_type(half), shape)])
        module.half_io = False
        ref = bundle.ReferenceWriter(folder, "TextDecoderContextPrefill") if self.references else None
        results = {}
        for name, task_value, language_value in [("transcribe-en", 0, d.tokens.english),
                                                 ("translate-other", 1, d.tokens.english + 14)]:
            inputs = {"task": np.array([task_value], dtype=np.int32),
                      "language": np.array([language_value], dtype=np.int32)}
            with torch.no_grad():
                k, v = module(torch.from_numpy(inputs["task"]), torch.from_numpy(inputs["language"]))
            results[name] = (as_float(k), as_float(v))
            if ref:
                ref.add(name, inputs, {"key_cache_prefill": results[name][0], "value_cache_prefill": results[name][1]})
        if ref:
            ref.close(reference="pytorch float32")
        return results["transcribe-en"]

    # --- decoder ---------------------------------------------------------------------------------------

    def text_decoder(self, folder, half, embeds, prefill, alignment=True):
        d = self.dims
        e, length = d.width * d.decoder_layers, d.cache_length
        io_type = np.float16 if half else np.float32
        module = wm.TextDecoder(self.decoder, half_io=half, alignment=alignment).eval()
        names_in = ["input_ids", "cache_length", "key_cache", "value_cache", "kv_cache_update_mask",
                    "encoder_output_embeds", "decoder_key_padding_mask"]
        names_out = ["logits", "key_cache_updates", "value_cache_updates"]
        if alignment:
            names_out.append("alignment_heads_weights")

        # The engine's state before the first decoded token: the prefilled prompt start.
        key_cache = np.zeros((1, e, 1, length), dtype=np.float16)
        value_cache = np.zeros((1, e, 1, length), dtype=np.float16)
        key_cache[..., :wm.PREFILL_POSITIONS] = prefill[0].astype(np.float16)
        value_cache[..., :wm.PREFILL_POSITIONS] = prefill[1].astype(np.float16)
        audio = (embeds if embeds is not None else np.zeros((1, d.width, 1, wm.N_AUDIO_CTX))).astype(np.float16)

        def step_inputs(token, position):
            update = np.zeros((1, length), dtype=np.int32)
            update[0, position] = 1
            padding = np.full((1, length), PADDING_MASKED, dtype=np.float16)
            padding[0, :position + 1] = 0
            return {"input_ids": np.array([token], dtype=np.int32),
                    "cache_length": np.array([position], dtype=np.int32),
                    "key_cache": key_cache.astype(io_type), "value_cache": value_cache.astype(io_type),
                    "kv_cache_update_mask": update, "encoder_output_embeds": audio.astype(io_type),
                    "decoder_key_padding_mask": padding.astype(io_type)}

        tokens = [d.tokens.time_begin] + REFERENCE_TEXT_TOKENS
        first = step_inputs(tokens[0], wm.PREFILL_POSITIONS)
        model = export(module, tuple(torch.from_numpy(first[n]) for n in names_in), names_in, names_out)
        cache_shape = [1, e, 1, length]
        outputs = [bundle.feature("logits", float_type(half), [1, 1, d.vocab]),
                   bundle.feature("key_cache_updates", float_type(half), [1, e, 1, 1]),
                   bundle.feature("value_cache_updates", float_type(half), [1, e, 1, 1])]
        if alignment:
            outputs.append(bundle.feature("alignment_heads_weights", float_type(half), [1, wm.N_AUDIO_CTX]))
        bundle.write_bundle(
            folder, "TextDecoder", model,
            metadata={"shortDescription": "Whisper text decoder step with an external key/value cache",
                      "layers": d.decoder_layers, "width": d.width, "heads": d.heads, "vocabulary": d.vocab,
                      "alignmentHeads": ";".join(f"{l},{h}" for l, h in d.alignment()) if alignment else ""},
            inputs=[bundle.feature("input_ids", "Int32", [1]), bundle.feature("cache_length", "Int32", [1]),
                    bundle.feature("key_cache", float_type(half), cache_shape),
                    bundle.feature("value_cache", float_type(half), cache_shape),
                    bundle.feature("kv_cache_update_mask", "Int32", [1, length]),
                    bundle.feature("encoder_output_embeds", float_type(half), [1, d.width, 1, wm.N_AUDIO_CTX]),
                    bundle.feature("decoder_key_padding_mask", float_type(half), [1, length])],
            outputs=outputs)
        if not self.references:
            return
        module.half_io = False
        ref = bundle.ReferenceWriter(folder, "TextDecoder")
        for i, token in enumerate(tokens):
            position = wm.PREFILL_POSITIONS + i
            inputs = step_inputs(token, position)
            with torch.no_grad():
                result = module(*(torch.from_numpy(inputs[n]) for n in names_in))
            result = {n: as_float(r) for n, r in zip(names_out, result)}
            ref.add(f"step{i}", inputs, result, extra={"position": position})
            # What the engine does next: the step's keys and values go into the cache as 16-bit floats.
            key_cache[..., position] = result["key_cache_updates"][..., 0].astype(np.float16)
            value_cache[..., position] = result["value_cache_updates"][..., 0].astype(np.float16)
        ref.close(reference="pytorch float32", sequence=True, prefillPositions=wm.PREFILL_POSITIONS)

    def generate(self, folder, half, models):
        os.makedirs(folder, exist_ok=True)
        features = None
        embeds = None
        if "mel" in models or "encoder" in models or "decoder" in models:
            features = self.mel(folder, half) if "mel" in models else None
        if "encoder" in models or "decoder" in models:
            if features is None:
                audio = reference_window()
                features = whisper_mel.reference_log_mel(audio, self.dims.n_mels).reshape(
                    1, self.dims.n_mels, 1, wm.N_MEL_FRAMES)
            embeds = self.audio_encoder(folder, half, features) if "encoder" in models else None
        if "decoder" in models or "prefill" in models:
            prefill = self.prefill(folder, half, write="prefill" in models)
            if "decoder" in models:
                self.text_decoder(folder, half, embeds, prefill)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--variant", choices=sorted(wm.VARIANTS), nargs="+", default=["test"])
    parser.add_argument("--models", nargs="+", choices=["mel", "encoder", "decoder", "prefill"],
                        default=["mel", "encoder", "decoder", "prefill"])
    parser.add_argument("--float32", action="store_true", help="also write 32-bit float feature versions")
    parser.add_argument("--half-weights", action="store_true",
                        help="also write the weights rounded to float16 and stored in float16 (half-weights/)")
    parser.add_argument("--half-features", action="store_true",
                        help="give the half-weights variant 16-bit float features too")
    parser.add_argument("--no-references", action="store_true")
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--stamp", help="file to touch when everything is written (for build systems)")
    args = parser.parse_args(argv)

    torch.set_num_threads(max(1, min(4, os.cpu_count() or 1)))
    for variant in args.variant:
        started = time.monotonic()
        gen = Generator(variant, args.out, args.seed, not args.no_references)
        gen.generate(gen.folder, True, args.models)
        if args.float32:
            gen.generate(os.path.join(gen.folder, "float32"), False, args.models)
        if args.half_weights:
            # Last: the rounding changes the modules' weights for good.
            with torch.no_grad():
                for module in (gen.encoder, gen.decoder):
                    for parameter in module.parameters():
                        parameter.copy_(parameter.half().float())
            global HALF_WEIGHTS
            HALF_WEIGHTS = True
            gen.generate(os.path.join(gen.folder, "half-weights"), args.half_features, args.models)
            HALF_WEIGHTS = False
        print(f"whisper {variant}: written to {gen.folder} in {time.monotonic() - started:.1f} s")
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
