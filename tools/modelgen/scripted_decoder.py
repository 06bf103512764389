#!/usr/bin/python3
"""Scripted text decoders: ONNX graphs with the text decoder's exact feature contract whose output spells a
chosen token sequence, so tests can drive every rule of the decoding loop with known answers.

  scripted_decoder.py --out DIR [--stamp FILE]

writes DIR/<script>/TextDecoder.mlmodelc for every script below, plus DIR/<script>/script.json (the table, for
reading along), and DIR/prefill/TextDecoderContextPrefill.mlmodelc, a prompt-start cache any of them can use. The model is a function of "cache_length" p only: the logits hold 0 everywhere except the
script's target token at p (logit `margin`, 30 by default, so its probability is ~1) and, optionally, a second
choice (`second`, `second_margin`) that wins when a logits filter forbids the target. The cache updates
record what the decoder was fed: every key channel holds p + 1 except channel 1, which holds input_ids mod 1024;
every value channel holds -(p + 1) except channel 1, -(input_ids mod 1024). "alignment_heads_weights" is 1 on
the frames [lo, hi) the script gives for p and 0 elsewhere.

Ids are those of the multilingual Whisper vocabulary (51865 tokens): text tokens " Hello" 2425, " world" 1002,
" How" 1012, " are" 366, " you" 291, " the" 264, " one" 472, " two" 732, " three" 1045, " cat" 3857,
" " 220; <|endoftext|> 50257, <|de|> 50261, <|fr|> 50265, <|nospeech|> 50362, <|0.00|> 50364 (one id per
0.02 s).
"""

import argparse
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bundle  # noqa: E402

VOCAB = 51865
CACHE = 224          # positions of the key/value cache
CHANNELS = 8         # key/value embedding size E (all layers together)
WIDTH = 16           # encoder embedding size
FRAMES = 1500        # encoder frames of a window
OPSET = 17
MARGIN = 30.0

HELLO, WORLD, HOW, ARE, YOU, THE = 2425, 1002, 1012, 366, 291, 264
ONE, TWO, THREE, CAT, BLANK = 472, 732, 1045, 3857, 220
EOT, DE, FR, NOSPEECH, TIME = 50257, 50261, 50265, 50362, 50364


def ts(seconds):
    return TIME + int(round(seconds / 0.02))


class Step:
    """What the model says at one position: its target and, optionally, a runner-up and alignment frames."""

    def __init__(self, token, margin=MARGIN, second=None, second_margin=0.0, frames=None):
        self.token, self.margin = token, margin
        self.second, self.second_margin = second, second_margin
        self.frames = frames


def script(first_step, steps, cycle=False, filler=THE):
    """A table over all cache positions: `steps` from position `first_step` on (repeated when `cycle`), the
    filler text token before (prompt positions, whose predictions the decoder discards) and the end token
    after."""
    table = []
    for p in range(CACHE):
        if p < first_step:
            table.append(Step(filler))
        elif p - first_step < len(steps):
            table.append(steps[p - first_step])
        elif cycle:
            table.append(steps[(p - first_step) % len(steps)])
        else:
            table.append(Step(EOT))
    return table


def as_steps(tokens):
    return [t if isinstance(t, Step) else Step(t) for t in tokens]


# The first sampled token is predicted at the last prompt position: 3 for the prompt
# <|startoftranscript|> <|en|> <|transcribe|> <|0.00|> (or <|notimestamps|>).
FIRST = 3


def pairs_steps():
    # Each step's alignment points at the frames of the token it predicts (row p + 1 of the window's weights).
    plan = [(HELLO, 10, 25), (WORLD, 25, 50), (ts(1.0), 50, 51), (ts(1.0), 51, 52), (HOW, 52, 60), (ARE, 60, 70),
            (YOU, 70, 100), (ts(2.5), 100, 125), (EOT, 125, 130)]
    return [Step(t, frames=(lo, hi)) for t, lo, hi in plan]


def prompt_alignment():
    # The prompt's own rows: <|en|>, <|transcribe|> and <|0.00|> at the start of the window.
    return {0: (1, 2), 1: (2, 3), 2: (3, 10)}


SCRIPTS = {
    # Two segments: " Hello world" 0.00-1.00 and " How are you" 1.00-2.50; the next window starts at 2.50 s.
    "pairs": dict(table=script(FIRST, pairs_steps()), alignment=prompt_alignment()),
    # A single closing timestamp before the end token.
    "single-ending": dict(table=script(FIRST, as_steps([HELLO, WORLD, ts(1.5), EOT]))),
    # Plain text (decoded with timestamps off).
    "no-timestamps": dict(table=script(FIRST, as_steps([HELLO, WORLD, EOT]))),
    # The end token at once.
    "end-token": dict(table=script(FIRST, as_steps([EOT]))),
    # Never ends: distinct text tokens, so the window fills the sample length.
    "fills": dict(table=script(FIRST, as_steps([1000 + 37 * k for k in range(CACHE)]), cycle=True)),
    # One token over and over: the compression ratio trips the fallback.
    "repetition": dict(table=script(FIRST, as_steps([THE]), cycle=True)),
    # Language detection reads position 0: German first, French second.
    "language": dict(table=[Step(DE, second=FR, second_margin=25.0)] + script(1, as_steps([EOT]))[1:]),
    # A first token the model is unsure of (logit 1 against 0 for every other token; decode without timestamps).
    "unsure-start": dict(table=script(FIRST, [Step(HELLO, margin=1.0)] + as_steps([WORLD, EOT]))),
    # The model predicts the end token at every prompt position: those predictions are discarded.
    "end-during-prompt": dict(table=script(FIRST, as_steps([HELLO, EOT]), filler=EOT)),
    # A blank first token, " Hello" the runner-up.
    "blank-start": dict(table=script(FIRST, [Step(BLANK, second=HELLO, second_margin=25.0)] + as_steps([WORLD, EOT]))),
}


def malformed_steps():
    # After " world" the model wants <|1.00|>, earlier than the open <|2.00|>: the timestamp rules must turn it
    # into the runner-up <|3.00|>.
    return as_steps([HELLO, ts(2.0), ts(2.0), WORLD]) + [Step(ts(1.0), second=ts(3.0), second_margin=25.0),
                                                         Step(EOT)]


# "pairs" after a previous-text prompt of four tokens: the same transcript, the same frames.
SCRIPTS["pairs-after-prompt"] = dict(table=script(FIRST + 4, pairs_steps()),
                                     alignment={p + 4: frames for p, frames in prompt_alignment().items()})
SCRIPTS["malformed"] = dict(table=script(FIRST, malformed_steps()))
# The same after a previous-text prompt <|startofprev|> " one" " two" " three" (four more prompt tokens).
SCRIPTS["malformed-after-prompt"] = dict(table=script(FIRST + 4, malformed_steps()))


def no_speech(position, margin=MARGIN, first=FIRST):
    """A window of silence: at the start-of-transcript position the model says <|nospeech|>, and then it
    invents text all the same."""
    table = script(first, as_steps([HELLO, WORLD, EOT]))
    table[position] = Step(NOSPEECH, margin=margin)
    return table


SCRIPTS["no-speech"] = dict(table=no_speech(0))
# Unsure: <|nospeech|> at logit 11 against 0 for the rest, a probability of e^11 / (e^11 + 51864) = 0.5359.
SCRIPTS["maybe-speech"] = dict(table=no_speech(0, margin=11.0))
# After a previous-text prompt of four tokens the start of transcript sits at position 4.
SCRIPTS["no-speech-after-prompt"] = dict(table=no_speech(4, first=FIRST + 4))
# The position before the prompt's last token predicts <|0.40|>, which takes the place of its <|0.00|>.
SCRIPTS["prompt-timestamp"] = dict(table=script(FIRST, as_steps([HELLO, WORLD, ts(1.0), EOT])))
SCRIPTS["prompt-timestamp"]["table"][FIRST - 1] = Step(ts(0.4))
# Broken models: logits of the wrong shape, and no alignment output.
SCRIPTS["broken-logits"] = dict(table=script(FIRST, as_steps([HELLO, EOT])), broken_logits=True)
SCRIPTS["no-alignment"] = dict(table=script(FIRST, as_steps([HELLO, EOT])), alignment_output=False)


def build_graph(table, alignment, broken_logits=False, alignment_output=True):
    targets = np.array([s.token for s in table], dtype=np.int32)
    margins = np.array([s.margin for s in table], dtype=np.float32)
    seconds = np.array([s.second if s.second is not None else -1 for s in table], dtype=np.int32)
    second_margins = np.array([s.second_margin for s in table], dtype=np.float32)
    lows = np.full(CACHE, -1.0, dtype=np.float32)
    highs = np.full(CACHE, -1.0, dtype=np.float32)
    for p, s in enumerate(table):
        frames = s.frames if s.frames is not None else alignment.get(p)
        if frames:
            lows[p], highs[p] = frames
    channel_one = np.zeros(CHANNELS, dtype=np.float32)
    channel_one[1] = 1.0

    init = [
        numpy_helper.from_array(targets, "script_targets"),
        numpy_helper.from_array(margins, "script_margins"),
        numpy_helper.from_array(seconds, "script_seconds"),
        numpy_helper.from_array(second_margins, "script_second_margins"),
        numpy_helper.from_array(lows, "script_lows"),
        numpy_helper.from_array(highs, "script_highs"),
        numpy_helper.from_array(np.arange(VOCAB, dtype=np.int32), "vocabulary_ids"),
        numpy_helper.from_array(np.arange(FRAMES, dtype=np.float32), "frame_ids"),
        numpy_helper.from_array(channel_one, "channel_one"),
        numpy_helper.from_array(1.0 - channel_one, "other_channels"),
        numpy_helper.from_array(np.array([1.0], dtype=np.float32), "one"),
        numpy_helper.from_array(np.array([1024.0], dtype=np.float32), "modulus"),
        numpy_helper.from_array(np.array([1, 1, VOCAB] if not broken_logits else [1, VOCAB], dtype=np.int64),
                                "logits_shape"),
        numpy_helper.from_array(np.array([1, CHANNELS, 1, 1], dtype=np.int64), "update_shape"),
        numpy_helper.from_array(np.array([1, FRAMES], dtype=np.int64), "alignment_shape"),
    ]
    n = helper.make_node
    nodes = [
        n("Cast", ["cache_length"], ["position"], to=TensorProto.INT64),
        n("Gather", ["script_targets", "position"], ["target"], axis=0),
        n("Gather", ["script_margins", "position"], ["margin"], axis=0),
        n("Gather", ["script_seconds", "position"], ["second"], axis=0),
        n("Gather", ["script_second_margins", "position"], ["second_margin"], axis=0),
        n("Equal", ["vocabulary_ids", "target"], ["is_target"]),
        n("Equal", ["vocabulary_ids", "second"], ["is_second"]),
        n("Cast", ["is_target"], ["target_hot"], to=TensorProto.FLOAT),
        n("Cast", ["is_second"], ["second_hot"], to=TensorProto.FLOAT),
        n("Mul", ["target_hot", "margin"], ["target_logits"]),
        n("Mul", ["second_hot", "second_margin"], ["second_logits"]),
        n("Add", ["target_logits", "second_logits"], ["flat_logits"]),
        n("Reshape", ["flat_logits", "logits_shape"], ["logits_float"]),
        n("Cast", ["logits_float"], ["logits"], to=TensorProto.FLOAT16),
        # Cache updates: p + 1, and the fed token modulo 1024 on channel 1.
        n("Cast", ["cache_length"], ["position_float"], to=TensorProto.FLOAT),
        n("Add", ["position_float", "one"], ["step_number"]),
        n("Cast", ["input_ids"], ["token_float"], to=TensorProto.FLOAT),
        n("Div", ["token_float", "modulus"], ["token_quotient"]),
        n("Floor", ["token_quotient"], ["token_whole"]),
        n("Mul", ["token_whole", "modulus"], ["token_base"]),
        n("Sub", ["token_float", "token_base"], ["token_low"]),
        n("Mul", ["other_channels", "step_number"], ["key_rest"]),
        n("Mul", ["channel_one", "token_low"], ["key_token"]),
        n("Add", ["key_rest", "key_token"], ["key_flat"]),
        n("Neg", ["key_flat"], ["value_flat"]),
        n("Reshape", ["key_flat", "update_shape"], ["key_float"]),
        n("Reshape", ["value_flat", "update_shape"], ["value_float"]),
        n("Cast", ["key_float"], ["key_cache_updates"], to=TensorProto.FLOAT16),
        n("Cast", ["value_float"], ["value_cache_updates"], to=TensorProto.FLOAT16),
    ]
    outputs = [
        helper.make_tensor_value_info("logits", TensorProto.FLOAT16, [1, 1, VOCAB] if not broken_logits else [1, VOCAB]),
        helper.make_tensor_value_info("key_cache_updates", TensorProto.FLOAT16, [1, CHANNELS, 1, 1]),
        helper.make_tensor_value_info("value_cache_updates", TensorProto.FLOAT16, [1, CHANNELS, 1, 1]),
    ]
    if alignment_output:
        nodes += [
            n("Gather", ["script_lows", "position"], ["low"], axis=0),
            n("Gather", ["script_highs", "position"], ["high"], axis=0),
            n("GreaterOrEqual", ["frame_ids", "low"], ["after_low"]),
            n("Less", ["frame_ids", "high"], ["before_high"]),
            n("And", ["after_low", "before_high"], ["in_block"]),
            n("Cast", ["in_block"], ["block_float"], to=TensorProto.FLOAT),
            n("Reshape", ["block_float", "alignment_shape"], ["alignment_float"]),
            n("Cast", ["alignment_float"], ["alignment_heads_weights"], to=TensorProto.FLOAT16),
        ]
        outputs.append(helper.make_tensor_value_info("alignment_heads_weights", TensorProto.FLOAT16, [1, FRAMES]))
    inputs = [
        helper.make_tensor_value_info("input_ids", TensorProto.INT32, [1]),
        helper.make_tensor_value_info("cache_length", TensorProto.INT32, [1]),
        helper.make_tensor_value_info("key_cache", TensorProto.FLOAT16, [1, CHANNELS, 1, CACHE]),
        helper.make_tensor_value_info("value_cache", TensorProto.FLOAT16, [1, CHANNELS, 1, CACHE]),
        helper.make_tensor_value_info("kv_cache_update_mask", TensorProto.INT32, [1, CACHE]),
        helper.make_tensor_value_info("encoder_output_embeds", TensorProto.FLOAT16, [1, WIDTH, 1, FRAMES]),
        helper.make_tensor_value_info("decoder_key_padding_mask", TensorProto.FLOAT16, [1, CACHE]),
    ]
    graph = helper.make_graph(nodes, "ScriptedTextDecoder", inputs, outputs, init)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tonwick-modelgen")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def write_script(out, name, plan):
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    broken = plan.get("broken_logits", False)
    with_alignment = plan.get("alignment_output", True)
    model = build_graph(plan["table"], plan.get("alignment", {}), broken, with_alignment)
    cache_shape = [1, CHANNELS, 1, CACHE]
    outputs = [bundle.feature("logits", "Float16", [1, 1, VOCAB] if not broken else [1, VOCAB]),
               bundle.feature("key_cache_updates", "Float16", [1, CHANNELS, 1, 1]),
               bundle.feature("value_cache_updates", "Float16", [1, CHANNELS, 1, 1])]
    if with_alignment:
        outputs.append(bundle.feature("alignment_heads_weights", "Float16", [1, FRAMES]))
    bundle.write_bundle(
        folder, "TextDecoder", model,
        metadata={"shortDescription": f"Scripted text decoder '{name}'"},
        inputs=[bundle.feature("input_ids", "Int32", [1]), bundle.feature("cache_length", "Int32", [1]),
                bundle.feature("key_cache", "Float16", cache_shape), bundle.feature("value_cache", "Float16", cache_shape),
                bundle.feature("kv_cache_update_mask", "Int32", [1, CACHE]),
                bundle.feature("encoder_output_embeds", "Float16", [1, WIDTH, 1, FRAMES]),
                bundle.feature("decoder_key_padding_mask", "Float16", [1, CACHE])],
        outputs=outputs)
    table = [{"position": p, "token": s.token, "margin": s.margin,
              **({"second": s.second, "secondMargin": s.second_margin} if s.second is not None else {})}
             for p, s in enumerate(plan["table"])]
    with open(os.path.join(folder, "script.json"), "w", encoding="utf-8") as f:
        json.dump({"name": name, "table": table}, f, indent=1)
        f.write("\n")


SOT, TRANSCRIBE = 50258, 50359
PREFILL = 3  # positions of the prompt start: <|startoftranscript|>, the language and the task


def build_prefill_graph():
    """The prompt start's cache as the scripted decoders would have recorded it, fed token by token: channel 1
    holds the token modulo 1024 (<|startoftranscript|>, the language, the task: <|transcribe|>, or
    <|translate|> for task 1), every other key channel the position + 1; the values are their negatives."""
    rest = np.zeros((1, CHANNELS, 1, PREFILL), dtype=np.float32)
    for p in range(PREFILL):
        rest[:, :, :, p] = p + 1
    rest[:, 1, :, :] = 0
    channel_one = np.zeros((1, CHANNELS, 1, 1), dtype=np.float32)
    channel_one[:, 1] = 1.0
    init = [
        numpy_helper.from_array(rest, "prefill_rest"),
        numpy_helper.from_array(channel_one, "prefill_channel_one"),
        numpy_helper.from_array(np.array([SOT % 1024], dtype=np.float32), "start_low"),
        numpy_helper.from_array(np.array([TRANSCRIBE], dtype=np.float32), "transcribe"),
        numpy_helper.from_array(np.array([1024.0], dtype=np.float32), "modulus"),
        numpy_helper.from_array(np.array([1, 1, 1, PREFILL], dtype=np.int64), "tokens_shape"),
    ]
    n = helper.make_node
    nodes = [
        n("Cast", ["language"], ["language_float"], to=TensorProto.FLOAT),
        n("Cast", ["task"], ["task_float"], to=TensorProto.FLOAT),
        n("Sub", ["transcribe", "task_float"], ["task_token"]),
        n("Concat", ["start_low", "language_float", "task_token"], ["tokens"], axis=0),
        n("Div", ["tokens", "modulus"], ["quotient"]),
        n("Floor", ["quotient"], ["whole"]),
        n("Mul", ["whole", "modulus"], ["base"]),
        n("Sub", ["tokens", "base"], ["low"]),
        n("Reshape", ["low", "tokens_shape"], ["low_row"]),
        n("Mul", ["prefill_channel_one", "low_row"], ["token_channel"]),
        n("Add", ["prefill_rest", "token_channel"], ["key_float"]),
        n("Neg", ["key_float"], ["value_float"]),
        n("Cast", ["key_float"], ["key_cache_prefill"], to=TensorProto.FLOAT16),
        n("Cast", ["value_float"], ["value_cache_prefill"], to=TensorProto.FLOAT16),
    ]
    shape = [1, CHANNELS, 1, PREFILL]
    graph = helper.make_graph(
        nodes, "ScriptedPrefill",
        [helper.make_tensor_value_info("task", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("language", TensorProto.INT32, [1])],
        [helper.make_tensor_value_info("key_cache_prefill", TensorProto.FLOAT16, shape),
         helper.make_tensor_value_info("value_cache_prefill", TensorProto.FLOAT16, shape)], init)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tonwick-modelgen")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def write_prefill(out):
    """DIR/prefill/TextDecoderContextPrefill.mlmodelc, for any of the scripts."""
    folder = os.path.join(out, "prefill")
    os.makedirs(folder, exist_ok=True)
    shape = [1, CHANNELS, 1, PREFILL]
    bundle.write_bundle(
        folder, "TextDecoderContextPrefill", build_prefill_graph(),
        metadata={"shortDescription": "Scripted prompt-start cache"},
        inputs=[bundle.feature("task", "Int32", [1]), bundle.feature("language", "Int32", [1])],
        outputs=[bundle.feature("key_cache_prefill", "Float16", shape),
                 bundle.feature("value_cache_prefill", "Float16", shape)])


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--stamp")
    args = parser.parse_args(argv)
    for name, plan in SCRIPTS.items():
        write_script(args.out, name, plan)
    write_prefill(args.out)
    print(f"scripted decoders: {len(SCRIPTS)} and a prefill written to {args.out}")
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
