#!/usr/bin/python3
"""Averages the weights of several kept checkpoints of one speech-model run into one file.

  speech_average.py OUT.pt KEPT1.pt KEPT2.pt ...

The last checkpoints of a run (speech_training.py --keep-weights writes the latest at every check) differ by
the noise of their last steps; their mean recognises held-out voices better than any one of them. OUT.pt
keeps the record of the last file's runs, the last run marked with the number of checkpoints averaged, and
is read by speech_training.py --from-weights (export) or --resume (train on).
"""

import sys

import torch


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    out, files = argv[0], argv[1:]
    kept = [torch.load(f) for f in files]
    averaged = dict(kept[-1])
    for part in ("encoder", "decoder", "ctc"):
        state = {}
        for name, last in kept[-1][part].items():
            if last.is_floating_point():
                state[name] = (sum(k[part][name].double() for k in kept) / len(kept)).to(last.dtype)
            else:
                state[name] = last
        averaged[part] = state
    runs = [dict(r) for r in averaged["runs"]]
    runs[-1]["checkpointsAveraged"] = len(kept)
    averaged["runs"] = runs
    torch.save(averaged, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
