#!/usr/bin/python3
"""Scripted text decoders that fit the Whisper test encoder (width 64), for the end-to-end pipeline tests.

  pipeline_decoders.py --modelgen TOOLS_MODELGEN_DIR --out DIR [--stamp FILE]

writes DIR/<script>/TextDecoder.mlmodelc:
  speech      every window: " Hello world" 0.00-1.00, " How are you" 1.00-2.50, then the end token
  repetition  one token over and over (every attempt asks for a fallback)
  no-speech   <|nospeech|> at the start of transcript, then unsure text
  language    German at the language position, French the runner-up
  thirty      thirty tokens a window that consume the whole window (benchmark)
"""

import argparse
import os
import sys


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--modelgen", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--width", type=int, default=64)
    parser.add_argument("--scripts", nargs="*", help="only these scripts")
    parser.add_argument("--stamp")
    args = parser.parse_args(argv)
    sys.path.insert(0, args.modelgen)
    import scripted_decoder as sd  # noqa: E402

    sd.WIDTH = args.width
    steps = [(sd.HELLO, 10, 25), (sd.WORLD, 25, 50), (sd.ts(1.0), 50, 51), (sd.ts(1.0), 51, 52), (sd.HOW, 52, 60),
             (sd.ARE, 60, 70), (sd.YOU, 70, 100), (sd.ts(2.5), 100, 125), (sd.EOT, 125, 130)]
    scripts = {
        "speech": dict(table=sd.script(sd.FIRST, [sd.Step(t, frames=(lo, hi)) for t, lo, hi in steps])),
        "repetition": dict(table=sd.script(sd.FIRST, sd.as_steps([sd.THE]), cycle=True)),
        # Silence: <|nospeech|> at the start of transcript, then text the model is unsure of (the
        # average log-probability of the window is below -1).
        "no-speech": dict(table=[sd.Step(sd.NOSPEECH)] + sd.script(sd.FIRST, [
            sd.Step(sd.HELLO, margin=10.0)] + [sd.Step(t, margin=8.0) for t in (sd.WORLD, sd.HOW, sd.ARE, sd.YOU)] +
            [sd.Step(sd.EOT)])[1:]),
        # Language detection reads position 0: German first, French second.
        "language": dict(table=[sd.Step(sd.DE, second=sd.FR, second_margin=25.0)] + sd.script(1, sd.as_steps([sd.EOT]))[1:]),
        # Thirty tokens a window: 28 text tokens, one closing timestamp, the end token; the whole window is
        # consumed (for the speed benchmark).
        "thirty": dict(table=sd.script(sd.FIRST, sd.as_steps([1000 + 37 * k for k in range(28)] + [sd.ts(29.0), sd.EOT]))),
    }
    for name, spec in scripts.items():
        if args.scripts and name not in args.scripts:
            continue
        sd.write_script(args.out, name, spec)
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
