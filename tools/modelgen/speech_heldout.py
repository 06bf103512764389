#!/usr/bin/python3
"""Held-out speech files for the trained speech model's tests.

  speech_heldout.py --out DIR

writes DIR/<name>.wav (16 kHz mono, 16 bit) and DIR/manifest.json listing, per file, its language and its
sentences with their words and planned start and end times (seconds). The voices are the held-out variants
of speech_corpus.py (never heard in training) and the word sequences come from their own seed, so they are
new combinations:

  en       English, about 20 s (one window)
  it       Italian, about 20 s
  long-en  English, about 50 s with a 2 s pause in the middle (several windows, or chunks cut at the pause)
"""

import argparse
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import speech_corpus as sc  # noqa: E402

LEAD, GAP, PAUSE = 0.25, 0.35, 2.0
FILES = [("en", "en", 19.0, None), ("it", "it", 19.0, None), ("long-en", "en", 50.0, 25.0)]


def compose(utterances, seconds, pause_after, rng):
    pieces = [np.zeros(int(LEAD * sc.RATE), dtype=np.float32)]
    sentences, t, paused = [], LEAD, pause_after is None
    for u in utterances:
        length = len(u.audio) / sc.RATE
        if t + length > seconds:
            break
        pieces.append(u.audio * 0.5)
        sentences.append({"words": u.words, "start": round(t, 3), "end": round(t + length, 3)})
        t += length
        gap = GAP
        if not paused and t >= pause_after:
            gap, paused = PAUSE, True
        pieces.append(np.zeros(int(round(gap * sc.RATE)), dtype=np.float32))
        t = sum(len(p) for p in pieces) / sc.RATE
    audio = np.concatenate(pieces)
    audio += (rng.standard_normal(len(audio)) * 1e-3).astype(np.float32)
    return audio, sentences


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=4242)
    args = parser.parse_args(argv)
    os.makedirs(args.out, exist_ok=True)
    rng = np.random.default_rng(args.seed)
    manifest = {}
    for index, (name, language, seconds, pause_after) in enumerate(FILES):
        utterances = sc.random_utterances(
            40, sc.HELD_OUT_VARIANTS, args.seed + index, min_words=4, max_words=7, languages=(language,))
        for u in utterances:
            # espeak-ng has no voice named en-gb to put a variant on: it would speak the language's default
            # voice, the one training hears under that name. Its British voice `en` takes the variant.
            if u.voice == "en-gb":
                u.voice = "en"
        utterances = sc.synthesize_all(utterances)
        audio, sentences = compose(utterances, seconds, pause_after, rng)
        sc.write_wav(os.path.join(args.out, f"{name}.wav"), audio)
        manifest[name] = {"language": language, "seconds": round(len(audio) / sc.RATE, 3), "sentences": sentences}
    with open(os.path.join(args.out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
