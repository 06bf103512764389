"""Wraps the published Silero VAD file kept in tests/data/silero-vad into the voice-activity bundle of the
audio-ML engine, and speaks the test recordings for it.

    /usr/bin/python3 tools/modelgen/silero_vad_bundle.py --onnx FILE.onnx --out DIR [--no-speech]

DIR/silero-vad-unified-256ms-v6.0.0.mlmodelc:
  inputs  "audio_input" [1, 4160] (64 samples of context, then 4096 new ones), "hidden_state" [1, 128],
          "cell_state" [1, 128]
  outputs "vad_output" [1, 1], "new_hidden_state" [1, 128], "new_cell_state" [1, 128]

The published network sees 512 new samples at a time with the 64 before them, and carries one state
[2, 1, 128] (hidden, cell). The wrapper runs it over the window's eight 512-sample steps inside the graph:
step k reads audio_input[k*512 : k*512 + 576], so each step's context is the end of the step before (the
first step's is the 64 context samples given). The front of the network (short-time transform and
convolutions) does not read the state, so its published nodes run once over the eight steps as a batch of
eight. The recurrent rest is one LSTM cell and a per-step head (ReLU, a 1x1 convolution, sigmoid); its
inputs for all eight steps are known once the front has run, so it becomes one LSTM node over a sequence of
eight (the cell's weights in the LSTM operator's gate order, biases summed by the operator) and the head
runs once over the eight outputs: the same arithmetic as eight copies of the published rest, in a handful of
nodes. The window's probability is the largest of the eight step probabilities, so a window holding speech
in any of its steps counts as speech.

DIR/silero-vad-unified-256ms-v6.0.0.reference/ holds consecutive windows of the kept speech clip with the
outputs computed from the published file alone, step by step, by the NumPy interpreter (onnx_numpy.py).

DIR/speech/ (unless --no-speech) holds recordings for the detector's tests: espeak-ng sentences separated by
silences of known length, at several levels, clean and over steady noise, as raw little-endian float32 files
with speech.json listing each recording's planned speech ranges in samples; and noise-only recordings.
"""

import argparse
import copy
import json
import os
import subprocess
import sys
import wave

import numpy as np
import onnx
from onnx import helper, numpy_helper

import bundle
import onnx_numpy

NAME = "silero-vad-unified-256ms-v6.0.0"
CONTEXT = 64
STEP = 512
STEPS = 8
WINDOW = STEP * STEPS  # 4096
STATE = 128
RATE = 16000


def rename_graph(graph, mapping):
    """Renames every value of the graph and its subgraphs through `mapping` (a function of the name)."""
    for node in graph.node:
        node.input[:] = [mapping(n) if n else n for n in node.input]
        node.output[:] = [mapping(n) if n else n for n in node.output]
        if node.name:
            node.name = mapping(node.name)
        for attribute in node.attribute:
            if attribute.type == onnx.AttributeProto.GRAPH:
                rename_graph(attribute.g, mapping)
            elif attribute.type == onnx.AttributeProto.GRAPHS:
                for g in attribute.graphs:
                    rename_graph(g, mapping)
    for values in (graph.input, graph.output, graph.value_info):
        for v in values:
            v.name = mapping(v.name)
    for init in graph.initializer:
        init.name = mapping(init.name)


def front_nodes(source):
    """The nodes that turn the samples into the encoder's features (the short-time transform and the
    convolutions): every ancestor of the last encoder output. They read the samples only, never the state,
    so the eight steps of a window can run them together, as a batch of eight."""
    producer = {}
    for index, node in enumerate(source.node):
        for out in node.output:
            producer[out] = index
    encoded = None
    for node in source.node:
        for out in node.output:
            if out.startswith("/model/encoder/"):
                encoded = out
    if encoded is None:
        raise SystemExit("the Silero file has no /model/encoder/ values: unknown layout")
    front = set()
    pending = [producer[encoded]]
    while pending:
        index = pending.pop()
        if index in front:
            continue
        front.add(index)
        node = source.node[index]
        if any(a.type in (onnx.AttributeProto.GRAPH, onnx.AttributeProto.GRAPHS) for a in node.attribute):
            raise SystemExit(f"the Silero file's node {node.name} before the encoder output has sub-graphs")
        for name in node.input:
            if name == "state":
                raise SystemExit("the Silero file's encoder reads the state: unknown layout")
            if name in producer:
                pending.append(producer[name])
    return encoded, front


# The published cell's weights (PyTorch LSTMCell: gates input, forget, cell, output) and its head's.
DECODER = {"model.decoder.rnn.weight_ih": [4 * STATE, STATE], "model.decoder.rnn.weight_hh": [4 * STATE, STATE],
           "model.decoder.rnn.bias_ih": [4 * STATE], "model.decoder.rnn.bias_hh": [4 * STATE],
           "model.decoder.decoder.2.weight": [1, STATE, 1], "model.decoder.decoder.2.bias": [1]}


def decoder_weights(source):
    """The recurrent cell's weights as the LSTM operator takes them, W, R [1, 512, 128] and B [1, 1024] with
    the gates reordered to the operator's (input, output, forget, cell), and the head's weight and bias."""
    arrays = {i.name: numpy_helper.to_array(i).astype(np.float32) for i in source.initializer}
    for name, shape in DECODER.items():
        if name not in arrays or list(arrays[name].shape) != shape:
            raise SystemExit(f"the Silero file has no {name} of shape {shape}: unknown layout")

    def reorder(a):
        i, f, c, o = (a[k * STATE:(k + 1) * STATE] for k in range(4))
        return np.concatenate([i, o, f, c])

    w = reorder(arrays["model.decoder.rnn.weight_ih"])[None]
    r = reorder(arrays["model.decoder.rnn.weight_hh"])[None]
    b = np.concatenate([reorder(arrays["model.decoder.rnn.bias_ih"]),
                        reorder(arrays["model.decoder.rnn.bias_hh"])])[None]
    return w, r, b, arrays["model.decoder.decoder.2.weight"], arrays["model.decoder.decoder.2.bias"]


def wrap(published):
    source = published.graph
    encoded, front = front_nodes(source)
    w, r, b, head_w, head_b = decoder_weights(source)
    nodes = []
    f32 = onnx.TensorProto.FLOAT
    i64 = onnx.TensorProto.INT64
    constants = [helper.make_tensor("axis_last", i64, [1], [1]),
                 helper.make_tensor("rate", i64, [], [RATE]),
                 helper.make_tensor("sequence_shape", i64, [3], [STEPS, 1, STATE]),
                 helper.make_tensor("state_shape", i64, [3], [1, 1, STATE]),
                 helper.make_tensor("columns_shape", i64, [3], [STEPS, STATE, 1]),
                 helper.make_tensor("steps_shape", i64, [2], [1, STEPS]),
                 helper.make_tensor("flat_state", i64, [2], [1, STATE]),
                 numpy_helper.from_array(w, "cell/W"), numpy_helper.from_array(r, "cell/R"),
                 numpy_helper.from_array(b, "cell/B"), numpy_helper.from_array(head_w, "head/W"),
                 numpy_helper.from_array(head_b, "head/B")]
    # The steps' samples as a batch [8, 576]: step k reads audio_input[k*512 : k*512 + 576].
    for k in range(STEPS):
        prefix = f"step{k}/"
        constants.append(helper.make_tensor(f"{prefix}begin", i64, [1], [k * STEP]))
        constants.append(helper.make_tensor(f"{prefix}end", i64, [1], [k * STEP + CONTEXT + STEP]))
        nodes.append(helper.make_node("Slice", ["audio_input", f"{prefix}begin", f"{prefix}end", "axis_last"],
                                      [f"{prefix}input"]))
    nodes.append(helper.make_node("Concat", [f"step{k}/input" for k in range(STEPS)], ["front/input"], axis=0))
    # The published front once over the batch.
    graph = copy.deepcopy(source)
    del graph.node[:]
    graph.node.extend(copy.deepcopy(source.node[index]) for index in sorted(front))
    shared = {i.name for i in source.initializer}

    def front_mapping(name):
        if name == "input":
            return "front/input"
        if name == "sr":
            return "rate"
        if name in shared:
            return name
        return "front/" + name

    rename_graph(graph, front_mapping)
    nodes.extend(graph.node)
    used = {name for node in graph.node for name in node.input}
    # The encoder's output [8, 128, 1] is the cell's input sequence [8, 1, 128]; the state runs through it.
    nodes.append(helper.make_node("Reshape", ["front/" + encoded, "sequence_shape"], ["cell/X"]))
    nodes.append(helper.make_node("Reshape", ["hidden_state", "state_shape"], ["cell/h0"]))
    nodes.append(helper.make_node("Reshape", ["cell_state", "state_shape"], ["cell/c0"]))
    nodes.append(helper.make_node("LSTM", ["cell/X", "cell/W", "cell/R", "cell/B", "", "cell/h0", "cell/c0"],
                                  ["cell/Y", "cell/Y_h", "cell/Y_c"], hidden_size=STATE))
    # The head on every step's hidden state: ReLU, 1x1 convolution, sigmoid -> [8, 1, 1].
    nodes.append(helper.make_node("Reshape", ["cell/Y", "columns_shape"], ["head/input"]))
    nodes.append(helper.make_node("Relu", ["head/input"], ["head/relu"]))
    nodes.append(helper.make_node("Conv", ["head/relu", "head/W", "head/B"], ["head/logit"], kernel_shape=[1]))
    nodes.append(helper.make_node("Sigmoid", ["head/logit"], ["head/probability"]))
    nodes.append(helper.make_node("Reshape", ["head/probability", "steps_shape"], ["step_probabilities"]))
    nodes.append(helper.make_node("ReduceMax", ["step_probabilities"], ["vad_output"], axes=[1], keepdims=1))
    nodes.append(helper.make_node("Reshape", ["cell/Y_h", "flat_state"], ["new_hidden_state"]))
    nodes.append(helper.make_node("Reshape", ["cell/Y_c", "flat_state"], ["new_cell_state"]))
    graph = helper.make_graph(
        nodes, "silero_vad_unified",
        [helper.make_tensor_value_info("audio_input", f32, [1, CONTEXT + WINDOW]),
         helper.make_tensor_value_info("hidden_state", f32, [1, STATE]),
         helper.make_tensor_value_info("cell_state", f32, [1, STATE])],
        [helper.make_tensor_value_info("vad_output", f32, [1, 1]),
         helper.make_tensor_value_info("new_hidden_state", f32, [1, STATE]),
         helper.make_tensor_value_info("new_cell_state", f32, [1, STATE])],
        initializer=[i for i in source.initializer if i.name in used] + constants)
    model = helper.make_model(graph, opset_imports=list(published.opset_import),
                              producer_name="tonwick-modelgen")
    model.ir_version = published.ir_version
    return model


def step_reference(published, window_with_context, h, c):
    """The window's outputs computed from the published file alone, one 512-sample step at a time."""
    state = np.stack([h.reshape(1, STATE), c.reshape(1, STATE)]).astype(np.float32)
    best = -1.0
    for k in range(STEPS):
        feeds = {"input": window_with_context[None, k * STEP:k * STEP + CONTEXT + STEP].astype(np.float32),
                 "state": state, "sr": np.array(RATE, np.int64)}
        result = onnx_numpy.run(published, feeds)
        best = max(best, float(result["output"].reshape(-1)[0]))
        state = result["stateN"].astype(np.float32)
    return (np.array([[best]], np.float32), state[0].reshape(1, STATE).copy(), state[1].reshape(1, STATE).copy())


def read_wav(path):
    with wave.open(path, "rb") as w:
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return samples.astype(np.float32) / 32768.0


def references(published, out, clip):
    audio = read_wav(clip)
    ref = bundle.ReferenceWriter(out, NAME)
    h = np.zeros((1, STATE), np.float32)
    c = np.zeros((1, STATE), np.float32)
    context = np.zeros(CONTEXT, np.float32)
    for i in range(len(audio) // WINDOW):
        window = np.concatenate([context, audio[i * WINDOW:(i + 1) * WINDOW]]).astype(np.float32)
        p, nh, nc = step_reference(published, window, h, c)
        ref.add(f"window{i}", {"audio_input": window[None, :], "hidden_state": h, "cell_state": c},
                {"vad_output": p, "new_hidden_state": nh, "new_cell_state": nc})
        h, c, context = nh, nc, window[-CONTEXT:]
    ref.close(reference="published file, numpy float64 per 512-sample step", sequence=True)


# Sentences for the speech recordings, and the silences planned between them (seconds).
SENTENCES = [
    "Many quick brown foxes jumped over the lazy dog near the river bank.",
    "Please record the meeting and keep every file in a safe place.",
    "Seven bright lamps were shining over the quiet harbour tonight.",
    "We will finish the report before the end of the week.",
]
SILENCES = [1.0, 1.5, 2.0]
LEVELS = {"loud": 0.5, "medium": 0.15, "quiet": 0.04}


def resample(audio, rate_in):
    n_out = int(round(len(audio) * RATE / rate_in))
    spectrum = np.fft.rfft(audio)
    return (np.fft.irfft(spectrum[:n_out // 2 + 1], n_out) * (n_out / len(audio))).astype(np.float32)


def speak(text, speed):
    wav = subprocess.run(["espeak-ng", "-v", "en", "-s", str(speed), "--stdout", text], check=True,
                         capture_output=True).stdout
    rate = int.from_bytes(wav[24:28], "little")
    pcm = np.frombuffer(wav[44:], dtype="<i2").astype(np.float32) / 32768.0
    audio = resample(pcm, rate)
    active = np.flatnonzero(np.abs(audio) > 0.02 * np.max(np.abs(audio)))
    audio = audio[active[0]:active[-1] + 1]
    return audio / np.max(np.abs(audio))


def plan_sentence(text, lead):
    """The sentence spoken at the speed (150..209 words a minute) whose end lands 2750..3000 samples into
    a 4096-sample window when it starts `lead` samples into one. The detector answers per window of 256 ms,
    so boundaries are planned inside windows: a start just after a window's beginning, an end about 70 ms
    before a window's end (the network's probability stays up for a few tens of milliseconds after speech
    stops, which then falls in the same window)."""
    best = None
    for speed in range(150, 210):
        audio = speak(text, speed)
        offset = (lead + len(audio)) % WINDOW
        if 2750 <= offset <= 3000:
            return audio
        distance = abs(offset - 2875)
        if best is None or distance < best[0]:
            best = (distance, audio)
    return best[1]


def speech_recordings(out):
    rng = np.random.default_rng(20261212)
    folder = os.path.join(out, "speech")
    os.makedirs(folder, exist_ok=True)
    lead = 400  # the first sample of speech, inside its window
    leading = 2 * WINDOW + lead
    sentences = []
    for text in SENTENCES:
        sentences.append(plan_sentence(text, lead))
    # One layout: leading silence, then the sentences with the planned silences, then a trailing silence.
    # Each silence is rounded so the next sentence again starts `lead` samples into a window.
    pieces, ranges, gaps, position = [np.zeros(leading, np.float32)], [], [], leading
    for i, s in enumerate(sentences):
        ranges.append([position, position + len(s)])
        pieces.append(s)
        position += len(s)
        if i < len(SILENCES):
            gap = int(SILENCES[i] * RATE)
            target = position + gap
            target = (target // WINDOW) * WINDOW + lead
            if target - position < gap:
                target += WINDOW
            pieces.append(np.zeros(target - position, np.float32))
            gaps.append((target - position) / RATE)
            position = target
    pieces.append(np.zeros(2 * RATE, np.float32))
    layout = np.concatenate(pieces)
    manifest = {"rate": RATE, "recordings": []}
    noise = rng.standard_normal(len(layout)).astype(np.float32)
    for level_name, level in LEVELS.items():
        for noisy in (False, True):
            audio = layout * level
            if noisy:
                # Steady white noise 20 dB under the speech peak.
                audio = audio + noise * (level * 0.1 / 3.0)
            name = f"{level_name}{'-noise' if noisy else ''}"
            audio.astype("<f4").tofile(os.path.join(folder, f"{name}.f32"))
            manifest["recordings"].append({"name": name, "file": f"{name}.f32", "samples": len(audio),
                                           "speech": ranges, "silences": gaps})
    # Silence and steady noise alone (10 s each).
    quiet = np.zeros(10 * RATE, np.float32)
    for name, audio in [("silence", quiet),
                        ("white-noise", rng.standard_normal(10 * RATE).astype(np.float32) * 0.05),
                        ("hum", (0.1 * np.sin(2 * np.pi * 50 * np.arange(10 * RATE) / RATE)).astype(np.float32))]:
        audio.astype("<f4").tofile(os.path.join(folder, f"{name}.f32"))
        manifest["recordings"].append({"name": name, "file": f"{name}.f32", "samples": len(audio), "speech": []})
    with open(os.path.join(folder, "speech.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=1)
        f.write("\n")


def scripted(out):
    """Tiny bundles with the voice-activity contract whose outputs are read off the input, for tests of the
    detector's plumbing and of segmentation and streaming with chosen probabilities:
      plain/       "vad_output" = the window's last sample; "new_hidden_state" = the first 128 samples of
                   "audio_input" (the 64 context samples, then the window's first 64); "new_cell_state" =
                   "cell_state" + 1 (counts the calls a state went through)
      renamed/     the same with outputs "Model/VAD_Output:0", "x_new_hidden_state", "new_cell_state_1"
      short-state/ the same with a "new_hidden_state" of 64 values
    """
    f32 = onnx.TensorProto.FLOAT
    for variant in ("plain", "renamed", "short-state"):
        names = {"p": "vad_output", "h": "new_hidden_state", "c": "new_cell_state"}
        if variant == "renamed":
            names = {"p": "Model/VAD_Output:0", "h": "x_new_hidden_state", "c": "new_cell_state_1"}
        hidden_width = 64 if variant == "short-state" else STATE
        constants = [helper.make_tensor("last_begin", onnx.TensorProto.INT64, [1], [CONTEXT + WINDOW - 1]),
                     helper.make_tensor("last_end", onnx.TensorProto.INT64, [1], [CONTEXT + WINDOW]),
                     helper.make_tensor("head_begin", onnx.TensorProto.INT64, [1], [0]),
                     helper.make_tensor("head_end", onnx.TensorProto.INT64, [1], [hidden_width]),
                     helper.make_tensor("axis", onnx.TensorProto.INT64, [1], [1]),
                     helper.make_tensor("one", f32, [], [1.0])]
        nodes = [helper.make_node("Slice", ["audio_input", "last_begin", "last_end", "axis"], [names["p"]]),
                 helper.make_node("Slice", ["audio_input", "head_begin", "head_end", "axis"], [names["h"]]),
                 helper.make_node("Add", ["cell_state", "one"], [names["c"]]),
                 helper.make_node("Identity", ["hidden_state"], ["hidden_seen"])]
        graph = helper.make_graph(
            nodes, f"scripted_vad_{variant}",
            [helper.make_tensor_value_info("audio_input", f32, [1, CONTEXT + WINDOW]),
             helper.make_tensor_value_info("hidden_state", f32, [1, STATE]),
             helper.make_tensor_value_info("cell_state", f32, [1, STATE])],
            [helper.make_tensor_value_info(names["p"], f32, [1, 1]),
             helper.make_tensor_value_info(names["h"], f32, [1, hidden_width]),
             helper.make_tensor_value_info(names["c"], f32, [1, STATE]),
             helper.make_tensor_value_info("hidden_seen", f32, [1, STATE])],
            initializer=constants)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)],
                                  producer_name="tonwick-modelgen")
        model.ir_version = 8
        folder = os.path.join(out, "scripted", variant)
        os.makedirs(folder, exist_ok=True)
        bundle.write_bundle(folder, NAME, model, metadata={"shortDescription": f"Scripted voice activity ({variant})"})


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--onnx", required=True, help="the published Silero VAD file (16 kHz, one state input)")
    parser.add_argument("--clip", help="16 kHz 16-bit speech clip for the reference windows")
    parser.add_argument("--out", required=True)
    parser.add_argument("--no-speech", action="store_true")
    args = parser.parse_args(argv)
    published = onnx.load(args.onnx)
    names = [i.name for i in published.graph.input]
    if "state" not in names:
        raise SystemExit(f"{args.onnx}: expected the Silero VAD file with one 'state' input, found {names}")
    os.makedirs(args.out, exist_ok=True)
    model = wrap(published)
    bundle.write_bundle(args.out, NAME, model,
                        metadata={"shortDescription": "Silero VAD (MIT licence), eight 512-sample steps a window",
                                  "chunkSamples": WINDOW, "contextSamples": CONTEXT,
                                  "windowProbability": "largest of the eight step probabilities"})
    scripted(args.out)
    if args.clip:
        references(published, args.out, args.clip)
    if not args.no_speech:
        speech_recordings(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
