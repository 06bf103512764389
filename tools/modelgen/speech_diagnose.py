#!/usr/bin/python3
"""Where a trained speech model's greedy decoding goes wrong on held-out windows.

  speech_diagnose.py WEIGHTS [--seed N] [--sentences N] [--lengths] [--json OUT]

WEIGHTS is a file kept by speech_training.py (--keep-weights). The held-out sentences are the training
script's own (its seed + 1; more of them with --sentences). It prints the greedy word error of 28 s windows
(with --lengths of 10 and 20 s windows and of 28 s windows with longer pauses too) and for the 28 s windows
the errors by the reference word's time in the window, the first wrong word, the timestamps said against the
planned ones, the teacher-forced token accuracy and loss by time, how far the alignment heads' attention
lies from the planned sentence, teacher-forced and free, and the word error by speaker (each held-out voice
variant per language and over both, each espeak-ng voice), of the 28 s windows and of the encoder alone
through the training-only connectionist head on single sentences.
"""

import argparse
import json
import os
import sys

# One thread, set before the BLAS library loads (its idle pool spins against a training run beside).
for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import speech_corpus as sc  # noqa: E402
import speech_training as st  # noqa: E402

TOKENS = st.TOKENS
BINS = (0.0, 7.0, 14.0, 21.0, 30.0)


def windows_with_times(utterances, seconds, gap=0.35, lead=0.25):
    """held_out_windows with each sentence's planned start and end: (audio, sentences, language, speakers), a
    sentence being (words, start, end) and its speaker (espeak-ng voice, variant)."""
    windows = []
    for language in ("en", "it"):
        chunk, sentences, speakers, t = [np.zeros(int(lead * sc.RATE), dtype=np.float32)], [], [], lead
        for u in (u for u in utterances if u.language == language):
            length = len(u.audio) / sc.RATE
            if t + length > seconds:
                windows.append((np.concatenate(chunk), sentences, language, speakers))
                chunk, sentences, speakers, t = [np.zeros(int(lead * sc.RATE), dtype=np.float32)], [], [], lead
            chunk += [u.audio * 0.5, np.zeros(int(gap * sc.RATE), dtype=np.float32)]
            sentences.append((u.words, t, t + length))
            speakers.append((u.voice, u.variant))
            t += length + gap
        if sentences:
            windows.append((np.concatenate(chunk), sentences, language, speakers))
    return windows


class Tally:
    """Word errors by group (a voice variant, an espeak-ng voice): wrong reference words, words said too
    many, reference words and sentences."""

    def __init__(self):
        self.groups = {}

    def add(self, group, wrong, inserted, words, sentences=0):
        row = self.groups.setdefault(group, [0, 0, 0, 0])
        for k, v in enumerate((wrong, inserted, words, sentences)):
            row[k] += v

    def figures(self):
        return {g: {"wordError": round((w + i) / max(1, n), 4), "wrong": w, "inserted": i, "words": n,
                    "sentences": s} for g, (w, i, n, s) in sorted(self.groups.items())}

    def table(self, title):
        """The groups by kind (variant and language, variant, voice), the worst first."""
        lines = [title]
        for kind in (lambda g: g.endswith((" en", " it")) and not g.startswith("voice "),
                     lambda g: g.endswith(" both"), lambda g: g.startswith("voice ")):
            rows = [(g, row) for g, row in self.groups.items() if kind(g)]
            for g, (w, i, n, s) in sorted(rows, key=lambda item: -(item[1][0] + item[1][1]) / max(1, item[1][2])):
                lines.append(f"  {g:24s} {(w + i) / max(1, n):6.3f}  ({w} wrong + {i} too many in {n} words, "
                             f"{s} sentences)")
        return "\n".join(lines)


def speaker_groups(language, voice, variant):
    """The groups a sentence counts in: its variant (with the language: an Italian m3 is not an English
    one), its variant over both languages and its espeak-ng voice."""
    return (f"{variant} {language}", f"{variant} both", f"voice {voice}")


@torch.no_grad()
def connectionist_by_speaker(encoder, ctc, vocabulary, mel_of, utterances):
    """The encoder alone read through the training-only connectionist head, sentence by sentence (as the
    training script's periodic check pads them), by speaker."""
    tally = Tally()
    for u in utterances:
        clip = np.zeros(-(-(len(u.audio) + 8000) // st.WINDOW_QUANTUM) * st.WINDOW_QUANTUM, dtype=np.float32)
        clip[4000:4000 + len(u.audio)] = u.audio * 0.5
        heard = st.ctc_greedy(ctc, st.encode_audio(encoder, mel_of(torch.from_numpy(clip)[None])), vocabulary)
        right, inserted = alignment(u.words, heard)
        for group in speaker_groups(u.language, u.voice, u.variant):
            tally.add(group, right.count(False), sum(inserted), len(u.words), 1)
    return tally


def alignment(reference, hypothesis):
    """Per reference word: True where the edit path keeps it unchanged; and the hypothesis' inserted words
    by the reference index they follow."""
    n, m = len(reference), len(hypothesis)
    d = np.zeros((n + 1, m + 1), dtype=np.int64)
    d[:, 0] = np.arange(n + 1)
    d[0, :] = np.arange(m + 1)
    for i in range(1, n + 1):
        for j in range(1, m + 1):
            d[i, j] = min(d[i - 1, j] + 1, d[i, j - 1] + 1, d[i - 1, j - 1] + (reference[i - 1] != hypothesis[j - 1]))
    right = [False] * n
    inserted = [0] * (n + 1)
    i, j = n, m
    while i > 0 or j > 0:
        if i > 0 and j > 0 and d[i, j] == d[i - 1, j - 1] + (reference[i - 1] != hypothesis[j - 1]):
            right[i - 1] = reference[i - 1] == hypothesis[j - 1]
            i, j = i - 1, j - 1
        elif i > 0 and d[i, j] == d[i - 1, j] + 1:
            i -= 1
        else:
            inserted[i] += 1
            j -= 1
    return right, inserted


def encoded_of(encoder, mel_of, audio):
    window = np.zeros(st.whisper_mel.WINDOW_SAMPLES, dtype=np.float32)
    window[:len(audio)] = audio[:len(window)]
    return st.encode_audio(encoder, mel_of(torch.from_numpy(window)[None]))


def alignment_look(attention):
    """The alignment heads' mean attention [S, A] of one window's decoder run."""
    return torch.stack([attention[layer][0, head] for layer, head in st.DIMS.alignment()]).mean(0)


@torch.no_grad()
def free_run(decoder, vocabulary, encoded, language):
    """Greedy tokens after the prompt start (language given), and the alignment heads' attention argmax (in
    seconds) at the step that said each token."""
    row = vocabulary.row
    tokens = [TOKENS.start_of_transcript, st.LANGUAGE_TOKENS[language], TOKENS.transcribe]
    said, looks = [], []
    step = st.WINDOW_QUANTUM / sc.RATE
    for _ in range(st.MAX_TOKENS):
        attention = []
        logits = st.decode_rows(decoder, torch.tensor([row[tokens]]), encoded, torch.ones(1, len(tokens)), attention)
        token = vocabulary.ids[int(logits[0, -1].argmax())]
        if token == TOKENS.end_of_text:
            break
        said.append(token)
        looks.append(float(alignment_look(attention)[-1].argmax()) * step)
        tokens.append(token)
    return said, looks


@torch.no_grad()
def teacher_forced(decoder, vocabulary, encoded, sentences, language):
    """Per target token: (planned time, is timestamp, right, loss, attention argmax in seconds, sentence
    start, sentence end)."""
    row = vocabulary.row
    tokens = [TOKENS.start_of_transcript, st.LANGUAGE_TOKENS[language], TOKENS.transcribe]
    plan = [None] * 3
    for words, start, end in sentences:
        ids = [i for w in words for i in vocabulary.words[language][w]]
        tokens += [st.ts(start)] + ids + [st.ts(end)]
        plan += [(start, True, start, end)] + [(start + (end - start) * (k + 0.5) / len(ids), False, start, end)
                                               for k in range(len(ids))] + [(end, True, start, end)]
    tokens.append(TOKENS.end_of_text)
    plan.append((sentences[-1][2], True, sentences[-1][1], sentences[-1][2]))
    attention = []
    logits = st.decode_rows(decoder, torch.tensor([row[tokens[:-1]]]), encoded, torch.ones(1, len(tokens) - 1),
                            attention)[0]
    targets = torch.tensor(row[tokens[1:]])
    losses = torch.nn.functional.cross_entropy(logits, targets, reduction="none")
    right = logits.argmax(-1) == targets
    look = alignment_look(attention).argmax(-1).float() * (st.WINDOW_QUANTUM / sc.RATE)
    out = []
    for p in range(2, len(tokens) - 1):  # predictions of the first timestamp onwards
        time, stamp, start, end = plan[p + 1]
        out.append((time, stamp, bool(right[p]), float(losses[p]), float(look[p]), start, end, p + 1))
    return out


def bin_of(t):
    for k in range(len(BINS) - 1):
        if t < BINS[k + 1]:
            return k
    return len(BINS) - 2


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("weights")
    parser.add_argument("--seed", type=int, default=20261212, help="the training seed (held-out: seed + 1)")
    parser.add_argument("--json", help="file receiving the figures")
    parser.add_argument("--quiet", action="store_true", help="no per-window transcripts")
    parser.add_argument("--sentences", type=int, default=60,
                        help="held-out sentences (the training script checks 60; more give steadier figures)")
    parser.add_argument("--lengths", action="store_true", help="the 10 and 20 s windows and longer pauses too")
    parser.add_argument("--voices", choices=("held-out", "training"), default="held-out",
                        help="the held-out voice variants, or the first twenty training ones (new sentences of the "
                        "same seed): whether the errors come from voices never heard or from the words")
    args = parser.parse_args(argv)
    torch.set_num_threads(1)
    vocabulary = st.Vocabulary(sc.Tokenizer())
    variants = sc.HELD_OUT_VARIANTS if args.voices == "held-out" else sc.TRAIN_VARIANTS
    held = sc.synthesize_all(sc.random_utterances(args.sentences, variants, args.seed + 1), 4)
    kept = torch.load(args.weights)
    st.set_dims(**st.dims_of(kept))
    encoder = st.CompactAudioEncoder(st.DIMS, half_io=True)
    decoder = st.CompactDecoderWeights(st.DIMS, vocabulary)
    encoder.load_state_dict(kept["encoder"])
    decoder.load_state_dict(st.widened(kept["decoder"], decoder))
    encoder.eval()
    decoder.eval()
    mel_of = st.LogMel()
    figures = {}

    # Length: the same voices in windows of 10 and 20 s, and 28 s with the pauses of training windows.
    lengths = (("10s", 10.0, 0.35), ("20s", 20.0, 0.35), ("28s-gap0.8", 28.0, 0.8)) if args.lengths else ()
    for name, seconds, gap in lengths + (("28s", 28.0, 0.35),):
        errors = {"en": [0, 0], "it": [0, 0]}
        for audio, sentences, language, _ in windows_with_times(held, seconds, gap):
            words = [w for s in sentences for w in s[0]]
            _, hypothesis = st.greedy(encoder, decoder, vocabulary, mel_of, audio)
            errors[language][0] += st.word_errors(words, hypothesis)
            errors[language][1] += len(words)
        figures[name] = {k: round(e / max(1, n), 4) for k, (e, n) in errors.items()}
        print(f"{name}: word error " + ", ".join(f"{k} {v:.3f}" for k, v in figures[name].items()), flush=True)

    # The 28 s windows in detail.
    by_bin = np.zeros((len(BINS) - 1, 2))  # wrong reference words, reference words
    inserted_by_bin = np.zeros(len(BINS) - 1)
    forced = {"text": np.zeros((len(BINS) - 1, 3)), "stamp": np.zeros((len(BINS) - 1, 3))}  # right, loss, count
    drift_forced = np.zeros((len(BINS) - 1, 3))  # off-sentence count, |distance| sum, count
    first_wrong, stamp_errors, free_drift = [], [], []
    by_speaker = Tally()
    for audio, sentences, language, speakers in windows_with_times(held, 28.0):
        encoded = encoded_of(encoder, mel_of, audio)
        words = [w for s in sentences for w in s[0]]
        times = [s[1] + (s[2] - s[1]) * (k + 0.5) / len(s[0]) for s in sentences for k in range(len(s[0]))]
        said, looks = free_run(decoder, vocabulary, encoded, language)
        text = [t for t in said if t < TOKENS.end_of_text]
        hypothesis = vocabulary.decode_words(text)
        right, inserted = alignment(words, hypothesis)
        # Each reference word's errors go to its sentence's speaker; words said too many to the speaker of
        # the word they follow (the first sentence's before the first word).
        owner = [k for k, s in enumerate(sentences) for _ in s[0]]
        for k, (voice, variant) in enumerate(speakers):
            mine = [i for i, o in enumerate(owner) if o == k]
            extra = sum(inserted[i + 1] for i in mine) + (inserted[0] if k == 0 else 0)
            for group in speaker_groups(language, voice, variant):
                by_speaker.add(group, sum(1 for i in mine if not right[i]), extra, len(mine), 1)
        for k, ok in enumerate(right):
            by_bin[bin_of(times[k])] += (not ok, 1)
        for k, n in enumerate(inserted):
            inserted_by_bin[bin_of(times[min(k, len(times) - 1)])] += n
        wrong = [k for k, ok in enumerate(right) if not ok]
        first = wrong[0] if wrong else None
        first_wrong.append((language, first, len(words), times[first] if first is not None else None))
        stamps = [(t - TOKENS.time_begin) * st.TIME_STEP for t in said if t >= TOKENS.time_begin]
        planned = sorted({round(x, 2) for s in sentences for x in (s[1], s[2])})
        backwards = sum(1 for a, b in zip(stamps, stamps[1:]) if b < a)
        # Every said timestamp against the nearest planned one.
        off = [min(abs(x - p) for p in planned) for x in stamps]
        stamp_errors.append((language, len(stamps), len(planned), backwards, float(np.median(off)) if off else None,
                             sum(1 for x in off if x > 1.0)))
        # Free run: where the alignment heads looked when saying each text token, against the planned sentence
        # holding that word (by the aligned reference word, if any).
        for tok, look in zip(said, looks):
            if tok < TOKENS.end_of_text:
                free_drift.append(look)
        for time, stamp, ok, loss, look, start, end, position in teacher_forced(decoder, vocabulary, encoded,
                                                                                 sentences, language):
            b = bin_of(time)
            forced["stamp" if stamp else "text"][b] += (ok, loss, 1)
            if not stamp:
                distance = 0.0 if start - 0.2 <= look <= end + 0.2 else min(abs(look - start), abs(look - end))
                drift_forced[b] += (distance > 0, distance, 1)
        if not args.quiet:
            print(f"--- {language} window, {len(words)} words, {len(sentences)} sentences, "
                  f"{st.word_errors(words, hypothesis)} errors, first wrong word {first} "
                  f"({'%.1f s' % times[first] if first is not None else '-'})")
            print("  plan: " + " | ".join(f"{s[1]:.2f} {' '.join(s[0])} {s[2]:.2f}" for s in sentences))
            pieces, current = [], []
            for t, look in zip(said, looks):
                if t >= TOKENS.time_begin:
                    if current:
                        pieces.append(" ".join(vocabulary.decode_words(current)))
                        current = []
                    pieces.append(f"<{(t - TOKENS.time_begin) * st.TIME_STEP:.2f}@{look:.1f}>")
                else:
                    current.append(t)
            if current:
                pieces.append(" ".join(vocabulary.decode_words(current)))
            print("  said: " + " ".join(pieces))
    print(by_speaker.table("28 s windows' word error by speaker (greedy, the language predicted):"), flush=True)
    figures["bySpeaker"] = by_speaker.figures()
    if "ctc" in kept:
        ctc = torch.nn.Linear(st.DIMS.width, vocabulary.text_count + 1)
        ctc.load_state_dict(kept["ctc"])
        heads = connectionist_by_speaker(encoder, ctc, vocabulary, mel_of, held)
        print(heads.table("the connectionist head's word error by speaker (the encoder alone, sentence by sentence):"))
        figures["connectionistBySpeaker"] = heads.figures()
    labels = [f"{BINS[k]:.0f}-{BINS[k + 1]:.0f}s" for k in range(len(BINS) - 1)]
    figures["wrongWordsByTime"] = {lab: f"{int(w)}/{int(n)}" for lab, (w, n) in zip(labels, by_bin)}
    figures["insertedWordsByTime"] = {lab: int(n) for lab, n in zip(labels, inserted_by_bin)}
    for kind in ("text", "stamp"):
        figures[f"teacherForced{kind.title()}"] = {
            lab: {"accuracy": round(r / max(1, c), 3), "loss": round(l / max(1, c), 3), "tokens": int(c)}
            for lab, (r, l, c) in zip(labels, forced[kind])}
    figures["teacherForcedAttentionOffSentence"] = {
        lab: {"share": round(o / max(1, c), 3), "meanSeconds": round(d / max(1, c), 2)}
        for lab, (o, d, c) in zip(labels, drift_forced)}
    figures["firstWrongWord"] = [{"language": lang, "index": k, "words": n, "seconds": t}
                                 for lang, k, n, t in first_wrong]
    figures["timestamps"] = [{"language": lang, "said": s, "planned": p, "backwards": b, "medianOff": m,
                              "offOverOneSecond": o} for lang, s, p, b, m, o in stamp_errors]
    print(json.dumps(figures, indent=1))
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(figures, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
