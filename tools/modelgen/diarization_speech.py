#!/usr/bin/python3
"""Synthetic multi-speaker speech for the diarization models: espeak-ng voices as speakers, dialogues mixed
in code with known reference turns.

A speaker is an espeak-ng voice (an English accent) with a variant (formants, breathiness), a pitch and a
rate. Training and held-out speakers use disjoint sets of variants, so the held-out recordings are spoken by
voices no model saw in training.

  diarization_speech.py --out DIR [--count 10] [--seed 1400]

writes the held-out set: DIR/recording-NN.f32 (raw 16 kHz mono little-endian float32), DIR/recording-NN.json
({"speakers": n, "duration": s, "turns": [[start, end, "speaker"], ...]}) and DIR/manifest.json.
"""

import argparse
import json
import os
import subprocess
import sys
import zlib
from concurrent.futures import ThreadPoolExecutor

import numpy as np

SAMPLE_RATE = 16000
ESPEAK_RATE = 22050

ACCENTS = ["en", "en-us", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-us-nyc", "en-gb-x-gbclan",
           "en-gb-x-gbcwmd"]

WORDS = ("the a one two three four five six seven eight nine ten house garden river morning evening table "
         "window paper pencil market village station train ticket coffee water bread cheese apple orange "
         "green yellow purple little large quiet busy happy early late always never often sometimes today "
         "tomorrow yesterday meeting project budget report number letter music picture mountain forest "
         "winter summer spring autumn doctor teacher farmer driver painter writer singer friend neighbour "
         "brother sister mother father child people city country ocean island bridge road street corner "
         "north south east west left right open close start finish begin listen speak write read think "
         "remember forget believe understand explain answer question problem solution reason result idea "
         "plan change move stay wait walk run drive fly swim climb build break fix clean cook eat drink "
         "sleep wake work play learn teach buy sell pay send bring carry hold keep give take find lose "
         "show hide call visit travel arrive leave return follow lead turn stop because although however "
         "therefore perhaps certainly probably really very quite rather almost enough together alone").split()


def variants():
    """The variant names espeak-ng offers, in a fixed order."""
    listing = subprocess.run(["espeak-ng", "--voices=variant"], check=True, capture_output=True, text=True)
    names = []
    for line in listing.stdout.splitlines()[1:]:
        fields = line.split()
        if len(fields) >= 5 and fields[4].startswith("!v/"):
            names.append(fields[4][3:])
    names = sorted(set(names))
    if len(names) < 40:
        raise RuntimeError("espeak-ng offers too few voice variants (package espeak-ng-data)")
    return names


def split_variants():
    """Deterministic split of the variants: about a quarter held out for the test recordings."""
    train, held_out = [], []
    for name in variants():
        (held_out if zlib.crc32(name.encode()) % 4 == 0 else train).append(name)
    return train, held_out


def development_variants(train):
    """A few of the training variants (about one in five) that no fitted speaker model sees, so settings can
    be chosen on recordings of unheard voices without touching the held-out set."""
    return [name for name in train if zlib.crc32(name.encode()) % 5 == 1]


def make_speakers(variant_names, count, rng):
    speakers = []
    for _ in range(count):
        speakers.append({"accent": str(rng.choice(ACCENTS)), "variant": str(rng.choice(variant_names)),
                         "pitch": int(rng.integers(10, 91)), "rate": int(rng.integers(135, 196))})
    return speakers


def sentence(rng):
    return " ".join(rng.choice(WORDS, size=int(rng.integers(4, 13))))


def resample(audio):
    """Band-limited resampling from espeak-ng's 22050 Hz to 16 kHz through the spectrum."""
    n_out = int(round(len(audio) * SAMPLE_RATE / ESPEAK_RATE))
    spectrum = np.fft.rfft(audio)
    keep = n_out // 2 + 1
    out = np.fft.irfft(spectrum[:keep], n_out) * (n_out / len(audio))
    return out.astype(np.float32)


def synthesize(speaker, text):
    voice = f"{speaker['accent']}+{speaker['variant']}"
    wav = subprocess.run(["espeak-ng", "-v", voice, "-p", str(speaker["pitch"]), "-s", str(speaker["rate"]),
                          "--stdout", text], check=True, capture_output=True).stdout
    pcm = np.frombuffer(wav[44:], dtype="<i2").astype(np.float32) / 32768.0
    audio = resample(pcm)
    # Trim the synthesiser's leading and trailing silence so the reference turns are the speech itself.
    active = np.flatnonzero(np.abs(audio) > 0.01)
    if len(active) == 0:
        return audio[:0]
    audio = audio[max(0, active[0] - 160):active[-1] + 160]
    peak = np.max(np.abs(audio))
    return (audio / peak * 0.5).astype(np.float32) if peak > 0 else audio


def utterance_pools(speakers, per_speaker, rng, workers=4):
    """Per speaker, a list of synthesised utterances (16 kHz float32)."""
    jobs = [(i, sentence(rng)) for i in range(len(speakers)) for _ in range(per_speaker)]
    with ThreadPoolExecutor(max_workers=workers) as pool:
        audio = list(pool.map(lambda job: synthesize(speakers[job[0]], job[1]), jobs))
    pools = [[] for _ in speakers]
    for (i, _), a in zip(jobs, audio):
        if len(a) > SAMPLE_RATE // 4:
            pools[i].append(a)
    return pools


def dialogue(pools, speaker_ids, duration, rng, overlap_rate=0.2, gain_range=(0.6, 1.0)):
    """Turn-taking over `duration` seconds: each turn is one or two utterances of one speaker, separated by a
    pause or, with probability `overlap_rate`, overlapping the previous turn by up to 0.8 s. Returns the
    audio and the turns [(start, end, speaker index into speaker_ids)]."""
    total = int(duration * SAMPLE_RATE)
    audio = np.zeros(total, dtype=np.float32)
    turns = []
    cursor = int(rng.uniform(0.0, 1.0) * SAMPLE_RATE)
    previous = -1
    while True:
        choices = [s for s in range(len(speaker_ids)) if s != previous] or [0]
        speaker = int(rng.choice(choices))
        pieces = [pools[speaker_ids[speaker]][int(rng.integers(len(pools[speaker_ids[speaker]])))]
                  for _ in range(int(rng.integers(1, 3)))]
        gap = np.zeros(int(0.15 * SAMPLE_RATE), dtype=np.float32)
        turn = np.concatenate([p if i == 0 else np.concatenate([gap, p]) for i, p in enumerate(pieces)])
        if turns and rng.uniform() < overlap_rate:
            start = max(turns[-1][0] + SAMPLE_RATE // 2, cursor - int(rng.uniform(0.3, 0.8) * SAMPLE_RATE))
        else:
            start = cursor + int(rng.uniform(0.2, 0.9) * SAMPLE_RATE)
        end = start + len(turn)
        if end > total:
            break
        audio[start:end] += turn * rng.uniform(*gain_range)
        turns.append((start, end, speaker))
        cursor = max(cursor, end)
        previous = speaker
    return audio, [(s / SAMPLE_RATE, e / SAMPLE_RATE, k) for s, e, k in turns]


def held_out_set(out, count, seed, voices="held-out"):
    rng = np.random.default_rng(seed)
    training, held_out = split_variants()
    if voices == "training":  # a development set for choosing settings, never the test set
        held_out = training
    elif voices == "development":
        held_out = development_variants(training)
    os.makedirs(out, exist_ok=True)
    manifest = []
    for index in range(count):
        n = 2 + index % 3
        speakers = make_speakers(held_out, n, rng)
        # Speakers of one recording differ clearly in pitch, as distinct people do.
        pitches = np.sort(rng.choice(np.arange(10, 91, 20), size=n, replace=False)) + rng.integers(-4, 5, n)
        for speaker, pitch in zip(speakers, pitches):
            speaker["pitch"] = int(np.clip(pitch, 0, 99))
        pools = utterance_pools(speakers, 10, rng)
        duration = float(rng.uniform(60.0, 100.0))
        audio, turns = dialogue(pools, list(range(n)), duration, rng)
        audio += rng.normal(0, 0.002, len(audio)).astype(np.float32)
        name = f"recording-{index:02d}"
        audio.astype("<f4").tofile(os.path.join(out, name + ".f32"))
        record = {"speakers": n, "duration": len(audio) / SAMPLE_RATE, "voices": speakers,
                  "turns": [[round(s, 4), round(e, 4), f"spk{k}"] for s, e, k in turns]}
        with open(os.path.join(out, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(record, f, indent=1)
        manifest.append({"name": name, "speakers": n, "duration": record["duration"]})
    with open(os.path.join(out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump({"sampleRate": SAMPLE_RATE, "recordings": manifest}, f, indent=1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True)
    parser.add_argument("--count", type=int, default=10)
    parser.add_argument("--seed", type=int, default=1400)
    parser.add_argument("--voices", choices=["held-out", "training", "development"], default="held-out")
    args = parser.parse_args()
    held_out_set(args.out, args.count, args.seed, args.voices)


if __name__ == "__main__":
    sys.exit(main())
